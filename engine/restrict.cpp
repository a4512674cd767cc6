// restrict.cpp: the restriction of a dict or graph to the keys of another
// table, searched without running Python code.
//
// The general loop (module/relational.cpp, wrapperRestrict) walks its own
// table in walk order and, for each pair, looks its key up in the argument
// (a key walker started on it) and puts the pair when the argument holds an
// equal key.  Here the same puts are made in the same order (PutLog, as
// the general loop does for such tables), but the searches are arranged
// for memory: the own cells are gathered first, so the argument's root
// group for a cell a few places ahead can be fetched while the present one
// is compared, and a cell whose key is the previous cell's key object (or
// an exact integer equal to it) takes the previous answer without a search.
// Both are exact only when no comparison can run Python code, warn, raise
// or answer otherwise than the keys' values say: every own cell and every
// argument key indexable, with strings of at most one family between them
// (see "The pair index" in table.h).  Equal indexable objects hash alike,
// so an equal key stands in the chain at the probe's root position.
#include "table.h"

namespace {

// How many own cells ahead the argument's root group is fetched.
constexpr size_t AHEAD = 8;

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

template <class C>
int restrictFrom(Table *r, Table *own, Table *arg, bool *ownIndexable) {
    const size_t n = static_cast<size_t>(own->entries);
    int families = 0;
    // Whether every cell of own is indexable, of one family, as
    // tableAllIndexable says, read while the cells are gathered.
    *ownIndexable = !own->index || familiesFromCounts(own->index, &families);
    if (!*ownIndexable)
        return 0;
    const bool readCells = !own->index;
    Array<int32_t> hashes;
    Array<PyObject *> keys, values;
    if (!hashes.reserve(n) || !keys.reserve(n) || !values.reserve(n)) {
        *ownIndexable = tableAllIndexable(own);
        return 0;
    }
    const int read = forEachUsedCell<PairCell>(own, [&](PairCell c, int32_t, int) {
        if (readCells && (!indexableObject(c.key, &families) ||
                          !indexableObject(c.value, &families) || families == BOTH_FAMILIES))
            return 0;
        hashes.data[hashes.count++] = c.hash;
        keys.data[keys.count++] = c.key;
        values.data[values.count++] = c.value;
        return 1;
    });
    if (read != 1) {
        *ownIndexable = false;
        return 0;
    }
    if (!argumentKeysIndexable(arg, &families))
        return 0;
    PutLog log;
    log.reserve(n);
    if (arg->entries > 0) {
        PyObject *previous = nullptr;
        int32_t previousHash = -1;
        int answer = 0;
        for (size_t i = 0; i < n; ++i) {
            // Ahead: the argument's root group and the own key object, then
            // (once that group is near) the key of its first cell of the hash.
            if (i + AHEAD < n) {
                __builtin_prefetch(&groupOf<C>(arg, rootOf(hashes.data[i + AHEAD], arg->size)));
                __builtin_prefetch(keys.data[i + AHEAD]);
            }
            if (i + AHEAD / 2 < n) {
                const int32_t ha = hashes.data[i + AHEAD / 2];
                GroupOf<C> &G = groupOf<C>(arg, rootOf(ha, arg->size));
                for (int j = 0; j < GROUP_SIZE; ++j)
                    if (G.cells.hash[j] == ha) {
                        __builtin_prefetch(G.cells.key[j]);
                        break;
                    }
            }
            PyObject *key = keys.data[i];
            const int32_t h = hashes.data[i];
            if (!previous || h != previousHash || !sameKey(key, previous)) {
                answer = holdsKey<C>(arg, key, h);
                if (answer < 0)
                    return -1;
                previous = key;
                previousHash = h;
            }
            if (answer && log.put(r, key, values.data[i], h) != 1)
                return -1;
        }
    }
    return log.finish(r) == 1 ? 1 : -1;
}

}  // namespace

int tableRestrictBySearch(Table *r, Table *own, Table *arg, bool *ownIndexable) {
    *ownIndexable = false;
    if (own->flag == SET_FLAG || r->entries != 0 || r->flag != own->flag)
        return 0;
    if (!fastPaths().enabled) {
        *ownIndexable = tableAllIndexable(own);
        return 0;
    }
    const int rc = arg->flag == SET_FLAG ? restrictFrom<SetCell>(r, own, arg, ownIndexable)
                                         : restrictFrom<PairCell>(r, own, arg, ownIndexable);
    if (rc == 1)
        ++fastPaths().restrictSearch;
    else if (rc == 0)
        ++fastPaths().restrictSearchFallbacks;
    return rc;
}
