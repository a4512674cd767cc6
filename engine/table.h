// table.h: the ztrel table engine.
//
// A table is one contiguous array of 2 * size groups.  Each group is either
// on the free-group list (FREE), waiting to be used (UNUSED), or part of a
// chain: the ROOT group standing at the index of its root position r
// (0 <= r < size), followed by OVERFLOW groups reached through `link`.  The
// last group of a chain links back to r, so every chain is a circle.  A
// group of a chain holds GROUP_SIZE cells; a cell is (hash, key) in a set
// and (hash, key, value) in a dict or graph.
//
// Invariants, checked by tableCheck():
//  - ROOT groups stand only at their own root position, and every chain is a
//    circle starting at its ROOT group;
//  - the FREE groups, and only they, form one doubly linked circle whose
//    head is `freeGroup` (-1 when empty);
//  - in chain order (groups in link order from r, cells 0..3) no used cell
//    follows an empty one;
//  - `entries` is the number of used cells, every stored hash is the folded
//    hash of its key, and a used cell owns one reference to its key and (in
//    a dict or graph) one to its value.
//
// Keys enter with a hash folded to 32 bits (foldHash); -1 marks an empty
// cell, so a key whose hash folds to -1 is stored with -2.  A key's root
// position is (uint32_t)hash % size.  Hashes travel with the items into
// other tables, so a stored key is never hashed again.
//
// Keys and values are compared with PyObject_RichCompareBool(Py_EQ) only
// after their hashes are equal.  A comparison that raises counts as unequal
// and its exception is cleared, except for RuntimeError, MemoryError and
// exceptions outside Exception: those end the operation (see interpreterEqual).
//
// Python code can run inside an operation (a key's __eq__, __hash__ or
// __del__).  The engine holds references across every such call, releases
// the references of removed cells only once the table is consistent again,
// and counts every change of a table in `changes`: an operation that finds
// the count moved across one of its calls into the interpreter fails with
// RuntimeError "table changed during operation" instead of using stale
// positions.
//
// Status codes: tableMatch 1 found/placed, 0 absent, -1 error; TableGet1,
// tableAugment, tableTranspose 0 / -1; allocGroups, initTable, resizeTable,
// deleteFromTable 1 / 0; tableCompose and tableIntersectDiff a count or -1;
// tableLeastMissing and tableWithin 1 / 0 / -1; walkers 1 item, 0 end (key walker also -1).
// Every failure leaves exactly one interpreter exception set.  A result
// that hands the question on to another routine has a name
// (NEEDS_INTERPRETER, WALK_DECIDES, NOT_PLANNED, LEAVE_FAST_PATH), and sets
// no exception.
#ifndef ZTREL_ENGINE_TABLE_H
#define ZTREL_ENGINE_TABLE_H

#include "array.h"
#include "pyhost.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Table kinds, held in Table::flag.
enum : int32_t { SET_FLAG = 0, DICT_FLAG = 1, GRAPH_FLAG = 2 };

// Group states.
enum : int32_t { UNUSED = 0, FREE = 1, ROOT = 2, OVERFLOW = 3 };

constexpr int GROUP_SIZE = 4;

// The largest number of root positions (2^30 - 1).
constexpr int32_t MAX_TABLE_SIZE = 0x3FFFFFFF;

// Cell shapes.  A cell is empty when hash is -1; its key (and value) are
// then null.  A group stores the hashes of its cells side by side, then
// their keys (then their values): a search reads the four hashes at once,
// and no padding follows a hash.  A cell is seen through a view of
// references into its group (cell(j)).
struct SetCell {
    int32_t &hash;
    PyObject *&key;
};
struct PairCell {
    int32_t &hash;
    PyObject *&key;
    PyObject *&value;
};

// The arrays of a group's cells, per shape.
template <class C>
struct CellArrays {
    int32_t hash[GROUP_SIZE];
    PyObject *key[GROUP_SIZE];
    PyObject *value[GROUP_SIZE];
    C cell(int j) { return C{hash[j], key[j], value[j]}; }
};
template <>
struct CellArrays<SetCell> {
    int32_t hash[GROUP_SIZE];
    PyObject *key[GROUP_SIZE];
    SetCell cell(int j) { return SetCell{hash[j], key[j]}; }
};

// A group of either shape.  When FREE, `link` is the list's `prev` and
// `next` shares its storage with the cells.
template <class C>
struct GroupOf {
    int32_t state;
    int32_t link;  // chain: next group of the chain; FREE: prev
    union {
        int32_t next;  // FREE: next group of the free-group list
        CellArrays<C> cells;
    };
    C cell(int j) { return cells.cell(j); }
};
using SetGroup = GroupOf<SetCell>;
using PairGroup = GroupOf<PairCell>;

struct PairIndex;

struct Table {
    int32_t flag;          // SET_FLAG, DICT_FLAG or GRAPH_FLAG; fixed
    int32_t dirty;         // the dirty mark, 0 or 1
    int32_t freeGroup;     // head of the free-group list, -1 when empty
    int32_t entries;       // used cells
    int32_t size;          // root positions, 2^k - 1
    int32_t groupCount;    // 2 * size
    void *groups;          // owned array of groupCount groups of the flag's shape
    uint32_t changes;      // bumped by every change of cells or groups
    PairIndex *index;      // a graph's pair index, or null (see "The pair index")
    int32_t indexRetryAt;  // entries below which no index is built (the retry rule)
};

// A view of one cell of either shape.  For a set cell, `value` points at the
// key, so a set acts as its identity relation.
struct CellRef {
    int32_t *hash;
    PyObject **key;
    PyObject **value;
};

// A position: the root of a chain, a group of it, a cell of that group.
// -1 in group or cell stands for "before the first".
struct Position {
    int32_t root;
    int32_t group;
    int32_t cell;
};
constexpr Position FRESH_SEARCH = {-1, -1, -1};

// The out-results of tableMatch (see there for which are written when).
struct MatchOut {
    Position pos;
    CellRef cell;
    int32_t hash;
    int isNew;
};

// All-cells walker (walkerInit/walkerNext) and key walker
// (keyWalkerInit/keyWalkerNext).  Holds only indices and borrowed
// references; key/value/hash are meaningful while valid is 1.
struct Walker {
    Table *table;
    int32_t valid;  // 1 item, 0 end, -1 failed step (key walker, checked walk)
    int32_t root;
    int32_t group;
    int32_t cell;
    PyObject *key;
    PyObject *value;  // a set's key itself
    int32_t hash;
    uint32_t changes;  // the table's change count at the last step
};

// ---- memory: the engine's and module's single allocation pair ----------
// Every group array and every wrapper comes from ztAlloc and goes back
// through ztFree (PyMem_Malloc/PyMem_Free underneath).  Tests can make the
// Nth allocation from now fail and read how many allocations are live.
void *ztAlloc(size_t bytes);
void ztFree(void *p);
// p (from ztAlloc) grown or shrunk to `bytes`, moved if need be; null
// without memory, p then untouched.  It counts as an allocation for the
// countdown below.
void *ztRealloc(void *p, size_t bytes);
long ztAllocLive();
// The n-th allocation from now fails; n <= 0 disarms.  Returns what was left
// of the previous countdown: 0 once it has fired (or when none was armed).
long ztAllocFailAfter(long n);

// ---- hashing and equality ---------------------------------------------
// The low 32 bits of an interpreter hash; -1 becomes -2.
inline int32_t foldHash(HostHash h) {
    int32_t f = static_cast<int32_t>(static_cast<uint32_t>(h));
    return f == -1 ? -2 : f;
}
// The folded hash of an object, using a string's cached hash; -1 on error.
int32_t objectHash(PyObject *o);
// A key's root position in a table of `size` root positions.
inline int32_t rootOf(int32_t hash, int32_t size) {
    return static_cast<int32_t>(static_cast<uint32_t>(hash) % static_cast<uint32_t>(size));
}

// The results beside 1, 0 and -1 that hand a question on: each says who
// decides instead.  No exception is set with any of them.
enum : int {
    // quickEqual, hostStrEqual and the quick chain walk: only the
    // interpreter's comparison decides (or, for a resumed walk, the position
    // is out of range and the comparing walk reports it).
    NEEDS_INTERPRETER = -2,
    // indexFind and the quick paths of tableMatch: the comparing chain walk
    // decides (the index cannot answer, or the quick path does not apply).
    WALK_DECIDES = -3,
    // tableFillPlanned: no plan was made; the caller makes the puts.
    NOT_PLANNED = -4,
    // NodeIds::idOf: the fast path on node ids cannot go on; the general
    // loop runs instead.
    LEAVE_FAST_PATH = -5,
};

// The interpreter's equality for the pairs it decides without running any
// Python code: 1 equal, 0 unequal, NEEDS_INTERPRETER when the interpreter
// must be asked.
// Identity first (as PyObject_RichCompareBool), then two of the host's
// exact small integers by value and two exact host strings by their
// contents (pyhost.h), the answers of the interpreter's own comparisons.
inline int quickEqual(PyObject *a, PyObject *b) {
    if (a == b)
        return 1;
    if (Py_TYPE(a) != Py_TYPE(b))
        return -2;
    long x, y;
    if (hostExactInt(a, &x))
        return hostExactInt(b, &y) ? static_cast<int>(x == y) : static_cast<int>(NEEDS_INTERPRETER);
    if (hostExactStr(a))
        return hostStrEqual(a, b);
    return NEEDS_INTERPRETER;
}
// The interpreter's comparison of a and b, for a pair quickEqual left
// undecided: 1 equal, 0 unequal (a comparison error that is about the two
// objects is cleared), -1 error that ends the operation (left set).
int interpreterEqual(PyObject *a, PyObject *b);
// True when the pending exception must end the operation rather than count
// as "cannot compare": RuntimeError, MemoryError, or not an Exception.
bool fatalCompareError();
// Raises RuntimeError "table changed during operation"; returns -1.
int tableChangedError();

// ---- storage (storage.cpp) ----------------------------------------------
int allocGroups(Table *t, int32_t expected);
int initTable(Table *t, int32_t flag, int32_t expected);
void releaseGroups(void *groups, int32_t flag, int32_t count);
void freeGroups(void *groups, int32_t flag, int32_t count);
// Discards a table: detaches its array (the table reads as empty, with no
// groups), then releases the cells and frees the array, so a finaliser run
// by a release never sees storage being freed.  A table without an array is
// left alone.
void discardTable(Table *t);
// Detaches a table's array (the table reads as empty, with no groups and no
// pair index) and returns it, its cells untouched.
void *detachGroups(Table *t);
// Empties a table, keeping its array.  When every key and value is an
// object whose release runs no Python code (releaseRunsNoCode) the cells are released
// in place; otherwise they are detached into a copy first, or, without
// memory for one, taken out one at a time, each the last used cell of its
// chain, so a finaliser always sees a consistent table.
int clearTable(Table *t);
void takeFreeGroup(Table *t, int32_t g);
void putFreeGroup(Table *t, int32_t g);
int walkerInit(Walker *w, Table *t);
int walkerNext(Walker *w);
// walkerNext for a walk whose steps run Python code: when the table changed
// since the last step, the walk fails (valid -1) with RuntimeError "table
// changed during operation" instead of going on by position.
int walkerNextChecked(Walker *w);
// The sizing rule: the least 2^k - 1 not below expected / 4 + 1.
int32_t tableSizeFor(int32_t expected);

// Access to a group's fields and cells whatever the table's shape.
inline size_t groupBytes(int32_t flag) {
    return flag == SET_FLAG ? sizeof(SetGroup) : sizeof(PairGroup);
}
inline unsigned char *groupAt(const Table *t, int32_t g) {
    return static_cast<unsigned char *>(t->groups) + static_cast<size_t>(g) * groupBytes(t->flag);
}
inline int32_t &groupState(const Table *t, int32_t g) {
    return reinterpret_cast<SetGroup *>(groupAt(t, g))->state;
}
inline int32_t &groupLink(const Table *t, int32_t g) {
    return reinterpret_cast<SetGroup *>(groupAt(t, g))->link;
}
inline int32_t &groupPrev(const Table *t, int32_t g) {
    return groupLink(t, g);
}
inline int32_t &groupNext(const Table *t, int32_t g) {
    return reinterpret_cast<SetGroup *>(groupAt(t, g))->next;
}
CellRef tableCell(const Table *t, int32_t g, int32_t j);

// Debug invariant checker: 1 when every invariant above holds; otherwise 0
// and, when `why` is given, a short description of the first violation.
int tableCheck(const Table *t, const char **why = nullptr);

// Compares a and b for an operation on t (quickEqual, else
// interpreterEqual) and turns a change of t made by the comparison's Python
// code into RuntimeError "table changed during operation".  1 equal, 0
// unequal, -1 failed.
inline int tableEqual(Table *t, PyObject *a, PyObject *b) {
    int quick = quickEqual(a, b);
    if (quick != NEEDS_INTERPRETER)
        return quick;
    uint32_t before = t->changes;
    int eq = interpreterEqual(a, b);
    if (eq < 0)
        return -1;
    if (t->changes != before)
        return tableChangedError();
    return eq;
}

// Moves the contents of cell `from` to the empty cell `to`, emptying `from`.
inline void moveCell(SetCell to, SetCell from) {
    to.hash = from.hash;
    to.key = from.key;
    from.hash = -1;
    from.key = nullptr;
}
inline void moveCell(PairCell to, PairCell from) {
    to.hash = from.hash;
    to.key = from.key;
    to.value = from.value;
    from.hash = -1;
    from.key = nullptr;
    from.value = nullptr;
}

// A group of the table's array as the shape C.
template <class C>
inline GroupOf<C> &groupOf(const Table *t, int32_t g) {
    return static_cast<GroupOf<C> *>(t->groups)[g];
}

// The value of a cell: a set cell's key, as a set is its identity relation.
inline PyObject **refOfValue(SetCell c) {
    return &c.key;
}
inline PyObject **refOfValue(PairCell c) {
    return &c.value;
}

// The one fill routine: stores (key, value) with hash in cell c, empty or
// being replaced (a set cell takes the key alone), with new references
// unless borrowed, and counts the change.  What c held before, and the
// count of entries, are the caller's.
inline void storeCell(Table *t, SetCell c, PyObject *key, PyObject *, int32_t hash, bool borrowed) {
    if (!borrowed)
        Py_INCREF(key);
    c.hash = hash;
    c.key = key;
    t->changes++;
}
inline void storeCell(Table *t, PairCell c, PyObject *key, PyObject *value, int32_t hash,
                      bool borrowed) {
    if (!borrowed) {
        Py_INCREF(key);
        Py_INCREF(value);
    }
    c.hash = hash;
    c.key = key;
    c.value = value;
    t->changes++;
}

// The one used-cell iterator: calls f(cell, group, cell index) on every
// used cell of t in walk order (group number, then cell), as cells of
// shape C, while it returns 1; returns the first other result, or 1.  Each
// cell is read afresh, so f may change t as long as it then returns
// another result.
template <class C, class F>
inline int forEachUsedCell(const Table *t, F &&f) {
    for (int32_t g = 0; g < t->groupCount; ++g) {
        const int32_t state = groupOf<C>(t, g).state;
        if (state != ROOT && state != OVERFLOW)
            continue;
        for (int j = 0; j < GROUP_SIZE; ++j) {
            GroupOf<C> &G = groupOf<C>(t, g);
            if (G.cells.hash[j] == -1)
                continue;
            int rc = f(G.cell(j), g, j);
            if (rc != 1)
                return rc;
        }
    }
    return 1;
}

// ---- the chain walk ---------------------------------------------------------
// Every search of a chain walks it by one rule, whatever it compares: from
// cell `first` of group g of the chain at root, the cells in chain order;
// the chain's first empty cell ends the walk (no used cell follows one), and
// so does the end of its last group.  What the walk tests is its mode:
//  - MATCH_HASH: test(group, j) is called on each used cell whose stored
//    hash is `hash` (never -1);
//  - EVERY_CELL (a null-key scan): test is called on every used cell, and
//    empty cells are passed, so the walk ends at the chain's end;
//  - FIRST_EMPTY (a placement): no cell is tested; full groups are passed
//    whole, and the walk ends at the chain's first empty cell.
// test returns WALK_NEXT to go on or any other result, which ends the walk
// and is returned; the searches' tests are quickEqual (quick comparisons
// only: 1 found, NEEDS_INTERPRETER) and tableEqual and tableMatch's
// (through the interpreter: 1 found, -1 failed).  The walk's own results:
// WALK_EMPTY, at an empty cell; WALK_END, past the last group.  `at` names
// where the walk stopped: the group, and the cell (for WALK_END the last
// cell, or -1 when no cell of that group was looked at), and counts the
// groups it visited.
enum : int { WALK_NEXT = 0, WALK_EMPTY = 2, WALK_END = 3 };
// The walk and the searches built on it are inlined into their callers, so
// that each search is one loop with its test in it.
#define ZT_WALK_INLINE inline __attribute__((always_inline))
enum WalkMode : int { MATCH_HASH, EVERY_CELL, FIRST_EMPTY };
struct WalkStop {
    int32_t group;
    int32_t cell;
    int32_t groups;
};
template <class C, WalkMode Mode, class Test>
ZT_WALK_INLINE int walkChain(const Table *t, int32_t root, int32_t g, int first, int32_t hash, Test &&test,
                     WalkStop *at) {
    for (int32_t visited = 1;; ++visited, first = 0) {
        GroupOf<C> &G = groupOf<C>(t, g);
        const int32_t *h = G.cells.hash;
        if (Mode != FIRST_EMPTY || h[GROUP_SIZE - 1] == -1) {
            for (int j = first; j < GROUP_SIZE; ++j) {
                const int32_t hj = h[j];
                if (Mode == MATCH_HASH ? hj == hash : Mode == EVERY_CELL && hj != -1) {
                    const int r = test(G, j);
                    if (r != WALK_NEXT) {
                        *at = WalkStop{g, j, visited};
                        return r;
                    }
                } else if (Mode != EVERY_CELL && hj == -1) {
                    *at = WalkStop{g, j, visited};
                    return WALK_EMPTY;
                }
            }
        }
        if (G.link == root) {
            *at = WalkStop{g, first < GROUP_SIZE ? GROUP_SIZE - 1 : -1, visited};
            return WALK_END;
        }
        g = G.link;
    }
}

// The group of the chain at root holding its first empty cell, or its last
// group: where a placement in that chain starts.
template <class C>
inline int32_t firstEmptyGroup(const Table *t, int32_t root) {
    WalkStop at;
    walkChain<C, FIRST_EMPTY>(t, root, root, 0, -1, [](GroupOf<C> &, int) { return WALK_NEXT; },
                              &at);
    return at.group;
}

// ---- the pair index (pairindex.cpp) -----------------------------------------
// A graph puts all values of one key into one chain, so a search for a pair
// would read every cell of the key.  Once an insert has walked a chain of
// LONG_CHAIN_GROUPS groups or more, a graph gets a pair index: an open
// addressing hash set of cell numbers with double hashing and tombstones;
// per root position its chain's `fill`, a group at or before the one
// holding the chain's first empty cell (kept in pages of FILL_PAGE root
// positions, a page made only at the first fill there that is not its
// chain's root, so that a graph of few long chains keeps few pages; without
// a page, or without memory for one, every fill there is its chain's
// root), and the chain's counts below, kept
// in an array only once some cell is not indexable or holds a string; and
// per cell a 32-bit word, kept in an array only while some cell holds a
// tuple or frozenset (whose word costs a walk of its items to compute
// again) and otherwise computed from the cell when it is needed.  A fresh
// search or put of a pair then finds its cell, or learns that it is
// absent, in expected constant time, and an
// absent pair is placed from `fill` on without comparisons: in the same
// cell the chain walk would choose.  Cells stay where the chain walk puts
// them; the index only finds them.
//
// What the index may answer.  It skips comparisons, so it answers only
// where every comparison it skips could neither run Python code, warn,
// raise, nor answer otherwise than the hashes say.  That holds between
// indexable objects: exact integers, floats and bools, None, the exact
// strings of both families (pyhost.h, hostStringFamily), and tuples and
// frozensets of indexable objects (nested at most INDEX_NESTING_DEPTH
// deep) -- except across the two string families, whose comparison can
// warn, raise or depend on the default encoding.  So the rule is: a chain
// holding a cell that is not indexable walks, and so does a probe when
// the probe and the chain together hold strings of both families; every
// other probe with an indexable key and value is answered by the index.
// A non-indexable cell thus costs only its own chain, and a chain of one
// string family keeps its index.
//
// A cell's word: 30 bits of the pair's full hash (the key's stored hash
// mixed with every bit of the value's hash, so values that agree in their
// low bits part), above the string families its key and value hold; 0 for
// a cell that is not indexable (it has no slot).  The probe sequence is
// drawn from the word alone, and a slot keeps its cell's word, so a probe
// passes slots of other words without reading their cells, and a moved
// cell's slot is found again from its word: the kept one, or one computed
// from a key and value without items to walk (no tuple is hashed again).
// Pairs whose full hashes collide share a probe sequence: a probe for such
// a hash walks those pairs, and only a probe for that hash does.
//
// Room: a build sizes the slots at most 5/8 full, and in a small array for
// every cell at most 3/4 full, so that they need not grow before the array
// does, but in a large one (SMALL_ARRAY_CELLS, pairindex.cpp) only as many
// as its cells, so that they grow at most once before the array does
// without paying for the cells a growth leaves empty; a rebuild whose
// slots come out as many as the old index's reuses their block; an insert
// that would fill more than 3/4 of them, or whose probe
// passes more than LONG_PROBE slots of other words while the slots are
// fewer than 8 per named cell, first makes room from the slots alone (no
// cell is read): twice the slots, or as many without their tombstones when
// at most 3/8 of them name a cell, so that deletions and inserts at a
// steady size keep the slots at a steady size.  Either is done in the
// slots' own block (grown with ztRealloc), never beside a second block.  A
// long probe past slots of its own word only (colliding full hashes) goes
// on.
//
// The retry rule: whenever the index cannot be had for want of memory (a
// build, or a growth of its slots), the table goes on without one and
// sets indexRetryAt to twice its entries; a table without an index builds
// one at a long walk only once its entries have reached indexRetryAt.  A
// growth or shrink of the array rebuilds an index the table had, whatever
// indexRetryAt says.  No error is raised: the index only makes searches
// faster.
//
// Invariants, checked by tableCheck():
//  - an index exists only in a graph whose array has at most
//    MAX_INDEXED_GROUPS groups;
//  - with words kept, every used cell's kept word is its pair's word;
//    without them, no used cell's key or value is a tuple or frozenset;
//    every cell with a nonzero word is named by exactly one slot, found
//    along its word's probe sequence before any empty slot, and that slot
//    holds the same word; no slot names an empty cell; `used` counts the
//    naming slots and `filled` those plus tombstones, at most 3/4 of the
//    slots;
//  - there is a page pointer per FILL_PAGE root positions; for every
//    chain, fill is one of its groups and every cell before that group in
//    chain order is used; with counts kept, the counts of cells
//    not indexable and of cells holding either string family are those of
//    its cells; without them, every cell is indexable and holds no string;
//    the index's totals are the sums of its chains' counts.
// Maintenance: a new cell is added after tableMatch places it; growth and
// shrinking build the index afresh for the new array; moving a root
// position's occupant renumbers its cells; a deletion forgets the removed
// cells and renumbers the ones its compaction moves; clearing and
// discarding drop the index.
constexpr int32_t LONG_CHAIN_GROUPS = 4;
constexpr int INDEX_NESTING_DEPTH = 8;
constexpr int32_t MAX_INDEXED_GROUPS = 1 << 28;
constexpr uint32_t LONG_PROBE = 64;
constexpr int32_t FILL_PAGE = 1024;

// The index's storage (pairindex.cpp keeps it; tests read and corrupt it).
// A slot is {0, 0} (empty), {1, 0} (a tombstone) or {cell number + 2, the
// cell's word}; the slot count is a power of two.
struct IndexSlot {
    uint32_t cell;
    uint32_t word;
};
// Per root position, while counts are kept: the chain's cells not
// indexable and its indexed cells holding a string of either family.
struct IndexCounts {
    int32_t notIndexable;
    int32_t family[2];
};
struct PairIndex {
    uint32_t mask;        // slot count - 1
    uint32_t used;        // slots naming a cell
    uint32_t filled;      // used + tombstones
    IndexCounts total;    // the sums of the chains' counts
    int32_t **fillPages;  // per FILL_PAGE root positions: their chains' fill groups, or
                          // null while each of them is its chain's root
    uint32_t fillPageCount;
    IndexCounts *counts;  // per root position; null while no cell needs counting
    uint32_t *words;      // per cell number; null while no cell needs its word kept
    IndexSlot *slots;     // a block of its own, so the slots grow alone
};

// True for an indexable object (see above); the string families it holds
// are or-ed into *families when given.
bool indexableObject(PyObject *o, int *families = nullptr, int depth = 0);
// The value of *families once strings of both families were seen.
constexpr int BOTH_FAMILIES = 3;
// True when releasing o's last reference can run no Python code: exact
// numbers, None, strings of both families and tuples of such (nested at
// most INDEX_NESTING_DEPTH deep).  Not the same question as indexable: a
// frozenset is indexable, but weak references to it run their callbacks
// when it goes.
bool releaseRunsNoCode(PyObject *o, int depth = 0);
// True when every key and value of t (every key of a set) is indexable and
// t holds strings of at most one family: any two of its objects then compare
// without Python code, warnings or errors, and equal ones hash alike.  An
// indexed graph answers from its counts; any other table reads its cells.
// When true, the families of its strings are or-ed into *families if given.
bool tableAllIndexable(const Table *t, int *families = nullptr);
// Frees the table's index, if any.
void indexDrop(Table *t);
// Builds a graph's index afresh when it has one, or when it wants one
// (want) and the retry rule allows; without memory the table is left
// without one (and the retry rule noted).
void indexRebuild(Table *t, bool want);
// A growth or shrink of t's array sets its index aside (t then has none)
// while the items move: an index of a large array (SMALL_ARRAY_CELLS cells
// or more, pairindex.cpp) gives up its slots at once, so that they are not
// held beside the old and the new array; a small one keeps them for the
// rebuild to reuse.  Once the items have moved, t->index = the index and
// indexRebuild(t, false); when the growth fails, indexPutBack restores it
// on the old array (built afresh if its slots went; without memory for
// that the table goes without, by the retry rule), any pending exception
// kept.
PairIndex *indexSetAside(Table *t);
void indexPutBack(Table *t, PairIndex *x);
// Looks a pair up in the chain at root: 1 found (its cell number in
// *cellNo), 0 absent, -1 failed (exception set), WALK_DECIDES the index
// cannot answer (see above).  On 0 *word holds the pair's word for indexNoteNew.
int indexFind(Table *t, int32_t root, PyObject *key, PyObject *value, int32_t keyHash,
              uint32_t *word, int32_t *cellNo);
// True when the index answers for (key, value) in the chain at root: an
// indexed graph holds each such pair at most once.
bool indexServes(const Table *t, int32_t root, PyObject *key, PyObject *value);
// The group at or before the chain's first empty cell.
int32_t indexFill(const Table *t, int32_t root);
// A pair cell was placed at (g, j) of chain root; walkedLong: the insert
// walked a long chain.  word 0: not known yet.
void indexNoteNew(Table *t, int32_t root, int32_t g, int32_t j, uint32_t word, bool walkedLong);
// A new chain stands at root.
void indexChainStarted(Table *t, int32_t root);
// The cells of group `from` moved, in order, to group `to` of chain root.
void indexGroupMoved(Table *t, int32_t from, int32_t to, int32_t root);
// A used pair cell of chain root, numbered cellNo, is being removed.
void indexForgetCell(Table *t, int32_t root, int32_t cellNo);
// The pair of cell number `from` moved to the empty cell `to`.
void indexCellMoved(Table *t, int32_t from, int32_t to);
// Sets the chain's fill group after a deletion closed it up.
void indexSetFill(Table *t, int32_t root, int32_t g);
// The index's part of tableCheck.
int indexCheck(const Table *t, const char **why);

// ---- search, insertion, growth (match.cpp) -------------------------------
// Search for key (and value) from `from` (FRESH_SEARCH for a new search);
// with insert 1, place it when absent.  hash -1: compute it from key.  A
// null key with hash -1 (resuming, insert 0) matches any used cell.
// On 1 every field of *out is valid.  On 0 after a chain was scanned, out
// holds the chain's root and the group where the scan ended (a search ends
// at the chain's first empty cell, a null-key scan at its last group),
// out->pos.cell as the caller had it and out->cell/isNew of the last cell
// examined; on 0 because no chain stands at the root position, only
// out->hash is written; on 0 from a graph's pair index, out->hash and
// out->pos.root.  The callers read only out->hash on 0.
int tableMatch(Table *t, PyObject *key, PyObject *value, int insert, Position from, int32_t hash,
               MatchOut *out);
// Get (force 0) or put (force 1) one key or pair.  Borrowed outs (may be
// null); KeyError with the key when absent.
int TableGet1(Table *t, PyObject *key, PyObject *value, int32_t hash, int force, PyObject **outKey,
              PyObject **outValue);
// The key walker: the cells of key (hash -1: computed) in chain order, each
// step the chain walk from the walker's position, comparing as tableMatch
// does.  valid 1 an item, 0 end, -1 failed (RuntimeError when the table
// changed between steps).
int keyWalkerInit(Walker *w, Table *t, PyObject *key, int32_t hash);
int keyWalkerNext(Walker *w);
// Put every item of source into target, with its stored hash.
int tableAugment(Table *target, Table *source);
// Fills the empty set `keys` with the keys of source exactly as puts of
// them in source's walk order would (same cells, same growth), comparing
// keys only where quickEqual decides, so no Python code runs.  1 done (keys
// owns a reference to each key), 0 two keys need the interpreter's
// comparison, -1 failed; on 0 and -1 keys is left without an array (initTable
// it again to use it).
int tableQuickKeys(Table *keys, Table *source);
// Moves the keys of set t, in walk order, into items (room for t->entries):
// their references go with them, and t is left without an array.
void tableYieldKeys(Table *t, PyObject **items);
// Replace the group array with one sized for `expected` and move every item
// with its references (no reference count changes, no Python code).
int resizeTable(Table *t, int32_t expected);

// Placement of items known to be absent, as puts of them would place them
// (the chain's first empty cell, a new group, growth), with no comparison.
// `cursor` keeps per root position a group at or before the chain's first
// empty cell, so a placement need not walk the chain from its root; it is
// made afresh (every entry "the root") whenever the table's size differs
// from the one it was made for, and without memory for it the placement
// walks the chain.  Only placements through it may change the table while
// it is in use, apart from emptying cells, after which reset() it.
struct FillCursor {
    int32_t *group = nullptr;
    int32_t size = 0;
    FillCursor() = default;
    FillCursor(const FillCursor &) = delete;
    FillCursor &operator=(const FillCursor &) = delete;
    ~FillCursor() { reset(); }
    void reset();
};
// Places (key, value) (a set: value ignored) with hash; borrowed: no new
// references (the caller keeps the objects alive and empties the cells
// before the table is released).  The pair index is not told: use it on a
// table without one.  1 placed (out->pos and out->cell name the cell), -1
// failed (MemoryError of a growth).
int tablePlace(Table *t, FillCursor *cursor, PyObject *key, PyObject *value, int32_t hash,
               bool borrowed, MatchOut *out);

// Sets KeyError with `key` as its one argument (a tuple key stays whole).
void setKeyError(PyObject *key);

// ---- deletion (delete.cpp) ------------------------------------------------
// Remove every cell matching key (and value when given), close up the chain,
// return emptied groups, shrink a sparse table.
int deleteFromTable(Table *t, PyObject *key, PyObject *value);

// ---- algebra (algebra.cpp) -----------------------------------------------
// The hash of a value about to be used as a key: an exact small integer's
// (pyhost.h), folded, computed without a call, as objectHash gives it; -1
// for anything else, so the search hashes it itself.
inline int32_t intHashOrUnknown(PyObject *v) {
    long n;
    HostHash h;
    if (!hostExactInt(v, &n) || !hostIntHash(n, &h))
        return -1;
    return foldHash(h);
}
int tableTranspose(Table *target, Table *source);
long tableCompose(Table *target, Table *left, Table *right, Table *filter, int countOnly);
long tableIntersectDiff(Table *target, Table *source, Table *probe, int mode, int countOnly);
// The choices of a counting pass of intersection or difference (one per
// item of source, in walk order), so the filling pass puts the same items
// without probing again.  The fill probes afresh any item met after either
// table's change count moved, so Python code run by a comparison or a put
// sees the same puts as without the saved choices.  The choices are freed with the Selection.
struct Selection {
    unsigned char *chosen = nullptr;
    int32_t items = 0, capacity = 0;
    uint32_t sourceChanges = 0, probeChanges = 0;
    bool valid = false;
    Selection() = default;
    Selection(const Selection &) = delete;
    Selection &operator=(const Selection &) = delete;
    ~Selection() { ztFree(chosen); }
};
// tableIntersectDiff with countOnly 1, keeping the choices.
long tableSelect(Selection *selection, Table *source, Table *probe, int mode);
// tableIntersectDiff with countOnly 0, reusing the choices while they hold.
long tableFillSelection(Table *target, Table *source, Table *probe, int mode,
                        const Selection *selection);
// The least item of t1 (lowest hash, then greatest key, then greatest value)
// that t2 lacks.  Outs are NEW references (the caller releases them) when the
// result is 1.  With `distinct` given, *distinct is set on 1 and 0: 1 when
// the items of t1 that t2 holds matched distinct cells of t2, so that t2
// holds at least as many entries as matched; 0 when two matched one cell
// (a table may hold two equal entries: a value changed after it was
// stored), when t2 changed during the walk, or when there was no memory for
// the marks of a large t2 (one bit per cell).  The marks cost no comparison.
int tableLeastMissing(Table *t1, Table *t2, PyObject **outKey, PyObject **outValue,
                      int32_t *outHash, int *distinct = nullptr);
// 1 when every entry of inner is in outer (outer's kind deciding the match:
// a set matches keys alone), 0 when one is not, -1 with the exception.  The
// caller holds both tables.  With `distinct` given, *distinct is set on 1 as
// tableLeastMissing sets it.
int tableWithin(Table *inner, Table *outer, int *distinct = nullptr);
// The marks of a t2 of up to 8 * IN_PLACE_MARK_BYTES cells (128 groups) are
// kept on the stack.
constexpr size_t IN_PLACE_MARK_BYTES = 64;
uint32_t chooseSize(uint32_t a, uint32_t b, int direction);

// ---- the relational operations on node ids (closure.cpp, compose.cpp,
// reach.cpp, restrict.cpp) --------------------------------------------------------
// How often each fast path ran to its end, and how often it gave the
// operation back to the general loop (cells not all indexable, or no memory
// for its arrays); `enabled` false (tests only) sends every operation to the
// general loop, so that tests can compare the two.
struct FastPaths {
    bool enabled = true;
    long closure = 0, closureFallbacks = 0;
    long transpose = 0, transposeFallbacks = 0;
    long restriction = 0, restrictionFallbacks = 0;  // a graph's walk placing its pairs
    long restrictSearch = 0, restrictSearchFallbacks = 0;  // its searches without Python code
    long composition = 0, compositionFallbacks = 0;  // into a graph, by key classes
    long reachable = 0, reachableFallbacks = 0;
    long keys = 0, keysFallbacks = 0;                // keys() of a dict by a layout plan
    long fill = 0, fillFallbacks = 0;                // & and - of sets by a plan
    // The least result planned: below it the puts, whose chains are short
    // and in cache, are as fast (tests lower it to compare the two).  The
    // results of dicts are not planned: their puts were as fast.
    long fillPlannedFrom = 1 << 17;
};
FastPaths &fastPaths();
// The closure loop of graph g (see closure.cpp) into r, an empty graph sized
// for g's entries with g's dirty mark, when every cell of g is indexable.
// 1 done, 0 not done: run the general loop on a fresh r, as r may hold
// part of the puts; -1 failed (exception set).
int tableClosureByIds(Table *r, Table *g);
// The transposition of graph source into target, an empty graph, when
// every cell of source is indexable: the puts of tableTranspose, in its
// order, each of an absent pair (PutLog).  1 done, 0 not done (target
// untouched), -1 failed (exception set; target may hold part of the puts).
int tableTransposeByPlacement(Table *target, Table *source);
// The composition of left and right (dicts or graphs) into target, an
// empty graph, when every cell of both is indexable, with at most one string
// family between them (compose.cpp): the puts of tableCompose that add a
// pair, in its order (PutLog).  1 done, 0 not done (target
// untouched; counted as a fallback), -1 failed (exception set; target may
// hold part of the puts).  A target of another kind is left to the general
// loop uncounted.
int tableComposeByIds(Table *target, Table *left, Table *right);
// The nodes reachable from start in t (a dict or graph) into reached, an
// empty set, when every cell of t is indexable (reach.cpp): the general
// loop's puts into the result, in its order (PutLog).  1 done, 0
// not done: run the general loop on a fresh result, as reached may hold
// part of the puts; -1 failed (exception set).
int tableReachableByIds(Table *reached, Table *t, PyObject *start);
// The restriction of own (a dict or graph whose cells are all indexable, of
// one string family) to the keys of arg into r, an empty table of own's
// kind, when every key of arg is indexable and the two hold strings of at
// most one family (restrict.cpp): the general loop's puts, in its order
// (PutLog), with searches that run no Python code.  1 done, 0 not done (r
// untouched; counted as a fallback), -1 failed (exception set; r may hold
// part of the puts).  ownFamilies: the string families of own's cells (as
// tableAllIndexable gives them).
int tableRestrictBySearch(Table *r, Table *own, Table *arg, int ownFamilies);

// ---- layouts planned from hashes (placement.cpp) ------------------------------
// The layout that puts of n items, pairwise unequal, into a fresh table
// sized for `expected` leave: no put finds its item, so each one's cell
// follows from the hashes alone (see placement.cpp).  The plan holds the
// final array's groups (state, link, free list) and `order`, the item
// numbers (0 .. n-1 in put order) in the walk order of that table, with
// `lengths` the used cells of each group; the free list is every FREE group
// in ascending order, circular, from freeHead.
struct LayoutPlan {
    int32_t items = 0, size = 0, groupCount = 0, freeHead = -1;
    int32_t *order = nullptr;
    int32_t *lengths = nullptr;
    int8_t *state = nullptr;
    int32_t *link = nullptr;
    void *block = nullptr;  // owns state and link
    LayoutPlan() = default;
    LayoutPlan(const LayoutPlan &) = delete;
    LayoutPlan &operator=(const LayoutPlan &) = delete;
    ~LayoutPlan();
};
// Plans the puts of items with the given hashes, in that order, into a
// fresh table of `size` root positions.  1 done, 0 not planned (no memory
// for its arrays, or a growth within a growth): no exception is set, and
// the caller makes the puts the general way.  Runs no Python code.
int layoutPlan(LayoutPlan *plan, const int32_t *hashes, int32_t n, int32_t size);
// Writes the planned table into t, an empty set, dict or graph without a
// pair index, of the plan's starting size (fresh from initTable); a graph's
// items must be distinct pairs.  Item i has hashes[i],
// keys[i] and (not for a set) values[i], each cell holding new references.
// 1 done, 0 no memory for a grown array (no exception set, t untouched).
int layoutWrite(Table *t, const LayoutPlan &plan, const int32_t *hashes, PyObject *const *keys,
                PyObject *const *values);
// The puts of pairwise unequal items (keys of a set, pairs of a dict or
// graph) into a table t that is fresh from initTable and receives nothing
// else: logged by put and written by finish where the puts would have put
// them (a layout plan), or, without memory for the log or the plan, placed
// one by one (tablePlace); the same layout either way.  The objects are
// borrowed until finish, which gives each cell new references.  put and
// finish: 1 done, -1 failed (MemoryError of a growth; t may hold part of
// the puts).
class PutLog {
  public:
    PutLog() = default;
    PutLog(const PutLog &) = delete;
    PutLog &operator=(const PutLog &) = delete;
    // Room for n puts in the log, when the count is known; false without
    // memory (then the log grows as it goes).
    bool reserve(size_t n);
    int put(Table *t, PyObject *key, PyObject *value, int32_t hash);
    int finish(Table *t);

  private:
    Array<int32_t> hashes_;
    Array<PyObject *> keys_, values_;
    bool direct_ = false;  // placing each put at once
    FillCursor cursor_;
};
// keys() of dict source by a plan: writes its keys, new references, into
// items (room for source->entries) in the walk order of the set that puts
// of them in source's walk order would leave.  Exact because the keys of
// distinct cells are unequal and, when every key is indexable and of one
// string family, stay so without any comparison.  1 done, 0 not done
// (source not a dict, a key not indexable, no memory): nothing written, no
// exception set.
int tableKeysByPlacement(Table *source, PyObject **items);
// The fill of intersection or difference by a plan: when target and
// source are sets, target is empty and every key of source is indexable
// and of one string family, the `count` items the selection chose are
// written where their puts would put them.  count when done, NOT_PLANNED
// when not (nothing changed, no exception set).
long tableFillPlanned(Table *target, Table *source, const Selection *selection, long count);

// ---- the comparison memo (memo.cpp) -------------------------------------------
// Comparing two tables that hold tables compares the inner tables in each
// search and once more for the least missing entries, so without memory
// nesting d deep would cost 3^d.  During one outermost comparison the thread
// remembers the answer for each ordered pair of tables compared inside it
// that itself compared tables, holding a reference to both, and answers
// that pair again from memory:
//  - never while the pair is still being compared (a table that holds
//    itself, or a cycle of tables, recurses as without a memo and ends with
//    the interpreter's RuntimeError);
//  - never after either table's change count moved since the answer was
//    found, nor when its comparison failed or a count moved during it;
//  - only within the outermost comparison: its end releases every entry
//    (also when it fails), with any pending exception kept aside meanwhile.
// A pair whose comparison compared no tables is not remembered (comparing it
// again costs what it cost), so comparing tables of tables that hold no
// tables allocates nothing.  The memo belongs to the calling thread.
// Without memory for an entry, the pair is compared afresh: the memo only
// saves work.
// Invariants, checked by compareMemoCheck(): entries only while a comparison
// is under way; every entry holds both objects and is found from its pair
// before any empty slot (so no pair twice); `used` counts the entries, at
// most half the slots; the running entries are exactly those of the
// comparisons under way that are marked.

// One comparison of tables under way: a frame on the caller's stack, from
// compareMemoEnter to compareMemoLeave, the frames of a thread nesting.
struct CompareFrame {
    enum : int8_t {
        UNRECORDED,  // never remembered: the outermost, a pair still being compared, no memory
        RECORDABLE,  // remembered once a comparison of tables starts inside it
        MARKED,      // has a running entry
    };
    PyObject *a, *b;  // borrowed: the caller holds them throughout
    const Table *ta, *tb;
    uint32_t changesA, changesB;  // when the comparison began
    CompareFrame *parent;
    int8_t state;
    int8_t question;  // MEMO_ORDER or MEMO_EQUALITY
};
enum : int { MEMO_COMPARE = 0, MEMO_ANSWERED = 1 };
// What a comparison asks of its pair: the three-way order (-1, 0, 1), or,
// where the host compares == apart from the order (3), equality (1, 0).
// The answers to the two are remembered apart.
enum : int { MEMO_ORDER = 0, MEMO_EQUALITY = 1 };
// Enters the comparison of a and b (tables ta and tb), asking `question`, in frame f: returns
// MEMO_ANSWERED with the remembered answer in *answer, or MEMO_COMPARE when
// the comparison is to be made.  Either way, compareMemoLeave(f, ...) must
// follow.  Runs no Python code.
int compareMemoEnter(CompareFrame *f, PyObject *a, const Table *ta, PyObject *b, const Table *tb,
                     int *answer, int question = MEMO_ORDER);
// Leaves f with its answer (ok: the comparison gave one, no exception); the
// outermost leave releases the memo.
void compareMemoLeave(CompareFrame *f, int answer, bool ok);
// The calling thread's entries, and its memo's part of the engine's checks
// (1 sound; 0 with a description of the first violation in *why).
long compareMemoEntries();
int compareMemoCheck(const char **why = nullptr);

// ---- deferred release (release.cpp) -----------------------------------------
// The references that an operation gives up (the key and value of a removed
// cell, the key and value that a dict replacement replaces) go through
// releaseRemoved once the table is consistent again.  Outside a deferral
// they are released at once.  A caller that has more to finish before any
// finaliser may run (the object layer ends its change guard first) opens a
// deferral around the operation: meanwhile a reference that is its object's
// last is kept on a list, released in the order given up when the outermost
// deferral ends, with any pending exception kept aside meanwhile.  A
// reference that others still hold runs no code, so it goes at once; so does
// one that the list has no memory for.  Deferrals nest; each begin must be
// matched by one end.  The depth and the list belong to the calling thread:
// while one thread's operation runs Python code that lets others run, their
// operations keep and release their own references, never waiting for its
// change to end; a thread's list is empty whenever none of its operations is
// under way.
void releaseRemoved(PyObject *o);  // o may be null
void beginReleaseDeferral();
void endReleaseDeferral();

// ---- small owning reference ------------------------------------------------
// Holds one reference and releases it at scope end.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject *o) : o_(o) {}  // steals o
    static Ref borrow(PyObject *o) {      // takes a new reference
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&r) noexcept : o_(r.o_) { r.o_ = nullptr; }
    Ref &operator=(Ref &&r) noexcept {
        if (this != &r) {
            PyObject *old = o_;
            o_ = r.o_;
            r.o_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    PyObject *get() const { return o_; }
    PyObject *release() {  // hands the reference to the caller
        PyObject *o = o_;
        o_ = nullptr;
        return o;
    }
    explicit operator bool() const { return o_ != nullptr; }

  private:
    PyObject *o_ = nullptr;
};

// ---- scratch tables (scratch.cpp) -------------------------------------------
// A bare table that lives for one call: its storage (and any references its
// cells hold) is released at scope end.
struct ScratchTable {
    Table t{};
    ScratchTable() = default;
    ScratchTable(const ScratchTable &) = delete;
    ScratchTable &operator=(const ScratchTable &) = delete;
    ~ScratchTable() { discardTable(&t); }
};

// A scratch set, walked and emptied in time that follows what was put into
// it since it was last emptied, not its capacity.
//
// It logs the stored hash and key of every item it gains.  Every item lies
// in the chain at its hash's root position for the table's current size,
// and a chain keeps its used cells before its empty ones, so the groups of
// those chains up to the first empty cell hold every item.  Taken in index
// order they are the groups in which the all-cells walker finds items, so
// visiting them gives the walk order; emptying their cells leaves the table
// as clearTable leaves it (chains stay, with empty cells).  The table is
// never seen by Python code, so only these puts change it.
//
// Invariants, checked by check(): the table passes tableCheck, and the log
// names each of its items once, by the hash and key its cell holds.
class ScratchSet {
  public:
    ScratchSet() = default;
    ScratchSet(const ScratchSet &) = delete;
    ScratchSet &operator=(const ScratchSet &) = delete;
    ~ScratchSet() { discardTable(&t_); }
    bool init() { return initTable(&t_, SET_FLAG, 0) != 0; }
    const Table *table() const { return &t_; }
    int32_t entries() const { return t_.entries; }

    // TableGet1 with force 1, logging the item when it is new: 0, or -1
    // with the exception.
    int put(PyObject *key, int32_t hash);

    // Calls f(key, hash) for every item in walk order, holding the key
    // meanwhile; stops at the first call that returns nonzero and returns
    // that (-1 with MemoryError when the groups cannot be listed).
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
        for (int32_t g : groups_) {
            for (int j = 0; j < GROUP_SIZE; ++j) {
                SetCell c = groupOf<SetCell>(&t_, g).cell(j);
                if (c.hash == -1)
                    continue;
                Ref key = Ref::borrow(c.key);
                int r = f(key.get(), c.hash);
                if (r != 0)
                    return r;
            }
        }
        return 0;
    }

    // Empties the table as clearTable does.
    void clear();

    // 1 when the invariants above hold; otherwise 0 and, when `why` is
    // given, a short description of the first violation.
    int check(const char **why = nullptr) const;

  private:
    friend struct ScratchSetAccess;  // tests read and damage the log
    struct Logged {
        int32_t hash;
        PyObject *key;
    };

    // When the items fill a good part of the array, a plain walk over it
    // costs less than finding and sorting their groups.
    bool dense() const { return static_cast<int64_t>(log_.count) * 16 >= t_.groupCount; }

    // The groups that hold items, in index order, into groups_; false with
    // MemoryError.
    bool collectGroups();

    Table t_{};
    Array<Logged> log_;
    Array<int32_t> roots_, groups_;
};

#endif
