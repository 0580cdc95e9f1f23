"""How welkor.socket.Socket reads replies: frames in pieces, frames nobody asked for, waits that end."""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from helpers.frames import frame, read_exactly as read
from helpers.procstat import interrupt_self_when_sleeping_in
from welkor.proto import wobj_wire
from welkor.socket import EngineTimeoutError, Socket


class ScriptedEngine:
    """One connection; for each frame received, `answer(i)` gives the byte pieces to send, with
    `pause` seconds before each piece. Closes the connection after `linger` seconds of silence."""

    def __init__(self, answer, pause=0.0, linger=5.0):
        self.answer, self.pause, self.linger = answer, pause, linger
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(self.linger)
        with conn:
            i = 0
            try:
                while (head := read(conn, 4)) is not None:
                    read(conn, struct.unpack("<I", head)[0])
                    for piece in self.answer(i):
                        time.sleep(self.pause)
                        conn.sendall(piece)
                    i += 1
            except OSError:
                return

    def close(self):
        self.listener.close()


@pytest.fixture
def scripted():
    made = []

    def make(*args, **kwargs):
        made.append(ScriptedEngine(*args, **kwargs))
        return made[-1]

    yield make
    for e in made:
        e.close()


REPLY = wobj_wire.Wobj(id=3, type="Form", name="r" * 50)
LARGE = wobj_wire.Wobj(id=4, type="Form", name="x" * 100_000)  # more than one read's worth


@pytest.mark.parametrize("reply", [REPLY, LARGE], ids=["small", "large"])
@pytest.mark.parametrize("cuts", [[], [2], [4], [6, 20]], ids=["whole", "in the length", "after the length",
                                                              "three pieces"])
def test_a_reply_in_pieces_with_pauses_between(scripted, reply, cuts):
    data = frame(reply.SerializeToString())
    bounds = [0, *cuts, len(data)]
    pieces = [data[a:b] for a, b in zip(bounds, bounds[1:])]
    srv = scripted(lambda i: pieces, pause=0.05)
    s = Socket("127.0.0.1", srv.port, timeout=2)
    assert s.add_to_q(wobj_wire.Wobj(id=1), False) == reply
    assert s.add_to_q(wobj_wire.Wobj(id=1), False) == reply  # the connection stays in step


@pytest.mark.parametrize("reply", [b"", REPLY.SerializeToString()], ids=["empty", "envelope"])
@pytest.mark.parametrize("together", [True, False], ids=["same segment", "later"])
def test_a_frame_nobody_asked_for_is_a_protocol_error(scripted, reply, together):
    stray = frame(b"")
    answer = [frame(reply) + stray] if together else [frame(reply), stray]
    srv = scripted(lambda i: answer if i == 0 else [frame(b"")], pause=0.05)
    s = Socket("127.0.0.1", srv.port, timeout=2)
    got = s.add_to_q(wobj_wire.Wobj(id=1), False)
    assert got == (REPLY if reply else None)  # the answer itself is read whole
    time.sleep(0.3)
    with pytest.raises(ConnectionError, match="no request asked for") as err:
        s.add_to_q(wobj_wire.Wobj(id=1), False)
    assert f"127.0.0.1:{srv.port}" in str(err.value)


@pytest.mark.parametrize("timeout", [0.05, 0.25])
def test_a_timeout_shorter_or_longer_than_a_wait_slice_ends_on_time(scripted, timeout):
    srv = scripted(lambda i: [])  # never answers
    s = Socket("127.0.0.1", srv.port, timeout=timeout)
    t = time.monotonic()
    with pytest.raises(EngineTimeoutError):
        s.add_to_q(wobj_wire.Wobj(id=1), False)
    assert timeout <= time.monotonic() - t < timeout + 0.5


def test_ctrl_c_ends_a_wait_without_limit(scripted):
    asked = threading.Event()
    srv = scripted(lambda i: asked.set() or [], linger=5.0)  # silent, then drops the connection
    s = Socket("127.0.0.1", srv.port, timeout=None)
    # once the frame has arrived and this thread sleeps waiting for the answer
    with interrupt_self_when_sleeping_in(("poll", "recv"), ready=lambda: asked.wait(10)) as sent:
        with pytest.raises(KeyboardInterrupt):
            s.add_to_q(wobj_wire.Wobj(id=1), True)
    assert sent and time.monotonic() - sent[0] < 2


# A client polling for replies that come long after its poll (5 ms here) would spend the whole
# poll on every request: it polls again only now and then.
LATE = """
import socket, struct, sys, threading, time
sys.path.insert(0, {tests!r})
from helpers.frames import frame, read_exactly as read
from welkor.proto import wobj_wire
from welkor.socket import Socket

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)

def serve():
    conn, _ = listener.accept()
    with conn:
        while (head := read(conn, 4)) is not None:
            read(conn, struct.unpack("<I", head)[0])
            time.sleep({delay})
            conn.sendall(frame(b""))

threading.Thread(target=serve, daemon=True).start()
s = Socket("127.0.0.1", listener.getsockname()[1], timeout=5)
s.add_to_q(wobj_wire.Wobj(id=1), False)
cpu = time.thread_time()
for _ in range(24):
    s.add_to_q(wobj_wire.Wobj(id=1), False)
print(time.thread_time() - cpu)
"""


def test_a_client_stops_polling_for_replies_that_come_late():
    tests = os.path.dirname(os.path.abspath(__file__))
    env = {**os.environ, "WELKOR_SPIN_US": "5000"}
    done = subprocess.run([sys.executable, "-c", LATE.format(tests=tests, delay=0.03)], capture_output=True,
                          text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < 0.05  # polling through every wait: 24 x 5 ms = 0.12 s
