"""Resident memory that `import welkor.render.wobj` adds, against protoc's own Python output.

Baseline: the same .proto files compiled by grpc_tools.protoc into a temporary directory and
`import welkor.proto.wobj_pb2` from there. Each import runs in a fresh interpreter, so what
the import loads (the protobuf runtime included) is counted on both sides.

    PYTHONPATH=build/dev/python python benchmarks/bench_import_memory.py [--rounds 7]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROTO = os.path.join(ROOT, "src")

PROBE = r"""
import sys
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * {page}
import importlib
before = rss()
importlib.import_module(sys.argv[1])
print(rss() - before)
"""


def protoc_output(tmp):
    import grpc_tools
    from grpc_tools import protoc
    include = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    files = sorted(os.path.join("welkor", "proto", f) for f in os.listdir(os.path.join(PROTO, "welkor", "proto"))
                   if f.endswith(".proto"))
    rc = protoc.main(["protoc", f"-I{PROTO}", f"-I{include}", f"--python_out={tmp}", *files])
    if rc != 0:
        sys.exit("protoc failed")
    for d in ("welkor", os.path.join("welkor", "proto")):
        open(os.path.join(tmp, d, "__init__.py"), "a").close()


def growth(module, path):
    env = dict(os.environ, PYTHONPATH=path, OMP_NUM_THREADS="1")
    code = PROBE.replace("{page}", str(os.sysconf("SC_PAGE_SIZE")))
    out = subprocess.run([sys.executable, "-c", code, module], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(out.stderr)
    return int(out.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    import welkor
    welkor_path = os.path.dirname(os.path.dirname(os.path.abspath(welkor.__file__)))
    with tempfile.TemporaryDirectory() as tmp:
        protoc_output(tmp)
        ratios, ours, theirs = [], [], []
        for _ in range(args.rounds):
            w = growth("welkor.render.wobj", welkor_path)
            p = growth("welkor.proto.wobj_pb2", tmp)
            ours.append(w)
            theirs.append(p)
            ratios.append(w / p)
    mb = 1 << 20
    print(f"import welkor.render.wobj      : {statistics.median(ours) / mb:6.2f} MB resident growth")
    print(f"import protoc's wobj_pb2 (base): {statistics.median(theirs) / mb:6.2f} MB resident growth")
    print(f"ratio (median of {args.rounds}): {statistics.median(ratios):.2f}  (goal: at most 1.3)")


if __name__ == "__main__":
    main()
