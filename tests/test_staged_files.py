"""Files the package writes whole (node_tap's graphs, the model object's files, the engine's dump):
the staging file's permissions, the fall-back to a plain rewrite where the folder refuses a
staging file, and the removal of staging files a killed writer left."""
import fcntl
import os
import signal
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")

from onnx import TensorProto, helper  # noqa: E402

from welkor.node_tap import node_tap  # noqa: E402

ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def tiny_model():
    """x -> Relu -> Neg -> y: the tap exposes the Relu's output."""
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Neg", ["r"], ["y"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])


def save_model(path, mode=None):
    onnx.save(tiny_model(), str(path))
    if mode is not None:
        os.chmod(path, mode)
    return str(path)


def outputs(path):
    return [o.name for o in onnx.load(str(path)).graph.output]


def staging_files(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(".wk-") and n.endswith(".part"))


def staging_modes(folder):
    return [stat.S_IMODE(os.lstat(os.path.join(folder, n)).st_mode) for n in staging_files(folder)]


def run_script(script, *args, timeout=120):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=ENV)
    return done


# ---------------------------------------------------------------------------------------------
# Permissions: the staging file never shows more than the target does.

@pytest.fixture
def umask():
    old = os.umask(0o022)
    yield lambda mask: os.umask(mask)
    os.umask(old)


def watch_staging(monkeypatch, owner, name, folder):
    """The modes of the staging files in `folder` whenever `owner.name` (the writer) is called."""
    seen = []
    real = getattr(owner, name)

    def spy(*args, **kwargs):
        seen.extend(staging_modes(folder))
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, spy)
    return seen


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o444])
def test_a_replaced_graph_is_staged_with_the_targets_permissions(tmp_path, monkeypatch, mode):
    path = save_model(tmp_path / "private.model", mode)  # not ".onnx": written through onnx.save
    seen = watch_staging(monkeypatch, onnx, "save", tmp_path)
    assert node_tap(path, True) == path
    # group and others as the target from the start; the owner may write its own file meanwhile
    assert seen == [mode | 0o600]
    assert stat.S_IMODE(os.stat(path).st_mode) == mode and "r" in outputs(path)
    assert staging_files(tmp_path) == []


@pytest.mark.parametrize("mask", [0o022, 0o002, 0o077])
def test_a_new_file_is_private_until_it_takes_the_umask_rule(tmp_path, monkeypatch, umask, mask):
    path = save_model(tmp_path / "m.model")
    seen = watch_staging(monkeypatch, onnx, "save", tmp_path)
    umask(mask)
    out = node_tap(path, False)
    assert seen == [0o600]
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o666 & ~mask


def test_a_private_model_file_is_staged_privately(tmp_path, monkeypatch, torch):
    from welkor.render.model import Model

    target = tmp_path / "private.onnx"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    seen = watch_staging(monkeypatch, torch.onnx, "export", tmp_path)
    Model(None).torch(torch.nn.Linear(4, 2).eval(), torch.zeros(1, 4), name=str(target))
    assert seen == [0o600]
    assert stat.S_IMODE(target.stat().st_mode) == 0o600 and onnx.load(str(target)).graph.node


def test_the_dump_keeps_its_permissions(engine_factory, tmp_path):
    from welkor.render.numpy import Numpy

    dump = tmp_path / "scene.json"
    engine = engine_factory(dump=str(dump))
    first = Numpy(engine.socket(), np.ones(3)).update()  # held: a second object must not reuse its id
    assert len(engine.scene()["objects"]) == 1
    os.chmod(dump, 0o600)
    second = Numpy(engine.socket(), np.ones(3)).update()
    assert len(engine.scene()["objects"]) == 2 and first is not second
    assert stat.S_IMODE(dump.stat().st_mode) == 0o600


# ---------------------------------------------------------------------------------------------
# A folder that refuses staging files: the target is rewritten in place, as a plain save would.

# Runs the checks below without the capabilities that let root write anywhere: the files and
# folders here are root's own, so their permission bits now apply to it as to their owner.
READ_ONLY_FOLDER = r"""
import ctypes, os, stat, sys

class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

class Data(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]

libc = ctypes.CDLL(None, use_errno=True)
if libc.capset(ctypes.byref(Header(0x20080522, 0)), (Data * 2)()) != 0:
    sys.exit("capset: " + os.strerror(ctypes.get_errno()))
folder = sys.argv[1]
try:
    open(os.path.join(folder, "probe"), "x").close()
except PermissionError:
    pass
else:
    sys.exit(77)  # nothing here makes the folder refuse this process

import onnx
from welkor.node_tap import node_tap

def outputs(path):
    return [o.name for o in onnx.load(path).graph.output]

def refused(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except PermissionError as e:
        return e.filename
    raise AssertionError("no PermissionError")

tapped = os.path.join(folder, "tapped.onnx")
inode = os.stat(tapped).st_ino
assert node_tap(tapped, True) == tapped
assert os.stat(tapped).st_ino == inode and "r" in outputs(tapped)  # the same file, rewritten
generic = os.path.join(folder, "tapped.model")
assert node_tap(generic, True) == generic and "r" in outputs(generic)
# a new file: the folder is what refuses it, and the error says so
assert refused(node_tap, os.path.join(folder, "fresh.onnx"), False) == folder

import torch
from welkor.render.model import Model
net, x = torch.nn.Linear(4, 2).eval(), torch.zeros(1, 4)
written = os.path.join(folder, "net.onnx")
Model(None).torch(net, x, name=written)
assert [n.op_type for n in onnx.load(written).graph.node] == ["Gemm"]
assert stat.S_IMODE(os.stat(written).st_mode) == 0o646
assert refused(Model(None).torch, net, x, name=os.path.join(folder, "new.onnx")) == folder
assert sorted(os.listdir(folder)) == ["fresh.onnx", "net.onnx", "tapped.model", "tapped.onnx"]
print("ok")
"""


def test_a_folder_that_refuses_staging_files_gets_the_file_rewritten_in_place(tmp_path, torch):
    folder = tmp_path / "shared"
    folder.mkdir()
    save_model(folder / "tapped.onnx", 0o666)
    save_model(folder / "tapped.model", 0o666)
    save_model(folder / "fresh.onnx")
    (folder / "net.onnx").write_bytes(b"old")
    os.chmod(folder / "net.onnx", 0o646)
    os.chmod(folder, 0o555)
    try:
        done = run_script(READ_ONLY_FOLDER, folder)
    finally:
        os.chmod(folder, 0o755)
    if done.returncode == 77:
        pytest.skip("no folder here refuses this process")
    assert done.returncode == 0 and done.stdout == "ok\n", done.stderr


# ---------------------------------------------------------------------------------------------
# Staging files a killed writer left go with the next writer in the folder; one in use stays.

# node_tap, stopped in the middle of writing its graph (onnx.save writes a part, then waits).
STALLED_TAP = r"""
import sys, time
import onnx
from welkor.node_tap import node_tap

def stalled(model, f, *args, **kwargs):
    f.write(b"part of a graph")
    f.flush()
    print("writing", flush=True)
    time.sleep(600)

onnx.save = stalled
node_tap(sys.argv[1], True)
"""


def test_a_killed_writers_staging_file_goes_with_the_next_writer(tmp_path):
    path = save_model(tmp_path / "m.model")
    before = Path(path).read_bytes()
    writer = subprocess.Popen([sys.executable, "-c", STALLED_TAP, path], stdout=subprocess.PIPE, text=True, env=ENV)
    try:
        assert writer.stdout.readline() == "writing\n"
        (live,) = staging_files(tmp_path)
        # another writer in the folder meanwhile: the staging file in use stays
        other = node_tap(save_model(tmp_path / "other.onnx"), False)
        assert staging_files(tmp_path) == [live] and "r" in outputs(other)
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=30)
        writer.stdout.close()
    assert staging_files(tmp_path) == [live] and Path(path).read_bytes() == before
    node_tap(str(tmp_path / "other.onnx"), True)
    assert staging_files(tmp_path) == []
    assert sorted(os.listdir(tmp_path)) == ["m.model", "other.onnx", "other_exposed_nodes.onnx"]


def plant(folder):
    """A stale staging file, one held by a live writer, and names and kinds a writer must leave."""
    victim = folder / "victim"
    victim.write_text("keep")
    (folder / ".wk-0123456789ab.part").write_bytes(b"x" * 4096)  # stale
    os.chmod(folder / ".wk-0123456789ab.part", 0o400)
    held = folder / ".wk-aaaaaaaaaaaa.part"
    held.write_bytes(b"in use")
    fd = os.open(held, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    for name in (".wk-0123456789AB.part", ".wk-0123456789ab.part.keep", ".wk-0123.part", "wk-0123456789ab.part"):
        (folder / name).write_text("not ours")
    (folder / ".wk-bbbbbbbbbbbb.part").mkdir()
    (folder / ".wk-cccccccccccc.part").symlink_to(victim)
    return fd


LEFT = [".wk-0123.part", ".wk-0123456789AB.part", ".wk-0123456789ab.part.keep", ".wk-aaaaaaaaaaaa.part",
        ".wk-bbbbbbbbbbbb.part", ".wk-cccccccccccc.part", "victim", "wk-0123456789ab.part"]


def tap(folder, engine_factory):
    save_model(folder / "m.onnx")
    node_tap(str(folder / "m.onnx"), True)
    return ["m.onnx"]


def convert(folder, engine_factory):
    torch = pytest.importorskip("torch")
    from welkor.render.model import Model

    Model(None).torch(torch.nn.Linear(4, 2).eval(), torch.zeros(1, 4), name=str(folder / "net.onnx"))
    return ["net.onnx"]


def dump(folder, engine_factory):
    from welkor.render.numpy import Numpy

    engine = engine_factory(dump=str(folder / "scene.json"))
    Numpy(engine.socket(), np.ones(3)).update()
    assert len(engine.scene()["objects"]) == 1
    engine.stop()
    return ["scene.json"]


@pytest.mark.parametrize("write", [tap, convert, dump], ids=["node_tap", "model", "dump"])
def test_stale_staging_files_go_and_nothing_else(tmp_path, engine_factory, write):
    fd = plant(tmp_path)
    try:
        written = write(tmp_path, engine_factory)
        assert sorted(os.listdir(tmp_path)) == sorted(LEFT + written)
        assert (tmp_path / "victim").read_text() == "keep"
    finally:
        os.close(fd)
