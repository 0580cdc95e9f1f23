"""The stand-in engine's scene and its dump: what a send costs as the scene grows.

1. A small update (one text object, round trip through welkor.socket.Socket) at scene sizes from
   10 to 100,000 objects, with the dump on (launch()'s default); ratios against 10 objects, and
   against the same update to an engine without a dump. Also the time to build the scene.
   Target: the update at 100,000 objects <= 1.5 x the one at 10; 100,000 objects built in < 60 s.
2. A small send after the scene holds big content (20 texts of 10 MB; 300 pictures of 1 MiB),
   with the dump on against the dump off. Target: about the same.
3. How long EngineProcess.scene() takes to hand back a fresh dump at the largest size.

Run with the package importable, e.g. PYTHONPATH=build/<dir>/python python benchmarks/bench_engine_scene.py
(--sizes 10,1000,10000 for a quicker run; --build-limit caps the seconds spent building).
"""
import argparse
import io
import statistics
import time

import numpy as np

from welkor.engine import launch
from welkor.proto import types_wire, wobj_wire


def text_envelope(i, words):
    env = wobj_wire.Wobj(id=i, type="Text", name=f"Text_{i}")
    env.text.str_text = words
    env.transformation["position"].CopyFrom(types_wire.Vec4(x=i % 100, y=i // 100, z=0))
    return env


def small_sends(sock, seconds=1.5, least=200):
    """Per-send times of one small text update, repeated for `seconds`; the median."""
    env = text_envelope(1, "")
    times = []
    t_end = time.perf_counter() + seconds
    k = 0
    while time.perf_counter() < t_end or len(times) < least:
        env.text.str_text = f"step {k}"
        k += 1
        t0 = time.perf_counter()
        sock.add_to_q(env, False)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), statistics.mean(times), max(times)


def growing_scene(sizes, build_limit):
    print("1. a small update as the scene grows (dump on), median / mean / worst per send")
    bare = launch(dump=False, args=("--quiet",))
    try:
        sock = bare.socket(timeout=60)
        for i in range(10):
            sock.add_to_q(text_envelope(i + 1, f"object {i}"), False)
        no_dump = small_sends(sock, seconds=3.0)
    finally:
        bare.stop()
    engine = launch(args=("--quiet",))
    base = None
    try:
        sock = engine.socket(timeout=120)
        have, built, t_build = 0, 0.0, time.perf_counter()
        for size in sizes:
            while have < size:
                sock.add_to_q(text_envelope(have + 1, f"object {have}"), False)
                have += 1
                if have % 1000 == 0 and time.perf_counter() - t_build > build_limit:
                    break
            built = time.perf_counter() - t_build
            if have < size:
                print(f"  {size:>7,} objects: not built within {build_limit:.0f} s ({have:,} after {built:.0f} s)")
                break
            median, mean, worst = small_sends(sock, seconds=3.0)
            base = base or (median, mean)
            ratio = mean / base[1]
            verdict = f" (target <= 1.5: {'ok' if ratio <= 1.5 else 'MISSED'})" if size >= 100_000 else ""
            print(f"  {size:>7,} objects: {median * 1e3:6.3f} / {mean * 1e3:6.3f} / {worst * 1e3:7.1f} ms"
                  f"   mean against 10 objects {ratio:4.2f}{verdict}, median {median / base[0]:4.2f}"
                  f"   built in {built:6.1f} s")
            t_build = time.perf_counter() - built  # building time excludes the timed sends
        print(f"  without a dump, 10 objects: {no_dump[0] * 1e3:6.3f} / {no_dump[1] * 1e3:6.3f} ms"
              f"   (dump on at 10 objects, mean: {base[1] / no_dump[1]:4.2f} x)")
        if have >= 100_000:
            print(f"  100,000 objects built in {built:.1f} s (target < 60 s: {'ok' if built < 60 else 'MISSED'})")
        t0 = time.perf_counter()
        scene = engine.scene(timeout=600)
        print(f"3. scene() with {len(scene['objects']):,} objects: {time.perf_counter() - t0:.2f} s")
        t0 = time.perf_counter()
        scene = engine.scene(timeout=600)
        print(f"   again: {time.perf_counter() - t0:.2f} s")
    finally:
        engine.stop(timeout=120)


def big_content():
    print("2. a small send after big content, dump on against dump off (median / mean per send)")
    text = "x" * (10 * 1000 * 1000)
    picture = np.zeros((512, 512, 4), np.uint8)  # 1 MiB
    stream = io.BytesIO()
    np.save(stream, picture)
    npy = stream.getvalue()
    for label, fill in (("20 texts of 10 MB", lambda sock: [
            sock.add_to_q(text_envelope(100 + i, text), False) for i in range(20)]),
            ("300 pictures of 1 MiB", lambda sock: [
                sock.add_to_q(image_envelope(100 + i, npy), False) for i in range(300)])):
        figures = {}
        for dump in (False, True):
            engine = launch(dump=dump, args=("--quiet",))
            try:
                sock = engine.socket(timeout=120)
                t0 = time.perf_counter()
                fill(sock)
                filled = time.perf_counter() - t0
                figures[dump] = small_sends(sock, seconds=2.0, least=20) + (filled,)
            finally:
                engine.stop(timeout=120)
        off, on = figures[False], figures[True]
        print(f"  {label}: dump off {off[0] * 1e3:7.3f} / {off[1] * 1e3:7.3f} ms,"
              f" dump on {on[0] * 1e3:7.3f} / {on[1] * 1e3:7.3f} ms   ratio of means {on[1] / off[1]:.2f}"
              f" (filled in {off[3]:.1f} s / {on[3]:.1f} s)")


def image_envelope(i, npy):
    env = wobj_wire.Wobj(id=i, type="Image", name=f"Image_{i}")
    env.image.np_array.append(npy)
    return env


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10,1000,10000,100000")
    parser.add_argument("--build-limit", type=float, default=300.0)
    parser.add_argument("--skip-content", action="store_true")
    args = parser.parse_args()
    growing_scene([int(s) for s in args.sizes.split(",")], args.build_limit)
    if not args.skip_content:
        big_content()
