// Paths a caller hands in (str, bytes or os.PathLike). One holding a NUL is refused with
// ValueError, as Python's own file functions refuse it: the system would read the name only up
// to the NUL, so "victim\0.onnx" would name the file "victim". Paths that only travel to the
// engine are refused too, before they are sent.
#pragma once

#include "welkor/core/binding/names.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace welkor::core {

// Whether `path`, a str or bytes, holds a NUL (false for other values).
inline bool has_null(py::handle path) {
    PyObject* p = path.ptr();
    if (PyUnicode_Check(p)) {
        Py_ssize_t at = PyUnicode_FindChar(p, 0, 0, PyUnicode_GET_LENGTH(p), 1);
        if (at == -2) throw py::error_already_set();
        return at >= 0;
    }
    if (PyBytes_Check(p)) return std::memchr(PyBytes_AS_STRING(p), 0, static_cast<std::size_t>(PyBytes_GET_SIZE(p)));
    return false;
}

// ValueError when the path given as `what` holds a NUL. Values that are no path (None, a file
// object, an array) pass: what else they may be is the caller's to check.
inline void refuse_null(py::handle path, const char* what) {
    py::handle given = path;
    py::object fs;
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr())) {
        if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(path.ptr())), "__fspath__")) return;
        fs = steal_or_throw(PyOS_FSPath(path.ptr()));
        given = fs;
    }
    if (!has_null(given)) return;
    raise(PyExc_ValueError, "embedded null byte in " + std::string(what) + ": " + py::repr(given).cast<std::string>());
}

// A path given as `what` as a str: os.fsdecode(os.fspath(path)), refused when it holds a NUL.
// `given`, when asked for, gets what os.fspath gave (str or bytes).
inline py::object fs_str(py::handle path, const char* what, py::object* given = nullptr) {
    py::object os = py::module_::import("os");
    py::object fspath = invoke(get<"fspath">(os), path);
    refuse_null(fspath, what);
    py::object text = invoke(get<"fsdecode">(os), fspath);
    if (given) *given = std::move(fspath);
    return text;
}

// os.path.abspath(path) of a path given as `what`, refused when it holds a NUL.
inline py::object abspath(const Globals& g, py::handle path, const char* what) {
    refuse_null(path, what);
    return abspath(g, path);
}

}  // namespace welkor::core
