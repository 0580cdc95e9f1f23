"""Wire encodings of the schema messages, byte for byte."""
import pytest

from welkor.proto import (chart_wire, debug_wire, dial_wire, dictionary_wire, form_wire, image_wire,
                          mesh_wire, metric_wire, numpy_wire, opcode_wire, panel_wire, sceneclear_wire,
                          snapshot_wire, surfchart_wire, table_wire, text_wire, types_wire, winclose_wire,
                          wobj_wire)

Vec3, Vec4 = types_wire.Vec3, types_wire.Vec4
Wobj = wobj_wire.Wobj


def hexb(text):
    return bytes.fromhex(text)


def dial_env():
    w = Wobj(id=1, type="Dial", name="d")
    w.dial.max_value = 100
    return w


def position(x, y, z):
    w = Wobj()
    w.transformation["position"].CopyFrom(Vec4(x=x, y=y, z=z))
    return w


def table(**kw):
    t = table_wire.Table()
    for name, values in kw.items():
        if name == "header":
            t.header.value = values
        else:
            getattr(t, name).extend(values)
    return t


def mesh(**kw):
    m = mesh_wire.Mesh()
    for name, value in kw.items():
        if name == "highlight":
            m.highlight.CopyFrom(value)
        else:
            getattr(m, name).value = value
    return m


def env_with(build):
    w = Wobj()
    build(w)
    return w


def text_num_zero():
    t = text_wire.Text()
    t.num_text = 0
    return t


def text_empty_postfix():
    t = text_wire.Text()
    t.postfix.value = ""
    return t


def snapshot_epoch():
    s = snapshot_wire.Snapshot()
    s.timestamp.SetInParent()
    return s


def snapshot_two():
    s = snapshot_wire.Snapshot()
    s.wobj_pack.add()
    s.wobj_pack.add(id=1)
    return s


def dictionary_mixed():
    d = dictionary_wire.Dictionary(key=["a", ""])
    d.np_array.add()
    return d


def chart_seq_zero():
    c = chart_wire.Chart()
    c.sequential_window.value = 0
    return c


def surf_append_false():
    s = surfchart_wire.SurfChart(points_X=[1], points_Y=[2], points_Z=[3])
    s.append.value = False
    return s


CASES = [
    ("empty Vec3", lambda: Vec3(), ""),
    ("empty Vec4", lambda: Vec4(), ""),
    ("Vec4 without w", lambda: Vec4(x=1, y=2, z=3, w=0), "0D 0000803F 15 00000040 1D 00004040"),
    ("Debug DEFAULT only", lambda: debug_wire.Debug(opcode=opcode_wire.DEFAULT), ""),
    ("Panel empty", lambda: panel_wire.Panel(), ""),
    ("Panel bg_removed", lambda: panel_wire.Panel(bg_removed={"value": True}), "A2 01 02 08 01"),
    ("Panel width 0", lambda: panel_wire.Panel(width={"value": 0}), "12 00"),
    ("Camera position only", lambda: panel_wire.Camera(position=Vec3(z=10)), "0A 05 1D 00002041"),
    ("Text num 0", text_num_zero, "15 00000000"),
    ("Text postfix empty", text_empty_postfix, "4A 00"),
    ("Image empty", lambda: image_wire.Image(), ""),
    ("Image arrays keep order", lambda: image_wire.Image(np_array=[b"a", b"", b"b"]), "0A 01 61 0A 00 0A 01 62"),
    ("Metric empty", lambda: metric_wire.Metric(), ""),
    ("Chart window 0", chart_seq_zero, "3A 00"),
    ("SurfChart append false", surf_append_false,
     "0A 04 0000803F 12 04 00000040 1A 04 00004040 3A 00"),
    ("SurfChart wireframe", lambda: surfchart_wire.SurfChart(wireframe=True), "28 01"),
    ("Table empty", lambda: table_wire.Table(), ""),
    ("Table header 0", lambda: table(header=0), "0A 00"),
    ("Table header 3", lambda: table(header=3), "0A 02 08 03"),
    ("Table rows packed", lambda: table(custom_row=[5, 6, 7]), "2A 03 05 06 07"),
    ("Table columns packed", lambda: table(custom_column_int=[0, 2]), "1A 02 00 02"),
    ("Table negative column", lambda: table(custom_column_int=[-1]), "1A 0A FFFFFFFFFFFFFFFFFF01"),
    ("Table header names", lambda: table(custom_header=["id", "name"]), "12 02 6964 12 04 6E616D65"),
    ("Dial values", lambda: dial_wire.Dial(max_value=100, current_value=42.5), "0D 0000C842 15 00002A42"),
    ("WinClose", lambda: winclose_wire.WinClose(close=True), "08 01"),
    ("SceneClear", lambda: sceneclear_wire.SceneClear(clear=True), "08 01"),
    ("WinClose false", lambda: winclose_wire.WinClose(close=False), ""),
    ("Mesh transparency 0", lambda: mesh(transparency=0.0), "12 00"),
    ("Mesh transparency 0.5", lambda: mesh(transparency=0.5), "12 05 0D 0000003F"),
    ("Mesh backface 1", lambda: mesh(backface_culling=1.0), "1A 05 0D 0000803F"),
    ("Mesh wireframe 1", lambda: mesh(wireframe=1.0), "22 05 0D 0000803F"),
    ("Mesh highlight zero", lambda: mesh(highlight=Vec4()), "0A 00"),
    ("Mesh highlight x w", lambda: mesh(highlight=Vec4(x=1, w=1)), "0A 0A 0D 0000803F 25 0000803F"),
    ("Dictionary mixed", dictionary_mixed, "0A 01 61 0A 00 12 00"),
    ("Dictionary utf8", lambda: dictionary_wire.Dictionary(key=["é"]), "0A 02 C3A9"),
    ("Form empty", lambda: form_wire.Form(), ""),
    # envelopes
    ("Wobj dial", dial_env, "08 01 12 04 4469616C 22 01 64 82 01 05 0D 0000C842"),
    ("Wobj STOP", lambda: Wobj(opcode=opcode_wire.STOP), "18 01"),
    ("Wobj REMOVE", lambda: Wobj(opcode=opcode_wire.REMOVE), "18 02"),
    ("Wobj DEFAULT", lambda: Wobj(opcode=opcode_wire.DEFAULT), ""),
    ("Wobj panel_id 0", lambda: env_with(lambda w: setattr(w.panel_id, "value", 0)), "42 00"),
    ("Wobj panel_id 1", lambda: env_with(lambda w: setattr(w.panel_id, "value", 1)), "42 02 08 01"),
    ("Wobj position", lambda: position(1, 2, 3),
     "2A 1B 0A 08 706F736974696F6E 12 0F 0D 0000803F 15 00000040 1D 00004040"),
    ("Wobj position zero", lambda: position(0, 0, 0), "2A 0C 0A 08 706F736974696F6E 12 00"),
    ("Wobj filepath repeats", lambda: Wobj(filepath=["/a", "/a"]), "3A 02 2F61 3A 02 2F61"),
    ("Wobj max id", lambda: Wobj(id=2**64 - 1), "08 FFFFFFFFFFFFFFFFFF01"),
    ("Wobj empty dial", lambda: env_with(lambda w: w.dial.SetInParent()), "82 01 00"),
    ("Wobj empty table", lambda: env_with(lambda w: w.table.SetInParent()), "AA 01 00"),
    ("Wobj empty mesh", lambda: env_with(lambda w: w.mesh.SetInParent()), "92 01 00"),
    ("Wobj winclose", lambda: env_with(lambda w: setattr(w.winclose, "close", True)), "D2 01 02 08 01"),
    ("Wobj sceneclear", lambda: env_with(lambda w: setattr(w.sceneclear, "clear", True)), "BA 01 02 08 01"),
    ("Wobj to_panel then winclose", lambda: env_with(
        lambda w: (setattr(w, "to_panel", "x"), w.winclose.SetInParent())), "CA 01 01 78 D2 01 00"),
    ("Wobj legacychart then to_panel", lambda: env_with(
        lambda w: (setattr(w, "to_panel", "x"), w.legacychart.SetInParent())), "C2 01 00 CA 01 01 78"),
    # snapshots
    ("Snapshot empty", lambda: snapshot_wire.Snapshot(), ""),
    ("Snapshot epoch", snapshot_epoch, "0A 00"),
    ("Snapshot two envelopes", snapshot_two, "12 00 12 02 08 01"),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_encoding(build, expected):
    msg = build()
    data = msg.SerializeToString()
    assert data == hexb(expected)
    # and back: the same message again
    assert type(msg).FromString(data) == msg


MEMBER_TAGS = [
    ("numpy", "4A"), ("image", "52"), ("onnx", "5A"), ("text", "62"), ("chart", "6A"),
    ("surfchart", "72"), ("pie", "7A"), ("dial", "8201"), ("load", "8A01"), ("mesh", "9201"),
    ("form", "9A01"), ("ptcloud", "A201"), ("table", "AA01"), ("panel", "B201"),
    ("sceneclear", "BA01"), ("legacychart", "C201"), ("winclose", "D201"),
]


@pytest.mark.parametrize("member, tag", MEMBER_TAGS)
def test_content_member_tags(member, tag):
    w = Wobj()
    getattr(w, member).SetInParent()
    assert w.WhichOneof("data") == member
    assert w.SerializeToString() == hexb(tag + "00")
    back = Wobj.FromString(w.SerializeToString())
    assert back.WhichOneof("data") == member


def test_decoded_defaults():
    w = Wobj.FromString(dial_env().SerializeToString())
    assert w.opcode == opcode_wire.DEFAULT
    assert len(w.transformation) == 0 and list(w.filepath) == []
    assert not w.HasField("panel_id")
    assert w.WhichOneof("data") == "dial"
    assert Wobj.FromString(b"").opcode == opcode_wire.DEFAULT


def test_vec4_as_vec3_keeps_unknown_field():
    data = Vec4(x=1, y=2, z=3, w=4).SerializeToString()
    v3 = Vec3.FromString(data)
    assert (v3.x, v3.y, v3.z) == (1, 2, 3)
    assert v3.SerializeToString() == data  # field 4 travels on as unknown


def test_unknown_opcode_is_kept():
    w = Wobj.FromString(hexb("18 07"))
    assert w.opcode == 7
    assert w.SerializeToString() == hexb("18 07")


def test_debug_and_envelope_share_identity_fields():
    d = debug_wire.Debug(id=9, type="Panel", opcode=opcode_wire.STOP)
    w = Wobj.FromString(d.SerializeToString())
    assert (w.id, w.type, w.opcode) == (9, "Panel", opcode_wire.STOP)
    assert debug_wire.Debug.FromString(w.SerializeToString()) == d


def test_unpacked_numbers_accepted():
    # custom_row 5, 6 written one by one, and form values unpacked
    assert list(table_wire.Table.FromString(hexb("28 05 28 06")).custom_row) == [5, 6]
    f = form_wire.Form.FromString(hexb("11 000000000000F03F"))
    assert list(f.values) == [1.0]


def test_form_tree_of_any_depth():
    f = form_wire.Form(type="root", values=[1.5, -2], words=["a", ""], parent_name="p")
    child = f.subforms.add(type="child")
    child.subforms.add(type="grandchild", words=["deep"])
    back = form_wire.Form.FromString(f.SerializeToString())
    assert back.subforms[0].subforms[0].words == ["deep"]
    assert list(back.words) == ["a", ""]
    assert list(back.values) == [1.5, -2.0]


def test_dictionary_interleaved_records():
    d = dictionary_wire.Dictionary.FromString(hexb("12 00 0A 01 61"))
    assert list(d.key) == ["a"] and len(d.np_array) == 1


def test_dial_single_precision():
    d = dial_wire.Dial.FromString(dial_wire.Dial(max_value=0.1).SerializeToString())
    assert d.max_value != 0.1 and abs(d.max_value - 0.1) < 1e-7


def test_out_of_range_row_is_refused():
    with pytest.raises(ValueError):
        table_wire.Table().custom_row.append(2**31)


def test_numpy_stand_in_fields():
    n = numpy_wire.Numpy(np_array=[b"x"], visualize=True, read_as_1d=True)
    assert numpy_wire.Numpy.FromString(n.SerializeToString()) == n
