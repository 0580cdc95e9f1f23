"""Resident memory over long send loops, script side and engine side.

Run: PYTHONPATH=<build>/python python benchmarks/bench_memory.py [--cycles N] [--arrays N]
Goal: flat memory (growth within a few MiB) over a million setter-and-send cycles and over 200
sends of a 1 MiB array, in the script and in the stand-in engine.

Baseline, measured in the same run: a plain protobuf envelope of the same schema, written and
cleared with ClearField after each serialization, as a long-lived envelope was cleared before.
"""
import argparse
import gc
import os
import sys
import time

import numpy as np

from welkor.engine import launch
from welkor.proto import wobj_wire
from welkor.render.dial import Dial
from welkor.render.numpy import Numpy


def rss_mib(pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


class NullSocket:
    """Serializes each envelope, as the real socket does, and sends it nowhere."""

    def add_to_q(self, envelope, debug):
        envelope.SerializeToString()


def growth(run, pid="self"):
    """RSS growth of `pid` over run(), measured while what run() returns (the long-lived object) lives."""
    gc.collect()
    before = rss_mib(pid)
    t0 = time.perf_counter()
    alive = run()
    took = time.perf_counter() - t0
    gc.collect()
    after = rss_mib(pid)
    del alive
    return after - before, took


def baseline_setter_cycles(n):
    env = wobj_wire.Wobj(id=1, type="Dial", name="baseline")
    for i in range(n):
        env.dial.max_value = i
        env.SerializeToString()
        env.dial.ClearField("max_value")
        env.ClearField("filepath")
        env.ClearField("transformation")
        env.ClearField("panel_id")
    return env


def baseline_array_sends(n, blob):
    env = wobj_wire.Wobj(id=1, type="Numpy", name="baseline")
    for _ in range(n):
        env.numpy.np_array.append(blob)
        env.SerializeToString()
        env.numpy.ClearField("np_array")
    return env


def setter_cycles(sock, n):
    dial = Dial(sock)
    for i in range(n):
        dial.set_max(i).update()
    return dial


def array_sends(sock, n, array):
    arrays = Numpy(sock)
    for _ in range(n):
        arrays.update(array)
    return arrays


def row(label, mib, seconds, base=None):
    ratio = "" if base is None else f"   {mib / base:6.3f}x baseline" if base > 0 else ""
    print(f"  {label:<44} {mib:+9.1f} MiB  {seconds:7.1f} s{ratio}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=1_000_000)
    parser.add_argument("--arrays", type=int, default=200)
    opts = parser.parse_args()
    array = np.ones(1 << 17)  # 1 MiB of float64
    blob = array.tobytes()

    print(f"setter-and-send cycles: {opts.cycles}")
    base, t = growth(lambda: baseline_setter_cycles(opts.cycles))
    row("baseline: plain envelope, ClearField", base, t)
    mib, t = growth(lambda: setter_cycles(NullSocket(), opts.cycles))
    row("Dial.set_max().update(), script", mib, t, base)

    print(f"1 MiB array sends: {opts.arrays}")
    base_a, t = growth(lambda: baseline_array_sends(opts.arrays, blob))
    row("baseline: plain envelope, ClearField", base_a, t)
    mib, t = growth(lambda: array_sends(NullSocket(), opts.arrays, array))
    row("Numpy.update(array), script", mib, t, base_a)

    print("through the stand-in engine (script / engine growth)")
    engine = launch(dump=False, args=("--quiet",))
    try:
        sock = engine.socket()
        setter_cycles(sock, 1000)  # warm up both sides
        array_sends(sock, 5, array)
        pid = engine.process.pid
        engine_before = rss_mib(pid)
        mib, t = growth(lambda: setter_cycles(sock, opts.cycles))
        row("Dial.set_max().update(), script", mib, t, base)
        row("Dial.set_max().update(), engine", rss_mib(pid) - engine_before, t, base)
        engine_before = rss_mib(pid)
        mib, t = growth(lambda: array_sends(sock, opts.arrays, array))
        row("Numpy.update(array), script", mib, t, base_a)
        row("Numpy.update(array), engine", rss_mib(pid) - engine_before, t, base_a)
        print("  (the engine keeps each object it holds: its growth is measured while they live)")
    finally:
        engine.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
