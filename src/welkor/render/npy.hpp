// Arrays and bytes as the kinds that carry them (Numpy, Image, Model) put them in the envelope,
// and arrays of numbers as the charts put them in repeated fields.
//
// Arrays become NPY bytes through the array codec (welkor.array_codec.np_to_binary, written in
// C++ there and falling back to numpy.save for what it does not cover). A kind's module imports
// that function under the name `np_to_binary`, so a script or a test can replace it; it is looked
// up at call time.
//
// A value is measured before the envelope copies it. One that alone passes the frame limit could
// never be sent: it is refused with the socket's ValueError, an array before it is even encoded
// (its elements alone pass the limit), so no copy of it is made. A large one whose copy the
// process cannot allocate raises MemoryError: the protobuf runtime does not survive a failed
// allocation, it writes through the null pointer.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/wire/alloc.hpp"
#include "welkor/core/wire/connection.hpp"
#include "welkor/core/wire/protowire.hpp"
#include "welkor/core/binding/prelude.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>

namespace welkor::render {

// What the runtime's copy may take beyond the value itself (its arena's block header).
inline constexpr std::size_t kCopySlack = std::size_t(64) << 10;

// Refuses a value of at least `size` bytes whose envelope would pass the frame limit.
inline void check_frame(std::size_t size) {
    const std::size_t least = core::wire::field_size(1, size);  // the value, its tag and its length
    if (least > core::net::kMaxFrame) core::raise_frame_limit(least, false);
}

// Refuses a value of `size` bytes bound for an envelope, before the envelope copies it.
inline void admit(std::size_t size) {
    check_frame(size);
    if (size >= core::kKeepFrom && !core::can_allocate(size + kCopySlack))
        core::raise(PyExc_MemoryError,
                    "not enough memory to copy a value of " + std::to_string(size) + " bytes into the envelope");
}

// Refuses items bound for repeated number fields of the envelope, `bytes_each` bytes an item on
// the wire at the least (4 for a float), `count` of them, before the message copies them: an
// array of them is measured like any other value. The copy grows as it is filled, so it may
// need twice what it ends up holding.
inline void admit_items(std::size_t count, std::size_t bytes_each) {
    std::size_t size;
    if (__builtin_mul_overflow(count, bytes_each, &size)) size = SIZE_MAX / 4;
    check_frame(size);
    if (size >= core::kKeepFrom && !core::can_allocate(2 * size + kCopySlack))
        core::raise(PyExc_MemoryError,
                    "not enough memory to copy " + std::to_string(count) + " items into the envelope");
}

// How many items `values` holds, as far as it says before it is read (0 for an iterator).
inline std::size_t item_count(py::handle values) {
    Py_ssize_t n = PyObject_LengthHint(values.ptr(), 0);
    if (n < 0) throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

// `value` as the envelope may take it: bytes are measured (admit), anything else is left to the
// message, which refuses what is no bytes.
inline py::object admitted(py::object value) {
    if (PyBytes_Check(value.ptr())) admit(static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr())));
    return value;
}

// The bytes of an array's elements, which its NPY encoding holds and more (the header); for any
// other value 0.
inline std::size_t element_bytes(py::handle value) {
    auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(value.ptr())) return 0;
    auto* fields = py::detail::array_proxy(value.ptr());
    const py::ssize_t itemsize = py::reinterpret_borrow<py::dtype>(py::handle(fields->descr)).itemsize();
    std::size_t n = itemsize < 0 ? 0 : static_cast<std::size_t>(itemsize);
    for (int i = 0; i < fields->nd; ++i) {
        const Py_ssize_t extent = fields->dimensions[i];
        if (extent == 0) return 0;
        if (extent < 0 || __builtin_mul_overflow(n, static_cast<std::size_t>(extent), &n)) n = PY_SSIZE_T_MAX;
    }
    return std::min(n, static_cast<std::size_t>(PY_SSIZE_T_MAX));
}

// The NPY bytes of `value` for the envelope: np_to_binary(value).getvalue(), admitted. The stream
// shares the bytes object that the codec made, so no second copy is taken.
inline py::object npy_bytes(const core::Globals& g, py::handle value) {
    check_frame(element_bytes(value));  // before the encoding copies the elements
    py::object stream = core::invoke(g.get<"np_to_binary">(), value);
    return admitted(call<"getvalue">(stream));
}

}  // namespace welkor::render
