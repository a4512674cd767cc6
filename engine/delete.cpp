// delete.cpp: deleteFromTable.
//
// A deletion removes every cell of the key's chain that matches the key (and
// the value, when one is given), then closes the chain up again: the used
// cells that remain are taken out one by one in chain order and placed at
// the first free position from the chain's start (the backfill), so they
// keep their relative order and no used cell follows an empty one.  The
// groups the backfill leaves empty go back to the free-group list in chain
// order, so the last of them becomes the head; when the chain has no cell
// left its ROOT group goes first.  A table of more than 16 groups with fewer
// entries than half its groups is then shrunk.
//
// The search runs before anything is removed, so the Python code of a
// comparison never sees a chain with holes in it; the removed references are
// released last, once the table is consistent, so a finaliser that looks at
// the table finds it whole.
#include <new>
#include <vector>

#include "table.h"

namespace {

// References given up by the deletion, released when it is complete.
class Graveyard {
  public:
    ~Graveyard() {
        PyObject *type, *val, *tb;
        PyErr_Fetch(&type, &val, &tb);
        for (PyObject *o : dead_)
            releaseRemoved(o);
        PyErr_Restore(type, val, tb);
    }
    void bury(PyObject *o) {
        if (o)
            dead_.push_back(o);  // capacity reserved beforehand
    }
    bool reserve(size_t n) {
        try {
            dead_.reserve(n);
            return true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }

  private:
    std::vector<PyObject *> dead_;
};

// Moves every used cell of chain `root` forward over the holes.  Returns 1,
// or 0 with an exception set (internal faults only).
int backfill(Table *t, int32_t root) {
    Position insertAt{root, root, -1};
    MatchOut found{};
    found.pos.cell = -1;
    int r = tableMatch(t, nullptr, nullptr, 0, Position{root, root, -1}, -1, &found);
    while (r == 1) {
        CellRef c = found.cell;
        int32_t hash = *c.hash;
        Ref key = Ref::borrow(*c.key);
        Ref value = Ref::borrow(*c.value);
        *c.hash = -1;
        *c.key = nullptr;
        *c.value = nullptr;
        t->entries--;
        // Neither release can finalise anything: key and value are held above.
        Py_DECREF(key.get());
        if (t->flag != SET_FLAG)
            Py_DECREF(value.get());
        MatchOut placed{};
        placed.pos.cell = insertAt.cell;
        int p = tableMatch(t, key.get(), value.get(), 1, insertAt, hash, &placed);
        if (p != 1) {
            // Put the item back where it was, so nothing is lost.
            if (p == 0 || !fatalCompareError()) {
                PyErr_Clear();
                PyErr_SetString(PyExc_SystemError, "?? cannot backfill on delete");
            }
            *c.hash = hash;
            *c.key = key.release();
            if (t->flag != SET_FLAG)
                *c.value = value.release();
            t->entries++;
            return 0;
        }
        insertAt = placed.pos;
        r = tableMatch(t, nullptr, nullptr, 0, found.pos, -1, &found);
    }
    return r < 0 ? 0 : 1;
}

// Returns the emptied groups of chain `root` to the free-group list.
void releaseEmptyGroups(Table *t, int32_t root) {
    int32_t length = 0, g = root;
    do {
        ++length;
        g = groupLink(t, g);
    } while (g != root);
    g = root;
    for (int32_t i = 0; i < length; ++i) {
        int32_t next = groupLink(t, g);
        if (*tableCell(t, g, 0).hash == -1)
            putFreeGroup(t, g);
        g = next;
    }
}

}  // namespace

int deleteFromTable(Table *t, PyObject *key, PyObject *value) {
    Ref hold = Ref::borrow(key);
    Ref holdValue = Ref::borrow(value);
    // 1. Find every matching cell; nothing changes yet.
    std::vector<Position> matches;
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
    try {
        while (r == 1) {
            matches.push_back(m.pos);
            r = tableMatch(t, key, value, 0, m.pos, hash, &m);
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return 0;
    }
    if (r < 0)
        return 0;
    Graveyard dead;
    if (!dead.reserve(2 * matches.size())) {
        PyErr_NoMemory();
        return 0;
    }
    // 2. Remove them.
    t->dirty = 1;
    for (const Position &p : matches) {
        CellRef c = tableCell(t, p.group, p.cell);
        dead.bury(*c.key);
        if (t->flag != SET_FLAG)
            dead.bury(*c.value);
        *c.hash = -1;
        *c.key = nullptr;
        *c.value = nullptr;
        t->entries--;
    }
    t->changes++;
    // 3. Close the chain up, 4. give its empty groups back.
    if (!backfill(t, root))
        return 0;
    releaseEmptyGroups(t, root);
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
