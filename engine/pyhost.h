// pyhost.h: what differs between the interpreters ztrel builds for.
//
// ztrel builds against CPython 2.7 and CPython 3.8 to 3.13 from one tree.
// Everything that differs between those hosts is said here once, under a
// neutral name; the engine and the object layer use these names and test
// the version only around type slots that one host lacks.
//
// The engine's quick paths decide equality and hashes of two kinds of
// object without calling into the interpreter:
//  - the host's exact small integer: 2.7's int; on 3, an int that fits a C
//    long (larger ones go to the interpreter);
//  - the host's exact text string: 2.7's str (bytes); on 3, str (text).
// Each answer given here is the one the interpreter's own comparison or
// hash would give, so the quick paths never change a result.
#ifndef ZTREL_ENGINE_PYHOST_H
#define ZTREL_ENGINE_PYHOST_H

#include <Python.h>

#include <cstring>

#if PY_MAJOR_VERSION >= 3
#define ZT_HOST_PY3 1
#else
#define ZT_HOST_PY3 0
#endif

// The interpreter's hash type: a C long on 2.7, Py_hash_t on 3 (both 64
// bits on the platforms ztrel supports).
#if ZT_HOST_PY3
typedef Py_hash_t HostHash;
#else
typedef long HostHash;
#endif

// True when o is the host's exact small integer, with its value in *value.
inline bool hostExactInt(PyObject *o, long *value) {
#if ZT_HOST_PY3
    if (!PyLong_CheckExact(o))
        return false;
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0)
        return false;
    *value = v;
    return true;
#else
    if (!PyInt_CheckExact(o))
        return false;
    *value = PyInt_AS_LONG(o);
    return true;
#endif
}

// True when the interpreter's hash of the exact small integer n is known
// without asking it, with that hash (before folding) in *hash.  2.7 hashes
// an int to its value (-1 becoming -2); 3 does the same for |n| below its
// hash modulus 2^61 - 1 and reduces larger values.
inline bool hostIntHash(long n, HostHash *hash) {
#if ZT_HOST_PY3
    const long modulus = (1L << 61) - 1;
    if (n >= modulus || n <= -modulus)
        return false;
#endif
    *hash = n == -1 ? -2 : n;
    return true;
}

// The host's exact text string type.
inline bool hostExactStr(PyObject *o) {
#if ZT_HOST_PY3
    return PyUnicode_CheckExact(o);
#else
    return PyString_CheckExact(o);
#endif
}

// Equality of two exact host strings: 1 equal, 0 unequal, -2 when the
// interpreter must be asked (on 3.8 to 3.11, a str not yet in its compact
// form).
inline int hostStrEqual(PyObject *a, PyObject *b) {
#if ZT_HOST_PY3
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(a) || !PyUnicode_IS_READY(b))
        return -2;
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
        return 0;
    return memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                  static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
#else
    return Py_SIZE(a) == Py_SIZE(b) &&
           memcmp(PyString_AS_STRING(a), PyString_AS_STRING(b), Py_SIZE(a)) == 0;
#endif
}

// An exact host string's cached hash, or -1 when it has none yet.
inline HostHash hostStrCachedHash(PyObject *o) {
#if ZT_HOST_PY3
    return reinterpret_cast<PyASCIIObject *>(o)->hash;
#else
    return reinterpret_cast<PyStringObject *>(o)->ob_shash;
#endif
}

// True for the exact numeric types whose equality and hash the pair index
// may rely on without comparing: integers, floats, bools.  They compare
// with each other and with anything else without Python code, warnings or
// errors.
inline bool hostIndexableScalarType(PyTypeObject *type) {
#if ZT_HOST_PY3
    return type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type;
#else
    return type == &PyInt_Type || type == &PyLong_Type || type == &PyFloat_Type ||
           type == &PyBool_Type;
#endif
}

// ---- The pair index's object rules (engine/pairindex.cpp) ----------------

// The string families: 1 for the host's exact text string (2.7 str, 3
// str), 2 for the other exact string type (2.7 unicode, 3 bytes), 0 for
// any other type.  Two strings of one family compare by their contents,
// quietly, and hash alike when equal.  Across the families a comparison can
// warn or raise (2.7: UnicodeWarning for a non-ASCII str, or an error under
// "error" warnings; 3: BytesWarning under -b) and, on 2.7, answer by the
// default encoding, which a program can change at run time.
inline int hostStringFamily(PyTypeObject *type) {
#if ZT_HOST_PY3
    return type == &PyUnicode_Type ? 1 : type == &PyBytes_Type ? 2 : 0;
#else
    return type == &PyString_Type ? 1 : type == &PyUnicode_Type ? 2 : 0;
#endif
}

// Steps through the items of a set or frozenset: true with the next item
// (borrowed) in *item, false at the end.  *pos starts at 0.  Nothing runs
// and nothing is allocated.  On 3 the set's own table is read (its entry
// iterator is not public on every version): an entry without a key is
// free, one of hash -1 a deleted entry's marker (no item hashes to -1).
inline bool hostSetNext(PyObject *set, Py_ssize_t *pos, PyObject **item) {
#if ZT_HOST_PY3
    PySetObject *so = reinterpret_cast<PySetObject *>(set);
    for (; *pos <= so->mask; ++*pos) {
        const setentry &e = so->table[*pos];
        if (e.key && e.hash != -1) {
            *item = e.key;
            ++*pos;
            return true;
        }
    }
    return false;
#else
    long hash;
    return _PySet_NextEntry(set, pos, item, &hash) != 0;
#endif
}

// ---- End of the pair index's object rules ---------------------------------

// A three-way comparison of a and b: -1, 0 or 1, with an exception set
// when it failed (the caller tests PyErr_Occurred, as after 2.7's
// PyObject_Compare).  3 has no three-way comparison: it tries ==, < and >,
// in 2.7's own order, and counts "none holds" as less.
inline int hostCompare(PyObject *a, PyObject *b) {
#if ZT_HOST_PY3
    static const int ops[3] = {Py_EQ, Py_LT, Py_GT};
    static const int answers[3] = {0, -1, 1};
    for (int i = 0; i < 3; ++i) {
        const int r = PyObject_RichCompareBool(a, b, ops[i]);
        if (r < 0)
            return -1;
        if (r > 0)
            return answers[i];
    }
    return -1;
#else
    return PyObject_Compare(a, b);
#endif
}

#endif  // ZTREL_ENGINE_PYHOST_H
