// Gradient explanations of one image by a Keras classifier: vanilla, guided, grad x image,
// integrated gradients and SmoothGrad (their many samples batched through the tape).
#pragma once

#include "welkor/explain/keras/batch.hpp"

namespace welkor::explain::keras {

// The first image of `img` as a batch of one, and what the gradients climb for it.
struct Image {
    py::object x;
    Objective objective;
    Image(py::handle model, py::handle img, py::handle out_class, py::handle loss)
        : x(batch_of(img)[py::slice(0, 1, 1)]), objective(model, x, out_class, loss) {}
};

// Gradient of minus the loss for the image: H x W x C.
inline py::object vanilla_backprop(py::handle model, py::handle img, py::handle out_class, py::handle loss) {
    Image im(model, img, out_class, loss);
    return first_of(gradients(model, im.x, im.objective, 1));
}

// The same with guided ReLU: only positive evidence flows back. H x W x C.
inline py::object guided_backprop(py::handle model, py::handle img, py::handle out_class, py::handle loss) {
    Image im(model, img, out_class, loss);
    GuidedRelu guided(model);
    return first_of(gradients(model, im.x, im.objective, 1));
}

// Gradient (guided when asked) times the image: H x W x C.
inline py::object grad_x_image(py::handle model, py::handle img, py::handle out_class, bool guided_grads,
                               py::handle loss) {
    Image im(model, img, out_class, loss);
    py::object g;
    if (guided_grads) {
        GuidedRelu guided(model);
        g = gradients(model, im.x, im.objective, 1);
    } else {
        g = gradients(model, im.x, im.objective, 1);
    }
    return first_of(g * im.x);
}

// Integrated gradients from a black image: the mean gradient at the midpoints of `steps` equal
// pieces of the path, times the image (H x W x C); their sum approaches the objective's rise.
inline py::object integrated_gradients(py::handle model, py::handle img, py::handle out_class, py::handle loss,
                                       long steps = 100) {
    Image im(model, img, out_class, loss);
    py::object t = tf();
    py::object alphas = t.attr("reshape")(
        (t.attr("range")(steps, "dtype"_a = t.attr("float32")) + py::float_(0.5)) / py::float_(double(steps)),
        py::make_tuple(-1, 1, 1, 1));
    py::object path = alphas * im.x;
    py::object g = gradients(model, path, im.objective, passes_for(model, im.x, steps));
    return first_of(t.attr("reduce_mean")(g, "axis"_a = 0, "keepdims"_a = true) * im.x);
}

// SmoothGrad: the mean gradient over noisy copies (noise 15% of the value range, from a seeded
// generator of its own), shown as the absolute values summed over the channels: H x W.
inline py::object smoothgrad(py::handle model, py::handle img, py::handle out_class, py::handle loss,
                             long samples = 25) {
    Image im(model, img, out_class, loss);
    py::object t = tf();
    py::object np = ex::numpy();
    double span = py::float_(t.attr("reduce_max")(im.x) - t.attr("reduce_min")(im.x));
    py::object shape = py::make_tuple(samples).attr("__add__")(py::tuple(im.x.attr("shape")[py::slice(1, 4, 1)]));
    py::object noise = np.attr("random")
                           .attr("default_rng")(0)
                           .attr("normal")("scale"_a = 0.15 * span, "size"_a = shape)
                           .attr("astype")(np.attr("float32"));
    py::object g = gradients(model, im.x + noise, im.objective, passes_for(model, im.x, samples));
    py::object mean = t.attr("reduce_mean")(g, "axis"_a = 0).attr("numpy")();
    return np.attr("abs")(mean).attr("sum")("axis"_a = 2);
}

}  // namespace welkor::explain::keras
