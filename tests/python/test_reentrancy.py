"""Python code run inside an operation that changes the tables being worked on.

Keys and values here run a hook from __hash__, __eq__ (or __cmp__), __del__
or __repr__; the hook grows, thins out or empties a target table (or the
list a table is built from).  Whatever the hook does, an operation must end
normally or with a clean exception, and every table must stay consistent.
"""
from __future__ import print_function

import itertools
import operator
import os
import threading
import unittest

import support
from support import SET_TYPE, DICT_TYPE, GRAPH_TYPE, cmp
from ztrel import ztSet, ztDict, ztGraph, ztUndump, ztKeyPut

TABLE_TYPES = (SET_TYPE, DICT_TYPE, GRAPH_TYPE)
CHANGED = 'table changed during operation'


class Control(object):
    """Which hook fires, on what, how often.  Hooks never nest."""

    def __init__(self):
        self.disarm()

    def disarm(self):
        self.mode = None
        self.action = None
        self.target = None
        self.budget = 0
        self.busy = False
        self.fired = 0
        self.delay = 0
        self.K = None

    def arm(self, mode, action, target, budget, delay, key_class):
        self.mode, self.action, self.target, self.budget = mode, action, target, budget
        self.delay = delay  # calls of the hook that pass before it acts
        self.K = key_class
        self.fired = 0

    def fire(self, mode):
        if mode != self.mode or self.budget <= 0 or self.busy:
            return
        if self.delay > 0:
            self.delay -= 1
            return
        self.budget -= 1
        self.busy = True
        self.fired += 1
        try:
            self.action(self.target)
        except Exception:
            pass  # a change that is refused (hashed table, key gone) is fine
        finally:
            self.busy = False


CTL = Control()


class KeyBase(object):
    """Hashes into one of five classes, so chains collide and compare.
    `live` counts the instances not yet finalised."""
    live = 0

    def __init__(self, n):
        self.n = n
        KeyBase.live += 1

    def __hash__(self):
        CTL.fire('hash')
        return self.n % 5

    def __del__(self):
        KeyBase.live -= 1
        CTL.fire('del')

    def __repr__(self):
        CTL.fire('repr')
        return 'K%d' % self.n


class EqKey(KeyBase):
    __hash__ = KeyBase.__hash__  # Python 3 drops it with a new __eq__

    def __eq__(self, other):
        CTL.fire('eq')
        return isinstance(other, KeyBase) and self.n == other.n

    def __ne__(self, other):
        return not self.__eq__(other)


class CmpKey(KeyBase):
    """Compared through the three-way comparison only on 2.7; Python 3,
    which has none, orders it by __lt__ and __gt__ and tells it equal by
    identity."""

    def __cmp__(self, other):
        CTL.fire('eq')
        if not isinstance(other, KeyBase):
            return -1
        return cmp(self.n, other.n)

    def __lt__(self, other):
        CTL.fire('eq')
        return not isinstance(other, KeyBase) or self.n < other.n

    def __gt__(self, other):
        CTL.fire('eq')
        return isinstance(other, KeyBase) and self.n > other.n


# ---- what the hooks do to their target ----------------------------------------

def keys_of(t):
    items = t.items()
    return items if type(t) is SET_TYPE else [k for k, _ in items]


def grow(target):
    K = CTL.K
    if isinstance(target, list):
        if target and isinstance(target[0], tuple):
            target.extend((K(500 + i), K(i)) for i in range(30))
        else:
            target.extend(K(500 + i) for i in range(30))
        return
    for i in range(40):  # well past the room a small table has
        target[K(1000 + i)] = K(2000 + i)


def thin(target):
    if isinstance(target, list):
        del target[len(target) // 2:]
        return
    ks = keys_of(target)
    for k in ks[::2]:
        try:
            del target[k]
        except KeyError:
            pass


def empty(target):
    if isinstance(target, list):
        del target[:]
        return
    for k in keys_of(target):
        try:
            del target[k]
        except KeyError:
            pass


ACTIONS = (grow, thin, empty)


# ---- fixture -------------------------------------------------------------------

class Fixture(object):
    """t and u: tables of one kind over equal but distinct key objects, so
    every probe of one in the other compares; L: an initializer list.
    Nothing else holds the stored objects, so deletions finalise them."""

    def __init__(self, kind, K):
        self.K = K
        n = 10
        if kind is SET_TYPE:
            self.t = ztSet([K(i) for i in range(n)])
            self.u = ztSet([K(i) for i in range(5, 5 + n)])
            self.L = [K(i) for i in range(n)]
            self.small = ztSet([K(1)])
        else:
            make = ztDict if kind is DICT_TYPE else ztGraph
            pairs = [(K(i), K((i + 1) % n)) for i in range(n)]
            if kind is GRAPH_TYPE:
                pairs += [(K(i), K((3 * i) % n)) for i in range(0, n, 2)]
            self.t = make(pairs)
            upairs = [(K(i), K(i + 1)) for i in range(5, 5 + n)]
            if kind is GRAPH_TYPE:
                upairs += [(K(i), K((3 * i) % n)) for i in range(5, 5 + n, 2)]
            self.u = make(upairs)
            self.L = [(K(i), K(i + 1)) for i in range(n)]
            self.small = ztDict([(K(1), K(0))])
            del pairs, upairs


def devnull_print(t):
    with open(os.devnull, 'w') as f:
        print(t, file=f)


def ctor(kind):
    return {SET_TYPE: ztSet, DICT_TYPE: ztDict, GRAPH_TYPE: ztGraph}[kind]


ALL = TABLE_TYPES
PAIRS = (DICT_TYPE, GRAPH_TYPE)
HOOKS = ('hash', 'eq', 'del')

# (name, kinds, targets, hook modes, operation on a fixture and its kind)
OPERATIONS = [
    # The list is read by index up to its length at the start: a list that
    # a hook shortened ends the construction with IndexError.
    ('init_list', ALL, ('L',), HOOKS, lambda f, k: ctor(k)(f.L), IndexError),
    ('init_table', ALL, ('t',), HOOKS,
     lambda f, k: (ztSet(f.t), ztDict(f.t), ztGraph(f.t))),
    ('assign_many', ALL, ('t',), HOOKS,
     lambda f, k: [operator.setitem(f.t, f.K(100 + i), f.K(i)) for i in range(30)]),
    ('delete_many', ALL, ('t',), HOOKS,
     lambda f, k: [f.t.has_key(f.K(i)) and operator.delitem(f.t, f.K(i)) for i in range(10)]),
    ('subscript', ALL, ('t',), HOOKS, lambda f, k: f.t[f.K(3)]),
    ('subscript_absent', ALL, ('t',), HOOKS, lambda f, k: f.t[f.K(98)]),
    ('assign_replace', ALL, ('t',), HOOKS, lambda f, k: operator.setitem(f.t, f.K(3), f.K(50))),
    ('assign_new', ALL, ('t',), HOOKS, lambda f, k: operator.setitem(f.t, f.K(77), f.K(78))),
    ('delete', ALL, ('t',), HOOKS, lambda f, k: operator.delitem(f.t, f.K(4))),
    ('has_key', ALL, ('t',), HOOKS, lambda f, k: f.t.has_key(f.K(6))),
    ('neighbors', PAIRS, ('t',), HOOKS, lambda f, k: f.t.neighbors(f.K(6))),
    ('member', ALL, ('t',), HOOKS,
     lambda f, k: f.t.member(f.K(2)) if k is SET_TYPE else f.t.member(f.K(2), f.K(3))),
    ('add', ALL, ('t',), HOOKS,
     lambda f, k: f.t.add(f.K(22)) if k is SET_TYPE else f.t.add(f.K(2), f.K(30))),
    ('delete_arc', PAIRS, ('t',), HOOKS, lambda f, k: f.t.delete_arc(f.K(2), f.K(3))),
    ('subset', ALL, ('t', 'u'), HOOKS, lambda f, k: (f.t.subset(f.u), f.u.subset(f.t), f.t.subset(f.t))),
    ('hash', PAIRS, ('t',), HOOKS, lambda f, k: hash(f.t)),
    ('repr', ALL, ('t',), HOOKS + ('repr',), lambda f, k: repr(f.t)),
    ('print', ALL, ('t',), HOOKS + ('repr',), lambda f, k: devnull_print(f.t)),
    ('listing', ALL, ('t',), HOOKS,
     lambda f, k: (f.t.items(), f.t.values(), k is SET_TYPE or f.t.keys())),
    # Ordering tables whose deciding keys have no order (EqKey) raises on 3.
    ('compare', ALL, ('t', 'u'), HOOKS, lambda f, k: (cmp(f.t, f.u), f.t == f.u))
    + support.UNORDERED_KEYS_ORDER_ERRORS,
    ('equality', ALL, ('t', 'u'), HOOKS, lambda f, k: (f.t == f.u, f.t != f.u, f.t == f.t)),
    ('union', ALL, ('t', 'u'), HOOKS, lambda f, k: (f.t + f.u, f.t | f.u)),
    ('intersection', ALL, ('t', 'u'), HOOKS, lambda f, k: (f.t & f.u, f.u & f.t, f.t & f.t)),
    ('difference', ALL, ('t', 'u'), HOOKS, lambda f, k: (f.t - f.u, f.u - f.t, f.t - f.t)),
    ('composition', ALL, ('t', 'u'), HOOKS, lambda f, k: (f.t * f.u, f.u * f.t, f.t * f.t)),
    ('transposition', PAIRS, ('t',), HOOKS, lambda f, k: ~f.t),
    ('ident', (SET_TYPE,), ('t',), HOOKS, lambda f, k: f.t.ident()),
    ('tclosure', (GRAPH_TYPE,), ('t',), HOOKS, lambda f, k: f.t.tclosure()),
    ('reachable', PAIRS, ('t',), HOOKS, lambda f, k: f.t.reachable(f.K(0))),
    ('remap', (DICT_TYPE,), ('t', 'u'), HOOKS, lambda f, k: (f.t.remap(f.u), f.u.remap(f.t), f.t.remap(f.t))),
    ('restrict', ALL, ('t', 'u'), HOOKS,
     lambda f, k: (f.t.restrict(f.u), f.t.restrict(f.small), f.small.restrict(f.t),
                   f.t.restrict(f.t))),
    ('dump', PAIRS, ('t',), HOOKS, lambda f, k: (f.t.dump((f.K(1),)), f.t.dump((f.K(1), f.K(2))))),
    ('keyput', PAIRS, ('t', 'u'), HOOKS,
     lambda f, k: (ztKeyPut(f.t, (f.K(1), f.K(2)), f.u, f.K(90), f.u),
                   ztKeyPut(f.t, (f.K(97),), f.u, f.K(91), f.u))),
    ('dget', PAIRS, ('t', 'u'), HOOKS,
     lambda f, k: (f.u.dget(f.t, (f.K(5),)), f.u.dtest(f.t, (f.K(5), f.K(6))))),
]


def is_table(x):
    return type(x) in TABLE_TYPES


def tables_in(x):
    if is_table(x):
        return [x]
    if isinstance(x, (tuple, list)):
        return [t for item in x for t in tables_in(item)]
    return []


def inconsistency(t):
    """None when t's listing agrees with its length and lookups, else why."""
    items = t.items()
    if len(items) != len(t):
        return 'len %d but %d items' % (len(t), len(items))
    if type(t) is SET_TYPE:
        keys = items
        if len(set(keys)) != len(keys):
            return 'duplicate elements'
        if not all(t.member(k) for k in keys):
            return 'listed element not a member'
    else:
        keys = [k for k, _ in items]
        unique = set(keys) if type(t) is DICT_TYPE else set(items)
        if len(unique) != len(items):
            return 'duplicate keys or pairs'
        if not all(t.member(k, v) for k, v in items):
            return 'listed pair not a member'
    if not all(t.has_key(k) for k in keys):
        return 'listed key not found by has_key'
    return None


def first_inconsistency(tables):
    for t in tables:
        why = inconsistency(t)
        if why:
            return why
    return None


class ChangingTablesTest(unittest.TestCase):
    """Generated below: one test per operation, over kinds, hooks, targets,
    actions and how many times the hook may fire."""

    def run_cases(self, name, kinds, targets, modes, op, allowed):
        problems = []
        fired = 0
        # The two key classes differ only in how they compare.
        hooks = [(EqKey, m) for m in modes] + [(CmpKey, 'eq')]
        cases = itertools.product(hooks, kinds, targets, ACTIONS, ((1, 0), (3, 0), (2, 12)))
        for (K, mode), kind, target, action, (budget, delay) in cases:
            problem, n = self.one_case(K, kind, mode, target, action, budget, delay, op, allowed)
            fired += n
            if problem:
                where = (K.__name__, kind.__name__, mode, target, action.__name__, budget, delay)
                problems.append('%s: %s' % (where, problem))
        self.assertEqual(problems, [], '\n'.join(problems[:20]))
        self.assertTrue(fired > 0, 'no hook ever fired for %s' % name)

    def one_case(self, K, kind, mode, target, action, budget, delay, op, allowed):
        live = KeyBase.live
        f = Fixture(kind, K)
        problem = None
        result = None
        CTL.arm(mode, action, getattr(f, target), budget, delay, K)
        try:
            result = op(f, kind)
        except RuntimeError as e:
            if str(e) != CHANGED:
                problem = 'RuntimeError %s' % e
        except allowed:
            pass  # KeyError: a key the hook removed, or never there
        except Exception as e:
            problem = '%s %s' % (type(e).__name__, e)
        finally:
            fired = CTL.fired
            CTL.disarm()
        try:
            list(iter(()))  # an exception left pending would surface here
        except Exception as e:
            problem = problem or 'stale exception %s %s' % (type(e).__name__, e)
        problem = problem or first_inconsistency([f.t, f.u, f.small] + tables_in(result))
        del f, result
        support.clear_exception()
        if KeyBase.live != live:  # a reference kept (or one lost) somewhere
            problem = problem or '%d key objects outlive the case' % (KeyBase.live - live)
        return problem, fired


def _make_test(entry):
    name, kinds, targets, modes, op = entry[:5]
    allowed = (KeyError,) + tuple(entry[5:])

    def test(self):
        self.run_cases(name, kinds, targets, modes, op, allowed)
    test.__name__ = 'test_' + name
    return test


for _entry in OPERATIONS:
    setattr(ChangingTablesTest, 'test_' + _entry[0], _make_test(_entry))


class DeletedValueFinaliserTest(unittest.TestCase):
    """A value whose last reference goes with its cell, and whose __del__
    changes the very table it was deleted from."""

    class Dying(object):
        def __init__(self, table, change):
            self.table, self.change = table, change

        __hash__ = object.__hash__  # as 2.7 keeps it beside __eq__

        def __eq__(self, other):
            return other == 'dying'

        def __del__(self):
            try:
                self.change(self.table)
            except Exception:
                pass

    def test_deletion_replacement_and_delete_arc(self):
        def insert_many(t):
            for i in range(200, 260):
                t[i] = i

        def delete_one(t):
            del t[t.choose_key()]

        for change in (insert_many, delete_one, empty):
            for how in ('del', 'replace', 'add', 'delete_arc'):
                for make in (ztDict, ztGraph):
                    t = make([(i, i) for i in range(40) if i != 5])
                    t[5] = self.Dying(t, change)  # the table holds the only reference
                    try:
                        if how == 'del':
                            del t[5]
                        elif how == 'replace':
                            t[5] = 'new'
                        elif how == 'add':
                            t.add(5, 'new')
                        else:
                            t.delete_arc(5, 'dying')
                    except RuntimeError as e:
                        self.assertEqual(str(e), CHANGED)
                    where = (change.__name__, how, make)
                    self.assertIsNone(inconsistency(t), where)
                    if make is ztDict or how in ('del', 'delete_arc'):
                        self.assertFalse(any(isinstance(v, self.Dying) for v in t.values()), where)
                        if change is insert_many:  # ran once the table was whole again
                            self.assertTrue(all(t.has_key(i) for i in range(200, 260)), where)
                    t = None  # release it before the next case


class FinaliserOfWhatAChangeRemovesTest(unittest.TestCase):
    """The key or value that a deletion or replacement removes is released
    once the change is over, so its finaliser may hash the table (nothing is
    changing it any more) or change it again."""

    class Removed(object):
        """Equal to `label`, hashing as it does; runs `action` when freed."""

        def __init__(self, label, action):
            self.label, self.action = label, action

        def __hash__(self):
            return hash(self.label)

        def __eq__(self, other):
            return other == self.label

        def __del__(self):
            self.action()

    def cases(self):
        R = self.Removed
        # (kind, what the table holds besides 1 -> 1, the change, what stays)
        return [
            ('set, del', ztSet, lambda t, a: t.add(R(5, a)), lambda t: operator.delitem(t, 5), [1]),
            ('dict, del', ztDict, lambda t, a: t.add(5, R('v', a)), lambda t: operator.delitem(t, 5),
             [(1, 1)]),
            ('dict, value replaced', ztDict, lambda t, a: t.add(5, R('v', a)),
             lambda t: operator.setitem(t, 5, 'new'), [(1, 1), (5, 'new')]),
            ('dict, value replaced by add', ztDict, lambda t, a: t.add(5, R('v', a)),
             lambda t: t.add(5, 'new'), [(1, 1), (5, 'new')]),
            ('dict, key replaced', ztDict, lambda t, a: t.add(R(5, a), 'v'),
             lambda t: operator.setitem(t, 5, 'v'), [(1, 1), (5, 'v')]),
            ('graph, del', ztGraph, lambda t, a: t.add(5, R('v', a)),
             lambda t: operator.delitem(t, 5), [(1, 1)]),
            ('graph, delete_arc', ztGraph, lambda t, a: t.add(5, R('v', a)),
             lambda t: t.delete_arc(5, 'v'), [(1, 1)]),
        ]

    def test_finaliser_hashes_the_table(self):
        for name, kind, fill, change, stays in self.cases():
            t = kind([1] if kind is ztSet else [(1, 1)])
            seen = []

            def hash_it():
                try:
                    seen.append(hash(t))
                except Exception as e:
                    seen.append(e)

            fill(t, hash_it)
            change(t)
            self.assertEqual(seen, [hash(t)], name)
            self.assertEqual(sorted(t.items()), stays, name)
            with self.assertRaises(TypeError):  # the finaliser's hash froze it
                t[7] = 7

    def test_finaliser_changes_the_table(self):
        for name, kind, fill, change, stays in self.cases():
            t = kind([1] if kind is ztSet else [(1, 1)])

            def change_it():
                t[100] = 100
                del t[1]

            fill(t, change_it)
            change(t)
            added = 100 if kind is ztSet else (100, 100)
            expected = sorted([x for x in stays if x not in (1, (1, 1))] + [added])
            self.assertEqual(sorted(t.items()), expected, name)
            self.assertIsNone(inconsistency(t), name)

    def test_another_thread_does_not_release_what_a_change_removes(self):
        # Thread a's deletion ends and releases what it removed; that
        # finaliser waits while thread b, inside a change of `changing` (an
        # __eq__ run by its assignment), deletes from `other` a value whose
        # finaliser hashes `changing`.  That value must go when b's change of
        # `changing` is over, not when a's release is done.
        a_releasing, b_removed, a_done = (threading.Event() for _ in range(3))
        seen = []
        R = self.Removed

        def hash_changing():
            try:
                seen.append(hash(changing))
            except Exception as e:
                seen.append(e)

        class Waiting(object):
            def __hash__(self):
                return 5

            def __eq__(self, other):
                if not b_removed.is_set():
                    del other_table[1]  # the value goes on the list of what b removed
                    b_removed.set()
                    a_done.wait(10)
                return False

        def a_release_waits():
            a_releasing.set()
            b_removed.wait(10)

        changing = ztDict([(R(5, lambda: None), 0)])
        other_table = ztDict([(1, R('v', hash_changing))])
        released_by_a = ztDict([(1, R('v', a_release_waits))])

        def b():
            a_releasing.wait(10)
            changing[Waiting()] = 1

        thread = threading.Thread(target=b)
        thread.start()
        del released_by_a[1]
        a_done.set()
        thread.join()
        self.assertEqual(seen, [hash(changing)])


ITSELF = object()  # the outcome is the comparison's error itself


def after(t, change):
    change(t)
    return len(t)


class ComparisonErrorsTest(unittest.TestCase):
    """An error raised by __eq__: RuntimeError, MemoryError and exceptions
    outside Exception end the operation; any other counts as unequal."""

    class Raiser(object):
        error = None

        def __init__(self, n):
            self.n = n

        def __hash__(self):
            return 7

        def __eq__(self, other):
            if type(self).error is not None:
                raise type(self).error('from __eq__')
            return isinstance(other, type(self)) and self.n == other.n

        def __ne__(self, other):
            return not self.__eq__(other)

    def operations(self):
        R = self.Raiser
        A, B = R(1), R(2)  # equal hashes: every probe of one meets the other
        s, d, g = ztSet([A]), ztDict([(A, 1)]), ztGraph([(A, 1), (A, 2)])
        ix, nb = ztGraph(), ztDict()
        # (operation, its outcome when the comparison counts as unequal:
        # a value, or the exception class it raises)
        return [
            (lambda: s.has_key(B), 0),
            (lambda: s[B], KeyError),
            (lambda: d[B], KeyError),
            (lambda: g.neighbors(B), []),
            (lambda: d.member(B, 1), 0),
            (lambda: len(ztSet([A, B])), 2),
            (lambda: len(ztDict([(A, 1), (B, 1)])), 2),
            (lambda: after(ztSet([A]), lambda t: t.add(B)), 2),
            (lambda: after(ztDict([(A, 1)]), lambda t: operator.setitem(t, B, 2)), 2),
            (lambda: after(ztDict([(A, 1)]), lambda t: t.add(B, 2)), 2),
            (lambda: operator.delitem(ztDict([(A, 1)]), B), KeyError),
            (lambda: ztGraph([(A, 1)]).delete_arc(B, 1), KeyError),
            (lambda: s.subset(ztSet([B])), 0),
            (lambda: ztSet([A]) == ztSet([B]),
             ITSELF if support.EQUALITY_ORDERS_KEYS else False),
            (lambda: len(s + ztSet([B])), 2),
            (lambda: len(s & ztSet([B])), 0),
            (lambda: len(s - ztSet([B])), 1),
            (lambda: len(ztDict([(5, A)]) * ztDict([(B, 6)])), 0),
            (lambda: len(~ztDict([(1, A), (2, B)])), 2),
            (lambda: len(d.restrict(ztSet([B]))), 0),
            (lambda: len(ztSet([B]).restrict(d)), 0),
            # Tables of indexable cells probed in an argument that is not
            # (their results are logged and written at the end), and a start
            # node that is not indexable.
            (lambda: len(ztDict([(7, 1), (8, 2)]).restrict(ztSet([B]))), 0),
            (lambda: len(ztGraph([(7, 1), (7, 2), (8, 3)]).restrict(ztSet([B, 8]))), 1),
            (lambda: len(ztGraph([(7, 1), (1, 7)]).reachable(B)), 0),
            (lambda: len(ztDict([(B, 'x')]).remap(ztDict([(5, A)]))), 0),
            (lambda: len(ztGraph([(1, A), (B, 2)]).reachable(1)), 1),
            (lambda: len(ztGraph([(A, B), (B, A)]).tclosure()), 4),
            (lambda: d.dump((B,)), KeyError),
            (lambda: ztKeyPut(d, (B,), ix, 'p', nb), None),
            (lambda: ztGraph([(B, 'x')]).dget(ztDict([('f', A)]), ('f',)), []),
            (lambda: len(ztUndump((A, B), (1, 2))), 2),
        ]

    def test_fatal_errors_propagate(self):
        for error in (KeyboardInterrupt, RuntimeError, MemoryError, SystemExit):
            for i, (call, _) in enumerate(self.operations()):
                self.Raiser.error = error
                try:
                    self.assertRaises(error, call)
                finally:
                    self.Raiser.error = None
                list(iter(()))  # nothing else was left pending

    def test_other_errors_count_as_unequal(self):
        for error in (TypeError, ValueError, KeyError, ZeroDivisionError):
            for i, (call, expected) in enumerate(self.operations()):
                self.Raiser.error = error
                try:
                    if expected is ITSELF:
                        self.assertRaises(error, call)
                    elif isinstance(expected, type) and issubclass(expected, Exception):
                        self.assertRaises(expected, call)
                    else:
                        self.assertEqual(call(), expected, (error, i))
                    list(iter(()))  # the comparison's error was cleared
                finally:
                    self.Raiser.error = None



class HashedWhileChangingTest(unittest.TestCase):
    """Python code run by an assignment, add or deletion may try to hash the
    table being changed; that would freeze contents that are still changing,
    so it fails, and the change fails with it, leaving the table mutable."""

    class HashesTable(object):
        target = None

        def __hash__(self):
            return 5

        def __eq__(self, other):
            hash(self.target)
            return True

    def check_refused(self, t, change):
        before = sorted(t.items())
        with self.assertRaises(RuntimeError) as cm:
            change()
        self.assertEqual(str(cm.exception), CHANGED)
        self.assertEqual(sorted(t.items()), before)
        t[-1] = -1  # still mutable: it was never hashed
        del t[-1]

    def test_table_as_its_own_key(self):
        for kind in (ztSet, ztDict, ztGraph):
            t = kind()
            self.check_refused(t, lambda: t.add(t) if kind is ztSet else t.add(t, 1))
            self.check_refused(t, lambda: operator.setitem(t, t, 1))
            self.check_refused(t, lambda: operator.delitem(t, t))

    def test_comparison_hashing_the_table(self):
        for kind in (ztSet, ztDict, ztGraph):
            t = kind([(self.HashesTable(), 1)] if kind is not ztSet else [self.HashesTable()])
            self.HashesTable.target = t
            try:
                probe = self.HashesTable()
                self.check_refused(t, lambda: operator.setitem(t, probe, 2))
                self.check_refused(t, lambda: operator.delitem(t, probe))
                if kind is not ztSet:
                    self.check_refused(t, lambda: t.delete_arc(probe, 1))
            finally:
                self.HashesTable.target = None


@unittest.skipUnless(support.COLLECTION_RUNS_IN_LISTING,
                     "from 3.12 no collection can be made to run inside items()")
class CollectionDuringListingTest(unittest.TestCase):
    """Making the pairs of items() can start a garbage collection whose
    finaliser empties the table being listed: the listing then fails
    cleanly instead of pairing freed objects.  The table holds more pairs
    than the interpreter keeps spare 2-tuples, so new ones are allocated
    and a collection comes due while the pairs are made."""

    class Emptier(object):
        def __init__(self, table, keys):
            self.table, self.keys = table, keys

        def __del__(self):
            for k in self.keys:
                del self.table[k]

    def test_finaliser_run_by_a_collection_empties_the_table(self):
        import gc
        keys = ["k%d" % i + "#" * 700 for i in range(3000)]
        for kind in (ztDict, ztGraph):
            d = kind([(k, k + "!") for k in keys])
            old = gc.get_threshold()
            gc.collect()
            cycle = []
            cycle.append(cycle)
            cycle.append(self.Emptier(d, list(keys)))
            try:
                with self.assertRaises(RuntimeError) as cm:
                    del cycle  # garbage now, found by the next collection
                    gc.set_threshold(10)
                    d.items()
            finally:
                gc.set_threshold(*old)
            self.assertEqual(str(cm.exception), CHANGED)
            self.assertEqual((len(d), d.items()), (0, []))


class WalkedTableChangedTest(unittest.TestCase):
    """An operation that walks a table while Python code runs must not go on
    by position in a table that code rebuilt: it either sees every item or
    fails with RuntimeError."""

    class Key(object):
        grow = None  # the table to grow from the next comparison, once

        def __init__(self, n, h):
            self.n, self.h = n, h

        def __hash__(self):
            return self.h

        def __eq__(self, other):
            target, WalkedTableChangedTest.Key.grow = WalkedTableChangedTest.Key.grow, None
            if target is not None:
                for i in range(40):  # enough to replace its group array
                    target.add(WalkedTableChangedTest.Key(1000 + i, 1000 + i))
            return isinstance(other, WalkedTableChangedTest.Key) and other.n == self.n

    def test_copy_while_its_comparisons_grow_the_source(self):
        outcomes = set()
        for spread in range(1, 13):
            t = ztSet()
            orig = [self.Key(i, i % spread) for i in range(12)]
            for k in orig:
                t.add(k)
            self.Key.grow = t
            try:
                c = ztSet(t)
            except RuntimeError as e:
                self.assertEqual(str(e), CHANGED)
                outcomes.add('refused')
                continue
            finally:
                self.Key.grow = None
            outcomes.add('copied')
            self.assertEqual([k for k in orig if not c.has_key(k)], [])
        self.assertIn('refused', outcomes)


class ChangeDuringGrowthTest(unittest.TestCase):
    """A table that grows moves its items without comparing them; Python code
    run by the put's own comparisons may change the table, and whatever it
    added that it was told succeeded is there afterwards."""

    hook = [None]  # the function the next comparison runs, once

    class Key(object):
        def __init__(self, n):
            self.n = n

        def __hash__(self):
            return 0  # one chain: every put compares with every key

        def __eq__(self, other):
            hook, ChangeDuringGrowthTest.hook[0] = ChangeDuringGrowthTest.hook[0], None
            if hook:
                hook()
            return isinstance(other, ChangeDuringGrowthTest.Key) and other.n == self.n

    def test_nested_change_is_never_lost(self):
        K = self.Key
        for when in range(1, 17):
            for nested in ('add', 'del', 'soil'):
                t = ztSet()
                for i in range(8):  # two groups, both full: the next put grows
                    t.add(K(i))
                done = []

                def change():
                    if nested == 'add':
                        t.add(K(100))
                    elif nested == 'del':
                        del t[K(0)]
                    else:
                        t.Soil()
                    done.append(nested)

                countdown = [when]

                def hook():
                    countdown[0] -= 1
                    if countdown[0] > 0:
                        self.hook[0] = hook
                    else:
                        change()

                self.hook[0] = hook
                try:
                    t.add(K(8))
                    self.assertTrue(t.has_key(K(8)))
                except RuntimeError as e:
                    self.assertEqual(str(e), CHANGED)
                self.hook[0] = None
                self.assertTrue(done, when)  # the change ran
                if done == ['add']:
                    self.assertTrue(t.has_key(K(100)), when)
                elif done == ['del']:
                    self.assertFalse(t.has_key(K(0)), when)
                elif done == ['soil']:
                    self.assertIsNone(t.Clean(), when)
                self.assertEqual(first_inconsistency([t]), None)


class InterruptWhileReadingArgumentsTest(unittest.TestCase):
    """An interrupt raised by Python code that reading an argument runs is
    passed on, never replaced by an argument error."""

    def test_interrupt_is_not_turned_into_a_type_error(self):
        class Pair(object):
            n = 2

            def __len__(self):
                return self.n

            def __getitem__(self, i):
                raise KeyboardInterrupt("reading")

        class Five(Pair):
            n = 5

        class Int(object):
            # 2.7 reads a size through __int__, Python 3 through __index__.
            def __int__(self):
                raise KeyboardInterrupt("converting")
            __index__ = __int__

        d = ztDict([(1, 2)])
        for call in (lambda: d.delete_arc(Pair()), lambda: ztUndump(Pair()),
                     lambda: d.dget(Pair()), lambda: d.dtest(Pair()),
                     lambda: ztKeyPut(Five()), lambda: ztSet(Int()),
                     lambda: d.add(Pair()), lambda: d.member(Pair())):
            self.assertRaises(KeyboardInterrupt, call)
        self.assertEqual(d.items(), [(1, 2)])


class ChangingSequenceArgumentTest(unittest.TestCase):
    """A pair (or the five arguments of ztKeyPut) given as a sequence whose
    answers change between reads, or whose item cannot be read: it is read
    once, as the interpreter's parser reads it, and refused with the
    parser's TypeError (the call's own message where it has one).  Its items
    are made afresh at every read and live outside the small-object pools,
    so one released too early is a freed heap block."""

    PAD = '#' * 1000

    class Base(object):
        def __init__(self, n):
            self.n, self.lengths = n, 0

        def __len__(self):
            self.lengths += 1
            return self.n

        def __getitem__(self, i):
            if not 0 <= i < self.n:
                raise IndexError(i)
            return str(i) + ChangingSequenceArgumentTest.PAD

    class LongerAtFirst(Base):
        """Its length is one more the first time it is asked."""

        def __len__(self):
            self.lengths += 1
            return self.n + (self.lengths == 1)

    class SecondUnreadable(Base):
        def __getitem__(self, i):
            if i == 1:
                raise IndexError(i)
            return ChangingSequenceArgumentTest.Base.__getitem__(self, i)

    class LookupFailsOnce:
        """Old-style: the sequence test is a lookup of __getitem__, which
        fails the first time."""

        def __init__(self, n):
            self.n, self.lookups = n, 0

        def __getattr__(self, name):
            if name == '__len__':
                return lambda: self.n
            if name == '__getitem__':
                self.lookups += 1
                if self.lookups > 1:
                    return lambda i: ChangingSequenceArgumentTest.Base(self.n)[i]
            raise AttributeError(name)

    def calls(self, g):
        # (call, form length, the call's own message or None for the parser's)
        return [
            (lambda p: ztDict([p]), 2, None),
            (lambda p: ztGraph([p]), 2, None),
            (g.add, 2, None),
            (g.member, 2, None),
            (g.delete_arc, 2, 'delete_arc requires two arguments'),
            (ztKeyPut, 5, 'KeyPut requires dict, dumper, index, psuedokey, nullbag'),
        ]

    def assertRefusedWithTheParsersError(self, sequences):
        # (the argument's class, the parser's message, its fill for a form length)
        g = ztGraph([(1, 2)])
        for make, parser_message, fill in sequences:
            for call, n, own in self.calls(g):
                arg = make(n)
                with self.assertRaises(TypeError) as cm:
                    call(arg)
                where = (make.__name__, n, own)
                self.assertIs(type(cm.exception), TypeError, where)
                self.assertEqual(str(cm.exception), own or parser_message % fill(n), where)
                if make is not self.LookupFailsOnce:
                    self.assertEqual(arg.lengths, 1, where)
                else:
                    self.assertEqual(arg.lookups, 1, where)
                self.assertEqual(g.items(), [(1, 2)], where)

    def test_refused_with_the_parsers_error(self):
        self.assertRefusedWithTheParsersError([
            (self.LongerAtFirst, 'argument must be sequence of length %d, not %d',
             lambda n: (n, n + 1)),
            (self.SecondUnreadable, 'argument 2 is not retrievable', lambda n: ()),
        ])

    @support.only_on_2('old-style instances')
    def test_old_style_instance_refused_with_the_parsers_error(self):
        self.assertRefusedWithTheParsersError([
            (self.LookupFailsOnce, 'argument must be %d-item sequence, not instance',
             lambda n: n),
        ])

    def test_messages_are_the_parsers_own(self):
        # The stock parser refuses an exact tuple of the wrong length itself.
        g = ztGraph()
        with self.assertRaises(TypeError) as cm:
            g.add((1, 2, 3))
        self.assertEqual(str(cm.exception), 'argument must be sequence of length 2, not 3')
        with self.assertRaises(TypeError) as cm:
            g.add(self.LongerAtFirst(2))
        self.assertEqual(str(cm.exception), 'argument must be sequence of length 2, not 3')

    def test_fatal_errors_of_an_item_pass(self):
        for error in (KeyboardInterrupt, SystemExit, MemoryError, RuntimeError):
            class Raising(self.Base):
                def __getitem__(self, i):
                    raise error('reading')

            g = ztGraph([(1, 2)])
            for call, n, _ in self.calls(g):
                with self.assertRaises(error) as cm:
                    call(Raising(n))
                self.assertEqual(str(cm.exception), 'reading')
            self.assertEqual(g.items(), [(1, 2)])

    def test_readable_sequences_still_work(self):
        g = ztGraph()
        g.add(self.Base(2))
        self.assertEqual(g.items(), [('0' + self.PAD, '1' + self.PAD)])
        self.assertEqual(g.member(self.Base(2)), 1)
        self.assertEqual(len(ztDict([self.Base(2)])), 1)
        g.delete_arc(self.Base(2))
        self.assertEqual(len(g), 0)


class HashedByItsOwnValueTest(unittest.TestCase):
    """A value's __hash__ may hash the table that holds it (and file it
    elsewhere under that hash); the hash it got is the table's hash for good,
    even when the outer hashing would have come out differently."""

    def test_inner_hash_stands(self):
        state = {'inner': False, 'done': False}
        s, t = ztSet(), ztDict()

        class Files(object):
            def __hash__(self):
                if not state['done']:
                    state['done'] = state['inner'] = True
                    s.add(t)
                    state['inner'] = False
                return 1

        class HashableOnlyInside(object):
            def __hash__(self):
                if not state['inner']:
                    raise TypeError("unhashable outside")
                return 2

        t['a'] = Files()
        t['b'] = HashableOnlyInside()
        first = hash(t)
        self.assertEqual(hash(t), first)
        self.assertIs(s.items()[0], t)
        self.assertEqual((s.has_key(t), s.member(t)), (1, 1))

if __name__ == '__main__':
    support.main()
