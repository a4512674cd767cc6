// test_closure.cpp: tclosure and reachable against plain forms of their
// loops, built from the engine's primitives.
//
// The methods take shortcuts (tclosure composes the graph with the pairs
// the last pass added only; reachable clears its scratch tables by what it
// put in them), which must make the same puts in the same order as the plain
// loops.  So on every graph the results hold the same key and value objects
// in the same walk order, with the same dirty mark.
#include <string>
#include <utility>
#include <vector>

#include "support.h"
#include "wrapper.h"

namespace {

// Random graphs of every shape the loops meet.  Near objects hash to a
// chosen value and are equal by label, so they collide without being equal;
// i * 2**32 + c folds to the hash of c.
const char *kGraphs =
    "import random\n"
    "class Near(object):\n"
    "    def __init__(self, h, label):\n"
    "        self.h, self.label = h, label\n"
    "    def __hash__(self):\n"
    "        return self.h\n"
    "    def __eq__(self, other):\n"
    "        return isinstance(other, Near) and self.label == other.label\n"
    "    def __ne__(self, other):\n"
    "        return not self == other\n"
    "def closure_nodes(rnd, n):\n"
    "    kind = rnd.randrange(4)\n"
    "    if kind == 0:\n"
    "        return [rnd.randrange(3 * n) for i in range(n)]\n"
    "    if kind == 1:\n"
    "        return ['n%d' % rnd.randrange(3 * n) for i in range(n)]\n"
    "    if kind == 2:\n"
    "        near = [Near(i % 3, i) for i in range(min(n, 8))]\n"
    "        return [i * 2 ** 32 + i % 5 for i in range(n)] + near\n"
    "    pool = [1, 1.0, 2, -1, -2, 2 ** 32 + 1, 'a', 'b', (1, 2), (1, 'a'), None, 7.5]\n"
    "    return pool + [Near(i % 5, -i) for i in range(n // 2)] + ['s%d' % i for i in range(n)]\n"
    "def closure_graph(seed):\n"
    "    rnd = random.Random(seed)\n"
    "    n = rnd.choice([1, 2, 5, 10, 20, 30])\n"
    "    nodes = closure_nodes(rnd, n)\n"
    "    pairs = [(rnd.choice(nodes), rnd.choice(nodes)) for i in range(rnd.randint(0, 3 * n))]\n"
    "    if seed % 5 == 0:\n"
    "        order = list(nodes)\n"
    "        rnd.shuffle(order)\n"
    "        pairs += zip(order, order[1:])\n"
    "        if seed % 10 == 0:\n"
    "            pairs.append((order[-1], order[0]))\n"
    "    if seed % 7 == 0:\n"
    "        pairs += [(x, x) for x in rnd.sample(nodes, min(len(nodes), 3))]\n"
    "    g = ztGraph(pairs)\n"
    "    if seed % 6 == 1:\n"
    "        g.Soil()\n"
    "    if seed % 6 == 2 and pairs:\n"
    "        g.delete_arc(*pairs[0])\n"
    "    return g\n"
    "def indexable_nodes(rnd, n):\n"
    "    kind = rnd.randrange(5)\n"
    "    if kind == 0:\n"
    "        return list(range(n))\n"
    "    if kind == 1:\n"
    "        return ['v%d' % i for i in range(n)]\n"
    "    if kind == 2:\n"
    "        return [i * 2 ** 32 + i % 7 for i in range(n)]\n"
    "    if kind == 3:\n"
    "        return [(i % 3, 'p%d' % (i // 3)) for i in range(n)]\n"
    "    pool = [1, 1.0, True, 2, 2.0, -1, 0, 0.0, False, None, 'a', (1, 2), (1.0, 2), 7.5]\n"
    "    return pool + [rnd.choice([i, float(i), 's%d' % i, (i,)]) for i in range(n)]\n"
    "def indexable_graph(seed):\n"
    "    rnd = random.Random(seed)\n"
    "    n = rnd.choice([1, 3, 10, 40, 100, 160])\n"
    "    nodes = indexable_nodes(rnd, n)\n"
    "    arcs = int(len(nodes) * rnd.choice([0.5, 1.0, 1.5, 2.5]))\n"
    "    pairs = [(rnd.choice(nodes), rnd.choice(nodes)) for i in range(arcs)]\n"
    "    if seed % 4 == 0:\n"
    "        order = list(nodes)\n"
    "        rnd.shuffle(order)\n"
    "        pairs += zip(order, order[1:])\n"
    "    if seed % 8 == 0:\n"
    "        pairs += [(x, x) for x in rnd.sample(nodes, min(len(nodes), 3))]\n"
    "    g = ztGraph(pairs)\n"
    "    if seed % 6 == 1:\n"
    "        g.Soil()\n"
    "    for p in pairs[:seed % 3 * 5]:\n"
    "        try:\n"
    "            g.delete_arc(*p)\n"
    "        except KeyError:\n"
    "            pass\n"
    "    return g\n"
    "def shaped_graph(shape, n):\n"
    "    if shape == 'chain':\n"
    "        pairs = [(i, i + 1) for i in range(n)]\n"
    "    elif shape == 'cycle':\n"
    "        pairs = [(i, (i + 1) % n) for i in range(n)]\n"
    "    elif shape == 'tree':\n"
    "        pairs = [(i, c) for i in range(n) for c in (2 * i + 1, 2 * i + 2)]\n"
    "    elif shape == 'fan':\n"
    "        pairs = [(0, i) for i in range(1, n)] + [(i, i + 1) for i in range(1, n)]\n"
    "    else:\n"
    "        pairs = [('s%d' % i, 's%d' % (i + 1)) for i in range(n)]\n"
    "    return ztGraph(pairs)\n"
    "other_family = u'x' if str is bytes else b'x'\n"
    "def placement_items(seed):\n"
    "    rnd = random.Random(seed)\n"
    "    n = rnd.choice([1, 2, 3, 4, 5, 8, 12, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100,\n"
    "                    127, 128, 129, 255, 256, 257, 511, 512, 513, 1000, 3000])\n"
    "    kind = rnd.randrange(7)\n"
    "    if kind == 0:\n"
    "        return rnd.sample(range(10 * n + 10), n)\n"
    "    if kind == 1:\n"
    "        return ['k%d' % i for i in rnd.sample(range(10 ** 6), n)]\n"
    "    if kind == 2:\n"
    "        return [i * 2 ** 32 + rnd.randrange(4) for i in range(n)]\n"
    "    if kind == 3:\n"
    "        return [(i % 3, 'p%d' % (i // 3)) for i in range(n)]\n"
    "    if kind == 4:\n"
    "        return [rnd.choice([i, i + 0.5, 's%d' % i, (i,), frozenset([i, -i - 1])])\n"
    "                for i in range(n)]\n"
    "    if kind == 5:\n"
    "        return [i * (2 ** 20 + 1) for i in rnd.sample(range(4 * n), n)]\n"
    "    return [i * 2 ** 32 + (i % 2) * 2 ** 31 for i in range(n)]\n"
    "def placement_dict(seed):\n"
    "    rnd = random.Random(seed)\n"
    "    keys = placement_items(seed)\n"
    "    d = ztDict([(k, i) for i, k in enumerate(keys)])\n"
    "    if seed % 3 == 1:\n"
    "        for k in rnd.sample(keys, len(keys) // 3):\n"
    "            del d[k]\n"
    "    if seed % 9 == 4:\n"
    "        d[Near(hash(keys[0]), 'near')] = 0\n"
    "    if seed % 9 == 7:\n"
    "        d[other_family] = 0\n"
    "        d['y'] = 0\n"
    "    return d\n"
    "def placement_operands(seed):\n"
    "    rnd = random.Random(seed)\n"
    "    keys = placement_items(seed)\n"
    "    other = rnd.sample(keys, len(keys) * rnd.randrange(5) // 4) + placement_items(seed + 1)\n"
    "    if seed % 2:\n"
    "        make = lambda ks: ztDict([(k, rnd.randrange(3)) for k in ks])\n"
    "    else:\n"
    "        make = ztSet\n"
    "    a, b = make(keys), make(other)\n"
    "    if seed % 9 == 4:\n"
    "        a.add(Near(hash(keys[0]), 'near')) if seed % 2 == 0 else a.add(Near(1, 'n'), 0)\n"
    "    if seed % 9 == 7:\n"
    "        a.add(other_family) if seed % 2 == 0 else a.add(other_family, 0)\n"
    "    return a, b\n";

class Closure : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        importZtrel();
        if (!pyGlobal("closure_graph"))
            pyEval(kGraphs, nullptr);
    }
};

Ref graph(int seed) {
    Ref fn = pyGlobal("closure_graph");
    return Ref(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
}

// The cells' objects in walk order.
using Cells = std::vector<std::pair<PyObject *, PyObject *>>;
Cells cells(Table *t) {
    Cells out;
    Walker w;
    for (walkerInit(&w, t); w.valid == 1; walkerNext(&w))
        out.emplace_back(w.key, w.value);
    return out;
}

// Composition as written plainly, on the key walker: every (a, c) with
// (a, b) in left and (b, c) in right, not in filter, put in walk order.
long plainCompose(Table *target, Table *left, Table *right, Table *filter) {
    long count = 0;
    Walker w;
    for (walkerInit(&w, left); w.valid == 1; walkerNext(&w)) {
        Walker kw;
        int32_t hb = left->flag == SET_FLAG ? w.hash : -1;
        for (keyWalkerInit(&kw, right, w.value, hb); kw.valid == 1; keyWalkerNext(&kw)) {
            MatchOut m{};
            if (filter && tableMatch(filter, w.key, kw.value, 0, FRESH_SEARCH, w.hash, &m) == 1)
                continue;
            EXPECT_EQ(TableGet1(target, w.key, kw.value, w.hash, 1, nullptr, nullptr), 0);
            ++count;
        }
        EXPECT_EQ(kw.valid, 0);
    }
    return count;
}

// The closure loop as written plainly: every pass composes the graph with
// the whole closure, filtered by the closure, until a pass finds nothing.
Ref plainClosure(PyObject *graphObject) {
    Table *g = tableOf(graphObject);
    Ref closure(newWrapper(g->entries, GRAPH_FLAG));
    Table *r = tableOf(closure.get());
    if (g->dirty)
        r->dirty = 1;
    EXPECT_EQ(tableAugment(r, g), 0);
    Table scratch{};
    EXPECT_TRUE(initTable(&scratch, GRAPH_FLAG, 0));
    while (plainCompose(&scratch, g, r, r) > 0) {
        EXPECT_EQ(tableAugment(r, &scratch), 0);
        clearTable(&scratch);
    }
    discardTable(&scratch);
    return closure;
}

// The whole layout of two tables: the same array, free list and groups in
// the same states and chains, and the same hash and the same key and value
// objects in every used cell (so items(), repr and dump agree).
void expectSameLayout(Table *a, Table *b, int seed) {
    ASSERT_EQ(a->size, b->size) << seed;
    ASSERT_EQ(a->entries, b->entries) << seed;
    ASSERT_EQ(a->freeGroup, b->freeGroup) << seed;
    ASSERT_EQ(a->dirty, b->dirty) << seed;
    for (int32_t g = 0; g < a->groupCount; ++g) {
        ASSERT_EQ(groupState(a, g), groupState(b, g)) << seed << " group " << g;
        ASSERT_EQ(groupLink(a, g), groupLink(b, g)) << seed << " group " << g;
        if (groupState(a, g) != ROOT && groupState(a, g) != OVERFLOW)
            continue;
        for (int j = 0; j < GROUP_SIZE; ++j) {
            CellRef x = tableCell(a, g, j), y = tableCell(b, g, j);
            ASSERT_EQ(*x.hash, *y.hash) << seed << " cell " << g << "." << j;
            if (*x.hash == -1)
                continue;
            ASSERT_EQ(*x.key, *y.key) << seed << " cell " << g << "." << j;
            ASSERT_EQ(*x.value, *y.value) << seed << " cell " << g << "." << j;
        }
    }
}

// The reachable loop as written plainly, with clearTable on both scratch
// sets every pass.
Ref plainReachable(PyObject *graphObject, PyObject *start) {
    Table *t = tableOf(graphObject);
    Ref reached(newWrapper(0, SET_FLAG)), found(newWrapper(0, SET_FLAG)),
        frontier(newWrapper(0, SET_FLAG));
    Table *rt = tableOf(reached.get()), *ft = tableOf(found.get()), *xt = tableOf(frontier.get());
    if (t->dirty)
        rt->dirty = 1;
    EXPECT_EQ(TableGet1(xt, start, nullptr, -1, 1, nullptr, nullptr), 0);
    while (xt->entries > 0) {
        Walker w;
        for (walkerInit(&w, xt); w.valid == 1; walkerNext(&w)) {
            Walker kw;
            for (keyWalkerInit(&kw, t, w.key, w.hash); kw.valid == 1; keyWalkerNext(&kw))
                EXPECT_EQ(TableGet1(ft, kw.value, nullptr, -1, 1, nullptr, nullptr), 0);
        }
        clearTable(xt);
        EXPECT_GE(tableIntersectDiff(xt, ft, rt, 0, 0), 0);
        clearTable(ft);
        EXPECT_EQ(tableAugment(rt, xt), 0);
    }
    return reached;
}

TEST_F(Closure, TclosureMakesThePlainLoopsTable) {
    for (int seed = 0; seed < 300; ++seed) {
        Ref g = graph(seed);
        ASSERT_TRUE(g);
        Ref got(wrapperTclosure(g.get(), nullptr));
        ASSERT_TRUE(got) << seed;
        Ref want = plainClosure(g.get());
        EXPECT_EQ(cells(tableOf(got.get())), cells(tableOf(want.get()))) << "seed " << seed;
        EXPECT_EQ(tableOf(got.get())->dirty, tableOf(want.get())->dirty) << seed;
        EXPECT_TABLE_OK(tableOf(got.get()));
    }
}

// On graphs of indexable nodes (equal nodes of different types among them,
// colliding hashes, holes left by deletions, growths of the closure and of
// its scratch graph), tclosure on node ids leaves the layout the general
// loop leaves; graphs with a cell not indexable go to the general loop.
TEST_F(Closure, TclosureOnIdsLaysOutAsTheGeneralLoop) {
    long fastRuns = 0, generalRuns = 0;
    for (const char *maker : {"indexable_graph", "closure_graph"}) {
        Ref fn = pyGlobal(maker);
        for (int seed = 0; seed < 300; ++seed) {
            Ref g(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
            ASSERT_TRUE(g);
            Table *t = tableOf(g.get());
            const long onIds = tableAllIndexable(t) && t->entries > 0;
            const FastPaths before = fastPaths();
            Ref got(wrapperTclosure(g.get(), nullptr));
            ASSERT_TRUE(got) << maker << " " << seed;
            EXPECT_EQ(fastPaths().closure - before.closure, onIds) << maker << " " << seed;
            EXPECT_EQ(fastPaths().closureFallbacks - before.closureFallbacks, 1 - onIds)
                << maker << " " << seed;
            fastRuns += onIds;
            generalRuns += 1 - onIds;
            fastPaths().enabled = false;
            Ref want(wrapperTclosure(g.get(), nullptr));
            fastPaths().enabled = true;
            ASSERT_TRUE(want) << seed;
            expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
            EXPECT_TABLE_OK(tableOf(got.get()));
        }
    }
    EXPECT_GT(fastRuns, 200);
    EXPECT_GT(generalRuns, 50);
}

// Closures of every length of chain, cycle, tree and fan up to 100 nodes:
// the closure's growths fall at every place in a batch (before its first
// pair, inside it, at its last), batches range from a few pairs beside a
// large scratch graph to ones that fill it, and the layout stays the
// general loop's.
TEST_F(Closure, TclosureOnIdsGrowsAsTheGeneralLoopAtEveryBoundary) {
    Ref fn = pyGlobal("shaped_graph");
    for (const char *shape : {"chain", "cycle", "tree", "fan", "strs"}) {
        for (int n = 1; n <= 100; ++n) {
            Ref g(PyObject_CallFunction(fn.get(), const_cast<char *>("si"), shape, n));
            ASSERT_TRUE(g);
            const long onIds = tableOf(g.get())->entries > 0;
            const FastPaths before = fastPaths();
            Ref got(wrapperTclosure(g.get(), nullptr));
            ASSERT_TRUE(got) << shape << " " << n;
            EXPECT_EQ(fastPaths().closure - before.closure, onIds) << shape << " " << n;
            fastPaths().enabled = false;
            Ref want(wrapperTclosure(g.get(), nullptr));
            fastPaths().enabled = true;
            ASSERT_TRUE(want) << shape << " " << n;
            expectSameLayout(tableOf(got.get()), tableOf(want.get()), n);
            EXPECT_TABLE_OK(tableOf(got.get()));
        }
    }
}

// The operations with a path on node ids or by placement, each with the
// counters of its fast path.
struct FastOperation {
    const char *name;
    PyObject *(*run)(PyObject *g, PyObject *h);
    long FastPaths::*done;
    long FastPaths::*gaveWay;
};
const FastOperation kFastOperations[] = {
    {"tclosure", [](PyObject *g, PyObject *) { return wrapperTclosure(g, nullptr); },
     &FastPaths::closure, &FastPaths::closureFallbacks},
    {"transpose", [](PyObject *g, PyObject *) { return wrapperInvert(g); },
     &FastPaths::transpose, &FastPaths::transposeFallbacks},
    {"restrict", [](PyObject *g, PyObject *h) { return wrapperRestrict(g, h); },
     &FastPaths::restriction, &FastPaths::restrictionFallbacks},
};

// Transposition and restrict on graphs of indexable nodes leave the general
// walk's layout; other graphs take the general walk.
TEST_F(Closure, TransposeAndRestrictLayOutAsTheGeneralWalk) {
    long fastRuns = 0, generalRuns = 0;
    for (const char *maker : {"indexable_graph", "closure_graph"}) {
        Ref fn = pyGlobal(maker);
        for (int seed = 0; seed < 200; ++seed) {
            Ref g(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
            Ref h(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed / 2 * 2));
            ASSERT_TRUE(g && h);
            Table *t = tableOf(g.get()), *u = tableOf(h.get());
            for (const FastOperation &op : {kFastOperations[1], kFastOperations[2]}) {
                const bool restrict = op.run == kFastOperations[2].run;
                // restrict places whatever its argument holds; it walks g
                // while g has at most 4 times the argument's entries.
                if (restrict && t->entries > 4 * static_cast<int64_t>(u->entries))
                    continue;
                const long onIds = tableAllIndexable(t) && (restrict || t->entries > 0);
                const FastPaths before = fastPaths();
                Ref got(op.run(g.get(), h.get()));
                ASSERT_TRUE(got) << op.name << " " << maker << " " << seed;
                EXPECT_EQ(fastPaths().*op.done - before.*op.done, onIds)
                    << op.name << " " << maker << " " << seed;
                EXPECT_EQ(fastPaths().*op.gaveWay - before.*op.gaveWay, 1 - onIds)
                    << op.name << " " << maker << " " << seed;
                fastRuns += onIds;
                generalRuns += 1 - onIds;
                fastPaths().enabled = false;
                Ref want(op.run(g.get(), h.get()));
                fastPaths().enabled = true;
                ASSERT_TRUE(want) << seed;
                expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
                EXPECT_TABLE_OK(tableOf(got.get()));
            }
        }
    }
    EXPECT_GT(fastRuns, 200);
    EXPECT_GT(generalRuns, 50);
}

// Without memory for its arrays, a fast path gives way to the general one,
// which makes the same result; without memory for a fill cursor the
// placements walk the chains; a failure neither can absorb (a growth of
// the result) raises MemoryError.
TEST_F(Closure, WithoutMemoryForTheirArraysFastPathsRunTheGeneralWalk) {
    Ref fn = pyGlobal("indexable_graph");
    for (const FastOperation &op : kFastOperations) {
        for (int seed : {12, 20, 24}) {
            Ref g(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
            ASSERT_TRUE(g && tableAllIndexable(tableOf(g.get())));
            ASSERT_GT(tableOf(g.get())->entries, 0);
            fastPaths().enabled = false;
            Ref want(op.run(g.get(), g.get()));
            fastPaths().enabled = true;
            ASSERT_TRUE(want);
            long gaveWay = 0, failed = 0;
            for (long n = 1;; ++n) {
                ASSERT_LE(n, 1000);
                const std::string where = std::string(op.name) + " " + std::to_string(seed) +
                                          " " + std::to_string(n);
                const long live = ztAllocLive(), fallbacks = fastPaths().*op.gaveWay;
                ztAllocFailAfter(n);
                Ref got(op.run(g.get(), g.get()));
                if (ztAllocFailAfter(0) != 0) {
                    ASSERT_TRUE(got);
                    expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
                    break;
                }
                if (got) {
                    gaveWay += fastPaths().*op.gaveWay - fallbacks;
                    expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
                    EXPECT_TABLE_OK(tableOf(got.get()));
                } else {
                    ++failed;
                    EXPECT_TRUE(raised(PyExc_MemoryError)) << where;
                }
                got = Ref();
                EXPECT_EQ(ztAllocLive(), live) << where;
            }
            // Transposition and restrict have no arrays of their own to give
            // way for.
            if (op.done == &FastPaths::closure) {
                EXPECT_GT(gaveWay, 2) << op.name << " " << seed;
            }
            EXPECT_GT(failed, 0) << op.name << " " << seed;
        }
    }
}

TEST_F(Closure, ReachableMakesThePlainLoopsSet) {
    for (int seed = 0; seed < 300; seed += 3) {
        Ref g = graph(seed);
        ASSERT_TRUE(g);
        Walker w;
        for (walkerInit(&w, tableOf(g.get())); w.valid == 1; walkerNext(&w)) {
            Ref start = Ref::borrow(w.key);
            Ref got(wrapperReachable(g.get(), start.get()));
            ASSERT_TRUE(got) << seed;
            Ref want = plainReachable(g.get(), start.get());
            EXPECT_EQ(cells(tableOf(got.get())), cells(tableOf(want.get()))) << "seed " << seed;
            EXPECT_EQ(tableOf(got.get())->dirty, tableOf(want.get())->dirty) << seed;
            EXPECT_TABLE_OK(tableOf(got.get()));
        }
    }
}

// The values a key walk yields, and how it ends.
struct KeyWalk {
    std::vector<PyObject *> values;
    int end;
    bool operator==(const KeyWalk &o) const { return values == o.values && end == o.end; }
};
template <class Init, class Next>
KeyWalk keyWalk(Init init, Next next, Table *t, PyObject *key, int32_t hash) {
    KeyWalk out;
    Walker w;
    for (init(&w, t, key, hash); w.valid == 1; next(&w))
        out.values.push_back(w.value);
    out.end = w.valid;
    return out;
}

TEST_F(Closure, KeyScanYieldsWhatTheKeyWalkerYields) {
    Ref absent = pyEval(nullptr, "[2 ** 32 + 1, 's-absent', Near(1, 'x'), (1, 2)]");
    ASSERT_TRUE(absent);
    for (int seed = 0; seed < 300; ++seed) {
        Ref g = graph(seed);
        ASSERT_TRUE(g);
        Table *t = tableOf(g.get());
        // The graph's keys and values as a set, to walk a set too.
        Table nodes{};
        ASSERT_TRUE(initTable(&nodes, SET_FLAG, 0));
        Walker w;
        for (walkerInit(&w, t); w.valid == 1; walkerNext(&w)) {
            ASSERT_EQ(TableGet1(&nodes, w.key, nullptr, w.hash, 1, nullptr, nullptr), 0);
            ASSERT_EQ(TableGet1(&nodes, w.value, nullptr, -1, 1, nullptr, nullptr), 0);
        }
        std::vector<PyObject *> probes;
        for (walkerInit(&w, &nodes); w.valid == 1; walkerNext(&w))
            probes.push_back(w.key);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(absent.get()); ++i)
            probes.push_back(PyList_GET_ITEM(absent.get(), i));
        for (Table *walked : {t, &nodes}) {
            for (PyObject *key : probes) {
                EXPECT_EQ(keyWalk(keyScanInit, keyScanNext, walked, key, -1),
                          keyWalk(keyWalkerInit, keyWalkerNext, walked, key, -1))
                    << "seed " << seed;
            }
        }
        discardTable(&nodes);
    }
}

TEST_F(Closure, ComposeMakesThePlainLoopsTable) {
    for (int seed = 0; seed < 300; ++seed) {
        Ref g = graph(seed), h = graph(seed + 1000);
        ASSERT_TRUE(g && h);
        Table *a = tableOf(g.get()), *b = tableOf(h.get());
        for (Table *filter : {static_cast<Table *>(nullptr), a}) {
            Table got{}, want{};
            ASSERT_TRUE(initTable(&got, GRAPH_FLAG, 0) && initTable(&want, GRAPH_FLAG, 0));
            EXPECT_EQ(tableCompose(&got, a, b, filter, 0), plainCompose(&want, a, b, filter));
            EXPECT_EQ(cells(&got), cells(&want)) << "seed " << seed;
            EXPECT_EQ(got.dirty, want.dirty) << seed;
            EXPECT_TABLE_OK(&got);
            discardTable(&got);
            discardTable(&want);
        }
    }
}

// A layout plan written into a fresh set or dict is the layout that puts
// of its items in order leave: sizes from none to many growths, chains
// longer than a group, root groups taken by other chains' overflow.
TEST_F(Closure, PlannedLayoutIsThePutsLayout) {
    Ref fn = pyGlobal("placement_items");
    long grown = 0;
    for (int seed = 0; seed < 400; ++seed) {
        Ref items(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
        ASSERT_TRUE(items);
        const int32_t n = static_cast<int32_t>(PyList_GET_SIZE(items.get()));
        std::vector<int32_t> hashes(n);
        std::vector<PyObject *> keys(n), values(n);
        for (int32_t i = 0; i < n; ++i) {
            keys[i] = PyList_GET_ITEM(items.get(), i);
            values[i] = PyList_GET_ITEM(items.get(), n - 1 - i);
            hashes[i] = objectHash(keys[i]);
        }
        for (int32_t flag : {SET_FLAG, DICT_FLAG}) {
            const int32_t expected = seed % 4 == 0 ? 0 : seed % 4 == 1 ? n / 4 : n;
            Table want{}, got{};
            ASSERT_TRUE(initTable(&want, flag, expected) && initTable(&got, flag, expected));
            for (int32_t i = 0; i < n; ++i)
                ASSERT_EQ(TableGet1(&want, keys[i], flag == SET_FLAG ? nullptr : values[i],
                                    hashes[i], 1, nullptr, nullptr),
                          0);
            LayoutPlan plan;
            ASSERT_EQ(layoutPlan(&plan, hashes.data(), n, tableSizeFor(expected)), 1) << seed;
            ASSERT_EQ(layoutWrite(&got, plan, hashes.data(), keys.data(),
                                  flag == SET_FLAG ? nullptr : values.data()),
                      1)
                << seed;
            grown += got.size != tableSizeFor(expected);
            expectSameLayout(&got, &want, seed);
            EXPECT_TABLE_OK(&got);
            discardTable(&got);
            discardTable(&want);
        }
    }
    EXPECT_GT(grown, 100);
}

// keys() of a dict whose keys are all indexable, of one string family, is
// planned; its list holds the keys the general path's scratch set gives, in
// the same order, after deletions too; a dict with a key of its own
// equality or with both string families takes the general path.
TEST_F(Closure, KeysOfADictArePlannedAsTheScratchSetOrdersThem) {
    Ref fn = pyGlobal("placement_dict");
    long planned = 0, general = 0;
    for (int seed = 0; seed < 400; ++seed) {
        Ref d(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
        ASSERT_TRUE(d);
        const long fast = seed % 9 != 4 && seed % 9 != 7;
        const FastPaths before = fastPaths();
        Ref got(wrapperKeys(d.get(), nullptr));
        ASSERT_TRUE(got) << seed;
        EXPECT_EQ(fastPaths().keys - before.keys, fast) << seed;
        EXPECT_EQ(fastPaths().keysFallbacks - before.keysFallbacks, 1 - fast) << seed;
        planned += fast;
        general += 1 - fast;
        fastPaths().enabled = false;
        Ref want(wrapperKeys(d.get(), nullptr));
        fastPaths().enabled = true;
        ASSERT_TRUE(want);
        ASSERT_EQ(PyList_GET_SIZE(got.get()), PyList_GET_SIZE(want.get())) << seed;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(got.get()); ++i)
            ASSERT_EQ(PyList_GET_ITEM(got.get(), i), PyList_GET_ITEM(want.get(), i))
                << seed << " item " << i;
        EXPECT_TABLE_OK(tableOf(d.get()));
    }
    EXPECT_GT(planned, 250);
    EXPECT_GT(general, 50);
}

// Without memory for its arrays at any one of its allocations, keys() gives
// way to the general path with the same list, and leaves nothing allocated.
TEST_F(Closure, KeysWithoutMemoryForThePlanTakeTheGeneralPath) {
    Ref d = pyEval(nullptr, "ztDict([(i * 7919, i) for i in range(3000)])");
    ASSERT_TRUE(d);
    fastPaths().enabled = false;
    Ref want(wrapperKeys(d.get(), nullptr));
    fastPaths().enabled = true;
    ASSERT_TRUE(want);
    Ref wantRepr(PyObject_Repr(want.get()));
    long gaveWay = 0;
    for (long n = 1;; ++n) {
        const long live = ztAllocLive();
        const FastPaths before = fastPaths();
        ztAllocFailAfter(n);
        Ref got(wrapperKeys(d.get(), nullptr));
        const bool fired = ztAllocFailAfter(0) == 0;
        ASSERT_TRUE(got) << n;
        Ref gotRepr(PyObject_Repr(got.get()));
        EXPECT_EQ(std::string(hostStrText(gotRepr.get())), hostStrText(wantRepr.get())) << n;
        got = Ref();
        EXPECT_EQ(ztAllocLive(), live) << n;
        if (!fired) {
            EXPECT_EQ(fastPaths().keys - before.keys, 1);
            break;  // the plan made fewer than n allocations
        }
        EXPECT_EQ(fastPaths().keysFallbacks - before.keysFallbacks, 1) << n;
        ++gaveWay;
    }
    EXPECT_GT(gaveWay, 3);
}

// Intersection and difference of sets of indexable keys write their result
// by a plan, with the layout of the general fill's puts; a key of its own
// equality, both string families, or dicts take the general fill.
TEST_F(Closure, IntersectionAndDifferenceArePlannedAsTheirPuts) {
    Ref fn = pyGlobal("placement_operands");
    long planned = 0, general = 0;
    // Every result planned, however small, for the length of the test.
    struct PlanAll {
        const long from = fastPaths().fillPlannedFrom;
        PlanAll() { fastPaths().fillPlannedFrom = 1; }
        ~PlanAll() { fastPaths().fillPlannedFrom = from; }
    } planAll;
    for (int seed = 0; seed < 300; ++seed) {
        Ref ab(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
        ASSERT_TRUE(ab);
        PyObject *a = PyTuple_GET_ITEM(ab.get(), 0), *b = PyTuple_GET_ITEM(ab.get(), 1);
        for (binaryfunc op : {wrapperIntersect, wrapperDifference}) {
            for (bool swapped : {false, true}) {
                PyObject *x = swapped ? b : a, *y = swapped ? a : b;
                const FastPaths before = fastPaths();
                Ref got(op(x, y));
                ASSERT_TRUE(got) << seed;
                const long done = fastPaths().fill - before.fill;
                planned += done;
                general += fastPaths().fillFallbacks - before.fillFallbacks;
                if (seed % 9 != 4 && seed % 9 != 7) {
                    EXPECT_EQ(done, seed % 2 == 0 && tableOf(got.get())->entries > 0) << seed;
                }
                fastPaths().enabled = false;
                Ref want(op(x, y));
                fastPaths().enabled = true;
                ASSERT_TRUE(want);
                expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
                EXPECT_TABLE_OK(tableOf(got.get()));
            }
        }
    }
    EXPECT_GT(planned, 250);
    EXPECT_GT(general, 15);
}

// At the plan's own threshold: a result of 2^17 items or more is planned,
// one below it is put, and both have the general fill's layout.
TEST_F(Closure, LargeSetResultsArePlannedFromTheirThreshold) {
    const long from = fastPaths().fillPlannedFrom;
    Ref sets = pyEval(nullptr,
                      "[(ztSet(range(2 * n + 1)), ztSet(range(0, 2 * n + 1, 2)))"
                      " for n in (2 ** 17 - 1, 2 ** 17)]");
    ASSERT_TRUE(sets);
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *pair = PyList_GET_ITEM(sets.get(), i);
        PyObject *all = PyTuple_GET_ITEM(pair, 0), *evens = PyTuple_GET_ITEM(pair, 1);
        for (binaryfunc op : {wrapperIntersect, wrapperDifference}) {
            const FastPaths before = fastPaths();
            Ref got(op(all, evens));
            ASSERT_TRUE(got);
            EXPECT_EQ(fastPaths().fill - before.fill, tableOf(got.get())->entries >= from) << i;
            fastPaths().enabled = false;
            Ref want(op(all, evens));
            fastPaths().enabled = true;
            ASSERT_TRUE(want);
            expectSameLayout(tableOf(got.get()), tableOf(want.get()), static_cast<int>(i));
            EXPECT_TABLE_OK(tableOf(got.get()));
        }
    }
}

TEST_F(Closure, KeyScanFailsWhenTheTableChangedBetweenSteps) {
    Ref g = pyEval(nullptr, "ztGraph([(1, 2), (1, 3)])");
    ASSERT_TRUE(g);
    Table *t = tableOf(g.get());
    Ref one(hostInt(1)), four(hostInt(4));
    Walker w;
    ASSERT_EQ(keyScanInit(&w, t, one.get(), -1), 1);
    ASSERT_EQ(TableGet1(t, one.get(), four.get(), -1, 1, nullptr, nullptr), 0);
    EXPECT_EQ(keyScanNext(&w), -1);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
}

}  // namespace
