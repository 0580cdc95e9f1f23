"""keras_integrated_grad and keras_smoothgrad of welkor.explain.keras (samples batched through the
tape) against one gradient tape per sample computing the same result, on a tiny tf-keras CNN
(16 x 16 x 3 input, three convolutions).

Run: OMP_NUM_THREADS=1 TF_USE_LEGACY_KERAS=1 PYTHONPATH=<build>/python python benchmarks/bench_explain_keras.py
Goal: at least 5x faster than one tape per sample, for both.
"""
import os

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import tf_keras as keras  # noqa: E402

import welkor.explain.keras as wk  # noqa: E402
from timing import best_of  # noqa: E402

IG_STEPS = 100  # as keras_integrated_grad
SG_SAMPLES = 25  # as keras_smoothgrad
REPEATS = 5
TARGET = 2


def tiny_cnn():
    keras.utils.set_random_seed(0)
    L = keras.layers
    inp = L.Input((16, 16, 3))
    h = L.Conv2D(6, 3, padding="same", activation="relu")(inp)
    h = L.Conv2D(8, 3, padding="same", activation="relu")(h)
    h = L.MaxPool2D()(h)
    h = L.Conv2D(8, 3, padding="same", activation="relu")(h)
    h = L.GlobalAveragePooling2D()(h)
    return keras.Model(inp, L.Dense(5, activation="softmax")(L.Dense(8)(h) * 0.01))


def one_gradient(model, x):
    x = tf.convert_to_tensor(x[None])
    with tf.GradientTape() as tape:
        tape.watch(x)
        y = model(x, training=False)
        value = -keras.losses.categorical_crossentropy(tf.one_hot([TARGET], 5), y)[0]
    return tape.gradient(value, x)[0].numpy()


def loop_integrated_gradients(model, image):
    x = image.astype(np.float32)
    total = sum(one_gradient(model, (k + 0.5) / IG_STEPS * x) for k in range(IG_STEPS))
    return total / IG_STEPS * x


def loop_smoothgrad(model, image):
    x = image.astype(np.float32)
    noise = np.random.default_rng(0).normal(scale=0.15 * (x.max() - x.min()), size=(SG_SAMPLES,) + x.shape)
    total = sum(one_gradient(model, x + n.astype(np.float32)) for n in noise)
    return np.abs(total / SG_SAMPLES).sum(axis=2)


def compare(label, ours_fn, loop_fn):
    ours_fn(), loop_fn()  # warm-up: tracing, first-call costs
    ours, batched = best_of(ours_fn, REPEATS)
    loop, looped = best_of(loop_fn, REPEATS)
    assert np.allclose(batched, looped, rtol=1e-3, atol=1e-6 * np.abs(looped).max()), f"{label}: results differ"
    print(f"{label} (best of {REPEATS})")
    print(f"  batched:                 {ours * 1e3:8.1f} ms")
    print(f"  one tape per sample:     {loop * 1e3:8.1f} ms")
    print(f"  ratio (loop / batched):  {loop / ours:.1f}x")


def main():
    model = tiny_cnn()
    image = (np.random.default_rng(1).random((16, 16, 3)) * 255).astype(np.uint8)
    batch = image[None]
    compare(f"keras_integrated_grad, {IG_STEPS} steps",
            lambda: wk.keras_integrated_grad(model=model, img=batch, result_dir=None, out_class=TARGET, loss=None),
            lambda: loop_integrated_gradients(model, image))
    compare(f"keras_smoothgrad, {SG_SAMPLES} samples",
            lambda: wk.keras_smoothgrad(model=model, img=batch, result_dir=None, out_class=TARGET, loss=None),
            lambda: loop_smoothgrad(model, image))


if __name__ == "__main__":
    main()
