// test_slots.cpp: the object layer's slots and methods called directly.
//
// Two things Python cannot show on this interpreter: the operator branches
// for None as the left operand and a comparison partner that is no table
// (the interpreter never passes either), and running out of memory at every
// allocation of a constructor or operation, which must fail with MemoryError
// and leave no allocation live and every reference count as it was.
#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "wrapper.h"

extern "C" void initztrel();

namespace {

class Slots : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        static bool imported = false;
        if (!imported) {
            initztrel();  // registers the module linked into this program
            pyEval("from ztrel import *\n", nullptr);
            imported = true;
        }
    }
};

// A table (or any object) built by a Python expression.
Ref make(const char *expr) {
    return pyEval(nullptr, expr);
}

std::vector<Item> itemsOf(PyObject *t) {
    return items(tableOf(t));
}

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

TEST_F(Slots, TclosureFailsWhenItsScratchTableCannotBeMade) {
    Ref g = make("ztGraph([(1, 2), (2, 3)])");
    // Allocations: the result wrapper, its groups (sized for the graph, so
    // the copy does not grow), then the scratch table's groups.
    ztAllocFailAfter(3);
    EXPECT_EQ(wrapperTclosure(g.get(), nullptr), nullptr);
    EXPECT_TRUE(raised(PyExc_MemoryError));
    ztAllocFailAfter(0);
    Ref closure(wrapperTclosure(g.get(), nullptr));
    ASSERT_TRUE(closure);
    EXPECT_EQ(tableOf(closure.get())->entries, 3);
}

// One operation that makes a new object from prepared inputs.
struct Operation {
    const char *name;
    std::function<PyObject *()> run;
};

TEST_F(Slots, EveryAllocationFailureIsCleanlyReported) {
    // Inputs large enough that building results grows tables, so later
    // allocations fail in the middle of a fill.  Objects above 256 are not
    // shared with the interpreter, so their counts are this test's alone.
    pyEval(
        "objs = [10 ** 6 + i * 7919 for i in range(40)]\n"
        "pairs = [(objs[i], objs[(i * 7) % 40]) for i in range(40)]\n",
        nullptr);
    Ref objs = pyGlobal("objs"), pairs = pyGlobal("pairs");
    Ref s = make("ztSet(objs)"), d = make("ztDict(pairs)"),
        g = make("ztGraph(pairs + [(b, a) for a, b in pairs])");
    Ref half = make("ztSet(objs[::2])"), eq = make("ztGraph([(b, a) for a, b in pairs])");
    Ref start = Ref::borrow(PyList_GET_ITEM(objs.get(), 0));
    Ref undumpArgs = make("(tuple(objs), tuple(reversed(objs)))");
    Ref record = make("ztDict([('a', objs[0]), ('b', objs[1])])");
    // An index whose two groups are full, so filing the record grows it.
    Ref keyPutArgs = make(
        "(None, ('a', 'b'), (lambda g: [g.add(i, i) for i in range(8)] and g)(ztGraph()), 'id', "
        "ztDict())");
    PyTuple_SetItem(keyPutArgs.get(), 0, Ref::borrow(record.get()).release());

    const std::vector<Operation> ops = {
        {"ztSet(list)", [&] { return wrapperFromInit(objs.get(), SET_FLAG); }},
        {"ztDict(list)", [&] { return wrapperFromInit(pairs.get(), DICT_FLAG); }},
        {"ztGraph(table)", [&] { return wrapperFromInit(g.get(), GRAPH_FLAG); }},
        {"union", [&] { return wrapperUnion(s.get(), g.get()); }},
        {"intersection", [&] { return wrapperIntersect(g.get(), d.get()); }},
        {"difference", [&] { return wrapperDifference(s.get(), half.get()); }},
        {"composition", [&] { return wrapperCompose(g.get(), g.get()); }},
        {"transposition", [&] { return wrapperInvert(g.get()); }},
        {"keys", [&] { return wrapperKeys(g.get(), nullptr); }},
        {"ident", [&] { return wrapperIdent(s.get(), nullptr); }},
        {"tclosure", [&] { return wrapperTclosure(g.get(), nullptr); }},
        {"reachable", [&] { return wrapperReachable(g.get(), start.get()); }},
        {"remap", [&] { return wrapperRemap(d.get(), eq.get()); }},
        {"restrict", [&] { return wrapperRestrict(g.get(), half.get()); }},
        {"ztUndump", [&] { return ztUndump(nullptr, undumpArgs.get()); }},
        {"ztKeyPut", [&] { return ztKeyPut(nullptr, keyPutArgs.get()); }},
        {"add to one key until it has a pair index",
         [&]() -> PyObject * {
             Ref t(newWrapper(0, GRAPH_FLAG));
             if (!t)
                 return nullptr;
             for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objs.get()); ++i) {
                 Ref pair(PyTuple_Pack(2, PyList_GET_ITEM(objs.get(), 0),
                                       PyList_GET_ITEM(objs.get(), i)));
                 Ref r(pair ? wrapperAdd(t.get(), pair.get()) : nullptr);
                 if (!r)
                     return nullptr;
             }
             EXPECT_TABLE_OK(tableOf(t.get()));
             return t.release();
         }},
        {"add until grown",
         [&]() -> PyObject * {
             Ref t(newWrapper(0, GRAPH_FLAG));
             if (!t)
                 return nullptr;
             for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
                 Ref r(wrapperAdd(t.get(), PyList_GET_ITEM(pairs.get(), i)));
                 if (!r)
                     return nullptr;
             }
             return t.release();
         }},
    };

    auto countsNow = [&] {
        std::vector<Py_ssize_t> now;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objs.get()); ++i)
            now.push_back(refs(PyList_GET_ITEM(objs.get(), i)));
        return now;
    };

    for (const Operation &op : ops) {
        // ztKeyPut files into its index when it succeeds; a failure changes
        // no count at all.
        const long live = ztAllocLive();
        const std::vector<Py_ssize_t> before = countsNow();
        int failures = 0;
        bool succeeded = false;
        for (long n = 1; n <= 200 && !succeeded; ++n) {
            ztAllocFailAfter(n);
            Ref result(op.run());
            ztAllocFailAfter(0);
            if (result) {
                succeeded = true;
            } else {
                ++failures;
                EXPECT_TRUE(raised(PyExc_MemoryError)) << op.name << ", allocation " << n;
            }
            result = Ref();
            EXPECT_EQ(ztAllocLive(), live) << op.name << ", allocation " << n;
            if (!succeeded) {
                EXPECT_EQ(countsNow(), before) << op.name << ", allocation " << n;
            }
        }
        EXPECT_TRUE(succeeded) << op.name;
        EXPECT_GT(failures, 0) << op.name << " allocates nothing of its own";
        EXPECT_TABLE_OK(tableOf(g.get()));
    }
}

}  // namespace
