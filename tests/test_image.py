"""Image: pixels as NPY bytes, sent once with the pending placement; bad arrays write nothing."""
import io

import numpy as np
import pytest

import welkor.render.image as image_module
from welkor.context import Context
from welkor.render.image import Image


@pytest.fixture
def ctx(recording_socket):
    c = Context()
    c.socket = recording_socket
    return c


def npy(array):
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    return stream.getvalue()


def decoded(entry):
    return np.load(io.BytesIO(entry), allow_pickle=False)


rng = np.random.default_rng(7)
PICTURES = {
    "uint8 rgb": rng.integers(0, 256, (6, 5, 3), dtype=np.uint8),
    "float32 0..1": rng.random((4, 4, 3), dtype=np.float32),
    "float64 nan": np.array([[np.nan, 0.5], [np.inf, -2.0]]),
    "int16 unscaled": rng.integers(-300, 3000, (3, 2, 1), dtype=np.int16),
    "grey": rng.random((3, 7)),
    "rgba": rng.integers(0, 256, (2, 2, 4), dtype=np.uint8),
    "bool mask": rng.random((3, 3)) > 0.5,
    "float16": rng.random((2, 3, 3)).astype(np.float16),
    "big-endian": rng.random((2, 2, 3)).astype(">f4"),
    "chw transposed": rng.random((3, 4, 5), dtype=np.float32).transpose(1, 2, 0),
    "strided": rng.integers(0, 9, (8, 8, 3), dtype=np.int32)[::2, ::3],
}


@pytest.mark.parametrize("name", PICTURES)
def test_pixels_travel_as_npy_bytes_once(recording_socket, name):
    picture = PICTURES[name]
    img = Image(recording_socket)
    assert img.update(data=picture) is img
    img.update()
    first, second = recording_socket.envelopes
    (entry,) = first.image.np_array
    assert entry == npy(picture)
    back = decoded(entry)
    assert back.dtype == picture.dtype and back.shape == picture.shape
    np.testing.assert_array_equal(back, picture)
    assert list(second.image.np_array) == [] and first.type == "Image"


def test_factory_array_is_shown_by_the_first_send(ctx, recording_socket):
    picture = PICTURES["uint8 rgb"]
    img = ctx.image(picture)
    assert type(img) is Image and ctx.objects[img.proto.id] is img and len(recording_socket) == 0
    blank = ctx.image()
    img.update()
    blank.update()
    shown, nothing = recording_socket.envelopes
    assert [decoded(e).tolist() for e in shown.image.np_array] == [picture.tolist()]
    assert list(nothing.image.np_array) == []


def test_data_replaces_without_sending(recording_socket):
    img = Image(recording_socket, PICTURES["grey"])
    assert img.data(PICTURES["rgba"]) is img
    assert img.data(PICTURES["float32 0..1"]) is img and len(recording_socket) == 0
    img.update()
    (entry,) = recording_socket.last.image.np_array
    assert entry == npy(PICTURES["float32 0..1"])


def test_the_inference_chain_carries_placement_and_routing(recording_socket):
    panel = Image(recording_socket)
    img = Image(recording_socket).send_to(panel)
    s = 120 / 28
    img.scale(s, s, s).position(-3, -5.5, -10).update(data=PICTURES["uint8 rgb"])
    img.position(1, 2, 3).update(data=PICTURES["grey"])
    first, second = recording_socket.envelopes
    assert first.panel_id.value == id(panel) and not second.HasField("panel_id")
    assert first.transformation["scale"].x == pytest.approx(s) and first.transformation["position"].y == -5.5
    assert "scale" not in second.transformation and second.transformation["position"].z == 3
    assert decoded(second.image.np_array[0]).shape == (3, 7)


@pytest.mark.parametrize("bad, error, text", [
    ([[1, 2], [3, 4]], TypeError, "numpy array, not list"),
    (5, TypeError, "numpy array, not int"),
    ("picture.png", TypeError, "numpy array, not str"),
    (np.array([[object(), 1]], dtype=object), TypeError, "dtype object"),
    (np.zeros((2, 2), dtype=complex), TypeError, "dtype complex128"),
    (np.array([["a", "b"]]), TypeError, "dtype <U1"),
    (np.zeros((2, 2), dtype="M8[s]"), TypeError, "datetime64"),
    (np.zeros((2, 2), dtype=[("r", "u1"), ("g", "u1")]), TypeError, "dtype"),
    (np.zeros(5), ValueError, r"shape \(5,\)"),
    (np.zeros((1, 2, 2, 3)), ValueError, r"shape \(1, 2, 2, 3\)"),
    (np.float32(1), ValueError, r"shape \(\)"),
    (np.zeros((3, 8, 8)), ValueError, "channels"),
    (np.zeros((0, 4, 3)), ValueError, "empty"),
    (np.zeros((4, 0)), ValueError, "empty"),
    (np.zeros((2, 2, 0)), ValueError, "channels"),
])
def test_bad_arrays_are_refused_before_anything_is_written(recording_socket, bad, error, text):
    if isinstance(bad, np.generic):
        bad = np.asarray(bad)
    img = Image(recording_socket, PICTURES["grey"])
    before = img.proto.SerializeToString()
    for attempt in (lambda: img.data(bad), lambda: img.update(data=bad), lambda: Image(recording_socket, bad)):
        with pytest.raises(error, match=text):
            attempt()
        assert img.proto.SerializeToString() == before
    assert len(recording_socket) == 0
    fresh = Image(recording_socket)
    with pytest.raises(error):
        fresh.data(bad)
    assert fresh.proto.WhichOneof("data") is None


def test_the_codec_is_looked_up_when_it_runs(recording_socket, monkeypatch):
    seen = []

    def codec(array):
        seen.append(array)
        return io.BytesIO(b"made here")

    monkeypatch.setattr(image_module, "np_to_binary", codec)
    Image(recording_socket).update(data=PICTURES["grey"])
    assert list(recording_socket.last.image.np_array) == [b"made here"] and seen[0] is PICTURES["grey"]


def test_auto_update_sends_new_pixels(recording_socket):
    img = Image(recording_socket)
    img._auto_update = True
    img.data(PICTURES["rgba"])
    (sent,) = recording_socket.envelopes
    assert decoded(sent.image.np_array[0]).shape == (2, 2, 4)


def test_debug_keyword_and_delete(recording_socket):
    img = Image(recording_socket)
    img.update(debug=True)
    assert recording_socket.frames[-1].debug is True
    assert img.delete() is None and len(recording_socket) == 2


def test_identity_hashing(recording_socket):
    a, b = Image(recording_socket), Image(recording_socket)
    assert len({a: 1, b: 2}) == 2 and a != b
