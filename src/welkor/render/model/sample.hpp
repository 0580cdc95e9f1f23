// The input sample in the element type the model's graph declares for its input.
//
// The engine runs the graph on the sample it is sent, so the sample must be of the type the
// graph's input takes; a converted Keras model takes float32 however its pictures come (MNIST
// and CIFAR come as uint8). The sample is cast where every value stays what it was: a uint8
// picture becomes float32; 1.5 does not become an int64, nor 300 a uint8, and those are refused.
// A float going to a narrower float is rounded to that type's precision, as any computation in
// it would be; a finite value beyond its range is refused. Integers going to a float must be
// held exactly.
//
// What the graph declares is read from its outline (core/wire/onnx_outline.hpp): the first graph
// input that is not a weight. A graph that cannot be read, an input that is no tensor, or a type
// numpy has no dtype for (bfloat16, the 8- and 4-bit floats and integers) leaves the sample as
// it is given.
#pragma once

#include "welkor/core/binding/scope.hpp"
#include "welkor/core/wire/onnx_file.hpp"

#include <string>
#include <utility>
#include <vector>

namespace welkor::render::model {
namespace py = pybind11;
using core::call;
using core::get;

// ONNX TensorProto.DataType numbers.
inline constexpr long kOnnxString = 8;

// The numpy dtype of an ONNX element type; nullptr where numpy has none.
inline const char* numpy_type(long onnx_type) {
    switch (onnx_type) {
        case 1: return "float32";
        case 2: return "uint8";
        case 3: return "int8";
        case 4: return "uint16";
        case 5: return "int16";
        case 6: return "int32";
        case 7: return "int64";
        case 9: return "bool";
        case 10: return "float16";
        case 11: return "float64";
        case 12: return "uint32";
        case 13: return "uint64";
        case 14: return "complex64";
        case 15: return "complex128";
        default: return nullptr;
    }
}

// The model's input: its name and element type (0: not known).
struct Declared {
    std::string name;
    long type = 0;
};

// The graph's first input that is not a weight, as the outline lists it.
inline Declared declared_input(const core::onnx::Outline& outline) {
    if (!outline.error.empty() || outline.inputs.empty()) return {};
    const core::onnx::GraphValue& in = outline.inputs.front();
    return {in.name, static_cast<long>(in.elem_type)};
}

// What the model in a file (its path in the file system's bytes) declares; nothing when the
// file cannot be read. Runs without Python.
inline Declared declared_input_of_file(const std::string& path) {
    core::onnx::ModelFile file = core::onnx::open_model_file(path);
    if (file.fd.get() < 0) return {};
    return declared_input(core::onnx::read_outline(file));
}

// The object's record of it: None, or (input name, ONNX element type).
inline py::object declared_record(const Declared& in) {
    if (in.type == 0) return py::none();
    py::object name = core::steal_or_throw(
        PyUnicode_DecodeUTF8(in.name.data(), static_cast<Py_ssize_t>(in.name.size()), "replace"));
    return py::make_tuple(name, in.type);
}

// np.<F>(args...), numpy's function looked up on the module's `np`.
template <core::Lit F, class... A>
inline py::object np_call(py::handle np, const A&... args) {
    return core::invoke(get<F>(np), args...);
}

namespace detail {

[[noreturn]] inline void refuse(PyObject* type, const std::string& what, py::handle name, py::handle target,
                                const std::string& why) {
    std::string text = what + " cannot be sent as the model's input " + py::repr(name).cast<std::string>() +
                       ", which takes " + py::str(target).cast<std::string>() + ": " + why;
    core::raise(type, text);
}

// Where `bad` holds, the sample's values would change: a ValueError naming the first of them.
inline void refuse_changed(py::handle np, py::handle x, py::handle bad, const std::string& what, py::handle name,
                           py::handle target) {
    if (!core::truth(call<"any">(bad))) return;
    py::object k = call<"argmax">(call<"ravel">(bad));
    py::object at = np_call<"unravel_index">(np, k, get<"shape">(x));
    py::list index;
    for (py::handle i : at) index.append(core::plain_int(i));
    py::object value = call<"item">(core::item(call<"ravel">(x), k));
    std::string why = py::str(target).cast<std::string>() + " cannot hold " + py::repr(value).cast<std::string>() +
                      " (at " + py::repr(py::tuple(index)).cast<std::string>() + " of the " +
                      py::str(get<"dtype">(x)).cast<std::string>() + " sample)";
    refuse(PyExc_ValueError, what, name, target, why);
}

}  // namespace detail

// `x` (an ndarray) in the type `record` (declared_record) names, its values unchanged; raises
// TypeError (not numbers, or not text for a string input) or ValueError (a value the type
// cannot hold), naming `what`, the model's input and both types.
inline py::object as_declared(py::handle np, py::handle x, py::handle record, const std::string& what) {
    if (record.is_none()) return core::self_of(x);
    py::object name = core::item(record, 0);
    const long type = py::int_(core::item(record, 1));
    py::object dtype = get<"dtype">(x);
    const std::string kind = py::str(get<"kind">(dtype));
    if (type == kOnnxString) {
        if (kind == "U" || kind == "S") return core::self_of(x);
        detail::refuse(PyExc_TypeError, what, name, py::str("strings"),
                       "the sample holds " + py::str(dtype).cast<std::string>() + " values, not text");
    }
    const char* numpy_name = numpy_type(type);
    if (!numpy_name) return core::self_of(x);
    py::object target = np_call<"dtype">(np, py::str(numpy_name));
    if (core::equal(dtype, target)) return core::self_of(x);
    if (kind.size() != 1 || std::string("biufc").find(kind) == std::string::npos)
        detail::refuse(PyExc_TypeError, what, name, target,
                       "the sample holds " + py::str(dtype).cast<std::string>() + " values, not numbers");
    if (core::truth(np_call<"can_cast">(np, dtype, target, py::str("safe"))))
        return call<"astype">(x, target);

    // Casts that may change a value: each value is checked, numpy's warnings about what is refused kept quiet.
    return core::with(core::call_kw<"errstate">(np, {}, {{core::interned<"all">(), py::str("ignore")}}), [&] {
        const std::string to = py::str(get<"kind">(target));
        std::string from = kind;
        py::object v = core::self_of(x);
        std::vector<py::object> bad;
        if (from == "c" && to != "c") {  // only a real value goes to a real type
            bad.push_back(np_call<"not_equal">(np, get<"imag">(x), py::int_(0)));
            v = get<"real">(x);
            from = "f";
        }
        py::object y = call<"astype">(v, target);
        if (to == "b") {
            bad.push_back(np_call<"logical_and">(np, np_call<"not_equal">(np, v, py::int_(0)),
                                                 np_call<"not_equal">(np, v, py::int_(1))));
        } else if ((to == "i" || to == "u") && from == "f") {
            // Whole numbers within the bounds, which are powers of two and so exact as floats.
            py::object info = np_call<"iinfo">(np, target);
            py::float_ lo(get<"min">(info)), hi(core::add(get<"max">(info), py::int_(1)));
            bad.push_back(np_call<"logical_not">(
                np, np_call<"logical_and">(np, np_call<"greater_equal">(np, v, lo), np_call<"less">(np, v, hi))));
            bad.push_back(np_call<"not_equal">(np, np_call<"trunc">(np, v), v));
        } else if (to == "i" || to == "u") {  // integers within the bounds, compared with them as Python ints
            py::object info = np_call<"iinfo">(np, target);
            bad.push_back(np_call<"logical_or">(np, np_call<"less">(np, v, get<"min">(info)),
                                                np_call<"greater">(np, v, get<"max">(info))));
        } else if (from == "f" || from == "c") {  // a narrower float: rounded, but what is finite stays so
            bad.push_back(np_call<"logical_and">(np, np_call<"isfinite">(np, v),
                                                 np_call<"logical_not">(np, np_call<"isfinite">(np, y))));
        } else {  // integers to a float: held exactly (so read back the same, below the integer type's bound)
            py::float_ hi(core::add(get<"max">(np_call<"iinfo">(np, get<"dtype">(v))), py::int_(1)));
            bad.push_back(np_call<"logical_not">(
                np, np_call<"logical_and">(np, np_call<"isfinite">(np, y), np_call<"less">(np, y, hi))));
            bad.push_back(np_call<"not_equal">(np, call<"astype">(y, get<"dtype">(v)), v));
        }
        py::object any_bad = bad[0];
        for (std::size_t i = 1; i < bad.size(); ++i) any_bad = np_call<"logical_or">(np, any_bad, bad[i]);
        detail::refuse_changed(np, x, any_bad, what, name, target);
        return y;
    });
}

}  // namespace welkor::render::model
