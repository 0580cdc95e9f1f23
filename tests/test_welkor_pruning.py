"""welkor.explain.keras.welkor_pruning: magnitude pruning of a tiny tf-keras classifier."""
import inspect
import os

import numpy as np
import pytest

from welkor.explain.keras.welkor_pruning import welkor_pruning


@pytest.fixture(scope="module")
def tfmot(tf):
    return pytest.importorskip("tensorflow_model_optimization")


def classifier(keras):
    keras.utils.set_random_seed(0)
    return keras.Sequential([keras.layers.Input((8,)), keras.layers.Dense(16, activation="relu"),
                             keras.layers.Dense(3)])


def samples(n):
    rng = np.random.default_rng(0)
    return rng.random((n, 8), dtype=np.float32), rng.integers(0, 3, n)


@pytest.fixture
def recorded(tfmot, monkeypatch):
    """Records what the schedule and the summaries callback are given."""
    seen = {"schedules": [], "logdirs": []}
    sparsity = tfmot.sparsity.keras
    schedule, summaries = sparsity.PolynomialDecay, sparsity.PruningSummaries

    def polynomial(**kwargs):
        seen["schedules"].append(kwargs)
        return schedule(**kwargs)

    def logged(**kwargs):
        seen["logdirs"].append(kwargs["log_dir"])
        return summaries(**kwargs)

    monkeypatch.setattr(sparsity, "PolynomialDecay", polynomial)
    monkeypatch.setattr(sparsity, "PruningSummaries", logged)
    return seen


def test_constructor_and_signature():
    assert welkor_pruning().model is None
    marker = object()
    assert welkor_pruning(marker).model is marker and welkor_pruning(model=marker).model is marker
    assert str(inspect.signature(welkor_pruning.pruning_model)) == (
        "(self, train_data, train_labels, batch_size=128, epochs=2, validation_split=0.1, initial_sparsity=0.5, "
        "final_sparsity=0.8, begin_step=0, end_step=0)")
    with pytest.raises(TypeError):
        welkor_pruning().pruning_model(np.zeros((2, 8)))


@pytest.mark.slow
def test_defaults_wrap_train_and_return_the_pruned_model(keras, tfmot, recorded):
    model = classifier(keras)
    tool = welkor_pruning(model)
    x, y = samples(20)
    pruned = tool.pruning_model(x, y, batch_size=8, epochs=1)
    assert tool.model is model  # the result is not stored on the object
    assert pruned is not model
    assert all(type(layer).__name__ == "PruneLowMagnitude" for layer in pruned.layers)
    assert recorded["schedules"] == [dict(initial_sparsity=0.5, final_sparsity=0.8, begin_step=0, end_step=0)]
    assert pruned.optimizer is not None and pruned.loss.get_config()["from_logits"] is True
    # trained: the step counter moved and the summaries went to a directory left behind
    steps = [w for w in pruned.weights if "pruning_step" in w.name]
    assert steps and int(steps[0].numpy()) == 3  # ceil(18 training samples / 8)
    logdir = recorded["logdirs"][0]
    assert os.path.isdir(logdir) and os.listdir(logdir)
    # a second call wraps the stored model again, with a new directory
    tool.pruning_model(x, y, batch_size=8, epochs=1)
    assert len(recorded["logdirs"]) == 2 and recorded["logdirs"][0] != recorded["logdirs"][1]
    assert all(os.path.isdir(d) for d in recorded["logdirs"])


@pytest.mark.slow
def test_weights_are_zeroed_once_the_frequency_is_reached(keras, tfmot, recorded):
    # the schedule prunes every 100 steps: 108 one-sample steps pass step 100
    x, y = samples(120)
    pruned = welkor_pruning(classifier(keras)).pruning_model(x, y, 1, 1, 0.1, 0.5, 0.8, 0, 100)
    assert recorded["schedules"] == [dict(initial_sparsity=0.5, final_sparsity=0.8, begin_step=0, end_step=100)]
    kernel = pruned.layers[0].weights[0].numpy()
    assert kernel.shape == (8, 16)
    assert (kernel == 0).mean() == pytest.approx(0.8, abs=0.02)


def test_errors_of_the_library_pass_through(keras, tfmot):
    x, y = samples(4)
    with pytest.raises(ValueError):
        welkor_pruning(None).pruning_model(x, y)  # nothing to wrap
    with pytest.raises(ValueError):
        welkor_pruning(classifier(keras)).pruning_model(x, y, initial_sparsity=1.5)


def test_keras_3_model_meets_the_library_error(tf, tfmot):
    keras3 = pytest.importorskip("keras")
    if not keras3.__version__.startswith("3."):
        pytest.skip("needs Keras 3")
    model = keras3.Sequential([keras3.layers.Input((8,)), keras3.layers.Dense(3)])
    x, y = samples(4)
    with pytest.raises(ValueError, match="can only prune"):
        welkor_pruning(model).pruning_model(x, y)
