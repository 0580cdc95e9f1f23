"""welkor.explain.torch against plain torch and Captum, on the same input in one run.

1. Tiny CNN (3 x 16 x 16): integrated_gradients (steps=100: 50 Gauss-Legendre points, batched)
   against a loop of single forward and backward passes that sums the same path integral. Goal: at
   least 4x faster (at 50 points Captum's set-up of the points, ~1.6 ms, is a third of the batched
   run; the loop pays it too).
2. resnet18 (torchvision, random weights, 224 x 224):
   - gradcam and guided_gradcam over every convolution (20) against one forward and backward pass
     with hooks on all of them. Goal: at most 1.3x the pass. guided_gradcam needs guided backprop
     on top, a second backward pass with its own ReLU rule, so it is also measured against that
     pass plus one Captum GuidedBackprop (goal: at most 1.1x), and the pass with a second backward
     pass on the same forward shows the least any guided Grad-CAM could take.
   - integrated_gradients (steps=100, as the explain board asks) against Captum's default
     (IntegratedGradients(model).attribute(x, target=t): 50 Gauss-Legendre points, one batch).
     Goal: at most 1.1x, the same map (correlation ~1.0, completeness as Captum's).
   The per-layer Captum path (one pass per layer) and 100 midpoints are timed for reference.
   Sides alternate within each round; times are medians; every map is checked before timing.

Run: PYTHONPATH=<build>/python python benchmarks/bench_explain_torch.py [--rounds 5] [--threads 1]
     [--only tiny|cam|ig]
"""
import argparse
import warnings

import numpy as np
import torch
from captum.attr import GuidedBackprop, GuidedGradCam, IntegratedGradients, LayerAttribution, LayerGradCam
from captum.attr._utils.approximation_methods import approximation_parameters
from torch import nn

import welkor.explain.torch as wt
from timing import alternate, best_of

STEPS = 100
REPEATS = 20
TARGET = 3


def tiny_cnn():
    """The tests' tiny CNN: three convolutions (in-place ReLU), batch norm, a linear head."""
    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(3, 6, 3, padding=1), nn.BatchNorm2d(6), nn.ReLU(inplace=True),
        nn.Conv2d(6, 8, 3, padding=1), nn.ReLU(inplace=True), nn.MaxPool2d(2),
        nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(inplace=True),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 5)).eval()


def loop_integrated_gradients(model, x, target, steps):
    """The same sum (Gauss-Legendre over the path from black, (steps + 1) // 2 points), one point per pass."""
    weights, points = (f((steps + 1) // 2) for f in approximation_parameters("gausslegendre"))
    total = torch.zeros_like(x)
    for w, a in zip(weights, points):
        xa = (a * x).requires_grad_(True)
        (g,) = torch.autograd.grad(model(xa)[0, target], xa)
        total += w * g
    return (total * x)[0].numpy()


def tiny_section():
    model = tiny_cnn()
    x = torch.rand(1, 3, 16, 16, generator=torch.Generator().manual_seed(1))
    ours, batched = best_of(lambda: wt.integrated_gradients(model, 3, "three", x, steps=STEPS, map_type="raw"),
                            REPEATS)
    loop, looped = best_of(lambda: loop_integrated_gradients(model, x, 3, STEPS), REPEATS)
    assert np.allclose(batched, looped, rtol=1e-3, atol=1e-6), "the two sums differ"
    print(f"integrated gradients, steps={STEPS}, tiny CNN 3x16x16 (best of {REPEATS})")
    print(f"  integrated_gradients (batched):      {ours * 1e3:8.1f} ms")
    print(f"  loop of single forward/backward:     {loop * 1e3:8.1f} ms")
    print(f"  ratio (loop / integrated_gradients): {loop / ours:.1f}x   goal >= 4x")


def report(title, medians, base, goals=None):
    print(title)
    for name, t in medians.items():
        goal = f"   goal <= {goals[name]}x" if goals and name in goals else ""
        print(f"  {name:44s} {t * 1e3:9.1f} ms   {t / medians[base]:6.2f}x {base}{goal}")


def hooked_pass(model, x, target, layers):
    """One forward and backward pass with hooks on every layer: the gradients Grad-CAM needs."""
    outputs = []
    hooks = [layer.register_forward_hook(lambda m, i, o: outputs.append(o)) for layer in layers]
    try:
        score = model(x.clone().requires_grad_(True))[0, target]
    finally:
        for h in hooks:
            h.remove()
    return torch.autograd.grad(score, outputs)


def two_backward_passes(model, x, target, layers):
    """One forward pass, the backward pass to the layers and a second one to the input."""
    outputs = []
    hooks = [layer.register_forward_hook(lambda m, i, o: outputs.append(o)) for layer in layers]
    try:
        xx = x.clone().requires_grad_(True)
        score = model(xx)[0, target]
    finally:
        for h in hooks:
            h.remove()
    return torch.autograd.grad(score, outputs, retain_graph=True), torch.autograd.grad(score, xx)


def per_layer_gradcam(model, x, target, layers):
    """Captum's LayerGradCam one layer at a time, shown as gradcam shows it (grayscale)."""
    maps = []
    for layer in layers:
        cam = LayerGradCam(model, layer).attribute(x.clone().requires_grad_(True), target=target,
                                                   relu_attributions=True)
        up = LayerAttribution.interpolate(cam, tuple(x.shape[2:]), interpolate_mode="bilinear")[0, 0]
        up = up.detach().numpy()
        span = up.max() - up.min()
        maps.append((up - up.min()) / span if span > 0 else np.zeros_like(up))
    return maps


def per_layer_guided(model, x, target, layers):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return [GuidedGradCam(model, layer).attribute(x.clone().requires_grad_(True), target=target,
                                                      interpolate_mode="bilinear")[0].detach().numpy()
                for layer in layers]


def guided_backprop(model, x, target):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return GuidedBackprop(model).attribute(x.clone().requires_grad_(True), target=target)


def resnet18():
    import torchvision

    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None).eval()
    for m in model.modules():  # guided backprop's hooks refuse in-place ReLU; the package turns it off too
        if hasattr(m, "inplace"):
            m.inplace = False
    return model, torch.rand(1, 3, 224, 224, generator=torch.Generator().manual_seed(1))


def cam_section(rounds):
    model, x = resnet18()
    convs = [m for m in model.modules() if isinstance(m, nn.Conv2d)]
    # the maps first: the same as Captum's, layer by layer
    ours = wt.gradcam(model, TARGET, "", x, None, layer_list=None, map_type="grayscale")
    diff = max(float(np.abs(a - b).max()) for a, b in zip(ours.values(), per_layer_gradcam(model, x, TARGET, convs)))
    guided = wt.guided_gradcam(model, TARGET, "", x, layer_list=None, map_type="raw")
    gdiff = max(float(np.abs(a - b).max() / max(np.abs(b).max(), 1e-30))
                for a, b in zip(guided.values(), per_layer_guided(model, x, TARGET, convs)))
    print(f"resnet18 224x224, {len(convs)} convolutions, {torch.get_num_threads()} thread(s), "
          f"medians of {rounds} alternating rounds")
    print(f"  maps against Captum layer by layer: Grad-CAM max |diff| {diff:.1e}, "
          f"guided Grad-CAM max |diff| / max {gdiff:.1e}")

    pass_name = "one forward+backward, hooks on all layers"
    report("Grad-CAM, every layer", alternate({
        pass_name: lambda: hooked_pass(model, x, TARGET, convs),
        "gradcam (heatmap)": lambda: wt.gradcam(model, TARGET, "", x, None, layer_list=None, map_type="heatmap"),
        "Captum LayerGradCam layer by layer (before)": lambda: per_layer_gradcam(model, x, TARGET, convs),
    }, rounds), pass_name, {"gradcam (heatmap)": 1.3})
    with_gbp = "that pass + one Captum GuidedBackprop"
    medians = alternate({
        pass_name: lambda: hooked_pass(model, x, TARGET, convs),
        with_gbp: lambda: (hooked_pass(model, x, TARGET, convs), guided_backprop(model, x, TARGET)),
        "one forward, two backward passes (the least)": lambda: two_backward_passes(model, x, TARGET, convs),
        "guided_gradcam (grayscale)": lambda: wt.guided_gradcam(model, TARGET, "", x, layer_list=None),
        "Captum GuidedGradCam layer by layer (before)": lambda: per_layer_guided(model, x, TARGET, convs),
    }, rounds)
    report("guided Grad-CAM, every layer", medians, pass_name, {"guided_gradcam (grayscale)": 1.3})
    print(f"  guided_gradcam / ({with_gbp}): {medians['guided_gradcam (grayscale)'] / medians[with_gbp]:.2f}x"
          "   goal <= 1.1x")


def ig_section(rounds):
    """Integrated gradients: the same map as Captum's default, as complete."""
    model, x = resnet18()
    with torch.no_grad():
        gap = float(model(x)[0, TARGET] - model(torch.zeros_like(x))[0, TARGET])
    mine = wt.integrated_gradients(model, TARGET, "", x, steps=STEPS, map_type="raw")
    default, delta = IntegratedGradients(model).attribute(x, target=TARGET, return_convergence_delta=True)
    default = default[0].detach().numpy()
    midpoints = IntegratedGradients(model).attribute(x, target=TARGET, n_steps=STEPS, method="riemann_middle",
                                                     internal_batch_size=6)[0].detach().numpy()
    corr = np.corrcoef(mine.ravel(), default.ravel())[0, 1]
    corr_mid = np.corrcoef(mine.ravel(), midpoints.ravel())[0, 1]
    print(f"resnet18 224x224, {torch.get_num_threads()} thread(s), medians of {rounds} alternating rounds")
    print(f"integrated gradients, steps={STEPS}: correlation with Captum's default {corr:.6f}, with 100 midpoints "
          f"{corr_mid:.6f}; completeness |sum - gap| {abs(mine.sum() - gap):.2e} (Captum's own {abs(float(delta)):.2e})")
    default_name = "Captum default (50 Gauss-Legendre, one batch)"
    report("integrated gradients", alternate({
        default_name: lambda: IntegratedGradients(model).attribute(x, target=TARGET),
        "integrated_gradients(steps=100)": lambda: wt.integrated_gradients(model, TARGET, "", x, steps=STEPS),
        "100 midpoints, batches of 6 (before)": lambda: IntegratedGradients(model).attribute(
            x, target=TARGET, n_steps=STEPS, method="riemann_middle", internal_batch_size=6),
    }, rounds), default_name, {"integrated_gradients(steps=100)": 1.1})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--only", choices=["tiny", "cam", "ig"], help="run one section")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    sections = {"tiny": tiny_section, "cam": lambda: cam_section(args.rounds), "ig": lambda: ig_section(args.rounds)}
    for name, section in sections.items():
        if args.only in (None, name):
            section()


if __name__ == "__main__":
    main()
