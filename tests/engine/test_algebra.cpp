// test_algebra.cpp: transposition, composition, intersection and
// difference, the least missing item, chooseSize.
#include <algorithm>

#include "support.h"

namespace {

// Flag of an Operand that stands for no table at all. Compose turns it into a null filter pointer,
// which is a different input from a real but empty set.
constexpr int32_t NO_TABLE = -1;

// Walk order follows the table's layout, not the order of the puts, so results are compared in
// (key, value) order. Expected lists must therefore be written in ascending order. The vector is
// taken by value, so the caller's copy keeps its order.
std::vector<Item> sorted(std::vector<Item> v) {
    std::sort(v.begin(), v.end());
    return v;
}

using Algebra = EngineTest;

// Transposes each source into an empty table of the same kind. Swapping {1: 10, 2: 20} gives {10:
// 1, 20: 2}, while {1: 10, 2: 10} folds two items onto key 10, so one is overwritten and the
// target ends up dirty.
TEST_F(Algebra, Transpose) {
    struct Case {
        int32_t flag;
        std::vector<Item> source;
        int sourceDirty;
        std::vector<Item> expected;  // for a dict of shared values: see below
        int dirty;
    };
    const Case cases[] = {
        {GRAPH_FLAG, {{1, 10}, {1, 11}, {2, 10}}, 1, {{10, 1}, {10, 2}, {11, 1}}, 0},
        {DICT_FLAG, {{1, 10}, {2, 20}}, 1, {{10, 1}, {20, 2}}, 0},
        {DICT_FLAG, {{1, 10}, {2, 10}}, 0, {}, 1},
        {DICT_FLAG, {{2, 10}, {1, 10}}, 0, {}, 1},
    };
    for (const Case &c : cases) {
        TestTable s(c.flag, 0), t(c.flag, 0);
        putAll(s, c.source);
        // Written after the puts, so the case's value holds whatever mark they left.
        s->dirty = c.sourceDirty;
        // Which key survives depends on the walk order of s, which a case cannot spell out, so it
        // is read from s itself: front().second is the shared value 10 and back().first the key
        // walked last. This needs a source with at least one item.
        std::vector<Item> expected = c.expected;
        if (expected.empty()) {
            // Several keys share a value: the key met last in walk order stays.
            expected = {{items(s).front().second, items(s).back().first}};
        }
        ASSERT_EQ(tableTranspose(t, s), 0);
        EXPECT_EQ(sorted(items(t)), expected);
        // The source's mark is not carried over: the first two cases have a dirty source and a
        // clean target, the last two the reverse, because there a value was replaced.
        EXPECT_EQ(t->dirty, c.dirty);
        EXPECT_EQ(s->dirty, c.sourceDirty);
        EXPECT_TABLE_OK(t);
        EXPECT_TABLE_OK(s);
    }
}

// Two kinds of failure: a set is refused before the target is touched, which the snapshots show,
// while a bad value met during the walk leaves a partly filled but valid target.
TEST_F(Algebra, TransposeFailures) {
    TestTable set(SET_FLAG, 0), target(DICT_FLAG, 0);
    putAll(set, {{1, 1}});
    putAll(target, {{7, 7}});
    const std::vector<intptr_t> before = snapshot(target);
    EXPECT_EQ(tableTranspose(target, set), -1);
    EXPECT_TRUE(raised(PyExc_TypeError, "Cannot transpose set"));
    EXPECT_EQ(snapshot(target), before);

    // A value that cannot be a key: what was put before it stays.
    TestTable dict(DICT_FLAG, 0), out(DICT_FLAG, 0);
    // The expected {5: 1} relies on the walk meeting key 1 before key 2: 5 is put as a key first,
    // and then the list, which cannot be hashed, raises TypeError.
    Ref one = I(1), two = I(2), five = I(5), list(PyList_New(0));
    put(dict, one.get(), five.get());
    put(dict, two.get(), list.get());
    EXPECT_EQ(tableTranspose(out, dict), -1);
    EXPECT_TRUE(raised(PyExc_TypeError));
    EXPECT_EQ(items(out), (std::vector<Item>{{5, 1}}));
    EXPECT_TABLE_OK(out);
}

// A table written out as data, built afresh in each run. For a set, an item is written (k, k),
// since a set's value is its key.
struct Operand {
    int32_t flag;
    std::vector<Item> items;
};

TEST_F(Algebra, Compose) {
    struct Case {
        Operand left, right, filter;
        int32_t targetFlag;
        std::vector<Item> expected;
        // The number of compositions the call returns, which can exceed the number of items
        // stored, since equal results are counted each time they are produced.
        long count;
        int dirty;
    };
    // Composing these two reaches (1, 9) twice, through 2 and through 3, so the count is 2 for a
    // single stored item. A set filter works on the key of the result: {1} drops both, but {2}
    // drops nothing, as 2 is merely the middle node. A graph filter drops whole pairs, so (1, 9)
    // is removed by (1, 9) and not by (1, 8).
    const Operand g12{GRAPH_FLAG, {{1, 2}, {1, 3}}}, g29{GRAPH_FLAG, {{2, 9}, {3, 9}}};
    const Operand none{NO_TABLE, {}};
    const Case cases[] = {
        {{DICT_FLAG, {{1, 2}, {3, 4}}},
         {DICT_FLAG, {{2, 20}, {5, 50}}},
         none,
         DICT_FLAG,
         {{1, 20}},
         1,
         0},
        {{SET_FLAG, {{1, 1}, {2, 2}, {3, 3}}},
         {SET_FLAG, {{2, 2}, {3, 3}, {4, 4}}},
         none,
         SET_FLAG,
         {{2, 2}, {3, 3}},
         2,
         0},
        {g12, g29, none, GRAPH_FLAG, {{1, 9}}, 2, 0},
        {g12, g29, {SET_FLAG, {{1, 1}}}, GRAPH_FLAG, {}, 0, 0},
        {g12, g29, {SET_FLAG, {{2, 2}}}, GRAPH_FLAG, {{1, 9}}, 2, 0},
        {g12, g29, {GRAPH_FLAG, {{1, 9}}}, GRAPH_FLAG, {}, 0, 0},
        {g12, g29, {GRAPH_FLAG, {{1, 8}, {9, 9}}}, GRAPH_FLAG, {{1, 9}}, 2, 0},
        // A set on either side stands for its identity relation.
        {{SET_FLAG, {{1, 1}, {2, 2}}},
         {GRAPH_FLAG, {{1, 10}, {1, 11}, {3, 30}}},
         none,
         GRAPH_FLAG,
         {{1, 10}, {1, 11}},
         2,
         0},
        {{DICT_FLAG, {{1, 2}, {3, 4}}}, {SET_FLAG, {{2, 2}}}, none, DICT_FLAG, {{1, 2}}, 1, 0},
        {{DICT_FLAG, {{1, 2}}}, {DICT_FLAG, {{3, 4}}}, none, DICT_FLAG, {}, 0, 0},
        // Into a dict, the value produced last for a key stays.
        {{GRAPH_FLAG, {{1, 2}}}, {GRAPH_FLAG, {{2, 8}, {2, 9}}}, none, DICT_FLAG, {{1, 9}}, 2, 1},
    };
    for (const Case &c : cases) {
        // Both runs must return the same count, but with countOnly 1 the target has to stay empty
        // and clean.
        for (int countOnly : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "count " << c.count << " only " << countOnly);
            TestTable l(c.left.flag, 0), r(c.right.flag, 0), t(c.targetFlag, 0);
            // Built as an empty set even when the case has no filter, so that the putAll below has
            // a table to work on; the call then gets a null pointer instead of it.
            TestTable f(c.filter.flag == NO_TABLE ? SET_FLAG : c.filter.flag, 0);
            putAll(l, c.left.items);
            putAll(r, c.right.items);
            putAll(f, c.filter.items);
            Table *filter = c.filter.flag == NO_TABLE ? nullptr : f.get();
            EXPECT_EQ(tableCompose(t, l, r, filter, countOnly), c.count);
            EXPECT_EQ(sorted(items(t)), countOnly ? std::vector<Item>{} : c.expected);
            // The mark is expected just in the last case, where 9 replaces 8 under key 1 of a
            // dict. The graph that receives (1, 9) twice stays clean.
            EXPECT_EQ(t->dirty, countOnly ? 0 : c.dirty);
            EXPECT_TABLE_OK(t);
        }
    }
}

// The list is a legal dict value, but composing must look it up as a key of r, and hashing it
// raises TypeError. The call returns -1 with nothing put.
TEST_F(Algebra, ComposeWithAnUnhashableValue) {
    TestTable l(DICT_FLAG, 0), r(SET_FLAG, 0), t(DICT_FLAG, 0);
    Ref one = I(1), list(PyList_New(0));
    put(l, one.get(), list.get());
    putAll(r, {{1, 1}});
    EXPECT_EQ(tableCompose(t, l, r, nullptr, 0), -1);
    EXPECT_TRUE(raised(PyExc_TypeError));
    EXPECT_EQ(t->entries, 0);
}

TEST_F(Algebra, IntersectAndDifference) {
    struct Case {
        Operand source, probe;
        // 1 keeps the source items found in the probe (intersection), 0 keeps those not found
        // (difference).
        int mode;
        std::vector<Item> expected;
    };
    const Operand s123{SET_FLAG, {{1, 1}, {2, 2}, {3, 3}}},
        s234{SET_FLAG, {{2, 2}, {3, 3}, {4, 4}}};
    const Case cases[] = {
        {s123, s234, 1, {{2, 2}, {3, 3}}},
        {s123, s234, 0, {{1, 1}}},
        // Items match as whole pairs.
        {{DICT_FLAG, {{1, 2}}}, {DICT_FLAG, {{1, 3}}}, 1, {}},
        {{DICT_FLAG, {{1, 2}}}, {DICT_FLAG, {{1, 3}}}, 0, {{1, 2}}},
        {{GRAPH_FLAG, {{1, 10}, {1, 11}}}, {GRAPH_FLAG, {{1, 11}}}, 0, {{1, 10}}},
        // A set item (k, k) is in a dict only where k maps to itself; a set
        // probe matches on the key alone.
        {{SET_FLAG, {{1, 1}, {2, 2}}}, {DICT_FLAG, {{1, 1}, {2, 5}}}, 1, {{1, 1}}},
        {{DICT_FLAG, {{1, 1}, {2, 5}}}, {SET_FLAG, {{1, 1}, {2, 2}}}, 1, {{1, 1}, {2, 5}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << c.mode << " expecting " << c.expected.size());
        TestTable s(c.source.flag, 0), p(c.probe.flag, 0), t(c.source.flag, 0);
        putAll(s, c.source.items);
        putAll(p, c.probe.items);
        const long n = static_cast<long>(c.expected.size());
        // The counting call takes a null target. Source items are distinct, so here the count
        // equals the size of the result, unlike in composition, and the filling call must return
        // the same number.
        EXPECT_EQ(tableIntersectDiff(nullptr, s, p, c.mode, 1), n);
        EXPECT_EQ(tableIntersectDiff(t, s, p, c.mode, 0), n);
        EXPECT_EQ(sorted(items(t)), c.expected);
        EXPECT_TABLE_OK(t);
    }
}

// The counting pass keeps its choices for the fill; without memory for them
// it keeps none and the fill probes again: the same count, and the same
// result cell for cell as with the choices.
TEST_F(Algebra, SelectionWithoutMemoryForItsChoices) {
    for (int32_t flag : kFlags) {
        for (int mode : {1, 0}) {
            SCOPED_TRACE(::testing::Message() << "flag " << flag << " mode " << mode);
            TestTable s(flag, 0), p(flag, 0);
            for (long i = 0; i < 300; ++i) {
                // A set needs distinct keys to hold 300 items. The others share 40 keys, which
                // gives a graph several values per key and makes a dict overwrite: its s ends with
                // the values 260 to 299, of which 13 are multiples of 3 and so also in p. Mode 1
                // thus selects 13 dict items and mode 0 27; for a set or a graph it is 100 and
                // 200.
                const long key = flag == SET_FLAG ? i : i % 40;
                put(s, key, i);
                if (i % 3 == 0)
                    put(p, key, i);
            }
            Selection kept, lost;
            const long n = tableSelect(&kept, s, p, mode);
            ASSERT_GT(n, 0);
            ASSERT_TRUE(kept.valid);
            // Armed after the first tableSelect, so kept has its choices and lost is refused them.
            // The disarming call below returns 0 when the countdown has fired, which proves that
            // the failure really happened.
            ztAllocFailAfter(1);  // the choices
            EXPECT_EQ(tableSelect(&lost, s, p, mode), n);
            EXPECT_EQ(ztAllocFailAfter(0), 0);
            EXPECT_FALSE(lost.valid);
            // Both targets need the same expected size, since the comparison cell for cell is
            // meaningful only from equal starting arrays. Half the count makes the fill put more
            // items than were announced.
            TestTable withChoices(flag, static_cast<int32_t>(n / 2)),
                without(flag, static_cast<int32_t>(n / 2));
            EXPECT_EQ(tableFillSelection(withChoices, s, p, mode, &kept), n);
            EXPECT_EQ(tableFillSelection(without, s, p, mode, &lost), n);
            EXPECT_EQ(items(without), items(withChoices));
            // Checked with ASSERT because the loop uses one group index for both tables.
            ASSERT_EQ(without->groupCount, withChoices->groupCount);
            for (int32_t g = 0; g < without->groupCount; ++g) {
                const int32_t state = groupState(without, g);
                ASSERT_EQ(state, groupState(withChoices, g)) << g;
                // Groups in other states hold no items, so their cells are not compared.
                if (state != ROOT && state != OVERFLOW)
                    continue;
                EXPECT_EQ(groupLink(without, g), groupLink(withChoices, g)) << g;
                for (int j = 0; j < GROUP_SIZE; ++j) {
                    CellRef a = tableCell(without, g, j), b = tableCell(withChoices, g, j);
                    EXPECT_EQ(*a.hash, *b.hash) << g << "." << j;
                    // A hash of -1 marks an unused cell, whose key and value mean nothing.
                    if (*a.hash != -1) {
                        EXPECT_EQ(*a.key, *b.key) << g << "." << j;
                        EXPECT_EQ(*a.value, *b.value) << g << "." << j;
                    }
                }
            }
            EXPECT_TABLE_OK(without);
        }
    }
}

TEST_F(Algebra, LeastMissing) {
    // The key and value fields are read only when found is 1; the other cases leave them 0.
    struct Case {
        Operand t1, t2;
        int found;
        long key, value;
    };
    const Operand s57{SET_FLAG, {{5, 5}, {7, 7}}};
    // Several sets appear twice with their items in opposite order, to show that the choice does
    // not depend on the order of the puts. In the last case key 1 is present in both dicts, but
    // (1, 5) still counts as missing because t2 holds (1, 9).
    const Case cases[] = {
        {s57, s57, 0, 0, 0},
        {s57, {SET_FLAG, {{5, 5}, {6, 6}, {7, 7}}}, 0, 0, 0},
        {s57, {SET_FLAG, {}}, 1, 5, 5},
        {{SET_FLAG, {{7, 7}, {5, 5}}}, {SET_FLAG, {}}, 1, 5, 5},
        // The lowest hash in the wrapping sense: INT32_MAX - INT32_MIN is -1.
        {{SET_FLAG, {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}}},
         {SET_FLAG, {}},
         1,
         INT32_MAX,
         INT32_MAX},
        {{SET_FLAG, {{INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}}},
         {SET_FLAG, {}},
         1,
         INT32_MAX,
         INT32_MAX},
        // -1 and -2 share the hash -2: the greater key wins.
        {{SET_FLAG, {{-2, -2}, {-1, -1}}}, {SET_FLAG, {}}, 1, -1, -1},
        {{SET_FLAG, {{-1, -1}, {-2, -2}}}, {SET_FLAG, {}}, 1, -1, -1},
        // One key: the greater value wins.
        {{GRAPH_FLAG, {{1, 5}, {1, 7}, {1, 6}}}, {GRAPH_FLAG, {}}, 1, 1, 7},
        {{DICT_FLAG, {{1, 5}, {2, 6}}}, {DICT_FLAG, {{1, 5}}}, 1, 2, 6},
        {{DICT_FLAG, {{1, 5}, {2, 6}}}, {DICT_FLAG, {{1, 9}, {2, 6}}}, 1, 1, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "expecting " << c.key);
        TestTable t1(c.t1.flag, 0), t2(c.t2.flag, 0);
        putAll(t1, c.t1.items);
        putAll(t2, c.t2.items);
        // Recognisable starting values, to show that a search that finds nothing leaves its outs
        // untouched.
        PyObject *sentinel = Py_None, *key = sentinel, *value = sentinel;
        int32_t hash = 12345;
        ASSERT_EQ(tableLeastMissing(t1, t2, &key, &value, &hash), c.found);
        // The outs still hold the borrowed None here, so they must not be wrapped in a Ref, which
        // would release a reference the test does not own.
        if (!c.found) {
            EXPECT_EQ(key, sentinel);
            EXPECT_EQ(value, sentinel);
            EXPECT_EQ(hash, 12345);
            continue;
        }
        Ref k(key), v(value);  // new references
        EXPECT_EQ(asLong(key), c.key);
        EXPECT_EQ(asLong(value), c.value);
        EXPECT_EQ(hash, foldHash(c.key));
        if (c.t1.flag == SET_FLAG) {
            EXPECT_EQ(key, value);
        }
    }
}

// With `distinct` asked for, the search tells whether its matches were
// distinct cells of t2; two equal entries of t1 that match one cell are not.
TEST_F(Algebra, LeastMissingTellsWhetherItsMatchesWereDistinctCells) {
    // With one hash for all labels, the objects share a chain and only __eq__ tells them apart.
    // The label can also be changed after an object is stored without making its hash wrong, which
    // the cases with twice set depend on.
    pyEval(
        "class Label(object):\n"
        "    def __init__(self, label): self.label = label\n"
        "    def __hash__(self): return 0\n"
        "    def __eq__(self, other): return self.label == other.label\n"
        "    def __ne__(self, other): return self.label != other.label\n"
        "def labels(text): return [Label(c) for c in text]\n",
        nullptr);
    struct Case {
        const char *t1, *t2;
        bool twice;  // t1's last entry is given its first's label once stored
        int found, distinct;
    };
    // In "az" against "ac", z is relabelled a after the puts, so both entries of t1 match the
    // single a of t2: nothing is missing, yet the matches are not distinct. In "ac" against "ab",
    // c is missing and the one match made, a, is distinct.
    const Case cases[] = {
        {"ab", "ab", false, 0, 1}, {"ab", "bca", false, 0, 1}, {"az", "ac", true, 0, 0},
        {"az", "ca", true, 0, 0},  {"ac", "ab", false, 1, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.t1) + " in " + k.t2);
        for (int32_t flag : {SET_FLAG, DICT_FLAG, GRAPH_FLAG}) {
            const std::string e1 = std::string("labels('") + k.t1 + "')";
            const std::string e2 = std::string("labels('") + k.t2 + "')";
            Ref l1 = pyEval(nullptr, e1.c_str()), l2 = pyEval(nullptr, e2.c_str());
            TestTable t1(flag, 0), t2(flag, 0);
            PyObject *one = flag == SET_FLAG ? nullptr : Py_None;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l1.get()); ++i)
                put(t1, PyList_GET_ITEM(l1.get(), i), one);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l2.get()); ++i)
                put(t2, PyList_GET_ITEM(l2.get(), i), one);
            // Relabelling has to follow the puts: had the two been equal from the start, the
            // second put would have found the first and stored no second entry.
            if (k.twice) {
                PyObject *first = PyList_GET_ITEM(l1.get(), 0),
                         *last = PyList_GET_ITEM(l1.get(), 1);
                Ref label(PyObject_GetAttrString(first, "label"));
                ASSERT_EQ(PyObject_SetAttrString(last, "label", label.get()), 0);
            }
            PyObject *key = nullptr, *value = nullptr;
            int32_t hash = 0;
            // Neither 0 nor 1, so a call that fails to write the out is noticed.
            int distinct = 7;
            ASSERT_EQ(tableLeastMissing(t1, t2, &key, &value, &hash, &distinct), k.found) << flag;
            // The outs carry references only when an item was found; otherwise both holders stay
            // empty.
            Ref heldKey(k.found ? key : nullptr), heldValue(k.found ? value : nullptr);
            EXPECT_EQ(distinct, k.distinct) << flag;
            EXPECT_TABLE_OK(t1);
            EXPECT_TABLE_OK(t2);
        }
    }
    // A table too large to mark in place: without memory for the marks,
    // nothing counts as distinct, and nothing fails.
    TestTable big1(SET_FLAG, 0), big2(SET_FLAG, 0);
    for (long i = 0; i < 2000; ++i) {
        put(big1, i);
        put(big2, i);
    }
    for (long failAt : {0L, 1L}) {
        SCOPED_TRACE(failAt);
        PyObject *key = nullptr, *value = nullptr;
        int32_t hash = 0;
        int distinct = 7;
        const long live = ztAllocLive();
        ztAllocFailAfter(failAt);
        EXPECT_EQ(tableLeastMissing(big1, big2, &key, &value, &hash, &distinct), 0);
        // An unarmed countdown also reads 0, so failAt is needed to tell the run that was never
        // armed from the one that fired.
        const bool fired = ztAllocFailAfter(0) == 0 && failAt;
        EXPECT_EQ(fired, failAt == 1);
        EXPECT_EQ(distinct, failAt ? 0 : 1);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        // The memory taken for the marks must be gone again, whether or not it was obtained.
        EXPECT_EQ(ztAllocLive(), live);
    }
}

// The outs are new references: the caller holds them after the tables go.
TEST_F(Algebra, LeastMissingHandsOutNewReferences) {
    // Values outside the range of small integers that CPython caches and shares, so the reference
    // counts below are exact.
    Ref k = I(5001), v = I(6001);
    PyObject *key = nullptr, *value = nullptr;
    int32_t hash = 0;
    {
        TestTable t1(DICT_FLAG, 0), t2(DICT_FLAG, 0);
        put(t1, k.get(), v.get());
        ASSERT_EQ(tableLeastMissing(t1, t2, &key, &value, &hash), 1);
        EXPECT_EQ(key, k.get());
        EXPECT_EQ(value, v.get());
        // Three holders: the Ref, the table t1 and the out. Leaving the block drops the table's
        // reference, and the two Py_DECREF calls drop the outs'.
        EXPECT_EQ(refs(k.get()), 3);
        EXPECT_EQ(refs(v.get()), 3);
    }
    EXPECT_EQ(refs(k.get()), 2);
    EXPECT_EQ(refs(v.get()), 2);
    Py_DECREF(key);
    Py_DECREF(value);
    EXPECT_EQ(refs(k.get()), 1);
    EXPECT_EQ(refs(v.get()), 1);
}

// A comparison that fails counts as "less" and is cleared; one whose error
// must end the operation makes the call fail with it.
TEST_F(Algebra, LeastMissingComparisonErrors) {
    // Equality is by identity and never raises, so two objects with the same hash can both be
    // stored. Only ordering them raises, which confines the error to the choice between two
    // missing keys of equal hash.
    pyEval(
        "class NoOrder(object):\n"
        "    def __init__(self, exc): self.exc = exc\n"
        "    def __hash__(self): return 3\n"
        "    def __eq__(self, other): return self is other\n"
        "    def __ne__(self, other): return self is not other\n"
        "    def __cmp__(self, other): raise self.exc('no order')\n"
        "    def __lt__(self, other): raise self.exc('no order')\n"
        "    def __gt__(self, other): raise self.exc('no order')\n",
        nullptr);
    struct Case {
        const char *exc;
        int result;
        PyObject *type;
    };
    // The null types belong to the errors that are swallowed, where the call returns 1 and no
    // exception is left to check.
    for (Case c :
         {Case{"ValueError", 1, nullptr}, Case{"TypeError", 1, nullptr},
          Case{"RuntimeError", -1, PyExc_RuntimeError}, Case{"MemoryError", -1, PyExc_MemoryError},
          Case{"KeyboardInterrupt", -1, PyExc_KeyboardInterrupt}}) {
        SCOPED_TRACE(c.exc);
        std::string make = std::string("NoOrder(") + c.exc + ")";
        Ref a = pyEval(nullptr, make.c_str()), b = pyEval(nullptr, make.c_str());
        TestTable t1(SET_FLAG, 0), t2(SET_FLAG, 0);
        put(t1, a.get());
        put(t1, b.get());
        PyObject *key = nullptr, *value = nullptr;
        int32_t hash = 0;
        ASSERT_EQ(tableLeastMissing(t1, t2, &key, &value, &hash), c.result);
        if (c.result == 1) {
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            EXPECT_EQ(key, a.get());  // b is not greater: the first stays
            Py_DECREF(key);
            Py_DECREF(value);
        } else {
            // This also consumes the exception, which the fixture would otherwise report as left
            // pending.
            EXPECT_TRUE(raised(c.type));
        }
        EXPECT_TABLE_OK(t1);
    }
}

// A positive direction picks the larger size and a negative one the smaller, in either argument
// order; direction 0 is tried with (1, 2) and gives 2. The 0xFFFFFFFF cases require an unsigned
// comparison: read as signed it would be -1 and lose to 1.
TEST_F(Algebra, ChooseSize) {
    struct Case {
        uint32_t a, b;
        int direction;
        uint32_t chosen;
    };
    for (Case c : {Case{0, 2, 1, 2}, Case{0, 2, -1, 0}, Case{2, 2, -1, 2}, Case{2, 0, 1, 2},
                   Case{2, 0, -1, 0}, Case{1, 2, 0, 2}, Case{0xFFFFFFFFu, 1, 1, 0xFFFFFFFFu},
                   Case{0xFFFFFFFFu, 1, -1, 1}})
        EXPECT_EQ(chooseSize(c.a, c.b, c.direction), c.chosen)
            << c.a << " " << c.b << " " << c.direction;
}

}  // namespace
