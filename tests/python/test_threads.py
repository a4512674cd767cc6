"""Threads sharing tables.

An operation holds the interpreter lock throughout, except while Python code
it calls runs (a key's __eq__, a finaliser): other threads run then.  What a
thread's operation holds back until it ends (the references its change
removes, the nested tables its release parks) is that thread's own, so no
thread waits on another's change or release.

The faults are tested with events, never sleeps, deciding the order; every
wait is bounded, so that a fault fails the test instead of hanging it.  The
stress test runs seeded random operations in several threads over shared
tables, with callbacks that let the other threads run in the middle of
every operation, and checks the engine's invariants after each operation and
the accounting of references and allocations at the end.
"""
import copy
import gc
import operator
import pickle
import random
import sys
import threading
import time
import traceback
import unittest

import ztcheck  # before ztrel: it brings the module with the engine's checks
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


# ---- the stress test -------------------------------------------------------------

class Yielding(int):
    """A key that lets the other threads run whenever it is compared.  Its
    hash is the int's own (no Python code), so the engine's check of a table
    holding it runs without letting another thread in."""

    def __eq__(self, other):
        time.sleep(0)
        return int.__eq__(self, other)

    def __ne__(self, other):
        time.sleep(0)
        return int.__ne__(self, other)

    __hash__ = int.__hash__


class Finalised(object):
    """A value that lets the other threads run when it is freed."""

    def __del__(self):
        time.sleep(0)


KINDS = (ztSet, ztDict, ztGraph)
# Keys collide in few chains (Yielding(n) equals n and hashes as n does).
# Each is made here, shared with nothing else, so that its count is the test's.
KEYS = ([Yielding(n) for n in range(8)] + [n + 2 ** 40 for n in range(4)] +
        ['key%d' % n for n in range(4)] + [(Yielding(n), 'pair') for n in range(4)])
VALUES = [object() for _ in range(4)] + [Yielding(n) for n in range(3)] + ['value %d' % 0, 2 ** 50]
# Raised by operations as documented, whatever the other threads do meanwhile.
ALLOWED = (KeyError, TypeError, IndexError)
CHANGED = 'table changed during operation'


class Stress(object):
    """The shared pool of tables and the operations the threads run on it."""

    def __init__(self):
        # Two sets, two dicts, two graphs; a slot keeps its kind.
        self.pool = [kind() for kind in KINDS for _ in range(2)]

    def key(self, rng):
        if rng.random() < 0.05:  # a fresh table as a key (it is frozen)
            return ztSet([rng.choice(KEYS)])
        return rng.choice(KEYS)

    def value(self, rng):
        r = rng.random()
        if r < 0.3:
            return Finalised()
        if r < 0.35:  # a fresh table as a value
            return ztDict([(rng.choice(KEYS), rng.choice(VALUES))])
        return rng.choice(VALUES)

    def operate(self, rng):
        """One random operation on tables of the pool."""
        i = rng.randrange(len(self.pool))
        t, u = self.pool[i], rng.choice(self.pool)
        k, v = self.key(rng), self.value(rng)
        op = rng.randrange(16)
        if op == 0:
            t[k] = v
        elif op == 1:
            t.add(k, v)  # a set stores the pair (k, v) as one element
        elif op == 2:
            del t[k]
        elif op == 3:
            t.delete_arc(k, v)
        elif op == 4:
            t[k]
        elif op == 5:
            (t.member(k, v), t.has_key(k), k in t, t.neighbors(k))
        elif op == 6:
            (t == u, t != u, t < u, t > u)
        elif op == 7:
            if rng.random() < 0.2:
                hash(t)  # freezes t, until a copy replaces it
            else:
                self.pool[i] = copy.copy(t)
        elif op == 8:
            (repr(t), t.items(), list(t), len(t), t.choose_key())
        elif op == 9:
            (t.keys(), t.values())
        elif op == 10:
            rng.choice([operator.or_, operator.and_, operator.sub, operator.mul])(t, u)
        elif op == 11:
            (t.restrict(u), t.subset(u), ~self.pool[rng.randrange(2, 6)])
        elif op == 12:
            g = self.pool[rng.randrange(4, 6)]
            (g.tclosure(), g.reachable(k))
        elif op == 13:
            (self.pool[rng.randrange(2)].ident(), self.pool[rng.randrange(2, 4)].remap(u))
        elif op == 14:
            pickle.loads(pickle.dumps(t, 2))
        else:
            for key in list(t)[:3]:
                del t[key]

    def check(self, idle=False):
        for t in list(self.pool):
            ztcheck.check(t, idle)

    def run(self, seed, steps, failures):
        rng = random.Random(seed)
        for _ in range(steps):
            try:
                self.operate(rng)
            except ALLOWED:
                pass
            except RuntimeError as e:
                if str(e) != CHANGED:
                    failures.append(traceback.format_exc())
                    return
            except Exception:
                failures.append(traceback.format_exc())
                return
            try:
                self.check()
            except AssertionError:
                failures.append(traceback.format_exc())
                return


class StressTest(unittest.TestCase):
    THREADS = 3
    STEPS = 1000

    def test_threads_share_a_pool_of_tables(self):
        # The collector stays off while the threads run: a collection could
        # run a finaliser (which lets another thread run) inside a check.
        gc.collect()
        enabled = gc.isenabled()
        gc.disable()
        try:
            counts = [sys.getrefcount(o) for o in KEYS + VALUES]
            live = ztcheck.live()
            stress = Stress()
            failures = []
            threads = [threading.Thread(target=stress.run, args=(seed, self.STEPS, failures))
                       for seed in range(self.THREADS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            self.assertFalse(any(thread.is_alive() for thread in threads))
            self.assertEqual(failures, [])
            stress.check(idle=True)
            del stress, threads
            gc.collect()
            self.assertEqual(ztcheck.live(), live)
            self.assertEqual([sys.getrefcount(o) for o in KEYS + VALUES], counts)
        finally:
            if enabled:
                gc.enable()


if __name__ == '__main__':
    support.main()
