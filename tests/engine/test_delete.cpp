// test_delete.cpp: deleteFromTable: removal, backfill, group release and
// shrinking.
#include <algorithm>

#include "support.h"

namespace {

int remove(Table *t, long key) {
    Ref k = I(key);
    return deleteFromTable(t, k.get(), nullptr);
}

class Deletion : public EngineTest, public ::testing::WithParamInterface<int32_t> {};

// Five keys in chain 0 of a table of size 1.  Whichever one goes, the other
// four close up in group 0 in their former order, the OVERFLOW group becomes
// FREE and the head of the list, and the deleted key loses one reference
// (its value one too) while the others keep theirs.
TEST_P(Deletion, BackfillClosesTheChain) {
    for (size_t victim = 0; victim < 5; ++victim) {
        SCOPED_TRACE(victim);
        TestTable t(GetParam(), 0);
        std::vector<Ref> ks, vs;
        std::vector<long> order;
        for (long k = 1000; k < 1005; ++k) {
            ks.push_back(I(k));
            vs.push_back(I(k + 100));
            put(t, ks.back().get(), vs.back().get());
            order.push_back(k);
        }
        ASSERT_EQ(chainOf(t, 0), (std::vector<int32_t>{0, 1}));
        std::vector<Py_ssize_t> before;
        for (size_t i = 0; i < ks.size(); ++i) {
            before.push_back(refs(ks[i].get()));
            before.push_back(refs(vs[i].get()));
        }
        EXPECT_EQ(deleteFromTable(t, ks[victim].get(), nullptr), 1);
        order.erase(order.begin() + victim);
        EXPECT_EQ(keys(t), order);
        EXPECT_EQ(chainOf(t, 0), (std::vector<int32_t>{0}));
        EXPECT_EQ(asLong(*tableCell(t, 0, 3).key), order.back());
        EXPECT_EQ(groupState(t, 1), FREE);
        EXPECT_EQ(t->freeGroup, 1);
        EXPECT_EQ(t->entries, 4);
        EXPECT_EQ(t->dirty, 1);
        for (size_t i = 0; i < ks.size(); ++i) {
            const Py_ssize_t lost = i == victim ? 1 : 0;
            EXPECT_EQ(refs(ks[i].get()), before[2 * i] - lost) << i;
            EXPECT_EQ(refs(vs[i].get()), before[2 * i + 1] - (GetParam() == SET_FLAG ? 0 : lost))
                << i;
            EXPECT_EQ(has(t, ks[i].get()), i == victim ? 0 : 1) << i;
        }
        EXPECT_TABLE_OK(t);
    }
}

// A chain of three groups emptied key by key in a mixed order: after every
// deletion the rest of the chain stands at its front in its former order,
// and it keeps exactly as many groups as it needs.
TEST_P(Deletion, ChainShrinksGroupByGroup) {
    TestTable t(GetParam(), 4);  // size 3, six groups
    std::vector<long> rest;
    for (long k = 1; k <= 25; k += 3) {  // nine keys at root 1
        put(t, k, k);
        rest.push_back(k);
    }
    put(t, 2, 2);  // a neighbour at root 2 that must not move
    ASSERT_EQ(chainOf(t, 1).size(), 3u);
    const CellRef neighbour = tableCell(t, 2, 0);
    for (long k : {13, 1, 25, 16, 4, 19, 7, 22, 10}) {
        SCOPED_TRACE(k);
        ASSERT_EQ(remove(t, k), 1);
        rest.erase(std::find(rest.begin(), rest.end(), k));
        EXPECT_EQ(chainKeys(t, 1), rest);
        EXPECT_EQ(chainOf(t, 1).size(), (rest.size() + 3) / 4);
        EXPECT_EQ(t->entries, static_cast<int32_t>(rest.size()) + 1);
        EXPECT_EQ(asLong(*neighbour.key), 2);
        EXPECT_TABLE_OK(t);
    }
    EXPECT_EQ(groupState(t, 1), FREE);
    EXPECT_EQ(t->size, 3);
}

// The key is hashed once, the search compares it once with each cell of
// equal hash, and the backfill neither hashes nor compares.
TEST_P(Deletion, BackfillNeitherHashesNorCompares) {
    TestTable t(GetParam(), 0);
    const char *names[] = {"n0", "n1", "n2", "n3", "n4", "n5"};
    std::vector<Ref> ks;
    for (const char *n : names) {
        ks.push_back(counted(3, n));
        put(t, ks.back().get(), ks.back().get());
    }
    const long hashes = countedHashes(), eqs = countedEqs();
    ASSERT_EQ(deleteFromTable(t, ks[0].get(), nullptr), 1);
    EXPECT_EQ(countedHashes(), hashes + 1);
    EXPECT_EQ(countedEqs(), eqs + 5);
    std::vector<PyObject *> order, expected;
    Walker w;
    for (walkerInit(&w, t); w.valid == 1; walkerNext(&w))
        order.push_back(w.key);
    for (size_t i = 1; i < ks.size(); ++i)
        expected.push_back(ks[i].get());
    EXPECT_EQ(order, expected);
    EXPECT_TABLE_OK(t);
}

// Deleting a chain's only key frees its ROOT group, which then holds no
// chain; putting the key again makes the same group ROOT again.
TEST_P(Deletion, OnlyKeyFreesTheRoot) {
    TestTable t(GetParam(), 4);
    put(t, 1, 10);
    put(t, 2, 20);
    ASSERT_EQ(remove(t, 1), 1);
    EXPECT_EQ(groupState(t, 1), FREE);
    EXPECT_EQ(t->freeGroup, 1);
    Ref four = I(4);
    MatchOut m{};
    m.pos = Position{77, 77, 77};
    EXPECT_EQ(tableMatch(t, four.get(), nullptr, 0, FRESH_SEARCH, -1, &m), 0);
    EXPECT_EQ(m.pos.root, 77);
    EXPECT_TABLE_OK(t);
    put(t, 1, 10);
    EXPECT_EQ(groupState(t, 1), ROOT);
    EXPECT_EQ(chainOf(t, 1), (std::vector<int32_t>{1}));
    EXPECT_EQ(t->entries, 2);
    EXPECT_TABLE_OK(t);
}

struct ShrinkCase {
    int32_t expected;  // the table's initial sizing
    long count;        // keys before the deletion
    int32_t sizeAfter;
};

void PrintTo(const ShrinkCase &c, std::ostream *os) {
    *os << c.count << " keys, expected " << c.expected;
}

class Shrinking : public EngineTest,
                  public ::testing::WithParamInterface<std::tuple<int32_t, ShrinkCase>> {};

// A table of 30 groups or more shrinks when a deletion takes `entries` below
// half its groups, to the size that the remaining entries call for.
TEST_P(Shrinking, ThresholdAndNewSize) {
    const int32_t flag = std::get<0>(GetParam());
    const ShrinkCase c = std::get<1>(GetParam());
    TestTable t(flag, c.expected);
    for (long k = 0; k < c.count; ++k)
        put(t, k, k + 1);
    const int32_t sizeBefore = t->size;
    ASSERT_EQ(remove(t, 0), 1);
    EXPECT_EQ(t->size, c.sizeAfter) << "from size " << sizeBefore;
    EXPECT_EQ(t->groupCount, 2 * c.sizeAfter);
    EXPECT_EQ(t->entries, c.count - 1);
    EXPECT_EQ(t->dirty, 1);
    for (long k = 1; k < c.count; ++k)
        EXPECT_EQ(flag == SET_FLAG ? has(t, k) : has(t, k, k + 1), 1) << k;
    EXPECT_TABLE_OK(t);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Shrinking,
    ::testing::Combine(::testing::ValuesIn(kFlags),
                       ::testing::Values(ShrinkCase{28, 15, 7}, ShrinkCase{28, 16, 15},
                                         ShrinkCase{60, 31, 15}, ShrinkCase{60, 32, 31},
                                         ShrinkCase{12, 1, 7}, ShrinkCase{4, 1, 3},
                                         ShrinkCase{0, 1, 1})));

// Tables of 14 groups or fewer keep their size even when emptied.
TEST_P(Deletion, SmallTablesNeverShrink) {
    for (int32_t expected : {0, 4, 12}) {
        TestTable t(GetParam(), expected);
        const int32_t size = t->size;
        for (long k = 0; k < 2 * size; ++k)
            put(t, k, k);
        for (long k = 0; k < 2 * size; ++k) {
            ASSERT_EQ(remove(t, k), 1);
            EXPECT_EQ(t->size, size);
        }
        EXPECT_EQ(freeList(t).size(), static_cast<size_t>(t->groupCount));
        EXPECT_TABLE_OK(t);
    }
}

// A shrink that cannot get memory is given up quietly; the deletion stands.
TEST_P(Deletion, ShrinkWithoutMemoryKeepsTheDeletion) {
    TestTable t(GetParam(), 28);
    for (long k = 0; k < 15; ++k)
        put(t, k, k);
    ztAllocFailAfter(1);
    EXPECT_EQ(remove(t, 3), 1);
    ztAllocFailAfter(0);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(t->size, 15);
    EXPECT_EQ(t->entries, 14);
    EXPECT_EQ(has(t, 3), 0);
    EXPECT_TABLE_OK(t);
    // The next deletion shrinks as usual.
    EXPECT_EQ(remove(t, 4), 1);
    EXPECT_EQ(t->size, 7);
    EXPECT_TABLE_OK(t);
}

TEST_P(Deletion, UnhashableKeyChangesNothing) {
    TestTable t(GetParam(), 0);
    put(t, 1, 1);
    t->dirty = 0;
    const std::vector<intptr_t> before = snapshot(t);
    Ref list(PyList_New(0));
    EXPECT_EQ(deleteFromTable(t, list.get(), nullptr), 0);
    EXPECT_TRUE(raised(PyExc_TypeError));
    EXPECT_EQ(snapshot(t), before);
}

INSTANTIATE_TEST_SUITE_P(All, Deletion, ::testing::ValuesIn(kFlags));

using DeleteCases = EngineTest;

// What a key, or a key and value, removes from each kind of table; an
// absent match raises KeyError with the key object and changes nothing.
TEST_F(DeleteCases, WhatMatches) {
    struct Case {
        int32_t flag;
        std::vector<Item> before;
        long key;
        long value;               // -1: no value
        std::vector<Item> after;  // empty with ok false: unchanged
        bool ok;
    };
    const std::vector<Item> graph = {{1, 10}, {1, 11}, {2, 12}};
    const std::vector<Item> dict = {{1, 10}, {2, 20}};
    const Case cases[] = {
        {GRAPH_FLAG, graph, 1, -1, {{2, 12}}, true},
        {GRAPH_FLAG, graph, 1, 11, {{1, 10}, {2, 12}}, true},
        {GRAPH_FLAG, graph, 1, 12, {}, false},
        {GRAPH_FLAG, graph, 3, -1, {}, false},
        {DICT_FLAG, dict, 1, -1, {{2, 20}}, true},
        {DICT_FLAG, dict, 1, 10, {{2, 20}}, true},
        {DICT_FLAG, dict, 1, 99, {}, false},
        {DICT_FLAG, dict, 3, -1, {}, false},
        {SET_FLAG, dict, 1, 99, {{2, 2}}, true},
        {SET_FLAG, dict, 3, -1, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flag << " key " << c.key << " value " << c.value);
        TestTable t(c.flag, 0);
        putAll(t, c.before);
        t->dirty = 0;
        const std::vector<intptr_t> before = snapshot(t);
        Ref key = I(c.key), value = I(c.value);
        int r = deleteFromTable(t, key.get(), c.value == -1 ? nullptr : value.get());
        if (c.ok) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(items(t), c.after);
            EXPECT_EQ(t->entries, static_cast<int32_t>(c.after.size()));
            EXPECT_EQ(t->dirty, 1);
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(raisedKeyError(key.get()));
            EXPECT_EQ(snapshot(t), before);
        }
        EXPECT_TABLE_OK(t);
    }
}

// A graph key whose pairs fill a whole chain of two groups: deleting it
// releases the ROOT first, so the OVERFLOW group becomes the head.  Deleting
// the keys of a set one by one frees the OVERFLOW group first instead.
TEST_F(DeleteCases, EmptiedChainReleasesRootFirst) {
    TestTable g(GRAPH_FLAG, 0);
    for (long v = 0; v < 8; ++v)
        put(g, 5, v);
    ASSERT_EQ(g->freeGroup, -1);
    ASSERT_EQ(remove(g, 5), 1);
    EXPECT_EQ(freeList(g), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(g->entries, 0);
    EXPECT_TABLE_OK(g);

    TestTable s(SET_FLAG, 0);
    for (long k = 0; k < 8; ++k)
        put(s, 3 * k);
    for (long k = 0; k < 8; ++k)
        ASSERT_EQ(remove(s, 3 * k), 1);
    EXPECT_EQ(freeList(s), (std::vector<int32_t>{0, 1}));
    EXPECT_TABLE_OK(s);
}

// A deletion that leaves cells in its chain gives back every group behind
// the last used one, in chain order (the last of them the new head), and
// no other.  Keys a and b = a + 2^32 fold to one hash, so their pairs share
// a chain of four groups: a's two in front, b's eleven behind them.
TEST_F(DeleteCases, EmptiedGroupsBehindTheRestGoBackInChainOrder) {
    const long a = 5, b = 5 + (1L << 32);
    struct Case {
        const char *name;
        long deleted;
        size_t groupsLeft;
    };
    for (const Case &c : {Case{"the front key", a, 3}, Case{"the back key", b, 1}}) {
        SCOPED_TRACE(c.name);
        TestTable g(GRAPH_FLAG, 0);
        for (long v = 0; v < 2; ++v)
            put(g, a, v);
        for (long v = 0; v < 11; ++v)
            put(g, b, v);
        Ref key = I(a);
        const int32_t root = static_cast<int32_t>(static_cast<uint32_t>(objectHash(key.get())) %
                                                  static_cast<uint32_t>(g->size));
        const std::vector<int32_t> chain = chainOf(g, root);
        ASSERT_EQ(chain.size(), 4u);
        std::vector<int32_t> expected(chain.rbegin(), chain.rend() - c.groupsLeft);
        for (int32_t f : freeList(g))
            expected.push_back(f);
        ASSERT_EQ(remove(g, c.deleted), 1);
        EXPECT_EQ(chainOf(g, root),
                  std::vector<int32_t>(chain.begin(), chain.begin() + c.groupsLeft));
        EXPECT_EQ(freeList(g), expected);
        EXPECT_EQ(g->entries, c.deleted == a ? 11 : 2);
        EXPECT_TABLE_OK(g);
    }
}

}  // namespace
