// test_slots.cpp: the object layer's slots and methods called directly.
//
// Two things Python cannot show on this interpreter: the operator branches
// for None as the left operand and a comparison partner that is no table
// (the interpreter never passes either), and running out of memory at every
// allocation of a public operation, its own or an interpreter object it
// makes, which must fail with MemoryError and leave no allocation live and
// every reference count as it was (the Allocation sweep, a CTest entry of
// its own: `ctest -R allocation`).
#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "wrapper.h"

#if !ZT_HOST_PY3
extern "C" void initztrel();
#endif

namespace {

class Slots : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        importZtrel();
    }
};
// The allocation sweep, a CTest entry of its own.
class Allocation : public Slots {};

// A table (or any object) built by a Python expression.
Ref make(const char *expr) {
    return pyEval(nullptr, expr);
}

std::vector<Item> itemsOf(PyObject *t) {
    return items(tableOf(t));
}

#if ZT_HOST_PY3
// 3 has no coercion and calls a slot with the table on either side: a left
// operand that is no table is declined, so None + t raises TypeError as
// 2.7's coercion made it; the right operand may be a table or None.
TEST_F(Slots, NoneAsTheLeftOperandIsDeclined) {
    Ref g = make("ztGraph([(1, 2), (3, 4)])");
    Ref five = I(5);
    const std::vector<Item> before = itemsOf(g.get());
    for (binaryfunc slot : {wrapperUnion, wrapperIntersect, wrapperDifference, wrapperCompose}) {
        for (PyObject *right : {g.get(), Py_None}) {
            Ref r(slot(Py_None, right));
            EXPECT_EQ(r.get(), Py_NotImplemented);
        }
        Ref r(slot(g.get(), five.get()));
        EXPECT_EQ(r.get(), Py_NotImplemented);
    }
    EXPECT_EQ(itemsOf(g.get()), before);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// The comparison slot: None orders below every table in either position,
// other partners get NotImplemented, == and != never raise for them.
TEST_F(Slots, RichComparisonPartners) {
    Ref t = make("ztSet([1])"), five = I(5);
    struct Case {
        PyObject *a, *b;
        int op;
        PyObject *expected;
    };
    const Case cases[] = {
        {t.get(), Py_None, Py_GT, Py_True},       {t.get(), Py_None, Py_LT, Py_False},
        {Py_None, t.get(), Py_LT, Py_True},       {t.get(), Py_None, Py_EQ, Py_False},
        {t.get(), Py_None, Py_NE, Py_True},       {t.get(), t.get(), Py_EQ, Py_True},
        {t.get(), five.get(), Py_LT, Py_NotImplemented},
        {t.get(), five.get(), Py_EQ, Py_NotImplemented},
    };
    for (const Case &c : cases) {
        Ref r(wrapperRichCompare(c.a, c.b, c.op));
        EXPECT_EQ(r.get(), c.expected) << c.op;
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
}
#else
TEST_F(Slots, NoneAsTheLeftOperand) {
    Ref g = make("ztGraph([(1, 2), (3, 4)])");
    Ref u(wrapperUnion(Py_None, g.get()));
    EXPECT_EQ(u.get(), Py_None);
    Ref uu(wrapperUnion(Py_None, Py_None));
    EXPECT_EQ(uu.get(), Py_None);

    // None & t is a new table with t's items, of t's kind, carrying its mark.
    tableOf(g.get())->dirty = 1;
    Ref i(wrapperIntersect(Py_None, g.get()));
    ASSERT_TRUE(i);
    EXPECT_NE(i.get(), g.get());
    EXPECT_EQ(Py_TYPE(i.get()), &ztGraphType);
    EXPECT_EQ(itemsOf(i.get()), itemsOf(g.get()));
    EXPECT_EQ(tableOf(i.get())->dirty, 1);
    Ref ii(wrapperIntersect(Py_None, Py_None));
    EXPECT_EQ(ii.get(), Py_None);

    EXPECT_EQ(wrapperDifference(Py_None, g.get()), nullptr);
    EXPECT_TRUE(raised(PyExc_TypeError, "cannot difference from Py_None"));
    EXPECT_EQ(wrapperCompose(Py_None, g.get()), nullptr);
    EXPECT_TRUE(raised(PyExc_TypeError, "cannot compose Py_None"));
    EXPECT_EQ(wrapperCompose(Py_None, Py_None), nullptr);
    EXPECT_TRUE(raised(PyExc_TypeError, "cannot compose Py_None"));
}
#endif

// Tables that hold themselves: comparing, hashing and printing them end in
// the interpreter's recursion error (RuntimeError; on 3 its subclass
// RecursionError, from the module's own count) instead of overflowing the C
// stack, and every level gives back its count: tables 200 deep still
// compare, hash and print after each failure.
TEST_F(Slots, SelfHoldingTablesEndInARecursionError) {
    pyEval("a = ztDict(); a[1] = a\n"
           "b = ztDict(); b[1] = b\n"
           "def nest(n):\n"
           "    t = ztSet()\n"
           "    for _ in range(n):\n"
           "        t = ztSet([t])\n"
           "    return t\n"
           "x, y = nest(200), nest(200)\n",
           nullptr);
    Ref a = pyGlobal("a"), b = pyGlobal("b"), x = pyGlobal("x"), y = pyGlobal("y");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int op : {Py_EQ, Py_NE, Py_LT}) {
            Ref r(PyObject_RichCompare(a.get(), b.get(), op));
            EXPECT_FALSE(r) << op;
            EXPECT_TRUE(raised(PyExc_RuntimeError)) << op;
        }
        EXPECT_EQ(PyObject_Hash(a.get()), -1);
        EXPECT_TRUE(raised(PyExc_RuntimeError));
        Ref shown(PyObject_Repr(a.get()));
        EXPECT_FALSE(shown);
        EXPECT_TRUE(raised(PyExc_RuntimeError));

        EXPECT_EQ(PyObject_RichCompareBool(x.get(), y.get(), Py_EQ), 1);
        const HostHash hx = PyObject_Hash(x.get());
        EXPECT_NE(hx, -1);
        EXPECT_EQ(PyObject_Hash(y.get()), hx);
        Ref shownX(PyObject_Repr(x.get()));
        EXPECT_TRUE(shownX);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    a = Ref();
    b = Ref();
    x = Ref();
    y = Ref();
    pyEval("del a[1], b[1]\ndel a, b, x, y, nest\n", nullptr);
}

TEST_F(Slots, ComparisonWithAPartnerThatIsNoTable) {
    // Every table orders above a partner that is no table, in either
    // position, so the order stays antisymmetric; no exception is raised.
    for (const char *expr : {"ztSet()", "ztSet([1])", "ztDict([(1, 2)])", "ztGraph([(1, 2)])"}) {
        Ref t = make(expr);
        Ref five = I(5);
        for (PyObject *other : {Py_None, five.get()}) {
            EXPECT_EQ(wrapperCompare(t.get(), other), 1) << expr;
            EXPECT_EQ(wrapperCompare(other, t.get()), -1) << expr;
            EXPECT_EQ(PyErr_Occurred(), nullptr);
        }
    }
}

TEST_F(Slots, ComparisonMemoRecordsNestedPairsUntilTheOutermostEnds) {
    Ref a = make("ztDict([(0, 1)])"), b = make("ztDict([(0, 2)])");
    Ref c = make("ztSet([1])"), d = make("ztSet([2])");
    Ref outerA = make("ztSet([3])"), outerB = make("ztSet([4])");
    Table *ta = tableOf(a.get()), *tb = tableOf(b.get());
    const long live = ztAllocLive();
    const Py_ssize_t refsA = refs(a.get()), refsB = refs(b.get());
    int answer = 7;
    auto enter = [&](CompareFrame *f, PyObject *x, PyObject *y) {
        return compareMemoEnter(f, x, tableOf(x), y, tableOf(y), &answer);
    };
    // The comparison of (x, y), inside which c and d are compared; `during`
    // runs before it ends.
    auto compared = [&](PyObject *x, PyObject *y, int result, std::function<void()> during,
                        bool ok) {
        CompareFrame f, inner;
        EXPECT_EQ(enter(&f, x, y), MEMO_COMPARE);
        enter(&inner, c.get(), d.get());
        compareMemoLeave(&inner, -1, true);
        if (during)
            during();
        compareMemoLeave(&f, result, ok);
    };
    // Entering (x, y) and leaving at once: MEMO_ANSWERED or MEMO_COMPARE.
    auto lookup = [&](PyObject *x, PyObject *y) {
        CompareFrame f;
        const int r = enter(&f, x, y);
        compareMemoLeave(&f, answer, true);
        return r;
    };

    CompareFrame outer;
    EXPECT_EQ(enter(&outer, outerA.get(), outerB.get()), MEMO_COMPARE);
    // Pairs that compare no tables, the outermost among them, are not
    // remembered, and allocate nothing.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(lookup(a.get(), b.get()), MEMO_COMPARE);
    EXPECT_EQ(ztAllocLive(), live);
    EXPECT_EQ(compareMemoEntries(), 0);
    {
        // A pair inside which tables are compared has a running entry,
        // and is not answered while it runs.
        CompareFrame f, inner;
        EXPECT_EQ(enter(&f, a.get(), b.get()), MEMO_COMPARE);
        EXPECT_EQ(compareMemoEntries(), 0);
        EXPECT_EQ(lookup(a.get(), b.get()), MEMO_COMPARE);
        EXPECT_EQ(compareMemoEntries(), 1);
        EXPECT_EQ(refs(a.get()), refsA + 1);
        EXPECT_EQ(compareMemoCheck(), 1);
        EXPECT_EQ(enter(&inner, c.get(), d.get()), MEMO_COMPARE);
        compareMemoLeave(&inner, 0, true);
        compareMemoLeave(&f, -1, true);
    }
    EXPECT_EQ(lookup(a.get(), b.get()), MEMO_ANSWERED);
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(lookup(b.get(), a.get()), MEMO_COMPARE);  // the pairs are ordered
    // A change of either table, before the answer is asked for or while it
    // is made, or a failed comparison, leaves the pair to be compared again.
    struct Case {
        const char *name;
        std::function<void()> since, during;
        bool ok, answered;
    };
    const std::vector<Case> cases = {
        {"undisturbed", nullptr, nullptr, true, true},
        {"a changed since", [&] { ta->changes++; }, nullptr, true, false},
        {"b changed since", [&] { tb->changes++; }, nullptr, true, false},
        {"changed while compared", nullptr, [&] { tb->changes++; }, true, false},
        {"failed", nullptr, nullptr, false, false},
    };
    for (const Case &k : cases) {
        ta->changes++;  // the answer kept so far is forgotten
        compared(a.get(), b.get(), 1, k.during, k.ok);
        if (k.since)
            k.since();
        EXPECT_EQ(lookup(a.get(), b.get()), k.answered ? MEMO_ANSWERED : MEMO_COMPARE) << k.name;
        if (k.answered) {
            EXPECT_EQ(answer, 1) << k.name;
        }
        EXPECT_EQ(compareMemoCheck(), 1) << k.name;
    }
    EXPECT_EQ(compareMemoEntries(), 1);  // (a, b) alone: (c, d) compared no tables
    // Many pairs grow the memo; without memory a pair goes unremembered.
    Ref many = make("[ztSet([i]) for i in range(100)]");
    const Py_ssize_t n = PyList_GET_SIZE(many.get());
    auto item = [&](Py_ssize_t i) { return PyList_GET_ITEM(many.get(), i); };
    for (Py_ssize_t i = 0; i + 1 < n; ++i)
        compared(item(i), item(i + 1), -1, nullptr, true);
    EXPECT_EQ(compareMemoEntries(), 1 + (n - 1));
    const char *why = nullptr;
    EXPECT_EQ(compareMemoCheck(&why), 1) << why;
    long remembered = 0;
    for (Py_ssize_t i = 1; i < n; ++i) {
        CompareFrame f, inner;
        EXPECT_EQ(enter(&f, item(i), item(i - 1)), MEMO_COMPARE);
        ztAllocFailAfter(1);
        enter(&inner, c.get(), d.get());
        ztAllocFailAfter(0);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        compareMemoLeave(&inner, 0, true);
        compareMemoLeave(&f, 1, true);
        remembered += lookup(item(i), item(i - 1)) == MEMO_ANSWERED;
    }
    EXPECT_GT(remembered, 0);
    EXPECT_LT(remembered, n - 1);
    EXPECT_EQ(compareMemoCheck(&why), 1) << why;
    // Leaving the outermost releases what the memo holds.
    compareMemoLeave(&outer, 0, true);
    EXPECT_EQ(compareMemoEntries(), 0);
    EXPECT_EQ(compareMemoCheck(), 1);
    EXPECT_EQ(refs(a.get()), refsA);
    EXPECT_EQ(refs(b.get()), refsB);
    many = Ref();
    EXPECT_EQ(ztAllocLive(), live);
}

TEST_F(Slots, TclosureFailsWhenItsScratchTableCannotBeMade) {
    Ref g = make("ztGraph([(1, 2), (2, 3)])");
    // Allocations of the general loop: the result wrapper, its groups (sized
    // for the graph, so the copy does not grow), then the scratch table's
    // groups.
    fastPaths().enabled = false;
    ztAllocFailAfter(3);
    EXPECT_EQ(wrapperTclosure(g.get(), nullptr), nullptr);
    EXPECT_TRUE(raised(PyExc_MemoryError));
    ztAllocFailAfter(0);
    fastPaths().enabled = true;
    Ref closure(wrapperTclosure(g.get(), nullptr));
    ASSERT_TRUE(closure);
    EXPECT_EQ(tableOf(closure.get())->entries, 3);
}

// ---- the allocation sweep -------------------------------------------------------
//
// Every public operation that allocates runs once per failure point: with the
// n-th of its own allocations failing (ztAlloc), then with the n-th of its
// calls that make an interpreter object failing (pythonFailAfter), then with
// the n-th of the engine's C++ allocations failing (newFailAfter), for n = 1,
// 2, ... until a run makes fewer than n.  A failure must raise MemoryError
// and leave ztAllocLive and every element's reference count as they were;
// an operation may instead absorb the failure (a shrink, the deferred-release
// list) and succeed with the result of an undisturbed run.  tableCheck holds
// for every table involved after every run.  An operation that allocates
// nothing is listed as such and must make no call that could fail.

// One operation.  `setup` (when given) builds fresh inputs before each run,
// outside the failure window; `run` returns a new reference or null.
struct Operation {
    Operation(const char *name, std::function<PyObject *()> run,
              std::function<void()> setup = nullptr, bool allocates = true)
        : name(name), run(std::move(run)), setup(std::move(setup)), allocates(allocates) {}
    const char *name;
    std::function<PyObject *()> run;
    std::function<void()> setup;
    bool allocates;
};

// Arms one kind of failure point and disarms it, returning what was left.
struct FailureKind {
    const char *name;
    long (*failAfter)(long);
};

// What a result is, independent of layout: a table's sorted items, the
// repr of anything else.
std::string describe(PyObject *o) {
    Ref shown;
    if (isTableObject(o)) {
        Ref items(wrapperItemsMethod(o, nullptr));
        if (!items || PyList_Sort(items.get()) != 0)
            return "<unlistable>";
        shown = Ref(PyObject_Repr(items.get()));
    } else {
        shown = Ref(PyObject_Repr(o));
    }
    if (!shown) {
        PyErr_Clear();
        return "<unprintable>";
    }
    return hostStrText(shown.get());
}

#if !ZT_HOST_PY3
// The print slot: 2.7 only.
PyObject *fromStatus(int status) {
    if (status != 0)
        return nullptr;
    Py_RETURN_NONE;
}
#endif

TEST_F(Allocation, EveryFailureIsCleanlyReported) {
    // Inputs large enough that building results grows tables, so later
    // allocations fail in the middle of a fill.  Objects above 256 are not
    // shared with the interpreter, so their counts are this test's alone.
    pyEval(
        "objs = [10 ** 6 + i * 7919 for i in range(40)]\n"
        "pairs = [(objs[i], objs[(i * 7) % 40]) for i in range(40)]\n"
        "def sole(x):\n"
        "    return int(str(x))  # an equal object that only its table will hold\n"
        "def grown(t, items):  # t, sized beyond its items so that deleting shrinks it\n"
        "    for x in items:\n"
        "        t.add(*x) if type(x) is tuple else t.add(x)\n"
        "    return t\n"
        "class Mapping(object):  # read through keys() and [key], as dict() reads it\n"
        "    def __init__(self, pairs):\n"
        "        self.d = dict(pairs)\n"
        "    def keys(self):\n"
        "        return list(self.d)\n"
        "    def __getitem__(self, key):\n"
        "        return self.d[key]\n",
        nullptr);
    Ref objs = pyGlobal("objs"), pairs = pyGlobal("pairs");
    auto obj = [&](Py_ssize_t i) { return PyList_GET_ITEM(objs.get(), i); };
    const Py_ssize_t count = PyList_GET_SIZE(objs.get());
    Ref s = make("ztSet(objs)"), d = make("ztDict(pairs)"),
        g = make("ztGraph(pairs + [(b, a) for a, b in pairs])");
    Ref half = make("ztSet(objs[::2])"), eq = make("ztGraph([(b, a) for a, b in pairs])");
    // Keys that only the interpreter compares (an int and an equal float).
    Ref mixed = make("ztGraph(pairs + [(float(a), b) for a, b in pairs])");
    Ref start = Ref::borrow(obj(0));
    Ref undumpArgs = make("(tuple(objs), tuple(reversed(objs)))");
    Ref undumpOne = make("((objs[0],), objs[1])");
    Ref objsTuple = make("tuple(objs)");
    Ref hubPairs = make("[(objs[0], b) for b in objs]");
    Ref record = make("ztDict([('a', objs[0]), ('b', objs[1])])");
    Ref dumper = make("('a', 'b')");
    Ref nullbag = make("ztDict()"), hundred = I(100);
    // An index holding the record, for dget and dtest.
    Ref filed = make("ztGraph()");
    Ref lookupArgs = Ref(PyTuple_Pack(2, record.get(), dumper.get()));
    {
        Ref args(PyTuple_Pack(5, record.get(), dumper.get(), filed.get(), obj(2), d.get()));
        Ref key(ztKeyPut(nullptr, args.get()));
        ASSERT_TRUE(key);
    }
    Ref pairArg = Ref::borrow(PyList_GET_ITEM(pairs.get(), 3));
    // Pairs given as lists, which the pair parser reads into tuples itself.
    Ref listPairs = make("[list(p) for p in pairs]");
    Ref listPairArg = Ref::borrow(PyList_GET_ITEM(listPairs.get(), 3));
    // Initializers that are no integer, list, tuple or table, read into a list first.
    Ref objsFrozen = make("frozenset(objs)"), pairsDict = make("dict(pairs)"),
        mapping = make("Mapping(pairs)");
    // Tables of tables of tables, equal and unequal, whose comparison
    // remembers the pairs of the middle level; and sets too large to mark
    // their matched cells in place.
    Ref nestA = make("ztDict([(a, ztDict([(0, ztSet([b]))])) for a, b in pairs])"),
        nestB = make("ztDict([(a, ztDict([(0, ztSet([b]))])) for a, b in pairs])"),
        nestC = make("ztDict([(a, ztDict([(0, ztSet([b + (a == objs[5])]))])) for a, b in pairs])");
    Ref wideA = make("ztSet(range(1000, 2000))"), wideB = make("ztSet(range(1000, 2000))");
    FILE *devnull = fopen("/dev/null", "w");
    ASSERT_NE(devnull, nullptr);

    // Inputs rebuilt before each run (a table an operation changes, the
    // arguments naming it), dropped after it.
    Ref fresh, keyPutArgs, iterable;
    auto dropRebuilt = [&] {
        fresh = Ref();
        keyPutArgs = Ref();
        iterable = Ref();
    };
    auto rebuild = [&](const char *expr) { return [&fresh, expr] { fresh = make(expr); }; };
    // An iterable that can be read once, made before each run.
    auto reiterate = [&](const char *expr) {
        return [&iterable, expr] { iterable = make(expr); };
    };
    // Runs `step` for each of the first n items; the changed table is the
    // result.  The step is taken as it is: wrapping it would allocate.
    auto each = [&](Py_ssize_t n, auto step) -> PyObject * {
        for (Py_ssize_t i = 0; i < n; ++i)
            if (step(i) != 0)
                return nullptr;
        return Ref::borrow(fresh.get()).release();
    };
    // A method's status: 0 when it returned an object (released here), else -1.
    auto call = [](PyObject *result) {
        Ref r(result);
        return r ? 0 : -1;
    };

    const std::vector<Operation> ops = {
        // constructors and module functions
        {"ztSet(list)", [&] { return wrapperFromInit(objs.get(), SET_FLAG); }},
        {"ztSet(tuple)", [&] { return wrapperFromInit(objsTuple.get(), SET_FLAG); }},
        {"ztSet(int)", [&] { return wrapperFromInit(hundred.get(), SET_FLAG); }},
        {"ztSet()", [&] { return wrapperFromInit(nullptr, SET_FLAG); }},
        {"ztDict(list)", [&] { return wrapperFromInit(pairs.get(), DICT_FLAG); }},
        {"ztDict(table)", [&] { return wrapperFromInit(d.get(), DICT_FLAG); }},
        {"ztGraph(list)", [&] { return wrapperFromInit(pairs.get(), GRAPH_FLAG); }},
        {"ztGraph(table)", [&] { return wrapperFromInit(g.get(), GRAPH_FLAG); }},
        {"ztGraph(list of lists)", [&] { return wrapperFromInit(listPairs.get(), GRAPH_FLAG); }},
        {"ztSet(frozenset)", [&] { return wrapperFromInit(objsFrozen.get(), SET_FLAG); }},
        {"ztSet(generator)", [&] { return wrapperFromInit(iterable.get(), SET_FLAG); },
         reiterate("(x for x in objs)")},
        {"ztSet(dict)", [&] { return wrapperFromInit(pairsDict.get(), SET_FLAG); }},
        {"ztDict(dict)", [&] { return wrapperFromInit(pairsDict.get(), DICT_FLAG); }},
        {"ztDict(mapping)", [&] { return wrapperFromInit(mapping.get(), DICT_FLAG); }},
        {"ztGraph(iterator)", [&] { return wrapperFromInit(iterable.get(), GRAPH_FLAG); },
         reiterate("iter(pairs)")},
        {"ztGraph(mapping)", [&] { return wrapperFromInit(mapping.get(), GRAPH_FLAG); }},
        {"ztUndump", [&] { return ztUndump(nullptr, undumpArgs.get()); }},
        {"ztUndump, one key", [&] { return ztUndump(nullptr, undumpOne.get()); }},
        {"ztKeyPut", [&] { return ztKeyPut(nullptr, keyPutArgs.get()); },
         [&] {
             // An index whose two groups are full, so filing the record grows it.
             fresh = make("grown(ztGraph(), [(i, i) for i in range(8)])");
             keyPutArgs = Ref(
                 PyTuple_Pack(5, record.get(), dumper.get(), fresh.get(), obj(3), nullbag.get()));
         }},
        // operators
        {"union", [&] { return wrapperUnion(s.get(), g.get()); }},
        {"intersection", [&] { return wrapperIntersect(g.get(), d.get()); }},
        {"intersection with None", [&] { return wrapperIntersect(d.get(), Py_None); }},
        {"difference", [&] { return wrapperDifference(s.get(), half.get()); }},
        {"composition", [&] { return wrapperCompose(g.get(), g.get()); }},
        {"transposition", [&] { return wrapperInvert(g.get()); }},
        // listing and reading
        {"items", [&] { return wrapperItemsMethod(g.get(), nullptr); }},
        {"items of a set", [&] { return wrapperItemsMethod(s.get(), nullptr); }},
        {"keys", [&] { return wrapperKeys(g.get(), nullptr); }},
        {"keys compared by the interpreter", [&] { return wrapperKeys(mixed.get(), nullptr); }},
        {"iter", [&] { return wrapperIter(g.get()); }},
        {"__reduce__", [&] { return wrapperReduce(g.get(), nullptr); }},
        {"values", [&] { return wrapperValues(d.get(), nullptr); }},
        {"neighbors", [&] { return wrapperNeighbors(g.get(), start.get()); }},
        {"repr", [&] { return wrapperRepr(g.get()); }},
#if !ZT_HOST_PY3
        {"print", [&] { return fromStatus(wrapperPrint(d.get(), devnull, 0)); }},
#endif
        {"dump", [&] { return wrapperDump(record.get(), dumper.get()); }},
        {"dget", [&] { return wrapperDget(filed.get(), lookupArgs.get()); }},
        {"dtest", [&] { return wrapperDtest(filed.get(), lookupArgs.get()); }},
        {"s[k]", [&] { return setSubscript(s.get(), start.get()); }},
        {"member", [&] { return wrapperMember(g.get(), pairArg.get()); }},
        {"member of a list pair", [&] { return wrapperMember(g.get(), listPairArg.get()); }},
        {"has_key", [&] { return wrapperHasKey(d.get(), start.get()); }},
        {"subset", [&] { return wrapperSubset(half.get(), s.get()); }},
        // relational methods
        {"ident", [&] { return wrapperIdent(s.get(), nullptr); }},
        {"tclosure", [&] { return wrapperTclosure(g.get(), nullptr); }},
        {"reachable", [&] { return wrapperReachable(g.get(), start.get()); }},
        {"remap", [&] { return wrapperRemap(d.get(), eq.get()); }},
        {"restrict", [&] { return wrapperRestrict(g.get(), half.get()); }},
        // changes: each run starts from a fresh table
        {"add to one key until it has a pair index",
         [&] {
             return each(PyList_GET_SIZE(hubPairs.get()), [&](Py_ssize_t i) {
                 return call(wrapperAdd(fresh.get(), PyList_GET_ITEM(hubPairs.get(), i)));
             });
         },
         rebuild("ztGraph()")},
        {"add until grown",
         [&] {
             return each(count, [&](Py_ssize_t i) {
                 return call(wrapperAdd(fresh.get(), PyList_GET_ITEM(pairs.get(), i)));
             });
         },
         rebuild("ztGraph()")},
        {"set add until grown",
         [&] {
             return each(count,
                         [&](Py_ssize_t i) { return call(wrapperAdd(fresh.get(), obj(i))); });
         },
         rebuild("ztSet()")},
        {"s[k] = 1 until grown",
         [&] {
             return each(count,
                         [&](Py_ssize_t i) { return setAssign(fresh.get(), obj(i), Py_True); });
         },
         rebuild("ztSet()")},
        {"d[k] = v until grown",
         [&] {
             return each(count, [&](Py_ssize_t i) {
                 return dictAssign(fresh.get(), obj(i), obj(count - 1 - i));
             });
         },
         rebuild("ztDict()")},
        {"d[k] = v replacing sole values",
         [&] {
             return each(count,
                         [&](Py_ssize_t i) { return dictAssign(fresh.get(), obj(i), obj(i)); });
         },
         rebuild("ztDict([(k, sole(k)) for k in objs])")},
        {"del d[k] until shrunk",
         [&] {
             return each(count - 2,
                         [&](Py_ssize_t i) { return dictAssign(fresh.get(), obj(i), nullptr); });
         },
         rebuild("grown(ztDict(200), [(k, sole(k)) for k in objs])")},
        {"del s[k] until shrunk",
         [&] {
             return each(count - 2,
                         [&](Py_ssize_t i) { return setAssign(fresh.get(), obj(i), nullptr); });
         },
         rebuild("grown(ztSet(200), objs)")},
        {"delete_arc until shrunk",
         [&] {
             return each(count - 2, [&](Py_ssize_t i) {
                 return call(wrapperDeleteArc(fresh.get(), PyList_GET_ITEM(pairs.get(), i)));
             });
         },
         rebuild("grown(ztGraph(200), [(a, sole(b)) for a, b in pairs])")},
        // operations that allocate nothing
        {"d[k]", [&] { return dictSubscript(d.get(), start.get()); }, nullptr, false},
        {"choose_key", [&] { return wrapperChooseKey(g.get(), nullptr); }, nullptr, false},
        {"Clean", [&] { return wrapperClean(d.get(), nullptr); }, nullptr, false},
        {"Soil", [&] { return wrapperSoil(fresh.get(), nullptr); }, rebuild("ztDict()"), false},
        {"Wash", [&] { return wrapperWash(fresh.get(), nullptr); }, rebuild("ztDict()"), false},
        {"len", [&] { return PyLong_FromSsize_t(wrapperLength(g.get())); }, nullptr, false},
        {"compare",
         [&] {
             int c = wrapperCompare(s.get(), half.get());
             return PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(c);
         },
         nullptr, false},
        {"compare equal tables of tables",
         [&] {
             int c = wrapperCompare(nestA.get(), nestB.get());
             return PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(c);
         }},
        {"== of tables of tables",
         [&] { return PyObject_RichCompare(nestA.get(), nestC.get(), Py_EQ); }},
        {"== of large sets",
         [&] { return PyObject_RichCompare(wideA.get(), wideB.get(), Py_EQ); }},
        {"compare unequal tables of tables",
         [&] {
             int c = wrapperCompare(nestA.get(), nestC.get());
             return PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(c);
         }},
        {"compare equal large sets",
         [&] {
             int c = wrapperCompare(wideA.get(), wideB.get());
             return PyErr_Occurred() ? nullptr : PyLong_FromSsize_t(c);
         }},
        {"hash",
         [&] {
             long h = wrapperHash(fresh.get());
             return h == -1 ? nullptr : PyLong_FromSsize_t(h);
         },
         rebuild("ztDict(pairs)"), false},
    };
    const FailureKind kinds[] = {{"own allocation", ztAllocFailAfter},
                                 {"interpreter call", pythonFailAfter},
                                 {"C++ allocation", newFailAfter}};
    constexpr int KINDS = sizeof kinds / sizeof kinds[0];
    // The tables every run must leave sound, besides those it makes.
    const std::vector<PyObject *> inputs = {s.get(),     d.get(),      g.get(),     half.get(),
                                            eq.get(),    record.get(), filed.get(), nullbag.get(),
                                            nestA.get(), nestB.get(),  nestC.get(), wideA.get(),
                                            wideB.get()};
    auto countsNow = [&] {
        std::vector<Py_ssize_t> now;
        for (Py_ssize_t i = 0; i < count; ++i)
            now.push_back(refs(obj(i)));
        return now;
    };
    auto tablesOk = [&](const std::string &where, PyObject *result) {
        std::vector<PyObject *> tables = inputs;
        if (fresh)
            tables.push_back(fresh.get());
        if (result && isTableObject(result))
            tables.push_back(result);
        for (PyObject *t : tables)
            EXPECT_TRUE(tableOk(tableOf(t))) << where;
    };

    long total[KINDS] = {}, absorbed = 0, silent = 0;
    for (const Operation &op : ops) {
        // The result of an undisturbed run, to compare absorbed failures with.
        if (op.setup)
            op.setup();
        std::string expected;
        {
            Ref result(op.run());
            ASSERT_TRUE(result) << op.name;
            expected = describe(result.get());
        }
        long failures[KINDS] = {}, absorbedHere = 0;
        for (int k = 0; k < KINDS; ++k) {
            bool done = false;
            for (long n = 1; !done; ++n) {
                ASSERT_LE(n, 1000) << op.name;
                const std::string where =
                    std::string(op.name) + ", " + kinds[k].name + " " + std::to_string(n);
                dropRebuilt();
                const long live = ztAllocLive();
                const std::vector<Py_ssize_t> before = countsNow();
                if (op.setup)
                    op.setup();
                kinds[k].failAfter(n);
                Ref result(op.run());
                const bool fired = kinds[k].failAfter(0) == 0;
                if (!fired) {
                    EXPECT_TRUE(result) << where;
                    done = true;
                } else if (result) {
                    ++absorbedHere;
                    EXPECT_EQ(describe(result.get()), expected) << where;
                } else {
                    ++failures[k];
                    EXPECT_TRUE(raised(PyExc_MemoryError)) << where;
                }
                EXPECT_EQ(PyErr_Occurred(), nullptr) << where;
                PyErr_Clear();
                tablesOk(where, result.get());
                // What the run made or changed goes: whether it failed, absorbed a
                // failure or ran undisturbed, it leaves nothing behind.
                result = Ref();
                dropRebuilt();
                EXPECT_EQ(ztAllocLive(), live) << where;
                EXPECT_EQ(countsNow(), before) << where;
                if (!op.allocates) {
                    EXPECT_FALSE(fired) << where << ": allocates after all";
                }
            }
            total[k] += failures[k];
        }
        absorbed += absorbedHere;
        if (op.allocates) {
            EXPECT_GT(failures[0] + failures[1] + failures[2] + absorbedHere, 0)
                << op.name << " allocates nothing";
        } else {
            ++silent;
        }
        printf("  %-32s fail: %3ld own, %3ld interpreter, %ld C++; %ld absorbed\n", op.name,
               failures[0], failures[1], failures[2], absorbedHere);
    }
    printf(
        "  %zu operations (%ld allocating nothing): %ld own, %ld interpreter and %ld C++ "
        "failure points raising MemoryError, %ld absorbed\n",
        ops.size(), silent, total[0], total[1], total[2], absorbed);
    dropRebuilt();
    fclose(devnull);
}

#if !ZT_HOST_PY3
// 2.7's module initialisation, run again with each of its allocations
// failing in turn (the method names it interns, the constant it adds): a
// failure raises MemoryError and holds no name, each name's count as it
// was; the run that completes holds every name, one reference each.  The
// lookup finds each method by its name either way.
TEST_F(Allocation, ModuleInitialisation) {
    Ref listed = make("sorted(ztSet().__methods__)");
    ASSERT_TRUE(listed);
    std::vector<Ref> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i)
        names.emplace_back(
            PyString_InternFromString(PyString_AS_STRING(PyList_GET_ITEM(listed.get(), i))));
    ASSERT_EQ(internedMethodNames(), names.size());
    Ref d = make("ztDict([(1, 2)])"), one = I(1);
    auto countsNow = [&] {
        std::vector<Py_ssize_t> now;
        for (const Ref &n : names)
            now.push_back(refs(n.get()));
        return now;
    };
    auto lookupsWork = [&](const std::string &where) {
        for (const Ref &n : names) {
            Ref m(PyObject_GetAttr(d.get(), n.get()));
            ASSERT_TRUE(m) << where << ": " << PyString_AS_STRING(n.get());
            EXPECT_EQ(PyCFunction_GET_SELF(m.get()), d.get()) << where;
            EXPECT_STREQ(reinterpret_cast<PyCFunctionObject *>(m.get())->m_ml->ml_name,
                         PyString_AS_STRING(n.get()))
                << where;
        }
        Ref hasKey(PyObject_GetAttrString(d.get(), "has_key"));
        ASSERT_TRUE(hasKey) << where;
        Ref found(PyObject_CallFunctionObjArgs(hasKey.get(), one.get(), nullptr));
        ASSERT_TRUE(found) << where;
        EXPECT_EQ(asLong(found.get()), 1) << where;
    };
    releaseMethodNames();
    EXPECT_EQ(internedMethodNames(), 0u);
    const std::vector<Py_ssize_t> bare = countsNow();
    lookupsWork("with no name held");
    long failures = 0;
    for (long n = 1;; ++n) {
        ASSERT_LE(n, 100);
        const std::string where = "initialisation, interpreter call " + std::to_string(n);
        pythonFailAfter(n);
        initztrel();
        const bool fired = pythonFailAfter(0) == 0;
        if (fired) {
            ++failures;
            EXPECT_TRUE(raised(PyExc_MemoryError)) << where;
            EXPECT_EQ(internedMethodNames(), 0u) << where;
            EXPECT_EQ(countsNow(), bare) << where;
            lookupsWork(where);
            continue;
        }
        EXPECT_EQ(PyErr_Occurred(), nullptr) << where;
        PyErr_Clear();
        EXPECT_EQ(internedMethodNames(), names.size()) << where;
        std::vector<Py_ssize_t> held = bare;
        for (Py_ssize_t &c : held)
            ++c;
        EXPECT_EQ(countsNow(), held) << where;
        lookupsWork(where);
        break;
    }
    // One failure per name, and the constant added after them.
    EXPECT_EQ(failures, static_cast<long>(names.size()) + 1);
}
#endif

}  // namespace
