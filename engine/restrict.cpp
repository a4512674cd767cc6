// restrict.cpp: the restriction of a dict or graph to the keys of another
// table, searched without running Python code.
//
// The general loop (module/relational.cpp, wrapperRestrict) walks its own
// table in walk order and, for each pair, looks its key up in the argument
// (a key walker started on it) and puts the pair when the argument holds an
// equal key.  Here the same puts are made in the same order (PutLog, as
// the general loop does for such tables), but the searches are arranged
// for memory: while one group of the own table is searched for, the
// argument's root groups for the cells two groups ahead are fetched, and
// the keys those groups hold for the cells one group ahead; and a cell
// whose key has the previous cell's hash and is its key object (or an
// exact integer equal to it) takes the previous answer without a search.
// Both are exact only when no comparison can run Python code, warn, raise
// or answer otherwise than the keys' values say: every own cell and every
// argument key indexable, with strings of at most one family between them
// (see "The pair index" in table.h).  Equal indexable objects hash alike,
// so an equal key stands in the chain at the probe's root position.
#include "table.h"

namespace {

// The families of an indexed table's strings from its counts; false when a
// cell is not indexable.
bool familiesFromCounts(const PairIndex *x, int *families) {
    if (x->total.notIndexable != 0)
        return false;
    *families |= (x->total.family[0] ? 1 : 0) | (x->total.family[1] ? 2 : 0);
    return *families != BOTH_FAMILIES;
}

// The string families of the argument's keys into *families; false when a
// key is not indexable.  An indexed graph answers from its counts (which
// cover its values too, so they may refuse a graph whose keys would do).
bool argumentKeysIndexable(const Table *arg, int *families) {
    if (arg->index)
        return familiesFromCounts(arg->index, families);
    auto keyIndexable = [families](PyObject *key) {
        return indexableObject(key, families) && *families != BOTH_FAMILIES ? 1 : 0;
    };
    if (arg->flag == SET_FLAG)
        return forEachUsedCell<SetCell>(
                   arg, [&](SetCell c, int32_t, int) { return keyIndexable(c.key); }) == 1;
    return forEachUsedCell<PairCell>(
               arg, [&](PairCell c, int32_t, int) { return keyIndexable(c.key); }) == 1;
}

// 1 when the argument holds a key equal to key (stored hash h), 0 when not,
// -1 failed (exception set).  The comparisons run no Python code.
template <class C>
int holdsKey(const Table *arg, PyObject *key, int32_t h) {
    const int32_t root = rootOf(h, arg->size);
    if (groupState(arg, root) != ROOT)
        return 0;
    WalkStop at;
    const int r = walkChain<C, MATCH_HASH>(
        arg, root, root, 0, h,
        [key](GroupOf<C> &G, int j) {
            PyObject *other = G.cells.key[j];
            int eq = quickEqual(key, other);
            if (eq == NEEDS_INTERPRETER)
                eq = interpreterEqual(key, other);
            return eq == 0 ? static_cast<int>(WALK_NEXT) : eq;
        },
        &at);
    return r == 1 || r == -1 ? r : 0;
}

// True when b's answer is a's, for keys of equal hashes: the same object,
// or exact integers of one value.
inline bool sameKey(PyObject *a, PyObject *b) {
    if (a == b)
        return true;
    long x, y;
    return hostExactInt(a, &x) && hostExactInt(b, &y) && x == y;
}

// The argument's keys of the used cells of own's group g, fetched ahead:
// stage 0 their root groups and the own key objects, stage 1 (once those
// groups are near) the key of each root group's first cell of the hash.
template <class C>
inline void fetchAhead(const Table *own, const Table *arg, int32_t g, int stage) {
    if (g >= own->groupCount)
        return;
    PairGroup &G = groupOf<PairCell>(own, g);
    if (G.state != ROOT && G.state != OVERFLOW)
        return;
    for (int j = 0; j < GROUP_SIZE && G.cells.hash[j] != -1; ++j) {
        const int32_t h = G.cells.hash[j];
        GroupOf<C> &A = groupOf<C>(arg, rootOf(h, arg->size));
        if (stage == 0) {
            __builtin_prefetch(&A);
            __builtin_prefetch(G.cells.key[j]);
            continue;
        }
        // Only a chain's root group has cells to read (a free group's are
        // not written).
        if (A.state != ROOT)
            continue;
        for (int k = 0; k < GROUP_SIZE; ++k)
            if (A.cells.hash[k] == h) {
                __builtin_prefetch(A.cells.key[k]);
                break;
            }
    }
}

// How many own groups ahead each stage of fetchAhead runs.
constexpr int32_t AHEAD_FIRST = 2, AHEAD_SECOND = 1;

template <class C>
int restrictFrom(Table *r, Table *own, Table *arg, int families) {
    if (!argumentKeysIndexable(arg, &families))
        return 0;
    PutLog log;
    if (arg->entries > 0) {
        PyObject *previous = nullptr;
        int32_t previousHash = -1;
        int answer = 0;
        for (int32_t g = 0; g < own->groupCount; ++g) {
            fetchAhead<C>(own, arg, g + AHEAD_FIRST, 0);
            fetchAhead<C>(own, arg, g + AHEAD_SECOND, 1);
            PairGroup &G = groupOf<PairCell>(own, g);
            if (G.state != ROOT && G.state != OVERFLOW)
                continue;
            for (int j = 0; j < GROUP_SIZE; ++j) {
                const int32_t h = G.cells.hash[j];
                if (h == -1)
                    continue;
                PyObject *key = G.cells.key[j];
                if (!previous || h != previousHash || !sameKey(key, previous)) {
                    answer = holdsKey<C>(arg, key, h);
                    if (answer < 0)
                        return -1;
                    previous = key;
                    previousHash = h;
                }
                if (answer && log.put(r, key, G.cells.value[j], h) != 1)
                    return -1;
            }
        }
    }
    return log.finish(r) == 1 ? 1 : -1;
}

}  // namespace

int tableRestrictBySearch(Table *r, Table *own, Table *arg, int ownFamilies) {
    if (!fastPaths().enabled || own->flag == SET_FLAG || r->entries != 0 || r->flag != own->flag)
        return 0;
    const int rc = arg->flag == SET_FLAG ? restrictFrom<SetCell>(r, own, arg, ownFamilies)
                                         : restrictFrom<PairCell>(r, own, arg, ownFamilies);
    if (rc == 1)
        ++fastPaths().restrictSearch;
    else if (rc == 0)
        ++fastPaths().restrictSearchFallbacks;
    return rc;
}
