"""Recording stand-ins for what the explain board drives: the context with its panels, texts,
images and model object, and the two explain packages.

Every call reaches one shared log as (label, method, args, kwargs). Panels are the real Panel
class on a recording socket behind a logging proxy, so their envelopes can be checked too; texts,
images and the model object are fakes whose setters return themselves.
"""
import sys
import types

import numpy as np

from welkor.proto import wobj_wire
from welkor.render.panel import Panel

from .recording import RecordingSocket


def _real(x):
    return x._obj if isinstance(x, PanelProxy) else x


class PanelProxy:
    """A real Panel whose method calls are logged; results that are the panel give the proxy."""

    def __init__(self, obj, log, label):
        self._obj, self._log, self._label = obj, log, label

    def __getattr__(self, name):
        attr = getattr(self._obj, name)
        if not callable(attr):
            return attr

        def method(*args, **kwargs):
            self._log.append((self._label, name, args, kwargs))
            result = attr(*[_real(a) for a in args], **{k: _real(v) for k, v in kwargs.items()})
            return self if result is self._obj else result

        return method


class FakeObject:
    """A text or image object: every method call is logged and returns the object."""

    def __init__(self, log, label):
        self._log, self._label = log, label

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def method(*args, **kwargs):
            self._log.append((self._label, name, args, kwargs))
            return self

        return method

    def __repr__(self):
        return f"<{self._label}>"


class FakeModel(FakeObject):
    """The model object: conversions fill proto.onnx with `onnx_bytes` (or `onnx_path`), update clears it."""

    def __init__(self, log, label="model"):
        super().__init__(log, label)
        self.proto = wobj_wire.Wobj()
        self.onnx_bytes = b""
        self.onnx_path = ""

    def _convert(self, name, args, kwargs):
        self._log.append((self._label, name, args, kwargs))
        self.proto.onnx.onnx_filepath = self.onnx_path
        self.proto.onnx.onnx_bytes = self.onnx_bytes
        return self

    def torch(self, *args, **kwargs):
        return self._convert("torch", args, kwargs)

    def keras(self, *args, **kwargs):
        return self._convert("keras", args, kwargs)

    def update(self, *args, **kwargs):
        self._log.append((self._label, "update", args, kwargs))
        self.proto.ClearField("onnx")
        return self


class RecordingContext:
    """The context: factories and load are logged; panels are real, texts and images fakes."""

    def __init__(self):
        self.log = []
        self.socket = RecordingSocket()
        self.wmodel = None
        self.counts = {}

    def _label(self, kind):
        n = self.counts.get(kind, 0)
        self.counts[kind] = n + 1
        return f"{kind}{n}"

    def panel(self, name, width=1.0, height=1.0, screen_x=0.0, screen_y=0.0, navigation=None, has_border=True,
              **extra):
        self.log.append(("ctx", "panel", (name, width, height, screen_x, screen_y),
                         {"navigation": navigation, "has_border": has_border, **extra}))
        real = Panel(self.socket, name, width, height, screen_x, screen_y, navigation, 0, has_border=has_border)
        return PanelProxy(real, self.log, name)

    def text(self, s=""):
        self.log.append(("ctx", "text", (s,), {}))
        return FakeObject(self.log, f"text:{s}")

    def image(self, *args):
        self.log.append(("ctx", "image", args, {}))
        return FakeObject(self.log, self._label("image"))

    def model(self):
        self.log.append(("ctx", "model", (), {}))
        self.wmodel = FakeModel(self.log)
        return self.wmodel

    def load(self, path, panel, parse_api_tags=False, resolve_absolute_path=False):
        self.log.append(("ctx", "load", (path, panel), {"parse_api_tags": parse_api_tags,
                                                          "resolve_absolute_path": resolve_absolute_path}))

    def calls(self, label=None, method=None):
        return [c for c in self.log if (label is None or c[0] == label) and (method is None or c[1] == method)]

    def sends(self):
        """The label of every update, in order."""
        return [c[0] for c in self.log if c[1] == "update"]


class ExplainStandIns:
    """Stand-in `welkor.explain.torch` / `welkor.explain.keras`: each function records its call
    (name, args, kwargs) and returns an array of the kind the board expects."""

    TORCH = ["preprocess_image", "image_generation", "vanilla_backprop", "guided_backprop", "guided_gradcam",
             "gradcam", "inverted_representation", "integrated_gradients", "lime_picture"]
    KERAS = ["load_image", "keras_vanilla_backprop", "keras_visual_back_prop", "keras_integrated_grad",
             "keras_smoothgrad", "keras_gradximage", "keras_occlusion_sensitivity", "tf_lime",
             "keras_guided_backprop", "keras_gradcam", "keras_guided_gradcam"]

    def __init__(self, size=8, layers=3):
        self.calls = []
        self.size = size
        self.layers = layers
        self.torch = types.ModuleType("welkor.explain.torch")
        self.keras = types.ModuleType("welkor.explain.keras")
        for name in self.TORCH:
            setattr(self.torch, name, self._recorder(name, getattr(self, "_t_" + name, self._image)))
        for name in self.KERAS:
            setattr(self.keras, name, self._recorder(name, getattr(self, "_k_" + name, self._saliency)))

    def _recorder(self, name, result):
        def fn(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return result(*args, **kwargs)

        fn.__name__ = name
        return fn

    def names(self):
        return [c[0] for c in self.calls]

    def call(self, name):
        (found,) = [c for c in self.calls if c[0] == name]
        return found

    def _image(self, *args, **kwargs):
        return np.full((self.size, self.size, 3), 0.5)

    def _saliency(self, *args, **kwargs):
        return np.arange(self.size * self.size, dtype=np.float32).reshape(self.size, self.size) * 3 + 7

    def _maps(self, *args, **kwargs):
        return [np.full((self.size, self.size), i, dtype=np.float32) for i in range(self.layers)]

    _t_gradcam = _t_guided_gradcam = _k_keras_gradcam = _k_keras_guided_gradcam = _maps

    def _t_preprocess_image(self, picture, mean, std, resize_im=False):
        import torch

        x = torch.from_numpy(np.asarray(picture.convert("RGB"), dtype=np.float32) / 255).permute(2, 0, 1)[None]
        return x.contiguous()

    def _k_load_image(self, file_path, size=None):
        from PIL import Image

        img = Image.open(file_path).convert("RGB")
        return np.asarray(img.resize(size) if size is not None else img)

    def _k_tf_lime(self, **kwargs):
        return self._image(), np.zeros((self.size, self.size))

    def install(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "welkor.explain.torch", self.torch)
        monkeypatch.setitem(sys.modules, "welkor.explain.keras", self.keras)
        return self


def onnx_graph(*nodes):
    """A serialized ONNX model whose top-level nodes are the given (op_type, name) pairs."""
    import onnx
    from onnx import helper

    made = [helper.make_node(op, ["x"], ["y%d" % i], name=name) for i, (op, name) in enumerate(nodes)]
    graph = helper.make_graph(made, "g", [helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1])], [])
    return helper.make_model(graph).SerializeToString()
