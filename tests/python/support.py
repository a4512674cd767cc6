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


def main():
    unittest.main()
