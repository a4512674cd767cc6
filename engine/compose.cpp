// compose.cpp: the composition of two relations whose cells are all
// indexable, made without searching the result.
//
// The general composition (tableCompose) walks the left relation in walk
// order and, for each pair (a, b), the chain of b's pairs (b, c) in the
// right one, and puts (a, c) into the result, a graph; a put of a pair the
// result holds already changes nothing.  Here the same puts are made in
// the same order, but only the ones that add a pair, written where they
// would put them (PutLog), so no search of the result runs:
//  - first each key's pairs are gathered per equality class of the key, in
//    chain order (the order a key scan yields them; one gathering serves a
//    relation composed with itself);
//  - then for each class of left keys its pairs are taken in walk order
//    (cell number order),
//    and of the values their b's lead to, the first of each equality class
//    is kept (the put that adds it), with a set of values marked per key
//    class (stamped, so it is not emptied between classes);
//  - last the left relation is walked again and every left pair's kept
//    values are put, which is the general loop's order.
// Indexable objects of one string family hash and compare without Python
// code, warnings or errors, and equal ones hash alike, so equal keys share
// a chain and the equality classes are those the searches would find.
#include <algorithm>

#include "nodes.h"

namespace {

// A pair of one key class: its value, the value's hash as a key, and the
// cell number of the pair.
struct Member {
    Node value;
    int32_t valueHash;
    int32_t cell;
};

// An equality class of keys in one chain and its pairs (members_[start ..
// start + count)), in chain order.
struct KeyClass {
    Node key;
    int32_t hash;
    uint32_t start, count;
};

// The pairs of a dict or graph grouped by key class, chain by chain.
class Relation {
  public:
    // Reads every pair of t; the string families met are or-ed into
    // *families.  1 done, 0 give way (a cell not indexable, two string
    // families, no memory), -1 failed (exception set).
    int build(const Table *t, int *families) {
        table_ = t;
        if (!first_.assign(static_cast<size_t>(t->size) + 1, 0) ||
            !members_.reserve(static_cast<size_t>(t->entries)))
            return 0;
        for (int32_t root = 0; root < t->size; ++root) {
            first_[static_cast<size_t>(root)] = static_cast<uint32_t>(classes_.count);
            if (groupState(t, root) != ROOT)
                continue;
            int rc = readChain(root, families);
            if (rc <= 0)
                return rc;
        }
        first_[static_cast<size_t>(t->size)] = static_cast<uint32_t>(classes_.count);
        return 1;
    }

    // The class of key (hash h), or null when the relation has no such key.
    // *rc: 1, or 0 give way, -1 failed.
    const KeyClass *find(const Node &key, int32_t h, int *rc) const {
        *rc = 1;
        if (table_->size == 0)
            return nullptr;
        const uint32_t root = static_cast<uint32_t>(rootOf(h, table_->size));
        for (uint32_t k = first_.data[root]; k < first_.data[root + 1]; ++k) {
            const KeyClass &c = classes_.data[k];
            if (c.hash != h)
                continue;
            int eq = nodeEqual(key, c.key);
            if (eq < 0) {
                *rc = eq == -1 ? -1 : 0;
                return nullptr;
            }
            if (eq)
                return &c;
        }
        return nullptr;
    }

    size_t classCount() const { return classes_.count; }
    const KeyClass &keyClass(size_t i) const { return classes_.data[i]; }
    const Member *members(const KeyClass &c) const { return members_.data + c.start; }

  private:
    struct Cell {
        Node key;
        PyObject *value;
        int32_t hash, number;
        uint32_t cls;
    };

    int readChain(int32_t root, int *families) {
        const Table *t = table_;
        chain_.count = 0;
        int32_t g = root;
        do {
            PairGroup &G = groupOf<PairCell>(t, g);
            int j = 0;
            for (; j < GROUP_SIZE && G.cells.hash[j] != -1; ++j) {
                PyObject *key = G.cells.key[j], *value = G.cells.value[j];
                if (!indexableObject(key, families) || !indexableObject(value, families) ||
                    *families == BOTH_FAMILIES)
                    return 0;
                if (!chain_.push(Cell{Node(key), value, G.cells.hash[j], g * GROUP_SIZE + j, 0}))
                    return 0;
            }
            if (j < GROUP_SIZE)
                break;  // no used cell follows an empty one
            g = G.link;
        } while (g != root);
        // Each cell's class among the chain's; a key's pairs mostly stand
        // together, so the last class is tried first.
        const size_t first = classes_.count;
        size_t last = first;
        for (size_t i = 0; i < chain_.count; ++i) {
            Cell &cell = chain_[i];
            size_t k = classes_.count;
            if (last < classes_.count && sameKey(classes_[last], cell))
                k = last;
            for (size_t m = first; k == classes_.count && m < classes_.count; ++m) {
                if (classes_[m].hash != cell.hash)
                    continue;
                int eq = nodeEqual(cell.key, classes_[m].key);
                if (eq < 0)
                    return eq == -1 ? -1 : 0;
                if (eq)
                    k = m;
            }
            if (k == classes_.count && !classes_.push(KeyClass{cell.key, cell.hash, 0, 0}))
                return 0;
            cell.cls = static_cast<uint32_t>(k);
            classes_[k].count++;
            last = k;
        }
        uint32_t start = static_cast<uint32_t>(members_.count);
        for (size_t k = first; k < classes_.count; ++k) {
            classes_[k].start = start;
            start += classes_[k].count;
            classes_[k].count = 0;
        }
        if (!members_.reserve(start))
            return 0;
        members_.count = start;
        for (size_t i = 0; i < chain_.count; ++i) {
            const Cell &cell = chain_[i];
            const Node value(cell.value);
            const int32_t vh = hashAsKey(value);
            if (vh == -1)
                return 0;
            KeyClass &c = classes_[cell.cls];
            members_[c.start + c.count++] = Member{value, vh, cell.number};
        }
        return 1;
    }

    // The cell's key is the class's object, or one of its hash and equal.
    static bool sameKey(const KeyClass &c, const Cell &cell) {
        return c.hash == cell.hash && (c.key.object == cell.key.object ||
                                       (c.key.exact && cell.key.exact &&
                                        c.key.number == cell.key.number));
    }

    const Table *table_ = nullptr;
    Array<uint32_t> first_;  // per root position (and one past): its first class
    Array<KeyClass> classes_;
    Array<Member> members_;
    Array<Cell> chain_;
};

class Composition {
  public:
    Composition(Table *target, const Table *left, const Table *right)
        : target_(target), left_(left), right_(right) {}

    // 1 done, 0 give way (target untouched), -1 failed.
    int run() {
        const uint32_t leftChanges = left_->changes, rightChanges = right_->changes;
        int families = 0;
        int rc = leftPairs_.build(left_, &families);
        if (rc > 0 && right_ != left_)
            rc = rightPairs_.build(right_, &families);
        if (rc > 0)
            rc = keep();
        if (rc <= 0)
            return rc;
        // Indexable objects run no code; should one have, go the general way.
        if (left_->changes != leftChanges || right_->changes != rightChanges)
            return 0;
        return place();
    }

  private:
    const Relation &right() const { return right_ == left_ ? leftPairs_ : rightPairs_; }

    // The values each left pair adds to the result, per left cell.
    int keep() {
        const size_t cells = static_cast<size_t>(left_->groupCount) * GROUP_SIZE;
        if (!start_.assign(cells, 0) || !count_.assign(cells, 0))
            return 0;
        const Relation &r = right();
        for (size_t k = 0; k < leftPairs_.classCount(); ++k) {
            const KeyClass &c = leftPairs_.keyClass(k);
            // The class's pairs in walk order, which decides the first of
            // each value.
            const Member *pairs = leftPairs_.members(c);
            bool inOrder = true;
            for (uint32_t i = 1; i < c.count && inOrder; ++i)
                inOrder = pairs[i - 1].cell < pairs[i].cell;
            if (!inOrder) {
                if (!ordered_.reserve(c.count))
                    return 0;
                std::copy(pairs, pairs + c.count, ordered_.data);
                std::sort(ordered_.data, ordered_.data + c.count,
                          [](const Member &x, const Member &y) { return x.cell < y.cell; });
                pairs = ordered_.data;
            }
            // The classes of right keys the pairs lead to, and at most how
            // many values they give.
            found_.count = 0;
            size_t most = 0;
            for (uint32_t i = 0; i < c.count; ++i) {
                int rc;
                const KeyClass *b = r.find(pairs[i].value, pairs[i].valueHash, &rc);
                if (rc <= 0)
                    return rc;
                if (!found_.push(b))
                    return 0;
                if (b)
                    most += b->count;
            }
            if (most == 0)
                continue;
            if (!marks_.begin(std::min(most, static_cast<size_t>(right_->entries))))
                return 0;
            for (uint32_t i = 0; i < c.count; ++i) {
                const KeyClass *b = found_[i];
                if (!b)
                    continue;
                const size_t cell = static_cast<size_t>(pairs[i].cell);
                if (kept_.count > UINT32_MAX - b->count)
                    return 0;
                start_[cell] = static_cast<uint32_t>(kept_.count);
                const Member *values = r.members(*b);
                for (uint32_t v = 0; v < b->count; ++v) {
                    int m = marks_.mark(values[v].value, values[v].valueHash);
                    if (m < 0)
                        return m == -1 ? -1 : 0;
                    if (m && !kept_.push(values[v].value.object))
                        return 0;
                }
                count_[cell] = static_cast<uint32_t>(kept_.count) - start_[cell];
            }
        }
        return 1;
    }

    // The kept pairs, in the left relation's walk order: the general loop's
    // puts that add a pair, each of a pair the result lacks.
    int place() {
        PutLog log;
        log.reserve(kept_.count);
        int rc = forEachPair(left_, [&](PyObject *key, PyObject *, int32_t hash, int32_t cell) {
            const uint32_t n = count_[static_cast<size_t>(cell)];
            PyObject *const *values = kept_.data + start_[static_cast<size_t>(cell)];
            for (uint32_t i = 0; i < n; ++i) {
                if (log.put(target_, key, values[i], hash) != 1)
                    return -1;
            }
            return 1;
        });
        return rc == 1 ? log.finish(target_) : -1;
    }

    Table *target_;
    const Table *left_, *right_;
    Relation leftPairs_, rightPairs_;
    NodeMarks marks_;
    Array<const KeyClass *> found_;
    Array<Member> ordered_;
    Array<PyObject *> kept_;
    Array<uint32_t> start_, count_;  // per left cell: its kept values in kept_
};

}  // namespace

int tableComposeByIds(Table *target, Table *left, Table *right) {
    FastPaths &counts = fastPaths();
    if (target->flag != GRAPH_FLAG)
        return 0;
    int rc = 0;
    if (counts.enabled && left->flag != SET_FLAG && right->flag != SET_FLAG &&
        target->entries == 0 && target != left && target != right) {
        Composition c(target, left, right);
        rc = c.run();
    }
    if (rc > 0)
        counts.composition++;
    else if (rc == 0)
        counts.compositionFallbacks++;
    return rc;
}
