"""The engine wire as a test peer speaks it: 4-byte little-endian length, then the payload."""
import socket
import struct
import threading


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def closed_by_peer(socks, wait=0.5):
    """How many of `socks` the engine has closed (each waited on for `wait` seconds)."""
    closed = 0
    for sock in socks:
        sock.settimeout(wait)
        try:
            closed += sock.recv(4) == b""
        except ConnectionResetError:
            closed += 1
        except TimeoutError:
            pass
    return closed


def read_exactly(conn, n):
    """n bytes from a socket, or None when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class FakeEngine:
    """A one-connection server whose answer to each frame is `respond(payload) -> bytes`."""

    def __init__(self, respond):
        self.respond = respond
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        conn, _ = self.listener.accept()
        with conn:
            while True:
                head = read_exactly(conn, 4)
                if head is None:
                    return
                payload = read_exactly(conn, struct.unpack("<I", head)[0])
                self.received.append(payload)
                answer = self.respond(payload)
                if answer is None:
                    return  # drop the connection
                conn.sendall(answer)

    def close(self):
        self.listener.close()
