// The optional ML frameworks, imported when a function first needs them: importing a welkor
// module never loads torch or TensorFlow.
#pragma once

#include <algorithm>

#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/scope.hpp"

namespace welkor::core::ml {

// `import tensorflow`, with Keras 2 behaviour: TF_USE_LEGACY_KERAS=1 (unless the caller set it)
// before TensorFlow first loads, so tf.keras is tf-keras.
inline py::object tensorflow() {
    py::object modules = get<"modules">(py::module_::import("sys"));
    if (!PySequence_Contains(modules.ptr(), py::str("tensorflow").ptr())) {
        py::object environ = get<"environ">(py::module_::import("os"));
        call<"setdefault">(environ, py::str("TF_USE_LEGACY_KERAS"), py::str("1"));
    }
    return py::module_::import("tensorflow");
}

// tf.keras (tf-keras under the Keras 2 setting above).
inline py::object keras() { return get<"keras">(tensorflow()); }

inline py::object torch() { return py::module_::import("torch"); }

// Whether `fn` takes a `verbose` keyword, as inspect.signature reads it: a parameter of that name,
// or **kwargs. A callable whose signature cannot be read is taken not to. The answer is kept per
// function (a bound method's __func__) while the function lives: reading a signature costs more
// than a small predict. A function that takes no weak reference is read each time.
inline bool takes_verbose(py::handle fn) {
    static const py::handle inspect = py::module_::import("inspect").release();  // for the process
    static const py::handle known = call<"WeakKeyDictionary">(py::module_::import("weakref")).release();
    py::object key = get_or<"__func__">(fn, fn);
    bool keep = true;
    try {
        py::object hit = call<"get">(known, key);
        if (!hit.is_none()) return truth(hit);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        keep = false;
    }
    bool takes = false;
    try {
        py::object signature = call<"signature">(inspect, fn);
        py::object parameter = get<"Parameter">(inspect);
        py::object named = py::make_tuple(get<"POSITIONAL_OR_KEYWORD">(parameter), get<"KEYWORD_ONLY">(parameter));
        py::object var_keyword = get<"VAR_KEYWORD">(parameter);
        for (py::handle p : call<"values">(get<"parameters">(signature))) {
            py::object kind = get<"kind">(p);
            if (equal(kind, var_keyword) ||
                (equal(get<"name">(p), py::str("verbose")) && PySequence_Contains(named.ptr(), kind.ptr()) == 1)) {
                takes = true;
                break;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (keep && PyObject_SetItem(known.ptr(), key.ptr(), py::bool_(takes).ptr()) != 0) throw py::error_already_set();
    return takes;
}

// model.predict(x, verbose=verbose): Keras' progress bar as the caller chose (the package's own
// calls pass 0). A model whose predict does not take `verbose` (a stand-in with predict(x) only) is
// called with x alone.
inline py::object predict(py::handle model, py::handle x, py::handle verbose = py::int_(0)) {
    py::object fn = get<"predict">(model);
    if (!takes_verbose(fn)) return invoke(fn, x);
    return steal_or_throw(
        PyObject_Call(fn.ptr(), py::make_tuple(x).ptr(), py::dict(py::arg("verbose") = verbose).ptr()));
}

// Whether model outputs `x` are probabilities already: real numbers, none negative, every row (the
// slices along `axis`) summing to 1 within float tolerance (numpy's isclose at its default
// tolerances, |sum - 1| <= 1e-8 + 1e-5, the relative part widened to 4 ulp of 1 for coarse float
// types such as float16). A classifier that ends in a soft-max gives such rows; a second soft-max
// would flatten them towards uniform, so the boards rank them as they are and soft-max only the
// others. `np` is the caller's numpy. An `axis` that x lacks raises numpy's AxisError. A NaN
// fails every comparison, so it never counts as a probability.
inline bool are_probabilities(py::handle np, py::handle x, int axis = -1) {
    auto compare = [](py::handle l, py::handle r, int op) {
        return truth(steal_or_throw(PyObject_RichCompare(l.ptr(), r.ptr(), op)));
    };
    py::object a = invoke(get<"asarray">(np), x);
    py::object kind = get<"kind">(get<"dtype">(a));
    if (!kind.equal(py::str("f")) && !kind.equal(py::str("i")) && !kind.equal(py::str("u"))) return false;
    if (!truth(get<"size">(a)) || compare(call<"min">(a), py::int_(0), Py_LT)) return false;
    py::object off = call_kw<"sum">(a, {}, {{interned<"axis">(), py::int_(axis)}});
    off = steal_or_throw(PyNumber_Subtract(off.ptr(), py::int_(1).ptr()));
    off = steal_or_throw(PyNumber_Absolute(off.ptr()));
    double rtol = 1e-5;
    py::object dtype = get<"dtype">(a);
    if (kind.equal(py::str("f")) && py::int_(get<"itemsize">(dtype)).cast<long>() < 4)  // wider: 4 ulp < 1e-5
        rtol = std::max(rtol, 4 * py::float_(get<"eps">(call<"finfo">(np, dtype))).cast<double>());
    return compare(call<"max">(off), py::float_(1e-8 + rtol), Py_LE);
}

// Soft-max of `x` along `axis` (numpy), each row shifted by its maximum first, so large scores do
// not overflow to NaN.
inline py::object softmax(py::handle np, py::handle x, int axis = -1) {
    py::int_ ax(axis);
    py::bool_ keep(true);
    py::object a = invoke(get<"asarray">(np), x);
    py::object top = call_kw<"max">(np, {a}, {{interned<"axis">(), ax}, {interned<"keepdims">(), keep}});
    py::object e = call<"exp">(np, steal_or_throw(PyNumber_Subtract(a.ptr(), top.ptr())));
    py::object total = call_kw<"sum">(np, {e}, {{interned<"axis">(), ax}, {interned<"keepdims">(), keep}});
    return steal_or_throw(PyNumber_TrueDivide(e.ptr(), total.ptr()));
}

// Model outputs `x` as probabilities by the rule above: as they are when they are already (a numpy
// array), else soft-maxed along `axis`.
inline py::object as_probabilities(py::handle np, py::handle x, int axis = -1) {
    py::object a = invoke(get<"asarray">(np), x);
    return are_probabilities(np, a, axis) ? a : softmax(np, a, axis);
}

// `value` as a class index: an integer (operator.index), else TypeError naming `argument`.
inline py::object class_integer(py::handle value, const char* argument) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index) return py::reinterpret_steal<py::object>(index);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_TypeError, py::str("{} must be a class index (an integer), not {}")
                               .format(argument, get<"__name__">(py::type::handle_of(value))));
}

// The classes of a model by its outputs for a batch (N x classes, or any N x ... that a reshape to
// N rows makes so): the scores per sample; 0 for an empty batch.
inline long long classes_per_sample(py::handle outputs) {
    long long n = py::int_(get<"shape">(outputs)[py::int_(0)]), count = py::int_(outputs.attr("numel")());
    return n > 0 ? count / n : 0;
}

// `value` as the index of one of a model's `classes` classes: an integer from 0 to classes - 1.
// Another integer raises `error`, the type the calling package keeps for it (IndexError in torch's
// explainers, ValueError elsewhere), naming `argument`, the classes and the value.
inline py::object class_index(py::handle value, long long classes, const char* argument, PyObject* error) {
    py::object i = class_integer(value, argument);
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || n < 0 || n >= classes)
        raise(error, py::str("{} must be one of the model's classes, 0 .. {} (it has {} classes), not {}")
                         .format(argument, classes - 1, classes, i));
    return i;
}

}  // namespace welkor::core::ml
