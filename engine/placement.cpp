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

#include "plan.h"

LayoutPlan::~LayoutPlan() {
    ztFree(block);
    ztFree(order);
    ztFree(lengths);
}

int layoutPlan(LayoutPlan *plan, const int32_t *hashes, int32_t n, int32_t size) {
    if (plan->order || n < 0 || size < 1 || size > MAX_TABLE_SIZE)
        return 0;
    PlanArray a;
    auto hashOf = [hashes](int32_t item) { return hashes[item]; };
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
            a.walkOrder(seq, i, sorted, base, used, hashOf);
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
        a.walkOrder(seq, n, sorted, base, plan->lengths, hashOf);
        plan->order = seq;
        seq = nullptr;
        plan->items = n;
        a.giveTo(plan);
    } else {
        ztFree(plan->lengths);
        plan->lengths = nullptr;
    }
    ztFree(base);
    ztFree(seq);
    ztFree(sorted);
    return ok;
}

bool layoutGroups(Table *t, const LayoutPlan &plan) {
    if (t->size != plan.size) {
        // The puts grew the table: an array of the final size replaces the
        // fresh one.  Every group's state, links and cells are written below
        // and by the caller, so it needs no initialisation here.
        const size_t bytes = static_cast<size_t>(plan.groupCount) * groupBytes(t->flag);
        void *groups = ztAlloc(bytes);
        if (!groups)
            return false;
        adviseHugePages(groups, bytes);
        ztFree(detachGroups(t));
        t->groups = groups;
        t->size = plan.size;
        t->groupCount = plan.groupCount;
    }
    // The free groups in ascending order, as a circle; a used group's
    // `next` means nothing and is set to none.
    int32_t firstFree = -1, lastFree = -1;
    for (int32_t g = 0; g < plan.groupCount; ++g) {
        if (plan.state[g] != FREE) {
            groupNext(t, g) = -1;
            continue;
        }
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
    t->freeGroup = plan.freeHead;
    return true;
}

int layoutWrite(Table *t, const LayoutPlan &plan, const int32_t *hashes, PyObject *const *keys,
                PyObject *const *values) {
    if ((t->flag == GRAPH_FLAG && t->index) || t->entries != 0 || !plan.order ||
        (t->flag != SET_FLAG && !values) || !layoutGroups(t, plan))
        return 0;
    const int32_t *order = plan.order;
    const int32_t n = plan.items;
    auto cellOf = [&](int32_t o, int32_t &hash, PyObject *&key, PyObject *&value) {
        if (o + 16 < n) {
            __builtin_prefetch(keys[order[o + 16]], 1);
            if (t->flag != SET_FLAG)
                __builtin_prefetch(values[order[o + 16]], 1);
        }
        const int32_t item = order[o];
        hash = hashes[item];
        key = keys[item];
        Py_INCREF(key);
        if (t->flag != SET_FLAG) {
            value = values[item];
            Py_INCREF(value);
        }
    };
    if (t->flag == SET_FLAG)
        writePlanned<SetCell>(t, plan, cellOf);
    else
        writePlanned<PairCell>(t, plan, cellOf);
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
