"""The stand-in engine's dump: what it shows, how it is written, and that replies never wait for it."""
import base64
import io
import os
import socket
import stat
import struct
import threading
import time

import numpy as np
import pytest
from google.protobuf import json_format, text_format

from welkor.proto import wobj_wire
from welkor.render.numpy import Numpy


def objects(engine):
    return {o["id"]: o for o in engine.scene()["objects"]}


def npy(array):
    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    return stream.getvalue()


def test_clear_scene_empties_the_scene(engine, ctx):
    ctx.text("hello").update()
    ctx.image(np.zeros((4, 4), np.uint8)).update()
    ctx.model().onnx(b"\x08\x07").update()  # a model's account goes too
    cmd = ctx.clear_scene()
    scene = engine.scene()
    assert scene["objects"] == []
    (c,) = scene["commands"]
    assert (c["id"], c["type"], c["content"], c["cleared"]) == (cmd.proto.id, "SceneClear", "sceneclear", 3)
    after = ctx.text("after").update()
    assert list(objects(engine)) == [after.proto.id]
    out = engine.stop()
    assert "scene: 1 object(s) after 5 frame(s)" in out and "cleared 3 object(s)" in out


def test_a_clear_flag_left_false_clears_nothing(engine):
    sock = engine.socket()
    sock.add_to_q(wobj_wire.Wobj(id=1, type="Dial", name="kept"), False)
    env = wobj_wire.Wobj(id=2, type="SceneClear", name="idle")
    env.sceneclear.SetInParent()
    sock.add_to_q(env, False)
    scene = engine.scene()
    assert list(o["id"] for o in scene["objects"]) == [1]
    assert "cleared" not in scene["commands"][0] and scene["commands"][0]["fields"] == {}


def test_byte_strings_show_as_their_size_and_pictures_in_full(engine, ctx):
    data = np.arange(32, dtype=np.float64).reshape(4, 8)
    arrays = Numpy(ctx.socket, data).update()
    o = objects(engine)[arrays.proto.id]
    assert o["fields"]["np_array"] == [f"<{len(npy(data))} bytes>"]
    assert f'np_array: "<{len(npy(data))} bytes>"' in o["text"]
    picture = np.ones((3, 5), np.uint8)
    img = ctx.image(picture).update()
    o = objects(engine)[img.proto.id]
    assert o["fields"]["np_array"] == [f"<{len(npy(picture))} bytes>"]
    assert [base64.b64decode(b) for b in o["npy_base64"]] == [npy(picture)]
    small = wobj_wire.Wobj(id=5, type="Numpy", name="raw")
    small.numpy.np_array.append(b"abc")  # short byte strings are shown as they are
    ctx.socket.add_to_q(small, False)
    assert objects(engine)[5]["fields"]["np_array"] == ["YWJj"]


def test_a_model_input_shows_its_size_shape_and_dtype(engine, ctx):
    x = np.zeros((1, 3, 8, 8), np.float32)
    m = ctx.model().inputs(x).xai_previews({"conv": np.ones((4, 4))}, "gradcam").update()
    o = objects(engine)[m.proto.id]
    assert o["fields"]["input"] == f"<{len(npy(x))} bytes>"
    (layer,) = o["fields"]["previews"]["gradcam"]["layers"]
    assert layer["layer"] == "conv" and layer["map"] == f"<{len(npy(np.ones((4, 4))))} bytes>"
    assert o["summary"]["input"] == {"bytes": len(npy(x)), "dtype": "<f4", "shape": [1, 3, 8, 8],
                                     "fortran_order": False}


TEXTS = {
    "ascii": "plain words " * 1000,
    "escapes": 'quote " backslash \\ newline \n tab \t cr \r nul \x00 del \x7f apostrophe \' ' * 300,
    "unicode": "héllo wörld € 漢字 😀 " * 500,
    "astral": "😀" * 5000,
    "short": 'a "short" one \n',
}


def test_long_texts_come_back_as_the_protobuf_runtime_shows_them(engine):
    sock = engine.socket()
    for i, words in enumerate(TEXTS.values()):
        env = wobj_wire.Wobj(id=i + 1, type="Text", name=words if i == 0 else f"t{i}")
        env.text.str_text = words
        sock.add_to_q(env, False)
    held = objects(engine)
    for i, (case, words) in enumerate(TEXTS.items()):
        member = wobj_wire.Wobj()
        member.text.str_text = words
        o = held[i + 1]
        assert o["fields"] == json_format.MessageToDict(member.text, preserving_proto_field_name=True), case
        assert o["text"] == text_format.MessageToString(member.text, as_one_line=True), case
        assert o["summary"]["text"] == words, case
    assert held[1]["name"] == TEXTS["ascii"]


def test_replies_do_not_wait_for_the_dump_of_big_content(engine):
    sock = engine.socket(timeout=30)
    words = "x" * (8 << 20)
    for i in range(4):
        env = wobj_wire.Wobj(id=100 + i, type="Text", name=f"big{i}")
        env.text.str_text = words
        sock.add_to_q(env, False)
    small = wobj_wire.Wobj(id=1, type="Text", name="small")
    took, end = [], time.monotonic() + 1.5  # several dumps' time
    while time.monotonic() < end:
        small.text.str_text = f"step {len(took)}"
        t0 = time.monotonic()
        sock.add_to_q(small, False)
        took.append(time.monotonic() - t0)
    assert max(took) < 0.1  # rewriting 100 MB of dump before a reply took seconds
    held = objects(engine)
    assert held[1]["summary"]["text"] == f"step {len(took) - 1}" and held[103]["summary"]["text"] == words


def pipelined(port, envelopes):
    """Sends all frames at once, then reads all the replies."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        data = b"".join(struct.pack("<I", len(e)) + e for e in envelopes)
        sender = raw.makefile("wb")
        reader = raw.makefile("rb")
        t = threading.Thread(target=lambda: (sender.write(data), sender.flush()))
        t.start()
        for _ in envelopes:
            (n,) = struct.unpack("<I", reader.read(4))
            reader.read(n)
        t.join()


def test_a_large_scene_costs_a_send_nothing_more(engine):
    n = 30_000
    t0 = time.monotonic()
    pipelined(engine.port, [wobj_wire.Wobj(id=i + 1, type="Dial", name=f"d{i}").SerializeToString()
                            for i in range(n)])
    assert time.monotonic() - t0 < 30
    sock = engine.socket()
    env = wobj_wire.Wobj(id=1, type="Dial", name="moved")
    took = []
    for k in range(300):
        env.transformation["position"].x = k
        t = time.monotonic()
        sock.add_to_q(env, False)
        took.append(time.monotonic() - t)
    assert max(took) < 0.15  # the whole scene rewritten inside the frame loop stalled sends for seconds
    scene = engine.scene(timeout=60)
    assert len(scene["objects"]) == n and scene["objects"][0]["transformation"]["position"][0] == 299


def test_the_dump_is_written_new_never_through_a_planted_link(engine_factory, tmp_path):
    dump = tmp_path / "scene.json"
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    for name in ("scene.json.tmp", "scene.json.new"):
        (tmp_path / name).symlink_to(victim)
    mask = os.umask(0o027)
    try:
        engine = engine_factory(dump=str(dump))
    finally:
        os.umask(mask)
    Numpy(engine.socket(), np.ones(3)).update()
    assert len(engine.scene()["objects"]) == 1
    engine.stop()
    assert victim.read_text() == "keep me"
    assert stat.S_IMODE(dump.stat().st_mode) == 0o640 and not dump.is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scene.json", "scene.json.new", "scene.json.tmp",
                                                          "victim.txt"]  # no temporary file left



def test_a_dump_name_near_the_file_name_limit_is_written(engine_factory, tmp_path):
    dump = tmp_path / ("d" * 245 + ".json")  # 250 characters: the staging name must not add to it
    engine = engine_factory(dump=str(dump))
    Numpy(engine.socket(), np.ones(3)).update()
    assert len(engine.scene()["objects"]) == 1
    engine.stop()
    assert [p.name for p in tmp_path.iterdir()] == [dump.name]

def test_scene_waits_for_a_dump_taken_after_the_call(engine):
    sock = engine.socket()
    for i in range(3000):  # dumps keep being written while frames arrive
        sock.add_to_q(wobj_wire.Wobj(id=i + 1, type="Dial", name=f"d{i}"), False)
        if i % 500 == 0:
            assert len(engine.scene()["objects"]) == i + 1
    scene = engine.scene()
    assert scene["taken_at"] <= time.monotonic() and len(scene["objects"]) == 3000
