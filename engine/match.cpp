// match.cpp: tableMatch, the engine's one search-and-insert routine, and what
// is built directly on it: TableGet1, the key walker, tableAugment, and
// growth (resizeTable, reinsertAll).
//
// A search hashes the key, goes to the chain of its root position and walks
// it (walkChain, table.h), testing the cells of the key's stored hash.
// Because a chain keeps its used cells before its empty ones, the first
// empty cell ends a search (a null-key scan, which resumes over a chain cell
// by cell, goes on to the chain's end), and an insert that reaches it has
// seen every used cell after its starting point: the item goes into that
// cell.  An insert whose root position holds another chain's OVERFLOW group
// first moves that group's contents to a free group; one that finds no free
// group grows the table (2 * size + 1 root positions) and searches again.
//
// Every search here is that one walk, with one of two tests: quickEqual
// alone, which hands the search on (NEEDS_INTERPRETER) when a pair needs
// the interpreter, or the comparing test of matchIn, which asks it.  The
// comparing search is instantiated per table kind (the kind fixes the cell
// shape); tableMatch dispatches on the flag once per call.
#include <type_traits>

#include "table.h"

namespace {

static_assert(GROUP_SIZE == 4, "walkChain reads a group's four hashes at once");

// The comparing test's result beside 1 found, -1 failed and WALK_NEXT: a
// put into a dict or graph without a value.
constexpr int TEST_ABNORMAL = 4;

inline PyObject *&valueOf(SetCell c) {
    return c.key;
}
inline PyObject *&valueOf(PairCell c) {
    return c.value;
}

template <class C>
inline CellRef refOf(C c) {
    return CellRef{&c.hash, &c.key, &valueOf(c)};
}

template <class C>
inline GroupOf<C> &group(Table *t, int32_t g) {
    return groupOf<C>(t, g);
}

// The cell shape of each table kind.
template <int Kind>
struct KindOf {
    using Cell = PairCell;
};
template <>
struct KindOf<SET_FLAG> {
    using Cell = SetCell;
};
template <int Kind>
using CellOf = typename KindOf<Kind>::Cell;

// One comparing search of one table; `pending` collects the references that
// a dict replacement gives up, released by the caller once the table is
// consistent.
//
// The mode fields combine in these ways only:
//  - a search, fresh or resumed: insert 0 and key (with value, a pair
//    search); none of the others;
//  - a null-key scan: insert 0, key and value null, hash -1, resumed;
//  - a put: insert 1, key (and value but in a set); none of the others;
//  - a placement of an item known to be absent: insert 1 and placeOnly,
//    with borrowed (growth, tableQuickKeys, tablePlace when asked), cursor
//    and cursorSize (growth, tablePlace), knownRoot (quickMatch); a put
//    that the pair index finds absent becomes one, resumed at the chain's
//    fill group.
// borrowed, cursor and knownRoot go only with placeOnly; walkedLong and
// the pending references are results.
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
    // The placed item's references are not counted: growth moves them from
    // the old array, and a borrowed key set (tableQuickKeys) counts them
    // only once it is complete.
    bool borrowed = false;
    // The key's root position in the current array when already known, so
    // the first fresh try need not divide again.
    int32_t knownRoot = -1;
    // Growth of a graph: per root position of an array of cursorSize roots,
    // the group of the chain's last placement, where the next one starts.
    int32_t *cursor = nullptr;
    int32_t cursorSize = 0;
    // Set when the search walked LONG_CHAIN_GROUPS groups or more.
    bool walkedLong = false;
    PyObject *pendingKey = nullptr;
    PyObject *pendingValue = nullptr;
};

// The comparing test of a used cell of the searched hash: keys, and values
// where the kind needs them, are compared; a put into a dict replaces the
// value of the key's cell.  1 found, WALK_NEXT, -1 failed, TEST_ABNORMAL.
template <int Kind>
inline int matchTest(Search &s, CellOf<Kind> c) {
    Table *t = s.t;
    int eq = tableEqual(t, s.key, c.key);
    if (eq <= 0)
        return eq < 0 ? -1 : WALK_NEXT;
    if constexpr (Kind == SET_FLAG) {
        return 1;
    } else {
        if (Kind == DICT_FLAG && s.insert) {
            if (!s.value)
                return TEST_ABNORMAL;
            int same = tableEqual(t, valueOf(c), s.value);
            if (same < 0)
                return -1;
            if (!same)
                t->dirty = 1;
            s.pendingKey = c.key;
            s.pendingValue = valueOf(c);
            storeCell(t, c, s.key, s.value, s.hash, s.borrowed);
            return 1;
        }
        if (!s.value)
            return 1;
        int same = tableEqual(t, valueOf(c), s.value);
        return same < 0 ? -1 : same ? 1 : WALK_NEXT;
    }
}

// Puts the searched item into the empty cell j of group g, which the walk
// reached: 1, or -1 for a put into a dict or graph without a value.
template <int Kind>
int putAt(Search &s, int32_t g, int j, MatchOut *out) {
    using C = CellOf<Kind>;
    C c = group<C>(s.t, g).cell(j);
    out->cell = refOf(c);
    out->isNew = 0;
    if (Kind != SET_FLAG && !s.value) {
        PyErr_SetString(PyExc_SystemError, "groupmatch abnormal return");
        return -1;
    }
    storeCell(s.t, c, s.key, s.value, s.hash, s.borrowed);
    out->isNew = 1;
    out->pos.group = g;
    out->pos.cell = j;
    s.t->entries++;
    return 1;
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
void moveOccupant(Table *t, int32_t r, int32_t *cursor) {
    int32_t f = t->freeGroup;
    takeFreeGroup(t, f);
    int32_t p = r, occupantRoot = -1;
    while (group<C>(t, p).link != r) {
        p = group<C>(t, p).link;
        if (group<C>(t, p).state == ROOT)
            occupantRoot = p;
    }
    GroupOf<C> &R = group<C>(t, r);
    GroupOf<C> &F = group<C>(t, f);
    F.link = R.link;
    for (int j = 0; j < GROUP_SIZE; ++j) {
        moveCell(F.cell(j), R.cell(j));
    }
    F.state = OVERFLOW;
    // p may be r itself only for a chain of one group, which an OVERFLOW
    // group never is (its chain starts at another ROOT).
    group<C>(t, p).link = f;
    t->changes++;
    indexGroupMoved(t, r, f, occupantRoot);
    if (cursor && occupantRoot >= 0 && cursor[occupantRoot] == r)
        cursor[occupantRoot] = f;
}

// The comparing search of table kind Kind, fresh or resumed from `from`.
template <int Kind>
int matchIn(Search &s, Position from, MatchOut *out) {
    using C = CellOf<Kind>;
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
            root = s.knownRoot >= 0 ? s.knownRoot : rootOf(s.hash, t->size);
            s.knownRoot = -1;  // a growth changes the root position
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
                    moveOccupant<C>(t, root,
                                    s.cursor && s.cursorSize == t->size ? s.cursor : nullptr);
                } else if (state == FREE) {
                    takeFreeGroup(t, root);
                } else {
                    PyErr_SetString(PyExc_SystemError, "bad rootgroup state in tablematch");
                    return -1;
                }
                group<C>(t, root).state = ROOT;
                group<C>(t, root).link = root;
                t->changes++;
                indexChainStarted(t, root);
            } else if (s.cursor && s.cursorSize == t->size) {
                g = s.cursor[root];
            }
        }
        if (g < 0) {
            g = root;
            cell = -1;
        }
        out->pos.root = root;
        WalkStop at;
        int r;
        if (!s.key) {
            r = walkChain<C, EVERY_CELL>(t, root, g, cell + 1, -1,
                                         [](GroupOf<C> &, int) { return 1; }, &at);
        } else if (s.placeOnly) {
            // An item known to be absent goes to the first empty cell.
            r = walkChain<C, FIRST_EMPTY>(t, root, g, cell + 1, -1,
                                          [](GroupOf<C> &, int) { return WALK_NEXT; }, &at);
        } else {
            r = walkChain<C, MATCH_HASH>(
                t, root, g, cell + 1, s.hash,
                [&s](GroupOf<C> &G, int j) { return matchTest<Kind>(s, G.cell(j)); }, &at);
        }
        if (at.groups >= LONG_CHAIN_GROUPS)
            s.walkedLong = true;
        out->pos.group = at.group;
        if (r == 1) {
            out->cell = refOf(group<C>(t, at.group).cell(at.cell));
            out->isNew = 0;
            out->pos.cell = at.cell;
            return 1;
        }
        if (r == -1)
            return -1;
        if (r == TEST_ABNORMAL) {
            PyErr_SetString(PyExc_SystemError, "groupmatch abnormal return");
            return -1;
        }
        if (r == WALK_EMPTY) {
            if (!s.insert) {
                out->cell = refOf(group<C>(t, at.group).cell(at.cell));
                out->isNew = 0;
                return 0;
            }
            return putAt<Kind>(s, at.group, at.cell, out);
        }
        // The chain is exhausted.
        if (at.cell >= 0) {
            out->cell = refOf(group<C>(t, at.group).cell(at.cell));  // the last cell examined
            out->isNew = 0;
        }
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
        group<C>(t, at.group).link = f;
        t->changes++;
        return putAt<Kind>(s, f, 0, out);
    }
}

// The one dispatch on the table's kind.
int matchKind(int32_t flag, Search &s, Position from, MatchOut *out) {
    switch (flag) {
        case SET_FLAG:
            return matchIn<SET_FLAG>(s, from, out);
        case DICT_FLAG:
            return matchIn<DICT_FLAG>(s, from, out);
        case GRAPH_FLAG:
            return matchIn<GRAPH_FLAG>(s, from, out);
        default:
            PyErr_SetString(PyExc_SystemError, "groupmatch abnormal return");
            return -1;
    }
}

// A fresh search or put of a pair in a graph with a pair index.  Returns 1
// found, 0 absent, -1 failed, or WALK_DECIDES for the chain walk to decide:
// the index cannot answer, or the pair is to be put (then *from is the
// chain's fill group, where the walk places it without comparisons, and
// *word the pair's word).
int indexedMatch(Search &s, MatchOut *out, Position *from, uint32_t *word) {
    Table *t = s.t;
    const int32_t root = rootOf(s.hash, t->size);
    if (group<PairCell>(t, root).state != ROOT)
        return WALK_DECIDES;  // no chain: the walk answers at once
    int32_t n;
    int found = indexFind(t, root, s.key, s.value, s.hash, word, &n);
    if (found == 1) {
        out->pos = Position{root, n / GROUP_SIZE, n % GROUP_SIZE};
        out->cell = refOf(group<PairCell>(t, out->pos.group).cell(out->pos.cell));
        out->isNew = 0;
        return 1;
    }
    if (found != 0)
        return found;
    if (!s.insert) {
        out->pos.root = root;
        return 0;
    }
    s.placeOnly = true;
    *from = Position{root, indexFill(t, root), -1};
    return WALK_DECIDES;
}

// The quick search for a key alone from cell `first` of group g of the
// chain at root: keys are compared by quickEqual alone, so no Python code
// runs.  1 found, 0 absent, NEEDS_INTERPRETER when a comparison needs the
// interpreter.  The same cells are tested in the same order as by matchIn,
// and *out (but its hash) is written as matchIn writes it; *at says where
// the walk stopped.
template <class C>
ZT_WALK_INLINE int quickWalk(Table *t, PyObject *key, int32_t hash, int32_t root, int32_t g, int first,
              MatchOut *out, WalkStop *at) {
    int r = walkChain<C, MATCH_HASH>(
        t, root, g, first, hash,
        [key](GroupOf<C> &G, int j) { return quickEqual(key, G.cells.key[j]); }, at);
    if (r == NEEDS_INTERPRETER)
        return r;
    out->pos.root = root;
    out->pos.group = at->group;
    if (at->cell >= 0) {
        out->cell = refOf(group<C>(t, at->group).cell(at->cell));
        out->isNew = 0;
    }
    if (r != 1)
        return 0;
    out->pos.cell = at->cell;
    return 1;
}

// A resumed quick search for a key alone: quickWalk from a position, or
// NEEDS_INTERPRETER for a position out of range (matchIn reports it).
template <class C>
int quickResume(Table *t, PyObject *key, int32_t hash, Position from, MatchOut *out) {
    if (from.root >= t->size || from.group >= t->groupCount || from.cell >= GROUP_SIZE)
        return NEEDS_INTERPRETER;
    WalkStop at;
    const bool fromRoot = from.group < 0;
    return quickWalk<C>(t, key, hash, from.root, fromRoot ? from.root : from.group,
                        fromRoot ? 0 : from.cell + 1, out, &at);
}

// tableMatch's path for a fresh search that quick comparisons decide: a
// lookup of a key alone, a put into a set, or a put of a new key into a
// dict.  An absent key is put by placement (no comparison), where the
// comparing walk would put it.  Returns tableMatch's result, or
// WALK_DECIDES for the comparing walk to decide.  borrowed: the put stores
// the key without a reference (see Search::borrowed).
template <class C>
ZT_WALK_INLINE int quickMatchIn(Table *t, PyObject *key, PyObject *value, int insert, int32_t hash, MatchOut *out,
                 bool borrowed) {
    constexpr bool set = std::is_same<C, SetCell>::value;
    const int32_t root = rootOf(hash, t->size);
    if (groupOf<C>(t, root).state != ROOT) {
        if (!insert)
            return 0;
    } else {
        WalkStop at;
        int r = quickWalk<C>(t, key, hash, root, root, 0, out, &at);
        if (r == NEEDS_INTERPRETER || (r == 1 && insert && !set))
            return WALK_DECIDES;  // the interpreter compares, or a dict value is replaced
        if (r == 1 || !insert)
            return r;
        if (at.cell >= 0 && *out->cell.hash == -1) {
            // The chain's first empty cell, where the walk puts the key.
            storeCell(t, groupOf<C>(t, at.group).cell(at.cell), key, value, hash, borrowed);
            t->entries++;
            out->pos.cell = at.cell;
            out->isNew = 1;
            return 1;
        }
    }
    Search s{t, key, value, 1, hash};
    s.placeOnly = true;
    s.borrowed = borrowed;
    s.knownRoot = root;
    return matchKind(t->flag, s, FRESH_SEARCH, out);
}

ZT_WALK_INLINE int quickMatch(Table *t, PyObject *key, PyObject *value, int insert, int32_t hash,
                              MatchOut *out, bool borrowed = false) {
    if (t->flag == SET_FLAG)
        return quickMatchIn<SetCell>(t, key, value, insert, hash, out, borrowed);
    if (value ? insert && t->flag == DICT_FLAG : !insert)
        return quickMatchIn<PairCell>(t, key, value, insert, hash, out, borrowed);
    return WALK_DECIDES;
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
    if (from.root < 0 && key) {
        int quick = quickMatch(t, key, value, insert, hash, out);
        if (quick != WALK_DECIDES)
            return quick;
    } else if (key && !value && !insert) {
        // A resumed search for a key alone.
        int quick = t->flag == SET_FLAG ? quickResume<SetCell>(t, key, hash, from, out)
                                        : quickResume<PairCell>(t, key, hash, from, out);
        if (quick != NEEDS_INTERPRETER)
            return quick;
    }
    Search s{t, key, value, insert, hash};
    // The references being searched for stay alive whatever Python code runs.
    Py_XINCREF(key);
    Py_XINCREF(value);
    uint32_t word = 0;
    int r = t->index && from.root < 0 && value ? indexedMatch(s, out, &from, &word) : WALK_DECIDES;
    if (r == WALK_DECIDES)
        r = matchKind(t->flag, s, from, out);
    if (r == 1 && out->isNew && t->flag == GRAPH_FLAG)
        indexNoteNew(t, out->pos.root, out->pos.group, out->pos.cell, word, s.walkedLong);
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

namespace {

// One step of a key walk over a table of cell shape C: the next used cell of
// the key's chain, after the walker's position, whose stored hash and key
// match, compared through the interpreter where quickEqual cannot decide.
template <class C>
int keyWalkStep(Walker *w) {
    Table *t = w->table;
    int32_t g = w->group;
    int first = w->cell + 1;
    if (w->root < 0) {
        const int32_t root = rootOf(w->hash, t->size);
        if (groupOf<C>(t, root).state != ROOT)
            return w->valid = 0;
        w->root = g = root;
        first = 0;
    }
    // The searched key stays alive whatever a comparison's Python code does.
    Ref hold = Ref::borrow(w->key);
    PyObject *key = w->key;
    WalkStop at;
    int r = walkChain<C, MATCH_HASH>(
        t, w->root, g, first, w->hash,
        [t, key](GroupOf<C> &G, int j) { return tableEqual(t, key, G.cells.key[j]); }, &at);
    if (r != 1)
        return w->valid = r < 0 ? -1 : 0;
    w->group = at.group;
    w->cell = at.cell;
    w->value = *refOf(groupOf<C>(t, at.group).cell(at.cell)).value;
    w->changes = t->changes;
    return w->valid = 1;
}

}  // namespace

int keyWalkerInit(Walker *w, Table *t, PyObject *key, int32_t hash) {
    w->table = t;
    w->root = w->group = w->cell = -1;
    w->key = key;
    w->value = nullptr;
    w->valid = 1;
    if (hash == -1) {
        hash = objectHash(key);
        if (hash == -1)
            return w->valid = -1;
    }
    w->hash = hash;
    return keyWalkerNext(w);
}

int keyWalkerNext(Walker *w) {
    if (w->valid != 1)
        return w->valid;
    // A position is only good in the table state it was taken in.
    if (w->root >= 0 && w->table->changes != w->changes) {
        tableChangedError();
        return w->valid = -1;
    }
    return w->table->flag == SET_FLAG ? keyWalkStep<SetCell>(w) : keyWalkStep<PairCell>(w);
}

// ---- union of one table into another -----------------------------------------

namespace {

// tableAugment over source's cells of shape C, in walk order.  A put that
// runs Python code which changes source ends the union with RuntimeError
// "table changed during operation", as a checked walk does.
template <class C>
int augmentFrom(Table *target, Table *source) {
    int rc = forEachUsedCell<C>(source, [&](C c, int32_t, int) {
        const uint32_t changes = source->changes;
        // Hold the item: the put may run Python code that changes source.
        Ref key = Ref::borrow(c.key), value = Ref::borrow(valueOf(c));
        if (TableGet1(target, key.get(), value.get(), c.hash, 1, nullptr, nullptr) != 0)
            return -1;
        if (source->changes != changes)
            return tableChangedError();
        return 1;
    });
    return rc == 1 ? 0 : -1;
}

}  // namespace

int tableAugment(Table *target, Table *source) {
    // Every item of a table is already in it: nothing to put (and a dict's
    // puts of its own items would only replace each cell by itself).
    if (target == source)
        return 0;
    return source->flag == SET_FLAG ? augmentFrom<SetCell>(target, source)
                                    : augmentFrom<PairCell>(target, source);
}

// ---- the key set of a table -----------------------------------------------------

namespace {

// Frees a table's array as it stands, releasing nothing: its cells hold
// borrowed or already moved references.
void forgetArray(Table *t) {
    ztFree(detachGroups(t));
}

// Puts every key of source, in walk order, into the set `keys` by quick-only
// searches that store borrowed references.  1 done, 0 a pair of keys needs
// the interpreter, -1 failed.
template <class C>
int borrowKeys(Table *keys, const Table *source) {
    return forEachUsedCell<C>(source, [keys](C c, int32_t, int) {
        MatchOut m{};
        int r = quickMatch(keys, c.key, nullptr, 1, c.hash, &m, true);
        return r == WALK_DECIDES ? 0 : r;  // the interpreter must compare
    });
}

}  // namespace

int tableQuickKeys(Table *keys, Table *source) {
    // No Python code runs until the keys are counted: a search that would
    // call the interpreter gives up instead, and growth moves references
    // without releasing any.  So the borrowed keys stay alive throughout.
    int r = source->flag == SET_FLAG ? borrowKeys<SetCell>(keys, source)
                                     : borrowKeys<PairCell>(keys, source);
    if (r != 1) {
        forgetArray(keys);
        return r;
    }
    forEachUsedCell<SetCell>(keys, [](SetCell c, int32_t, int) {
        Py_INCREF(c.key);
        return 1;
    });
    return 1;
}

void tableYieldKeys(Table *t, PyObject **items) {
    Py_ssize_t i = 0;
    forEachUsedCell<SetCell>(t, [&](SetCell c, int32_t, int) {
        items[i++] = c.key;
        return 1;
    });
    forgetArray(t);
}

// ---- growth and shrinking -------------------------------------------------------

// The fill cursor and the search of the placement (tablePlace) running
// now: a growth of its table during the placement hands them its own
// cursor, right for the new array, so the next placements need not walk
// their chains from the root.
static FillCursor *placingCursor = nullptr;
static Search *placingSearch = nullptr;

// Puts the items of the old array (seen through `old`, of shape C) into
// the table's new array: 1, or 0 with an exception.
template <class C>
static int reinsertAll(const Table *old, Table *t, int32_t *cursor) {
    return forEachUsedCell<C>(old, [old, t, cursor](C c, int32_t, int) {
        // The old array held each item once, so the new one needs no
        // comparison to place it; its references move with it.
        Search place{t, c.key, *refOfValue(c), 1, c.hash};
        place.placeOnly = true;
        place.borrowed = true;
        place.cursor = cursor;
        place.cursorSize = t->size;
        MatchOut m{};
        int r = matchKind(old->flag, place, FRESH_SEARCH, &m);
        if (r != 1) {
            if (!PyErr_Occurred() || !fatalCompareError())
                PyErr_SetString(PyExc_SystemError, "unable to resize table");
            return 0;
        }
        if (cursor)
            cursor[m.pos.root] = m.pos.group;
        return 1;
    });
}

int resizeTable(Table *t, int32_t expected) {
    void *oldGroups = t->groups;
    const int32_t oldCount = t->groupCount, oldSize = t->size, oldFree = t->freeGroup;
    const int32_t oldEntries = t->entries, flag = t->flag, dirty = t->dirty;
    // The index names cells of the old array: it is set aside while the
    // items move, and built afresh for the new array.
    PairIndex *oldIndex = indexSetAside(t);
    if (!allocGroups(t, expected)) {
        indexPutBack(t, oldIndex);
        return 0;
    }
    // A graph's chains can be long: each placement starts from the group of
    // the chain's last one instead of walking the chain from its root.
    // Without memory for the cursor the placements walk their chains.
    int32_t *cursor = nullptr;
    int ok = 1;
    if (flag == GRAPH_FLAG)
        cursor = static_cast<int32_t *>(ztAlloc(static_cast<size_t>(t->size) * sizeof(int32_t)));
    if (cursor)
        memset(cursor, 0xff, static_cast<size_t>(t->size) * sizeof(int32_t));
    Table old{};
    old.flag = flag;
    old.groups = oldGroups;
    old.groupCount = oldCount;
    ok = flag == SET_FLAG ? reinsertAll<SetCell>(&old, t, cursor)
                          : reinsertAll<PairCell>(&old, t, cursor);
    if (ok && cursor && placingSearch && placingSearch->t == t) {
        // The placement goes on in the new array with this cursor, which
        // the rest of its search keeps right (moveOccupant).
        placingCursor->reset();
        placingCursor->group = cursor;
        placingCursor->size = t->size;
        placingSearch->cursor = cursor;
        placingSearch->cursorSize = t->size;
        cursor = nullptr;
    }
    ztFree(cursor);
    if (!ok) {
        // Put the old array back: it still holds every item and their
        // references.  The array freed is whatever the table holds now;
        // its cells only copy the old array's references.
        void *newGroups = t->groups;
        t->groups = oldGroups;
        t->groupCount = oldCount;
        t->size = oldSize;
        t->freeGroup = oldFree;
        t->entries = oldEntries;
        t->dirty = dirty;
        t->changes++;
        ztFree(newGroups);
        indexPutBack(t, oldIndex);
        return 0;
    }
    // The references moved to the new array: the old one is freed as it
    // stands, and no release (so no Python code) runs.
    // The old array goes before the index is built afresh, so the two
    // are never held at once.
    t->dirty = dirty;
    t->index = oldIndex;
    ztFree(oldGroups);
    indexRebuild(t, false);
    return 1;
}

// ---- placement of items known to be absent ---------------------------------------

void FillCursor::reset() {
    ztFree(group);
    group = nullptr;
    size = 0;
}

namespace {

// Fills empty cell j of group g of chain root, which the placement's walk
// would fill, and moves the cursor there.
int placeAt(Table *t, FillCursor *cursor, int32_t root, int32_t g, int j, PyObject *key,
            PyObject *value, int32_t hash, bool borrowed, MatchOut *out) {
    PairGroup &G = groupOf<PairCell>(t, g);
    storeCell(t, G.cell(j), key, value, hash, borrowed);
    t->entries++;
    cursor->group[root] = g;
    out->pos = Position{root, g, j};
    out->cell = CellRef{&G.cells.hash[j], &G.cells.key[j], &G.cells.value[j]};
    out->hash = hash;
    out->isNew = 1;
    return 1;
}

}  // namespace

int tablePlace(Table *t, FillCursor *cursor, PyObject *key, PyObject *value, int32_t hash,
               bool borrowed, MatchOut *out) {
    if (cursor->size != t->size) {
        // Made for another array (or none yet): every chain starts at its root.
        cursor->reset();
        cursor->group = static_cast<int32_t *>(ztAlloc(static_cast<size_t>(t->size) * 4));
        if (cursor->group) {
            cursor->size = t->size;
            memset(cursor->group, 0xff, static_cast<size_t>(t->size) * 4);
        }
    }
    // The common case inline: the chain exists and the cursor's group has
    // an empty cell, the chain's first (every cell before the cursor's
    // group is used, and a group fills from its first cell).
    if (cursor->size == t->size && t->size > 0 && t->flag != SET_FLAG) {
        const int32_t root = rootOf(hash, t->size);
        if (groupOf<PairCell>(t, root).state == ROOT) {
            const int32_t g = cursor->group[root] >= 0 ? cursor->group[root] : root;
            PairGroup &G = groupOf<PairCell>(t, g);
            for (int j = 0; j < GROUP_SIZE; ++j) {
                if (G.cells.hash[j] != -1)
                    continue;
                return placeAt(t, cursor, root, g, j, key, value, hash, borrowed, out);
            }
            // A full last group: the chain is exhausted, and a free group
            // joins it as the walk would add it.
            const int32_t f = t->freeGroup;
            if (G.link == root && f != -1) {
                takeFreeGroup(t, f);
                PairGroup &F = groupOf<PairCell>(t, f);
                F.state = OVERFLOW;
                F.link = root;
                G.link = f;
                t->changes++;
                return placeAt(t, cursor, root, f, 0, key, value, hash, borrowed, out);
            }
        }
    }
    Search s{t, key, value, 1, hash};
    s.placeOnly = true;
    s.borrowed = borrowed;
    s.cursor = cursor->group;
    s.cursorSize = cursor->size;
    placingCursor = cursor;
    placingSearch = &s;
    int r = matchKind(t->flag, s, FRESH_SEARCH, out);
    placingCursor = nullptr;
    placingSearch = nullptr;
    if (r == 1 && cursor->size == t->size)
        cursor->group[out->pos.root] = out->pos.group;
    return r;
}
