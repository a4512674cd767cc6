// pairindex.cpp: the pair index of a graph (design and invariants in
// table.h, "The pair index").
//
// One ztAlloc block holds the header, `fill` (one group number per root
// position) and the slots.  A slot is 0 (empty), 1 (tombstone) or a cell
// number + 2.  Slot counts are powers of two; a build sizes the slots for at
// least twice the pairs, and an insert that would fill more than two thirds
// of them builds the index again, larger.
#include "table.h"

struct PairIndex {
    uint32_t mask;    // slot count - 1
    uint32_t used;    // slots naming a cell
    uint32_t filled;  // used + tombstones
    int32_t *fill;    // per root position
    uint32_t *slots;
};

namespace {

constexpr uint32_t EMPTY = 0, TOMBSTONE = 1;

// No slot stands more than MAX_PROBE slots past the start of its probe
// sequence.  Pairs whose hashes collide all start at the same slot; without
// a bound their probes, and the renumbering of every cell a deletion moves,
// would grow with their number.  An insert that finds no free slot within
// the bound gives the index up (the table walks its chains, as without one),
// and a search stops at the bound, since no slot of its pair stands farther.

inline uint32_t slotMix(int32_t keyHash, int32_t valueHash) {
    uint64_t x = static_cast<uint64_t>(static_cast<uint32_t>(keyHash)) << 32 |
                 static_cast<uint32_t>(valueHash);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

inline PairCell cellNumbered(const Table *t, uint32_t n) {
    return groupOf<PairCell>(t, static_cast<int32_t>(n / GROUP_SIZE)).cell(n % GROUP_SIZE);
}

inline int32_t cellNumber(int32_t g, int32_t j) {
    return g * GROUP_SIZE + j;
}

// The hash of an indexable value: computing it runs no Python code and
// cannot fail; -1 if it did anyway (the exception is cleared).
int32_t valueHashOf(PyObject *value) {
    int32_t h = objectHash(value);
    if (h == -1)
        PyErr_Clear();
    return h;
}

// Puts cell number n in the first free slot of its probe sequence; false
// when none is within MAX_PROBE (nothing is changed then).
bool addSlot(PairIndex *x, int32_t keyHash, int32_t valueHash, int32_t n) {
    uint32_t i = slotMix(keyHash, valueHash) & x->mask;
    for (uint32_t steps = 0; x->slots[i] > TOMBSTONE; ++steps, i = (i + 1) & x->mask)
        if (steps == MAX_PROBE)
            return false;
    if (x->slots[i] == EMPTY)
        x->filled++;
    x->slots[i] = static_cast<uint32_t>(n) + 2;
    x->used++;
    return true;
}

// The slot naming cell number n, or -1.
int64_t slotOf(const PairIndex *x, int32_t keyHash, int32_t valueHash, int32_t n) {
    const uint32_t want = static_cast<uint32_t>(n) + 2;
    uint32_t i = slotMix(keyHash, valueHash) & x->mask;
    for (uint32_t steps = 0; steps <= MAX_PROBE && steps <= x->mask;
         ++steps, i = (i + 1) & x->mask) {
        if (x->slots[i] == want)
            return i;
        if (x->slots[i] == EMPTY)
            return -1;
    }
    return -1;
}

// The group of chain root holding its first empty cell, or its last group.
int32_t firstEmptyGroup(const Table *t, int32_t root) {
    int32_t g = root;
    for (;;) {
        if (groupOf<PairCell>(t, g).cells.hash[GROUP_SIZE - 1] == -1)
            return g;
        int32_t next = groupOf<PairCell>(t, g).link;
        if (next == root)
            return g;
        g = next;
    }
}

// A fresh index of every cell of t with room for `pairs` pairs, or null.
PairIndex *buildIndex(const Table *t, uint32_t pairs) {
    uint32_t slots = 16;
    while (slots < 2 * pairs && slots < (1u << 31))
        slots *= 2;
    const size_t bytes = sizeof(PairIndex) + static_cast<size_t>(t->size) * sizeof(int32_t) +
                         static_cast<size_t>(slots) * sizeof(uint32_t);
    void *block = ztAlloc(bytes);
    if (!block)
        return nullptr;
    PairIndex *x = static_cast<PairIndex *>(block);
    x->mask = slots - 1;
    x->used = x->filled = 0;
    x->fill = reinterpret_cast<int32_t *>(x + 1);
    x->slots = reinterpret_cast<uint32_t *>(x->fill + t->size);
    for (uint32_t i = 0; i < slots; ++i)
        x->slots[i] = EMPTY;
    for (int32_t r = 0; r < t->size; ++r) {
        x->fill[r] = -1;
        if (groupOf<PairCell>(t, r).state != ROOT)
            continue;
        x->fill[r] = firstEmptyGroup(t, r);
        int32_t g = r;
        do {
            for (int j = 0; j < GROUP_SIZE; ++j) {
                PairCell c = groupOf<PairCell>(t, g).cell(j);
                if (c.hash == -1)
                    continue;
                int32_t vh = valueHashOf(c.value);
                if (vh == -1) {
                    ztFree(block);
                    return nullptr;
                }
                if (!addSlot(x, c.hash, vh, cellNumber(g, j))) {
                    ztFree(block);
                    return nullptr;
                }
            }
            g = groupOf<PairCell>(t, g).link;
        } while (g != r);
    }
    return x;
}

bool mayIndex(const Table *t) {
    return t->flag == GRAPH_FLAG && t->unsafeCells == 0 && t->groupCount <= MAX_INDEXED_GROUPS;
}

}  // namespace

bool indexableObject(PyObject *o, int depth) {
    PyTypeObject *type = Py_TYPE(o);
    if (hostIndexableScalarType(type) || o == Py_None)
        return true;
    if (type != &PyTuple_Type || depth >= INDEX_TUPLE_DEPTH)
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
        if (!indexableObject(PyTuple_GET_ITEM(o, i), depth + 1))
            return false;
    return true;
}

void indexDrop(Table *t) {
    PairIndex *x = t->index;
    t->index = nullptr;
    ztFree(x);
}

void indexRebuild(Table *t, bool want) {
    want = want || t->index;
    indexDrop(t);
    if (want && mayIndex(t))
        t->index = buildIndex(t, static_cast<uint32_t>(t->entries));
}

int indexFind(Table *t, PyObject *key, PyObject *value, int32_t keyHash, int32_t *valueHash,
              int32_t *cellNo) {
    const PairIndex *x = t->index;
    if (!x || !indexableObject(key) || !indexableObject(value))
        return -2;
    int32_t vh = valueHashOf(value);
    if (vh == -1)
        return -2;
    *valueHash = vh;
    uint32_t i = slotMix(keyHash, vh) & x->mask;
    uint32_t steps = 0;
    for (uint32_t s; steps <= MAX_PROBE && (s = x->slots[i]) != EMPTY;
         ++steps, i = (i + 1) & x->mask) {
        if (s == TOMBSTONE)
            continue;
        PairCell c = cellNumbered(t, s - 2);
        if (c.hash != keyHash)
            continue;
        // Indexable objects compare without Python code.
        int eq = tableEqual(t, key, c.key);
        if (eq > 0)
            eq = tableEqual(t, value, c.value);
        if (eq < 0)
            return -1;
        if (eq) {
            *cellNo = static_cast<int32_t>(s - 2);
            return 1;
        }
        if (t->index != x)
            return -2;  // a warning's code replaced the index: walk the chain
    }
    return 0;
}

int32_t indexFill(const Table *t, int32_t root) {
    return t->index->fill[root];
}

void indexNoteNew(Table *t, int32_t root, int32_t g, int32_t j, int32_t valueHash,
                  bool walkedLong) {
    PairCell c = groupOf<PairCell>(t, g).cell(j);
    if (!indexableObject(c.key) || !indexableObject(c.value)) {
        t->unsafeCells++;
        indexDrop(t);
        return;
    }
    PairIndex *x = t->index;
    if (!x) {
        // A build that failed (colliding hashes, no memory) is tried again
        // only once the table has doubled, so a table that cannot keep an
        // index does not pay for a build on every long walk.
        if (walkedLong && t->entries >= t->indexRetryAt) {
            indexRebuild(t, true);
            if (!t->index && mayIndex(t))  // a build was tried, and failed
                t->indexRetryAt = t->entries > INT32_MAX / 2 ? INT32_MAX : 2 * t->entries;
        }
        return;
    }
    x->fill[root] = g;
    if (valueHash == -1 && (valueHash = valueHashOf(c.value)) == -1) {
        indexDrop(t);
        return;
    }
    if (3 * (static_cast<uint64_t>(x->filled) + 1) > 2 * (static_cast<uint64_t>(x->mask) + 1)) {
        indexRebuild(t, true);  // includes the new cell
        return;
    }
    if (!addSlot(x, c.hash, valueHash, cellNumber(g, j)))
        indexDrop(t);
}

void indexChainStarted(Table *t, int32_t root) {
    if (t->index)
        t->index->fill[root] = root;
}

void indexGroupMoved(Table *t, int32_t from, int32_t to, int32_t root) {
    PairIndex *x = t->index;
    if (!x)
        return;
    for (int j = 0; j < GROUP_SIZE; ++j) {
        PairCell c = groupOf<PairCell>(t, to).cell(j);
        if (c.hash != -1)
            indexCellMoved(t, cellNumber(from, j), cellNumber(to, j), c.hash, c.value);
    }
    if (t->index && t->index->fill[root] == from)
        t->index->fill[root] = to;
}

void indexForgetCell(Table *t, int32_t cellNo, PyObject *key, PyObject *value) {
    if (t->flag != GRAPH_FLAG)
        return;
    if (!indexableObject(key) || !indexableObject(value)) {
        t->unsafeCells--;
        return;
    }
    PairIndex *x = t->index;
    if (!x)
        return;
    int32_t vh = valueHashOf(value);
    int64_t i = vh == -1 ? -1 : slotOf(x, cellNumbered(t, cellNo).hash, vh, cellNo);
    if (i < 0) {
        indexDrop(t);  // not found: cannot happen while the invariants hold
        return;
    }
    x->slots[i] = TOMBSTONE;
    x->used--;
}

void indexCellMoved(Table *t, int32_t from, int32_t to, int32_t keyHash, PyObject *value) {
    PairIndex *x = t->index;
    if (!x)
        return;
    int32_t vh = valueHashOf(value);
    int64_t i = vh == -1 ? -1 : slotOf(x, keyHash, vh, from);
    if (i < 0) {
        indexDrop(t);
        return;
    }
    x->slots[i] = static_cast<uint32_t>(to) + 2;
}

void indexSetFill(Table *t, int32_t root, int32_t g) {
    if (t->index)
        t->index->fill[root] = g;
}

int indexCheck(const Table *t, const char **why) {
    auto fail = [why](const char *m) {
        if (why)
            *why = m;
        return 0;
    };
    int32_t unsafe = 0;
    if (t->flag == GRAPH_FLAG) {
        for (int32_t g = 0; g < t->groupCount; ++g) {
            int32_t s = groupOf<PairCell>(t, g).state;
            if (s != ROOT && s != OVERFLOW)
                continue;
            for (int j = 0; j < GROUP_SIZE; ++j) {
                PairCell c = groupOf<PairCell>(t, g).cell(j);
                if (c.hash != -1 && (!indexableObject(c.key) || !indexableObject(c.value)))
                    ++unsafe;
            }
        }
    }
    if (unsafe != t->unsafeCells)
        return fail("unsafeCells differs from the cells not indexable");
    const PairIndex *x = t->index;
    if (!x)
        return 1;
    if (!mayIndex(t))
        return fail("index in a table that may not have one");
    const uint64_t slots = static_cast<uint64_t>(x->mask) + 1;
    if ((slots & x->mask) != 0 || 3 * static_cast<uint64_t>(x->filled) > 2 * slots)
        return fail("index slots too full");
    uint32_t naming = 0, tombstones = 0;
    for (uint64_t i = 0; i < slots; ++i) {
        uint32_t s = x->slots[i];
        if (s == TOMBSTONE) {
            ++tombstones;
        } else if (s != EMPTY) {
            uint32_t n = s - 2;
            if (n >= static_cast<uint32_t>(t->groupCount) * GROUP_SIZE)
                return fail("index slot names no cell");
            int32_t st = groupOf<PairCell>(t, static_cast<int32_t>(n / GROUP_SIZE)).state;
            if ((st != ROOT && st != OVERFLOW) || cellNumbered(t, n).hash == -1)
                return fail("index slot names an empty cell");
            ++naming;
        }
    }
    if (naming != x->used || naming + tombstones != x->filled)
        return fail("index counts differ from its slots");
    if (naming != static_cast<uint32_t>(t->entries))
        return fail("index does not name every cell once");
    for (int32_t r = 0; r < t->size; ++r) {
        if (groupOf<PairCell>(t, r).state != ROOT)
            continue;
        bool fillSeen = false;
        int32_t g = r;
        do {
            if (g == x->fill[r])
                fillSeen = true;
            for (int j = 0; j < GROUP_SIZE; ++j) {
                PairCell c = groupOf<PairCell>(t, g).cell(j);
                if (c.hash == -1) {
                    if (!fillSeen)
                        return fail("index fill group after the chain's first empty cell");
                    continue;
                }
                int32_t vh = valueHashOf(c.value);
                if (vh == -1 || slotOf(x, c.hash, vh, cellNumber(g, j)) < 0)
                    return fail("index does not find a cell");
            }
            g = groupOf<PairCell>(t, g).link;
        } while (g != r);
        if (!fillSeen)
            return fail("index fill group not in its chain");
    }
    return 1;
}
