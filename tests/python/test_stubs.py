"""The type stubs (ztrel-stubs/__init__.pyi) name exactly what the module
offers: its functions, and per kind the methods and operators that kind
accepts; and a type checker run on a typed program with them reports what
the tables refuse at run time, and nothing else."""
import operator
import os
import re
import shutil
import tempfile
import unittest

import support
import ztrel
from external import ROOT, clean_env, mypy, run

STUBS = os.path.join(ROOT, 'ztrel-stubs', '__init__.pyi')
KINDS = (ztrel.ztSet, ztrel.ztDict, ztrel.ztGraph)
# Names the stubs define that are no part of the module: the shared bases of
# the kinds and the shape of what ztDict and ztGraph read as a mapping.
STUB_ONLY = set(['_ztTable', '_ztMapping', '_KeysAndValues'])


def fixture(kind):
    """A small table of kind: the elements 1, 2 or the pairs (1, 2), (2, 3)."""
    return kind([1, 2]) if kind is ztrel.ztSet else kind([(1, 2), (2, 3)])


def record():
    """A record whose key for the dumper (0,) is 1, a key of every fixture."""
    return ztrel.ztDict([(0, 1)])


# Each method of the tables with the argument forms to try: a kind offers the
# method when one of them works on its fixture.
METHOD_CALLS = {
    'member': [(1,), (1, 2)],
    'add': [(3,), (3, 4)],
    'delete_arc': [(1, 2)],
    'has_key': [(1,)],
    'choose_key': [()],
    'Clean': [()],
    'neighbors': [(1,)],
    'dump': [((1,),)],
    'dget': [(record(), (0,))],
    'dtest': [(record(), (0,))],
    'reachable': [(1,)],
    'subset': [(ztrel.ztSet(),)],
    'items': [()],
    'keys': [()],
    'values': [()],
    'ident': [()],
    'remap': [(ztrel.ztSet(),), (ztrel.ztDict(),), (ztrel.ztGraph(),)],
    'restrict': [(ztrel.ztSet([1]),)],
    'tclosure': [()],
    'Soil': [()],
    'Wash': [()],
    '__reduce__': [()],
    '__setstate__': [(0,), ((0, []),)],
}

# The right operands a binary operator is tried with.
OPERANDS = [ztrel.ztSet([1]), ztrel.ztDict([(1, 2)]), ztrel.ztGraph([(1, 2)]), None]


def setitem(t):
    t[5] = 6


def delitem(t):
    del t[1]


# Each special method the stubs may name, with what uses it: unary (called
# with the table) or binary (with the table and each of OPERANDS).  The
# operators that only one host has (2.7's /, 3's true division) are tried
# where they exist; the stubs describe Python 3, where / is true division.
UNARY = {
    '__len__': len, '__iter__': iter, '__contains__': lambda t: 1 in t,
    '__bool__': operator.truth, '__hash__': hash, '__getitem__': lambda t: t[1],
    '__setitem__': setitem, '__delitem__': delitem,
    '__invert__': operator.invert, '__neg__': operator.neg, '__pos__': operator.pos,
    '__abs__': abs, '__int__': int, '__float__': float,
}
BINARY = {
    '__add__': operator.add, '__sub__': operator.sub, '__mul__': operator.mul,
    '__and__': operator.and_, '__or__': operator.or_, '__xor__': operator.xor,
    '__mod__': operator.mod, '__floordiv__': operator.floordiv,
    '__truediv__': operator.truediv, '__pow__': operator.pow,
    '__lshift__': operator.lshift, '__rshift__': operator.rshift,
    '__eq__': operator.eq, '__ne__': operator.ne, '__lt__': operator.lt,
    '__le__': operator.le, '__gt__': operator.gt, '__ge__': operator.ge,
}


def works(fn, *args):
    try:
        fn(*args)
    except Exception:
        return False
    return True


def offered(kind):
    """The names of what kind accepts: methods and special methods."""
    names = set()
    for name, forms in METHOD_CALLS.items():
        if any(works(getattr(fixture(kind), name), *form) for form in forms):
            names.add(name)
    for name, fn in UNARY.items():
        if works(fn, fixture(kind)):
            names.add(name)
    for name, fn in BINARY.items():
        if any(works(fn, fixture(kind), other) for other in OPERANDS):
            names.add(name)
    return names


def method_table(t):
    """The names in the tables' method table: 2.7 lists them in __methods__,
    3 keeps them in the type's dictionary as method descriptors."""
    if hasattr(t, '__methods__'):
        return set(t.__methods__)
    return set(name for name, value in vars(type(t)).items()
               if type(value).__name__ == 'method_descriptor')


def parse_stubs():
    """(classes, functions, variables) of the stub file: classes maps a name
    to (base or None, names defined in its body)."""
    classes, functions, variables = {}, set(), set()
    current = None
    with open(STUBS) as f:
        for line in f:
            found = re.match(r'class (\w+)(?:\((\w+)\))?:', line)
            if found:
                current = classes.setdefault(found.group(1), (found.group(2), set()))
                continue
            found = re.match(r'    def (\w+)\(', line)
            if found and current is not None:
                current[1].add(found.group(1))
                continue
            found = re.match(r'def (\w+)\(', line)
            if found:
                functions.add(found.group(1))
                current = None
                continue
            found = re.match(r'(\w+): ', line)
            if found:
                variables.add(found.group(1))
                current = None
    return classes, functions, variables


def stub_names(classes, name):
    """What a stub class names, its bases' names included."""
    names = set()
    while name in classes:
        base, own = classes[name]
        names |= own
        name = base
    return names


class StubNameTests(unittest.TestCase):
    def setUp(self):
        self.classes, self.functions, self.variables = parse_stubs()

    def test_module_functions(self):
        public = set(name for name in dir(ztrel) if not name.startswith('_'))
        self.assertEqual(self.functions, public)
        self.assertIn('__version__', self.variables)
        self.assertTrue(hasattr(ztrel, '__version__'))

    def test_private_type_names(self):
        # Each kind's type carries its constructor's name; the stubs give it
        # that name with an underscore, and define no other table class.
        types = set('_' + type(kind()).__name__ for kind in KINDS)
        self.assertEqual(set(self.classes) - STUB_ONLY, types)
        for kind in KINDS:
            self.assertEqual(type(kind()).__name__, kind.__name__)
            self.assertNotIn(type(kind()), [getattr(ztrel, n) for n in dir(ztrel)])

    def test_every_method_of_the_table_is_tried(self):
        self.assertEqual(set(METHOD_CALLS), method_table(ztrel.ztSet()))

    def test_each_kind_names_what_it_accepts(self):
        for kind in KINDS:
            stubbed = stub_names(self.classes, '_' + kind.__name__)
            unknown = stubbed - set(METHOD_CALLS) - set(UNARY) - set(BINARY)
            self.assertEqual(unknown, set(), kind.__name__)
            self.assertEqual(sorted(stubbed), sorted(offered(kind)), kind.__name__)


# A program typed against the stubs: each line marked "# E" uses what the
# tables refuse at run time, and must be reported; the others must pass.
TYPED = '''\
from typing import TYPE_CHECKING, List, Optional
from ztrel import ztSet, ztDict, ztGraph, ztUndump, ztKeyPut
if TYPE_CHECKING:
    from ztrel import _ztSet, _ztDict, _ztGraph
s = ztSet([1, 2])
d = ztDict([(1, 'a'), (2, 'b')])
g = ztGraph({1: 2, 2: 3})
sets: List[_ztSet] = [ztSet(), ztSet(8), ztSet(range(3)), ztSet({1: 2}), ztSet(s), ztSet(1, 2)]
dicts: List[_ztDict] = [ztDict(d.items()), ztDict({1: 2}), ztDict(g), ztDict((1, 2), (3, 4))]
graphs: List[_ztGraph] = [ztGraph(x for x in [(1, 2)]), ztGraph([[1, 2]]), ztGraph(d)]
n: int = s.member(1) + s.member(1, 2) + d.member(1, 'a') + d.member((1, 'a')) + d.has_key(1)
s.add(3)
d.add(3, 'c')
g.add((3, 4))
both: _ztSet = s & ztSet([2]) | s - None
ident: _ztDict = s.ident() * d
closure: _ztGraph = g.tclosure() + s
reached: _ztSet = g.reachable(1)
remapped: Optional[_ztDict] = d.remap(g)
inverse: _ztDict = ~d
undumped: _ztDict = ztUndump(('a', 'b'), (1, 2))
dumped = d.dump((1, 2))
found: Optional[List[object]] = d.dget(undumped, ('a',))
key = ztKeyPut(undumped, ('a',), g, 'id', ztGraph())
member: bool = 1 in d and s < d and len(g) > 0
state = d.__reduce__()
for element in s:
    pass
s.keys()  # E
~s  # E
s & d  # E
d - s  # E
s * None  # E
s / s  # E
d ^ d  # E
-g  # E
g.remap(d)  # E
d.tclosure()  # E
s.neighbors(1)  # E
s.delete_arc(1, 2)  # E
d.ident()  # E
wrong: _ztSet = d + g  # E
'''


class MypyTests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='ztrel-stubs-')

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_typed_program(self):
        checker = mypy(self)
        # The stub file as the module's own stub, found through MYPYPATH;
        # installed, the stub-only package is found instead (test_install).
        shutil.copy(STUBS, os.path.join(self.tmp, 'ztrel.pyi'))
        program = os.path.join(self.tmp, 'typed.py')
        with open(program, 'w') as f:
            f.write(TYPED)
        env = clean_env(MYPYPATH=self.tmp)
        rc, out = run([checker, '--python-version', '3.8', '--no-site-packages', '--strict-optional',
                       '--no-error-summary', '--cache-dir', os.path.join(self.tmp, 'cache'),
                       'typed.py'], self.tmp, env)
        marked = [i + 1 for i, line in enumerate(TYPED.splitlines()) if line.endswith('# E')]
        reported = sorted(set(int(line.split(':')[1]) for line in out.splitlines()
                              if line.startswith('typed.py:') and ': error:' in line))
        self.assertNotEqual(rc, 0, out)
        # Nothing reported elsewhere (the stubs themselves are checked too).
        self.assertEqual([line for line in out.splitlines()
                          if ': error:' in line and not line.startswith('typed.py:')], [], out)
        self.assertEqual(reported, marked, out)


if __name__ == '__main__':
    support.main()
