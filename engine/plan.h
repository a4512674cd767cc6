// plan.h: the group-level layout of a series of puts of pairwise unequal
// items into a fresh table, followed put by put (see placement.cpp).  A
// put's cell depends only on the item's hash and on the puts before it, so
// the plan keeps per root position a count and the chain's last group, per
// group its state and link, and the free-group list, and re-places the
// items in walk order when a growth comes, without touching any cell.
#ifndef ZTREL_PLAN_H
#define ZTREL_PLAN_H

#include <type_traits>

#include "nodes.h"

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
    int32_t root = -1, movedTo = -1;  // of the last place()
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

    // Hands the groups (state, link, free head) to plan, which then owns
    // them (and had none).
    void giveTo(LayoutPlan *plan) {
        plan->size = size;
        plan->groupCount = groupCount;
        plan->freeHead = freeHead;
        plan->state = state;
        plan->link = link;
        std::swap(plan->block, block);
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

    // One put of an item of hash h, as matchIn makes it.  After PLACED, root
    // is its chain (the item is the chain's count[root]-th, in its group
    // tail[root]), and movedTo the group that received the occupant of the
    // root position (-1 when none moved).
    PlaceResult place(int32_t h) {
        const int32_t r = static_cast<int32_t>(roots.mod(h));
        movedTo = -1;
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
                movedTo = f;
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
        root = r;
        return PLACED;
    }

    // The items seq[0 .. placed), placed in this order, rewritten in the
    // array's walk order; hashOf(item) is an item's hash.  sorted has room
    // for `placed` items, base and used for groupCount; used gets each
    // group's used cells.
    template <class Item, class HashOf>
    void walkOrder(Item *seq, int32_t placed, Item *sorted, int32_t *base, int32_t *used,
                   const HashOf &hashOf) {
        // Counting sort by root position (stable, so each chain's items stay
        // in put order): tail becomes each chain's end in sorted.
        int32_t at = 0;
        for (int32_t r = 0; r < size; ++r) {
            tail[r] = at;
            if (state[r] == ROOT)
                at += count[r];
        }
        for (int32_t i = 0; i < placed; ++i)
            sorted[tail[static_cast<int32_t>(roots.mod(hashOf(seq[i])))]++] = seq[i];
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
        // The groups' items are scattered in sorted: the ones a few groups
        // ahead are fetched meanwhile.
        constexpr int32_t AHEAD = 16;
        int32_t o = 0;
        for (int32_t g = 0; g < groupCount; ++g) {
            if (g + AHEAD < groupCount && used[g + AHEAD] > 0)
                __builtin_prefetch(&sorted[base[g + AHEAD]]);
            for (int32_t k = 0; k < used[g]; ++k)
                seq[o++] = sorted[base[g] + k];
        }
    }
};


// Gives t, an empty table fresh from initTable at the plan's starting size
// (a graph without a pair index), the plan's array: the final size, the
// groups' states and links, the free list.  Cells are left to the caller
// (writePlanned).  False without memory for a grown array (t untouched).
bool layoutGroups(Table *t, const LayoutPlan &plan);

// Writes the cells of the planned groups of t (after layoutGroups): the
// o-th used cell in walk order gets cellOf(o, hash, key, value), which sets
// them (new references are the caller's to take); unused cells are emptied.
template <class C, class F>
void writePlanned(Table *t, const LayoutPlan &plan, F cellOf) {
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
            PyObject *unused = nullptr;
            if constexpr (set)
                cellOf(o++, G.cells.hash[j], G.cells.key[j], unused);
            else
                cellOf(o++, G.cells.hash[j], G.cells.key[j], G.cells.value[j]);
        }
    }
    t->entries = plan.items;
    t->changes++;
}

#endif
