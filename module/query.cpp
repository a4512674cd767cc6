// query.cpp: the reading methods has_key, neighbors, choose_key and subset.
// None of them changes a table; all work on hashed tables.
#include "wrapper.h"

PyObject *wrapperHasKey(PyObject *self, PyObject *argument) {
    // The argument is the key itself (format "O" hands it back unchanged).
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "table method has_key requires an argument");
        return nullptr;
    }
    Ref hold = Ref::borrow(argument);
    MatchOut m{};
    int r = tableMatch(tableOf(self), argument, nullptr, 0, FRESH_SEARCH, -1, &m);
    if (r < 0)
        return nullptr;
    return hostInt(r);
}

namespace {

// Counts the cells of key (of hash h): >= 0, or -1 with the engine's exception.
Py_ssize_t countCells(Table *t, PyObject *key, int32_t h) {
    Py_ssize_t n = 0;
    Walker w;
    for (keyWalkerInit(&w, t, key, h); w.valid == 1; keyWalkerNext(&w))
        ++n;
    return w.valid < 0 ? -1 : n;
}

}  // namespace

PyObject *wrapperNeighbors(PyObject *self, PyObject *argument) {
    PyObject *key = argument;
    if (!key) {
        PyErr_SetString(PyExc_TypeError, "table method neighbors requires an argument");
        return nullptr;
    }
    Table *t = tableOf(self);
    if (t->flag == SET_FLAG) {
        PyErr_SetString(PyExc_TypeError, "neighbors not defined for table of this type");
        return nullptr;
    }
    Ref holdSelf = Ref::borrow(self), holdKey = Ref::borrow(key);
    // The key is hashed once for both passes, so no __hash__ runs between
    // them; a change made meanwhile (by a collection making the list) is
    // reported rather than listed.
    const int32_t h = objectHash(key);
    if (h == -1)
        return nullptr;
    const Py_ssize_t n = countCells(t, key, h);
    if (n < 0)
        return nullptr;
    const uint32_t counted = t->changes;
    Ref list(PyList_New(n));
    if (!list)
        return nullptr;
    if (t->changes != counted) {
        tableChangedError();
        return nullptr;
    }
    Py_ssize_t i = 0;
    Walker w;
    for (keyWalkerInit(&w, t, key, h); w.valid == 1; keyWalkerNext(&w)) {
        if (i >= n) {
            PyErr_SetString(PyExc_SystemError, "loop overflow in neighbors calculation");
            return nullptr;
        }
        Py_INCREF(w.value);
        PyList_SET_ITEM(list.get(), i++, w.value);
    }
    if (w.valid < 0)
        return nullptr;
    // Fewer values than counted (a table changed between the passes by a
    // comparison of the first step): the list is cut to the values found,
    // so it never holds an unfilled slot.
    if (i < n && PyList_SetSlice(list.get(), i, n, nullptr) != 0)
        return nullptr;
    return list.release();
}

PyObject *wrapperChooseKey(PyObject *self, PyObject *argument) {
    if (!takesNoArgument(argument))
        return nullptr;
    Walker w;
    if (walkerInit(&w, tableOf(self)) != 1) {
        PyErr_SetString(PyExc_IndexError, "table is empty");
        return nullptr;
    }
    Py_INCREF(w.key);
    return w.key;
}

PyObject *wrapperSubset(PyObject *self, PyObject *argument) {
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "Subset test requires argument");
        return nullptr;
    }
    PyObject *other = argument;
    if (!isTableObject(other)) {
        PyErr_SetString(PyExc_TypeError, "Subset defined only between zt-tables");
        return nullptr;
    }
    Ref holdSelf = Ref::borrow(self), holdOther = Ref::borrow(other);
    int r = tableWithin(tableOf(self), tableOf(other));
    return r < 0 ? nullptr : hostInt(r);
}

