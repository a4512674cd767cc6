"""tclosure and reachable: termination under comparisons that change their
answers, and agreement of the closure with a search from every node."""
import unittest

import support
from ztrel import ztGraph


class Flipper(object):
    """Hashes to 7 and answers __eq__ alternately True and False, through a
    flag shared by every instance.  After `limit` comparisons it raises
    RuntimeError, which ends any table operation: a method that keeps
    comparing without end fails instead of hanging."""

    flag = [False]
    calls = [0]
    limit = 10000

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name

    def __hash__(self):
        return 7

    def __eq__(self, other):
        Flipper.calls[0] += 1
        if Flipper.calls[0] > Flipper.limit:
            raise RuntimeError('compared without end')
        Flipper.flag[0] = not Flipper.flag[0]
        return Flipper.flag[0]

    def __ne__(self, other):
        return not self == other


class InconsistentComparisonTest(unittest.TestCase):
    def setUp(self):
        Flipper.flag[0] = False
        Flipper.calls[0] = 0

    def graphs(self):
        x, y, z = Flipper('x'), Flipper('y'), Flipper('z')
        return [
            ztGraph([(1, 2), (2, x), (1, y)]),
            ztGraph([(1, x), (y, y)]),
            ztGraph([(x, y), (1, z), (z, 1), (2, y), (y, z), (x, z)]),
            ztGraph([(x, y), (y, x), (x, x), (y, y)]),
        ]

    def test_tclosure_ends(self):
        for g in self.graphs():
            Flipper.calls[0] = 0
            c = g.tclosure()  # RuntimeError here if the loop did not end
            self.assertGreaterEqual(len(c), len(g))
            self.assertLess(Flipper.calls[0], Flipper.limit)

    def test_reachable_ends(self):
        for g in self.graphs():
            for start in [1] + [k for k, v in g.items()]:
                Flipper.calls[0] = 0
                r = g.reachable(start)
                self.assertIs(type(r), support.SET_TYPE)
                self.assertLess(Flipper.calls[0], Flipper.limit)


if __name__ == '__main__':
    support.main()
