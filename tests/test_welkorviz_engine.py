"""End to end: the model wrappers against the stand-in engine, read back from its dump.

Each wrapper opens its own context, at WELKOR_ENGINE_ADDRESS, which points at the test's engine.
"""
import base64
import importlib.util
import io

import numpy as np
import pytest

for needed in ("welkor.render.model", "welkor.render.image"):
    if importlib.util.find_spec(needed) is None:
        pytest.skip(f"{needed} is not built in this tree", allow_module_level=True)

onnx = pytest.importorskip("onnx")

from welkor.WelkorViz import KerasViz, OnnxViz, TorchViz  # noqa: E402
from welkor.utils import remap  # noqa: E402


@pytest.fixture
def at_engine(engine, monkeypatch, tmp_path):
    monkeypatch.setenv("WELKOR_ENGINE_ADDRESS", engine.address)
    monkeypatch.chdir(tmp_path)
    return engine


@pytest.fixture
def wrappers():
    """Closes the contexts of the wrappers a test makes."""
    made = []

    def make(cls):
        made.append(cls())
        return made[-1]

    yield make
    for viz in made:
        viz.context.close()


def scene(engine):
    return {o["id"]: o for o in engine.scene()["objects"]}


def clears(engine):
    """The scene-clearing commands the engine received (the stand-in lists its commands)."""
    return [c for c in engine.scene()["commands"] if c["type"] == "SceneClear" and c["fields"] == {"clear": True}]


def held(engine, obj):
    return scene(engine)[obj.proto.id]


def tiny_torch(torch):
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Flatten(),
                               torch.nn.Linear(4 * 6 * 6, 2)).eval()


def onnx_file(path):
    h = onnx.helper
    graph = h.make_graph([h.make_node("Relu", ["x"], ["y"], name="relu")], "tiny",
                         [h.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 4])],
                         [h.make_tensor_value_info("y", onnx.TensorProto.FLOAT, [1, 4])])
    onnx.save(h.make_model(graph, opset_imports=[h.make_opsetid("", 13)]), str(path))
    return str(path)


def test_torch_wrapper_shows_model_inputs_and_picture(at_engine, wrappers, torch):
    engine = at_engine
    viz = wrappers(TorchViz)
    # the scene is cleared before anything is sent
    assert scene(engine) == {} and len(clears(engine)) == 1
    net = tiny_torch(torch)
    x = torch.rand(2, 3, 8, 8)
    viz.create_torch_model(net, x[:1])
    viz.show_input(x)
    viz.model_inference(x[:1], sleep=0)

    m = held(engine, viz.vmodel)
    assert m["type"] == "Model" and m["summary"]["model"]["input_shapes"] == [[1, 3, 8, 8]]
    assert (m["summary"]["input"]["shape"], m["summary"]["input"]["dtype"]) == ([1, 3, 8, 8], "<f4")

    img = held(engine, viz.iimage)
    assert img["type"] == "Image"
    assert img["transformation"]["position"][:3] == [-10.0, 2.5, 0.0]
    assert img["transformation"]["scale"][:3] == [0.25, 0.25, 0.0]
    (data,) = img["npy_base64"]
    picture = np.load(io.BytesIO(base64.b64decode(data)), allow_pickle=False)
    np.testing.assert_array_equal(picture, remap(np.moveaxis(x[0].numpy(), 0, -1)))
    assert picture.shape == (8, 8, 3) and picture.dtype == np.uint8

    # a numpy batch has no detach: the second attempt hands it on as it is, and the model object
    # sends it in the type the converted model takes
    viz.model_inference(np.zeros((1, 3, 8, 8)))
    assert held(engine, viz.vmodel)["summary"]["input"]["dtype"] == "<f4"
    viz.model_debug(x[1:])  # returns once the engine answered the stop
    assert held(engine, viz.vmodel)["summary"]["input"]["dtype"] == "<f4"


def test_a_new_wrapper_clears_the_scene_again(at_engine, wrappers, torch, tmp_path):
    engine = at_engine
    first = wrappers(OnnxViz)
    first.create_onnx_model(onnx_file(tmp_path / "relu.onnx"))
    first.model_inference(np.ones((1, 4), np.float32), sleep=None)
    assert set(scene(engine)) == {first.vmodel.proto.id} and len(clears(engine)) == 1
    held_model = held(engine, first.vmodel)["summary"]
    assert held_model["model"]["inputs"] == ["x"] and held_model["input"]["shape"] == [1, 4]
    first.model_debug(np.ones((1, 4), np.float32))
    wrappers(TorchViz)
    assert len(clears(engine)) == 2 and scene(engine) == {}


def test_keras_wrapper_converts_once_and_sends_inputs(at_engine, wrappers, tf, keras):
    engine = at_engine
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 3)), keras.layers.Conv2D(2, 3, name="conv"),
                              keras.layers.Flatten(), keras.layers.Dense(2)])
    viz = wrappers(KerasViz)
    viz.create_keras_model(model, (tf.TensorSpec((None, 8, 8, 3), tf.float32, name="input"),))
    viz.model_inference(np.zeros((1, 8, 8, 3), np.float32), sleep=0)
    summary = held(engine, viz.vmodel)["summary"]
    assert summary["model"]["input_shapes"][0][1:] == [8, 8, 3]
    assert summary["input"]["shape"] == [1, 8, 8, 3]
    viz.model_debug(np.ones((1, 8, 8, 3), np.float32))
    assert held(engine, viz.vmodel)["summary"]["input"]["shape"] == [1, 8, 8, 3]
