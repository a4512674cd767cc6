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
    "def wide_nodes(kind, n):\n"
    "    if kind == 'small':\n"
    "        return list(range(n))\n"
    "    if kind == 'digit':\n"
    "        return [2 ** 30 - n // 2 + i if i % 2 else -(2 ** 30) - i for i in range(n)]\n"
    "    if kind == 'wide':\n"
    "        return [2 ** 62 + i if i % 3 else 2 ** 63 - 2 + i for i in range(n)]\n"
    "    if kind == 'folded':\n"
    "        return [i * 2 ** 32 + i % 7 for i in range(n)]\n"
    "    if kind == 'bytes':\n"
    "        return [('w%d' % i).encode('ascii') for i in range(n)]\n"
    "    return [u'w%d' % i for i in range(n)]\n"
    "def wide_graph(kind, width, depth, back):\n"
    "    nodes = wide_nodes(kind, 1 + sum(width ** d for d in range(1, depth + 1)))\n"
    "    pairs, level, nxt = [], [0], 1\n"
    "    for d in range(depth):\n"
    "        below = []\n"
    "        for i in level:\n"
    "            for c in range(nxt, nxt + width):\n"
    "                pairs.append((nodes[i], nodes[c]))\n"
    "                below.append(c)\n"
    "            nxt += width\n"
    "        level = below\n"
    "    for k, i in enumerate(level[::max(1, back)] if back else []):\n"
    "        pairs.append((nodes[i], nodes[k % len(nodes)]))\n"
    "    return ztGraph(pairs), nodes[0]\n"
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
    "    return a, b\n"
    "def compose_operands(seed):\n"
    "    maker = indexable_graph if seed % 3 else closure_graph\n"
    "    g, rnd = maker(seed), random.Random(seed)\n"
    "    items = g.items()\n"
    "    h = ztGraph([(rnd.choice(items)[1], rnd.choice(items)[0]) for p in items])\n"
    "    d = ztDict(h.items())\n"
    "    out = [(g, h), (g, g), (h, g), (d, g), (g, d)]\n"
    "    if seed % 9 == 7:\n"
    "        out.append((ztGraph([(1, 'x'), (2, 'y')]), ztGraph([('x', 3), (other_family, 4)])))\n"
    "    return out\n"
    "def has_str(x):\n"
    "    if isinstance(x, str):\n"
    "        return True\n"
    "    return isinstance(x, (tuple, frozenset)) and any(has_str(y) for y in x)\n"
    "def restrict_operands(seed):\n"
    "    rnd = random.Random(seed)\n"
    "    own = (indexable_graph if seed % 4 else closure_graph)(seed)\n"
    "    if seed % 3 == 1:\n"
    "        own = ztDict(own.items())\n"
    "    keys = [k for k, v in own.items()] or [0]\n"
    "    picked = [rnd.choice(keys) for i in range(len(keys) * rnd.randrange(6) // 4)]\n"
    "    variant = seed % 5\n"
    "    if variant in (0, 4):\n"
    "        picked += [rnd.choice(['zz', 12345, (1, 'a'), 2.5, 3.0]) for i in "
    "range(rnd.randrange(4))]\n"
    "    if variant == 1:\n"
    "        picked.append(Near(hash(keys[0]), 'n'))\n"
    "    if variant == 2:\n"
    "        picked += [other_family, 'y']\n"
    "    if variant == 3:\n"
    "        picked.append(other_family)\n"
    "    shape = seed // 5 % 3\n"
    "    if shape == 0:\n"
    "        arg = ztSet(picked)\n"
    "    elif shape == 1:\n"
    "        arg = ztDict([(k, i) for i, k in enumerate(picked)])\n"
    "    else:\n"
    "        pairs = [(k, rnd.randrange(3)) for k in picked for i in range(rnd.randint(1, 3))]\n"
    "        if picked and seed % 2:\n"
    "            pairs += [(picked[0], i) for i in range(40)]\n"
    "        arg = ztGraph(pairs)\n"
    "    own_str = any(has_str(x) for p in own.items() for x in p)\n"
    "    clean = variant in (0, 4) or (variant == 3 and not own_str)\n"
    "    return own, arg, clean\n";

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
    {"compose", [](PyObject *g, PyObject *h) { return wrapperCompose(g, h); },
     &FastPaths::composition, &FastPaths::compositionFallbacks},
    {"reachable",
     [](PyObject *g, PyObject *) {
         // From the graph's first key.
         Walker w;
         walkerInit(&w, tableOf(g));
         return wrapperReachable(g, w.key);
     },
     &FastPaths::reachable, &FastPaths::reachableFallbacks},
};

// Transposition and restrict on graphs of indexable nodes leave the general
// walk's layout; other graphs take the general walk.
TEST_F(Closure, TransposeAndRestrictLayOutAsTheGeneralWalk) {
    long fastRuns = 0, generalRuns = 0, dictRuns = 0;
    Ref makeDict = pyEval(nullptr, "lambda g: ztDict(g.items())");
    ASSERT_TRUE(makeDict);
    for (const char *maker : {"indexable_graph", "closure_graph"}) {
        Ref fn = pyGlobal(maker);
        for (int seed = 0; seed < 200; ++seed) {
            Ref g(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
            Ref h(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed / 2 * 2));
            ASSERT_TRUE(g && h);
            // restrict of a dict of the same pairs, whose keys are distinct
            // as a graph's pairs are.
            Ref d(PyObject_CallFunctionObjArgs(makeDict.get(), g.get(), nullptr));
            ASSERT_TRUE(d);
            Table *u = tableOf(h.get());
            for (const FastOperation &op : {kFastOperations[1], kFastOperations[2]}) {
                const bool restrict = op.run == kFastOperations[2].run;
                for (PyObject *own : {g.get(), d.get()}) {
                    if (own == d.get() && !restrict)
                        continue;
                    Table *t = tableOf(own);
                    // restrict places whatever its argument holds; it walks
                    // its own table while that has at most 4 times the
                    // argument's entries.
                    if (restrict && t->entries > 4 * static_cast<int64_t>(u->entries))
                        continue;
                    const long onIds = tableAllIndexable(t) && (restrict || t->entries > 0);
                    const std::string where = std::string(op.name) + " " + maker + " " +
                                              std::to_string(seed) +
                                              (own == d.get() ? " dict" : "");
                    const FastPaths before = fastPaths();
                    Ref got(op.run(own, h.get()));
                    ASSERT_TRUE(got) << where;
                    EXPECT_EQ(fastPaths().*op.done - before.*op.done, onIds) << where;
                    EXPECT_EQ(fastPaths().*op.gaveWay - before.*op.gaveWay, 1 - onIds) << where;
                    fastRuns += onIds;
                    generalRuns += 1 - onIds;
                    dictRuns += onIds && own == d.get() && tableOf(got.get())->entries > 0;
                    fastPaths().enabled = false;
                    Ref want(op.run(own, h.get()));
                    fastPaths().enabled = true;
                    ASSERT_TRUE(want) << where;
                    expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
                    EXPECT_TABLE_OK(tableOf(got.get()));
                }
            }
        }
    }
    EXPECT_GT(fastRuns, 200);
    EXPECT_GT(generalRuns, 50);
    EXPECT_GT(dictRuns, 50);
}

// restrict of graphs and dicts by sets, dicts and graphs (indexed or not)
// whose keys are indexable, of one string family with the own cells',
// leaves the general loop's layout when its searches run no Python code;
// an argument with a key not indexable, or strings of the other family
// between the two, takes the general loop (which compares the same way).
TEST_F(Closure, RestrictSearchesLayOutAsTheGeneralLoop) {
    Ref fn = pyGlobal("restrict_operands");
    long fastRuns = 0, generalRuns = 0, nonEmpty = 0, indexedArguments = 0;
    for (int seed = 0; seed < 300; ++seed) {
        Ref operands(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
        ASSERT_TRUE(operands) << seed;
        PyObject *own = PyTuple_GET_ITEM(operands.get(), 0);
        PyObject *arg = PyTuple_GET_ITEM(operands.get(), 1);
        const bool clean = PyObject_IsTrue(PyTuple_GET_ITEM(operands.get(), 2)) == 1;
        Table *t = tableOf(own), *u = tableOf(arg);
        const bool walksOwn = t->entries <= 4 * static_cast<int64_t>(u->entries);
        // The searches are tried where the puts are logged: walking an own
        // table of indexable cells.
        const long tried = walksOwn && tableAllIndexable(t), onSearch = tried && clean;
        const std::string where = "seed " + std::to_string(seed);
        const FastPaths before = fastPaths();
        Ref got(wrapperRestrict(own, arg));
        ASSERT_TRUE(got) << where;
        EXPECT_EQ(fastPaths().restrictSearch - before.restrictSearch, onSearch) << where;
        EXPECT_EQ(fastPaths().restrictSearchFallbacks - before.restrictSearchFallbacks,
                  tried - onSearch)
            << where;
        fastRuns += onSearch;
        generalRuns += tried - onSearch;
        nonEmpty += onSearch && tableOf(got.get())->entries > 0;
        indexedArguments += onSearch && u->index != nullptr;
        fastPaths().enabled = false;
        Ref want(wrapperRestrict(own, arg));
        fastPaths().enabled = true;
        ASSERT_TRUE(want) << where;
        expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
        EXPECT_EQ(tableOf(got.get())->dirty, tableOf(want.get())->dirty) << where;
        EXPECT_TABLE_OK(tableOf(got.get()));
    }
    EXPECT_GT(fastRuns, 60);
    EXPECT_GT(generalRuns, 60);
    EXPECT_GT(nonEmpty, 40);
    EXPECT_GT(indexedArguments, 5);
}

// Composition into a graph, of graphs and dicts of indexable cells (equal
// nodes of different types, colliding hashes, holes, a relation composed
// with itself), leaves the general loop's layout; operands with a cell not
// indexable, or with both string families between them, take the general
// loop.
TEST_F(Closure, CompositionLaysOutAsTheGeneralLoop) {
    Ref fn = pyGlobal("compose_operands");
    long fastRuns = 0, generalRuns = 0, nonEmpty = 0;
    for (int seed = 0; seed < 300; ++seed) {
        Ref operands(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
        ASSERT_TRUE(operands) << seed;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operands.get()); ++i) {
            PyObject *pair = PyList_GET_ITEM(operands.get(), i);
            PyObject *g = PyTuple_GET_ITEM(pair, 0), *h = PyTuple_GET_ITEM(pair, 1);
            const bool mixedFamilies = i == 5;
            const long onIds = !mixedFamilies && tableAllIndexable(tableOf(g)) &&
                               tableAllIndexable(tableOf(h));
            const std::string where = std::to_string(seed) + " operands " + std::to_string(i);
            const FastPaths before = fastPaths();
            Ref got(wrapperCompose(g, h));
            ASSERT_TRUE(got) << where;
            EXPECT_EQ(fastPaths().composition - before.composition, onIds) << where;
            EXPECT_EQ(fastPaths().compositionFallbacks - before.compositionFallbacks, 1 - onIds)
                << where;
            fastRuns += onIds;
            generalRuns += 1 - onIds;
            fastPaths().enabled = false;
            Ref want(wrapperCompose(g, h));
            fastPaths().enabled = true;
            ASSERT_TRUE(want) << where;
            nonEmpty += tableOf(want.get())->entries > 0;
            expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
            EXPECT_TABLE_OK(tableOf(got.get()));
        }
    }
    EXPECT_GT(fastRuns, 800);
    EXPECT_GT(generalRuns, 200);
    EXPECT_GT(nonEmpty, 1000);
}

// The puts of distinct items logged and written at the end leave the layout
// of the same puts made at once, into a set, a dict and a graph, however
// many growths; without memory at any one allocation of the log, the plan or
// the planned array, the result is still that layout (the items are placed
// one by one, and their growths get their memory).
TEST_F(Closure, LoggedPutsLayOutAsThePuts) {
    Ref items = pyEval(nullptr, "[(i * 7919 % 1000, 'v%d' % i) for i in range(1, 2600)] + "
                                "[(2 ** 32 * i + 5, i) for i in range(40)]");
    ASSERT_TRUE(items);
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (int32_t flag : {SET_FLAG, DICT_FLAG, GRAPH_FLAG}) {
        // A set and a dict take each key once, a graph every pair.
        std::vector<PyObject *> keys, values;
        std::vector<int32_t> hashes;
        Table want{};
        ASSERT_TRUE(initTable(&want, flag, 0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *k = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
            PyObject *v = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
            MatchOut m{};
            if (flag != GRAPH_FLAG && tableMatch(&want, k, nullptr, 0, FRESH_SEARCH, -1, &m) == 1)
                continue;
            keys.push_back(k);
            values.push_back(v);
            hashes.push_back(objectHash(k));
            ASSERT_EQ(TableGet1(&want, k, flag == SET_FLAG ? nullptr : v, hashes.back(), 1,
                                nullptr, nullptr),
                      0);
        }
        long absorbed = 0;
        for (long fail = 0;; ++fail) {
            ASSERT_LE(fail, 1000);
            const long live = ztAllocLive();
            Table got{};
            ASSERT_TRUE(initTable(&got, flag, 0));
            ztAllocFailAfter(fail);
            int rc = 1;
            {
                PutLog log;
                for (size_t i = 0; i < keys.size() && rc == 1; ++i)
                    rc = log.put(&got, keys[i], values[i], hashes[i]);
                if (rc == 1)
                    rc = log.finish(&got);
            }
            const bool fired = fail > 0 && ztAllocFailAfter(0) == 0;
            EXPECT_EQ(rc, 1) << flag << " " << fail;
            if (rc == 1) {
                expectSameLayout(&got, &want, static_cast<int>(fail));
                EXPECT_TABLE_OK(&got);
                absorbed += fired;
            }
            discardTable(&got);
            EXPECT_EQ(ztAllocLive(), live) << flag << " " << fail;
            if (fail > 0 && !fired)
                break;
        }
        EXPECT_GT(absorbed, 3) << flag;
        discardTable(&want);
    }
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
            long gaveWay = 0, failed = 0, searched = 0;
            for (long n = 1;; ++n) {
                ASSERT_LE(n, 1000);
                const std::string where = std::string(op.name) + " " + std::to_string(seed) +
                                          " " + std::to_string(n);
                const long live = ztAllocLive(), fallbacks = fastPaths().*op.gaveWay,
                           searches = fastPaths().restrictSearch;
                ztAllocFailAfter(n);
                Ref got(op.run(g.get(), g.get()));
                if (ztAllocFailAfter(0) != 0) {
                    ASSERT_TRUE(got);
                    expectSameLayout(tableOf(got.get()), tableOf(want.get()), seed);
                    break;
                }
                if (got) {
                    gaveWay += fastPaths().*op.gaveWay - fallbacks;
                    searched += fastPaths().restrictSearch - searches;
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
            if (op.done != &FastPaths::transpose && op.done != &FastPaths::restriction) {
                EXPECT_GT(gaveWay, 2) << op.name << " " << seed;
            }
            // restrict's searches need no memory of their own: they run
            // whenever the puts' log and plan absorb a failure.
            if (op.done == &FastPaths::restriction) {
                EXPECT_GT(searched, 2) << op.name << " " << seed;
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

// reachable from nodes of graphs of indexable cells (and from nodes the
// graph lacks) leaves the general loop's set, layout and all; a graph with a
// cell not indexable, a start node not indexable, or a start node of the
// other string family than its chain's keys takes the general loop.
TEST_F(Closure, ReachableOnIdsLaysOutAsTheGeneralLoop) {
    Ref extra = pyEval(nullptr, "[2 ** 40 + 3, 's-absent', (1, 'a'), 1.0, Near(1, 'x')]");
    Ref mixed = pyEval(nullptr, "(ztGraph([('x', 1), (1, 'y'), ('y', 'x')]), other_family)");
    ASSERT_TRUE(extra && mixed);
    long fastRuns = 0, generalRuns = 0, longer = 0;
    // One run: got by the path the counters choose, want by the general loop.
    auto compare = [&](PyObject *g, PyObject *start, long onIds, const std::string &where) {
        const FastPaths before = fastPaths();
        Ref got(wrapperReachable(g, start));
        ASSERT_TRUE(got) << where;
        EXPECT_EQ(fastPaths().reachable - before.reachable, onIds) << where;
        EXPECT_EQ(fastPaths().reachableFallbacks - before.reachableFallbacks, 1 - onIds) << where;
        fastRuns += onIds;
        generalRuns += 1 - onIds;
        fastPaths().enabled = false;
        Ref want(wrapperReachable(g, start));
        fastPaths().enabled = true;
        ASSERT_TRUE(want) << where;
        longer += tableOf(want.get())->entries > 8;
        expectSameLayout(tableOf(got.get()), tableOf(want.get()), 0);
        EXPECT_TABLE_OK(tableOf(got.get()));
    };
    for (const char *maker : {"indexable_graph", "closure_graph"}) {
        Ref fn = pyGlobal(maker);
        for (int seed = 0; seed < 120; ++seed) {
            Ref g(PyObject_CallFunction(fn.get(), const_cast<char *>("i"), seed));
            ASSERT_TRUE(g);
            const bool indexable = tableAllIndexable(tableOf(g.get()));
            std::vector<PyObject *> starts;
            Walker w;
            for (walkerInit(&w, tableOf(g.get())); w.valid == 1 && starts.size() < 8;
                 walkerNext(&w))
                starts.push_back(starts.size() % 2 ? w.key : w.value);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(extra.get()); ++i)
                starts.push_back(PyList_GET_ITEM(extra.get(), i));
            for (PyObject *start : starts) {
                compare(g.get(), start, indexable && indexableObject(start),
                        std::string(maker) + " " + std::to_string(seed));
            }
        }
    }
    compare(PyTuple_GET_ITEM(mixed.get(), 0), PyTuple_GET_ITEM(mixed.get(), 1), 0, "mixed");
    EXPECT_GT(fastRuns, 800);
    EXPECT_GT(generalRuns, 300);
    EXPECT_GT(longer, 300);
}

// reachable over graphs whose passes hold from one item to hundreds (every
// count around the depth to which the fast path reads ahead), of nodes
// that are integers on both sides of the sizes the host stores inline and
// past a machine word, integers whose hashes fold together, and strings of
// each family, with arcs back from the last level so that passes meet
// nodes already found and reached: the fast path's layout is the general
// loop's.
TEST_F(Closure, ReachableOverWidePassesLaysOutAsTheGeneralLoop) {
    Ref fn = pyGlobal("wide_graph");
    ASSERT_TRUE(fn);
    const char *kinds[] = {"small", "digit", "wide", "folded", "bytes", "text"};
    struct Shape {
        int width, depth, back;
    };
    const Shape shapes[] = {{1, 30, 0}, {2, 7, 1}, {3, 4, 2}, {5, 3, 0}, {7, 2, 1}, {8, 2, 3},
                            {9, 2, 1},  {15, 2, 4}, {16, 2, 1}, {17, 2, 5}, {40, 1, 1}};
    for (const char *kind : kinds) {
        for (const Shape &sh : shapes) {
            const std::string where = std::string(kind) + " width " + std::to_string(sh.width) +
                                      " depth " + std::to_string(sh.depth);
            Ref made(PyObject_CallFunction(fn.get(), const_cast<char *>("siii"), kind, sh.width,
                                           sh.depth, sh.back));
            ASSERT_TRUE(made) << where;
            PyObject *g = PyTuple_GET_ITEM(made.get(), 0);
            PyObject *start = PyTuple_GET_ITEM(made.get(), 1);
            const FastPaths before = fastPaths();
            Ref got(wrapperReachable(g, start));
            ASSERT_TRUE(got) << where;
            EXPECT_EQ(fastPaths().reachable - before.reachable, 1) << where;
            fastPaths().enabled = false;
            Ref want(wrapperReachable(g, start));
            fastPaths().enabled = true;
            ASSERT_TRUE(want) << where;
            EXPECT_GT(tableOf(want.get())->entries, sh.width) << where;
            expectSameLayout(tableOf(got.get()), tableOf(want.get()), 0);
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
KeyWalk keyWalk(Table *t, PyObject *key, int32_t hash) {
    KeyWalk out;
    Walker w;
    for (keyWalkerInit(&w, t, key, hash); w.valid == 1; keyWalkerNext(&w))
        out.values.push_back(w.value);
    out.end = w.valid;
    return out;
}
// The cells of key that tableMatch finds, each search resumed from the last
// match: what the key walker's steps must find.
KeyWalk searchWalk(Table *t, PyObject *key) {
    KeyWalk out;
    MatchOut m{};
    Position at = FRESH_SEARCH;
    int32_t hash = -1;
    int r;
    while ((r = tableMatch(t, key, nullptr, 0, at, hash, &m)) == 1) {
        out.values.push_back(*m.cell.value);
        at = m.pos;
        hash = m.hash;
    }
    out.end = r;
    return out;
}

TEST_F(Closure, KeyWalkerYieldsWhatResumedSearchesFind) {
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
                EXPECT_EQ(keyWalk(walked, key, -1), searchWalk(walked, key))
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

TEST_F(Closure, KeyWalkerFailsWhenTheTableChangedBetweenSteps) {
    Ref g = pyEval(nullptr, "ztGraph([(1, 2), (1, 3)])");
    ASSERT_TRUE(g);
    Table *t = tableOf(g.get());
    Ref one(hostInt(1)), four(hostInt(4));
    Walker w;
    ASSERT_EQ(keyWalkerInit(&w, t, one.get(), -1), 1);
    ASSERT_EQ(TableGet1(t, one.get(), four.get(), -1, 1, nullptr, nullptr), 0);
    EXPECT_EQ(keyWalkerNext(&w), -1);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
}

}  // namespace
