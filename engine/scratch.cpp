// scratch.cpp: the scratch set of the relational methods (see table.h,
// "scratch tables").
#include <algorithm>

#include "table.h"

namespace {

// Sorts an array and drops repeats.
void sortUnique(Array<int32_t> &a) {
    // std::unique drops only adjacent repeats, so the sort must come first: 5, 2, 5 becomes 2, 5,
    // 5 and then 2, 5 with count 2.
    std::sort(a.begin(), a.end());
    a.count = static_cast<size_t>(std::unique(a.begin(), a.end()) - a.begin());
}

}  // namespace

int ScratchSet::put(PyObject *key, int32_t hash) {
    // Room in the log is secured before the table changes, so a placed item cannot end up missing
    // from the log for want of memory.
    if (!log_.reserve(log_.count + 1)) {
        PyErr_NoMemory();
        return -1;
    }
    MatchOut m{};
    int r = tableMatch(&t_, key, nullptr, 1, FRESH_SEARCH, hash, &m);
    if (r <= 0) {
        if (r == 0)
            setKeyError(key);
        return -1;
    }
    // An item already held is not logged again. The hash comes from m because the caller may have
    // passed -1.
    if (m.isNew)
        log_.push(Logged{m.hash, key});
    return 0;
}

// Roots are worked out afresh from the logged hashes because a growth changes them: hash 10 has
// root 1 at size 3 but root 3 at size 7.
bool ScratchSet::collectGroups() {
    roots_.count = 0;
    groups_.count = 0;
    if (!roots_.reserve(log_.count)) {
        PyErr_NoMemory();
        return false;
    }
    for (const Logged &item : log_)
        roots_.push(rootOf(item.hash, t_.size));
    sortUnique(roots_);
    for (int32_t root : roots_) {
        if (groupState(&t_, root) != ROOT)
            continue;
        int32_t g = root;
        do {
            const SetGroup &G = groupOf<SetCell>(&t_, g);
            // Reached when the chain holds nothing, or when the group before this one was exactly
            // full.
            if (G.cells.hash[0] == -1)
                break;
            if (!groups_.push(g)) {
                PyErr_NoMemory();
                return false;
            }
            if (G.cells.hash[GROUP_SIZE - 1] == -1)
                break;
            g = G.link;
        } while (g != root);
    }
    // Chains were followed in link order, so groups 1, 13, 2 must become 1, 2, 13 to match the
    // walker.
    sortUnique(groups_);
    return true;
}

void ScratchSet::clear() {
    // With 62 groups, 3 items (48 < 62) take the sparse path and 4 items (64) go to clearTable.
    if (dense() || !collectGroups() || log_.count != static_cast<size_t>(t_.entries)) {
        PyErr_Clear();  // clearTable needs no memory to succeed
        clearTable(&t_);
        log_.count = 0;
        return;
    }
    for (int32_t g : groups_) {
        for (int j = 0; j < GROUP_SIZE; ++j) {
            SetCell c = groupOf<SetCell>(&t_, g).cell(j);
            c.hash = -1;
            c.key = nullptr;
        }
    }
    t_.entries = 0;
    t_.changes++;
    // The cells gave up exactly the logged references; the table is empty
    // and consistent before any of them goes.
    const size_t n = log_.count;
    // Only the length is reset; the loop below still reads the old entries, up to the saved n.
    log_.count = 0;
    for (size_t i = 0; i < n; ++i)
        Py_DECREF(log_[i].key);
}

int ScratchSet::check(const char **why) const {
    auto fail = [why](const char *m) {
        if (why)
            *why = m;
        return 0;
    };
    if (!t_.groups)
        return log_.count == 0 ? 1 : fail("scratch set logs items but has no array");
    if (!tableCheck(&t_, why))
        return 0;
    // Equal counts, every logged key found in a cell and no key logged twice together prove that
    // log and table name the same items.
    if (log_.count != static_cast<size_t>(t_.entries))
        return fail("scratch set log differs from its entries");
    for (const Logged &item : log_) {
        // The logged key in its chain, with its hash, once among the log.
        bool found = false;
        const int32_t root = rootOf(item.hash, t_.size);
        if (groupState(&t_, root) == ROOT) {
            int32_t g = root;
            do {
                const SetGroup &G = groupOf<SetCell>(&t_, g);
                // Keys are compared by pointer, so this search runs no Python code.
                for (int j = 0; j < GROUP_SIZE; ++j)
                    found = found || (G.cells.key[j] == item.key && G.cells.hash[j] == item.hash);
                g = G.link;
            } while (g != root && !found);
        }
        if (!found)
            return fail("scratch set logs an item it does not hold");
    }
    // Without memory for the sorted keys, the repeats go unchecked.
    Array<PyObject *> keys;
    if (keys.reserve(log_.count)) {
        for (const Logged &item : log_)
            keys.push(item.key);
        std::sort(keys.begin(), keys.end());
        if (std::adjacent_find(keys.begin(), keys.end()) != keys.end())
            return fail("scratch set logs an item twice");
    }
    return 1;
}
