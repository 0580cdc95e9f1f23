"""The model tools import without loading any ML framework; their heavy names bind on first use."""
import os
import subprocess
import sys

import pytest

MODULES = ["welkor.explain", "welkor.explain.keras", "welkor.node_tap", "welkor.explain.keras.keras_imgtools",
           "welkor.explain.keras.welkor_pruning", "welkor.explain.ModelEmbed", "welkor.explain.embedmap"]
HEAVY = ["tensorflow", "tf_keras", "keras", "torch", "onnx", "sklearn", "lime", "matplotlib", "PIL",
         "tensorflow_model_optimization"]


def test_importing_the_tools_loads_no_framework():
    code = (
        "import sys\n"
        f"for name in {MODULES!r}: __import__(name)\n"
        f"print(sorted(m for m in {HEAVY!r} if m in sys.modules))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.strip() == "[]", out.stderr


@pytest.mark.parametrize("module, name, target", [
    ("welkor.node_tap", "onnx", "onnx"),
    ("welkor.explain.ModelEmbed", "TSNE", "sklearn.manifold.TSNE"),
    ("welkor.explain.embedmap", "TSNE", "sklearn.manifold.TSNE"),
    ("welkor.explain.keras.keras_imgtools", "plt", "matplotlib.pyplot"),
    ("welkor.explain.keras.keras_imgtools", "PIL", "PIL"),
])
def test_lazy_names_are_module_attributes(module, name, target):
    import importlib

    mod = importlib.import_module(module)
    parts = target.split(".")
    try:
        expected = importlib.import_module(target)
    except ImportError:
        expected = getattr(importlib.import_module(".".join(parts[:-1])), parts[-1])
    assert getattr(mod, name) is expected
    assert name in vars(mod)  # bound once, replaceable like any module name
    with pytest.raises(AttributeError, match="has no attribute 'nothing'"):
        getattr(mod, "nothing")
