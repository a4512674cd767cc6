// support.h: shared helpers of the engine tests.
//
// Every test runs in an EngineTest fixture, which checks that the test leaves
// no exception pending and no allocation of the engine live.  Tables are
// owned by TestTable and released with discardTable when it goes out of scope.
// EXPECT_TABLE_OK runs the invariant checker and prints its reason.
#ifndef ZTREL_TESTS_ENGINE_SUPPORT_H
#define ZTREL_TESTS_ENGINE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "table.h"

// ---- objects ----------------------------------------------------------------

// A new integer object; hash(n) is n for every int.
inline Ref I(long v) {
    return Ref(hostInt(v));
}
// Runs `code` in the __main__ namespace and returns the value of `expr` there.
Ref pyEval(const char *code, const char *expr);
// An object of __main__ by name (new reference).
Ref pyGlobal(const char *name);
// Registers the module linked into this program and imports its names into
// __main__, once.
void importZtrel();
inline Py_ssize_t refs(PyObject *o) {
    return Py_REFCNT(o);
}
// An object of the Python class Counted: it hashes to `hash`, equals the
// Counted objects of the same name, and counts the calls of its __hash__
// and __eq__ in countedHashes() and countedEqs().
Ref counted(long hash, const char *name);
long countedHashes();
long countedEqs();
long asLong(PyObject *o);

// ---- exceptions ---------------------------------------------------------------

// Consumes the pending exception: success when it is an instance of `type`
// whose str() is `msg` (any message when msg is null).
::testing::AssertionResult raised(PyObject *type, const char *msg = nullptr);
// Consumes a pending KeyError: success when its one argument is `key` itself.
::testing::AssertionResult raisedKeyError(PyObject *key);

// ---- tables ---------------------------------------------------------------------

// The three kinds, for tests run over each.
constexpr int32_t kFlags[] = {SET_FLAG, DICT_FLAG, GRAPH_FLAG};

class TestTable {
  public:
    TestTable(int32_t flag, int32_t expected);
    ~TestTable();
    TestTable(const TestTable &) = delete;
    TestTable &operator=(const TestTable &) = delete;
    Table *get() { return &t_; }
    Table *operator->() { return &t_; }
    Table &operator*() { return t_; }
    operator Table *() { return &t_; }

  private:
    Table t_{};
    bool live_ = false;
};

::testing::AssertionResult tableOk(const Table *t);
#define EXPECT_TABLE_OK(t) EXPECT_TRUE(tableOk(t))

// An item as integers: (key, value); a set's value is its key.
using Item = std::pair<long, long>;
// The items in walk order.
std::vector<Item> items(Table *t);
// The keys in walk order.
std::vector<long> keys(Table *t);
// The groups of chain `root`, from the ROOT group in link order.
std::vector<int32_t> chainOf(const Table *t, int32_t root);
// The keys of chain `root` in chain order.
std::vector<long> chainKeys(const Table *t, int32_t root);
// The free-group list from its head in `next` order.
std::vector<int32_t> freeList(const Table *t);
// Every field of the table and every word of its groups that means anything
// in the group's state; equal snapshots mean an unchanged table.
std::vector<intptr_t> snapshot(const Table *t);

// Puts key (and value) with force 1; expects success.
void put(Table *t, PyObject *key, PyObject *value = nullptr);
void put(Table *t, long key);
void put(Table *t, long key, long value);
// Puts every integer item; a set ignores the values.
void putAll(Table *t, const std::vector<Item> &pairs);
// 1 present, 0 absent (tableMatch with insert 0); expects no error.
int has(Table *t, PyObject *key, PyObject *value = nullptr);
int has(Table *t, long key);
int has(Table *t, long key, long value);

// ---- failing the allocations outside ztAlloc ---------------------------------------

// The interpreter entry points through which the module and the engine make
// objects (PyTuple_New, PyTuple_Pack, PyList_New, PyInt_FromLong,
// PyString_FromString, PyString_ConcatAndDel, PyObject_Repr; the list is in
// CMakeLists.txt): in this program the n-th call of any of them from now
// fails with MemoryError (failure_points.cpp); n <= 0 disarms.  Returns
// what was left of the previous countdown: 0 once it has fired (or when
// none was armed).
long pythonFailAfter(long n);
// The same for this program's operator new, which then throws bad_alloc
// (failure_points.cpp).
long newFailAfter(long n);

// ---- the fixture ------------------------------------------------------------------

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    long liveAtStart_ = 0;
};

#endif
