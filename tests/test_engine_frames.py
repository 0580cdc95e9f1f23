"""The stand-in engine's frame buffers: reused from frame to frame on one connection."""
import numpy as np

from welkor.render.numpy import Numpy


def held(engine, obj):
    return {o["id"]: o for o in engine.scene()["objects"]}[obj.proto.id]["summary"]


def test_frames_of_changing_size_on_one_connection(engine):
    # large, small, middling, large again: a reused buffer must never leak bytes of an earlier,
    # longer frame into a shorter one
    sock = engine.socket()
    sent = []
    for n in (300_000, 10, 70_001, 400_000, 3):
        data = np.arange(n, dtype="<f4")
        sent.append((Numpy(sock, data=data).update(), data))
    for obj, data in sent:
        s = held(engine, obj)
        assert s["count"] == 1 and [(a["dtype"], a["shape"]) for a in s["arrays"]] == [("<f4", [len(data)])]


def test_two_connections_interleaved(engine):
    a, b = engine.socket(), engine.socket()
    objs = [Numpy(sock, data=np.ones(n, "<i2")).update() for n, sock in ((200_000, a), (5, b), (7, a), (100_000, b))]
    assert [held(engine, o)["arrays"][0]["shape"] for o in objs] == [[200_000], [5], [7], [100_000]]
