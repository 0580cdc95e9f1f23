// welkor.render.model: Model, a neural network shown in the engine with one input sample and
// per-layer maps.
//
// torch() and keras() convert a model to ONNX and write it to a file (the given name, else a
// temporary file the object removes when the model is replaced or the object collected); the
// envelope's `onnx` member then names that file, so a big model never travels as bytes nor is
// copied by update(). The input and the maps travel as NPY bytes. Everything in the member goes
// once: update() sends it and clears it (the engine keeps what it was sent), so the converted
// model can be read from proto.onnx only between a conversion and the next send.
//
// The input sample goes in the element type the graph's input declares (render/model/sample.hpp):
// a conversion or onnx() records it, and inputs() casts to it where no value changes.
//
// torch, TensorFlow, tf2onnx and onnx are imported when a conversion runs.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/ml.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/render/npy.hpp"
#include "welkor/core/binding/scope.hpp"
#include "welkor/core/binding/prelude.hpp"
#include "welkor/render/model/files.hpp"
#include "welkor/render/model/names.hpp"
#include "welkor/render/model/sample.hpp"
#include "welkor/render/model/wire.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include <string>
#include <utility>
#include <vector>

using namespace pybind11::literals;
namespace rm = welkor::render::model;  // the topic headers beside this file

namespace {

core::Globals g;
py::handle model_class;  // for super(Model, self)

py::object onnx_of(py::handle self) { return core::member<"onnx">(self); }

// ---------------------------------------------------------------------------------------------
// Arrays: numpy arrays as they are, torch tensors detached and brought to the host, anything
// else through numpy.asarray. The codec refuses what has no NPY form.

py::object as_array(py::handle x) {
    py::object np = g.get<"np">();
    if (PyObject_IsInstance(x.ptr(), get<"ndarray">(np).ptr()) == 1) return core::self_of(x);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (py::hasattr(x, "detach") && py::hasattr(x, "cpu") && py::hasattr(x, "numpy"))
        return call<"numpy">(call<"cpu">(call<"detach">(x)));
    return core::invoke(get<"asarray">(np), x);
}

py::object npy_bytes(py::handle x) { return welkor::render::npy_bytes(g, as_array(x)); }

// The length of a model given as bytes, a bytearray or a memoryview (its whole buffer).
std::size_t serialized_size(py::handle data) {
    if (PyBytes_Check(data.ptr())) return static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    if (PyByteArray_Check(data.ptr())) return static_cast<std::size_t>(PyByteArray_GET_SIZE(data.ptr()));
    return static_cast<std::size_t>(PyMemoryView_GET_BUFFER(data.ptr())->len);
}

// What the object's graph declares for its input: None, or (input name, ONNX element type).
py::object declared(py::handle self) {
    return call<"get">(get<"__dict__">(self), py::str("_input_type"), py::none());
}

// A sample as the NPY bytes of the type the graph's input takes (`what` names it in errors).
py::object sample_bytes(py::handle self, py::handle x, const char* what) {
    return npy_bytes(rm::as_declared(g.get<"np">(), as_array(x), declared(self), what));
}

// The array of a conversion's example input when it is one tensor (alone or in a 1-tuple), shown
// as the input sample; None when there is no one array to show.
py::object example_array(py::handle inputs) {
    py::object x = core::self_of(inputs);
    if (PyTuple_Check(x.ptr()) || PyList_Check(x.ptr())) {
        if (py::len(x) != 1) return py::none();
        x = core::item(x, 0);
    }
    if (!py::hasattr(x, "detach")) return py::none();
    try {
        return as_array(x);
    } catch (py::error_already_set& e) {  // a dtype numpy lacks (bfloat16): the model goes without it
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RuntimeError)) throw;
        return py::none();
    }
}

// The input sample that goes with a model whose graph `record` declares: the example's NPY bytes
// when it can be shown in that type, else the pending sample's, cast to it (None: the envelope's
// input stays as it is). A pending sample that cannot take the type is refused.
py::object sample_for(py::handle self, py::handle record, py::handle example) {
    if (!example.is_none()) {
        try {
            return npy_bytes(rm::as_declared(g.get<"np">(), example, record, "inputs"));
        } catch (py::error_already_set& e) {  // shown in another type, or not at all: as an example that fails
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_RuntimeError)) throw;
        }
    }
    py::bytes pending = get<"input">(onnx_of(self));
    if (record.is_none() || PyBytes_GET_SIZE(pending.ptr()) == 0) return py::none();
    py::object np = g.get<"np">();
    py::object buffer = py::module_::import("io").attr("BytesIO")(pending);
    py::object x = core::call_kw<"load">(np, {buffer}, {{core::interned<"allow_pickle">(), py::bool_(false)}});
    py::object y = rm::as_declared(np, x, record, "the input sample given before");
    return y.is(x) ? py::object(py::none()) : npy_bytes(y);
}

// The graph's input as the model file at `path` declares it (read without the GIL).
py::object declared_in_file(py::handle path) {
    std::string file = core::fs_bytes(path);
    rm::Declared in;
    {
        py::gil_scoped_release nogil;
        in = rm::declared_input_of_file(file);
    }
    return rm::declared_record(in);
}

// The model is in place and its graph's input known: the object records it and the envelope
// carries the sample (when one was made) with the model.
void take_sample(py::handle self, py::handle record, py::handle sample) {
    set<"_input_type">(self, record);
    if (!sample.is_none()) core::write_scalar<"onnx", "input">(self, sample);
}

// ---------------------------------------------------------------------------------------------
// Conversions.

std::string type_name(py::handle o) {
    py::handle t(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())));
    return py::str(get<"__module__">(t)).cast<std::string>() + "." +
           py::str(get<"__qualname__">(t)).cast<std::string>();
}

// The object's temporary model file is now the one `owner` removes (None: none); the earlier one
// is removed.
void adopt(py::handle self, py::handle owner) {
    py::object old = call<"get">(get<"__dict__">(self), py::str("_model_file"), py::none());
    set<"_model_file">(self, owner);
    if (!old.is_none() && !old.is(owner)) core::invoke(old);  // a finalizer: removes its file, once
}

// The model's file is in place: the envelope names it (and no bytes), and the object lets go of
// the temporary file of an earlier conversion.
void use_file(py::handle self, const rm::Target& t) {
    core::guarded<"onnx">(self, [&] {
        py::object msg = onnx_of(self);
        pb::assign<"onnx_filepath">(msg, t.path);
        pb::clear<"onnx_bytes">(msg);
    });
    py::object owner = py::none();
    if (t.temporary)
        owner = py::module_::import("weakref").attr("finalize")(self, g.get<"_remove_file">(), t.path);
    adopt(self, owner);
}

// Writes the serialized model in `data` (any buffer) to `path` with its main graph's nodes named
// by `new_names(names, op_types)`; the rest is copied through unparsed.
template <class Names>
void write_renamed(py::handle data, py::handle path, Names&& new_names) {
    core::BufferView view(data, PyBUF_SIMPLE);
    if (!view.ok) throw py::error_already_set();
    const auto* d = static_cast<const unsigned char*>(view.b.buf);
    const auto size = static_cast<std::size_t>(view.b.len);
    std::vector<rm::Graph> graphs = rm::read_graphs(d, size);
    std::vector<std::string> old_names, ops;
    for (auto& graph : graphs)
        for (auto& node : graph.nodes) old_names.push_back(node.name), ops.push_back(node.op_type);
    std::vector<std::string> fresh = new_names(old_names, ops);
    std::string file = core::fs_bytes(core::invoke(get<"fsdecode">(g.get<"os">()), path));
    int error = 0;
    {
        py::gil_scoped_release nogil;
        // The file is there already (made fresh for this write): a link put in its place is not followed.
        int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        std::unique_ptr<FILE, int (*)(FILE*)> f(fd < 0 ? nullptr : ::fdopen(fd, "wb"), std::fclose);
        if (!f) {
            error = errno;
            if (fd >= 0) ::close(fd);
        } else {
            rm::write_renamed(d, size, graphs, fresh, [&](const unsigned char* p, std::size_t n) {
                if (n && !error && std::fwrite(p, 1, n, f.get()) != n) error = errno ? errno : EIO;
            });
            if (std::fclose(f.release()) != 0 && !error) error = errno ? errno : EIO;
        }
    }
    if (error) core::raise_os_error(error, path);
}

// Runs `convert`, which writes the model, its nodes named, to the target's staging file; puts
// the file where `name` says and points the envelope at it, with the sample (`example`, or the one
// given before) in the type the graph's input takes. A failure removes what was written, keeps
// the envelope as it was and raises the converter's error with the model's type noted on it.
template <class Convert>
void convert_to_file(py::handle self, py::handle model, py::handle name, const char* what, py::handle example,
                     Convert&& convert) {
    rm::Target t = rm::target_for(name, what);
    try {
        convert(t);
    } catch (py::error_already_set& e) {
        rm::discard(t);
        std::string note = "while converting a " + type_name(model) + " model to ONNX";
        try {
            call<"add_note">(e.value(), py::str(note));
        } catch (py::error_already_set&) {
        }
        throw;
    } catch (...) {
        rm::discard(t);
        throw;
    }
    py::object record, sample;
    try {
        record = declared_in_file(t.staging);
        sample = sample_for(self, record, example);
        rm::commit(t);
    } catch (...) {
        rm::discard(t);
        throw;
    }
    use_file(self, t);
    take_sample(self, record, sample);
}

// torch.onnx.export with the TorchScript-based exporter, into memory; the file is then written
// with the nodes renamed. The exporter's deprecation warnings are its own business, not the caller's.
void export_torch(py::handle model, py::handle inputs, py::handle opset, const rm::Target& t) {
    py::object torch = core::ml::torch();
    py::object args = PyTuple_Check(inputs.ptr()) ? core::self_of(inputs)
                      : PyList_Check(inputs.ptr()) ? core::steal_or_throw(PySequence_Tuple(inputs.ptr()))
                                                   : py::object(py::make_tuple(inputs));
    py::object warnings = py::module_::import("warnings");
    py::object deprecation = py::module_::import("builtins").attr("DeprecationWarning");
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    core::with(warnings.attr("catch_warnings")(), [&] {  // the caller's warning filters come back
        warnings.attr("filterwarnings")("ignore", "category"_a = deprecation, "module"_a = "torch\\.onnx");
        warnings.attr("filterwarnings")("ignore", "category"_a = deprecation,
                                        "message"_a = ".*(legacy TorchScript-based ONNX export|will be removed)");
        get<"onnx">(torch).attr("export")(model, args, buffer, "opset_version"_a = opset, "dynamo"_a = false);
    });
    core::ml::TorchModules modules(model);
    write_renamed(call<"getbuffer">(buffer), t.staging, [&](const auto& n, const auto& ops) {
        return rm::torch_names(n, ops, modules);
    });
}

// A Keras 3 model (keras.Model of the `keras` package itself, not tf-keras).
bool is_keras3(py::handle model) {
    for (py::handle base : get<"__mro__">(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(model.ptr()))))) {
        std::string module = py::str(py::getattr(base, "__module__", py::str(""))).cast<std::string>();
        if (module == "keras" || module.rfind("keras.", 0) == 0) return true;
    }
    return false;
}

// The signature of a model's inputs: one TensorSpec per input, with its shape, type and name.
py::object keras_signature(py::handle model) {
    py::object inputs = py::getattr(model, "inputs", py::none());
    if (inputs.is_none() || !core::truth(inputs))
        core::raise(PyExc_ValueError,
                    "the Keras model has no inputs to take an input signature from: build it on an Input, "
                    "or pass spec");
    py::object tf = core::ml::tensorflow();
    py::list spec;
    for (py::handle x : inputs) {
        py::object shape = py::getattr(x, "shape");
        spec.append(get<"TensorSpec">(tf)(shape, get<"dtype">(x), "name"_a = py::getattr(x, "name", py::none())));
    }
    return spec;
}

// tf2onnx hands back the model in memory: it is renamed there and saved once. Keras 3 writes
// the file itself: it is read back and rewritten with the new names.
void export_keras(py::handle model, py::handle spec, const rm::Target& t) {
    std::unordered_set<std::string> layers;
    rm::collect_layer_names(model, layers);
    auto keras_names = [&](const auto& n, const auto& ops) { return rm::keras_names(n, ops, layers); };
    if (is_keras3(model)) {
        py::dict kw("format"_a = "onnx", "verbose"_a = false,
                    "input_signature"_a = spec.is_none() ? keras_signature(model) : core::self_of(spec));
        model.attr("export")(t.staging, **kw);
        py::object data = call<"read_bytes">(py::module_::import("pathlib").attr("Path")(t.staging));
        write_renamed(data, t.staging, keras_names);
        return;
    }
    py::object tf2onnx_convert = py::module_::import("tf2onnx.convert");
    py::object signature = spec.is_none() ? keras_signature(model) : core::self_of(spec);
    py::object proto = tf2onnx_convert.attr("from_keras")(model, "input_signature"_a = signature)[py::int_(0)];
    rm::rename_in_proto(proto, keras_names);
    py::module_::import("onnx").attr("save")(proto, t.staging);
}

}  // namespace

WELKOR_MODULE(model, m) {
    m.doc() = "The Model scene object: a model converted to ONNX, shown with an input and per-layer maps.";
    g.bind(m);
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");
    core::import_from(m, "welkor.array_codec", "np_to_binary");
    core::import_as(m, "numpy", "np");
    core::import_as(m, "os", "os");

    core::def_function(
        m, "_remove_file", {arg("path")},
        [](const Args& a) -> py::object {
            try {
                call<"remove">(g.get<"os">(), a[0]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileNotFoundError)) throw;
            }
            return py::object();
        },
        "Removes a model file the object no longer uses (gone already is fine).");

    core::Class c(m, "Model", py::make_tuple(wobj),
                  "A model shown in the engine: converted to ONNX (torch, keras) or read from a file (onnx),\n"
                  "with the input sample it runs on and per-layer maps. Setters chain; update() sends.");
    model_class = c.handle();

    c.def("__init__", {arg("nsocket")}, [](py::handle self, const Args& a) -> py::object {
        core::init_base(model_class, self, a[0]);
        set<"_model_file">(self, py::none());
        set<"_input_type">(self, py::none());
        return py::object();
    });

    core::def_clear_data<"onnx", "onnx_filepath", "onnx_bytes", "input", "previews", "visualize_inputs">(
        c, "Clears the model, input, maps and flag after a send: the engine keeps them.");

    c.def(
        "torch", {arg("model"), arg("inputs"), arg("name", py::none()), arg("opset_version", 12)},
        [](py::handle self, const Args& a) -> py::object {
            py::handle model = a[0], inputs = a[1], opset = a[3];
            py::object example = example_array(inputs);
            convert_to_file(self, model, a[2], "name", example,
                            [&](const rm::Target& t) { export_torch(model, inputs, opset, t); });
            return py::object();
        },
        "Converts a torch model to ONNX with the TorchScript-based exporter, `inputs` (a tensor, or a\n"
        "tuple of tensors, on the model's device) as the example input. With `name` the file\n"
        "written is exactly `name`, else a temporary file. Nodes are named after their modules\n"
        "(\"/features/0/Conv\"). An example of one tensor also becomes the input sample (until\n"
        "inputs() sets another; not one too big for a frame). Sends nothing.",
        chained);

    c.def(
        "keras", {arg("model"), arg("spec", py::none()), arg("output_path", py::none()), arg("name", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            py::handle model = a[0], spec = a[1], output_path = a[2], name = a[3];
            if (!output_path.is_none() && !name.is_none() && !output_path.equal(name))
                core::raise(PyExc_ValueError, "give output_path or name, not two different files");
            py::handle file = output_path.is_none() ? name : output_path;
            const char* what = output_path.is_none() ? "name" : "output_path";
            convert_to_file(self, model, file, what, py::none(),
                            [&](const rm::Target& t) { export_keras(model, spec, t); });
            return py::object();
        },
        "Converts a Keras model to ONNX (tf-keras through tf2onnx, Keras 3 through its own export).\n"
        "`spec`: the input signature (a list of tf.TensorSpec); None takes the model's inputs. The\n"
        "file is `output_path` or `name` when given, else a temporary file. Each convolution node\n"
        "is named \"<layer>/BiasAdd\". Sends nothing.",
        chained);

    c.def(
        "onnx", {arg("path")},
        [](py::handle self, const Args& a) -> py::object {
            py::handle path = a[0];
            if (PyBytes_Check(path.ptr()) || PyByteArray_Check(path.ptr()) || PyMemoryView_Check(path.ptr())) {
                welkor::render::admit(serialized_size(path));  // before any copy
                py::object data = core::steal_or_throw(PyBytes_FromObject(path.ptr()));
                rm::Declared in;
                {
                    const char* d = PyBytes_AS_STRING(data.ptr());
                    const auto size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr()));
                    py::gil_scoped_release nogil;
                    in = rm::declared_input(core::onnx::read_outline(d, size));
                }
                py::object record = rm::declared_record(in);
                py::object sample = sample_for(self, record, py::none());
                core::guarded<"onnx">(self, [&] {
                    py::object msg = onnx_of(self);
                    pb::clear<"onnx_filepath">(msg);
                    pb::assign<"onnx_bytes">(msg, data);
                });
                adopt(self, py::none());
                take_sample(self, record, sample);
                return py::object();
            }
            py::object os = g.get<"os">();
            py::object full = core::abspath(g, core::fs_str(path, "path"));
            if (!core::truth(call<"isfile">(get<"path">(os), full))) {
                PyErr_SetObject(PyExc_FileNotFoundError,
                                py::make_tuple(2, py::str("No ONNX model file"), full).ptr());
                throw py::error_already_set();
            }
            py::object record = declared_in_file(full);
            py::object sample = sample_for(self, record, py::none());
            rm::Target t;
            t.path = t.staging = full;
            use_file(self, t);
            take_sample(self, record, sample);
            return py::object();
        },
        "Shows the ONNX model in the file at `path` (made absolute), or given as serialized bytes.\n"
        "Sends nothing.",
        chained);

    c.def(
        "inputs", {arg("x")},
        [](py::handle self, const Args& a) -> py::object {
            py::object data = sample_bytes(self, a[0], "x");
            core::write_scalar<"onnx", "input">(self, data);
            return py::object();
        },
        "The input sample (a numpy array, a tensor or an array-like; as a rule a batch of one),\n"
        "sent as NPY bytes with the next send, in the element type the model's input takes once a\n"
        "model is converted or read (uint8 pictures go to a float32 input as float32). A value that\n"
        "type cannot hold unchanged (1.5 for an int64 input, 300 for uint8) raises ValueError;\n"
        "a sample that is not numbers raises TypeError.",
        chained);

    c.def(
        "visualize_inputs", {arg("flag", true)},
        [](py::handle self, const Args& a) -> py::object {
            core::write_value<"onnx", "visualize_inputs">(self, py::bool_(core::truth(a[0])));
            return py::object();
        },
        "Whether the engine shows the input sample; sent with the next send.", chained);

    c.def(
        "xai_previews", {arg("result"), arg("key")},
        [](py::handle self, const Args& a) -> py::object {
            py::handle result = a[0], key = a[1];
            if (!PyUnicode_Check(key.ptr()) ||
                (PyUnicode_CompareWithASCIIString(key.ptr(), "gradcam") != 0 &&
                 PyUnicode_CompareWithASCIIString(key.ptr(), "guided_gradcam") != 0)) {
                std::string msg =
                    "key must be \"gradcam\" or \"guided_gradcam\", not " + py::repr(key).cast<std::string>();
                core::raise(PyExc_ValueError, msg.c_str());
            }
            // Every map is encoded before anything is written: a bad one leaves the envelope as it was.
            std::vector<std::pair<py::object, py::object>> maps;
            py::object mapping = get<"Mapping">(py::module_::import("collections.abc"));
            if (PyObject_IsInstance(result.ptr(), mapping.ptr()) == 1) {
                for (py::handle layer : result) {
                    if (!PyUnicode_Check(layer.ptr())) {
                        std::string msg = "layer names must be strings, not " +
                                          std::string(Py_TYPE(layer.ptr())->tp_name);
                        core::raise(PyExc_TypeError, msg.c_str());
                    }
                    maps.emplace_back(core::self_of(layer), npy_bytes(result[layer]));
                }
            } else if (PyList_Check(result.ptr()) || PyTuple_Check(result.ptr())) {
                for (py::handle item : result) maps.emplace_back(py::str(""), npy_bytes(item));
            } else {
                if (PyErr_Occurred()) throw py::error_already_set();
                std::string msg =
                    "result must be a mapping of layer name to map, or a list of maps in layer order, not " +
                                  std::string(Py_TYPE(result.ptr())->tp_name);
                core::raise(PyExc_TypeError, msg.c_str());
            }
            core::guarded<"onnx">(self, [&] {
                py::object entry = get<"previews">(onnx_of(self))[key];
                pb::clear<"layers">(entry);
                py::object layers = get<"layers">(entry);
                for (auto& [layer, data] : maps)
                    core::call_kw<"add">(layers, {},
                                         {{core::interned<"layer">(), layer}, {core::interned<"map">(), data}});
            });
            return py::object();
        },
        "Per-layer maps of an algorithm (key \"gradcam\" or \"guided_gradcam\"): a mapping of layer\n"
        "name to map, or a list of maps in layer order. Replaces that key's maps; sent with the\n"
        "next send.",
        chained);
}
