// memo.cpp: the comparison memo, the answers a thread's outermost comparison
// of tables has already found for the pairs of tables compared inside it.
//
// The memo is an open-addressing hash set of entries keyed by the ordered
// pair of objects (a, b), with linear probing and no deletion: an entry
// stays until the outermost comparison ends, when every entry goes at once.
// An entry holds a reference to each object and the change counts of both
// tables when its comparison began; it is RUNNING while that comparison is
// under way, KNOWN with its answer once it ended without an error and
// neither count moved, UNKNOWN otherwise.  Only comparisons nested inside
// another are recorded: the outermost pair is never met again outside its
// own comparison, and a comparison of tables that hold no tables allocates
// nothing.
//
// The memo belongs to the thread: the interpreter lock is released while
// Python code called by a comparison runs, and other threads compare too.
#include "table.h"

namespace {

enum : int8_t { EMPTY = 0, RUNNING = 1, KNOWN = 2, UNKNOWN = 3 };

struct Entry {
    PyObject *a, *b;
    uint32_t changesA, changesB;
    int8_t state;
    int8_t answer;
};

struct Memo {
    int depth;  // comparisons of tables under way in this thread
    Entry *slots;
    size_t capacity;  // a power of two, or 0 without slots
    size_t used;
};
thread_local Memo memo;

constexpr size_t FIRST_CAPACITY = 16;

size_t startOf(const Memo &m, const PyObject *a, const PyObject *b) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a)) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b)) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    return static_cast<size_t>(h) & (m.capacity - 1);
}

// The slot holding (a, b), or the empty slot where it would go.  The memo
// always has an empty slot (it grows at half full).
size_t slotFor(const Memo &m, const PyObject *a, const PyObject *b) {
    size_t i = startOf(m, a, b);
    while (m.slots[i].state != EMPTY && (m.slots[i].a != a || m.slots[i].b != b))
        i = (i + 1) & (m.capacity - 1);
    return i;
}

// Doubles the slots (or makes the first ones); false without memory.
bool grow(Memo &m) {
    const size_t capacity = m.capacity ? 2 * m.capacity : FIRST_CAPACITY;
    Entry *slots = static_cast<Entry *>(ztAlloc(capacity * sizeof(Entry)));
    if (!slots)
        return false;
    memset(slots, 0, capacity * sizeof(Entry));
    Memo bigger{m.depth, slots, capacity, m.used};
    for (size_t i = 0; i < m.capacity; ++i)
        if (m.slots[i].state != EMPTY)
            slots[slotFor(bigger, m.slots[i].a, m.slots[i].b)] = m.slots[i];
    ztFree(m.slots);
    m = bigger;
    return true;
}

}  // namespace

void compareMemoEnter() {
    ++memo.depth;
}

void compareMemoLeave() {
    Memo &m = memo;
    if (--m.depth > 0 || !m.slots)
        return;
    // The entries are detached before any is released: a finaliser run here
    // may compare tables, with a memo of its own.
    Entry *slots = m.slots;
    const size_t capacity = m.capacity;
    m.slots = nullptr;
    m.capacity = m.used = 0;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (size_t i = 0; i < capacity; ++i) {
        if (slots[i].state != EMPTY) {
            Py_DECREF(slots[i].a);
            Py_DECREF(slots[i].b);
        }
    }
    PyErr_Restore(type, value, traceback);
    ztFree(slots);
}

int compareMemoBegin(PyObject *a, const Table *ta, PyObject *b, const Table *tb, int *answer) {
    Memo &m = memo;
    if (m.depth < 2)
        return MEMO_UNRECORDED;
    if (m.slots) {
        Entry &e = m.slots[slotFor(m, a, b)];
        if (e.state == RUNNING)
            return MEMO_UNRECORDED;
        if (e.state != EMPTY) {
            if (e.state == KNOWN && e.changesA == ta->changes && e.changesB == tb->changes) {
                *answer = e.answer;
                return MEMO_ANSWERED;
            }
            e = Entry{e.a, e.b, ta->changes, tb->changes, RUNNING, 0};
            return MEMO_RECORDING;
        }
    }
    if ((m.used + 1) * 2 > m.capacity && !grow(m))
        return MEMO_UNRECORDED;  // compared afresh, as without a memo
    Py_INCREF(a);
    Py_INCREF(b);
    m.slots[slotFor(m, a, b)] = Entry{a, b, ta->changes, tb->changes, RUNNING, 0};
    ++m.used;
    return MEMO_RECORDING;
}

void compareMemoEnd(PyObject *a, const Table *ta, PyObject *b, const Table *tb, int answer,
                    bool ok) {
    Memo &m = memo;
    if (!m.slots)
        return;
    Entry &e = m.slots[slotFor(m, a, b)];
    if (e.state != RUNNING)
        return;
    const bool kept = ok && e.changesA == ta->changes && e.changesB == tb->changes;
    e.state = kept ? KNOWN : UNKNOWN;
    e.answer = static_cast<int8_t>(kept ? answer : 0);
}

long compareMemoEntries() {
    return static_cast<long>(memo.used);
}

int compareMemoCheck(const char **why) {
    const Memo &m = memo;
    auto fail = [why](const char *reason) {
        if (why)
            *why = reason;
        return 0;
    };
    if (!m.slots)
        return m.capacity == 0 && m.used == 0 ? 1 : fail("memo counts without slots");
    if (m.depth <= 0)
        return fail("memo outlived its comparison");
    if (m.capacity < FIRST_CAPACITY || (m.capacity & (m.capacity - 1)) != 0)
        return fail("memo capacity not a power of two");
    if (m.used * 2 > m.capacity)
        return fail("memo more than half full");
    size_t used = 0, running = 0;
    for (size_t i = 0; i < m.capacity; ++i) {
        const Entry &e = m.slots[i];
        if (e.state == EMPTY)
            continue;
        ++used;
        if (e.state != RUNNING && e.state != KNOWN && e.state != UNKNOWN)
            return fail("memo entry in no state");
        if (!e.a || !e.b || Py_REFCNT(e.a) < 1 || Py_REFCNT(e.b) < 1)
            return fail("memo entry without its objects");
        if (slotFor(m, e.a, e.b) != i)
            return fail("memo entry not found from its pair");
        if (e.state == KNOWN ? e.answer < -1 || e.answer > 1 : e.answer != 0)
            return fail("memo answer out of range");
        running += e.state == RUNNING;
    }
    if (used != m.used)
        return fail("memo count differs from its entries");
    // Each running entry is a comparison under way, inside the outermost.
    if (running + 1 > static_cast<size_t>(m.depth))
        return fail("memo runs more comparisons than are under way");
    return 1;
}
