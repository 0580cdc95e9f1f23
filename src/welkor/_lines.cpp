// welkor._lines: the line counter of the table object, for tests and benchmarks.
#include "welkor/core/wire/lines.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"

// Exposes the core line counter to Python: the wrapper settles the read size, then passes it on
// with the path as received.
WELKOR_MODULE(_lines, m) {
    m.doc() = "Line counting of text files, as Python's text-mode iteration counts lines.";
    m.def(
        "count_lines",
        [](py::object path, py::object chunk_size) {
            std::size_t chunk = welkor::core::kLineChunk;
            if (!chunk_size.is_none()) {
                auto n = chunk_size.cast<long long>();
                // Must come before the unsigned conversion below: -1 would turn into the largest
                // std::size_t, and 0 would pass through as an empty read size.
                if (n < 1) core::raise(PyExc_ValueError, "chunk_size must be a positive integer");
                chunk = std::size_t(n);
            }
            return welkor::core::count_lines(path, chunk);
        },
        py::arg("path"), py::kw_only(), py::arg("chunk_size") = py::none(),
        "The number of lines of the text file at `path`, as `sum(1 for _ in open(path))` counts\n"
        "them. `chunk_size` sets the read size in bytes (for tests).");
    // The same constant that applies when chunk_size is None.
    m.attr("CHUNK_SIZE") = welkor::core::kLineChunk;
}
