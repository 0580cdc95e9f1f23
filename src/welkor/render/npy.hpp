// Arrays as NPY bytes for the kinds that carry pixel or tensor data (Numpy, Image).
//
// The encoding is the array codec's (welkor.array_codec.np_to_binary, written in C++ there and
// falling back to numpy.save for what it does not cover). A kind's module imports that function
// under the name `np_to_binary`, so a script or a test can replace it; it is looked up at call time.
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace welkor::render {

// The NPY bytes of `value`: np_to_binary(value).getvalue(). The stream shares the bytes object
// that the codec made, so no second copy is taken.
inline py::object npy_bytes(const core::Globals& g, py::handle value) {
    py::object stream = core::invoke(g.get<"np_to_binary">(), value);
    return call<"getvalue">(stream);
}

}  // namespace welkor::render
