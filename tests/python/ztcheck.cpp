// ztcheck.cpp: the engine's checks for the Python suites, built beside the
// module (build/ztcheck.so) and never installed.  Importing ztcheck registers
// its own copy of ztrel (the same object files as build/ztrel.so), so import
// it before ztrel; then
//   ztcheck.check(t)        raises AssertionError when tableCheck fails for
//                           the table t, or compareMemoCheck for the calling
//                           thread's comparison memo;
//   ztcheck.check(t, True)  also when a change of t is still under way;
//   ztcheck.live()          the number of the module's live allocations;
//   ztcheck.memo()          the number of entries of the calling thread's
//                           comparison memo, raising AssertionError when
//                           compareMemoCheck fails.
// check runs no Python code as long as the table's keys hash without any
// (ints, strs, tuples of them, tables, and subclasses that keep their base's
// hash), so no other thread runs during it.
#include "wrapper.h"

#if ZT_HOST_PY3
extern "C" PyObject *PyInit_ztrel();
#else
extern "C" void initztrel();
#endif

namespace {

PyObject *check(PyObject *, PyObject *args) {
    PyObject *t;
    PyObject *idle = Py_False;
    if (!PyArg_ParseTuple(args, "O|O:check", &t, &idle))
        return nullptr;
    if (!isTableObject(t)) {
        PyErr_SetString(PyExc_TypeError, "check takes a table");
        return nullptr;
    }
    const char *why = "?";
    if (!tableCheck(tableOf(t), &why)) {
        PyErr_Format(PyExc_AssertionError, "tableCheck: %s", why);
        return nullptr;
    }
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_AssertionError, "tableCheck left an exception set");
        return nullptr;
    }
    // The calling thread's comparison memo, empty outside a comparison.
    if (!compareMemoCheck(&why)) {
        PyErr_Format(PyExc_AssertionError, "compareMemoCheck: %s", why);
        return nullptr;
    }
    if (PyObject_IsTrue(idle) && reinterpret_cast<TableWrapper *>(t)->changing != 0) {
        PyErr_SetString(PyExc_AssertionError, "a change guard outlived its operation");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *live(PyObject *, PyObject *) {
    return hostInt(ztAllocLive());
}

PyObject *memo(PyObject *, PyObject *) {
    const char *why = "?";
    if (!compareMemoCheck(&why)) {
        PyErr_Format(PyExc_AssertionError, "compareMemoCheck: %s", why);
        return nullptr;
    }
    return hostInt(compareMemoEntries());
}

PyMethodDef functions[] = {
    {"check", check, METH_VARARGS, nullptr},
    {"live", live, METH_NOARGS, nullptr},
    {"memo", memo, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Tables of a ztrel imported before would be foreign to these checks.
bool ztrelImported() {
    if (!PyDict_GetItemString(PyImport_GetModuleDict(), "ztrel"))
        return false;
    PyErr_SetString(PyExc_ImportError, "import ztcheck before ztrel");
    return true;
}

}  // namespace

#if ZT_HOST_PY3
namespace {

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "ztcheck", nullptr, -1, functions, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_ztcheck() {
    if (ztrelImported())
        return nullptr;
    Ref ztrel(PyInit_ztrel());
    if (!ztrel || PyDict_SetItemString(PyImport_GetModuleDict(), "ztrel", ztrel.get()) < 0)
        return nullptr;
    return PyModule_Create(&definition);
}
#else
extern "C" __attribute__((visibility("default"))) void initztcheck() {
    if (ztrelImported())
        return;
    initztrel();
    if (!PyErr_Occurred())
        Py_InitModule("ztcheck", functions);
}
#endif
