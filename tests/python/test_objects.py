"""The module and its table objects: construction from every kind of
initializer, copies between kinds, length and listings, attributes, and
what releasing a table does to the objects it holds."""
import os
import subprocess
import sys
import unittest

import ztcheck  # before ztrel: it brings the module with the engine's checks
import support
from support import LONG, Key, Obj, contents, lazy_range, refcount
import ztrel
from ztrel import ztSet, ztDict, ztGraph

KIND_OF = dict((type(k()), k) for k in support.KINDS)

INIT_ERROR = "initializer must be integer or list or tuple or zt-Table"

METHODS = ('member', 'add', 'delete_arc', 'has_key', 'choose_key', 'Clean',
           'neighbors', 'dump', 'dget', 'dtest', 'reachable', 'subset',
           'items', 'keys', 'values', 'ident', 'remap', 'restrict',
           'tclosure', 'Soil', 'Wash')


def counts(objs):
    return [refcount(o) for o in objs]


def run_python(code):
    """Runs code in a fresh interpreter that sees the same module; returns
    (exit status, stdout, stderr), the output as bytes."""
    proc = subprocess.Popen([sys.executable, '-c', code], env=os.environ.copy(),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    return proc.returncode, out, err


class ItemsOnce(object):
    """An iterable through __getitem__ alone (the old sequence protocol),
    which gives its items once and then raises `fail` (IndexError: ends)."""

    def __init__(self, items, fail=None):
        self.items = list(items)
        self.fail = fail

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        if self.fail is not None and i == len(self.items):
            raise self.fail
        raise IndexError(i)


class Mapping(object):
    """An object with a keys method: read as dict() reads a mapping."""

    def __init__(self, pairs, keys=None):
        self.pairs = list(pairs)
        self.given_keys = keys

    def keys(self):
        return [k for k, v in self.pairs] if self.given_keys is None else self.given_keys

    def __getitem__(self, key):
        for k, v in self.pairs:
            if k == key:
                return v
        raise KeyError(key)

    def __iter__(self):
        return iter(self.keys())


class Dict(dict):
    """A dict whose own keys and items are not what dict() reads."""

    def keys(self):
        return ['overridden']

    def __getitem__(self, key):
        return 'overridden'


class ModuleTest(unittest.TestCase):

    def test_import_writes_nothing(self):
        status, out, err = run_python('import ztrel')
        self.assertEqual((status, out, err), (0, b'', b''))

    def test_namespace_holds_the_five_functions_only(self):
        names = sorted(n for n in dir(ztrel) if not n.startswith('__'))
        self.assertEqual(names, ['ztDict', 'ztGraph', 'ztKeyPut', 'ztSet', 'ztUndump'])
        for n in names:
            self.assertEqual(type(getattr(ztrel, n)).__name__, 'builtin_function_or_method')

    def test_each_kind_has_its_own_type(self):
        names = [type(k()).__name__ for k in support.KINDS]
        self.assertEqual(names, ['ztSet', 'ztDict', 'ztGraph'])
        self.assertEqual(len(set(type(k()) for k in support.KINDS)), 3)

    def test_types_can_be_neither_called_nor_subclassed(self):
        for kind in support.KINDS:
            cls = type(kind())
            self.assertRaises(TypeError, cls)
            self.assertRaises(TypeError, type, 'Sub', (cls,), {})


class ConstructorBase(object):
    """Initializer behaviour shared by the three kinds."""
    kind = None
    name = None
    bad_items = None  # a list initializer that fails part way

    def test_empty_forms(self):
        for arg in ((), (10,), (0,), (-5,), (True,), (LONG(7),), (100000,), (-2 ** 31,)):
            t = self.kind(*arg)
            self.assertEqual(type(t).__name__, self.name)
            self.assertEqual((len(t), t.items()), (0, []), arg)
            self.assertFalse(t)

    def test_size_hint_does_not_change_contents(self):
        a = self.kind(1000)
        b = self.kind()
        for i in range(50):
            a[i] = i
            b[i] = i
        self.assertEqual(contents(a), contents(b))
        self.assertEqual(a, b)

    def test_refused_initializers(self):
        # An integer outside the C int range (2**31 and beyond) fails the
        # integer attempt with OverflowError, which must not reach the
        # caller: only the classification's error does.  Strings are
        # iterable, and still refused.
        class S(str):
            pass

        class Old:
            pass
        for arg in ('ab', '', u'xy', S('ab'), None, 1.5, object(), Old(), 2 ** 40, -2 ** 40,
                    2 ** 31, -2 ** 31 - 1):
            try:
                self.kind(arg)
            except TypeError as e:
                self.assertEqual(str(e), INIT_ERROR, repr(arg))
            else:
                self.fail('%r accepted' % (arg,))

    def read_forms(self):
        """(initializer, sorted items or the message of the TypeError that
        an item raises) for initializers read as iterables; made afresh for
        each use, as some can be read only once."""
        raise NotImplementedError

    def test_other_iterables_are_read_as_lists(self):
        for arg, expected in self.read_forms():
            shown = repr(arg)
            if isinstance(expected, str):
                try:
                    self.kind(arg)
                except TypeError as e:
                    self.assertEqual(str(e), expected, shown)
                else:
                    self.fail('%s accepted' % shown)
            else:
                self.assertEqual(contents(self.kind(arg)), expected, shown)

    def test_read_initializer_is_the_list_it_gives(self):
        # The table built from an iterable is the one built from the list
        # read from it, in layout too: these items, spread over many root
        # positions, land elsewhere in a table grown to hold them than in
        # one sized for the list.
        items = [(i * 1000003, -i) for i in range(40)]
        for arg in (iter(items), (x for x in items), ItemsOnce(items)):
            self.assertEqual(repr(self.kind(arg)), repr(self.kind(items)))

    def test_iterable_that_raises_passes_its_exception_on(self):
        objs = [Obj(i) for i in range(6)]
        before = counts(objs)

        # The exception is made where it is raised: one made beforehand
        # would hold, on 3, the traceback of the generator's frame.
        def failing(exc, message):
            for o in objs:
                yield (o, o)
            raise exc(message)

        class IterRaises(object):
            def __iter__(self):
                raise TypeError('own message')

        class NextIsNoIterator(object):
            def __iter__(self):
                return 5

        cases = [
            (failing(ValueError, 'mid-way'), ValueError, 'mid-way'),
            (failing(KeyboardInterrupt, 'stop'), KeyboardInterrupt, 'stop'),
            (IterRaises(), TypeError, 'own message'),
            (NextIsNoIterator(), TypeError, 'iter() returned non-iterator of type \'int\''),
            (ItemsOnce([], fail=MemoryError('short')), MemoryError, 'short'),
        ]
        for arg, exc, message in cases:
            try:
                self.kind(arg)
            except exc as e:
                self.assertEqual(str(e), message)
            else:
                self.fail('%r accepted' % (arg,))
        self.assertEqual(counts(objs), before)

    def test_iterables_take_exact_references(self):
        # Each object is held by the new table alone: once as an element,
        # twice as the key and the value of an item (o, o).
        objs = [Obj(i) for i in range(8)]
        units = [self.unit(o) for o in objs]
        before = counts(objs)
        for make in (lambda: iter(units), lambda: (u for u in units), lambda: set(units),
                     lambda: dict((o, o) for o in objs), lambda: Mapping((o, o) for o in objs),
                     lambda: ItemsOnce(units)):
            arg = make()
            t = self.kind(arg)
            del arg
            held = [n - b for n, b in zip(counts(objs), before)]
            self.assertEqual(held, [self.held] * len(objs))
            del t
            self.assertEqual(counts(objs), before)

    def test_generator_changing_a_table_it_reads(self):
        # The generator grows and thins out a table while reading it: the
        # new table holds what was read, and the source stays consistent.
        for source_kind in support.KINDS:
            source = source_kind(ztDict([(i, i) for i in range(20)]))

            def reader():
                for k in source:
                    source[k + 100] = k
                    del source[k]
                    yield (k, k)
            t = self.kind(reader())
            self.assertEqual(len(t), 20)
            self.assertEqual(sorted(source), list(range(100, 120)))
            ztcheck.check(source)
            ztcheck.check(t)

    def test_generator_building_tables_of_its_own(self):
        # Constructors run by the generator while it is read.
        inner = []

        def gen():
            for i in range(10):
                inner.append(self.kind(x for x in [(i, i)] * i))
                yield (i, i)
        t = self.kind(gen())
        self.assertEqual(len(t), 10)
        self.assertEqual([len(u) for u in inner], [0] + [1] * 9)
        for u in inner + [t]:
            ztcheck.check(u)

    def test_failed_initializer_releases_what_it_took(self):
        objs = [o for item in self.bad_items for o in
                (item if isinstance(item, tuple) else (item,)) if isinstance(o, Obj)]
        before = [refcount(o) for o in objs]
        self.assertRaises(TypeError, self.kind, self.bad_items)
        self.assertRaises(TypeError, self.kind, tuple(self.bad_items))
        self.assertEqual([refcount(o) for o in objs], before)

    def test_list_and_tuple_subclasses_are_sequences(self):
        class L(list):
            pass

        class T(tuple):
            pass
        items = self.kind([(1, 2), (3, 4)]).items()
        self.assertEqual(contents(self.kind(L(items))), sorted(items))
        self.assertEqual(contents(self.kind(T(items))), sorted(items))

    def test_items_changing_the_list_while_it_is_read(self):
        # A key's hash empties the initializer list mid-way: construction
        # either fails cleanly or keeps only items that were in the list.
        lst = []

        class Shrinker(object):
            def __hash__(self):
                del lst[:]
                return 5
        marker = Obj('m')
        base = refcount(marker)
        lst.extend([(1, marker), (Shrinker(), 2), (3, marker), (4, marker)])
        try:
            t = self.kind(lst)
        except IndexError:
            pass
        else:
            self.assertLessEqual(len(t), 2)
            del t
        self.assertEqual(refcount(marker), base)


class MappingReadBase(ConstructorBase):
    """Objects with a keys method, read by a dict or graph as dict() reads
    them: keys() once, then mapping[key] for each key it gives."""

    def read_forms(self):
        """The forms a dict or a graph reads, with the items each gives (or
        the error)."""
        class Old:
            def keys(self):
                return ['k']

            def __getitem__(self, key):
                return key * 2
        not_pair = 'argument must be 2-item sequence, not int'
        return [
            ({}, []),
            ({1: 2}, [(1, 2)]),
            (set([1]), not_pair),
            (lazy_range(3), not_pair),
            (iter([1]), not_pair),
            (set([(1, 2)]), [(1, 2)]),
            (iter([(1, 2), [3, 4]]), [(1, 2), (3, 4)]),
            (((i, -i) for i in range(3)), [(0, 0), (1, -1), (2, -2)]),
            (support.items_view({1: 2, 3: 4}), [(1, 2), (3, 4)]),
            (iter(support.items_view({1: 2})), [(1, 2)]),
            (ItemsOnce([(1, 2)]), [(1, 2)]),
            (Mapping([(1, 2), ('a', 'b')]), [(1, 2), ('a', 'b')]),
            (Old(), [('k', 'kk')]),
            (Dict({1: 2}), sorted(dict(Dict({1: 2})).items())),
            (iter([u'ab']), [(u'a', u'b')]),
            (iter([b'ab']), 'argument must be 2-item sequence, not %s' % type(b'').__name__),
            (iter([(1, 2, 3)]), 'argument must be sequence of length 2, not 3'),
            (Mapping([([1], 2)]), "unhashable type: 'list'"),
        ]


    def test_mapping_that_fails_passes_its_exception_on(self):
        objs = [Obj(i) for i in range(4)]
        pairs = [(o, o) for o in objs]
        before = counts(objs)

        class Raising(Mapping):
            def __getitem__(self, key):
                if key is objs[2]:
                    raise ValueError('no value')
                return Mapping.__getitem__(self, key)

        class KeysRaise(Mapping):
            def keys(self):
                raise KeyboardInterrupt('keys')

        class KeysNotCallable(object):
            keys = 5

        class KeysLookupRaises(object):
            @property
            def keys(self):
                raise RuntimeError('looking up keys')
        cases = [
            (lambda: Raising(pairs), ValueError, 'no value'),
            (lambda: Mapping(pairs, keys=objs + ['absent']), KeyError, "'absent'"),
            (lambda: Mapping(pairs, keys=5), TypeError, "'int' object is not iterable"),
            (lambda: Mapping(pairs, keys=iter([objs[0], 7])), KeyError, '7'),
            (lambda: KeysRaise(pairs), KeyboardInterrupt, 'keys'),
            (lambda: KeysNotCallable(), TypeError, "'int' object is not callable"),
            (lambda: KeysLookupRaises(), RuntimeError, 'looking up keys'),
        ]
        for make, exc, message in cases:
            try:
                self.kind(make())
            except exc as e:
                self.assertEqual(str(e), message)
                del e  # 2.7 keeps it bound after the handler
            else:
                self.fail('%r accepted' % (message,))
        support.clear_exception()
        self.assertEqual(counts(objs), before)

    def test_keys_hidden_by_attribute_error_reads_pairs(self):
        # A keys lookup that raises AttributeError means there is none.
        class NoKeys(object):
            def __getattr__(self, name):
                raise AttributeError(name)

            def __iter__(self):
                return iter([(1, 2)])
        self.assertEqual(contents(self.kind(NoKeys())), [(1, 2)])

    def test_mapping_changing_the_table_its_keys_are(self):
        # keys() gives a table that each value lookup changes: the listing
        # read from it is a snapshot, and the table stays consistent.
        source = ztSet(range(10))

        class Changing(object):
            def keys(self):
                return source

            def __getitem__(self, key):
                source[key + 100] = 1
                del source[key]
                return -key
        t = self.kind(Changing())
        self.assertEqual(contents(t), [(k, -k) for k in range(10)])
        self.assertEqual(sorted(source), list(range(100, 110)))
        ztcheck.check(source)
        ztcheck.check(t)

    def test_keys_given_twice(self):
        # A key keys() gives twice is read twice: a dict keeps the last
        # value (and is dirty when they differ), a graph both pairs.
        values = iter([1, 2])

        class Twice(object):
            def keys(self):
                return ['k', 'k']

            def __getitem__(self, key):
                return next(values)
        t = self.kind(Twice())
        self.assertEqual(contents(t), self.twice)


class SetConstructorTest(ConstructorBase, unittest.TestCase):
    kind = ztSet
    name = 'ztSet'
    bad_items = [Obj('a'), Obj('b'), [1], Obj('c')]
    held = 1

    @staticmethod
    def unit(o):
        return o

    def read_forms(self):
        class Old:
            def __getitem__(self, i):
                return 'xyz'[i]
        return [
            ({}, []),
            ({1: 2}, [1]),
            (set([1]), [1]),
            (lazy_range(3), [0, 1, 2]),
            (iter([1]), [1]),
            ((i * i for i in range(4)), [0, 1, 4, 9]),
            (frozenset([(1, 2), 3]), [3, (1, 2)]),
            (support.items_view({1: 2, 3: 4}), [(1, 2), (3, 4)]),
            (iter(support.values_view({1: 2, 3: 4})), [2, 4]),
            (bytearray(b'ab'), [97, 98]),
            (Old(), ['x', 'y', 'z']),
            (ItemsOnce([5, 5, 6]), [5, 6]),
            # An object with keys is iterated like any other by a set.
            (Mapping([(1, 2)], keys=[3]), [3]),
            (iter([[1]]), "unhashable type: 'list'"),
        ]

    def test_sequence_forms(self):
        cases = [
            (ztSet([1, 2, 3]), [1, 2, 3]),
            (ztSet((1, 2, 3)), [1, 2, 3]),
            (ztSet(1, 2, 3), [1, 2, 3]),
            (ztSet(5, 6), [5, 6]),
            (ztSet([10]), [10]),
            (ztSet([1, 1, 2]), [1, 2]),
            (ztSet([(1, 2)]), [(1, 2)]),
            (ztSet(['a', u'b', None]), [None, 'a', u'b']),
            (ztSet([]), []),
        ]
        for t, expected in cases:
            self.assertEqual(contents(t), expected)
        self.assertEqual(ztSet(1, 2, 3), ztSet((1, 2, 3)))

    def test_first_of_equal_keys_is_kept(self):
        a, b = Key(3, 'x'), Key(3, 'x')
        t = ztSet([a, b])
        self.assertEqual(len(t), 1)
        self.assertIs(t.items()[0], a)

    def test_unhashable_element(self):
        for bad in ([[1]], [1, {}], (2, set())):
            self.assertRaises(TypeError, ztSet, bad)


class DictConstructorTest(MappingReadBase, unittest.TestCase):
    kind = ztDict
    name = 'ztDict'
    bad_items = [(Obj('k1'), Obj('v1')), (Obj('k2'), Obj('v2')), 7]
    held = 2
    twice = [('k', 2)]

    @staticmethod
    def unit(o):
        return (o, o)

    def test_pair_forms(self):
        cases = [
            (ztDict([(1, 2), (3, 4)]), [(1, 2), (3, 4)]),
            (ztDict(((1, 2), (3, 4))), [(1, 2), (3, 4)]),
            (ztDict((1, 2), (3, 4)), [(1, 2), (3, 4)]),
            (ztDict([[1, 2]]), [(1, 2)]),
            (ztDict([u'ab']), [(u'a', u'b')]),
            (ztDict([lazy_range(2)]), [(0, 1)]),
            (ztDict([(1, [])]), [(1, [])]),
        ]
        for t, expected in cases:
            self.assertEqual(contents(t), expected)

    def test_repeated_key_keeps_the_last_value_and_dirties(self):
        t = ztDict([(1, 2), (5, 6), (1, 3)])
        self.assertEqual(contents(t), [(1, 3), (5, 6)])
        self.assertIsNone(t.Clean())
        same = ztDict([(1, 2), (1, 2)])
        self.assertEqual(contents(same), [(1, 2)])
        self.assertIs(same.Clean(), same)

    def test_refused_items_raise_the_parsers_error(self):
        for bad in ([1, 2], [(1, 2), 3], [b'ab'], [(1, 2, 3)], [(1,)], [None]):
            try:
                ztDict(bad)
            except TypeError as e:
                self.assertNotEqual(str(e), INIT_ERROR)
                self.assertIn('sequence', str(e))
            else:
                self.fail('%r accepted' % (bad,))

    def test_pair_whose_items_are_made_on_each_read(self):
        # Each read of the pair makes new objects: the table must keep the
        # ones it parsed alive.
        class Pair(object):
            def __len__(self):
                return 2

            def __getitem__(self, i):
                if i >= 2:
                    raise IndexError(i)
                return ''.join(['item-', str(i)] * 20)
        t = ztDict([Pair(), Pair()])
        self.assertEqual(t.items(), [('item-0' * 20, 'item-1' * 20)])
        self.assertEqual(t['item-0' * 20], 'item-1' * 20)

    def test_unhashable_key(self):
        self.assertRaises(TypeError, ztDict, [(1, 2), ([1], 2)])


class GraphConstructorTest(MappingReadBase, unittest.TestCase):
    kind = ztGraph
    name = 'ztGraph'
    bad_items = [(Obj('k1'), Obj('v1')), (Obj('k2'), Obj('v2')), ({}, 1)]
    held = 2
    twice = [('k', 1), ('k', 2)]

    @staticmethod
    def unit(o):
        return (o, o)

    def test_every_distinct_pair_is_kept(self):
        cases = [
            ([(1, 2), (1, 3)], [(1, 2), (1, 3)]),
            ([(1, 2), (1, 2)], [(1, 2)]),
            ([(1, 2), (2, 1), (1, 2), (1, 3)], [(1, 2), (1, 3), (2, 1)]),
            ([[1, 2], (1, 2)], [(1, 2)]),
        ]
        for items, expected in cases:
            self.assertEqual(contents(ztGraph(items)), expected)


class CopyTest(unittest.TestCase):

    def sources(self):
        return {
            'set': ztSet([1, 2, 'a', (3, 4)]),
            'dict': ztDict([(1, 10), (2, 20), ('a', 'b')]),
            'graph': ztGraph([(1, 10), (1, 11), (1, 12), (2, 20), ('a', 'b')]),
        }

    def test_copies_between_kinds(self):
        src = self.sources()
        graph_items = src['graph'].items()
        expected = {
            ('set', 'set'): [1, 2, 'a', (3, 4)],
            ('set', 'dict'): [(1, 1), (2, 2), ('a', 'a'), ((3, 4), (3, 4))],
            ('set', 'graph'): [(1, 1), (2, 2), ('a', 'a'), ((3, 4), (3, 4))],
            ('dict', 'set'): [1, 2, 'a'],
            ('dict', 'dict'): [(1, 10), (2, 20), ('a', 'b')],
            ('dict', 'graph'): [(1, 10), (2, 20), ('a', 'b')],
            ('graph', 'set'): [1, 2, 'a'],
            ('graph', 'graph'): graph_items,
            # One pair per key: the one coming last in the source's walk.
            ('graph', 'dict'): list(dict(graph_items).items()),
        }
        kinds = {'set': ztSet, 'dict': ztDict, 'graph': ztGraph}
        for (s, k), items in sorted(expected.items()):
            copy = kinds[k](src[s])
            self.assertIs(type(copy), type(kinds[k]()))
            self.assertEqual(contents(copy), items, (s, k))

    def test_copy_is_independent_of_its_source(self):
        for src in self.sources().values():
            before = contents(src)
            for kind in support.KINDS:
                copy = kind(src)
                copy['new'] = 'x'
                self.assertEqual(contents(src), before)
                after = contents(copy)
                src['other'] = 'y'
                self.assertEqual(contents(copy), after)
                del src['other']
            self.assertEqual(contents(src), before)

    def test_copy_of_hashed_table_is_mutable(self):
        for src in self.sources().values():
            hash(src)
            for kind in support.KINDS:
                copy = kind(src)
                copy['new'] = 1
                self.assertEqual(len(copy), len(kind(src)) + 1)

    def test_copy_of_itself_kind_compares_and_hashes_equal(self):
        for src in self.sources().values():
            copy = KIND_OF[type(src)](src)
            self.assertEqual(copy, src)
            self.assertEqual(hash(copy), hash(src))

    def test_copy_takes_its_own_references(self):
        k, v = Obj('k'), Obj('v')
        d = ztDict([(k, v)])
        base = refcount(k), refcount(v)
        s, g, d2 = ztSet(d), ztGraph(d), ztDict(ztSet([k]))
        # set: key only; graph: key and value; identity dict: key twice.
        self.assertEqual((refcount(k), refcount(v)), (base[0] + 4, base[1] + 1))
        del s, g, d2
        self.assertEqual((refcount(k), refcount(v)), base)


class LengthAndListingTest(support.RefcountMixin, unittest.TestCase):

    def test_len(self):
        cases = [
            (ztSet(), 0), (ztDict(), 0), (ztGraph(), 0),
            (ztSet([1, 2, 2, 3]), 3),
            (ztDict([(1, 2), (1, 3)]), 1),
            (ztGraph([(1, 2), (1, 3)]), 2),
            (ztGraph([(1, 2), (1, 2), (2, 2)]), 2),
            (ztSet(list(range(500))), 500),
        ]
        for t, n in cases:
            self.assertEqual(len(t), n, repr(t))
            self.assertEqual(len(t.items()), n)
            self.assertEqual(len(t.values()), n)

    def test_set_listings(self):
        t = ztSet([3, 'x', (1, 2)])
        self.assertEqual(contents(t), [3, 'x', (1, 2)])
        self.assertEqual(t.values(), t.items())
        try:
            t.keys()
        except TypeError as e:
            self.assertEqual(str(e), 'keys/values not defined for sets')
        else:
            self.fail('keys() of a set answered')

    def test_dict_and_graph_listings(self):
        for t in (ztDict([(1, 'a'), (2, 'b'), (3, 'a')]),
                  ztGraph([(1, 'a'), (1, 'b'), (2, 'a'), (2, 'b'), (3, 'c')])):
            items = t.items()
            self.assertTrue(all(type(i) is tuple and len(i) == 2 for i in items))
            self.assertEqual(t.values(), [v for k, v in items])
            keys = t.keys()
            self.assertEqual(sorted(keys), sorted(set(k for k, v in items)))
            self.assertEqual(len(keys), len(set(keys)))

    def test_graph_keys_are_distinct_over_many_pairs(self):
        g = ztGraph([(k, v) for k in range(40) for v in range(6)])
        self.assertEqual(sorted(g.keys()), list(range(40)))

    def test_empty_listings(self):
        self.assertEqual((ztDict().keys(), ztDict().items(), ztSet().items(),
                          ztGraph().values(), ztGraph().keys()), ([],) * 5)

    def test_listing_takes_no_argument(self):
        for t in (ztSet([1]), ztDict([(1, 2)]), ztGraph([(1, 2)])):
            for name in ('items', 'keys', 'values'):
                for args in ((1,), (None,), (1, 2)):
                    self.assertRaises(TypeError, getattr(t, name), *args)

    def test_listings_leave_reference_counts_alone(self):
        k, v = Obj('k'), Obj('v')
        for t in (ztSet([k, v]), ztDict([(k, v)]), ztGraph([(k, v), (v, k)])):
            names = ['items', 'values']
            if type(t) is not type(ztSet()):
                names.append('keys')
            for name in names:
                self.assertRefcountStable(getattr(t, name), k, v)


class Name(str):
    pass


class AttributeTest(unittest.TestCase):

    def test_every_method_is_bound_on_every_kind(self):
        for kind in support.KINDS:
            t = kind()
            for name in METHODS:
                m = getattr(t, name)
                self.assertIs(m.__self__, t)
                self.assertEqual(m.__name__, name)

    def test_unknown_attribute(self):
        unknown = ('nosuch', 'x', 'clear', 'update')
        for kind in support.KINDS:
            for name in unknown:
                self.assertRaises(AttributeError, getattr, kind(), name)
            if support.SLOT_WRAPPERS_RESOLVE:
                self.assertEqual(kind([(1, 2)]).__len__(), 1)
            else:
                self.assertRaises(AttributeError, getattr, kind(), '__len__')

    # Every spelling of a method's name: the interned string, an equal one
    # built at run time (not the interned object), a str subclass, unicode.
    @staticmethod
    def spellings(name):
        built = ''.join(list(name))
        assert built is not support.intern(name)
        return (('interned', support.intern(name)), ('built', built), ('str subclass', Name(name)),
                ('unicode', support.text_type(name)))

    def test_every_spelling_finds_the_same_method(self):
        # Methods compare equal when they bind the same function to the
        # same table; the built spelling is found by the method table's search.
        for kind in support.KINDS:
            t = kind()
            for name in METHODS + ('__reduce__', '__setstate__'):
                found = [(how, getattr(t, n)) for how, n in self.spellings(name)]
                first = found[0][1]
                for how, m in found:
                    where = '%s.%s (%s)' % (kind.__name__, name, how)
                    self.assertIs(type(m), type(first), where)
                    self.assertIs(m.__self__, t, where)
                    self.assertEqual((m.__name__, m.__doc__), (name, first.__doc__), where)
                    self.assertEqual(m, first, where)
                    self.assertTrue(hasattr(t, name), where)

    def test_methods_found_by_each_spelling_behave_alike(self):
        calls = [(ztDict([(1, 2)]), 'has_key', (1,), 1), (ztDict([(1, 2)]), 'has_key', (3,), 0),
                 (ztSet([1]), 'member', (1,), 1), (ztGraph([(1, 2)]), 'member', ((1, 2),), 1),
                 (ztGraph([(1, 2), (2, 3)]), 'neighbors', (1,), [2])]
        for t, name, args, expected in calls:
            for how, n in self.spellings(name):
                self.assertEqual(getattr(t, n)(*args), expected, '%s %s' % (name, how))
        for how, n in self.spellings('add'):
            t = ztSet()
            self.assertIs(getattr(t, n)(5), None)
            self.assertEqual(t.items(), [5], how)

    def test_unknown_names_in_every_spelling(self):
        # The message is the same whatever the name's spelling.
        for kind in support.KINDS:
            for name in ('nosuch',) + support.NAMES_ONLY_2_LACKS + ('has_ke', 'has_keys', 'Has_key', '__'):
                for how, n in self.spellings(name):
                    where = '%s.%r (%s)' % (kind.__name__, name, how)
                    try:
                        getattr(kind(), n)
                    except AttributeError as e:
                        self.assertEqual(str(e), support.unknown_attribute_message(kind, name), where)
                    else:
                        self.fail(where + ' was found')
                    self.assertFalse(hasattr(kind(), n), where)

    @support.only_on_2('the method table looked up by C string')
    def test_names_compare_as_c_strings(self):
        # The search compares the text up to its first NUL.
        self.assertEqual(getattr(ztDict([(1, 2)]), 'has_key\0x')(1), 1)

    @support.only_on_2('__methods__')
    def test_method_list(self):
        for kind in support.KINDS:
            t = kind()
            for how, n in self.spellings('__methods__'):
                self.assertEqual(getattr(t, n),
                                 sorted(METHODS + ('__reduce__', '__setstate__')), how)
            self.assertEqual(dir(t), t.__methods__)

    def test_type_doc(self):
        for kind in support.KINDS:
            t = kind()
            for how, n in self.spellings('__doc__'):
                self.assertEqual(getattr(t, n), type(t).__doc__, how)
            self.assertIsNot(type(t).__doc__, None)

    def test_attribute_names_that_are_no_string(self):
        for name in (5, None, ('has_key',)):
            try:
                getattr(ztSet(), name)
            except TypeError as e:
                if support.NAME_NOT_STRING_MESSAGE:
                    self.assertEqual(str(e), support.NAME_NOT_STRING_MESSAGE)
            else:
                self.fail('%r accepted as a name' % (name,))
        self.assertRaises(support.NON_ASCII_NAME_ERROR, getattr, ztSet(), u'\xe9')

    def test_attributes_cannot_be_set_or_deleted(self):
        # Which of the two errors the interpreter raises depends on whether
        # it has filled in the type's dictionary yet; either way nothing is
        # stored.
        for kind in support.KINDS:
            t = kind()
            try:
                t.x = 1
            except (TypeError, AttributeError):
                pass
            else:
                self.fail('attribute assignment accepted')
            self.assertRaises(AttributeError, getattr, t, 'x')
            try:
                del t.items
            except (TypeError, AttributeError):
                pass
            else:
                self.fail('attribute deletion accepted')
            self.assertEqual(t.items(), [])


class Finalised(object):
    """Runs `action` (if any) when released; records its name in `log`."""

    def __init__(self, name, log, action=None):
        self.name = name
        self.log = log
        self.action = action

    def __del__(self):
        self.log.append(self.name)
        if self.action:
            self.action()


class ReleaseTest(unittest.TestCase):

    def test_release_drops_every_reference(self):
        ks = [Obj(i) for i in range(30)]
        vs = [Obj(i) for i in range(30)]
        objs = ks + vs
        base = counts(objs)
        tables = [ztSet(ks), ztDict(list(zip(ks, vs))),
                  ztGraph(list(zip(ks, vs)) + list(zip(ks, reversed(vs))))]
        # Keys: one in the set, one in the dict, two pairs in the graph;
        # values: one in the dict, two pairs in the graph.
        self.assertEqual(counts(objs), [b + 4 for b in base[:30]] + [b + 3 for b in base[30:]])
        del tables
        self.assertEqual(counts(objs), base)

    def test_finalisers_run_once_each_on_release(self):
        log = []
        t = ztDict([(i, Finalised(i, log)) for i in range(20)])
        g = ztGraph([(Finalised('k', log), Finalised('v%d' % i, log)) for i in range(3)])
        self.assertEqual(log, [])
        del t
        self.assertEqual(sorted(log), list(range(20)))
        del log[:]
        del g
        self.assertEqual(sorted(log), ['k', 'k', 'k', 'v0', 'v1', 'v2'])

    def test_finalisers_changing_other_tables(self):
        # Each finaliser grows one table past several resizes, deletes from
        # it and lists it, and shrinks another.
        log = []
        grow = ztDict()
        shrink = ztSet(list(range(200)))

        def action(n=[0]):
            n[0] += 1
            for i in range(40):
                grow[(n[0], i)] = i
            for i in range(20):
                del grow[(n[0], i)]
            grow.items()
            for i in range(10):
                k = 10 * (n[0] - 1) + i
                if k < 200:
                    del shrink[k]
        t = ztGraph([(i, Finalised(i, log, action)) for i in range(15)])
        del t
        self.assertEqual(len(log), 15)
        self.assertEqual(len(grow), 15 * 20)
        self.assertEqual(len(shrink), 50)
        self.assertEqual(sorted(grow.keys()), sorted((n, i) for n in range(1, 16)
                                                     for i in range(20, 40)))

    def test_finaliser_releasing_a_chain_of_tables(self):
        # Releasing the outer table releases a value that holds a table whose
        # values in turn hold tables with finalisers.
        log = []
        inner = ztDict([(i, Finalised(('in', i), log)) for i in range(5)])
        middle = ztGraph([(1, inner), (2, Finalised('mid', log))])
        outer = ztSet([5])
        holder = ztDict([(0, middle), (1, Finalised('out', log, lambda: outer.items()))])
        del inner, middle
        self.assertEqual(log, [])
        del holder
        self.assertEqual(sorted(log, key=repr),
                         sorted([('in', i) for i in range(5)] + ['mid', 'out'], key=repr))

    def test_finaliser_keeping_itself_alive(self):
        keep = ztSet()
        log = []

        class Phoenix(object):
            def __init__(self, n):
                self.n = n
                self.saved = False

            def __hash__(self):
                return self.n

            def __del__(self):
                log.append(self.n)
                if not self.saved:
                    self.saved = True
                    keep[self] = 1
        t = ztDict([(i, Phoenix(i)) for i in range(10)])
        del t
        self.assertEqual(sorted(log), list(range(10)))
        saved = keep.items()
        self.assertEqual(sorted(p.n for p in saved), list(range(10)))
        for p in saved:
            del keep[p]
        del saved, p
        self.assertEqual(sorted(log), sorted(list(range(10)) * support.RESURRECTED_FINALISER_RUNS))
        self.assertEqual(len(keep), 0)

    def test_finalisers_changing_the_table_they_leave(self):
        # A value replaced or deleted runs code that changes the very table
        # it is leaving: inserting until it grows, deleting, listing.
        t = ztDict()
        log = []

        def churn():
            for i in range(60):
                t[('c', len(log), i)] = i
            for i in range(50):
                del t[('c', len(log), i)]
            t.items()
        t[1] = Finalised('a', log, churn)
        t[1] = 'replaced'
        t[2] = Finalised('b', log, churn)
        del t[2]
        self.assertEqual(log, ['a', 'b'])
        self.assertEqual(t[1], 'replaced')
        self.assertEqual(len(t), 1 + 2 * 10)
        self.assertEqual(len(t.items()), len(t))
        for k, v in t.items():
            self.assertEqual(t[k], v)

    def test_graph_key_deletion_whose_values_change_the_graph(self):
        g = ztGraph()
        log = []

        def add_more():
            g[('x', len(log))] = len(log)
            g[1] = 'late'
        for i in range(6):
            g[1] = Finalised(i, log, add_more)
        del g[1]
        self.assertEqual(sorted(log), list(range(6)))
        # What the finalisers added after the deletion stays.
        self.assertEqual(contents(g), [(1, 'late')] + [(('x', n), n) for n in range(1, 7)])
        self.assertEqual(g[1], 'late')

    def test_long_chain_of_nested_tables_is_released(self):
        # Each table holds the next as a value: releasing the head must not
        # recurse once per link.
        code = ('from ztrel import ztDict, ztSet\n'
                'x = ztSet([1])\n'
                'for i in range(300000):\n'
                '    x = ztDict([(i, x)])\n'
                'del x\n'
                'x = ztSet([1])\n'
                'for i in range(300000):\n'
                '    x = ztDict([(i, (x,))])\n'
                'del x\n'
                'print("released")\n')
        status, out, err = run_python(code)
        self.assertEqual((status, out.strip()), (0, b'released'), err[-2000:])


if __name__ == '__main__':
    support.main()
