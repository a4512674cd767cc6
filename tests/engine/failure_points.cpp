// failure_points.cpp: allocations outside ztAlloc made to fail on demand:
// the calls through which the module and the engine make interpreter
// objects, and the engine's C++ allocations (operator new).
//
// The test program is linked with --wrap for each interpreter entry point
// below, so a call from the module or the engine reaches the __wrap_
// function here, which either fails as the interpreter does when out of
// memory (null with MemoryError) or hands the call on to the interpreter's
// own __real_ one.  Calls made inside the interpreter itself are not
// affected.  The program's operator new is the one here: malloc, or
// std::bad_alloc when armed.
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "support.h"

// The host's integer and string makers (CMake's wrap list names the same).
#if ZT_HOST_PY3
#define INT_MAKER PyLong_FromLong
#define STR_MAKER PyUnicode_FromString
#define STR_APPENDER PyUnicode_AppendAndDel
#else
#define INT_MAKER PyInt_FromLong
#define STR_MAKER PyString_FromString
#define STR_APPENDER PyString_ConcatAndDel
#endif
#define PASTE(a, b) a##b
#define REAL(f) PASTE(__real_, f)
#define WRAP(f) PASTE(__wrap_, f)

extern "C" {
PyObject *__real_PyTuple_New(Py_ssize_t n);
PyObject *__real_PyList_New(Py_ssize_t n);
PyObject *REAL(INT_MAKER)(long v);
PyObject *REAL(STR_MAKER)(const char *s);
void REAL(STR_APPENDER)(PyObject **s, PyObject *w);
PyObject *__real_PyObject_Repr(PyObject *o);
int __real_PyList_Append(PyObject *list, PyObject *item);
PyObject *__real_PySequence_List(PyObject *o);
PyObject *__real_PyDict_Items(PyObject *d);
PyObject *__real_PyObject_GetIter(PyObject *o);
#if !ZT_HOST_PY3
PyObject *__real_PyString_InternFromString(const char *s);
int __real_PyModule_AddStringConstant(PyObject *m, const char *name, const char *value);
#endif
}

namespace {

long pythonCountdown = 0, newCountdown = 0;

bool failsNow(long &countdown) {
    return countdown > 0 && --countdown == 0;
}
bool failsNow() {
    return failsNow(pythonCountdown);
}

long rearm(long &countdown, long n) {
    const long left = countdown;
    countdown = n > 0 ? n : 0;
    return left;
}

}  // namespace

long pythonFailAfter(long n) {
    return rearm(pythonCountdown, n);
}

long newFailAfter(long n) {
    return rearm(newCountdown, n);
}

void *operator new(size_t bytes) {
    void *p = failsNow(newCountdown) ? nullptr : malloc(bytes ? bytes : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

// Kept out of line: inlined into a container's destructor under link-time
// optimisation, the free() draws a false -Wfree-nonheap-object warning.
__attribute__((noinline)) void operator delete(void *p) noexcept {
    free(p);
}

__attribute__((noinline)) void operator delete(void *p, size_t) noexcept {
    free(p);
}

extern "C" {

PyObject *__wrap_PyTuple_New(Py_ssize_t n) {
    return failsNow() ? PyErr_NoMemory() : __real_PyTuple_New(n);
}

// The interpreter's PyTuple_Pack, counted as one call; variadic arguments
// cannot be handed on, so the tuple is made here.
PyObject *__wrap_PyTuple_Pack(Py_ssize_t n, ...) {
    if (failsNow())
        return PyErr_NoMemory();
    PyObject *t = __real_PyTuple_New(n);
    if (!t)
        return nullptr;
    va_list items;
    va_start(items, n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = va_arg(items, PyObject *);
        Py_INCREF(o);
        PyTuple_SET_ITEM(t, i, o);
    }
    va_end(items);
    return t;
}

PyObject *__wrap_PyList_New(Py_ssize_t n) {
    return failsNow() ? PyErr_NoMemory() : __real_PyList_New(n);
}

PyObject *WRAP(INT_MAKER)(long v) {
    return failsNow() ? PyErr_NoMemory() : REAL(INT_MAKER)(v);
}

PyObject *WRAP(STR_MAKER)(const char *s) {
    return failsNow() ? PyErr_NoMemory() : REAL(STR_MAKER)(s);
}

// Fails only where the interpreter would make a new string: both parts given.
void WRAP(STR_APPENDER)(PyObject **s, PyObject *w) {
    if (*s && w && failsNow()) {
        Py_CLEAR(*s);
        Py_DECREF(w);
        PyErr_NoMemory();
        return;
    }
    REAL(STR_APPENDER)(s, w);
}

PyObject *__wrap_PyObject_Repr(PyObject *o) {
    return failsNow() ? PyErr_NoMemory() : __real_PyObject_Repr(o);
}

// Fails as the list's growth would, leaving the list as it was.
int __wrap_PyList_Append(PyObject *list, PyObject *item) {
    if (failsNow()) {
        PyErr_NoMemory();
        return -1;
    }
    return __real_PyList_Append(list, item);
}

PyObject *__wrap_PySequence_List(PyObject *o) {
    return failsNow() ? PyErr_NoMemory() : __real_PySequence_List(o);
}

PyObject *__wrap_PyDict_Items(PyObject *d) {
    return failsNow() ? PyErr_NoMemory() : __real_PyDict_Items(d);
}

PyObject *__wrap_PyObject_GetIter(PyObject *o) {
    return failsNow() ? PyErr_NoMemory() : __real_PyObject_GetIter(o);
}

#if !ZT_HOST_PY3
// The module's initialisation on 2.7: the method names it interns, the
// constant it adds.
PyObject *__wrap_PyString_InternFromString(const char *s) {
    return failsNow() ? PyErr_NoMemory() : __real_PyString_InternFromString(s);
}

int __wrap_PyModule_AddStringConstant(PyObject *m, const char *name, const char *value) {
    if (failsNow()) {
        PyErr_NoMemory();
        return -1;
    }
    return __real_PyModule_AddStringConstant(m, name, value);
}
#endif

}  // extern "C"
