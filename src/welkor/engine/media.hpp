// What the stand-in engine shows of texts and pictures: a text's content and look, and each
// picture's NPY bytes in full (base64), so a script can read back exactly what it sent.
#pragma once

#include "welkor/core/message.hpp"
#include "welkor/engine/base.hpp"

namespace welkor::engine {

// Pictures larger than this are summarised without their bytes, to keep the dump readable.
constexpr Py_ssize_t kMaxDumpedPicture = Py_ssize_t(16) << 20;

// The NPY entries of an Image member, each as `shown(bytes)` makes it (None for one too big to dump).
template <class Shown>
py::list image_data(py::handle member, Shown&& shown) {
    py::list out;
    for (py::handle blob : get<"np_array">(member)) {
        if (PyBytes_Size(blob.ptr()) > kMaxDumpedPicture)
            out.append(py::none());
        else
            out.append(shown(blob));
    }
    return out;
}

// A Text member: what it shows (words, a number, or None when no send set it), then only what
// was sent of its colour, gradient and settings.
inline py::object text_summary(py::handle member) {
    py::dict d;
    py::object which = call<"WhichOneof">(member, py::str("text_types"));
    if (which.is_none())
        d["text"] = py::none();
    else if (py::str(which).cast<std::string>() == "num_text")
        d["text"] = short_float(py::float_(get<"num_text">(member)));
    else
        d["text"] = get<"str_text">(member);
    auto vec = [](py::handle v, bool w) {
        py::list c;
        for (const char* k : {"x", "y", "z", "w"})
            if (w || k[0] != 'w') c.append(short_float(py::float_(py::getattr(v, k))));
        return c;
    };
    if (pb::has<"color">(member)) d["color"] = vec(get<"color">(member), false);
    py::list stops;
    for (py::handle s : get<"gradient">(member)) stops.append(vec(s, true));
    if (py::len(stops)) d["gradient"] = stops;
    for (const char* k : {"font", "font_size", "prefix", "postfix", "precision", "chars_per_line", "billboard", "align",
                          "valign", "fixed"}) {
        if (!core::truth(call<"HasField">(member, py::str(k)))) continue;
        py::object value = get<"value">(py::getattr(member, k));
        d[k] = PyFloat_Check(value.ptr()) ? py::object(py::float_(short_float(py::float_(value)))) : value;
    }
    return d;
}

}  // namespace welkor::engine
