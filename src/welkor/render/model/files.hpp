// Where a converted model is written. With a name, the file is exactly that name: the model is
// written beside it first and moved over it only once whole, so a failed conversion leaves no
// file and an earlier one at that name intact. Without a name, it goes to a temporary file that
// the model object owns.
#pragma once

#include "welkor/core/object.hpp"

namespace welkor::model_files {
namespace py = pybind11;

struct Target {
    py::object path;     // where the model ends up (absolute)
    py::object staging;  // where it is written first
    bool temporary = false;
};

inline Target target_for(py::handle name) {
    py::object os = py::module_::import("os"), tempfile = py::module_::import("tempfile");
    py::object ospath = os.attr("path");
    Target t;
    py::object made;
    if (name.is_none()) {
        made = tempfile.attr("mkstemp")(py::arg("suffix") = ".onnx", py::arg("prefix") = "welkor-model-");
    } else {
        t.path = ospath.attr("abspath")(os.attr("fspath")(name));
        made = tempfile.attr("mkstemp")(py::arg("suffix") = ".part",
                                        py::arg("prefix") = py::str(".{}.").format(ospath.attr("basename")(t.path)),
                                        py::arg("dir") = ospath.attr("dirname")(t.path));
    }
    os.attr("close")(made[py::int_(0)]);
    t.staging = made[py::int_(1)];
    if (name.is_none()) {
        t.path = t.staging;
        t.temporary = true;
    }
    return t;
}

// The staging file, written whole, takes its place.
inline void commit(const Target& t) {
    if (t.path.equal(t.staging)) return;
    // mkstemp makes the file private; a named model gets the mode any new file would get.
    py::object os = py::module_::import("os");
    py::object mask = os.attr("umask")(0);
    os.attr("umask")(mask);
    os.attr("chmod")(t.staging, py::int_(0666 & ~mask.cast<int>()));
    os.attr("replace")(t.staging, t.path);
}

// After a failure: no staging file stays behind. Errors here would hide the real one.
inline void discard(const Target& t) noexcept {
    try {
        py::module_::import("os").attr("remove")(t.staging);
    } catch (py::error_already_set&) {
    }
}

}  // namespace welkor::model_files
