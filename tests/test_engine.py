"""End to end: scripts against the stand-in engine over loopback."""
import importlib.util
import os
import pathlib
import socket
import struct
import subprocess
import sys
import time

import pytest

from helpers.procstat import alive, interrupt_when_sleeping_in
from welkor.proto import opcode_wire, wobj_wire
from welkor.render.panel import Panel

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_demo():
    spec = importlib.util.spec_from_file_location("demo", ROOT / "examples" / "demo.py")
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    return demo


def by_id(scene):
    return {o["id"]: o for o in scene["objects"]}


def test_the_demo_scene_arrives_as_set(engine):
    objects = load_demo().build(engine.socket())
    scene = engine.scene()
    held = by_id(scene)
    main, left, right = (held[objects[k].proto.id] for k in ("main", "left", "right"))
    assert main["type"] == "Panel" and main["name"] == objects["main"].proto.name
    assert main["fields"]["name"] == "main" and main["fields"]["bg_color"] == {"x": 0.08, "y": 0.08, "z": 0.12}
    assert main["fields"]["camera"] == {"position": {"y": 2.0, "z": 12.0}, "aim": {}}
    assert main["fields"]["border_alpha"] == 0.8 and main["panel_id"] is None
    assert left["panel_id"] == right["panel_id"] == main["id"]
    assert set(left["fields"]["bg_gradient"]) == {"top_left", "bottom_right"}
    assert "bg_removed" in right["fields"] and "border_thickness" not in right["fields"]

    m0, m1, m2 = objects["markers"]
    assert held[m0.proto.id]["transformation"] == {"position": [0, 0, 0, 0], "scale": [0.5, 0.5, 0.5, 0]}
    assert held[m1.proto.id]["transformation"]["position"] == [1, 2, 0, 0]
    assert held[m1.proto.id]["transformation"]["rotation"] == [0, 0, 0.785, 0]
    assert held[m1.proto.id]["panel_id"] == left["id"]
    assert held[objects["mover"].proto.id]["transformation"]["position"] == [1, 1, 0, 0]
    assert held[objects["mover"].proto.id]["panel_id"] == right["id"]
    assert m2.proto.id not in held
    assert [r["id"] for r in scene["removed"]] == [m2.proto.id]


def test_the_demo_script_runs():
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "scene: 13 object(s)" in out and "removed: Marker" in out
    assert "form 'Slider' answered values=[0.25, 0.75] words=['low', 'high'] parent='controls'" in out
    for kind in ("Table", "PtCloud", "Dial", "PiePlot", "Numpy", "Form"):
        assert f"\n  {kind} '{kind}_" in out


def test_later_envelopes_change_only_what_they_carry(engine):
    p = Panel(engine.socket(), "p", 0.5, 0.5, 0, 0, "2d", 0)
    p.update()
    p.set_width(0.25).position(1, 2, 3).update()
    p.set_background_color((1, 0, 0)).update()
    p.set_background_image("sky.png").update()
    held = by_id(engine.scene())[p.proto.id]
    assert held["fields"]["width"] == 0.25 and held["fields"]["height"] == 0.5
    assert held["fields"]["bg_image"] == "sky.png" and "bg_color" not in held["fields"]
    assert held["transformation"]["position"] == [1, 2, 3, 0]


def test_engine_gone_mid_run_gives_a_clear_error(engine):
    sock = engine.socket(timeout=2)
    p = Panel(sock, "p", 1, 1, 0, 0, "2d", 0).update()
    engine.kill()
    for _ in range(2):  # the broken connection, then the refused reconnect
        t = time.monotonic()
        with pytest.raises(ConnectionError) as err:
            p.set_width(0.5).update()
        assert engine.address in str(err.value) and time.monotonic() - t < 2
    assert p.proto.panel.width.value == 0.5  # nothing was cleared


def test_a_debug_stop_blocks_until_the_engine_answers(engine_factory):
    engine = engine_factory(stop_pause=1.0)
    p = Panel(engine.socket(timeout=0.3), "p", 1, 1, 0, 0, "2d", 0)
    t = time.monotonic()
    assert p.debug() is p
    assert time.monotonic() - t >= 0.95
    assert by_id(engine.scene())[p.proto.id]["opcode"] == "STOP"
    p.update()  # the next frame is answered at once
    assert by_id(engine.scene())[p.proto.id]["opcode"] == "DEFAULT"


def test_form_queries_get_the_scripted_answer(engine_factory):
    engine = engine_factory(forms={"vertex": {"values": [1.5, 2], "words": ["a", "b"], "parent_name": "root",
                                              "subforms": [{"type": "edge", "values": [3]}]}})
    sock = engine.socket()
    query = wobj_wire.Wobj(id=3, type="Form", name="q")
    query.form.type = "vertex"
    answer = sock.add_to_q(query, False)
    assert list(answer.form.values) == [1.5, 2] and list(answer.form.words) == ["a", "b"]
    assert answer.form.parent_name == "root" and answer.form.subforms[0].type == "edge"
    query.form.type = "face"
    assert sock.add_to_q(query, False) is None


def test_the_engine_survives_bad_frames(engine):
    with socket.create_connection(("127.0.0.1", engine.port), timeout=5) as raw:
        raw.sendall(struct.pack("<I", 3) + b"\xff\xff\xff")
        assert raw.recv(4) == struct.pack("<I", 0)  # logged, answered empty
        raw.sendall(struct.pack("<I", 0xFFFFFFF0))
        assert raw.recv(4) == b""  # too big: the connection is closed
    p = Panel(engine.socket(), "still", 1, 1, 0, 0, "2d", 0).update()
    assert by_id(engine.scene())[p.proto.id]["fields"]["name"] == "still"


def test_stop_prints_the_scene(engine):
    Panel(engine.socket(), "shown", 1, 1, 0, 0, "2d", 0).update()
    out = engine.stop()
    assert "scene: 1 object(s) after 1 frame(s)" in out and 'name: "shown"' in out
    assert engine.process.returncode == 0


def test_ctrl_c_ends_a_debug_wait(engine_factory):
    import os

    engine = engine_factory(stop_pause=60)
    script = ("from welkor.render.panel import Panel; from welkor.socket import Socket\n"
              f"p = Panel(Socket('127.0.0.1', {engine.port}), 'p', 1, 1, 0, 0, '2d', 0)\n"
              "print('waiting', flush=True)\n"
              "p.debug()\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ.copy())

    def engine_holds_the_stop_frame():
        assert child.stdout.readline().strip() == "waiting"
        deadline = time.monotonic() + 30
        while not any(o["opcode"] == "STOP" for o in engine.scene()["objects"]):
            assert time.monotonic() < deadline, "the STOP frame never arrived"
            time.sleep(0.01)

    # Ctrl-C once the engine holds the STOP frame and the script sleeps waiting for the answer
    err = interrupt_when_sleeping_in(child, ("poll", "recv"), ready=engine_holds_the_stop_frame, timeout=10)
    assert "KeyboardInterrupt" in err and child.returncode != 0


def test_an_engine_left_running_ends_with_the_script():
    code = ("from welkor.engine import launch\n"
            "e = launch()\n"
            "print(e.process.pid, flush=True)\n"
            "raise SystemExit(3)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 3
    pid = int(done.stdout.split()[0])
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if not alive(pid):
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    raise AssertionError("the engine outlived its script")

