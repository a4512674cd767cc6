// algebra.cpp: the set-algebra primitives on whole tables.
//
// Every primitive works item by item: an item is a used cell seen as a pair,
// (key, value) in a dict or graph and (key, key) in a set, so a set acts as
// the identity relation on its elements.  Results are put into a target the
// caller made, with TableGet1 in force mode, so the target's kind decides
// what it keeps.  Membership of an item in another table is one tableMatch
// with the item's stored hash: a set matches on the key alone, a dict or
// graph on key and value.
//
// Comparisons and hashes run Python code, which may change the tables being
// walked; every item is held by a reference while it is in use, and a walk
// over a table that such code changed fails with RuntimeError rather than
// going on by position and missing items.
#include "table.h"

namespace {

// 1 present, 0 absent, -1 failed: the item (key, value, hash) in probe.
int probe(Table *t, PyObject *key, PyObject *value, int32_t hash, MatchOut *m) {
    return tableMatch(t, key, value, 0, FRESH_SEARCH, hash, m);
}
int probe(Table *t, PyObject *key, PyObject *value, int32_t hash) {
    MatchOut m{};
    return probe(t, key, value, hash, &m);
}

// The cells of a table that a walk's matches landed on, one bit per cell of
// its array (group * GROUP_SIZE + cell), for telling whether the matches
// were distinct cells.  Marks for a small array are kept in place, a larger
// array's in memory from ztAlloc; without that memory no match counts as
// distinct.  A change of the table moves its cells, so marks made across one
// say nothing either.  Made for a null table, it marks nothing.
class CellMarks {
  public:
    explicit CellMarks(const Table *t) : table_(t) {
        if (!t)
            return;
        changes_ = t->changes;
        cells_ = static_cast<size_t>(t->groupCount) * GROUP_SIZE;
        const size_t bytes = (cells_ + 7) / 8;
        bits_ = bytes <= sizeof inPlace_ ? inPlace_ : static_cast<unsigned char *>(ztAlloc(bytes));
        if (bits_)
            memset(bits_, 0, bytes);
        distinct_ = bits_ != nullptr;
    }
    ~CellMarks() {
        if (bits_ != inPlace_)
            ztFree(bits_);
    }
    CellMarks(const CellMarks &) = delete;
    CellMarks &operator=(const CellMarks &) = delete;
    // A match at p; a cell met twice ends the distinct run.
    void mark(Position p) {
        if (!distinct_)
            return;
        const size_t n = static_cast<size_t>(p.group) * GROUP_SIZE + static_cast<size_t>(p.cell);
        const unsigned char bit = static_cast<unsigned char>(1u << (n % 8));
        if (table_->changes != changes_ || p.group < 0 || p.cell < 0 || n >= cells_ ||
            (bits_[n / 8] & bit)) {
            distinct_ = false;
            return;
        }
        bits_[n / 8] |= bit;
    }
    bool distinct() const { return distinct_ && table_->changes == changes_; }

  private:
    const Table *table_;
    uint32_t changes_ = 0;
    size_t cells_ = 0;
    unsigned char *bits_ = nullptr;
    unsigned char inPlace_[IN_PLACE_MARK_BYTES];
    bool distinct_ = false;
};

// The host's three-way comparison, with an error about the two objects
// counting as "less"; sets *fatal when the error must end the operation.
int orderOf(PyObject *a, PyObject *b, bool *fatal) {
    Ref ha = Ref::borrow(a), hb = Ref::borrow(b);
    int d = hostCompare(a, b);
    if (PyErr_Occurred()) {
        if (fatalCompareError()) {
            *fatal = true;
            return -1;
        }
        PyErr_Clear();
        return -1;
    }
    return d;
}

}  // namespace

int tableTranspose(Table *target, Table *source) {
    if (source->flag == SET_FLAG) {
        PyErr_SetString(PyExc_TypeError, "Cannot transpose set");
        return -1;
    }
    Walker w;
    for (walkerInit(&w, source); w.valid == 1; walkerNextChecked(&w)) {
        Ref k = Ref::borrow(w.key), v = Ref::borrow(w.value);
        if (TableGet1(target, v.get(), k.get(), intHashOrUnknown(v.get()), 1, nullptr, nullptr) !=
            0)
            return -1;
    }
    return w.valid < 0 ? -1 : 0;
}

long tableCompose(Table *target, Table *left, Table *right, Table *filter, int countOnly) {
    long count = 0;
    Walker w;
    for (walkerInit(&w, left); w.valid == 1; walkerNextChecked(&w)) {
        Ref a = Ref::borrow(w.key), b = Ref::borrow(w.value);
        const int32_t ha = w.hash;
        Walker kw;
        keyWalkerInit(&kw, right, b.get(),
                      left->flag == SET_FLAG ? ha : intHashOrUnknown(b.get()));
        while (kw.valid == 1) {
            Ref c = Ref::borrow(kw.value);
            bool skip = false;
            if (filter) {
                int r = probe(filter, a.get(), c.get(), ha);
                if (r < 0)
                    return -1;
                skip = r != 0;
            }
            if (!skip) {
                if (!countOnly && TableGet1(target, a.get(), c.get(), ha, 1, nullptr, nullptr) != 0)
                    return -1;
                ++count;
            }
            keyWalkerNext(&kw);
        }
        if (kw.valid < 0)
            return -1;
    }
    return w.valid < 0 ? -1 : count;
}

namespace {

// The walk of intersection and difference.  With `record`, each item's
// choice is kept there; with a valid `reuse`, an item's kept choice stands
// for the probe while neither table has changed since it was made.
long intersectDiffWalk(Table *target, Table *source, Table *probeTable, int mode, int countOnly,
                       Selection *record, const Selection *reuse) {
    if (record) {
        ztFree(record->chosen);
        record->valid = false;
        record->items = 0;
        record->capacity = source->entries;
        record->chosen =
            static_cast<unsigned char *>(ztAlloc(static_cast<size_t>(source->entries)));
        // The choices only spare the fill its probes: without memory for
        // them none are kept, and the fill probes again.
        if (!record->chosen)
            record->capacity = 0;
        record->sourceChanges = source->changes;
        record->probeChanges = probeTable->changes;
    }
    long count = 0;
    int32_t index = 0;
    Walker w;
    for (walkerInit(&w, source); w.valid == 1; walkerNextChecked(&w), ++index) {
        Ref k = Ref::borrow(w.key), v = Ref::borrow(w.value);
        const int32_t h = w.hash;
        bool selected;
        if (reuse && reuse->valid && index < reuse->items &&
            probeTable->changes == reuse->probeChanges && source->changes == reuse->sourceChanges) {
            selected = reuse->chosen[index] != 0;
        } else {
            int r = probe(probeTable, k.get(), v.get(), h);
            if (r < 0)
                return -1;
            selected = (mode == 1) == (r == 1);
        }
        if (record && index < record->capacity)
            record->chosen[record->items++] = selected;
        if (!selected)
            continue;
        if (!countOnly && TableGet1(target, k.get(), v.get(), h, 1, nullptr, nullptr) != 0)
            return -1;
        ++count;
    }
    if (w.valid < 0)
        return -1;
    // Choices made while Python code changed either table are not kept.
    if (record)
        record->valid = record->sourceChanges == source->changes &&
                        record->probeChanges == probeTable->changes &&
                        record->items == source->entries;
    return count;
}

}  // namespace

long tableIntersectDiff(Table *target, Table *source, Table *probeTable, int mode, int countOnly) {
    return intersectDiffWalk(target, source, probeTable, mode, countOnly, nullptr, nullptr);
}

long tableSelect(Selection *selection, Table *source, Table *probeTable, int mode) {
    return intersectDiffWalk(nullptr, source, probeTable, mode, 1, selection, nullptr);
}

long tableFillSelection(Table *target, Table *source, Table *probeTable, int mode,
                        const Selection *selection) {
    // While the choices hold for every item, a result of distinct keys is
    // written where the puts would put them (tableFillPlanned).
    if (selection && selection->valid && selection->items == source->entries &&
        source->changes == selection->sourceChanges &&
        probeTable->changes == selection->probeChanges) {
        long chosen = 0;
        for (int32_t i = 0; i < selection->items; ++i)
            chosen += selection->chosen[i];
        const long placed = tableFillPlanned(target, source, selection, chosen);
        if (placed != NOT_PLANNED)
            return placed;
    }
    return intersectDiffWalk(target, source, probeTable, mode, 0, nullptr, selection);
}

int tableLeastMissing(Table *t1, Table *t2, PyObject **outKey, PyObject **outValue,
                      int32_t *outHash, int *distinct) {
    Ref keptKey, keptValue;
    int32_t keptHash = -1;
    bool found = false;
    // Marks only when asked: a caller that runs its second search anyway has
    // no use for them.
    CellMarks marks(distinct ? t2 : nullptr);
    Walker w;
    for (walkerInit(&w, t1); w.valid == 1; walkerNextChecked(&w)) {
        Ref k = Ref::borrow(w.key), v = Ref::borrow(w.value);
        const int32_t h = w.hash;
        MatchOut m{};
        int r = probe(t2, k.get(), v.get(), h, &m);
        if (r < 0)
            return -1;
        if (r == 1) {
            marks.mark(m.pos);
            continue;
        }
        bool replace = !found;
        if (found) {
            int32_t d =
                static_cast<int32_t>(static_cast<uint32_t>(keptHash) - static_cast<uint32_t>(h));
            bool fatal = false;
            if (d == 0)
                d = orderOf(k.get(), keptKey.get(), &fatal);
            if (d == 0 && v)
                replace = orderOf(v.get(), keptValue.get(), &fatal) > 0;
            else
                replace = d > 0;
            if (fatal)
                return -1;
        }
        if (replace) {
            keptKey = std::move(k);
            keptValue = std::move(v);
            keptHash = h;
            found = true;
        }
    }
    if (w.valid < 0)
        return -1;
    if (distinct)
        *distinct = marks.distinct() ? 1 : 0;
    if (!found)
        return 0;
    *outKey = keptKey.release();
    *outValue = keptValue.release();
    *outHash = keptHash;
    return 1;
}

int tableWithin(Table *inner, Table *outer, int *distinct) {
    CellMarks marks(distinct ? outer : nullptr);
    Walker w;
    for (walkerInit(&w, inner); w.valid == 1; walkerNextChecked(&w)) {
        Ref key = Ref::borrow(w.key), value = Ref::borrow(w.value);
        MatchOut m{};
        int r = probe(outer, key.get(), value.get(), w.hash, &m);
        if (r <= 0)
            return r;
        marks.mark(m.pos);
    }
    if (w.valid < 0)
        return -1;
    if (distinct)
        *distinct = marks.distinct() ? 1 : 0;
    return 1;
}

uint32_t chooseSize(uint32_t a, uint32_t b, int direction) {
    if ((a > b && direction > 0) || (a < b && direction < 0))
        return a;
    return b;
}
