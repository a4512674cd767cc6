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
#if PY_VERSION_HEX >= 0x030C0000
    // A compact integer (one digit or none) carries its value inline: read
    // without a call.
    PyLongObject *l = reinterpret_cast<PyLongObject *>(o);
    if (PyUnstable_Long_IsCompact(l)) {
        const Py_ssize_t compact = PyUnstable_Long_CompactValue(l);
        const long v = static_cast<long>(compact);
        if (static_cast<Py_ssize_t>(v) == compact) {
            *value = v;
            return true;
        }
    }
#endif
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

// Equality of two exact host strings: 1 equal, 0 unequal, -2 (table.h's
// NEEDS_INTERPRETER) when the interpreter must be asked (on 3.8 to 3.11, a
// str not yet in its compact form).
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

// ---- objects the module makes --------------------------------------------

// A new integer object of value v: 2.7's int, 3's int.
inline PyObject *hostInt(long v) {
#if ZT_HOST_PY3
    return PyLong_FromLong(v);
#else
    return PyInt_FromLong(v);
#endif
}

// A new host text string (2.7's str, 3's str) of the ASCII text s.
inline PyObject *hostStr(const char *s) {
#if ZT_HOST_PY3
    return PyUnicode_FromString(s);
#else
    return PyString_FromString(s);
#endif
}

// Appends host string part to *s, releasing part; on failure *s is
// released and set to null with the exception set (a null part or *s
// fails the same way).
inline void hostStrAppend(PyObject **s, PyObject *part) {
#if ZT_HOST_PY3
    PyUnicode_AppendAndDel(s, part);
#else
    PyString_ConcatAndDel(s, part);
#endif
}

// The text of host string s as UTF-8 (borrowed from s), or null with the
// exception set.
inline const char *hostStrText(PyObject *s) {
#if ZT_HOST_PY3
    return PyUnicode_AsUTF8(s);
#else
    return PyString_AsString(s);
#endif
}

// ---- argument reading ------------------------------------------------------

// True for the byte-string type (2.7's str, 3's bytes), which the pair
// forms leave to the parser to refuse, a subclass included.
inline bool hostIsBytes(PyObject *o) {
#if ZT_HOST_PY3
    return PyBytes_Check(o);
#else
    return PyString_Check(o);
#endif
}

// True for the string types a constructor refuses as an iterable (it would
// read one string per character): 2.7's str and unicode, 3's str and bytes,
// subclasses included.
inline bool hostIsStringType(PyObject *o) {
#if ZT_HOST_PY3
    return PyUnicode_Check(o) || PyBytes_Check(o);
#else
    return PyString_Check(o) || PyUnicode_Check(o);
#endif
}

// True when o's type has an iteration slot (2.7 also asks its type for the
// flag that says the slot exists).
inline bool hostHasIterSlot(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
#if ZT_HOST_PY3
    return t->tp_iter != nullptr;
#else
    return PyType_HasFeature(t, Py_TPFLAGS_HAVE_ITER) && t->tp_iter;
#endif
}

// True for 2.7's old-style instances, whose sequence test runs Python code;
// 3 has none.
inline bool hostIsOldInstance(PyObject *o) {
#if ZT_HOST_PY3
    (void)o;
    return false;
#else
    return PyInstance_Check(o);
#endif
}

// True when o may be read as an integer size hint.  2.7's "i" format takes
// any object with __int__; 3.8 and 3.9 take __int__ alone with a
// DeprecationWarning and later ones refuse it: on 3 only an object with
// __index__ is tried, so every 3.x agrees and nothing warns.
inline bool hostMayBeInteger(PyObject *o) {
#if ZT_HOST_PY3
    return PyIndex_Check(o);
#else
    (void)o;
    return true;
#endif
}

// ---- the object header -----------------------------------------------------

// The header's fields, written directly: from 3.10 Py_REFCNT and Py_TYPE are
// no lvalues.
inline void hostSetRefcnt(PyObject *o, Py_ssize_t n) {
    o->ob_refcnt = n;
}
inline void hostSetType(PyObject *o, PyTypeObject *type) {
    o->ob_type = type;
}

// ---- recursion -------------------------------------------------------------

// Counts the nesting of one of the module's own recursions (the hash, repr
// and comparison of tables holding tables) per thread, against
// sys.getrecursionlimit(): entered says whether this level may run; when
// not, RecursionError is set.  3 needs it: from 3.12 the interpreter's
// Py_EnterRecursiveCall checks only a C stack limit of its own, deeper than
// a C stack that must also hold the engine's frames (comparing tables that
// hold themselves overflowed it).  On 2.7 the interpreter's own guard, which
// its comparison and repr enter at every level, is the limit: no count.
class HostDepthGuard {
  public:
#if ZT_HOST_PY3
    HostDepthGuard(int &depth, const char *where) : depth_(depth) {
        entered = depth_ < Py_GetRecursionLimit();
        if (entered)
            ++depth_;
        else
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    }
    ~HostDepthGuard() {
        if (entered)
            --depth_;
    }
#else
    HostDepthGuard(int &, const char *) : entered(true) {}
#endif
    HostDepthGuard(const HostDepthGuard &) = delete;
    HostDepthGuard &operator=(const HostDepthGuard &) = delete;
    bool entered;

#if ZT_HOST_PY3
  private:
    int &depth_;
#endif
};

// ---- methods ---------------------------------------------------------------

// The module's methods and functions keep the old argument convention: null
// for no argument, the argument itself for one, the tuple of all of them for
// several.  2.7 calls them so itself (METH_OLDARGS); 3 has no such flag, and
// HOST_OLDARGS(f) gives the adapter that rebuilds the convention from the
// interpreter's argument array, with its flag, for a PyMethodDef entry.
// METH_FASTCALL rather than METH_VARARGS: no tuple is made for a call of
// one argument, which halves the cost of has_key on 3.13 (engine/notes.md).
#if ZT_HOST_PY3
template <PyCFunction F>
PyObject *hostOldArgs(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    if (n == 0)
        return F(self, nullptr);
    if (n == 1)
        return F(self, args[0]);
    PyObject *tuple = PyTuple_New(n);
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject *result = F(self, tuple);
    Py_DECREF(tuple);
    return result;
}
#define HOST_OLDARGS(f) \
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hostOldArgs<f>)), METH_FASTCALL
#else
#define HOST_OLDARGS(f) f, METH_OLDARGS
#endif

#endif  // ZTREL_ENGINE_PYHOST_H
