"""Threads sharing tables.

An operation holds the interpreter lock throughout, except while Python code
it calls runs (a key's __eq__, a finaliser): other threads run then.  What a
thread's operation holds back until it ends (the references its change
removes, the nested tables its release parks) is that thread's own, so no
thread waits on another's change or release.

Events, never sleeps, decide the order here; every wait is bounded, so that
a fault fails the test instead of hanging it.
"""
import threading
import unittest

import support
from ztrel import ztSet, ztDict, ztGraph

WAIT = 10  # seconds: longer than any wait that is answered


class Mortal(support.Key):
    """Equal and hashed by its label; records the label when it is freed."""

    def __init__(self, label, freed):
        support.Key.__init__(self, hash(label), label)
        self.freed = freed

    def __del__(self):
        self.freed.append(self.label)


class Waiting(object):
    """Whose __eq__ or finaliser signals `inside` and waits for `go`."""

    def __init__(self, inside, go):
        self.inside, self.go = inside, go

    def wait(self):
        self.inside.set()
        self.go.wait(WAIT)

    def __hash__(self):
        return 1

    def __eq__(self, other):
        self.wait()
        return False

    def __del__(self):
        self.wait()


def chain(depth, bottom):
    """ztDict([(0, ztDict([(0, ... ztDict([(0, bottom)]) ...)]))], depth tables."""
    t = ztDict([(0, bottom)])
    for _ in range(depth - 1):
        t = ztDict([(0, t)])
    return t


# ---- what the other thread is doing ----------------------------------------------
# Each takes the Waiting object out of its box (so that the thread holds no
# other reference to it) and does something that reaches it.

def inside_a_change(box):
    t = ztDict([(1, 0)])  # 1 shares the hash of the key: the assignment compares them
    t[box.pop()] = 1


def inside_a_release(box):
    holder = ztDict([(0, ztDict([(0, box.pop())]))])
    del holder[0]


def inside_a_deep_release(box):
    holder = ztDict([(0, chain(300, box.pop()))])
    del holder[0]  # its finaliser runs some 50 tables deep in the release


BACKGROUNDS = [
    ('inside a change', inside_a_change),
    ('inside the release of a table', inside_a_release),
    ('inside the release of a deep chain of tables', inside_a_deep_release),
]


class OtherThread(object):
    """While the with block runs, another thread is inside `background`,
    waiting in Python code that the operation called."""

    def __init__(self, background):
        self.background = background

    def __enter__(self):
        inside, self.go = threading.Event(), threading.Event()
        box = [Waiting(inside, self.go)]
        self.thread = threading.Thread(target=self.background, args=(box,))
        self.thread.start()
        if not inside.wait(WAIT):
            raise AssertionError('the other thread never got inside')
        return self

    def __exit__(self, *exc):
        self.go.set()
        self.thread.join(WAIT)
        if self.thread.is_alive():
            raise AssertionError('the other thread did not end')


# ---- what this thread removes: (name, removal(freed), the labels freed) ----------

def dict_delete(freed):
    d = ztDict([(1, Mortal('v', freed))])
    del d[1]


def dict_replace(freed):
    d = ztDict([(1, Mortal('v', freed))])
    d[1] = 0


def set_delete(freed):
    s = ztSet([Mortal('stored', freed)])
    del s[Mortal('stored', [])]  # an equal probe, whose own release is not counted


def graph_delete_arc(freed):
    g = ztGraph([(1, Mortal('v', freed)), (1, 2)])
    g.delete_arc(1, Mortal('v', []))


def graph_delete_key(freed):
    g = ztGraph([(1, Mortal('a', freed)), (1, Mortal('b', freed))])
    del g[1]


def deep_chain(freed):
    pool = ztDict([(1, chain(1000, Mortal('bottom', freed)))])
    del pool[1]


def many(freed):
    d = ztDict([(i, Mortal(i, freed)) for i in range(1000)])
    for i in range(1000):
        del d[i]


REMOVALS = [
    ('del d[k]', dict_delete, ['v']),
    ('d[k] = other value', dict_replace, ['v']),
    ('del s[k]', set_delete, ['stored']),
    ('g.delete_arc(k, v)', graph_delete_arc, ['v']),
    ('del g[k]', graph_delete_key, ['a', 'b']),
    ('the release of a chain of 1000 tables', deep_chain, ['bottom']),
    ('1000 deletions', many, list(range(1000))),
]


class ReleaseInOwnThreadTest(unittest.TestCase):
    """A reference this thread gives up is released as soon as its own
    operation ends, whatever another thread is in the middle of."""

    def test_removed_references_go_at_once(self):
        late = []
        for where, background in BACKGROUNDS:
            for what, removal, labels in REMOVALS:
                freed = []
                with OtherThread(background):
                    removal(freed)
                    at_once = len(freed)
                self.assertEqual(sorted(freed), sorted(labels), '%s, %s' % (what, where))
                if at_once != len(labels):
                    late.append('%s, %s: %d of %d' % (what, where, at_once, len(labels)))
        self.assertEqual(late, [])


if __name__ == '__main__':
    support.main()
