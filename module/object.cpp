// object.cpp: hash, print, repr, comparison and truth of tables.
//
// The hash is computed once from the contents and cached; from then on the
// table is immutable.  It XORs one term per cell (the stored key hash plus
// 23 times the value's hash), so it does not depend on the walk order, and
// equal contents of one kind hash equal whatever the tables' history.
//
// Tables compare by entry count first, then by the least entry each lacks of
// the other (tableLeastMissing): lowest hash, then greatest key, then
// greatest value.  Two tables of one family (sets, or tables of pairs) are
// equal without the second search when the first finds nothing missing and
// its matches were distinct cells of the second table: then that table
// holds no entry besides the ones matched.  A table may hold two equal
// entries (a value changed after it was stored), and then two matches can
// land on one cell; the second search then decides, as it does between a set
// and a dict or graph.
//
// Tables nested in tables are compared once per search and once more for the
// least missing entries; the thread's comparison memo (engine/table.h)
// answers a pair of tables met again within one outermost comparison, so
// nested tables, equal or not, compare in time linear in the depth.
#include "wrapper.h"

namespace {

const char *prefixOf(int32_t flag) {
    switch (flag) {
        case SET_FLAG:
            return "ztSet(";
        case DICT_FLAG:
            return "ztDict(";
        case GRAPH_FLAG:
            return "ztGraph(";
        default:
            return nullptr;
    }
}

// The nesting of this thread's hashes, reprs and comparisons of tables, for
// the module's own count (HostDepthGuard; 3 only).
thread_local int nesting = 0;

// The interpreter's recursion guard and the module's own count, both
// released at scope end.
struct RecursionGuard {
    HostDepthGuard depth;
    bool entered;
    explicit RecursionGuard(const char *where)
        : depth(nesting, where), entered(depth.entered && Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (entered)
            Py_LeaveRecursiveCall();
    }
};

}  // namespace

HostHash wrapperHash(PyObject *self) {
    TableWrapper *w = reinterpret_cast<TableWrapper *>(self);
    if (w->hashValue != -1)
        return w->hashValue;
    // Hashing freezes the contents, which an assignment, add or deletion of
    // this very table (whose key's Python code runs here) is still changing.
    if (w->changing)
        return tableChangedError();
    // A table holding itself (or a cycle of tables) as a value ends here
    // with RuntimeError rather than overflowing the C stack.
    RecursionGuard guard(" while hashing a table");
    if (!guard.entered)
        return -1;
    Table *t = &w->table;
    const uint32_t changes = t->changes;
    uint32_t h = static_cast<uint32_t>(t->entries + 1) * 121345u;
    Walker walker;
    for (walkerInit(&walker, t); walker.valid == 1; walkerNext(&walker)) {
        uint32_t term = static_cast<uint32_t>(walker.hash);
        if (t->flag != SET_FLAG && walker.value) {
            Ref value = Ref::borrow(walker.value);
            int32_t v = objectHash(value.get());
            if (v == -1) {
                if (fatalCompareError())
                    return -1;
                PyErr_Clear();  // an unhashable value counts as -1
            }
            if (t->changes != changes)
                return tableChangedError();
            term += 23u * static_cast<uint32_t>(v);
        }
        h ^= term;
    }
    // A value's __hash__ may have hashed this table already, and what it got
    // may be in use as a key somewhere: that hash stands.
    if (w->hashValue != -1)
        return w->hashValue;
    int32_t result = static_cast<int32_t>(h);
    if (result == -1)
        result = 973;
    w->hashValue = result;
    return result;
}

#if !ZT_HOST_PY3
int wrapperPrint(PyObject *self, FILE *fp, int) {
    RecursionGuard guard(" while printing a table");
    if (!guard.entered)
        return -1;
    const char *prefix = prefixOf(flagOf(self));
    fputs(prefix ? prefix : "??unknown table type??\n", fp);
    Ref items(wrapperItemsMethod(self, nullptr));
    if (!items) {
        fputs("??couldn't allocate items??\n", fp);
        return -1;
    }
    if (PyObject_Print(items.get(), fp, 0) != 0)
        return -1;
    fputs(")", fp);
    return 0;
}
#endif

PyObject *wrapperRepr(PyObject *self) {
    // The interpreter's repr guards each level itself; the module's count
    // bounds the depth on 3 (no count on 2.7).
    HostDepthGuard depth(nesting, " while getting the repr of a table");
    if (!depth.entered)
        return nullptr;
    const char *prefix = prefixOf(flagOf(self));
    if (!prefix) {
        PyErr_SetString(PyExc_SystemError, "Bad flag in table");
        return nullptr;
    }
    PyObject *s = hostStr(prefix);
    if (!s)
        return nullptr;
    Ref items(wrapperItemsMethod(self, nullptr));
    if (!items) {
        Py_DECREF(s);
        return nullptr;
    }
    PyObject *r = PyObject_Repr(items.get());
    items = Ref();
    hostStrAppend(&s, r);
    if (s)
        hostStrAppend(&s, hostStr(")"));
    return s;
}

namespace {

// The comparison of two tables of as many entries (see the top of the file).
int compareContents(Table *ta, Table *tb) {
    PyObject *kA = nullptr, *vA = nullptr, *kB = nullptr, *vB = nullptr;
    int32_t hA = 0, hB = 0;
    const bool sameFamily = (ta->flag == SET_FLAG) == (tb->flag == SET_FLAG);
    int distinct = 0;
    int foundA = tableLeastMissing(ta, tb, &kA, &vA, &hA, sameFamily ? &distinct : nullptr);
    if (foundA < 0)
        return -1;
    Ref keyA(foundA ? kA : nullptr), valueA(foundA ? vA : nullptr);
    // Two sets, or two tables of pairs, with as many entries each: when
    // every entry of a matched a cell of b of its own, b holds no other, so
    // the second search cannot find one.
    if (!foundA && distinct)
        return 0;
    int foundB = tableLeastMissing(tb, ta, &kB, &vB, &hB);
    if (foundB < 0)
        return -1;
    Ref keyB(foundB ? kB : nullptr), valueB(foundB ? vB : nullptr);

    if (!foundA && !foundB)
        return 0;
    // A set is searched on keys alone, a dict or graph on pairs, so only one
    // side may find a missing entry: that side is the greater, which keeps
    // the order antisymmetric.
    if (!foundA || !foundB)
        return foundA ? 1 : -1;

    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(hA) - static_cast<uint32_t>(hB));
    if (d == 0) {
        d = hostCompare(keyA.get(), keyB.get());
        if (PyErr_Occurred())
            return -1;
    }
    if (d != 0)
        return d < 0 ? -1 : 1;
    if (valueA && valueB) {
        int c = hostCompare(valueA.get(), valueB.get());
        if (PyErr_Occurred())
            return -1;
        return c;
    }
    return 0;
}

// Whether two tables of as many entries hold the same entries: 1, 0, or -1
// with the exception.  Within one family, a's entries all found in distinct
// cells of b, as many as b holds, are all of b (as in compareContents);
// otherwise, and for a set against a pair table, b is matched in a as well.
int equalContents(Table *ta, Table *tb) {
    const bool sameFamily = (ta->flag == SET_FLAG) == (tb->flag == SET_FLAG);
    int distinct = 0;
    int r = tableWithin(ta, tb, sameFamily ? &distinct : nullptr);
    if (r != 1 || distinct)
        return r;
    return tableWithin(tb, ta);
}

}  // namespace

int wrapperCompare(PyObject *a, PyObject *b) {
    if (a == b)
        return 0;
    // Only None reaches here besides tables (coercion admits it); a partner
    // that is no table orders below every table, in either position.
    if (!isTableObject(b))
        return isTableObject(a) ? 1 : 0;
    if (!isTableObject(a))
        return -1;
    Table *ta = tableOf(a), *tb = tableOf(b);
    if (ta->entries != tb->entries)
        return ta->entries < tb->entries ? -1 : 1;

    Ref holdA = Ref::borrow(a), holdB = Ref::borrow(b);
    CompareFrame frame;
    int answer = 0;
    if (compareMemoEnter(&frame, a, ta, b, tb, &answer) != MEMO_ANSWERED)
        answer = compareContents(ta, tb);
    compareMemoLeave(&frame, answer, !PyErr_Occurred());
    return answer;
}

int wrapperNonzero(PyObject *self) {
    return tableOf(self)->entries != 0;
}

int wrapperEqual(PyObject *a, PyObject *b) {
    if (a == b)
        return 1;
    Table *ta = tableOf(a), *tb = tableOf(b);
    if (ta->entries != tb->entries)
        return 0;
    Ref holdA = Ref::borrow(a), holdB = Ref::borrow(b);
    CompareFrame frame;
    int answer = 0;
    if (compareMemoEnter(&frame, a, ta, b, tb, &answer, MEMO_EQUALITY) != MEMO_ANSWERED)
        answer = equalContents(ta, tb);
    compareMemoLeave(&frame, answer, answer >= 0 && !PyErr_Occurred());
    return answer;
}

#if ZT_HOST_PY3
// 3's comparison slot.  == and != compare contents and never order them;
// the orderings are wrapperCompare's.  Besides tables only None compares
// (it orders below every table), as 2.7's coercion let through; any other
// partner gets NotImplemented.
PyObject *wrapperRichCompare(PyObject *a, PyObject *b, int op) {
    if (!(isTableObject(b) || b == Py_None) || !(isTableObject(a) || a == Py_None))
        Py_RETURN_NOTIMPLEMENTED;
    RecursionGuard guard(" in comparison");
    if (!guard.entered)
        return nullptr;
    int c;
    if (op == Py_EQ || op == Py_NE) {
        const int equal = isTableObject(a) && isTableObject(b) ? wrapperEqual(a, b) : a == b;
        if (equal < 0)
            return nullptr;
        c = equal ? 0 : 1;
    } else {
        c = wrapperCompare(a, b);
        if (c == -1 && PyErr_Occurred())
            return nullptr;
    }
    Py_RETURN_RICHCOMPARE(c, 0, op);
}
#endif
