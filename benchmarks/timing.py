"""Timing helpers the benchmark scripts share (they import it as a sibling module)."""
import statistics
import time


def best_of(fn, repeats):
    """(shortest time of `repeats` calls of fn, the last call's result)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def alternate(sides, rounds):
    """Median seconds per side ({name: fn}); each round runs every side once, in turn forwards and
    backwards."""
    times = {name: [] for name in sides}
    names = list(sides)
    for r in range(rounds):
        for name in names if r % 2 == 0 else names[::-1]:
            start = time.perf_counter()
            sides[name]()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}
