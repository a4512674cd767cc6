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
// given the same puts, one kept without an index by a value that is not
// indexable in another chain, end with the same cells in every position.
TEST_F(PairIndexTest, PlacesWhereTheWalkPlaces) {
    TestTable indexed(GRAPH_FLAG, 0), walked(GRAPH_FLAG, 0);
    Ref blocker = pyEval("class Plain(object): pass\nblocker = Plain()\n", "blocker");
    Ref blockerKey = I(1);
    // Key 1 equals none of the keys put below, so its value is never
    // compared and both tables make the same choices.
    put(walked, blockerKey.get(), blocker.get());
    put(indexed, blockerKey.get(), blockerKey.get());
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
    EXPECT_EQ(walked->unsafeCells, 1);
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

// A key or value that is not indexable drops the index and counts in
// unsafeCells; the walk then answers (and compares, running __eq__).  Once
// it is deleted again the next long walk builds the index anew.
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
    // Stored, it drops the index.
    put(t, zero.get(), probe.get());
    EXPECT_EQ(t->index, nullptr);
    EXPECT_EQ(t->unsafeCells, 1);
    EXPECT_TABLE_OK(t);
    EXPECT_EQ(has(t, zero.get(), probe.get()), 1);
    for (long v = 40; v < 60; ++v)
        put(t, 0, v);
    EXPECT_EQ(t->index, nullptr);
    ASSERT_EQ(deleteFromTable(t, zero.get(), probe.get()), 1);
    EXPECT_EQ(t->unsafeCells, 0);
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

// Pairs whose key and value hashes all collide start their probes at one
// slot: the index holds no slot farther than its bound (tableCheck checks
// it), so it gives itself up rather than let probes and a deletion's
// renumbering grow with the pairs; every answer stays the walk's.  Fewer
// colliding pairs than the bound keep the index.
TEST_F(PairIndexTest, CollidingHashesKeepProbesShort) {
    auto colliding = [](long i) { return (i << 32) + 3; };  // low 32 bits: 3
    for (long pairs : {40L, 300L}) {
        SCOPED_TRACE(pairs);
        TestTable t(GRAPH_FLAG, 0);
        for (long i = 0; i < pairs; ++i) {
            put(t, colliding(i % 3), colliding(i));
            ASSERT_TRUE(tableOk(t));
        }
        EXPECT_EQ(t->index != nullptr, pairs == 40);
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

// Running out of memory at every allocation while a hub is built: growth
// fails with MemoryError and keeps the table whole; the index, when it
// cannot be had, is simply not there, and every answer stays right.
TEST_F(PairIndexTest, AllocationFailureAtEveryStep) {
    for (long n = 1; n <= 40; ++n) {
        SCOPED_TRACE(n);
        TestTable t(GRAPH_FLAG, 0);
        ztAllocFailAfter(n);
        long done = 0;
        for (; done < 300; ++done) {
            Ref k = I(done % 3 == 0 ? done : 0), v = I(done);
            if (TableGet1(t, k.get(), v.get(), -1, 1, nullptr, nullptr) != 0) {
                EXPECT_TRUE(raised(PyExc_MemoryError));
                break;
            }
        }
        ztAllocFailAfter(0);
        EXPECT_TABLE_OK(t);
        EXPECT_EQ(t->entries, done);
        for (long i = 0; i < done; ++i)
            EXPECT_EQ(has(t, i % 3 == 0 ? i : 0, i), 1) << i;
        EXPECT_EQ(has(t, 0, 301), 0);
    }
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
