"""Model conversions against the converters called directly, and what a big model costs a send.

Run: OMP_NUM_THREADS=1 TF_USE_LEGACY_KERAS=1 PYTHONPATH=<build>/python python benchmarks/bench_model.py
Goals: converting the tiny CNN takes at most 1.2x the exporter called directly (torch's
TorchScript-based exporter writing the file; tf2onnx writing the file); a ~100 MB model goes to
the engine by path: the envelope stays a few hundred bytes and update() costs no serialization of
the model.
"""
import os
import tempfile
import time
import warnings

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
warnings.filterwarnings("ignore", category=DeprecationWarning)

import numpy as np  # noqa: E402

from welkor.render.model import Model  # noqa: E402


class Sink:
    """A socket that keeps the size of what it is handed."""

    def __init__(self):
        self.sizes = []

    def add_to_q(self, envelope, debug):
        self.sizes.append(envelope.ByteSize())


def best_time(fn, budget=2.0, min_runs=5):
    fn()  # warm up
    best = float("inf")
    runs = 0
    start = time.perf_counter()
    while runs < min_runs or time.perf_counter() - start < budget:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best


def best_pair(ours, direct, budget=3.0, min_runs=5):
    """Best times of both, run alternately, so that a change of load on the machine hits both."""
    ours(), direct()  # warm up
    best = [float("inf"), float("inf")]
    runs = 0
    start = time.perf_counter()
    while runs < min_runs or time.perf_counter() - start < budget:
        for i, fn in enumerate((ours, direct)):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
        runs += 1
    return best


def row(label, ours, direct):
    print(f"{label:<28} {ours * 1e3:>10.2f}ms {direct * 1e3:>10.2f}ms {ours / direct:>8.2f}x")


def torch_cases(tmp):
    import torch

    torch.set_num_threads(1)

    class TinyCNN(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.features = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 8, 3),
                                                torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(1))
            self.fc = torch.nn.Linear(8, 10)

        def forward(self, x):
            return self.fc(torch.flatten(self.features(x), 1))

    net, x = TinyCNN().eval(), torch.rand(1, 3, 32, 32)
    path = os.path.join(tmp, "torch.onnx")
    model = Model(Sink())
    ours, direct = best_pair(lambda: model.torch(net, x, name=path),
                             lambda: torch.onnx.export(net, (x,), path, opset_version=12, dynamo=False))
    row("tiny CNN, torch", ours, direct)

    # ~100 MB of weights
    big = torch.nn.Sequential(torch.nn.Linear(5000, 5000), torch.nn.ReLU(), torch.nn.Linear(5000, 10)).eval()
    xb = torch.rand(1, 5000)
    big_path = os.path.join(tmp, "big.onnx")
    ours, direct = best_pair(lambda: model.torch(big, xb, name=big_path),
                             lambda: torch.onnx.export(big, (xb,), big_path, opset_version=12, dynamo=False), 8, 3)
    row("100 MB MLP, torch", ours, direct)
    import onnx

    sink = Sink()
    send = Model(sink).torch(big, xb, name=big_path).inputs(xb)
    t0 = time.perf_counter()
    send.update()
    sent = time.perf_counter() - t0
    loaded = onnx.load(big_path)
    serialize = best_time(loaded.SerializeToString, 3, 3)
    print(f"  file {os.path.getsize(big_path) / 1e6:.0f} MB; envelope sent {sink.sizes[-1]} bytes (input: "
          f"{xb.numel() * 4} bytes of it); update() {sent * 1e3:.2f}ms vs {serialize * 1e3:.0f}ms to serialize "
          "the model")


def keras_cases(tmp):
    import tensorflow as tf
    import tf2onnx
    import tf_keras as keras

    inp = keras.layers.Input((32, 32, 3))
    h = keras.layers.Conv2D(8, 3, activation="relu")(inp)
    h = keras.layers.Conv2D(8, 3, activation="relu")(h)
    out = keras.layers.Dense(10)(keras.layers.GlobalAveragePooling2D()(h))
    net = keras.Model(inp, out)
    spec = [tf.TensorSpec((None, 32, 32, 3), tf.float32, name="input")]
    path = os.path.join(tmp, "keras.onnx")
    model = Model(Sink())
    ours, direct = best_pair(lambda: model.keras(net, spec, name=path),
                             lambda: tf2onnx.convert.from_keras(net, input_signature=spec, output_path=path), 5)
    row("tiny CNN, tf-keras", ours, direct)


def main():
    print(f"{'case':<28} {'Model':>12} {'direct':>12} {'ratio':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        torch_cases(tmp)
        keras_cases(tmp)


if __name__ == "__main__":
    main()
