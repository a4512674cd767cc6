// array.h: the engine's one growable buffer.
#ifndef ZTREL_ENGINE_ARRAY_H
#define ZTREL_ENGINE_ARRAY_H

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdint>
#if defined(__linux__)
#include <sys/mman.h>
#endif

// The engine's allocation pair (table.h).
void *ztAlloc(size_t bytes);
void ztFree(void *p);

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
// allocator; false (nothing set, the array as it was) when memory runs out.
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
    // Hands the elements' block (null when there is none) to the caller,
    // who frees it with ztFree; the array is left empty.
    T *detach() {
        T *block = data;
        data = nullptr;
        count = capacity = 0;
        return block;
    }
    T &operator[](size_t i) { return data[i]; }
    const T &operator[](size_t i) const { return data[i]; }
    T *begin() { return data; }
    T *end() { return data + count; }
    const T *begin() const { return data; }
    const T *end() const { return data + count; }
};

#endif
