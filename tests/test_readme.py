"""The README as a newcomer reads it.

Every ```python block runs as written, as a script of its own against the stand-in engine; every
inline statement that calls into the package names functions and classes that exist, with
arguments their signatures take; the two commands install where the README says they do.
"""
import ast
import importlib
import importlib.util
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import time

import pytest
from helpers.procstat import alive

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
TEXT = README.read_text(encoding="utf-8")

# A fenced block, possibly indented under a list item: (indent, info string, body).
FENCE = re.compile(r"^([ \t]*)```([^\n`]*)\n(.*?)^\1```[ \t]*$", re.M | re.S)


def python_blocks():
    """(line number, code) of each ```python block."""
    blocks = []
    for match in FENCE.finditer(TEXT):
        if match.group(2).strip().split(" ")[0] in ("python", "py"):
            line = TEXT.count("\n", 0, match.start()) + 1
            blocks.append((line, textwrap.dedent(match.group(3))))
    return blocks


# What a block imports decides whether it needs the ML stack: these libraries directly, or
# through the package modules that call them.
FRAMEWORKS = {"torch", "torchvision", "tensorflow", "tf_keras", "keras", "captum", "lime", "onnx",
              "onnxruntime", "tf2onnx", "sklearn", "skimage", "matplotlib", "PIL",
              "tensorflow_model_optimization"}
PACKAGE_NEEDS = {
    "welkor.explain.torch": {"torch"},
    "welkor.explain.keras": {"tensorflow"},
    "welkor.explain.ModelEmbed": {"sklearn", "matplotlib"},
    "welkor.explain.embedmap": {"sklearn"},
    "welkor.node_tap": {"onnx"},
}
ML_MODULES = ("welkor.explain", "welkor.explainboard", "welkor.predictboard", "welkor.WelkorViz",
              "welkor.node_tap")


def imported(code):
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module)
            names.update(f"{node.module}.{alias.name}" for alias in node.names)
    return names


def needs(code):
    """(libraries the block needs, whether it runs the ML stack)."""
    names = imported(code)
    libraries = {n.split(".")[0] for n in names} & FRAMEWORKS
    for module, extra in PACKAGE_NEEDS.items():
        if any(n == module or n.startswith(module + ".") for n in names):
            libraries |= extra
    heavy = bool(libraries) or any(n == m or n.startswith(m + ".") for n in names for m in ML_MODULES)
    return libraries, heavy


def block_params():
    params = []
    for line, code in python_blocks():
        libraries, heavy = needs(code)
        marks = [pytest.mark.slow] if heavy else []
        missing = sorted(lib for lib in libraries if importlib.util.find_spec(lib) is None)
        if missing:
            marks.append(pytest.mark.skip(reason=f"needs {', '.join(missing)}"))
        params.append(pytest.param(code, id=f"README.md:{line}", marks=marks))
    return params


def script_env():
    """The environment of a reader's script: the engine on a free port, one thread, and this
    run's welkor first on the path (relative entries would not survive the change of directory)."""
    import welkor

    package_parent = str(pathlib.Path(welkor.__file__).resolve().parent.parent)
    inherited = [str(pathlib.Path(p).resolve()) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ)
    env.update(
        WELKOR_ENGINE_ADDRESS="127.0.0.1:0",
        PYTHONPATH=os.pathsep.join([package_parent, *inherited]),
        OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
        TF_NUM_INTRAOP_THREADS="1", TF_NUM_INTEROP_THREADS="1", TF_CPP_MIN_LOG_LEVEL="2",
        MPLBACKEND="Agg",
    )
    return env


def test_readme_has_python_blocks():
    assert len(python_blocks()) >= 2


@pytest.mark.parametrize("code", block_params())
def test_python_block_runs(code, tmp_path):
    script = tmp_path / "readme_block.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=script_env(),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"--- stdout\n{done.stdout[-3000:]}\n--- stderr\n{done.stderr[-6000:]}"
    # An engine the script's context started goes with the script.
    for pid in map(int, re.findall(r"started the stand-in engine at \S+ \(pid (\d+)\)", done.stdout)):
        deadline = time.monotonic() + 5
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(pid), f"the stand-in engine (pid {pid}) outlived the script"


# ---------------------------------------------------------------------------------------------
# Inline statements: `welkor.x.y(a, b).method(c)`, `ctx.text("a").update()` ...


def inline_spans():
    prose = FENCE.sub("", TEXT)
    return [" ".join(span.split()) for span in re.findall(r"(?<!`)`([^`]+)`(?!`)", prose)]


class Instance:
    def __init__(self, cls):
        self.cls = cls


UNKNOWN = object()


def receivers():
    """The names the README's prose uses for the package's classes and objects."""
    from welkor.analytics.wanalytics import Analytics
    from welkor.context import Context
    from welkor.engine import EngineProcess
    from welkor.explainboard import ExplainBoard
    from welkor.render.image import Image
    from welkor.WelkorViz import KerasViz, OnnxViz, TorchViz

    return {"ctx": Instance(Context), "context": Instance(Context), "board": Instance(ExplainBoard),
            "img": Instance(Image), "EngineProcess": Instance(EngineProcess), "Analytics": Analytics,
            "TorchViz": TorchViz, "OnnxViz": OnnxViz, "KerasViz": KerasViz}


def factories():
    """Methods that return a package object that is not the receiver."""
    from welkor.context import Context
    from welkor.render.image import Image
    from welkor.render.model import Model
    from welkor.render.panel import Panel
    from welkor.render.text import Text

    return {(Context, "text"): Text, (Context, "image"): Image, (Context, "model"): Model,
            (Context, "panel"): Panel, (Context, "launch"): Context}


def statements():
    """Inline spans that are calls rooted at the package or a named receiver."""
    roots = {"welkor", *receivers()}
    found = []
    for span in inline_spans():
        try:
            tree = ast.parse(span, mode="eval").body
        except SyntaxError:
            continue
        node = tree
        while isinstance(node, (ast.Call, ast.Attribute)):
            node = node.func if isinstance(node, ast.Call) else node.value
        if isinstance(node, ast.Name) and node.id in roots and any(
                isinstance(n, ast.Call) for n in ast.walk(tree)):
            found.append(span)
    return found


def bind(fn, args, keywords, *, self_arg, where):
    if any(isinstance(a, ast.Starred) for a in args) or any(k.arg is None for k in keywords):
        return
    try:
        signature = inspect.signature(fn)
    except (TypeError, ValueError):
        return
    positional = [object()] * (len(args) + self_arg)
    try:
        signature.bind(*positional, **{k.arg: object() for k in keywords})
    except TypeError as error:
        pytest.fail(f"{where}: {error} (signature {signature})")


def evaluate(node, names, facts):
    """What `node` names in the real package: a module, class or function, an Instance, or UNKNOWN."""
    where = ast.unparse(node)
    if isinstance(node, ast.Name):
        return importlib.import_module("welkor") if node.id == "welkor" else names[node.id]
    if isinstance(node, ast.Attribute):
        value = evaluate(node.value, names, facts)
        if value is UNKNOWN:
            return UNKNOWN
        if isinstance(value, Instance):
            return getattr(value.cls, node.attr, UNKNOWN)  # an attribute an instance sets itself
        if inspect.ismodule(value) and not hasattr(value, node.attr):
            try:
                return importlib.import_module(f"{value.__name__}.{node.attr}")
            except ImportError:
                pytest.fail(f"{where}: no such name in the package")
        if not hasattr(value, node.attr):
            pytest.fail(f"{where}: {value!r} has no attribute {node.attr!r}")
        return getattr(value, node.attr)
    if isinstance(node, ast.Call):
        func = node.func
        if isinstance(func, ast.Attribute):
            owner = evaluate(func.value, names, facts)
            if isinstance(owner, Instance):
                if not hasattr(owner.cls, func.attr):
                    pytest.fail(f"{where}: {owner.cls.__qualname__} has no method {func.attr!r}")
                method = getattr(owner.cls, func.attr)
                bind(method, node.args, node.keywords, self_arg=1, where=where)
                if (owner.cls, func.attr) in facts:
                    return Instance(facts[owner.cls, func.attr])
                chained = type(inspect.getattr_static(owner.cls, func.attr)).__name__ == "chained"
                return Instance(owner.cls) if chained else UNKNOWN
        target = evaluate(func, names, facts)
        if target is UNKNOWN:
            return UNKNOWN
        if inspect.ismodule(target):
            pytest.fail(f"{where}: {target.__name__} is a module, not callable")
        bind(target, node.args, node.keywords, self_arg=0, where=where)
        return Instance(target) if inspect.isclass(target) else UNKNOWN
    return UNKNOWN


def test_readme_names_inline_statements():
    found = statements()
    assert len(found) >= 10, found


@pytest.mark.parametrize("span", statements())
def test_inline_statement_matches_the_package(span):
    evaluate(ast.parse(span, mode="eval").body, receivers(), factories())


def test_a_module_called_as_a_class_is_caught():
    with pytest.raises(pytest.fail.Exception, match="is a module, not callable"):
        evaluate(ast.parse("welkor.explain.ModelEmbed(X, labels).embedmap_fig(1)", mode="eval").body,
                 receivers(), factories())
    with pytest.raises(pytest.fail.Exception, match="missing a required argument: 'name'"):
        evaluate(ast.parse('ctx.text("a").font(nam="x")', mode="eval").body, receivers(), factories())


# ---------------------------------------------------------------------------------------------
# The two commands: where they install


def pick(env_changes, tmp_path):
    """The interpreter scripts/python.sh picks, run from the project root."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHON", "VIRTUAL_ENV")}
    env.update(env_changes)
    done = subprocess.run(["bash", "-c", 'source scripts/python.sh && welkor_pick_python && echo "$PY"'],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.fixture
def managed_python(tmp_path):
    """A copy of this interpreter whose standard library carries EXTERNALLY-MANAGED, as Debian's does."""
    stdlib = sysconfig.get_path("stdlib")
    root = tmp_path / "system"
    (root / "bin").mkdir(parents=True)
    exe = root / "bin" / "python3"
    shutil.copy2(os.path.realpath(sys.executable), exe)
    lib = root / os.path.relpath(stdlib, sys.base_prefix)
    lib.mkdir(parents=True)
    for name in os.listdir(stdlib):
        if name not in ("site-packages", "EXTERNALLY-MANAGED"):
            (lib / name).symlink_to(os.path.join(stdlib, name))
    (lib / "EXTERNALLY-MANAGED").write_text("[externally-managed]\nError=managed by the system\n")
    probe = subprocess.run([str(exe), "-c", "import sysconfig; print(sysconfig.get_path('stdlib'))"],
                           capture_output=True, text=True)
    if probe.returncode or probe.stdout.strip() != str(lib):
        pytest.skip("this interpreter does not run from a copy")
    return exe


def test_without_a_virtual_environment_the_project_venv_is_used(managed_python, tmp_path):
    path = f"{managed_python.parent}{os.pathsep}{os.environ['PATH']}"
    assert pick({"PATH": path}, tmp_path) == str(ROOT / ".venv" / "bin" / "python")


def test_an_active_virtual_environment_is_used(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "env")], check=True)
    path = f"{tmp_path / 'env' / 'bin'}{os.pathsep}{os.environ['PATH']}"
    assert pick({"PATH": path, "VIRTUAL_ENV": str(tmp_path / "env")}, tmp_path) == str(tmp_path / "env" / "bin" / "python3")


def test_python_given_is_used(tmp_path):
    assert pick({"PYTHON": sys.executable}, tmp_path) == sys.executable


def test_an_externally_managed_python_is_refused_before_anything_installs(managed_python):
    env = {k: v for k, v in os.environ.items() if k != "VIRTUAL_ENV"}
    done = subprocess.run(["bash", "scripts/setup.sh"], cwd=ROOT, env={**env, "PYTHON": str(managed_python)},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "externally managed" in done.stderr and "externally-managed-environment" in done.stderr
    assert "installing" not in done.stdout
