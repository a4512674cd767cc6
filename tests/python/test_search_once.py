"""Intersection, difference and comparison do each search once: the fill of
& and - reuses the choices of its counting pass unless a table changed in
between, and comparing equal tables stops after the first search."""
import unittest

import support
from support import cmp
from ztrel import ztSet, ztDict, ztGraph


class Probe(object):
    """Equal by label, hashing to `h`; counts __eq__ calls in `calls`, and
    runs `Probe.action[0]` at the call numbered `Probe.at`."""

    calls = 0
    at = None
    action = [None]

    def __init__(self, h, label):
        self.h, self.label = h, label

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        Probe.calls += 1
        if Probe.calls == Probe.at:
            Probe.action[0]()
        return isinstance(other, Probe) and self.label == other.label

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return 'Probe(%r, %r)' % (self.h, self.label)


def reset():
    Probe.calls = 0
    Probe.at = None
    Probe.action[0] = None


class FillReuseTest(unittest.TestCase):
    def setUp(self):
        reset()

    def tearDown(self):
        reset()

    def test_each_item_is_probed_once(self):
        # Equal but distinct objects: every probe that finds an item calls
        # __eq__ once, so the calls count the probes.
        n = 50
        for make in (ztSet, lambda xs: ztDict([(x, 1) for x in xs]),
                     lambda xs: ztGraph([(x, 1) for x in xs])):
            left = make([Probe(i, i) for i in range(n)])
            right = make([Probe(i, i) for i in range(0, n, 2)])
            for op, want in ((lambda: left & right, n // 2), (lambda: left - right, n // 2)):
                Probe.calls = 0
                result = op()
                self.assertEqual(len(result), want)
                self.assertEqual(Probe.calls, n // 2)  # not twice that

    def test_a_change_during_the_fill_is_seen(self):
        # x and y collide in the result, so putting y runs __eq__; that call
        # takes z out of the probed table before z is reached.  The probed
        # table is the larger, so & walks the other one.
        x, y, z = Probe(1, 'x'), Probe(1, 'y'), Probe(5, 'z')
        walked = ztSet([x, y, z])
        self.assertEqual(walked.items(), [x, y, z])
        for mode, before, after in (('&', [x, y, z], [x, y]), ('-', [], [z])):
            probed = ztSet([x, y, z, Probe(9, 'w')])
            do = (lambda: walked & probed) if mode == '&' else (lambda: walked - probed)
            Probe.calls = 0
            self.assertEqual(do().items(), before)
            last = Probe.calls  # the fill's put of y makes the last call
            if mode == '-':
                continue  # nothing is put, so no call of the fill can act
            def take_z():
                del probed[z]
            Probe.calls, Probe.at = 0, last
            Probe.action[0] = take_z
            self.assertEqual(do().items(), after)
            self.assertEqual(len(probed), 3)


class Leaf(object):
    """Equal to every Leaf; counts __eq__ calls and raises RuntimeError (which
    ends a table operation) past `limit`, so a comparison whose work grows
    without bound fails instead of running on."""

    calls = 0
    limit = 1000

    def __hash__(self):
        return 3

    def __eq__(self, other):
        Leaf.calls += 1
        if Leaf.calls > Leaf.limit:
            raise RuntimeError('too many comparisons')
        return isinstance(other, Leaf)

    def __ne__(self, other):
        return not self == other

    def __cmp__(self, other):
        return 0 if self == other else -1

    def __lt__(self, other):
        return not self == other

    def __gt__(self, other):
        return False


def nested(wrap, depth):
    t = Leaf()
    for i in range(depth):
        t = wrap(t)
    return t


class NestedCompareTest(unittest.TestCase):
    WRAPS = [
        ('set', lambda t: ztSet([t])),
        ('dict', lambda t: ztDict([(1, t)])),
        ('graph', lambda t: ztGraph([(t, 1)])),
        ('set with more', lambda t: ztSet([t, 'x', 2])),
    ]

    def test_equal_nestings_cost_one_search_per_level(self):
        for name, wrap in self.WRAPS:
            for depth in (1, 30, 200):
                a, b = nested(wrap, depth), nested(wrap, depth)
                hash(a), hash(b)  # hashing compares nothing
                Leaf.calls = 0
                self.assertEqual(cmp(a, b), 0, (name, depth))
                self.assertEqual(a, b)
                # one per table comparison above
                self.assertEqual(Leaf.calls, support.COMPARISONS_IN_CMP + 1, (name, depth))

    def test_unequal_and_mixed_families_still_search_both_ways(self):
        # A set and a dict of as many entries: each search matches on its
        # own terms, so finding nothing one way decides nothing.
        s, d = ztSet([1, 2]), ztDict([(1, 1), (2, 3)])
        self.assertNotEqual(cmp(s, d), 0)
        self.assertEqual(cmp(s, d), -cmp(d, s))
        self.assertEqual(cmp(ztSet([1, 2]), ztDict([(1, 1), (2, 2)])), 0)
        a, b = nested(lambda t: ztSet([t]), 5), ztSet([ztSet([1])])
        self.assertNotEqual(cmp(a, b), 0)
        self.assertEqual(cmp(a, b), -cmp(b, a))


if __name__ == '__main__':
    support.main()
