// welkor.utils: small helpers for scene objects and dashboards.
//   wait_until(predicate, timeout): polls a predicate until it holds or time runs out.
//   remap(picture): a channels-last picture of any numeric type, stretched to uint8 for display.
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"

#include <cmath>
#include <limits>

namespace {

// Module setup binds `g` and imports time and numpy under the names both helpers later look up
// through it, so that has to happen before either is called. `remap` leaves type conversion and
// allocation to NumPy, then makes two passes over the raw buffers, one for the range and one for
// the output. `wait_until` is a loop of Python calls: predicate, clock, sleep.
core::Globals g;

py::object remap(py::handle picture) {
    py::object np = g.get<"np">();
    py::object array = np.attr("asarray")(picture);
    long ndim = py::int_(array.attr("ndim"));
    // Comes before the uint8 shortcut, so a uint8 array of the wrong shape is refused too.
    if (ndim != 2 && ndim != 3) {
        std::string msg = "remap needs a picture of shape (height, width) or (height, width, channels), not " +
                          py::repr(array.attr("shape")).cast<std::string>();
        core::raise(PyExc_ValueError, msg.c_str());
    }
    // No copy is made here: given a uint8 ndarray, the caller gets the same array back and shares
    // its memory.
    if (py::object(array.attr("dtype")).equal(np.attr("dtype")("uint8"))) return array;
    // Stretch the finite values linearly onto 0..255; non-finite values show as 0.
    py::object values = np.attr("ascontiguousarray")(array, np.attr("float64"));
    // C order by default, like `values`, so one flat index reaches the same element in both
    // buffers.
    py::object out = np.attr("empty")(array.attr("shape"), np.attr("uint8"));
    py::buffer_info in = py::buffer(values).request();
    py::buffer_info res = py::buffer(out).request(true);
    const double* src = static_cast<const double*>(in.ptr);
    auto* dst = static_cast<unsigned char*>(res.ptr);
    const auto n = static_cast<std::size_t>(in.size);
    {
        // Only raw pointers are used until the block ends, and `values` and `out` keep their
        // memory alive; no Python call may go in here.
        py::gil_scoped_release nogil;
        // With no finite value at all, `hi` stays below `lo` and the scale becomes 0.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(src[i])) {
                lo = std::min(lo, src[i]);
                hi = std::max(hi, src[i]);
            }
        // Values 10, 20, 30 give 255 / 20 = 12.75, so 20 maps to 127.5 before rounding. Equal
        // bounds would divide by zero.
        const double scale = hi > lo ? 255.0 / (hi - lo) : 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double v = std::isfinite(src[i]) ? (src[i] - lo) * scale : 0.0;
            v = std::nearbyint(v);
            dst[i] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    return out;
}

}  // namespace

WELKOR_MODULE(utils, m) {
    m.doc() = "Small helpers: waiting for a condition, remapping pictures for display.";
    g.bind(m);
    core::import_as(m, "time", "time");
    core::import_as(m, "numpy", "np");

    core::def_function(
        m, "wait_until", {arg("predicate"), arg("timeout"), arg("period", 0.01)},
        [](const Args& a) -> py::object {
            // Looks at the predicate at least once, so a condition that already holds is seen
            // even with timeout 0. None waits without a limit.
            py::object time = g.get<"time">();
            py::handle predicate = a[0];
            bool bounded = !a[1].is_none();
            double limit = 0, period = PyFloat_AsDouble(a[2].ptr());
            // -1.0 is both a legal value and the error signal; only a pending exception tells them
            // apart.
            if (period == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (bounded) {
                limit = PyFloat_AsDouble(a[1].ptr());
                if (limit == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                // a NaN limit is never reached: refuse it instead of waiting forever
                if (std::isnan(limit)) core::raise(PyExc_ValueError, "timeout must not be NaN");
            }
            if (std::isnan(period)) core::raise(PyExc_ValueError, "period must not be NaN");
            // Set before the first predicate call, so time spent inside the predicate counts
            // against the timeout.
            double end = py::float_(core::invoke(get<"monotonic">(time))).cast<double>() + limit;
            for (;;) {
                // Tested before the clock, so a condition that comes true during the last pause
                // still returns True.
                if (core::truth(core::invoke(predicate))) return py::bool_(true);
                double now = py::float_(core::invoke(get<"monotonic">(time))).cast<double>();
                if (bounded && now >= end) return py::bool_(false);
                // With period 0.01 and 0.004 s left, it sleeps 0.004.
                double pause = bounded ? std::min(period, end - now) : period;
                // `time.sleep` raises on negative values, so a negative period becomes 0.
                core::invoke(get<"sleep">(time), py::float_(pause > 0 ? pause : 0.0));
            }
        },
        "Calls predicate() until it returns true (True) or `timeout` seconds have passed (False).\n"
        "The predicate is called at least once; `period` is the pause between calls.");

    core::def_function(
        m, "remap", {arg("picture")}, [](const Args& a) { return remap(a[0]); },
        "A channels-last picture (height, width[, channels]) as uint8 for display: the finite\n"
        "values are stretched linearly onto 0..255 (a constant picture gives 0). uint8 pictures\n"
        "are returned as they are.");
}
