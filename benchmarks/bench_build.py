"""Build times at 2 parallel jobs: an old commit against the working tree's HEAD, in one run.

Each commit is exported (git archive) into a temporary directory and built there from scratch
(CMake configure, generation, compiling, linking) into a temporary build directory, the way
`cmake -S . -B build/dev -G Ninja && cmake --build build/dev -j2` does; then one scene kind's
source (`--touch`) is changed and the tree rebuilt, as in the edit loop. Wall time and the CPU
time of the build's processes are both printed: the machine may be shared, and CPU time is the
steadier of the two. `--define` passes a CMake setting to both builds (say
`WELKOR_UNIT_PER_MODULE=ON`).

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


def run(cmds, log, commit):
    c0, t0 = cpu(), time.perf_counter()
    for cmd in cmds:
        if subprocess.run(cmd, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
            log.close()
            sys.exit(f"build of {commit} failed:\n" + open(log.name).read()[-3000:])
    return time.perf_counter() - t0, cpu() - c0


def build(commit, jobs, touch, defines):
    """(clean build, rebuild after touching one source): each (wall, CPU) seconds."""
    with tempfile.TemporaryDirectory(prefix="welkor-build-") as tmp:
        src = os.path.join(tmp, "src")
        os.mkdir(src)
        export(commit, src)
        out = os.path.join(tmp, "build")
        log = open(os.path.join(tmp, "log"), "w")
        configure = ["cmake", "-S", src, "-B", out, "-G", "Ninja", f"-DPython_EXECUTABLE={sys.executable}",
                     *(f"-D{d}" for d in defines)]
        clean = run([configure, ["cmake", "--build", out, f"-j{jobs}"]], log, commit)
        with open(os.path.join(src, touch), "a") as f:
            f.write("\n// edited\n")
        edit = run([["cmake", "--build", out, f"-j{jobs}"]], log, commit)
        return clean, edit


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old", default=None, help="baseline commit (default: merge base of HEAD and main)")
    ap.add_argument("--new", default="HEAD")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--touch", default="src/welkor/render/dial.cpp", help="the source edited for the rebuild")
    ap.add_argument("--define", action="append", default=[], help="a CMake setting NAME=VALUE for both builds")
    args = ap.parse_args()
    old = args.old or git("merge-base", "HEAD", "main")
    names = {old: git("rev-parse", "--short", old), args.new: git("rev-parse", "--short", args.new)}
    times = {old: [], args.new: []}
    for _ in range(args.rounds):
        for commit in (old, args.new):
            clean, edit = build(commit, args.jobs, args.touch, args.define)
            times[commit].append((clean, edit))
            print(f"  {names[commit]}: clean {clean[0]:6.1f} s wall, {clean[1]:6.1f} s CPU; "
                  f"after editing one source {edit[0]:5.1f} s wall, {edit[1]:5.1f} s CPU", flush=True)

    def med(commit, step, what):
        return statistics.median(t[step][what] for t in times[commit])

    for step, title in ((0, "clean build"), (1, f"rebuild after editing {os.path.basename(args.touch)}")):
        print(f"{title} at -j{args.jobs}, median of {args.rounds}:")
        print(f"  old {names[old]} (baseline): {med(old, step, 0):6.1f} s wall, {med(old, step, 1):6.1f} s CPU")
        print(f"  new {names[args.new]}:            {med(args.new, step, 0):6.1f} s wall, "
              f"{med(args.new, step, 1):6.1f} s CPU")
        print(f"  ratio new/old: wall {med(args.new, step, 0) / med(old, step, 0):.2f}, "
              f"CPU {med(args.new, step, 1) / med(old, step, 1):.2f}" + ("  (goal: at most 1.10)" if step == 0 else ""))


if __name__ == "__main__":
    main()
