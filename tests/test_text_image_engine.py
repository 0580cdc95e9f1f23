"""End to end: texts and pictures through the stand-in engine, read back from its dump."""
import base64
import io

import numpy as np
import pytest


def held(engine, obj):
    return {o["id"]: o for o in engine.scene()["objects"]}[obj.proto.id]


def npy(array):
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    return stream.getvalue()


rng = np.random.default_rng(3)


@pytest.mark.parametrize("picture", [
    rng.random((224, 224, 3), dtype=np.float32),
    rng.integers(0, 256, (5, 7, 3), dtype=np.uint8),
    np.array([[np.nan, -np.inf], [1e30, -0.0]]),
    rng.integers(-5, 5, (4, 3), dtype=np.int64)[:, ::-1],
], ids=["float32", "uint8", "nan", "reversed"])
def test_a_picture_comes_back_byte_identical(engine, ctx, picture):
    img = ctx.image(picture).position(1, 2, 3).update()
    o = held(engine, img)
    (data,) = o["npy_base64"]
    back = base64.b64decode(data)
    assert back == npy(picture)
    again = np.load(io.BytesIO(back), allow_pickle=False)
    assert again.dtype == picture.dtype and again.shape == picture.shape
    np.testing.assert_array_equal(again, picture)
    (summary,) = o["summary"]["arrays"]
    assert summary["shape"] == list(picture.shape) and summary["dtype"] == picture.dtype.str
    assert o["type"] == "Image" and o["content"] == "image"


def test_a_new_picture_replaces_the_old_and_placement_stays(engine, ctx):
    img = ctx.image(np.zeros((2, 2), dtype=np.uint8)).scale(2, 2, 2).update()
    img.update(data=np.ones((3, 3, 3), dtype=np.float32))
    o = held(engine, img)
    assert o["summary"]["count"] == 1 and o["summary"]["arrays"][0]["shape"] == [3, 3, 3]
    assert o["transformation"]["scale"] == [2, 2, 2, 0]


def test_texts_show_words_numbers_colour_and_font(engine, ctx):
    panel = ctx.panel("p").update()
    words = ctx.text("hello").font("roboto-mono").font_size(0.18).color((0.6, 0.7, 0.24)).send_to(panel).update()
    number = ctx.text().prefix("Debugging Model Input").postfix("").precision(5).update()
    number.text(0).update()
    a, b = held(engine, words), held(engine, number)
    assert a["summary"]["text"] == "hello" and a["summary"]["font"] == "roboto-mono"
    assert a["summary"]["font_size"] == 0.18 and a["summary"]["color"] == [0.6, 0.7, 0.24]
    assert a["panel_id"] == panel.proto.id and a["type"] == "Text"
    # later sends change only what they carry: the prefix and precision stay in force
    assert b["summary"]["text"] == 0 and isinstance(b["summary"]["text"], float)
    assert (b["summary"]["prefix"], b["summary"]["postfix"], b["summary"]["precision"]) == (
        "Debugging Model Input", "", 5)
    words.text(2.5).update()
    assert held(engine, words)["summary"]["text"] == 2.5
    assert held(engine, words)["summary"]["font"] == "roboto-mono"


def test_deleted_objects_leave_the_scene(engine, ctx):
    t, img = ctx.text("bye"), ctx.image(np.zeros((1, 1)))
    t.update()
    img.update()
    t.delete()
    img.delete()
    ids = {o["id"] for o in engine.scene()["objects"]}
    assert t.proto.id not in ids and img.proto.id not in ids


def test_a_text_summary_names_only_what_was_sent(engine, ctx):
    t = ctx.text("plain").update()
    assert held(engine, t)["summary"] == {"text": "plain"}
    t.gradient(color_list=[(1, 0, 0)]).billboard().update()
    assert held(engine, t)["summary"] == {"text": "plain", "gradient": [[1, 0, 0, 1]], "billboard": "true"}
