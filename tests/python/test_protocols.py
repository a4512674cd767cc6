"""Iteration, the in test, pickling and copying, and __version__."""
import copy
import operator
import os
import pickle
import re
import unittest

import support
import ztrel
from support import bag, is_dirty
from ztrel import ztSet, ztDict, ztGraph

try:
    import cPickle  # 2.7's C pickler beside the Python one
    PICKLE_MODULES = (pickle, cPickle)
except ImportError:
    PICKLE_MODULES = (pickle,)  # Python 3's pickle is the C one

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
# Every protocol of every pickler: 0 to 2 on 2.7, 0 to 5 on Python 3.
PICKLERS = [(m, p) for m in PICKLE_MODULES for p in range(pickle.HIGHEST_PROTOCOL + 1)]


def snapshot_order(t):
    """What iter(t) must give: a set's items(), a dict's or graph's keys()."""
    return t.items() if type(t) is support.SET_TYPE else t.keys()


def is_hashed(t):
    """True when t refuses change; leaves t as it was."""
    probe = ('probe',)
    try:
        t[probe] = probe
    except TypeError as e:
        if str(e) == 'table has been hashed, it is now immutable':
            return True
        raise
    del t[probe]
    return False


class KindTests(object):
    """Run once per kind: make(items) builds a table of the kind."""
    kind = None
    ITEMS = None  # a few items of the kind, as items() lists them
    EXTRA = None  # an item not in ITEMS

    def make(self, items=None):
        return self.kind(list(self.ITEMS if items is None else items))

    def put(self, t, item):
        if self.kind is ztSet:
            t.add(item)
        else:
            t.add(*item)

    # ---- iteration ----

    def test_iter_gives_the_listing_order(self):
        for t in (self.kind(), self.make(), self.kind(list(self.ITEMS) * 3)):
            self.assertEqual(list(iter(t)), snapshot_order(t))
            self.assertEqual([x for x in t], snapshot_order(t))

    def test_iter_of_a_hashed_table(self):
        t = self.make()
        hash(t)
        self.assertEqual(list(t), snapshot_order(t))

    def test_changing_the_table_during_the_loop(self):
        # Deleting what is listed and adding more (enough to make the table
        # grow) changes the table, not the loop.
        t = self.make()
        expected = snapshot_order(t)
        seen = []
        for i, x in enumerate(t):
            seen.append(x)
            del t[x]
            for j in range(20):
                self.put(t, self.fresh(i * 100 + j))
        self.assertEqual(seen, expected)
        self.assertEqual(len(t), 20 * len(expected))

    def fresh(self, n):
        return n if self.kind is ztSet else (n, -n)

    def test_iterator_holds_its_items(self):
        key = ('k',) * 3
        t = self.make([key] if self.kind is ztSet else [(key, 1)])
        before = support.refcount(key)
        it = iter(t)
        t.Wash()
        del t
        self.assertEqual(support.refcount(key), before)  # the snapshot holds key
        self.assertIs(next(it), key)
        del it
        self.assertEqual(support.refcount(key), before - 1)

    def test_iter_leaves_counts_unchanged(self):
        t = self.make()
        objs = [t] + [x for item in t.items() for x in (item if self.kind is not ztSet else (item,))]
        self.assertRefcountStable(lambda: list(t), *objs)

    def test_iter_and_in_over_tables_that_hold_tables(self):
        inner = [ztSet([1]), ztDict([(1, 2)]), ztGraph([(1, 2), (1, 3)])]
        t = self.make(inner if self.kind is ztSet else [(x, x) for x in inner])
        listed = list(t)
        self.assertEqual(sorted(map(id, listed)), sorted(map(id, inner)))
        for x in inner:
            self.assertIn(x, t)
            self.assertIn(copy.copy(x), t)  # an equal table, hashed by the test
        self.assertNotIn(ztSet([2]), t)

    # ---- in ----

    def test_in_is_has_key(self):
        t = self.make()
        probes = [x for x in snapshot_order(t)] + [self.EXTRA, (1, 2), None, 'absent']
        for x in probes:
            self.assertEqual(x in t, bool(t.has_key(x)), x)
            self.assertEqual(x not in t, not t.has_key(x), x)

    def test_in_with_an_unhashable_key_raises_as_has_key(self):
        t = self.make()
        for probe in ([1], {}):
            with self.assertRaises(TypeError) as a:
                probe in t
            with self.assertRaises(TypeError) as b:
                t.has_key(probe)
            self.assertEqual(str(a.exception), str(b.exception))

    @support.only_on_2('operator.isSequenceType')
    def test_the_operator_module_sees_no_sequence(self):
        self.assertFalse(operator.isSequenceType(self.kind(2)))

    def test_a_table_is_still_no_sequence(self):
        t = self.kind(2)
        self.assertRaises(TypeError, reversed, t)  # reversed() takes any sequence
        # Two entries: were it a sequence, the pair parser would take it.
        two = self.make(self.ITEMS[:2])
        for parse in (lambda: ztDict([two]), lambda: ztDict().add(two), lambda: ztDict().member(two)):
            self.assertRaises(TypeError, parse)
        self.assertRaises(support.SLICE_LOOKUP_ERROR, lambda: two[0:1])

    def test_no_subclass(self):
        self.assertRaises(TypeError, type, 'Sub', (type(self.kind()),), {})

    def test_only_the_iteration_and_in_flags_are_set(self):
        # Rich comparison, coercion by type, collection, subclassing and the
        # other feature flags stay off.
        mask, expected = support.TYPE_FLAGS_CHECKED
        self.assertEqual(type(self.kind()).__flags__ & mask, expected)

    # ---- pickle and copy ----

    def roundtrips(self, t):
        """(how, copy of t) for every pickler and protocol, copy and deepcopy."""
        out = [('%s/%d' % (m.__name__, p), m.loads(m.dumps(t, p))) for m, p in PICKLERS]
        out.append(('copy', copy.copy(t)))
        out.append(('deepcopy', copy.deepcopy(t)))
        return out

    def assertSameTable(self, got, t, how):
        self.assertIsNot(got, t, how)
        self.assertIs(type(got), type(t), how)
        self.assertEqual(bag(got.items()), bag(t.items()), how)
        self.assertEqual(got, t, how)
        self.assertEqual(is_dirty(got), is_dirty(t), how)
        self.assertFalse(is_hashed(got), how)

    def test_roundtrip_keeps_kind_items_and_dirty_mark(self):
        clean = self.make()
        soiled = self.make()
        soiled.Soil()
        deleted = self.make()
        self.put(deleted, self.EXTRA)
        del deleted[snapshot_order(deleted)[0]]
        frozen = self.make()
        hash(frozen)
        for t in (self.kind(), clean, soiled, deleted, frozen):
            for how, got in self.roundtrips(t):
                self.assertSameTable(got, t, how)

    def test_roundtrip_result_is_unfrozen(self):
        t = self.make()
        hash(t)
        for how, got in self.roundtrips(t):
            self.put(got, self.EXTRA)
            self.assertEqual(len(got), len(t) + 1, how)

    def test_tables_holding_tables(self):
        inner = ztSet([1, 2])
        inner_dict = ztDict([('a', 1)])
        inner_dict.Soil()
        if self.kind is ztSet:
            t = ztSet([inner, inner_dict, 3])
        else:
            t = self.kind([(inner, inner_dict), ('self-free', inner), (inner_dict, ztGraph([(1, 2)]))])
        for how, got in self.roundtrips(t):
            self.assertSameTable(got, t, how)
            # Items of mixed types, told apart by their reprs.
            for a, b in zip(sorted(got.items(), key=repr), sorted(t.items(), key=repr)):
                if self.kind is ztSet:
                    a, b = (a,), (b,)
                for x, y in zip(a, b):
                    if isinstance(y, type(inner)) or isinstance(y, type(inner_dict)):
                        self.assertEqual(is_dirty(x), is_dirty(y), how)
                    if how == 'copy':
                        self.assertIs(x, y, how)
                    elif type(y) in (type(inner), type(inner_dict), type(ztGraph())):
                        self.assertIsNot(x, y, how)

    def test_pickle_leaves_counts_unchanged(self):
        key = ('k', 'k')
        t = self.make([key] if self.kind is ztSet else [(key, key)])
        fast = PICKLE_MODULES[-1]
        self.assertRefcountStable(lambda: fast.loads(fast.dumps(t, 2)), t, key)
        self.assertRefcountStable(lambda: copy.deepcopy(t), t, key)

    def test_reduce_takes_no_argument(self):
        self.assertRaises(TypeError, self.make().__reduce__, 2)
        self.assertRaises(TypeError, self.make().__setstate__)


class SetTests(KindTests, support.RefcountMixin, unittest.TestCase):
    kind = ztSet
    ITEMS = [1, 'two', (3, 4), 5.5]
    EXTRA = 'extra'


class DictTests(KindTests, support.RefcountMixin, unittest.TestCase):
    kind = ztDict
    ITEMS = [(1, 'one'), ('two', 2), ((3, 4), [5]), (5.5, None)]
    EXTRA = ('extra', 0)


class GraphTests(KindTests, support.RefcountMixin, unittest.TestCase):
    kind = ztGraph
    ITEMS = [(1, 'one'), (1, 'uno'), ('two', 2), ((3, 4), [5])]
    EXTRA = ('extra', 0)

    def test_in_tests_keys_not_pairs(self):
        g = ztGraph([(1, 2)])
        self.assertTrue(1 in g)
        self.assertFalse((1, 2) in g)
        self.assertFalse(2 in g)


class CycleTests(unittest.TestCase):
    """Tables that hold themselves come back with the same shape."""

    def check(self, make, shape):
        for kind in (ztDict, ztGraph):
            t = make(kind)
            try:
                for how, got in [('%s/%d' % (m.__name__, p), m.loads(m.dumps(t, p)))
                                 for m, p in PICKLERS] + [('deepcopy', copy.deepcopy(t))]:
                    try:
                        self.assertIsNot(got, t, how)
                        shape(got, how)
                    finally:
                        got.Wash()
                        del got[got.choose_key()]  # break the cycle
            finally:
                del t[t.choose_key()]

    def test_a_table_that_holds_itself(self):
        def make(kind):
            t = kind()
            t['me'] = t
            return t

        def shape(got, how):
            self.assertIs(got['me'], got, how)
            self.assertEqual(len(got), 1, how)
        self.check(make, shape)

    def test_a_cycle_through_a_set_element(self):
        # t -> set -> frozen dict -> list -> t
        def make(kind):
            t = kind()
            box = []
            t['set'] = ztSet([ztDict([('box', box)])])
            box.append(t)
            return t

        def shape(got, how):
            (member,) = got['set'].items()
            self.assertIs(member['box'][0], got, how)
            self.assertTrue(is_hashed(member), how)
            self.assertFalse(is_hashed(got['set']), how)
            member['box'].pop()
        self.check(make, shape)

    def test_shared_tables_stay_shared(self):
        shared = ztSet([1])
        t = ztDict([('a', shared), ('b', shared)])
        for how, got in [('pickle', pickle.loads(pickle.dumps(t, 2))), ('deepcopy', copy.deepcopy(t))]:
            self.assertIs(got['a'], got['b'], how)
            self.assertIsNot(got['a'], shared, how)


RESTORE_ERROR = 'table reached again through a table that holds it while being restored'


def repro_box():
    """m -> list -> set -> m: the set holds m as an element."""
    m = ztDict()
    m['box'] = []
    s = ztSet([m])
    m['box'].append(s)
    return m, s


class RestoreRefusalTests(support.RefcountMixin, unittest.TestCase):
    """A table that its own state reaches again where it is hashed would be
    hashed empty; its restore refuses the items with a clear error."""

    def copies(self, t):
        """(how, function copying t) for every pickler, protocol and deepcopy."""
        out = [('%s/%d' % (m.__name__, p), lambda m=m, p=p: m.loads(m.dumps(t, p)))
               for m, p in PICKLERS]
        out.append(('deepcopy', lambda: copy.deepcopy(t)))
        return out

    def assertRefused(self, t, why):
        for how, make in self.copies(t):
            with self.assertRaises(ValueError) as caught:
                make()
            self.assertEqual(str(caught.exception), RESTORE_ERROR, '%s: %s' % (why, how))

    def test_shapes_that_cannot_come_back(self):
        def element_through_list():
            return repro_box()[0]

        def value_of_a_hashed_table():
            m = ztDict([('box', [])])
            m['box'].append(ztSet([ztDict([(1, m)])]))
            return m

        def key_of_a_builtin_dict():
            t, d = ztDict(), {}
            t[1] = d
            d[t] = 1
            return t

        def inside_a_tuple_element():
            t = ztGraph([(1, [])])
            t[1].append(ztSet([(t, 1)]))
            return t

        for make in (element_through_list, value_of_a_hashed_table, key_of_a_builtin_dict,
                     inside_a_tuple_element):
            self.assertRefused(make(), make.__name__)

    def test_the_same_cycle_entered_at_the_set_comes_back(self):
        m, s = repro_box()
        for how, make in self.copies(s):
            got = make()
            (member,) = got.items()
            self.assertIs(member['box'][0], got, how)
            self.assertTrue(is_hashed(member), how)
            self.assertFalse(is_hashed(got), how)

    def test_shallow_copy_shares_the_cycle(self):
        # copy.copy rebuilds m alone: its list, and the set in it, are m's.
        m, s = repro_box()
        got = copy.copy(m)
        self.assertIsNot(got, m)
        self.assertIs(got['box'], m['box'])
        self.assertFalse(is_hashed(got))

    def test_refusal_leaves_the_original_and_counts_unchanged(self):
        m, s = repro_box()
        box = m['box']

        def refused():
            for module in PICKLE_MODULES:
                self.assertRaises(ValueError, module.loads, module.dumps(m, 2))
            self.assertRaises(ValueError, copy.deepcopy, m)
        self.assertRefcountStable(refused, m, s, box)
        self.assertEqual((m.items(), s.items()), ([('box', [s])], [m]))
        self.assertTrue(s.has_key(m))


# Pickles made before the state held the items: the module function, then
# subscript assignments (SETITEM/SETITEMS), then __setstate__(1) when dirty.
# Made by 2.7, whose byte strings load as str on Python 3.
EARLIER_PICKLES = [
    ('dirty graph, pickle 0', b'cztrel\nztGraph\np0\n(tRp1\nI1\nI2\nsI1\nI3\nsI1\nb.'),
    ('set of set, pickle 1',
     b'cztrel\nztSet\nq\x00)Rq\x01(h\x00)Rq\x02K\x01K\x01sh\x02U\x01aq\x03h\x03u.'),
    ('self-holding dict, pickle 2',
     b'\x80\x02cztrel\nztDict\nq\x00)Rq\x01(U\x01kq\x02U\x01vq\x03U\x04selfq\x04h\x01u.'),
    ('frozen key and table value, cPickle 2',
     b'\x80\x02cztrel\nztDict\nq\x01)Rq\x02cztrel\nztSet\nq\x03)Rq\x04(K\x01K\x01K\x02K\x02uh\x01)Rq'
     b'\x05K\x01U\x01xss.'),
    ('self-holding dict, cPickle 0',
     b"cztrel\nztDict\np1\n(tRp2\nS'k'\nS'v'\nsS'self'\np3\ng2\ns."),
]


class EarlierPickleTests(unittest.TestCase):
    def loads(self, name):
        data = dict(EARLIER_PICKLES)[name]
        return [m.loads(data) for m in PICKLE_MODULES]

    def test_earlier_pickles_load(self):
        for g in self.loads('dirty graph, pickle 0'):
            self.assertIs(type(g), support.GRAPH_TYPE)
            self.assertEqual(g.items(), [(1, 2), (1, 3)])
            self.assertTrue(is_dirty(g))
            self.assertFalse(is_hashed(g))
        for s in self.loads('set of set, pickle 1'):
            self.assertEqual(s, ztSet([ztSet([1]), 'a']))
            self.assertFalse(is_dirty(s))
            self.assertFalse(is_hashed(s))
        for name in ('self-holding dict, pickle 2', 'self-holding dict, cPickle 0'):
            for d in self.loads(name):
                self.assertEqual((len(d), d['k']), (2, 'v'))
                self.assertIs(d['self'], d)
                self.assertFalse(is_dirty(d))
                del d['self']  # break the cycle
        for d in self.loads('frozen key and table value, cPickle 2'):
            ((key, value),) = d.items()
            self.assertEqual((key, value), (ztSet([1, 2]), ztDict([(1, 'x')])))
            self.assertFalse(is_dirty(d))
            self.assertTrue(is_hashed(key))
            self.assertFalse(is_hashed(d))


class SetStateTests(unittest.TestCase):
    def test_setstate_sets_and_clears_the_mark_only(self):
        for kind in support.KINDS:
            t = kind([(1, 2)])
            hash(t)
            h = hash(t)
            t.__setstate__(1)
            self.assertTrue(is_dirty(t))
            t.__setstate__(0)
            self.assertFalse(is_dirty(t))
            self.assertEqual(hash(t), h)
            self.assertRaises(TypeError, t.__setstate__, 'x')

    def test_setstate_forms(self):
        # (dirty, items): the items go in as t[k] = v puts them, then the mark.
        for kind, items in [(ztSet, [1, 2]), (ztDict, [(1, 2), (3, 4)]), (ztGraph, [(1, 2), (1, 3)])]:
            t = kind()
            self.assertIsNone(t.__setstate__((1, items)))
            self.assertEqual(sorted(t.items()), items)
            self.assertTrue(is_dirty(t))
        bad = [(OverflowError, 2 ** 40), (TypeError, (1,)), (TypeError, (1, (1, 2))),
               (TypeError, ('x', [])), (TypeError, [0, []]), (TypeError, (0, [1, 2, 3]))]
        for error, state in bad:
            self.assertRaises(error, ztDict().__setstate__, state)

    def test_hashed_table_refuses_items_but_takes_the_mark(self):
        t = ztDict([(1, 2)])
        h = hash(t)
        t.__setstate__((1, []))
        self.assertTrue(is_dirty(t))
        with self.assertRaises(ValueError) as caught:
            t.__setstate__((0, [(3, 4)]))
        self.assertEqual(str(caught.exception), RESTORE_ERROR)
        self.assertEqual((t.items(), hash(t), is_dirty(t)), ([(1, 2)], h, True))


class VersionTests(unittest.TestCase):
    def test_version_is_the_release_in_version_h(self):
        with open(os.path.join(ROOT, 'module', 'version.h')) as f:
            release = re.search(r'ZTREL_VERSION "([^"]+)"', f.read()).group(1)
        self.assertEqual(ztrel.__version__, release)
        self.assertTrue(re.match(r'^\d+\.\d+\.\d+$', release))


if __name__ == '__main__':
    support.main()
