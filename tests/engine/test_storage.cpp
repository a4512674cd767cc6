// test_storage.cpp: sizing, the free-group list, clearing and releasing, the
// all-cells walker.
#include <cstring>
#include <limits>
#include <utility>

#include "support.h"

namespace {

const int32_t kFlags[] = {SET_FLAG, DICT_FLAG, GRAPH_FLAG};

struct SizeCase {
    int32_t expected;
    int32_t size;
};

void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << "expected " << c.expected;
}

class Sizing : public EngineTest, public ::testing::WithParamInterface<SizeCase> {};

// A fresh table of every kind: its size, every group FREE, and the list
// running 0, 1, ..., n-1 through `next` and back through `prev`.
TEST_P(Sizing, FreshTableLayout) {
    const SizeCase c = GetParam();
    for (int32_t flag : kFlags) {
        SCOPED_TRACE(flag);
        TestTable t(flag, c.expected);
        EXPECT_EQ(t->size, c.size);
        EXPECT_EQ(t->groupCount, 2 * c.size);
        EXPECT_EQ(t->entries, 0);
        EXPECT_EQ(t->dirty, 0);
        EXPECT_EQ(t->freeGroup, 0);
        const int32_t n = t->groupCount;
        std::vector<int32_t> ascending;
        for (int32_t g = 0; g < n; ++g) {
            ascending.push_back(g);
            EXPECT_EQ(groupState(t, g), FREE) << "group " << g;
            EXPECT_EQ(groupPrev(t, g), (g + n - 1) % n) << "group " << g;
        }
        EXPECT_EQ(freeList(t), ascending);
        EXPECT_TABLE_OK(t);
        Walker w;
        EXPECT_EQ(walkerInit(&w, t), 0);
        EXPECT_EQ(w.valid, 0);
        EXPECT_EQ(walkerNext(&w), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Expected, Sizing,
                         ::testing::Values(SizeCase{0, 1}, SizeCase{3, 1}, SizeCase{-1, 1},
                                           SizeCase{-100, 1}, SizeCase{4, 3}, SizeCase{11, 3},
                                           SizeCase{12, 7}, SizeCase{27, 7}, SizeCase{28, 15},
                                           SizeCase{59, 15}, SizeCase{60, 31}, SizeCase{123, 31},
                                           SizeCase{124, 63}));

using Storage = EngineTest;

TEST_F(Storage, SizingRuleAtTheExtremes) {
    EXPECT_EQ(tableSizeFor(std::numeric_limits<int32_t>::min()), 1);
    EXPECT_EQ(tableSizeFor(std::numeric_limits<int32_t>::max()), MAX_TABLE_SIZE);
    // What a growth asks for, 4 * size + 1, gives 2 * size + 1.
    for (int32_t size = 1; size < MAX_TABLE_SIZE / 2; size = 2 * size + 1)
        EXPECT_EQ(tableSizeFor(4 * size + 1), 2 * size + 1) << "size " << size;
}

TEST_F(Storage, InvalidFlagIsRefusedAndChangesNothing) {
    for (int32_t flag : {3, -1, 100}) {
        Table t{};
        t.freeGroup = 11;
        t.entries = 12;
        t.size = 13;
        t.groupCount = 14;
        t.groups = &t;
        long live = ztAllocLive();
        EXPECT_EQ(initTable(&t, flag, 10), 0);
        EXPECT_TRUE(raised(PyExc_SystemError, "invalid internal table behavior flag"));
        EXPECT_EQ(ztAllocLive(), live);
        EXPECT_EQ(t.freeGroup, 11);
        EXPECT_EQ(t.entries, 12);
        EXPECT_EQ(t.size, 13);
        EXPECT_EQ(t.groupCount, 14);
        EXPECT_EQ(t.groups, &t);
    }
}

TEST_F(Storage, AllocationFailureLeavesTheTableAlone) {
    Table t{};
    t.flag = SET_FLAG;
    t.size = 5;
    t.groups = &t;
    ztAllocFailAfter(1);
    EXPECT_EQ(allocGroups(&t, 100), 0);
    EXPECT_TRUE(raised(PyExc_MemoryError));
    EXPECT_EQ(t.size, 5);
    EXPECT_EQ(t.groups, &t);
    // The hook is spent: the next allocation succeeds.
    TestTable ok(SET_FLAG, 100);
    EXPECT_EQ(ok->size, 31);
}

// Taking the head moves it to the previous group: 0, 5, 4, ... ; the taken
// group is UNUSED with empty cells; putting groups back rebuilds the list.
TEST_F(Storage, TakeAndPutFreeGroups) {
    for (int32_t flag : kFlags) {
        SCOPED_TRACE(flag);
        TestTable t(flag, 4);
        ASSERT_EQ(t->groupCount, 6);
        const std::vector<int32_t> takes = {0, 5, 4, 3, 2, 1};
        const std::vector<int32_t> heads = {5, 4, 3, 2, 1, -1};
        for (size_t i = 0; i < takes.size(); ++i) {
            int32_t g = t->freeGroup;
            EXPECT_EQ(g, takes[i]);
            takeFreeGroup(t, g);
            EXPECT_EQ(t->freeGroup, heads[i]);
            EXPECT_EQ(groupState(t, g), UNUSED);
            for (int j = 0; j < GROUP_SIZE; ++j) {
                CellRef c = tableCell(t, g, j);
                EXPECT_EQ(*c.hash, -1);
                EXPECT_EQ(*c.key, nullptr);
                EXPECT_EQ(*c.value, nullptr);
            }
        }
        EXPECT_TRUE(freeList(t).empty());
        // Each group put back becomes the head, so the list runs in reverse.
        for (int32_t g : {2, 4, 0, 1, 5, 3})
            putFreeGroup(t, g);
        EXPECT_EQ(freeList(t), (std::vector<int32_t>{3, 5, 1, 0, 4, 2}));
        EXPECT_TABLE_OK(t);
    }
}

TEST_F(Storage, TakeFromTheMiddleKeepsTheHead) {
    TestTable t(SET_FLAG, 4);
    takeFreeGroup(t, 3);
    EXPECT_EQ(t->freeGroup, 0);
    EXPECT_EQ(freeList(t), (std::vector<int32_t>{0, 1, 2, 4, 5}));
    takeFreeGroup(t, 0);
    EXPECT_EQ(freeList(t), (std::vector<int32_t>{5, 1, 2, 4}));
    putFreeGroup(t, 3);
    putFreeGroup(t, 0);
    EXPECT_EQ(freeList(t), (std::vector<int32_t>{0, 3, 5, 1, 2, 4}));
    EXPECT_TABLE_OK(t);
}

// 1, 2 and 3 in a table of size 3 take the ROOT groups 1, 2 and 0 and walk
// by group index: 3, 1, 2.
TEST_F(Storage, WalkFollowsGroupIndex) {
    for (int32_t flag : kFlags) {
        SCOPED_TRACE(flag);
        TestTable t(flag, 4);
        for (long k : {1, 2, 3})
            put(t, k, 10 * k);
        EXPECT_TABLE_OK(t);
        if (flag == SET_FLAG)
            EXPECT_EQ(items(t), (std::vector<Item>{{3, 3}, {1, 1}, {2, 2}}));
        else
            EXPECT_EQ(items(t), (std::vector<Item>{{3, 30}, {1, 10}, {2, 20}}));
        for (int32_t g = 0; g < 3; ++g) {
            EXPECT_EQ(groupState(t, g), ROOT);
            EXPECT_EQ(groupLink(t, g), g);
        }
        EXPECT_EQ(freeList(t), (std::vector<int32_t>{5, 3, 4}));
        EXPECT_EQ(t->entries, 3);
        Walker w;
        for (walkerInit(&w, t); w.valid == 1; walkerNext(&w)) {
            EXPECT_EQ(w.hash, asLong(w.key));
            if (flag == SET_FLAG) {
                EXPECT_EQ(w.value, w.key);
            }
        }
        EXPECT_EQ(walkerNext(&w), 0);
    }
}

// The walker holds only a position: items placed after it are met, and a
// walk whose position lies beyond a smaller array ends.
TEST_F(Storage, WalkerGoesOnByPosition) {
    TestTable t(SET_FLAG, 60);
    put(t, 40);  // root 9
    put(t, 30);  // root 30
    Walker w;
    ASSERT_EQ(walkerInit(&w, t), 1);
    EXPECT_EQ(asLong(w.key), 40);
    put(t, 3);   // root 3: behind the walker
    put(t, 20);  // root 20: ahead of it
    ASSERT_EQ(walkerNext(&w), 1);
    EXPECT_EQ(asLong(w.key), 20);
    ASSERT_EQ(walkerNext(&w), 1);
    EXPECT_EQ(asLong(w.key), 30);
    EXPECT_EQ(walkerNext(&w), 0);

    ASSERT_EQ(walkerInit(&w, t), 1);
    ASSERT_EQ(walkerNext(&w), 1);
    EXPECT_EQ(w.group, 9);
    ASSERT_EQ(resizeTable(t, 0), 1);
    ASSERT_EQ(t->groupCount, 2);
    EXPECT_EQ(walkerNext(&w), 0);
    EXPECT_EQ(walkerNext(&w), 0);
    EXPECT_TABLE_OK(t);
}

class Clearing : public EngineTest,
                 public ::testing::WithParamInterface<std::tuple<int32_t, bool>> {};

// clearTable drops one reference per key and value, keeps the array, its
// chains and the free-group list; the same keys put again land where they
// were.  With no memory for its detached copy it releases in place.
TEST_P(Clearing, KeepsCapacityAndReleasesOnce) {
    const int32_t flag = std::get<0>(GetParam());
    const bool noMemory = std::get<1>(GetParam());
    TestTable t(flag, 8);  // size 3
    std::vector<Ref> ks, vs;
    for (long k = 1000; k < 1013; ++k) {  // chains 0, 1 and 2; chain 1 has an overflow group
        ks.push_back(I(k));
        vs.push_back(I(k + 5000));
        put(t, ks.back().get(), vs.back().get());
    }
    t->dirty = 1;
    ASSERT_EQ(t->size, 3);
    EXPECT_TABLE_OK(t);
    const std::vector<intptr_t> before = snapshot(t);
    const std::vector<int32_t> freeBefore = freeList(t);
    if (noMemory)
        ztAllocFailAfter(1);
    EXPECT_EQ(clearTable(t), 1);
    ztAllocFailAfter(0);
    EXPECT_TABLE_OK(t);
    EXPECT_EQ(t->entries, 0);
    EXPECT_EQ(t->dirty, 1);
    EXPECT_EQ(t->size, 3);
    EXPECT_EQ(t->groupCount, 6);
    EXPECT_TRUE(items(t).empty());
    EXPECT_EQ(freeList(t), freeBefore);
    for (size_t i = 0; i < ks.size(); ++i) {
        EXPECT_EQ(refs(ks[i].get()), 1);
        EXPECT_EQ(refs(vs[i].get()), 1);
    }
    for (size_t i = 0; i < ks.size(); ++i)
        put(t, ks[i].get(), vs[i].get());
    EXPECT_EQ(snapshot(t), before);
    EXPECT_TABLE_OK(t);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Clearing,
                         ::testing::Combine(::testing::ValuesIn(kFlags), ::testing::Bool()));

// releaseGroups drops exactly one reference per key and per value of each
// used cell, shared objects once per cell, and touches no state or link.
TEST_F(Storage, ReleaseGroupsDropsOneReferencePerCellObject) {
    TestTable t(GRAPH_FLAG, 0);
    Ref a = I(7001), b = I(7002), x = I(8001), y = I(8002);
    put(t, a.get(), x.get());
    put(t, a.get(), y.get());
    put(t, b.get(), x.get());
    put(t, b.get(), b.get());
    const Py_ssize_t ra = refs(a.get()), rb = refs(b.get()), rx = refs(x.get()), ry = refs(y.get());
    std::vector<int32_t> shape;
    for (int32_t g = 0; g < t->groupCount; ++g) {
        shape.push_back(groupState(t, g));
        shape.push_back(groupLink(t, g));
    }
    releaseGroups(t->groups, t->flag, t->groupCount);
    EXPECT_EQ(refs(a.get()), ra - 2);
    EXPECT_EQ(refs(b.get()), rb - 3);
    EXPECT_EQ(refs(x.get()), rx - 2);
    EXPECT_EQ(refs(y.get()), ry - 1);
    std::vector<int32_t> after;
    for (int32_t g = 0; g < t->groupCount; ++g) {
        after.push_back(groupState(t, g));
        after.push_back(groupLink(t, g));
    }
    EXPECT_EQ(after, shape);
    t->entries = 0;
    EXPECT_TABLE_OK(t);

    TestTable s(SET_FLAG, 0);
    put(s, a.get());
    put(s, x.get());
    const Py_ssize_t sa = refs(a.get()), sx = refs(x.get());
    releaseGroups(s->groups, s->flag, s->groupCount);
    EXPECT_EQ(refs(a.get()), sa - 1);
    EXPECT_EQ(refs(x.get()), sx - 1);
    s->entries = 0;
    EXPECT_TABLE_OK(s);
}

// The checker names each kind of damage.  Table: chain 1 = groups 1, 0
// (keys 1, 4, 7, 10, 13), chain 2 = group 2 (key 2), free list 5, 3, 4.
TEST_F(Storage, CheckerNamesEachCorruption) {
    struct Case {
        const char *why;
        void (*damage)(Table *t);
    };
    const Case cases[] = {
        {"bad flag", [](Table *t) { t->flag = 7; }},
        {"bad size or group count", [](Table *t) { t->groupCount = 7; }},
        {"free groups but no list head", [](Table *t) { t->freeGroup = -1; }},
        {"free list reaches a group that is not FREE", [](Table *t) { groupState(t, 4) = UNUSED; }},
        {"free list not doubly linked", [](Table *t) { groupPrev(t, 3) = 4; }},
        {"chain reaches a group that is not OVERFLOW", [](Table *t) { groupLink(t, 2) = 1; }},
        {"chain does not close", [](Table *t) { groupLink(t, 0) = 99; }},
        {"a chain group is in no chain, or in two", [](Table *t) { groupLink(t, 1) = 1; }},
        {"used cell after an empty one",
         [](Table *t) {
             std::swap(*tableCell(t, 2, 0).hash, *tableCell(t, 2, 1).hash);
             std::swap(*tableCell(t, 2, 0).key, *tableCell(t, 2, 1).key);
             std::swap(*tableCell(t, 2, 0).value, *tableCell(t, 2, 1).value);
         }},
        {"empty cell holds a reference", [](Table *t) { *tableCell(t, 2, 1).key = Py_None; }},
        {"cell in the wrong chain", [](Table *t) { *tableCell(t, 2, 0).hash = 3; }},
        {"stored hash differs from the key's", [](Table *t) { *tableCell(t, 2, 0).hash = 5; }},
        {"entries differs from the used cells", [](Table *t) { t->entries++; }},
    };
    TestTable t(DICT_FLAG, 4);
    for (long k : {1, 4, 7, 10, 13, 2})
        put(t, k, k);
    ASSERT_EQ(freeList(t), (std::vector<int32_t>{5, 3, 4}));
    ASSERT_TRUE(tableOk(t));
    const size_t bytes = static_cast<size_t>(t->groupCount) * groupBytes(t->flag);
    const Table fields = *t;
    std::vector<unsigned char> saved(bytes);
    memcpy(saved.data(), t->groups, bytes);
    for (const Case &c : cases) {
        c.damage(t);
        const char *why = "";
        EXPECT_EQ(tableCheck(t, &why), 0) << c.why;
        EXPECT_STREQ(why, c.why);
        *t = fields;
        memcpy(t->groups, saved.data(), bytes);
    }
    EXPECT_TABLE_OK(t);
}

TEST_F(Storage, FreeGroupsReturnsTheAllocation) {
    const long live = ztAllocLive();
    Ref k = I(4242);
    {
        TestTable t(DICT_FLAG, 100);
        EXPECT_EQ(ztAllocLive(), live + 1);
        put(t, k.get(), k.get());
        EXPECT_EQ(refs(k.get()), 3);
    }
    EXPECT_EQ(ztAllocLive(), live);
    EXPECT_EQ(refs(k.get()), 1);
}

}  // namespace

// ---- the scratch set ---------------------------------------------------------------

// What the tests read and damage of a scratch set.
struct ScratchSetAccess {
    static Table *table(ScratchSet &s) { return &s.t_; }
    static size_t logged(const ScratchSet &s) { return s.log_.count; }
    static PyObject *&loggedKey(ScratchSet &s, size_t i) { return s.log_[i].key; }
    static void copyLogged(ScratchSet &s, size_t from, size_t to) { s.log_[to] = s.log_[from]; }
};

namespace {

// The keys of a scratch set in the order forEach gives them.
std::vector<long> scratchKeys(ScratchSet &s) {
    std::vector<long> out;
    EXPECT_EQ(s.forEach([&](PyObject *key, int32_t hash) {
        EXPECT_EQ(hash, objectHash(key));
        out.push_back(asLong(key));
        return 0;
    }),
              0);
    return out;
}

// forEach visits the items in the all-cells walker's order, whether it walks
// the whole array (items filling a good part of it) or only the chains the
// log names (a few items in an array grown for many, chains colliding), and
// clear() empties the set as clearTable does: every reference given back,
// the chains kept, the log empty.
TEST_F(Storage, ScratchSetWalksAndEmptiesInWalkOrder) {
    struct Case {
        const char *name;
        long grownFor;  // items put and cleared first, so the array is large (sparse: the
                        // walk goes through the log's chains alone)
        // Each key is first + second * size: keys of one root position in
        // an array of `size` root positions when second differs.
        std::vector<std::pair<long, long>> keys;
    };
    const std::vector<Case> cases = {
        {"dense", 0, {{5, 0}, {1, 0}, {9, 0}, {1, 0}, {33, 0}, {-1, 0}, {-2, 0}, {17, 0}, {2, 0}}},
        {"sparse", 2000, {{5, 0}, {1000, 0}, {77777, 0}, {-1, 0}, {-2, 0}, {5, 0}, {1 << 20, 0}}},
        // The first chain overflows into a group numbered after the second
        // chain's root group.
        {"sparse, an overflowing chain before another",
         2000,
         {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 0}, {2, 0}, {2, 1}}},
    };
    for (const Case &c : cases) {
        ScratchSet s;
        ASSERT_TRUE(s.init());
        for (long k = 0; k < c.grownFor; ++k)
            ASSERT_EQ(s.put(I(10000 + k).get(), -1), 0);
        s.clear();
        const long size = ScratchSetAccess::table(s)->size;
        std::vector<Ref> held;
        std::vector<Py_ssize_t> counts;
        std::vector<long> keyList;
        for (const std::pair<long, long> &k : c.keys)
            keyList.push_back(k.first + k.second * size);
        for (long k : keyList)
            held.push_back(I(k));
        for (const Ref &key : held)
            counts.push_back(refs(key.get()));
        for (const Ref &key : held)
            ASSERT_EQ(s.put(key.get(), -1), 0) << c.name;
        const char *why = "";
        EXPECT_EQ(s.check(&why), 1) << c.name << ": " << why;
        EXPECT_EQ(scratchKeys(s), keys(ScratchSetAccess::table(s))) << c.name;
        s.clear();
        EXPECT_EQ(s.entries(), 0) << c.name;
        EXPECT_EQ(ScratchSetAccess::logged(s), 0u) << c.name;
        EXPECT_EQ(s.check(&why), 1) << c.name << ": " << why;
        for (size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(refs(held[i].get()), counts[i]) << c.name << " key " << keyList[i];
        // The emptied set takes puts again.
        ASSERT_EQ(s.put(held[0].get(), -1), 0);
        EXPECT_EQ(scratchKeys(s), std::vector<long>{keyList[0]}) << c.name;
    }
}

TEST_F(Storage, ScratchSetCheckNamesEachDamage) {
    struct Case {
        const char *why;
        void (*damage)(ScratchSet &s, PyObject *other);
    };
    const Case cases[] = {
        {"entries differs from the used cells",
         [](ScratchSet &s, PyObject *) { ScratchSetAccess::table(s)->entries++; }},
        {"scratch set log differs from its entries",
         [](ScratchSet &s, PyObject *other) {
             ASSERT_EQ(TableGet1(ScratchSetAccess::table(s), other, nullptr, -1, 1, nullptr,
                                 nullptr),
                       0);
         }},
        {"scratch set logs an item it does not hold",
         [](ScratchSet &s, PyObject *other) { ScratchSetAccess::loggedKey(s, 1) = other; }},
        {"scratch set logs an item twice",
         [](ScratchSet &s, PyObject *) { ScratchSetAccess::copyLogged(s, 1, 2); }},
        {"scratch set logs items but has no array",
         [](ScratchSet &s, PyObject *) { discardTable(ScratchSetAccess::table(s)); }},
    };
    Ref a = I(7001), b = I(7002), c = I(7003), other = I(12345);
    for (const Case &k : cases) {
        ScratchSet s;
        ASSERT_TRUE(s.init());
        for (PyObject *key : {a.get(), b.get(), c.get()})
            ASSERT_EQ(s.put(key, -1), 0);
        ASSERT_EQ(s.check(), 1);
        k.damage(s, other.get());
        const char *why = "";
        EXPECT_EQ(s.check(&why), 0) << k.why;
        EXPECT_STREQ(why, k.why);
    }
}

}  // namespace
