"""welkor.socket.Socket against servers that misbehave on purpose."""
import socket
import struct
import threading
import time

import pytest

from helpers.frames import FakeEngine, frame, read_exactly
from welkor.proto import wobj_wire
from welkor.socket import EngineTimeoutError, Socket, engine_address


def envelope(name="e"):
    return wobj_wire.Wobj(id=7, type="Dial", name=name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def fake():
    made = []

    def make(respond):
        f = FakeEngine(respond)
        made.append(f)
        return f

    yield make
    for f in made:
        f.close()


def test_round_trip_and_reply(fake):
    answer = wobj_wire.Wobj(id=7, type="Form")
    srv = fake(lambda p: frame(answer.SerializeToString()) if p else frame(b""))
    s = Socket("127.0.0.1", srv.port)
    env = envelope()
    assert s.add_to_q(env, False) == answer
    assert srv.received == [env.SerializeToString()]
    assert s.add_to_q(wobj_wire.Wobj(), False) is None  # an empty frame is no reply


def test_the_envelope_is_taken_during_the_call(fake):
    srv = fake(lambda p: frame(b""))
    s = Socket("127.0.0.1", srv.port)
    env = envelope("before")
    s.add_to_q(env, False)
    env.name = "after"
    assert wobj_wire.Wobj.FromString(srv.received[0]).name == "before"


def test_no_engine_names_the_address():
    port = free_port()
    s = Socket("127.0.0.1", port, timeout=2)
    with pytest.raises(ConnectionError) as err:
        s.add_to_q(envelope(), False)
    assert f"127.0.0.1:{port}" in str(err.value)
    assert isinstance(err.value, ConnectionRefusedError)


def test_dropped_connection(fake):
    srv = fake(lambda p: None)
    s = Socket("127.0.0.1", srv.port, timeout=2)
    t = time.monotonic()
    with pytest.raises(ConnectionError) as err:
        s.add_to_q(envelope(), True)  # even a debug wait ends
    assert f"127.0.0.1:{srv.port}" in str(err.value) and time.monotonic() - t < 2


@pytest.mark.parametrize("answer, text", [(struct.pack("<I", 0xFFFFFFFF), "exceeds the limit"),
                                          (frame(b"\xff\xff\xff"), "not a Wobj envelope")])
def test_malformed_reply_frames(fake, answer, text):
    srv = fake(lambda p: answer)
    s = Socket("127.0.0.1", srv.port, timeout=2)
    with pytest.raises(ValueError) as err:
        s.add_to_q(envelope(), False)
    assert text in str(err.value) and f"127.0.0.1:{srv.port}" in str(err.value)


def test_a_silent_engine_times_out(fake):
    srv = fake(lambda p: (time.sleep(3), frame(b""))[1])
    s = Socket("127.0.0.1", srv.port, timeout=0.3)
    t = time.monotonic()
    with pytest.raises(EngineTimeoutError) as err:
        s.add_to_q(envelope(), False)
    assert 0.25 < time.monotonic() - t < 2
    assert isinstance(err.value, ConnectionError) and isinstance(err.value, TimeoutError)
    assert f"127.0.0.1:{srv.port}" in str(err.value)


def test_a_timeout_raises_the_socket_modules_error_type_as_it_is_then(fake, monkeypatch):
    import welkor.socket

    class Replaced(EngineTimeoutError):
        pass

    monkeypatch.setattr(welkor.socket, "EngineTimeoutError", Replaced)
    srv = fake(lambda p: (time.sleep(2), frame(b""))[1])
    with pytest.raises(Replaced):
        Socket("127.0.0.1", srv.port, timeout=0.2).add_to_q(envelope(), False)


def test_a_debug_send_waits_past_the_timeout_without_holding_the_gil(fake):
    srv = fake(lambda p: (time.sleep(1.0), frame(b""))[1])
    s = Socket("127.0.0.1", srv.port, timeout=0.2)
    result = {}

    def send():
        t = time.monotonic()
        result["reply"] = s.add_to_q(envelope(), True)
        result["took"] = time.monotonic() - t

    worker = threading.Thread(target=send)
    worker.start()
    ticks = 0
    while worker.is_alive():
        ticks += 1
        time.sleep(0.01)
    assert result == {"reply": None, "took": result["took"]} and result["took"] >= 0.95
    assert ticks > 50  # the main thread ran while the other one waited


def test_address_from_the_environment(monkeypatch):
    monkeypatch.setenv("WELKOR_ENGINE_ADDRESS", "10.1.2.3:1234")
    assert engine_address() == ("10.1.2.3", 1234)
    s = Socket()
    assert (s.host, s.port) == ("10.1.2.3", 1234)
    assert Socket(port=99).host == "10.1.2.3"
    monkeypatch.setenv("WELKOR_ENGINE_ADDRESS", "nonsense")
    with pytest.raises(ValueError, match="WELKOR_ENGINE_ADDRESS"):
        Socket()
    monkeypatch.delenv("WELKOR_ENGINE_ADDRESS")
    assert engine_address() == ("127.0.0.1", 5557)


@pytest.mark.parametrize("kwargs, error", [({"port": 70000}, ValueError), ({"port": "1"}, TypeError),
                                           ({"host": 5}, TypeError), ({"timeout": -1}, ValueError)])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error):
        Socket(**{"host": "127.0.0.1", "port": 1, **kwargs})


def test_a_non_message_is_refused_before_anything_is_sent():
    s = Socket("127.0.0.1", free_port())
    with pytest.raises(AttributeError):
        s.add_to_q(object(), False)


class RepeatingEngine:
    """Accepts any number of connections; answers each frame with `replies` frames."""

    def __init__(self, replies=1, delay=0.0):
        self.replies, self.delay = replies, delay
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            try:
                while True:
                    head = read_exactly(conn, 4)
                    if head is None:
                        return
                    read_exactly(conn, struct.unpack("<I", head)[0])
                    time.sleep(self.delay)
                    conn.sendall(frame(b"") * self.replies)
            except OSError:
                return  # the client dropped the connection


def test_a_reply_frame_nobody_asked_for_drops_the_connection():
    srv = RepeatingEngine(replies=2)  # answers twice
    s = Socket("127.0.0.1", srv.port, timeout=2)
    assert s.add_to_q(envelope(), False) is None
    time.sleep(0.1)
    with pytest.raises(ConnectionError, match="no request asked for"):
        s.add_to_q(envelope(), False)
    assert s.add_to_q(envelope(), False) is None  # a fresh connection
    assert srv.connections == 2
    srv.listener.close()


@pytest.mark.parametrize("timeout", [float("inf"), 9.3e9, 1e300])
def test_a_huge_timeout_means_no_limit(timeout):
    srv = RepeatingEngine(delay=0.4)
    s = Socket("127.0.0.1", srv.port, timeout=timeout)
    assert s.add_to_q(envelope(), False) is None  # timed out after 0.1 s before
    srv.listener.close()


@pytest.mark.parametrize("timeout", [-1, float("nan")])
def test_timeouts_that_are_no_length_of_time_are_refused(timeout):
    with pytest.raises(ValueError, match="timeout must be a non-negative number"):
        Socket("127.0.0.1", 1, timeout=timeout)
