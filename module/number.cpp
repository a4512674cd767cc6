// number.cpp: the operators.  + and | are union, & intersection, - difference,
// * relational composition and ~ transposition; every other numeric slot is
// refused.  Each operator builds a new table and never changes its operands,
// so hashed tables may be operands and results start unhashed.
//
// On 2.7 the table types are plain static types: the interpreter coerces
// mixed operands through wrapperCoerce first, which admits tables of any
// kind and None, so the binary slots see two tables or a table and None,
// the table on the left.  3 has no coercion and calls a slot with a table
// on either side: the slots decline (NotImplemented) what 2.7's coercion
// declined, so every operator gives 2.7's result or message.
#include "wrapper.h"

namespace {

// The result's dirty mark starts at 1 when an operand is dirty.
void carryDirty(PyObject *result, PyObject *a, PyObject *b) {
    if (tableOf(a)->dirty || (b && tableOf(b)->dirty))
        tableOf(result)->dirty = 1;
}

int32_t half(int32_t n) {
    return n / 2;
}

// What the binary slots accept: tables of any kind and None.  wrapperCoerce
// admits nothing else, but a partner's own __coerce__ runs after it and may
// hand back any object in the table's place; such operands are declined as
// unsupported rather than read as tables.
bool admitted(PyObject *o) {
    return o == Py_None || isTableObject(o);
}
// True on 3 for operands 2.7's coercion would not have let through to a
// slot: a left operand that is no table, a right one neither table nor
// None.
bool uncoerced(PyObject *left, PyObject *right) {
#if ZT_HOST_PY3
    return !isTableObject(left) || !admitted(right);
#else
    (void)left;
    (void)right;
    return false;
#endif
}
bool declined(PyObject *left, PyObject *right) {
    return uncoerced(left, right) || !admitted(left) || !admitted(right);
}
PyObject *notImplemented() {
    Py_INCREF(Py_NotImplemented);
    return Py_NotImplemented;
}

PyObject *refuse() {
    PyErr_SetString(PyExc_TypeError, "op not valid for table of this type");
    return nullptr;
}
PyObject *refuseBinary(PyObject *left, PyObject *right) {
    if (uncoerced(left, right))
        return notImplemented();
    return refuse();
}
PyObject *refuseTernary(PyObject *left, PyObject *right, PyObject *modulus) {
    if (uncoerced(left, right) || (modulus != Py_None && uncoerced(left, modulus)))
        return notImplemented();
    return refuse();
}
PyObject *refuseUnary(PyObject *) {
    return refuse();
}

// Intersection (mode 1) or difference (mode 0): count first, then fill a
// result sized for the count.  The fill puts the items the count chose
// without probing them again.
PyObject *wrapperIntersectDiff(PyObject *walked, PyObject *probed, int mode, int32_t flag) {
    Ref holdW = Ref::borrow(walked), holdP = Ref::borrow(probed);
    Selection chosen;
    long n = tableSelect(&chosen, tableOf(walked), tableOf(probed), mode);
    if (n < 0)
        return nullptr;
    Ref result(newWrapper(static_cast<int32_t>(n / 2), flag));
    if (!result)
        return nullptr;
    carryDirty(result.get(), walked, probed);
    if (tableFillSelection(tableOf(result.get()), tableOf(walked), tableOf(probed), mode, &chosen) <
        0)
        return nullptr;
    return result.release();
}

}  // namespace

#if !ZT_HOST_PY3
int wrapperCoerce(PyObject **self, PyObject **other) {
    if (*other != Py_None && !isTableObject(*other))
        return 1;
    Py_INCREF(*self);
    Py_INCREF(*other);
    return 0;
}
#endif

PyObject *wrapperUnion(PyObject *left, PyObject *right) {
    if (declined(left, right))
        return notImplemented();
    if (left == Py_None || right == Py_None) {
        Py_INCREF(Py_None);
        return Py_None;
    }
    Ref holdL = Ref::borrow(left), holdR = Ref::borrow(right);
    Table *l = tableOf(left), *r = tableOf(right);
    int32_t flag = static_cast<int32_t>(chooseSize(l->flag, r->flag, 1));
    Ref result(newWrapper(half(l->entries > r->entries ? l->entries : r->entries), flag));
    if (!result)
        return nullptr;
    carryDirty(result.get(), left, right);
    if (tableAugment(tableOf(result.get()), l) != 0 || tableAugment(tableOf(result.get()), r) != 0)
        return nullptr;
    return result.release();
}

PyObject *wrapperIntersect(PyObject *left, PyObject *right) {
    if (declined(left, right))
        return notImplemented();
    if (left == Py_None)
        return wrapperUnion(right, right);
    if (right == Py_None)
        return wrapperUnion(left, left);
    int32_t lf = flagOf(left), rf = flagOf(right);
    if (lf != rf && (lf == SET_FLAG || rf == SET_FLAG)) {
        PyErr_SetString(PyExc_TypeError, "mixed intersection not allowed with ztSet");
        return nullptr;
    }
    int32_t flag = static_cast<int32_t>(chooseSize(lf, rf, -1));
    if (tableOf(left)->entries < tableOf(right)->entries)
        return wrapperIntersectDiff(left, right, 1, flag);
    return wrapperIntersectDiff(right, left, 1, flag);
}

PyObject *wrapperDifference(PyObject *left, PyObject *right) {
    if (declined(left, right))
        return notImplemented();
    if (left == Py_None) {
        PyErr_SetString(PyExc_TypeError, "cannot difference from Py_None");
        return nullptr;
    }
    if (right == Py_None)
        return newWrapper(0, flagOf(left));
    int32_t lf = flagOf(left), rf = flagOf(right);
    if (lf != rf && (lf == SET_FLAG || rf == SET_FLAG)) {
        PyErr_SetString(PyExc_TypeError, "mixed difference not allowed with ztSet");
        return nullptr;
    }
    return wrapperIntersectDiff(left, right, 0, lf);
}

PyObject *wrapperCompose(PyObject *left, PyObject *right) {
    if (declined(left, right))
        return notImplemented();
    if (left == Py_None || right == Py_None) {
        PyErr_SetString(PyExc_TypeError, "cannot compose Py_None");
        return nullptr;
    }
    Ref holdL = Ref::borrow(left), holdR = Ref::borrow(right);
    int32_t flag = static_cast<int32_t>(chooseSize(flagOf(left), flagOf(right), 1));
    Ref result(newWrapper(0, flag));
    if (!result)
        return nullptr;
    carryDirty(result.get(), left, right);
    // Into a graph, from relations of indexable cells: each put a placement.
    int fast = tableComposeByIds(tableOf(result.get()), tableOf(left), tableOf(right));
    if (fast != 0)
        return fast > 0 ? result.release() : nullptr;
    if (tableCompose(tableOf(result.get()), tableOf(left), tableOf(right), nullptr, 0) < 0)
        return nullptr;
    return result.release();
}

PyObject *wrapperInvert(PyObject *t) {
    if (flagOf(t) == SET_FLAG) {
        PyErr_SetString(PyExc_TypeError, "Cannot transpose set");
        return nullptr;
    }
    Ref hold = Ref::borrow(t);
    Ref result(newWrapper(half(tableOf(t)->entries), flagOf(t)));
    if (!result)
        return nullptr;
    carryDirty(result.get(), t, nullptr);
    // A graph of indexable cells: each put a placement.
    int fast = flagOf(t) == GRAPH_FLAG ? tableTransposeByPlacement(tableOf(result.get()), tableOf(t))
                                       : 0;
    if (fast != 0)
        return fast > 0 ? result.release() : nullptr;
    if (tableTranspose(tableOf(result.get()), tableOf(t)) != 0)
        return nullptr;
    return result.release();
}

PyNumberMethods wrapperNumberMethods = [] {
    PyNumberMethods m{};
    m.nb_add = wrapperUnion;
    m.nb_subtract = wrapperDifference;
    m.nb_multiply = wrapperCompose;
#if ZT_HOST_PY3
    m.nb_true_divide = refuseBinary;
    m.nb_bool = wrapperNonzero;
#else
    m.nb_divide = refuseBinary;
    m.nb_nonzero = wrapperNonzero;
    m.nb_coerce = wrapperCoerce;
    m.nb_long = refuseUnary;
    m.nb_oct = refuseUnary;
    m.nb_hex = refuseUnary;
#endif
    m.nb_remainder = refuseBinary;
    m.nb_divmod = refuseBinary;
    m.nb_power = refuseTernary;
    m.nb_negative = refuseUnary;
    m.nb_positive = refuseUnary;
    m.nb_absolute = refuseUnary;
    m.nb_invert = wrapperInvert;
    m.nb_lshift = refuseBinary;
    m.nb_rshift = refuseBinary;
    m.nb_and = wrapperIntersect;
    m.nb_xor = refuseBinary;
    m.nb_or = wrapperUnion;
    m.nb_int = refuseUnary;
    m.nb_float = refuseUnary;
    return m;
}();
