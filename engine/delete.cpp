// delete.cpp: deleteFromTable.
//
// A deletion removes every cell of the key's chain that matches the key (and
// the value, when one is given), then closes the chain up again: the used
// cells that remain move forward over the holes in chain order (the
// backfill, done in place), so they keep their relative order and no used
// cell follows an empty one.  The groups the backfill leaves empty go back
// to the free-group list in chain order, so the last of them becomes the
// head; when the chain has no cell left its ROOT group goes first.  A table
// of more than 16 groups with fewer entries than half its groups is then
// shrunk.
//
// The search runs before anything is removed, so the Python code of a
// comparison never sees a chain with holes in it; the removed references are
// released last, once the table is consistent, so a finaliser that looks at
// the table finds it whole.  The matches are kept in a small buffer on the
// stack, which moves to the heap only for a key with many cells.
#include <cstring>
#include <type_traits>

#include "table.h"

namespace {

// One matching cell: its position while found, then what it held.
struct Removed {
    Position pos;
    PyObject *key;
    PyObject *value;
};

// The matches of one deletion, and afterwards the references they gave up,
// released when the buffer goes (with any pending exception kept).
class Matches {
  public:
    Matches() = default;
    Matches(const Matches &) = delete;
    Matches &operator=(const Matches &) = delete;
    ~Matches() {
        PyObject *type, *val, *tb;
        PyErr_Fetch(&type, &val, &tb);
        for (size_t i = 0; i < count_; ++i) {
            releaseRemoved(items_[i].key);
            releaseRemoved(items_[i].value);
        }
        PyErr_Restore(type, val, tb);
        if (items_ != inline_)
            ztFree(items_);
    }
    // false, with MemoryError set, when there is no room for one more.
    bool add(Position p) {
        if (count_ == capacity_) {
            size_t bigger = 2 * capacity_;
            void *grown = ztAlloc(bigger * sizeof(Removed));
            if (!grown) {
                PyErr_NoMemory();
                return false;
            }
            memcpy(grown, items_, count_ * sizeof(Removed));
            if (items_ != inline_)
                ztFree(items_);
            items_ = static_cast<Removed *>(grown);
            capacity_ = bigger;
        }
        items_[count_++] = Removed{p, nullptr, nullptr};
        return true;
    }
    size_t size() const { return count_; }
    Removed &operator[](size_t i) { return items_[i]; }

  private:
    static constexpr size_t INLINE = 8;
    Removed inline_[INLINE];
    Removed *items_ = inline_;
    size_t count_ = 0, capacity_ = INLINE;
};

// Moves every used cell of chain `root` forward over the holes, in chain
// order, and returns the group of the last used cell (-1 when none is left).
template <class C>
int32_t closeUp(Table *t, int32_t root) {
    int32_t to = root, toCell = 0, last = -1;
    int32_t g = root;
    do {
        for (int j = 0; j < GROUP_SIZE; ++j) {
            C c = groupOf<C>(t, g).cell(j);
            if (c.hash == -1)
                continue;
            if (to != g || toCell != j) {
                moveCell(groupOf<C>(t, to).cell(toCell), c);
                if constexpr (std::is_same_v<C, PairCell>) {
                    indexCellMoved(t, g * GROUP_SIZE + j, to * GROUP_SIZE + toCell);
                }
            }
            last = to;
            if (++toCell == GROUP_SIZE) {
                to = groupOf<C>(t, to).link;
                toCell = 0;
            }
        }
        g = groupOf<C>(t, g).link;
    } while (g != root);
    return last;
}

// Returns the emptied groups of chain `root` to the free-group list, in
// chain order; `last` is the group of its last used cell (-1 when none is
// left).  Each is unlinked here from its predecessor, which the walk
// knows, so that putFreeGroup need not walk the chain to find it: emptying
// a chain of n groups costs n steps, not n * n / 2.  The used cells stand
// before every empty one, so with cells left the empty groups are those
// after `last`, and the walk starts there.
void releaseEmptyGroups(Table *t, int32_t root, int32_t last) {
    if (last >= 0) {
        for (int32_t g = groupLink(t, last); g != root;) {
            const int32_t next = groupLink(t, g);
            groupLink(t, last) = next;
            groupLink(t, g) = g;
            putFreeGroup(t, g);
            g = next;
        }
        return;
    }
    // Every group is empty, the ROOT group going first: its predecessor is
    // the chain's last group.
    int32_t length = 0, g = root, prev = root;
    do {
        ++length;
        prev = g;
        g = groupLink(t, g);
    } while (g != root);
    for (int32_t i = 0; i < length; ++i) {
        const int32_t next = groupLink(t, g);
        groupLink(t, prev) = next;
        groupLink(t, g) = g;
        putFreeGroup(t, g);
        g = next;
    }
}

}  // namespace

int deleteFromTable(Table *t, PyObject *key, PyObject *value) {
    Ref hold = Ref::borrow(key);
    Ref holdValue = Ref::borrow(value);
    // 1. Find every matching cell; nothing changes yet.
    Matches matches;
    MatchOut m{};
    m.pos.cell = -1;
    int r = tableMatch(t, key, value, 0, FRESH_SEARCH, -1, &m);
    if (r < 0)
        return 0;
    if (r == 0) {
        setKeyError(key);
        return 0;
    }
    const int32_t hash = m.hash, root = m.pos.root;
    // A graph holds each pair that its index answers for once (the index
    // answers fresh searches on that ground), so the one match of such a
    // pair ends the search; the rest of the chain is not walked.
    const bool onlyMatch = value && indexServes(t, root, key, value);
    while (r == 1) {
        if (!matches.add(m.pos))
            return 0;
        if (onlyMatch)
            break;
        r = tableMatch(t, key, value, 0, m.pos, hash, &m);
    }
    if (r < 0)
        return 0;
    // 2. Remove them; the references they held are released with `matches`.
    t->dirty = 1;
    for (size_t i = 0; i < matches.size(); ++i) {
        Removed &d = matches[i];
        CellRef c = tableCell(t, d.pos.group, d.pos.cell);
        d.key = *c.key;
        d.value = t->flag == SET_FLAG ? nullptr : *c.value;
        if (t->flag == GRAPH_FLAG)
            indexForgetCell(t, root, d.pos.group * GROUP_SIZE + d.pos.cell);
        *c.hash = -1;
        *c.key = nullptr;
        *c.value = nullptr;
        t->entries--;
    }
    t->changes++;
    // 3. Close the chain up, 4. give its empty groups back.
    int32_t last = t->flag == SET_FLAG ? closeUp<SetCell>(t, root) : closeUp<PairCell>(t, root);
    if (last >= 0)
        indexSetFill(t, root, last);
    releaseEmptyGroups(t, root, last);
    // 5. Shrink a sparse table.  A failed shrink leaves the table as it was
    // and the deletion stands; running out of memory for it is no error.
    if (t->groupCount > 16 &&
        8 * static_cast<int64_t>(t->entries) < 4 * static_cast<int64_t>(t->groupCount)) {
        if (!resizeTable(t, t->entries)) {
            if (!PyErr_ExceptionMatches(PyExc_MemoryError))
                return 0;
            PyErr_Clear();
        }
    }
    return 1;
}
