"""Shared helpers for the Python suites of ztrel."""
import sys
import unittest

import ztrel

KINDS = (ztrel.ztSet, ztrel.ztDict, ztrel.ztGraph)


def refcount(obj):
    """The object's reference count, less the reference of this call."""
    return sys.getrefcount(obj) - 1


class RefcountMixin(object):
    """assertRefcountStable(fn, *objs): fn() leaves the counts of objs unchanged."""

    def assertRefcountStable(self, fn, *objs):
        fn()  # warm any caches first
        before = [sys.getrefcount(o) for o in objs]
        fn()
        after = [sys.getrefcount(o) for o in objs]
        self.assertEqual(before, after)


class Key(object):
    """A key whose hash the test chooses and whose equality and order follow
    its label, so keys can be made to collide, to share a hash while being
    unequal, or to hash to any value the interpreter allows."""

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

    def __repr__(self):
        return 'Key(%r, %r)' % (self.hash_value, self.label)


def main():
    unittest.main()
