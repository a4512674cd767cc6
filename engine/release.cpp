// release.cpp: the deferred release of the references an operation gives up.
//
// While a deferral is open, a given-up reference that is its object's last
// goes on one list instead of being released; the outermost deferral's end
// releases the list in the order the references were given up.  The list
// lives only while it is needed: its array comes from ztAlloc on the first
// reference kept and goes back when the list has been released.
//
// The depth and the list belong to the thread (every interpreter thread is
// an operating-system thread): while one thread's change runs Python code
// that lets other threads run, what they give up is theirs to release, at
// the end of their own operations.  A thread's list is empty whenever no
// operation of that thread is under way, since the deferrals nest inside one
// call from the interpreter, so a thread never ends holding one.
#include "table.h"

namespace {

struct Deferral {
    int depth = 0;
    Array<PyObject *> kept;
};
thread_local Deferral deferral;

}  // namespace

void releaseRemoved(PyObject *o) {
    if (!o)
        return;
    // A reference that others still hold runs no code when it goes.
    Deferral &d = deferral;
    // Without room on the list it goes at once.
    if (d.depth > 0 && Py_REFCNT(o) == 1 && d.kept.push(o))
        return;
    Py_DECREF(o);
}

void beginReleaseDeferral() {
    ++deferral.depth;
}

void endReleaseDeferral() {
    Deferral &d = deferral;
    if (--d.depth > 0 || !d.kept.count)
        return;
    // The list is detached before anything is released: a finaliser run here
    // may open and end a deferral of its own, which then has a list of its
    // own and releases it itself.
    const size_t count = d.kept.count;
    PyObject **list = d.kept.detach();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (size_t i = 0; i < count; ++i)
        Py_DECREF(list[i]);
    PyErr_Restore(type, value, traceback);
    ztFree(list);
}
