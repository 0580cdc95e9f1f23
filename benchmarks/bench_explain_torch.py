"""integrated_gradients of welkor.explain.torch (100 steps, batched) against a loop of 100 single
forward and backward passes that sums the same path integral, on a tiny CNN (3 x 16 x 16 input).

Run: OMP_NUM_THREADS=1 PYTHONPATH=<build>/python python benchmarks/bench_explain_torch.py
Goal: at least 5x faster than the loop.
"""
import numpy as np
import torch
from captum.attr._utils.approximation_methods import approximation_parameters
from torch import nn

import welkor.explain.torch as wt
from timing import best_of

STEPS = 100
REPEATS = 5


def tiny_cnn():
    """The tests' tiny CNN: three convolutions (in-place ReLU), batch norm, a linear head."""
    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(3, 6, 3, padding=1), nn.BatchNorm2d(6), nn.ReLU(inplace=True),
        nn.Conv2d(6, 8, 3, padding=1), nn.ReLU(inplace=True), nn.MaxPool2d(2),
        nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(inplace=True),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 5)).eval()


def loop_integrated_gradients(model, x, target, steps):
    """The same sum (midpoint rule over the path from black), one point per pass."""
    weights, points = (f(steps) for f in approximation_parameters("riemann_middle"))
    total = torch.zeros_like(x)
    for w, a in zip(weights, points):
        xa = (a * x).requires_grad_(True)
        (g,) = torch.autograd.grad(model(xa)[0, target], xa)
        total += w * g
    return (total * x)[0].numpy()


def main():
    torch.set_num_threads(1)
    model = tiny_cnn()
    x = torch.rand(1, 3, 16, 16, generator=torch.Generator().manual_seed(1))
    ours, batched = best_of(lambda: wt.integrated_gradients(model, 3, "three", x, steps=STEPS, map_type="raw"),
                            REPEATS)
    loop, looped = best_of(lambda: loop_integrated_gradients(model, x, 3, STEPS), REPEATS)
    assert np.allclose(batched, looped, rtol=1e-3, atol=1e-6), "the two sums differ"
    print(f"integrated gradients, {STEPS} steps, tiny CNN 3x16x16 (best of {REPEATS})")
    print(f"  integrated_gradients (batched):      {ours * 1e3:8.1f} ms")
    print(f"  loop of single forward/backward:     {loop * 1e3:8.1f} ms")
    print(f"  ratio (loop / integrated_gradients): {loop / ours:.1f}x")


if __name__ == "__main__":
    main()
