// Where a converted model is written. With a name, the file is exactly that name: the model is
// written to a fresh staging file beside it (core/wire/staging.hpp) and moved over it only once whole,
// so a failed conversion leaves no file and an earlier one at that name intact. (Where the folder
// refuses a staging file, the file at that name is rewritten in place, as a plain save would.)
// Without a name, it goes to a temporary file that the model object owns.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/wire/staging.hpp"

#include <cerrno>
#include <memory>

namespace welkor::render::model {
namespace py = pybind11;

struct Target {
    py::object path;     // where the model ends up (absolute)
    py::object staging;  // where it is written first
    bool temporary = false;
    std::shared_ptr<core::StagedFile> file;  // the staging file of a named target
};

// The absolute path a `name` (str, bytes or os.PathLike), the argument `what`, stands for. A
// name that can only be a directory, or that names one, is refused: the model would land inside
// it or nowhere; so is one holding a NUL.
inline py::object file_name(py::handle name, const char* what) {
    py::object os = py::module_::import("os");
    py::object ospath = os.attr("path");
    py::object given = core::fs_str(name, what);
    std::string text = py::repr(given);
    auto is_dir = [&] {
        for (const char* attr : {"sep", "altsep"}) {
            py::object sep = os.attr(attr);
            if (!sep.is_none() && core::truth(given.attr("endswith")(sep))) return true;
        }
        py::object last = ospath.attr("basename")(given);
        return last.equal(py::str(".")) || last.equal(py::str("..")) ||
               core::truth(ospath.attr("isdir")(given));
    };
    if (given.equal(py::str("")) || is_dir()) {
        py::str message(std::string(what) + " must name a file, not a directory");
        PyErr_SetObject(PyExc_IsADirectoryError, py::make_tuple(EISDIR, message, given).ptr());
        throw py::error_already_set();
    }
    py::object path = ospath.attr("abspath")(given);
    // The envelope carries the path as UTF-8 text.
    if (!PyUnicode_AsUTF8AndSize(path.ptr(), nullptr)) {
        PyErr_Clear();
        core::raise(PyExc_ValueError,
                    std::string(what) + " must be a path the engine can be sent (UTF-8), not " + text);
    }
    return path;
}

inline Target target_for(py::handle name, const char* what) {
    Target t;
    if (name.is_none()) {
        py::object os = py::module_::import("os"), tempfile = py::module_::import("tempfile");
        py::object made = tempfile.attr("mkstemp")(py::arg("suffix") = ".onnx", py::arg("prefix") = "welkor-model-");
        os.attr("close")(made[py::int_(0)]);
        t.path = t.staging = made[py::int_(1)];
        t.temporary = true;
        return t;
    }
    t.path = file_name(name, what);
    t.file = std::make_shared<core::StagedFile>(t.path);
    t.staging = t.file->path();
    return t;
}

// The staging file, written whole, takes its place.
inline void commit(const Target& t) {
    if (t.file) t.file->commit();
}

// After a failure: no staging file stays behind. Errors here would hide the real one.
inline void discard(Target& t) noexcept {
    if (t.file) {
        t.file.reset();  // removes the staging file
        return;
    }
    try {
        py::module_::import("os").attr("remove")(t.staging);
    } catch (py::error_already_set&) {
    }
}

}  // namespace welkor::render::model
