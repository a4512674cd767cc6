// relational.cpp: ident, tclosure, reachable, remap and restrict.
//
// Each reads a dict or graph as the set of its (key, value) pairs and a set
// as a set of nodes (or as its identity relation), and builds a new table;
// neither the table called on nor the argument is changed.  Keys travel with
// their stored hashes; only a value that becomes a key is hashed.
#include <algorithm>

#include "wrapper.h"

namespace {

// What one tclosure pass added to the closure, as a graph table whose key
// walker yields each key's pairs in the order the closure's own key walker
// would yield them among that key's pairs.  The next pass composes the graph
// with these pairs alone: a pair (b, c) that was in the closure before the
// previous pass gave every (a, c) it can give in that pass, so composing
// with it again only meets the filter.
//
// `added` is sized for every pair of `pass`, so it never grows while it is
// filled and keeps each key's pairs in the order they are put.  When the
// closure did not grow during the augment, each of its chains received the
// new pairs at its end in the walk order of `pass`, so that order is the
// closure's.  A growth re-placed the closure's cells, mixing old and new
// pairs: then each key's chain in the closure is walked and the pairs that
// `pass` holds are taken in that order.
int collectAdded(Table *added, Table *closure, Table *pass, bool closureGrew) {
    discardTable(added);
    if (!initTable(added, GRAPH_FLAG, pass->entries))
        return -1;
    if (!closureGrew)
        return tableAugment(added, pass);
    Walker w;
    for (walkerInit(&w, pass); w.valid == 1; walkerNextChecked(&w)) {
        Ref b = Ref::borrow(w.key);
        const int32_t hb = w.hash;
        MatchOut m{};
        int seen = tableMatch(added, b.get(), nullptr, 0, FRESH_SEARCH, hb, &m);
        if (seen != 0) {
            if (seen < 0)
                return -1;
            continue;  // this key's pairs are in already
        }
        Walker kw;
        for (keyScanInit(&kw, closure, b.get(), hb); kw.valid == 1; keyScanNext(&kw)) {
            Ref c = Ref::borrow(kw.value);
            int isNew = tableMatch(pass, b.get(), c.get(), 0, FRESH_SEARCH, hb, &m);
            if (isNew < 0)
                return -1;
            if (isNew && TableGet1(added, b.get(), c.get(), hb, 1, nullptr, nullptr) != 0)
                return -1;
        }
        if (kw.valid < 0)
            return -1;
    }
    return w.valid < 0 ? -1 : 0;
}

// A growable array from the module's allocator.
template <class T>
struct Buffer {
    T *data = nullptr;
    int32_t count = 0, capacity = 0;
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { ztFree(data); }
    // Room for one more element; MemoryError when there is none.
    bool reserveOne() {
        if (count < capacity)
            return true;
        if (capacity > INT32_MAX / 2) {
            PyErr_NoMemory();
            return false;
        }
        const int32_t grown = capacity ? 2 * capacity : 16;
        T *bigger = static_cast<T *>(ztAlloc(sizeof(T) * static_cast<size_t>(grown)));
        if (!bigger) {
            PyErr_NoMemory();
            return false;
        }
        std::copy(data, data + count, bigger);
        ztFree(data);
        data = bigger;
        capacity = grown;
        return true;
    }
};

// A scratch set of reachable, walked and emptied in time that follows what
// was put into it since it was last emptied, not its capacity.
//
// It logs the stored hash and key of every item it gains.  Every item lies
// in the chain at its hash's root position for the table's current size,
// and a chain keeps its used cells before its empty ones, so the groups of
// those chains up to the first empty cell hold every item.  Taken in index
// order they are the groups in which the all-cells walker finds items, so
// visiting them gives the walk order; emptying their cells leaves the table
// as clearTable leaves it (chains stay, with empty cells).  The table is
// never seen by Python code, so only these puts change it.
class ScratchSet {
  public:
    ScratchSet() = default;
    ScratchSet(const ScratchSet &) = delete;
    ScratchSet &operator=(const ScratchSet &) = delete;
    ~ScratchSet() { discardTable(&t_); }
    bool init() { return initTable(&t_, SET_FLAG, 0) != 0; }
    Table *table() { return &t_; }

    // TableGet1 with force 1, logging the item when it is new.
    int put(PyObject *key, int32_t hash) {
        if (!log_.reserveOne())
            return -1;
        MatchOut m{};
        int r = tableMatch(&t_, key, nullptr, 1, FRESH_SEARCH, hash, &m);
        if (r <= 0) {
            if (r == 0)
                setKeyError(key);
            return -1;
        }
        if (m.isNew)
            log_.data[log_.count++] = Logged{m.hash, key};
        return 0;
    }

    // Calls f(key, hash) for every item in walk order; stops at the first
    // call that returns nonzero and returns that.
    template <class F>
    int forEach(F f) {
        if (dense()) {
            Walker w;
            for (walkerInit(&w, &t_); w.valid == 1; walkerNext(&w)) {
                Ref key = Ref::borrow(w.key);
                int r = f(key.get(), w.hash);
                if (r != 0)
                    return r;
            }
            return 0;
        }
        if (!collectGroups())
            return -1;
        for (int32_t i = 0; i < groups_.count; ++i) {
            for (int j = 0; j < GROUP_SIZE; ++j) {
                CellRef c = tableCell(&t_, groups_.data[i], j);
                if (*c.hash == -1)
                    continue;
                Ref key = Ref::borrow(*c.key);
                int r = f(key.get(), *c.hash);
                if (r != 0)
                    return r;
            }
        }
        return 0;
    }

    // Empties the table as clearTable does.
    void clear() {
        if (dense() || !collectGroups() || log_.count != t_.entries) {
            PyErr_Clear();  // clearTable needs no memory to succeed
            clearTable(&t_);
            log_.count = 0;
            return;
        }
        for (int32_t i = 0; i < groups_.count; ++i) {
            for (int j = 0; j < GROUP_SIZE; ++j) {
                CellRef c = tableCell(&t_, groups_.data[i], j);
                *c.hash = -1;
                *c.key = nullptr;
            }
        }
        t_.entries = 0;
        t_.changes++;
        // The cells gave up exactly the logged references; the table is
        // empty and consistent before any of them goes.
        const int32_t n = log_.count;
        log_.count = 0;
        for (int32_t i = 0; i < n; ++i)
            Py_DECREF(log_.data[i].key);
    }

  private:
    struct Logged {
        int32_t hash;
        PyObject *key;
    };

    // When the items fill a good part of the array, a plain walk over it
    // costs less than finding and sorting their groups.
    bool dense() const { return static_cast<int64_t>(log_.count) * 16 >= t_.groupCount; }

    // Sorts a buffer and drops repeats.
    static void sortUnique(Buffer<int32_t> &b) {
        std::sort(b.data, b.data + b.count);
        b.count = static_cast<int32_t>(std::unique(b.data, b.data + b.count) - b.data);
    }

    // The groups that hold items, in index order, into groups_.
    bool collectGroups() {
        roots_.count = 0;
        groups_.count = 0;
        const uint32_t size = static_cast<uint32_t>(t_.size);
        for (int32_t i = 0; i < log_.count; ++i) {
            if (!roots_.reserveOne())
                return false;
            roots_.data[roots_.count++] =
                static_cast<int32_t>(static_cast<uint32_t>(log_.data[i].hash) % size);
        }
        sortUnique(roots_);
        for (int32_t i = 0; i < roots_.count; ++i) {
            const int32_t root = roots_.data[i];
            if (groupState(&t_, root) != ROOT)
                continue;
            int32_t g = root;
            do {
                if (*tableCell(&t_, g, 0).hash == -1)
                    break;
                if (!groups_.reserveOne())
                    return false;
                groups_.data[groups_.count++] = g;
                if (*tableCell(&t_, g, GROUP_SIZE - 1).hash == -1)
                    break;
                g = groupLink(&t_, g);
            } while (g != root);
        }
        sortUnique(groups_);
        return true;
    }

    Table t_{};
    Buffer<Logged> log_;
    Buffer<int32_t> roots_, groups_;
};

}  // namespace

PyObject *wrapperIdent(PyObject *self, PyObject *argument) {
    if (!takesNoArgument(argument))
        return nullptr;
    Table *t = tableOf(self);
    if (t->flag != SET_FLAG) {
        PyErr_SetString(PyExc_TypeError, "graph identity not defined for table of this type");
        return nullptr;
    }
    Ref hold = Ref::borrow(self);
    Ref result(newWrapper(t->entries / 3, DICT_FLAG));
    if (!result)
        return nullptr;
    Walker w;
    for (walkerInit(&w, t); w.valid == 1; walkerNextChecked(&w)) {
        Ref e = Ref::borrow(w.key);
        if (TableGet1(tableOf(result.get()), e.get(), e.get(), w.hash, 1, nullptr, nullptr) != 0)
            return nullptr;
    }
    if (w.valid < 0)
        return nullptr;
    return result.release();
}

PyObject *wrapperTclosure(PyObject *self, PyObject *argument) {
    if (!takesNoArgument(argument))
        return nullptr;
    Table *g = tableOf(self);
    if (g->flag != GRAPH_FLAG) {
        PyErr_SetString(PyExc_TypeError, "transitive closure not defined for this table type");
        return nullptr;
    }
    Ref hold = Ref::borrow(self);
    Ref closure(newWrapper(g->entries, GRAPH_FLAG));
    if (!closure)
        return nullptr;
    Table *r = tableOf(closure.get());
    if (g->dirty)
        r->dirty = 1;
    // The same puts on node ids when every cell is indexable; otherwise, or
    // without memory for its arrays, the loop below on a fresh closure.
    int fast = tableClosureByIds(r, g);
    if (fast != 0)
        return fast > 0 ? closure.release() : nullptr;
    closure = Ref(newWrapper(g->entries, GRAPH_FLAG));
    if (!closure)
        return nullptr;
    r = tableOf(closure.get());
    if (g->dirty)
        r->dirty = 1;
    if (tableAugment(r, g) != 0)
        return nullptr;
    // One scratch table holds each pass's new pairs; it is cleared, not
    // reallocated, between passes.  If it cannot be made the method fails.
    ScratchTable scratch, added;
    if (!initTable(&scratch.t, GRAPH_FLAG, 0))
        return nullptr;
    // Pairs (a, c) with (a, b) in the graph and (b, c) among the pairs the
    // last pass added (the whole closure at first), not yet in the closure.
    Table *right = r;
    for (;;) {
        long n = tableCompose(&scratch.t, g, right, r, 0);
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        const int32_t before = r->entries, size = r->size;
        int rc = tableAugment(r, &scratch.t);
        if (rc == 0)
            rc = collectAdded(&added.t, r, &scratch.t, r->size != size);
        clearTable(&scratch.t);
        if (rc != 0)
            return nullptr;
        // A comparison that answers differently each time can report a
        // pair absent to the filter and present to the put: a pass that
        // adds nothing would then repeat for ever.
        if (r->entries == before)
            break;
        right = &added.t;
    }
    return closure.release();
}

PyObject *wrapperReachable(PyObject *self, PyObject *argument) {
    Table *t = tableOf(self);
    if (t->flag == SET_FLAG) {
        PyErr_SetString(PyExc_TypeError, "reachable not defined for this table type");
        return nullptr;
    }
    PyObject *start = argument;  // format "O" hands any argument back as it is
    if (!start) {
        PyErr_SetString(PyExc_TypeError, "reachable requires key argument");
        return nullptr;
    }
    Ref hold = Ref::borrow(self), holdStart = Ref::borrow(start);
    Ref reached(newWrapper(0, SET_FLAG));
    if (!reached)
        return nullptr;
    ScratchSet found, frontier;
    if (!found.init() || !frontier.init())
        return nullptr;
    Table *rt = tableOf(reached.get());
    if (t->dirty)
        rt->dirty = 1;
    // The same puts by placement when every cell is indexable; otherwise,
    // or without memory for its arrays, the loop below on a fresh result.
    int fast = tableReachableByIds(rt, t, start);
    if (fast != 0)
        return fast > 0 ? reached.release() : nullptr;
    if (rt->entries > 0) {
        reached = Ref(newWrapper(0, SET_FLAG));
        if (!reached)
            return nullptr;
        rt = tableOf(reached.get());
        if (t->dirty)
            rt->dirty = 1;
    }
    if (frontier.put(start, -1) != 0)
        return nullptr;
    // Breadth-first passes: expand the frontier, keep what is new.
    while (frontier.table()->entries > 0) {
        int rc = frontier.forEach([&](PyObject *x, int32_t hx) {
            Walker kw;
            for (keyScanInit(&kw, t, x, hx); kw.valid == 1; keyScanNext(&kw)) {
                Ref v = Ref::borrow(kw.value);
                if (found.put(v.get(), intHashOrUnknown(v.get())) != 0)
                    return -1;
            }
            return kw.valid < 0 ? -1 : 0;
        });
        if (rc != 0)
            return nullptr;
        frontier.clear();
        // The nodes of found that are not in reached become the frontier.
        rc = found.forEach([&](PyObject *x, int32_t hx) {
            MatchOut m{};
            int r = tableMatch(rt, x, nullptr, 0, FRESH_SEARCH, hx, &m);
            if (r != 0)
                return r < 0 ? -1 : 0;
            return frontier.put(x, hx);
        });
        if (rc != 0)
            return nullptr;
        found.clear();
        const int32_t before = rt->entries;
        rc = frontier.forEach([&](PyObject *x, int32_t hx) {
            return TableGet1(rt, x, nullptr, hx, 1, nullptr, nullptr);
        });
        if (rc != 0)
            return nullptr;
        // As in tclosure: a frontier that adds nothing would come back.
        if (rt->entries == before)
            break;
    }
    return reached.release();
}

PyObject *wrapperRemap(PyObject *self, PyObject *argument) {
    if (Py_TYPE(self) != &ztDictType) {
        PyErr_SetString(PyExc_TypeError, "remap only defined for ztDicts");
        return nullptr;
    }
    if (!argument) {
        PyErr_SetString(PyExc_TypeError, "remap requires equality table argument");
        return nullptr;
    }
    PyObject *eq = argument;  // format "O" hands any argument back as it is
    if (!isTableObject(eq)) {
        PyErr_SetString(PyExc_TypeError, "remap defined only between zt-tables");
        return nullptr;
    }
    Ref hold = Ref::borrow(self), holdEq = Ref::borrow(eq);
    Ref result(newWrapper(0, DICT_FLAG));
    if (!result)
        return nullptr;
    Table *r = tableOf(result.get());
    if (tableOf(self)->dirty || tableOf(eq)->dirty)
        r->dirty = 1;
    if (r->dirty)
        Py_RETURN_NONE;
    // (k, dict[v]) for every (k, v) of the equality table with v in the dict.
    if (tableCompose(r, tableOf(eq), tableOf(self), nullptr, 0) < 0)
        return nullptr;
    if (r->dirty)  // two partners of one key led to unequal values
        Py_RETURN_NONE;
    return result.release();
}

PyObject *wrapperRestrict(PyObject *self, PyObject *argument) {
    PyObject *other = argument;  // format "O" hands any argument back as it is
    if (!other) {
        PyErr_SetString(PyExc_TypeError, "restriction function requires one ztTable argument");
        return nullptr;
    }
    if (!isTableObject(other)) {
        PyErr_SetString(PyExc_TypeError, "restrict function requires ztTable argument");
        return nullptr;
    }
    Ref hold = Ref::borrow(self), holdOther = Ref::borrow(other);
    Table *own = tableOf(self), *arg = tableOf(other);
    Ref result(newWrapper(0, own->flag));
    if (!result)
        return nullptr;
    Table *r = tableOf(result.get());
    Walker w;
    if (static_cast<int64_t>(own->entries) > 4 * static_cast<int64_t>(arg->entries)) {
        // Walk the smaller argument and look its keys up in the own table.
        for (walkerInit(&w, arg); w.valid == 1; walkerNextChecked(&w)) {
            Ref k = Ref::borrow(w.key);
            Walker kw;
            for (keyScanInit(&kw, own, k.get(), w.hash); kw.valid == 1; keyScanNext(&kw)) {
                Ref v = Ref::borrow(kw.value);
                if (TableGet1(r, kw.key, v.get(), kw.hash, 1, nullptr, nullptr) != 0)
                    return nullptr;
            }
            if (kw.valid < 0)
                return nullptr;
        }
    } else {
        // The pairs of a graph, and the keys of a dict, are distinct: when
        // they are all indexable (so stay distinct whatever the probes run),
        // each put is of an absent item, and is logged to be written where
        // it would go.
        const bool place = fastPaths().enabled && own->flag != SET_FLAG && tableAllIndexable(own);
        if (own->flag != SET_FLAG)
            ++(place ? fastPaths().restriction : fastPaths().restrictionFallbacks);
        PutLog log;
        for (walkerInit(&w, own); w.valid == 1; walkerNextChecked(&w)) {
            Ref k = Ref::borrow(w.key), v = Ref::borrow(w.value);
            const int32_t h = w.hash;
            Walker kw;
            keyScanInit(&kw, arg, k.get(), h);
            if (kw.valid < 0)
                return nullptr;
            if (kw.valid != 1)
                continue;
            if (place ? log.put(r, k.get(), v.get(), h) != 1
                      : TableGet1(r, k.get(), v.get(), h, 1, nullptr, nullptr) != 0)
                return nullptr;
        }
        if (w.valid < 0 || (place && log.finish(r) != 1))
            return nullptr;
    }
    if (w.valid < 0)
        return nullptr;
    return result.release();
}
