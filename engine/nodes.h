// nodes.h: what the engine's operations on node ids share: the growable
// array (array.h), a walk over a graph's used cells, and dense ids of nodes
// by equality class.
#ifndef ZTREL_NODES_H
#define ZTREL_NODES_H

#include <algorithm>
#include <cstring>

#include "array.h"
#include "table.h"

// Equality of two indexable objects of one string family, which runs no
// Python code: 1 equal, 0 unequal, -1 failed (exception set: a fatal
// comparison error), LEAVE_FAST_PATH the fast path cannot go on (cleared).
inline int indexableEqual(PyObject *a, PyObject *b) {
    int eq = quickEqual(a, b);
    if (eq != NEEDS_INTERPRETER)
        return eq;
    eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) {
        if (fatalCompareError())
            return -1;
        PyErr_Clear();
        return LEAVE_FAST_PATH;
    }
    return eq;
}

inline uint64_t mixPointer(const void *p) {
    uint64_t x = reinterpret_cast<uintptr_t>(p);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

inline uint64_t mixHash(HostHash h) {
    uint64_t x = static_cast<uint64_t>(h);
    x ^= x >> 31;
    x *= 0x9e3779b97f4a7c15ULL;
    x ^= x >> 29;
    return x;
}

// The slots of an open-addressing table for `items` at most half full: a
// power of two, at least `least`.
inline size_t openSlotsFor(size_t items, size_t least) {
    size_t slots = least;
    while (slots < 2 * items)
        slots *= 2;
    return slots;
}

// An object with, for an exact small integer, its value, so that two such
// compare without reading the objects again.
struct Node {
    PyObject *object;
    long number;
    bool exact;
    explicit Node(PyObject *o = nullptr) : object(o), number(0), exact(false) {
        if (o)
            exact = hostExactInt(o, &number);
    }
};

// indexableEqual of two nodes.
inline int nodeEqual(const Node &a, const Node &b) {
    if (a.exact && b.exact)
        return a.number == b.number;
    return indexableEqual(a.object, b.object);
}

// The folded hash of node n as a key; -1 when it cannot be had (cleared).
inline int32_t hashAsKey(const Node &n) {
    HostHash full;
    if (n.exact && hostIntHash(n.number, &full))
        return foldHash(full);
    const int32_t h = objectHash(n.object);
    if (h == -1)
        PyErr_Clear();
    return h;
}

// A set of nodes begun afresh many times (per key, per pass): open
// addressing, its slots counting as empty unless they carry the current
// stamp, so beginning costs nothing.
class NodeMarks {
  public:
    // Empty, for at most `most` distinct nodes; false without memory.
    bool begin(size_t most) {
        const size_t slots = openSlotsFor(most, 8);
        if (slots > slots_.count) {
            if (!slots_.assign(slots, 0))
                return false;
            stamp_ = 0;
        }
        mask_ = slots - 1;
        used_ = 0;
        if (++stamp_ == 0) {
            memset(static_cast<void *>(slots_.data), 0, sizeof(Slot) * slots_.count);
            stamp_ = 1;
        }
        return true;
    }
    // 1 marked now, 0 marked already, -1 failed, LEAVE_FAST_PATH give way (no memory
    // to grow past `most`, or a comparison the fast path cannot make).
    int mark(const Node &value, int32_t h) {
        Slot *s;
        int found = lookup(value, h, &s);
        if (found != 0)
            return found == 1 ? 0 : found;
        *s = Slot{value, h, stamp_};
        if (++used_ * 2 > mask_ + 1 && !grow())
            return LEAVE_FAST_PATH;
        return 1;
    }
    // Asks for the slot where a search for hash h begins to be read into
    // the cache (a hint; it changes nothing).
    void prefetch(int32_t h) const { __builtin_prefetch(&slots_.data[mixHash(h) & mask_]); }
    // 1 marked, 0 not, -1 failed, LEAVE_FAST_PATH give way.
    int marked(const Node &value, int32_t h) {
        Slot *s;
        return lookup(value, h, &s);
    }

  private:
    struct Slot {
        Node value;
        int32_t hash;
        uint32_t stamp;
    };
    // 1 found, 0 absent (*slot: where it goes), -1 failed, LEAVE_FAST_PATH give way.
    int lookup(const Node &value, int32_t h, Slot **slot) {
        for (size_t i = mixHash(h) & mask_;; i = (i + 1) & mask_) {
            Slot &s = slots_.data[i];
            if (s.stamp != stamp_) {
                *slot = &s;
                return 0;
            }
            if (s.hash != h)
                continue;
            int eq = nodeEqual(value, s.value);
            if (eq != 0)
                return eq;
        }
    }
    // Twice the slots, the marks moved over; false without memory.
    bool grow() {
        const size_t slots = 2 * (mask_ + 1);
        Array<Slot> bigger;
        if (!bigger.assign(std::max(slots, slots_.count), 0))
            return false;
        const size_t mask = slots - 1;
        for (size_t k = 0; k <= mask_; ++k) {
            const Slot &s = slots_.data[k];
            if (s.stamp != stamp_)
                continue;
            size_t i = mixHash(s.hash) & mask;
            while (bigger.data[i].stamp == 1)
                i = (i + 1) & mask;
            bigger.data[i] = Slot{s.value, s.hash, 1};
        }
        std::swap(slots_.data, bigger.data);
        std::swap(slots_.count, bigger.count);
        std::swap(slots_.capacity, bigger.capacity);
        mask_ = mask;
        stamp_ = 1;
        return true;
    }
    Array<Slot> slots_;
    size_t mask_ = 0, used_ = 0;
    uint32_t stamp_ = 0;
};

// Calls f(key, value, hash, cell number) on every used cell of graph t in
// walk order (group number, then cell) while it returns 1; returns the
// first other result, or 1 (forEachUsedCell, table.h).
template <class F>
int forEachPair(const Table *t, F f) {
    return forEachUsedCell<PairCell>(t, [&f](PairCell c, int32_t g, int j) {
        return f(c.key, c.value, c.hash, g * GROUP_SIZE + j);
    });
}

// Dense ids of the graph's nodes by equality class.  An object is found by
// its address first (each distinct object is hashed and compared once),
// then by its hash and equality.  Only indexable objects enter: their hash
// and comparison run no Python code.
class NodeIds {
  public:
    // Room for `objects` distinct objects; false without memory.
    bool init(size_t objects) {
        const size_t slots = openSlotsFor(objects, 16);
        mask_ = slots - 1;
        return byAddress_.assign(slots, 0) && byClass_.assign(slots, 0);
    }
    // The id of o: >= 0, or -1 failed (exception set: a fatal comparison
    // error), LEAVE_FAST_PATH (its exception cleared).
    int32_t idOf(PyObject *o) {
        size_t i = mixPointer(o) & mask_;
        for (; byAddress_[i].object; i = (i + 1) & mask_)
            if (byAddress_[i].object == o)
                return byAddress_[i].id;
        HostHash h = PyObject_Hash(o);
        if (h == -1) {
            PyErr_Clear();
            return LEAVE_FAST_PATH;
        }
        size_t k = mixHash(h) & mask_;
        int32_t id = -1;
        for (; byClass_[k].object; k = (k + 1) & mask_) {
            if (byClass_[k].hash != h)
                continue;
            int eq = indexableEqual(o, byClass_[k].object);
            if (eq < 0)
                return eq;
            if (eq) {
                id = byClass_[k].id;
                break;
            }
        }
        if (id < 0) {
            id = count_++;
            byClass_[k] = Entry{o, h, id};
        }
        byAddress_[i] = Entry{o, 0, id};
        return id;
    }
    // The id of an object already seen (by address).
    int32_t known(PyObject *o) const {
        size_t i = mixPointer(o) & mask_;
        while (byAddress_.data[i].object != o)
            i = (i + 1) & mask_;
        return byAddress_.data[i].id;
    }
    int32_t count() const { return count_; }

  private:
    struct Entry {
        PyObject *object;
        HostHash hash;
        int32_t id;
    };
    Array<Entry> byAddress_, byClass_;
    size_t mask_ = 0;
    int32_t count_ = 0;
};

#endif
