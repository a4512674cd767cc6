// protocols.cpp: iteration, the in test, and pickling and copying.
//
// These sit beside the table protocols without changing any of them.
// Iteration walks a snapshot (a new list of the elements or keys), so a loop
// that changes the table cannot break.  `x in t` is t.has_key(x).  Pickling
// and copying go through __reduce__: an empty table of the same kind made by
// its module function, filled by subscript assignment from an iterator over
// a snapshot of the items, and, for a dirty table, __setstate__(1).  The
// empty table exists (and is memoised by pickle and copy) before its items
// are restored, so a table that holds itself, or holds tables that hold it,
// comes back with the same shape; the result is a new, unhashed table.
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
    // A set's items come as (element, element): assignment to a set adds
    // the key and ignores the value.
    Ref items(WrapperItems(self, nullptr, 1, 1));
    if (!items)
        return nullptr;
    Ref pairs(PyObject_GetIter(items.get()));
    if (!pairs)
        return nullptr;
    Ref state = tableOf(self)->dirty ? Ref(hostInt(1)) : Ref::borrow(Py_None);
    if (!state)
        return nullptr;
    return Py_BuildValue("(O()OOO)", factory.get(), state.get(), Py_None, pairs.get());
}

PyObject *wrapperSetState(PyObject *self, PyObject *argument) {
    int dirty = 0;
    if (!PyArg_Parse(argument, "i", &dirty))
        return nullptr;
    tableOf(self)->dirty = dirty != 0;
    Py_RETURN_NONE;
}
