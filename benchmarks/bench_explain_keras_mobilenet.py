"""welkor.explain.keras on MobileNetV2 (tf.keras.applications, weights=None, 224 x 224 x 3; nothing is
downloaded) against plain TensorFlow code computing the same maps:

- keras_gradcam against one model that outputs every convolution and the prediction
  (tf.keras.Model(inputs, [conv outputs..., prediction]), built once beforehand) and one GradientTape
  computing all gradients at once, then the same per-layer maps;
- keras_integrated_grad (100 midpoints) and keras_smoothgrad (25 noisy copies) against a plain tape
  in batches of 32.

Each pair runs on the same input with the sides alternating; the figures are medians and the ratio is
ours / peer. The maps are checked equal (to float tolerance) before timing.

Run, with OMP_NUM_THREADS=1 TF_USE_LEGACY_KERAS=1 PYTHONPATH=<build>/python:
    python benchmarks/bench_explain_keras_mobilenet.py [rounds, default 9] [gradcam | integrated | smoothgrad]
Goal: every ratio at most 1.1.
"""
import os
import sys

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import tf_keras as keras  # noqa: E402

import welkor.explain.keras as wk  # noqa: E402
from timing import alternate  # noqa: E402

TARGET = 3
CLASSES = 1000
PEER_BATCH = 32
IG_STEPS = 100  # as keras_integrated_grad
SG_SAMPLES = 25  # as keras_smoothgrad
GOAL = 1.1


def objective(y, n):
    """Minus the categorical cross-entropy of the target class, summed over the batch."""
    return -tf.reduce_sum(keras.losses.categorical_crossentropy(tf.one_hot([TARGET] * n, CLASSES), y))


def input_gradients(model, xs, batch):
    parts = []
    for start in range(0, xs.shape[0], batch):
        part = xs[start:start + batch]
        with tf.GradientTape() as tape:
            tape.watch(part)
            value = objective(model(part, training=False), part.shape[0])
        parts.append(tape.gradient(value, part))
    return tf.concat(parts, axis=0)


def peer_integrated_gradients(model, x):
    alphas = tf.reshape((tf.range(IG_STEPS, dtype=tf.float32) + 0.5) / IG_STEPS, (-1, 1, 1, 1))
    grads = input_gradients(model, alphas * x, PEER_BATCH)
    return (tf.reduce_mean(grads, axis=0) * x[0]).numpy()


def peer_smoothgrad(model, x):
    picture = x.numpy()
    noise = np.random.default_rng(0).normal(scale=0.15 * float(picture.max() - picture.min()),
                                            size=(SG_SAMPLES,) + picture.shape[1:]).astype(np.float32)
    grads = input_gradients(model, x + noise, PEER_BATCH)
    return np.abs(tf.reduce_mean(grads, axis=0).numpy()).sum(axis=2)


def jet(m):
    """A 0..1 map in the jet colours, H x W x 3."""
    return np.stack([np.clip(1.5 - np.abs(m * 4.0 - c), 0.0, 1.0) for c in (3.0, 2.0, 1.0)], axis=-1)


def peer_gradcam(multi, names, x):
    with tf.GradientTape() as tape:
        *features, y = multi(x, training=False)
        value = objective(y, 1)
    grads = tape.gradient(value, features)
    maps = {}
    for name, f, g in zip(names, features, grads):
        weights = tf.reduce_mean(g, axis=(1, 2), keepdims=True)
        cam = tf.nn.relu(tf.reduce_sum(weights * f, axis=-1))
        cam = tf.image.resize(cam[..., None], x.shape[1:3])[0, ..., 0].numpy()
        lo, hi = cam.min(), cam.max()
        cam = (cam - lo) / np.float32(hi - lo) if hi > lo else np.zeros_like(cam)
        maps[name] = jet(cam).astype(np.float32)
    return maps


def report(label, ours, peer, rounds):
    medians = alternate({"ours": ours, "peer": peer}, rounds)
    t_ours, t_peer = medians["ours"], medians["peer"]
    ratio = t_ours / t_peer
    print(f"{label} (medians of {rounds}, sides alternating)")
    print(f"  welkor: {t_ours * 1e3:8.1f} ms   peer: {t_peer * 1e3:8.1f} ms   ratio: {ratio:.2f}x"
          f"  {'ok' if ratio <= GOAL else 'ABOVE GOAL'}")
    return ratio <= GOAL


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    keras.utils.set_random_seed(0)
    model = tf.keras.applications.MobileNetV2(weights=None, input_shape=(224, 224, 3))
    image = (np.random.default_rng(1).random((1, 224, 224, 3)) * 255).astype(np.uint8)
    x = tf.convert_to_tensor(image.astype(np.float32))
    kinds = (keras.layers.Conv2D, keras.layers.DepthwiseConv2D)
    convs = [layer for layer in model.layers if isinstance(layer, kinds)]
    multi = keras.Model(model.inputs, [layer.output for layer in convs] + [model.output])
    names = [f"{layer.name}/BiasAdd" for layer in convs]
    kw = dict(model=model, img=image, result_dir=None, out_class=TARGET, loss=None)
    cases = [
        ("keras_gradcam vs one multi-output model and one tape", lambda: wk.keras_gradcam(**kw),
         lambda: peer_gradcam(multi, names, x), rounds * 2),
        (f"keras_integrated_grad ({IG_STEPS} midpoints) vs a plain tape in batches of {PEER_BATCH}",
         lambda: wk.keras_integrated_grad(**kw), lambda: peer_integrated_gradients(model, x), rounds),
        (f"keras_smoothgrad ({SG_SAMPLES} samples) vs a plain tape in batches of {PEER_BATCH}",
         lambda: wk.keras_smoothgrad(**kw), lambda: peer_smoothgrad(model, x), rounds),
    ]
    ok = True
    for label, ours, peer, n in (case for case in cases if only in case[0]):
        a, b = ours(), peer()  # warm-up, and the same maps
        if isinstance(a, dict):
            assert list(a) == list(b), f"{label}: other layers"
            for key in a:
                np.testing.assert_allclose(a[key], b[key], atol=1e-4, err_msg=f"{label}: {key}")
        else:
            np.testing.assert_allclose(a, b, rtol=1e-3, atol=1e-4 * np.abs(b).max(), err_msg=label)
        ok &= report(label, ours, peer, n)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
