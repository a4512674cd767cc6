// pairindex.cpp: the pair index of a graph (design, invariants and the
// retry rule in table.h, "The pair index").
//
// One ztAlloc block holds the header and a pointer per page of fill
// groups; each page (FILL_PAGE root positions) is a block of its own, made
// only where some chain's fill is not its root; the slots (layout in
// table.h) are a block of their own, so that they can grow in place
// without touching the rest; the word of every cell, kept only while some
// cell holds a tuple or frozenset, another; the counts of every chain,
// kept only while some cell is not indexable or holds a string, another.
#include "table.h"

namespace {

constexpr uint32_t EMPTY = 0, TOMBSTONE = 1;

// Bits of a cell's word (see table.h): the two string families of its key
// and value, and above them 30 bits of the pair's full hash.  Word 0 marks
// a cell that is not indexed.  BOTH_FAMILIES (table.h) is both bits.

using Slot = IndexSlot;
using Counts = IndexCounts;

// A pair's full hash: the key's stored hash and all bits of the value's.
// The low 30 bits of the result go into the cell's word; the probe
// sequence is drawn from the word alone, so a moved cell's slot is found
// again from its word without hashing the value.
inline uint32_t pairHashBits(int32_t keyHash, HostHash valueHash) {
    uint64_t x = static_cast<uint64_t>(valueHash) ^
                 static_cast<uint64_t>(static_cast<uint32_t>(keyHash)) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    uint32_t bits = static_cast<uint32_t>(x) >> 2;
    return bits ? bits : 1;  // never 0, so a word is never 0
}

inline uint32_t makeWord(uint32_t hashBits, int families) {
    return hashBits << 2 | static_cast<uint32_t>(families);
}

// The probe sequence of a word: double hashing, start and odd step both
// from the word, so words that differ part at once and only equal words
// share a sequence; it visits every slot once in slot-count steps.
// (Buckets of a cache line probed in order were tried: slower at every size
// measured, the scan within a bucket costing more than the misses saved.)
struct ProbeSeq {
    uint32_t i, step, mask;
    ProbeSeq(uint32_t word, uint32_t mask)
        : i((word >> 2) & mask), step((((word >> 18) | (word << 14)) * 2 + 1) & mask), mask(mask) {}
    uint32_t slot() const { return i; }
    void next() { i = (i + step) & mask; }
};

inline PairCell cellNumbered(const Table *t, uint32_t n) {
    return groupOf<PairCell>(t, static_cast<int32_t>(n / GROUP_SIZE)).cell(n % GROUP_SIZE);
}

inline int32_t cellNumber(int32_t g, int32_t j) {
    return g * GROUP_SIZE + j;
}

// The fill group of chain r (a ROOT position): its page's entry, or,
// without a page, the root itself, which is always a fill.
inline int32_t fillOf(const PairIndex *x, int32_t r) {
    const int32_t *page = x->fillPages[r / FILL_PAGE];
    return page ? page[r % FILL_PAGE] : r;
}

// Records g as the fill group of chain r.  A page is made at the first
// fill other than its chain's root, its entries the roots of the chains
// standing there (-1 where none stands); without memory for it the fill
// stays the root, which is always right, and the chain's placements
// start from its root.
void setFill(const Table *t, PairIndex *x, int32_t r, int32_t g) {
    int32_t *&page = x->fillPages[r / FILL_PAGE];
    if (!page) {
        if (g == r)
            return;
        page = static_cast<int32_t *>(ztAlloc(FILL_PAGE * sizeof(int32_t)));
        if (!page)
            return;
        const int32_t first = r - r % FILL_PAGE;
        for (int32_t i = 0; i < FILL_PAGE; ++i) {
            const int32_t q = first + i;
            page[i] = q < t->size && groupOf<PairCell>(t, q).state == ROOT ? q : -1;
        }
    }
    page[r % FILL_PAGE] = g;
}

// The word of a pair other than two numbers (pairWord).
uint32_t generalPairWord(PyObject *key, int32_t keyHash, PyObject *value) {
    int families = 0;
    if (!indexableObject(key, &families) || !indexableObject(value, &families))
        return 0;
    HostHash vh = PyObject_Hash(value);
    if (vh == -1) {
        PyErr_Clear();
        return 0;
    }
    return makeWord(pairHashBits(keyHash, vh), families);
}

// The word of a pair: 0 when key or value is not indexable (or, which
// cannot happen for indexable objects, hashing the value failed).  The
// common pair of numbers goes without calls: an exact int's hash is known
// from its value (pyhost.h), as objectHash has it.
inline uint32_t pairWord(PyObject *key, int32_t keyHash, PyObject *value) {
    long n;
    HostHash vh;
    if (hostIndexableScalarType(Py_TYPE(key)) && hostExactInt(value, &n) && hostIntHash(n, &vh))
        return makeWord(pairHashBits(keyHash, vh), 0);
    return generalPairWord(key, keyHash, value);
}

// True when the word of the pair (key, value) is dear to compute again: key
// or value is a tuple or frozenset, whose walk (and a tuple's hash) grows
// with its items.  Any other pair's word costs a type test or two and a
// hash that the object stores (strings) or computes from its value alone.
inline bool dearWord(PyObject *key, PyObject *value) {
    PyTypeObject *k = Py_TYPE(key), *v = Py_TYPE(value);
    return k == &PyTuple_Type || k == &PyFrozenSet_Type || v == &PyTuple_Type ||
           v == &PyFrozenSet_Type;
}

// The word of cell number n, used: kept, or computed from the cell.
inline uint32_t wordOf(const Table *t, const PairIndex *x, int32_t n) {
    if (x->words)
        return x->words[n];
    PairCell c = cellNumbered(t, static_cast<uint32_t>(n));
    return pairWord(c.key, c.hash, c.value);
}

// True when a probe whose key and value hold the string families `probe`
// may be answered by the index in chain root: the chain holds only
// indexable cells, and chain and probe together hold at most one string
// family.  Without counts no chain holds a cell they count.
inline bool chainAnswers(const PairIndex *x, int32_t root, int probe) {
    if (!x->counts)
        return probe != BOTH_FAMILIES;
    const Counts &c = x->counts[root];
    int families = probe | (c.family[0] ? 1 : 0) | (c.family[1] ? 2 : 0);
    return c.notIndexable == 0 && families != BOTH_FAMILIES;
}

// True when the counts count a cell of word `word`: one not indexable, or
// holding a string.
inline bool counted(uint32_t word) {
    return word == 0 || (word & BOTH_FAMILIES) != 0;
}

// Counts cell word `word` in or out (delta +1 / -1) of a record.
inline void countCell(Counts &c, uint32_t word, int delta) {
    if (!word) {
        c.notIndexable += delta;
        return;
    }
    if (word & 1)
        c.family[0] += delta;
    if (word & 2)
        c.family[1] += delta;
}

// Counts a cell of chain root in or out of its chain's counts and the
// index's totals, giving the index its counts (zeroed: no cell counted yet)
// at the first cell they count; false without memory for them.  A cell
// counted out was counted in, so its counts are there.
bool countCell(const Table *t, PairIndex *x, int32_t root, uint32_t word, int delta) {
    if (!counted(word))
        return true;
    if (!x->counts) {
        const size_t bytes = static_cast<size_t>(t->size) * sizeof(Counts);
        x->counts = static_cast<Counts *>(ztAlloc(bytes));
        if (!x->counts)
            return false;
        memset(x->counts, 0, bytes);
    }
    countCell(x->counts[root], word, delta);
    countCell(x->total, word, delta);
    return true;
}

// True when the counts say: no cell not indexable, at most one family.
inline bool allIndexable(const Counts &c) {
    return c.notIndexable == 0 && (c.family[0] == 0 || c.family[1] == 0);
}

// The index may grow its slots on a long probe while it has more than this
// many slots per named cell, or fewer.
constexpr uint64_t SPARSEST = 8;

// A fresh slot array of `count` slots (a power of two), all empty: `block`
// when given (count slots, owned from now on), else a fresh one; false
// without memory.
bool setSlots(PairIndex *x, uint32_t count, Slot *block = nullptr) {
    Slot *slots =
        block ? block : static_cast<Slot *>(ztAlloc(static_cast<size_t>(count) * sizeof(Slot)));
    if (!slots)
        return false;
    memset(slots, 0, static_cast<size_t>(count) * sizeof(Slot));
    x->mask = count - 1;
    x->filled = x->used;
    x->slots = slots;
    return true;
}

// A slot's mark, while the slots are placed again in their own block, of a
// cell not yet placed (cell numbers + 2 stay below 2^31).
constexpr uint32_t UNPLACED = 1u << 31;

// Places the named slots of the first `fromCount` slots again in the
// block's first `count` slots (count >= fromCount, the slots beyond
// fromCount empty), dropping the tombstones.  No second block: each slot
// is marked unplaced, then every unplaced one is carried along its probe
// sequence to the first slot that is empty or unplaced; the one it finds
// there, if any, is carried on in turn.  A placed slot never moves again
// and every slot its probe passed was placed, so each cell is found along
// its sequence before any empty slot.
void placeSlotsAgain(PairIndex *x, uint32_t count, uint32_t fromCount) {
    Slot *slots = x->slots;
    for (uint32_t i = 0; i < fromCount; ++i) {
        if (slots[i].cell <= TOMBSTONE)
            slots[i] = Slot{EMPTY, 0};
        else
            slots[i].cell |= UNPLACED;
    }
    const uint32_t mask = count - 1;
    for (uint32_t i = 0; i < fromCount; ++i) {
        if (!(slots[i].cell & UNPLACED))
            continue;
        Slot carried{slots[i].cell & ~UNPLACED, slots[i].word};
        slots[i] = Slot{EMPTY, 0};
        for (;;) {
            ProbeSeq p(carried.word, mask);
            while (slots[p.slot()].cell != EMPTY && !(slots[p.slot()].cell & UNPLACED))
                p.next();
            Slot &s = slots[p.slot()];
            const Slot found{s.cell & ~UNPLACED, s.word};
            s = carried;
            if (found.cell == EMPTY)
                break;
            carried = found;
        }
    }
    x->mask = mask;
    x->filled = x->used;
}

// What addSlot did: named the cell, or found the slots too full or its
// probe too long (see addSlot).
enum AddResult { ADDED, FULL, LONG };

// Makes room after addSlot's FULL or LONG: twice the slots, or, when the
// slots are full of tombstones rather than of cells (at most 3/8 of them
// named), as many slots without the tombstones, so that deletions and
// inserts at a steady size keep the slots at a steady size.  Either way
// in the slots' own block, grown in place where the allocator can, so
// that the old and the new slots are never held at once.  False without
// memory (the old slots stay).
bool regrowSlots(PairIndex *x, int why) {
    const uint32_t oldCount = x->mask + 1;
    const bool sweep = why == FULL && 8 * (static_cast<uint64_t>(x->used) + 1) <= 3 * oldCount;
    const uint32_t count = sweep ? oldCount : 2 * oldCount;
    if (count != oldCount) {
        Slot *grown =
            static_cast<Slot *>(ztRealloc(x->slots, static_cast<size_t>(count) * sizeof(Slot)));
        if (!grown)
            return false;
        memset(grown + oldCount, 0, static_cast<size_t>(count - oldCount) * sizeof(Slot));
        x->slots = grown;
    }
    placeSlotsAgain(x, count, oldCount);
    return true;
}

// Arrays of fewer cells than this size their index's slots for every cell.
constexpr uint64_t SMALL_ARRAY_CELLS = 1u << 18;

// The least power of two of at least 16 slots holding `pairs` at most 5/8
// full and, in an array of SMALL_ARRAY_CELLS cells or more, no fewer than
// its `cells`; in a smaller array, all its cells at most 3/4 full.
// Slots for every cell at most 3/4 full never grow before the array does,
// but a large array is often far from full (a growth doubles it) and those
// slots would cost more memory than the pairs' own; as many slots as cells
// grow at most once (addSlot's FULL, from the slots alone) before the array
// does, and never from a few slots up, doubling after doubling, while an
// array sized in advance fills.  A small array's slots are few bytes, and
// there that growth would cost a sixth of a build's time.
uint32_t slotsFor(uint64_t pairs, uint64_t cells) {
    const uint64_t least = cells < SMALL_ARRAY_CELLS ? (4 * cells + 2) / 3 : cells;
    uint32_t slots = 16;
    while ((8 * pairs > 5 * static_cast<uint64_t>(slots) || least > slots) && slots < (1u << 31))
        slots *= 2;
    return slots;
}

// Names cell number n, of word `word`, in the first free slot of its probe
// sequence.  The slots more than 3/4 filled (FULL), or more than LONG_PROBE
// slots of other words passed (LONG), mean room must be made first; a long
// probe only past slots of its own word (pairs whose full hashes collide)
// goes on, as does a long probe in slots already SPARSEST.
AddResult addSlot(PairIndex *x, uint32_t word, int32_t n) {
    const uint64_t slots = static_cast<uint64_t>(x->mask) + 1;
    if (4 * (static_cast<uint64_t>(x->filled) + 1) > 3 * slots)
        return FULL;
    ProbeSeq p(word, x->mask);
    uint32_t others = 0, i;
    for (; x->slots[i = p.slot()].cell > TOMBSTONE; p.next()) {
        if (x->slots[i].word != word && ++others > LONG_PROBE &&
            slots < SPARSEST * (static_cast<uint64_t>(x->used) + 1) && slots < (1u << 31))
            return LONG;
    }
    if (x->slots[i].cell == EMPTY)
        x->filled++;
    x->slots[i] = Slot{static_cast<uint32_t>(n) + 2, word};
    x->used++;
    return ADDED;
}

// The slot naming cell number n, of word `word`; -1 if none.
int64_t slotOf(const PairIndex *x, int32_t n, uint32_t word) {
    const uint32_t want = static_cast<uint32_t>(n) + 2;
    if (!word)
        return -1;
    ProbeSeq p(word, x->mask);
    for (uint32_t steps = 0; steps <= x->mask; ++steps, p.next()) {
        const uint32_t i = p.slot();
        if (x->slots[i].cell == want)
            return i;
        if (x->slots[i].cell == EMPTY)
            return -1;
    }
    return -1;
}

void freeIndex(PairIndex *x) {
    if (x) {
        for (uint32_t i = 0; i < x->fillPageCount; ++i)
            ztFree(x->fillPages[i]);
        ztFree(x->slots);
        ztFree(x->words);
        ztFree(x->counts);
    }
    ztFree(x);
}

// A fresh, zeroed block of t's cells' words, or null without memory.
uint32_t *newWords(const Table *t) {
    const size_t bytes = static_cast<size_t>(t->groupCount) * GROUP_SIZE * sizeof(uint32_t);
    uint32_t *words = static_cast<uint32_t *>(ztAlloc(bytes));
    if (words)
        memset(words, 0, bytes);
    return words;
}

// Gives an index without words the word of every used cell of t; false
// without memory (the index is then as it was).
bool keepWords(const Table *t, PairIndex *x) {
    uint32_t *words = newWords(t);
    if (!words)
        return false;
    forEachUsedCell<PairCell>(t, [words](PairCell c, int32_t g, int j) {
        words[cellNumber(g, j)] = pairWord(c.key, c.hash, c.value);
        return 1;
    });
    x->words = words;
    return true;
}

// A fresh index of every cell of t, or null without memory.  `spare` (may
// be null) is the slot block of the index the table had, of spareCount
// slots: when it has as many slots as the new index wants, the new index
// takes it (*spare becomes null), so that a rebuild at an array's growth
// writes slots whose pages are already resident instead of faulting in a
// fresh block; otherwise it is freed before the new slots are made.  The
// slots are sized for the table's entries and filled in one pass over the
// array, each cell's chain known from its hash; no block of words is made
// unless a cell's word is dear to compute again.
PairIndex *buildIndex(const Table *t, Slot **spare, uint32_t spareCount) {
    const size_t cells = static_cast<size_t>(t->groupCount) * GROUP_SIZE;
    const uint32_t pages = static_cast<uint32_t>((t->size + FILL_PAGE - 1) / FILL_PAGE);
    const size_t bytes = sizeof(PairIndex) + static_cast<size_t>(pages) * sizeof(int32_t *);
    PairIndex *x = static_cast<PairIndex *>(ztAlloc(bytes));
    if (!x) {
        ztFree(*spare);
        *spare = nullptr;
        return nullptr;
    }
    x->used = 0;
    x->total = Counts{0, {0, 0}};
    x->fillPages = reinterpret_cast<int32_t **>(x + 1);
    x->fillPageCount = pages;
    for (uint32_t i = 0; i < pages; ++i)
        x->fillPages[i] = nullptr;
    x->counts = nullptr;
    x->slots = nullptr;
    x->words = nullptr;
    for (int32_t r = 0; r < t->size; ++r) {
        if (groupOf<PairCell>(t, r).state == ROOT)
            setFill(t, x, r, firstEmptyGroup<PairCell>(t, r));
    }
    const uint32_t count = slotsFor(static_cast<uint64_t>(t->entries), cells);
    Slot *block = nullptr;
    if (*spare && spareCount == count)
        block = *spare;
    else
        ztFree(*spare);
    *spare = nullptr;
    if (!setSlots(x, count, block)) {
        freeIndex(x);
        return nullptr;
    }
    const uint32_t size = static_cast<uint32_t>(t->size);
    for (int32_t g = 0; g < t->groupCount; ++g) {
        const int32_t st = groupOf<PairCell>(t, g).state;
        if (st != ROOT && st != OVERFLOW)
            continue;
        for (int j = 0; j < GROUP_SIZE; ++j) {
            PairCell cell = groupOf<PairCell>(t, g).cell(j);
            if (cell.hash == -1)
                continue;
            const int32_t n = cellNumber(g, j);
            if (!x->words && dearWord(cell.key, cell.value) && !keepWords(t, x)) {
                freeIndex(x);
                return nullptr;
            }
            const uint32_t word =
                x->words ? x->words[n] : pairWord(cell.key, cell.hash, cell.value);
            const int32_t root = static_cast<int32_t>(static_cast<uint32_t>(cell.hash) % size);
            if (!countCell(t, x, root, word, 1)) {
                freeIndex(x);
                return nullptr;
            }
            if (!word)
                continue;
            for (int r; (r = addSlot(x, word, n)) != ADDED;) {
                if (!regrowSlots(x, r)) {
                    freeIndex(x);
                    return nullptr;
                }
            }
        }
    }
    return x;
}

bool mayIndex(const Table *t) {
    return t->flag == GRAPH_FLAG && t->groupCount <= MAX_INDEXED_GROUPS;
}

// The retry rule (table.h): the table does without an index until its
// entries have doubled.
void noMemoryForIndex(Table *t) {
    t->indexRetryAt = t->entries > INT32_MAX / 2 ? INT32_MAX : 2 * t->entries;
}

}  // namespace

bool indexableObject(PyObject *o, int *families, int depth) {
    PyTypeObject *type = Py_TYPE(o);
    if (hostIndexableScalarType(type) || o == Py_None)
        return true;
    if (int family = hostStringFamily(type)) {
        if (families)
            *families |= family;
        return true;
    }
    if (depth >= INDEX_NESTING_DEPTH)
        return false;
    if (type == &PyTuple_Type) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (!indexableObject(PyTuple_GET_ITEM(o, i), families, depth + 1))
                return false;
        return true;
    }
    if (type == &PyFrozenSet_Type) {
        Py_ssize_t pos = 0;
        PyObject *item;
        while (hostSetNext(o, &pos, &item))
            if (!indexableObject(item, families, depth + 1))
                return false;
        return true;
    }
    return false;
}

bool releaseRunsNoCode(PyObject *o, int depth) {
    PyTypeObject *type = Py_TYPE(o);
    // A frozenset is left out: it can have weak references, whose callbacks
    // run when it goes.
    if (hostIndexableScalarType(type) || hostStringFamily(type) || o == Py_None)
        return true;
    if (type != &PyTuple_Type || depth >= INDEX_NESTING_DEPTH)
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
        if (!releaseRunsNoCode(PyTuple_GET_ITEM(o, i), depth + 1))
            return false;
    return true;
}

bool tableAllIndexable(const Table *t, int *familiesOut) {
    int families = 0;
    if (!familiesOut)
        familiesOut = &families;
    if (t->index) {
        const Counts &c = t->index->total;
        *familiesOut |= (c.family[0] ? 1 : 0) | (c.family[1] ? 2 : 0);
        return allIndexable(c);
    }
    auto indexable = [&families, familiesOut](PyObject *o) {
        const bool ok = indexableObject(o, &families) && families != BOTH_FAMILIES;
        *familiesOut |= families;
        return ok;
    };
    if (t->flag == SET_FLAG)
        return forEachUsedCell<SetCell>(
                   t, [&](SetCell c, int32_t, int) { return indexable(c.key) ? 1 : 0; }) == 1;
    return forEachUsedCell<PairCell>(t, [&](PairCell c, int32_t, int) {
               return indexable(c.key) && indexable(c.value) ? 1 : 0;
           }) == 1;
}

void indexDrop(Table *t) {
    PairIndex *x = t->index;
    t->index = nullptr;
    freeIndex(x);
}

void indexRebuild(Table *t, bool want) {
    PairIndex *old = t->index;
    const bool had = old != nullptr;
    Slot *spare = nullptr;
    uint32_t spareCount = 0;
    if (old) {
        spare = old->slots;
        spareCount = old->mask + 1;
        old->slots = nullptr;
    }
    indexDrop(t);
    if (mayIndex(t) && (had || (want && t->entries >= t->indexRetryAt))) {
        t->index = buildIndex(t, &spare, spareCount);
        if (!t->index)
            noMemoryForIndex(t);
    }
    ztFree(spare);
}

PairIndex *indexSetAside(Table *t) {
    PairIndex *x = t->index;
    t->index = nullptr;
    if (x && static_cast<uint64_t>(t->groupCount) * GROUP_SIZE >= SMALL_ARRAY_CELLS) {
        ztFree(x->slots);
        x->slots = nullptr;
    }
    return x;
}

void indexPutBack(Table *t, PairIndex *x) {
    t->index = x;
    if (!x || x->slots)
        return;
    // Built afresh for the array it was made for; a pending exception (the
    // growth's) is kept aside meanwhile, as building may hash values.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    indexRebuild(t, false);
    PyErr_Restore(type, value, tb);
}

int indexFind(Table *t, int32_t root, PyObject *key, PyObject *value, int32_t keyHash,
              uint32_t *word, int32_t *cellNo) {
    const PairIndex *x = t->index;
    int families = 0;
    if (!x || !indexableObject(key, &families) || !indexableObject(value, &families) ||
        !chainAnswers(x, root, families))
        return WALK_DECIDES;
    HostHash vh = PyObject_Hash(value);
    if (vh == -1) {
        PyErr_Clear();
        return WALK_DECIDES;
    }
    const uint32_t w = makeWord(pairHashBits(keyHash, vh), families);
    *word = w;
    ProbeSeq p(w, x->mask);
    for (uint32_t s, i; (s = x->slots[i = p.slot()].cell) != EMPTY; p.next()) {
        if (s == TOMBSTONE || x->slots[i].word != w)
            continue;
        PairCell c = cellNumbered(t, s - 2);
        if (c.hash != keyHash)
            continue;
        // Indexable objects of one string family compare without Python
        // code, warnings or errors.
        int eq = tableEqual(t, key, c.key);
        if (eq > 0)
            eq = tableEqual(t, value, c.value);
        if (eq < 0)
            return -1;
        if (eq) {
            *cellNo = static_cast<int32_t>(s - 2);
            return 1;
        }
    }
    return 0;
}

bool indexServes(const Table *t, int32_t root, PyObject *key, PyObject *value) {
    int families = 0;
    return t->index && root < t->size && indexableObject(key, &families) &&
           indexableObject(value, &families) && chainAnswers(t->index, root, families);
}

int32_t indexFill(const Table *t, int32_t root) {
    return fillOf(t->index, root);
}

void indexNoteNew(Table *t, int32_t root, int32_t g, int32_t j, uint32_t word, bool walkedLong) {
    PairIndex *x = t->index;
    if (!x) {
        if (walkedLong)
            indexRebuild(t, true);  // includes the new cell
        return;
    }
    PairCell c = groupOf<PairCell>(t, g).cell(j);
    if (!word)
        word = pairWord(c.key, c.hash, c.value);
    const int32_t n = cellNumber(g, j);
    if (!x->words && dearWord(c.key, c.value) && !keepWords(t, x)) {
        indexDrop(t);
        noMemoryForIndex(t);
        return;
    }
    if (!countCell(t, x, root, word, 1)) {
        indexDrop(t);
        noMemoryForIndex(t);
        return;
    }
    setFill(t, x, root, g);
    if (x->words)
        x->words[n] = word;
    if (!word)
        return;
    for (int r; (r = addSlot(x, word, n)) != ADDED;) {
        if (!regrowSlots(x, r)) {
            indexDrop(t);
            noMemoryForIndex(t);
            return;
        }
    }
}

void indexChainStarted(Table *t, int32_t root) {
    PairIndex *x = t->index;
    if (!x)
        return;
    setFill(t, x, root, root);
    if (x->counts)
        x->counts[root] = Counts{0, {0, 0}};
}

void indexGroupMoved(Table *t, int32_t from, int32_t to, int32_t root) {
    PairIndex *x = t->index;
    if (!x)
        return;
    for (int j = 0; j < GROUP_SIZE; ++j) {
        if (groupOf<PairCell>(t, to).cells.hash[j] != -1)
            indexCellMoved(t, cellNumber(from, j), cellNumber(to, j));
    }
    if (fillOf(x, root) == from)
        setFill(t, x, root, to);
}

void indexForgetCell(Table *t, int32_t root, int32_t cellNo) {
    PairIndex *x = t->index;
    if (!x)
        return;
    const uint32_t word = wordOf(t, x, cellNo);  // the cell still holds its pair
    countCell(t, x, root, word, -1);
    if (!word)
        return;
    int64_t i = slotOf(x, cellNo, word);
    if (x->words)
        x->words[cellNo] = 0;
    if (i < 0) {
        indexDrop(t);  // not found: cannot happen while the invariants hold
        return;
    }
    x->slots[i] = Slot{TOMBSTONE, 0};
    x->used--;
}

void indexCellMoved(Table *t, int32_t from, int32_t to) {
    PairIndex *x = t->index;
    if (!x)
        return;
    // The pair already stands in cell `to`.
    const uint32_t word = x->words ? x->words[from] : wordOf(t, x, to);
    if (x->words) {
        x->words[to] = word;
        x->words[from] = 0;
    }
    if (!word)
        return;
    int64_t i = slotOf(x, from, word);
    if (i < 0) {
        indexDrop(t);
        return;
    }
    x->slots[i].cell = static_cast<uint32_t>(to) + 2;
}

void indexSetFill(Table *t, int32_t root, int32_t g) {
    if (t->index)
        setFill(t, t->index, root, g);
}

int indexCheck(const Table *t, const char **why) {
    auto fail = [why](const char *m) {
        if (why)
            *why = m;
        return 0;
    };
    const PairIndex *x = t->index;
    if (!x)
        return 1;
    if (!mayIndex(t))
        return fail("index in a table that may not have one");
    const uint64_t slots = static_cast<uint64_t>(x->mask) + 1;
    if ((slots & x->mask) != 0 || 4 * static_cast<uint64_t>(x->filled) > 3 * slots)
        return fail("index slots too full");
    uint32_t naming = 0, tombstones = 0;
    for (uint64_t i = 0; i < slots; ++i) {
        const Slot s = x->slots[i];
        if (s.cell == TOMBSTONE) {
            ++tombstones;
        } else if (s.cell != EMPTY) {
            uint32_t n = s.cell - 2;
            if (n >= static_cast<uint32_t>(t->groupCount) * GROUP_SIZE)
                return fail("index slot names no cell");
            int32_t st = groupOf<PairCell>(t, static_cast<int32_t>(n / GROUP_SIZE)).state;
            if ((st != ROOT && st != OVERFLOW) || cellNumbered(t, n).hash == -1)
                return fail("index slot names an empty cell");
            if (s.word != wordOf(t, x, n))
                return fail("index slot's word differs from its cell's");
            ++naming;
        }
    }
    if (naming != x->used || naming + tombstones != x->filled)
        return fail("index counts differ from its slots");
    if (x->fillPageCount != static_cast<uint32_t>((t->size + FILL_PAGE - 1) / FILL_PAGE))
        return fail("index fill pages differ from its root positions");
    uint32_t indexed = 0;
    Counts total{0, {0, 0}};
    for (int32_t r = 0; r < t->size; ++r) {
        if (groupOf<PairCell>(t, r).state != ROOT)
            continue;
        bool fillSeen = false;
        Counts cellCounts{0, {0, 0}};
        int32_t g = r;
        do {
            if (g == fillOf(x, r))
                fillSeen = true;
            for (int j = 0; j < GROUP_SIZE; ++j) {
                PairCell c = groupOf<PairCell>(t, g).cell(j);
                if (c.hash == -1) {
                    if (!fillSeen)
                        return fail("index fill group after the chain's first empty cell");
                    continue;
                }
                const int32_t n = cellNumber(g, j);
                const uint32_t word = pairWord(c.key, c.hash, c.value);
                if (!x->words && dearWord(c.key, c.value))
                    return fail("index without words holds a pair whose word is dear");
                if (x->words && x->words[n] != word)
                    return fail("index word differs from its cell's pair");
                if (!x->counts && counted(word))
                    return fail("index without counts holds a cell they count");
                countCell(cellCounts, word, 1);
                if (word) {
                    ++indexed;
                    if (slotOf(x, n, word) < 0)
                        return fail("index does not find a cell");
                }
            }
            g = groupOf<PairCell>(t, g).link;
        } while (g != r);
        if (!fillSeen)
            return fail("index fill group not in its chain");
        const Counts &c = x->counts ? x->counts[r] : cellCounts;
        if (c.notIndexable != cellCounts.notIndexable || c.family[0] != cellCounts.family[0] ||
            c.family[1] != cellCounts.family[1])
            return fail("index chain counts differ from its cells");
        total.notIndexable += c.notIndexable;
        total.family[0] += c.family[0];
        total.family[1] += c.family[1];
    }
    if (total.notIndexable != x->total.notIndexable || total.family[0] != x->total.family[0] ||
        total.family[1] != x->total.family[1])
        return fail("index totals differ from its chains'");
    if (naming != indexed)
        return fail("index does not name every indexable cell once");
    return 1;
}
