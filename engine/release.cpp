// release.cpp: the deferred release of the references an operation gives up.
//
// While a deferral is open, a given-up reference that is its object's last
// goes on one list instead of being released; the outermost deferral's end
// releases the list in the order the references were given up.  The list
// lives only while it is needed: its array comes from ztAlloc on the first
// reference kept and goes back when the list has been released.
#include <cstring>

#include "table.h"

namespace {

int depth = 0;
PyObject **kept = nullptr;
size_t keptCount = 0, keptCapacity = 0;

// Puts o on the list; false when the list cannot grow.
bool keep(PyObject *o) {
    if (keptCount == keptCapacity) {
        const size_t capacity = keptCapacity ? 2 * keptCapacity : 8;
        void *bigger = ztAlloc(capacity * sizeof(PyObject *));
        if (!bigger)
            return false;
        if (keptCount)
            memcpy(bigger, kept, keptCount * sizeof(PyObject *));
        ztFree(kept);
        kept = static_cast<PyObject **>(bigger);
        keptCapacity = capacity;
    }
    kept[keptCount++] = o;
    return true;
}

}  // namespace

void releaseRemoved(PyObject *o) {
    if (!o)
        return;
    // A reference that others still hold runs no code when it goes.
    if (depth > 0 && Py_REFCNT(o) == 1 && keep(o))
        return;
    Py_DECREF(o);
}

void beginReleaseDeferral() {
    ++depth;
}

void endReleaseDeferral() {
    if (--depth > 0)
        return;
    // The list is detached before anything is released: a finaliser run here
    // may open and end a deferral of its own, which then has a list of its
    // own.
    while (keptCount) {
        PyObject **list = kept;
        const size_t count = keptCount;
        kept = nullptr;
        keptCount = keptCapacity = 0;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        for (size_t i = 0; i < count; ++i)
            Py_DECREF(list[i]);
        PyErr_Restore(type, value, traceback);
        ztFree(list);
    }
}
