"""The engine wire as a test peer speaks it: 4-byte little-endian length, then the payload."""
import struct


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def read_exactly(conn, n):
    """n bytes from a socket, or None when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data
