"""Benchmark harness for ztrel.

Every workload runs twice in the same process: once with ztrel and once with
the Python code it replaces (the built-in set and dict, or plain Python over
dicts of sets).  Each figure is the best of several timeit runs, with the
garbage collector off while timing (timeit turns it off).  The ratio is
ztrel's time over the alternative's: below 1 means ztrel is faster.

Usage: bench.py [--quick] [NAME ...]
  --quick  a fast subset: smaller sizes, fewer repeats;
  NAME     run only the cases whose name contains one of these words.

Slow cases are capped: when a size's time, scaled by the work of the next
size, predicts more than CAP seconds, the larger sizes of that series print
"skipped"; the closure rows have a cap of their own (CLOSURE_CAP).  Where
an interpreter on the machine has igraph, networkx or scipy, the closures
and compositions are also timed there, in a child process, on the same
graph.  The same file runs on Python 2.7 and 3.  Memory is the resident
size that building 10^6 entries (and the large graph's 10^7 pairs) adds,
each in a fresh process.  Nothing here passes or fails.

The same rows run on 2.7 and on Python 3, each against its own host's
builtins, written in that host's idiom (HOST below).
"""
from __future__ import print_function

import gc
import glob
import os
import random
import subprocess
import sys
import timeit
import tempfile
from collections import defaultdict

from ztrel import ztSet, ztDict, ztGraph

# What the alternative code says differently on each host: 2.7's dict has
# has_key, lists from keys(), items() and values() and walks lazily with
# iteritems(); 3's dict answers `in` and gives views (listed here, as
# ztrel's lists are).
if sys.version_info[0] == 2:
    HOST = dict(has_key=("pd.has_key(k)", "dict.has_key"), listed="%s", iteritems="iteritems")
else:
    HOST = dict(has_key=("k in pd", "k in dict"), listed="list(%s)", iteritems="items")
    xrange = range
ITEMS = HOST["iteritems"]


def iteritems(d):
    """The (key, value) pairs of a dict, without a list on 2.7."""
    return getattr(d, ITEMS)()


def listed(expr, label):
    """The alternative code expr and its label, as a list on 3."""
    return HOST["listed"] % expr, HOST["listed"] % label


QUICK = False
# A case whose single run takes longer than this is not run at larger sizes.
CAP = 4.0

# ---------------------------------------------------------------- the data


def random_pairs(n_pairs, n_nodes, seed):
    rnd = random.Random(seed)
    return [(rnd.randrange(n_nodes), rnd.randrange(n_nodes)) for _ in xrange(n_pairs)]


def dict_of_sets(pairs):
    d = defaultdict(set)
    for k, v in pairs:
        d[k].add(v)
    return dict(d)


def base_data(n, zt=True):
    """The tables and lists of the rows measured at size n (the ztrel tables
    only when zt is true)."""
    keys = list(range(n))
    absent = list(range(n, 2 * n))
    strs = ["k%d" % i for i in keys]
    pairs = [(i, i + 1) for i in keys]
    halfkeys = list(range(0, 2 * n, 4))  # half inside keys, half outside
    # A graph of n pairs on n / 2 nodes: about two values per key.
    gpairs = random_pairs(n, max(1, n // 2), 1)
    data = dict(n=n, keys=keys, absent=absent, strs=strs, pairs=pairs, gpairs=gpairs, ps=set(keys),
                pd=dict(pairs), phalf=set(halfkeys), pg=dict_of_sets(gpairs), start=gpairs[0][0])
    if zt:
        data.update(zs=ztSet(keys), zd=ztDict(pairs), zhalf=ztSet(halfkeys), zg=ztGraph(gpairs))
    return data


# ------------------------------------------- the Python code ztrel replaces


def py_compose(left, right):
    """{(a, c) : (a, b) in left, (b, c) in right} over dicts of sets."""
    result = {}
    for a, bs in iteritems(left):
        out = set()
        for b in bs:
            cs = right.get(b)
            if cs:
                out |= cs
        if out:
            result[a] = out
    return result


def py_invert(graph):
    result = defaultdict(set)
    for a, bs in iteritems(graph):
        for b in bs:
            result[b].add(a)
    return result


def py_reachable(graph, start):
    """Breadth-first search: every node reached by one or more pairs."""
    seen = set()
    frontier = [start]
    while frontier:
        found = []
        for x in frontier:
            for y in graph.get(x, ()):
                if y not in seen:
                    seen.add(y)
                    found.append(y)
        frontier = found
    return seen


def py_closure(graph):
    """Transitive closure: a depth-first search from every node."""
    result = {}
    for start in graph:
        seen = set()
        stack = list(graph[start])
        while stack:
            x = stack.pop()
            if x not in seen:
                seen.add(x)
                stack.extend(graph.get(x, ()))
        result[start] = seen
    return result


def pair_count(dos):
    return sum(len(vs) for _, vs in iteritems(dos))


# ------------------------------------------------------------------ timing

DATA = {}


def best_time(stmt, fresh, cap=None):
    """Best seconds per run of stmt.

    The names of DATA are bound as locals before stmt.  A statement that
    changes its table t (fresh given) runs once per copy of a batch that
    `fresh` makes before each repeat, untimed; the batch is sized so that a
    repeat lasts long enough for the clock.  A first run longer than CAP / 2
    is the only one (cap: CAP unless given)."""
    cap = cap or CAP
    bind = "import sys\n_d = sys.modules[%r].DATA\n" % __name__
    bind += "".join("%s = _d[%r]\n" % (k, k) for k in DATA)
    if fresh:
        body = "for t in _copies:\n" + "".join("    %s\n" % l for l in stmt.splitlines())
        timer = lambda batch: timeit.Timer(body, bind + "_copies = [%s for _ in range(%d)]" %
                                           (fresh, batch))
    else:
        timer = lambda batch: timeit.Timer(stmt, bind)
    first = timer(1).timeit(1)
    if first > cap / 2 or (QUICK and first > 0.2):
        return first
    # Enough runs (or copies) per repeat for about 20 ms.
    batch = max(1, int(0.02 / max(first, 1e-7)))
    if fresh:
        runs = timer(batch).repeat(repeats(first), 1)
    else:
        runs = timer(batch).repeat(repeats(first), batch)
    return max(min([first] + [t / batch for t in runs]), 1e-9)


def repeats(first):
    """Repeats after a first run of `first` seconds: fewer for slow runs."""
    if QUICK or first > 0.1:
        return 2
    return 5


class Case(object):
    """One workload: a ztrel statement and the alternative's statement."""

    def __init__(self, name, zt, alt, label, fresh=None, ops=None, check=None):
        self.name, self.zt, self.alt, self.label = name, zt, alt, label
        # For statements that change the table t: the expressions that make
        # a fresh t for the ztrel and the alternative statement.
        self.fresh = fresh or (None, None)
        self.ops = ops  # expression: operations per run, for the per-op column
        self.check = check  # (zt expr, alt expr) that must be equal


NS = (10 ** 4, 10 ** 5, 10 ** 6)

CASES = [
    Case("build set from ints", "ztSet(keys)", "set(keys)", "set(list)", ops="n"),
    Case("build set from strs", "ztSet(strs)", "set(strs)", "set(list)", ops="n"),
    Case("build dict from pairs", "ztDict(pairs)", "dict(pairs)", "dict(list)", ops="n"),
    Case("build graph from pairs", "ztGraph(gpairs)",
         "d = defaultdict(set)\nfor k, v in gpairs: d[k].add(v)", "defaultdict(set), d[k].add(v)",
         ops="n", check=("len(ztGraph(gpairs))", "pair_count(dict_of_sets(gpairs))")),
    Case("t[k] of a dict", "for k in keys: zd[k]", "for k in keys: pd[k]", "d[k]", ops="n"),
    Case("has_key present", "for k in keys: zd.has_key(k)", "for k in keys: " + HOST["has_key"][0],
         HOST["has_key"][1], ops="n"),
    Case("has_key absent", "for k in absent: zd.has_key(k)",
         "for k in absent: " + HOST["has_key"][0], HOST["has_key"][1], ops="n"),
    Case("member of a set", "for k in keys: zs.member(k)", "for k in keys: k in ps", "k in s",
         ops="n"),
    Case("insert set", "t = ztSet()\nfor k in keys: t.add(k)", "t = set()\nfor k in keys: t.add(k)",
         "set.add", ops="n"),
    Case("insert dict", "t = ztDict()\nfor k in keys: t[k] = k",
         "t = {}\nfor k in keys: t[k] = k", "d[k] = v", ops="n"),
    Case("insert graph", "t = ztGraph()\nfor k, v in gpairs: t[k] = v",
         "t = {}\nfor k, v in gpairs: t.setdefault(k, set()).add(v)",
         "d.setdefault(k, set()).add(v)", ops="n"),
    Case("delete set", "for k in keys: del t[k]", "for k in keys: t.remove(k)", "set.remove",
         fresh=("ztSet(zs)", "set(ps)"), ops="n"),
    Case("delete dict", "for k in keys: del t[k]", "for k in keys: del t[k]", "del d[k]",
         fresh=("ztDict(zd)", "dict(pd)"), ops="n"),
    Case("union", "zs + zhalf", "ps | phalf", "set union operator", ops="n",
         check=("len(zs + zhalf)", "len(ps | phalf)")),
    Case("intersection", "zs & zhalf", "ps & phalf", "set intersection operator", ops="n",
         check=("len(zs & zhalf)", "len(ps & phalf)")),
    Case("difference", "zs - zhalf", "ps - phalf", "set difference operator", ops="n",
         check=("len(zs - zhalf)", "len(ps - phalf)")),
    Case("keys() of a dict", "zd.keys()", *listed("pd.keys()", "dict.keys()"), ops="n"),
    Case("items() of a dict", "zd.items()", *listed("pd.items()", "dict.items()"), ops="n"),
    Case("values() of a dict", "zd.values()", *listed("pd.values()", "dict.values()"), ops="n"),
    Case("items() of a set", "zs.items()", "list(ps)", "list(set)", ops="n"),
    Case("items() of a graph", "zg.items()", "[(k, v) for k, vs in pg.%s() for v in vs]" % ITEMS,
         "list comprehension over a dict of sets", ops="n"),
    Case("keys() of a graph", "zg.keys()", *listed("pg.keys()", "dict.keys()"), ops="n"),
    Case("composition", "zg * zg", "py_compose(pg, pg)", "join over dicts of sets", ops="n",
         check=("len(zg * zg)", "pair_count(py_compose(pg, pg))")),
    Case("transposition of a graph", "~zg", "py_invert(pg)", "inverting a dict of sets", ops="n",
         check=("len(~zg)", "pair_count(py_invert(pg))")),
    Case("transposition of a dict", "~zd", "dict((v, k) for k, v in pd.%s())" % ITEMS,
         "dict((v, k) for ...)", ops="n"),
    Case("restrict dict", "zd.restrict(zhalf)",
         "dict((k, v) for k, v in pd.%s() if k in phalf)" % ITEMS, "comprehension", ops="n",
         check=("len(zd.restrict(zhalf))", "len([k for k in pd if k in phalf])")),
    Case("restrict graph", "zg.restrict(zhalf)",
         "dict((k, set(vs)) for k, vs in pg.%s() if k in phalf)" % ITEMS,
         "comprehension, sets copied", ops="n",
         check=("len(zg.restrict(zhalf))", "sum(len(pg[k]) for k in pg if k in phalf)")),
    Case("reachable", "zg.reachable(start)", "py_reachable(pg, start)",
         "Python breadth-first search", ops="n",
         check=("len(zg.reachable(start))", "len(py_reachable(pg, start))")),
]

# ------------------------------------------------------------ scaling rows


def hub_data(d, zt=True):
    """One key with d values."""
    vals = list(range(d))
    more = list(range(d, d + min(d, 1000)))
    gone = vals[:min(d, 1000)]
    hubpairs = [(0, v) for v in vals]
    data = dict(n=d, vals=vals, more=more, gone=gone, hubpairs=hubpairs, ph={0: set(vals)})
    if zt:
        data["zh"] = ztGraph(hubpairs)
    return data


ONE_KEY_SIZES = (10, 10 ** 2, 10 ** 3, 10 ** 4, 10 ** 5)
ONE_KEY = [
    Case("one key: build", "ztGraph(hubpairs)",
         "d = defaultdict(set)\nfor k, v in hubpairs: d[k].add(v)", "a dict holding one set",
         ops="n"),
    Case("one key: member each", "for v in vals: zh.member(0, v)", "for v in vals: v in ph[0]",
         "v in d[k]", ops="n"),
    Case("one key: add", "for v in more: t.add(0, v)", "for v in more: t.setdefault(0, set()).add(v)",
         "d.setdefault(k, set()).add(v)", fresh=("ztGraph(zh)", "{0: set(ph[0])}"),
         ops="len(more)"),
    Case("one key: delete_arc", "for v in gone: t.delete_arc(0, v)", "for v in gone: t[0].remove(v)",
         "d[k].remove(v)", fresh=("ztGraph(zh)", "{0: set(ph[0])}"), ops="len(gone)"),
]


# At 10^6 values only the build and the look-ups: the other two rows time
# 1,000 changes to copies of the key, and the copies would dominate the run.
ONE_KEY_BIG_SIZES = (10 ** 6,)
ONE_KEY_BIG = ONE_KEY[:2]


def hubs_data(size, zt=True):
    n_pairs, n_hubs = size
    pairs = [(i, i % n_hubs) for i in xrange(n_pairs)]
    data = dict(n=n_pairs, hubs=n_hubs, pt=dict_of_sets(pairs))
    if zt:
        data["zt"] = ztGraph(pairs)
    return data


HUB_SIZES = ((25000, 2500), (25000, 250), (25000, 25), (100000, 10))
HUBS = [
    Case("transposition onto hubs", "~zt", "py_invert(pt)", "inverting a dict of sets", ops="n",
         check=("len(~zt)", "pair_count(py_invert(pt))")),
]


# ------------------------------------------------ inputs that once hurt
#
# Graphs whose shape once made the pair index give up or every search walk
# a whole chain: many values under few keys, values whose hashes agree in
# their low 32 bits, text and frozenset values, a path of text nodes, and
# deletions at the front of a key of tuples (whose hashes are not cached).
# Each at two sizes, to show the growth in the pairs made or moved.

def text(s):
    return s.decode("ascii") if isinstance(s, bytes) else s


def shapes_data(n, zt=True):
    small = n < 10 ** 6
    few = [(i % 7, i) for i in xrange(n)]
    wide = n // 8
    colliding = [(1, v) for v in xrange(wide)] + [(2, i << 32) for i in xrange(70)]
    probes = list(xrange(0, wide, max(1, wide // 10000)))[:10000]
    hub = n // 10
    texts = [(0, text("v%d" % i)) for i in xrange(hub)]
    frozen = [(0, frozenset([i])) for i in xrange(hub)]
    hubvals = list(xrange(hub))
    path = 800 if small else 1600
    nodes = [text("n%d" % i) for i in xrange(path)]
    textpath = [(nodes[i], nodes[i + 1]) for i in xrange(path - 1)]
    rows = 5000 if small else 10000
    tuples = [(0, tuple(xrange(i, i + 200))) for i in xrange(rows)]
    data = dict(n=n, few=few, colliding=colliding, probes=probes, texts=texts, frozen=frozen,
                hubvals=hubvals, front=[v for _, v in tuples[:200]], tuples=tuples,
                pc=dict_of_sets(colliding), pp=dict_of_sets(textpath), pt=dict_of_sets(tuples))
    if zt:
        data.update(zc=ztGraph(colliding), zp=ztGraph(textpath), zt=ztGraph(tuples))
    return data


SHAPE_SIZES = (300000, 2 * 10 ** 6)
SHAPES = [
    Case("(i % 7, i) pairs: build", "ztGraph(few)",
         "d = defaultdict(set)\nfor k, v in few: d[k].add(v)", "defaultdict(set), d[k].add(v)",
         ops="n", check=("len(ztGraph(few))", "pair_count(dict_of_sets(few))")),
    Case("(i % 7, i) pairs: add loop", "for k, v in few: t.add(k, v)",
         "for k, v in few: t.setdefault(k, set()).add(v)", "d.setdefault(k, set()).add(v)",
         fresh=("ztGraph()", "{}"), ops="n"),
    Case("member beside 70 values i << 32", "for v in probes: zc.member(1, v)",
         "for v in probes: v in pc[1]", "v in d[k]", ops="len(probes)"),
    Case("a hub of n / 10 text values", "ztGraph(texts)",
         "d = defaultdict(set)\nfor k, v in texts: d[k].add(v)", "defaultdict(set), d[k].add(v)",
         ops="len(texts)"),
    Case("a hub of n / 10 frozensets", "ztGraph(frozen)",
         "d = defaultdict(set)\nfor k, v in frozen: d[k].add(v)", "defaultdict(set), d[k].add(v)",
         ops="len(frozen)"),
    Case("one text pair, then a hub of n / 10", "for v in hubvals: t.add(0, v)",
         "for v in hubvals: t.setdefault(0, set()).add(v)", "d.setdefault(k, set()).add(v)",
         fresh=("ztGraph([(text('k'), text('v'))])", "{text('k'): set([text('v')])}"),
         ops="len(hubvals)"),
    Case("tclosure of a text path (800; 1,600 nodes)", "zp.tclosure()", "py_closure(pp)",
         "a search from every node in Python",
         check=("len(zp.tclosure())", "pair_count(py_closure(pp))")),
    Case("delete_arc of 200 front tuples (of 5,000; 10,000)", "for v in front: t.delete_arc(0, v)",
         "for v in front: t[0].remove(v)", "d[k].remove(v)",
         fresh=("ztGraph(zt)", "{0: set(pt[0])}"), ops="len(front)"),
]


# ------------------------------------------------------- a large graph
#
# A graph of 10^7 int pairs, two values a key and each value under two keys
# (with m = n / 2: k = 104729 (i / 2) mod m, v = 7919 i mod m; both primes
# are prime to m, so no pair repeats and the keys come in scattered order),
# built, probed once for each pair and transposed; its memory per pair is in
# the memory table.  A run longer than BIG_CAP / 2 is the only one.

BIG_SIZES = (10 ** 7,)
BIG_CAP = 20.0


def big_pairs(n):
    m = max(1, n // 2)
    return [((i >> 1) * 104729 % m, i * 7919 % m) for i in xrange(n)]


def big_data(n, zt=True):
    pairs = big_pairs(n)
    data = dict(n=n, pairs=pairs, pt=dict_of_sets(pairs))
    if zt:
        data["zt"] = ztGraph(pairs)
    return data


BIG = [
    Case("large graph: build", "ztGraph(pairs)",
         "d = defaultdict(set)\nfor k, v in pairs: d[k].add(v)", "defaultdict(set), d[k].add(v)",
         ops="n", check=("len(zt)", "pair_count(pt)")),
    Case("large graph: member each", "for k, v in pairs: zt.member(k, v)",
         "for k, v in pairs: v in pt[k]", "v in d[k]", ops="n"),
    Case("large graph: transposition", "~zt", "py_invert(pt)", "inverting a dict of sets",
         ops="n", check=("len(~zt)", "pair_count(py_invert(pt))")),
]


# ------------------------------------------- closure and composition rows
#
# The closure rows time tclosure beside a search from every node in Python
# and, where an interpreter on the machine has them, igraph's reachability
# from every node and networkx's transitive closure; the composition rows
# time the product beside a join in Python and scipy's sparse boolean matrix
# product.  The other tools run in a child process under the interpreter
# that has them, on the same graph (written to a temporary file), right
# after ztrel and Python have been timed on it.

# The closure's series may take minutes a row: the "before" tables of slow
# code must still show them.
CLOSURE_CAP = 600.0
# A tool whose closure time predicts more than this at the next size (about
# four times the work) is not run at larger sizes.
TOOL_CAP = 120.0


def closure_data(size, zt=True):
    kind, n = size
    if kind == "chain":
        pairs = [(i, i + 1) for i in xrange(n - 1)]
    else:
        pairs = sorted(set(random_pairs(n * 3 // 2, n, n)))
    data = dict(n=n, pairs=pairs, pt=dict_of_sets(pairs))
    if zt:
        data["zt"] = ztGraph(pairs)
    return data


def compose_data(n, zt=True):
    """n pairs over n / 4 nodes."""
    pairs = random_pairs(n, max(1, n // 4), 7)
    data = dict(n=n, pairs=pairs, pt=dict_of_sets(pairs))
    if zt:
        data["zt"] = ztGraph(pairs)
    return data


CHAIN_SIZES = (1000, 4000)
RANDOM_SIZES = (2000, 4000, 8000, 10000)
CLOSURE = [
    Case("tclosure", "zt.tclosure()", "py_closure(pt)", "a search from every node in Python",
         check=("len(zt.tclosure())", "pair_count(py_closure(pt))")),
]
COMPOSE_SIZES = NS
COMPOSE = [
    Case("composition, n / 4 nodes", "zt * zt", "py_compose(pt, pt)", "join over dicts of sets",
         ops="n", check=("len(zt * zt)", "pair_count(py_compose(pt, pt))")),
]

# Run by an interpreter that has the tool: argv is the tool, the graph's
# file (node count, then one pair a line) and a cap in seconds; prints the
# best time of up to three runs, stopping early once one run is slow.
EXTERNAL = r"""
import sys, time
tool, path, cap = sys.argv[1], sys.argv[2], float(sys.argv[3])
with open(path) as f:
    n = int(f.readline())
    edges = [tuple(map(int, line.split())) for line in f]
if tool == "igraph":
    import igraph
    g = igraph.Graph(n=n, edges=edges, directed=True)
    run = lambda: g.neighborhood(None, order=n, mode="out", mindist=1)
elif tool == "networkx":
    import networkx
    g = networkx.DiGraph(edges)
    run = lambda: networkx.transitive_closure(g, reflexive=False)
else:
    import numpy, scipy.sparse
    rows = numpy.array([e[0] for e in edges], dtype=numpy.int64)
    cols = numpy.array([e[1] for e in edges], dtype=numpy.int64)
    a = scipy.sparse.csr_matrix((numpy.ones(len(edges), dtype=bool), (rows, cols)),
                                shape=(n, n))
    run = lambda: a.dot(a)
times = []
for _ in range(3):
    t0 = time.time()
    run()
    times.append(time.time() - t0)
    if times[-1] > cap / 4:
        break
print(min(times))
"""

# The module each tool is imported as.
TOOL_MODULES = {"igraph": "igraph", "networkx": "networkx", "scipy": "scipy.sparse"}


def interpreter_candidates():
    """Every python3 found on PATH and under pyenv's root, each once."""
    found = []
    for d in os.environ.get("PATH", "").split(os.pathsep):
        found += sorted(glob.glob(os.path.join(d, "python3*")))
    try:
        root = subprocess.Popen(["pyenv", "root"], stdout=subprocess.PIPE,
                                stderr=open(os.devnull, "w")).communicate()[0]
        root = root.decode().strip()
        if root:
            found += sorted(glob.glob(os.path.join(root, "versions", "*", "bin", "python3")))
    except OSError:
        pass
    seen, result = set(), []
    for cmd in found:
        if "-config" in cmd or not os.access(cmd, os.X_OK):
            continue
        real = os.path.realpath(cmd)
        if real not in seen:
            seen.add(real)
            result.append(cmd)
    return result


TOOL_INTERPRETERS = {}


def interpreter_with(tool):
    """An interpreter that imports the tool, or None (looked up once)."""
    if tool not in TOOL_INTERPRETERS:
        TOOL_INTERPRETERS[tool] = None
        for cmd in interpreter_candidates():
            try:
                rc = subprocess.call([cmd, "-c", "import " + TOOL_MODULES[tool]],
                                     stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
            except OSError:
                continue
            if rc == 0:
                TOOL_INTERPRETERS[tool] = cmd
                break
    return TOOL_INTERPRETERS[tool]


def external_time(tool, n, pairs, cap):
    """The tool's seconds on the graph, or None when no interpreter has it."""
    cmd = interpreter_with(tool)
    if not cmd:
        return None
    fd, path = tempfile.mkstemp(prefix="ztrel-bench-", suffix=".txt")
    try:
        with os.fdopen(fd, "w") as f:
            f.write("%d\n" % n)
            f.write("".join("%d %d\n" % p for p in pairs))
        progress("%s on the same graph" % tool)
        out = subprocess.Popen([cmd, "-c", EXTERNAL, tool, path, str(cap)],
                               stdout=subprocess.PIPE).communicate()[0]
        return float(out) if out.strip() else None
    finally:
        os.remove(path)


def closure_rows(filters):
    """The closure table: ztrel, the Python search, igraph, networkx."""
    chains = CHAIN_SIZES[:1] if QUICK else CHAIN_SIZES
    randoms = RANDOM_SIZES[:1] if QUICK else RANDOM_SIZES
    label = lambda s: "%s of %d nodes" % s
    tools = ("igraph", "networkx")
    slow_tools = set()

    def others(size):
        # The tools' time grows about as the closure's pairs do (n^2): a
        # tool whose last graph predicts more than the cap is not run again.
        if size is None:
            return ["skipped", ""] * len(tools)
        row = []
        for tool in tools:
            t = None
            if tool not in slow_tools:
                t = external_time(tool, DATA["n"], DATA["pairs"], CLOSURE_CAP)
                if t is not None and t * 4 > TOOL_CAP:
                    slow_tools.add(tool)
            ratio = "%.2f" % (DATA["zt_time"] / t) if t and DATA.get("zt_time") else ""
            row += [fmt_time(t) if t is not None else "-", ratio]
        return row

    rows = []
    for kind, sizes in (("chain", chains), ("random", randoms)):
        rows += run_series(CLOSURE, [(kind, n) for n in sizes], closure_data, label, filters,
                           work=lambda s: s[1] ** 2, cap=CLOSURE_CAP, after=others)
    header = ("case", "graph", "ztrel", "Python search", "ratio", "igraph", "ratio", "networkx",
              "ratio")
    return header, [r[:5] + r[7:] for r in rows]


def compose_rows(filters):
    """The composition table: ztrel, the join in Python, scipy's product."""
    sizes = COMPOSE_SIZES[:1] if QUICK else COMPOSE_SIZES

    def others(size):
        if size is None:
            return ["skipped", ""]
        t = external_time("scipy", max(1, DATA["n"] // 4), DATA["pairs"], CAP)
        ratio = "%.2f" % (DATA["zt_time"] / t) if t and DATA.get("zt_time") else ""
        return [fmt_time(t) if t is not None else "-", ratio]

    rows = run_series(COMPOSE, sizes, compose_data, power, filters, after=others)
    header = ("case", "N", "ztrel", "Python join", "ratio", "ztrel per op", "scipy product",
              "ratio")
    return header, [r[:6] + r[7:] for r in rows]


# ------------------------------------------------------------------ memory

MEMORY = r"""
import sys
from ztrel import ztSet, ztDict, ztGraph
def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * %(page)d
n = %(n)d
def dict_of_sets(ps):
    d = {}
    for k, v in ps:
        d.setdefault(k, set()).add(v)
    return d
%(setup)s
before = resident()
%(build)s
print((resident() - before) / float(n))
"""

# What the memory rows build from, made before the first measurement.
MEMORY_SETUP = """keys = list(range(n))
pairs = [(i, i + 1) for i in keys]
gpairs = [(i // 2, i) for i in keys]"""

# name, ztrel build, the alternative's build (each leaves the table in t).
MEMORY_CASES = [
    ("set of ints", "t = ztSet(keys)", "t = set(keys)", "set(list)"),
    ("set of ints, one add at a time", "t = ztSet()\nfor k in keys: t.add(k)",
     "t = set()\nfor k in keys: t.add(k)", "set.add"),
    ("dict of int pairs", "t = ztDict(pairs)", "t = dict(pairs)", "dict(list)"),
    ("dict, one assignment at a time", "t = ztDict()\nfor k in keys: t[k] = k",
     "t = {}\nfor k in keys: t[k] = k", "d[k] = v"),
    ("graph, two values a key", "t = ztGraph(gpairs)", "t = dict_of_sets(gpairs)",
     "dict of sets"),
]


# The large graph's pairs (as big_pairs makes them), measured at BIG_SIZES.
BIG_MEMORY_SETUP = "m = max(1, n // 2)\npairs = [((i >> 1) * 104729 % m, i * 7919 % m) for i in range(n)]"
BIG_MEMORY_CASES = [
    ("large graph, two values a key", "t = ztGraph(pairs)", "t = dict_of_sets(pairs)",
     "dict of sets"),
]


def bytes_per_entry(build, n, setup=MEMORY_SETUP):
    """Resident bytes per entry that running build adds, in a fresh process
    (after setup, which makes what it builds from)."""
    code = MEMORY % {"page": os.sysconf("SC_PAGE_SIZE"), "n": n, "build": build, "setup": setup}
    out = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE).communicate()[0]
    return float(out)


# ----------------------------------------------------------------- output


def fmt_time(t):
    if t is None:
        return "skipped"
    if t >= 1:
        return "%.2f s" % t
    if t >= 1e-3:
        return "%.2f ms" % (t * 1e3)
    return "%.1f us" % (t * 1e6)


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    print()
    sys.stdout.flush()


STARTED = timeit.default_timer()


def progress(text):
    sys.stderr.write("[%5.1f s] %s\n" % (timeit.default_timer() - STARTED, text))
    sys.stderr.flush()


def wanted(name, filters):
    return not filters or any(f in name for f in filters)


def run_series(cases, sizes, make_data, size_label, filters, work=lambda size: size,
               together=False, cap=None, after=None):
    """Times each case at each size; returns the table rows.  The time of a
    size, scaled by the work of the next size over its own, predicts the
    next size; when that is over CAP, the larger sizes of that case (or of
    its alternative) print 'skipped'.  together: the cases share tables that
    cost as much to make as the slowest case, so one ztrel case predicted
    slow skips the ztrel side of all of them.  cap: CAP unless given.
    after(size), when given, returns more columns for each row of the size,
    with the size's data and the last case's ztrel time (zt_time) in DATA;
    after(None) gives the columns of a size not run."""
    cap = cap or CAP
    cases = [c for c in cases if wanted(c.name, filters)]
    rows = []
    slow = {}
    for index, size in enumerate(sizes):
        growth = (float(work(sizes[index + 1])) / work(size)) if index + 1 < len(sizes) else 1
        if all(slow.get(c.name) and slow.get(c.name + " alt") for c in cases):
            for c in cases:
                rows.append((c.name, size_label(size), "skipped", "skipped", "", "", c.label) +
                            tuple(after(None) if after else ()))
            continue
        DATA.clear()
        DATA.update(globals_for_timing())
        DATA.update(make_data(size, not all(slow.get(c.name) for c in cases)))
        for c in cases:
            progress("%s, %s" % (c.name, size_label(size)))
            zt = alt = None
            if not slow.get(c.name):
                zt = best_time(c.zt, c.fresh[0], cap)
                slow[c.name] = zt * growth > cap
            if not slow.get(c.name + " alt"):
                alt = best_time(c.alt, c.fresh[1], cap)
                slow[c.name + " alt"] = alt * growth > cap
            # Both sides must compute the same thing; checked once, after
            # timing, and only where one more run is cheap.
            if c.check and None not in (zt, alt) and max(zt, alt) < cap:
                got = [eval(e, dict(DATA)) for e in c.check]
                if got[0] != got[1]:
                    raise SystemExit("%s: ztrel gives %r, the alternative %r" %
                                     (c.name, got[0], got[1]))
            per = ""
            if c.ops and zt is not None:
                ops = eval(c.ops, dict(DATA))
                per = "%.0f ns" % (zt / ops * 1e9)
            ratio = "%.2f" % (zt / alt) if zt is not None and alt is not None else ""
            DATA["zt_time"] = zt
            rows.append((c.name, size_label(size), fmt_time(zt), fmt_time(alt), ratio, per,
                         c.label) + tuple(after(size) if after else ()))
        if together and any(slow.get(c.name) for c in cases):
            for c in cases:
                slow[c.name] = True
        DATA.clear()
        gc.collect()
    return rows


def globals_for_timing():
    return dict(ztSet=ztSet, ztDict=ztDict, ztGraph=ztGraph, defaultdict=defaultdict,
                iteritems=iteritems,
                py_compose=py_compose, py_invert=py_invert, py_reachable=py_reachable,
                py_closure=py_closure, pair_count=pair_count, dict_of_sets=dict_of_sets,
                text=text)


def power(n):
    return "10^%d" % (len(str(n)) - 1) if str(n).strip("0") == "1" else str(n)


def main(argv):
    global QUICK, CAP
    filters = [a for a in argv if not a.startswith("--")]
    QUICK = "--quick" in argv
    if QUICK:
        CAP = 1.0
    ns = NS[:1] if QUICK else NS
    print("ztrel bench on Python %d.%d.%d: ztrel time, the alternative's time, "
          "ratio = ztrel / alternative" % sys.version_info[:3])
    print("(best of %s timeit runs, one run where it takes over %g s; gc off;" % (
        "3" if QUICK else "3 to 6", CAP / 2))
    print(" per op = ztrel's time per element or pair of the input)")
    print()
    header = ("case", "N", "ztrel", "alternative", "ratio", "ztrel per op", "alternative code")
    rows = run_series(CASES, ns, base_data, power, filters)
    if rows:
        print_table(header, rows)

    key_sizes = ONE_KEY_SIZES[:3] if QUICK else ONE_KEY_SIZES
    rows = run_series(ONE_KEY, key_sizes, hub_data, lambda d: "%s values" % power(d), filters,
                      together=True)
    if not QUICK:
        rows += run_series(ONE_KEY_BIG, ONE_KEY_BIG_SIZES, hub_data,
                           lambda d: "%s values" % power(d), filters, together=True)
    rows += run_series(HUBS, HUB_SIZES[:2] if QUICK else HUB_SIZES, hubs_data,
                       lambda s: "%d pairs, %d hubs" % s, filters,
                       work=lambda s: s[0] * s[0] // s[1])
    if rows:
        print_table(header, rows)

    rows = run_series(SHAPES, SHAPE_SIZES[:1] if QUICK else SHAPE_SIZES, shapes_data, str,
                      filters)
    if rows:
        print_table(header, rows)

    if not QUICK:
        rows = run_series(BIG, BIG_SIZES, big_data, power, filters, cap=BIG_CAP)
        if rows:
            print_table(header, rows)

    for make_rows in (closure_rows, compose_rows):
        header, rows = make_rows(filters)
        if rows:
            print_table(header, rows)

    if wanted("memory", filters):
        n = 10 ** 5 if QUICK else 10 ** 6
        rows = []
        for name, zexpr, pexpr, label in MEMORY_CASES:
            progress("memory, " + name)
            z, p = bytes_per_entry(zexpr, n), bytes_per_entry(pexpr, n)
            rows.append(("memory: " + name, power(n), "%.1f B" % z, "%.1f B" % p, "%.2f" % (z / p),
                         label))
        if not QUICK:
            for n in BIG_SIZES:
                for name, zexpr, pexpr, label in BIG_MEMORY_CASES:
                    progress("memory, " + name)
                    z = bytes_per_entry(zexpr, n, BIG_MEMORY_SETUP)
                    p = bytes_per_entry(pexpr, n, BIG_MEMORY_SETUP)
                    rows.append(("memory: " + name, power(n), "%.1f B" % z, "%.1f B" % p,
                                 "%.2f" % (z / p), label))
        print_table(("case", "N", "ztrel per entry", "alternative", "ratio", "alternative code"),
                    rows)


if __name__ == "__main__":
    main(sys.argv[1:])
