// mapping.cpp: len, subscription, subscript assignment and deletion, and the
// listing methods items, keys and values.
//
// A set answers t[k] like a membership test (1, or KeyError) and takes
// t[k] = v as insertion of k; a dict maps each key to one value; a graph
// answers t[k] with the value of k's first pair in chain order and takes
// t[k] = v as one more pair.  Every list is built at its final length, in
// the table's walk order.
#include "wrapper.h"

Py_ssize_t wrapperLength(PyObject *self) {
    return tableOf(self)->entries;
}

PyObject *setSubscript(PyObject *self, PyObject *key) {
    if (TableGet1(tableOf(self), key, nullptr, -1, 0, nullptr, nullptr) != 0)
        return nullptr;
    return hostInt(1);
}

namespace {

// Deletion (value null) or assignment through a put of key (and value).
int assign(PyObject *self, PyObject *key, PyObject *value, bool storesValue) {
    if (isHashed(self)) {
        immutableError();
        return -1;
    }
    Table *t = tableOf(self);
    ChangeGuard changing(self);
    if (!value)
        return deleteFromTable(t, key, nullptr) ? 0 : -1;
    return TableGet1(t, key, storesValue ? value : nullptr, -1, 1, nullptr, nullptr);
}

}  // namespace

int setAssign(PyObject *self, PyObject *key, PyObject *value) {
    return assign(self, key, value, false);
}

PyObject *dictSubscript(PyObject *self, PyObject *key) {
    PyObject *value = nullptr;
    if (TableGet1(tableOf(self), key, nullptr, -1, 0, nullptr, &value) != 0)
        return nullptr;
    Py_INCREF(value);
    return value;
}

int dictAssign(PyObject *self, PyObject *key, PyObject *value) {
    return assign(self, key, value, true);
}

PyMappingMethods setMappingMethods = {wrapperLength, setSubscript, setAssign};
PyMappingMethods dictMappingMethods = {wrapperLength, dictSubscript, dictAssign};

namespace {

// The list of t's items in walk order (see WrapperItems), built at its final
// length in one walk.
PyObject *listItems(Table *t, int keysMode, int valuesMode) {
    const Py_ssize_t n = t->entries;
    Ref list(PyList_New(n));
    if (!list)
        return nullptr;
    // Making a tuple can start a garbage collection, whose callbacks may run
    // Python code; a table changed meanwhile is reported, never listed half.
    const uint32_t changes = t->changes;
    Py_ssize_t i = 0;
    Walker w;
    for (walkerInit(&w, t); w.valid == 1; walkerNext(&w)) {
        if (t->changes != changes) {
            tableChangedError();
            return nullptr;
        }
        if (i >= n) {
            PyErr_SetString(PyExc_SystemError, "loop overflowing in WrapperItems");
            return nullptr;
        }
        PyObject *item;
        if (keysMode && valuesMode) {
            // The references are taken before the allocation, whose
            // collection may run a finaliser that removes this very cell;
            // the tuple then owns them.
            Py_INCREF(w.key);
            Py_INCREF(w.value);
            item = PyTuple_New(2);
            if (!item) {
                Py_DECREF(w.key);
                Py_DECREF(w.value);
                return nullptr;
            }
            PyTuple_SET_ITEM(item, 0, w.key);
            PyTuple_SET_ITEM(item, 1, w.value);
        } else {
            item = keysMode ? w.key : w.value;
            Py_INCREF(item);
        }
        PyList_SET_ITEM(list.get(), i++, item);
    }
    if (i != n || t->changes != changes) {
        tableChangedError();
        return nullptr;
    }
    return list.release();
}

}  // namespace

PyObject *WrapperItems(PyObject *self, PyObject *argument, int keysMode, int valuesMode) {
    if (!takesNoArgument(argument))
        return nullptr;
    return listItems(tableOf(self), keysMode, valuesMode);
}

PyObject *wrapperItemsMethod(PyObject *self, PyObject *argument) {
    return WrapperItems(self, argument, 1, flagOf(self) == SET_FLAG ? 0 : 1);
}

PyObject *wrapperValues(PyObject *self, PyObject *argument) {
    return WrapperItems(self, argument, 0, 1);
}

// The keys go through a scratch set, which collapses equal keys; the list
// follows that set's walk order, so it is made exactly as a set of the keys
// would be: sized for entries / 4 and grown by the puts.  Keys that quick
// comparisons tell apart (exact ints and strs, and any of distinct hashes)
// are collected without reference counting per put; the others are put one
// by one, with the comparisons run by the interpreter.
PyObject *wrapperKeys(PyObject *self, PyObject *argument) {
    if (!takesNoArgument(argument))
        return nullptr;
    Table *t = tableOf(self);
    if (t->flag == SET_FLAG) {
        PyErr_SetString(PyExc_TypeError, "keys/values not defined for sets");
        return nullptr;
    }
    ScratchTable keys;
    if (!initTable(&keys.t, SET_FLAG, t->entries / 4))
        return nullptr;
    int quick = tableQuickKeys(&keys.t, t);
    if (quick < 0)
        return nullptr;
    if (quick == 1) {
        // The scratch set owns its keys, so a collection run by the list's
        // allocation cannot take them away; the list then takes them over.
        PyObject *list = PyList_New(keys.t.entries);
        if (!list)
            return nullptr;
        if (keys.t.entries > 0)
            tableYieldKeys(&keys.t, &PyList_GET_ITEM(list, 0));
        return list;
    }
    if (!initTable(&keys.t, SET_FLAG, t->entries / 4))
        return nullptr;
    Walker w;
    for (walkerInit(&w, t); w.valid == 1; walkerNextChecked(&w)) {
        Ref key = Ref::borrow(w.key);
        if (TableGet1(&keys.t, key.get(), nullptr, w.hash, 1, nullptr, nullptr) != 0)
            return nullptr;
    }
    if (w.valid < 0)
        return nullptr;
    return listItems(&keys.t, 1, 0);
}
