// records.cpp: records packed into and out of tuples, and filed in indexes.
//
// A record is a ztDict (or ztGraph) of field names to values; a dumper is a
// tuple of field names.  dump gives the record key (the bare value for one
// field, a tuple for several), ztUndump builds a dict back from a dumper and
// values, ztKeyPut files (psuedokey, record) in an index under the record
// key, or in the null bag when a field is missing, and dget / dtest look a
// record's key up in an index.  Tables are read and written only through
// dictSubscript and dictAssign.
#include "wrapper.h"

PyObject *wrapperDump(PyObject *self, PyObject *argument) {
    if (!isDictOrGraph(self)) {
        PyErr_SetString(PyExc_TypeError, "dump only defined for ztDicts");
        return nullptr;
    }
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "dictionary dump requires tuple argument");
        return nullptr;
    }
    PyObject *dumper = argument;  // format "O" would hand it back unchanged
    if (!PyTuple_Check(dumper)) {
        PyErr_SetString(PyExc_TypeError, "dictionary dump arg must be tuple");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(dumper);
    if (n <= 0) {
        PyErr_SetString(PyExc_TypeError, "dictionary dump requires nonempty tuple arg");
        return nullptr;
    }
    Ref hold = Ref::borrow(self), holdDumper = Ref::borrow(dumper);
    if (n == 1)
        return dictSubscript(self, PyTuple_GET_ITEM(dumper, 0));
    Ref key(PyTuple_New(n));
    if (!key)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = dictSubscript(self, PyTuple_GET_ITEM(dumper, i));
        if (!v)
            return nullptr;
        PyTuple_SET_ITEM(key.get(), i, v);
    }
    return key.release();
}

PyObject *ztUndump(PyObject *, PyObject *argument) {
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "ztUndump called with no args");
        return nullptr;
    }
    Ref holder;
    PyObject *dumper = nullptr, *values = nullptr;
    if (!parsePair(argument, &holder, &dumper, &values) || !PyTuple_Check(dumper)) {
        replaceParseError("ztUndump requires 2 args, first must be tuple");
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(dumper);
    if (n < 1) {
        PyErr_SetString(PyExc_ValueError, "ztUndump: tuple must be non-empty");
        return nullptr;
    }
    Ref result(newWrapper(static_cast<int32_t>(n / 2 > INT32_MAX ? INT32_MAX : n / 2), DICT_FLAG));
    if (!result)
        return nullptr;
    if (n == 1) {
        if (dictAssign(result.get(), PyTuple_GET_ITEM(dumper, 0), values) != 0)
            return nullptr;
        return result.release();
    }
    if (!PyTuple_Check(values)) {
        PyErr_SetString(PyExc_TypeError, "ztUndump -- nonunary tuple with non-tuple");
        return nullptr;
    }
    if (PyTuple_GET_SIZE(values) != n) {
        PyErr_SetString(PyExc_TypeError, "ztUndump -- tuple lengths don't match");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (dictAssign(result.get(), PyTuple_GET_ITEM(dumper, i), PyTuple_GET_ITEM(values, i)) != 0)
            return nullptr;
    return result.release();
}

namespace {

// The body of dget (isTest 0) and dtest (isTest 1); self is the index.
PyObject *dumpLookup(PyObject *self, PyObject *argument, bool isTest) {
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "dget requires 2 arguments");
        return nullptr;
    }
    Ref holder;
    PyObject *record = nullptr, *dumper = nullptr;
    if (!parsePair(argument, &holder, &record, &dumper)) {
        replaceParseError("dget requires dict, dumper");
        return nullptr;
    }
    if (!isDictOrGraph(record)) {
        PyErr_SetString(PyExc_TypeError, "first arg of dget must be ztDict or ztGraph");
        return nullptr;
    }
    if (!PyTuple_Check(dumper)) {
        PyErr_SetString(PyExc_TypeError, "second arg of dget must be tuple");
        return nullptr;
    }
    Ref key(wrapperDump(record, dumper));
    if (!key) {
        if (PyErr_Occurred() != PyExc_KeyError)
            return nullptr;
        PyErr_Clear();  // the record lacks a field: nothing is filed for it
        Py_RETURN_NONE;
    }
    return isTest ? wrapperHasKey(self, key.get()) : wrapperNeighbors(self, key.get());
}

}  // namespace

PyObject *wrapperDget(PyObject *self, PyObject *argument) {
    return dumpLookup(self, argument, false);
}

PyObject *wrapperDtest(PyObject *self, PyObject *argument) {
    return dumpLookup(self, argument, true);
}

PyObject *ztKeyPut(PyObject *, PyObject *argument) {
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "KeyPut requires 5 arguments");
        return nullptr;
    }
    Ref holder;
    PyObject *record, *dumper, *index, *psuedokey, *nullbag;
    if (!parseFive(argument, &holder, &record, &dumper, &index, &psuedokey, &nullbag)) {
        replaceParseError("KeyPut requires dict, dumper, index, psuedokey, nullbag");
        return nullptr;
    }
    const char *fault = nullptr;
    if (!isDictOrGraph(record))
        fault = "first arg of KeyPut must be ztDict or ztGraph";
    else if (!isDictOrGraph(index))
        fault = "third arg of KeyPut must be ztDict or ztGraph";
    else if (!isDictOrGraph(nullbag))
        fault = "fifth arg of KeyPut must be ztDict or ztGraph";
    else if (!PyTuple_Check(dumper))
        fault = "second arg of KeyPut must be tuple";
    if (fault) {
        PyErr_SetString(PyExc_TypeError, fault);
        return nullptr;
    }
    Ref key(wrapperDump(record, dumper));
    if (!key) {
        if (PyErr_Occurred() != PyExc_KeyError)
            return nullptr;
        PyErr_Clear();  // no record key: the record goes to the null bag
        if (dictAssign(nullbag, psuedokey, record) != 0)
            return nullptr;
        Py_RETURN_NONE;
    }
    Ref pair(PyTuple_Pack(2, psuedokey, record));
    if (!pair)
        return nullptr;
    if (key.get() == Py_None) {
        // A record key of None is filed under the tuple holding None.
        PyObject *wrapped = PyTuple_New(1);
        if (!wrapped)
            return nullptr;
        PyTuple_SET_ITEM(wrapped, 0, key.release());
        key = Ref(wrapped);
    }
    if (dictAssign(index, key.get(), pair.get()) != 0)
        return nullptr;
    return key.release();
}
