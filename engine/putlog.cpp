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
#include "table.h"

bool PutLog::reserve(size_t n) {
    return hashes_.reserve(n) && keys_.reserve(n) && values_.reserve(n);
}

int PutLog::put(Table *t, PyObject *key, PyObject *value, int32_t hash) {
    if (!direct_) {
        // Room in all three first, so that the pushes cannot fail.
        if (reserve(hashes_.count + 1)) {
            hashes_.push(hash);
            keys_.push(key);
            values_.push(value);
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
    const size_t n = hashes_.count;
    hashes_.count = keys_.count = values_.count = 0;
    if (n == 0)
        return 1;
    PyObject *const *values = t->flag == SET_FLAG ? nullptr : values_.data;
    if (!direct_ && t->entries == 0 && n <= static_cast<size_t>(INT32_MAX)) {
        indexDrop(t);
        LayoutPlan plan;
        if (layoutPlan(&plan, hashes_.data, static_cast<int32_t>(n), t->size) == 1 &&
            layoutWrite(t, plan, hashes_.data, keys_.data, values) == 1)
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
