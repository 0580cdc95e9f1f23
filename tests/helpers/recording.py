"""An in-process stand-in for welkor.socket.Socket that records what it is handed."""
from collections import deque
from dataclasses import dataclass

from welkor.proto import wobj_wire


@dataclass(frozen=True)
class Frame:
    """One add_to_q call: the envelope's bytes at the time of the call, and the debug flag."""

    data: bytes
    debug: object

    @property
    def envelope(self):
        return wobj_wire.Wobj.FromString(self.data)


class RecordingSocket:
    """Keeps each envelope's serialized bytes and the debug flag; returns scripted replies.

    `replies` is a sequence consumed one per call; an item may be a reply envelope, None, an
    exception instance (raised after the envelope was recorded), or a callable taking the live
    envelope and returning the reply. Once the script is used up every call returns `default`.
    """

    def __init__(self, replies=(), default=None):
        self.frames = []
        self.replies = deque(replies)
        self.default = default
        self.live = []  # the message objects themselves, to check that the live envelope is handed over

    def add_to_q(self, envelope, debug):
        self.frames.append(Frame(envelope.SerializeToString(), debug))
        self.live.append(envelope)
        reply = self.replies.popleft() if self.replies else self.default
        if isinstance(reply, BaseException):
            raise reply
        if callable(reply):
            return reply(envelope)
        return reply

    def script(self, *replies):
        self.replies.extend(replies)
        return self

    @property
    def envelopes(self):
        return [f.envelope for f in self.frames]

    @property
    def last(self):
        return self.frames[-1].envelope

    def __len__(self):
        return len(self.frames)

    def clear(self):
        self.frames.clear()
        self.live.clear()
