"""dump, ztUndump, ztKeyPut, dget and dtest."""
import random
import unittest

import support
from support import DICT_TYPE, bag
from ztrel import ztSet, ztDict, ztGraph, ztUndump, ztKeyPut



def raises(call):
    """(exception type, its args) of call, or None when it returns."""
    try:
        call()
    except Exception as e:
        return type(e), e.args
    return None


class Field(object):
    """A field name whose hash raises `error` (a class) when given."""

    def __init__(self, error=None):
        self.error = error

    def __hash__(self):
        if self.error:
            raise self.error('no hash')
        return 1


class Tup(tuple):
    pass


class Fresh(object):
    """A sequence whose items are made anew at every read."""

    def __init__(self, *makers):
        self.makers = makers

    def __len__(self):
        return len(self.makers)

    def __getitem__(self, i):
        if i >= len(self.makers):
            raise IndexError(i)
        return self.makers[i]()


def T(msg):
    return (TypeError, (msg,))


class ArgumentErrorsTest(unittest.TestCase):
    def test_messages_and_check_order(self):
        d = ztDict([('a', 1), ('b', 2)])
        ix, nb = ztGraph(), ztDict()
        s = ztSet([1])
        keyput_args = 'KeyPut requires dict, dumper, index, psuedokey, nullbag'
        cases = [
            # dump: kind, then a missing argument, then its type and length.
            (lambda: s.dump(('a',)), T('dump only defined for ztDicts')),
            (lambda: s.dump(), T('dump only defined for ztDicts')),
            (lambda: d.dump(), T('dictionary dump requires tuple argument')),
            (lambda: d.dump('a'), T('dictionary dump arg must be tuple')),
            (lambda: d.dump(['a', 'b']), T('dictionary dump arg must be tuple')),
            (lambda: d.dump(()), T('dictionary dump requires nonempty tuple arg')),
            (lambda: d.dump(('a', 'z')), (KeyError, ('z',))),
            (lambda: d.dump(((1, 2),)), (KeyError, ((1, 2),))),
            # ztUndump
            (lambda: ztUndump(), T('ztUndump called with no args')),
            (lambda: ztUndump(5), T('ztUndump requires 2 args, first must be tuple')),
            (lambda: ztUndump(('a',)), T('ztUndump requires 2 args, first must be tuple')),
            (lambda: ztUndump(('a',), 1, 2), T('ztUndump requires 2 args, first must be tuple')),
            (lambda: ztUndump(['a'], 1), T('ztUndump requires 2 args, first must be tuple')),
            (lambda: ztUndump((), ()), (ValueError, ('ztUndump: tuple must be non-empty',))),
            (lambda: ztUndump((), 5), (ValueError, ('ztUndump: tuple must be non-empty',))),
            (lambda: ztUndump(('a', 'b'), 5), T('ztUndump -- nonunary tuple with non-tuple')),
            (lambda: ztUndump(('a', 'b'), [1, 2]), T('ztUndump -- nonunary tuple with non-tuple')),
            (lambda: ztUndump(('a', 'b'), (1,)), T("ztUndump -- tuple lengths don't match")),
            (lambda: ztUndump(('a', 'b'), (1, 2, 3)), T("ztUndump -- tuple lengths don't match")),
            # dget and dtest share their messages.
            (lambda: ix.dget(), T('dget requires 2 arguments')),
            (lambda: ix.dtest(), T('dget requires 2 arguments')),
            (lambda: ix.dget(d), T('dget requires dict, dumper')),
            (lambda: ix.dtest(d, ('a',), 1), T('dget requires dict, dumper')),
            (lambda: ix.dget(s, ('a',)), T('first arg of dget must be ztDict or ztGraph')),
            (lambda: ix.dtest(1, 'a'), T('first arg of dget must be ztDict or ztGraph')),
            (lambda: ix.dget(d, 'a'), T('second arg of dget must be tuple')),
            (lambda: ix.dget(b'ab'), T('dget requires dict, dumper')),  # no byte string is a pair
            (lambda: ix.dget(u'ab'), T('first arg of dget must be ztDict or ztGraph')),
            (lambda: ix.dtest(d, ()), T('dictionary dump requires nonempty tuple arg')),
            (lambda: s.dget(d, ('a',)), T('neighbors not defined for table of this type')),
            # ztKeyPut: the three table checks, in order, before the dumper.
            (lambda: ztKeyPut(), T('KeyPut requires 5 arguments')),
            (lambda: ztKeyPut(d, ('a',), ix, 'r'), T(keyput_args)),
            (lambda: ztKeyPut(d, ('a',), ix, 'r', nb, nb), T(keyput_args)),
            (lambda: ztKeyPut(d), T(keyput_args)),
            (lambda: ztKeyPut(s, 'a', s, 'r', s), T('first arg of KeyPut must be ztDict or ztGraph')),
            (lambda: ztKeyPut(d, 'a', s, 'r', s), T('third arg of KeyPut must be ztDict or ztGraph')),
            (lambda: ztKeyPut(d, 'a', ix, 'r', s), T('fifth arg of KeyPut must be ztDict or ztGraph')),
            (lambda: ztKeyPut(d, 'a', ix, 'r', nb), T('second arg of KeyPut must be tuple')),
            (lambda: ztKeyPut(d, (), ix, 'r', nb), T('dictionary dump requires nonempty tuple arg')),
        ]
        for call, expected in cases:
            self.assertEqual(raises(call), expected)
        # Nothing was filed by any of the failures.
        self.assertEqual((len(ix), len(nb)), (0, 0))

    def test_hashing_errors_pass_through(self):
        d = ztDict([('a', 1)])
        ix, nb = ztGraph(), ztDict()
        for field in ([1], Field(TypeError)):
            self.assertRaises(TypeError, d.dump, (field,))
            self.assertRaises(TypeError, d.dump, ('a', field))
            self.assertRaises(TypeError, ix.dget, d, (field,))
            self.assertRaises(TypeError, ix.dtest, d, (field,))
            self.assertRaises(TypeError, ztKeyPut, d, (field,), ix, 'r', nb)
            self.assertRaises(TypeError, ztUndump, (field,), 1)
        self.assertEqual((len(ix), len(nb)), (0, 0))

    def test_only_keyerror_itself_means_missing(self):
        class SubKeyError(KeyError):
            pass
        d = ztDict([('a', 1)])
        ix = ztGraph()
        self.assertIsNone(ix.dget(d, (Field(KeyError),)))
        self.assertIsNone(ix.dtest(d, (Field(KeyError),)))
        self.assertRaises(SubKeyError, ix.dget, d, (Field(SubKeyError),))
        self.assertRaises(SubKeyError, ix.dtest, d, (Field(SubKeyError),))


class DumpTest(unittest.TestCase):
    def test_one_key_gives_the_bare_value(self):
        v1, v2 = (1,), ('x', 'y')
        d = ztDict([('a', v1), ('b', v2), ('c', None)])
        self.assertIs(d.dump(('a',)), v1)  # a 1-tuple value stays itself
        self.assertIs(d.dump(('b',)), v2)
        self.assertIsNone(d.dump(('c',)))
        self.assertEqual(d.dump(('a', 'b')), ((1,), ('x', 'y')))
        self.assertEqual(d.dump(('b', 'a', 'b')), (v2, v1, v2))

    def test_argument_forms(self):
        d = ztDict([('a', 1), ('b', 2), ((1, 2), 3)])
        self.assertEqual(d.dump('a', 'b'), (1, 2))  # two arguments arrive as one tuple
        self.assertEqual(d.dump(('a', 'b')), (1, 2))
        self.assertEqual(d.dump(Tup(('b', 'a'))), (2, 1))
        self.assertEqual(d.dump(((1, 2),)), 3)
        self.assertEqual(d.dump(Tup(('a',))), 1)

    def test_graph_record(self):
        g = ztGraph([('a', 1), ('a', 2), ('b', 3)])
        self.assertEqual(g.dump(('a',)), 1)  # first pair of the key
        self.assertEqual(g.dump(('b', 'a')), (3, 1))

    def test_undump_builds_dicts(self):
        self.assertEqual(sorted(ztUndump(('a', 'b'), (1, 2)).items()), [('a', 1), ('b', 2)])
        self.assertEqual(ztUndump(('a',), (1, 2)).items(), [('a', (1, 2))])
        self.assertEqual(ztUndump(('a',), [5]).items(), [('a', [5])])
        self.assertEqual(ztUndump(('a', 'b'), Tup((1, 2))).dump(('b',)), 2)
        r = ztUndump(('a',), 5)
        self.assertIs(type(r), DICT_TYPE)
        self.assertIs(r.Clean(), r)
        dup = ztUndump(('a', 'a'), (1, 2))
        self.assertEqual(dup.items(), [('a', 2)])
        self.assertIsNone(dup.Clean())
        same = ztUndump(('a', 'a'), (1, 1))
        self.assertIs(same.Clean(), same)

    def test_round_trip(self):
        rnd = random.Random(77)
        keys = ['k%d' % i for i in range(12)] + [(1, 2), 3, None]
        vals = [1, 'x', (1,), (2, 3), None, 4.5, ()]
        for trial in range(80):
            pairs = [(k, rnd.choice(vals)) for k in rnd.sample(keys, rnd.randint(1, len(keys)))]
            d = ztDict(pairs)
            t = tuple(rnd.sample([k for k, _ in pairs], rnd.randint(1, len(pairs))))
            back = ztUndump(t, d.dump(t))
            want = [p for p in pairs if p[0] in t]
            self.assertEqual(bag(back.items()), bag(want), (pairs, t))


class KeyPutTest(support.RefcountMixin, unittest.TestCase):
    def setUp(self):
        self.d = ztDict([('a', 1), ('b', 2)])
        self.ix = ztGraph()
        self.nb = ztDict()

    def test_files_under_record_key(self):
        d, ix, nb = self.d, self.ix, self.nb
        self.assertEqual(ztKeyPut(d, ('a',), ix, 'r1', nb), 1)
        self.assertEqual(ix.items(), [(1, ('r1', d))])
        self.assertIs(ix.items()[0][1][1], d)
        self.assertEqual(ix.dget(d, ('a',)), [('r1', d)])
        self.assertEqual(ix.dtest(d, ('a',)), 1)
        self.assertEqual(ztKeyPut(d, ('b', 'a'), ix, 'r2', nb), (2, 1))
        self.assertEqual(ix.dget(d, ('b', 'a')), [('r2', d)])
        self.assertEqual(ix.dtest(d, ('a', 'b')), 0)
        self.assertEqual(ix.dget(d, ('a', 'b')), [])
        self.assertEqual(len(nb), 0)
        # The same through a list of the five, and a record that is a graph.
        g = ztGraph([('a', 7), ('a', 8)])
        self.assertEqual(ztKeyPut([g, ('a',), ix, 'r3', nb]), 7)
        self.assertEqual(ix.dget(g, ('a',)), [('r3', g)])

    def test_missing_field_goes_to_null_bag(self):
        d, ix, nb = self.d, self.ix, self.nb
        self.assertIsNone(ztKeyPut(d, ('z',), ix, 'r2', nb))
        self.assertIsNone(ztKeyPut(d, ('a', 'z'), ix, 'r3', nb))
        self.assertEqual(len(ix), 0)
        self.assertEqual(sorted(nb.items()), [('r2', d), ('r3', d)])
        self.assertIs(nb['r2'], d)
        self.assertIsNone(ix.dget(d, ('z',)))
        self.assertIsNone(ix.dtest(d, ('a', 'z')))

    def test_record_key_none(self):
        ix, nb = self.ix, self.nb
        e = ztDict([('a', None), ('b', 2)])
        self.assertEqual(ztKeyPut(e, ('a',), ix, 'r3', nb), (None,))
        self.assertEqual(ix.items(), [((None,), ('r3', e))])
        # Lookups use None itself, which is not a key of the index.
        self.assertEqual(ix.dtest(e, ('a',)), 0)
        self.assertEqual(ix.dget(e, ('a',)), [])
        # Only a bare None is wrapped.
        self.assertEqual(ztKeyPut(e, ('a', 'b'), ix, 'r4', nb), (None, 2))
        self.assertEqual(ix.dget(e, ('a', 'b')), [('r4', e)])

    def test_dict_and_graph_index_and_bag(self):
        r1, r2 = ztDict([('a', 1), ('n', 1)]), ztDict([('a', 1), ('n', 2)])
        gix, dix, gnb, dnb = ztGraph(), ztDict(), ztGraph(), ztDict()
        for r, pk in ((r1, 'p1'), (r2, 'p2')):
            ztKeyPut(r, ('a',), gix, pk, gnb)
            ztKeyPut(r, ('a',), dix, pk, dnb)
            ztKeyPut(r, ('z',), gix, 'same', gnb)
            ztKeyPut(r, ('z',), dix, 'same', dnb)
        self.assertEqual(sorted(gix.dget(r1, ('a',))), [('p1', r1), ('p2', r2)])
        self.assertEqual(dix.dget(r1, ('a',)), [('p2', r2)])
        self.assertEqual(len(gnb), 2)
        self.assertEqual(dnb.items(), [('same', r2)])

    def test_hashed_receiver_refuses(self):
        d, ix, nb = self.d, self.ix, self.nb
        ztKeyPut(d, ('a',), ix, 'r1', nb)
        hash(ix)
        hash(nb)
        msg = (TypeError, ('table has been hashed, it is now immutable',))
        self.assertEqual(raises(lambda: ztKeyPut(d, ('b',), ix, 'r2', nb)), msg)
        self.assertEqual(raises(lambda: ztKeyPut(d, ('z',), ztGraph(), 'r2', nb)), msg)
        # A hashed table that receives nothing is no obstacle.
        self.assertEqual(ztKeyPut(d, ('b',), ztGraph(), 'r2', nb), 2)
        self.assertEqual(ix.items(), [(1, ('r1', d))])
        self.assertEqual(len(nb), 0)
        self.assertEqual(ix.dget(d, ('a',)), [('r1', d)])  # lookups still work

    def test_sequence_arguments(self):
        # Items made anew at every read live as long as the call needs them.
        d = self.d
        ix, nb = self.ix, self.nb
        r = ztUndump(Fresh(lambda: ('a', 'b'), lambda: (1, [2])))
        self.assertEqual(sorted(r.items()), [('a', 1), ('b', [2])])
        key = ztKeyPut(Fresh(lambda: ztDict([('a', 'x' * 3)]), lambda: ('a',), lambda: ix,
                             lambda: ''.join(['p', 'k']), lambda: nb))
        self.assertEqual(key, 'xxx')
        self.assertEqual([(k, v[0], v[1].items()) for k, v in ix.items()],
                         [('xxx', 'pk', [('a', 'xxx')])])
        self.assertEqual(ix.dget(Fresh(lambda: ztDict([('a', 'x' * 3)]), lambda: ('a',)))[0][0], 'pk')
        self.assertEqual(ix.dtest(Fresh(lambda: ztDict([('a', 'y')]), lambda: ('a',))), 0)
        self.assertEqual(ix.dget([d, ('b',)]), [])

    def test_refcounts_stable(self):
        d, ix, nb = self.d, self.ix, self.nb
        pk = object()
        gix = ztGraph()

        def calls():
            ztKeyPut(d, ('a',), ix, pk, nb)
            ztKeyPut(d, ('z',), ix, pk, nb)
            ztKeyPut(d, ('a', 'b'), gix, pk, nb)
            ix.dget(d, ('a',))
            ix.dtest(d, ('a',))
            ix.dget(d, ('z',))
            d.dump(('a', 'b'))
            ztUndump(('a', 'b'), (pk, d))
            for bad in (lambda: d.dump(('a', 'z')), lambda: ztUndump(('a', 'b'), (pk,)),
                        lambda: ztKeyPut(d, (), ix, pk, nb), lambda: ztUndump(([],), pk)):
                self.assertIsNotNone(raises(bad))
        self.assertRefcountStable(calls, d, ix, nb, pk, gix)

    def test_inputs_unchanged(self):
        d, ix, nb = self.d, self.ix, self.nb
        hash(d)
        before = d.items()
        ztKeyPut(d, ('a',), ix, 'r', nb)
        ztKeyPut(d, ('z',), ix, 'r', nb)
        d.dump(('a', 'b'))
        ix.dget(d, ('a',))
        self.assertEqual(d.items(), before)
        self.assertIs(d.Clean(), d)


if __name__ == '__main__':
    support.main()
