// module.cpp: the module ztrel, its constructors and the three type objects.
//
// Table objects come only from the module functions ztSet, ztDict and
// ztGraph (and ztUndump, ztKeyPut) and from the tables' own operations; the
// type objects are not entered in the module.  On 2.7 they are not readied,
// so the interpreter treats them as plain static types: it compares them
// through tp_compare only, coerces mixed operands through nb_coerce and
// allows no subclass.  Of the feature flags only the two that enable
// iteration and the in test are set (protocols.cpp).  On 3 they are readied
// static types with the default flags, rich comparison, and methods found by
// the generic attribute lookup.
#include <utility>

#include "docs.h"
#include "version.h"
#include "wrapper.h"

// ---- constructors -----------------------------------------------------------

namespace {

PyTypeObject *typeForFlag(int32_t flag) {
    switch (flag) {
        case SET_FLAG:
            return &ztSetType;
        case DICT_FLAG:
            return &ztDictType;
        case GRAPH_FLAG:
            return &ztGraphType;
        default:
            return nullptr;
    }
}

// Puts item i of a list or tuple initializer into the new table.
int putInitItem(PyObject *wrapper, PyObject *item) {
    Table *t = tableOf(wrapper);
    if (t->flag == SET_FLAG)
        return TableGet1(t, item, nullptr, -1, 1, nullptr, nullptr);
    Ref holder;
    PyObject *key, *value;
    if (!parsePair(item, &holder, &key, &value))
        return -1;
    return TableGet1(t, key, value, -1, 1, nullptr, nullptr);
}

constexpr const char INIT_ERROR[] = "initializer must be integer or list or tuple or zt-Table";

// After iter(o) failed with TypeError: whether that says o is no iterable
// at all (refused with the initializer's message) rather than reporting an
// error raised while asking.  The type tells, except for an old-style
// instance, which iter() refuses when it has neither __iter__ nor
// __getitem__: those are looked up, the pending error kept meanwhile.
bool notIterable(PyObject *o) {
    if (!hostIsOldInstance(o))
        return !hostHasIterSlot(o) && !PySequence_Check(o);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool found = false;
    for (const char *name : {"__iter__", "__getitem__"}) {
        Ref attribute(PyObject_GetAttrString(o, name));
        found = attribute || !PyErr_ExceptionMatches(PyExc_AttributeError);
        PyErr_Clear();
        if (found)
            break;
    }
    PyErr_Restore(type, value, traceback);
    return !found;
}

// The (key, value) items of a mapping that is no dict, read as dict()
// reads one: each key that keys() gives, with mapping[key].
PyObject *mappingItems(PyObject *mapping, PyObject *keysMethod) {
    Ref keys(PyObject_CallObject(keysMethod, nullptr));
    if (!keys)
        return nullptr;
    Ref iterator(PyObject_GetIter(keys.get()));
    if (!iterator)
        return nullptr;
    Ref items(PyList_New(0));
    if (!items)
        return nullptr;
    while (PyObject *next = PyIter_Next(iterator.get())) {
        Ref key(next);
        Ref value(PyObject_GetItem(mapping, key.get()));
        if (!value)
            return nullptr;
        Ref item(PyTuple_Pack(2, key.get(), value.get()));
        if (!item || PyList_Append(items.get(), item.get()) != 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    return items.release();
}

// An initializer that is no integer, list, tuple or table, read once into a
// new list that is then used as a list initializer: what set() takes from it for a
// set (a dict gives its keys); for a dict or graph, the (key, value) items
// of a dict or of an object with a keys method, as dict() takes them, and
// the items of any other iterable as pairs.  A str or unicode (a sequence
// of strings; 3's bytes too) and what cannot be iterated are refused with the
// initializer's TypeError; an exception raised while reading passes on.
PyObject *readInitializer(PyObject *argument, int32_t flag) {
    if (hostIsStringType(argument)) {
        PyErr_SetString(PyExc_TypeError, INIT_ERROR);
        return nullptr;
    }
    if (flag != SET_FLAG) {
        if (PyDict_Check(argument))
            return PyDict_Items(argument);
        Ref keysMethod(PyObject_GetAttrString(argument, "keys"));
        if (keysMethod)
            return mappingItems(argument, keysMethod.get());
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return nullptr;
        PyErr_Clear();
    }
    Ref iterator(PyObject_GetIter(argument));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && notIterable(argument)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, INIT_ERROR);
        }
        return nullptr;
    }
    return PySequence_List(iterator.get());
}

}  // namespace

PyObject *newWrapper(int32_t expected, int32_t flag) {
    void *mem = ztAlloc(sizeof(TableWrapper));
    if (!mem)
        return PyErr_NoMemory();
    PyTypeObject *type = typeForFlag(flag);
    if (!type) {
        ztFree(mem);
        PyErr_SetString(PyExc_SystemError, "invalid internal table flag");
        return nullptr;
    }
    TableWrapper *w = static_cast<TableWrapper *>(mem);
    if (!initTable(&w->table, flag, expected)) {
        ztFree(mem);
        return nullptr;
    }
    w->hashValue = -1;
    w->changing = 0;
    return PyObject_INIT(reinterpret_cast<PyObject *>(w), type);
}

PyObject *wrapperFromInit(PyObject *argument, int32_t flag) {
    int expected = 0;
    Py_ssize_t count = 0;
    bool isSequence = false, isTable = false;
    Ref read;  // the list read from an initializer of another form
    if (argument) {
        if (!hostMayBeInteger(argument) || !PyArg_Parse(argument, "i", &expected)) {
            // Not an integer; an interrupt or the like raised by the
            // object's own conversion is passed on, not taken for that.
            if (PyErr_Occurred()) {
                if (fatalCompareError())
                    return nullptr;
                PyErr_Clear();
            }
            if (PyList_Check(argument)) {
                count = PyList_GET_SIZE(argument);
                isSequence = true;
            } else if (isTableObject(argument)) {
                count = tableOf(argument)->entries;
                isTable = true;
            } else if (PyTuple_Check(argument)) {
                count = PyTuple_GET_SIZE(argument);
                isSequence = true;
            } else {
                read = Ref(readInitializer(argument, flag));
                if (!read)
                    return nullptr;
                argument = read.get();
                count = PyList_GET_SIZE(argument);
                isSequence = true;
            }
            // A size hint beyond the engine's range is capped; the table
            // grows as the items go in.
            Py_ssize_t half = count / 2;
            expected = half > INT32_MAX ? INT32_MAX : static_cast<int>(half);
        }
    }
    Ref wrapper(newWrapper(expected, flag));
    if (!wrapper)
        return nullptr;
    if (isSequence) {
        // The initializer is held while its items go in, and each item is
        // held while it is put: hashing or comparing may run Python code
        // that changes the list.  Indexing is bounds-checked for that reason.
        Ref hold = Ref::borrow(argument);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *borrowed =
                PyList_Check(argument) ? PyList_GetItem(argument, i) : PyTuple_GetItem(argument, i);
            if (!borrowed)
                return nullptr;
            Ref item = Ref::borrow(borrowed);
            if (putInitItem(wrapper.get(), item.get()) != 0)
                return nullptr;
        }
    } else if (isTable) {
        Ref hold = Ref::borrow(argument);
        if (tableAugment(tableOf(wrapper.get()), tableOf(argument)) != 0)
            return nullptr;
    }
    return wrapper.release();
}

void immutableError() {
    PyErr_SetString(PyExc_TypeError, "table has been hashed, it is now immutable");
}

// ---- argument parsing ---------------------------------------------------------

namespace {

// The form "(O...O)" of n objects, read as the interpreter's parser reads
// it and refused with its messages.  The parser itself is handed only what
// it can take or refuse without running Python code: an exact tuple, a str
// (2.7) or bytes (3), refused by its type, a subclass included, and a
// non-sequence other than an old-style instance.  Any other sequence is read here, because the
// parser asks its length a second time (a changed answer makes it read
// items of a sequence it took for another length) and releases each item
// it reads through __getitem__ at once (an item made afresh would be freed
// before the caller used it).

// The parser's refusal of arg; false with its TypeError set.
bool parserRefusal(PyObject *arg, Py_ssize_t n) {
    PyObject *unused[5];
    if (PyArg_Parse(arg, n == 2 ? "(OO)" : "(OOOOO)", &unused[0], &unused[1], &unused[2],
                    &unused[3], &unused[4]))
        PyErr_SetString(PyExc_SystemError, "argument form accepted by the parser alone");
    return false;
}

// A new tuple of the n items of sequence arg, asking its length once; null
// with the parser's TypeError, or with the exception of the length, or with
// an interrupt, MemoryError or RuntimeError raised by reading an item.
PyObject *readSequence(PyObject *arg, Py_ssize_t n) {
    // An old-style instance answers this by an attribute lookup, which runs
    // Python code: it is asked once, here.
    if (!PySequence_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "argument must be %d-item sequence, not %.50s",
                     static_cast<int>(n), Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    Py_ssize_t size = PySequence_Size(arg);
    if (size < 0)
        return nullptr;
    if (size != n) {
        PyErr_Format(PyExc_TypeError, "argument must be sequence of length %d, not %zd",
                     static_cast<int>(n), size);
        return nullptr;
    }
    Ref items(PyTuple_New(n));
    if (!items)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PySequence_GetItem(arg, i);
        if (!item) {
            if (!fatalCompareError()) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "argument %d is not retrievable",
                             static_cast<int>(i + 1));
            }
            return nullptr;
        }
        PyTuple_SET_ITEM(items.get(), i, item);
    }
    return items.release();
}

// Reads the n objects into out, borrowed from the tuple that *holder then
// holds (arg itself when it is an exact tuple), so they stay alive while
// the caller uses them.
bool parseForm(PyObject *arg, Py_ssize_t n, Ref *holder, PyObject **out) {
    if (PyTuple_CheckExact(arg) && PyTuple_GET_SIZE(arg) == n) {
        *holder = Ref::borrow(arg);
    } else if (!PyTuple_CheckExact(arg) &&
               (hostIsOldInstance(arg) || (!hostIsBytes(arg) && PySequence_Check(arg)))) {
        Ref items(readSequence(arg, n));
        if (!items)
            return false;
        *holder = std::move(items);
    } else {
        return parserRefusal(arg, n);
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        out[i] = PyTuple_GET_ITEM(holder->get(), i);
    return true;
}

}  // namespace

bool parsePair(PyObject *arg, Ref *holder, PyObject **a, PyObject **b) {
    PyObject *out[2];
    if (!parseForm(arg, 2, holder, out))
        return false;
    *a = out[0];
    *b = out[1];
    return true;
}

bool parseFive(PyObject *arg, Ref *holder, PyObject **a, PyObject **b, PyObject **c, PyObject **d,
               PyObject **e) {
    PyObject *out[5];
    if (!parseForm(arg, 5, holder, out))
        return false;
    *a = out[0];
    *b = out[1];
    *c = out[2];
    *d = out[3];
    *e = out[4];
    return true;
}

// ---- destruction and attributes ------------------------------------------------

namespace {

void releaseWrapper(PyObject *self) {
    discardTable(tableOf(self));
    ztFree(self);
}

// Releasing a table releases its values, which may be tables in turn: a
// chain of tables each holding the next would recurse once per link and
// overflow the C stack.  Past a fixed nesting depth a dead wrapper is parked
// instead, linked through its (no longer used) reference count, and the
// outermost release frees the parked ones one by one, so the depth stays
// bounded whatever the length of the chain.  The depth and the parked
// wrappers belong to the thread: a finaliser run by a release may let other
// threads run, and their releases are theirs to finish.  The outermost
// release of a thread frees what it parked before it returns, so a thread
// never ends with parked wrappers.
constexpr int RELEASE_DEPTH_LIMIT = 50;
struct WrapperRelease {
    int depth;
    PyObject *parked;
};
thread_local WrapperRelease wrapperRelease;

void wrapperDealloc(PyObject *self) {
    WrapperRelease &r = wrapperRelease;
    if (r.depth >= RELEASE_DEPTH_LIMIT) {
        hostSetRefcnt(self, reinterpret_cast<Py_ssize_t>(r.parked));
        r.parked = self;
        return;
    }
    // Releasing runs finalisers; an exception pending when the release
    // began stays pending after it.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    ++r.depth;
    releaseWrapper(self);
    if (r.depth == 1) {
        while (r.parked) {
            PyObject *next = r.parked;
            r.parked = reinterpret_cast<PyObject *>(Py_REFCNT(next));
            releaseWrapper(next);
        }
    }
    --r.depth;
    PyErr_Restore(type, value, traceback);
}

PyMethodDef wrapperMethods[] = {
    {"member", HOST_OLDARGS(wrapperMember), docs::member},
    {"add", HOST_OLDARGS(wrapperAdd), docs::add},
    {"delete_arc", HOST_OLDARGS(wrapperDeleteArc), docs::delete_arc},
    {"has_key", HOST_OLDARGS(wrapperHasKey), docs::has_key},
    {"choose_key", HOST_OLDARGS(wrapperChooseKey), docs::choose_key},
    {"Clean", HOST_OLDARGS(wrapperClean), docs::Clean},
    {"neighbors", HOST_OLDARGS(wrapperNeighbors), docs::neighbors},
    {"dump", HOST_OLDARGS(wrapperDump), docs::dump},
    {"dget", HOST_OLDARGS(wrapperDget), docs::dget},
    {"dtest", HOST_OLDARGS(wrapperDtest), docs::dtest},
    {"reachable", HOST_OLDARGS(wrapperReachable), docs::reachable},
    {"subset", HOST_OLDARGS(wrapperSubset), docs::subset},
    {"items", HOST_OLDARGS(wrapperItemsMethod), docs::items},
    {"keys", HOST_OLDARGS(wrapperKeys), docs::keys},
    {"values", HOST_OLDARGS(wrapperValues), docs::values},
    {"ident", HOST_OLDARGS(wrapperIdent), docs::ident},
    {"remap", HOST_OLDARGS(wrapperRemap), docs::remap},
    {"restrict", HOST_OLDARGS(wrapperRestrict), docs::restrict_},
    {"tclosure", HOST_OLDARGS(wrapperTclosure), docs::tclosure},
    {"Soil", HOST_OLDARGS(wrapperSoil), docs::Soil},
    {"Wash", HOST_OLDARGS(wrapperWash), docs::Wash},
    // Beyond the tables' own methods, after them so no lookup changes.
    {"__reduce__", HOST_OLDARGS(wrapperReduce), docs::reduce},
    {"__setstate__", HOST_OLDARGS(wrapperSetState), docs::setstate},
    {nullptr, nullptr, 0, nullptr},
};

#if !ZT_HOST_PY3
constexpr size_t METHOD_COUNT = sizeof wrapperMethods / sizeof wrapperMethods[0] - 1;

// The methods' names as interned strings, one per entry of wrapperMethods
// (null while not interned), and the text of each, which is what the
// interpreter hands the attribute lookup: for a name that is a str it
// passes the string's own text, so the name `t.has_key` was compiled with,
// interned like every attribute name in code, arrives as the very pointer
// held here.
PyObject *methodNames[METHOD_COUNT];
const char *methodNameText[METHOD_COUNT];

// A pointer equal to one held here is that name's text, and the search
// below would find the same entry (the names are unique and none is
// __methods__ or __doc__), so the bound method is the one it would make.
// Any other name, and every name while none is interned, goes to the
// search: the same names, __methods__, __doc__ and messages as before.
PyObject *wrapperGetattr(PyObject *self, char *name) {
    for (size_t i = 0; i < METHOD_COUNT; ++i)
        if (name == methodNameText[i])
            return PyCFunction_New(&wrapperMethods[i], self);
    return Py_FindMethod(wrapperMethods, self, name);
}
#endif

PyTypeObject makeType(const char *name, PyMappingMethods *mapping, const char *doc) {
    PyTypeObject t{};
    hostSetRefcnt(reinterpret_cast<PyObject *>(&t), 1);
    hostSetType(reinterpret_cast<PyObject *>(&t), &PyType_Type);
    t.tp_name = name;
    t.tp_basicsize = sizeof(TableWrapper);
    t.tp_itemsize = 0;
    t.tp_dealloc = wrapperDealloc;
    t.tp_repr = wrapperRepr;
    t.tp_as_number = &wrapperNumberMethods;
    t.tp_as_mapping = mapping;
    t.tp_hash = wrapperHash;
    t.tp_as_sequence = &wrapperSequenceMethods;
    t.tp_iter = wrapperIter;
    t.tp_doc = doc;
#if ZT_HOST_PY3
    // Readied at import: the generic lookup finds the methods in tp_methods
    // (and the slot wrappers).  No print slot; comparison is rich.  Neither
    // BASETYPE nor HAVE_GC: no subclass, no collection; without tp_new no
    // instance is made but by the module.
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_methods = wrapperMethods;
    t.tp_richcompare = wrapperRichCompare;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
#else
    t.tp_print = wrapperPrint;
    t.tp_getattr = wrapperGetattr;
    t.tp_compare = wrapperCompare;
    // Only iteration and the in test: no rich compare, no in-place ops, no
    // coercion by type, no collection, no subclass.  The sequence table
    // holds sq_contains alone, so a table is still no sequence.
    t.tp_flags = Py_TPFLAGS_HAVE_ITER | Py_TPFLAGS_HAVE_SEQUENCE_IN;
#endif
    return t;
}

// ---- module functions -------------------------------------------------------------

PyObject *moduleSet(PyObject *, PyObject *argument) {
    return wrapperFromInit(argument, SET_FLAG);
}
PyObject *moduleDict(PyObject *, PyObject *argument) {
    return wrapperFromInit(argument, DICT_FLAG);
}
PyObject *moduleGraph(PyObject *, PyObject *argument) {
    return wrapperFromInit(argument, GRAPH_FLAG);
}

PyMethodDef moduleFunctions[] = {
    {"ztSet", HOST_OLDARGS(moduleSet), docs::ztSet},
    {"ztDict", HOST_OLDARGS(moduleDict), docs::ztDict},
    {"ztGraph", HOST_OLDARGS(moduleGraph), docs::ztGraph},
    {"ztUndump", HOST_OLDARGS(ztUndump), docs::ztUndump},
    {"ztKeyPut", HOST_OLDARGS(ztKeyPut), docs::ztKeyPut},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject ztSetType = makeType("ztSet", &setMappingMethods, docs::setType);
PyTypeObject ztDictType = makeType("ztDict", &dictMappingMethods, docs::dictType);
PyTypeObject ztGraphType = makeType("ztGraph", &dictMappingMethods, docs::graphType);

#if ZT_HOST_PY3
namespace {

// Single-phase initialisation: static types, no module state.
PyModuleDef moduleDefinition = {
    PyModuleDef_HEAD_INIT, "ztrel", docs::module, -1, moduleFunctions,
    nullptr,               nullptr, nullptr,      nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_ztrel() {
    for (PyTypeObject *type : {&ztSetType, &ztDictType, &ztGraphType})
        if (PyType_Ready(type) < 0)
            return nullptr;
    PyObject *module = PyModule_Create(&moduleDefinition);
    if (module && PyModule_AddStringConstant(module, "__version__", ZTREL_VERSION) < 0)
        Py_CLEAR(module);
    return module;
}
#else
int internMethodNames() {
    for (size_t i = 0; i < METHOD_COUNT; ++i) {
        if (methodNames[i])
            continue;
        PyObject *name = PyString_InternFromString(wrapperMethods[i].ml_name);
        if (!name) {
            releaseMethodNames();
            return -1;
        }
        methodNames[i] = name;
        methodNameText[i] = PyString_AS_STRING(name);
    }
    return 0;
}

void releaseMethodNames() {
    for (size_t i = 0; i < METHOD_COUNT; ++i) {
        methodNameText[i] = nullptr;
        Py_CLEAR(methodNames[i]);
    }
}

size_t internedMethodNames() {
    size_t held = 0;
    for (PyObject *name : methodNames)
        held += name != nullptr;
    return held;
}

// A failure is left set for the import to report, with the names released:
// the lookup then searches, as it does without them.
extern "C" __attribute__((visibility("default"))) void initztrel() {
    if (internMethodNames() < 0)
        return;
    PyObject *module =
        Py_InitModule4("ztrel", moduleFunctions, docs::module, nullptr, PYTHON_API_VERSION);
    if (!module || PyModule_AddStringConstant(module, "__version__", ZTREL_VERSION) < 0)
        releaseMethodNames();
}
#endif
