// Pictures synthesised by gradient steps on the input: the class model visualisation (a picture the
// model takes for one class) and the inverted representation (a picture whose features at one
// layer match those of the given image). Both start from a seeded generator of their own.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "welkor/explain/torch/layers.hpp"

namespace welkor::explain::torch {

using namespace pybind11::literals;

// (height, width) from a pair, as two ints.
inline std::pair<long, long> size_of(py::handle size, const char* what) {
    py::tuple hw = py::tuple(py::reinterpret_borrow<py::object>(size));
    if (py::len(hw) != 2) {
        std::string msg = std::string(what) + " must be a (height, width) pair";
        core::raise(PyExc_ValueError, msg.c_str());
    }
    long h = py::int_(core::steal_or_throw(PyNumber_Index(hw[0].ptr())));
    long w = py::int_(core::steal_or_throw(PyNumber_Index(hw[1].ptr())));
    if (h < 1 || w < 1) {
        std::string msg = std::string(what) + " must be positive";
        core::raise(PyExc_ValueError, msg.c_str());
    }
    return {h, w};
}

inline long count_of(py::handle n, const char* what) {
    long v = py::int_(core::steal_or_throw(PyNumber_Index(n.ptr())));
    if (v < 1) {
        std::string msg = std::string(what) + " must be at least 1";
        core::raise(PyExc_ValueError, msg.c_str());
    }
    return v;
}

// The first parameter's device and float type, as keywords for new tensors.
inline py::dict placement(py::handle model) {
    py::dict d;
    py::object p = first_parameter(model);
    if (!p.is_none()) d["device"] = p.attr("device");
    if (!p.is_none() && core::truth(p.attr("is_floating_point")())) d["dtype"] = p.attr("dtype");
    return d;
}

// Channels the model takes: those of its first 2-D convolution, else 3.
inline long channels_of(py::handle model) {
    py::object conv2d = core::ml::torch().attr("nn").attr("Conv2d");
    for (py::handle m : core::call<"modules">(model))
        if (py::isinstance(m, conv2d)) return py::int_(get<"in_channels">(m));
    return 3;
}

// Class model visualisation: gradient ascent on the class score from a faint random picture.
// Regularised (L2 decay, a blur every few steps, faint pixels cut), it gives smoother, more
// natural pictures than the plain ascent.
inline py::object image_generation(py::handle model, py::handle target, bool regularize, py::handle image_size,
                                   py::handle iterations) {
    auto [h, w] = size_of(image_size, "image_size");
    long steps = count_of(iterations, "iterations");
    py::object t = core::ml::class_integer(target, "target_class");  // held against the classes at step 1
    py::object torch = core::ml::torch();
    py::object F = torch.attr("nn").attr("functional");
    ModelRun run(model);
    py::object gen = torch.attr("Generator")().attr("manual_seed")(0);
    py::object x = torch.attr("rand")(py::make_tuple(1, channels_of(model), h, w), "generator"_a = gen);
    x = (x - py::float_(0.5)) * py::float_(0.2);
    x = x.attr("to")(**placement(model));
    const double lr = 0.05, decay = 0.01;
    for (long i = 0; i < steps; ++i) {
        x = core::call<"requires_grad_">(x.attr("detach")(), py::bool_(true));
        py::object scores = core::invoke(model, x).attr("reshape")(1, -1);
        if (i == 0) checked_target(t, scores);
        py::object score = scores[py::make_tuple(0, t)];
        py::object g = torch.attr("autograd").attr("grad")(score, py::make_tuple(x))[py::int_(0)];
        // a step of fixed mean size, whatever the scale of the gradient
        py::object step = g / (g.attr("abs")().attr("mean")() + py::float_(1e-12)) * py::float_(lr);
        x = x.attr("detach")() + step;
        if (!regularize) continue;
        x = x * py::float_(1.0 - decay);
        if (i % 4 == 3) x = F.attr("avg_pool2d")(x, 3, "stride"_a = 1, "padding"_a = 1, "count_include_pad"_a = false);
        py::object norms = x.attr("norm")("dim"_a = 1, "keepdim"_a = true);
        py::object floor = torch.attr("quantile")(norms.attr("flatten")().attr("float")(), 0.1);
        py::object faint = torch.attr("lt")(norms, floor);
        x = x.attr("masked_fill")(faint, 0.0);
    }
    run.restore();
    py::object hwc = x[py::int_(0)].attr("detach")().attr("cpu")().attr("permute")(1, 2, 0).attr("numpy")();
    return ex::normalize(hwc);
}

// Total variation of a 1 x C x H x W picture (squared neighbour differences), for smooth results.
inline py::object total_variation(py::handle x) {
    py::object torch = core::ml::torch();
    py::object dy = torch.attr("diff")(x, "dim"_a = 2), dx = torch.attr("diff")(x, "dim"_a = 3);
    return (dy * dy).attr("mean")() + (dx * dx).attr("mean")();
}

// Inverted representation: from faint noise, the picture whose output at one layer comes closest
// to the given image's (relative squared distance, plus small alpha-norm and total-variation
// terms), optimised by Adam steps. The layer is the last of `layer_list`, else the model's last 2-D
// convolution. The result is mapped back through the inverse normalisation (pixel / inv_std -
// inv_mean per channel, for the board's inv_std = 1 / std and inv_mean = -mean) and clipped to 0..1.
inline py::object inverted_representation(py::handle model, py::handle prep_img, py::handle inv_mean,
                                          py::handle inv_std, py::handle image_size, py::handle layer_list,
                                          py::handle iterations) {
    long steps = count_of(iterations, "iterations");
    py::object torch = core::ml::torch();
    py::object F = torch.attr("nn").attr("functional");
    ModelRun run(model);
    py::object target = input_of(model, prep_img).attr("detach")();
    if (!image_size.is_none()) {
        auto [h, w] = size_of(image_size, "image_size");
        if (py::int_(target.attr("shape")[py::int_(2)]).cast<long>() != h ||
            py::int_(target.attr("shape")[py::int_(3)]).cast<long>() != w)
            target = F.attr("interpolate")(target, "size"_a = py::make_tuple(h, w), "mode"_a = "bilinear",
                                           "align_corners"_a = false);
    }
    auto layers = layers_of(model, layer_list.is_none() || !core::truth(layer_list) ? py::none() : layer_list);
    if (layers.empty()) core::raise(PyExc_ValueError, "the model has no layer to invert (no 2-D convolution)");
    py::object module = layers.back().second;

    py::list seen;  // the layer's output of the last forward pass
    auto keep = py::cpp_function([seen](py::handle, py::handle, py::handle output) mutable { seen.append(output); });
    Hook hook(core::call<"register_forward_hook">(module, keep));
    py::object features = core::with(torch.attr("no_grad")(), [&] {
        core::invoke(model, target);
        return seen[py::int_(-1)].attr("detach")();
    });
    py::object scale = (features * features).attr("sum")().attr("clamp_min")(1e-12);

    py::object gen = torch.attr("Generator")().attr("manual_seed")(0);
    py::object x = torch.attr("randn")(target.attr("shape"), "generator"_a = gen) * py::float_(0.01);
    x = core::call<"requires_grad_">(x.attr("to")(**placement(model)), py::bool_(true));
    // Adam, written out: torch.optim would load the compiler stack (seconds) on its first use.
    const double lr = 0.05, beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
    py::object m1 = torch.attr("zeros_like")(x), m2 = torch.attr("zeros_like")(x);
    for (long i = 0; i < steps; ++i) {
        seen.attr("clear")();
        core::invoke(model, x);
        py::object diff = py::object(seen[py::int_(-1)]) - features;
        py::object loss = (diff * diff).attr("sum")() / scale +
                          x.attr("abs")().attr("pow")(6).attr("mean")() * py::float_(1e-4) +
                          total_variation(x) * py::float_(1e-2);
        py::object g = torch.attr("autograd").attr("grad")(loss, py::make_tuple(x))[py::int_(0)];
        m1 = m1 * py::float_(beta1) + g * py::float_(1 - beta1);
        m2 = m2 * py::float_(beta2) + g * g * py::float_(1 - beta2);
        double c1 = 1 - std::pow(beta1, i + 1), c2 = 1 - std::pow(beta2, i + 1);
        py::object step = (m1 / py::float_(c1)) / ((m2 / py::float_(c2)).attr("sqrt")() + py::float_(eps));
        x = core::call<"requires_grad_">((x.attr("detach")() - step * py::float_(lr)), py::bool_(true));
    }
    seen.attr("clear")();
    run.restore();

    py::object np = ex::numpy();
    py::object chw =
        np.attr("array")(x[py::int_(0)].attr("detach")().attr("cpu")().attr("numpy")(), np.attr("float32"));
    const std::size_t channels = py::len(chw);
    auto per_channel = [&](py::handle values, const char* what) {
        py::object v = np.attr("asarray")(values, np.attr("float32")).attr("reshape")(-1, 1, 1);
        if (py::len(v) != channels) {
            std::string msg = std::string(what) + " needs one value per channel";
            core::raise(PyExc_ValueError, msg.c_str());
        }
        return v;
    };
    if (!inv_std.is_none()) chw = chw / per_channel(inv_std, "inv_std");
    if (!inv_mean.is_none()) chw = chw - per_channel(inv_mean, "inv_mean");
    return np.attr("clip")(chw.attr("transpose")(1, 2, 0), 0.0, 1.0);
}

}  // namespace welkor::explain::torch
