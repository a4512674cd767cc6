// test_pairindex.cpp: the pair index of a graph: when it exists, that it
// answers as the chain walk does, and that it follows growth, shrinking,
// moves, deletion, clearing and running out of memory.
#include <random>

#include "support.h"

namespace {

class PairIndexTest : public EngineTest {};

// tableMatch with the index set aside: the chain walk's answer.
int walkAnswer(Table *t, PyObject *key, PyObject *value, MatchOut *m) {
    PairIndex *x = t->index;
    t->index = nullptr;
    int r = tableMatch(t, key, value, 0, FRESH_SEARCH, -1, m);
    t->index = x;
    return r;
}

// Looks (key, value) up through the index and through the chain walk and
// expects the same answer and the same cell.
void expectSameAnswer(Table *t, PyObject *key, PyObject *value) {
    MatchOut viaIndex{}, viaWalk{};
    int a = tableMatch(t, key, value, 0, FRESH_SEARCH, -1, &viaIndex);
    int b = walkAnswer(t, key, value, &viaWalk);
    ASSERT_GE(a, 0);
    EXPECT_EQ(a, b);
    if (a == 1 && b == 1) {
        EXPECT_EQ(viaIndex.pos.root, viaWalk.pos.root);
        EXPECT_EQ(viaIndex.pos.group, viaWalk.pos.group);
        EXPECT_EQ(viaIndex.pos.cell, viaWalk.pos.cell);
        EXPECT_EQ(viaIndex.cell.key, viaWalk.cell.key);
    }
}

// A group-by-group comparison of two tables: the same groups in the same
// states and chains, the same hashes, and the same integer keys and values
// in every used cell (but those of a's cells holding `skipKey`).
void expectSameLayout(Table *a, Table *b, PyObject *skipKey = nullptr) {
    ASSERT_EQ(a->size, b->size);
    for (int32_t g = 0; g < a->groupCount; ++g) {
        ASSERT_EQ(groupState(a, g), groupState(b, g)) << g;
        if (groupState(a, g) != ROOT && groupState(a, g) != OVERFLOW)
            continue;
        ASSERT_EQ(groupLink(a, g), groupLink(b, g)) << g;
        for (int j = 0; j < GROUP_SIZE; ++j) {
            CellRef x = tableCell(a, g, j), y = tableCell(b, g, j);
            ASSERT_EQ(*x.hash, *y.hash) << g << "." << j;
            if (*x.hash != -1 && *x.key != skipKey) {
                EXPECT_EQ(asLong(*x.key), asLong(*y.key)) << g << "." << j;
                EXPECT_EQ(asLong(*x.value), asLong(*y.value)) << g << "." << j;
            }
        }
    }
}

// The root position of key's chain.
int32_t rootOf(const Table *t, PyObject *key) {
    return static_cast<int32_t>(static_cast<uint32_t>(objectHash(key)) %
                                static_cast<uint32_t>(t->size));
}

// True when the index answers for (key, value) in key's chain.
bool served(const Table *t, long key, long value) {
    Ref k = I(key), v = I(value);
    return indexServes(t, rootOf(t, k.get()), k.get(), v.get());
}

// A hub: key 0 with values 0 .. count - 1, in a graph sized for nothing.
void putHub(Table *t, long count) {
    for (long v = 0; v < count; ++v)
        put(t, 0, v);
}

// The index appears once an insert walks a long chain, and not before; a
// set or dict never gets one.
TEST_F(PairIndexTest, ComesWithTheFirstLongChain) {
    TestTable g(GRAPH_FLAG, 0);
    long v = 0;
    while (g->index == nullptr && v < 100) {
        put(g, 0, v++);
        EXPECT_TABLE_OK(g);
    }
    ASSERT_NE(g->index, nullptr);
    // The insert that found the chain's fourth group placed value 12 (cell
    // 0 of that group) or a later one.
    EXPECT_GE(v, static_cast<long>((LONG_CHAIN_GROUPS - 1) * GROUP_SIZE + 1));
    EXPECT_LE(v, static_cast<long>(LONG_CHAIN_GROUPS * GROUP_SIZE + 1));
    for (int32_t flag : {SET_FLAG, DICT_FLAG}) {
        TestTable t(flag, 0);
        for (long k = 0; k < 200; ++k)
            put(t, k * 7, k);  // chains of many keys, none long enough for a graph's index
        EXPECT_EQ(t->index, nullptr);
    }
}

// Values of every indexable type, and ones equal across types (1, 1.0,
// True, 2.7's long 1): the index finds what the walk finds, in the same
// cell, for present and absent pairs; probes that are not indexable (2.7's
// unicode, 3's bytes) walk.
TEST_F(PairIndexTest, AnswersAsTheWalkForEveryIndexableType) {
    TestTable t(GRAPH_FLAG, 0);
    Ref values = pyEval(
        "import sys\n"
        "nan = float('nan')\n"
        "ivals = [0, 1, -1, -2, 2 ** 40, 2 ** 70, -(2 ** 70), 1.5, -1.0, nan, True, None,\n"
        "         'a', 'b', '', (1, 'a'), (1, (2, None)), (), sys.maxsize,\n"
        "         2.0 ** 60]\n"
        "ivals += list(range(3, 60))\n",
        "ivals");
    Ref key = I(3);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i)
        put(t, key.get(), PyList_GET_ITEM(values.get(), i));
    ASSERT_NE(t->index, nullptr);
    EXPECT_TABLE_OK(t);
    Ref probes = pyEval(
        "big = type(2 ** 70)\n"
        "probes = ivals + [1.0, big(1), 0.0, False, 2.0 ** 40, 2 ** 60, float('nan'), u'b', 'z',\n"
        "                  (1.0, u'a'), (1, 'b'), 7.0, big(59), 60, -3, u'', 'ab', u'a', u'\\xe9',\n"
        "                  b'a', b'ab', (1, b'a')]\n",
        "probes");
    Ref otherKey = I(3 + t->size);  // same chain, another key
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(probes.get()); ++i) {
        SCOPED_TRACE(i);
        PyObject *p = PyList_GET_ITEM(probes.get(), i);
        expectSameAnswer(t, key.get(), p);
        expectSameAnswer(t, otherKey.get(), p);
    }
    // Putting the equal forms adds nothing: 1.0 is 1, 2 ** 60 is 2.0 ** 60.
    for (Py_ssize_t i = PyList_GET_SIZE(values.get()); i < PyList_GET_SIZE(probes.get()); ++i) {
        SCOPED_TRACE(i);
        PyObject *p = PyList_GET_ITEM(probes.get(), i);
        MatchOut m{};
        const int present = walkAnswer(t, key.get(), p, &m);
        const int32_t entries = t->entries;
        put(t, key.get(), p);
        EXPECT_EQ(t->entries, entries + (present ? 0 : 1));
        EXPECT_EQ(has(t, key.get(), p), 1);
        EXPECT_TABLE_OK(t);
    }
}

// A put of an absent pair lands where the walk would put it: two graphs
// given the same puts, one kept without an index by the retry rule, end
// with the same cells in every position.  Both hold a value that is not
// indexable in another chain: it keeps only its own chain walking.
TEST_F(PairIndexTest, PlacesWhereTheWalkPlaces) {
    TestTable indexed(GRAPH_FLAG, 0), walked(GRAPH_FLAG, 0);
    walked->indexRetryAt = INT32_MAX;
    Ref blocker = pyEval("class Plain(object): pass\nblocker = Plain()\n", "blocker");
    Ref blockerKey = I(1);
    // Key 1 equals none of the keys put below, so its value is never
    // compared and both tables make the same choices.
    put(walked, blockerKey.get(), blocker.get());
    put(indexed, blockerKey.get(), blocker.get());
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        long k = 8 * static_cast<long>(rng() % 6), v = static_cast<long>(rng() % 700);
        put(indexed, k, v);
        put(walked, k, v);
        if (i % 5 == 0) {
            long dk = 8 * static_cast<long>(rng() % 6), dv = static_cast<long>(rng() % 700);
            Ref a = I(dk), b = I(dv);
            const int r1 = deleteFromTable(indexed, a.get(), b.get());
            if (!r1) {
                EXPECT_TRUE(raised(PyExc_KeyError));
            }
            const int r2 = deleteFromTable(walked, a.get(), b.get());
            if (!r2) {
                EXPECT_TRUE(raised(PyExc_KeyError));
            }
            EXPECT_EQ(r1, r2);
        }
    }
    ASSERT_NE(indexed->index, nullptr);
    EXPECT_EQ(walked->index, nullptr);
    EXPECT_FALSE(served(indexed, 1, 1));
    EXPECT_TRUE(served(indexed, 8, 1));
    expectSameLayout(indexed, walked, blockerKey.get());
    EXPECT_TABLE_OK(indexed);
    EXPECT_TABLE_OK(walked);
}

// Growth, moves of a root position's occupant, deletions (which close the
// chain up), shrinking and clearing: the index is checked after each step
// and always answers as the walk does.
TEST_F(PairIndexTest, FollowsEveryChangeOfTheArray) {
    TestTable t(GRAPH_FLAG, 0);
    std::mt19937 rng(11);
    long moves = 0, grew = 0;
    for (int i = 0; i < 4000; ++i) {
        const int32_t size = t->size;
        long k = rng() % 4 == 0 ? static_cast<long>(rng() % 5000) : 0;
        long v = static_cast<long>(rng() % 3000);
        if (groupState(t, static_cast<int32_t>(k % size)) == OVERFLOW && t->index)
            ++moves;
        put(t, k, v);
        grew += t->size != size;
        if (i % 250 == 0) {
            ASSERT_TRUE(tableOk(t)) << i;
        }
    }
    ASSERT_NE(t->index, nullptr);
    EXPECT_GT(moves, 0);
    EXPECT_GT(grew, 0);
    EXPECT_TABLE_OK(t);
    for (long v = -5; v < 3005; v += 7) {
        Ref k = I(0), val = I(v);
        expectSameAnswer(t, k.get(), val.get());
    }
    // Deleting the hub value by value shrinks the table several times.
    long shrank = 0;
    std::vector<Item> all = items(t);
    std::shuffle(all.begin(), all.end(), rng);
    for (size_t i = 0; i < all.size(); ++i) {
        const int32_t size = t->size;
        Ref k = I(all[i].first), v = I(all[i].second);
        ASSERT_EQ(deleteFromTable(t, k.get(), v.get()), 1);
        shrank += t->size < size;
        if (i % 97 == 0 || t->size < size) {
            ASSERT_TRUE(tableOk(t)) << i;
            Ref probe = I(all[(i + 1) % all.size()].second), zero = I(0);
            expectSameAnswer(t, zero.get(), probe.get());
        }
        if (i == all.size() / 2) {
            // Half way: clear, which drops the index, and put the rest back.
            std::vector<Item> rest(all.begin() + i + 1, all.end());
            ASSERT_EQ(clearTable(t), 1);
            EXPECT_EQ(t->index, nullptr);
            EXPECT_TABLE_OK(t);
            for (const Item &p : rest)
                put(t, p.first, p.second);
            EXPECT_NE(t->index, nullptr);
            EXPECT_TABLE_OK(t);
        }
    }
    EXPECT_GT(shrank, 0);
    EXPECT_EQ(t->entries, 0);
    EXPECT_TABLE_OK(t);
}

// A key or value that is not indexable takes the index from its own chain
// only; the walk then answers there (and compares, running __eq__).  Once
// it is deleted again the index answers for the chain anew.
TEST_F(PairIndexTest, HostileObjectsFallBackToTheWalk) {
    TestTable t(GRAPH_FLAG, 0);
    putHub(t, 40);
    ASSERT_NE(t->index, nullptr);
    Ref zero = I(0);
    // A probe that is not indexable never uses the index: its __eq__ runs.
    Ref probe = counted(0, "p");
    const long eqs = countedEqs();
    EXPECT_EQ(has(t, probe.get(), probe.get()), 0);
    EXPECT_GT(countedEqs(), eqs);
    EXPECT_NE(t->index, nullptr);
    // Stored, it takes the index from its chain.
    put(t, zero.get(), probe.get());
    EXPECT_NE(t->index, nullptr);
    EXPECT_FALSE(served(t, 0, 5));
    EXPECT_TABLE_OK(t);
    EXPECT_EQ(has(t, zero.get(), probe.get()), 1);
    for (long v = 40; v < 60; ++v)
        put(t, 0, v);
    EXPECT_NE(t->index, nullptr);
    EXPECT_FALSE(served(t, 0, 5));
    ASSERT_EQ(deleteFromTable(t, zero.get(), probe.get()), 1);
    EXPECT_TRUE(served(t, 0, 5));
    EXPECT_TABLE_OK(t);
    put(t, 0, 60);
    EXPECT_NE(t->index, nullptr);
    EXPECT_TABLE_OK(t);
    // A subclass of an indexable type is not indexable, whatever it says.
    Ref sub = pyEval("class Sub(int):\n    pass\nsub = Sub(5)\n", "sub");
    EXPECT_FALSE(indexableObject(sub.get()));
    Ref deep = pyEval("deep = (1,)\nfor i in range(20): deep = (deep,)\n", "deep");
    EXPECT_FALSE(indexableObject(deep.get()));
    Ref mixed = pyEval("mixed = (1, ('a', [2]))\n", "mixed");
    EXPECT_FALSE(indexableObject(mixed.get()));
    EXPECT_EQ(has(t, zero.get(), sub.get()), 1);  // equal to 5, found by the walk
}

// Pairs whose key hashes and low 32 bits of value hashes all collide: the
// value's full hash parts them, so the index stays, and every answer stays
// the walk's through deletions.
TEST_F(PairIndexTest, CollidingHashesKeepProbesShort) {
    auto colliding = [](long i) { return (i << 32) + 3; };  // low 32 bits: 3
    for (long pairs : {40L, 300L}) {
        SCOPED_TRACE(pairs);
        TestTable t(GRAPH_FLAG, 0);
        for (long i = 0; i < pairs; ++i) {
            put(t, colliding(i % 3), colliding(i));
            ASSERT_TRUE(tableOk(t));
        }
        EXPECT_NE(t->index, nullptr);
        for (long i = 0; i < pairs; i += 2) {
            Ref key = I(colliding(i % 3)), value = I(colliding(i));
            ASSERT_EQ(deleteFromTable(t, key.get(), value.get()), 1);
            ASSERT_TRUE(tableOk(t));
        }
        for (long i = 0; i < pairs; ++i)
            EXPECT_EQ(has(t, colliding(i % 3), colliding(i)), i % 2);
    }
}

// A key-only deletion of the hub, then a put to it: the index forgets every
// removed cell.
TEST_F(PairIndexTest, DeletingAKeyForgetsAllItsCells) {
    TestTable t(GRAPH_FLAG, 0);
    putHub(t, 100);
    for (long k = 1; k < 30; ++k)
        put(t, k, k);
    ASSERT_NE(t->index, nullptr);
    Ref zero = I(0);
    ASSERT_EQ(deleteFromTable(t, zero.get(), nullptr), 1);
    EXPECT_EQ(t->entries, 29);
    EXPECT_TABLE_OK(t);
    EXPECT_EQ(has(t, 0, 5), 0);
    put(t, 0, 5);
    EXPECT_EQ(has(t, 0, 5), 1);
    EXPECT_TABLE_OK(t);
}

// Running out of memory at each allocation while a hub is built: growth
// fails with MemoryError and keeps the table whole; the index, when it
// cannot be had, is simply not there, and every answer stays right.  The
// values are ints, or from the 150th on 1-tuples or strings, so that an
// index without words or without counts comes to need them.
TEST_F(PairIndexTest, AllocationFailureAtEveryStep) {
    enum Kind { INTS, TUPLES, STRINGS };
    auto value = [](Kind kind, long i) {
        if (kind == INTS || i < 150)
            return I(i);
        if (kind == STRINGS)
            return Ref(hostStr(std::to_string(i).c_str()));
        Ref n = I(i);
        return Ref(PyTuple_Pack(1, n.get()));
    };
    for (Kind kind : {INTS, TUPLES, STRINGS}) {
        // Every allocation of the build fails once: until the countdown no
        // longer fires.
        for (long n = 1, fired = 1; fired; ++n) {
            SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(n));
            TestTable t(GRAPH_FLAG, 0);
            ztAllocFailAfter(n);
            long done = 0;
            for (; done < 300; ++done) {
                Ref k = I(done % 3 == 0 ? done : 0), v = value(kind, done);
                if (TableGet1(t, k.get(), v.get(), -1, 1, nullptr, nullptr) != 0) {
                    EXPECT_TRUE(raised(PyExc_MemoryError));
                    break;
                }
                ASSERT_TRUE(tableOk(t)) << done;  // a later rebuild would hide a slip
            }
            fired = ztAllocFailAfter(0) == 0;
            EXPECT_TABLE_OK(t);
            EXPECT_EQ(t->entries, done);
            for (long i = 0; i < done; ++i) {
                Ref k = I(i % 3 == 0 ? i : 0), v = value(kind, i);
                EXPECT_EQ(has(t, k.get(), v.get()), 1) << i;
            }
            EXPECT_EQ(has(t, 0, 301), 0);
        }
    }
}

// An allocation of the index that fails is absorbed (the index build, a
// page of fills, the slots' growth, a growth's placement cursor): the puts
// all go ahead and leave the layout that puts without a failure leave.
// Each allocation of the run fails once in turn; only a failed new array
// of a growth makes a put raise MemoryError, so exactly as many runs as
// the undisturbed run has growths fail.
TEST_F(PairIndexTest, AbsorbedAllocationFailuresLeaveTheUndisturbedLayout) {
    auto run = [](Table *t, long *growths) {
        for (long i = 0; i < 600; ++i) {
            const int32_t groups = t->groupCount;
            Ref k = I(i % 4 == 0 ? i : 3000 * (i % 3)), v = I(i);
            if (TableGet1(t, k.get(), v.get(), -1, 1, nullptr, nullptr) != 0)
                return false;
            *growths += t->groupCount != groups;
        }
        return true;
    };
    TestTable undisturbed(GRAPH_FLAG, 0);
    long growths = 0, ignored = 0, failed = 0, absorbed = 0;
    ASSERT_TRUE(run(undisturbed, &growths));
    for (long n = 1, fired = 1; fired; ++n) {
        SCOPED_TRACE(n);
        TestTable t(GRAPH_FLAG, 0);
        ztAllocFailAfter(n);
        const bool done = run(t, &ignored);
        fired = ztAllocFailAfter(0) == 0;
        if (!done) {
            EXPECT_TRUE(raised(PyExc_MemoryError));
            ++failed;
            continue;
        }
        absorbed += fired;
        expectSameLayout(t, undisturbed);
        EXPECT_TABLE_OK(t);
    }
    EXPECT_EQ(failed, growths);
    EXPECT_GT(absorbed, 0);
}
}  // namespace

namespace {

// Growth places a graph's items from the group of each chain's last
// placement rather than walking the chain: the layout is still the walk's.
// Keys k + i * 2^32 fold to one hash, so they share a chain in every size;
// a set (placed by walking) and a graph holding each as (key, key) must
// end with the same keys in the same cells through several growths.
TEST_F(PairIndexTest, GrowthOfLongChainsPlacesAsTheWalk) {
    TestTable set(SET_FLAG, 0), graph(GRAPH_FLAG, 0);
    std::vector<Ref> keys;
    for (long i = 0; i < 400; ++i) {
        const long k = (i % 3 == 0 ? 5 : 9 + i) + (i % 3 == 0 ? i : 0) * (1L << 32);
        keys.push_back(I(k));
        put(set, keys.back().get());
        put(graph, keys.back().get(), keys.back().get());
    }
    EXPECT_GT(set->size, 31);
    expectSameLayout(set, graph);
    EXPECT_TABLE_OK(set);
    EXPECT_TABLE_OK(graph);
}

}  // namespace

namespace {

// ---- what the index answers for, and what it costs ----------------------------

// Expects an index naming every indexable cell of t, with slots within a
// small multiple of the array's cells: the index is whole and bounded.
void expectWholeIndex(const Table *t) {
    ASSERT_NE(t->index, nullptr);
    EXPECT_EQ(t->index->used, static_cast<uint32_t>(t->entries - t->index->total.notIndexable));
    EXPECT_LE(static_cast<uint64_t>(t->index->mask) + 1,
              8 * static_cast<uint64_t>(t->groupCount) * GROUP_SIZE + 16);
}

// A large array far from full, as a growth or a size given in advance
// leaves it, gets no more slots than cells (rounded up to a power of two),
// not slots for every cell at most 3/4 full; a small one gets those.
TEST_F(PairIndexTest, SlotsOfALargeArrayFarFromFullAreNoMoreThanItsCells) {
    struct Case {
        const char *name;
        int32_t expected;
        long pairs;
        uint64_t slotsPerCell;  // the most slots per cell, rounded up to a power of two
    };
    for (const Case &c :
         {Case{"large array", 1 << 20, 300000, 1}, Case{"small array", 1 << 14, 3000, 2}}) {
        SCOPED_TRACE(c.name);
        TestTable t(GRAPH_FLAG, c.expected);
        for (long i = 0; i < c.pairs; ++i)
            put(t, i % 100, i);
        const uint64_t cells = static_cast<uint64_t>(t->groupCount) * GROUP_SIZE;
        ASSERT_LT(static_cast<uint64_t>(c.pairs) * 2, cells);  // far from full
        uint64_t rounded = 16;
        while (rounded < cells)
            rounded *= 2;
        expectWholeIndex(t);
        EXPECT_EQ(static_cast<uint64_t>(t->index->mask) + 1, c.slotsPerCell * rounded);
        EXPECT_EQ(t->index->words, nullptr);  // numbers only: no words or counts kept
        EXPECT_EQ(t->index->counts, nullptr);
        EXPECT_EQ(has(t, 99, c.pairs - 1), 1);
        EXPECT_TABLE_OK(t);
    }
}

// A growth of a large array frees its index's slots before the new array
// is made; when the new array cannot be had, the put fails with
// MemoryError, the array stays as it was, and the index is built again on
// it: whole, finding every pair as the walk finds it.
TEST_F(PairIndexTest, FailedGrowthOfALargeArrayRebuildsItsIndex) {
    TestTable t(GRAPH_FLAG, 1 << 17);
    ASSERT_GE(static_cast<uint64_t>(t->groupCount) * GROUP_SIZE, 1u << 18);
    // v - 1 puts leave the array as it is, the v-th grows it.
    long v = 0;
    for (const int32_t start = t->groupCount; t->groupCount == start; ++v)
        put(t, v % 3, v);
    TestTable u(GRAPH_FLAG, 1 << 17);
    for (long i = 0; i < v - 1; ++i)
        put(u, i % 3, i);
    const int32_t groups = u->groupCount;
    ASSERT_NE(u->index, nullptr);
    ztAllocFailAfter(1);  // the new array
    Ref k = I((v - 1) % 3), val = I(v - 1);
    EXPECT_NE(TableGet1(u, k.get(), val.get(), -1, 1, nullptr, nullptr), 0);
    EXPECT_EQ(ztAllocFailAfter(0), 0);
    EXPECT_TRUE(raised(PyExc_MemoryError));
    EXPECT_EQ(u->groupCount, groups);
    EXPECT_EQ(u->entries, v - 1);
    ASSERT_NE(u->index, nullptr);
    expectWholeIndex(u);
    EXPECT_TABLE_OK(u);
    for (long i : {0L, v / 2, v - 2, v - 1})
        expectSameAnswer(u, I(i % 3).get(), I(i).get());
}

// The fills come in pages made only where a chain's fill is not its root:
// a large array holding a few long chains, beside any number of chains of
// one group, keeps a page for each long chain at most, and every pair is
// still placed and found as the walk does.  The long chains stand in pages
// of their own; the first is made long before the short chains come, the
// others after, so that their pages are made with chains standing in them.
TEST_F(PairIndexTest, FillPagesOnlyWhereAChainIsLong) {
    struct Case {
        const char *name;
        long longChains, shortChains;
    };
    for (const Case &c : {Case{"one hub", 1, 0}, Case{"one hub beside short chains", 1, 20000},
                          Case{"three hubs beside short chains", 3, 20000}}) {
        SCOPED_TRACE(c.name);
        TestTable t(GRAPH_FLAG, 1 << 17);
        auto hub = [](long i) { return 1 + 7 * i * FILL_PAGE; };
        auto fillHub = [&](long h) {
            for (long v = 0; v < 1000; ++v)
                put(t, hub(h), v);
        };
        fillHub(0);
        for (long k = 0; k < c.shortChains; ++k)
            put(t, 100 + 3 * k, k);
        for (long h = 1; h < c.longChains; ++h)
            fillHub(h);
        ASSERT_NE(t->index, nullptr);
        ASSERT_GE(t->size, 32 * FILL_PAGE);
        long pages = 0;
        for (uint32_t i = 0; i < t->index->fillPageCount; ++i)
            pages += t->index->fillPages[i] != nullptr;
        EXPECT_EQ(pages, c.longChains);
        EXPECT_TABLE_OK(t);
        for (long h = 0; h < c.longChains; ++h) {
            for (long v : {0L, 999L, 1000L})
                expectSameAnswer(t, I(hub(h)).get(), I(v).get());
        }
        for (long k = 0; k < c.shortChains; k += 997)
            expectSameAnswer(t, I(100 + 3 * k).get(), I(k).get());
    }
}

// The index keeps its cells' words only while a pair holds a tuple or
// frozenset (whose word is dear to compute again): moves, deletions and
// rebuilds keep it whole either way.
TEST_F(PairIndexTest, KeepsWordsOnlyWhileAPairNeedsThem) {
    TestTable t(GRAPH_FLAG, 0);
    putHub(t, 300);
    ASSERT_NE(t->index, nullptr);
    EXPECT_EQ(t->index->words, nullptr);
    Ref hub = I(0), one = I(1), item = I(5), tuple(PyTuple_Pack(1, item.get()));
    Ref frozen(PyFrozenSet_New(tuple.get()));
    for (PyObject *dear : {tuple.get(), frozen.get()}) {
        put(t, hub.get(), dear);
        ASSERT_NE(t->index->words, nullptr);
        EXPECT_TABLE_OK(t);
        // Deleting front values moves the cells behind them, tuple included.
        for (long v = 0; v < 40; ++v) {
            Ref value = I(v);
            ASSERT_EQ(deleteFromTable(t, hub.get(), value.get()), 1);
            put(t, hub.get(), value.get());
        }
        ASSERT_TRUE(tableOk(t));
        expectSameAnswer(t, hub.get(), dear);
        // A growth rebuilds the index: the words stay while the pair does.
        const int32_t size = t->size;
        for (long k = 2; t->size == size; ++k)
            put(t, k, k);
        ASSERT_NE(t->index->words, nullptr);
        EXPECT_TABLE_OK(t);
        ASSERT_EQ(deleteFromTable(t, hub.get(), dear), 1);
        const int32_t grown = t->size;
        for (long k = 1; t->size == grown; ++k)
            put(t, one.get(), I(k).get());
        EXPECT_EQ(t->index->words, nullptr);
        EXPECT_TABLE_OK(t);
        expectSameAnswer(t, hub.get(), dear);
    }
}

// Inputs that once took the index away from the whole graph keep it, whole
// and answering for every chain they do not touch: long chains of one key
// or of many, values sharing their low 32 hash bits, a unicode pair.
TEST_F(PairIndexTest, StaysThroughLargeAndAwkwardInputs) {
    struct Case {
        const char *name;
        long pairs, keys;
    };
    for (const Case &c : {Case{"2e6 pairs in one key", 2000000, 1},
                          Case{"2e6 pairs over 1000 keys", 2000000, 1000}}) {
        SCOPED_TRACE(c.name);
        TestTable t(GRAPH_FLAG, 0);
        for (long i = 0; i < c.pairs; ++i)
            put(t, i % c.keys, i);
        expectWholeIndex(t);
        EXPECT_TRUE(served(t, 0, 7));
        EXPECT_TRUE(served(t, c.keys - 1, 7));
        EXPECT_EQ(has(t, c.keys - 1, c.pairs - 1), 1);
        EXPECT_EQ(has(t, 0, c.pairs), 0);
    }
    for (long sharing : {44L, 200L}) {
        SCOPED_TRACE(std::to_string(sharing) + " values sharing their low 32 hash bits");
        TestTable t(GRAPH_FLAG, 0);
        putHub(t, 40000);
        for (long i = 1; i <= sharing; ++i)
            put(t, 2, (i << 32) | 5);
        expectWholeIndex(t);
        EXPECT_TRUE(served(t, 0, 7));
        EXPECT_TRUE(served(t, 2, 5));
        for (long i = 1; i <= sharing; ++i) {
            Ref k = I(2), v = I((i << 32) | 5);
            ASSERT_EQ(deleteFromTable(t, k.get(), v.get()), 1);
        }
        expectWholeIndex(t);
        EXPECT_TRUE(served(t, 0, 7));
        EXPECT_TABLE_OK(t);
    }
    {
        SCOPED_TRACE("deletions and inserts at a steady size");
        TestTable t(GRAPH_FLAG, 0);
        putHub(t, 1000);
        const int32_t groups = t->groupCount;
        for (long i = 0; i < 100000; ++i) {
            Ref k = I(0), v = I(i);
            ASSERT_EQ(deleteFromTable(t, k.get(), v.get()), 1);
            put(t, 0, i + 1000);
        }
        EXPECT_EQ(t->groupCount, groups);
        expectWholeIndex(t);
        EXPECT_TABLE_OK(t);
    }
    {
        SCOPED_TRACE("beside one unicode pair");
        TestTable t(GRAPH_FLAG, 0);
        putHub(t, 20000);
        Ref k = pyEval(nullptr, "u'k'"), v = pyEval(nullptr, "u'v'");
        put(t, k.get(), v.get());
        expectWholeIndex(t);
        EXPECT_TRUE(served(t, 0, 7));
        EXPECT_TRUE(indexServes(t, rootOf(t, k.get()), k.get(), v.get()));
        EXPECT_TRUE(tableAllIndexable(t));
        EXPECT_TABLE_OK(t);
    }
}

// The retry rule: an index build without memory leaves the table without
// one until its entries have doubled, and the put that doubles them builds
// it; a growth of the array rebuilds an index the table had whatever the
// rule says; a growth of the slots without memory drops the index and
// notes the rule.
TEST_F(PairIndexTest, RetriesOnlyOnceTheEntriesHaveDoubled) {
    TestTable t(GRAPH_FLAG, 1000);  // sized so that no put below grows the array
    const int32_t groups = t->groupCount;
    long v = 0;
    for (bool fired = false; !fired; ++v) {
        ASSERT_LT(v, 100);
        ztAllocFailAfter(1);
        put(t, 0, v);
        fired = ztAllocFailAfter(0) == 0;  // the only allocation: the index build
        EXPECT_EQ(t->index, nullptr);
    }
    ASSERT_EQ(t->groupCount, groups);
    const int32_t retryAt = 2 * t->entries;
    EXPECT_EQ(t->indexRetryAt, retryAt);
    EXPECT_TABLE_OK(t);
    while (t->entries < retryAt - 1) {
        put(t, 0, v++);
        EXPECT_EQ(t->index, nullptr) << t->entries;
    }
    put(t, 0, v++);
    EXPECT_EQ(t->entries, retryAt);
    EXPECT_NE(t->index, nullptr);
    EXPECT_EQ(t->groupCount, groups);
    EXPECT_TABLE_OK(t);

    t->indexRetryAt = INT32_MAX;
    ASSERT_EQ(resizeTable(t, 4000), 1);
    EXPECT_GT(t->groupCount, groups);
    expectWholeIndex(t);
    EXPECT_TABLE_OK(t);

    // Deletions and puts at a steady size leave tombstones: while at most
    // 3/8 of the slots name a cell, they are swept in the slots' own block,
    // with no allocation, so the index stays though the first allocation
    // of every put fails.  (The first deletion shrinks the array to the
    // entries' size.)
    t->indexRetryAt = 0;
    auto replaceOldest = [&](bool failFirst) {
        Ref k = I(0), val = I(v++), old = I(v - 1 - t->entries);
        EXPECT_EQ(deleteFromTable(t, k.get(), old.get()), 1);
        if (failFirst)
            ztAllocFailAfter(1);
        const int r = TableGet1(t, k.get(), val.get(), -1, 1, nullptr, nullptr);
        const bool fired = failFirst && ztAllocFailAfter(0) == 0;
        if (r != 0) {
            EXPECT_TRUE(raised(PyExc_MemoryError));
        }
        return fired;
    };
    replaceOldest(false);
    ASSERT_NE(t->index, nullptr);
    const uint32_t slots = t->index->mask + 1;
    const int32_t steady = t->groupCount;
    bool swept = false;
    for (uint32_t i = 0; i < 4 * slots; ++i) {
        const uint32_t filled = t->index->filled;
        replaceOldest(true);
        ASSERT_NE(t->index, nullptr) << i;
        swept = swept || t->index->filled < filled;
    }
    EXPECT_TRUE(swept);
    EXPECT_EQ(t->index->mask + 1, slots);
    EXPECT_EQ(t->groupCount, steady);
    EXPECT_TABLE_OK(t);

    // With more than 3/8 of them naming a cell (between a deletion and the
    // put that follows), the tombstones double the slots instead; without
    // memory for that the index is dropped and the rule noted.
    while (8 * static_cast<uint64_t>(t->entries) <= 3 * static_cast<uint64_t>(slots))
        put(t, 0, v++);
    ASSERT_EQ(t->groupCount, steady);
    ASSERT_NE(t->index, nullptr);
    bool dropped = false;
    for (long i = 0; i < 20000 && !dropped; ++i)
        dropped = replaceOldest(true) && t->index == nullptr;
    ASSERT_TRUE(dropped);
    EXPECT_EQ(t->indexRetryAt, 2 * t->entries);
    EXPECT_EQ(t->groupCount, steady);
    EXPECT_TABLE_OK(t);
}

// The slots double, or are swept of their tombstones, in their own block:
// no second block is allocated (the live allocations stay as they were),
// and afterwards every cell is found through them as the walk finds it.
// A hub fills its array to more than 3/8 of the slots, so that tombstones
// double them, or is then cut back to fewer, so that they are swept.
TEST_F(PairIndexTest, SlotsDoubleAndSweepInTheirOwnBlock) {
    for (bool sweep : {false, true}) {
        SCOPED_TRACE(sweep ? "swept" : "doubled");
        TestTable t(GRAPH_FLAG, 0);
        long v = 0;
        while (!t->index || 8 * static_cast<uint64_t>(t->entries) <= 3 * (t->index->mask + 1ull))
            put(t, 0, v++);
        const int32_t groups = t->groupCount;
        const uint32_t slots = t->index->mask + 1;
        long oldest = 0;
        Ref hub = I(0);
        if (sweep) {
            while (8 * static_cast<uint64_t>(t->entries) > 3 * static_cast<uint64_t>(slots) - 16)
                ASSERT_EQ(deleteFromTable(t, hub.get(), I(oldest++).get()), 1);
        }
        ASSERT_EQ(t->groupCount, groups);
        const long live = ztAllocLive();
        bool happened = false;
        for (long i = 0; i < 8 * static_cast<long>(slots) && !happened; ++i) {
            const uint32_t filled = t->index->filled;
            ASSERT_EQ(deleteFromTable(t, hub.get(), I(oldest++).get()), 1);
            put(t, 0, v++);
            ASSERT_NE(t->index, nullptr);
            happened = sweep ? t->index->filled < filled : t->index->mask + 1 > slots;
        }
        ASSERT_TRUE(happened);
        EXPECT_EQ(t->index->mask + 1, sweep ? slots : 2 * slots);
        EXPECT_EQ(ztAllocLive(), live);
        EXPECT_EQ(t->groupCount, groups);
        EXPECT_TABLE_OK(t);
        for (long u = oldest - 3; u < v + 3; ++u)
            expectSameAnswer(t, hub.get(), I(u).get());
    }
}

// Growth without memory for its placement cursor walks the chains and ends
// in the layout an undisturbed growth makes.
TEST_F(PairIndexTest, GrowthWithoutItsCursorPlacesAsWithIt) {
    TestTable undisturbed(GRAPH_FLAG, 0), absorbed(GRAPH_FLAG, 0);
    for (long i = 0; i < 3000; ++i) {
        put(undisturbed, i % 5 == 0 ? i : i % 3, i);
        put(absorbed, i % 5 == 0 ? i : i % 3, i);
    }
    ASSERT_EQ(resizeTable(undisturbed, 12000), 1);
    ztAllocFailAfter(2);  // the array, then the cursor
    ASSERT_EQ(resizeTable(absorbed, 12000), 1);
    EXPECT_EQ(ztAllocFailAfter(0), 0);
    expectSameLayout(absorbed, undisturbed);
    EXPECT_EQ(items(absorbed), items(undisturbed));
    EXPECT_TABLE_OK(absorbed);
}

// ---- strings of both families, frozensets -----------------------------------

// What a search did: its answer, the exception it left (by type), and the
// warnings it showed.
struct Outcome {
    int answer;
    PyObject *error;
    long warnings;
    bool operator==(const Outcome &o) const {
        return answer == o.answer && error == o.error && warnings == o.warnings;
    }
};

Outcome searchOutcome(Table *t, PyObject *key, PyObject *value, bool viaWalk) {
    Ref before = pyEval(nullptr, "len(shown)");
    MatchOut m{};
    Outcome o{viaWalk ? walkAnswer(t, key, value, &m)
                      : tableMatch(t, key, value, 0, FRESH_SEARCH, -1, &m),
              nullptr, 0};
    if (o.answer < 0) {
        o.error = PyErr_Occurred();
        PyErr_Clear();
    }
    Ref after = pyEval(nullptr, "len(shown)");
    o.warnings = asLong(after.get()) - asLong(before.get());
    return o;
}

// Chains of str, of unicode, of both, of frozensets and tuples of them,
// non-ASCII included, probed with every family: the index answers as the
// walk, with the same warnings under "always" and the same error under
// "error"; where a comparison it would skip could warn it leaves the
// answer to the walk.
TEST_F(PairIndexTest, StringFamiliesAnswerAsTheWalkWarningsIncluded) {
    // Searches run here from C, outside any Python frame: 2.7 then keeps the
    // "already shown" registry in sys, and consults it before the filters,
    // so it is emptied and every warning shown from the start.
    pyEval(
        "import sys, warnings\n"
        "sys.__dict__.pop('__warningregistry__', None)\n"
        "warnings.simplefilter('always')\n"
        "shown = []\n"
        "savedShow = warnings.showwarning\n"
        "warnings.showwarning = lambda *a, **k: shown.append(a[0])\n"
        // The two families: 2.7's str and unicode, 3's str and bytes.
        "if sys.version_info[0] == 2:\n"
        "    s = ['a', 'b', 'caf\\xc3\\xa9', '\\xff']\n"
        "    u = [u'a', u'c', u'caf\\xe9', u'\\u20ac']\n"
        "    z, uz, ub, ue = 'z', u'z', u'b', u'\\xe9'\n"
        "else:\n"
        "    s = ['a', 'b', 'caf\\xe9', '\\xff']\n"
        "    u = [b'a', b'c', b'caf\\xc3\\xa9', b'\\xe2\\x82\\xac']\n"
        "    z, uz, ub, ue = 'z', b'z', b'b', b'\\xc3\\xa9'\n"
        "chains = [s, u, s + u, [frozenset(s[:2]), frozenset(s[2:]), (1, s[0])],\n"
        "          [frozenset(u[:2]), frozenset(u[2:]), (1, ue)]]\n"
        "probes = s + u + [z, uz, frozenset(s[:2]), frozenset([u[0], ub]),\n"
        "                  frozenset(s[2:]), (1, u[0]), (1, s[0]), 7]\n",
        nullptr);
    TestTable t(GRAPH_FLAG, 0);
    putHub(t, 40);
    Ref chains = pyGlobal("chains"), probes = pyGlobal("probes");
    const Py_ssize_t nChains = PyList_GET_SIZE(chains.get());
    for (Py_ssize_t c = 0; c < nChains; ++c) {
        Ref key = I(100 + c);
        PyObject *values = PyList_GET_ITEM(chains.get(), c);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i)
            put(t, key.get(), PyList_GET_ITEM(values, i));
        for (long filler = 0; filler < 20; ++filler) {
            Ref f = I(filler);
            put(t, key.get(), f.get());
        }
    }
    ASSERT_NE(t->index, nullptr);
    EXPECT_TABLE_OK(t);
    EXPECT_FALSE(tableAllIndexable(t));  // chain 102 holds both families
    long servedProbes = 0, warned = 0;
    for (const char *filter : {"always", "error"}) {
        pyEval((std::string("sys.__dict__.pop('__warningregistry__', None)\n"
                            "warnings.simplefilter('") +
                filter + "')\n")
                   .c_str(),
               nullptr);
        for (Py_ssize_t c = 0; c < nChains; ++c) {
            Ref key = I(100 + c);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(probes.get()); ++i) {
                SCOPED_TRACE(std::string(filter) + " chain " + std::to_string(c) + " probe " +
                             std::to_string(i));
                PyObject *p = PyList_GET_ITEM(probes.get(), i);
                const Outcome a = searchOutcome(t, key.get(), p, false);
                const Outcome b = searchOutcome(t, key.get(), p, true);
                EXPECT_TRUE(a == b) << a.answer << " " << a.warnings << " / " << b.answer << " "
                                    << b.warnings;
                servedProbes += indexServes(t, rootOf(t, key.get()), key.get(), p);
                warned += b.warnings + (b.error != nullptr);
            }
        }
    }
    pyEval(
        "warnings.resetwarnings()\nwarnings.showwarning = savedShow\n"
        "sys.__dict__.pop('__warningregistry__', None)\n",
        nullptr);
    EXPECT_GT(servedProbes, 0);
    // The cases do reach comparisons that warn: 2.7's str beside unicode
    // always may, 3's bytes beside str only under -b.
    if (!ZT_HOST_PY3) {
        EXPECT_GT(warned, 0);
    }
    // Only one family in the chain and the probe: the index answers.
    Ref a = pyEval(nullptr, "s[0]"), ua = pyEval(nullptr, "u[0]"), k0 = I(100), k1 = I(101);
    EXPECT_TRUE(indexServes(t, rootOf(t, k0.get()), k0.get(), a.get()));
    EXPECT_FALSE(indexServes(t, rootOf(t, k0.get()), k0.get(), ua.get()));
    EXPECT_TRUE(indexServes(t, rootOf(t, k1.get()), k1.get(), ua.get()));
    EXPECT_FALSE(indexServes(t, rootOf(t, k1.get()), k1.get(), a.get()));
}

// Indexable and "its release runs no Python code" are different questions:
// a frozenset is the one and not the other; what neither holds is neither.
TEST_F(PairIndexTest, IndexableIsNotReleaseRunsNoCode) {
    struct Case {
        const char *expr;
        bool indexable, releaseQuiet;
    };
    const Case cases[] = {
        {"1", true, true},
        {"u'\\xe9'", true, true},
        {"'\\xe9'", true, true},
        {"(1, u'a', ('b', None))", true, true},
        {"frozenset([1, u'a'])", true, false},
        {"(frozenset([1]),)", true, false},
        {"frozenset([object()])", false, false},
        {"[1]", false, false},
        {"object()", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        Ref o = pyEval(nullptr, c.expr);
        EXPECT_EQ(indexableObject(o.get()), c.indexable);
        EXPECT_EQ(releaseRunsNoCode(o.get()), c.releaseQuiet);
    }
}

// tableAllIndexable answers alike for an indexed graph (from its counts) and
// for tables it must read, and follows puts and deletions.
TEST_F(PairIndexTest, AllIndexableFollowsTheCells) {
    for (int32_t flag : kFlags) {
        SCOPED_TRACE(flag);
        TestTable t(flag, 0);
        putHub(t, 60);
        EXPECT_EQ(t->index != nullptr, flag == GRAPH_FLAG);
        EXPECT_TRUE(tableAllIndexable(t));
        // One item of each string family (2.7's str and unicode, 3's str and bytes).
        Ref k = I(500), plain = pyEval(nullptr, "object()"), s = pyEval(nullptr, "'s'"),
            u = pyEval(nullptr, ZT_HOST_PY3 ? "b'u'" : "u'u'");
        struct Step {
            PyObject *key;
            PyObject *value;
            bool allIndexable;
        };
        // A set keeps only keys: its value is its key.
        // Each step is put beside the str item and taken out again.
        put(t, s.get(), s.get());
        EXPECT_TRUE(tableAllIndexable(t));
        for (const Step &st : {Step{u.get(), u.get(), false}, Step{plain.get(), k.get(), false},
                               Step{k.get(), u.get(), flag == SET_FLAG}}) {
            put(t, st.key, st.value);
            EXPECT_EQ(tableAllIndexable(t), st.allIndexable);
            EXPECT_TABLE_OK(t);
            ASSERT_EQ(deleteFromTable(t, st.key, flag == GRAPH_FLAG ? st.value : nullptr), 1);
            EXPECT_TRUE(tableAllIndexable(t));
        }
    }
}

}  // namespace

namespace {

// ---- the index's part of tableCheck ------------------------------------------

// A small indexed graph: a hub, keys 1 .. 9 of one value each, and key 3's
// chain exactly one full group.
void putCheckFixture(Table *t) {
    putHub(t, 50);
    for (long k = 1; k < 10; ++k)
        put(t, k, k);
    for (long v = 100; v < 103; ++v)
        put(t, 3, v);
}

// The entry of chain r in its page of fills, which the fixture's hub (its
// fill not its root) has made: the fixture's root positions share a page.
int32_t &fillEntry(PairIndex *x, int32_t r) {
    int32_t *page = x->fillPages[r / FILL_PAGE];
    EXPECT_NE(page, nullptr);
    static int32_t none = 0;
    return page ? page[r % FILL_PAGE] : none;
}

// Every corruption indexCheck diagnoses, one case per message: each is
// made in a fresh fixture, which the check passed before.
TEST_F(PairIndexTest, IndexCheckNamesEveryCorruption) {
    TestTable other(SET_FLAG, 0);
    // The first slot naming a cell, that cell, and a free slot elsewhere.
    struct Spot {
        uint32_t slot, cell, free;
    };
    auto spot = [](const Table *t) {
        const PairIndex *x = t->index;
        Spot s{UINT32_MAX, 0, UINT32_MAX};
        for (uint32_t i = 0; i <= x->mask; ++i) {
            if (x->slots[i].cell > 1 && s.slot == UINT32_MAX)
                s = Spot{i, x->slots[i].cell - 2, s.free};
            if (x->slots[i].cell == 0 && s.free == UINT32_MAX)
                s.free = i;
        }
        return s;
    };
    auto root = [](const Table *t, long key) {
        Ref k = I(key);
        return rootOf(t, k.get());
    };
    // A pair with a tuple value in key 1's chain, which has room in its
    // root group (so no cell moves): the index then keeps its words.
    auto keepWords = [](Table *t) {
        Ref k = I(1), item = I(7), v(PyTuple_Pack(1, item.get()));
        put(t, k.get(), v.get());
        ASSERT_NE(t->index->words, nullptr);
    };
    // A pair with a str value in key 2's chain, which has room in its root
    // group: the index then keeps its counts.
    auto keepCounts = [](Table *t) {
        Ref k = I(2), v(hostStr("s"));
        put(t, k.get(), v.get());
        ASSERT_NE(t->index->counts, nullptr);
    };
    struct Case {
        const char *message;
        std::function<const Table *(Table *, PairIndex *, Spot)> corrupt;
    };
    const Case cases[] = {
        {"index in a table that may not have one",
         [&](Table *, PairIndex *x, Spot) {
             other->index = x;
             return other.get();
         }},
        {"index slots too full",
         [](Table *t, PairIndex *x, Spot) {
             x->filled = x->mask;
             return t;
         }},
        {"index slot names no cell",
         [](Table *t, PairIndex *x, Spot s) {
             x->slots[s.slot].cell = static_cast<uint32_t>(t->groupCount) * GROUP_SIZE + 2;
             return t;
         }},
        {"index slot names an empty cell",
         [](Table *t, PairIndex *x, Spot s) {
             Ref one = I(1);
             const int32_t r = rootOf(t, one.get());
             x->slots[s.slot].cell = static_cast<uint32_t>(r * GROUP_SIZE + 3) + 2;
             return t;
         }},
        {"index slot's word differs from its cell's",
         [](Table *t, PairIndex *x, Spot s) {
             x->slots[s.slot].word ^= 4;
             return t;
         }},
        {"index counts differ from its slots",
         [](Table *t, PairIndex *x, Spot) {
             x->used++;
             return t;
         }},
        {"index fill pages differ from its root positions",
         [](Table *t, PairIndex *x, Spot) {
             int32_t *&last = x->fillPages[--x->fillPageCount];
             ztFree(last);
             last = nullptr;
             return t;
         }},
        {"index fill group after the chain's first empty cell",
         [&](Table *t, PairIndex *x, Spot) {
             fillEntry(x, root(t, 1)) = -1;
             return t;
         }},
        {"index word differs from its cell's pair",
         [&](Table *t, PairIndex *x, Spot s) {
             keepWords(t);
             x->slots[s.slot].word ^= 4;
             x->words[s.cell] ^= 4;
             return t;
         }},
        {"index without words holds a pair whose word is dear",
         [&](Table *t, PairIndex *x, Spot) {
             keepWords(t);
             ztFree(x->words);
             x->words = nullptr;
             return t;
         }},
        {"index does not find a cell",
         [](Table *t, PairIndex *x, Spot s) {
             x->slots[s.free] = x->slots[s.slot];
             x->slots[s.slot] = IndexSlot{0, 0};
             return t;
         }},
        {"index fill group not in its chain",
         [&](Table *t, PairIndex *x, Spot) {
             fillEntry(x, root(t, 3)) = -1;
             return t;
         }},
        {"index chain counts differ from its cells",
         [&](Table *t, PairIndex *x, Spot) {
             keepCounts(t);
             x->counts[root(t, 1)].family[1]++;
             return t;
         }},
        {"index without counts holds a cell they count",
         [&](Table *t, PairIndex *x, Spot) {
             keepCounts(t);
             ztFree(x->counts);
             x->counts = nullptr;
             return t;
         }},
        {"index totals differ from its chains'",
         [](Table *t, PairIndex *x, Spot) {
             x->total.notIndexable++;
             return t;
         }},
        {"index does not name every indexable cell once",
         [](Table *t, PairIndex *x, Spot s) {
             x->slots[s.free] = x->slots[s.slot];
             x->used++;
             x->filled++;
             return t;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TestTable t(GRAPH_FLAG, 0);
        putCheckFixture(t);
        ASSERT_NE(t->index, nullptr);
        ASSERT_EQ(chainOf(t, root(t, 3)).size(), 1u);  // key 3's chain: one full group
        ASSERT_EQ(groupOf<PairCell>(t, root(t, 3)).cells.hash[GROUP_SIZE - 1], 3);
        ASSERT_EQ(groupOf<PairCell>(t, root(t, 1)).cells.hash[GROUP_SIZE - 1], -1);
        ASSERT_TRUE(tableOk(t));
        const Spot s = spot(t);
        ASSERT_NE(s.slot, UINT32_MAX);
        ASSERT_NE(s.free, UINT32_MAX);
        const char *why = nullptr;
        EXPECT_EQ(indexCheck(c.corrupt(t, t->index, s), &why), 0);
        EXPECT_STREQ(why, c.message);
        other->index = nullptr;
    }
}

}  // namespace
