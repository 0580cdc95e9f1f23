"""How welkor.socket.Socket sends: large frames whole, a peer that stops reading, Ctrl-C mid-send."""
import hashlib
import socket
import struct
import threading
import time

import numpy as np
import pytest

from helpers.frames import frame, read_exactly as read
from helpers.procstat import interrupt_self_when_sleeping_in
from welkor.proto import wobj_wire
from welkor.socket import EngineTimeoutError, Socket


class Peer:
    """One connection. With `reads`, each frame is read in small pieces with short pauses (the
    sender's writes come back partly done) and answered with an envelope named after the
    frame's SHA-256; without, nothing is ever read."""

    def __init__(self, reads=True):
        self.reads = reads
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            if not self.reads:
                self.stop.wait(10)
                return
            while (head := read(conn, 4)) is not None:
                n, digest, k = struct.unpack("<I", head)[0], hashlib.sha256(), 0
                while n:
                    piece = conn.recv(min(n, 1 << 16))
                    if not piece:
                        return
                    digest.update(piece)
                    n -= len(piece)
                    k += 1
                    if k % 64 == 0:
                        time.sleep(0.001)
                conn.sendall(frame(wobj_wire.Wobj(name=digest.hexdigest()).SerializeToString()))

    def close(self):
        self.stop.set()
        self.listener.close()


@pytest.fixture
def peer():
    made = []

    def make(**kwargs):
        made.append(Peer(**kwargs))
        return made[-1]

    yield make
    for p in made:
        p.close()


def large_envelope(mib):
    blob = np.random.default_rng(mib).integers(0, 256, mib << 20, dtype=np.uint8).tobytes()
    envelope = wobj_wire.Wobj(id=7)
    envelope.numpy.np_array.append(blob)
    return envelope


def test_large_frames_arrive_whole_through_a_slow_reader(peer):
    p = peer()
    s = Socket("127.0.0.1", p.port, timeout=30.0)
    for mib in (12, 1, 20):  # sizes that change on one connection, small between large
        envelope = large_envelope(mib)
        reply = s.add_to_q(envelope, False)
        assert reply.name == hashlib.sha256(envelope.SerializeToString()).hexdigest()
    s.close()


@pytest.mark.parametrize("timeout", [0.05, 0.3], ids=["under a wait slice", "over a wait slice"])
def test_a_peer_that_stops_reading_times_the_send_out(peer, timeout):
    p = peer(reads=False)
    s = Socket("127.0.0.1", p.port, timeout=timeout)
    envelope = large_envelope(40)
    t = time.monotonic()
    with pytest.raises(EngineTimeoutError, match="while sending"):
        s.add_to_q(envelope, False)
    assert timeout <= time.monotonic() - t < timeout + 0.5


def test_ctrl_c_ends_a_send_without_limit(peer):
    p = peer(reads=False)
    s = Socket("127.0.0.1", p.port, timeout=None)
    envelope = large_envelope(40)
    # once this thread sleeps in the send that the peer does not take
    with interrupt_self_when_sleeping_in(("send",)) as sent:
        with pytest.raises(KeyboardInterrupt):
            s.add_to_q(envelope, False)
    assert sent and time.monotonic() - sent[0] < 2
