// protocols.cpp: iteration, the in test, and pickling and copying.
//
// These sit beside the table protocols without changing any of them.
// Iteration walks a snapshot (a new list of the elements or keys), so a loop
// that changes the table cannot break.  `x in t` is t.has_key(x).  Pickling
// and copying go through __reduce__: an empty table of the same kind made by
// its module function, then __setstate__((dirty, items)), which puts the
// items by subscript assignment and sets the mark.  The empty table exists
// (and is memoised by pickle and copy) before its state is read, so a table
// that holds itself, or holds tables that hold it as values, comes back with
// the same shape; the result is a new, unhashed table.  One that the state
// reaches again where it is hashed (as a key or element) cannot: it would be
// hashed empty, and __setstate__ then refuses its items.  Pickles made
// before the state held the items (subscript assignments from the
// iterator, then __setstate__(1) for a dirty table) load as before.
#include "wrapper.h"

PyObject *wrapperIter(PyObject *self) {
    Ref snapshot(flagOf(self) == SET_FLAG ? WrapperItems(self, nullptr, 1, 0)
                                          : wrapperKeys(self, nullptr));
    if (!snapshot)
        return nullptr;
    return PyObject_GetIter(snapshot.get());
}

int wrapperContains(PyObject *self, PyObject *key) {
    Ref found(wrapperHasKey(self, key));
    if (!found)
        return -1;
    return PyObject_IsTrue(found.get());
}

// No sq_item: a table must stay a non-sequence to the argument parser.
PySequenceMethods wrapperSequenceMethods = {
    nullptr,          // sq_length
    nullptr,          // sq_concat
    nullptr,          // sq_repeat
    nullptr,          // sq_item
    nullptr,          // sq_slice
    nullptr,          // sq_ass_item
    nullptr,          // sq_ass_slice
    wrapperContains,  // sq_contains
    nullptr,          // sq_inplace_concat
    nullptr,          // sq_inplace_repeat
};

PyObject *wrapperReduce(PyObject *self, PyObject *argument) {
    if (!takesNoArgument(argument))
        return nullptr;
    // The module function of the table's kind, as pickle finds it by name.
    Ref module(PyImport_ImportModule("ztrel"));
    if (!module)
        return nullptr;
    Ref factory(PyObject_GetAttrString(module.get(), Py_TYPE(self)->tp_name));
    if (!factory)
        return nullptr;
    Ref items(wrapperItemsMethod(self, nullptr));
    if (!items)
        return nullptr;
    return Py_BuildValue("(O()(iO))", factory.get(), tableOf(self)->dirty ? 1 : 0, items.get());
}

namespace {

// Puts one item of a state's list, an element of a set or a (key, value)
// pair of a dict or graph, as t[k] = v puts it.
int restoreItem(PyObject *self, PyObject *item) {
    if (flagOf(self) == SET_FLAG)
        return setAssign(self, item, item);
    Ref holder;
    PyObject *key, *value;
    if (!parsePair(item, &holder, &key, &value))
        return -1;
    return dictAssign(self, key, value);
}

// Puts the items of a state into self.  A table hashed before its items
// came was reached, while its state was still being read, in a place that
// hashed it: its hash, and the tables that stored it under that hash,
// would not match what it now holds.
bool restoreItems(PyObject *self, PyObject *list) {
    // The list is held while its items go in, and each item while it is
    // put: hashing or comparing may run Python code that changes the list.
    Ref items = Ref::borrow(list);
    if (PyList_GET_SIZE(list) > 0 && isHashed(self)) {
        PyErr_SetString(PyExc_ValueError,
                        "table reached again through a table that holds it while being restored");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
        if (restoreItem(self, item.get()) != 0)
            return false;
    }
    return true;
}

}  // namespace

PyObject *wrapperSetState(PyObject *self, PyObject *argument) {
    int dirty = 0;
    if (argument && PyTuple_CheckExact(argument)) {
        PyObject *items = nullptr;
        if (!PyArg_Parse(argument, "(iO!)", &dirty, &PyList_Type, &items) ||
            !restoreItems(self, items))
            return nullptr;
    } else if (!PyArg_Parse(argument, "i", &dirty)) {
        return nullptr;
    }
    tableOf(self)->dirty = dirty != 0;
    Py_RETURN_NONE;
}
