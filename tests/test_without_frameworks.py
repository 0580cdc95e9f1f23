"""The package works where the ML frameworks cannot be imported (a plain `pip install welkor`)."""
import json
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import importlib, importlib.abc, io, os, sys

    HIDDEN = {"torch", "torchvision", "tensorflow", "tf_keras", "keras", "onnx", "onnxruntime", "tf2onnx",
              "lime", "sklearn", "captum", "skimage", "matplotlib", "tensorflow_model_optimization"}
    tried = []

    class Hide(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name.partition(".")[0] in HIDDEN:
                tried.append(name)
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    sys.meta_path.insert(0, Hide())
    try:
        import torch  # noqa: F401
    except ImportError:
        pass
    else:
        raise SystemExit("torch is still importable")
    tried.clear()

    import numpy as np
    import welkor

    # every module of the package imports without them
    root = os.path.dirname(welkor.__file__)
    names = []
    for folder, _, files in os.walk(root):
        for f in files:
            if f.endswith(".so"):
                rel = os.path.relpath(os.path.join(folder, f.split(".")[0]), root).replace(os.sep, ".")
                names.append("welkor" if rel == "__init__" else "welkor." + rel.removesuffix(".__init__"))
    for name in sorted(names):
        importlib.import_module(name)

    class Recorder:
        def __init__(self):
            self.sent = []

        def add_to_q(self, envelope, debug):
            self.sent.append(envelope.SerializeToString())

    ctx = welkor.Context()
    ctx.socket = Recorder()
    ctx.panel("p").update()
    ctx.text("hi").font("roboto-mono").update()
    ctx.image(np.zeros((4, 4, 3), dtype=np.uint8)).update()
    from welkor.proto import wobj_wire
    kinds = [wobj_wire.Wobj.FromString(b).WhichOneof("data") for b in ctx.socket.sent]
    import json
    print(json.dumps({"modules": len(names), "kinds": kinds, "tried": sorted(set(tried))}))
""")


def test_package_kinds_and_context_without_frameworks():
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["modules"] > 20
    assert report["kinds"] == ["panel", "text", "image"]
    assert report["tried"] == [], "modules tried to import a framework"
