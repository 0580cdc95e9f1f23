"""welkor.WelkorViz: the model wrappers, driven against a recording stand-in context.

The stand-in's image and model objects record every call in one shared log, so the tests see
the order of setters and sends. End-to-end runs against the stand-in engine are in
tests/test_welkorviz_engine.py.
"""
import numpy as np
import pytest

import welkor.WelkorViz as wv
from welkor.utils import remap


class Recorder:
    """A chained scene object: every call is logged as (object name, method, args, kwargs)."""

    def __init__(self, name, log, fail=None):
        self._name, self._log, self._fail = name, log, {} if fail is None else fail

    def __getattr__(self, method):
        def record(*args, **kwargs):
            self._log.append((self._name, method, args, kwargs))
            failures = self._fail.get(method)
            if failures:
                raise failures.pop(0)
            return self

        return record


class StandInContext:
    instances = []

    def __init__(self):
        self.log = []
        self.fail = {}
        self.log.append(("context", "__init__", (), {}))
        StandInContext.instances.append(self)

    def image(self):
        self.log.append(("context", "image", (), {}))
        return Recorder("image", self.log)

    def model(self):
        self.log.append(("context", "model", (), {}))
        return Recorder("model", self.log, self.fail)

    def clear_scene(self):
        self.log.append(("context", "clear_scene", (), {}))


@pytest.fixture
def standin(monkeypatch):
    StandInContext.instances.clear()
    monkeypatch.setattr(wv, "Context", StandInContext)
    return StandInContext


def make(cls):
    viz = cls()
    ctx = StandInContext.instances[-1]
    ctx.log.clear()
    return viz, ctx.log, ctx


PLACE = [("image", "position", (-10.0, 2.5, 0.0), {}), ("image", "scale", (0.25, 0.25, 0.0), {})]


@pytest.mark.parametrize("cls", [wv.WelkorViz, wv.TorchViz, wv.OnnxViz, wv.KerasViz])
def test_construction_prepares_image_and_model_then_clears_the_scene(cls, standin):
    viz = cls()
    ctx = standin.instances[-1]
    assert viz.context is ctx
    assert ctx.log == [("context", "__init__", (), {}), ("context", "image", (), {}), *PLACE,
                       ("context", "model", (), {}), ("context", "clear_scene", (), {})]
    assert isinstance(viz.iimage, Recorder) and viz.vmodel._name == "model"
    assert isinstance(viz, wv.WelkorViz)


def test_methods_in_their_order():
    for cls, create in [(wv.TorchViz, "create_torch_model"), (wv.OnnxViz, "create_onnx_model"),
                        (wv.KerasViz, "create_keras_model")]:
        own = [k for k in vars(cls) if not k.startswith("__")]
        assert own == [create, "model_inference", "model_debug"]
    assert [k for k in vars(wv.WelkorViz) if not k.startswith("__")] == ["show_input"]


def test_show_input_shows_the_first_picture_again_placed(standin, torch):
    viz, log, _ = make(wv.TorchViz)
    batch = torch.arange(2 * 3 * 4 * 5, dtype=torch.float32, requires_grad=True).reshape(2, 3, 4, 5)
    for _ in range(2):
        assert viz.show_input(batch) is None
    expected = remap(np.moveaxis(batch[0].detach().numpy(), 0, -1))
    assert len(log) == 6
    for i in (0, 3):
        assert log[i:i + 2] == PLACE
        name, method, args, kwargs = log[i + 2]
        assert (name, method, args, list(kwargs)) == ("image", "update", (), ["data"])
        assert kwargs["data"].shape == (4, 5, 3)
        np.testing.assert_array_equal(kwargs["data"], expected)


def test_show_input_of_a_numpy_batch_fails_without_sending(standin):
    viz, log, _ = make(wv.TorchViz)
    with pytest.raises(AttributeError, match="detach"):
        viz.show_input(np.zeros((1, 3, 4, 4)))
    assert log == []


def test_create_calls_convert_once_and_send(standin):
    viz, log, _ = make(wv.TorchViz)
    model, x = object(), object()
    assert viz.create_torch_model(model, x) is None
    assert log == [("model", "torch", (model, x), {"name": None}), ("model", "update", (), {})]
    viz, log, _ = make(wv.OnnxViz)
    viz.create_onnx_model(path="m.onnx")
    assert log == [("model", "onnx", ("m.onnx",), {}), ("model", "update", (), {})]
    viz, log, _ = make(wv.KerasViz)
    viz.create_keras_model(model, "spec")
    assert log == [("model", "keras", (model, "spec"), {"output_path": None}), ("model", "update", (), {})]


@pytest.mark.parametrize("method, send", [("model_inference", "update"), ("model_debug", "debug")])
def test_torch_inputs_go_as_numpy(method, send, standin, torch):
    viz, log, _ = make(wv.TorchViz)
    x = torch.ones(1, 3, 2, 2, requires_grad=True)
    assert getattr(viz, method)(x) is None
    assert [(n, m) for n, m, _, _ in log] == [("model", "inputs"), ("model", send)]
    sent = log[0][2][0]
    assert isinstance(sent, np.ndarray) and sent.shape == (1, 3, 2, 2)


@pytest.mark.parametrize("method, send", [("model_inference", "update"), ("model_debug", "debug")])
def test_torch_wrapper_sends_what_it_cannot_convert_as_it_is(method, send, standin):
    viz, log, _ = make(wv.TorchViz)
    x = np.zeros((1, 3))
    getattr(viz, method)(x)
    assert log == [("model", "inputs", (x,), {}), ("model", send, (), {})]


def test_a_failed_first_send_is_made_once_more_with_the_tensor(standin, torch):
    viz, log, ctx = make(wv.TorchViz)
    ctx.fail["update"] = [ConnectionError("lost")]
    x = torch.zeros(1, 2)
    viz.model_inference(x)
    assert [(m, type(a[0]).__name__ if a else None) for _, m, a, _ in log] == [
        ("inputs", "ndarray"), ("update", None), ("inputs", "Tensor"), ("update", None)]
    assert log[2][2][0] is x


def test_an_error_in_the_second_attempt_reaches_the_caller(standin):
    viz, log, ctx = make(wv.TorchViz)
    ctx.fail["debug"] = [ValueError("second")]
    with pytest.raises(ValueError, match="second") as info:
        viz.model_debug([1, 2])  # no detach: the first attempt fails at once
    assert isinstance(info.value.__context__, AttributeError)
    assert [m for _, m, _, _ in log] == ["inputs", "debug"]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("method, send", [("model_inference", "update"), ("model_debug", "debug")])
def test_an_interrupt_is_not_retried(interrupt, method, send, standin, torch):
    viz, log, ctx = make(wv.TorchViz)
    ctx.fail[send] = [interrupt()]
    with pytest.raises(interrupt):
        getattr(viz, method)(torch.zeros(1))
    assert [m for _, m, _, _ in log] == ["inputs", send]


class Clock:
    def __init__(self):
        self.pauses = []

    def sleep(self, seconds):
        self.pauses.append(seconds)


@pytest.mark.parametrize("cls", [wv.TorchViz, wv.OnnxViz, wv.KerasViz])
@pytest.mark.parametrize("kwargs, pauses", [({}, []), ({"sleep": None}, []), ({"sleep": 0}, [0]),
                                            ({"sleep": 0.5}, [0.5])])
def test_inference_pauses_only_when_asked(cls, kwargs, pauses, standin, monkeypatch):
    clock = Clock()
    monkeypatch.setattr(wv, "time", clock)
    viz, log, _ = make(cls)
    viz.model_inference(np.zeros(2), **kwargs)
    assert clock.pauses == pauses
    assert [m for _, m, _, _ in log] == ["inputs", "update"]


@pytest.mark.parametrize("cls", [wv.OnnxViz, wv.KerasViz])
def test_onnx_and_keras_send_inputs_as_given_and_let_errors_through(cls, standin, monkeypatch):
    monkeypatch.setattr(wv, "time", Clock())
    viz, log, ctx = make(cls)
    x = np.ones((1, 4))
    viz.model_inference(x, 0)
    viz.model_debug(x)
    assert log == [("model", "inputs", (x,), {}), ("model", "update", (), {}),
                   ("model", "inputs", (x,), {}), ("model", "debug", (), {})]
    log.clear()
    ctx.fail["update"] = [ConnectionError("lost")]
    with pytest.raises(ConnectionError):
        viz.model_inference(x, sleep=1)
    assert [m for _, m, _, _ in log] == ["inputs", "update"] and viz.context is ctx


def test_argument_errors_are_the_usual_ones(standin):
    viz, _, _ = make(wv.OnnxViz)
    with pytest.raises(TypeError, match=r"model_inference\(\) missing 1 required positional argument: 'inputs'"):
        viz.model_inference()
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        viz.create_onnx_model("a", "b")
    with pytest.raises(TypeError):
        wv.TorchViz(1)
