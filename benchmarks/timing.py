"""Timing helpers the benchmark scripts share (they import it as a sibling module)."""
import time


def best_of(fn, repeats):
    """(shortest time of `repeats` calls of fn, the last call's result)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result
