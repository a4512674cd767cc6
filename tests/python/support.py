"""Shared helpers for the Python suites of ztrel.

The suites run unchanged on Python 2.7 and Python 3.  What differs between
the hosts by ruling is named here, in small tables keyed by host, so that a
test states the one value it expects on the host it runs on; subjects that
exist only on 2.7 are skipped on 3 with `only_on_2`, which names the reason.
"""
import operator
import sys
import unittest

import ztrel

PY3 = sys.version_info[0] >= 3

KINDS = (ztrel.ztSet, ztrel.ztDict, ztrel.ztGraph)
SET_TYPE, DICT_TYPE, GRAPH_TYPE = [type(kind()) for kind in KINDS]

# 2.7's long (a separate type there; the one int type on 3), for keys and
# values that must be that type on 2.7.
LONG = type(2 ** 70)

try:
    cmp = cmp  # 2.7: the interpreter's three-way comparison itself
except NameError:
    def cmp(a, b):
        """The three-way comparison built from the orderings, as 2.7's cmp
        answers it for tables: -1, 0 or 1."""
        return (a > b) - (a < b)

try:
    lazy_range = xrange  # 2.7's xrange; range on 3
except NameError:
    lazy_range = range


try:
    text_type = unicode  # 2.7's unicode; str on 3
except NameError:
    text_type = str

try:
    intern = intern  # 2.7's builtin
except NameError:
    intern = sys.intern


def items_view(d):
    """The view of a dict's items: 2.7's d.viewitems(), Python 3's d.items()."""
    return d.viewitems() if hasattr(d, 'viewitems') else d.items()


def values_view(d):
    """The view of a dict's values: 2.7's d.viewvalues(), Python 3's d.values()."""
    return d.viewvalues() if hasattr(d, 'viewvalues') else d.values()


# The prefix of a text string's repr (2.7's unicode is Python 3's str) and
# of a byte string's (2.7's str is Python 3's bytes).
UNICODE_REPR_PREFIX = '' if PY3 else 'u'
BYTES_REPR_PREFIX = 'b' if PY3 else ''

# Whether == on tables may order two keys: on 2.7 the final comparison of
# the least missing keys is an ordering, and its error is reported; Python
# 3's == never orders, so such keys count as unequal.
EQUALITY_ORDERS_KEYS = not PY3

# The division operator: 2.7's classic division, Python 3's true division.
DIVIDE = getattr(operator, 'div', operator.truediv)

# Unary builtins a table refuses.  Through the module's slots, besides
# -, +, abs, int and float: 2.7's long, oct and hex.  By the interpreter,
# finding no slot to call: Python 3's oct, hex and round.
UNARY_SLOT_BUILTINS = [] if PY3 else [LONG, oct, hex]
UNARY_SLOTLESS_BUILTINS = [oct, hex, round] if PY3 else []

# How the three-way comparison of two objects other than tables begins: on
# 2.7 with their __cmp__ when they have one; on Python 3, which has none,
# with ==, then < and > (2.7's own order for objects without __cmp__).  So
# an __eq__ that raises ends on Python 3 an ordering of tables that the
# values' __cmp__ decides on 2.7.
ORDER_ASKS_EQUALITY_FIRST = PY3

# A builtin container holding t whose order and equality follow t's, as a
# one-entry ztDict holding t does: 2.7's dict {0: t}; Python 3's dicts have
# no order, its list [0, t] stands in.
ORDERED_LIKE_A_TABLE = (lambda t: [0, t]) if PY3 else (lambda t: {0: t})

# How deep tables nested in tables are sure to compare: within 100 levels of
# the recursion limit on 2.7; on Python 3 the depth reached varies with the
# version (about 500 levels on 3.8 to 3.12), and 200 is what holds on all.
NESTING_THAT_COMPARES = 200 if PY3 else sys.getrecursionlimit() - 100

# Attribute lookup: 2.7's searches the method table alone; Python 3's generic
# lookup finds object's attributes too (__class__, __reduce_ex__,
# __getattribute__), names the type in its message, words a name that is no
# string by version (so only its type is checked there) and takes a
# non-ASCII name, where 2.7 fails to encode it.
NAMES_ONLY_2_LACKS = () if PY3 else ('__class__', '__reduce_ex__', '__getattribute__')
NAME_NOT_STRING_MESSAGE = None if PY3 else 'getattr(): attribute name must be string'
NON_ASCII_NAME_ERROR = AttributeError if PY3 else UnicodeEncodeError


def unknown_attribute_message(kind, name):
    """The AttributeError's text for a name a table of `kind` lacks."""
    return "'%s' object has no attribute '%s'" % (kind.__name__, name) if PY3 else name


# What ordering two tables raises when the keys that decide it have no order
# of their own: nothing on 2.7, which falls back on its default order;
# TypeError on Python 3.
UNORDERED_KEYS_ORDER_ERRORS = (TypeError,) if PY3 else ()

# The bits of a table type's flags that are known, and their value: on 2.7
# every bit but READY, the interpreter's own mark (HAVE_SEQUENCE_IN and
# HAVE_ITER set); on Python 3, whose readying adds bits that vary between
# versions, BASETYPE and HAVE_GC (both clear).
_READY, _HAVE_SEQUENCE_IN, _HAVE_ITER = 1 << 12, 1 << 1, 1 << 7
_BASETYPE, _HAVE_GC = 1 << 10, 1 << 14
TYPE_FLAGS_CHECKED = (_BASETYPE | _HAVE_GC, 0) if PY3 else (~_READY, _HAVE_SEQUENCE_IN | _HAVE_ITER)

# How often a finaliser runs for an object it kept alive once released
# again: 2.7 runs it each time, Python 3 once (PEP 442).
RESURRECTED_FINALISER_RUNS = 1 if PY3 else 2

# From 3.12 slices hash, so t[0:1] looks up the key slice(0, 1) and misses;
# before, the slice is unhashable.
SLICE_LOOKUP_ERROR = KeyError if sys.version_info >= (3, 12) else TypeError

# From 3.12 no garbage collection can be made to run inside items().
COLLECTION_RUNS_IN_LISTING = sys.version_info < (3, 12)

# Slot wrappers such as t.__len__: Python 3's generic attribute lookup finds
# them, 2.7's method table does not.
SLOT_WRAPPERS_RESOLVE = PY3


# How many table comparisons cmp(a, b) makes: 2.7's cmp one, Python 3's
# stand-in two (a > b, a < b).
COMPARISONS_IN_CMP = 2 if PY3 else 1


def only_on_2(reason):
    """Skips a test or class on Python 3, whose interpreter lacks `reason`."""
    return unittest.skipIf(PY3, 'Python 2.7 only: ' + reason)


def clear_exception():
    """2.7's sys.exc_clear(): forgets the exception being handled, and what
    it holds; Python 3 forgets it when the handler ends."""
    if hasattr(sys, 'exc_clear'):
        sys.exc_clear()


def refcount(obj):
    """The object's reference count, less the reference of this call."""
    return sys.getrefcount(obj) - 1


def is_dirty(t):
    """Whether the table's dirty mark is set (Clean() answers None)."""
    return t.Clean() is None


def is_clean(t):
    """Whether the table's dirty mark is clear (Clean() answers the table)."""
    return t.Clean() is t


class bag(object):
    """Items without their order: equal to another bag, or to a list or
    tuple, holding equal items equally often, whatever their types (Python 3
    cannot sort items of mixed types) and hashable or not.  Stands where a
    test compared sorted listings."""

    def __init__(self, items):
        self.items = list(items)

    def __eq__(self, other):
        if isinstance(other, (list, tuple)):
            other = bag(other)
        if not isinstance(other, bag):
            return NotImplemented
        rest = list(other.items)
        for x in self.items:
            for i, y in enumerate(rest):
                if x == y:
                    del rest[i]
                    break
            else:
                return False
        return not rest

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    __hash__ = None

    def __repr__(self):
        return 'bag(%r)' % (self.items,)


def contents(t):
    """Order-free view of a table: the bag of its items."""
    return bag(t.items())


def each_case(method, cases):
    """Class decorator: one test per (name, case) of `cases`, named
    'test_' + name, calling self.<method>(*case); a table of cases that
    reports each case as a test of its own."""
    def decorate(cls):
        for name, case in cases:
            def test(self, case=case):
                getattr(self, method)(*case)
            test.__name__ = 'test_' + name
            assert not hasattr(cls, test.__name__), test.__name__
            setattr(cls, test.__name__, test)
        return cls
    return decorate


class RefcountMixin(object):
    """assertRefcountStable(fn, *objs): fn() leaves the counts of objs unchanged."""

    def assertRefcountStable(self, fn, *objs):
        fn()  # warm any caches first
        before = [sys.getrefcount(o) for o in objs]
        fn()
        after = [sys.getrefcount(o) for o in objs]
        self.assertEqual(before, after)


class Obj(object):
    """A plain object with its own reference count (unlike small ints)."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return 'Obj(%r)' % self.name


class Key(object):
    """A key whose hash the test chooses and whose equality and order follow
    its label, so keys can be made to collide, to share a hash while being
    unequal, or to hash to any value the interpreter allows.  2.7 orders two
    Keys by __cmp__, Python 3 by __lt__ and __gt__: both follow the label."""

    def __init__(self, hash_value, label=None):
        self.hash_value = hash_value
        self.label = hash_value if label is None else label

    def __hash__(self):
        return self.hash_value

    def __eq__(self, other):
        return isinstance(other, Key) and self.label == other.label

    def __ne__(self, other):
        return not self == other

    def __cmp__(self, other):
        if not isinstance(other, Key):
            return NotImplemented
        return cmp(self.label, other.label)

    def __lt__(self, other):
        if not isinstance(other, Key):
            return NotImplemented
        return self.label < other.label

    def __gt__(self, other):
        if not isinstance(other, Key):
            return NotImplemented
        return self.label > other.label

    def __repr__(self):
        return 'Key(%r, %r)' % (self.hash_value, self.label)


def main():
    unittest.main()
