"""np_to_binary against numpy.save into a BytesIO and against one plain copy of the bytes.

Run: PYTHONPATH=<build>/python python benchmarks/bench_array_codec.py
Goals: at least 2x faster than numpy.save from 1 MB up; within 1.5x of a plain copy
(arr.tobytes(); arr.copy() is shown too, as numpy backs large copies with huge pages).
"""
import io
import time

import numpy as np

from welkor.array_codec import np_to_binary


def numpy_save(arr):
    stream = io.BytesIO()
    np.save(stream, arr, allow_pickle=False)
    stream.seek(0)
    return stream


def plain_copy(arr):
    return arr.tobytes()


def numpy_copy(arr):
    # numpy asks for transparent huge pages on large buffers, as np_to_binary does.
    return arr.copy()


def best_time(fn, arr, budget=1.0, min_runs=5):
    """Best wall time of one call, repeating for about `budget` seconds."""
    fn(arr)  # warm up
    best = float("inf")
    runs = 0
    start = time.perf_counter()
    while runs < min_runs or time.perf_counter() - start < budget:
        t0 = time.perf_counter()
        fn(arr)
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best


def main():
    sizes = [("1 KB", 1 << 10), ("1 MB", 1 << 20), ("100 MB", 100 << 20)]
    rng = np.random.default_rng(0)
    print(f"{'size':>8} {'np_to_binary':>14} {'numpy.save':>12} {'tobytes':>10} {'arr.copy':>10} "
          f"{'save/ours':>10} {'ours/tobytes':>13} {'ours/arr.copy':>14}")
    for label, nbytes in sizes:
        arr = rng.random(nbytes // 4, dtype=np.float32)
        assert np_to_binary(arr).getvalue() == numpy_save(arr).getvalue()
        budget = 2.0 if nbytes >= (100 << 20) else 1.0
        ours = best_time(np_to_binary, arr, budget)
        save = best_time(numpy_save, arr, budget)
        copy = best_time(plain_copy, arr, budget)
        ncopy = best_time(numpy_copy, arr, budget)
        print(f"{label:>8} {ours * 1e6:>12.1f}us {save * 1e6:>10.1f}us {copy * 1e6:>8.1f}us {ncopy * 1e6:>8.1f}us "
              f"{save / ours:>9.2f}x {ours / copy:>12.2f}x {ours / ncopy:>13.2f}x")


if __name__ == "__main__":
    main()
