// placement.cpp: the layout that puts of pairwise unequal items into a fresh
// table leave, computed from their hashes alone.
//
// When no put can find its item (every two items are unequal), a put's cell
// depends only on the item's hash and on the puts before it.  The chain of
// its root position takes it in its first empty cell, and since a table
// without deletions keeps every group of a chain but the last full, that
// cell is cell (k mod 4) of the chain's (k / 4)-th group for the chain's
// k-th item.  So the plan follows the puts at the level of groups only:
// per root position a count and the chain's last group, per group its state
// and link, and the free-group list, each changed exactly as the put loop
// changes it (a root group taken from the list, or its occupant moved into
// the list's head group; an exhausted chain given the head; growth when the
// list is empty).  A growth re-places the items in the walk order of the
// array it leaves, which the plan computes by a counting sort of the items
// by root position, and then goes on with the put that grew.  At the end
// the same counting sort gives the walk order of the final table, and
// layoutWrite can write its cells and groups directly.
//
// keys() of a dict lists the keys in the planned order without building
// the set; intersection and difference of sets write their large results
// from a plan.  Both need items known to be unequal without a comparison:
// distinct cells of one table whose keys are all indexable and of one
// string family.
//
// Nothing here compares objects or calls the interpreter; without memory
// for the plan's arrays it reports "not done" and sets no exception.
#include <type_traits>

#include "table.h"

namespace {

enum PlaceResult { PLACED, NEEDS_GROWTH, CANNOT };

// h % d for 32-bit h and d by two multiplications (d fixed per array).
struct Divisor {
    uint64_t magic = 0;
    uint32_t d = 1;
    void set(uint32_t divisor) {
        d = divisor;
        magic = UINT64_MAX / divisor + 1;
    }
    uint32_t mod(int32_t h) const {
        const uint64_t low = magic * static_cast<uint32_t>(h);
        return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * d) >> 64);
    }
};

// The group-level state of one array of the plan.  No put gives a group
// back, so the free list is always every FREE group in the circular order
// 0, 1, ..., groupCount - 1 that a fresh array starts with, from the head;
// taking the head moves it to the FREE group before it.
struct PlanArray {
    int32_t size = 0, groupCount = 0, freeHead = -1, freeCount = 0;
    Divisor roots;
    int8_t *state = nullptr;   // per group
    int32_t *link = nullptr;   // per group: chain link
    int32_t *count = nullptr;  // per root position: the chain's items
    int32_t *tail = nullptr;   // per root position: the chain's last group
    void *block = nullptr;

    PlanArray() = default;
    PlanArray(const PlanArray &) = delete;
    PlanArray &operator=(const PlanArray &) = delete;
    ~PlanArray() { ztFree(block); }

    // A fresh array of `size` root positions, every group free, head 0.
    bool init(int32_t newSize) {
        ztFree(block);
        size = newSize;
        groupCount = 2 * newSize;
        roots.set(static_cast<uint32_t>(newSize));
        const size_t groups = static_cast<size_t>(groupCount);
        const size_t rootCount = static_cast<size_t>(size);
        block = ztAlloc(groups * (sizeof(int32_t) + 1) + rootCount * 2 * sizeof(int32_t));
        if (!block)
            return false;
        link = static_cast<int32_t *>(block);
        count = link + groups;
        tail = count + rootCount;
        state = reinterpret_cast<int8_t *>(tail + rootCount);
        memset(state, FREE, groups);
        freeHead = 0;
        freeCount = groupCount;
        return true;
    }

    // takeFreeGroup: a group leaves the list; taking the head moves it back.
    void take(int32_t g) {
        state[g] = UNUSED;
        if (--freeCount == 0) {
            freeHead = -1;
            return;
        }
        if (g != freeHead)
            return;
        int32_t h = g;
        do
            h = h == 0 ? groupCount - 1 : h - 1;
        while (state[h] != FREE);
        freeHead = h;
    }

    // One put of an item of hash h, as matchIn makes it.
    PlaceResult place(int32_t h) {
        const int32_t r = static_cast<int32_t>(roots.mod(h));
        if (state[r] != ROOT) {
            if (state[r] == OVERFLOW) {
                // moveOccupant: the free head takes the occupant's place in
                // its chain.
                if (freeHead == -1)
                    return NEEDS_GROWTH;
                const int32_t f = freeHead;
                take(f);
                int32_t p = r, occupantRoot = -1;
                while (link[p] != r) {
                    p = link[p];
                    if (state[p] == ROOT)
                        occupantRoot = p;
                }
                if (occupantRoot < 0)
                    return CANNOT;
                link[f] = link[r];
                state[f] = OVERFLOW;
                link[p] = f;
                if (tail[occupantRoot] == r)
                    tail[occupantRoot] = f;
            } else if (state[r] == FREE) {
                take(r);
            } else {
                return CANNOT;
            }
            state[r] = ROOT;
            link[r] = r;
            tail[r] = r;
            count[r] = 0;
        } else if (count[r] % GROUP_SIZE == 0) {
            // The chain is exhausted: the free head joins it.
            if (freeHead == -1)
                return NEEDS_GROWTH;
            const int32_t f = freeHead;
            take(f);
            state[f] = OVERFLOW;
            link[f] = r;
            link[tail[r]] = f;
            tail[r] = f;
        }
        ++count[r];
        return PLACED;
    }

    // The items seq[0 .. placed), placed in this order, rewritten in the
    // array's walk order.  sorted has room for `placed` items, base and
    // used for groupCount; used gets each group's used cells.
    void walkOrder(const int32_t *hashes, int32_t *seq, int32_t placed, int32_t *sorted,
                   int32_t *base, int32_t *used) {
        // Counting sort by root position (stable, so each chain's items stay
        // in put order): tail becomes each chain's end in sorted.
        int32_t at = 0;
        for (int32_t r = 0; r < size; ++r) {
            tail[r] = at;
            if (state[r] == ROOT)
                at += count[r];
        }
        for (int32_t i = 0; i < placed; ++i) {
            const int32_t item = seq[i];
            sorted[tail[static_cast<int32_t>(roots.mod(hashes[item]))]++] = item;
        }
        // A chain's groups in link order hold its items in order, four each.
        memset(used, 0, static_cast<size_t>(groupCount) * sizeof(int32_t));
        for (int32_t r = 0; r < size; ++r) {
            if (state[r] != ROOT)
                continue;
            const int32_t end = tail[r];
            int32_t from = end - count[r], g = r;
            do {
                base[g] = from;
                used[g] = end - from < GROUP_SIZE ? end - from : GROUP_SIZE;
                from += GROUP_SIZE;
                g = link[g];
            } while (g != r);
        }
        int32_t o = 0;
        for (int32_t g = 0; g < groupCount; ++g) {
            for (int32_t k = 0; k < used[g]; ++k)
                seq[o++] = sorted[base[g] + k];
        }
    }
};

}  // namespace

LayoutPlan::~LayoutPlan() {
    ztFree(block);
    ztFree(order);
    ztFree(lengths);
}

int layoutPlan(LayoutPlan *plan, const int32_t *hashes, int32_t n, int32_t size) {
    if (plan->order || n < 0 || size < 1 || size > MAX_TABLE_SIZE)
        return 0;
    PlanArray a;
    const size_t items = static_cast<size_t>(n) + 1;
    int32_t *seq = static_cast<int32_t *>(ztAlloc(items * sizeof(int32_t)));
    int32_t *sorted = static_cast<int32_t *>(ztAlloc(items * sizeof(int32_t)));
    int32_t *base = nullptr, *used = nullptr;
    int ok = seq && sorted && a.init(size);
    if (ok) {
        for (int32_t i = 0; i < n; ++i)
            seq[i] = i;
    }
    for (int32_t i = 0; ok && i < n;) {
        const PlaceResult r = a.place(hashes[seq[i]]);
        if (r == PLACED) {
            ++i;
            continue;
        }
        if (r == CANNOT || a.size >= MAX_TABLE_SIZE) {
            ok = 0;
            break;
        }
        // grow(): the items placed so far move in the old array's walk
        // order, then the put that grew is made again.
        const size_t groups = static_cast<size_t>(a.groupCount) * sizeof(int32_t);
        base = static_cast<int32_t *>(ztAlloc(groups));
        used = static_cast<int32_t *>(ztAlloc(groups));
        ok = base && used;
        if (ok)
            a.walkOrder(hashes, seq, i, sorted, base, used);
        ztFree(base);
        ztFree(used);
        base = used = nullptr;
        int64_t grown = 4 * static_cast<int64_t>(a.size) + 1;
        if (grown > INT32_MAX)
            grown = INT32_MAX;
        ok = ok && a.init(tableSizeFor(static_cast<int32_t>(grown)));
        for (int32_t k = 0; ok && k < i; ++k)
            ok = a.place(hashes[seq[k]]) == PLACED;  // a growth inside a growth: not planned
    }
    if (ok) {
        const size_t groups = static_cast<size_t>(a.groupCount) * sizeof(int32_t);
        base = static_cast<int32_t *>(ztAlloc(groups));
        plan->lengths = static_cast<int32_t *>(ztAlloc(groups));
        ok = base && plan->lengths;
    }
    if (ok) {
        a.walkOrder(hashes, seq, n, sorted, base, plan->lengths);
        plan->order = seq;
        seq = nullptr;
        plan->items = n;
        plan->size = a.size;
        plan->groupCount = a.groupCount;
        plan->freeHead = a.freeHead;
        plan->state = a.state;
        plan->link = a.link;
        plan->block = a.block;
        a.block = nullptr;
    } else {
        ztFree(plan->lengths);
        plan->lengths = nullptr;
    }
    ztFree(base);
    ztFree(seq);
    ztFree(sorted);
    return ok;
}

namespace {

// The planned groups' states, links and cells, each cell with new
// references.
template <class C>
void writeCells(Table *t, const LayoutPlan &plan, const int32_t *hashes, PyObject *const *keys,
                PyObject *const *values) {
    constexpr bool set = std::is_same<C, SetCell>::value;
    int32_t o = 0;
    for (int32_t g = 0; g < plan.groupCount; ++g) {
        GroupOf<C> &G = groupOf<C>(t, g);
        G.state = plan.state[g];
        if (G.state == FREE)
            continue;
        G.link = plan.link[g];
        const int used = plan.lengths[g];
        for (int j = 0; j < GROUP_SIZE; ++j) {
            if (j >= used) {
                G.cells.hash[j] = -1;
                G.cells.key[j] = nullptr;
                if constexpr (!set)
                    G.cells.value[j] = nullptr;
                continue;
            }
            if (o + 16 < plan.items)
                __builtin_prefetch(keys[plan.order[o + 16]], 1);
            const int32_t item = plan.order[o++];
            storeCell(t, G.cell(j), keys[item], set ? nullptr : values[item], hashes[item], false);
        }
    }
}

}  // namespace

int layoutWrite(Table *t, const LayoutPlan &plan, const int32_t *hashes, PyObject *const *keys,
                PyObject *const *values) {
    if ((t->flag == GRAPH_FLAG && t->index) || t->entries != 0 || !plan.order ||
        (t->flag == DICT_FLAG && !values))
        return 0;
    if (t->size != plan.size) {
        // The puts grew the table: an array of the final size replaces the
        // fresh one (2 * size - 1 expected entries size it so).
        Table fresh{};
        fresh.flag = t->flag;
        if (!allocGroups(&fresh, 2 * plan.size - 1)) {
            PyErr_Clear();
            return 0;
        }
        ztFree(detachGroups(t));
        t->groups = fresh.groups;
        t->size = fresh.size;
        t->groupCount = fresh.groupCount;
    }
    // The free groups in ascending order, as a circle.
    int32_t firstFree = -1, lastFree = -1;
    for (int32_t g = 0; g < plan.groupCount; ++g) {
        if (plan.state[g] != FREE)
            continue;
        if (lastFree < 0) {
            firstFree = g;
        } else {
            groupNext(t, lastFree) = g;
            groupPrev(t, g) = lastFree;
        }
        lastFree = g;
    }
    if (firstFree >= 0) {
        groupNext(t, lastFree) = firstFree;
        groupPrev(t, firstFree) = lastFree;
    }
    if (t->flag == SET_FLAG)
        writeCells<SetCell>(t, plan, hashes, keys, values);
    else
        writeCells<PairCell>(t, plan, hashes, keys, values);
    t->freeGroup = plan.freeHead;
    t->entries = plan.items;
    t->changes++;
    return 1;
}

namespace {

// Reads the used cells of source in walk order, those `chosen` marks (all
// when null; indexed by walk position), into hashes, keys and values (when
// given), at most `room`: the count, or -1 when a key is not indexable or
// keys of both string families are met.  The keys are scattered in memory:
// the ones a few groups ahead are fetched meanwhile.
template <class C>
int32_t gatherKeys(const Table *source, const unsigned char *chosen, int32_t room, int32_t *hashes,
                   PyObject **keys, PyObject **values) {
    constexpr int32_t AHEAD = 4;
    int32_t i = 0, index = 0;
    int families = 0;
    // A scalar or string type seen once needs no second look (its family,
    // if any, is already counted).
    PyTypeObject *seen = nullptr;
    for (int32_t g = 0; g < source->groupCount; ++g) {
        if (g + AHEAD < source->groupCount) {
            GroupOf<C> &A = groupOf<C>(source, g + AHEAD);
            if (A.state == ROOT || A.state == OVERFLOW) {
                for (int j = 0; j < GROUP_SIZE; ++j)
                    if (A.cells.hash[j] != -1)
                        __builtin_prefetch(A.cells.key[j]);
            }
        }
        GroupOf<C> &G = groupOf<C>(source, g);
        if (G.state != ROOT && G.state != OVERFLOW)
            continue;
        for (int j = 0; j < GROUP_SIZE; ++j) {
            if (G.cells.hash[j] == -1)
                continue;
            if (chosen && !chosen[index++])
                continue;
            PyObject *key = G.cells.key[j];
            PyTypeObject *type = Py_TYPE(key);
            if (type != seen) {
                if (!indexableObject(key, &families) || families == BOTH_FAMILIES)
                    return -1;
                if (type != &PyTuple_Type && type != &PyFrozenSet_Type)
                    seen = type;
            }
            if (i == room)
                return -1;
            hashes[i] = G.cells.hash[j];
            keys[i] = key;
            if constexpr (!std::is_same<C, SetCell>::value) {
                if (values)
                    values[i] = G.cells.value[j];
            }
            ++i;
        }
    }
    return i;
}

// The arrays of the items a plan places.
struct PlanItems {
    int32_t *hashes = nullptr;
    PyObject **keys = nullptr, **values = nullptr;
    PlanItems(int32_t n, bool withValues) {
        const size_t count = static_cast<size_t>(n) + 1;
        hashes = static_cast<int32_t *>(ztAlloc(count * sizeof(int32_t)));
        keys = static_cast<PyObject **>(ztAlloc(count * sizeof(PyObject *)));
        if (withValues)
            values = static_cast<PyObject **>(ztAlloc(count * sizeof(PyObject *)));
    }
    bool ok(bool withValues) const { return hashes && keys && (values || !withValues); }
    PlanItems(const PlanItems &) = delete;
    PlanItems &operator=(const PlanItems &) = delete;
    ~PlanItems() {
        ztFree(hashes);
        ztFree(keys);
        ztFree(values);
    }
};

}  // namespace

int tableKeysByPlacement(Table *source, PyObject **items) {
    FastPaths &counts = fastPaths();
    const int32_t n = source->entries;
    if (!counts.enabled || source->flag != DICT_FLAG || n == 0)
        return 0;
    PlanItems in(n, false);
    LayoutPlan plan;
    // The scratch set of keys() is sized for a quarter of the entries.
    const int ok = in.ok(false) &&
                   gatherKeys<PairCell>(source, nullptr, n, in.hashes, in.keys, nullptr) == n &&
                   layoutPlan(&plan, in.hashes, n, tableSizeFor(n / 4));
    if (ok) {
        for (int32_t k = 0; k < n; ++k) {
            if (k + 16 < n)
                __builtin_prefetch(in.keys[plan.order[k + 16]], 1);
            PyObject *key = in.keys[plan.order[k]];
            Py_INCREF(key);
            items[k] = key;
        }
    }
    ++(ok ? counts.keys : counts.keysFallbacks);
    return ok;
}

long tableFillPlanned(Table *target, Table *source, const Selection *selection, long count) {
    FastPaths &counts = fastPaths();
    if (!counts.enabled || source->flag != SET_FLAG || target->flag != SET_FLAG ||
        target->entries != 0 || count <= 0 || count < counts.fillPlannedFrom ||
        count > source->entries)
        return NOT_PLANNED;
    const int32_t n = static_cast<int32_t>(count);
    PlanItems in(n, false);
    LayoutPlan plan;
    const int ok =
        in.ok(false) &&
        gatherKeys<SetCell>(source, selection->chosen, n, in.hashes, in.keys, nullptr) == n &&
        layoutPlan(&plan, in.hashes, n, target->size) &&
        layoutWrite(target, plan, in.hashes, in.keys, nullptr);
    ++(ok ? counts.fill : counts.fillFallbacks);
    return ok ? count : static_cast<long>(NOT_PLANNED);
}
