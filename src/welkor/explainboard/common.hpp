// What the board's topic headers share: the module's names and a few call helpers.
#pragma once

#include "welkor/core/binding/ml.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace welkor::explainboard {

using namespace pybind11::literals;

// np, Image, wkr, print, hasattr ...: looked up when a method runs, so tests and scripts can patch them.
inline core::Globals g;

inline py::object np() { return g.get<"np">(); }

// Colours are one tuple of three numbers.
inline py::tuple title_color() { return py::make_tuple(163 / 255.0, 162 / 255.0, 172 / 255.0); }

// hasattr(o, name), as the builtin answers it (a non-string name raises its TypeError).
inline bool has(py::handle o, py::handle name) { return core::truth(core::invoke(g.get<"hasattr">(), o, name)); }

inline py::object attr_of(py::handle o, py::handle name) {
    return core::steal_or_throw(PyObject_GetAttr(o.ptr(), name.ptr()));
}

inline bool is_instance(py::handle o, py::handle cls) {
    return core::truth(core::invoke(g.get<"isinstance">(), o, cls));
}

// scale_factor / prep_img.shape[axis] * factor: the display scale of result images.
inline py::object result_scale(py::handle self, py::handle prep_img, int axis, double factor) {
    return core::get<"scale_factor">(self) / core::get<"shape">(prep_img)[py::int_(axis)] * py::float_(factor);
}

// `code in algorithms`
inline bool selected(py::handle algorithms, const char* code) {
    int r = PySequence_Contains(algorithms.ptr(), py::str(code).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline py::object concat(py::handle a, py::handle b) { return core::steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }

// class_dict[key], or "Class <key>" when the lookup fails (any Exception: no dictionary, no such
// key, an index out of range).
inline py::object class_name_or_fallback(py::handle class_dict, py::handle key) {
    PyObject* v = PyObject_GetItem(class_dict.ptr(), key.ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return concat(py::str("Class "), py::str(key));
}

// A caller's target_class must be one of the model's `classes` classes; `error` is the type the
// run's explain package raises for one it has not.
inline void check_target(py::handle target_class, long long classes, PyObject* error) {
    core::ml::class_index(target_class, classes, "target_class", error);
}

inline void say(const char* line) { core::print(g, py::str(line)); }

// Per-layer maps go to the model object, which sends them at once.
inline void send_previews(py::handle self, py::handle maps, const char* key) {
    py::object wmodel = core::get<"wmodel">(self);
    call<"xai_previews">(wmodel, maps, py::str(key));
    call<"update">(wmodel);
}

inline void notify(py::handle self, const char* message) {
    core::call<"_set_notification_message">(self, py::str(message));
}

// A layer predicate: nodes of type "Conv" whose name holds `needle`; the name is read only for
// those.
template <core::Lit Needle>
bool conv_named(py::handle node) {
    if (!core::get<"op_type">(node).equal(py::str("Conv"))) return false;
    int r = PySequence_Contains(core::get<"name">(node).ptr(), core::interned<Needle>().ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace welkor::explainboard
