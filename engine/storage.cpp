// storage.cpp: allocation and sizing of group arrays, the free-group list,
// clearing and releasing cells, the all-cells walker, and the invariant
// checker.
//
// A fresh array has every group on the free-group list, head 0, `next`
// running 0, 1, ..., groupCount - 1 and back.  takeFreeGroup moves the head
// to the previous group, so a fresh table hands out groups 0, n-1, n-2, ...
#include <cstring>
#include <limits>
#include <type_traits>

#include "table.h"

// ---- the allocation pair ---------------------------------------------------

static long liveAllocations = 0;
static long failCountdown = 0;

void *ztAlloc(size_t bytes) {
    if (failCountdown > 0 && --failCountdown == 0)
        return nullptr;
    void *p = PyMem_Malloc(bytes == 0 ? 1 : bytes);
    if (p)
        ++liveAllocations;
    return p;
}

void *ztRealloc(void *p, size_t bytes) {
    if (failCountdown > 0 && --failCountdown == 0)
        return nullptr;
    return PyMem_Realloc(p, bytes == 0 ? 1 : bytes);
}

void ztFree(void *p) {
    if (!p)
        return;
    --liveAllocations;
    PyMem_Free(p);
}

long ztAllocLive() {
    return liveAllocations;
}
long ztAllocFailAfter(long n) {
    const long left = failCountdown;
    failCountdown = n > 0 ? n : 0;
    return left;
}

// ---- hashing and equality helpers ------------------------------------------

int32_t objectHash(PyObject *o) {
    // An exact small integer's hash is known without a call (pyhost.h).
    long n;
    HostHash h;
    if (hostExactInt(o, &n) && hostIntHash(n, &h))
        return foldHash(h);
    // Only an exact string: a subclass may define its own __hash__, which the
    // cached string hash would bypass.
    if (hostExactStr(o)) {
        const HostHash cached = hostStrCachedHash(o);
        if (cached != -1)
            return foldHash(cached);
    }
    h = PyObject_Hash(o);
    if (h == -1)
        return -1;
    return foldHash(h);
}

bool fatalCompareError() {
    return PyErr_ExceptionMatches(PyExc_RuntimeError) ||
           PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception);
}

int interpreterEqual(PyObject *a, PyObject *b) {
    // Both sides stay alive across the call, whatever it does to tables.
    Py_INCREF(a);
    Py_INCREF(b);
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    Py_DECREF(a);
    Py_DECREF(b);
    if (r < 0) {
        if (fatalCompareError())
            return -1;
        PyErr_Clear();
        return 0;
    }
    return r;
}

int tableChangedError() {
    PyErr_SetString(PyExc_RuntimeError, "table changed during operation");
    return -1;
}

// ---- group access -----------------------------------------------------------

CellRef tableCell(const Table *t, int32_t g, int32_t j) {
    if (t->flag == SET_FLAG) {
        SetCell c = reinterpret_cast<SetGroup *>(groupAt(t, g))->cell(j);
        return CellRef{&c.hash, &c.key, &c.key};
    }
    PairCell c = reinterpret_cast<PairGroup *>(groupAt(t, g))->cell(j);
    return CellRef{&c.hash, &c.key, &c.value};
}

static void emptyCells(const Table *t, int32_t g) {
    for (int j = 0; j < GROUP_SIZE; ++j) {
        CellRef c = tableCell(t, g, j);
        *c.hash = -1;
        *c.key = nullptr;
        *c.value = nullptr;
    }
}

// ---- sizing and allocation -------------------------------------------------

int32_t tableSizeFor(int32_t expected) {
    int64_t limit = expected / 4 + 1;
    int64_t size = 1;
    while (size < limit)
        size = 2 * size + 1;
    return static_cast<int32_t>(size);
}

int allocGroups(Table *t, int32_t expected) {
    if (t->flag != SET_FLAG && t->flag != DICT_FLAG && t->flag != GRAPH_FLAG) {
        PyErr_SetString(PyExc_SystemError, "invalid internal table behavior flag");
        return 0;
    }
    int32_t size = tableSizeFor(expected);
    int32_t count = 2 * size;
    size_t bytes = groupBytes(t->flag);
    if (static_cast<size_t>(count) > std::numeric_limits<size_t>::max() / bytes) {
        PyErr_NoMemory();
        return 0;
    }
    void *groups = ztAlloc(static_cast<size_t>(count) * bytes);
    if (!groups) {
        PyErr_NoMemory();
        return 0;
    }
    t->groups = groups;
    t->size = size;
    t->groupCount = count;
    t->entries = 0;
    t->freeGroup = -1;
    t->changes++;
    for (int32_t g = 0; g < count; ++g)
        groupState(t, g) = UNUSED;
    for (int32_t g = count - 1; g >= 0; --g)
        putFreeGroup(t, g);
    return 1;
}

int initTable(Table *t, int32_t flag, int32_t expected) {
    t->flag = flag;
    t->dirty = 0;
    t->changes = 0;
    t->index = nullptr;
    t->indexRetryAt = 0;
    return allocGroups(t, expected);
}

namespace {

// Empties every used cell of a detached array of shape C, releasing its
// references.
template <class C>
void releaseCells(Table *view) {
    forEachUsedCell<C>(view, [](C c, int32_t, int) {
        PyObject *k = c.key;
        PyObject *v = std::is_same<C, SetCell>::value ? nullptr : *refOfValue(c);
        c.hash = -1;
        c.key = nullptr;
        if (v)
            *refOfValue(c) = nullptr;
        Py_DECREF(k);
        Py_XDECREF(v);
        return 1;
    });
}

}  // namespace

void releaseGroups(void *groups, int32_t flag, int32_t count) {
    Table view{};
    view.flag = flag;
    view.groups = groups;
    view.groupCount = count;
    if (flag == SET_FLAG)
        releaseCells<SetCell>(&view);
    else
        releaseCells<PairCell>(&view);
}

void freeGroups(void *groups, int32_t flag, int32_t count) {
    releaseGroups(groups, flag, count);
    ztFree(groups);
}

void *detachGroups(Table *t) {
    void *groups = t->groups;
    indexDrop(t);
    t->indexRetryAt = 0;
    t->groups = nullptr;
    t->groupCount = 0;
    t->size = 0;
    t->entries = 0;
    t->freeGroup = -1;
    t->changes++;
    return groups;
}

void discardTable(Table *t) {
    const int32_t count = t->groupCount;
    if (!t->groups)
        return;
    void *groups = detachGroups(t);
    freeGroups(groups, t->flag, count);
}

// The last used cell of chain `root` in chain order; a null hash when the
// chain has none or no chain stands there.
static CellRef lastUsedCell(const Table *t, int32_t root) {
    CellRef last{nullptr, nullptr, nullptr};
    if (groupState(t, root) != ROOT)
        return last;
    int32_t g = root;
    do {
        for (int j = 0; j < GROUP_SIZE; ++j) {
            CellRef c = tableCell(t, g, j);
            if (*c.hash != -1)
                last = c;
        }
        g = groupLink(t, g);
    } while (g != root);
    return last;
}

// Without memory for a detached copy: take the cells out one at a time, each
// the last used cell of its chain, so the table is consistent whenever a
// release runs a finaliser.  The table is read afresh after every release,
// since the finaliser may have changed it in any way, replaced its array
// included.
static void clearInPlace(Table *t) {
    for (int32_t r = 0; r < t->size;) {
        CellRef c = lastUsedCell(t, r);
        if (!c.hash) {
            ++r;
            continue;
        }
        PyObject *k = *c.key;
        PyObject *v = t->flag == SET_FLAG ? nullptr : *c.value;
        indexDrop(t);  // a finaliser may have given the table a new one
        *c.hash = -1;
        *c.key = nullptr;
        *c.value = nullptr;
        t->entries--;
        t->changes++;
        Py_DECREF(k);
        Py_XDECREF(v);
    }
}

// True when releasing every cell's references cannot run Python code.
template <class C>
static bool releasesRunNoCode(const Table *t) {
    return forEachUsedCell<C>(t, [](C c, int32_t, int) {
        return releaseRunsNoCode(c.key) && releaseRunsNoCode(*refOfValue(c)) ? 1 : 0;
    }) == 1;
}

int clearTable(Table *t) {
    indexDrop(t);
    t->changes++;
    if (t->entries == 0)
        return 1;
    if (t->flag == SET_FLAG ? releasesRunNoCode<SetCell>(t) : releasesRunNoCode<PairCell>(t)) {
        // No finaliser can look at the table: release in place.
        releaseGroups(t->groups, t->flag, t->groupCount);
        t->entries = 0;
        return 1;
    }
    // Detach the references first: a finaliser run by a release may look at
    // this table, and must find it already empty.
    int32_t count = t->groupCount;
    size_t bytes = static_cast<size_t>(count) * groupBytes(t->flag);
    void *copy = ztAlloc(bytes);
    if (copy) {
        memcpy(copy, t->groups, bytes);
        for (int32_t g = 0; g < count; ++g) {
            int32_t s = groupState(t, g);
            if (s == ROOT || s == OVERFLOW)
                emptyCells(t, g);
        }
        t->entries = 0;
        t->changes++;
        freeGroups(copy, t->flag, count);
        return 1;
    }
    // No memory for the detached copy: release in place, cell by cell.
    clearInPlace(t);
    return 1;
}

// ---- the free-group list ---------------------------------------------------

void putFreeGroup(Table *t, int32_t g) {
    if (groupState(t, g) != UNUSED) {
        int32_t p = g;
        while (groupLink(t, p) != g)
            p = groupLink(t, p);
        groupLink(t, p) = groupLink(t, g);
        groupLink(t, g) = g;
    }
    groupState(t, g) = FREE;
    if (t->freeGroup == -1) {
        groupPrev(t, g) = g;
        groupNext(t, g) = g;
    } else {
        int32_t h = t->freeGroup;
        int32_t last = groupPrev(t, h);
        groupNext(t, g) = h;
        groupPrev(t, g) = last;
        groupNext(t, last) = g;
        groupPrev(t, h) = g;
    }
    t->freeGroup = g;
    t->changes++;
}

void takeFreeGroup(Table *t, int32_t g) {
    int32_t prev = groupPrev(t, g);
    if (prev == g) {
        t->freeGroup = -1;
    } else {
        int32_t next = groupNext(t, g);
        groupNext(t, prev) = next;
        groupPrev(t, next) = prev;
        if (t->freeGroup == g)
            t->freeGroup = prev;
    }
    groupState(t, g) = UNUSED;
    emptyCells(t, g);
    t->changes++;
}

// ---- the all-cells walker ----------------------------------------------------

int walkerInit(Walker *w, Table *t) {
    w->table = t;
    w->group = -1;
    w->cell = -1;
    w->root = -1;
    w->valid = 1;
    w->valid = walkerNext(w);
    return w->valid;
}

int walkerNext(Walker *w) {
    const Table *t = w->table;
    w->changes = t->changes;
    if (w->valid == 0 || w->group >= t->groupCount) {
        w->valid = 0;
        return 0;
    }
    if (w->group == -1) {
        w->group = 0;
        w->cell = -1;
    }
    while (w->group < t->groupCount) {
        int32_t s = groupState(t, w->group);
        if (s == ROOT || s == OVERFLOW) {
            for (int j = w->cell + 1; j < GROUP_SIZE; ++j) {
                CellRef c = tableCell(t, w->group, j);
                if (*c.hash != -1) {
                    w->cell = j;
                    w->hash = *c.hash;
                    w->key = *c.key;
                    w->value = *c.value;
                    w->valid = 1;
                    return 1;
                }
            }
        }
        w->group++;
        w->cell = -1;
    }
    w->valid = 0;
    return 0;
}

int walkerNextChecked(Walker *w) {
    if (w->valid != 1)
        return w->valid;
    if (w->table->changes != w->changes) {
        tableChangedError();
        return w->valid = -1;
    }
    return walkerNext(w);
}

// ---- invariant checker -----------------------------------------------------

int tableCheck(const Table *t, const char **why) {
    auto fail = [why](const char *m) {
        if (why)
            *why = m;
        return 0;
    };
    if (t->flag != SET_FLAG && t->flag != DICT_FLAG && t->flag != GRAPH_FLAG)
        return fail("bad flag");
    if (t->groupCount != 2 * t->size || ((t->size + 1) & t->size) != 0)
        return fail("bad size or group count");
    int32_t n = t->groupCount;
    // The free-group list: a doubly linked circle of exactly the FREE groups.
    int32_t freeCount = 0;
    for (int32_t g = 0; g < n; ++g)
        if (groupState(t, g) == FREE)
            ++freeCount;
    if (t->freeGroup == -1) {
        if (freeCount != 0)
            return fail("free groups but no list head");
    } else {
        int32_t g = t->freeGroup, seen = 0;
        do {
            if (g < 0 || g >= n || groupState(t, g) != FREE)
                return fail("free list reaches a group that is not FREE");
            int32_t nx = groupNext(t, g);
            if (nx < 0 || nx >= n || groupPrev(t, nx) != g)
                return fail("free list not doubly linked");
            g = nx;
            if (++seen > n)
                return fail("free list does not close");
        } while (g != t->freeGroup);
        if (seen != freeCount)
            return fail("free list misses FREE groups");
    }
    // Chains: every ROOT at its own position, a circle of OVERFLOW groups.
    int32_t used = 0, inChains = 0;
    for (int32_t g = 0; g < n; ++g) {
        int32_t s = groupState(t, g);
        if (s == UNUSED)
            return fail("UNUSED group between operations");
        if (s != ROOT)
            continue;
        if (g >= t->size)
            return fail("ROOT group beyond the root positions");
        int32_t cur = g, steps = 0;
        bool seenEmpty = false;
        do {
            if (cur != g && groupState(t, cur) != OVERFLOW)
                return fail("chain reaches a group that is not OVERFLOW");
            ++inChains;
            for (int j = 0; j < GROUP_SIZE; ++j) {
                CellRef c = tableCell(t, cur, j);
                if (*c.hash == -1) {
                    if (*c.key || (t->flag != SET_FLAG && *c.value))
                        return fail("empty cell holds a reference");
                    seenEmpty = true;
                    continue;
                }
                if (seenEmpty)
                    return fail("used cell after an empty one");
                if (!*c.key || (t->flag != SET_FLAG && !*c.value))
                    return fail("used cell without key or value");
                if (static_cast<int32_t>(static_cast<uint32_t>(*c.hash) %
                                         static_cast<uint32_t>(t->size)) != g)
                    return fail("cell in the wrong chain");
                int32_t h = objectHash(*c.key);
                if (h == -1) {
                    PyErr_Clear();
                } else if (h != *c.hash) {
                    return fail("stored hash differs from the key's");
                }
                ++used;
            }
            cur = groupLink(t, cur);
            if (cur < 0 || cur >= n || ++steps > n)
                return fail("chain does not close");
        } while (cur != g);
    }
    if (inChains + freeCount != n)
        return fail("a chain group is in no chain, or in two");
    if (used != t->entries)
        return fail("entries differs from the used cells");
    return indexCheck(t, why);
}
