"""Import order of the schema modules and what a failing dependency does; each case in a fresh interpreter."""
import subprocess
import sys
import textwrap

import pytest


def run(*parts):
    code = "\n".join(textwrap.dedent(p) for p in parts)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


LOADED = """
import sys
def loaded():
    return [m for m in sys.modules if m.startswith("welkor.proto.") or m.startswith("google.protobuf.") and m.endswith("_pb2")]
"""

WOBJ_ORDER = ["google.protobuf.wrappers_pb2", "welkor.proto.types_wire", "welkor.proto.opcode_wire",
              "welkor.proto.numpy_wire", "welkor.proto.image_wire", "welkor.proto.onnx_wire",
              "welkor.proto.debug_wire", "welkor.proto.text_wire", "welkor.proto.legacychart_wire",
              "welkor.proto.surfchart_wire", "welkor.proto.pie_wire", "welkor.proto.dial_wire",
              "welkor.proto.load_wire", "welkor.proto.mesh_wire", "welkor.proto.form_wire",
              "welkor.proto.ptcloud_wire", "welkor.proto.table_wire", "welkor.proto.metric_wire",
              "welkor.proto.chart_wire", "welkor.proto.sceneclear_wire", "welkor.proto.winclose_wire",
              "welkor.proto.panel_wire", "welkor.proto.wobj_wire"]


def test_envelope_loads_its_imports_in_order():
    out = run(LOADED, """
        import welkor.proto.wobj_wire
        print(",".join(loaded()))
    """)
    order = [m for m in out.strip().split(",") if m != "google.protobuf.descriptor_pb2"]
    assert order == WOBJ_ORDER


def test_snapshot_loads_envelope_then_timestamp():
    out = run(LOADED, """
        import welkor.proto.snapshot_wire
        print(",".join(loaded()))
    """)
    order = [m for m in out.strip().split(",") if m != "google.protobuf.descriptor_pb2"]
    assert order == WOBJ_ORDER + ["google.protobuf.timestamp_pb2", "welkor.proto.snapshot_wire"]


@pytest.mark.parametrize("module, first", [
    ("welkor.proto.debug_wire", ["welkor.proto.opcode_wire"]),
    ("welkor.proto.chart_wire", ["google.protobuf.wrappers_pb2", "welkor.proto.types_wire",
                                 "welkor.proto.metric_wire"]),
    ("welkor.proto.dictionary_wire", ["welkor.proto.numpy_wire"]),
    ("welkor.proto.mesh_wire", ["google.protobuf.wrappers_pb2", "welkor.proto.types_wire"]),
])
def test_small_modules_load_their_imports_first(module, first):
    out = run(LOADED, f"""
        import {module}
        print(",".join(loaded()))
    """)
    assert out.strip().split(",") == first + [module]


BLOCK = """
import importlib.abc, sys
class Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == %r:
            raise Boom("cannot load " + name)
class Boom(ImportError):
    pass
sys.meta_path.insert(0, Block())
"""


def test_failed_dependency_fails_the_import():
    out = run(BLOCK % "welkor.proto.pie_wire", LOADED, """
        try:
            import welkor.proto.wobj_wire
        except Boom as e:
            print("error:", e)
        from google.protobuf import descriptor_pool
        try:
            descriptor_pool.Default().FindFileByName("welkor/proto/wobj.proto")
            print("wobj registered")
        except KeyError:
            print("wobj not registered")
        print(",".join(loaded()))
    """)
    lines = out.strip().split("\n")
    assert lines[0] == "error: cannot load welkor.proto.pie_wire"
    assert lines[1] == "wobj not registered"
    # the modules before the failing one stay loaded; the envelope does not
    assert lines[2].split(",") == WOBJ_ORDER[:WOBJ_ORDER.index("welkor.proto.pie_wire")]


def test_error_inside_a_dependency_passes_unchanged():
    out = run("""
        import sys, types
        bad = types.ModuleType("welkor.proto.onnx_wire")
        class Odd(Exception): pass
        class Lazy(types.ModuleType):
            def __getattr__(self, name):
                raise Odd("no " + name)
        sys.modules["welkor.proto.onnx_wire"] = Lazy("welkor.proto.onnx_wire")
        try:
            import welkor.proto.wobj_wire
        except Odd as e:
            print("Odd:", e)
    """)
    assert out.strip() == "Odd: no DESCRIPTOR"


def test_missing_descriptor_name_fails_after_building_before_registering():
    out = run("""
        import welkor.proto.pie_wire as pie
        del pie._PIE
        try:
            import welkor.proto.wobj_wire
        except AttributeError as e:
            print("AttributeError", "_PIE" in str(e))
        import sys
        from google.protobuf import descriptor_pool, symbol_database
        print(descriptor_pool.Default().FindMessageTypeByName("welkor.Wobj").full_name)
        try:
            symbol_database.Default().GetSymbol("welkor.Wobj")
            print("class registered")
        except KeyError:
            print("no class")
        print("welkor.proto.wobj_wire" in sys.modules)
    """)
    assert out.split() == ["AttributeError", "True", "welkor.Wobj", "no", "class", "False"]


def test_dependency_without_descriptor_builds_nothing():
    out = run("""
        import welkor.proto.numpy_wire as np_wire
        del np_wire.DESCRIPTOR
        try:
            import welkor.proto.dictionary_wire
        except AttributeError:
            print("AttributeError")
        from google.protobuf import descriptor_pool
        try:
            descriptor_pool.Default().FindFileByName("welkor/proto/dictionary.proto")
            print("built")
        except KeyError:
            print("nothing built")
    """)
    assert out.split("\n")[:2] == ["AttributeError", "nothing built"]
