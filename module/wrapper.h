// wrapper.h: the object layer of ztrel.
//
// Every ztSet, ztDict and ztGraph value is a TableWrapper: the interpreter's
// object header, the cached hash, and the engine's Table held inline.  The
// three types share one method table, one number table and (dict and graph)
// one mapping table; the table's flag decides the type and every method
// checks the kind it applies to itself.
//
// Conventions of this layer:
//  - methods and module functions use the old-style argument convention:
//    null for no argument, the argument itself for one, the tuple of all of
//    them for several (on 3 through the adapter of HOST_OLDARGS);
//  - functions returning PyObject* return a new reference or null with an
//    exception set; int slots return 0 / -1 as the interpreter expects;
//  - a wrapper is hashed once hashValue is not -1 and is immutable from
//    then on: assignment, deletion, add and delete_arc refuse.
#ifndef ZTREL_MODULE_WRAPPER_H
#define ZTREL_MODULE_WRAPPER_H

#include "table.h"

struct TableWrapper {
    PyObject_HEAD
    int32_t hashValue;  // -1 until hashed; never -1 afterwards
    Table table;
    int32_t changing;  // > 0 while an assignment, add or deletion is under way
};

extern PyTypeObject ztSetType;
extern PyTypeObject ztDictType;
extern PyTypeObject ztGraphType;

inline Table *tableOf(PyObject *o) {
    return &reinterpret_cast<TableWrapper *>(o)->table;
}
inline bool isHashed(PyObject *o) {
    return reinterpret_cast<TableWrapper *>(o)->hashValue != -1;
}
// Marks a change of the wrapper's entries as under way: Python code run by
// it (a key's __hash__ or __eq__) cannot hash the wrapper meanwhile, which
// would freeze a table whose contents are still changing.  The keys and
// values the change removes are released only once the mark is down, so
// their finalisers see the change finished.
class ChangeGuard {
  public:
    explicit ChangeGuard(PyObject *o) : w_(reinterpret_cast<TableWrapper *>(o)) {
        ++w_->changing;
        beginReleaseDeferral();
    }
    ~ChangeGuard() {
        --w_->changing;
        endReleaseDeferral();
    }
    ChangeGuard(const ChangeGuard &) = delete;
    ChangeGuard &operator=(const ChangeGuard &) = delete;

  private:
    TableWrapper *w_;
};
inline int32_t flagOf(PyObject *o) {
    return tableOf(o)->flag;
}

// True when o's type is exactly one of the three table types.
inline bool isTableObject(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return t == &ztSetType || t == &ztDictType || t == &ztGraphType;
}
// True when o is a ztDict or a ztGraph (exact types).
inline bool isDictOrGraph(PyObject *o) {
    return Py_TYPE(o) == &ztDictType || Py_TYPE(o) == &ztGraphType;
}

// A new, empty, unhashed wrapper sized for `expected` entries.
PyObject *newWrapper(int32_t expected, int32_t flag);
// A new wrapper of the kind built from an initializer (null: none).
PyObject *wrapperFromInit(PyObject *argument, int32_t flag);
// TypeError "table has been hashed, it is now immutable".
void immutableError();

// The argument forms "(OO)" and "(OOOOO)": what PyArg_Parse accepts, with
// its messages, safe for any sequence.  The objects are borrowed from a
// tuple held in *holder (the argument itself when it is an exact tuple), so
// they stay alive while the caller uses them.  An interrupt, MemoryError or
// RuntimeError raised by Python code the reading runs is passed on.
bool parsePair(PyObject *arg, Ref *holder, PyObject **a, PyObject **b);
bool parseFive(PyObject *arg, Ref *holder, PyObject **a, PyObject **b, PyObject **c, PyObject **d,
               PyObject **e);

// Replaces the exception of a failed argument parse with TypeError(message),
// except one that must end the call (an interrupt, MemoryError, RuntimeError
// raised by Python code the parse ran): that one is passed on.
inline void replaceParseError(const char *message) {
    if (PyErr_Occurred() && fatalCompareError())
        return;
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, message);
}

// The parse of a method that takes no argument: PyArg_Parse(argument, "")
// accepts a null argument without looking at anything, so it runs only when
// there is an argument, to raise the parser's own TypeError.
inline bool takesNoArgument(PyObject *argument) {
    return !argument || PyArg_Parse(argument, "");
}

// ---- object protocol (object.cpp) ----
HostHash wrapperHash(PyObject *self);
PyObject *wrapperRepr(PyObject *self);
// 1 when tables a and b have equal contents, 0 when not, -1 with the
// exception: counts, then containment, never ordering.
int wrapperEqual(PyObject *a, PyObject *b);
// The three-way order: -1, 0 or 1, or -1 with the exception.
int wrapperCompare(PyObject *a, PyObject *b);
#if ZT_HOST_PY3
PyObject *wrapperRichCompare(PyObject *a, PyObject *b, int op);
#else
int wrapperPrint(PyObject *self, FILE *fp, int flags);
#endif
int wrapperNonzero(PyObject *self);

// ---- mapping protocol and item lists (mapping.cpp) ----
extern PyMappingMethods setMappingMethods;
extern PyMappingMethods dictMappingMethods;
Py_ssize_t wrapperLength(PyObject *self);
PyObject *setSubscript(PyObject *self, PyObject *key);
int setAssign(PyObject *self, PyObject *key, PyObject *value);
PyObject *dictSubscript(PyObject *self, PyObject *key);
int dictAssign(PyObject *self, PyObject *key, PyObject *value);
PyObject *WrapperItems(PyObject *self, PyObject *argument, int keysMode, int valuesMode);
PyObject *wrapperItemsMethod(PyObject *self, PyObject *argument);
PyObject *wrapperKeys(PyObject *self, PyObject *argument);
PyObject *wrapperValues(PyObject *self, PyObject *argument);

// ---- number protocol (number.cpp) ----
extern PyNumberMethods wrapperNumberMethods;
PyObject *wrapperUnion(PyObject *left, PyObject *right);
PyObject *wrapperIntersect(PyObject *left, PyObject *right);
PyObject *wrapperDifference(PyObject *left, PyObject *right);
PyObject *wrapperCompose(PyObject *left, PyObject *right);
PyObject *wrapperInvert(PyObject *t);
#if !ZT_HOST_PY3
int wrapperCoerce(PyObject **self, PyObject **other);
#endif

// ---- query methods (query.cpp) ----
PyObject *wrapperHasKey(PyObject *self, PyObject *argument);
PyObject *wrapperNeighbors(PyObject *self, PyObject *argument);
PyObject *wrapperChooseKey(PyObject *self, PyObject *argument);
PyObject *wrapperSubset(PyObject *self, PyObject *argument);

// ---- membership and mutation methods (mutation.cpp) ----
PyObject *wrapperMember(PyObject *self, PyObject *argument);
PyObject *wrapperAdd(PyObject *self, PyObject *argument);
PyObject *wrapperDeleteArc(PyObject *self, PyObject *argument);
PyObject *wrapperClean(PyObject *self, PyObject *argument);
PyObject *wrapperSoil(PyObject *self, PyObject *argument);
PyObject *wrapperWash(PyObject *self, PyObject *argument);

// ---- relational methods (relational.cpp) ----
PyObject *wrapperIdent(PyObject *self, PyObject *argument);
PyObject *wrapperTclosure(PyObject *self, PyObject *argument);
PyObject *wrapperReachable(PyObject *self, PyObject *argument);
PyObject *wrapperRemap(PyObject *self, PyObject *argument);
PyObject *wrapperRestrict(PyObject *self, PyObject *argument);

// ---- dump, undump and key-put (records.cpp) ----
PyObject *wrapperDump(PyObject *self, PyObject *argument);
PyObject *wrapperDget(PyObject *self, PyObject *argument);
PyObject *wrapperDtest(PyObject *self, PyObject *argument);
PyObject *ztUndump(PyObject *self, PyObject *argument);
PyObject *ztKeyPut(PyObject *self, PyObject *argument);

// ---- iteration, the in test, pickling and copying (protocols.cpp) ----
extern PySequenceMethods wrapperSequenceMethods;
PyObject *wrapperIter(PyObject *self);
int wrapperContains(PyObject *self, PyObject *key);
PyObject *wrapperReduce(PyObject *self, PyObject *argument);
PyObject *wrapperSetState(PyObject *self, PyObject *argument);

#if !ZT_HOST_PY3
// ---- the attribute lookup's interned method names (module.cpp, 2.7) ----
// Interns the methods' names not yet held: 0, or -1 with the exception and
// none held.  The module's initialisation calls it first.
int internMethodNames();
// Drops the names; the lookup then finds every method by its search alone.
void releaseMethodNames();
// How many names are held: all of them or none.
size_t internedMethodNames();
#endif

#endif
