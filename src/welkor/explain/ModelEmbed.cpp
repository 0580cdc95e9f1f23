// welkor.explain.ModelEmbed: a t-SNE view of feature vectors, drawn as a scatter coloured by
// ground-truth label, saved as "embedmap.png" or returned as an RGB picture.
//
// `TSNE` and `plt` are the module's names for scikit-learn's estimator and matplotlib.pyplot,
// imported when a method first needs them.
#include "welkor/core/binding/lazy.hpp"
#include "welkor/core/binding/prelude.hpp"

using namespace pybind11::literals;

namespace {

// The module body binds this before it defines the class; the lazy TSNE and plt, np and the final
// print are all reached through it.
core::Globals g;

// Indexes with the pair (slice(None), k), Python's array[:, k]: from an n x 2 embedding, k = 1
// gives the n second coordinates. k must be below the column count, so a figure needs n_components
// of at least 2; with 3, the third dimension is not drawn.
py::object column(py::handle array, long k) {
    return array[py::make_tuple(py::slice(py::none(), py::none(), py::none()), k)];
}

// The embedding is computed before pyplot is loaded and a figure opened, so a t-SNE that raises
// leaves no figure behind. mode is looked at last, once the plot is complete.
py::object figure(py::handle self, py::handle mode) {
    py::object labels = get<"gt_label">(self);
    py::object embedded = call<"embedmap_transform">(self);
    py::object plt = core::lazy<"plt">(g);
    py::object fig = core::invoke(get<"figure">(plt));
    // The new figure and its single subplot become pyplot's current ones, which is why the
    // plt.scatter, plt.legend and plt.savefig calls below act on them without being given fig or
    // ax.
    py::object ax = call<"add_subplot">(fig, py::int_(111));
    py::object x = column(embedded, 0), y = column(embedded, 1);
    // Without labels there is nothing to colour by: an empty list as c would not match the number
    // of points, and a legend would have no classes.
    if (py::len(labels) == 0) {
        get<"scatter">(plt)(x, y, "norm"_a = py::none());
    } else {
        py::object points = get<"scatter">(plt)(x, y, "c"_a = labels, "norm"_a = py::none());
        // legend_elements returns a pair, handles and labels, which the star spreads over legend's
        // first two arguments.
        py::tuple legend = call<"legend_elements">(points);
        get<"legend">(plt)(*legend, "title"_a = "Classes");
    }
    call<"set_xlabel">(ax, py::str("Dimension 1"));
    call<"set_ylabel">(ax, py::str("Dimension 2"));
    py::str white("white");
    py::object spines = get<"spines">(ax);
    call<"set_color">(spines[py::str("bottom")], white);
    call<"set_color">(spines[py::str("top")], white);
    call<"set_color">(get<"label">(get<"xaxis">(ax)), white);
    get<"tick_params">(ax)("axis"_a = "x", "colors"_a = white);
    call<"set_color">(spines[py::str("left")], white);
    call<"set_color">(spines[py::str("right")], white);
    call<"set_color">(get<"label">(get<"yaxis">(ax)), white);
    get<"tick_params">(ax)("axis"_a = "y", "colors"_a = white);

    if (mode.equal(py::int_(1))) {  // by value: 1.0 acts as 1
        core::invoke(get<"savefig">(plt), py::str("embedmap.png"));
        return {};
    }
    if (mode.equal(py::int_(2))) {
        // The canvas's RGBA pixels without alpha: height x width x 3, a copy of its own.
        py::object canvas = get<"canvas">(fig);
        // Rendering has to come first: the buffer read next holds the scatter only after the
        // canvas has been drawn.
        call<"draw">(canvas);
        py::object np = g.get<"np">();
        py::object rgba = core::invoke(get<"asarray">(np), call<"buffer_rgba">(canvas));
        // The ellipsis keeps height and width, the slice the first three channels: 480 x 640 x 4
        // becomes 480 x 640 x 3.
        py::object rgb = rgba[py::make_tuple(py::ellipsis(), py::slice(py::none(), py::int_(3), py::none()))];
        return get<"array">(np)(rgb, "dtype"_a = get<"uint8">(np));
    }
    // Any other mode, such as 3, is reported by a printed line, not an exception.
    core::print(g, py::str("Invalid mode"));
    return {};
}

}  // namespace

WELKOR_MODULE(ModelEmbed, m) {
    m.doc() = "ModelEmbed: t-SNE embedding of feature vectors and its scatter figure.";
    g.bind(m);
    core::def_lazy(m, g, {{"TSNE", "sklearn.manifold", "TSNE"}, {"plt", "matplotlib.pyplot", nullptr}});
    core::import_as(m, "numpy", "np");

    core::Class c(m, "ModelEmbed", py::make_tuple(),
                  "t-SNE view of model features.\n"
                  "\n"
                  "X: the input array, one row of features per sample (n_samples x n_features).\n"
                  "gt_label: the ground-truth labels (an array), one per row; empty for none.\n"
                  "n_components: the dimension of the embedded space (an integer).\n"
                  "mode (embedmap_fig): 1 saves the figure, 2 returns it as an output array (an integer).");
    // One shared empty list: objects made without labels all read it, none writes it.
    c.def("__init__", {arg("X"), arg("gt_label", py::list()), arg("n_components", 2)},
          [](py::handle self, const Args& a) -> py::object {
              // The arguments are stored unchecked and nothing is computed here; the methods read
              // the attributes at each call, so a later assignment to X or gt_label takes effect.
              set<"X">(self, a[0]);
              set<"gt_label">(self, a[1]);
              set<"n_components">(self, a[2]);
              return {};
          });
    c.def("embedmap_transform", {},
          [](py::handle self, const Args&) -> py::object {
              // Each call fits a new estimator and keeps no result. Only n_components is set, so
              // with scikit-learn's unseeded default two calls can give different layouts.
              py::object tsne = core::lazy<"TSNE">(g)("n_components"_a = get<"n_components">(self));
              return call<"fit_transform">(tsne, get<"X">(self));
          },
          "Transforms the input with t-SNE and returns the transformed output.");
    c.def("embedmap_fig", {arg("mode", 1)}, [](py::handle self, const Args& a) { return figure(self, a[0]); },
          "Transforms the input, then plots the output in two dimensions (mode 1, saved as\n"
          "embedmap.png) or returns the plot as an RGB array (mode 2).");
}
