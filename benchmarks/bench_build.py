"""Clean build time at 2 parallel jobs: an old commit against the working tree's HEAD, in one run.

Each commit is exported (git archive) into a temporary directory and built there from scratch
(CMake configure, generation, compiling, linking) into a temporary build directory, the way
`cmake -S . -B build/dev -G Ninja && cmake --build build/dev -j2` does. Wall time and the CPU
time of the build's processes are both printed: the machine may be shared, and CPU time is the
steadier of the two.

    python benchmarks/bench_build.py [--old main] [--new HEAD] [--jobs 2] [--rounds 1]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], check=True, capture_output=True, text=True).stdout.strip()


def export(commit, into):
    archive = subprocess.run(["git", "-C", ROOT, "archive", "--format=tar", commit], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", into], input=archive, check=True)


def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def build(commit, jobs):
    with tempfile.TemporaryDirectory(prefix="welkor-build-") as tmp:
        src = os.path.join(tmp, "src")
        os.mkdir(src)
        export(commit, src)
        out = os.path.join(tmp, "build")
        log = open(os.path.join(tmp, "log"), "w")
        c0, t0 = cpu(), time.perf_counter()
        for cmd in (["cmake", "-S", src, "-B", out, "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}"],
                    ["cmake", "--build", out, f"-j{jobs}"]):
            if subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
                log.close()
                sys.exit(f"build of {commit} failed:\n" + open(log.name).read()[-3000:])
        return time.perf_counter() - t0, cpu() - c0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", default=None, help="baseline commit (default: merge base of HEAD and main)")
    ap.add_argument("--new", default="HEAD")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    old = args.old or git("merge-base", "HEAD", "main")
    names = {old: git("rev-parse", "--short", old), args.new: git("rev-parse", "--short", args.new)}
    walls, cpus = {old: [], args.new: []}, {old: [], args.new: []}
    for _ in range(args.rounds):
        for commit in (old, args.new):
            w, c = build(commit, args.jobs)
            walls[commit].append(w)
            cpus[commit].append(c)
            print(f"  {names[commit]}: {w:6.1f} s wall, {c:6.1f} s CPU", flush=True)
    med = {k: (statistics.median(walls[k]), statistics.median(cpus[k])) for k in walls}
    print(f"clean build at -j{args.jobs}, median of {args.rounds}:")
    print(f"  old {names[old]} (baseline): {med[old][0]:6.1f} s wall, {med[old][1]:6.1f} s CPU")
    print(f"  new {names[args.new]}:            {med[args.new][0]:6.1f} s wall, {med[args.new][1]:6.1f} s CPU")
    print(f"  ratio new/old: wall {med[args.new][0] / med[old][0]:.2f}, CPU {med[args.new][1] / med[old][1]:.2f}"
          "  (goal: wall at most 0.6)")


if __name__ == "__main__":
    main()
