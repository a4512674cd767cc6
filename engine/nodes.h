// nodes.h: what the engine's operations on node ids share: the growable
// array (array.h), a walk over a graph's used cells, and dense ids of nodes
// by equality class.
#ifndef ZTREL_NODES_H
#define ZTREL_NODES_H

#include <algorithm>
#include <cstring>

#include "array.h"
#include "table.h"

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
            int eq = quickEqual(o, byClass_[k].object);
            if (eq == NEEDS_INTERPRETER) {
                eq = PyObject_RichCompareBool(o, byClass_[k].object, Py_EQ);
                if (eq < 0) {
                    if (fatalCompareError())
                        return -1;
                    PyErr_Clear();
                    return LEAVE_FAST_PATH;
                }
            }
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
