"""welkor.explain.keras.welkor_pruning: magnitude pruning of a tiny tf-keras classifier."""
import inspect
import os
import warnings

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
    with pytest.warns(UserWarning, match="begin_step=0, end_step=0 leave no such step; this fit trains 3 steps"):
        pruned = tool.pruning_model(x, y, batch_size=8, epochs=1)
    assert (pruned.layers[0].weights[0].numpy() == 0).mean() == 0.0  # what the warning is about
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
    with pytest.warns(UserWarning, match="begin_step=0, end_step=0"):
        tool.pruning_model(x, y, batch_size=8, epochs=1)
    assert len(recorded["logdirs"]) == 2 and recorded["logdirs"][0] != recorded["logdirs"][1]
    assert all(os.path.isdir(d) for d in recorded["logdirs"])


@pytest.mark.slow
def test_weights_are_zeroed_once_the_frequency_is_reached(keras, tfmot, recorded):
    # the schedule prunes every 100 steps: 108 one-sample steps pass step 100
    x, y = samples(120)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # this schedule prunes: no word about it
        pruned = welkor_pruning(classifier(keras)).pruning_model(x, y, 1, 1, 0.1, 0.5, 0.8, 0, 100)
    assert recorded["schedules"] == [dict(initial_sparsity=0.5, final_sparsity=0.8, begin_step=0, end_step=100)]
    kernel = pruned.layers[0].weights[0].numpy()
    assert kernel.shape == (8, 16)
    assert (kernel == 0).mean() == pytest.approx(0.8, abs=0.02)


class Wrapped:
    """Stands in for the wrapped model: takes compile and fit, trains nothing."""

    def compile(self, **kwargs):
        pass

    def fit(self, *args, **kwargs):
        self.fitted = kwargs


@pytest.mark.parametrize("samples_n, options, warned", [
    # the defaults: no step from begin_step 0 (every 100 steps, counting from 1) is at most end_step 0
    (20, {}, "begin_step=0, end_step=0 leave no such step; this fit trains 2 steps"),
    (120, dict(batch_size=1, end_step=99), "begin_step=0, end_step=99 leave no such step"),
    # steps 100 (begin_step 0) or 50 lie in the schedule, but the fit stops before them
    (110, dict(batch_size=1, epochs=1, end_step=100),
     "begin_step=0, end_step=100 the first is step 100, but this fit trains 99 steps"),
    (120, dict(batch_size=None, epochs=3, begin_step=50, end_step=80), "first is step 50, but this fit trains 12"),
    (120, dict(batch_size=1, epochs=1, validation_split=0.0, end_step=100), None),  # 120 steps: step 100 prunes
    (112, dict(batch_size=1, epochs=1, end_step=100), None),  # floor(112 * 0.9) = 100 steps: the last prunes
    (120, dict(batch_size=8, epochs=1, begin_step=5, end_step=20), None),  # step 5, of 14
    (120, dict(batch_size=8, epochs=1, begin_step=15, end_step=20), "the first is step 15, but this fit trains 14"),
])
def test_warns_when_no_training_step_prunes(tfmot, monkeypatch, samples_n, options, warned):
    monkeypatch.setattr(tfmot.sparsity.keras, "prune_low_magnitude", lambda model, **params: Wrapped())
    x, y = samples(samples_n)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        pruned = welkor_pruning(object()).pruning_model(x, y, **options)
    assert pruned.fitted["epochs"] == options.get("epochs", 2)  # trained all the same
    messages = [str(w.message) for w in seen if w.category is UserWarning]
    if warned is None:
        assert messages == []
    else:
        assert len(messages) == 1 and warned in messages[0]
        assert messages[0].startswith("pruning_model prunes nothing: the schedule prunes at step begin_step, then "
                                      "every 100 steps up to end_step")
        assert seen[0].filename == __file__  # the caller's line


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
