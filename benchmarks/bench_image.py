"""Sending a picture with Image.update(data=...) against sending the same array as a bare Numpy.

Run: PYTHONPATH=<build>/python python benchmarks/bench_image.py [--engine]
Goal: a 224 x 224 x 3 float32 image costs at most 1.3x the bare Numpy send. Both send through the
same socket: an in-process sink that serializes each envelope as the real socket does (default),
or the stand-in engine over TCP (--engine). Rounds alternate the two so a loaded machine hurts
both alike; the ratio is of the medians.
"""
import statistics
import sys
import time

import numpy as np

from welkor.render.image import Image
from welkor.render.numpy import Numpy


class SerializingSink:
    """Does what the socket does with an envelope before it writes it: serialize it."""

    def add_to_q(self, envelope, debug):
        envelope.SerializeToString()


def per_send(fn, sends):
    t0 = time.perf_counter()
    for _ in range(sends):
        fn()
    return (time.perf_counter() - t0) / sends


def main():
    picture = np.random.default_rng(0).random((224, 224, 3), dtype=np.float32)
    engine = None
    if "--engine" in sys.argv:
        from welkor.engine import launch
        from welkor.socket import Socket

        engine = launch(dump=False)
        sock = Socket(engine.host, engine.port)
        where = f"stand-in engine at {engine.address}"
    else:
        sock = SerializingSink()
        where = "serializing sink"
    try:
        img = Image(sock)
        arr = Numpy(sock)
        image_send = lambda: img.update(data=picture)  # noqa: E731
        numpy_send = lambda: arr.update(data=picture)  # noqa: E731
        for fn in (image_send, numpy_send):
            per_send(fn, 20)  # warm up
        image_times, numpy_times = [], []
        for _ in range(15):
            image_times.append(per_send(image_send, 40))
            numpy_times.append(per_send(numpy_send, 40))
        image_t, numpy_t = statistics.median(image_times), statistics.median(numpy_times)
        print(f"224x224x3 float32 ({picture.nbytes} bytes) through the {where}, median of 15 rounds of 40 sends")
        print(f"  Image.update(data=...) {image_t * 1e6:9.1f} us/send")
        print(f"  Numpy.update(data=...) {numpy_t * 1e6:9.1f} us/send  (baseline)")
        print(f"  ratio Image/Numpy      {image_t / numpy_t:9.2f}x  (goal: at most 1.30x)")
    finally:
        if engine is not None:
            sock.close()
            engine.stop()


if __name__ == "__main__":
    main()
