// Gradient explanations of one image, computed by Captum: saliency, input x gradient, guided
// backprop (optionally smoothed), integrated gradients, and Grad-CAM / guided Grad-CAM per layer.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "welkor/explain/torch/layers.hpp"

namespace welkor::explain::torch {

using namespace pybind11::literals;

inline py::object captum() { return py::module_::import("captum.attr"); }

// The map_type as a string, refused early (before any computing) when it is not one of `allowed`.
inline std::string map_kind(py::handle map_type, std::initializer_list<const char*> allowed) {
    if (PyUnicode_Check(map_type.ptr())) {
        std::string kind = py::str(map_type);
        for (const char* a : allowed)
            if (kind == a) return kind;
    }
    std::string msg = "map_type must be one of";
    for (const char* a : allowed) msg += std::string(" '") + a + "'";
    msg += ", not " + py::repr(map_type).cast<std::string>();
    core::raise(PyExc_ValueError, msg.c_str());
}

// An input-shaped attribution (1 x C x H x W) as a picture: "default" H x W x 3 (H x W for one
// channel) stretched onto 0..1, "grayscale" H x W of the absolute values summed over channels,
// "raw" the attribution itself as C x H x W floats.
inline py::object picture_of(py::handle attribution, const std::string& kind) {
    py::object np = ex::numpy();
    py::object chw = attribution[py::int_(0)].attr("detach")().attr("cpu")().attr("numpy")();
    if (kind == "raw") return np.attr("array")(chw, np.attr("float32"));
    py::object hwc = chw.attr("transpose")(1, 2, 0);
    if (kind == "grayscale") return ex::grayscale(hwc);
    if (py::int_(hwc.attr("shape")[py::int_(2)]).cast<long>() == 1) hwc = hwc[py::make_tuple(py::ellipsis(), 0)];
    return ex::normalize(hwc);
}

// Samples per SmoothGrad batch: all of them for small inputs, fewer as the picture grows. Its
// noise is drawn batch by batch, so this rule stays as it is: another one would change the map.
inline long samples_per_batch(py::handle x, long n) {
    long elements = py::int_(x.attr("numel")());
    return std::max(1L, std::min(n, (1L << 20) / std::max(1L, elements)));
}

// What the tensors saved for the backward pass of one batch may take: fixed, unlike the Keras
// methods' BATCH_BYTES, which a script may set.
constexpr long kSavedBytes = 128L << 20;

// Copies of `x` per batch (at most n) whose forward pass keeps at most kSavedBytes for the
// backward pass, measured on one pass of `x` itself: the storages of the model's parameters and
// buffers, which every sample shares, left out; a storage kept twice counted once.
inline long samples_within_budget(py::handle model, py::handle x, long n) {
    py::object torch = core::ml::torch();
    py::set shared;
    auto share = [&](py::handle tensors) {
        for (py::handle p : tensors) shared.add(p.attr("untyped_storage")().attr("data_ptr")());
    };
    share(core::call<"parameters">(model));
    share(core::call<"buffers">(model));
    py::dict kept;  // storage address -> bytes
    auto pack = py::cpp_function([shared, kept](py::object t) {
        py::object storage = t.attr("untyped_storage")();
        py::object at = storage.attr("data_ptr")();
        if (!shared.contains(at)) kept[at] = storage.attr("nbytes")();
        return t;
    });
    auto unpack = py::cpp_function([](py::object t) { return t; });
    core::with(torch.attr("enable_grad")(), [&] {
        core::with(torch.attr("autograd").attr("graph").attr("saved_tensors_hooks")(pack, unpack),
                   [&] { core::invoke(model, x); });
    });
    long bytes = 0;
    for (auto item : kept) bytes += item.second.cast<long>();
    return std::max(1L, std::min(n, kSavedBytes / std::max(1L, bytes)));
}

// Runs `body(x, target)` with the model prepared (ModelRun) and given back afterwards; a caller's
// class must be one of the model's.
template <class Body>
py::object explain(py::handle model, py::handle prep_img, py::handle target, Body&& body) {
    ModelRun run(model);
    py::object x = input_of(model, prep_img);
    py::object t = target_of(model, x, target);
    std::optional<ClassCheck> check;
    if (!target.is_none()) check.emplace(model, t);
    py::object result = body(x, t);
    check.reset();
    run.restore();
    return result;
}

inline py::object vanilla_backprop(py::handle model, py::handle prep_img, py::handle target, bool times_image,
                                   py::handle map_type) {
    std::string kind = map_kind(map_type, {"default", "grayscale", "raw"});
    return explain(model, prep_img, target, [&](py::object x, py::object t) {
        py::object attr = times_image
                              ? captum().attr("InputXGradient")(model).attr("attribute")(x, "target"_a = t)
                              : captum().attr("Saliency")(model).attr("attribute")(x, "target"_a = t, "abs"_a = false);
        return picture_of(attr, kind);
    });
}

inline py::object guided_backprop(py::handle model, py::handle prep_img, py::handle target, py::handle map_type,
                                  bool smooth) {
    std::string kind = map_kind(map_type, {"default", "grayscale", "raw"});
    return explain(model, prep_img, target, [&](py::object x, py::object t) {
        return ex::quietly("Setting backward hooks on ReLU", [&] {
            py::object gbp = captum().attr("GuidedBackprop")(model);
            if (!smooth) return picture_of(gbp.attr("attribute")(x, "target"_a = t), kind);
            // SmoothGrad: the mean over noisy copies (noise 15% of the value range), from a seeded
            // generator of its own so that the caller's random stream stays as it was.
            py::object torch = core::ml::torch();
            return core::with(torch.attr("random").attr("fork_rng")("devices"_a = py::list()), [&] {
                torch.attr("manual_seed")(0);
                const long samples = 20;
                double span = py::float_((x.attr("max")() - x.attr("min")()).attr("item")());
                py::object attr = captum().attr("NoiseTunnel")(gbp).attr("attribute")(
                    x, "nt_type"_a = "smoothgrad", "nt_samples"_a = samples,
                    "nt_samples_batch_size"_a = samples_per_batch(x, samples), "stdevs"_a = 0.15 * span,
                    "target"_a = t);
                return picture_of(attr, kind);
            });
        });
    });
}

// Integrated gradients from an all-zero input by Captum's default rule, Gauss-Legendre, at
// (steps + 1) / 2 points: where the gradient along the path is smooth that beats `steps`
// midpoints, and where a ReLU network kinks it the map stays the same (correlation ~0.9999) for
// half the passes. The points run in batches of bounded memory.
inline py::object integrated_gradients(py::handle model, py::handle prep_img, py::handle target, py::handle steps,
                                       py::handle map_type) {
    std::string kind = map_kind(map_type, {"default", "grayscale", "raw"});
    long n = py::int_(core::steal_or_throw(PyNumber_Index(steps.ptr())));
    if (n < 1) core::raise(PyExc_ValueError, "steps must be at least 1");
    long points = n / 2 + n % 2;
    return explain(model, prep_img, target, [&](py::object x, py::object t) {
        py::object attr = captum().attr("IntegratedGradients")(model).attr("attribute")(
            x, "baselines"_a = core::ml::torch().attr("zeros_like")(x), "target"_a = t, "n_steps"_a = points,
            "method"_a = "gausslegendre", "internal_batch_size"_a = samples_within_budget(model, x, points));
        return picture_of(attr, kind);
    });
}

// The unprocessed picture as H x W x 3 floats in 0..1 at the input's size (for maps over it).
inline py::object background_of(py::handle picture, py::handle x) {
    if (picture.is_none()) core::raise(PyExc_ValueError, "map_type 'heatmap_on_image' needs the original image");
    py::object image = py::module_::import("PIL.Image");
    py::object np = ex::numpy();
    py::object pil = py::hasattr(picture, "convert")
                         ? core::self_of(picture)
                         : image.attr("fromarray")(np.attr("asarray")(picture).attr("astype")("uint8"));
    py::object size = py::make_tuple(x.attr("shape")[py::int_(3)], x.attr("shape")[py::int_(2)]);
    py::object rgb = pil.attr("convert")("RGB").attr("resize")(size);
    return np.attr("divide")(np.attr("asarray")(rgb, np.attr("float32")), 255.0f);
}

// Grad-CAM of every layer from one forward and one backward pass: each distinct module's output
// is kept by a forward hook (the last call's, for a module called twice) and passed on as a copy,
// so in-place steps after the layer leave it as it was; the gradients of the class score with
// respect to all of them come from one backward pass. A map per entry of `layers`: the
// gradients' means over the spatial axes weighting the output's channels, summed, ReLU
// (1 x 1 x h x w), as Captum's LayerGradCam computes it layer by layer. A layer the picture never
// reaches fails the call, or, with `drop_unrun` (the layers found by themselves: the converted
// graph has no node for it), leaves `layers`.
inline std::vector<py::object> layer_cams(py::handle model, py::handle x, py::handle t,
                                          std::vector<std::pair<py::object, py::object>>& layers, bool drop_unrun) {
    py::object torch = core::ml::torch();
    std::vector<py::object> modules;  // distinct, in order of first mention
    std::vector<py::object> first_name;  // per distinct module, the name of its first mention
    std::vector<std::size_t> slot_of;
    for (auto& [name, module] : layers) {
        std::size_t i = 0;
        while (i < modules.size() && !modules[i].is(module)) ++i;
        if (i == modules.size()) {
            modules.push_back(module);
            first_name.push_back(name);
        }
        slot_of.push_back(i);
    }
    py::list kept;  // per distinct module, the output of its last call (None until it runs)
    py::object score;
    {
        std::vector<std::unique_ptr<Hook>> hooks;
        for (std::size_t i = 0; i < modules.size(); ++i) {
            kept.append(py::none());
            py::object name = first_name[i];
            auto keep = py::cpp_function([kept, i, name](py::handle, py::handle, py::object out) -> py::object {
                if (!core::truth(core::ml::torch().attr("is_tensor")(out))) {
                    std::string msg = "layer " + py::repr(name).cast<std::string>() + " gives no single tensor";
                    core::raise(PyExc_ValueError, msg.c_str());
                }
                if (!core::truth(get<"requires_grad">(out))) core::call<"requires_grad_">(out);
                kept[i] = out;
                return core::call<"clone">(out);
            });
            hooks.push_back(std::make_unique<Hook>(core::call<"register_forward_hook">(modules[i], keep)));
        }
        core::with(torch.attr("enable_grad")(), [&] {
            py::object out = core::invoke(model, x);
            score = out.attr("select")(1, t);  // out[:, t]
        });
    }
    if (py::int_(score.attr("numel")()).cast<long>() != 1)
        core::raise(PyExc_AssertionError, "the model's output for one image must hold one score per class");
    py::list outputs;  // of the modules that ran
    std::vector<std::size_t> at(modules.size(), modules.size());  // a module's place in `outputs`
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (kept[i].is_none()) {
            if (!drop_unrun)
                core::raise(PyExc_AssertionError, "Forward hook did not obtain any outputs for given layer");
            continue;
        }
        at[i] = py::len(outputs);
        outputs.append(kept[i]);
    }
    std::size_t j = 0;  // the layers that ran, moved to the front
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (at[slot_of[i]] == modules.size()) continue;
        layers[j] = layers[i];
        slot_of[j++] = slot_of[i];
    }
    layers.resize(j);
    slot_of.resize(j);
    if (layers.empty()) return {};
    py::tuple grads = torch.attr("autograd").attr("grad")(score, py::tuple(outputs));
    std::vector<py::object> cams;
    core::with(torch.attr("no_grad")(), [&] {
        for (std::size_t i = 0; i < py::len(outputs); ++i) {
            py::object g = grads[i];
            long dims = py::int_(g.attr("dim")());
            if (dims > 2) {
                py::tuple spatial(dims - 2);
                for (long d = 2; d < dims; ++d) spatial[d - 2] = py::int_(d);
                g = torch.attr("mean")(g, "dim"_a = spatial, "keepdim"_a = true);
            }
            py::object summed = torch.attr("sum")(g * outputs[i], "dim"_a = 1, "keepdim"_a = true);
            cams.push_back(torch.attr("nn").attr("functional").attr("relu")(summed));
        }
    });
    std::vector<py::object> per_layer;
    for (std::size_t s : slot_of) per_layer.push_back(cams[at[s]]);
    return per_layer;
}

// Grad-CAM of each layer, upsampled to the input and stretched onto 0..1; one map per layer, by
// layer name, in order.
inline py::object gradcam(py::handle model, py::handle target, py::handle prep_img, py::handle original_image,
                          py::handle layer_list, py::handle map_type) {
    std::string kind = map_kind(map_type, {"heatmap", "grayscale", "heatmap_on_image"});
    return explain(model, prep_img, target, [&](py::object x, py::object t) {
        py::object np = ex::numpy();
        py::object background = kind == "heatmap_on_image" ? background_of(original_image, x) : py::none();
        py::object size = py::make_tuple(x.attr("shape")[py::int_(2)], x.attr("shape")[py::int_(3)]);
        py::object interpolate = captum().attr("LayerAttribution").attr("interpolate");
        auto layers = layers_of(model, layer_list);
        py::dict maps;
        if (layers.empty()) return py::object(maps);
        auto cams = layer_cams(model, x, t, layers, layer_list.is_none());
        for (std::size_t i = 0; i < layers.size(); ++i) {
            py::object up = interpolate(cams[i], size, "interpolate_mode"_a = "bilinear");
            py::object m = ex::normalize(up[py::make_tuple(0, 0)].attr("detach")().attr("cpu")().attr("numpy")());
            py::object& name = layers[i].first;
            if (kind == "grayscale")
                maps[name] = m;
            else if (kind == "heatmap")
                maps[name] = ex::heatmap(m);
            else
                maps[name] =
                    np.attr("add")(np.attr("multiply")(ex::heatmap(m), 0.5f), np.attr("multiply")(background, 0.5f));
        }
        return py::object(maps);
    });
}

// Guided Grad-CAM of each layer: guided backprop, computed once, weighted by the layer's
// upsampled Grad-CAM.
inline py::object guided_gradcam(py::handle model, py::handle target, py::handle prep_img, py::handle layer_list,
                                 py::handle map_type) {
    std::string kind = map_kind(map_type, {"grayscale", "default", "raw"});
    return explain(model, prep_img, target, [&](py::object x, py::object t) {
        auto layers = layers_of(model, layer_list);
        py::dict maps;
        if (layers.empty()) return py::object(maps);
        auto cams = layer_cams(model, x, t, layers, layer_list.is_none());
        py::object guided = ex::quietly("Setting backward hooks on ReLU", [&] {
            return captum().attr("GuidedBackprop")(model).attr("attribute")(x, "target"_a = t);
        });
        py::object size = py::make_tuple(x.attr("shape")[py::int_(2)], x.attr("shape")[py::int_(3)]);
        py::object interpolate = captum().attr("LayerAttribution").attr("interpolate");
        for (std::size_t i = 0; i < layers.size(); ++i)
            maps[layers[i].first] =
                picture_of(guided * interpolate(cams[i], size, "interpolate_mode"_a = "bilinear"), kind);
        return py::object(maps);
    });
}

}  // namespace welkor::explain::torch
