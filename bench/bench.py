"""Benchmark harness: times the main operations of ztrel against the built-in
containers where one exists.  Prints one line per case: best-of-N seconds per
run and the ratio to the built-in; nothing here passes or fails."""
import sys
import timeit

SETUP = """
from ztrel import ztSet, ztDict, ztGraph
N = %(n)d
keys = range(N)
strs = ['k%%d' %% i for i in keys]
pairs = [(i, i + 1) for i in keys]
zs = ztSet(keys); ps = set(keys)
zd = ztDict(pairs); pd = dict(pairs)
zg = ztGraph(pairs + [(i, i + 2) for i in keys])
chain = ztGraph([(i, i + 1) for i in range(%(chain)d)])
half = ztSet(range(0, N, 2)); phalf = set(range(0, N, 2))
"""

CASES = [
    # name, ztrel statement, built-in statement (or None)
    ("build set of N ints", "ztSet(keys)", "set(keys)"),
    ("build set of N strs", "ztSet(strs)", "set(strs)"),
    ("build dict of N pairs", "ztDict(pairs)", "dict(pairs)"),
    ("N lookups in a set", "for k in keys: zs.has_key(k)", "for k in keys: k in ps"),
    ("N subscripts of a dict", "for k in keys: zd[k]", "for k in keys: pd[k]"),
    ("N adds then N deletes", "t = ztSet()\nfor k in keys: t[k] = 1\nfor k in keys: del t[k]",
     "t = set()\nfor k in keys: t.add(k)\nfor k in keys: t.remove(k)"),
    ("union of two sets", "zs + half", "ps | phalf"),
    ("intersection of two sets", "zs & half", "ps & phalf"),
    ("difference of two sets", "zs - half", "ps - phalf"),
    ("compose graph with itself", "zg * zg", None),
    ("transpose a graph", "~zg", None),
    ("items of a graph", "zg.items()", None),
    ("hash of a fresh dict", "hash(ztDict(zd))", None),
    ("closure of a chain", "chain.tclosure()", None),
    ("reachable along a chain", "chain.reachable(0)", None),
]


def best(stmt, setup, number, repeat=3):
    return min(timeit.repeat(stmt, setup, number=number, repeat=repeat)) / number


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    setup = SETUP % {"n": n, "chain": 200}
    print "ztrel benchmarks, N = %d (seconds per run, best of 3)" % n
    for name, zstmt, pstmt in CASES:
        number = 1 if "closure" in name else 5
        zt = best(zstmt, setup, number)
        if pstmt:
            py = best(pstmt, setup, number)
            print "%-28s %10.6f   built-in %10.6f   ratio %5.2f" % (name, zt, py, zt / py)
        else:
            print "%-28s %10.6f" % (name, zt)


if __name__ == "__main__":
    main()
