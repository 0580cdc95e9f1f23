"""The dashboard's display work per inference sample against sending the same envelopes by hand.

Run: PYTHONPATH=<build>/python python benchmarks/bench_predictboard.py
Goal: showing one sample (its image, the nine texts of the output panel and the bar) costs at most
1.5x handing the same ten envelopes straight to the socket. Both go to a stand-in engine on this
machine. The model's forward and the model send are left out: the "model" returns fixed scores and
the model object sends nothing.
"""
import os
import statistics
import time

import numpy as np

from welkor.engine import launch
from welkor.proto import wobj_wire

CLASSES = [f"class_{k}" for k in range(10)]


class FixedScores:
    def predict(self, batch):
        return np.linspace(0.0, 1.0, len(CLASSES), dtype=np.float32)[None, :]


class SilentModel:
    """The model object, without a model to convert or send."""

    def keras(self, *args, **kwargs):
        return self

    def inputs(self, x):
        return self

    def update(self):
        return self


class Tap:
    """A socket that keeps the serialized envelopes it forwards."""

    def __init__(self, socket):
        self.socket = socket
        self.frames = []

    def add_to_q(self, envelope, debug=False):
        self.frames.append(envelope.SerializeToString())
        return self.socket.add_to_q(envelope, debug)


def board_on(context):
    from welkor.predictboard import PredictBoard

    return PredictBoard(FixedScores(), context, SilentModel())


def timed(fn, rounds):
    samples = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main(rounds=400):
    from welkor.context import Context

    engine = launch(dump=False, args=("--quiet",))
    os.environ["WELKOR_ENGINE_ADDRESS"] = f"127.0.0.1:{engine.port}"
    try:
        data = np.random.default_rng(0).integers(0, 256, (4, 28, 28, 1)).astype(np.uint8)
        targets = np.arange(4)
        table = {name: k for k, name in enumerate(CLASSES)}

        # The envelopes of one sample's display, as the dashboard sends them.
        tap_context = Context()
        tap = Tap(tap_context.socket)
        tap_context.socket = tap
        tapped = board_on(tap_context)
        tapped.keras_inference(data, targets, table)  # makes the panels
        tap.frames.clear()
        tapped.keras_inference(data, targets, table, debug_data_index=1)
        envelopes = [wobj_wire.Wobj.FromString(b) for b in tap.frames]
        assert len(envelopes) == 10, len(envelopes)

        context = Context()
        board = board_on(context)
        board.keras_inference(data, targets, table)
        sock = context.socket

        def dashboard():
            board.keras_inference(data, targets, table, debug_data_index=1)

        def by_hand():
            for envelope in envelopes:
                sock.add_to_q(envelope, False)

        import contextlib
        import io

        with contextlib.redirect_stdout(io.StringIO()):  # the dashboard's printed line
            for fn in (dashboard, by_hand):
                timed(fn, 20)  # warm up
            ours = timed(dashboard, rounds)
        theirs = timed(by_hand, rounds)
        print(f"{'per sample':>12} {'dashboard':>12} {'socket only':>12} {'ratio':>7}")
        print(f"{'':>12} {ours * 1e6:>10.1f}us {theirs * 1e6:>10.1f}us {ours / theirs:>7.2f}  (goal <= 1.50)")
        context.close()
        tap_context.close()
    finally:
        engine.stop()


if __name__ == "__main__":
    main()
