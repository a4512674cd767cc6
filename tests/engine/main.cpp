// main.cpp: the engine tests' entry point (an embedded interpreter) and the
// helpers declared in support.h.
#include <cstring>

#include "support.h"

// Under the leak checker: the interpreter never frees all of its own memory,
// and it keeps objects in arenas the checker does not scan, so leaks whose
// allocation passes through the interpreter are not this program's.  The
// engine's own allocations are counted instead (EngineTest checks
// ztAllocLive after every test); everything else is still checked.
extern "C" const char *__lsan_default_suppressions() {
    // The leak checker matches the part after the colon against function, source and module names
    // in an allocation's stack, so one frame in libpython is enough to drop a report.
    return "leak:libpython\n";
}

#if ZT_HOST_PY3
extern "C" PyObject *PyInit_ztrel();
#else
extern "C" void initztrel();
#endif

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
#if ZT_HOST_PY3
    // The module linked into this program, imported by name.
    PyImport_AppendInittab("ztrel", PyInit_ztrel);
#endif
    // On 3 the built-in module table has to be extended before the interpreter starts, so this
    // call must stay below PyImport_AppendInittab.
    Py_Initialize();
    // The result is kept in a variable so that the interpreter is shut down after the last test
    // and before the process returns its status.
    int rc = RUN_ALL_TESTS();
    Py_Finalize();
    return rc;
}

// ---- objects ----------------------------------------------------------------

static PyObject *mainDict() {
    // Both calls hand out borrowed references, so callers must not release the dict; the
    // interpreter keeps __main__ alive.
    return PyModule_GetDict(PyImport_AddModule("__main__"));
}

// Runs code as statements, then evaluates expr, both with __main__'s dict as globals and locals,
// so what one call defines is visible to later ones. Either may be null to skip that step. A
// Python error is printed, which also clears it, and is recorded as a test failure; the caller
// then gets an empty Ref.
Ref pyEval(const char *code, const char *expr) {
    PyObject *g = mainDict();
    if (code) {
        Ref done(PyRun_String(code, Py_file_input, g, g));
        if (!done) {
            PyErr_Print();
            ADD_FAILURE() << "python code failed:\n" << code;
            return Ref();
        }
    }
    if (!expr)
        return Ref();
    Ref r(PyRun_String(expr, Py_eval_input, g, g));
    if (!r) {
        PyErr_Print();
        ADD_FAILURE() << "python expression failed: " << expr;
    }
    return r;
}

Ref pyGlobal(const char *name) {
    // A missing name raises nothing and gives an empty Ref, which is how counted learns that its
    // class is still to be defined.
    return Ref::borrow(PyDict_GetItemString(mainDict(), name));
}

void importZtrel() {
    static bool imported = false;
    if (!imported) {
#if !ZT_HOST_PY3
        // On 2.7 the module is not in the built-in table, so its init function is called directly
        // to register it before the import below looks it up by name.
        initztrel();
#endif
        pyEval("from ztrel import *\n", nullptr);
        imported = true;
    }
}

// Makes a key whose hash and equality are chosen separately: counted(5, "a") and counted(5, "b")
// collide but are unequal. The class is defined on first use and then found in __main__. Its
// counters belong to the class and are not reset here, so a test should compare readings from
// before and after. The != operator goes through ==, so it counts as a comparison too.
Ref counted(long hash, const char *name) {
    Ref cls = pyGlobal("Counted");
    if (!cls)
        cls = pyEval(
            "class Counted(object):\n"
            "    hashes = eqs = 0\n"
            "    def __init__(self, h, name):\n"
            "        self.h, self.name = h, name\n"
            "    def __hash__(self):\n"
            "        Counted.hashes += 1\n"
            "        return self.h\n"
            "    def __eq__(self, other):\n"
            "        Counted.eqs += 1\n"
            "        return isinstance(other, Counted) and self.name == other.name\n"
            "    def __ne__(self, other):\n"
            "        return not self == other\n",
            "Counted");
    return Ref(PyObject_CallFunction(cls.get(), const_cast<char *>("ls"), hash, name));
}

long countedHashes() {
    // The temporary Ref lasts until the end of the full expression, so the object outlives the
    // conversion.
    return asLong(pyEval(nullptr, "Counted.hashes").get());
}
long countedEqs() {
    return asLong(pyEval(nullptr, "Counted.eqs").get());
}

long asLong(PyObject *o) {
    long v = PyLong_AsLong(o);
    // -1 is also a valid value, so it counts as a failure only together with a pending exception.
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        ADD_FAILURE() << "not an integer";
    }
    return v;
}

// ---- exceptions ---------------------------------------------------------------

namespace {

// The pending exception, normalised, taken off the interpreter.
struct Pending {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    Pending() {
        // The fetch clears the interpreter's error indicator and passes ownership of the three
        // references to this object, hence the releases in the destructor.
        PyErr_Fetch(&type, &value, &tb);
        if (type)
            PyErr_NormalizeException(&type, &value, &tb);
    }
    ~Pending() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
    std::string text() const {
        if (!value)
            return "";
        Ref s(PyObject_Str(value));
        if (!s) {
            PyErr_Clear();
            return "<unprintable>";
        }
        return hostStrText(s.get());
    }
    std::string name() const {
        return type && PyType_Check(type) ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "?";
    }
};

}  // namespace

::testing::AssertionResult raised(PyObject *type, const char *msg) {
    // Consumes the pending exception whether or not it matches, so a second check in a row finds
    // none. Subclasses of type match too, and a null msg accepts whatever text there is.
    if (!PyErr_Occurred())
        return ::testing::AssertionFailure() << "no exception is pending";
    Pending e;
    if (!PyErr_GivenExceptionMatches(e.type, type))
        return ::testing::AssertionFailure() << "pending " << e.name() << ": " << e.text();
    if (msg && e.text() != msg)
        return ::testing::AssertionFailure()
               << e.name() << " says \"" << e.text() << "\", not \"" << msg << "\"";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult raisedKeyError(PyObject *key) {
    if (!PyErr_Occurred())
        return ::testing::AssertionFailure() << "no exception is pending";
    Pending e;
    if (!PyErr_GivenExceptionMatches(e.type, PyExc_KeyError))
        return ::testing::AssertionFailure() << "pending " << e.name() << ": " << e.text();
    // The text of a KeyError shows just the repr of its key, so the argument itself is fetched to
    // compare by identity.
    Ref args(PyObject_GetAttrString(e.value, "args"));
    if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1) {
        PyErr_Clear();
        return ::testing::AssertionFailure()
               << "KeyError without exactly one argument: " << e.text();
    }
    if (PyTuple_GET_ITEM(args.get(), 0) != key)
        return ::testing::AssertionFailure()
               << "KeyError argument is not the key object: " << e.text();
    return ::testing::AssertionSuccess();
}

// ---- tables ---------------------------------------------------------------------

TestTable::TestTable(int32_t flag, int32_t expected) {
    live_ = initTable(&t_, flag, expected) == 1;
    if (!live_) {
        PyErr_Print();
        ADD_FAILURE() << "initTable(" << flag << ", " << expected << ") failed";
    }
}

TestTable::~TestTable() {
    if (live_)
        discardTable(&t_);
}

::testing::AssertionResult tableOk(const Table *t) {
    // The checker hashes keys; keep any pending exception out of its way.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    const char *why = "?";
    int ok = tableCheck(t, &why);
    // Must be read before the clear below, which would hide an error raised by the checker.
    bool leftError = PyErr_Occurred() != nullptr;
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (!ok)
        return ::testing::AssertionFailure() << "tableCheck: " << why;
    if (leftError)
        return ::testing::AssertionFailure() << "tableCheck left an exception set";
    return ::testing::AssertionSuccess();
}

std::vector<Item> items(Table *t) {
    std::vector<Item> out;
    Walker w;
    for (walkerInit(&w, t); w.valid == 1; walkerNext(&w))
        out.emplace_back(asLong(w.key), asLong(w.value));
    return out;
}

std::vector<long> keys(Table *t) {
    std::vector<long> out;
    for (const Item &i : items(t))
        out.push_back(i.first);
    return out;
}

std::vector<int32_t> chainOf(const Table *t, int32_t root) {
    std::vector<int32_t> out;
    // A group that is not a root gives an empty chain. The links form a ring back to the root; the
    // size bound ends the walk if the ring is broken, so with 4 groups it stops at 5 entries.
    if (groupState(t, root) != ROOT)
        return out;
    int32_t g = root;
    do {
        out.push_back(g);
        g = groupLink(t, g);
    } while (g != root && out.size() <= static_cast<size_t>(t->groupCount));
    return out;
}

std::vector<long> chainKeys(const Table *t, int32_t root) {
    std::vector<long> out;
    for (int32_t g : chainOf(t, root))
        for (int j = 0; j < GROUP_SIZE; ++j) {
            CellRef c = tableCell(t, g, j);
            // A stored hash of -1 marks an empty cell, whose key must not be read.
            if (*c.hash != -1)
                out.push_back(asLong(*c.key));
        }
    return out;
}

std::vector<int32_t> freeList(const Table *t) {
    std::vector<int32_t> out;
    if (t->freeGroup == -1)
        return out;
    int32_t g = t->freeGroup;
    // Free groups form their own ring through groupNext, walked with the same bound as chainOf.
    do {
        out.push_back(g);
        g = groupNext(t, g);
    } while (g != t->freeGroup && out.size() <= static_cast<size_t>(t->groupCount));
    return out;
}

std::vector<intptr_t> snapshot(const Table *t) {
    // Flattens the table to integers so that two states compare with ==. Keys and values are taken
    // by address, which runs no Python code, and the address of the group array makes a
    // reallocation show even when the contents are equal.
    std::vector<intptr_t> s = {t->flag,
                               t->dirty,
                               t->freeGroup,
                               t->entries,
                               t->size,
                               t->groupCount,
                               reinterpret_cast<intptr_t>(t->groups)};
    for (int32_t g = 0; g < t->groupCount; ++g) {
        int32_t state = groupState(t, g);
        s.push_back(state);
        s.push_back(groupLink(t, g));
        if (state == FREE) {
            s.push_back(groupNext(t, g));
        } else if (state == ROOT || state == OVERFLOW) {
            for (int j = 0; j < GROUP_SIZE; ++j) {
                CellRef c = tableCell(t, g, j);
                s.push_back(*c.hash);
                s.push_back(reinterpret_cast<intptr_t>(*c.key));
                s.push_back(reinterpret_cast<intptr_t>(*c.value));
            }
        }
    }
    return s;
}

void put(Table *t, PyObject *key, PyObject *value) {
    PyObject *k = nullptr, *v = nullptr;
    // A hash of -1 means not yet known, so the engine works it out from the key.
    if (TableGet1(t, key, value, -1, 1, &k, &v) != 0) {
        PyErr_Print();
        ADD_FAILURE() << "put failed";
    }
}

void put(Table *t, long key) {
    Ref k = I(key);
    put(t, k.get(), k.get());
}

void put(Table *t, long key, long value) {
    Ref k = I(key), v = I(value);
    put(t, k.get(), v.get());
}

void putAll(Table *t, const std::vector<Item> &pairs) {
    for (const Item &p : pairs)
        put(t, p.first, p.second);
}

int has(Table *t, PyObject *key, PyObject *value) {
    MatchOut m{};
    int r = tableMatch(t, key, value, 0, FRESH_SEARCH, -1, &m);
    if (r < 0) {
        PyErr_Print();
        ADD_FAILURE() << "lookup failed";
    }
    return r;
}

int has(Table *t, long key) {
    Ref k = I(key);
    return has(t, k.get());
}

int has(Table *t, long key, long value) {
    Ref k = I(key), v = I(value);
    return has(t, k.get(), v.get());
}

// ---- the fixture ------------------------------------------------------------------

void EngineTest::SetUp() {
    // An exception left from earlier would otherwise be blamed on this test by TearDown.
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    liveAtStart_ = ztAllocLive();
}

void EngineTest::TearDown() {
    // Disarmed first, so a countdown left by the test cannot make a later engine allocation fail.
    ztAllocFailAfter(0);
    fastPaths().enabled = true;  // a test that turned them off and stopped early
    if (PyErr_Occurred()) {
        PyErr_Print();
        ADD_FAILURE() << "the test left an exception pending";
    }
    // The test body's locals are gone by now, but fixture members are not: a table held as a
    // member would be counted as a leak.
    EXPECT_EQ(ztAllocLive(), liveAtStart_) << "engine allocations leaked";
}
