"""The stand-in engine when memory or threads run short: the connection or the model that asked
for too much fails, the engine serves on and stops on SIGTERM as usual.

Each engine runs in a process of its own under an address-space limit (set in that process, a
given room above what it has mapped once imported)."""
import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from helpers.frames import closed_by_peer, frame
from helpers.protobytes import field, varint
from welkor.proto import wobj_wire

LIMITED = """
import resource
from welkor.engine import main


def mapped():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) << 10


limit = mapped() + ({room} << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
main()
"""


class Limited:
    """An engine under a memory limit `room_mib` above its size at start; `stack` sets the size of
    the threads it starts (RLIMIT_STACK, read by the C library at start)."""

    def __init__(self, room_mib, *args, stack=None):
        def limit_stack():
            if stack:
                resource.setrlimit(resource.RLIMIT_STACK, (stack, resource.RLIM_INFINITY))

        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, "-c", LIMITED.format(room=room_mib), "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                     preexec_fn=limit_stack)
        self.port = int(self.proc.stdout.readline().rsplit(":", 1)[1])

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def round_trip(self, envelope):
        with self.connect() as sock:
            sock.sendall(frame(envelope.SerializeToString()))
            return sock.recv(4)

    def terminate(self):
        """SIGTERM, then (return code, output, error output)."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            pytest.fail(f"the engine did not stop on SIGTERM: {err}")
        return self.proc.returncode, out, err

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def limited():
    started = []

    def start(*args, **kw):
        started.append(Limited(*args, **kw))
        return started[-1]

    yield start
    for engine in started:
        engine.kill()


def model_path(sock, ident, path):
    env = wobj_wire.Wobj(id=ident, type="Model", name=f"m{ident}")
    env.onnx.onnx_filepath = str(path)
    return sock.round_trip(env)


def dial(ident):
    return wobj_wire.Wobj(id=ident, type="Dial", name=f"d{ident}")


@pytest.mark.slow
def test_frames_memory_cannot_hold_close_their_connections_alone(limited):
    # Three clients each send most of a 100 MiB frame into an engine with 448 MiB to spare (its
    # buffers grow by doubling, and the C library keeps what they outgrew).
    engine = limited(448, "--quiet")
    chunk = bytes(1 << 20)
    held = []
    try:
        for _ in range(3):
            raw = engine.connect()
            raw.sendall(struct.pack("<I", 100 << 20))
            try:
                for _ in range(80):
                    raw.sendall(chunk)
            except OSError:  # closed by the engine
                pass
            held.append(raw)
        assert engine.proc.poll() is None
        assert engine.round_trip(dial(1)) == struct.pack("<I", 0)
        assert 1 <= closed_by_peer(held) < 3
    finally:
        for raw in held:
            raw.close()
    code, out, err = engine.terminate()
    assert code == 0 and "welkor engine stopped" in out
    assert f"out of memory for a frame of {100 << 20} bytes from 127.0.0.1:" in err and "Traceback" not in err


def test_a_model_name_memory_cannot_hold_is_the_models_error(limited, tmp_path):
    # The input name alone is 60 MiB (zeros, in a sparse file): more than the engine has room for.
    name_size = 60 << 20
    value = b"\x0a" + varint(name_size)
    graph = b"\x5a" + varint(len(value) + name_size) + value  # input (field 11)
    head = b"\x3a" + varint(len(graph) + name_size) + graph  # graph (field 7)
    path = tmp_path / "long-name.onnx"
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(len(head) + name_size)
    engine = limited(32)
    assert model_path(engine, 1, path) == struct.pack("<I", 0)
    assert engine.round_trip(dial(2)) == struct.pack("<I", 0)
    code, out, err = engine.terminate()
    assert code == 0, err
    assert f"'file': '{path}', 'error': 'cannot read the model: out of memory'" in out
    assert "Dial 'd2' id=2" in out


def test_sigterm_ends_an_engine_that_cannot_start_its_threads(limited, tmp_path):
    # Threads get 4 GiB stacks, which the limit leaves no room for: neither the model reader nor
    # the dump writer can start. The model says so, the dump is written all the same.
    dump = tmp_path / "scene.json"
    good = tmp_path / "m.onnx"
    good.write_bytes(field(7, field(11, field(1, b"x"))))
    engine = limited(512, "--dump", str(dump), stack=4 << 30)
    assert model_path(engine, 1, good) == struct.pack("<I", 0)
    assert engine.round_trip(dial(2)) == struct.pack("<I", 0)
    t0 = time.monotonic()
    code, out, err = engine.terminate()
    assert code == 0 and time.monotonic() - t0 < 5
    why = "cannot read the model: cannot start the reader thread: "
    assert why in out and "Traceback" not in err
    held = {o["id"]: o for o in json.loads(dump.read_text())["objects"]}
    assert held[1]["summary"]["model"]["error"].startswith(why) and held[2]["name"] == "d2"
