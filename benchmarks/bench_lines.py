"""Line counting of the table object against Python's own line iteration, on a 100 MB CSV.

Run: PYTHONPATH=<build>/python python benchmarks/bench_lines.py
Goal: at least 5x faster than sum(1 for _ in open(path)).
"""
import os
import random
import tempfile
import time

from welkor._lines import count_lines

TARGET_BYTES = 100 << 20


def write_csv(path, comment="Zürich café"):
    rng = random.Random(0)
    header = "id,name,score,ratio,comment\n"
    rows = []
    size = len(header)
    i = 0
    while size < TARGET_BYTES:
        row = f"{i},name_{rng.randrange(10**6)},{rng.random() * 100:.4f},{rng.random():.6f},{comment} {i % 97}\n"
        rows.append(row)
        size += len(row.encode())
        i += 1
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(header)
        f.writelines(rows)


def python_count(path):
    with open(path) as f:
        return sum(1 for _ in f)


def best_time(fn, path, runs=5):
    best = float("inf")
    result = None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn(path)
        best = min(best, time.perf_counter() - t0)
    return best, result


def run(tmp, label, comment):
    path = os.path.join(tmp, f"{label}.csv")
    write_csv(path, comment)
    size_mb = os.path.getsize(path) / (1 << 20)
    python_count(path)  # warm the page cache
    ours, n_ours = best_time(count_lines, path)
    py, n_py = best_time(python_count, path, runs=3)
    assert n_ours == n_py, (n_ours, n_py)
    print(f"{label}: {size_mb:.1f} MB, {n_py} lines")
    print(f"  count_lines:            {ours * 1e3:8.1f} ms  ({size_mb / ours:7.0f} MB/s)")
    print(f"  Python line iteration:  {py * 1e3:8.1f} ms  ({size_mb / py:7.0f} MB/s)")
    print(f"  ratio (Python / count_lines): {py / ours:.1f}x")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        run(tmp, "CSV with non-ASCII text in every row", "Zürich café")
        run(tmp, "ASCII CSV", "Zurich cafe")


if __name__ == "__main__":
    main()
