// welkor.node_tap: rewrites an ONNX model file so that the outputs of its intermediate nodes are
// graph outputs, which inference runtimes then deliver.
//
// The graph is read and extended in serialized form (node_tap/wire.hpp): the added outputs are
// appended as a graph fragment that the parsers merge, so no Python object is made per node.
// Files that use external data or another format than ".onnx" go through onnx.load / onnx.save.
// The result goes to a fresh file beside its target and is renamed into place (core/wire/staging.hpp).
//
// Each added output is declared with the element type that shape inference finds for it; FLOAT
// only where it finds none and the node type produces floats. Declaring FLOAT up front would
// give a float64 graph FLOAT outputs, a file that runtimes refuse.
#include "welkor/core/binding/lazy.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/wire/protowire.hpp"
#include "welkor/core/binding/scope.hpp"
#include "welkor/core/wire/staging.hpp"
#include "welkor/core/binding/prelude.hpp"
#include "welkor/node_tap/wire.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace tap = welkor::node_tap;

namespace {

core::Globals g;

constexpr int kFloat = 1;  // TensorProto.FLOAT
constexpr std::string_view kAddedDoc = "Added to expose Intermediate Node data";
constexpr std::string_view kShapeComplaints[] = {
    "Field 'shape' of type is required but missing.",
    "Field 'shape' of 'type' is required but missing.",  // the checker's wording since onnx 1.15
};

// Node types whose outputs are declared FLOAT when inference finds no type (ASCII order).
constexpr std::array<std::string_view, 61> kFloatOps = {
    "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "AveragePool", "BatchNormalization", "Ceil", "Celu", "Conv",
    "ConvTranspose", "Cos", "Cosh", "Det", "Elu", "Exp", "Floor", "GRU", "GlobalAveragePool", "GlobalLpPool",
    "GlobalMaxPool", "HardSigmoid", "Hardmax", "InstanceNormalization", "Inverse", "LRN", "LSTM", "LeakyRelu", "Log",
    "LogSoftmax", "LpNormalization", "LpPool", "MaxRoiPool", "MaxUnpool", "Mean", "MeanSquaredDistance",
    "MeanVarianceNormalization", "NegativeLogLikelihoodLoss", "RNN", "RandomNormal", "RandomNormalLike",
    "RandomUniform", "RandomUniformLike", "Reciprocal", "Relu", "RoiAlign", "Round", "Selu", "Sigmoid", "Sin", "Sinh",
    "Softmax", "SoftmaxCrossEntropyLoss", "Softplus", "Softsign", "Sqrt", "Sum", "Tan", "Tanh", "ThresholdedRelu"};
static_assert(std::is_sorted(kFloatOps.begin(), kFloatOps.end()));

bool float_op(std::string_view op) { return std::binary_search(kFloatOps.begin(), kFloatOps.end(), op); }

std::string_view view(const py::bytes& b) {
    char* data;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &n) != 0) throw py::error_already_set();
    return {data, static_cast<std::size_t>(n)};
}

py::object import_onnx() {
    py::object onnx = core::lazy<"onnx">(g);
    py::module_::import("onnx.shape_inference");
    py::module_::import("onnx.checker");
    return onnx;
}

// The model as a ModelProto, its serialization and its walk. `generic`: it came through
// onnx.load (and goes out through onnx.save).
struct Loaded {
    py::object model;
    py::bytes data;
    py::bytes read;  // what `walk` points into
    tap::Model walk;
    bool generic = false;
};

// use(file), then file.close(), also when use raises.
template <class Use>
py::object call_closing(py::handle file, Use&& use) {
    py::object result;
    try {
        result = use(file);
    } catch (...) {
        core::call<"close">(file);
        throw;
    }
    core::call<"close">(file);
    return result;
}

// model_path as the os module reads a path: a str, bytes or os.PathLike, decoded as
// os.fsdecode does (a name that is not UTF-8 keeps its bytes as surrogates). Anything else, a
// file descriptor included, and a path holding a NUL are refused before any work.
struct ModelPath {
    py::object path;  // str
    bool bytes;       // given as bytes (or a PathLike giving bytes): the new path goes back as bytes
};

ModelPath model_path_of(py::handle model_path) {
    PyObject* p = model_path.ptr();
    if (!PyUnicode_Check(p) && !PyBytes_Check(p) && !PyObject_HasAttrString(p, "__fspath__")) {
        std::string msg = std::string("model_path must be a path (str, bytes or os.PathLike), not ") +
                          Py_TYPE(p)->tp_name;
        core::raise(PyExc_TypeError, msg);
    }
    py::object given;
    py::object text = core::fs_str(model_path, "model_path", &given);
    return {text, PyBytes_Check(given.ptr()) != 0};
}

// The file's bytes when the path names a ".onnx" file, else None.
py::object fast_bytes(py::handle path) {
    if (!core::truth(core::call<"endswith">(path, py::str(".onnx")))) return py::none();
    py::object file = core::invoke(g.get<"open">(), path, py::str("rb"));
    return call_closing(file, [](py::handle f) { return core::call<"read">(f); });
}

Loaded load(py::handle onnx, py::handle model_path) {
    Loaded l;
    py::object data = fast_bytes(model_path);
    if (!data.is_none()) {
        try {
            l.model = core::invoke(core::get<"FromString">(core::get<"ModelProto">(onnx)), data);
            l.data = py::reinterpret_borrow<py::bytes>(data);
        } catch (py::error_already_set&) {
            l.model = py::object();  // onnx.load below reports it in its own words
        }
        l.read = l.data;
        if (l.model && tap::read_model(view(l.read), l.walk) && !l.walk.external) return l;
    }
    l = Loaded();
    l.generic = true;
    l.model = core::invoke(core::get<"load">(onnx), model_path);
    l.data = core::call<"SerializeToString">(l.model);
    l.read = l.data;
    if (!tap::read_model(view(l.read), l.walk)) core::raise(PyExc_ValueError, "cannot read the model's graph");
    return l;
}

// A walk over a model's serialization; the walk's names point into `data`, kept with it.
struct Walked {
    py::bytes data;
    tap::Model walk;
};

Walked walk(py::handle model) {
    Walked w{core::call<"SerializeToString">(model), {}};
    if (!tap::read_model(view(w.data), w.walk))
        core::raise(PyExc_ValueError, "cannot read the inferred model's graph");
    return w;
}

// Where the rewritten model goes: beside the input, "_exposed_nodes." before the file name's
// extension (str methods, so a name that is not UTF-8 keeps its bytes). A file name without a
// dot raises IndexError.
py::object exposed_path(py::handle path) {
    py::object os = py::module_::import("os");
    auto last = [&](py::handle s) { return py::int_(core::call<"rfind">(path, s)).cast<Py_ssize_t>(); };
    Py_ssize_t name_at = last(core::get<"sep">(os)) + 1;
    py::object altsep = core::get<"altsep">(os);
    if (!altsep.is_none()) name_at = std::max(name_at, last(altsep) + 1);
    Py_ssize_t dot = last(py::str("."));
    if (dot < name_at) {
        std::string msg = "the model file name has no extension: " + py::repr(path).cast<std::string>();
        core::raise(PyExc_IndexError, msg.c_str());
    }
    py::object head = core::steal_or_throw(PyUnicode_Substring(path.ptr(), 0, dot));
    py::object tail = core::steal_or_throw(PyUnicode_Substring(path.ptr(), dot + 1, PY_SSIZE_T_MAX));
    return core::add(core::add(head, py::str("_exposed_nodes.")), tail);
}

// Writes the model beside `path` and moves it there once whole: a failed write leaves the
// file at `path` as it was, and nothing planted at that name is followed. Where the folder
// refuses the staging file, the file at `path` is rewritten in place, as onnx.save would.
void save(py::handle onnx, const Loaded& l, py::handle model, py::handle data, py::handle path) {
    core::StagedFile file(path);
    if (l.generic) {
        // A file object named after the target: onnx.save takes the format from its extension
        // and writes external data beside it, as it does given the path.
        py::object io = py::module_::import("io");
        py::object raw = io.attr("FileIO")(file.fd(), "wb", py::arg("closefd") = false);
        core::set<"name">(raw, path);
        py::object out = io.attr("BufferedWriter")(raw);
        call_closing(out, [&](py::handle f) { return core::invoke(core::get<"save">(onnx), model, f); });
    } else {
        std::string_view bytes = view(py::reinterpret_borrow<py::bytes>(data));
        file.write(bytes.data(), bytes.size());
    }
    file.commit();
}

py::object node_tap(const Args& a) {
    py::handle model_path = a[0];
    ModelPath where = model_path_of(model_path);
    bool overwrite = core::truth(a[1]), run_checker = core::truth(a[2]), verbose = core::truth(a[3]);
    bool conv_names = core::truth(a[4]);
    py::object onnx = import_onnx();
    py::object infer = core::get<"infer_shapes">(core::get<"shape_inference">(onnx));

    Loaded l = load(onnx, where.path);
    std::unordered_set<std::string_view> initial;
    for (const auto& o : l.walk.outputs) initial.insert(o.name);

    struct Exposed {
        std::string_view name;
        bool float_op;
    };
    std::vector<Exposed> exposed;
    std::vector<std::size_t> convs;
    for (std::size_t i = 0; i < l.walk.nodes.size(); ++i) {
        const tap::Node& n = l.walk.nodes[i];
        if (n.op_type == "Conv") convs.push_back(i);
        for (std::string_view out : n.outputs)
            // an empty name is an omitted optional output: there is nothing to expose
            if (!out.empty() && !initial.count(out)) exposed.push_back({out, float_op(n.op_type)});
    }
    py::list names;
    for (const auto& e : exposed) names.append(py::str(e.name.data(), e.name.size()));
    if (verbose)
        core::print(g, py::str("The following nodes were exposed as outputs in the {} model:\n {}")
                           .format(where.path, names));
    if (exposed.empty()) {
        if (verbose) core::print(g, py::str("No change required for ONNX model: All nodes already exposed as outputs"));
        return core::self_of(model_path);
    }

    if (conv_names && !convs.empty()) {
        py::object nodes = core::get<"node">(core::get<"graph">(l.model));
        for (std::size_t k = 0; k < convs.size(); ++k)
            core::set<"name">(nodes[py::int_(convs[k])], py::str("Conv_" + std::to_string(k)));
        l.data = core::call<"SerializeToString">(l.model);  // the walk's names stay in l.read
    }

    // First every added output undeclared, so inference alone types them. Where it finds no
    // type for a float-producing node, FLOAT is declared and inference runs again, as that
    // guess may let it type the nodes downstream.
    auto extend = [&](const std::vector<int>& types) {
        core::wire::Writer graph;
        for (std::size_t i = 0; i < exposed.size(); ++i)
            graph.bytes(12, tap::value_info_bytes(exposed[i].name, types[i], kAddedDoc));
        core::wire::Writer fragment;
        fragment.bytes(7, graph.str());
        std::string extended(view(l.data));
        extended += fragment.str();
        py::object model = core::invoke(infer, py::bytes(extended));
        return std::pair{model, walk(model)};
    };
    std::vector<int> types(exposed.size(), 0);
    auto [model, inferred] = extend(types);
    const std::size_t first = l.walk.outputs.size();
    bool guessed = false;
    for (std::size_t i = 0; i < exposed.size(); ++i) {
        std::size_t k = first + i;
        types[i] = k < inferred.walk.outputs.size() ? inferred.walk.outputs[k].elem_type : 0;
        if (types[i] == 0 && exposed[i].float_op) {
            types[i] = kFloat;
            guessed = true;
        }
    }
    if (guessed) std::tie(model, inferred) = extend(types);

    // Outputs whose type is still unknown are dropped, last first.
    py::object outputs = core::get<"output">(core::get<"graph">(model));
    py::object valid = g.get<"tensor_has_valid_type">();
    py::object loud = py::bool_(verbose);
    bool dropped = false;
    for (std::size_t i = inferred.walk.outputs.size(); i-- > 0;) {
        if (inferred.walk.outputs[i].elem_type != 0) continue;
        py::int_ index(i);
        if (!core::truth(core::invoke(valid, outputs[index], loud))) {
            if (PyObject_DelItem(outputs.ptr(), index.ptr()) != 0) throw py::error_already_set();
            dropped = true;
        }
    }
    py::bytes data = dropped ? py::bytes(core::call<"SerializeToString">(model)) : inferred.data;

    if (run_checker) {
        try {
            core::invoke(core::get<"check_model">(core::get<"checker">(onnx)), data);
        } catch (py::error_already_set& e) {
            if (!e.matches(core::get<"ValidationError">(core::get<"checker">(onnx)))) throw;
            std::string text = py::str(e.value());
            bool tolerated = std::any_of(std::begin(kShapeComplaints), std::end(kShapeComplaints),
                                         [&](std::string_view s) { return text.ends_with(s); });
            if (!tolerated) throw;
            if (verbose)
                core::print(g,
                            py::str("Warning: Ignoring the following error because it is probably an ONNX Checker "
                                    "error: "),
                            e.value());
        }
    }

    if (overwrite) {
        // The file read is the one replaced, wherever a symbolic link at model_path leads.
        save(onnx, l, model, data, core::invoke(core::get<"realpath">(core::get<"path">(py::module_::import("os"))),
                                                where.path));
        return core::self_of(model_path);
    }
    py::object path = exposed_path(where.path);
    save(onnx, l, model, data, path);
    if (where.bytes) return core::invoke(core::get<"fsencode">(py::module_::import("os")), path);
    return path;
}

}  // namespace

WELKOR_MODULE(node_tap, m) {
    m.doc() = "Exposes the intermediate node outputs of an ONNX model as graph outputs.";
    g.bind(m);
    core::def_lazy(m, g, {{"onnx", "onnx", nullptr}});

    core::def_function(
        m, "node_tap",
        {arg("model_path"), arg("overwrite"), arg("run_checker", true), arg("verbose", false),
         arg("overwrite_conv_names", false)},
        node_tap,
        "Exposes each intermediary node as one of the ONNX model's graph outputs.\n"
        "\n"
        "Only the outputs whose element type shape inference can tell are exposed.\n"
        "\n"
        "Parameters:\n"
        "    model_path: path of the ONNX model file, with its extension (str, bytes or os.PathLike).\n"
        "    overwrite: if true, the rewritten model replaces the file at model_path (the file a\n"
        "        symbolic link there leads to); else it is saved beside it, with \"_exposed_nodes\"\n"
        "        before the file name's extension. Either file is written whole or not at all (but\n"
        "        in a folder that refuses new files, where it is rewritten in place as onnx.save would).\n"
        "    run_checker: if true, the ONNX checker validates the rewritten model before it is saved.\n"
        "    verbose: if true, progress messages are printed.\n"
        "\n"
        "Returns the path of the file written (bytes when model_path gives bytes); model_path\n"
        "itself when overwriting or when nothing needed exposing (then no file is written).");

    core::def_function(
        m, "tensor_has_valid_type", {arg("tensor_valueproto"), arg("verbose")},
        [](const Args& a) -> py::object {
            long type = py::int_(core::get<"elem_type">(core::get<"tensor_type">(core::get<"type">(a[0]))));
            if (type != 0) return py::bool_(true);
            if (core::truth(a[1]))
                core::print(g, py::str("Type could not be inferred for the following output, it will be not be "
                                       "exposed:\n"),
                            a[0]);
            return py::bool_(false);
        },
        "Ensures ValueProto tensor element type is not UNDEFINED");
}
