// Explanations read from the model's convolution layers (Grad-CAM, guided Grad-CAM, visual
// backprop) and from its outputs under occlusion.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>

#include "welkor/explain/keras/gradients.hpp"

namespace welkor::explain::keras {

// A N x h x w map resized to the image's H x W (bilinear).
inline py::object resized(py::handle maps, py::handle x) {
    py::object t = tf();
    py::object size = py::make_tuple(x.attr("shape")[py::int_(1)], x.attr("shape")[py::int_(2)]);
    return t.attr("image").attr("resize")(maps[py::make_tuple(py::ellipsis(), py::none())],
                                          size)[py::make_tuple(py::ellipsis(), 0)];
}

// Grad-CAM of every convolution, by the node name the model object gives it: the class
// gradient's spatial mean weights the output channels; ReLU, resized to the image, stretched onto
// 0..1. H x W maps, in the order the convolutions ran. The maps of one size are resized in one
// call (as the channels of one picture), since a deep model has dozens of them.
inline std::vector<std::pair<py::object, py::object>> cams(py::handle model, Image& im) {
    py::object t = tf();
    ConvOutputs convs(model);
    py::object tape = t.attr("GradientTape")(), value;  // its __enter__ gives the tape itself
    core::with(tape, [&] {
        value = im.objective(forward(model, im.x));
    });
    py::list names = convs.names();
    py::list features = convs.take();
    const std::size_t n = py::len(features);
    std::vector<std::pair<py::object, py::object>> result;
    if (n == 0) return result;
    py::list grads = core::call<"gradient">(tape, value, features);
    std::map<std::pair<long, long>, std::vector<std::size_t>> sizes;  // h x w: the maps of that size
    std::vector<py::object> maps(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object weights = t.attr("reduce_mean")(grads[i], "axis"_a = py::make_tuple(1, 2), "keepdims"_a = true);
        maps[i] = t.attr("nn").attr("relu")(t.attr("reduce_sum")(weights * features[i], "axis"_a = -1))[py::int_(0)];
        py::object shape = maps[i].attr("shape");
        sizes[{py::int_(shape[py::int_(0)]), py::int_(shape[py::int_(1)])}].push_back(i);
    }
    py::object size = py::make_tuple(im.x.attr("shape")[py::int_(1)], im.x.attr("shape")[py::int_(2)]);
    for (auto& [hw, members] : sizes) {
        py::list group;
        for (std::size_t i : members) group.append(maps[i]);
        py::object stacked = t.attr("stack")(group, "axis"_a = -1)[py::make_tuple(py::none(), py::ellipsis())];
        py::object big = first_of(t.attr("image").attr("resize")(stacked, size));  // H x W x maps
        for (std::size_t k = 0; k < members.size(); ++k)
            maps[members[k]] = big[py::make_tuple(py::ellipsis(), py::int_(static_cast<long>(k)))];
    }
    for (std::size_t i = 0; i < n; ++i) result.emplace_back(names[i], ex::normalize(maps[i]));
    return result;
}

// One H x W x 3 heatmap per convolution node, keyed by its name.
inline py::object gradcam(py::handle model, py::handle img, py::handle out_class, py::handle loss) {
    Image im(model, img, out_class, loss);
    py::dict maps;
    for (auto& [name, cam] : cams(model, im)) maps[name] = ex::heatmap(cam);
    return maps;
}

// Guided backprop weighted by each layer's Grad-CAM: one H x W map (0..1) per convolution node,
// keyed by its name.
inline py::object guided_gradcam(py::handle model, py::handle img, py::handle out_class, py::handle loss) {
    Image im(model, img, out_class, loss);
    py::object np = ex::numpy();
    auto maps_of_layers = cams(model, im);
    py::object guided;
    {
        GuidedRelu swap(model);
        guided = first_of(gradients(model, im.x, im.objective, 1));
    }
    py::dict maps;
    for (auto& [name, cam] : maps_of_layers)
        maps[name] = ex::grayscale(np.attr("multiply")(guided, cam[py::make_tuple(py::ellipsis(), py::none())]));
    return maps;
}

// Each map of a N x h x w batch stretched onto 0..1.
inline py::object stretched(py::handle maps) {
    py::object t = tf();
    py::object lo = t.attr("reduce_min")(maps, "axis"_a = py::make_tuple(1, 2), "keepdims"_a = true);
    py::object hi = t.attr("reduce_max")(maps, "axis"_a = py::make_tuple(1, 2), "keepdims"_a = true);
    return (core::self_of(maps) - lo) / t.attr("maximum")(hi - lo, 1e-12);
}

// Visual backprop: the channel means of the convolution layers' (rectified) outputs, from the
// deepest: scaled up to the layer before and multiplied with its mean, down to the image. With
// smoothing, the mean mask over noisy copies of the image (as SmoothGrad). H x W, 0..1.
inline py::object visual_backprop(py::handle model, py::handle img, bool smoothing) {
    py::object t = tf();
    py::object np = ex::numpy();
    py::object x = batch_of(img)[py::slice(0, 1, 1)];
    ConvOutputs convs(model);
    if (convs.empty()) core::raise(PyExc_ValueError, "visual backprop needs a model with convolution layers");
    py::object xs = x;
    const long samples = 25;
    if (smoothing) {
        double span = py::float_(t.attr("reduce_max")(x) - t.attr("reduce_min")(x));
        py::object shape = py::make_tuple(samples).attr("__add__")(py::tuple(x.attr("shape")[py::slice(1, 4, 1)]));
        xs = x + np.attr("random")
                     .attr("default_rng")(0)
                     .attr("normal")("scale"_a = 0.15 * span, "size"_a = shape)
                     .attr("astype")(np.attr("float32"));
    }
    long n = py::int_(xs.attr("shape")[py::int_(0)]), passes = passes_for(model, x, n);
    py::list masks;
    for (long p = 0; p < passes; ++p) {
        forward(model, xs[py::slice(pass_start(p, n, passes), pass_start(p + 1, n, passes), 1)]);
        py::list outs = convs.take();
        py::object mask;
        for (long i = static_cast<long>(py::len(outs)) - 1; i >= 0; --i) {
            py::object mean = stretched(t.attr("reduce_mean")(t.attr("nn").attr("relu")(outs[i]), "axis"_a = -1));
            if (mask)
                mask = resized(mask, mean[py::make_tuple(py::ellipsis(), py::none())]) * mean;
            else
                mask = mean;
        }
        masks.append(stretched(resized(mask, x)));
    }
    return ex::normalize(t.attr("reduce_mean")(t.attr("concat")(masks, "axis"_a = 0), "axis"_a = 0).attr("numpy")());
}

// Occlusion sensitivity: a patch of the image's mean colour slid over it (half-patch strides); each
// pixel gets the mean fall of the class probability over the patches that covered it. H x W. The
// probabilities are postprocess_fn's, or the model's outputs, soft-maxed when the image's are no
// probabilities (logits).
inline py::object occlusion(py::handle model, py::handle img, py::handle out_class, py::handle postprocess_fn) {
    py::object np = ex::numpy();
    Image im(model, img, out_class, py::none());

    py::object picture = first_of(im.x);
    long h = py::int_(picture.attr("shape")[py::int_(0)]), w = py::int_(picture.attr("shape")[py::int_(1)]);
    long patch = std::max(1L, std::lround(std::min(h, w) / 8.0)), stride = std::max(1L, patch / 2);
    auto starts = [&](long size) {
        std::vector<long> s;
        for (long p = 0; p + patch < size; p += stride) s.push_back(p);
        s.push_back(std::max(0L, size - patch));
        return s;
    };
    std::vector<std::pair<long, long>> corners;
    for (long y : starts(h))
        for (long xx : starts(w)) corners.emplace_back(y, xx);
    py::object fill = picture.attr("mean")("axis"_a = py::make_tuple(0, 1));
    auto scores = [&](py::handle batch) -> py::object {
        py::object out = first_output(forward(model, batch));
        im.objective.see(out);
        py::object probs = postprocess_fn.is_none() ? out : core::invoke(postprocess_fn, out);
        if (postprocess_fn.is_none() && !im.objective.probabilities()) probs = core::ml::softmax(np, probs);
        return np.attr("asarray")(probs)[py::make_tuple(py::ellipsis(), im.objective.cls())];
    };
    double base = py::float_(scores(im.x)[py::int_(0)]);
    py::object total = np.attr("zeros")(py::make_tuple(h, w)), count = np.attr("zeros")(py::make_tuple(h, w));
    const long covers = static_cast<long>(corners.size()), passes = passes_for(model, im.x, covers);
    for (long i = 0; i < passes; ++i) {
        std::size_t start = pass_start(i, covers, passes), end = pass_start(i + 1, covers, passes);
        py::object batch = np.attr("repeat")(picture[py::make_tuple(py::none(), py::ellipsis())], end - start, 0);
        for (std::size_t k = start; k < end; ++k) {
            auto [y, xx] = corners[k];
            py::object square =
                batch[py::make_tuple(k - start, py::slice(y, y + patch, 1), py::slice(xx, xx + patch, 1))];
            np.attr("copyto")(square, fill);
        }
        py::object s = scores(batch);
        for (std::size_t k = start; k < end; ++k) {
            auto [y, xx] = corners[k];
            py::object region = py::make_tuple(py::slice(y, y + patch, 1), py::slice(xx, xx + patch, 1));
            py::object drop = py::float_(base - py::float_(s[py::int_(k - start)]).cast<double>());
            py::object t_view = total[region], c_view = count[region];
            np.attr("add")(t_view, drop, "out"_a = t_view);
            np.attr("add")(c_view, 1.0, "out"_a = c_view);
        }
    }
    return np.attr("divide")(total, count);
}

}  // namespace welkor::explain::keras
