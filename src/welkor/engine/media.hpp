// What the stand-in engine's dump says of content beyond its fields: a summary per kind (arrays
// by their NPY headers, a text's content and look, a table's and a form's settings), and each
// picture's NPY bytes in full (base64), so a script can read back exactly what it sent.
#pragma once

#include "welkor/core/scene/message.hpp"
#include "welkor/engine/base.hpp"

#include <cstring>
#include <map>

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

// ---------------------------------------------------------------------------------------------
// Content summaries: what the dump says about a content member beyond its fields. One function
// per member, listed in summary_makers(); a member without one gets None.

// Headers longer than this are not parsed (numpy writes a few hundred bytes).
constexpr std::size_t kMaxNpyHeader = 1 << 16;

// What an NPY byte string holds, read from its header: element type, shape, memory order.
// Anything that is not a well-formed NPY header is named as such, never trusted.
inline py::dict npy_summary(py::handle blob) {
    py::dict d;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(blob.ptr(), &data, &size) != 0) throw py::error_already_set();
    d["bytes"] = size;
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    std::size_t n = static_cast<std::size_t>(size), start = 0, length = 0;
    if (n >= 10 && std::memcmp(b, "\x93NUMPY", 6) == 0 && b[6] == 1) {
        start = 10;
        length = b[8] | (std::size_t(b[9]) << 8);
    } else if (n >= 12 && std::memcmp(b, "\x93NUMPY", 6) == 0 && (b[6] == 2 || b[6] == 3)) {
        start = 12;
        length = b[8] | (std::size_t(b[9]) << 8) | (std::size_t(b[10]) << 16) | (std::size_t(b[11]) << 24);
    } else {
        d["error"] = "not NPY data";
        return d;
    }
    if (length > n - start) {
        d["error"] = "truncated NPY header";
        return d;
    }
    if (length > kMaxNpyHeader) {
        d["error"] = "NPY header too long";
        return d;
    }
    try {
        py::object text = py::reinterpret_steal<py::object>(
            b[6] == 3 ? PyUnicode_DecodeUTF8(data + start, static_cast<Py_ssize_t>(length), "strict")
                      : PyUnicode_DecodeLatin1(data + start, static_cast<Py_ssize_t>(length), "strict"));
        if (!text) throw py::error_already_set();
        py::dict header = py::module_::import("ast").attr("literal_eval")(text);
        py::object descr = header["descr"];
        d["dtype"] = PyUnicode_Check(descr.ptr()) ? descr : py::object(py::repr(descr));
        py::list shape;
        for (py::handle extent : py::tuple(header["shape"]))
            shape.append(py::int_(py::reinterpret_borrow<py::object>(extent)));
        d["shape"] = shape;
        d["fortran_order"] = py::bool_(core::truth(header["fortran_order"]));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt)) throw;
        d["error"] = "bad NPY header";
    }
    return d;
}

// A member's NPY arrays (`np_array`) by count, size, element type and shape.
inline py::dict arrays_summary(py::handle member) {
    py::list arrays;
    Py_ssize_t total = 0;
    for (py::handle blob : get<"np_array">(member)) {
        py::dict a = npy_summary(blob);
        total += a["bytes"].cast<Py_ssize_t>();
        arrays.append(a);
    }
    return py::dict("count"_a = py::len(arrays), "bytes"_a = total, "arrays"_a = arrays);
}

// An array object's arrays and how the engine is to show them.
inline py::object numpy_summary(py::handle member) {
    py::dict d = arrays_summary(member);
    d["visualize"] = get<"visualize">(member);
    d["read_as_1d"] = get<"read_as_1d">(member);
    return d;
}

// A picture's arrays.
inline py::object image_summary(py::handle member) { return arrays_summary(member); }

// A table's reading options.
inline py::object table_summary(py::handle member) {
    bool has_header = core::truth(call<"HasField">(member, py::str("header")));
    py::list columns(get<"custom_column_int">(member));
    for (py::handle name : get<"custom_column_str">(member)) columns.append(name);
    py::object header = has_header ? get<"value">(get<"header">(member)) : py::object(py::none());
    return py::dict("header"_a = header, "names"_a = py::list(get<"custom_header">(member)), "columns"_a = columns,
                    "rows"_a = py::list(get<"custom_row">(member)));
}

// A form's query.
inline py::object form_summary(py::handle member) {
    return py::dict("type"_a = get<"type">(member), "has_subform_data"_a = get<"has_subform_data">(member));
}

using SummaryMaker = py::object (*)(py::handle member);

// The content members that have a summary, by member name.
inline const std::map<std::string, SummaryMaker>& summary_makers() {
    static const std::map<std::string, SummaryMaker> makers = {
        {"numpy", numpy_summary},
        {"table", table_summary},
        {"form", form_summary},
        {"image", image_summary},
        {"text", text_summary},
    };
    return makers;
}

inline py::object content_summary(const std::string& member_name, py::handle member) {
    auto it = summary_makers().find(member_name);
    return it == summary_makers().end() ? py::object(py::none()) : it->second(member);
}

}  // namespace welkor::engine
