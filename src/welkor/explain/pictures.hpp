// What the explanation packages (welkor.explain.torch, welkor.explain.keras) share: quiet runs
// of library calls that warn, and the turning of attributions into pictures (channels last,
// floats from 0 to 1: H x W x 3 or H x W).
#pragma once

#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/scope.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace welkor::explain {

// Runs `body` with warnings whose message starts with `message` silenced (the rest as before).
template <class F>
inline auto quietly(const char* message, F&& body) {
    py::object warnings = py::module_::import("warnings");
    return core::with(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("filterwarnings")("ignore", py::arg("message") = message);
        return body();
    });
}

inline py::object numpy() { return py::module_::import("numpy"); }

// The array stretched linearly onto 0..1 (float32); a flat array gives zeros.
inline py::object normalize(py::handle array) {
    py::object np = numpy();
    py::object a = np.attr("asarray")(array, np.attr("float32"));
    py::object lo = a.attr("min")(), hi = a.attr("max")();
    double span = py::float_(np.attr("subtract")(hi, lo));
    if (!(span > 0)) return np.attr("zeros_like")(a);
    return np.attr("divide")(np.attr("subtract")(a, lo), np.attr("float32")(span));
}

// H x W x C -> H x W: the absolute values summed over the channels, stretched onto 0..1.
inline py::object grayscale(py::handle hwc) {
    py::object np = numpy();
    return normalize(np.attr("abs")(np.attr("asarray")(hwc)).attr("sum")(py::arg("axis") = 2));
}

// H x W -> H x W x 3: a 0..1 map in the colours of the "jet" map (blue low, red high).
inline py::object heatmap(py::handle map01) {
    py::object np = numpy();
    py::object m = np.attr("asarray")(map01, np.attr("float32"));
    py::list channels;
    for (double centre : {3.0, 2.0, 1.0})
        channels.append(np.attr("clip")(
            np.attr("subtract")(1.5, np.attr("abs")(np.attr("subtract")(np.attr("multiply")(m, 4.0), centre))), 0.0,
            1.0));
    return np.attr("stack")(channels, py::arg("axis") = -1).attr("astype")(np.attr("float32"));
}

}  // namespace welkor::explain
