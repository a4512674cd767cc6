"""The reading methods has_key, neighbors, choose_key and subset."""
import sys
import unittest

import support
from support import KINDS
from ztrel import ztSet, ztDict, ztGraph

SET, DICT, GRAPH = KINDS

# A small table of each kind holding the key 1 and, as a key, the tuple (1, 2).
SAMPLES = {
    SET: [1, (1, 2), "s"],
    DICT: [(1, "a"), ((1, 2), "b"), ("s", 5)],
    GRAPH: [(1, "a"), (1, "b"), ((1, 2), "c"), ("s", 5)],
}
KEYS = [1, (1, 2), "s"]


class KeyedBy(object):
    """A key equal to an integer, running `on_hash(n)` at its n-th hash and
    `on_eq()` at its `eq_at`-th comparison."""

    def __init__(self, n, on_hash=None, on_eq=None, eq_at=1):
        self.n, self.on_hash, self.on_eq, self.eq_at = n, on_hash, on_eq, eq_at
        self.hashes = self.eqs = 0

    def __hash__(self):
        self.hashes += 1
        if self.on_hash:
            self.on_hash(self.hashes)
        return hash(self.n)

    def __eq__(self, other):
        self.eqs += 1
        if self.on_eq and self.eqs == self.eq_at:
            action, self.on_eq = self.on_eq, None
            action()
        return other == self.n

    def __ne__(self, other):
        return not self == other


class QueryBase(object):
    """Behaviour that every kind shares; `kind` is set by the subclasses."""
    kind = None

    def table(self):
        return self.kind(SAMPLES[self.kind])

    def test_has_key(self):
        t = self.table()
        for key in KEYS:
            self.assertEqual(t.has_key(key), 1)
            self.assertIs(type(t.has_key(key)), int)
        for key in (2, (2, 1), "t", 1.5, None):
            self.assertEqual(t.has_key(key), 0)
        self.assertEqual(t.has_key(1.0), 1)  # equal keys of equal hash match

    def test_has_key_of_several_arguments_is_the_tuple(self):
        t = self.table()
        self.assertEqual(t.has_key(1, 2), 1)
        self.assertEqual(t.has_key(2, 1), 0)
        self.assertEqual(self.kind().has_key(1, 2), 0)

    def test_has_key_argument_errors(self):
        t = self.table()
        with self.assertRaises(TypeError) as cm:
            t.has_key()
        self.assertEqual(str(cm.exception), "table method has_key requires an argument")
        for key in ([1], {}, ([1], 2)):
            with self.assertRaises(TypeError) as cm:
                t.has_key(key)
            self.assertIn("unhashable", str(cm.exception))

    def test_neighbors_missing_argument_comes_first(self):
        with self.assertRaises(TypeError) as cm:
            self.table().neighbors()
        self.assertEqual(str(cm.exception), "table method neighbors requires an argument")

    def test_choose_key(self):
        t = self.table()
        key = t.choose_key()
        self.assertIn(key, KEYS)
        self.assertEqual(t.has_key(key), 1)
        self.assertEqual(t.choose_key(), key)  # unchanged table, same key
        hash(t)
        self.assertEqual(t.choose_key(), key)

    def test_choose_key_returns_the_stored_object(self):
        stored = ("stored", "key")
        t = self.kind([stored] if self.kind is SET else [(stored, 1)])
        self.assertIs(t.choose_key(), stored)
        base = sys.getrefcount(stored)
        for _ in range(10):
            t.choose_key()
        self.assertEqual(sys.getrefcount(stored), base)

    def test_choose_key_errors(self):
        with self.assertRaises(IndexError) as cm:
            self.kind().choose_key()
        self.assertEqual(str(cm.exception), "table is empty")
        t = self.table()
        t[1] = 0
        del t[1], t[(1, 2)], t["s"]
        self.assertEqual(len(t), 0)
        self.assertRaises(IndexError, t.choose_key)
        for args in ((1,), (None,), (1, 2)):
            self.assertRaises(TypeError, self.table().choose_key, *args)

    def test_subset_of_itself_and_of_empty(self):
        t = self.table()
        self.assertEqual(t.subset(t), 1)
        self.assertEqual(t.subset(self.table()), 1)
        self.assertIs(type(t.subset(t)), int)
        for other in KINDS:
            self.assertEqual(self.kind().subset(other()), 1)
            self.assertEqual(self.kind().subset(other(SAMPLES[other])), 1)
            self.assertEqual(t.subset(other()), 0)

    def test_subset_argument_errors(self):
        t = self.table()
        with self.assertRaises(TypeError) as cm:
            t.subset()
        self.assertEqual(str(cm.exception), "Subset test requires argument")
        for args in (([1],), (None,), (1,), (1, 2), (t, t), ({1: 2},)):
            with self.assertRaises(TypeError) as cm:
                t.subset(*args)
            self.assertEqual(str(cm.exception), "Subset defined only between zt-tables")

    def test_readers_on_hashed_table(self):
        t = self.table()
        h = hash(t)
        self.assertEqual(t.has_key(1), 1)
        self.assertEqual(t.subset(self.table()), 1)
        self.assertEqual(self.table().subset(t), 1)
        self.assertIn(t.choose_key(), KEYS)
        if self.kind is not SET:
            self.assertEqual(sorted(t.neighbors(1)), sorted(v for k, v in SAMPLES[self.kind]
                                                             if k == 1))
        self.assertEqual(hash(t), h)

    def test_readers_keep_refcounts(self):
        key = ("refcounted", 1)
        other = ("other", 2)
        t = self.kind([key] if self.kind is SET else [(key, other)])
        probe = self.kind([key] if self.kind is SET else [(key, other), (other, key)])

        def read():
            t.has_key(key)
            t.has_key(other)
            t.choose_key()
            t.subset(probe)
            probe.subset(t)
            self.assertRaises(TypeError, t.has_key, [key])
            if self.kind is not SET:
                t.neighbors(key)
                t.neighbors(other)

        self.assertRefcountStable(read, t, probe, key, other)


class SetQueryTest(QueryBase, support.RefcountMixin, unittest.TestCase):
    kind = SET

    def test_neighbors_refused(self):
        # the kind is tested before the key is hashed
        for key in (1, [1]):
            with self.assertRaises(TypeError) as cm:
                ztSet([1]).neighbors(key)
            self.assertEqual(str(cm.exception), "neighbors not defined for table of this type")


class DictQueryTest(QueryBase, support.RefcountMixin, unittest.TestCase):
    kind = DICT

    def test_neighbors(self):
        d = ztDict([(1, 2), (3, 4)])
        self.assertEqual(d.neighbors(1), [2])
        self.assertEqual(d.neighbors(5), [])
        d.add(1, 9)
        self.assertEqual(d.neighbors(1), [9])

    def test_has_key_ignores_values(self):
        d = ztDict([(1, 2)])
        self.assertEqual(d.has_key(2), 0)
        self.assertEqual(d.has_key(1), 1)


class GraphQueryTest(QueryBase, support.RefcountMixin, unittest.TestCase):
    kind = GRAPH

    def test_neighbors(self):
        g = ztGraph([(1, 2), (1, 3), (2, 4)])
        self.assertEqual(g.neighbors(1), [2, 3])
        self.assertEqual(g.neighbors(2), [4])
        self.assertEqual(g.neighbors(5), [])
        g.delete_arc(1, 2)
        self.assertEqual(g.neighbors(1), [3])

    def test_neighbors_of_tuple_key(self):
        g = ztGraph([((1, 2), 5), (1, 2)])
        self.assertEqual(g.neighbors(1, 2), [5])
        self.assertEqual(g.neighbors((1, 2)), [5])

    def test_neighbors_of_many_values(self):
        # Many pairs under one key, among many other keys, over several growths.
        g = ztGraph([(k, v) for k in range(40) for v in range(k % 5)] +
                    [(7, v) for v in range(100, 160)])
        self.assertEqual(sorted(g.neighbors(7)), [0, 1] + list(range(100, 160)))
        for k in range(40):
            if k != 7:
                self.assertEqual(sorted(g.neighbors(k)), list(range(k % 5)))

    def test_member_of_strings_of_both_families(self):
        # Hubs of byte strings, of text, of both and of frozensets (long
        # enough for the pair index), probed with every family: member
        # answers as a set of the same values (2.7's str 'a' and unicode u'a'
        # are one value, Python 3's b'a' and 'a' two).
        import warnings
        s = [b'a', b'b', b'caf\xc3\xa9', b'\xff'] + [str(i).encode('ascii') for i in range(40)]
        u = [u'a', u'c', u'caf\xe9', u'\u20ac'] + [support.text_type(i) for i in range(40, 80)]
        with warnings.catch_warnings():  # byte strings and text compared on 3
            warnings.simplefilter('ignore')
            f = [frozenset(x) for x in zip(s, u)]
            hubs = {1: s, 2: u, 3: s + u, 4: f}
            probes = s + u + f + ['z', u'z', frozenset(['a', 'b']), (1, u'a'), 5]
            g = ztGraph([(k, v) for k, vs in sorted(hubs.items()) for v in vs])
            self.assertEqual(len(g), sum(len(set(vs)) for vs in hubs.values()))
            for k, vs in sorted(hubs.items()):
                model = set(vs)
                for p in probes:
                    self.assertEqual(g.member(k, p), int(p in model), (k, p))
            for v in u:
                g.delete_arc(2, v)
            self.assertEqual(g.neighbors(2), [])
            self.assertEqual(len(g.neighbors(3)), len(set(s + u)))

    def test_neighbors_list_is_new(self):
        g = ztGraph([(1, 2)])
        first = g.neighbors(1)
        first.append(3)
        self.assertEqual(g.neighbors(1), [2])
        self.assertIsNot(g.neighbors(1), g.neighbors(1))

    def test_neighbors_unhashable(self):
        for key in ([1], {}, (1, [])):
            with self.assertRaises(TypeError) as cm:
                ztGraph([(1, 2)]).neighbors(key)
            self.assertIn("unhashable", str(cm.exception))

    def test_neighbors_when_table_changes_between_passes(self):
        # Code run by a comparison of the counting pass (comparisons 1 to 3:
        # key 1 has three cells) or of the filling pass (4 on) changes the
        # graph under the walk.  The result is a list of real values or an
        # exception, never a list with holes; the graph stays consistent.
        def make():
            return ztGraph([(1, "a"), (1, "b"), (1, "c"), (2, "x")])

        def delete(g):
            g.delete_arc(1, "a")
            g.delete_arc(1, "b")

        def add(g):
            g.add(1, "z")

        def clear(g):
            del g[1]

        def grow(g):
            for i in range(500):
                g.add(100 + i, i)

        def rebuild(g):
            del g[1], g[2]
            for v in "cbdef":
                g.add(1, v)

        allowed_errors = {
            SystemError: "loop overflow in neighbors calculation",
            RuntimeError: "table changed during operation",
        }
        for action in (delete, add, clear, grow, rebuild):
            for trigger in (1, 3, 4, 5):
                g = make()
                before = set(v for k, v in g.items() if k == 1)

                def run(action=action, g=g):
                    action(g)

                key = KeyedBy(1, on_eq=run, eq_at=trigger)
                try:
                    values = g.neighbors(key)
                except tuple(allowed_errors) as e:
                    self.assertEqual(str(e), allowed_errors[type(e)], (action, trigger))
                else:
                    self.assertIs(type(values), list)
                    self.assertEqual(len(set(values)), len(values))
                    after = set(v for k, v in g.items() if k == 1)
                    self.assertTrue(set(values) <= before | after, (action, trigger, values))
                    repr(values)
                self.assertIsNone(key.on_eq, (action, trigger))  # the change ran
                self.assertEqual(len(g), len(g.items()))
                self.assertEqual(sorted(g.neighbors(1)),
                                 sorted(v for k, v in g.items() if k == 1))

    def test_neighbors_hashes_the_key_once(self):
        # No __hash__ of the key runs between the counting and the filling
        # pass, so code in it cannot make the two passes disagree.
        g = ztGraph([(1, "a"), (1, "b")])
        key = KeyedBy(1, on_hash=lambda n: n == 2 and g.add(1, "c"))
        self.assertEqual(sorted(g.neighbors(key)), ["a", "b"])
        self.assertEqual(key.hashes, 1)


class SubsetAcrossKindsTest(unittest.TestCase):
    # (own table, other table, expected)
    CASES = [
        (ztSet([1]), ztSet([1, 2]), 1),
        (ztSet([1, 2]), ztSet([1]), 0),
        (ztSet([1]), ztDict([(1, 1)]), 1),
        (ztSet([1]), ztDict([(1, 2)]), 0),
        (ztSet([1, 2]), ztDict([(1, 1), (2, 2), (3, 4)]), 1),
        (ztSet([1]), ztGraph([(1, 2), (1, 1)]), 1),
        (ztSet([1]), ztGraph([(1, 2)]), 0),
        (ztDict([(1, 2)]), ztSet([1]), 1),
        (ztDict([(1, 2), (3, 4)]), ztSet([1, 2, 4]), 0),
        (ztGraph([(1, 2), (1, 3)]), ztSet([1]), 1),
        (ztGraph([(1, 2), (3, 3)]), ztSet([1]), 0),
        (ztDict([(1, 2)]), ztDict([(1, 2), (3, 4)]), 1),
        (ztDict([(1, 2)]), ztDict([(1, 3)]), 0),
        (ztGraph([(1, 2)]), ztDict([(1, 3)]), 0),
        (ztGraph([(1, 2), (3, 4)]), ztDict([(1, 2), (3, 4)]), 1),
        (ztGraph([(1, 2), (1, 3)]), ztDict([(1, 2)]), 0),
        (ztDict([(1, 2)]), ztGraph([(1, 2), (1, 3)]), 1),
        (ztDict([(1, 2)]), ztGraph([(1, 3)]), 0),
        (ztGraph([(1, 2), (1, 3)]), ztGraph([(1, 2)]), 0),
        (ztGraph([(1, 2), (1, 3)]), ztGraph([(1, 3), (1, 2), (2, 2)]), 1),
    ]

    def test_cases(self):
        for own, other, expected in self.CASES:
            before = own.items(), other.items()
            self.assertEqual(own.subset(other), expected, (own, other))
            self.assertEqual((own.items(), other.items()), before)

    def test_large_tables(self):
        big = ztGraph([(i, i * 2) for i in range(500)])
        part = ztDict([(i, i * 2) for i in range(0, 500, 7)])
        self.assertEqual(part.subset(big), 1)
        self.assertEqual(big.subset(part), 0)
        part.add(3, 7)
        self.assertEqual(part.subset(big), 0)

    def test_stored_hashes_are_used(self):
        # Neither table's keys are hashed again by the test.
        counted = [KeyedBy(i) for i in range(20)]
        own = ztSet(counted[:10])
        other = ztSet(counted)
        hashes = [k.hashes for k in counted]
        self.assertEqual(own.subset(other), 1)
        self.assertEqual(other.subset(own), 0)
        self.assertEqual([k.hashes for k in counted], hashes)



class EqualStrAndUnicodeTest(unittest.TestCase):
    """A str and a unicode object that compare equal under a non-ASCII
    default encoding (hashing differently) are found as the same value, on
    a key with few values and on one with many."""

    SCRIPT = r"""
import sys
reload(sys)
sys.setdefaultencoding('utf-8')
from ztrel import ztGraph
s, u = '\xc3\xa9', u'\xe9'
assert s == u and hash(s) != hash(u)
for count in (3, 200):
    g = ztGraph([(1, i) for i in range(count)] + [(1, s)])
    found = g.member(1, u), g.member((1, u))
    g.add(1, u)
    print count, found, len(g) - count
"""

    @support.only_on_2("sys.setdefaultencoding, and str and unicode that compare equal")
    def test_member_and_add_find_the_equal_value(self):
        import subprocess
        out = subprocess.check_output([sys.executable, '-c', self.SCRIPT])
        self.assertEqual(out.split(b'\n')[:2], [b'3 (1, 1) 1', b'200 (1, 1) 1'])

if __name__ == '__main__':
    support.main()
