// reach.cpp: the nodes reachable from a start node of a relation whose
// cells are all indexable, found without searching a table.
//
// The general loop (module/relational.cpp, wrapperReachable) keeps two
// scratch sets, found and frontier, and per pass: puts into found every
// value of every frontier node's pairs (frontier's walk order, each key's
// chain order), empties frontier, puts into frontier the nodes of found
// (its walk order) that the result lacks, empties found, and puts the
// frontier's nodes (its walk order) into the result.  Here the same puts
// are made in the same order, into two scratch tables of the same history
// and the result, but every question a search answered comes from marks:
// "already in found" from a set of nodes begun afresh each pass, "already
// in the result" from a set of every node put there.  So each put is of an
// item known to be absent: a placement (tablePlace) into the scratch
// tables, and the result, which only receives such puts, is written where
// they would put them (PutLog).
//
// A table's layout depends only on the hashes and the order of the puts
// and emptyings it received, not on its kind, so the scratch tables are
// graphs of borrowed (node, node) cells, whose placements are the quick
// ones; they are emptied by the cells each pass filled, as clearTable
// leaves a table (chains stay, their cells empty).  Indexable objects of
// one string family hash and compare without Python code, warnings or
// errors: the start node is compared only with the keys of its chain,
// which join the check.
#include <algorithm>

#include "nodes.h"

namespace {

// A node in a scratch table: the node, its hash as a key, its cell number.
struct Placed {
    Node node;
    int32_t hash;
    int32_t cell;
};

class Reach {
  public:
    Reach(Table *reached, Table *t) : reached_(reached), t_(t) {}
    ~Reach() {
        forget(&found_);
        forget(&frontier_);
        discardTable(&found_);
        discardTable(&frontier_);
    }

    // 1 done, 0 give way (reached may hold some of the puts), -1 failed.
    int run(PyObject *start) {
        int families = 0;
        const Node s(start);
        if (!indexableObject(start, &families))
            return 0;
        const int32_t hs = hashAsKey(s);
        if (hs == -1 || !startComparable(hs, families))
            return 0;
        if (!initTable(&found_, GRAPH_FLAG, 0) || !initTable(&frontier_, GRAPH_FLAG, 0)) {
            PyErr_Clear();
            return 0;
        }
        if (!reachedMarks_.begin(16))
            return 0;
        const uint32_t changes = t_->changes;
        int rc = placeInto(&frontier_, &frontierCursor_, Placed{s, hs, -1}, &frontierItems_);
        if (rc <= 0)
            return rc;
        while (frontierItems_.count > 0) {
            rc = expand();
            if (rc > 0)
                rc = orderByCell(&found_, &foundItems_, foundSize_);
            if (rc > 0)
                rc = newFrontier();
            if (rc > 0)
                rc = orderByCell(&frontier_, &frontierItems_, frontierSize_);
            if (rc <= 0)
                return rc;
            // Indexable objects run no code; should one have, go the general way.
            if (t_->changes != changes)
                return 0;
            // The frontier's nodes go into the result, in its walk order.
            for (size_t i = 0; i < frontierItems_.count; ++i) {
                PyObject *node = frontierItems_[i].node.object;
                if (log_.put(reached_, node, node, frontierItems_[i].hash) != 1)
                    return -1;
            }
        }
        return log_.finish(reached_);
    }

  private:
    // True when comparing the start node with the keys of its chain in t
    // needs no Python code: they hold strings of one family with it.
    bool startComparable(int32_t hs, int families) {
        if (t_->size == 0)
            return true;
        const int32_t root = rootOf(hs, t_->size);
        if (groupState(t_, root) != ROOT)
            return true;
        int32_t g = root;
        do {
            PairGroup &G = groupOf<PairCell>(t_, g);
            for (int j = 0; j < GROUP_SIZE; ++j) {
                if (G.cells.hash[j] == -1)
                    return true;
                if (G.cells.hash[j] == hs && (!indexableObject(G.cells.key[j], &families) ||
                                              families == BOTH_FAMILIES))
                    return false;
            }
            g = G.link;
        } while (g != root);
        return true;
    }

    // Places p into scratch table t (borrowed, the node as key and value)
    // and records it in items.
    int placeInto(Table *t, FillCursor *cursor, const Placed &p, Array<Placed> *items) {
        // Zeroed member by member: the compiler's block fill of `m{}` costs
        // more than the placement on the inline path.
        MatchOut m;
        m.pos = Position{0, 0, 0};
        m.cell = CellRef{nullptr, nullptr, nullptr};
        m.hash = 0;
        m.isNew = 0;
        // The cell's value is the item's place in items (plus one, never
        // null): nothing reads a scratch table's values but orderByCell.
        PyObject *const place = reinterpret_cast<PyObject *>(static_cast<uintptr_t>(items->count) + 1);
        if (tablePlace(t, cursor, p.node.object, place, p.hash, true, &m) != 1) {
            PyErr_Clear();
            return 0;
        }
        // Written field by field into its slot: a copy of a whole item just
        // written in parts would wait for those stores.
        Placed *q = slot(items);
        if (!q)
            return 0;
        q->node.object = p.node.object;
        q->node.number = p.node.number;
        q->node.exact = p.node.exact;
        q->hash = p.hash;
        q->cell = m.pos.group * GROUP_SIZE + m.pos.cell;
        return 1;
    }

    // A new last element of items, its fields unwritten; null without memory.
    static Placed *slot(Array<Placed> *items) {
        if (items->count == items->capacity && !items->reserve(items->count + 1))
            return nullptr;
        return &items->data[items->count++];
    }

    // How many items ahead the loops below ask for the memory they will
    // read (value objects, mark slots, chain groups): far enough to hide a
    // miss, near enough that the lines are still there when used.
    static constexpr size_t AHEAD = 8;

    // Asks for the root group of hash h in table t (a hint).
    static void prefetchRoot(const Table *t, int32_t h) {
        if (t->size > 0)
            __builtin_prefetch(&groupOf<PairCell>(t, rootOf(h, t->size)));
    }

    // Asks for the key objects of x's pairs in the first group of its
    // chain in t, which scanKey compares with x (a hint).
    static void prefetchKeys(const Table *t, int32_t h) {
        if (t->size == 0)
            return;
        const int32_t root = rootOf(h, t->size);
        if (groupState(t, root) != ROOT)
            return;
        const PairGroup &G = groupOf<PairCell>(t, root);
        for (int j = 0; j < GROUP_SIZE; ++j)
            if (G.cells.hash[j] == h)
                __builtin_prefetch(G.cells.key[j]);
    }

    // Found gets every value of the frontier nodes' pairs, each node once;
    // the frontier is emptied.
    int expand() {
        yield_.count = 0;
        const size_t keys = frontierItems_.count;
        for (size_t i = 0; i < keys; ++i) {
            if (i + AHEAD < keys)
                prefetchRoot(t_, frontierItems_[i + AHEAD].hash);
            if (i + AHEAD / 2 < keys)
                prefetchKeys(t_, frontierItems_[i + AHEAD / 2].hash);
            int rc = scanKey(frontierItems_[i]);
            if (rc <= 0)
                return rc;
        }
        empty(&frontier_, &frontierCursor_, frontierItems_);
        const size_t n = yield_.count;
        if (!passMarks_.begin(n))
            return 0;
        foundItems_.count = 0;
        foundSize_ = found_.size;
        // A pipeline over the values: the object of item i + AHEAD is asked
        // for, item i's object read for its hash and its mark slot asked
        // for, and item i - AHEAD marked and placed.
        for (size_t i = 0; i < n + AHEAD; ++i) {
            if (i + AHEAD < n)
                __builtin_prefetch(yield_[i + AHEAD].node.object);
            if (i < n) {
                Placed &y = yield_[i];
                y.node.exact = hostExactInt(y.node.object, &y.node.number);
                if (!y.node.exact)
                    y.node.number = 0;
                y.hash = hashAsKey(y.node);
                if (y.hash == -1)
                    return 0;
                passMarks_.prefetch(y.hash);
                prefetchRoot(&found_, y.hash);
            }
            if (i < AHEAD)
                continue;
            const Placed &y = yield_[i - AHEAD];
            const int m = passMarks_.mark(y.node, y.hash);
            if (m < 0)
                return m == -1 ? -1 : 0;
            if (m == 0)
                continue;
            int rc = placeInto(&found_, &foundCursor_, y, &foundItems_);
            if (rc <= 0)
                return rc;
        }
        return 1;
    }

    // The values of x's pairs in t, in chain order, onto yield_ (their
    // objects only: expand reads them for their hashes, a few ahead).
    int scanKey(const Placed &x) {
        if (t_->size == 0)
            return 1;
        const int32_t root = rootOf(x.hash, t_->size);
        if (groupState(t_, root) != ROOT)
            return 1;
        int32_t g = root;
        do {
            PairGroup &G = groupOf<PairCell>(t_, g);
            for (int j = 0; j < GROUP_SIZE; ++j) {
                if (G.cells.hash[j] == -1)
                    return 1;
                if (G.cells.hash[j] != x.hash)
                    continue;
                PyObject *key = G.cells.key[j];
                int eq = key == x.node.object ? 1 : nodeEqual(x.node, Node(key));
                if (eq < 0)
                    return eq == -1 ? -1 : 0;
                if (!eq)
                    continue;
                Placed *v = slot(&yield_);
                if (!v)
                    return 0;
                v->node.object = G.cells.value[j];
                v->cell = -1;
            }
            g = G.link;
        } while (g != root);
        return 1;
    }

    // The frontier gets the nodes of found, in its walk order, that the
    // result lacks; found is emptied.
    int newFrontier() {
        frontierItems_.count = 0;
        frontierSize_ = frontier_.size;
        const size_t n = foundItems_.count;
        for (size_t i = 0; i < n; ++i) {
            if (i + AHEAD < n) {
                reachedMarks_.prefetch(foundItems_[i + AHEAD].hash);
                prefetchRoot(&frontier_, foundItems_[i + AHEAD].hash);
            }
            const Placed &p = foundItems_[i];
            const int m = reachedMarks_.mark(p.node, p.hash);
            if (m < 0)
                return m == -1 ? -1 : 0;
            if (m == 0)
                continue;
            int rc = placeInto(&frontier_, &frontierCursor_, p, &frontierItems_);
            if (rc <= 0)
                return rc;
        }
        empty(&found_, &foundCursor_, foundItems_);
        return 1;
    }

    // Puts items, placed into t this pass, into t's walk order (cell
    // number order).  When t grew during the pass, or a chain started where
    // another's group stood (which moves that group), cells are no longer
    // where they were placed: they are read back from t instead.
    int orderByCell(Table *t, Array<Placed> *items, int32_t sizeBefore) {
        // Many items beside the table's cells: one walk of it in order is
        // cheaper than checking and sorting them.
        const size_t cells = static_cast<size_t>(t->groupCount) * GROUP_SIZE;
        bool placed = t->size == sizeBefore && items->count * 16 < cells;
        for (size_t i = 0; i < items->count && placed; ++i) {
            const Placed &p = (*items)[i];
            placed = groupOf<PairCell>(t, p.cell / GROUP_SIZE).cells.key[p.cell % GROUP_SIZE] ==
                     p.node.object;
        }
        if (placed) {
            std::sort(items->data, items->data + items->count,
                      [](const Placed &x, const Placed &y) { return x.cell < y.cell; });
            return 1;
        }
        // Each used cell names its item by its value (placeInto): the items
        // in walk order, with the cells they stand in now.
        if (!ordered_.reserve(items->count))
            return 0;
        ordered_.count = 0;
        const size_t count = items->count;
        const int rc = forEachPair(t, [&](PyObject *, PyObject *value, int32_t, int32_t cell) {
            const size_t k = static_cast<size_t>(reinterpret_cast<uintptr_t>(value)) - 1;
            if (k >= count || ordered_.count == count)
                return 0;
            Placed &q = ordered_.data[ordered_.count++];
            q = (*items)[k];
            q.cell = cell;
            return 1;
        });
        if (rc != 1 || ordered_.count != count)
            return 0;
        std::swap(items->data, ordered_.data);
        std::swap(items->capacity, ordered_.capacity);
        std::swap(items->count, ordered_.count);
        return 1;
    }

    // Empties the cells of t that items name.
    static void empty(Table *t, FillCursor *cursor, const Array<Placed> &items) {
        for (size_t i = 0; i < items.count; ++i) {
            PairGroup &G = groupOf<PairCell>(t, items.data[i].cell / GROUP_SIZE);
            const int j = items.data[i].cell % GROUP_SIZE;
            G.cells.hash[j] = -1;
            G.cells.key[j] = nullptr;
            G.cells.value[j] = nullptr;
        }
        t->entries = 0;
        t->changes++;
        // Every chain's cells are empty again, so each placement starts at
        // its root: the cursor's entries that this pass's placements set
        // are those of the items' roots (at the table's present size, for
        // which the cursor was made), cleared without freeing the cursor.
        if (cursor->size != t->size || !cursor->group) {
            cursor->reset();
            return;
        }
        for (size_t i = 0; i < items.count; ++i)
            cursor->group[rootOf(items.data[i].hash, t->size)] = -1;
    }

    // Empties every cell of t (its references are borrowed), wherever the
    // operation stopped, before t goes.
    static void forget(Table *t) {
        for (int32_t gi = 0; gi < t->groupCount; ++gi) {
            PairGroup &G = groupOf<PairCell>(t, gi);
            if (G.state != ROOT && G.state != OVERFLOW)
                continue;
            for (int j = 0; j < GROUP_SIZE; ++j) {
                G.cells.hash[j] = -1;
                G.cells.key[j] = nullptr;
                G.cells.value[j] = nullptr;
            }
        }
        t->entries = 0;
    }

    Table *reached_, *t_;
    Table found_{}, frontier_{};
    FillCursor foundCursor_, frontierCursor_;
    int32_t foundSize_ = 0, frontierSize_ = 0;
    NodeMarks passMarks_, reachedMarks_;
    Array<Placed> yield_, foundItems_, frontierItems_;
    Array<Placed> ordered_;  // orderByCell's walk order, swapped in
    PutLog log_;  // the result's puts
};

}  // namespace

int tableReachableByIds(Table *reached, Table *t, PyObject *start) {
    FastPaths &counts = fastPaths();
    int rc = 0;
    if (counts.enabled && t->flag != SET_FLAG && reached->flag == SET_FLAG &&
        reached->entries == 0 && tableAllIndexable(t)) {
        Reach r(reached, t);
        rc = r.run(start);
    }
    if (rc > 0)
        counts.reachable++;
    else if (rc == 0)
        counts.reachableFallbacks++;
    return rc;
}
