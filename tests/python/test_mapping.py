"""Subscription, subscript assignment and deletion on the three kinds of
table, checked case by case and against a plain Python model."""
import operator
import random
import unittest

import support
from support import LONG, Key, Obj, contents, refcount
from ztrel import ztSet, ztDict, ztGraph

IMMUTABLE = "table has been hashed, it is now immutable"


class MappingBase(object):
    """What the three kinds share: absent keys, unhashable keys, hashed
    tables, emptying and refilling."""
    kind = None

    def filled(self, n=10):
        t = self.kind()
        for i in range(n):
            t[i] = i * 10
        return t

    def test_absent_key_error_carries_the_key_object(self):
        t = self.filled()
        for key in (99, -1, 'abc', None, (1, 2), (), ztSet([1]), Key(3, 'absent')):
            for op in (lambda: t[key], lambda: operator.delitem(t, key)):
                try:
                    op()
                except KeyError as e:
                    self.assertEqual(len(e.args), 1)
                    self.assertIs(e.args[0], key)
                else:
                    self.fail('%r found' % (key,))
        self.assertEqual(contents(t), contents(self.filled()))

    def test_str_subclass_with_its_own_hash(self):
        # The subclass's __hash__ decides, before and after the interpreter
        # has cached the plain string hash of the same object.
        class Shifted(str):
            def __hash__(self):
                return str.__hash__(self) + 1

        class Folded(str):
            def __hash__(self):
                return hash(self.lower())

            def __eq__(self, other):
                return self.lower() == other.lower()

        for key in (Shifted("x" + "yz"), Folded("Ab" + "C")):
            t = self.kind()
            t[key] = 1
            str.__hash__(key)  # caches the plain hash in the object
            t[key] = 1
            self.assertEqual(len(t), 1)
            self.assertEqual(t[key], 1)
        t[Folded("ABC")] = 1
        self.assertEqual(len(t), 1)
        self.assertEqual(t[Folded("abc")], 1)

    def test_tuple_key_error_value_is_the_tuple(self):
        t = self.kind()
        try:
            t[(1, 2)]
        except KeyError as e:
            self.assertEqual(e.args[0], (1, 2))

    def test_failed_deletion_leaves_the_table_clean(self):
        t = self.filled()
        self.assertRaises(KeyError, operator.delitem, t, 99)
        self.assertIs(t.Clean(), t)
        del t[3]
        self.assertIsNone(t.Clean())

    def test_unhashable_key(self):
        t = self.filled()
        before = contents(t)
        for op in (lambda: t[[1]], lambda: operator.setitem(t, [1], 1),
                   lambda: operator.delitem(t, {})):
            self.assertRaises(TypeError, op)
        self.assertEqual(contents(t), before)

    def test_hashed_table_refuses_changes_and_still_reads(self):
        t = self.filled(5)
        before = contents(t)
        listings = [t.items(), t.values()]
        hash(t)
        changes = [lambda: operator.setitem(t, 0, 'new'), lambda: operator.setitem(t, 99, 1),
                   lambda: operator.setitem(t, [1], 1), lambda: operator.delitem(t, 0),
                   lambda: operator.delitem(t, 99), lambda: operator.delitem(t, [1])]
        for op in changes:
            try:
                op()
            except TypeError as e:
                self.assertEqual(str(e), IMMUTABLE)
            else:
                self.fail('hashed table changed')
        self.assertEqual(contents(t), before)
        self.assertEqual([t.items(), t.values()], listings)
        self.assertEqual(len(t), 5)
        self.assertTrue(t[1])
        self.assertRaises(KeyError, operator.getitem, t, 99)

    def test_delete_to_empty_and_refill(self):
        keys = list(range(0, 3000, 7)) + ['s%d' % i for i in range(50)]
        t = self.kind()
        for k in keys:
            t[k] = 1
        fresh_hash = hash(self.kind([(k, 1) for k in keys]) if self.kind is not ztSet
                          else self.kind(keys))
        for k in keys:
            del t[k]
        self.assertEqual((len(t), t.items(), bool(t)), (0, [], False))
        for k in keys:
            self.assertRaises(KeyError, operator.getitem, t, k)
        for k in reversed(keys):
            t[k] = 1
        self.assertEqual(len(t), len(keys))
        for k in keys:
            self.assertTrue(t[k])
        self.assertEqual(hash(t), fresh_hash)

    def test_keys_with_colliding_hashes_stay_apart(self):
        # 2**32 - 1 folds onto the same 32-bit hash as -1 and -2; the Key
        # objects share a hash but are unequal.
        keys = [-1, -2, 2 ** 32 - 1, 2 ** 32 - 2] + [Key(5, i) for i in range(12)]
        t = self.kind()
        for k in keys:
            t[k] = 'v'
        self.assertEqual(len(t), len(keys))
        for k in keys[::2]:
            del t[k]
        for k in keys[1::2]:
            self.assertTrue(t[k])
        for k in keys[::2]:
            self.assertRaises(KeyError, operator.getitem, t, k)

    def test_dirty_mark_after_assignments(self):
        # (initial items, assignments, whether the table stays clean)
        for initial, puts, clean in self.ASSIGNMENT_MARKS:
            t = self.kind(initial)
            for k, v in puts:
                t[k] = v
            self.assertEqual(support.is_clean(t), clean, puts)

    def test_deletion_drops_exactly_the_removed_references(self):
        ks = [Obj(i) for i in range(20)]
        vs = [Obj(i) for i in range(20)]
        objs = ks + vs
        t = self.kind()
        for k, v in zip(ks, vs):
            t[k] = v
        counts = [refcount(o) for o in objs]
        del t[ks[4]]
        # The key loses one reference; the value one where the kind keeps
        # values; nothing else changes.
        expected = list(counts)
        expected[4] -= 1
        expected[20 + 4] -= self.stores_values
        self.assertEqual([refcount(o) for o in objs], expected)
        del t
        self.assertEqual([refcount(o) for o in objs],
                         [c - 1 for c in counts[:20]] +
                         [c - self.stores_values for c in counts[20:]])


class SetMappingTest(MappingBase, unittest.TestCase):
    kind = ztSet
    stores_values = 0
    # Assignment never dirties a set.
    ASSIGNMENT_MARKS = [([1], [(1, 2), (3, 4)], True)]

    def test_subscription_is_membership(self):
        s = ztSet([5])
        self.assertEqual(s[5], 1)
        self.assertEqual(type(s[5]), int)
        self.assertRaises(KeyError, operator.getitem, s, 6)

    def test_assignment_adds_the_key_and_ignores_the_value(self):
        s = ztSet()
        s[7] = None
        self.assertEqual(s.items(), [7])
        for v in ('other', 0, [], s):
            s[7] = v
            self.assertEqual(s.items(), [7])
        del s[7]
        self.assertEqual((len(s), s.items()), (0, []))
        self.assertRaises(KeyError, operator.delitem, s, 7)

    def test_present_key_keeps_its_first_object(self):
        a, b = Key(1, 'x'), Key(1, 'x')
        value = Obj('v')
        s = ztSet([a])
        ra, rb, rv = refcount(a), refcount(b), refcount(value)
        s[b] = value
        self.assertIs(s.items()[0], a)
        self.assertEqual((refcount(a), refcount(b), refcount(value)), (ra, rb, rv))


class DictMappingTest(MappingBase, unittest.TestCase):
    kind = ztDict
    stores_values = 1
    # Only replacing a value by an unequal one dirties a dict.
    ASSIGNMENT_MARKS = [
        ([], [(1, 2), (1, 2)], True),
        ([], [(1, 2), (1, 2.0)], True),  # equal, though another object
        ([], [(1, 2), (2, 2)], True),
        ([], [(1, 2), (1, 3)], False),
        ([], [(1, 'a'), (1, 'b'), (1, 'a')], False),
    ]

    def test_assignment_replaces_the_value(self):
        d = ztDict()
        d[1] = 2
        d[1] = 3
        self.assertEqual((d[1], len(d), d.items()), (3, 1, [(1, 3)]))
        del d[1]
        self.assertEqual(len(d), 0)
        self.assertRaises(KeyError, operator.getitem, d, 1)

    def test_replacement_takes_the_new_key_and_value_objects(self):
        a, b = Key(1, 'x'), Key(1, 'x')
        v, w = Obj('v'), Obj('w')
        d = ztDict([(a, v)])
        ra, rb, rv, rw = refcount(a), refcount(b), refcount(v), refcount(w)
        d[b] = w
        self.assertEqual(len(d), 1)
        k, val = d.items()[0]
        self.assertIs(k, b)
        self.assertIs(val, w)
        del k, val
        self.assertEqual((refcount(a), refcount(b), refcount(v), refcount(w)),
                         (ra - 1, rb + 1, rv - 1, rw + 1))

    def test_value_objects_of_every_kind(self):
        d = ztDict()
        values = [None, [], {}, d, ztSet([1]), 'x', (1, [2])]
        for i, v in enumerate(values):
            d[i] = v
        for i, v in enumerate(values):
            self.assertIs(d[i], v)
        del d[3]  # the dict itself: its own reference goes


class GraphMappingTest(MappingBase, unittest.TestCase):
    kind = ztGraph
    stores_values = 1
    # Assignment adds a pair and never dirties a graph.
    ASSIGNMENT_MARKS = [([], [(0, 1), (0, 2), (0, 1), (0, 3)], True)]

    def test_pairs_accumulate_and_subscript_gives_the_first(self):
        g = ztGraph()
        g[1] = 2
        g[1] = 3
        g[1] = 2
        self.assertEqual(len(g), 2)
        self.assertEqual(g[1], 2)
        self.assertEqual(sorted(g.values()), [2, 3])
        self.assertEqual(g.keys(), [1])
        del g[1]
        self.assertEqual(len(g), 0)
        self.assertRaises(KeyError, operator.getitem, g, 1)
        g[1] = 3
        g[1] = 2
        self.assertEqual(g[1], 3)

    def test_first_value_among_other_keys(self):
        g = ztGraph()
        for k, v in [(1, 'a'), (2, 'x'), (1, 'b'), (3, 'y'), (1, 'c')]:
            g[k] = v
        self.assertEqual((g[1], g[2], g[3]), ('a', 'x', 'y'))

    def test_key_deletion_removes_all_its_pairs_and_references(self):
        k = Obj('k')
        vs = [Obj(i) for i in range(5)]
        other = Obj('other')
        g = ztGraph([(k, v) for v in vs] + [(other, vs[0])])
        rk, rv = refcount(k), [refcount(v) for v in vs]
        del g[k]
        self.assertEqual(g.items(), [(other, vs[0])])
        self.assertEqual(refcount(k), rk - 5)
        self.assertEqual([refcount(v) for v in vs], [r - 1 for r in rv])


class ModelTest(unittest.TestCase):
    """Random assignments and deletions, checked against a dict or set.

    Keys mix integers that share root positions in small tables, strings,
    tuples and keys that all share one hash; the mix of operations swings
    the size up and down so tables grow and shrink repeatedly."""

    def keys(self):
        ks = [i * 7 for i in range(60)] + [i * 31 for i in range(60)]
        ks += ['s%d' % i for i in range(60)] + [(i, 'x') for i in range(30)]
        ks += [Key(77, ('same', i)) for i in range(25)]
        return ks

    def check(self, t, model, kind):
        self.assertEqual(len(t), sum(len(v) for v in model.values())
                         if kind is ztGraph else len(model))
        items = t.items()
        self.assertEqual(len(items), len(t))
        # Keys of mixed types: order by repr for a stable comparison.
        canon = lambda seq: sorted(seq, key=repr)
        if kind is ztSet:
            self.assertEqual(canon(items), canon(model))
        elif kind is ztDict:
            self.assertEqual(canon(items), canon(model.items()))
        else:
            self.assertEqual(canon(items), canon((k, v) for k in model for v in model[k]))
            self.assertEqual(canon(t.keys()), canon(model))

    def run_model(self, kind, seed):
        rng = random.Random(seed)
        keys = self.keys()
        values = list(range(4)) + ['a', 'b']
        baseline = [refcount(k) for k in keys if isinstance(k, Key)]
        t = kind()
        model = set() if kind is ztSet else {}
        for step in range(4000):
            phase = (step // 500) % 2  # growing, then mostly deleting
            k = rng.choice(keys)
            if rng.random() < (0.7 if phase == 0 else 0.3):
                v = rng.choice(values)
                t[k] = v
                if kind is ztSet:
                    model.add(k)
                elif kind is ztDict:
                    model[k] = v
                else:
                    model.setdefault(k, set()).add(v)
            elif k in model:
                del t[k]
                if kind is ztSet:
                    model.remove(k)
                else:
                    del model[k]
            else:
                self.assertRaises(KeyError, operator.delitem, t, k)
            probe = rng.choice(keys)
            if probe in model:
                got = t[probe]
                if kind is ztSet:
                    self.assertEqual(got, 1)
                elif kind is ztDict:
                    self.assertEqual(got, model[probe])
                else:
                    self.assertIn(got, model[probe])
            else:
                self.assertRaises(KeyError, operator.getitem, t, probe)
            if step % 250 == 0:
                self.check(t, model, kind)
        self.check(t, model, kind)
        for k in list(model):
            del t[k]
        self.check(t, {} if kind is not ztSet else set(), kind)
        del t, model, k, probe
        self.assertEqual([refcount(k) for k in keys if isinstance(k, Key)], baseline)

    def test_set_model(self):
        self.run_model(ztSet, 11)

    def test_dict_model(self):
        self.run_model(ztDict, 12)

    def test_graph_model(self):
        self.run_model(ztGraph, 13)


class KeysOfOtherTypesTest(unittest.TestCase):
    """A key is found through an equal stored key of another type (which
    only the interpreter compares with it), and is told apart from an
    unequal one of the same hash."""

    # (stored keys, pairwise unequal, in order; probe; the stored key equal
    # to it, or None)
    LONG_ONE = LONG(1)  # one object, stored and expected back
    CASES = [
        ([1.0], 1, 1.0),
        ([LONG_ONE], True, LONG_ONE),
        ([Key(5, 'x')], 5, None),
        ([Key(5, 'x'), 5], 5, 5),
        ([Key(7, 'y'), 7.0, 'z'], 7, 7.0),
        (['a', 'b'], u'a', 'a'),
    ]

    def test_lookup_put_and_delete(self):
        for stored, probe, equal in self.CASES:
            for kind in (ztSet, ztDict, ztGraph):
                t = kind()
                for i, k in enumerate(stored):
                    t[k] = i
                size = len(t)
                self.assertEqual(t.has_key(probe), int(equal is not None))
                if equal is None:
                    self.assertRaises(KeyError, operator.getitem, t, probe)
                    continue
                self.assertEqual(t[probe], 1 if kind is ztSet else stored.index(equal))
                t[probe] = stored.index(equal)
                self.assertEqual(len(t), size)
                # A dict's replacement stores the key given; the others keep theirs.
                kept = probe if kind is ztDict else equal
                self.assertTrue(any(k is kept for k in (t.items() if kind is ztSet
                                                        else t.keys())))
                del t[probe]
                self.assertEqual(len(t), size - 1)
                self.assertEqual(t.has_key(probe), 0)

    def test_every_cell_of_a_graph_key_is_found_whatever_its_type(self):
        # The search resumes after each cell; the equal keys of other types
        # come after one of the probe's own type, and before it.
        for pairs in ([(1, 'a'), (1.0, 'b'), (True, 'c'), (2, 'd')],
                      [(1.0, 'b'), (1, 'a'), (Key(1, 'k'), 'e'), (LONG(1), 'c')]):
            g = ztGraph(pairs)
            self.assertEqual(sorted(g.neighbors(1)),
                             sorted(v for k, v in pairs if k == 1))
            del g[1]
            self.assertEqual(g.items(), [p for p in pairs if p[0] != 1])

    def test_a_comparison_that_changes_the_table_is_reported(self):
        class Meddler(Key):
            __hash__ = Key.__hash__  # Python 3 drops it with a new __eq__

            def __eq__(self, other):
                self.table[Key(99, len(self.table))] = 1  # a new key each time
                return False

        for kind in (ztSet, ztDict, ztGraph):
            t = kind()
            meddler = Meddler(5)
            meddler.table = t
            t[meddler] = 1
            for op in (t.has_key, lambda k: t[k], lambda k: operator.delitem(t, k)):
                self.assertRaises(RuntimeError, op, 5)


class KeysOrderTest(unittest.TestCase):
    """keys() lists the keys in the walk order of a set of them: a set sized
    for a quarter of the entries, filled in the table's walk order."""

    def set_of_keys(self, t):
        s = ztSet(len(t) // 4)
        for k, v in t.items():
            s[k] = 1
        return s.items()

    def test_keys_follow_the_walk_of_a_set_of_them(self):
        rng = random.Random(5)
        pool = list(range(0, 700, 7)) + ['s%d' % i for i in range(40)] + [Key(9, i) for i in range(12)]
        for kind in (ztDict, ztGraph):
            other_order = 0
            for trial in range(60):
                t = kind()
                for step in range(rng.randrange(1, 400)):
                    k = rng.choice(pool)
                    if rng.random() < 0.25 and t.has_key(k):
                        del t[k]
                    else:
                        t[k] = rng.randrange(3)
                keys = t.keys()
                self.assertEqual(keys, self.set_of_keys(t))
                walked = []
                for k, v in t.items():
                    if k not in walked:
                        walked.append(k)
                other_order += keys != walked
            # The set's order is its own, not the table's walk order.
            self.assertTrue(other_order)

    def test_keys_equal_across_types_are_listed_once(self):
        # int, long, float and bool keys that are equal hash alike: only the
        # interpreter compares them, and keys() lists the first of each.
        cases = [
            [(1, 'a'), (LONG(1), 'b'), (1.0, 'c'), (True, 'd'), (2, 'e')],
            [(0.0, 1), (0, 2), (False, 3), ('0', 4), (u'x', 5), ('x', 6)],
            [(k, v) for k in range(50) for v in (k, 1.0 * k, LONG(k))],
        ]
        for pairs in cases:
            for kind in (ztDict, ztGraph):
                t = kind(pairs)
                keys = t.keys()
                self.assertEqual(keys, self.set_of_keys(t))
                self.assertEqual(len(keys), len(set(k for k, v in pairs)))


if __name__ == '__main__':
    support.main()
