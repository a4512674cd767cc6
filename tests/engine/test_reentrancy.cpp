// test_reentrancy.cpp: Python code that changes the table it is called from.
//
// A Meddler is a key or value whose __eq__ and __del__ call poke(action),
// a C function that changes the table under test: inserts until it grows,
// clears it, deletes a key of the same chain, or inserts one key.  Each
// scenario starts an operation that runs such code; the operation must
// either succeed or fail with RuntimeError "table changed during operation"
// (or its ordinary error), and afterwards the table passes tableCheck and
// every Meddler is freed once the table and the test's references are gone.
#include "support.h"

namespace {

enum Action : long { NOTHING = 0, GROW = 1, CLEAR = 2, DELETE_NEIGHBOUR = 3, INSERT_ONE = 4 };
const long kActions[] = {NOTHING, GROW, CLEAR, DELETE_NEIGHBOUR, INSERT_ONE};
const long kNeighbour = 7;  // an int key of the chain the Meddlers live in

Table *target = nullptr;  // the table poke changes; null: poke does nothing
int budget = 0;           // pokes still allowed to act
int acted = 0;            // pokes that acted
long nextKey = 100000;    // keys poke inserts, never equal to an earlier one

PyObject *poke(PyObject *, PyObject *arg) {
    long action = PyLong_AsLong(arg);
    if (action == -1 && PyErr_Occurred())
        return nullptr;
    Table *t = target;
    if (!t || budget <= 0 || action == NOTHING)
        Py_RETURN_NONE;
    --budget;
    ++acted;
    auto insert = [t](int count) -> bool {
        for (int i = 0; i < count; ++i) {
            Ref k(hostInt(nextKey++));
            if (!k || TableGet1(t, k.get(), k.get(), -1, 1, nullptr, nullptr) != 0)
                return false;
        }
        return true;
    };
    switch (action) {
        case GROW:
            if (!insert(4 * t->size + 8))
                return nullptr;
            break;
        case CLEAR:
            clearTable(t);
            break;
        case DELETE_NEIGHBOUR: {
            Ref k(hostInt(kNeighbour));
            if (!deleteFromTable(t, k.get(), nullptr)) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError))
                    return nullptr;
                PyErr_Clear();
            }
            break;
        }
        case INSERT_ONE:
            if (!insert(1))
                return nullptr;
            break;
        default:
            break;
    }
    Py_RETURN_NONE;
}

PyMethodDef pokeDef = {"poke", poke, METH_O, nullptr};

const char *kMeddler =
    "class Meddler(object):\n"
    "    live = 0\n"
    "    def __init__(self, h, name, on_eq=0, on_del=0):\n"
    "        self.h, self.name, self.on_eq, self.on_del = h, name, on_eq, on_del\n"
    "        Meddler.live += 1\n"
    "    def __hash__(self):\n"
    "        return self.h\n"
    "    def __eq__(self, other):\n"
    "        poke(self.on_eq)\n"
    "        return isinstance(other, Meddler) and self.name == other.name\n"
    "    def __ne__(self, other):\n"
    "        return not self.__eq__(other)\n"
    "    def __del__(self):\n"
    "        Meddler.live -= 1\n"
    "        poke(self.on_del)\n";

Ref meddler(long hash, const char *name, long onEq = NOTHING, long onDel = NOTHING) {
    Ref cls = pyGlobal("Meddler");
    return Ref(
        PyObject_CallFunction(cls.get(), const_cast<char *>("lsll"), hash, name, onEq, onDel));
}

long liveMeddlers() {
    Ref n = pyEval(nullptr, "Meddler.live");
    return n ? asLong(n.get()) : -1;
}

// One scenario: fills the table (poke is idle meanwhile), arms poke and runs
// the operation.  Returns the operation's success; `ordinary` names an
// exception the operation may raise without any interference.
struct Scenario {
    const char *name;
    bool (*run)(Table *t, long action, std::vector<Ref> &keep);
    PyObject **ordinary;
    std::vector<int32_t> kinds;  // the table kinds it runs Python code on
};

void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

void arm() {
    budget = 3;
    acted = 0;
}

bool eqDuringInsert(Table *t, long action, std::vector<Ref> &keep) {
    keep.push_back(meddler(5, "a"));
    put(t, keep.back().get(), keep.back().get());
    keep.push_back(meddler(5, "b", action));
    arm();
    return TableGet1(t, keep.back().get(), keep.back().get(), -1, 1, nullptr, nullptr) == 0;
}

bool eqDuringLookup(Table *t, long action, std::vector<Ref> &keep) {
    keep.push_back(meddler(5, "a"));
    put(t, keep.back().get(), keep.back().get());
    keep.push_back(meddler(5, "b", action));
    arm();
    return TableGet1(t, keep.back().get(), nullptr, -1, 0, nullptr, nullptr) == 0;
}

bool eqDuringDelete(Table *t, long action, std::vector<Ref> &keep) {
    keep.push_back(meddler(5, "a"));
    put(t, keep.back().get(), keep.back().get());
    put(t, 12, 12);
    keep.push_back(meddler(5, "a", action));
    arm();
    return deleteFromTable(t, keep.back().get(), nullptr) == 1;
}

bool eqOfValues(Table *t, long action, std::vector<Ref> &keep) {
    Ref key = I(9);
    keep.push_back(meddler(5, "v", action));
    put(t, key.get(), keep.back().get());
    keep.push_back(meddler(5, "v", action));
    arm();
    return TableGet1(t, key.get(), keep.back().get(), -1, 1, nullptr, nullptr) == 0;
}

bool delDuringDelete(Table *t, long action, std::vector<Ref> &) {
    {
        Ref m = meddler(5, "a", NOTHING, action);
        put(t, m.get(), m.get());
    }
    put(t, 12, 12);
    Ref probe = meddler(5, "a");
    arm();
    return deleteFromTable(t, probe.get(), nullptr) == 1;
}

bool delOfReplacedValue(Table *t, long action, std::vector<Ref> &) {
    Ref key = I(9), value = I(10);
    {
        Ref m = meddler(5, "v", NOTHING, action);
        put(t, key.get(), m.get());
    }
    arm();
    return TableGet1(t, key.get(), value.get(), -1, 1, nullptr, nullptr) == 0;
}

bool delDuringClear(Table *t, long action, std::vector<Ref> &) {
    for (long i = 0; i < 6; ++i) {
        Ref m = meddler(5 + i, "c", NOTHING, action);
        put(t, m.get(), m.get());
    }
    arm();
    return clearTable(t) == 1;
}

bool delDuringClearWithoutMemory(Table *t, long action, std::vector<Ref> &keep) {
    ztAllocFailAfter(1);  // the detached copy: clear in place
    bool ok = delDuringClear(t, action, keep);
    ztAllocFailAfter(0);
    return ok;
}

// A graph whose chain at root 5 is long enough for a pair index, and a
// Meddler put into that chain: it is not indexable, so the put walks the
// chain, comparing it with the int key 5, while the index still stands.
bool eqInIndexedChain(Table *t, long action, std::vector<Ref> &keep) {
    for (long v = 0; v < 40; ++v)
        put(t, 5, v);
    if (!t->index)
        ADD_FAILURE() << "the graph has no pair index";
    keep.push_back(meddler(5, "m", action));
    arm();
    return TableGet1(t, keep.back().get(), keep.back().get(), -1, 1, nullptr, nullptr) == 0;
}

// The same chain, and a deletion of the pair (5, Meddler): the walk compares
// each value of key 5 with it.
bool eqOfValueInIndexedChain(Table *t, long action, std::vector<Ref> &keep) {
    for (long v = 0; v < 40; ++v)
        put(t, 5, v);
    if (!t->index)
        ADD_FAILURE() << "the graph has no pair index";
    Ref five = I(5);
    keep.push_back(meddler(5, "m", action));
    arm();
    return deleteFromTable(t, five.get(), keep.back().get()) == 1;
}

// A graph with a pair index whose chain at root 5 holds a Meddler as a
// value: the index stays, and that chain walks, so a put or a deletion of
// an indexable pair of key 5 compares the Meddler (its __eq__ runs) while
// the index stands.
void putIndexedChainHoldingAMeddler(Table *t, long action, std::vector<Ref> &keep) {
    for (long v = 0; v < 40; ++v)
        put(t, 5, v);
    Ref five = I(5);
    keep.push_back(meddler(5, "m", action));
    put(t, five.get(), keep.back().get());
    if (!t->index)
        ADD_FAILURE() << "the graph has no pair index";
}

bool putBesideAStoredMeddler(Table *t, long action, std::vector<Ref> &keep) {
    putIndexedChainHoldingAMeddler(t, action, keep);
    Ref five = I(5), value = I(1000);
    arm();
    return TableGet1(t, five.get(), value.get(), -1, 1, nullptr, nullptr) == 0;
}

bool deleteBesideAStoredMeddler(Table *t, long action, std::vector<Ref> &keep) {
    putIndexedChainHoldingAMeddler(t, action, keep);
    Ref five = I(5), value = I(39);
    arm();
    return deleteFromTable(t, five.get(), value.get()) == 1;
}

// The key walker over a chain holding an unequal Meddler of the
// same hash before the equal one: it compares both, then steps on.
bool eqDuringKeyWalk(Table *t, long action, std::vector<Ref> &keep) {
    for (const char *name : {"a", "b"}) {
        keep.push_back(meddler(5, name));
        put(t, keep.back().get(), keep.back().get());
    }
    keep.push_back(meddler(5, "b", action));
    arm();
    Walker w;
    for (keyWalkerInit(&w, t, keep.back().get(), -1); w.valid == 1; keyWalkerNext(&w)) {
    }
    return w.valid == 0;
}

const std::vector<int32_t> kAll = {SET_FLAG, DICT_FLAG, GRAPH_FLAG};

const Scenario kScenarios[] = {
    {"EqDuringInsert", eqDuringInsert, nullptr, kAll},
    {"EqDuringLookup", eqDuringLookup, &PyExc_KeyError, kAll},
    {"EqDuringDelete", eqDuringDelete, nullptr, kAll},
    {"EqOfValues", eqOfValues, nullptr, {DICT_FLAG, GRAPH_FLAG}},
    {"DelDuringDelete", delDuringDelete, nullptr, kAll},
    {"DelOfReplacedValue", delOfReplacedValue, nullptr, {DICT_FLAG}},
    {"DelDuringClear", delDuringClear, nullptr, kAll},
    {"DelDuringClearWithoutMemory", delDuringClearWithoutMemory, nullptr, kAll},
    {"EqInIndexedChain", eqInIndexedChain, nullptr, {GRAPH_FLAG}},
    {"EqOfValueInIndexedChain", eqOfValueInIndexedChain, &PyExc_KeyError, {GRAPH_FLAG}},
    {"PutBesideAStoredMeddler", putBesideAStoredMeddler, nullptr, {GRAPH_FLAG}},
    {"DeleteBesideAStoredMeddler", deleteBesideAStoredMeddler, &PyExc_KeyError, {GRAPH_FLAG}},
    {"EqDuringKeyWalk", eqDuringKeyWalk, nullptr, kAll},
};

std::vector<std::tuple<Scenario, int32_t>> scenarioKinds() {
    std::vector<std::tuple<Scenario, int32_t>> out;
    for (const Scenario &s : kScenarios)
        for (int32_t flag : s.kinds)
            out.emplace_back(s, flag);
    return out;
}

class Reentrancy : public EngineTest,
                   public ::testing::WithParamInterface<std::tuple<Scenario, int32_t>> {
  protected:
    static void SetUpTestSuite() {
        Ref fn(PyCFunction_New(&pokeDef, nullptr));
        PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "poke", fn.get());
        pyEval(kMeddler, nullptr);
    }
};

TEST_P(Reentrancy, TableStaysWholeAndNothingLeaks) {
    const Scenario &s = std::get<0>(GetParam());
    const int32_t flag = std::get<1>(GetParam());
    for (long action : kActions) {
        SCOPED_TRACE(::testing::Message() << "action " << action);
        {
            std::vector<Ref> keep;
            TestTable t(flag, 0);
            budget = 0;
            target = t.get();
            put(t, kNeighbour, kNeighbour);
            bool ok = s.run(t, action, keep);
            budget = 0;
            if (action != NOTHING) {
                EXPECT_GT(acted, 0) << "the operation ran no Python code of the scenario";
            }
            if (!ok) {
                if (s.ordinary && PyErr_ExceptionMatches(*s.ordinary))
                    PyErr_Clear();
                else
                    EXPECT_TRUE(raised(PyExc_RuntimeError, "table changed during operation"));
            }
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            EXPECT_TABLE_OK(t);
            // The table still works: a put and a lookup after the storm.
            put(t, 424242, 1);
            EXPECT_EQ(has(t, 424242), 1);
            EXPECT_TABLE_OK(t);
            target = nullptr;
        }
        EXPECT_EQ(liveMeddlers(), 0);
    }
}

// ---- deferred release ----------------------------------------------------------

// A Freed object appends its name to `freed` when it is finalised; one made
// with inner=1 releases, inside a deferral of its own, the object held in
// the global `inner`.
PyObject *releaseInner(PyObject *, PyObject *) {
    Ref inner = pyGlobal("inner");
    PyDict_DelItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "inner");
    beginReleaseDeferral();
    releaseRemoved(inner.release());  // its last reference
    endReleaseDeferral();
    Py_RETURN_NONE;
}

PyMethodDef releaseInnerDef = {"release_inner", releaseInner, METH_NOARGS, nullptr};

class DeferredRelease : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        Ref fn(PyCFunction_New(&releaseInnerDef, nullptr));
        PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "release_inner",
                             fn.get());
        pyEval(
            "freed = []\n"
            "class Freed(object):\n"
            "    def __init__(self, name, inner=0):\n"
            "        self.name, self.inner = name, inner\n"
            "    def __del__(self):\n"
            "        freed.append(self.name)\n"
            "        if self.inner:\n"
            "            release_inner()\n",
            nullptr);
    }
    // A new Freed object: the one reference the caller gets is its only one.
    static PyObject *make(const char *name, int inner = 0) {
        return PyObject_CallFunction(pyGlobal("Freed").get(), const_cast<char *>("si"), name,
                                     inner);
    }
    static std::string freed() {
        Ref r(PyObject_Repr(pyGlobal("freed").get()));
        return hostStrText(r.get());
    }
};

TEST_F(DeferredRelease, ReleasedAtOnceOutsideADeferral) {
    releaseRemoved(make("a"));
    releaseRemoved(nullptr);
    EXPECT_EQ(freed(), "['a']");
}

TEST_F(DeferredRelease, LastReferencesWaitForTheOutermostEndInOrder) {
    Ref shared(make("shared"));
    beginReleaseDeferral();
    beginReleaseDeferral();
    releaseRemoved(make("a"));
    releaseRemoved(Ref::borrow(shared.get()).release());
    EXPECT_EQ(refs(shared.get()), 1);  // a reference others hold goes at once
    endReleaseDeferral();
    releaseRemoved(make("b"));
    EXPECT_EQ(freed(), "[]");
    EXPECT_GT(ztAllocLive(), 0);  // the list
    PyErr_SetString(PyExc_ValueError, "pending");
    endReleaseDeferral();
    EXPECT_TRUE(raised(PyExc_ValueError, "pending"));  // kept aside meanwhile
    EXPECT_EQ(freed(), "['a', 'b']");
}

TEST_F(DeferredRelease, AFinaliserMayDeferAndReleaseInTurn) {
    PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), "inner",
                         Ref(make("inner")).get());
    beginReleaseDeferral();
    releaseRemoved(make("outer", 1));
    releaseRemoved(make("last"));
    endReleaseDeferral();
    EXPECT_EQ(freed(), "['outer', 'inner', 'last']");
}

TEST_F(DeferredRelease, WithoutMemoryForTheListAReferenceGoesAtOnce) {
    beginReleaseDeferral();
    ztAllocFailAfter(1);
    releaseRemoved(make("a"));
    ztAllocFailAfter(0);
    EXPECT_EQ(freed(), "['a']");
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    releaseRemoved(make("b"));
    EXPECT_EQ(freed(), "['a']");
    endReleaseDeferral();
    EXPECT_EQ(freed(), "['a', 'b']");
}

std::string scenarioName(const ::testing::TestParamInfo<std::tuple<Scenario, int32_t>> &info) {
    static const char *kinds[] = {"Set", "Dict", "Graph"};
    return std::string(std::get<0>(info.param).name) + kinds[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Reentrancy, ::testing::ValuesIn(scenarioKinds()), scenarioName);

}  // namespace
