"""Oneof and presence rules of the schema, and agreement with protoc's own encoder and decoder."""
import os
import subprocess
import sys

import pytest
from google.protobuf import symbol_database, text_format

from welkor.proto import (chart_wire, opcode_wire, panel_wire, snapshot_wire, text_wire, types_wire,
                          winclose_wire, wobj_wire)

Wobj = wobj_wire.Wobj


# -- oneof and presence ---------------------------------------------------------------------

def test_writing_a_member_field_selects_it_and_drops_the_other():
    w = Wobj()
    w.table.header.value = 2
    w.table.custom_row.append(1)
    w.dial.max_value = 5
    assert w.WhichOneof("data") == "dial"
    assert b"\xaa\x01" not in w.SerializeToString()


def test_clearing_a_member_field_still_selects_the_member():
    w = Wobj()
    w.dial.ClearField("max_value")
    assert w.WhichOneof("data") == "dial"
    w.dial.max_value = 3
    w.dial.ClearField("max_value")
    assert w.WhichOneof("data") == "dial"
    assert w.SerializeToString() == b"\x82\x01\x00"
    w.ClearField("dial")
    assert w.WhichOneof("data") is None
    assert w.SerializeToString() == b""


def test_clearing_the_form_by_name_leaves_no_member():
    w = Wobj()
    w.form.type = "Slider"
    assert w.HasField("form")
    w.ClearField("form")
    assert not w.HasField("form") and w.WhichOneof("data") is None


def test_reply_has_form_only_with_form_member():
    assert Wobj.FromString(b"\x9a\x01\x00").HasField("form")
    assert not Wobj.FromString(b"\x82\x01\x00").HasField("form")
    assert not Wobj.FromString(b"").HasField("form")


def test_to_panel_coexists_with_a_member():
    w = Wobj(to_panel="x")
    w.winclose.close = True
    assert w.to_panel == "x" and w.WhichOneof("data") == "winclose"


@pytest.mark.parametrize("msg_type, first, second, oneof", [
    (panel_wire.Panel, ("bg_color", {"x": 1}), ("bg_image", {"value": "a.png"}), "background"),
    (text_wire.Text, ("num_text", 1.5), ("str_text", "words"), "text_types"),
    (chart_wire.Chart, ("sequential_window", {"value": 1}), ("sparse_window", {"value": 2}), "data"),
])
def test_inner_oneofs(msg_type, first, second, oneof):
    m = msg_type(**{first[0]: first[1]})
    assert m.WhichOneof(oneof) == first[0]
    other = msg_type(**{second[0]: second[1]})
    m.MergeFrom(other)
    assert m.WhichOneof(oneof) == second[0]
    assert not m.HasField(first[0])


def test_bg_alpha_outlives_background_choice():
    p = panel_wire.Panel()
    p.bg_alpha.value = 0.5
    p.bg_color.x = 1
    p.bg_image.value = "img.png"
    assert p.WhichOneof("background") == "bg_image"
    assert p.HasField("bg_alpha")


@pytest.mark.parametrize("field", ["width", "border_alpha", "depth_priority", "dynamic", "navigation"])
def test_panel_wrapper_presence(field):
    p = panel_wire.Panel()
    assert not p.HasField(field)
    getattr(p, field).SetInParent()   # set to the wrapper's zero value
    assert p.HasField(field)
    assert panel_wire.Panel.FromString(p.SerializeToString()).HasField(field)


def test_wrapper_keeps_unset_apart_from_zero():
    w = Wobj()
    assert not w.HasField("panel_id")
    w.panel_id.value = 0
    assert w.HasField("panel_id")
    w.ClearField("panel_id")
    assert not w.HasField("panel_id")


def test_transformation_key_set_twice_keeps_one_entry():
    w = Wobj()
    w.transformation["scale"].CopyFrom(types_wire.Vec4(x=1, y=1, z=1))
    w.transformation["scale"].CopyFrom(types_wire.Vec4(x=2, y=2, z=2))
    back = Wobj.FromString(w.SerializeToString())
    assert list(back.transformation) == ["scale"] and back.transformation["scale"].x == 2


def test_runtime_type_checks_apply():
    w = Wobj()
    with pytest.raises(TypeError):
        w.name = 5
    with pytest.raises(ValueError):
        w.id = -1


def test_deep_copy_is_independent():
    import copy
    w = Wobj(id=3, name="n")
    w.dial.max_value = 1
    c = copy.deepcopy(w)
    w.dial.max_value = 2
    assert c.dial.max_value == 1


def test_registry_entries():
    db = symbol_database.Default()
    assert db.GetSymbol("welkor.WinClose") is winclose_wire.WinClose
    assert db.GetSymbol("welkor.Wobj") is Wobj
    assert db.GetSymbol("welkor.Wobj.TransformationEntry") is Wobj.TransformationEntry
    f = db.pool.FindFileByName("welkor/proto/winclose.proto")
    assert list(f.message_types_by_name) == ["WinClose"]


def test_module_surface():
    assert Wobj.__module__ == "welkor.proto.wobj_wire"
    assert wobj_wire._WOBJ.full_name == "welkor.Wobj"
    assert wobj_wire._WOBJ_TRANSFORMATIONENTRY.GetOptions().map_entry
    assert [d.name for d in wobj_wire.DESCRIPTOR.dependencies] == [
        "google/protobuf/wrappers.proto", "welkor/proto/types.proto", "welkor/proto/opcode.proto",
        "welkor/proto/numpy.proto", "welkor/proto/image.proto", "welkor/proto/onnx.proto",
        "welkor/proto/debug.proto", "welkor/proto/text.proto", "welkor/proto/legacychart.proto",
        "welkor/proto/surfchart.proto", "welkor/proto/pie.proto", "welkor/proto/dial.proto",
        "welkor/proto/load.proto", "welkor/proto/mesh.proto", "welkor/proto/form.proto",
        "welkor/proto/ptcloud.proto", "welkor/proto/table.proto", "welkor/proto/chart.proto",
        "welkor/proto/sceneclear.proto", "welkor/proto/winclose.proto", "welkor/proto/panel.proto"]
    fields = wobj_wire._WOBJ.fields
    assert [f.name for f in fields][:9] == ["id", "type", "opcode", "name", "transformation", "debug",
                                             "filepath", "panel_id", "to_panel"]
    assert [f.name for f in wobj_wire._WOBJ.oneofs_by_name["data"].fields][-1] == "winclose"
    assert opcode_wire.Opcode.Name(1) == "STOP" and opcode_wire.Opcode.Value("RETURN") == 5
    assert [opcode_wire.DEFAULT, opcode_wire.STOP, opcode_wire.REMOVE, opcode_wire.CLONE,
            opcode_wire.FORWARD, opcode_wire.RETURN] == list(range(6))


# -- agreement with protoc ----------------------------------------------------------------

def proto_root():
    # the installed .proto files sit beside their modules, under <root>/welkor/proto
    return os.path.dirname(os.path.dirname(os.path.dirname(wobj_wire.__file__)))


def protoc(*args, data):
    import grpc_tools
    wk = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    out = subprocess.run([sys.executable, "-m", "grpc_tools.protoc", f"-I{proto_root()}", f"-I{wk}", *args],
                         input=data, capture_output=True, check=True)
    return out.stdout


def rich_envelope():
    w = Wobj(id=2**40 + 7, type="Table", name="Table_1700000000.123abcdef12", opcode=opcode_wire.REMOVE,
             filepath=["/data/a.csv", "/data/a.csv"])
    w.transformation["position"].CopyFrom(types_wire.Vec4(x=1.5, y=-2, z=3))
    w.transformation["quaternion"].CopyFrom(types_wire.Vec4(w=1))
    w.panel_id.value = 12345
    w.table.header.value = 0
    w.table.custom_header.extend(["id", "naïve"])
    w.table.custom_row.extend([0, 5, 9])
    w.table.custom_column_int.append(-1)
    return w


def rich_panel_envelope():
    w = Wobj(id=1, type="Panel", name="Panel_x")
    p = w.panel
    p.name = "main"
    p.width.value = 0.33
    p.navigation.value = ""
    p.camera.position.CopyFrom(types_wire.Vec3(y=0.75, z=8.1))
    p.bg_gradient.top_left.CopyFrom(types_wire.Vec3(x=0.07, y=0.07, z=0.1))
    p.bg_alpha.value = 0.2
    return w


def rich_form_reply():
    w = Wobj(id=9, type="Form", name="f")
    w.form.values.extend([1.0, 2.5])
    w.form.words.append("")
    w.form.subforms.add(type="child").subforms.add(parent_name="child")
    return w


@pytest.mark.parametrize("build", [rich_envelope, rich_panel_envelope, rich_form_reply])
def test_protoc_decodes_what_we_encode(build):
    w = build()
    text = protoc("--decode=welkor.Wobj", "welkor/proto/wobj.proto", data=w.SerializeToString())
    assert text_format.Parse(text.decode(), Wobj()) == w


@pytest.mark.parametrize("build", [rich_envelope, rich_panel_envelope, rich_form_reply])
def test_we_decode_what_protoc_encodes(build):
    w = build()
    data = protoc("--encode=welkor.Wobj", "welkor/proto/wobj.proto",
                  data=text_format.MessageToString(w).encode())
    assert Wobj.FromString(data) == w


def test_snapshot_against_protoc():
    s = snapshot_wire.Snapshot()
    s.timestamp.seconds = 1700000000
    s.wobj_pack.append(rich_envelope())
    s.wobj_pack.add()
    s.wobj_pack.append(rich_panel_envelope())
    text = protoc("--decode=welkor.Snapshot", "welkor/proto/snapshot.proto", data=s.SerializeToString())
    assert text_format.Parse(text.decode(), snapshot_wire.Snapshot()) == s


STEMS = ["types", "opcode", "debug", "panel", "text", "image", "metric", "chart", "surfchart", "ptcloud",
         "mesh", "form", "table", "dial", "winclose", "sceneclear", "dictionary", "wobj", "snapshot",
         "numpy", "onnx", "pie", "load", "legacychart"]


def test_descriptors_equal_protocs_python_output(tmp_path):
    """Each module embeds exactly the file descriptor protoc's Python generator would."""
    import importlib
    import grpc_tools
    from grpc_tools import protoc as pc
    wk = os.path.join(os.path.dirname(grpc_tools.__file__), "_proto")
    files = [f"welkor/proto/{s}.proto" for s in STEMS]
    assert pc.main(["protoc", f"-I{proto_root()}", f"-I{wk}", f"--python_out={tmp_path}", *files]) == 0
    for stem in STEMS:
        src = (tmp_path / "welkor" / "proto" / f"{stem}_pb2.py").read_text()
        start = src.index("AddSerializedFile(") + len("AddSerializedFile(")
        expected = eval(src[start:src.index(")\n", start)])  # the bytes literal protoc wrote
        mod = importlib.import_module(f"welkor.proto.{stem}_wire")
        assert mod.DESCRIPTOR.serialized_pb == expected, stem
