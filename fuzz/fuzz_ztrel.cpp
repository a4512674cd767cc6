// fuzz_ztrel.cpp: the libFuzzer target.  An embedded interpreter with the
// module registered runs fuzz/harness.py; the input is cut into records of
// RECORD bytes, each one operation over the harness's pool of tables and
// keys (harness.step).  After every operation each live table must pass
// tableCheck and have no change under way, and a table once hashed must keep
// its hash and its cells; after every input, once the harness has dropped
// its tables (harness.end), the module's allocations and the reference
// counts of the pool's persistent objects must be back where they started.
// Any failure aborts, which libFuzzer reports as a finding.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "wrapper.h"

#ifndef ZT_FUZZ_HARNESS
#error "ZT_FUZZ_HARNESS must name fuzz/harness.py"
#endif

#if ZT_HOST_PY3
extern "C" PyObject *PyInit_ztrel();
#else
extern "C" void initztrel();
#endif

// The interpreter never frees all of its own memory; the module's own
// allocations are counted instead (ztAllocLive).
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libpython\n";
}

namespace {

constexpr size_t RECORD = 8;
constexpr size_t MAX_RECORDS = 64;

PyObject *harness;  // the harness module
PyObject *stepFn, *endFn, *tablesFn;
std::vector<PyObject *> persistent;  // borrowed from the harness
std::vector<Py_ssize_t> counts;      // their reference counts between inputs
long liveAllocations;

[[noreturn]] void finding(const char *what) {
    fprintf(stderr, "ztrel fuzz finding: %s\n", what);
    if (PyErr_Occurred())
        PyErr_Print();
    fflush(stderr);
    abort();
}

PyObject *attr(const char *name) {
    PyObject *o = PyObject_GetAttrString(harness, name);
    if (!o)
        finding(name);
    return o;
}

// Small integers, None, the empty tuple and one-character strings are shared
// with the whole interpreter; their counts move with anything.
bool sharedSingleton(PyObject *o) {
    long v;
    if (hostExactInt(o, &v))
        return v >= -5 && v <= 256;
    if (hostExactStr(o))
        return PyObject_Length(o) <= 1;
    if (PyTuple_CheckExact(o))
        return PyTuple_GET_SIZE(o) == 0;
    return o == Py_None || o == Py_True || o == Py_False;
}

// What a hashed table held when it was first seen hashed: its hash and its
// cells (stored hash, key, value).  A hashed table never changes, whatever
// Python code runs; only its dirty mark may.
struct Frozen {
    PyObject *table = nullptr;  // borrowed; the slot holds it
    int32_t hash = -1;
    std::vector<std::tuple<int32_t, PyObject *, PyObject *>> cells;
};
std::vector<Frozen> frozen;  // one per slot of the harness

Frozen snapshot(PyObject *t) {
    Frozen f;
    f.table = t;
    f.hash = reinterpret_cast<TableWrapper *>(t)->hashValue;
    Walker w;
    for (walkerInit(&w, tableOf(t)); w.valid == 1; walkerNext(&w))
        f.cells.emplace_back(w.hash, w.key, w.value);
    std::sort(f.cells.begin(), f.cells.end());
    return f;
}

// Slot i holds t: a table hashed in an earlier step must be as it was.  The
// slot's table changes only by assignment, whose new table is made before
// the old one is released, so a table at a recorded address is the same one.
void checkFrozen(size_t i, PyObject *t) {
    if (frozen.size() <= i)
        frozen.resize(i + 1);
    Frozen &f = frozen[i];
    if (!t || !isHashed(t)) {
        f = Frozen();
        return;
    }
    Frozen now = snapshot(t);
    if (f.table != t) {
        f = std::move(now);
        return;
    }
    if (now.hash != f.hash)
        finding("a hashed table's hash changed");
    if (now.cells != f.cells)
        finding("a hashed table changed");
}

void checkTables() {
    PyObject *list = PyObject_CallObject(tablesFn, nullptr);
    if (!list || !PyList_Check(list))
        finding("harness.tables() failed");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *t = PyList_GET_ITEM(list, i);
        if (t == Py_None) {
            checkFrozen(i, nullptr);
            continue;
        }
        if (!isTableObject(t))
            finding("harness.tables() gave a non-table");
        const char *why = nullptr;
        if (!tableCheck(tableOf(t), &why)) {
            fprintf(stderr, "tableCheck: %s\n", why);
            finding("a table breaks its invariants");
        }
        if (reinterpret_cast<TableWrapper *>(t)->changing != 0)
            finding("a change guard outlived its operation");
        if (PyErr_Occurred())
            finding("tableCheck left an exception set");
        checkFrozen(i, t);
    }
    Py_DECREF(list);
}

void dropTables() {
    PyObject *r = PyObject_CallObject(endFn, nullptr);
    if (!r)
        finding("harness.end() failed");
    Py_DECREF(r);
}

void endInput() {
    dropTables();
    frozen.clear();
    if (ztAllocLive() != liveAllocations) {
        fprintf(stderr, "allocations live: %ld, before: %ld\n", ztAllocLive(), liveAllocations);
        finding("the module's allocations are not back where they started");
    }
    for (size_t i = 0; i < persistent.size(); ++i)
        if (Py_REFCNT(persistent[i]) != counts[i]) {
            PyObject *r = PyObject_Repr(persistent[i]);
            fprintf(stderr, "refcount of %s: %zd, before: %zd\n", r ? hostStrText(r) : "?",
                    Py_REFCNT(persistent[i]), counts[i]);
            Py_XDECREF(r);
            finding("a reference count is not back where it started");
        }
}

// ztfuzz.fail_after(n): the n-th allocation of the module from now fails
// (n <= 0 disarms), so the harness can fail one inside an operation.
PyObject *failAfter(PyObject *, PyObject *arg) {
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred())
        return nullptr;
    ztAllocFailAfter(n);
    Py_RETURN_NONE;
}

PyMethodDef hookFunctions[] = {
    {"fail_after", failAfter, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#if ZT_HOST_PY3
PyModuleDef hookDefinition = {
    PyModuleDef_HEAD_INIT, "ztfuzz", nullptr, -1, hookFunctions, nullptr, nullptr, nullptr, nullptr,
};

PyObject *initHooks() {
    return PyModule_Create(&hookDefinition);
}
#endif

// Loads the harness from its file: through importlib.util where it exists
// (3), through imp on 2.7.
const char *const LOAD_HARNESS =
    "try:\n"
    "    from importlib.util import spec_from_file_location, module_from_spec\n"
    "except ImportError:\n"
    "    import imp\n"
    "    harness = imp.load_source('harness', path)\n"
    "else:\n"
    "    found = spec_from_file_location('harness', path)\n"
    "    harness = module_from_spec(found)\n"
    "    found.loader.exec_module(harness)\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
#if ZT_HOST_PY3
    PyImport_AppendInittab("ztrel", PyInit_ztrel);
    PyImport_AppendInittab("ztfuzz", initHooks);
    Py_InitializeEx(0);
#else
    Py_InitializeEx(0);
    initztrel();
    if (!Py_InitModule("ztfuzz", hookFunctions))
        finding("registering ztfuzz");
#endif
    PyObject *names = PyDict_New();
    if (!names || PyDict_SetItemString(names, "__builtins__", PyEval_GetBuiltins()) < 0)
        finding("a namespace for the loader");
    PyObject *path = hostStr(ZT_FUZZ_HARNESS);
    if (!path || PyDict_SetItemString(names, "path", path) < 0)
        finding("a namespace for the loader");
    Py_DECREF(path);
    PyObject *loaded = PyRun_String(LOAD_HARNESS, Py_file_input, names, names);
    if (!loaded)
        finding("loading " ZT_FUZZ_HARNESS);
    Py_DECREF(loaded);
    harness = PyDict_GetItemString(names, "harness");
    if (!harness)
        finding("loading " ZT_FUZZ_HARNESS);
    Py_INCREF(harness);
    Py_DECREF(names);
    stepFn = attr("step");
    endFn = attr("end");
    tablesFn = attr("tables");
    PyObject *objects = PyObject_CallMethod(harness, const_cast<char *>("persistent"), nullptr);
    if (!objects || !PyList_Check(objects))
        finding("harness.persistent()");
    // The list keeps the objects alive; it stays referenced for the run.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects); ++i)
        if (!sharedSingleton(PyList_GET_ITEM(objects, i)))
            persistent.push_back(PyList_GET_ITEM(objects, i));
    dropTables();
    liveAllocations = ztAllocLive();
    for (PyObject *o : persistent)
        counts.push_back(Py_REFCNT(o));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t records = size / RECORD;
    if (records > MAX_RECORDS)
        records = MAX_RECORDS;
    for (size_t r = 0; r < records; ++r) {
        PyObject *record =
            PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data) + r * RECORD, RECORD);
        if (!record)
            finding("no memory for a record");
        PyObject *done = PyObject_CallFunctionObjArgs(stepFn, record, nullptr);
        Py_DECREF(record);
        if (!done)
            finding("an operation failed a check");
        Py_DECREF(done);
        checkTables();
    }
    endInput();
    return 0;
}
