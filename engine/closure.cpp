// closure.cpp: the transitive closure of a graph whose cells are all
// indexable, computed on dense node ids.
//
// The closure loop (module/relational.cpp, wrapperTclosure) is: put the
// graph's pairs into the closure; then, pass by pass, compose the graph with
// the pairs the last pass added (the whole closure at first), in the
// graph's walk order and each key's chain order of the closure, put each
// pair (a, c) not yet in the closure into a scratch graph, and put the
// scratch graph's pairs, in its walk order, into the closure.  This file
// makes exactly those puts, in that order, into a closure and a scratch
// graph of its own, but answers every question the loop asks a table
// without searching one:
//  - equal nodes get one dense id (indexable objects compare and hash
//    without Python code, and the equality classes are fixed);
//  - "(a, c) in the closure or already in this pass" is one bit of an
//    ids x ids matrix (a pair enters the scratch graph only when its bit is
//    clear, and the closure only from there);
//  - each put is of a pair known to be absent, so where it lands follows
//    from the hashes alone: the puts into the closure are planned at group
//    level (CellPlan: per group its state, link and the puts it holds, 12
//    bytes each; growths re-place them in the old array's walk order as
//    resizeTable does), and the closure's cells are written once, at the
//    end; the puts into the scratch graph are placements (tablePlace) from a
//    per-root fill cursor;
//  - the pairs of the last pass, per key in the closure's chain order, are
//    lists of ids: the scratch graph's walk order when the closure did not
//    grow in that pass (each chain received its new pairs at its end, in that
//    order), and otherwise the order of the last growth's walk followed by
//    the later puts.
// The scratch graph holds borrowed key references (the graph's own objects,
// alive and unchanged throughout: no Python code runs) and, for value, each
// pair's place in the batch; it is emptied by the cells the pass filled, as
// clearTable leaves it.
#include <algorithm>

#include "plan.h"

namespace {

FastPaths counts;

// One pair on its way: the edge whose key is its key (ke: its id, object
// and hash), the edge whose value is its value (ve: its id and object), and
// where it was placed in the scratch graph.
struct Pair {
    int32_t ke, ve;
    int32_t cell;
};

// A pair of the last pass as composition reads it.
struct Next {
    int32_t c, ve;
};

// A put into the closure as its plan keeps it: the pair's objects (as in
// Pair) and its number in put order.
struct Put {
    int32_t ke, ve, number;
};

// A pair of the graph: ids, objects, the key's stored hash.
struct Edge {
    int32_t a, b;
    PyObject *key, *value;
    int32_t hash;
};

// The closure's puts, planned at group level (PlanArray) with each group's
// puts beside it: the closure's array in small.  A growth walks the old
// array's groups in order and places each put into the new one, as
// resizeTable moves cells, so the final cells are written once, at the end.
class CellPlan {
  public:
    explicit CellPlan(const Array<Edge> *edges) : edges_(edges) {}
    bool init(int32_t size) { return fresh(0, size); }
    // Plans the next put; false when it cannot be planned (no memory, or a
    // growth that would need a growth inside it).
    bool put(const Put &p) {
        for (;;) {
            PlanArray &a = arrays_[cur_];
            const PlaceResult r = a.place(hashOf(p));
            if (r == PLACED) {
                store(cur_, p);
                ++placed_;
                return true;
            }
            if (r == CANNOT || !grow())
                return false;
        }
    }
    int32_t placed() const { return placed_; }
    int32_t growths() const { return growths_; }
    int32_t lastGrowthPlaced() const { return lastGrowthPlaced_; }
    // The puts numbered from `from` on that the last growth moved, in the
    // order it moved them (the old array's walk order).
    void watchFrom(int32_t from) { watchFrom_ = from; }
    const Array<Put> &watched() const { return watched_; }

    // The final table's groups into plan (which takes them); cells() then
    // gives each group's puts.  False without memory.
    bool finish(LayoutPlan *plan) {
        PlanArray &a = arrays_[cur_];
        const size_t groups = static_cast<size_t>(a.groupCount);
        plan->lengths = static_cast<int32_t *>(ztAlloc(groups * sizeof(int32_t)));
        if (!plan->lengths)
            return false;
        const unsigned char *used = used_[cur_].data;
        for (size_t g = 0; g < groups; ++g)
            plan->lengths[g] = used[g];
        plan->items = placed_;
        a.giveTo(plan);
        return true;
    }
    // The puts of group g (after finish: of the final array).
    const Put *cells(int32_t g) const { return cells_[cur_].data + static_cast<size_t>(g) * GROUP_SIZE; }

  private:
    int32_t hashOf(const Put &p) const { return edges_->data[p.ke].hash; }

    bool fresh(int k, int32_t size) {
        if (!arrays_[k].init(size))
            return false;
        const size_t groups = static_cast<size_t>(arrays_[k].groupCount);
        cells_[k].count = used_[k].count = 0;
        return cells_[k].reserve(groups * GROUP_SIZE) && used_[k].assign(groups, 0);
    }

    // Puts p where array k's last place() put it, and moves the occupant
    // group's puts with it when one moved.
    void store(int k, const Put &p) {
        PlanArray &a = arrays_[k];
        Put *cells = cells_[k].data;
        unsigned char *used = used_[k].data;
        if (a.movedTo >= 0) {
            memcpy(cells + static_cast<size_t>(a.movedTo) * GROUP_SIZE,
                   cells + static_cast<size_t>(a.root) * GROUP_SIZE, sizeof(Put) * GROUP_SIZE);
            used[a.movedTo] = used[a.root];
            used[a.root] = 0;
        }
        const int32_t g = a.tail[a.root];
        cells[static_cast<size_t>(g) * GROUP_SIZE + used[g]++] = p;
    }

    // grow(): every put, in the old array's walk order, into an array for
    // 2 * size + 1 root positions.
    bool grow() {
        PlanArray &old = arrays_[cur_];
        if (old.size >= MAX_TABLE_SIZE)
            return false;
        int64_t grown = 4 * static_cast<int64_t>(old.size) + 1;
        if (grown > INT32_MAX)
            grown = INT32_MAX;
        const int next = 1 - cur_;
        if (!fresh(next, tableSizeFor(static_cast<int32_t>(grown))))
            return false;
        PlanArray &a = arrays_[next];
        watched_.count = 0;
        const Put *cells = cells_[cur_].data;
        const unsigned char *used = used_[cur_].data;
        for (int32_t g = 0; g < old.groupCount; ++g) {
            for (int j = 0; j < used[g]; ++j) {
                const Put &p = cells[static_cast<size_t>(g) * GROUP_SIZE + j];
                if (a.place(hashOf(p)) != PLACED)
                    return false;  // a growth inside a growth: not planned
                store(next, p);
                if (p.number >= watchFrom_ && !watched_.push(p))
                    return false;
            }
        }
        cur_ = next;
        ++growths_;
        lastGrowthPlaced_ = placed_;
        return true;
    }

    const Array<Edge> *edges_;
    PlanArray arrays_[2];
    Array<Put> cells_[2];
    Array<unsigned char> used_[2];
    int cur_ = 0;
    int32_t placed_ = 0, growths_ = 0, lastGrowthPlaced_ = 0, watchFrom_ = 0;
    Array<Put> watched_;
};

// The largest matrix of ids the fast path takes (bytes).
constexpr uint64_t MAX_MATRIX_BYTES = uint64_t(1) << 30;

class Closure {
  public:
    Closure(Table *r, Table *g) : r_(r), g_(g), plan_(&edges_) {}
    ~Closure() {
        forgetScratch();
        discardTable(&scratch_);
    }

    // 1 done, 0 the general loop must run (r may hold some of the puts), -1
    // failed.
    int run() {
        int rc = prepare();
        if (rc <= 0)
            return rc;
        // The graph's pairs, in its walk order, are the first batch.
        for (size_t i = 0; i < edges_.count; ++i) {
            const int32_t e = static_cast<int32_t>(i);
            Pair p{e, e, -1};
            if (testAndSet(edges_[i].a, edges_[i].b))
                return 0;  // an equal pair twice: leave it to the general loop
            if (!batch_.push(p))
                return 0;
        }
        rc = putBatch();
        if (rc <= 0)
            return rc;
        if (!initTable(&scratch_, GRAPH_FLAG, 0))
            return -1;
        for (;;) {
            rc = composePass();
            if (rc <= 0)
                return rc;
            if (batch_.count == 0)
                return writeClosure();
            rc = orderByScratch();
            if (rc > 0)
                rc = putBatch();
            emptyScratch();
            if (rc <= 0)
                return rc;
        }
    }

  private:

    int prepare() {
        if (!counts.enabled || !tableAllIndexable(g_) || g_->entries == 0)
            return 0;
        if (!ids_.init(2 * static_cast<size_t>(g_->entries)) ||
            !edges_.reserve(static_cast<size_t>(g_->entries)))
            return 0;
        const uint32_t changes = g_->changes;
        int rc = forEachPair(g_, [&](PyObject *key, PyObject *value, int32_t hash, int32_t) {
            int32_t a = ids_.idOf(key);
            int32_t b = a < 0 ? a : ids_.idOf(value);
            if (b < 0)
                return b == -1 ? -1 : 0;
            edges_.push(Edge{a, b, key, value, hash});
            return 1;
        });
        if (rc != 1)
            return rc;
        // Indexable objects run no code; should one have, go the general way.
        if (g_->changes != changes)
            return 0;
        if (!plan_.init(r_->size))
            return 0;
        n_ = static_cast<uint64_t>(ids_.count());
        words_ = (n_ + 63) / 64;
        if (words_ * n_ * 8 > MAX_MATRIX_BYTES)
            return 0;
        if (!matrix_.assign(static_cast<size_t>(words_ * n_), 0) ||
            !start_.assign(n_, 0) || !length_.assign(n_, 0) || !stamp_.assign(n_, 0))
            return 0;
        return 1;
    }

    // Sets the bit of (a, c); true when it was set already.
    bool testAndSet(int32_t a, int32_t c) {
        uint64_t &w = matrix_[static_cast<size_t>(a) * words_ + static_cast<uint32_t>(c) / 64];
        const uint64_t bit = uint64_t(1) << (c % 64);
        if (w & bit)
            return true;
        w |= bit;
        return false;
    }

    // One composition: every (a, c) with (a, b) in the graph, in its walk
    // order, and (b, c) among the last pass's pairs of b, whose bit is clear,
    // placed into the scratch graph; batch_ gets them in that order.
    int composePass() {
        batch_.count = 0;
        scratchSize_ = scratch_.size;
        for (size_t i = 0; i < edges_.count; ++i) {
            const Edge &e = edges_[i];
            if (stamp_[e.b] != pass_)
                continue;
            const Next *next = nexts_.data + start_[e.b];
            for (int32_t k = 0; k < length_[e.b]; ++k) {
                if (testAndSet(e.a, next[k].c))
                    continue;
                MatchOut m{};
                if (tablePlace(&scratch_, &scratchCursor_, e.key, tagOf(batch_.count), e.hash,
                               true, &m) != 1)
                    return -1;
                if (!batch_.push(Pair{static_cast<int32_t>(i), next[k].ve,
                                      m.pos.group * GROUP_SIZE + m.pos.cell}))
                    return 0;
            }
        }
        return 1;
    }

    // The scratch graph's cells hold, for value, the pair's place in
    // batch_ plus one in place of an object.  Nothing reads them as objects:
    // its references are borrowed and never released, it has no pair index,
    // and every put into it (placements, and its growths) compares nothing.
    static PyObject *tagOf(size_t i) { return reinterpret_cast<PyObject *>(i + 1); }
    static size_t untag(PyObject *v) { return reinterpret_cast<uintptr_t>(v) - 1; }

    // Puts batch_ into the scratch graph's walk order (cell number order).
    // A batch large beside the scratch graph, or one whose cells moved (a
    // growth, or a chain started where another's group stood), is read in
    // walk order from the graph, emptying it on the way; a small one is
    // sorted by the cells it was placed in.
    int orderByScratch() {
        bool placed = scratch_.size == scratchSize_ &&
                      8 * batch_.count < static_cast<size_t>(scratch_.groupCount);
        for (size_t i = 0; i < batch_.count && placed; ++i) {
            PairCell c = groupOf<PairCell>(&scratch_, batch_[i].cell / GROUP_SIZE)
                             .cell(batch_[i].cell % GROUP_SIZE);
            placed = c.value == tagOf(i);
        }
        if (placed) {
            sortByCell();
            return 1;
        }
        if (!sorted_.reserve(batch_.count))
            return 0;
        size_t n = 0;
        for (int32_t gi = 0; gi < scratch_.groupCount; ++gi) {
            PairGroup &G = groupOf<PairCell>(&scratch_, gi);
            if (G.state != ROOT && G.state != OVERFLOW)
                continue;
            for (int j = 0; j < GROUP_SIZE; ++j) {
                if (G.cells.hash[j] == -1)
                    continue;
                Pair &p = sorted_.data[n++] = batch_[untag(G.cells.value[j])];
                p.cell = gi * GROUP_SIZE + j;
                G.cells.hash[j] = -1;
                G.cells.key[j] = nullptr;
                G.cells.value[j] = nullptr;
            }
        }
        std::swap(batch_.data, sorted_.data);
        std::swap(batch_.capacity, sorted_.capacity);
        scratchEmptied_ = true;
        return 1;
    }

    // Sorts batch_ by cell number: by digits of 11 bits, least significant
    // first, each pass a stable counting sort into a second array; without
    // memory for that array, by comparisons.
    void sortByCell() {
        const size_t n = batch_.count;
        if (n < 64 || !sorted_.reserve(n)) {
            std::sort(batch_.data, batch_.data + n,
                      [](const Pair &x, const Pair &y) { return x.cell < y.cell; });
            return;
        }
        uint32_t most = 0;
        for (size_t i = 0; i < n; ++i)
            most = std::max(most, static_cast<uint32_t>(batch_[i].cell));
        constexpr int BITS = 11;
        constexpr size_t DIGITS = size_t(1) << BITS;
        for (int shift = 0; shift == 0 || (most >> shift) != 0; shift += BITS) {
            size_t start[DIGITS] = {};
            for (size_t i = 0; i < n; ++i)
                start[(static_cast<uint32_t>(batch_[i].cell) >> shift) & (DIGITS - 1)]++;
            size_t total = 0;
            for (size_t d = 0; d < DIGITS; ++d) {
                const size_t here = start[d];
                start[d] = total;
                total += here;
            }
            for (size_t i = 0; i < n; ++i)
                sorted_.data[start[(static_cast<uint32_t>(batch_[i].cell) >> shift) &
                                   (DIGITS - 1)]++] = batch_[i];
            // Both arrays hold at least n.
            std::swap(batch_.data, sorted_.data);
            std::swap(batch_.capacity, sorted_.capacity);
        }
    }

    // Empties every used cell of the scratch graph (its references are
    // borrowed), wherever a pass stopped, before the scratch graph goes.
    void forgetScratch() {
        for (int32_t gi = 0; gi < scratch_.groupCount; ++gi) {
            PairGroup &G = groupOf<PairCell>(&scratch_, gi);
            for (int j = 0; j < GROUP_SIZE; ++j) {
                G.cells.hash[j] = -1;
                G.cells.key[j] = nullptr;
                G.cells.value[j] = nullptr;
            }
        }
        scratch_.entries = 0;
    }

    // Empties the cells of the scratch graph that the pass filled.
    void emptyScratch() {
        if (!scratch_.groups || scratch_.entries == 0)
            return;
        for (size_t i = 0; i < batch_.count && !scratchEmptied_; ++i) {
            PairCell c = groupOf<PairCell>(&scratch_, batch_[i].cell / GROUP_SIZE)
                             .cell(batch_[i].cell % GROUP_SIZE);
            c.hash = -1;
            c.key = nullptr;
            c.value = nullptr;
        }
        scratch_.entries = 0;
        scratch_.changes++;
        scratchCursor_.reset();
        scratchEmptied_ = false;
    }

    // Plans the puts of batch_ into the closure, in order, and makes batch_
    // the next pass's pairs, per key in the closure's chain order.
    int putBatch() {
        const size_t first = static_cast<size_t>(plan_.placed());
        const int32_t growths = plan_.growths();
        plan_.watchFrom(plan_.placed());
        for (size_t i = 0; i < batch_.count; ++i) {
            const Pair &p = batch_[i];
            if (!plan_.put(Put{p.ke, p.ve, plan_.placed()}))
                return 0;
        }
        if (plan_.growths() != growths && !chainOrder(first))
            return 0;
        // Group by key, keeping the order within each key.
        ++pass_;
        size_t total = 0;
        keys_.count = 0;
        for (size_t i = 0; i < batch_.count; ++i) {
            const int32_t a = edges_[batch_[i].ke].a;
            if (stamp_[a] != pass_) {
                stamp_[a] = pass_;
                length_[a] = 0;
                if (!keys_.push(static_cast<int32_t>(i)))
                    return 0;
            }
            length_[a]++;
        }
        for (size_t i = 0; i < keys_.count; ++i) {
            const int32_t a = edges_[batch_[keys_[i]].ke].a;
            start_[a] = static_cast<int32_t>(total);
            total += static_cast<size_t>(length_[a]);
            length_[a] = 0;
        }
        if (total > INT32_MAX || !nexts_.assign(total, 0))
            return 0;
        for (size_t i = 0; i < batch_.count; ++i) {
            const Pair &p = batch_[i];
            const int32_t a = edges_[p.ke].a;
            nexts_[static_cast<size_t>(start_[a] + length_[a]++)] = Next{edges_[p.ve].b, p.ve};
        }
        return 1;
    }

    // After a growth of the closure during the batch (items first on):
    // batch_ reordered as the chains hold it.  The last growth re-placed
    // the items before it in the old array's walk order, and every later
    // put went to the end of its chain, so each chain holds the batch's
    // pairs in the order of the plan's order().
    bool chainOrder(size_t first) {
        const int32_t grown = plan_.lastGrowthPlaced();
        const size_t before = static_cast<size_t>(grown) - first;  // batch pairs re-placed
        if (!sorted_.reserve(batch_.count))
            return false;
        const Array<Put> &moved = plan_.watched();
        size_t o = 0;
        for (size_t k = 0; k < moved.count; ++k)
            sorted_.data[o++] = batch_[static_cast<size_t>(moved.data[k].number) - first];
        for (size_t i = before; i < batch_.count; ++i)
            sorted_.data[o++] = batch_[i];
        std::swap(batch_.data, sorted_.data);
        std::swap(batch_.capacity, sorted_.capacity);
        return true;
    }

    // Writes the planned closure into r_ (fresh, of the plan's starting
    // size), each cell with new references.  0 without memory: r_ is
    // untouched and the general loop runs.
    int writeClosure() {
        LayoutPlan layout;
        indexDrop(r_);
        if (!plan_.finish(&layout) || !layoutGroups(r_, layout))
            return 0;
        const Edge *edges = edges_.data;
        for (int32_t g = 0; g < layout.groupCount; ++g) {
            PairGroup &G = groupOf<PairCell>(r_, g);
            G.state = layout.state[g];
            if (G.state == FREE)
                continue;
            G.link = layout.link[g];
            const Put *cells = plan_.cells(g);
            for (int j = 0; j < GROUP_SIZE; ++j) {
                if (j >= layout.lengths[g]) {
                    G.cells.hash[j] = -1;
                    G.cells.key[j] = nullptr;
                    G.cells.value[j] = nullptr;
                    continue;
                }
                const Edge &k = edges[cells[j].ke], &v = edges[cells[j].ve];
                G.cells.hash[j] = k.hash;
                G.cells.key[j] = k.key;
                G.cells.value[j] = v.value;
                Py_INCREF(k.key);
                Py_INCREF(v.value);
            }
        }
        r_->entries = layout.items;
        r_->changes++;
        return 1;
    }

    Table *r_, *g_;
    Table scratch_{};
    FillCursor scratchCursor_;
    // The closure's puts, planned.
    CellPlan plan_;
    int32_t scratchSize_ = 0;
    bool scratchEmptied_ = false;  // by orderByScratch, this pass
    NodeIds ids_;
    Array<Edge> edges_;
    Array<Pair> batch_, sorted_;
    Array<Next> nexts_;
    Array<int32_t> keys_;  // the batch index of each key's first pair
    // Per id: where its last-pass pairs start in nexts_, how many, and the
    // pass they belong to (stamp_).
    Array<int32_t> start_, length_;
    Array<uint32_t> stamp_;
    uint32_t pass_ = 0;
    Array<uint64_t> matrix_;
    uint64_t n_ = 0, words_ = 0;
};

}  // namespace

int tableTransposeByPlacement(Table *target, Table *source) {
    if (!counts.enabled || source->flag != GRAPH_FLAG || !tableAllIndexable(source) ||
        target->flag != GRAPH_FLAG ||
        target->entries != 0 || source->entries == 0) {
        counts.transposeFallbacks++;
        return 0;
    }
    // The pairs of a graph are distinct, so are the reversed ones: each
    // put, in the source's walk order, is of an absent pair.
    PutLog log;
    log.reserve(static_cast<size_t>(source->entries));
    int rc = forEachPair(source, [&](PyObject *key, PyObject *value, int32_t, int32_t) {
        int32_t h = intHashOrUnknown(value);
        if (h == -1) {
            h = objectHash(value);
            if (h == -1)
                return -1;
        }
        return log.put(target, value, key, h);
    });
    if (rc != 1 || log.finish(target) != 1)
        return -1;
    counts.transpose++;
    return 1;
}

FastPaths &fastPaths() {
    return counts;
}

int tableClosureByIds(Table *r, Table *g) {
    int rc;
    {
        Closure c(r, g);
        rc = c.run();
    }
    if (rc > 0)
        counts.closure++;
    else if (rc == 0)
        counts.closureFallbacks++;
    return rc;
}
