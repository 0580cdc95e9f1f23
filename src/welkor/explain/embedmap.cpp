// welkor.explain.embedmap: scikit-learn's t-SNE on a data set (one flattened image per row, say),
// every setting of the estimator an argument, with the elapsed time printed.
//
// `TSNE` is the module's name for scikit-learn's estimator, imported when the function first runs.
#include "welkor/core/binding/lazy.hpp"
#include "welkor/core/binding/prelude.hpp"

using namespace pybind11::literals;

namespace {

core::Globals g;

py::object embed(const Args& a) {
    py::object time = get<"time">(g.get<"time">());
    py::object start = core::invoke(time);
    // n_iter is the estimator's max_iter today; the argument keeps its name and default.
    py::object tsne = core::lazy<"TSNE">(g)(
        "n_components"_a = a[2], "perplexity"_a = a[3], "early_exaggeration"_a = a[4], "learning_rate"_a = a[5],
        "max_iter"_a = a[6], "n_iter_without_progress"_a = a[7], "min_grad_norm"_a = a[8], "metric"_a = a[9],
        "init"_a = a[10], "verbose"_a = a[11], "random_state"_a = a[12], "method"_a = a[13], "angle"_a = a[14],
        "n_jobs"_a = a[15]);
    py::object results = call<"fit_transform">(tsne, a[0]);
    py::object elapsed = core::invoke(time) - start;
    core::print(g, py::str("t-SNE done! Time elapsed: {} seconds").format(elapsed));
    return results;
}

}  // namespace

WELKOR_MODULE(embedmap, m) {
    m.doc() = "embedmap: t-SNE embedding of a data set.";
    g.bind(m);
    core::import_as(m, "time", "time");
    core::def_lazy(m, g, {{"TSNE", "sklearn.manifold", "TSNE"}});

    core::Class c(m, "embedmap", py::make_tuple(), "Implementation of scikit-learn's t-SNE.");
    // A plain function in the class's namespace: called through the class, no instance.
    c.type().attr("embedmap") = core::make_function(
        py::str(m.attr("__name__")), "embedmap.embedmap",
        {arg("dataset"), arg("dataset_channels", 3), arg("n_components", 2), arg("perplexity", 30),
         arg("early_exaggeration", 12.0), arg("learning_rate", 200.0), arg("n_iter", 1000),
         arg("n_iter_without_progress", 300), arg("min_grad_norm", 1e-07), arg("metric", "euclidean"),
         arg("init", "random"), arg("verbose", 0), arg("random_state", py::none()), arg("method", "barnes_hut"),
         arg("angle", 0.5), arg("n_jobs", py::none())},
        embed,
        "Embeds a data set with t-SNE and prints the time it took.\n"
        "\n"
        "Parameters:\n"
        "    dataset: array of shape (n_samples, n_features).\n"
        "    dataset_channels: number of channels of each image (default 3); not used.\n"
        "    n_components .. n_jobs: the settings of scikit-learn's TSNE, with these defaults\n"
        "        (n_iter is handed over as max_iter).\n"
        "\n"
        "Returns:\n"
        "    embedmap_results: array of shape (n_samples, n_components).");
}
