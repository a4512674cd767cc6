// memo.cpp: the comparison memo, the answers a thread's outermost comparison
// of tables has already found for the pairs of tables compared inside it.
//
// The comparisons under way in a thread form a stack of frames, one per
// comparison, on the C stack (CompareFrame, table.h).  The memo itself is an
// open-addressing hash set of entries keyed by the ordered pair of objects
// (a, b) and the question asked of it (MEMO_ORDER or MEMO_EQUALITY), with
// linear probing and no deletion: an entry stays until the
// outermost comparison ends, when every entry goes at once.  An entry holds a
// reference to each object and the change counts of both tables when its
// comparison began; it is RUNNING while that comparison is under way, KNOWN
// with its answer once it ended without an error and neither count moved,
// UNKNOWN otherwise.
//
// A comparison gets an entry only once a comparison of tables starts inside
// it: a pair whose tables hold no tables costs as much to compare again as
// to remember, and comparing tables that hold no tables, or tables of such
// tables, allocates nothing.  The outermost pair never gets one: it is never
// met again outside its own comparison.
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
    int8_t question;
};

struct Memo {
    CompareFrame *top;  // the innermost comparison under way, or null
    Entry *slots;
    size_t capacity;  // a power of two, or 0 without slots
    size_t used;
};
thread_local Memo memo;

constexpr size_t FIRST_CAPACITY = 16;

size_t startOf(const Memo &m, const PyObject *a, const PyObject *b, int question) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a)) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b)) * 0xC2B2AE3D27D4EB4Full;
    h += static_cast<uint64_t>(question);
    h ^= h >> 29;
    return static_cast<size_t>(h) & (m.capacity - 1);
}

// The slot holding (a, b, question), or the empty slot where it would go.
// The memo always has an empty slot (it grows at half full).
size_t slotFor(const Memo &m, const PyObject *a, const PyObject *b, int question) {
    size_t i = startOf(m, a, b, question);
    while (m.slots[i].state != EMPTY &&
           (m.slots[i].a != a || m.slots[i].b != b || m.slots[i].question != question))
        i = (i + 1) & (m.capacity - 1);
    return i;
}

// The entry of (a, b, question), or null.
Entry *entryOf(const Memo &m, const PyObject *a, const PyObject *b, int question) {
    if (!m.slots)
        return nullptr;
    Entry &e = m.slots[slotFor(m, a, b, question)];
    return e.state == EMPTY ? nullptr : &e;
}

// Doubles the slots (or makes the first ones); false without memory.
bool grow(Memo &m) {
    const size_t capacity = m.capacity ? 2 * m.capacity : FIRST_CAPACITY;
    Entry *slots = static_cast<Entry *>(ztAlloc(capacity * sizeof(Entry)));
    if (!slots)
        return false;
    memset(slots, 0, capacity * sizeof(Entry));
    Memo bigger{m.top, slots, capacity, m.used};
    for (size_t i = 0; i < m.capacity; ++i)
        if (m.slots[i].state != EMPTY)
            slots[slotFor(bigger, m.slots[i].a, m.slots[i].b, m.slots[i].question)] = m.slots[i];
    ztFree(m.slots);
    m = bigger;
    return true;
}

// A comparison starts inside f: f's pair is now running, with an entry.
// Without memory for it, f goes unrecorded.
void markRunning(Memo &m, CompareFrame *f) {
    f->state = CompareFrame::UNRECORDED;
    Entry *e = entryOf(m, f->a, f->b, f->question);
    if (!e) {
        if ((m.used + 1) * 2 > m.capacity && !grow(m))
            return;
        e = &m.slots[slotFor(m, f->a, f->b, f->question)];
        Py_INCREF(f->a);
        Py_INCREF(f->b);
        ++m.used;
    }
    *e = Entry{f->a, f->b, f->changesA, f->changesB, RUNNING, 0, f->question};
    f->state = CompareFrame::MARKED;
}

// Releases every entry; the memo is detached first, so a finaliser run here
// may compare tables, with a memo of its own.
void releaseAll(Memo &m) {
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

}  // namespace

int compareMemoEnter(CompareFrame *f, PyObject *a, const Table *ta, PyObject *b, const Table *tb,
                     int *answer, int question) {
    Memo &m = memo;
    *f = CompareFrame{a, b, ta, tb, ta->changes, tb->changes, m.top, CompareFrame::RECORDABLE,
                      static_cast<int8_t>(question)};
    if (!f->parent)
        f->state = CompareFrame::UNRECORDED;  // the outermost pair
    else if (f->parent->state == CompareFrame::RECORDABLE)
        markRunning(m, f->parent);
    m.top = f;
    if (!f->parent)
        return MEMO_COMPARE;
    Entry *e = entryOf(m, a, b, question);
    if (!e)
        return MEMO_COMPARE;
    if (e->state == RUNNING) {
        f->state = CompareFrame::UNRECORDED;  // still being compared
        return MEMO_COMPARE;
    }
    if (e->state == KNOWN && e->changesA == f->changesA && e->changesB == f->changesB) {
        f->state = CompareFrame::UNRECORDED;
        *answer = e->answer;
        return MEMO_ANSWERED;
    }
    return MEMO_COMPARE;
}

void compareMemoLeave(CompareFrame *f, int answer, bool ok) {
    Memo &m = memo;
    if (f->state == CompareFrame::MARKED) {
        Entry *e = entryOf(m, f->a, f->b, f->question);
        const bool kept = ok && f->ta->changes == f->changesA && f->tb->changes == f->changesB;
        if (e) {
            e->state = kept ? KNOWN : UNKNOWN;
            e->answer = static_cast<int8_t>(kept ? answer : 0);
        }
    }
    m.top = f->parent;
    if (!m.top && m.slots)
        releaseAll(m);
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
    if (!m.top)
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
        if (e.question != MEMO_ORDER && e.question != MEMO_EQUALITY)
            return fail("memo entry asks no question");
        if (slotFor(m, e.a, e.b, e.question) != i)
            return fail("memo entry not found from its pair");
        if (e.state == KNOWN ? e.answer < -1 || e.answer > 1 : e.answer != 0)
            return fail("memo answer out of range");
        running += e.state == RUNNING;
    }
    if (used != m.used)
        return fail("memo count differs from its entries");
    // The running entries are exactly those of the marked comparisons.
    size_t marked = 0;
    for (const CompareFrame *f = m.top; f; f = f->parent) {
        if (f->state != CompareFrame::MARKED)
            continue;
        ++marked;
        const Entry *e = entryOf(m, f->a, f->b, f->question);
        if (!e || e->state != RUNNING)
            return fail("memo lacks a running entry for a comparison under way");
    }
    if (marked != running)
        return fail("memo runs entries for no comparison under way");
    return 1;
}
