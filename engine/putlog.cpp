// putlog.cpp: the puts of distinct items into a fresh table, logged and
// written at the end where they would have put them.
//
// A result that receives only puts of items known to be pairwise unequal
// (so no put would find its item) has a layout that follows from the hashes
// and the order of the puts alone (placement.cpp).  Logging the puts and
// writing the table from a layout plan spares every put its placement and
// every growth its re-placement of the cells; without memory for the log
// or the plan the items are placed one by one (tablePlace), which leaves the
// same layout.
#include <algorithm>

#include "table.h"

PutLog::~PutLog() {
    ztFree(hashes_);
    ztFree(keys_);
    ztFree(values_);
}

bool PutLog::reserve(size_t n) {
    return n <= capacity_ || grow(n);
}

bool PutLog::grow(size_t least) {
    const size_t grown = std::max({size_t(64), 2 * capacity_, least});
    int32_t *hashes = static_cast<int32_t *>(ztAlloc(grown * sizeof(int32_t)));
    PyObject **keys = static_cast<PyObject **>(ztAlloc(grown * sizeof(PyObject *)));
    PyObject **values = static_cast<PyObject **>(ztAlloc(grown * sizeof(PyObject *)));
    if (!hashes || !keys || !values) {
        ztFree(hashes);
        ztFree(keys);
        ztFree(values);
        return false;
    }
    if (count_) {
        memcpy(hashes, hashes_, count_ * sizeof(int32_t));
        memcpy(keys, keys_, count_ * sizeof(PyObject *));
        memcpy(values, values_, count_ * sizeof(PyObject *));
    }
    ztFree(hashes_);
    ztFree(keys_);
    ztFree(values_);
    hashes_ = hashes;
    keys_ = keys;
    values_ = values;
    capacity_ = grown;
    return true;
}

int PutLog::put(Table *t, PyObject *key, PyObject *value, int32_t hash) {
    if (!direct_) {
        if (count_ < capacity_ || grow(0)) {
            hashes_[count_] = hash;
            keys_[count_] = key;
            values_[count_] = value;
            ++count_;
            return 1;
        }
        // No memory to log more: what is logged goes in now, the rest one by
        // one.
        if (finish(t) < 0)
            return -1;
        direct_ = true;
    }
    MatchOut m{};
    return tablePlace(t, &cursor_, key, value, hash, false, &m) == 1 ? 1 : -1;
}

int PutLog::finish(Table *t) {
    const size_t n = count_;
    count_ = 0;
    if (n == 0)
        return 1;
    PyObject *const *values = t->flag == SET_FLAG ? nullptr : values_;
    if (!direct_ && t->entries == 0 && n <= static_cast<size_t>(INT32_MAX)) {
        indexDrop(t);
        LayoutPlan plan;
        if (layoutPlan(&plan, hashes_, static_cast<int32_t>(n), t->size) == 1 &&
            layoutWrite(t, plan, hashes_, keys_, values) == 1)
            return 1;
    }
    for (size_t i = 0; i < n; ++i) {
        MatchOut m{};
        if (tablePlace(t, &cursor_, keys_[i], values ? values[i] : nullptr, hashes_[i], false,
                       &m) != 1)
            return -1;
    }
    return 1;
}
