"""ident, tclosure, reachable, remap and restrict."""
import random
import unittest

import support
from support import SET_TYPE, DICT_TYPE, GRAPH_TYPE, is_clean
from ztrel import ztSet, ztDict, ztGraph


class Tag(object):
    """Equal and hashing equal by `id`; `side` tells two equal objects apart."""

    def __init__(self, id, side):
        self.id = id
        self.side = side

    def __hash__(self):
        return hash(self.id)

    def __eq__(self, other):
        return isinstance(other, Tag) and self.id == other.id

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return 'Tag(%r, %r)' % (self.id, self.side)


class ArgumentErrorsTest(unittest.TestCase):
    # (call, message); None: the interpreter's own TypeError.  Where a call
    # has two faults, the expected message shows which check comes first.
    CASES = [
        (lambda: ztDict().ident(), 'graph identity not defined for table of this type'),
        (lambda: ztGraph([(1, 1)]).ident(), 'graph identity not defined for table of this type'),
        (lambda: ztSet().ident(1), None),
        (lambda: ztDict().ident(1), None),  # arguments before kind
        (lambda: ztDict([(1, 2)]).tclosure(), 'transitive closure not defined for this table type'),
        (lambda: ztSet([1]).tclosure(), 'transitive closure not defined for this table type'),
        (lambda: ztGraph().tclosure(1), None),
        (lambda: ztSet().tclosure(1), None),  # arguments before kind
        (lambda: ztSet([1]).reachable(1), 'reachable not defined for this table type'),
        (lambda: ztSet([1]).reachable(), 'reachable not defined for this table type'),  # kind first
        (lambda: ztGraph().reachable(), 'reachable requires key argument'),
        (lambda: ztDict([(1, 2)]).reachable(), 'reachable requires key argument'),
        (lambda: ztGraph().remap(ztSet()), 'remap only defined for ztDicts'),
        (lambda: ztSet().remap(), 'remap only defined for ztDicts'),  # kind first
        (lambda: ztDict().remap(), 'remap requires equality table argument'),
        (lambda: ztDict().remap([1]), 'remap defined only between zt-tables'),
        (lambda: ztDict().remap(None), 'remap defined only between zt-tables'),
        (lambda: ztDict().remap(ztSet(), ztSet()), 'remap defined only between zt-tables'),
        (lambda: ztSet().restrict(), 'restriction function requires one ztTable argument'),
        (lambda: ztDict().restrict([1]), 'restrict function requires ztTable argument'),
        (lambda: ztGraph().restrict(ztSet(), ztSet()), 'restrict function requires ztTable argument'),
    ]

    def test_messages(self):
        own = set(m for _, m in self.CASES if m)
        for call, message in self.CASES:
            try:
                call()
            except TypeError as e:
                if message is None:
                    self.assertNotIn(str(e), own)
                else:
                    self.assertEqual(str(e), message)
            else:
                self.fail('no TypeError for %r' % message)

    def test_unhashable_nodes(self):
        g = ztGraph([(1, 2)])
        self.assertRaises(TypeError, g.reachable, [1])
        self.assertRaises(TypeError, g.reachable, {})
        self.assertEqual(g.items(), [(1, 2)])
        # A value that has to serve as a key.
        bad = ztGraph([(0, 1), (1, [2])])
        for call in (bad.tclosure, lambda: bad.reachable(0), lambda: ztDict([(1, 'a')]).remap(bad)):
            self.assertRaises(TypeError, call)
        self.assertEqual(sorted(bad.items()), [(0, 1), (1, [2])])


class IdentTest(unittest.TestCase):
    def test_maps_every_element_to_itself(self):
        elems = [Tag(i, 'e') for i in range(10)]
        s = ztSet(elems)
        d = s.ident()
        self.assertIs(type(d), DICT_TYPE)
        self.assertEqual(len(d), 10)
        for k, v in d.items():
            self.assertIs(k, v)
            self.assertTrue(any(k is e for e in elems))
        self.assertEqual(ztSet().ident().items(), [])

    def test_result_is_new_mutable_and_clean(self):
        s = ztSet([1, 2])
        s.Soil()
        hash(s)
        d = s.ident()
        self.assertTrue(is_clean(d))
        d[3] = 3  # not hashed, not frozen with its source
        self.assertEqual(sorted(s.items()), [1, 2])


def bfs_closure(pairs):
    """The pairs (a, c) joined by a path of one or more pairs."""
    succ = {}
    for a, b in pairs:
        succ.setdefault(a, set()).add(b)
    result = set()
    for a in succ:
        seen, todo = set(), list(succ[a])
        while todo:
            n = todo.pop()
            if n in seen:
                continue
            seen.add(n)
            todo.extend(succ.get(n, ()))
        result.update((a, c) for c in seen)
    return result


class TclosureTest(unittest.TestCase):
    def test_chain_and_cycle(self):
        chain = ztGraph([(1, 2), (2, 3), (3, 4)])
        self.assertEqual(set(chain.tclosure().items()),
                         set([(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]))
        cyc = ztGraph([(1, 2), (2, 3), (3, 1), (3, 9)])
        expected = set((a, c) for a in (1, 2, 3) for c in (1, 2, 3, 9))
        self.assertEqual(set(cyc.tclosure().items()), expected)
        loop = ztGraph([(5, 5)])
        self.assertEqual(loop.tclosure().items(), [(5, 5)])
        self.assertEqual(ztGraph().tclosure().items(), [])

    def test_result_kind_and_no_duplicates(self):
        g = ztGraph([(1, 2), (1, 3), (2, 4), (3, 4)])  # two paths to 4
        c = g.tclosure()
        self.assertIs(type(c), GRAPH_TYPE)
        self.assertEqual(len(c), len(set(c.items())))
        self.assertEqual(set(c.items()), set([(1, 2), (1, 3), (1, 4), (2, 4), (3, 4)]))

    def test_dirty_mark_carried(self):
        g = ztGraph([(1, 2), (2, 3)])
        self.assertTrue(is_clean(g.tclosure()))
        g.Soil()
        self.assertIsNone(g.tclosure().Clean())
        h = ztGraph([(1, 2), (2, 3), (3, 4)])
        h.delete_arc(3, 4)  # a deletion soils it too
        self.assertIsNone(h.tclosure().Clean())
        e = ztGraph()
        e.Soil()
        self.assertIsNone(e.tclosure().Clean())

    def test_model_random_graphs(self):
        rnd = random.Random(20240607)
        # -1 and -2 hash alike, as do 1 and 2**32 + 1 once folded to 32 bits.
        pool = [-1, -2, 1, 2 ** 32 + 1, 2, 3, 'a', 'b', (1, 2), 7.5, 40, 41, 42, 43]
        for trial in range(60):
            nodes = rnd.sample(pool, rnd.randint(1, len(pool)))
            npairs = rnd.randint(0, 3 * len(nodes))
            pairs = [(rnd.choice(nodes), rnd.choice(nodes)) for _ in range(npairs)]
            g = ztGraph(pairs)
            model = bfs_closure(pairs)
            c = g.tclosure()
            self.assertEqual(len(c), len(model), (trial, pairs))
            self.assertEqual(set(c.items()), model, (trial, pairs))
            for start in pool:
                want = set(b for a, b in model if a == start)
                got = g.reachable(start).items()
                self.assertEqual(len(got), len(want), (trial, pairs, start))
                self.assertEqual(set(got), want, (trial, pairs, start))


class ReachableTest(unittest.TestCase):
    G = [(1, 2), (2, 3), (3, 1), (4, 5), (5, 6), (7, 7)]

    def test_cycle_tail_and_absent(self):
        g = ztGraph(self.G)
        r = g.reachable(1)
        self.assertIs(type(r), SET_TYPE)
        self.assertEqual(sorted(r.items()), [1, 2, 3])  # on a cycle: itself
        self.assertEqual(sorted(g.reachable(4).items()), [5, 6])  # off it: not itself
        self.assertEqual(g.reachable(7).items(), [7])
        self.assertEqual(g.reachable(9).items(), [])
        self.assertEqual(ztGraph([(1, 2)]).reachable(1).items(), [2])

    def test_dict_and_tuple_start_key(self):
        self.assertEqual(sorted(ztDict([(1, 2), (2, 3)]).reachable(1).items()), [2, 3])
        g = ztGraph([((1, 2), 3), (3, 4)])
        self.assertEqual(sorted(g.reachable(1, 2).items()), [3, 4])  # two args: one key
        self.assertEqual(sorted(g.reachable((1, 2)).items()), [3, 4])

    def test_dirty_mark_carried(self):
        g = ztGraph(self.G)
        self.assertTrue(is_clean(g.reachable(1)))
        g.Soil()
        self.assertIsNone(g.reachable(1).Clean())
        self.assertIsNone(g.reachable(9).Clean())


class RemapTest(unittest.TestCase):
    def setUp(self):
        self.d = ztDict([(1, 'a'), (2, 'b')])

    def test_renaming(self):
        d = self.d
        r = d.remap(ztGraph([(10, 1), (20, 2)]))
        self.assertIs(type(r), DICT_TYPE)
        self.assertEqual(sorted(r.items()), [(10, 'a'), (20, 'b')])
        self.assertTrue(is_clean(r))
        self.assertEqual(d.remap(ztSet([1])).items(), [(1, 'a')])
        self.assertEqual(d.remap(ztDict([(30, 2)])).items(), [(30, 'b')])

    def test_keys_without_partner_left_out(self):
        d = self.d
        self.assertEqual(d.remap(ztDict([(10, 5)])).items(), [])
        self.assertEqual(d.remap(ztSet([3, 4])).items(), [])
        r = d.remap(ztGraph([(10, 1), (10, 99), (20, 98)]))
        self.assertEqual(r.items(), [(10, 'a')])

    def test_ambiguous_gives_none(self):
        self.assertIsNone(self.d.remap(ztGraph([(10, 1), (10, 2)])))
        self.assertIsNone(self.d.remap(ztGraph([(5, 5), (10, 1), (10, 2)])))
        # Partners with equal values are no ambiguity.
        same = ztDict([(1, 'a'), (2, 'a')])
        self.assertEqual(same.remap(ztGraph([(10, 1), (10, 2)])).items(), [(10, 'a')])

    def test_dirty_input_gives_none(self):
        d = self.d
        for e in (ztSet(), ztDict(), ztGraph(), ztGraph([(10, 1)])):
            self.assertIsNotNone(d.remap(e))
            e.Soil()
            self.assertIsNone(d.remap(e))
        d.Soil()
        self.assertIsNone(d.remap(ztGraph([(10, 1)])))
        self.assertIsNone(d.remap(ztSet()))
        d.Wash()
        self.assertIsNotNone(d.remap(ztSet()))
        # A replacement by an unequal value soils as well.
        d2 = ztDict([(1, 'a')])
        d2[1] = 'z'
        self.assertIsNone(d2.remap(ztSet([1])))


class RestrictTest(unittest.TestCase):
    def test_kinds(self):
        r = ztDict([(1, 2), (3, 4)]).restrict(ztSet([1]))
        self.assertIs(type(r), DICT_TYPE)
        self.assertEqual(r.items(), [(1, 2)])
        r = ztGraph([(1, 2), (1, 3), (2, 4)]).restrict(ztDict([(1, 0)]))
        self.assertIs(type(r), GRAPH_TYPE)
        self.assertEqual(sorted(r.items()), [(1, 2), (1, 3)])
        r = ztSet([1, 2]).restrict(ztGraph([(2, 9)]))
        self.assertIs(type(r), SET_TYPE)
        self.assertEqual(r.items(), [2])
        self.assertEqual(ztSet([1]).restrict(ztSet()).items(), [])
        self.assertEqual(ztSet().restrict(ztSet([1])).items(), [])

    def check_side(self, own, arg_ids, stored_side):
        arg = ztSet([Tag(i, 'arg') for i in arg_ids])
        r = own.restrict(arg)
        self.assertIs(type(r), type(own))
        want = sorted((k.id, v) for k, v in own.items() if k.id in arg_ids)
        self.assertEqual(sorted((k.id, v) for k, v in r.items()), want)
        own_values = [v for _, v in own.items()]
        for k, v in r.items():
            self.assertEqual(k.side, stored_side, (len(own), len(arg)))
            self.assertTrue(any(v is w for w in own_values))

    def test_both_sides_of_the_four_times_rule(self):
        # More than four times the argument's entries: the argument is walked
        # and its key objects are stored; otherwise the own keys are.
        def d(n):
            return ztDict([(Tag(i, 'own'), 'v%d' % i) for i in range(n)])
        self.check_side(d(100), [3, 7], 'arg')
        self.check_side(d(100), range(0, 60, 2), 'own')
        self.check_side(d(100), [200, 300], 'arg')  # nothing in common
        self.check_side(d(9), [1, 5], 'arg')  # 9 > 8
        self.check_side(d(8), [1, 5], 'own')  # 8 == 4 * 2
        g = ztGraph([(Tag(i // 2, 'own'), 'w%d' % i) for i in range(40)])
        self.check_side(g, [1, 4, 30], 'arg')  # 40 > 12: two cells per key
        self.check_side(g, range(0, 20, 2), 'own')  # 40 == 4 * 10

    def test_argument_values_ignored_and_result_clean(self):
        own = ztDict([(i, -i) for i in range(50)])
        own.Soil()
        for arg in (ztDict([(3, 'x')]), ztGraph([(3, 'x'), (3, 'y'), (4, None)]),
                    ztDict([(i, None) for i in range(3, 40)])):
            r = own.restrict(arg)
            keys = set(k for k, _ in arg.items())
            self.assertEqual(sorted(r.items()), sorted((k, -k) for k in keys))
            self.assertTrue(is_clean(r))


class InputsUnchangedTest(support.RefcountMixin, unittest.TestCase):
    class Node(object):
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            return self.n % 3

        def __eq__(self, other):
            return isinstance(other, type(self)) and self.n == other.n

        def __ne__(self, other):
            return not self == other

    def fixture(self):
        N = self.Node
        nodes = [N(i) for i in range(8)]
        s = ztSet(nodes[:5])
        d = ztDict([(nodes[i], nodes[(i + 1) % 8]) for i in range(6)])
        g = ztGraph([(nodes[i], nodes[(i * 3) % 8]) for i in range(8)] + [(nodes[1], nodes[2])])
        eq = ztGraph([(nodes[0], nodes[1]), (nodes[0], nodes[2]), (nodes[3], nodes[4])])
        return nodes, s, d, g, eq

    def calls(self, s, d, g, eq, nodes):
        return [
            lambda: s.ident(),
            lambda: g.tclosure(),
            lambda: g.reachable(nodes[0]),
            lambda: d.reachable(nodes[2]),
            lambda: d.remap(eq),  # ambiguous: None
            lambda: d.remap(s),
            lambda: d.restrict(s),
            lambda: s.restrict(g),
            lambda: g.restrict(ztSet(nodes[:1])),
        ]

    def failing_calls(self, s, d, g, nodes):
        bad = ztGraph([(nodes[0], nodes[1]), (nodes[1], [nodes[2]])])  # an unhashable node
        return [
            lambda: d.ident(),
            lambda: g.ident(1),
            lambda: d.tclosure(),
            lambda: g.reachable([]),
            lambda: s.reachable(1),
            lambda: g.remap(s),
            lambda: d.remap([s]),
            lambda: d.restrict(s, g),
            lambda: bad.tclosure(),
            lambda: bad.reachable(nodes[0]),
            lambda: d.remap(bad),
        ]

    def snapshot(self, tables):
        return [(t.items(), is_clean(t)) for t in tables]

    def test_inputs_unchanged_also_when_hashed(self):
        for hashed in (False, True):
            nodes, s, d, g, eq = self.fixture()
            tables = (s, d, g, eq)
            if hashed:
                for t in tables:
                    hash(t)
            before = self.snapshot(tables)
            for call in self.calls(s, d, g, eq, nodes):
                call()
            self.assertEqual(self.snapshot(tables), before)

    def test_refcounts_stable(self):
        nodes, s, d, g, eq = self.fixture()
        everything = list(nodes) + [s, d, g, eq]
        for call in self.calls(s, d, g, eq, nodes):
            self.assertRefcountStable(call, *everything)

        def failing(call):
            def run():
                self.assertRaises(TypeError, call)
            return run
        for call in self.failing_calls(s, d, g, nodes):
            self.assertRefcountStable(failing(call), *everything)


if __name__ == '__main__':
    support.main()
