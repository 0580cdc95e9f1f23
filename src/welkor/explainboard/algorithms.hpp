// The algorithm sets as tables: one row per algorithm (code, caption, printed line, place in the
// run's default list, function of the explain package, its call, how the result is shown). The
// rows run in table order, whatever the order of the caller's list; a new algorithm is a row.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "welkor/core/binding/scope.hpp"
#include "welkor/explainboard/common.hpp"

namespace welkor::explainboard {

enum class Shown {
    Block,            // the result as returned, in the block named by the code
    NormalizedBlock,  // the result scaled to 0..1 by the board's normalize
    PairBlock,        // the first of exactly two items (image, mask)
    Previews,         // per-layer maps on the model object, under the caption as key
};

// `Run` holds one call's values and shows per-layer maps: `run.previews(result, key)`.
template <class Run>
struct Row {
    const char* code;
    const char* caption;  // the block's caption, or the previews' key
    const char* line;     // printed before the call; nullptr prints nothing
    int default_slot;     // 1-based place in the run's default list; 0: chosen only by name
    const char* function;
    py::object (*call)(const Run&, py::handle fn);
    Shown shown;
};

// The codes of the rows with a default slot, in slot order (a new list at each call).
template <class Run, std::size_t N>
py::list default_codes(const Row<Run> (&rows)[N]) {
    std::vector<std::pair<int, const char*>> slots;
    for (const auto& row : rows)
        if (row.default_slot > 0) slots.emplace_back(row.default_slot, row.code);
    std::sort(slots.begin(), slots.end());
    py::list codes;
    for (auto& [slot, code] : slots) codes.append(py::str(code));
    return codes;
}

// `from package import f` of each row's function, at call time: a missing name fails before any
// row runs.
template <class Run, std::size_t N>
std::vector<py::object> bind_functions(const Row<Run> (&rows)[N], const char* package) {
    std::vector<py::object> fns;
    for (const auto& row : rows) fns.push_back(core::name_from(package, row.function));
    return fns;
}

// Runs each selected row: its line, its call, then its block or previews.
template <class Run, std::size_t N>
void run_rows(const Row<Run> (&rows)[N], const std::vector<py::object>& fns, py::handle algorithms, const Run& run) {
    for (std::size_t i = 0; i < N; ++i) {
        const Row<Run>& row = rows[i];
        if (!selected(algorithms, row.code)) continue;
        if (row.line) say(row.line);
        py::object result = row.call(run, fns[i]);
        if (row.shown == Shown::Previews) {
            run.previews(result, row.caption);
            continue;
        }
        py::object image = result;
        if (row.shown == Shown::NormalizedBlock) image = call<"normalize">(run.self, result);
        if (row.shown == Shown::PairBlock) image = core::unpack(result, 2)[0];  // image, mask = result
        call<"_build_block">(run.self, py::str(row.code), image, py::str(row.caption), run.new_scale);
    }
}

}  // namespace welkor::explainboard
