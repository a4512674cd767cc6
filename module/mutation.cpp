// mutation.cpp: member, add and delete_arc (one element of a set, one pair
// of a dict or graph) and the dirty-mark methods Clean, Soil and Wash.
//
// Every check comes before the one engine call, so a refused call leaves the
// table as it was.  The dirty mark says that a table may hold less than was
// put into it: a dict value was replaced by an unequal one, an entry was
// deleted, the user soiled it, or it was computed from a dirty table.
#include "wrapper.h"

namespace {

PyObject *memberOrAdd(PyObject *self, PyObject *argument, bool isAdd) {
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "membership test requires argument(s)");
        return nullptr;
    }
    if (isAdd && isHashed(self)) {
        immutableError();
        return nullptr;
    }
    Table *t = tableOf(self);
    Ref holder;
    PyObject *key = nullptr, *value = nullptr;
    if (t->flag == SET_FLAG) {
        key = argument;  // the element itself, as format "O" hands it back
        holder = Ref::borrow(key);
    } else if (!parsePair(argument, &holder, &key, &value)) {
        return nullptr;
    }
    if (!isAdd) {
        MatchOut m{};
        int r = tableMatch(t, key, value, 0, FRESH_SEARCH, -1, &m);
        if (r < 0)
            return nullptr;
        return hostInt(r);
    }
    // Reading the argument can run Python code that hashes this table.
    if (isHashed(self)) {
        immutableError();
        return nullptr;
    }
    ChangeGuard changing(self);
    if (TableGet1(t, key, value, -1, 1, nullptr, nullptr) != 0)
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyObject *wrapperMember(PyObject *self, PyObject *argument) {
    return memberOrAdd(self, argument, false);
}

PyObject *wrapperAdd(PyObject *self, PyObject *argument) {
    return memberOrAdd(self, argument, true);
}

PyObject *wrapperDeleteArc(PyObject *self, PyObject *argument) {
    Ref holder;
    PyObject *key = nullptr, *value = nullptr;
    if (!argument || !parsePair(argument, &holder, &key, &value)) {
        replaceParseError("delete_arc requires two arguments");
        return nullptr;
    }
    if (flagOf(self) == SET_FLAG) {
        PyErr_SetString(PyExc_TypeError, "delete_arc not defined on sets");
        return nullptr;
    }
    if (isHashed(self)) {
        immutableError();
        return nullptr;
    }
    ChangeGuard changing(self);
    if (!deleteFromTable(tableOf(self), key, value))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *wrapperClean(PyObject *self, PyObject *argument) {
    if (!takesNoArgument(argument))
        return nullptr;
    if (tableOf(self)->dirty)
        Py_RETURN_NONE;
    Py_INCREF(self);
    return self;
}

PyObject *wrapperSoil(PyObject *self, PyObject *argument) {
    if (!takesNoArgument(argument))
        return nullptr;
    tableOf(self)->dirty = 1;
    Py_RETURN_NONE;
}

PyObject *wrapperWash(PyObject *self, PyObject *argument) {
    if (!takesNoArgument(argument))
        return nullptr;
    tableOf(self)->dirty = 0;
    Py_RETURN_NONE;
}
