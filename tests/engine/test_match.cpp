// test_match.cpp: tableMatch, TableGet1, the key walker, tableAugment and
// growth.
#include <algorithm>

#include "support.h"

namespace {

std::vector<Item> sorted(std::vector<Item> v) {
    std::sort(v.begin(), v.end());
    return v;
}

using Match = EngineTest;

class Kinds : public EngineTest, public ::testing::WithParamInterface<int32_t> {};

// Nine keys at root position 0 of a table of size 1: four fill group 0, the
// fifth opens group 1 as OVERFLOW, the ninth grows the table to size 3,
// where every key sits in the chain of hash % 3 in its former order.
TEST_P(Kinds, NinthKeyGrowsTheSmallestTable) {
    TestTable t(GetParam(), 0);
    for (long k = 0; k < 4; ++k)
        put(t, k, 100 + k);
    EXPECT_EQ(chainOf(t, 0), (std::vector<int32_t>{0}));
    EXPECT_EQ(t->freeGroup, 1);
    put(t, 4, 104);
    EXPECT_EQ(groupState(t, 1), OVERFLOW);
    EXPECT_EQ(groupLink(t, 0), 1);
    EXPECT_EQ(groupLink(t, 1), 0);
    EXPECT_EQ(t->freeGroup, -1);
    for (long k = 5; k < 8; ++k)
        put(t, k, 100 + k);
    EXPECT_EQ(t->size, 1);
    EXPECT_EQ(chainKeys(t, 0), (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TABLE_OK(t);
    put(t, 8, 108);
    EXPECT_EQ(t->size, 3);
    EXPECT_EQ(t->groupCount, 6);
    EXPECT_EQ(t->entries, 9);
    EXPECT_EQ(chainKeys(t, 0), (std::vector<long>{0, 3, 6}));
    EXPECT_EQ(chainKeys(t, 1), (std::vector<long>{1, 4, 7}));
    EXPECT_EQ(chainKeys(t, 2), (std::vector<long>{2, 5, 8}));
    for (long k = 0; k < 9; ++k)
        EXPECT_EQ(GetParam() == SET_FLAG ? has(t, k) : has(t, k, 100 + k), 1) << k;
    EXPECT_TABLE_OK(t);
}

// 1, 4, 7, 10 fill ROOT group 1 and 13 overflows into group 0, the head of
// the free-group list.  Putting 0 then moves 13 to group 5, the new head,
// and makes group 0 the ROOT of position 0.
TEST_P(Kinds, InsertMovesAnOverflowGroupOffItsRoot) {
    TestTable t(GetParam(), 4);
    for (long k : {1, 4, 7, 10, 13})
        put(t, k, k);
    EXPECT_EQ(keys(t), (std::vector<long>{13, 1, 4, 7, 10}));
    EXPECT_EQ(groupState(t, 0), OVERFLOW);
    EXPECT_EQ(chainOf(t, 1), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(t->freeGroup, 5);
    EXPECT_TABLE_OK(t);

    // Lookups at a root that holds no chain of their own change nothing and
    // report only the hash.
    const std::vector<intptr_t> before = snapshot(t);
    for (long k : {0L, 2L, 3L}) {  // roots 0 (OVERFLOW), 2 (FREE), 0
        Ref key = I(k);
        MatchOut m{};
        m.pos = Position{77, 77, 77};
        EXPECT_EQ(tableMatch(t, key.get(), nullptr, 0, FRESH_SEARCH, -1, &m), 0);
        EXPECT_EQ(m.hash, k);
        EXPECT_EQ(m.pos.root, 77);
        EXPECT_EQ(m.pos.group, 77);
        EXPECT_EQ(m.pos.cell, 77);
    }
    EXPECT_EQ(snapshot(t), before);

    put(t, 0L, 0L);
    EXPECT_EQ(keys(t), (std::vector<long>{0, 1, 4, 7, 10, 13}));
    EXPECT_EQ(chainOf(t, 0), (std::vector<int32_t>{0}));
    EXPECT_EQ(chainOf(t, 1), (std::vector<int32_t>{1, 5}));
    EXPECT_EQ(chainKeys(t, 1), (std::vector<long>{1, 4, 7, 10, 13}));
    EXPECT_EQ(t->freeGroup, 4);
    EXPECT_EQ(t->entries, 6);
    EXPECT_TABLE_OK(t);
}

// A search through a chain that does not hold the key reports the chain's
// last group and leaves outCell as it was.
TEST_P(Kinds, AbsentKeyReportsTheScannedChain) {
    TestTable t(GetParam(), 4);
    for (long k : {1, 4, 7, 10, 13})
        put(t, k, k);
    Ref sixteen = I(16);
    MatchOut m{};
    m.pos.cell = 55;
    EXPECT_EQ(tableMatch(t, sixteen.get(), nullptr, 0, FRESH_SEARCH, -1, &m), 0);
    EXPECT_EQ(m.pos.root, 1);
    EXPECT_EQ(m.pos.group, 0);
    EXPECT_EQ(m.pos.cell, 55);
    EXPECT_EQ(m.hash, 16);
}

// A null key with hash -1 resumed in a chain matches every used cell in
// chain order; after the last one the scan reports 0, the chain's last
// group, the caller's outCell and the last cell examined.
TEST_P(Kinds, NullKeyScanResumes) {
    TestTable t(GetParam(), 0);
    for (long k = 0; k < 6; ++k)
        put(t, k, k);
    const std::vector<intptr_t> before = snapshot(t);
    std::vector<long> seen;
    std::vector<std::pair<int32_t, int32_t>> where;
    MatchOut m{};
    Position at{0, 0, -1};
    while (tableMatch(t, nullptr, nullptr, 0, at, -1, &m) == 1) {
        EXPECT_EQ(m.pos.root, 0);
        EXPECT_EQ(m.isNew, 0);
        EXPECT_EQ(*m.cell.hash, asLong(*m.cell.key));
        seen.push_back(asLong(*m.cell.key));
        where.emplace_back(m.pos.group, m.pos.cell);
        at = m.pos;
        m.pos.cell = 99;
    }
    EXPECT_EQ(seen, (std::vector<long>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(where, (std::vector<std::pair<int32_t, int32_t>>{
                         {0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}}));
    EXPECT_EQ(m.pos.root, 0);
    EXPECT_EQ(m.pos.group, 1);
    EXPECT_EQ(m.pos.cell, 99);
    EXPECT_EQ(m.cell.hash, tableCell(t, 1, 3).hash);
    EXPECT_EQ(m.isNew, 0);
    EXPECT_EQ(snapshot(t), before);

    // A null key is refused for a fresh search and for an insert.
    EXPECT_EQ(tableMatch(t, nullptr, nullptr, 0, FRESH_SEARCH, -1, &m), -1);
    EXPECT_TRUE(raised(PyExc_SystemError, "bug in ztrel implementation (tableMatch)"));
    EXPECT_EQ(tableMatch(t, nullptr, nullptr, 1, Position{0, 0, -1}, 5, &m), -1);
    EXPECT_TRUE(raised(PyExc_SystemError, "bug in ztrel implementation (tableMatch)"));
    EXPECT_EQ(snapshot(t), before);
}

// Hashes are folded to 32 bits and -1 becomes -2; the root position reads
// the hash as unsigned.  Three distinct keys end up with hash -2.
TEST_P(Kinds, FoldedAndNegativeHashes) {
    struct Case {
        const char *expr;
        int32_t hash;
        int32_t root;
    };
    const Case cases[] = {
        {"-2", -2, 2}, {"type(2 ** 70)(1 << 32) - 1", -2, 2}, {"-1", -2, 2}, {"type(2 ** 70)(1 << 32) + 5", 5, 5},
        {"-3", -3, 1},
    };
    TestTable t(GetParam(), 12);
    ASSERT_EQ(t->size, 7);
    std::vector<Ref> objs;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        objs.push_back(pyEval(nullptr, c.expr));
        ASSERT_TRUE(objs.back());
        PyObject *k = objs.back().get();
        EXPECT_EQ(objectHash(k), c.hash);
        MatchOut m{};
        ASSERT_EQ(tableMatch(t, k, k, 1, FRESH_SEARCH, -1, &m), 1);
        EXPECT_EQ(m.hash, c.hash);
        EXPECT_EQ(m.pos.root, c.root);
        EXPECT_EQ(*m.cell.hash, c.hash);
        EXPECT_EQ(m.isNew, 1);
    }
    EXPECT_EQ(t->entries, 5);
    for (size_t i = 0; i < objs.size(); ++i) {
        PyObject *k = objs[i].get(), *gotKey = nullptr, *gotValue = nullptr;
        ASSERT_EQ(TableGet1(t, k, nullptr, -1, 0, &gotKey, &gotValue), 0) << cases[i].expr;
        EXPECT_EQ(gotKey, k);
        EXPECT_EQ(gotValue, k);
    }
    EXPECT_EQ(chainKeys(t, 2).size(), 3u);
    EXPECT_TABLE_OK(t);
}

TEST_F(Match, FoldHashKeepsLowBitsAndAvoidsMinusOne) {
    EXPECT_EQ(foldHash(-1), -2);
    EXPECT_EQ(foldHash(-2), -2);
    EXPECT_EQ(foldHash(0xFFFFFFFFL), -2);
    EXPECT_EQ(foldHash(0x1FFFFFFFFL), -2);
    EXPECT_EQ(foldHash(0x100000005L), 5);
    EXPECT_EQ(foldHash(0x80000000L), INT32_MIN);
    EXPECT_EQ(foldHash(0x7FFFFFFFL), INT32_MAX);
}

// Growth keeps every item, `entries`, `dirty` and every reference count.
TEST_P(Kinds, GrowthKeepsItemsCountsAndDirty) {
    for (int32_t startExpected : {0, 12}) {
        for (int dirty : {0, 1}) {
            SCOPED_TRACE(::testing::Message()
                         << "expected " << startExpected << " dirty " << dirty);
            TestTable t(GetParam(), startExpected);
            t->dirty = dirty;
            const int32_t oldSize = t->size;
            std::vector<Ref> ks, vs;
            std::vector<Py_ssize_t> before;
            for (long k = 5000; t->size == oldSize && k < 5200; ++k) {
                before.clear();
                for (size_t i = 0; i < ks.size(); ++i) {
                    before.push_back(refs(ks[i].get()));
                    before.push_back(refs(vs[i].get()));
                }
                ks.push_back(I(k));
                vs.push_back(I(k + 70000));
                put(t, ks.back().get(), vs.back().get());
            }
            ASSERT_EQ(t->size, 2 * oldSize + 1);
            EXPECT_EQ(t->groupCount, 2 * t->size);
            EXPECT_EQ(t->entries, static_cast<int32_t>(ks.size()));
            EXPECT_EQ(t->dirty, dirty);
            std::vector<Py_ssize_t> after;
            for (size_t i = 0; i + 1 < ks.size(); ++i) {
                after.push_back(refs(ks[i].get()));
                after.push_back(refs(vs[i].get()));
            }
            EXPECT_EQ(after, before);
            for (size_t i = 0; i < ks.size(); ++i)
                EXPECT_EQ(has(t, ks[i].get(), vs[i].get()), 1);
            EXPECT_TABLE_OK(t);
        }
    }
}

// A growth moves items with their stored hashes: of nine keys, only the one
// being put is hashed, and keys of distinct hashes are never compared.
TEST_P(Kinds, GrowthHashesNothingAgain) {
    TestTable t(GetParam(), 0);
    const char *names[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"};
    std::vector<Ref> ks;
    for (long i = 0; i < 9; ++i)
        ks.push_back(counted(i, names[i]));
    for (long i = 0; i < 8; ++i)
        put(t, ks[i].get(), ks[i].get());
    ASSERT_EQ(t->size, 1);
    const long hashes = countedHashes(), eqs = countedEqs();
    put(t, ks[8].get(), ks[8].get());
    EXPECT_EQ(t->size, 3);
    EXPECT_EQ(countedHashes(), hashes + 1);
    EXPECT_EQ(countedEqs(), eqs);
    EXPECT_TABLE_OK(t);
}

// The items of the old array are distinct, so a growth places them without
// comparing: no Python code runs while the new array is half built.  Only
// the key being put is compared, with the eight others, in its search before
// the growth and again in the fresh search after it.
TEST_P(Kinds, GrowthComparesNothingItMoves) {
    TestTable t(GetParam(), 0);
    const char *names[] = {"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8"};
    std::vector<Ref> ks;
    for (const char *n : names)
        ks.push_back(counted(5, n));  // one hash: every put meets the others
    for (long i = 0; i < 8; ++i)
        put(t, ks[i].get(), ks[i].get());
    ASSERT_EQ(t->freeGroup, -1);
    const long eqs = countedEqs();
    put(t, ks[8].get(), ks[8].get());
    EXPECT_EQ(t->size, 3);
    EXPECT_EQ(countedEqs(), eqs + 16);
    for (Ref &k : ks)
        EXPECT_EQ(has(t, k.get(), k.get()), 1);
    EXPECT_TABLE_OK(t);
}

// resizeTable to a given size keeps the items and rebuilds the chains.
TEST_P(Kinds, ResizeToAGivenSize) {
    struct Case {
        int32_t expected, count, resizeTo, size;
    };
    for (Case c :
         {Case{60, 30, 30, 15}, Case{100, 0, 0, 1}, Case{0, 8, 100, 31}, Case{12, 20, 4, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.expected << " " << c.count << " " << c.resizeTo);
        TestTable t(GetParam(), c.expected);
        for (long k = 0; k < c.count; ++k)
            put(t, 3 * k, k);
        const std::vector<Item> before = sorted(items(t));
        t->dirty = 1;
        ASSERT_EQ(resizeTable(t, c.resizeTo), 1);
        EXPECT_EQ(t->size, c.size);
        EXPECT_EQ(t->groupCount, 2 * c.size);
        EXPECT_EQ(t->entries, c.count);
        EXPECT_EQ(t->dirty, 1);
        EXPECT_EQ(sorted(items(t)), before);
        EXPECT_TABLE_OK(t);
    }
}

// A growth whose allocation fails raises MemoryError and leaves the table
// exactly as it was, whether the insert needed an overflow group or had to
// move another chain's group off its root position.
TEST_P(Kinds, FailedGrowthLeavesTheTableIntact) {
    struct Case {
        int32_t expected;
        long first, step, count, extra;
    };
    // Eight keys fill a table of size 1; 24 keys at root 1 take all six
    // groups of a table of size 3, and 0 then finds its root occupied.
    for (Case c : {Case{0, 0, 1, 8, 8}, Case{4, 1, 3, 24, 0}}) {
        SCOPED_TRACE(c.count);
        TestTable t(GetParam(), c.expected);
        for (long i = 0; i < c.count; ++i)
            put(t, c.first + c.step * i, i);
        ASSERT_EQ(t->freeGroup, -1);
        const std::vector<intptr_t> before = snapshot(t);
        const long live = ztAllocLive();
        Ref extra = I(c.extra);
        ztAllocFailAfter(1);
        EXPECT_EQ(TableGet1(t, extra.get(), extra.get(), -1, 1, nullptr, nullptr), -1);
        EXPECT_TRUE(raised(PyExc_MemoryError));
        EXPECT_EQ(snapshot(t), before);
        EXPECT_EQ(ztAllocLive(), live);
        EXPECT_TABLE_OK(t);
        EXPECT_EQ(has(t, c.extra), 0);
        for (long i = 0; i < c.count; ++i)
            EXPECT_EQ(has(t, c.first + c.step * i), 1);
        put(t, extra.get(), extra.get());
        EXPECT_EQ(t->entries, c.count + 1);
        EXPECT_TABLE_OK(t);
    }
}

// A union whose target cannot grow fails with the items put so far kept.
TEST_P(Kinds, FailedAugmentKeepsWhatWasPut) {
    TestTable source(SET_FLAG, 100), target(GetParam(), 0);
    for (long k = 0; k < 9; ++k)
        put(source, k);
    ztAllocFailAfter(1);
    EXPECT_EQ(tableAugment(target, source), -1);
    EXPECT_TRUE(raised(PyExc_MemoryError));
    EXPECT_EQ(target->entries, 8);
    EXPECT_EQ(target->size, 1);
    EXPECT_TABLE_OK(target);
    EXPECT_TABLE_OK(source);
}

// A union of a table into itself changes nothing, dirty mark included.
TEST_P(Kinds, AugmentIntoItselfChangesNothing) {
    for (int dirty : {0, 1}) {
        TestTable t(GetParam(), 4);
        putAll(t, {{1, 10}, {1, 11}, {4, 12}, {7, 13}, {10, 14}, {13, 15}, {2, 16}});
        t->dirty = dirty;
        const std::vector<intptr_t> before = snapshot(t);
        EXPECT_EQ(tableAugment(t, t), 0);
        EXPECT_EQ(snapshot(t), before);
        EXPECT_TABLE_OK(t);
    }
}

INSTANTIATE_TEST_SUITE_P(All, Kinds, ::testing::ValuesIn(kFlags));

// The target's kind decides what a union keeps.
TEST_F(Match, AugmentTargetKindDecides) {
    struct Case {
        int32_t sourceFlag;
        std::vector<Item> source;
        int32_t targetFlag;
        std::vector<Item> target;
        std::vector<Item> expected;
        int32_t dirty;
    };
    const std::vector<Item> graph = {{1, 10}, {1, 11}, {2, 12}};
    const Case cases[] = {
        {SET_FLAG, {{1, 1}, {2, 2}}, DICT_FLAG, {}, {{1, 1}, {2, 2}}, 0},
        {SET_FLAG, {{1, 1}, {2, 2}}, GRAPH_FLAG, {}, {{1, 1}, {2, 2}}, 0},
        {GRAPH_FLAG, graph, DICT_FLAG, {}, {{1, 11}, {2, 12}}, 1},
        {GRAPH_FLAG, graph, SET_FLAG, {}, {{1, 1}, {2, 2}}, 0},
        {GRAPH_FLAG, graph, GRAPH_FLAG, {{1, 10}, {3, 3}}, {{1, 10}, {1, 11}, {2, 12}, {3, 3}}, 0},
        {DICT_FLAG,
         {{1, 10}, {2, 20}},
         DICT_FLAG,
         {{1, 10}, {3, 30}},
         {{1, 10}, {2, 20}, {3, 30}},
         0},
        {DICT_FLAG, {{1, 10}}, DICT_FLAG, {{1, 99}}, {{1, 10}}, 1},
    };
    for (const Case &c : cases) {
        TestTable s(c.sourceFlag, 0), t(c.targetFlag, 0);
        putAll(s, c.source);
        putAll(t, c.target);
        EXPECT_EQ(tableAugment(t, s), 0);
        EXPECT_EQ(sorted(items(t)), c.expected);
        EXPECT_EQ(t->dirty, c.dirty);
        EXPECT_TABLE_OK(t);
        if (c.sourceFlag == SET_FLAG && c.targetFlag == DICT_FLAG) {
            Walker w;  // the identity mapping shares the objects
            for (walkerInit(&w, t); w.valid == 1; walkerNext(&w))
                EXPECT_EQ(w.key, w.value);
        }
    }
}

// Replacing a dict value stores the new key and value objects and releases
// the old ones; only an unequal value sets the dirty mark.
TEST_F(Match, DictReplacementAndDirtyMark) {
    struct Case {
        int dirty;
        bool equalValue;
        int expectDirty;
    };
    for (Case c : {Case{0, true, 0}, Case{0, false, 1}, Case{1, true, 1}}) {
        TestTable t(DICT_FLAG, 0);
        Ref k1 = I(1000), k2 = I(1000), v1 = I(2000), v2 = I(c.equalValue ? 2000 : 3000);
        put(t, k1.get(), v1.get());
        t->dirty = c.dirty;
        PyObject *gotKey = nullptr, *gotValue = nullptr;
        ASSERT_EQ(TableGet1(t, k2.get(), v2.get(), -1, 1, &gotKey, &gotValue), 0);
        EXPECT_EQ(gotKey, k2.get());
        EXPECT_EQ(gotValue, v2.get());
        EXPECT_EQ(t->entries, 1);
        EXPECT_EQ(t->dirty, c.expectDirty);
        EXPECT_EQ(refs(k1.get()), 1);
        EXPECT_EQ(refs(v1.get()), 1);
        EXPECT_EQ(refs(k2.get()), 2);
        EXPECT_EQ(refs(v2.get()), 2);
        CellRef cell = tableCell(t, 0, 0);
        EXPECT_EQ(*cell.key, k2.get());
        EXPECT_EQ(*cell.value, v2.get());
        EXPECT_TABLE_OK(t);
    }
}

// A graph keeps one cell per distinct pair; the key walker yields a key's
// values in the order they were put, across groups.
TEST_F(Match, KeyWalkerYieldsGraphValuesInPutOrder) {
    TestTable t(GRAPH_FLAG, 0);
    putAll(t, {{5, 50}, {5, 51}, {5, 50}});
    EXPECT_EQ(t->entries, 2);
    putAll(t, {{6, 60}, {5, 52}, {5, 53}, {5, 54}, {5, 50}});
    EXPECT_EQ(t->entries, 6);
    Ref five = I(5);
    Walker w;
    std::vector<long> values;
    for (keyWalkerInit(&w, t, five.get(), -1); w.valid == 1; keyWalkerNext(&w)) {
        EXPECT_EQ(w.key, five.get());
        EXPECT_EQ(w.hash, 5);
        values.push_back(asLong(w.value));
    }
    EXPECT_EQ(values, (std::vector<long>{50, 51, 52, 53, 54}));
    EXPECT_EQ(w.valid, 0);
    EXPECT_EQ(keyWalkerNext(&w), 0);
    EXPECT_TABLE_OK(t);
}

TEST_F(Match, KeyWalkerOnSetAndDictYieldsOneCell) {
    for (int32_t flag : {SET_FLAG, DICT_FLAG}) {
        TestTable t(flag, 4);
        Ref stored = I(4001), probe = I(4001), value = I(9);
        put(t, stored.get(), value.get());
        Walker w;
        ASSERT_EQ(keyWalkerInit(&w, t, probe.get(), -1), 1);
        EXPECT_EQ(w.value, flag == SET_FLAG ? stored.get() : value.get());
        EXPECT_EQ(keyWalkerNext(&w), 0);
        // Absent from an existing chain, and at a root holding no chain.
        for (long absent : {4004, 4000}) {
            Ref a = I(absent);
            EXPECT_EQ(keyWalkerInit(&w, t, a.get(), -1), 0) << absent;
        }
    }
}

// A key walker's position is good only while its table is unchanged.
TEST_F(Match, KeyWalkerFailsOnAChangedTable) {
    TestTable t(GRAPH_FLAG, 0);
    putAll(t, {{5, 50}, {5, 51}});
    Ref five = I(5);
    Walker w;
    ASSERT_EQ(keyWalkerInit(&w, t, five.get(), -1), 1);
    put(t, 6, 60);
    EXPECT_EQ(keyWalkerNext(&w), -1);
    EXPECT_TRUE(raised(PyExc_RuntimeError, "table changed during operation"));
    EXPECT_TABLE_OK(t);
}

TEST_F(Match, GetMissingKeyRaisesKeyErrorWithTheKey) {
    for (int32_t flag : kFlags) {
        TestTable t(flag, 0);
        putAll(t, {{1, 2}});
        t->dirty = 0;
        const std::vector<intptr_t> before = snapshot(t);
        for (const char *expr : {"3", "(1, 2)", "'absent'"}) {
            Ref key = pyEval(nullptr, expr);
            EXPECT_EQ(TableGet1(t, key.get(), nullptr, -1, 0, nullptr, nullptr), -1);
            EXPECT_TRUE(raisedKeyError(key.get())) << expr;
        }
        if (flag != SET_FLAG) {  // the pair must match as a whole
            Ref one = I(1), three = I(3);
            EXPECT_EQ(TableGet1(t, one.get(), three.get(), -1, 0, nullptr, nullptr), -1);
            EXPECT_TRUE(raisedKeyError(one.get()));
        }
        EXPECT_EQ(snapshot(t), before);
    }
}

TEST_F(Match, GetRefusesNullAndUnhashableKeys) {
    for (int32_t flag : kFlags) {
        TestTable t(flag, 0);
        EXPECT_EQ(TableGet1(t, nullptr, nullptr, -1, 1, nullptr, nullptr), -1);
        EXPECT_TRUE(raised(PyExc_SystemError, "TableGet1 called with NULL??"));
        Ref list(PyList_New(0));
        EXPECT_EQ(TableGet1(t, list.get(), list.get(), -1, 1, nullptr, nullptr), -1);
        EXPECT_TRUE(raised(PyExc_TypeError));
        EXPECT_EQ(t->entries, 0);
        EXPECT_TABLE_OK(t);
    }
}

// Internal faults: a root position holding an UNUSED group, a (pair-shaped)
// table of no valid kind.  Each raises its SystemError and fills no cell.
TEST_F(Match, InternalFaults) {
    for (int32_t flag : kFlags) {
        SCOPED_TRACE(flag);
        TestTable t(flag, 4);
        put(t, 2, 2);
        takeFreeGroup(t, 1);
        Ref one = I(1);
        EXPECT_EQ(TableGet1(t, one.get(), one.get(), -1, 1, nullptr, nullptr), -1);
        EXPECT_TRUE(raised(PyExc_SystemError, "bad rootgroup state in tablematch"));
        putFreeGroup(t, 1);
        EXPECT_TABLE_OK(t);

        if (flag == SET_FLAG)
            continue;  // an invalid kind reads groups of the pair shape
        const int32_t entries = t->entries;
        t->flag = 7;
        EXPECT_EQ(TableGet1(t, one.get(), one.get(), -1, 1, nullptr, nullptr), -1);
        EXPECT_TRUE(raised(PyExc_SystemError, "groupmatch abnormal return"));
        const std::vector<intptr_t> before = snapshot(t);
        EXPECT_EQ(resizeTable(t, 100), 0);
        EXPECT_TRUE(raised(PyExc_SystemError, "invalid internal table behavior flag"));
        EXPECT_EQ(snapshot(t), before);
        t->flag = flag;
        EXPECT_EQ(t->entries, entries);
        EXPECT_TABLE_OK(t);
    }
}

// A comparison that raises counts as unequal and its exception is cleared,
// unless the exception must end the operation: RuntimeError, MemoryError,
// and what does not derive from Exception.
TEST_F(Match, ComparisonErrors) {
    pyEval(
        "class Raiser(object):\n"
        "    def __init__(self, exc): self.exc = exc\n"
        "    def __hash__(self): return 3\n"
        "    def __eq__(self, other): raise self.exc('no comparison')\n",
        nullptr);
    struct Case {
        const char *exc;
        PyObject *fatal;  // null: counts as unequal
    };
    for (Case c : {Case{"ValueError", nullptr}, Case{"TypeError", nullptr},
                   Case{"RuntimeError", PyExc_RuntimeError}, Case{"MemoryError", PyExc_MemoryError},
                   Case{"KeyboardInterrupt", PyExc_KeyboardInterrupt}}) {
        for (int32_t flag : kFlags) {
            SCOPED_TRACE(::testing::Message() << c.exc << " " << flag);
            std::string make = std::string("Raiser(") + c.exc + ")";
            Ref a = pyEval(nullptr, make.c_str()), b = pyEval(nullptr, make.c_str());
            TestTable t(flag, 0);
            put(t, a.get(), a.get());
            const std::vector<intptr_t> before = snapshot(t);
            int r = TableGet1(t, b.get(), b.get(), -1, 1, nullptr, nullptr);
            if (c.fatal) {
                EXPECT_EQ(r, -1);
                EXPECT_TRUE(raised(c.fatal));
                EXPECT_EQ(snapshot(t), before);
            } else {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(PyErr_Occurred(), nullptr);
                EXPECT_EQ(t->entries, 2);
            }
            EXPECT_TABLE_OK(t);
        }
    }
}

// A put without a value: a set needs none, a dict always fails, a graph
// reports the key's existing cell and fails when there is none.
TEST_F(Match, PutWithoutValue) {
    struct Case {
        int32_t flag;
        bool present;
        bool ok;
    };
    const Case cases[] = {{SET_FLAG, false, true},    {SET_FLAG, true, true},
                          {DICT_FLAG, false, false},  {DICT_FLAG, true, false},
                          {GRAPH_FLAG, false, false}, {GRAPH_FLAG, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.flag << " " << c.present);
        TestTable t(c.flag, 4);
        Ref key = I(1), value = I(10);
        if (c.present)
            put(t, key.get(), value.get());
        const int32_t entries = t->entries;
        PyObject *gotKey = nullptr, *gotValue = nullptr;
        int r = TableGet1(t, key.get(), nullptr, -1, 1, &gotKey, &gotValue);
        if (c.ok) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(gotKey, key.get());
            EXPECT_EQ(gotValue, c.flag == SET_FLAG ? key.get() : value.get());
            EXPECT_EQ(t->entries, c.flag == SET_FLAG ? 1 : entries);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(raised(PyExc_SystemError, "groupmatch abnormal return"));
            EXPECT_EQ(t->entries, entries);
            EXPECT_EQ(items(t).size(), static_cast<size_t>(entries));
        }
        EXPECT_TABLE_OK(t);
    }
}

}  // namespace

namespace {

// The chain walk's stops in each of its modes, on one chain of two groups
// in a table of one root position: keys 10, -1, 11, -2 | 12, 13 (-1 and -2
// share the stored hash -2), or the same chain filled up.  `accept` is the
// test call that ends the walk (0: none), `first` the cell the walk starts
// at in the chain's group `from`.  Groups are numbered by their place in
// the chain.
TEST_F(Match, ChainWalkStopsByTheOneRule) {
    struct Case {
        const char *name;
        WalkMode mode;
        long hashOf;  // the key whose hash is walked for (MATCH_HASH)
        int from, first, accept;
        bool full;
        int result, group, cell, groups;
        std::vector<std::pair<int, int>> tested;
    };
    const Case cases[] = {
        {"a hash, second match", MATCH_HASH, -1, 0, 0, 2, false, 1, 0, 3, 1, {{0, 1}, {0, 3}}},
        {"a hash, no match", MATCH_HASH, -1, 0, 0, 0, false, WALK_EMPTY, 1, 2, 2, {{0, 1}, {0, 3}}},
        {"a hash in the second group", MATCH_HASH, 13, 0, 0, 1, false, 1, 1, 1, 2, {{1, 1}}},
        {"an absent hash", MATCH_HASH, 99, 0, 0, 0, false, WALK_EMPTY, 1, 2, 2, {}},
        {"resumed after a match", MATCH_HASH, -1, 0, 2, 0, false, WALK_EMPTY, 1, 2, 2, {{0, 3}}},
        {"a hash, full chain", MATCH_HASH, 99, 0, 0, 0, true, WALK_END, 1, 3, 2, {}},
        {"every cell", EVERY_CELL, 0, 0, 0, 0, false, WALK_END, 1, 3, 2,
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}}},
        {"every cell, resumed at the end", EVERY_CELL, 0, 1, 4, 0, false, WALK_END, 1, -1, 1, {}},
        {"first empty", FIRST_EMPTY, 0, 0, 0, 0, false, WALK_EMPTY, 1, 2, 2, {}},
        {"first empty, full chain", FIRST_EMPTY, 0, 0, 0, 0, true, WALK_END, 1, 3, 2, {}},
    };
    for (const Case &c : cases) {
        TestTable t(SET_FLAG, 0);
        ASSERT_EQ(t->size, 1);
        for (long k : {10, -1, 11, -2, 12, 13})
            put(t, k);
        if (c.full) {
            put(t, 14);
            put(t, 15);
        }
        const std::vector<int32_t> chain = chainOf(t, 0);
        ASSERT_EQ(chain.size(), 2u) << c.name;
        Ref probe = I(c.hashOf);
        const int32_t hash = c.mode == MATCH_HASH ? objectHash(probe.get()) : -1;
        std::vector<std::pair<int, int>> tested;
        int calls = 0;
        auto test = [&](SetGroup &G, int j) {
            EXPECT_NE(G.cells.hash[j], -1) << c.name;
            const int32_t g = static_cast<int32_t>(&G - &groupOf<SetCell>(t, 0));
            const int place = g == chain[0] ? 0 : 1;
            tested.emplace_back(place, j);
            return ++calls == c.accept ? 1 : WALK_NEXT;
        };
        WalkStop at{-9, -9, -9};
        int r;
        switch (c.mode) {
            case MATCH_HASH:
                r = walkChain<SetCell, MATCH_HASH>(t, 0, chain[c.from], c.first, hash, test, &at);
                break;
            case EVERY_CELL:
                r = walkChain<SetCell, EVERY_CELL>(t, 0, chain[c.from], c.first, hash, test, &at);
                break;
            default:
                r = walkChain<SetCell, FIRST_EMPTY>(t, 0, chain[c.from], c.first, hash, test, &at);
        }
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(at.group, chain[c.group]) << c.name;
        EXPECT_EQ(at.cell, c.cell) << c.name;
        EXPECT_EQ(at.groups, c.groups) << c.name;
        EXPECT_EQ(tested, c.tested) << c.name;
        if (c.mode == FIRST_EMPTY) {
            EXPECT_EQ(firstEmptyGroup<SetCell>(t, 0), chain[c.group]) << c.name;
        }
    }
}

}  // namespace
