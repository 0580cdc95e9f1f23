// What the Keras explanations share: the image as a float32 batch, the class objective (minus the
// loss, on probabilities and logits alike), batched input gradients through TensorFlow's gradient
// tape, guided ReLU swapped in for a run, and the model's convolution layers with a model that
// exposes their outputs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "welkor/explain/pictures.hpp"
#include "welkor/core/binding/ml.hpp"
#include "welkor/core/binding/scope.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace welkor::explain::keras {

namespace ex = welkor::explain;
using namespace pybind11::literals;

inline py::object tf() { return core::ml::tensorflow(); }

// The image as a float32 tensor batch N x H x W x C (uint8 and 0..255 floats alike; one image
// without its batch axis gains one).
inline py::object batch_of(py::handle img) {
    py::object np = ex::numpy();
    py::object a = np.attr("asarray")(img, np.attr("float32"));
    long ndim = py::int_(a.attr("ndim"));
    if (ndim == 3)
        a = a[py::make_tuple(py::none(), py::ellipsis())];
    else if (ndim != 4)
        core::raise(PyExc_ValueError, "img must be an image batch N x H x W x C (or one H x W x C image)");
    return tf().attr("convert_to_tensor")(a);
}

// The model run on a batch in inference mode (dropout off, batch norm on its moving statistics).
inline py::object forward(py::handle model, py::handle batch) {
    return core::self_of(model)(batch, "training"_a = false);
}

// The model's first output (a model may return several).
inline py::object first_output(py::handle outputs) {
    if (py::isinstance<py::list>(outputs) || py::isinstance<py::tuple>(outputs)) return outputs[py::int_(0)];
    return core::self_of(outputs);
}

// What the gradients climb for one explanation: minus the loss of the class `cls`. The default
// loss (None) is the categorical cross-entropy of the soft-maxed output: outputs that are
// probabilities already (a soft-max head) are taken as they are, others (logits) go through the
// soft-max inside the loss, so both heads of one network give the same maps. Which of the two a model
// gives is read once per explanation, by the package's one rule, from the first outputs it sees
// (the image's, or the first pass's), which also bound the class. A custom loss gets the outputs as
// they are, called as Keras losses are, loss(y_true, y_pred) with y_true one-hot.
class Objective {
  public:
    // The class the caller names (an integer, checked against the model's classes when its outputs
    // are first seen), else the model's first-ranked class for the first image of `x`.
    Objective(py::handle model, py::handle x, py::handle out_class, py::handle loss)
        : loss_(core::self_of(loss)) {
        if (!out_class.is_none()) {
            cls_ = core::ml::class_integer(out_class, "out_class");
            return;
        }
        see(first_output(forward(model, x)));
    }

    // Reads the model's outputs the first time: the class count and whether they are probabilities.
    void see(py::handle outputs) {
        if (seen_) return;
        py::object np = ex::numpy();
        py::object out = np.attr("asarray")(outputs);
        long long classes = py::int_(out.attr("shape")[py::int_(-1)]);
        cls_ = cls_ ? core::ml::class_index(cls_, classes, "out_class", PyExc_ValueError)
                    : py::object(py::int_(np.attr("argmax")(out[py::int_(0)])));
        probabilities_ = core::ml::are_probabilities(np, out);
        seen_ = true;
    }
    py::handle cls() const { return cls_; }
    bool probabilities() const { return probabilities_; }

    // Minus the loss, summed over the batch of `outputs`. A loss reduced to one number (a mean over
    // the batch) is scaled back to the sum, so each sample's gradient is that of its own loss.
    py::object operator()(py::handle outputs) {
        py::object t = tf();
        py::object y = first_output(outputs);
        see(y);
        py::object shape = y.attr("shape");
        py::object n = shape[py::int_(0)], classes = shape[py::int_(-1)];
        py::list labels;
        for (long i = 0, count = py::int_(n); i < count; ++i) labels.append(cls_);
        py::object y_true = t.attr("one_hot")(labels, classes, "dtype"_a = y.attr("dtype"));
        py::object value = loss_.is_none() ? core::ml::keras().attr("losses").attr("categorical_crossentropy")(
                                                 y_true, y, "from_logits"_a = !probabilities_)
                                           : core::invoke(loss_, y_true, y);
        py::object total = t.attr("reduce_sum")(value);
        if (py::int_(t.attr("rank")(value)).cast<long>() == 0) total = total * t.attr("cast")(n, total.attr("dtype"));
        return t.attr("negative")(total);
    }

  private:
    py::object cls_, loss_;
    bool probabilities_ = true, seen_ = false;
};

// Where pass i of `passes` over n images starts: the passes differ by one image at most.
inline long pass_start(long i, long n, long passes) { return i * n / passes; }

// Gradients of the objective for each image of the batch, in `passes` tapes.
inline py::object gradients(py::handle model, py::handle xs, Objective& objective, long passes) {
    py::object t = tf();
    long n = py::int_(xs.attr("shape")[py::int_(0)]);
    py::list parts;
    for (long i = 0; i < passes; ++i) {
        py::object part = xs[py::slice(pass_start(i, n, passes), pass_start(i + 1, n, passes), 1)];
        py::object tape = t.attr("GradientTape")(), value;  // its __enter__ gives the tape itself
        core::with(tape, [&] {
            core::call<"watch">(tape, part);
            value = objective(forward(model, part));
        });
        parts.append(core::call<"gradient">(tape, value, part));
    }
    return py::len(parts) == 1 ? py::object(parts[0]) : t.attr("concat")(parts, "axis"_a = 0);
}

// Every layer the model holds, those of nested models and layers included. Keras' own walk of its
// tracked layers finds what `submodules` finds, without that property's generic walk through every
// attribute (tens of milliseconds on a large model, per call); other modules take `submodules`.
inline py::list layers_of(py::handle model) {
    py::object walk = core::get_or<"_flatten_layers">(model, py::none());
    py::object layers = walk.is_none() ? get<"submodules">(model) : walk("include_self"_a = false);
    return py::reinterpret_steal<py::list>(core::steal_or_throw(PySequence_List(layers.ptr())).release());
}

// The first image of a tensor batch as a numpy array.
inline py::object first_of(py::handle batch) { return batch[py::int_(0)].attr("numpy")(); }

// ReLU with the guided-backprop gradient: only positive gradients pass, only where the input was
// positive. A function of the core's own type, so TensorFlow can read its signature.
inline py::handle guided_relu() {
    static PyObject* fn = [] {
        py::object t = tf();
        py::object impl =
            core::make_function("welkor.explain.keras", "guided_relu", {arg("x")}, [](const Args& a) -> py::object {
                py::object t = tf();
                py::object x = core::self_of(a[0]);
                py::object grad = core::make_function(
                    "welkor.explain.keras", "guided_relu_grad", {arg("dy")}, [x](const Args& g) -> py::object {
                        py::object t = tf();
                        py::object dy = core::self_of(g[0]);
                        py::object pass = t.attr("logical_and")(t.attr("greater")(dy, 0), t.attr("greater")(x, 0));
                        return t.attr("where")(pass, dy, t.attr("zeros_like")(dy));
                    });
                return py::make_tuple(t.attr("nn").attr("relu")(x), grad);
            });
        return t.attr("custom_gradient")(impl).release().ptr();  // kept for the life of the process
    }();
    return fn;
}

// Every ReLU activation of the model (layer activations, Activation("relu") and plain ReLU layers)
// made guided for the run, and given back afterwards.
class GuidedRelu {
  public:
    explicit GuidedRelu(py::handle model) {
        py::object relu_layer = core::ml::keras().attr("layers").attr("ReLU");
        for (py::handle layer : layers_of(model)) {
            py::object act = py::getattr(layer, "activation", py::none());
            py::object name = py::getattr(act, "__name__", py::none());
            if (!act.is_none() && name.equal(py::str("relu"))) {
                swapped_.emplace_back(core::self_of(layer), act);
                set<"activation">(layer, guided_relu());
            } else if (py::isinstance(layer, relu_layer) && plain_relu(layer)) {
                calls_.push_back(core::self_of(layer));
                set<"call">(layer, guided_relu());
            }
        }
    }
    ~GuidedRelu() {
        try {
            for (auto& [layer, act] : swapped_) set<"activation">(layer, act);
            for (auto& layer : calls_) py::delattr(layer, "call");
        } catch (...) {
        }
    }
    GuidedRelu(const GuidedRelu&) = delete;
    GuidedRelu& operator=(const GuidedRelu&) = delete;

  private:
    static bool plain_relu(py::handle layer) {
        auto zero = [&](const char* attr) {
            py::object v = py::getattr(layer, attr, py::none());
            return v.is_none() || py::float_(v).cast<double>() == 0.0;
        };
        return py::getattr(layer, "max_value", py::none()).is_none() && zero("negative_slope") && zero("threshold");
    }
    std::vector<std::pair<py::object, py::object>> swapped_;
    std::vector<py::object> calls_;
};

// The outputs of the model's 2-D convolutions, recorded as a forward pass runs them: one per
// convolution node of the converted graph, in nested models too (a separable convolution is two
// nodes, its depthwise and pointwise parts: its output counts twice; transposed convolutions are
// no Conv nodes). Each output comes with the name the model object gives its node: "<layer>/BiasAdd",
// then "<layer>/BiasAdd_1", "_2" ... for the layer's further nodes (a layer run twice, the second
// part of a separable one), counted in the order they ran. Each convolution's `call` is wrapped for
// the scope.
class ConvOutputs {
  public:
    explicit ConvOutputs(py::handle model) {
        py::object layers = core::ml::keras().attr("layers");
        py::tuple kinds =
            py::make_tuple(layers.attr("Conv2D"), layers.attr("DepthwiseConv2D"), layers.attr("SeparableConv2D"));
        py::object transposed = layers.attr("Conv2DTranspose"), separable = layers.attr("SeparableConv2D");
        for (py::handle layer : layers_of(model)) {
            if (!py::isinstance(layer, kinds) || py::isinstance(layer, transposed)) continue;
            py::dict own = py::reinterpret_borrow<py::dict>(get<"__dict__">(layer));
            py::object before = own.contains("call") ? py::object(own["call"]) : py::object();
            py::object original = get<"call">(layer);
            long copies = py::isinstance(layer, separable) ? 2 : 1;
            py::str node = py::str("{}/BiasAdd").format(get<"name">(layer));
            py::list seen = seen_, names = names_;
            set<"call">(layer,
                        core::make_function("welkor.explain.keras", "recording_call", {arg("inputs")},
                                            [original, seen, names, node, copies](const Args& a) mutable -> py::object {
                                                py::object out = core::invoke(original, a[0]);
                                                for (long i = 0; i < copies; ++i) {
                                                    seen.append(out);
                                                    names.append(node);
                                                }
                                                return out;
                                            }));
            wrapped_.emplace_back(core::self_of(layer), before);
        }
    }
    ~ConvOutputs() {
        try {
            for (auto& [layer, before] : wrapped_) {
                if (before)
                    set<"call">(layer, before);
                else
                    py::delattr(layer, "call");
            }
        } catch (...) {
        }
    }
    bool empty() const { return wrapped_.empty(); }
    // The outputs recorded since the last take, in the order they ran.
    py::list take() {
        auto out = py::reinterpret_steal<py::list>(core::steal_or_throw(PySequence_List(seen_.ptr())).release());
        seen_.attr("clear")();
        names_.attr("clear")();
        return out;
    }
    // The node names of the outputs the next take gives, in the same order.
    py::list names() const {
        py::list out;
        py::dict count;
        for (py::handle base : names_) {
            long k = count.contains(base) ? py::int_(count[base]).cast<long>() : 0;
            count[base] = py::int_(k + 1);
            out.append(k == 0 ? py::str(base) : py::str("{}_{}").format(base, k));
        }
        return out;
    }
    ConvOutputs(const ConvOutputs&) = delete;
    ConvOutputs& operator=(const ConvOutputs&) = delete;

  private:
    py::list seen_, names_;
    std::vector<std::pair<py::object, py::object>> wrapped_;
};

}  // namespace welkor::explain::keras
