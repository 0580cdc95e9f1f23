"""The dashboard's display work per inference sample against sending the same envelopes by hand.

Run: PYTHONPATH=<build>/python python benchmarks/bench_predictboard.py
Goal: showing one sample (its image, the nine texts of the output panel and the bar) costs at most
1.5x handing the same ten envelopes straight to the socket. Both go to a stand-in engine on this
machine. The model's forward and the model send are left out: the "model" returns fixed scores and
the model object sends nothing. "objects only" makes the same ten sends through the text and image
objects with ready-made values, without the dashboard: the floor that the objects themselves set.
"""
import contextlib
import io
import os
import statistics
import time

import numpy as np

from welkor.engine import launch
from welkor.proto import wobj_wire

CLASSES = [f"class_{k}" for k in range(10)]


class FixedScores:
    """A "model" whose forward costs nothing: the same scores for every sample."""

    scores = np.linspace(0.0, 1.0, len(CLASSES), dtype=np.float32)[None, :]

    def predict(self, batch):
        return self.scores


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

    def close(self):
        self.socket.close()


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


def main(rounds=3000):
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
        with contextlib.redirect_stdout(io.StringIO()):  # the dashboard's printed line
            tapped.keras_inference(data, targets, table)  # makes the panels
            tap.frames.clear()
            tapped.keras_inference(data, targets, table, debug_data_index=1)
        envelopes = [wobj_wire.Wobj.FromString(b) for b in tap.frames]
        assert len(envelopes) == 10, len(envelopes)

        context = Context()
        board = board_on(context)
        with contextlib.redirect_stdout(io.StringIO()):
            board.keras_inference(data, targets, table)
        sock = context.socket

        def dashboard():
            board.keras_inference(data, targets, table, debug_data_index=1)

        def by_hand():
            for envelope in envelopes:
                sock.add_to_q(envelope, False)

        pixels = np.squeeze(data[[1]]).astype(np.float32) / 255.0
        texts = [getattr(board, name)[0] for name in (
            "all_wtxt_prediction", "all_wtxt_1", "all_wtxt_2", "all_wtxt_3", "all_wtxt_4", "all_wtxt_5",
            "all_wtxt_output", "all_wtxt_target", "all_time_wtxt")]
        values = [envelope.text.str_text for envelope in envelopes[1:]]
        image = board.all_images[0]
        scale = 120 / data.shape[2]

        def objects_only():
            image.scale(scale, scale, scale).position(-3, -5.5, -10).update(data=pixels)
            texts[1].text(values[1]).color((0.9, 0.3, 0.3)).update()
            for text, value in zip(texts, values):
                if text is not texts[1]:
                    text.text(value).update()

        with contextlib.redirect_stdout(io.StringIO()):  # the dashboard's printed line
            for fn in (dashboard, objects_only, by_hand):
                timed(fn, 50)  # warm up
            # One sample of each in turn, so that the three see the same load on the machine
            # (a shared machine's speed changes from one second to the next); the ratios are
            # taken sample by sample, in the order the turns ran.
            ours, floor, theirs = [], [], []
            for k in range(rounds):
                turn = ((dashboard, ours), (objects_only, floor), (by_hand, theirs))
                for fn, into in turn[k % 3:] + turn[:k % 3]:
                    into.append(timed(fn, 1))
        print(f"{'per sample':>12} {'dashboard':>12} {'objects only':>13} {'socket only':>12} "
              f"{'dashboard/socket':>17} {'objects/socket':>15}")
        a, f, b = (statistics.median(x) for x in (ours, floor, theirs))
        ratio = statistics.median(x / y for x, y in zip(ours, theirs))
        floor_ratio = statistics.median(x / y for x, y in zip(floor, theirs))
        print(f"{'median':>12} {a * 1e6:>10.1f}us {f * 1e6:>11.1f}us {b * 1e6:>10.1f}us {ratio:>17.2f} "
              f"{floor_ratio:>15.2f}")
        print("goal: dashboard/socket <= 1.50")
        context.close()
        tap_context.close()
    finally:
        engine.stop()


if __name__ == "__main__":
    main()
