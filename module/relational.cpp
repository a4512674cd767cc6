// relational.cpp: ident, tclosure, reachable, remap and restrict.
//
// Each reads a dict or graph as the set of its (key, value) pairs and a set
// as a set of nodes (or as its identity relation), and builds a new table;
// neither the table called on nor the argument is changed.  Keys travel with
// their stored hashes; only a value that becomes a key is hashed.
#include "wrapper.h"

namespace {

// A bare scratch table whose storage is released at scope end.
struct ScratchTable {
    Table t{};
    ~ScratchTable() { discardTable(&t); }
};

}  // namespace

PyObject *wrapperIdent(PyObject *self, PyObject *argument) {
    if (!PyArg_Parse(argument, ""))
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
    if (!PyArg_Parse(argument, ""))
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
    if (tableAugment(r, g) != 0)
        return nullptr;
    // One scratch table holds each pass's new pairs; it is cleared, not
    // reallocated, between passes.  If it cannot be made the method fails.
    ScratchTable scratch;
    if (!initTable(&scratch.t, GRAPH_FLAG, 0))
        return nullptr;
    for (;;) {
        // Pairs (a, c) with (a, b) in the graph and (b, c) in the closure,
        // not yet in the closure.
        long n = tableCompose(&scratch.t, g, r, r, 0);
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        const int32_t before = r->entries;
        int rc = tableAugment(r, &scratch.t);
        clearTable(&scratch.t);
        if (rc != 0)
            return nullptr;
        // A comparison that answers differently each time can report a
        // pair absent to the filter and present to the put: a pass that
        // adds nothing would then repeat for ever.
        if (r->entries == before)
            break;
    }
    return closure.release();
}

PyObject *wrapperReachable(PyObject *self, PyObject *argument) {
    Table *t = tableOf(self);
    if (t->flag == SET_FLAG) {
        PyErr_SetString(PyExc_TypeError, "reachable not defined for this table type");
        return nullptr;
    }
    PyObject *start = nullptr;
    if (!argument || !PyArg_Parse(argument, "O", &start)) {
        PyErr_SetString(PyExc_TypeError, "reachable requires key argument");
        return nullptr;
    }
    Ref hold = Ref::borrow(self), holdStart = Ref::borrow(start);
    Ref reached(newWrapper(0, SET_FLAG));
    if (!reached)
        return nullptr;
    Ref found(newWrapper(0, SET_FLAG));
    if (!found)
        return nullptr;
    Ref frontier(newWrapper(0, SET_FLAG));
    if (!frontier)
        return nullptr;
    Table *rt = tableOf(reached.get()), *ft = tableOf(found.get()), *xt = tableOf(frontier.get());
    if (t->dirty)
        rt->dirty = 1;
    if (TableGet1(xt, start, nullptr, -1, 1, nullptr, nullptr) != 0)
        return nullptr;
    // Breadth-first passes: expand the frontier, keep what is new.
    while (xt->entries > 0) {
        Walker w;
        for (walkerInit(&w, xt); w.valid == 1; walkerNext(&w)) {
            Ref x = Ref::borrow(w.key);
            Walker kw;
            for (keyWalkerInit(&kw, t, x.get(), w.hash); kw.valid == 1; keyWalkerNext(&kw)) {
                Ref v = Ref::borrow(kw.value);
                if (TableGet1(ft, v.get(), nullptr, -1, 1, nullptr, nullptr) != 0)
                    return nullptr;
            }
            if (kw.valid < 0)
                return nullptr;
        }
        clearTable(xt);
        if (tableIntersectDiff(xt, ft, rt, 0, 0) < 0)
            return nullptr;
        clearTable(ft);
        const int32_t before = rt->entries;
        if (tableAugment(rt, xt) != 0)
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
    PyObject *eq = nullptr;
    if (!PyArg_Parse(argument, "O", &eq))
        return nullptr;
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
    PyObject *other = nullptr;
    if (!argument || !PyArg_Parse(argument, "O", &other)) {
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
        for (walkerInit(&w, own); w.valid == 1; walkerNextChecked(&w)) {
            Ref k = Ref::borrow(w.key), v = Ref::borrow(w.value);
            const int32_t h = w.hash;
            Walker kw;
            keyWalkerInit(&kw, arg, k.get(), h);
            if (kw.valid < 0)
                return nullptr;
            if (kw.valid == 1 && TableGet1(r, k.get(), v.get(), h, 1, nullptr, nullptr) != 0)
                return nullptr;
        }
    }
    if (w.valid < 0)
        return nullptr;
    return result.release();
}
