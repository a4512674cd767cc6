// nodes.h: what the engine's operations on node ids share: a growable
// array from the engine's allocator, a walk over a graph's used cells, and
// dense ids of nodes by equality class.
#ifndef ZTREL_NODES_H
#define ZTREL_NODES_H

#include <algorithm>
#include <cstring>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "table.h"

// Asks for huge pages under a large array: its first touch then costs one
// page fault per 2 MiB instead of one per page.  Only advice.
inline void adviseHugePages(void *p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t HUGE_PAGE = uintptr_t(1) << 21;
    uintptr_t begin = reinterpret_cast<uintptr_t>(p), end = begin + bytes;
    begin = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    end &= ~(HUGE_PAGE - 1);
    if (end > begin)
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// A growable array of trivially copyable elements from the engine's
// allocator; false (nothing set) when memory runs out.
template <class T>
struct Array {
    T *data = nullptr;
    size_t count = 0, capacity = 0;
    Array() = default;
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { ztFree(data); }
    bool reserve(size_t n) {
        if (n <= capacity)
            return true;
        size_t grown = std::max(n, capacity ? 2 * capacity : size_t(64));
        T *bigger = static_cast<T *>(ztAlloc(sizeof(T) * grown));
        if (!bigger)
            return false;
        adviseHugePages(bigger, sizeof(T) * grown);
        if (count)
            memcpy(static_cast<void *>(bigger), data, sizeof(T) * count);
        ztFree(data);
        data = bigger;
        capacity = grown;
        return true;
    }
    // n elements, each byte set to `fill`.
    bool assign(size_t n, unsigned char fill) {
        if (!reserve(n))
            return false;
        memset(static_cast<void *>(data), fill, sizeof(T) * n);
        count = n;
        return true;
    }
    bool push(const T &v) {
        if (count == capacity && !reserve(count + 1))
            return false;
        data[count++] = v;
        return true;
    }
    T &operator[](size_t i) { return data[i]; }
};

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
// first other result, or 1.
template <class F>
int forEachPair(const Table *t, F f) {
    for (int32_t gi = 0; gi < t->groupCount; ++gi) {
        PairGroup &G = groupOf<PairCell>(t, gi);
        if (G.state != ROOT && G.state != OVERFLOW)
            continue;
        for (int j = 0; j < GROUP_SIZE; ++j) {
            if (G.cells.hash[j] == -1)
                continue;
            int rc = f(G.cells.key[j], G.cells.value[j], G.cells.hash[j], gi * GROUP_SIZE + j);
            if (rc != 1)
                return rc;
        }
    }
    return 1;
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
    // error), -2 the fast path cannot go on (cleared).
    int32_t idOf(PyObject *o) {
        size_t i = mixPointer(o) & mask_;
        for (; byAddress_[i].object; i = (i + 1) & mask_)
            if (byAddress_[i].object == o)
                return byAddress_[i].id;
        HostHash h = PyObject_Hash(o);
        if (h == -1) {
            PyErr_Clear();
            return -2;
        }
        size_t k = mixHash(h) & mask_;
        int32_t id = -1;
        for (; byClass_[k].object; k = (k + 1) & mask_) {
            if (byClass_[k].hash != h)
                continue;
            int eq = quickEqual(o, byClass_[k].object);
            if (eq == -2) {
                eq = PyObject_RichCompareBool(o, byClass_[k].object, Py_EQ);
                if (eq < 0) {
                    if (fatalCompareError())
                        return -1;
                    PyErr_Clear();
                    return -2;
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
