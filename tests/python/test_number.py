"""The operators on tables: union, intersection, difference, composition,
transposition, None and foreign operands, refused slots, the dirty mark of
results and reference counts."""
import operator
import random
import sys
import unittest

import support
from support import KINDS, bag, is_dirty
from ztrel import ztSet, ztDict, ztGraph

SET, DICT, GRAPH = KINDS
TYPE = dict((kind, type(kind())) for kind in KINDS)
RANK = {SET: 0, DICT: 1, GRAPH: 2}
KIND_OF = dict((TYPE[kind], kind) for kind in KINDS)

REFUSED = "op not valid for table of this type"
MODULE_MESSAGES = (REFUSED, "cannot compose Py_None", "cannot difference from Py_None",
                   "mixed intersection not allowed with ztSet",
                   "mixed difference not allowed with ztSet", "Cannot transpose set")

# (name, function) of the two spellings of union.
UNIONS = (("+", operator.add), ("|", operator.or_))
BINARY = UNIONS + (("&", operator.and_), ("-", operator.sub), ("*", operator.mul))


def kind_of(t):
    return KIND_OF[type(t)]


def relation(t):
    """The table as a set of pairs; a set stands for its identity relation."""
    if kind_of(t) is SET:
        return set((x, x) for x in t.items())
    return set(t.items())


def snapshot(t):
    """What an operation must leave alone: kind, items, dirty mark."""
    return kind_of(t), bag(t.items()), is_dirty(t)


def build(kind, items, dirty=False):
    t = kind(list(items))
    if dirty:
        t.Soil()
    return t


class TableAssertions(object):

    def assertTable(self, t, kind, items, dirty=None):
        """t is a fresh table of `kind` holding exactly `items`."""
        self.assertIs(type(t), TYPE[kind])
        self.assertEqual(bag(t.items()), bag(items))
        self.assertEqual(len(t), len(items))
        if dirty is not None:
            self.assertEqual(is_dirty(t), dirty)

    def assertInterpreterTypeError(self, fn):
        """fn raises a TypeError that is not one of this module's."""
        with self.assertRaises(TypeError) as cm:
            fn()
        self.assertNotIn(str(cm.exception), MODULE_MESSAGES)
        return str(cm.exception)


class UnionTest(TableAssertions, unittest.TestCase):
    # (left kind, left items, right kind, right items, result kind, result items, dirty)
    CASES = [
        (SET, [1, 2], SET, [2, 3], SET, [1, 2, 3], False),
        (SET, [], SET, [], SET, [], False),
        (SET, [1], DICT, [(2, 3)], DICT, [(1, 1), (2, 3)], False),
        (DICT, [(2, 3)], SET, [1], DICT, [(1, 1), (2, 3)], False),
        (SET, [1], GRAPH, [(2, 3)], GRAPH, [(1, 1), (2, 3)], False),
        (GRAPH, [(2, 3)], SET, [1, 2], GRAPH, [(1, 1), (2, 2), (2, 3)], False),
        (DICT, [(1, 2)], GRAPH, [(1, 3)], GRAPH, [(1, 2), (1, 3)], False),
        (GRAPH, [(1, 3), (1, 4)], DICT, [(1, 3)], GRAPH, [(1, 3), (1, 4)], False),
        (GRAPH, [(1, 2)], GRAPH, [(1, 2), (1, 3)], GRAPH, [(1, 2), (1, 3)], False),
        # dict results: the right operand's value wins; an unequal one soils
        (DICT, [(1, 2)], DICT, [(1, 3)], DICT, [(1, 3)], True),
        (DICT, [(1, 2), (5, 6)], DICT, [(1, 2)], DICT, [(1, 2), (5, 6)], False),
        (SET, [1], DICT, [(1, 2)], DICT, [(1, 2)], True),
        (DICT, [(1, 2)], SET, [1], DICT, [(1, 1)], True),
        (DICT, [(1, 1)], SET, [1], DICT, [(1, 1)], False),
    ]

    def test_cases(self):
        for lk, li, rk, ri, kind, items, dirty in self.CASES:
            for name, op in UNIONS:
                left, right = lk(li), rk(ri)
                before = snapshot(left), snapshot(right)
                result = op(left, right)
                self.assertTable(result, kind, items, dirty)
                self.assertIsNot(result, left)
                self.assertIsNot(result, right)
                self.assertEqual((snapshot(left), snapshot(right)), before, (name, li, ri))

    def test_result_is_independent_of_operands(self):
        left, right = ztSet([1]), ztSet([2])
        result = left + right
        result.add(3)
        left.add(4)
        self.assertEqual(sorted(result.items()), [1, 2, 3])
        self.assertEqual(sorted(right.items()), [2])

    def test_large_operands(self):
        # Enough items to make the result grow several times while it fills.
        left = ztGraph([(i, i % 7) for i in range(300)])
        right = ztGraph([(i, i % 5) for i in range(150, 450)])
        self.assertEqual(relation(left + right), relation(left) | relation(right))


class IntersectionTest(TableAssertions, unittest.TestCase):
    # Items match as whole pairs; the result takes the smaller kind.
    CASES = [
        (SET, [1, 2, 3], SET, [2, 3, 4], SET, [2, 3]),
        (SET, [1], SET, [], SET, []),
        (DICT, [(1, 2)], DICT, [(1, 3)], DICT, []),
        (DICT, [(1, 2), (3, 4)], DICT, [(1, 2), (3, 5), (6, 7)], DICT, [(1, 2)]),
        (DICT, [(1, 2), (3, 4)], GRAPH, [(1, 2), (1, 5)], DICT, [(1, 2)]),
        (DICT, [(1, 2)], GRAPH, [(1, 2), (1, 5), (3, 4)], DICT, [(1, 2)]),
        (GRAPH, [(1, 2), (1, 3), (2, 2)], GRAPH, [(1, 3), (2, 2), (2, 3)], GRAPH, [(1, 3), (2, 2)]),
    ]

    def test_cases_in_both_orders(self):
        # The smaller operand is walked: both orders must give the same.
        for lk, li, rk, ri, kind, items in self.CASES:
            for left, right in ((lk(li), rk(ri)), (rk(ri), lk(li))):
                before = snapshot(left), snapshot(right)
                self.assertTable(left & right, kind, items, dirty=False)
                self.assertEqual((snapshot(left), snapshot(right)), before)

    def test_walked_operand_supplies_the_items(self):
        # The operand with fewer entries is walked (the right one on a tie),
        # so its key objects are the ones kept: 1.0 and 1 are equal keys.
        cases = [(ztSet([1.0]), ztSet([1, 2, 3]), float), (ztSet([1, 2, 3]), ztSet([1.0]), float),
                 (ztSet([1]), ztSet([1.0]), float), (ztSet([1.0]), ztSet([1]), int),
                 (ztDict([(1.0, 5)]), ztGraph([(1, 5), (1, 6)]), float),
                 (ztGraph([(1, 5), (1, 6)]), ztDict([(1.0, 5)]), float)]
        for left, right, key_type in cases:
            result = left & right
            self.assertEqual(len(result), 1)
            self.assertIs(type(result.choose_key()), key_type, (left, right))


class DifferenceTest(TableAssertions, unittest.TestCase):
    # The left operand's items absent from the right one, as whole pairs.
    CASES = [
        (SET, [1, 2, 3], SET, [2, 3, 4], SET, [1]),
        (SET, [1, 2], SET, [], SET, [1, 2]),
        (DICT, [(1, 2)], DICT, [(1, 3)], DICT, [(1, 2)]),
        (DICT, [(1, 2)], DICT, [(1, 2)], DICT, []),
        (GRAPH, [(1, 2), (1, 5)], DICT, [(1, 2)], GRAPH, [(1, 5)]),
        (DICT, [(1, 2), (3, 4)], GRAPH, [(1, 2), (1, 5)], DICT, [(3, 4)]),
        (GRAPH, [(1, 2), (1, 3), (2, 2)], GRAPH, [(1, 3), (5, 5)], GRAPH, [(1, 2), (2, 2)]),
    ]

    def test_cases(self):
        for lk, li, rk, ri, kind, items in self.CASES:
            left, right = lk(li), rk(ri)
            before = snapshot(left), snapshot(right)
            self.assertTable(left - right, kind, items, dirty=False)
            self.assertEqual((snapshot(left), snapshot(right)), before)


# (name, operator, its message, the operand pairs given the other kind)
MIXED_REFUSED = [
    ('intersection', operator.and_, "mixed intersection not allowed with ztSet",
     lambda other: ((ztSet([1]), other([(1, 1)])), (other(), ztSet()))),
    ('difference', operator.sub, "mixed difference not allowed with ztSet",
     lambda other: ((ztSet([1]), other([(2, 2)])), (other([(1, 1)]), ztSet([1])))),
]


@support.each_case('check_refused', [(name + '_of_a_set_with_another_kind_is_refused', case)
                                     for name, case in ((c[0], c[1:]) for c in MIXED_REFUSED)])
class MixedKindRefusedTest(TableAssertions, unittest.TestCase):
    """& and - refuse a set with a dict or graph on either side, and leave
    both operands as they were."""

    def check_refused(self, op, message, operands):
        for other in (DICT, GRAPH):
            for left, right in operands(other):
                before = snapshot(left), snapshot(right)
                with self.assertRaises(TypeError) as cm:
                    op(left, right)
                self.assertEqual(str(cm.exception), message)
                self.assertEqual((snapshot(left), snapshot(right)), before)


class CompositionTest(TableAssertions, unittest.TestCase):
    # A set acts as its identity relation; the result takes the larger kind.
    CASES = [
        (SET, [1, 2], SET, [2, 3], SET, [2]),
        (SET, [1, 2, 3], SET, [2, 3, 4], SET, [2, 3]),
        (SET, [1, 2], GRAPH, [(1, 7), (3, 8), (1, 9)], GRAPH, [(1, 7), (1, 9)]),
        (SET, [1, 2], DICT, [(1, 7), (3, 8)], DICT, [(1, 7)]),
        (GRAPH, [(1, 2), (3, 4), (5, 2)], SET, [2], GRAPH, [(1, 2), (5, 2)]),
        (DICT, [(1, 2), (3, 4)], SET, [2, 9], DICT, [(1, 2)]),
        (DICT, [(1, 2), (3, 4)], DICT, [(2, 20), (5, 50)], DICT, [(1, 20)]),
        (GRAPH, [(1, 2), (1, 3)], GRAPH, [(2, 9), (3, 9)], GRAPH, [(1, 9)]),
        (GRAPH, [(1, 2), (1, 3), (4, 2)], DICT, [(2, 'a'), (3, 'b')], GRAPH,
         [(1, 'a'), (1, 'b'), (4, 'a')]),
        (DICT, [(1, 2), (3, 2)], GRAPH, [(2, 5), (2, 6)], GRAPH, [(1, 5), (1, 6), (3, 5), (3, 6)]),
        (GRAPH, [(1, 2)], GRAPH, [(3, 4)], GRAPH, []),
    ]

    def test_cases(self):
        for lk, li, rk, ri, kind, items in self.CASES:
            left, right = lk(li), rk(ri)
            before = snapshot(left), snapshot(right)
            self.assertTable(left * right, kind, items, dirty=False)
            self.assertEqual((snapshot(left), snapshot(right)), before)

    def test_values_become_keys(self):
        # Tuple and string values are hashed as keys of the right operand.
        left = ztDict([(1, (2, 3)), (2, 'x')])
        right = ztGraph([((2, 3), 'pair'), ('x', 'str'), ('x', 'again')])
        self.assertTable(left * right, GRAPH, [(1, 'pair'), (2, 'str'), (2, 'again')])

    def test_unhashable_value_fails(self):
        value = []
        base = sys.getrefcount(value)
        for right in (ztGraph([(2, 3)]), ztGraph(), ztSet([2])):
            left = ztGraph([(1, 2), (1, value)])
            with self.assertRaises(TypeError) as cm:
                left * right
            self.assertIn("unhashable", str(cm.exception))
            self.assertEqual(len(left), 2)
            del left
            self.assertEqual(sys.getrefcount(value), base)


class TransposeTest(TableAssertions, unittest.TestCase):

    def test_graph(self):
        g = ztGraph([(1, 10), (1, 11), (2, 10)])
        self.assertTable(~g, GRAPH, [(10, 1), (11, 1), (10, 2)], dirty=False)
        self.assertTable(~~g, GRAPH, g.items(), dirty=False)
        self.assertTable(~ztGraph([(1, 2), (3, 2)]), GRAPH, [(2, 1), (2, 3)])
        self.assertEqual(sorted(g.items()), [(1, 10), (1, 11), (2, 10)])

    def test_dict_with_distinct_values(self):
        d = ztDict([(1, 10), (2, 20), (3, 'x')])
        self.assertTable(~d, DICT, [(10, 1), (20, 2), ('x', 3)], dirty=False)

    def test_dict_with_repeated_values(self):
        for d in (ztDict([(1, 7), (2, 7)]), ztDict([(k, k % 3) for k in range(30)])):
            inverse = ~d
            self.assertIs(type(inverse), TYPE[DICT])
            self.assertTrue(is_dirty(inverse))
            self.assertFalse(is_dirty(d))
            # each value maps to the key met last in the walk order
            last = {}
            for k, v in d.items():
                last[v] = k
            self.assertEqual(sorted(inverse.items()), sorted(last.items()))

    def test_set_refused(self):
        for s in (ztSet([1]), ztSet()):
            with self.assertRaises(TypeError) as cm:
                ~s
            self.assertEqual(str(cm.exception), "Cannot transpose set")

    def test_unhashable_value(self):
        value = {}
        base = sys.getrefcount(value)
        for kind in (DICT, GRAPH):
            t = kind([(1, 2), (2, value)])
            with self.assertRaises(TypeError):
                ~t
            self.assertEqual(len(t), 2)
            del t
            self.assertEqual(sys.getrefcount(value), base)


class DirtyMarkTest(TableAssertions, unittest.TestCase):
    # One operation per operator on clean operands of suitable kinds.
    OPERATIONS = [
        ("+", operator.add, SET, [1], DICT, [(2, 2)]),
        ("|", operator.or_, GRAPH, [(1, 2)], GRAPH, [(1, 3)]),
        ("&", operator.and_, DICT, [(1, 2)], GRAPH, [(1, 2), (1, 3)]),
        ("&", operator.and_, DICT, [(1, 2), (3, 4)], DICT, [(1, 2)]),
        ("-", operator.sub, GRAPH, [(1, 2), (1, 3)], DICT, [(1, 2)]),
        ("*", operator.mul, DICT, [(1, 2)], DICT, [(2, 3)]),
        ("*", operator.mul, SET, [1], SET, [1, 2]),
    ]

    def test_dirty_operand_gives_dirty_result(self):
        for name, op, lk, li, rk, ri in self.OPERATIONS:
            self.assertFalse(is_dirty(op(lk(li), rk(ri))), name)
            for dirty_left, dirty_right in ((True, False), (False, True)):
                left, right = build(lk, li, dirty_left), build(rk, ri, dirty_right)
                result = op(left, right)
                self.assertTrue(is_dirty(result), name)
                self.assertEqual((is_dirty(left), is_dirty(right)), (dirty_left, dirty_right))

    def test_empty_result_of_dirty_operand_is_dirty(self):
        left, right = ztSet([1]), ztSet([2])
        right.Soil()
        self.assertTrue(is_dirty(left & right))
        self.assertTrue(is_dirty(left * right))
        self.assertTrue(is_dirty(ztSet() - right))

    def test_invert_carries_mark(self):
        for kind in (DICT, GRAPH):
            t = kind([(1, 2)])
            self.assertFalse(is_dirty(~t))
            t.Soil()
            self.assertTrue(is_dirty(~t))

    def test_none_operands(self):
        for kind in KINDS:
            t = build(kind, [], dirty=True)
            self.assertTrue(is_dirty(t & None))
            self.assertFalse(is_dirty(t - None))

    def test_result_can_be_washed(self):
        result = ztDict([(1, 2)]) + ztDict([(1, 3)])
        self.assertTrue(is_dirty(result))
        result.Wash()
        self.assertIs(result.Clean(), result)


class NoneOperandTest(TableAssertions, unittest.TestCase):
    SAMPLES = {SET: [1, 2], DICT: [(1, 2), (3, 4)], GRAPH: [(1, 2), (1, 3)]}

    def test_union_with_none_is_none(self):
        for kind in KINDS:
            t = kind(self.SAMPLES[kind])
            self.assertIsNone(t + None)
            self.assertIsNone(t | None)

    def test_intersection_with_none_is_a_copy(self):
        for kind in KINDS:
            t = kind(self.SAMPLES[kind])
            copy = t & None
            self.assertIsNot(copy, t)
            self.assertTable(copy, kind, self.SAMPLES[kind], dirty=False)
            if kind is SET:
                copy.add(99)
            else:
                copy.add(99, 99)
            self.assertEqual(sorted(t.items()), sorted(self.SAMPLES[kind]))

    def test_difference_with_none_is_empty_and_clean(self):
        for kind in KINDS:
            for dirty in (False, True):
                t = build(kind, self.SAMPLES[kind], dirty)
                self.assertTable(t - None, kind, [], dirty=False)
                self.assertEqual(len(t), len(self.SAMPLES[kind]))

    def test_compose_with_none_refused(self):
        for kind in KINDS:
            with self.assertRaises(TypeError) as cm:
                kind(self.SAMPLES[kind]) * None
            self.assertEqual(str(cm.exception), "cannot compose Py_None")

    def test_none_on_the_left_is_the_interpreters_error(self):
        # The interpreter takes the slot from the left operand, and None has none.
        for kind in KINDS:
            t = kind(self.SAMPLES[kind])
            for name, op in BINARY:
                message = self.assertInterpreterTypeError(lambda: op(None, t))
                self.assertIn("NoneType", message)


class ForeignOperandTest(TableAssertions, unittest.TestCase):
    FOREIGN = [1, 2.5, 10 ** 30, "ab", u"ab", [1], (1, 2), {1: 2}, set([1]), object()]

    def test_coercion_declines(self):
        for kind in KINDS:
            t = kind()
            for other in self.FOREIGN:
                for name, op in BINARY:
                    self.assertInterpreterTypeError(lambda: op(t, other))
                    self.assertInterpreterTypeError(lambda: op(other, t))
                # a refused slot is never reached for a foreign operand
                self.assertInterpreterTypeError(lambda: t / other)
                self.assertInterpreterTypeError(lambda: t ** other)

    @support.only_on_2("__coerce__ and coercion")
    def test_coercion_handing_back_a_non_table(self):
        # A partner's __coerce__ decides what the slot receives: the slot must
        # not take whatever comes back for a table.
        for returned in (5, "text", [1], ztSet([1]).items()):
            class Partner(object):
                def __coerce__(self, other, returned=returned):
                    return (returned, other)

            class OldPartner:
                def __coerce__(self, other, returned=returned):
                    return (returned, other)

            for partner in (Partner(), OldPartner()):
                for kind in KINDS:
                    t = kind([(1, 1)])
                    for name, op in BINARY:
                        try:
                            result = op(t, partner)
                        except TypeError:
                            pass
                        else:
                            self.fail("%s gave %r" % (name, result))
                        self.assertEqual(t.items(), kind([(1, 1)]).items())


class RefusedSlotTest(TableAssertions, unittest.TestCase):
    BINARY_REFUSED = [support.DIVIDE, operator.mod, divmod,
                      operator.pow, pow, operator.lshift, operator.rshift, operator.xor]
    # The module's slots refuse these with its message; the interpreter
    # refuses the builtins that find no slot to call.
    UNARY_REFUSED = [operator.neg, operator.pos, abs, int, float] + support.UNARY_SLOT_BUILTINS
    UNARY_INTERPRETER_REFUSED = support.UNARY_SLOTLESS_BUILTINS

    def assertRefused(self, fn, *args):
        with self.assertRaises(TypeError) as cm:
            fn(*args)
        self.assertEqual(str(cm.exception), REFUSED, fn)

    def test_refused(self):
        for kind in KINDS:
            t = kind([(1, 2)])
            before = snapshot(t)
            for other_kind in KINDS:
                u = other_kind()
                for fn in self.BINARY_REFUSED:
                    self.assertRefused(fn, t, u)
                self.assertRefused(pow, t, u, t)
            for fn in self.UNARY_REFUSED:
                self.assertRefused(fn, t)
            for fn in self.UNARY_INTERPRETER_REFUSED:
                self.assertInterpreterTypeError(lambda: fn(t))
            # None passes coercion, so it reaches the refusing slot too
            for fn in (support.DIVIDE, operator.mod, operator.xor, operator.lshift, pow):
                self.assertRefused(fn, t, None)
            self.assertEqual(snapshot(t), before)

    def test_augmented_forms_refused(self):
        t = ztSet([1])
        for stmt in ("t /= u", "t %= u", "t **= u", "t <<= u", "t >>= u", "t ^= u"):
            namespace = {"t": t, "u": ztSet([2])}
            with self.assertRaises(TypeError) as cm:
                exec(stmt, namespace)
            self.assertEqual(str(cm.exception), REFUSED)
            self.assertIs(namespace["t"], t)


class AugmentedAssignmentTest(TableAssertions, unittest.TestCase):
    STATEMENTS = [("t += u", operator.add), ("t |= u", operator.or_), ("t &= u", operator.and_),
                  ("t -= u", operator.sub), ("t *= u", operator.mul)]

    def test_rebinds_to_new_table(self):
        for stmt, op in self.STATEMENTS:
            for hashed in (False, True):
                original = ztGraph([(1, 2), (2, 3)])
                other = ztGraph([(2, 3), (3, 4)])
                if hashed:
                    h = hash(original)
                namespace = {"t": original, "u": other}
                exec(stmt, namespace)
                result = namespace["t"]
                self.assertIsNot(result, original, stmt)
                self.assertEqual(sorted(original.items()), [(1, 2), (2, 3)])
                self.assertEqual(relation(result), relation(op(original, other)))
                result.add(9, 9)  # the new table is not hashed
                if hashed:
                    self.assertEqual(hash(original), h)

    def test_set_union_in_place_leaves_alias(self):
        t = ztSet([1])
        u = t
        t += ztSet([9])
        self.assertEqual(u.items(), [1])
        self.assertEqual(sorted(t.items()), [1, 9])


class HashedOperandTest(TableAssertions, unittest.TestCase):

    def test_operators_on_hashed_tables(self):
        operands = [(ztSet([1, 2]), ztSet([2, 3])), (ztDict([(1, 2)]), ztGraph([(1, 2), (2, 5)])),
                    (ztGraph([(1, 2)]), ztDict([(2, 3)]))]
        for left, right in operands:
            hashes = hash(left), hash(right)
            results = [left + right, left | right, left & right, left - right, left * right,
                       left & None, left - None]
            if kind_of(left) is not SET:
                results.append(~left)
            for result in results:
                if kind_of(result) is SET:
                    result.add(99)
                    self.assertEqual(result.member(99), 1)
                else:
                    result.add(99, 98)
                    self.assertEqual(result.member(99, 98), 1)
            self.assertEqual((hash(left), hash(right)), hashes)
            with self.assertRaises(TypeError):
                left.add(100) if kind_of(left) is SET else left.add(100, 100)


class RefcountTest(support.RefcountMixin, TableAssertions, unittest.TestCase):

    def test_operations_keep_counts(self):
        keys = ["k%d" % i for i in range(6)]
        vals = ["v%d" % i for i in range(6)]
        s = ztSet(keys[:4])
        d = ztDict(list(zip(keys[:4], vals[:4])))
        g = ztGraph(list(zip(keys, vals)) + list(zip(vals, keys[:3])))
        d2 = ztDict(list(zip(vals[:3], keys[3:])))

        def operate():
            for left, right in ((s, s), (s, d), (d, s), (d, g), (g, d), (g, g), (d, d2)):
                left + right
                left | right
                left * right
                try:
                    left & right
                    left - right
                except TypeError:
                    pass
            ~d
            ~g
            d + d2 + g
            for t in (s, d, g):
                t + None
                t & None
                t - None
                self.assertRaises(TypeError, lambda: t * None)
                self.assertRaises(TypeError, lambda: t / t)
                self.assertRaises(TypeError, lambda: t + 1)
            self.assertRaises(TypeError, lambda: ~s)

        self.assertRefcountStable(operate, s, d, g, d2, None, *(keys + vals))

    def test_failed_fill_releases_everything(self):
        bad = []
        key = "key-object"
        t = ztDict([(key, bad), ("other", 1)])
        g = ztGraph([(1, key), (key, 2)])

        def fail():
            self.assertRaises(TypeError, lambda: ~t)
            self.assertRaises(TypeError, lambda: t * g)
            self.assertRaises(TypeError, lambda: t * ztSet([key]))
            self.assertRaises(TypeError, lambda: (g + t) * g)

        self.assertRefcountStable(fail, t, g, bad, key)

    def test_result_owns_one_reference_per_cell(self):
        key, value = "only-key", "only-value"
        values, keys = ztSet([value]), ztSet([key])
        base = sys.getrefcount(key), sys.getrefcount(value)
        left = ztDict([(key, value)])
        results = [left + left, left & left, left * values, keys * left, ~left]
        # left and the five results each hold key and value once
        self.assertEqual(sys.getrefcount(key) - base[0], 6)
        self.assertEqual(sys.getrefcount(value) - base[1], 6)
        del results, left
        self.assertEqual((sys.getrefcount(key), sys.getrefcount(value)), base)


class RandomModelTest(TableAssertions, unittest.TestCase):
    """The operators against a model built from Python sets and dicts."""

    ROUNDS = 300

    def random_table(self, rng, kind):
        n = rng.randrange(0, 12)
        if kind is SET:
            items = [rng.randrange(8) for _ in range(n)]
        else:
            items = [(rng.randrange(8), rng.randrange(8)) for _ in range(n)]
        t = kind(items)
        if rng.random() < 0.25:
            t.Soil()
        elif rng.random() < 0.2:
            hash(t)
        return t

    def check(self, result, kind, pairs, dirty):
        self.assertIs(type(result), TYPE[kind])
        self.assertEqual(relation(result), pairs)
        self.assertEqual(len(result), len(pairs))
        self.assertEqual(is_dirty(result), dirty)

    def test_against_model(self):
        rng = random.Random(20240611)
        for _ in range(self.ROUNDS):
            lk, rk = rng.choice(KINDS), rng.choice(KINDS)
            left, right = self.random_table(rng, lk), self.random_table(rng, rk)
            before = snapshot(left), snapshot(right)
            lrel, rrel = relation(left), relation(right)
            dirty = is_dirty(left) or is_dirty(right)
            larger = max(lk, rk, key=RANK.get)

            # union
            if larger is DICT:
                model = dict(lrel)
                conflict = False
                for k, v in sorted(rrel):
                    conflict = conflict or (k in model and model[k] != v)
                    model[k] = v
                self.check(left + right, DICT, set(model.items()), dirty or conflict)
            else:
                self.check(left | right, larger, lrel | rrel, dirty)

            # intersection and difference
            if lk is rk or SET not in (lk, rk):
                smaller = min(lk, rk, key=RANK.get)
                self.check(left & right, smaller, lrel & rrel, dirty)
                self.check(right & left, smaller, lrel & rrel, dirty)
                self.check(left - right, lk, lrel - rrel, dirty)
            else:
                self.assertRaises(TypeError, operator.and_, left, right)
                self.assertRaises(TypeError, operator.sub, left, right)

            # composition
            composed = set((a, c) for (a, b) in lrel for (b2, c) in rrel if b == b2)
            self.check(left * right, larger, composed, dirty)

            # transposition
            if lk is GRAPH:
                self.check(~left, GRAPH, set((v, k) for (k, v) in lrel), is_dirty(left))

            self.assertEqual((snapshot(left), snapshot(right)), before)


if __name__ == '__main__':
    support.main()
