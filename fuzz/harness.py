"""The Python half of the fuzz target (fuzz_ztrel.cpp drives it).

The driver reads the input as records of bytes and calls step() once per
record; after each step it checks every table of the slots with the
engine's own invariant checker, and that a table once hashed still has its
hash and its cells.  end() drops every table the input made, after which the
driver checks that the module's allocations and the reference counts of
persistent() are back where they started.

The pool: SLOTS table slots, and KEYS, keys that collide (equal folded hash)
in many ways.  Part of KEYS is hostile: its __hash__, __eq__, __cmp__ and
__repr__ (and __del__ of the per-input Mortal objects, __len__ and
__getitem__ of the Pair sequences) consult PLAN, which the step's second
byte drives: answer normally, raise, answer inconsistently, or change a
table of the pool (grow, clear, hash, delete from it).  op_failing runs an
operation with one of the module's allocations failing (through the
driver's ztfuzz module).

Models: every slot whose table no hostile code can have touched has a model,
the list of its items (a set's elements, a dict's or graph's (key, value)
pairs); contents are compared as multisets, since listing order is layout.
A step whose operands include a hostile object, or a hostile change of a
table, drops that table's model (None) for the rest of the input.  Where
the result depends on layout (a dict filled from several values of one key)
the model is dropped too.
"""
from __future__ import print_function

import sys

from ztrel import ztSet, ztDict, ztGraph, ztUndump, ztKeyPut

SET_T, DICT_T, GRAPH_T = type(ztSet()), type(ztDict()), type(ztGraph())
TABLE_TYPES = (SET_T, DICT_T, GRAPH_T)
KIND = {SET_T: 0, DICT_T: 1, GRAPH_T: 2}
MAKE = (ztSet, ztDict, ztGraph)
SLOTS = 6

# What one host has and the other lacks: 3 has no three-way comparison and
# no exception to clear.
PY3 = sys.version_info[0] >= 3
if PY3:
    def cmp(a, b):
        return (a > b) - (a < b)
EXC_CLEAR = getattr(sys, 'exc_clear', lambda: None)


class Finding(Exception):
    """A check of the harness failed: the driver aborts the input."""


class Hostile(Exception):
    pass


class HostileBase(BaseException):
    pass


# ---- what hostile code does -------------------------------------------------

class Plan(object):
    """Hostile behaviour for the current step, read from its plan byte."""

    def __init__(self):
        self.byte = 0
        self.count = 0
        self.quiet = True  # hostile code answers normally and changes nothing
        self.depth = 0
        self.failing = False  # an allocation is made to fail in this step

    def next(self):
        """The next action code 0..11, or 0 when quiet or nested."""
        if self.quiet or self.depth:
            return 0
        self.count += 1
        return (self.byte * 7 + self.count * 13 + (self.byte >> 3) * self.count) % 12


PLAN = Plan()
try:
    from ztfuzz import fail_after as FAIL_AFTER
except ImportError:
    FAIL_AFTER = None
T = [None] * SLOTS       # the table slots
M = [None] * SLOTS       # their models (None: not checked)


def taint(i):
    M[i] = None


def act(code):
    """Runs a hostile action; returns normally or raises.  Codes:
    1 Hostile, 2 RuntimeError, 3 HostileBase, 4 MemoryError,
    5-8 change slot table (grow, clear, hash, delete), 9-11 'inconsistent'
    (the caller decides what that means)."""
    if code == 1:
        raise Hostile('hostile')
    if code == 2:
        raise RuntimeError('hostile')
    if code == 3:
        raise HostileBase('hostile')
    if code == 4:
        raise MemoryError('hostile')
    if 5 <= code <= 8:
        j = (PLAN.byte + PLAN.count) % SLOTS
        t = T[j]
        if t is None:
            return
        taint(j)
        PLAN.depth += 1
        try:
            if code == 5:
                for n in range(9):
                    t[1000 + n * 7] = n
            elif code == 6:
                if isinstance(t, SET_T):
                    for k in t.items():
                        del t[k]
                else:
                    for k in t.keys():
                        del t[k]
            elif code == 7:
                hash(t)
            else:
                if len(t):
                    del t[t.choose_key()]
        except Exception:
            pass
        finally:
            PLAN.depth -= 1


class H(object):
    """A hostile key: hash 7 (colliding with 7, 7 + 2**32 and Collide), equal
    only to itself, and every special method consults the plan."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        code = PLAN.next()
        act(code)
        return 7

    def __eq__(self, other):
        code = PLAN.next()
        act(code)
        if code >= 9:
            return code == 10  # inconsistent: equal to anything, or not
        return self is other

    def __ne__(self, other):
        return not self.__eq__(other)

    def __cmp__(self, other):
        code = PLAN.next()
        act(code)
        if code >= 9:
            return code - 10
        return cmp(id(self), id(other))

    if PY3:  # 3 orders through these alone
        def __lt__(self, other):
            return self.__cmp__(other) < 0

        def __gt__(self, other):
            return self.__cmp__(other) > 0

    def __repr__(self):
        act(PLAN.next())
        return 'H(%d)' % self.n


class Volatile(H):
    """A hostile key whose hash changes.  Quiet, it refuses to hash, so the
    invariant checker skips it (it cannot know which answer was stored)."""

    def __hash__(self):
        if PLAN.quiet:
            raise Hostile('volatile')
        code = PLAN.next()
        act(code)
        return (7, 8, 7 + 2 ** 32, -2)[(code + self.n) % 4]


class Mortal(object):
    """A per-input key or value whose finaliser consults the plan."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 7

    def __del__(self):
        try:
            act(PLAN.next())
        except BaseException:
            pass  # an exception in __del__ is only printed; keep it quiet

    def __repr__(self):
        return 'Mortal(%d)' % self.n


class Pair(object):
    """A two-item sequence that is neither tuple nor list, for the pair
    arguments; hostile in __len__ and __getitem__."""

    def __init__(self, k, v):
        self.k, self.v = k, v
        self.lens = 0

    def __len__(self):
        code = PLAN.next()
        act(code)
        self.lens += 1
        if code >= 9:
            return 3 if self.lens == 1 else 2  # a length that changes
        return 2

    def __getitem__(self, i):
        code = PLAN.next()
        act(code)
        if code == 11:
            raise IndexError(i)
        if code == 10:
            return Mortal(i)  # a new object on every read
        if i == 0:
            return self.k
        if i == 1:
            return self.v
        raise IndexError(i)


class OldPair:
    """An old-style two-item sequence: the interpreter looks its
    __getitem__ up on the instance, through __getattr__, on every read."""

    def __init__(self, k, v):
        self.k, self.v = k, v

    def __len__(self):
        act(PLAN.next())
        return 2

    def __getattr__(self, name):
        if name != '__getitem__':
            raise AttributeError(name)
        code = PLAN.next()
        act(code)
        if code >= 9:
            raise AttributeError(name)  # the lookup fails this time
        return lambda i: (self.k, self.v)[i]


class Collide(object):
    """A well-behaved key of hash 7, equal by name."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return isinstance(other, Collide) and self.name == other.name

    def __ne__(self, other):
        return not self == other

    def __repr__(self):
        return 'Collide(%r)' % self.name


class Seq(list):
    """A list subclass as an initializer, whose Python-level protocol is
    hostile (the constructor reads it as a list)."""

    def __len__(self):
        act(PLAN.next())
        return list.__len__(self)

    def __getitem__(self, i):
        act(PLAN.next())
        return list.__getitem__(self, i)


class Tup(tuple):
    """A tuple subclass as an initializer (read as a tuple)."""


def hostile_items(items):
    """The items as an iterable initializer (read into a list), with hostile
    code run before each one."""
    for x in items:
        act(PLAN.next())
        yield x


def build_keys():
    s = ''.join
    plain = [
        7, 7 + 2 ** 32, 8, -1, -2, 2 ** 32 - 1, 1, 1.0, 0,
        s(['a']), s(['b', 'c']), (1, 2), (7,), (), None,
        # Both string families, equal across them ('a', u'a') and not
        # (non-ASCII: their comparison warns), and frozensets of them.
        u'a', u'\xe9', '\xe9', frozenset([1, 'a']), frozenset([u'\xe9', 2]),
        Collide(s(['x'])), Collide(s(['y'])),
    ]
    hostile = [H(0), H(1), Volatile(2), Volatile(3)]
    return plain, hostile


PLAIN, HOSTILE = build_keys()
KEYS = PLAIN + HOSTILE
UNHASHABLE = [[]]
CLASSES = [H, Volatile, Mortal, Pair, OldPair, Collide, Seq, Tup, Hostile, HostileBase]
DEVNULL = open('/dev/null', 'w')


def persistent():
    """The objects whose reference counts must come back after each input."""
    return PLAIN + HOSTILE + UNHASHABLE + CLASSES + list(TABLE_TYPES)


def tables():
    """The slots, for the driver's checks after a step."""
    return list(T)


# ---- models -------------------------------------------------------------------

def folded(x):
    h = hash(x) & 0xFFFFFFFF
    return -2 if h == 0xFFFFFFFF else h


def same(a, b):
    """Keys are the same when the engine takes them for one: equal folded
    hashes, then equality.  (Tables of different kinds can compare equal and
    still hash apart.)"""
    if a is b:
        return True
    try:
        if folded(a) != folded(b):
            return False
    except TypeError:
        pass
    return a == b


def same_value(a, b):
    return a is b or a == b


def same_pair(a, b):
    return same(a[0], b[0]) and same_value(a[1], b[1])


def item_eq(kind):
    return same_pair if kind else same


def find(items, x, eq=same):
    for i, y in enumerate(items):
        if eq(x, y):
            return i
    return -1


def multiset_equal(a, b, eq=same):
    if len(a) != len(b):
        return False
    rest = list(b)
    for x in a:
        i = find(rest, x, eq)
        if i < 0:
            return False
        del rest[i]
    return True


def model_put(kind, items, k, v):
    """What a put (force 1) does to the items of a table of `kind`."""
    if kind == 0:
        if find(items, k) < 0:
            items.append(k)
    elif kind == 1:
        for i, (k2, v2) in enumerate(items):
            if same(k, k2):
                items[i] = (k, v)
                return
        items.append((k, v))
    else:
        if find(items, (k, v), same_pair) < 0:
            items.append((k, v))


def pairs_of(kind, items):
    """A table's items as pairs: a set element e is the pair (e, e)."""
    return [(e, e) for e in items] if kind == 0 else list(items)


def model_from(kind, srckind, items):
    out = []
    for k, v in pairs_of(srckind, items):
        model_put(kind, out, k, v)
    return out


def model_has(kind, items, k, v):
    """tableMatch: a set matches on the key alone; otherwise the pair (v may
    be None for a key-only match)."""
    for x in items:
        if kind == 0:
            if same(x, k):
                return True
        elif same(x[0], k) and (v is NOKEY or same_value(x[1], v)):
            return True
    return False


NOKEY = object()


def keys_of(kind, items):
    if kind == 0:
        return list(items)
    out = []
    for k, v in items:
        if find(out, k) < 0:
            out.append(k)
    return out


def values_of(kind, items, k):
    return [v for k2, v in items if same(k2, k)]


def table_items(t):
    return t.items()


def compare_model(i):
    t, m = T[i], M[i]
    if t is None or m is None:
        return
    got = table_items(t)
    if not multiset_equal(got, m, item_eq(KIND[type(t)])):
        raise Finding('slot %d holds %r, model %r' % (i, got, m))


class Unknown(Exception):
    """The model cannot predict this result (it depends on layout)."""


def model_compose(lk, lm, rk, rm):
    kind = max(lk, rk)
    out, seen = [], []
    right = pairs_of(rk, rm)
    for k, v in pairs_of(lk, lm):
        for v2, w in right:
            if same(v, v2):
                if kind == 1:
                    for k3, w3 in seen:
                        if same(k3, k) and not same_value(w3, w):
                            raise Unknown()
                    seen.append((k, w))
                model_put(kind, out, k, w)
    return out


def model_closure(items):
    out = list(items)
    grew = True
    while grew:
        grew = False
        for a, b in list(out):
            for c, d in list(out):
                if same(b, c) and find(out, (a, d), same_pair) < 0:
                    out.append((a, d))
                    grew = True
    return out


def model_reachable(kind, items, k):
    reached, frontier = [], [k]
    while frontier:
        nxt = []
        for n in frontier:
            for v in values_of(kind, items, n):
                if find(reached, v) < 0:
                    reached.append(v)
                    nxt.append(v)
        frontier = nxt
    return reached


def model_binary(op, lk, lm, rk, rm):
    """The model of `left op right`, or raise Unknown; TypeError cases are
    left to the operation itself (the result is then not stored)."""
    if op in ('+', '|'):
        out = model_from(max(lk, rk), lk, lm)
        for k, v in pairs_of(rk, rm):
            model_put(max(lk, rk), out, k, v)
        return out
    if op in ('&', '-'):
        probe = rm
        keep = []
        for k, v in pairs_of(lk, lm):
            present = model_has(rk, probe, k, v)
            if present == (op == '&'):
                keep.append((k, v))
        kind = min(lk, rk) if op == '&' else lk
        out = []
        for k, v in keep:
            model_put(kind, out, k, v)
        return out
    if op == '*':
        return model_compose(lk, lm, rk, rm)
    raise Unknown()


def nesting(x, limit=3):
    """How deep tables nest in x (0: no table), counted up to limit."""
    if isinstance(x, tuple):
        return max([nesting(y, limit) for y in x] or [0])
    if not isinstance(x, TABLE_TYPES):
        return 0
    if limit == 0:
        return 1
    return 1 + max([nesting(y, limit - 1) for y in x.items()] or [0])


# ---- choosing operands ------------------------------------------------------------

class Step(object):
    def __init__(self, b):
        self.b = b
        self.i = 0
        self.hostile = False

    def byte(self):
        x = self.b[self.i % len(self.b)]
        self.i += 1
        return x

    def slot(self):
        return self.byte() % SLOTS

    def key(self):
        """A key: mostly from KEYS, sometimes a fresh Mortal, an unhashable
        list or a frozen table of the pool."""
        x = self.byte()
        if x < 200:
            k = KEYS[x % len(KEYS)]
            if any(k is h for h in HOSTILE):  # by identity: == would run them
                self.hostile = True
            return k
        if x < 215:
            self.hostile = True
            m = Mortal(x)
            return m
        if x < 225:
            return UNHASHABLE[0]
        j = x % SLOTS
        t = T[j]
        if t is None or nesting(t) > 2:
            return None  # deep nesting makes repr and compare exponential
        try:
            hash(t)  # only a hashed table enters another: no cycles
        except BaseException:
            self.hostile = True
            return 0
        if M[j] is None:
            self.hostile = True
        return t

    def pair_arg(self, k, v):
        """The forms a pair argument takes."""
        f = self.byte() % 5
        if f == 0:
            return (k, v)
        if f == 1:
            return [k, v]
        if f == 2:
            self.hostile = True
            return Pair(k, v)
        if f == 3:
            if self.byte() & 1:
                self.hostile = True
                return OldPair(k, v)
            return (k,)  # not a pair: the parser refuses
        return (k, v, k)

    def items(self, kind):
        n = self.byte() % 6
        out = []
        for _ in range(n):
            if kind == 0:
                out.append(self.key())
            else:
                k = self.key()
                out.append(self.pair_arg(k, self.key()) if self.byte() & 1 else (k, self.key()))
        return out


def check_query(name, got, want, eq=same):
    if PLAN.count:
        return  # hostile code ran: the table may have changed meanwhile
    if isinstance(want, list):
        ok = isinstance(got, list) and multiset_equal(got, want, eq)
    else:
        ok = got is want or got == want
    if not ok:
        raise Finding('%s gave %r, model %r' % (name, got, want))


# ---- the operations --------------------------------------------------------------

def op_construct(s):
    a, kind, form = s.slot(), s.byte() % 3, s.byte() % 7
    make = MAKE[kind]
    model = None
    if form == 0:
        t, model = make(), []
    elif form == 1:
        t, model = make(s.byte() - 128), []
    elif form in (2, 3, 4):
        items = s.items(kind)
        if form == 3:
            items = (tuple if s.byte() & 1 else Tup)(items)
        elif form == 4:
            # A hostile list subclass, or any other iterable: a generator
            # that runs hostile code before each item it gives.
            read = s.byte() & 1
            items = Seq(items) if read == 0 else items
            s.hostile = True
        model = None
        if kind != 0 and any(not (isinstance(p, (tuple, list)) and len(p) == 2) for p in items):
            model = None
        else:
            model = []
            for x in items:
                if kind == 0:
                    model_put(0, model, x, None)
                else:
                    model_put(kind, model, x[0], x[1])
        t = make(hostile_items(items) if form == 4 and read else items)
    elif form == 5:
        items = s.items(kind)
        if len(items) < 2:
            return
        t = make(*items)
        model = None
    else:
        j = s.slot()
        src = T[j]
        if src is None:
            return
        if M[j] is not None:
            model = model_from(kind, KIND[type(src)], M[j])
            if kind == 1 and len(model) != len(M[j]):
                model = None  # a graph key of several values: the last in walk order wins
        else:
            s.hostile = True
        t = make(src)
    put_slot(a, t, None if s.hostile else model)


def put_slot(i, t, model):
    """Puts a table in a slot; the one it replaces is released last, since
    its finalisers may change (and so taint) the new one."""
    old = T[i]
    T[i], M[i] = t, model
    del old


class Skip(Exception):
    """The step's operands do not make an operation (an empty slot)."""


def target(s):
    """The slot an operation works on, its table and the table's kind."""
    a = s.slot()
    if T[a] is None:
        raise Skip()
    return a, T[a], KIND[type(T[a])]


def op_subscript(s):
    a, t, kind = target(s)
    what = s.byte() % 3
    k = s.key()
    m = M[a]
    if what == 0:
        try:
            r = t[k]
        except (KeyError, TypeError):
            r = NOKEY
        if m is not None and M[a] is m and not s.hostile:
            present = model_has(kind, m, k, NOKEY) if kind else find(m, k) >= 0
            if present != (r is not NOKEY):
                raise Finding('subscript %r: %r' % (k, r))
            if kind == 1 and present and not same_value(r, values_of(1, m, k)[0]):
                raise Finding('subscript value %r' % (r,))
            if kind == 2 and present and find(values_of(2, m, k), r, same_value) < 0:
                raise Finding('subscript graph value %r' % (r,))
        return
    if what == 1:
        v = s.key()
        t[k] = v  # may raise: the model is then unchanged
        if m is not None and M[a] is m:
            if s.hostile:
                taint(a)
            else:
                model_put(kind, m, k, v)
        return
    if s.hostile:
        taint(a)
    del t[k]
    if m is not None and M[a] is m and not s.hostile:
        if not model_has(kind, m, k, NOKEY):
            raise Finding('del of an absent key %r succeeded' % (k,))
        if kind == 0:
            del m[find(m, k)]
        else:
            m[:] = [x for x in m if not same(x[0], k)]


def op_member_add(s, add):
    a, t, kind = target(s)
    k = s.key()
    v = s.key() if kind else None
    arg = s.pair_arg(k, v) if kind else k
    if add and s.hostile:
        taint(a)
    if add:
        r = t.add(arg)
        if M[a] is not None and not s.hostile:
            model_put(kind, M[a], k, v)
    else:
        r = t.member(arg)
        if M[a] is not None and not s.hostile:
            check_query('member', r, int(model_has(kind, M[a], k, v)))


def op_delete_arc(s):
    a, t, kind = target(s)
    k, v = s.key(), s.key()
    arg = s.pair_arg(k, v)
    if s.hostile:
        taint(a)
    t.delete_arc(arg)
    if M[a] is not None and not s.hostile:
        i = find(M[a], (k, v), same_pair)
        if i < 0:
            raise Finding('delete_arc of an absent pair succeeded')
        del M[a][i]


def op_query(s):
    a, t, kind = target(s)
    q = s.byte() % 8
    m = M[a]
    if q == 0:
        k = s.key()
        r = t.has_key(k)
        if m is not None and M[a] is m and not s.hostile:
            check_query('has_key', r, int(model_has(kind, m, k, NOKEY)))
    elif q == 1:
        k = s.key()
        r = t.neighbors(k)
        if m is not None and M[a] is m and not s.hostile:
            check_query('neighbors', r, values_of(kind, m, k), same_value)
    elif q == 2:
        r = t.choose_key()
        if m is not None and M[a] is m and find(keys_of(kind, m), r) < 0:
            raise Finding('choose_key gave %r' % (r,))
    elif q == 3:
        j = s.slot()
        u = T[j]
        r = t.subset(u)
        if m is not None and M[a] is m and M[j] is not None and isinstance(u, TABLE_TYPES):
            uk = KIND[type(u)]
            want = all(model_has(uk, M[j], k, v) for k, v in pairs_of(kind, m))
            check_query('subset', r, int(want))
    elif q == 4:
        r = t.items()
        if m is not None and M[a] is m:
            check_query('items', r, m, item_eq(kind))
    elif q == 5:
        r = t.keys()
        if m is not None and M[a] is m:
            check_query('keys', r, keys_of(kind, m))
    elif q == 6:
        r = t.values()
        if m is not None and M[a] is m:
            check_query('values', r, [x[1] for x in m] if kind else list(m), same_value)
    else:
        r = len(t)
        if m is not None and M[a] is m:
            check_query('len', r, len(m))
        bool(t)


def op_mark(s):
    a, t, kind = target(s)
    (t.Clean, t.Soil, t.Wash)[s.byte() % 3]()


def store(s, r, model):
    """Stores an operation's new table in a slot."""
    c = s.slot()
    if PLAN.count:
        model = None  # hostile code ran: the operands may have changed meanwhile
    if isinstance(r, TABLE_TYPES):
        put_slot(c, r, None if s.hostile else model)
    elif r is not None:
        raise Finding('an operation returned %r' % (r,))


def op_relational(s):
    a, t, kind = target(s)
    q = s.byte() % 5
    m = None if M[a] is None or s.hostile else M[a]
    if q == 0:
        r = t.ident()
        store(s, r, None if m is None else [(e, e) for e in m])
    elif q == 1:
        r = t.tclosure()
        store(s, r, None if m is None else model_closure(m))
    elif q == 2:
        k = s.key()
        r = t.reachable(k)
        store(s, r, None if m is None or s.hostile else model_reachable(kind, m, k))
    elif q == 3:
        j = s.slot()
        if M[j] is None:
            s.hostile = True
        store(s, t.remap(T[j]), None)
    else:
        j = s.slot()
        u = T[j]
        if M[j] is None:
            s.hostile = True
        r = t.restrict(u)
        want = None
        if m is not None and M[j] is not None and isinstance(u, TABLE_TYPES):
            uk = keys_of(KIND[type(u)], M[j])
            want = [x for x in m if find(uk, x if kind == 0 else x[0]) >= 0]
        store(s, r, want)


BINARY = ('+', '|', '&', '-', '*')


def op_binary(s):
    a, t, kind = target(s)
    op = BINARY[s.byte() % len(BINARY)]
    j = s.byte() % (SLOTS + 1)
    u = T[j] if j < SLOTS else None
    if M[a] is None or (u is not None and M[j] is None):
        s.hostile = True
    if op == '+':
        r = t + u
    elif op == '|':
        r = t | u
    elif op == '&':
        r = t & u
    elif op == '-':
        r = t - u
    else:
        r = t * u
    model = None
    if not s.hostile:
        try:
            if u is None:
                model = {'&': list(M[a]), '-': []}.get(op)
            else:
                model = model_binary(op, kind, M[a], KIND[type(u)], M[j])
        except Unknown:
            model = None
    store(s, r, model)


def op_invert(s):
    a, t, kind = target(s)
    if M[a] is None:
        s.hostile = True
    r = ~t
    model = None
    if not s.hostile and kind:
        model = []
        for k, v in M[a]:
            model_put(kind, model, v, k)
        if kind == 1 and len(model) != len(M[a]):
            model = None  # repeated values: the last in walk order wins
    store(s, r, model)


def op_object(s):
    a, t, kind = target(s)
    q = s.byte() % 9
    j = s.byte() % (SLOTS + 2)
    u = T[j] if j < SLOTS else (None if j == SLOTS else s.key())
    if q == 0:
        hash(t)
    elif q == 1:
        cmp(t, u)
    elif q == 2:
        t == u
    elif q == 3:
        t < u
    elif q == 4:
        repr(t)
    elif q == 5:
        str(t)
    elif q == 6:
        print(t, file=DEVNULL)
    elif q == 7:
        # the refused operators
        x = s.byte() % 6
        if x == 0:
            t / u
        elif x == 1:
            -t
        elif x == 2:
            int(t)
        elif x == 3:
            t ^ u
        elif x == 4:
            pow(t, u)
        else:
            t << u
    else:
        if M[a] is not None and isinstance(u, TABLE_TYPES) and M[j] is not None:
            if KIND[type(t)] == KIND[type(u)] and multiset_equal(M[a], M[j], item_eq(KIND[type(t)])):
                if cmp(t, u) != 0:
                    raise Finding('equal tables compare unequal')


def dumper(s):
    n = s.byte() % 4
    if n == 3:
        return s.key()  # not a tuple
    return tuple(s.key() for _ in range(n))


def op_records(s):
    a = s.slot()
    t = T[a]  # may be empty: the module functions take other arguments
    q = s.byte() % 5
    if q == 0:
        if t is None:
            return
        t.dump(dumper(s))
    elif q == 1:
        d = dumper(s)
        v = tuple(s.key() for _ in range(s.byte() % 3)) if s.byte() & 1 else s.key()
        store(s, ztUndump(d, v), None)
    elif q == 2:
        b, c = s.slot(), s.slot()
        d = dumper(s)
        taint(b)
        taint(c)
        if isinstance(t, TABLE_TYPES):
            hash(t)  # a filed record is hashed: it can never hold its index
        ztKeyPut(t, d, T[b], s.key(), T[c])
    else:
        if t is None:
            return
        b = s.slot()
        (t.dget if q == 3 else t.dtest)(T[b], dumper(s))


METHODS = ('member', 'add', 'delete_arc', 'has_key', 'choose_key', 'Clean', 'neighbors',
           'dump', 'dget', 'dtest', 'reachable', 'subset', 'items', 'keys', 'values',
           'ident', 'remap', 'restrict', 'tclosure', 'Soil', 'Wash')


def op_any_call(s):
    """Any method or module function with 0 to 3 arguments of any kind."""
    a = s.slot()
    t = T[a]  # may be empty: the module functions need no table
    n = s.byte() % 4
    args = [s.key() if s.byte() & 1 else T[s.slot()] for _ in range(n)]
    for y in args:
        if isinstance(y, TABLE_TYPES):
            if nesting(y) > 2:
                return
            hash(y)  # a table argument may be stored: only a hashed one (no cycles)
    x = s.byte() % (len(METHODS) + 5)
    if x < len(METHODS):
        if t is None:
            return
        name = METHODS[x]
        taint(a)
        for y in args:
            if isinstance(y, TABLE_TYPES):
                for i in range(SLOTS):
                    if T[i] is y:
                        taint(i)
        r = getattr(t, name)(*args)
    else:
        for y in args:
            if isinstance(y, TABLE_TYPES):
                return  # ztKeyPut with tables is op_records' (no cycles)
        r = (ztSet, ztDict, ztGraph, ztUndump, ztKeyPut)[x - len(METHODS)](*args)
    if isinstance(r, TABLE_TYPES):
        store(s, r, None)


def op_failing(s):
    """Another operation, during which one allocation of the module fails.
    Outside the fuzz target (fuzz/replay.py) it runs without the failure."""
    n = s.byte() % 12 + 1
    op = OPS[s.byte() % len(OPS)]
    if op is op_failing or FAIL_AFTER is None:
        return
    PLAN.failing = True
    FAIL_AFTER(n)
    try:
        op(s)
    finally:
        FAIL_AFTER(0)


def op_drop(s):
    put_slot(s.slot(), None, None)


OPS = (op_construct, op_construct, op_subscript, op_subscript, op_subscript,
       lambda s: op_member_add(s, False), lambda s: op_member_add(s, True),
       op_delete_arc, op_query, op_query, op_mark, op_relational, op_binary, op_binary,
       op_invert, op_object, op_object, op_records, op_any_call, op_drop, op_failing)


def step(record):
    """One operation, chosen and parametrised by the bytes of `record`."""
    b = bytearray(record)
    s = Step(b[2:] or bytearray(1))
    PLAN.byte, PLAN.count, PLAN.failing = b[1], 0, False
    PLAN.quiet = False
    try:
        OPS[b[0] % len(OPS)](s)
    except Finding:
        raise
    except Skip:
        pass
    except (SystemError, RuntimeError, MemoryError):
        # The module's internal-fault reports (a walk that yields more than
        # it counted), "table changed during operation" and MemoryError (no
        # allocation is made to fail here) can only come from hostile code.
        if PLAN.count == 0 and not PLAN.failing:
            raise
    except BaseException:
        pass  # hostile code raised, or the operation refused its operands
    finally:
        PLAN.quiet = True
    EXC_CLEAR()
    for i in range(SLOTS):
        compare_model(i)


def end():
    """Drops every table of the input; hostile finalisers may still act."""
    PLAN.quiet = False
    PLAN.byte = 0
    try:
        for i in range(SLOTS):
            T[i] = None
            M[i] = None
    finally:
        PLAN.quiet = True
    EXC_CLEAR()
