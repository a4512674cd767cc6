"""A short tour of ztrel: sets, dicts and graphs, and computing with them as relations.

Runs with an installed ztrel, or from the checkout once `make module` has
built the module for this interpreter (`make demo` does both): build/ztrel.so
for 2.7, build-py<version>/ for a Python 3.  The same on both hosts.
"""
from __future__ import print_function

import os
import sys

try:
    import ztrel
except ImportError:
    # Run from the checkout: use the module that `make` builds for this
    # interpreter.
    build = 'build' if sys.version_info[0] == 2 else 'build-py%d.%d.%d' % sys.version_info[:3]
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, build))
    try:
        import ztrel
    except ImportError:
        sys.exit('ztrel is not installed and %s/ is not built: run `make module PYTHON=%s` '
                 'or `%s -m pip install .` first' % (build, sys.executable, sys.executable))
from ztrel import ztSet, ztDict, ztGraph, ztKeyPut, ztUndump


def show(label, value):
    print("%-44s %r" % (label, value))


print("== tables ==")
s = ztSet([3, 1, 2])
d = ztDict([("ann", 31), ("bob", 27)])
g = ztGraph([("ann", "bob"), ("ann", "cy"), ("bob", "cy")])
show("ztSet([3, 1, 2])", s)
show("len of the graph (one entry per pair)", len(g))
show("g.keys() (each key once)", sorted(g.keys()))
show("g.neighbors('ann')", sorted(g.neighbors("ann")))

print()
print("== the mapping protocol ==")
d["cy"] = 45
show("after d['cy'] = 45, d['cy']", d["cy"])
del d["bob"]
show("after del d['bob'], sorted items", sorted(d.items()))
s[7] = None
show("after s[7] = None (a set takes the key)", s[7])
g["cy"] = "ann"
show("after g['cy'] = 'ann', g.values() sorted", sorted(g.values()))

print()
print("== membership and the dirty mark ==")
d2 = ztDict([(1, "a")])
show("d2.member(1, 'a')", d2.member(1, "a"))
d2.add(1, "b")  # replaces the value with an unequal one: the dict is dirty
show("after d2.add(1, 'b'), d2.Clean()", d2.Clean())
d2.Wash()
show("after d2.Wash(), d2.Clean() is d2", d2.Clean() is d2)
show("ztSet([1]).subset(ztSet([1, 2]))", ztSet([1]).subset(ztSet([1, 2])))

print()
print("== relational algebra ==")
parent = ztGraph([("ann", "bob"), ("bob", "cy"), ("bob", "dee")])
show("parent * parent (grandparent)", sorted((parent * parent).items()))
show("~parent (child of)", sorted((~parent).items()))
show("ztSet([1, 2]) + ztSet([2, 3])", ztSet([1, 2]) + ztSet([2, 3]))
show("ztSet([1, 2]) & ztSet([2, 3])", ztSet([1, 2]) & ztSet([2, 3]))
show("ztSet(['bob']) * parent (restricted)", sorted((ztSet(["bob"]) * parent).items()))

frozen = ztSet(["x", "y"])
index = ztDict([(frozen, "a frozen set as a key")])
show("hash(frozen) == hash(ztSet(['y', 'x']))", hash(frozen) == hash(ztSet(["y", "x"])))
show("index[ztSet(['y', 'x'])]", index[ztSet(["y", "x"])])
try:
    frozen[1] = None
except TypeError as e:
    show("a hashed table refuses change", str(e))

print()
print("== a dependency graph ==")
deps = ztGraph([("app", "lib"), ("lib", "core"), ("core", "libc"), ("tool", "core")])
closure = deps.tclosure()
show("everything app needs", sorted(closure.neighbors("app")))
show("deps.reachable('tool')", sorted(deps.reachable("tool").items()))
show("pairs in the closure", len(closure))

print()
print("== records ==")
people = ztGraph()  # index: city -> (id, record)
nobody = ztDict()  # records without a city
for pid, rec in [("p1", [("name", "ann"), ("city", "Oslo")]),
                 ("p2", [("name", "bob"), ("city", "Oslo")]),
                 ("p3", [("name", "cy")])]:
    ztKeyPut(ztDict(rec), ("city",), people, pid, nobody)
probe = ztDict([("city", "Oslo")])
show("filed under Oslo", sorted(pid for pid, rec in people.dget(probe, ("city",))))
show("without a city", nobody.keys())
show("dump of a record as a tuple", ztDict([("a", 1), ("b", 2)]).dump(("a", "b")))
show("ztUndump(('a', 'b'), (1, 2))", sorted(ztUndump(("a", "b"), (1, 2)).items()))
