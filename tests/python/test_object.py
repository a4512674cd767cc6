"""Hash, repr and print, comparison and truth of tables."""
from __future__ import print_function

import operator
import random
import tempfile
import threading
import unittest

try:
    from StringIO import StringIO  # 2.7: takes the str that print writes
except ImportError:
    from io import StringIO

import ztcheck  # before ztrel: it brings the module with the engine's checks
import support
from support import SET_TYPE, DICT_TYPE, GRAPH_TYPE, Key, cmp
from ztrel import ztSet, ztDict, ztGraph

MASK = 0xffffffff
PREFIX = {SET_TYPE: 'ztSet(', DICT_TYPE: 'ztDict(', GRAPH_TYPE: 'ztGraph('}


def s32(x):
    x &= MASK
    return x - (1 << 32) if x >= (1 << 31) else x


def fold(h):
    """The interpreter's hash as a table stores it: low 32 bits, -1 as -2."""
    f = s32(h)
    return -2 if f == -1 else f


def value_hash(v):
    try:
        return fold(hash(v))
    except (TypeError, ValueError):
        return -1


def raw_table_hash(t):
    """The table hash before the rule that turns -1 into 973."""
    h = (len(t) + 1) * 121345
    for item in t.items():
        if type(t) is SET_TYPE:
            term = fold(hash(item))
        else:
            k, v = item
            term = fold(hash(k)) + 23 * value_hash(v)
        h ^= term & MASK
    return s32(h)


def table_hash(t):
    h = raw_table_hash(t)
    return 973 if h == -1 else h


def print_to_file(*objs):
    """What `print(*objs, file=f)` writes to a real file (on 2.7 through
    the type's print slot)."""
    f = tempfile.TemporaryFile('w+')
    try:
        print(*objs, file=f)
        f.seek(0)
        return f.read()
    finally:
        f.close()


class Value(object):
    """A value whose hash and equality run the given callables."""

    def __init__(self, label, on_hash=None, on_eq=None):
        self.label = label
        self.on_hash = on_hash
        self.on_eq = on_eq

    def __hash__(self):
        if self.on_hash:
            self.on_hash()
        return hash(self.label)

    def __eq__(self, other):
        if self.on_eq:
            self.on_eq()
        return isinstance(other, Value) and self.label == other.label

    def __ne__(self, other):
        return not self == other

    def __cmp__(self, other):
        return cmp(self.label, other.label)

    def __lt__(self, other):
        return self.label < other.label

    def __gt__(self, other):
        return self.label > other.label

    def __repr__(self):
        return 'Value(%r)' % (self.label,)


def raiser(exc):
    def f():
        raise exc('raised on purpose')
    return f


class HashTest(unittest.TestCase):

    def test_worked_values(self):
        cases = [
            (ztSet(), 121345), (ztDict(), 121345), (ztGraph(), 121345),
            (ztSet(50), 121345),
            (ztSet([1]), 242691),
            (ztSet([1, 2]), 364032),
            (ztDict([(1, 2)]), 242733),
            (ztGraph([(1, 2)]), 242733),
            (ztDict([(1, [])]), -242712),
        ]
        for t, h in cases:
            self.assertEqual(hash(t), h, repr(t))
            self.assertEqual(hash(t), h)

    def test_hash_follows_the_formula(self):
        rng = random.Random(5)
        keys = ([0, 1, -1, -2, 7, 2 ** 31 - 1, -2 ** 31, 2 ** 32 - 1, 2 ** 32 + 5, 2 ** 62,
                 -2 ** 63, None, 'a', 'abc', u'uni', (1, 2), 1.5, ztSet([3])] +
                [rng.randint(-2 ** 40, 2 ** 40) for _ in range(30)] +
                ['k%d' % i for i in range(30)])
        values = keys + [[], {}, ztSet([9]), ztDict([(1, [])]), 'x' * 50]
        for trial in range(300):
            kind = support.KINDS[trial % 3]
            n = rng.randint(0, 12)
            if kind is ztSet:
                t = ztSet([rng.choice(keys) for _ in range(n)])
            else:
                t = kind([(rng.choice(keys), rng.choice(values)) for _ in range(n)])
            self.assertEqual(hash(t), table_hash(t), repr(t))

    def test_folded_hashes(self):
        # Hashes enter a table as 32 bits; a value's hash is folded too.
        self.assertEqual(hash(ztSet([2 ** 32 + 1])), hash(ztSet([1])))
        self.assertEqual(hash(ztSet([2 ** 32 - 1])), hash(ztSet([-2])))
        self.assertEqual(hash(ztDict([(1, Key(2 ** 32 + 2))])), hash(ztDict([(1, 2)])))
        self.assertEqual(hash(ztDict([(1, Key(2 ** 32 - 1))])), hash(ztDict([(1, -2)])))

    def test_hash_that_would_be_minus_one_is_973(self):
        # Choose the last key so that the formula gives exactly -1.
        for kind, others in ((ztSet, []), (ztSet, [3, 'x', (1, 2)]),
                             (ztDict, []), (ztDict, [(5, 'v'), ('a', [])]),
                             (ztGraph, [(5, 1), (5, 2)])):
            base = ztSet(others) if kind is ztSet else kind(others)
            n = len(base) + 1
            h = (n + 1) * 121345
            for item in base.items():
                if kind is ztSet:
                    h ^= fold(hash(item)) & MASK
                else:
                    h ^= (fold(hash(item[0])) + 23 * value_hash(item[1])) & MASK
            key = s32(h ^ MASK)
            t = ztSet(others + [key]) if kind is ztSet else kind(others + [(key, 0)])
            self.assertEqual(len(t), n)
            self.assertEqual(raw_table_hash(t), -1)
            self.assertEqual(hash(t), 973)
            self.assertEqual(hash(t), 973)

    def test_equal_contents_hash_equal_whatever_history(self):
        elems = [0, 7, 14, 21, 3, 'a', 'b', (1, 2)] + list(range(100, 160, 15))
        for kind in support.KINDS:
            put = (lambda t, e: operator.setitem(t, e, 1))
            plain = ztSet(elems) if kind is ztSet else kind([(e, 1) for e in elems])
            reverse = kind(1000)
            for e in reversed(elems):
                put(reverse, e)
            churned = kind()
            for e in range(300):
                put(churned, ('tmp', e))
            for e in elems:
                put(churned, e)
            for e in range(300):
                del churned[('tmp', e)]
            twice = kind(plain)
            if kind is ztDict:
                twice['a'] = 'other'
                twice['a'] = 1
            for t in (reverse, churned, twice):
                self.assertEqual(cmp(t, plain), 0)
                self.assertEqual(t, plain)
                self.assertEqual(hash(t), hash(plain))

    def test_hashing_freezes_the_table_and_its_table_values(self):
        inner = ztSet([1])
        d = ztDict([(1, inner), (2, 'x')])
        d[3] = 'y'
        inner[2] = 1
        h = hash(d)
        self.assertEqual(hash(d), h)
        for t in (d, inner):
            self.assertRaises(TypeError, operator.setitem, t, 9, 9)
        # A frozen table holding a frozen table hashes from the cached value.
        self.assertEqual(hash(ztDict([(1, inner), (2, 'x'), (3, 'y')])), h)

    def test_hashing_freezes_table_values_all_the_way_down(self):
        inner = ztSet([1])
        middle = ztDict([(1, inner)])
        outer = ztGraph([(1, middle), (1, 'x')])
        spare = ztSet([2])
        ztDict([(1, spare)])  # a value of a dict never hashed stays changeable
        spare[3] = 1
        hash(outer)
        for t in (outer, middle, inner):
            self.assertRaises(TypeError, operator.setitem, t, 9, 9)

    def test_a_table_used_as_a_lookup_key_is_frozen(self):
        # Every lookup by key hashes the key, found or not; a table that is
        # only compared as a value, or is an operand, is not hashed.
        freezing = [
            ('p in t', ztSet([1]), lambda t, p: p in t),
            ('has_key', ztDict([(1, 1)]), lambda t, p: t.has_key(p)),
            ('t[p]', ztDict([(1, 1)]), lambda t, p: t[p]),
            ('del t[p]', ztGraph([(1, 1)]), lambda t, p: operator.delitem(t, p)),
            ('set member', ztSet([1]), lambda t, p: t.member(p)),
            ('pair member', ztGraph([(1, 1)]), lambda t, p: t.member(p, 1)),
            ('neighbors', ztGraph([(1, 1)]), lambda t, p: t.neighbors(p)),
            ('reachable', ztDict([(1, 1)]), lambda t, p: t.reachable(p)),
            ('delete_arc', ztGraph([(1, 1)]), lambda t, p: t.delete_arc(p, 1)),
            ('dtest', ztDict([(1, 1)]), lambda t, p: t.dtest(ztDict([('a', p)]), ('a',))),
        ]
        not_freezing = [
            ('value member', ztDict([(1, 1)]), lambda t, p: t.member(1, p)),
            ('graph value member', ztGraph([(1, 1)]), lambda t, p: t.member(1, p)),
            ('==', ztSet([1]), operator.eq),
            ('<', ztSet([1]), operator.lt),
            ('union', ztSet([1]), operator.add),
            ('subset', ztSet([1]), lambda t, p: t.subset(p)),
            ('restrict', ztDict([(1, 1)]), lambda t, p: t.restrict(p)),
            ('value put', ztDict([(1, 1)]), lambda t, p: operator.setitem(t, 2, p)),
        ]
        for frozen, cases in ((True, freezing), (False, not_freezing)):
            for name, t, lookup in cases:
                probe = ztSet([7])
                try:
                    lookup(t, probe)
                except KeyError:
                    pass
                try:
                    probe[8] = 1
                except TypeError:
                    self.assertTrue(frozen, name)
                else:
                    self.assertFalse(frozen, name)

    def test_equal_tables_of_two_kinds_hash_apart(self):
        # == ignores the kind, the hash does not (a set's term is the
        # element's hash, a pair's adds 23 times the value's): so a set and
        # a dict of equal contents are two keys of one table.
        pairs = [(ztSet([1]), ztDict([(1, 1)])), (ztSet(['a', 2]), ztGraph([('a', 'a'), (2, 2)]))]
        for s, d in pairs:
            self.assertEqual(s, d)
            self.assertNotEqual(hash(s), hash(d))
            self.assertEqual(len(ztSet([s, d])), 2)
            self.assertEqual(sorted(ztDict([(s, 's'), (d, 'd')]).values()), ['d', 's'])
        # A dict and a graph of the same pairs share the formula.
        self.assertEqual(hash(ztDict([(1, 2)])), hash(ztGraph([(1, 2)])))
        self.assertEqual(len(ztSet([ztDict([(1, 2)]), ztGraph([(1, 2)])])), 1)

    def test_value_hash_errors(self):
        # Errors that say nothing about the value end the hash and leave the
        # table unhashed; others make the value count as unhashable.
        for exc in (KeyboardInterrupt, RuntimeError, MemoryError, SystemExit):
            d = ztDict([(1, Value('v', on_hash=raiser(exc))), (2, 3)])
            self.assertRaises(exc, hash, d)
            d[1] = 'fixed'
            self.assertEqual(hash(d), table_hash(d))
        for exc in (TypeError, ValueError):
            d = ztDict([(1, Value('v', on_hash=raiser(exc)))])
            self.assertEqual(hash(d), -242712)
            self.assertRaises(TypeError, operator.setitem, d, 1, 2)

    def test_unhashable_values(self):
        for v in ([], {}, set(), ([], 1)):
            self.assertEqual(hash(ztDict([(1, v)])), -242712)
        self.assertNotEqual(hash(ztSet([1])), hash(ztDict([(1, 1)])))

    def test_table_holding_itself_as_value(self):
        d = ztDict([(2, 'x')])
        d[1] = d
        try:
            self.assertRaises(RuntimeError, hash, d)
            d[3] = 4  # still unhashed
            self.assertRaises(RuntimeError, repr, d)
            self.assertRaises(RuntimeError, str, d)
            self.assertRaises(RuntimeError, print_to_file, d)
            self.assertEqual(len(d), 3)
        finally:
            del d[1]
        self.assertEqual(repr(d), 'ztDict(%r)' % (d.items(),))

    def test_deep_nesting_raises_instead_of_overflowing(self):
        def chain(n):
            x = ztSet([1])
            for i in range(n):
                x = ztDict([(0, x)])
            return x
        a, b = chain(20000), chain(20000)
        self.assertRaises(RuntimeError, hash, a)
        self.assertRaises(RuntimeError, repr, a)
        self.assertRaises(RuntimeError, print_to_file, a)
        self.assertRaises(RuntimeError, cmp, a, b)
        a[1] = 1  # nothing was frozen


class ReprTest(unittest.TestCase):

    def test_forms(self):
        cases = [
            (ztSet(), 'ztSet([])'), (ztDict(), 'ztDict([])'), (ztGraph(), 'ztGraph([])'),
            (ztSet([1]), 'ztSet([1])'),
            (ztDict([(1, 2)]), 'ztDict([(1, 2)])'),
            (ztGraph([(1, 2)]), 'ztGraph([(1, 2)])'),
            (ztSet(['a']), "ztSet(['a'])"),
            (ztDict([('k', u'v')]), "ztDict([('k', %s'v')])" % support.UNICODE_REPR_PREFIX),
            (ztSet([b'a']), "ztSet([%s'a'])" % support.BYTES_REPR_PREFIX),
            (ztSet([ztSet([])]), 'ztSet([ztSet([])])'),
            (ztDict([(1, ztGraph([(None, 'x')]))]), "ztDict([(1, ztGraph([(None, 'x')]))])"),
        ]
        for t, text in cases:
            self.assertEqual(repr(t), text)
            self.assertEqual(str(t), text)
            self.assertEqual(print_to_file(t), text + '\n')

    def test_repr_is_prefix_items_and_parenthesis(self):
        for t in (ztSet(list(range(0, 100, 3)) + ['s', (1, 'x')]),
                  ztDict([(i, 'v%d' % i) for i in range(40)]),
                  ztGraph([(i % 5, i) for i in range(40)])):
            text = PREFIX[type(t)] + repr(t.items()) + ')'
            self.assertEqual(repr(t), text)
            self.assertEqual(str(t), text)
            self.assertEqual(print_to_file(t), text + '\n')
            self.assertEqual(print_to_file(t, t), text + ' ' + text + '\n')
            s = StringIO()
            print(t, file=s)
            self.assertEqual(s.getvalue(), text + '\n')

    def test_repr_of_items_that_fail(self):
        class Bad(object):
            def __repr__(self):
                raise ValueError('no repr')
        t = ztSet([Bad()])
        self.assertRaises(ValueError, repr, t)
        self.assertRaises(ValueError, print_to_file, t)


class CompareTest(unittest.TestCase):

    def assertOrder(self, a, b, expected):
        self.assertEqual(cmp(a, b), expected, '%r vs %r' % (a, b))
        self.assertEqual(cmp(b, a), -expected)
        self.assertEqual((a < b, a == b, a > b, a != b),
                         (expected < 0, expected == 0, expected > 0, expected != 0))

    def test_table_equals_itself(self):
        for t in (ztSet(), ztSet([1, 'a']), ztDict([(1, [])]), ztGraph([(1, 2), (1, 3)])):
            self.assertEqual(cmp(t, t), 0)
            self.assertTrue(t == t)

    def test_entry_count_decides_first(self):
        cases = [
            (ztSet(), ztSet([0])),
            (ztSet([1000]), ztSet([1, 2])),
            (ztDict([(9, 9)]), ztSet([0, 1])),
            (ztDict([(5, 5)]), ztGraph([(1, 1), (1, 2)])),
            (ztGraph([(1, 2), (1, 3)]), ztDict([(0, 0), (1, 0), (2, 0)])),
        ]
        for small, large in cases:
            self.assertOrder(small, large, -1)

    def test_least_missing_entry_decides(self):
        same_hash = lambda *labels: ztSet([Key(0, l) for l in labels])
        cases = [
            (ztSet([1]), ztSet([2]), -1),
            (ztSet([1, 5]), ztSet([1, 3]), 1),
            (ztSet([4, 9]), ztSet([5, 6]), -1),
            (ztDict([(1, 2)]), ztDict([(1, 3)]), -1),
            (ztDict([('k', 'b')]), ztDict([('k', 'a')]), 1),
            (ztDict([(1, 2), (2, 9)]), ztDict([(1, 2), (3, 0)]), -1),
            # -1 and -2 share the hash -2: the keys decide.
            (ztSet([-1]), ztSet([-2]), 1),
            # The sign of the wrapped hash difference decides, not the
            # numeric order of the hashes.
            (ztSet([2 ** 31 - 1]), ztSet([-2]), -1),
            (ztSet([5]), ztSet([-2]), 1),
            # Among missing entries of one hash, the greatest key is chosen:
            # 'd' against 'c' (the least would be 'a' against 'b').
            (same_hash('a', 'd'), same_hash('b', 'c'), 1),
            # Among one key's missing pairs, the greatest value is chosen.
            (ztGraph([(1, 'a'), (1, 'd')]), ztGraph([(1, 'b'), (1, 'c')]), 1),
            (ztDict([(1, 2), (3, 4)]), ztGraph([(3, 4), (1, 2)]), 0),
            (ztSet([1, 2]), ztDict([(1, 1), (2, 2)]), 0),
            (ztSet([1, 2]), ztGraph([(2, 2), (1, 1)]), 0),
        ]
        for a, b, expected in cases:
            self.assertOrder(a, b, expected)

    def test_order_model(self):
        # Small non-negative integers hash to themselves, so the least
        # missing entry is the one with the smallest key, and among a key's
        # pairs the one with the greatest value.
        def model(a, b):
            pa, pb = set(a.items()), set(b.items())
            if len(pa) != len(pb):
                return cmp(len(pa), len(pb))
            ma, mb = pa - pb, pb - pa
            if not ma:
                return 0
            if type(a) is SET_TYPE:
                return cmp(min(ma), min(mb))

            def least(m):
                k = min(k for k, v in m)
                return k, max(v for kk, v in m if kk == k)
            return cmp(least(ma), least(mb))
        rng = random.Random(7)
        for trial in range(2000):
            n = rng.randint(0, 4)
            if trial % 3 == 0:
                a = ztSet([rng.randint(0, 8) for _ in range(n)])
                b = ztSet([rng.randint(0, 8) for _ in range(rng.randint(0, 4))])
            else:
                kinds = [(ztDict, ztDict), (ztGraph, ztGraph), (ztDict, ztGraph)][trial % 3]
                a = kinds[0]([(rng.randint(0, 4), rng.randint(0, 3)) for _ in range(n)])
                b = kinds[1]([(rng.randint(0, 4), rng.randint(0, 3))
                              for _ in range(rng.randint(0, 4))])
            self.assertOrder(a, b, model(a, b))

    def test_order_is_not_transitive(self):
        # The wrapped hash difference goes round: hashes 0, 1.5e9 and 3e9
        # (which wraps to a negative 32-bit number) each lie below the next.
        a, b, c = ztSet([0]), ztSet([1500000000]), ztSet([3000000000])
        for x, y in ((a, b), (b, c), (c, a)):
            self.assertOrder(x, y, -1)
        orders = set(tuple(map(repr, sorted(p))) for p in ([a, b, c], [b, a, c], [c, b, a]))
        self.assertGreater(len(orders), 1)
        # Sorting still puts fewer entries first.
        mixed = sorted([ztSet([1, 2]), c, ztSet(), a, b])
        self.assertEqual([len(t) for t in mixed], [0, 1, 1, 1, 2])

    def test_hashes_half_the_range_apart_are_each_below_the_other(self):
        half = 2 ** 31
        for x, y in ((ztSet([0]), ztSet([half])), (ztDict([(5, 1)]), ztDict([(5 + half, 1)]))):
            self.assertEqual((cmp(x, y), cmp(y, x)), (-1, -1))
            self.assertEqual((x < y, y < x, x == y), (True, True, False))

    def test_set_against_dict_of_equal_size_is_antisymmetric(self):
        # Only one side finds a missing entry: a set is searched on keys, a
        # dict or graph on pairs.
        cases = [
            (ztSet([1]), ztDict([(1, 2)])),
            (ztSet([1, 2]), ztGraph([(1, 5), (2, 2)])),
            (ztSet([1, 2]), ztDict([(1, 1), (2, 3)])),
            (ztSet(['a', 'b', 'c']), ztGraph([('a', 'a'), ('b', 'b'), ('c', 0)])),
        ]
        for s, d in cases:
            c = cmp(s, d)
            self.assertNotEqual(c, 0)
            self.assertOrder(s, d, c)

    NONE_PARTNERS = (ztSet(), ztSet([1]), ztDict(), ztDict([(1, 2)]), ztGraph([(1, 2)]))

    @support.only_on_2("a default order between any two objects")
    def test_none_orders_as_the_interpreters_default_order(self):
        for t in self.NONE_PARTNERS:
            self.assertEqual(cmp(t, None), cmp(object(), None))

    def test_comparison_with_none(self):
        # None is no table and orders below every table, as the
        # interpreter's default order puts it on 2.7.
        for t in self.NONE_PARTNERS:
            self.assertEqual(cmp(t, None), 1)
            self.assertEqual(cmp(None, t), -1)
            self.assertFalse(t == None)
            self.assertTrue(t != None)
            self.assertTrue(None < t)
            self.assertEqual(sorted([t, None]), [None, t])

    def test_comparison_errors(self):
        # Errors that are not about the two objects propagate whichever
        # comparison triggered them.
        for exc in (RuntimeError, KeyboardInterrupt):
            pairs = [
                (ztDict([(1, Value('x', on_eq=raiser(exc)))]),
                 ztDict([(1, Value('x', on_eq=raiser(exc)))])),
                (ztSet([Value('x', on_eq=raiser(exc))]), ztSet([Value('x', on_eq=raiser(exc))])),
                (ztGraph([(1, Value('x', on_eq=raiser(exc))), (2, 2)]),
                 ztGraph([(2, 2), (1, Value('x', on_eq=raiser(exc)))])),
            ]
            for a, b in pairs:
                for op in (cmp, operator.eq, operator.lt):
                    self.assertRaises(exc, op, a, b)
                    self.assertRaises(exc, op, b, a)
        # An error that says the two cannot be compared counts as unequal;
        # the order then comes from the values' own three-way comparison,
        # whose error ends it.
        a = ztDict([(1, Value('x', on_eq=raiser(ValueError)))])
        b = ztDict([(1, Value('y', on_eq=raiser(ValueError)))])
        if support.ORDER_ASKS_EQUALITY_FIRST:
            self.assertEqual((a == b, a != b, b == a), (False, True, False))
            for op in (cmp, operator.lt, operator.gt):
                self.assertRaises(ValueError, op, a, b)
                self.assertRaises(ValueError, op, b, a)
        else:
            self.assertOrder(a, b, -1)


class Counted(object):
    """Equal by label, hashed by label modulo 3 (so labels collide), counting
    the calls of __eq__ and __cmp__ made on any Counted."""
    eqs = cmps = 0

    def __init__(self, label):
        self.label = label

    def __hash__(self):
        return hash(self.label) % 3

    def __eq__(self, other):
        Counted.eqs += 1
        return isinstance(other, Counted) and self.label == other.label

    def __ne__(self, other):
        return not self == other

    def __cmp__(self, other):
        Counted.cmps += 1
        return cmp(self.label, other.label)

    def __lt__(self, other):  # Python 3's order, as __cmp__ orders on 2.7
        Counted.cmps += 1
        return self.label < other.label

    def __gt__(self, other):
        Counted.cmps += 1
        return self.label > other.label

    def __repr__(self):
        return 'Counted(%r)' % (self.label,)


def eq_calls(f):
    Counted.eqs = 0
    f()
    return Counted.eqs


def chain(leaf, depth, wrap=lambda t: ztDict([(0, t)])):
    t = leaf
    for _ in range(depth):
        t = wrap(t)
    return t


def item(kind, label):
    """An entry of a kind, told apart by a mutable label of its key."""
    return Key(0, label) if kind is ztSet else (Key(0, label), 1)


def twice(kind, label):
    """A table holding one entry twice: the second was stored with another
    label, then given this one."""
    k = Key(0, label + '?')
    t = kind([item(kind, label), k if kind is ztSet else (k, 1)])
    k.label = label
    return t


def one_each(kind, *labels):
    return kind([item(kind, l) for l in labels])


class EqualEntriesCompareTest(unittest.TestCase):
    """A table may hold two equal entries (an item changed after it was
    stored): the comparison still agrees both ways."""

    def assertAgrees(self, a, b):
        c = cmp(a, b)
        self.assertEqual(cmp(b, a), -c, (a, b))
        self.assertEqual((a == b, b == a, a != b, b != a), (c == 0, c == 0, c != 0, c != 0))
        self.assertEqual((a < b, b > a), (c < 0, c < 0))
        return c

    def test_an_entry_held_twice_against_other_entries(self):
        for kind, other in ((ztSet, ztSet), (ztDict, ztDict), (ztGraph, ztGraph), (ztDict, ztGraph)):
            a = twice(kind, 'a')
            self.assertEqual(len(a), 2)
            for b, equal in ((one_each(other, 'a', 'c'), False), (one_each(other, 'c', 'a'), False),
                             (twice(other, 'a'), True)):
                self.assertEqual(self.assertAgrees(a, b) == 0, equal, (a, b))
                self.assertEqual(self.assertAgrees(b, a) == 0, equal, (b, a))

    def test_a_graph_whose_list_value_changed(self):
        g = ztGraph([(1, [1]), (1, [2])])
        g.neighbors(1)[1][0] = 1
        h = ztGraph([(1, [1]), (1, [3])])
        self.assertEqual(repr(g), 'ztGraph([(1, [1]), (1, [1])])')
        self.assertNotEqual(self.assertAgrees(g, h), 0)
        self.assertEqual((g == h, h == g), (False, False))

    def test_user_equality_calls(self):
        # Tables without equal entries: one search, as many calls as the
        # search of a - b.  A table holding an entry twice: both searches.
        def pairs(kind, labels):
            return kind([(Counted(l % 2), Counted(l)) for l in labels])
        flat = [
            (ztSet(map(Counted, range(7))), ztSet(map(Counted, range(7)))),
            (pairs(ztDict, range(7)), pairs(ztDict, range(7))),
            (pairs(ztGraph, range(7)), pairs(ztGraph, range(7))),
            (pairs(ztDict, range(2)), pairs(ztGraph, range(2))),
        ]
        for a, b in flat:
            self.assertEqual(cmp(a, b), 0)
            self.assertEqual(eq_calls(lambda: cmp(a, b)),
                             support.COMPARISONS_IN_CMP * eq_calls(lambda: a - b), (a, b))
        box = [Counted(2)]
        a = ztGraph([(1, [Counted(1)]), (1, box)])
        box[0] = Counted(1)
        b = ztGraph([(1, [Counted(1)]), (1, [Counted(3)])])
        both = eq_calls(lambda: a - b) + eq_calls(lambda: b - a)
        self.assertEqual(eq_calls(lambda: cmp(a, b)), support.COMPARISONS_IN_CMP * both)
        # Nested tables: beyond the few innermost levels the calls do not
        # grow with the depth (a pair of tables holding tables is compared
        # once per direction), equal or not.
        for leaves in ((1, 1), (1, 2)):
            counts = [eq_calls(lambda: cmp(chain(Counted(leaves[0]), d), chain(Counted(leaves[1]), d)))
                      for d in (3, 6, 12)]
            self.assertEqual(len(set(counts)), 1, (leaves, counts))


class NestedCompareMemoTest(unittest.TestCase):
    """Within one outermost comparison, each ordered pair of tables met is
    compared once while neither table changes."""

    def test_deep_chains_compare_as_builtin_containers(self):
        depth = support.NESTING_THAT_COMPARES
        for leaves in ((1, 1), (1, 2), (2, 1), ('x', 'y')):
            a, b = chain(leaves[0], depth), chain(leaves[1], depth)
            da, db = (chain(l, depth, support.ORDERED_LIKE_A_TABLE) for l in leaves)
            self.assertEqual((cmp(a, b), cmp(b, a), a == b, b == a),
                             (cmp(da, db), cmp(db, da), da == db, db == da), leaves)
            self.assertEqual(ztcheck.memo(), 0)

    def test_tables_holding_themselves_still_raise(self):
        t, u = ztDict(), ztDict()
        t[0], u[0] = t, u
        p, q = ztGraph([(0, 0)]), ztGraph([(0, 0)])
        p.add((1, q))
        q.add((1, p))
        for a, b in ((t, u), (p, q), (ztGraph([(0, t)]), ztGraph([(0, u)]))):
            before = [support.refcount(x) for x in (a, b)]
            for op in (cmp, operator.eq, operator.lt):
                self.assertRaises(RuntimeError, op, a, b)
                self.assertRaises(RuntimeError, op, b, a)
            self.assertEqual(ztcheck.memo(), 0)
            self.assertEqual([support.refcount(x) for x in (a, b)], before)
        del t[0], u[0]
        p.delete_arc((1, q))

    def test_memo_is_sound_during_and_released_after(self):
        seen = []

        class Probe(object):
            def __init__(self, exc=None):
                self.exc = exc

            def __eq__(self, other):
                seen.append(ztcheck.memo())
                if self.exc:
                    raise self.exc('raised on purpose')
                return True

            def __hash__(self):
                return 0
        for exc in (None, KeyboardInterrupt, RuntimeError):
            inner = [(ztDict([(0, ztSet([i]))]), ztDict([(0, ztSet([i]))])) for i in range(3)]
            a = ztDict([(0, chain(Probe(exc), 3))] + [(i + 1, x) for i, (x, _) in enumerate(inner)])
            b = ztDict([(0, chain(Probe(exc), 3))] + [(i + 1, y) for i, (_, y) in enumerate(inner)])
            tables = [a, b] + [x for pair in inner for x in pair]
            before = [support.refcount(x) for x in tables]
            del seen[:]
            if exc:
                self.assertRaises(exc, cmp, a, b)
            else:
                self.assertEqual(cmp(a, b), 0)
            self.assertTrue(seen and min(seen) > 0, seen)  # entries while nested
            self.assertEqual(ztcheck.memo(), 0)
            self.assertEqual([support.refcount(x) for x in tables], before)

    def test_answer_forgotten_when_a_table_changes(self):
        # The inner pair of x and y (tables of tables, whose answers are
        # remembered) is met in each search, once each way, and again for
        # the least missing values.  The comparison of the values under key
        # 1, made in each search, flips x between below and above y, so an
        # answer kept across a flip would be stale.
        def replace(t, inner):
            t[0] = inner

        def delete_and_put(t, inner):
            del t[0]
            t[0] = inner
        for change in (replace, delete_and_put):
            x, y = ztDict([(0, ztSet([1]))]), ztDict([(0, ztSet([2]))])
            calls = []

            class Flipper(object):
                def __hash__(self):
                    return 0

                def __eq__(self, other):
                    change(x, ztSet([1 if len(calls) % 2 else 3]))
                    calls.append(cmp(x, y))
                    return True
            a = ztDict([(0, x), (1, Flipper())])
            b = ztDict([(0, y), (1, Flipper())])
            c = cmp(a, b)
            self.assertEqual(sorted(set(calls)), [-1, 1])  # x was on both sides of y
            self.assertEqual(c, cmp(x, y))
            self.assertEqual(ztcheck.memo(), 0)

    def test_finalisers_run_by_the_release_of_the_memo(self):
        # A callback compares tables of tables that then only the memo
        # holds; their release at the end of the outermost comparison runs
        # finalisers that compare tables themselves, with a memo of their
        # own, and an exception on its way out stays set.
        expected = cmp(chain(1, 3), chain(2, 3))
        for exc in (None, KeyboardInterrupt):
            results, freed_before_the_end = [], []

            class Last(object):
                def __lt__(self, other):  # for Python 3, which cannot order it otherwise
                    return False
                __gt__ = __lt__

                def __del__(self):
                    results.append((cmp(chain(1, 3), chain(2, 3)), ztcheck.memo()))

            class Maker(object):
                def __hash__(self):
                    return 0

                def __eq__(self, other):
                    p, q = (ztDict([(0, ztDict([(0, Last())]))]) for _ in range(2))
                    cmp(p, q)
                    del p, q
                    freed_before_the_end.append(len(results))
                    if exc:
                        raise exc('raised on purpose')
                    return True
            a, b = chain(Maker(), 2), chain(Maker(), 2)
            if exc:
                self.assertRaises(exc, cmp, a, b)
            else:
                self.assertEqual(cmp(a, b), 0)
            # Each comparison of tables that cmp makes (it stops at an error)
            # frees its two when it ends, before the next one begins.
            orderings = 1 if exc else support.COMPARISONS_IN_CMP
            self.assertEqual(freed_before_the_end, [2 * i for i in range(orderings)])
            self.assertEqual(results, [(expected, 0)] * 2 * orderings)
            self.assertEqual(ztcheck.memo(), 0)

    def test_each_thread_has_its_own_memo(self):
        inside, go = threading.Event(), threading.Event()
        counts = []

        class Pause(object):
            def __hash__(self):
                return 0

            def __eq__(self, other):
                counts.append(ztcheck.memo())
                inside.set()
                go.wait(10)
                return True

        a, b = chain(Pause(), 3), chain(Pause(), 3)
        result = []
        worker = threading.Thread(target=lambda: result.append(cmp(a, b)))
        worker.start()
        self.assertTrue(inside.wait(10))
        mine = ztcheck.memo()
        self.assertEqual(cmp(chain(1, 4), chain(2, 4)), -1)
        go.set()
        worker.join(10)
        self.assertEqual((mine, result), (0, [0]))
        self.assertTrue(counts[0] > 0)
        self.assertEqual(ztcheck.memo(), 0)


class TruthTest(unittest.TestCase):

    def test_truth(self):
        for kind in support.KINDS:
            t = kind()
            self.assertFalse(t)
            self.assertTrue(not t)
            t[0] = 0
            self.assertTrue(t)
            self.assertEqual(bool(t), True)
            del t[0]
            self.assertFalse(t)
        self.assertTrue(ztSet([None]))
        self.assertTrue(ztDict([(0, 0)]))


if __name__ == '__main__':
    support.main()
