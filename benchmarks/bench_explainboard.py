"""ExplainBoard: how much of a torch explanation run is the board's own work.

A full explain_torch run (default algorithm set, a 64 x 64 input, a small CNN) on a board whose
context talks to the stand-in engine. Every function of welkor.explain.torch is timed through a
wrapper, and so is the model object's conversion; the rest of the run is the board's own work
(layout, normalisation, the model forward, the layer list and every send). Baseline: the whole
run, measured in the same process. Goal: board's own work <= 20% of the whole run.

--profile also prints cProfile's view of one run (Python-level calls only: the board and the
context objects are C++, so their time shows inside the callers that cProfile sees).
--stand-ins runs the same script on the tests' recording context and stand-in packages (no
engine, no real algorithms), to check the script itself.

Run with the package importable, e.g. PYTHONPATH=build/dev/python python benchmarks/bench_explainboard.py
"""
import argparse
import cProfile
import os
import pathlib
import pstats
import statistics
import sys
import tempfile
import time
import types

os.environ.setdefault("OMP_NUM_THREADS", "1")
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import numpy as np  # noqa: E402
import torch  # noqa: E402

from welkor.explainboard import ExplainBoard  # noqa: E402

torch.set_num_threads(1)


class Timer:
    """Wraps callables; adds up the wall time spent inside them, by name."""

    def __init__(self):
        self.spent = {}

    def wrap(self, name, fn):
        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[name] = self.spent.get(name, 0.0) + time.perf_counter() - t0

        return timed

    def total(self, names=None):
        return sum(v for k, v in self.spent.items() if names is None or k in names)


def timed_package(real, timer):
    """A module that stands for welkor.explain.torch and times each of its functions."""
    proxy = types.ModuleType(real.__name__)
    for name in dir(real):
        value = getattr(real, name)
        if callable(value) and not name.startswith("_") and not isinstance(value, type):
            value = timer.wrap(name, value)
        setattr(proxy, name, value)
    return proxy


def small_cnn():
    torch.manual_seed(0)
    nn = torch.nn
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(inplace=True), nn.MaxPool2d(2),
                         nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(inplace=True), nn.AdaptiveAvgPool2d(1),
                         nn.Flatten(), nn.Linear(16, 10)).eval()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--stand-ins", action="store_true")
    opts = parser.parse_args()

    engine = None
    if opts.stand_ins:
        from helpers.board_fakes import ExplainStandIns, RecordingContext

        real = ExplainStandIns(size=64).torch
        ctx = RecordingContext()
    else:
        import welkor
        import welkor.explain.torch as real
        from welkor.engine import launch

        engine = launch(dump=False, args=("--quiet",))
        os.environ["WELKOR_ENGINE_ADDRESS"] = f"127.0.0.1:{engine.port}"
        ctx = welkor.Context()

    timer = Timer()
    sys.modules["welkor.explain.torch"] = timed_package(real, timer)
    model = small_cnn()
    image = np.random.default_rng(0).integers(0, 256, (3, 64, 64), dtype=np.uint8)
    work = tempfile.mkdtemp(prefix="bench-explainboard-")
    os.chdir(work)  # the model object may leave its converted file in the working directory
    try:
        board = ExplainBoard(model, ctx)
        board.wmodel.torch = timer.wrap("(model object) torch conversion", board.wmodel.torch)
        names = [n for n in dir(real) if not n.startswith("_")]
        wholes, explains, converts = [], [], []
        quiet = open(os.devnull, "w")
        for i in range(opts.runs + 1):  # the first run warms up imports and caches
            timer.spent.clear()
            stdout, sys.stdout = sys.stdout, quiet
            try:
                t0 = time.perf_counter()
                board.explain_torch(image, label_class=3)
                whole = time.perf_counter() - t0
            finally:
                sys.stdout = stdout
            if i:
                wholes.append(whole)
                explains.append(timer.total(names))
                converts.append(timer.total(["(model object) torch conversion"]))
                last = dict(timer.spent)

        whole, explain, convert = (statistics.median(v) for v in (wholes, explains, converts))
        own = whole - explain - convert
        print(f"explain_torch, default set, 64 x 64 input, small CNN: median of {opts.runs} runs"
              + (" (stand-ins)" if opts.stand_ins else ""))
        print(f"  whole run (baseline)               {whole * 1e3:9.1f} ms")
        for name, t in sorted(last.items(), key=lambda kv: -kv[1]):
            print(f"    {name:33s}{t * 1e3:9.1f} ms")
        print(f"  explanation functions              {explain * 1e3:9.1f} ms")
        print(f"  model object's conversion          {convert * 1e3:9.1f} ms")
        print(f"  board's own work                   {own * 1e3:9.1f} ms")
        print(f"  board's own / whole run            {own / whole:9.3f}   (goal <= 0.20)")
        print(f"  (board's own + conversion) / whole {(own + convert) / whole:9.3f}")

        if opts.profile:
            prof = cProfile.Profile()
            stdout, sys.stdout = sys.stdout, quiet
            try:
                prof.runcall(board.explain_torch, image, label_class=3)
            finally:
                sys.stdout = stdout
            pstats.Stats(prof).sort_stats("cumulative").print_stats(25)
    finally:
        sys.modules.pop("welkor.explain.torch", None)
        if engine is not None:
            ctx.close()
            engine.stop()


if __name__ == "__main__":
    main()
