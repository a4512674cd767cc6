// match.cpp: tableMatch, the engine's one search-and-insert routine, and what
// is built directly on it: TableGet1, the key walker, tableAugment, and
// growth (resizeTable, reinsertGroup).
//
// A search hashes the key, goes to the chain of its root position and tests
// the cells in chain order; it does not stop at empty cells unless it is
// inserting.  Because a chain keeps its used cells before its empty ones, an
// insert that reaches an empty cell has seen every used cell after its
// starting point, and the item goes into the first empty cell.  An insert
// whose root position holds another chain's OVERFLOW group first moves that
// group's contents to a free group; one that finds no free group grows the
// table (2 * size + 1 root positions) and searches again.
//
// The cell test is the same code for every table kind; the group shape is a
// template parameter chosen once per call from the table's flag.
#include "table.h"

namespace {

enum CellResult { NEXT, FOUND, ABNORMAL, FAILED };

template <class C>
inline PyObject *&valueOf(C &c);
template <>
inline PyObject *&valueOf<SetCell>(SetCell &c) {
    return c.key;
}
template <>
inline PyObject *&valueOf<PairCell>(PairCell &c) {
    return c.value;
}

template <class C>
inline CellRef refOf(C &c) {
    return CellRef{&c.hash, &c.key, &valueOf(c)};
}

template <class C>
inline GroupOf<C> &group(Table *t, int32_t g) {
    return static_cast<GroupOf<C> *>(t->groups)[g];
}

// One search of one table; `pending` collects the references that a dict
// replacement gives up, released by the caller once the table is consistent.
struct Search {
    Table *t;
    PyObject *key;
    PyObject *value;
    int insert;
    int32_t hash;
    // Placement of an item known to be absent (resizing): it takes the
    // first empty cell, and no comparison runs, so no Python code can see
    // or change the half-built array.
    bool placeOnly = false;
    PyObject *pendingKey = nullptr;
    PyObject *pendingValue = nullptr;
};

// Compares through the interpreter and reports a change of the table made
// by the comparison's Python code as FAILED with RuntimeError set.
// 1 equal, 0 unequal, -1 failed.
inline int equalInTable(Table *t, PyObject *a, PyObject *b) {
    uint32_t before = t->changes;
    int eq = engineEqual(a, b);
    if (eq < 0)
        return -1;
    if (t->changes != before)
        return tableChangedError();
    return eq;
}

// Stores the searched key and value in a pair cell, with new references.
// What the cell held before is the caller's to release.
template <class C>
void fillPair(Search &s, C &c) {
    Py_INCREF(s.key);
    Py_INCREF(s.value);
    c.hash = s.hash;
    c.key = s.key;
    valueOf(c) = s.value;
    s.t->changes++;
}

template <class C>
CellResult cellTest(Search &s, C &c, int *isNew) {
    Table *t = s.t;
    const int32_t h = s.hash;
    const bool used = c.hash != -1;
    if (used && h == -1)
        return FOUND;  // a null-key scan matches any used cell
    if (used && s.placeOnly)
        return NEXT;  // an item known to be absent goes to the first empty cell
    // Keys are compared only for used cells of equal hash and a real key.
    auto keysEqual = [&]() -> int {
        if (!used || c.hash != h || !s.key)
            return 0;
        return equalInTable(t, s.key, c.key);
    };
    switch (t->flag) {
        case SET_FLAG: {
            if (!used) {
                if (!s.insert || h == -1)
                    return NEXT;
                Py_INCREF(s.key);
                c.hash = h;
                c.key = s.key;
                *isNew = 1;
                t->changes++;
                return FOUND;
            }
            int eq = keysEqual();
            return eq < 0 ? FAILED : eq ? FOUND : NEXT;
        }
        case DICT_FLAG: {
            int eq = keysEqual();
            if (eq < 0)
                return FAILED;
            if (s.insert && (!used || eq)) {
                if (!s.key || !s.value)
                    return ABNORMAL;
                if (used) {
                    int same = equalInTable(t, valueOf(c), s.value);
                    if (same < 0)
                        return FAILED;
                    if (!same)
                        t->dirty = 1;
                    s.pendingKey = c.key;
                    s.pendingValue = valueOf(c);
                } else {
                    *isNew = 1;
                }
                fillPair(s, c);
                return FOUND;
            }
            if (!s.insert && eq) {
                if (!s.value)
                    return FOUND;
                int same = equalInTable(t, valueOf(c), s.value);
                return same < 0 ? FAILED : same ? FOUND : NEXT;
            }
            return NEXT;
        }
        case GRAPH_FLAG: {
            if (!used) {
                if (!s.insert)
                    return NEXT;
                if (h == -1 || !s.key || !s.value)
                    return ABNORMAL;
                fillPair(s, c);
                *isNew = 1;
                return FOUND;
            }
            int eq = keysEqual();
            if (eq <= 0)
                return eq < 0 ? FAILED : NEXT;
            if (!s.value)
                return FOUND;
            int same = equalInTable(t, valueOf(c), s.value);
            return same < 0 ? FAILED : same ? FOUND : NEXT;
        }
        default:
            return ABNORMAL;
    }
}

// The groupmatch step: cells cell+1 .. 3 of group g.  Returns 1 found (the
// cell index in *j), 0 none, -1 failed with an exception set.
template <class C>
int groupMatch(Search &s, int32_t g, int32_t cell, MatchOut *out, int *j) {
    for (int k = cell + 1; k < GROUP_SIZE; ++k) {
        C &c = group<C>(s.t, g).cells[k];
        out->cell = refOf(c);
        out->isNew = 0;
        CellResult r = cellTest(s, c, &out->isNew);
        if (r == NEXT)
            continue;
        if (r == FAILED)
            return -1;
        if (r == ABNORMAL) {
            PyErr_SetString(PyExc_SystemError, "groupmatch abnormal return");
            return -1;
        }
        *j = k;
        return 1;
    }
    return 0;
}

// Grows the table for the next search: 2 * size + 1 root positions.
int grow(Table *t) {
    if (t->size >= MAX_TABLE_SIZE) {
        PyErr_NoMemory();
        return -1;
    }
    int64_t expected = 4 * static_cast<int64_t>(t->size) + 1;
    if (expected > INT32_MAX)
        expected = INT32_MAX;
    return resizeTable(t, static_cast<int32_t>(expected)) ? 0 : -1;
}

// Moves the OVERFLOW group standing at root position r to free group F.
template <class C>
void moveOccupant(Table *t, int32_t r) {
    int32_t f = t->freeGroup;
    takeFreeGroup(t, f);
    int32_t p = r;
    while (group<C>(t, p).link != r)
        p = group<C>(t, p).link;
    GroupOf<C> &R = group<C>(t, r);
    GroupOf<C> &F = group<C>(t, f);
    F.link = R.link;
    for (int j = 0; j < GROUP_SIZE; ++j) {
        F.cells[j] = R.cells[j];
        R.cells[j].hash = -1;
        R.cells[j].key = nullptr;
        valueOf(R.cells[j]) = nullptr;
    }
    F.state = OVERFLOW;
    // p may be r itself only for a chain of one group, which an OVERFLOW
    // group never is (its chain starts at another ROOT).
    group<C>(t, p).link = f;
    t->changes++;
}

template <class C>
int matchIn(Search &s, Position from, MatchOut *out) {
    Table *t = s.t;
    for (;;) {
        int32_t root, g, cell;
        if (from.root >= 0) {
            root = from.root;
            g = from.group;
            cell = from.cell;
            if (root >= t->size || g >= t->groupCount || cell >= GROUP_SIZE)
                return tableChangedError();
        } else {
            root = static_cast<int32_t>(static_cast<uint32_t>(s.hash) %
                                        static_cast<uint32_t>(t->size));
            g = root;
            cell = -1;
            int32_t state = group<C>(t, root).state;
            if (state != ROOT) {
                if (!s.insert)
                    return 0;
                if (state == OVERFLOW) {
                    if (t->freeGroup == -1) {
                        if (grow(t) < 0)
                            return -1;
                        continue;
                    }
                    moveOccupant<C>(t, root);
                } else if (state == FREE) {
                    takeFreeGroup(t, root);
                } else {
                    PyErr_SetString(PyExc_SystemError, "bad rootgroup state in tablematch");
                    return -1;
                }
                group<C>(t, root).state = ROOT;
                group<C>(t, root).link = root;
                t->changes++;
            }
        }
        if (g < 0) {
            g = root;
            cell = -1;
        }
        out->pos.root = root;
        for (;;) {
            out->pos.group = g;
            int j;
            int r = groupMatch<C>(s, g, cell, out, &j);
            if (r < 0)
                return -1;
            if (r > 0) {
                out->pos.cell = j;
                if (out->isNew)
                    t->entries++;
                return 1;
            }
            int32_t next = group<C>(t, g).link;
            if (next == root)
                break;
            g = next;
            cell = -1;
        }
        // The chain is exhausted.
        if (!s.insert)
            return 0;
        if (t->freeGroup == -1) {
            if (grow(t) < 0)
                return -1;
            from = FRESH_SEARCH;
            continue;
        }
        int32_t f = t->freeGroup;
        takeFreeGroup(t, f);
        group<C>(t, f).state = OVERFLOW;
        group<C>(t, f).link = root;
        group<C>(t, g).link = f;
        t->changes++;
        int j;
        int r = groupMatch<C>(s, f, -1, out, &j);
        if (r < 0)
            return -1;
        out->pos.group = f;
        if (r == 0) {  // a fresh group always has an empty cell 0
            PyErr_SetString(PyExc_SystemError, "groupmatch abnormal return");
            return -1;
        }
        out->pos.cell = j;
        if (out->isNew)
            t->entries++;
        return 1;
    }
}

}  // namespace

int tableMatch(Table *t, PyObject *key, PyObject *value, int insert, Position from, int32_t hash,
               MatchOut *out) {
    if (!key && (from.root < 0 || insert)) {
        PyErr_SetString(PyExc_SystemError, "bug in ztrel implementation (tableMatch)");
        return -1;
    }
    if (hash == -1 && key) {
        uint32_t before = t->changes;
        hash = objectHash(key);
        if (hash == -1)
            return -1;
        if (from.root >= 0 && t->changes != before)
            return tableChangedError();
    }
    out->hash = hash;
    Search s{t, key, value, insert, hash};
    // The references being searched for stay alive whatever Python code runs.
    Py_XINCREF(key);
    Py_XINCREF(value);
    int r = t->flag == SET_FLAG ? matchIn<SetCell>(s, from, out) : matchIn<PairCell>(s, from, out);
    if (s.pendingKey) {
        // A dict replacement: release what the cell gave up only now, and
        // drop the cell reference if a finaliser changed the table.
        uint32_t placed = t->changes;
        releaseRemoved(s.pendingKey);
        releaseRemoved(s.pendingValue);
        if (t->changes != placed)
            out->cell = CellRef{nullptr, nullptr, nullptr};
    }
    Py_XDECREF(key);
    Py_XDECREF(value);
    return r;
}

void setKeyError(PyObject *key) {
    PyObject *args = PyTuple_Pack(1, key);
    if (!args)
        return;
    PyErr_SetObject(PyExc_KeyError, args);
    Py_DECREF(args);
}

int TableGet1(Table *t, PyObject *key, PyObject *value, int32_t hash, int force, PyObject **outKey,
              PyObject **outValue) {
    if (!key) {
        PyErr_SetString(PyExc_SystemError, "TableGet1 called with NULL??");
        return -1;
    }
    MatchOut m{};
    int r = tableMatch(t, key, value, force, FRESH_SEARCH, hash, &m);
    if (r < 0)
        return -1;
    if (r == 0) {
        setKeyError(key);
        return -1;
    }
    // A null cell: a finaliser changed the table after a dict replacement,
    // whose cell held exactly the key and value given.
    PyObject *k = m.cell.key ? *m.cell.key : key;
    PyObject *v = m.cell.key ? *m.cell.value : (t->flag == SET_FLAG ? key : value);
    if (outKey)
        *outKey = k;
    if (outValue)
        *outValue = v;
    return 0;
}

// ---- the key walker ----------------------------------------------------------

int keyWalkerInit(Walker *w, Table *t, PyObject *key, int32_t hash) {
    w->table = t;
    w->root = w->group = w->cell = -1;
    w->key = key;
    w->hash = hash;
    w->value = nullptr;
    w->valid = 1;
    w->valid = keyWalkerNext(w);
    return w->valid;
}

int keyWalkerNext(Walker *w) {
    if (w->valid != 1)
        return w->valid;
    Table *t = w->table;
    // A position is only good in the table state it was taken in.
    if (w->root >= 0 && t->changes != w->changes) {
        tableChangedError();
        return w->valid = -1;
    }
    MatchOut m{};
    m.pos.cell = w->cell;
    int r = tableMatch(t, w->key, nullptr, 0, Position{w->root, w->group, w->cell}, w->hash, &m);
    w->hash = m.hash;
    if (r == 1) {
        w->root = m.pos.root;
        w->group = m.pos.group;
        w->cell = m.pos.cell;
        w->value = *m.cell.value;
        w->changes = t->changes;
    }
    w->valid = r;
    return r;
}

// ---- union of one table into another -----------------------------------------

int tableAugment(Table *target, Table *source) {
    // Every item of a table is already in it: nothing to put (and a dict's
    // puts of its own items would only replace each cell by itself).
    if (target == source)
        return 0;
    Walker w;
    walkerInit(&w, source);
    while (w.valid == 1) {
        // Hold the item: the put may run Python code that changes source.
        Ref key = Ref::borrow(w.key), value = Ref::borrow(w.value);
        if (TableGet1(target, key.get(), value.get(), w.hash, 1, nullptr, nullptr) != 0)
            return -1;
        walkerNextChecked(&w);
    }
    return w.valid;
}

// ---- growth and shrinking -------------------------------------------------------

// Puts the items of one group of the old array into the table's new array.
static int reinsertGroup(unsigned char *oldGroup, int32_t flag, Table *t) {
    for (int j = 0; j < GROUP_SIZE; ++j) {
        Table view{};
        view.flag = flag;
        view.groups = oldGroup;
        CellRef c = tableCell(&view, 0, j);
        if (*c.hash == -1)
            continue;
        // The old array held each item once, so the new one needs no
        // comparison to place it.
        Search place{t, *c.key, *c.value, 1, *c.hash};
        place.placeOnly = true;
        MatchOut m{};
        int r = flag == SET_FLAG ? matchIn<SetCell>(place, FRESH_SEARCH, &m)
                                 : matchIn<PairCell>(place, FRESH_SEARCH, &m);
        if (r != 1) {
            if (!PyErr_Occurred() || !fatalCompareError())
                PyErr_SetString(PyExc_SystemError, "unable to resize table");
            return 0;
        }
    }
    return 1;
}

int resizeTable(Table *t, int32_t expected) {
    void *oldGroups = t->groups;
    const int32_t oldCount = t->groupCount, oldSize = t->size, oldFree = t->freeGroup;
    const int32_t oldEntries = t->entries, flag = t->flag, dirty = t->dirty;
    if (!allocGroups(t, expected))
        return 0;
    const size_t bytes = groupBytes(flag);
    unsigned char *old = static_cast<unsigned char *>(oldGroups);
    int ok = 1;
    for (int32_t g = 0; g < oldCount && ok; ++g) {
        int32_t state = reinterpret_cast<SetGroup *>(old + g * bytes)->state;
        if (state == ROOT || state == OVERFLOW)
            ok = reinsertGroup(old + g * bytes, flag, t);
    }
    if (!ok) {
        // Put the old array back: it still holds every item.  The array
        // released is whatever the table holds now.
        void *newGroups = t->groups;
        int32_t newCount = t->groupCount;
        t->groups = oldGroups;
        t->groupCount = oldCount;
        t->size = oldSize;
        t->freeGroup = oldFree;
        t->entries = oldEntries;
        t->dirty = dirty;
        t->changes++;
        PyObject *type, *val, *tb;
        PyErr_Fetch(&type, &val, &tb);
        freeGroups(newGroups, flag, newCount);
        PyErr_Restore(type, val, tb);
        return 0;
    }
    // The mark is restored before the old references go: a finaliser run by
    // their release may set it, and that must stand.
    t->dirty = dirty;
    freeGroups(oldGroups, flag, oldCount);
    return 1;
}
