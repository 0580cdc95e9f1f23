"""The stand-in engine under hostile clients: it keeps serving, keeps its dump, stays small."""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from helpers.frames import closed_by_peer
from helpers.procstat import cpu_seconds, reserved_mib, rss_mib
from welkor.proto import opcode_wire, wobj_wire
from welkor.render.dial import Dial
from welkor.render.numpy import Numpy


def frame(envelope):
    data = envelope.SerializeToString()
    return struct.pack("<I", len(data)) + data


def served_within(engine, seconds, name="good"):
    """A good client's round trip, timed."""
    sock = engine.socket(timeout=seconds)
    t0 = time.monotonic()
    sock.add_to_q(wobj_wire.Wobj(id=12345, type="Dial", name=name), False)
    took = time.monotonic() - t0
    sock.close()
    return took


def test_an_unknown_opcode_is_kept_and_shown_as_its_number(engine):
    sock = engine.socket()
    sock.add_to_q(wobj_wire.Wobj(id=1, type="Dial", name="odd", opcode=99), False)
    sock.add_to_q(wobj_wire.Wobj(id=2, type="Dial", name="after"), False)
    objects = {o["id"]: o for o in engine.scene()["objects"]}
    assert objects[1]["opcode"] == "99" and objects[2]["name"] == "after"
    out = engine.stop()
    assert "Traceback" not in out and "opcode=99" in out and engine.process.returncode == 0


def test_a_flooding_client_does_not_starve_another(engine):
    stop = threading.Event()
    envelope = frame(wobj_wire.Wobj(id=1, type="Dial", name="flood"))

    def flood():
        with socket.create_connection(("127.0.0.1", engine.port)) as raw:
            raw.settimeout(0.5)
            while not stop.is_set():
                try:
                    raw.sendall(envelope * 64)  # never reads the replies
                except OSError:
                    return

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    try:
        time.sleep(0.3)
        assert max(served_within(engine, 5) for _ in range(5)) < 1.0
    finally:
        stop.set()
        t.join(5)


def test_half_sent_frames_reserve_nothing_and_block_nobody(engine):
    before = reserved_mib(engine.process.pid)
    held = []
    for _ in range(40):
        raw = socket.create_connection(("127.0.0.1", engine.port))
        raw.sendall(struct.pack("<I", 200 << 20) + b"x" * 1000)  # claims 200 MiB, sends 1000 bytes
        held.append(raw)
    try:
        assert served_within(engine, 5) < 1.0
        assert reserved_mib(engine.process.pid) - before < 64
    finally:
        for raw in held:
            raw.close()


def test_many_objects_arrive_quickly_and_are_all_dumped(engine):
    sock = engine.socket()
    t0 = time.monotonic()
    for i in range(2000):
        sock.add_to_q(wobj_wire.Wobj(id=i + 1, type="Dial", name=f"d{i}"), False)
    took = time.monotonic() - t0
    scene = engine.scene()
    assert len(scene["objects"]) == 2000 and scene["frames"] == 2000
    assert took < 10  # rewriting the whole dump after every frame took minutes


def test_array_headers_are_read_once_on_arrival(engine):
    sock = engine.socket()
    crafted = b"\x93NUMPY\x02\x00" + struct.pack("<I", 70000) + b"{" + b" " * 69999
    nested = b"\x93NUMPY\x02\x00" + struct.pack("<I", 60000) + (b"[" * 30000 + b"]" * 30000)
    env = wobj_wire.Wobj(id=1, type="Numpy", name="crafted")
    env.numpy.np_array.extend([crafted, nested, crafted, nested])
    sock.add_to_q(env, False)
    t0 = time.monotonic()
    for i in range(200):
        sock.add_to_q(wobj_wire.Wobj(id=2, type="Dial", name=f"n{i}"), False)
    assert time.monotonic() - t0 < 5
    arrays = {o["id"]: o for o in engine.scene()["objects"]}[1]["summary"]["arrays"]
    assert [a["error"] for a in arrays] == ["NPY header too long", "bad NPY header"] * 2


def test_the_removed_list_is_bounded(engine):
    sock = engine.socket()
    for i in range(1100):
        sock.add_to_q(wobj_wire.Wobj(id=i + 1, type="Dial", name=f"r{i}", opcode=opcode_wire.REMOVE), False)
    removed = engine.scene()["removed"]
    assert len(removed) == 1000 and removed[-1]["name"] == "r1099"


@pytest.mark.parametrize("pause", [float("inf"), 1e10, 1e300])
def test_a_huge_stop_pause_holds_the_answer_without_spinning(engine_factory, pause):
    engine = engine_factory(stop_pause=pause)
    with socket.create_connection(("127.0.0.1", engine.port)) as raw:
        raw.sendall(frame(wobj_wire.Wobj(id=1, type="Dial", name="held", opcode=opcode_wire.STOP)))
        time.sleep(0.2)
        cpu0 = cpu_seconds(engine.process.pid)
        raw.settimeout(0.6)
        with pytest.raises(TimeoutError):
            raw.recv(4)  # still held
        assert cpu_seconds(engine.process.pid) - cpu0 < 0.3
        assert served_within(engine, 5) < 1.0


def test_launch_ignores_modules_in_the_working_directory(tmp_path, monkeypatch, engine_factory):
    (tmp_path / "argparse.py").write_text("raise SystemExit('the wrong argparse')\n")
    monkeypatch.chdir(tmp_path)
    engine = engine_factory()
    assert served_within(engine, 5) < 1.0


def test_a_failed_start_shows_the_engine_error_output():
    from welkor.engine import launch

    with pytest.raises(RuntimeError, match="unrecognized arguments: --no-such-option"):
        launch(args=("--no-such-option",))


def test_the_accept_loop_rests_when_descriptors_run_out(tmp_path):
    code = ("import resource; resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))\n"
            "from welkor.engine import main; main(['--port', '0', '--quiet'])\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, env=env)
    try:
        port = int(proc.stdout.readline().rsplit(":", 1)[1])
        held = [socket.create_connection(("127.0.0.1", port)) for _ in range(40)]
        time.sleep(0.3)
        cpu0 = cpu_seconds(proc.pid)
        time.sleep(1.0)
        assert cpu_seconds(proc.pid) - cpu0 < 0.3
        for raw in held:
            raw.close()
    finally:
        proc.terminate()
        proc.communicate(timeout=10)


def test_engine_memory_stays_flat_over_array_sends(engine):
    sock = engine.socket()
    arrays = Numpy(sock, np.ones(1 << 17))  # 1 MiB of float64
    arrays.update()
    dial = Dial(sock)
    for i in range(200):
        dial.set_max(i).update()
    before = rss_mib(engine.process.pid)
    for _ in range(40):
        arrays.update(np.ones(1 << 17))
    for i in range(2000):
        dial.set_max(i).update()
    assert rss_mib(engine.process.pid) - before < 12


@pytest.mark.slow
def test_unfinished_frames_do_not_starve_another_client(engine, capfd):
    # Four frames of the largest size, each a MiB short of its end, hold the whole 1 GiB of frame
    # buffers; a fifth client's 50 MB send still goes through, at the expense of one of them.
    chunk = bytes(1 << 20)
    held = []
    try:
        for _ in range(4):
            raw = socket.create_connection(("127.0.0.1", engine.port))
            raw.sendall(struct.pack("<I", 256 << 20))
            for _ in range(255):
                raw.sendall(chunk)
            held.append(raw)
        data = np.arange(50_000_000 // 8, dtype="<f8")
        obj = Numpy(engine.socket(timeout=30), data).update()
        arrays = {o["id"]: o for o in engine.scene()["objects"]}[obj.proto.id]["summary"]["arrays"]
        assert [(a["dtype"], a["shape"]) for a in arrays] == [("<f8", [len(data)])]
        assert closed_by_peer(held) == 1
    finally:
        for raw in held:
            raw.close()
    assert "more than its share" in capfd.readouterr().err


def test_a_frame_that_stops_coming_closes_its_connection(engine_factory, capfd):
    engine = engine_factory(args=("--frame-timeout", "0.5"))
    data = frame(wobj_wire.Wobj(id=1, type="Dial", name="slow but steady"))
    with socket.create_connection(("127.0.0.1", engine.port)) as stalled, \
            socket.create_connection(("127.0.0.1", engine.port)) as slow:
        stalled.sendall(data[:10])
        t = time.monotonic()
        for i in range(0, len(data), 4):  # the whole frame over more than the limit, a piece at a time
            slow.sendall(data[i:i + 4])
            time.sleep(0.15)
        slow.settimeout(5)
        assert slow.recv(4) == struct.pack("<I", 0)
        stalled.settimeout(5)
        assert stalled.recv(4) == b"" and time.monotonic() - t >= 0.5
    assert {o["name"] for o in engine.scene()["objects"]} == {"slow but steady"}
    assert "got no bytes for 0.5 s (6 of" in capfd.readouterr().err


@pytest.mark.parametrize("value", ["0", "-1", "nan"])
def test_the_frame_timeout_must_be_positive(value):
    from welkor.engine import launch

    with pytest.raises(RuntimeError, match="--frame-timeout must be a positive number of seconds"):
        launch(args=("--frame-timeout", value))


@pytest.mark.parametrize("option", ["--dump", "--forms", "--host"])
def test_names_holding_a_nul_are_refused(option, tmp_path):
    # Once cut at the NUL, the engine ran with that value (until its timeout here).
    name = str(tmp_path / "scene.json") + "\0"
    code = f"from welkor.engine import main; main(['--port', '0', {option!r}, {name!r}])"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=10)
    assert done.returncode == 2 and f"{option}: embedded null byte" in done.stderr
    assert not (tmp_path / "scene.json").exists()
