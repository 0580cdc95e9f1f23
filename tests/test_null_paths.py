"""Paths holding a NUL are refused wherever the package takes a path, as Python's own file
functions refuse them: the system would read the name only up to the NUL."""
import importlib
import os

import numpy as np
import pytest

from welkor.context import Context
from welkor.load import Load
from welkor.render.model import Model
from welkor.render.numpy import Numpy
from welkor.render.ptcloud import PtCloud
from welkor.render.table import Table
from welkor.save import Save


class FsPath:
    """An os.PathLike that is neither str nor pathlib's."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class Untouchable:
    """A model whose use shows that work began before the path was checked."""

    def __getattr__(self, name):
        raise AssertionError(f"the model was used ({name}) before the path was checked")


def context(sock):
    c = Context()
    c.socket = sock
    return c


# (what is called, the argument named in the error)
SENT_PATHS = [
    (lambda s, p: Save(s, p), "filepath"),
    (lambda s, p: Load(s, p).update(), "filepath"),
    (lambda s, p: Load(s, p, send_absolute_path=False).update(), "filepath"),
    (lambda s, p: context(s).load(p, None), "path"),
    (lambda s, p: PtCloud(s, p).update(), "filepath"),
    (lambda s, p: PtCloud(s).obj(p).update(), "filepath"),
    (lambda s, p: PtCloud(s).elevation_texture(p).update(), "filepath"),
    (lambda s, p: PtCloud(s).particle_texture(p).update(), "filepath"),
    (lambda s, p: Table(s, p).update(), "filepath"),
    (lambda s, p: Numpy(s, filepath=p).update(), "filepath"),
    (lambda s, p: context(s).panel("p").set_background_image(p).update(), "image_path"),
    (lambda s, p: Model(s).onnx(p).update(), "path"),
]


@pytest.mark.parametrize("call, what", SENT_PATHS)
def test_paths_for_the_engine_are_refused_before_anything_is_sent(recording_socket, tmp_path, call, what):
    (tmp_path / "victim").write_text("a,b\n1,2\n")
    path = str(tmp_path / "victim") + "\0.csv"
    with pytest.raises(ValueError, match=f"^embedded null byte in {what}: "):
        call(recording_socket, path)
    assert [e.type for e in recording_socket.envelopes] in ([], ["Panel"])  # the panel's own construction


def test_the_engine_is_never_sent_etc_passwd(recording_socket):
    with pytest.raises(ValueError, match="embedded null byte in path"):
        Model(recording_socket).onnx("/etc/passwd\0.onnx")
    with pytest.raises(ValueError, match="embedded null byte in path"):
        Model(recording_socket).onnx(FsPath(b"/etc/passwd\0.onnx"))
    assert len(recording_socket) == 0


def test_a_list_of_array_files_with_one_bad_path_adds_none(recording_socket, tmp_path):
    arrays = Numpy(recording_socket)
    with pytest.raises(ValueError, match="embedded null byte in filepath"):
        arrays._filepath(["a.npy", "b\0.npy", "c.npy"])
    assert list(arrays.proto.filepath) == []
    arrays._filepath(["a.npy", 3, "c.npy"])  # what is no str is passed over, as before
    assert list(arrays.proto.filepath) == [os.path.abspath("a.npy"), os.path.abspath("c.npy")]


@pytest.mark.parametrize("name", ["victim\0.onnx", b"victim\0.onnx", FsPath("victim\0.onnx")],
                         ids=["str", "bytes", "pathlike"])
def test_a_model_name_with_a_nul_replaces_no_file(recording_socket, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "victim").write_text("keep")
    model = Model(recording_socket)
    with pytest.raises(ValueError, match="embedded null byte in name"):
        model.torch(Untouchable(), None, name=name)
    with pytest.raises(ValueError, match="embedded null byte in output_path"):
        model.keras(Untouchable(), None, output_path=name)
    with pytest.raises(ValueError, match="embedded null byte in name"):
        model.keras(Untouchable(), None, name=name)
    assert (tmp_path / "victim").read_text() == "keep" and os.listdir(tmp_path) == ["victim"]
    assert not model.proto.HasField("onnx")


@pytest.mark.parametrize("path", ["victim\0.onnx", b"victim\0.onnx", FsPath("victim\0.onnx")],
                         ids=["str", "bytes", "pathlike"])
def test_node_tap_refuses_a_path_with_a_nul(tmp_path, monkeypatch, path):
    pytest.importorskip("onnx")
    from welkor.node_tap import node_tap

    monkeypatch.chdir(tmp_path)
    (tmp_path / "victim").write_text("keep")
    for overwrite in (True, False):
        with pytest.raises(ValueError, match="embedded null byte in model_path"):
            node_tap(path, overwrite)
    assert (tmp_path / "victim").read_text() == "keep" and os.listdir(tmp_path) == ["victim"]


def test_picture_tools_refuse_before_drawing(tmp_path):
    from welkor.explain.keras import keras_imgtools

    with pytest.raises(ValueError, match="embedded null byte in file_path"):
        keras_imgtools.load_image(str(tmp_path / "pic\0.png"))
    image = np.zeros((4, 4, 3))
    with pytest.raises(ValueError, match="embedded null byte in result_dir"):
        keras_imgtools.show_image(image, str(tmp_path) + "\0")
    with pytest.raises(ValueError, match="embedded null byte in title"):
        keras_imgtools.show_image(image, str(tmp_path), title="map\0")
    assert os.listdir(tmp_path) == []


def keras_lime():
    return importlib.import_module("welkor.explain.keras.algorithms.tf_lime").Lime()


def torch_lime(*args):
    return importlib.import_module("welkor.explain.torch.algorithms.lime_picture").lime_img(*args)


def keras_tf_lime(*args, **kwargs):
    return importlib.import_module("welkor.explain.keras").tf_lime(*args, **kwargs)


BATCH = np.zeros((1, 8, 8, 3))


@pytest.mark.parametrize("explain, what", [
    (lambda d: keras_lime().lime_picture("pic\0.png", Untouchable(), d), "img_path"),
    (lambda d: keras_lime().lime_picture(BATCH, Untouchable(), d + "\0", visualize=True), "result_dir"),
    (lambda d: keras_lime().transform_img_fn(["pic\0.png"]), "path_list"),
    (lambda d: keras_tf_lime(Untouchable(), BATCH, d + "/out\0", visualize=True), "result_dir"),
    (lambda d: torch_lime(Untouchable(), BATCH[0], 1, d + "\0", 0.0), "out_dir"),
    (lambda d: torch_lime(Untouchable(), BATCH[0], "cat\0", d, 0.0), "out_class"),
], ids=["keras img_path", "keras result_dir", "transform_img_fn", "keras tf_lime", "torch out_dir",
        "torch out_class"])
def test_lime_refuses_its_paths_before_explaining(tmp_path, explain, what):
    with pytest.raises(ValueError, match=f"embedded null byte in {what}"):
        explain(str(tmp_path))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("method, args", [
    ("keras_training", 3), ("keras_inference", 3), ("pytorch_train", 7), ("pytorch_inference", 4)])
def test_the_dashboard_refuses_a_model_name_with_a_nul_before_training(method, args):
    from helpers.fakes import FakeContext
    from welkor.predictboard import PredictBoard

    board = PredictBoard(Untouchable(), FakeContext(), Untouchable())
    with pytest.raises(ValueError, match="embedded null byte in model_name"):
        getattr(board, method)(*[Untouchable()] * args, model_name="model\0.onnx")
