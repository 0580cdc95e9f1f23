"""Large arrays from a script to the stand-in engine, end to end: two builds side by side.

Each round runs one child per build, alternately: the child starts that build's engine
(welkor.engine.launch) and sends `--count` float32 arrays of `--mb` MB with `Numpy.update(data=...)`,
each awaited until the engine has answered. Figures are MB/s; the ratio is new over old per round.

    python benchmarks/bench_end_to_end.py --old <old build>/python --new build/dev/python [--rounds 5]

Build the old tree from a commit with `git archive <commit> | tar -x -C <dir>` and the two CMake
commands of the README.
"""
import argparse
import os
import statistics
import subprocess
import sys

CHILD = """
import sys, time
import numpy as np
from welkor.engine import launch
from welkor.render.numpy import Numpy
from welkor.socket import Socket

mb, count = int(sys.argv[1]), int(sys.argv[2])
array = np.random.default_rng(0).random(mb * (1 << 20) // 4, dtype=np.float32)
engine = launch(dump=False)
try:
    sock = Socket(engine.host, engine.port, timeout=120.0)
    Numpy(sock).update(data=array[:1024])  # connected, engine warm
    t = time.perf_counter()
    for _ in range(count):
        Numpy(sock).update(data=array)
    print(count * array.nbytes / 1e6 / (time.perf_counter() - t))
    sock.close()
finally:
    engine.stop()
"""


def rate(pythonpath, mb, count):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(pythonpath), OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(mb), str(count)], env=env, capture_output=True,
                          text=True, timeout=900)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return float(done.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", required=True, help="PYTHONPATH of the baseline build")
    ap.add_argument("--new", default="build/dev/python")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mb", type=int, default=50)
    ap.add_argument("--count", type=int, default=5)
    args = ap.parse_args()
    old, new = [], []
    for _ in range(args.rounds):
        old.append(rate(args.old, args.mb, args.count))
        new.append(rate(args.new, args.mb, args.count))
    print(f"{args.mb} MB arrays to the stand-in engine, medians of {args.rounds} rounds")
    print(f"  old: {statistics.median(old):8.0f} MB/s  (baseline)")
    print(f"  new: {statistics.median(new):8.0f} MB/s  "
          f"ratio {statistics.median(n / o for n, o in zip(new, old)):.2f}  (goal 2)")


if __name__ == "__main__":
    main()
