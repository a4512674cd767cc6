// relational.cpp: ident, tclosure, reachable, remap and restrict.
//
// Each reads a dict or graph as the set of its (key, value) pairs and a set
// as a set of nodes (or as its identity relation), and builds a new table;
// neither the table called on nor the argument is changed.  Keys travel with
// their stored hashes; only a value that becomes a key is hashed.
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
        for (keyWalkerInit(&kw, closure, b.get(), hb); kw.valid == 1; keyWalkerNext(&kw)) {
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
    while (frontier.entries() > 0) {
        int rc = frontier.forEach([&](PyObject *x, int32_t hx) {
            Walker kw;
            for (keyWalkerInit(&kw, t, x, hx); kw.valid == 1; keyWalkerNext(&kw)) {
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
            for (keyWalkerInit(&kw, own, k.get(), w.hash); kw.valid == 1; keyWalkerNext(&kw)) {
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
        int ownFamilies = 0;
        const bool place =
            fastPaths().enabled && own->flag != SET_FLAG && tableAllIndexable(own, &ownFamilies);
        if (own->flag != SET_FLAG)
            ++(place ? fastPaths().restriction : fastPaths().restrictionFallbacks);
        // The searches too run no Python code when the argument's keys are
        // indexable as well, of the same string family.
        if (place) {
            const int fast = tableRestrictBySearch(r, own, arg, ownFamilies);
            if (fast != 0)
                return fast > 0 ? result.release() : nullptr;
        }
        PutLog log;
        for (walkerInit(&w, own); w.valid == 1; walkerNextChecked(&w)) {
            Ref k = Ref::borrow(w.key), v = Ref::borrow(w.value);
            const int32_t h = w.hash;
            Walker kw;
            keyWalkerInit(&kw, arg, k.get(), h);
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
