"""member, add and delete_arc, and the dirty mark read by Clean, set by Soil
and cleared by Wash."""
import gc
import sys
import unittest

import support
from support import KINDS, Obj, contents, is_dirty, lazy_range
from ztrel import ztSet, ztDict, ztGraph

SET, DICT, GRAPH = KINDS

IMMUTABLE = "table has been hashed, it is now immutable"
NEEDS_ARGUMENT = "membership test requires argument(s)"
DELETE_NEEDS_TWO = "delete_arc requires two arguments"


class FreshPair(object):
    """A two-item sequence that is neither tuple nor list and makes a new
    string at every read, padded so that it lives outside the small-object
    pools: an item released too early is then a freed heap block, which the
    address checker reports."""

    PAD = "#" * 1000

    def __init__(self, a, b):
        self.parts = (a, b)
        self.reads = 0

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if not 0 <= i < 2:
            raise IndexError(i)
        self.reads += 1
        return self.parts[i] + self.PAD


def padded(s):
    return s + FreshPair.PAD


class OldStylePair:
    def __init__(self, a, b):
        self.parts = [a, b]

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return self.parts[i] * 1  # a new int object for large ints


class MutationBase(support.RefcountMixin):
    """Behaviour that every kind shares.  `args(x)` gives the argument tuple
    that names one element (set) or one pair (dict, graph)."""
    kind = None

    def args(self, x):
        raise NotImplementedError

    def filled(self):
        t = self.kind()
        for x in (1, 2, 3):
            t.add(*self.args(x))
        return t

    def test_add_then_member(self):
        t = self.kind()
        self.assertIsNone(t.add(*self.args(1)))
        self.assertEqual(t.member(*self.args(1)), 1)
        self.assertIs(type(t.member(*self.args(1))), int)
        self.assertEqual(t.member(*self.args(2)), 0)
        self.assertIsNone(t.add(*self.args(1)))
        self.assertEqual(len(t), 1)
        self.assertIs(t.Clean(), t)

    def test_missing_argument(self):
        for t in (self.kind(), self.filled()):
            for method in (t.member, t.add):
                with self.assertRaises(TypeError) as cm:
                    method()
                self.assertEqual(str(cm.exception), NEEDS_ARGUMENT)
        # a missing argument is reported before immutability
        t = self.filled()
        hash(t)
        with self.assertRaises(TypeError) as cm:
            t.add()
        self.assertEqual(str(cm.exception), NEEDS_ARGUMENT)

    def test_unhashable(self):
        t = self.filled()
        before = sorted(t.items())
        for key in ([1], {}, set()):
            for method in (t.member, t.add):
                with self.assertRaises(TypeError) as cm:
                    method(*self.args(key))
                self.assertIn("unhashable", str(cm.exception))
        self.assertEqual(sorted(t.items()), before)
        self.assertIs(t.Clean(), t)

    def test_hashed_table(self):
        t = self.filled()
        h = hash(t)
        before = sorted(t.items())
        # immutability is tested before the argument is parsed or hashed
        for args in (self.args(9), self.args([9]), (9, 9, 9)):
            with self.assertRaises(TypeError) as cm:
                t.add(*args)
            self.assertEqual(str(cm.exception), IMMUTABLE)
        self.assertEqual(t.member(*self.args(1)), 1)
        self.assertEqual(t.member(*self.args(9)), 0)
        self.assertEqual(t.has_key(1), 1)
        t.Soil()
        self.assertIsNone(t.Clean())
        t.Wash()
        self.assertIs(t.Clean(), t)
        self.assertEqual(hash(t), h)
        self.assertEqual(sorted(t.items()), before)

    def test_dirty_mark_methods(self):
        t = self.filled()
        self.assertIs(t.Clean(), t)
        self.assertIsNone(t.Soil())
        self.assertIsNone(t.Clean())
        self.assertIsNone(t.Soil())
        self.assertIsNone(t.Clean())
        self.assertIsNone(t.Wash())
        self.assertIs(t.Clean(), t)
        self.assertEqual(len(t), 3)

    def test_clean_of_empty_table_is_false(self):
        t = self.kind()
        self.assertIs(t.Clean(), t)
        self.assertFalse(t.Clean())

    def test_dirty_mark_methods_refuse_arguments(self):
        for dirty in (False, True):
            t = self.filled()
            if dirty:
                t.Soil()
            for method, args in ((t.Clean, (1,)), (t.Soil, (0,)), (t.Wash, (None,)),
                                 (t.Clean, (1, 2)), (t.Wash, ((),))):
                self.assertRaises(TypeError, method, *args)
                self.assertEqual(is_dirty(t), dirty)

    def test_refcounts(self):
        key, other = ("key", 1), ("other", 2)
        t = self.kind()

        def cycle():
            t.add(*self.args(key))
            t.add(*self.args(key))
            t.member(*self.args(key))
            t.member(*self.args(other))
            t.Clean()
            self.assertRaises(TypeError, t.member, *self.args([key]))
            self.assertRaises(TypeError, t.add)
            if self.kind is not SET:
                t.delete_arc(*self.args(key))
                self.assertRaises(KeyError, t.delete_arc, *self.args(key))
            else:
                del t[key]

        self.assertRefcountStable(cycle, t, key, other)
        base = sys.getrefcount(key)
        t.add(*self.args(key))
        self.assertEqual(sys.getrefcount(key), base + 1)
        h = hash(t)
        self.assertRaises(TypeError, t.add, *self.args(other))
        self.assertEqual(hash(t), h)
        t = None
        self.assertEqual(sys.getrefcount(key), base)


class SetMutationTest(MutationBase, unittest.TestCase):
    kind = SET

    def args(self, x):
        return (x,)

    def test_several_arguments_are_one_tuple_element(self):
        s = ztSet()
        s.add(1, 2)
        self.assertEqual(s.items(), [(1, 2)])
        self.assertEqual(s.member(1, 2), 1)
        self.assertEqual(s.member((1, 2)), 1)
        self.assertEqual(s.member(1), 0)
        self.assertEqual(s.member(2, 1), 0)

    def test_equal_element_keeps_first(self):
        s = ztSet([1])
        s.add(1.0)
        self.assertEqual(len(s), 1)
        self.assertIs(type(s.items()[0]), int)
        self.assertEqual(s.member(1.0), 1)

    def test_sequence_argument_is_the_element(self):
        pair = FreshPair("a", "b")
        s = ztSet()
        s.add(pair)
        self.assertEqual(s.member(pair), 1)
        self.assertIs(s.items()[0], pair)
        self.assertEqual(pair.reads, 0)

    def test_adds_never_soil(self):
        s = ztSet()
        for x in (1, 1, 2, 1.0, "x"):
            s.add(x)
        self.assertIs(s.Clean(), s)

    def test_delete_arc_refused(self):
        s = ztSet([1, (1, 2)])
        for args in ((), (1,), ((1, 2, 3),), (1, 2, 3)):
            with self.assertRaises(TypeError) as cm:
                s.delete_arc(*args)
            self.assertEqual(str(cm.exception), DELETE_NEEDS_TWO)
        for args in ((1, 2), ((1, 2),), ([1, 2],)):
            with self.assertRaises(TypeError) as cm:
                s.delete_arc(*args)
            self.assertEqual(str(cm.exception), "delete_arc not defined on sets")
        # the kind is tested before immutability
        hash(s)
        with self.assertRaises(TypeError) as cm:
            s.delete_arc(1, 2)
        self.assertEqual(str(cm.exception), "delete_arc not defined on sets")
        self.assertEqual(contents(s), [1, (1, 2)])
        self.assertIs(s.Clean(), s)


class PairMutationBase(MutationBase):
    """Shared by dicts and graphs, which take a key and a value."""

    def args(self, x):
        return (x, "v")

    # Argument forms that name the pair (1, 2); the parser unpacks any
    # sequence but a str.
    def pair_forms(self):
        return [(1, 2), ((1, 2),), ([1, 2],), (OldStylePair(1, 2),)]

    def test_pair_argument_forms(self):
        for args in self.pair_forms():
            t = self.kind()
            t.add(*args)
            self.assertEqual(t.items(), [(1, 2)], args)
            for probe in self.pair_forms():
                self.assertEqual(t.member(*probe), 1)
            t.delete_arc(*args)
            self.assertEqual(len(t), 0)

    def test_unicode_pair(self):
        t = self.kind()
        t.add(u"ab")
        self.assertEqual(t.items(), [(u"a", u"b")])
        self.assertEqual(t.member(u"ab"), 1)

    def test_fresh_sequence_items_are_kept_alive(self):
        t = self.kind()
        pair = FreshPair("key", "value")
        t.add(pair)
        gc.collect()
        [junk + "!" for junk in [FreshPair.PAD] * 100]  # reuse any freed block
        self.assertEqual(pair.reads, 2)
        self.assertEqual(t.items(), [(padded("key"), padded("value"))])
        self.assertEqual(t.member(FreshPair("key", "value")), 1)
        self.assertEqual(t.member(FreshPair("key", "other")), 0)
        t.delete_arc(FreshPair("key", "value"))
        self.assertEqual(len(t), 0)
        with self.assertRaises(KeyError) as cm:
            t.delete_arc(FreshPair("key", "value"))
        self.assertEqual(cm.exception.args, (padded("key"),))

    def test_tuple_subclass_items_are_read_as_the_parser_reads_them(self):
        class Rewritten(tuple):
            # Item access makes a new string at every read, as FreshPair does.
            def __getitem__(self, i):
                return padded("item%d" % i)

        t = self.kind()
        t.add(Rewritten((1, 2)))
        gc.collect()
        [junk + "!" for junk in [FreshPair.PAD] * 100]  # reuse any freed block
        self.assertEqual(t.items(), [(padded("item0"), padded("item1"))])
        self.assertEqual(t.member(Rewritten((0, 0))), 1)

    def test_sequence_forms_the_parser_refuses(self):
        class NoLength(object):
            def __getitem__(self, i):
                if i < 2:
                    return i
                raise IndexError(i)

        t = self.filled()
        before = sorted(t.items())
        for method in (t.member, t.add):
            self.assertRaises(TypeError, method, NoLength())
            with self.assertRaises(TypeError) as cm:
                method(lazy_range(3))
            self.assertIn("length 2", str(cm.exception))
        self.assertEqual(sorted(t.items()), before)

    def test_sequence_that_fails_to_read(self):
        class Broken(object):
            def __len__(self):
                return 2

            def __getitem__(self, i):
                raise ValueError("unreadable")

        t = self.filled()
        before = sorted(t.items())
        for method in (t.member, t.add):
            with self.assertRaises(TypeError) as cm:
                method(Broken())
            self.assertEqual(str(cm.exception), "argument 1 is not retrievable")
        self.assertRaises(TypeError, t.delete_arc, Broken())
        self.assertEqual(sorted(t.items()), before)

    def test_parser_refuses_non_pairs(self):
        t = self.filled()
        before = sorted(t.items())
        # A byte string is no pair (on 2.7 that is its str).
        for args in ((1,), (None,), (b"ab",), (1, 2, 3), ((1, 2, 3),), ([1],), ({1: 2},),
                     (ztSet([1, 2]),)):
            for method in (t.member, t.add):
                with self.assertRaises(TypeError) as cm:
                    method(*args)
                self.assertNotEqual(str(cm.exception), NEEDS_ARGUMENT)
            with self.assertRaises(TypeError) as cm:
                t.delete_arc(*args)
            self.assertEqual(str(cm.exception), DELETE_NEEDS_TWO)
        with self.assertRaises(TypeError) as cm:
            t.delete_arc()
        self.assertEqual(str(cm.exception), DELETE_NEEDS_TWO)
        self.assertEqual(sorted(t.items()), before)
        self.assertIs(t.Clean(), t)

    def test_delete_arc_check_order_on_hashed_table(self):
        t = self.filled()
        hash(t)
        with self.assertRaises(TypeError) as cm:
            t.delete_arc(1)
        self.assertEqual(str(cm.exception), DELETE_NEEDS_TWO)
        for args in ((1, "v"), (9, "v"), ([1], "v")):
            with self.assertRaises(TypeError) as cm:
                t.delete_arc(*args)
            self.assertEqual(str(cm.exception), IMMUTABLE)
        self.assertEqual(len(t), 3)
        self.assertIs(t.Clean(), t)

    def test_delete_arc_unhashable_key(self):
        t = self.filled()
        with self.assertRaises(TypeError) as cm:
            t.delete_arc([1], "v")
        self.assertIn("unhashable", str(cm.exception))
        self.assertEqual(len(t), 3)

    def test_delete_arc_absent_pair(self):
        for key, value in ((1, "other"), (9, "v"), ((1, 2), "v")):
            t = self.filled()
            before = sorted(t.items())
            with self.assertRaises(KeyError) as cm:
                t.delete_arc(key, value)
            self.assertEqual(cm.exception.args, (key,))
            self.assertEqual(sorted(t.items()), before)
            self.assertIs(t.Clean(), t)

    def test_delete_arc_soils_and_wash_clears(self):
        t = self.filled()
        self.assertIsNone(t.delete_arc(2, "v"))
        self.assertEqual(sorted(t.items()), [(1, "v"), (3, "v")])
        self.assertIsNone(t.Clean())
        t.Wash()
        self.assertIs(t.Clean(), t)
        t.add(2, "v")
        self.assertIs(t.Clean(), t)

    def test_delete_every_pair_of_a_big_table(self):
        # Deleting shrinks the table; every pair must stay reachable.
        t = self.kind([(i, i * 3) for i in range(200)])
        for i in range(0, 200, 2):
            t.delete_arc(i, i * 3)
        self.assertEqual(sorted(t.items()), [(i, i * 3) for i in range(1, 200, 2)])
        for i in range(200):
            self.assertEqual(t.member(i, i * 3), i % 2)


class DictMutationTest(PairMutationBase, unittest.TestCase):
    kind = DICT

    def test_replacing_value(self):
        d = ztDict()
        d.add(1, 2)
        self.assertEqual((d.member(1, 2), d.member(1, 3)), (1, 0))
        self.assertIs(d.Clean(), d)
        d.add(1, 3)
        self.assertEqual((d.member(1, 2), d.member(1, 3)), (0, 1))
        self.assertEqual(d.items(), [(1, 3)])
        self.assertIsNone(d.Clean())
        d.Wash()
        d.add(1, 3)  # an equal value keeps the mark clear
        self.assertIs(d.Clean(), d)

    def test_replacement_takes_the_new_key_and_value(self):
        # Fresh values: from 3.12 constant strings are immortal, their counts fixed.
        old_key, new_key, old_value, new_value = 1, 1.0, Obj('old'), Obj('new')
        d = ztDict([(old_key, old_value)])
        bases = [sys.getrefcount(o) for o in (old_value, new_value)]
        d.add(new_key, new_value)
        self.assertEqual(d.items(), [(1, new_value)])
        self.assertIs(type(d.items()[0][0]), float)
        self.assertEqual([sys.getrefcount(o) for o in (old_value, new_value)],
                         [bases[0] - 1, bases[1] + 1])

    def test_member_matches_value(self):
        d = ztDict([(1, 2)])
        self.assertEqual(d.member([1, 2]), d.member(1, 2))
        self.assertEqual(d.member(1, 2.0), 1)
        self.assertEqual(d.member(2, 1), 0)
        with self.assertRaises(TypeError) as cm:
            d.member(1)
        self.assertNotEqual(str(cm.exception), NEEDS_ARGUMENT)

    def test_delete_arc_needs_equal_value(self):
        d = ztDict([(1, 2)])
        with self.assertRaises(KeyError) as cm:
            d.delete_arc(1, 3)
        self.assertEqual(cm.exception.args, (1,))
        self.assertEqual(d.items(), [(1, 2)])
        self.assertIs(d.Clean(), d)
        d.delete_arc(1, 2)
        self.assertEqual(len(d), 0)
        self.assertIsNone(d.Clean())


class GraphMutationTest(PairMutationBase, unittest.TestCase):
    kind = GRAPH

    def test_pairs_of_one_key(self):
        g = ztGraph()
        g.add(1, 2)
        g.add(1, 3)
        g.add(1, 2)
        self.assertEqual(sorted(g.items()), [(1, 2), (1, 3)])
        self.assertEqual((g.member(1, 2), g.member(1, 3), g.member(1, 4)), (1, 1, 0))
        self.assertIs(g.Clean(), g)

    def test_delete_arc_removes_one_pair(self):
        g = ztGraph([(1, 2), (1, 3)])
        g.delete_arc(1, 2)
        self.assertEqual(g.items(), [(1, 3)])
        self.assertIsNone(g.Clean())
        with self.assertRaises(KeyError) as cm:
            g.delete_arc(1, 2)
        self.assertEqual(cm.exception.args, (1,))
        self.assertEqual(g.items(), [(1, 3)])


# (case, kind, initializer, whether the new table is dirty): only a dict
# given one key with unequal values starts dirty.
INITIALIZER_MARKS = [
    ('set_with_a_repeated_element_is_clean', SET, [1, 1, 2], False),
    ('dict_with_a_key_given_unequal_values_is_dirty', DICT, [(1, 2), (1, 3)], True),
    ('dict_with_a_pair_given_twice_is_clean', DICT, [(1, 2), (1, 2)], False),
    ('graph_with_a_pair_given_twice_is_clean', GRAPH, [(1, 2), (1, 3), (1, 2)], False),
]


@support.each_case('check_mark', [(c[0], c[1:]) for c in INITIALIZER_MARKS])
class InitializerMarkTest(unittest.TestCase):

    def check_mark(self, kind, items, dirty):
        t = kind(items)
        self.assertIs(t.Clean(), None if dirty else t)


class ReentrantKey(object):
    """Equal to the integer it wraps; its comparisons run `action` once."""

    def __init__(self, n, action=None):
        self.n, self.action = n, action

    def __hash__(self):
        return hash(self.n)

    def __eq__(self, other):
        if self.action:
            action, self.action = self.action, None
            action()
        return other == self.n

    def __ne__(self, other):
        return not self == other


class ReentrantMutationTest(unittest.TestCase):
    """Comparisons that change the table being searched: each call either
    completes or raises RuntimeError, and the table stays consistent."""

    def check_consistent(self, t):
        items = t.items()
        self.assertEqual(len(items), len(t))
        for item in items:
            if isinstance(t, support.SET_TYPE):
                self.assertEqual(t.member(item), 1)
            else:
                self.assertEqual(t.member(*item), 1)

    def test_calls_under_changing_table(self):
        def clear(t):
            for k in (t.items() if isinstance(t, support.SET_TYPE) else t.keys()):
                del t[k]

        def grow(t):
            for i in range(300):
                if isinstance(t, support.SET_TYPE):
                    t.add(1000 + i)
                else:
                    t.add(1000 + i, i)

        for kind in KINDS:
            for action in (clear, grow):
                for call in ("member", "add", "delete_arc"):
                    if call == "delete_arc" and kind is SET:
                        continue
                    t = kind([1, 2, 3] if kind is SET else [(1, 1), (2, 2), (3, 3)])
                    key = ReentrantKey(2, lambda t=t, action=action: action(t))
                    args = (key,) if kind is SET else (key, 2)
                    try:
                        getattr(t, call)(*args)
                    except RuntimeError as e:
                        self.assertEqual(str(e), "table changed during operation")
                    except KeyError:
                        self.assertEqual(call, "delete_arc")
                    self.check_consistent(t)


if __name__ == '__main__':
    support.main()
