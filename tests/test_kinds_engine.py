"""End to end: the content kinds and commands against the stand-in engine over loopback."""
import os

import numpy as np
import pytest

from welkor.load import Load
from welkor.render.dial import Dial
from welkor.render.legacychart import LegacyChart
from welkor.render.panel import Panel
from welkor.render.pieplot import PiePlot
from welkor.render.ptcloud import PtCloud
from welkor.render.sceneclear import SceneClear
from welkor.render.surfchart import SurfChart
from welkor.render.winclose import WinClose
from welkor.save import Save


def held(engine, obj):
    return {o["id"]: o for o in engine.scene()["objects"]}[obj.proto.id]


@pytest.mark.parametrize("cls, member, flag", [(WinClose, "winclose", "close"), (SceneClear, "sceneclear", "clear")])
def test_commands_arrive_from_their_constructor(engine, cls, member, flag):
    cmd = cls(engine.socket())
    scene = engine.scene()
    (c,) = scene["commands"]
    assert c["id"] == cmd.proto.id and c["type"] == cls.__name__ and c["name"] == cmd.get_name()
    assert c["content"] == member and c["fields"] == {flag: True} and c["frame"] == 1
    assert cmd.proto.id not in {o["id"] for o in scene["objects"]}  # a command, not an object


def test_save_and_load_paths(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sock = engine.socket()
    save = Save(sock, "scenes/../out.wkr")
    assert held(engine, save)["filepath"] == [os.path.join(os.getcwd(), "out.wkr")]
    panel = Panel(sock, "p", 1, 1, 0, 0, "3d", 0).update()
    load = Load(sock, "out.wkr", panel)
    load.add_tag("tree")
    load.update()
    o = held(engine, load)
    assert o["filepath"] == [os.path.join(os.getcwd(), "out.wkr")] and o["panel_id"] == panel.proto.id
    assert o["fields"] == {"load_tag": ["tree"]}
    raw = Load(sock, "rel/in.wkr", send_absolute_path=False).update()
    assert held(engine, raw)["filepath"] == ["rel/in.wkr"]


def test_a_dial_update_changes_only_what_it_carries(engine):
    d = Dial(engine.socket()).set_max(100).set_indicator_value(30).update()
    assert held(engine, d)["fields"] == {"max_value": 100.0, "current_value": 30.0}
    d.auto_update()
    d.set_indicator_value(60)
    assert held(engine, d)["fields"] == {"max_value": 100.0, "current_value": 60.0}


def test_charts_point_clouds_and_pies_arrive(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sock = engine.socket()
    s = SurfChart(sock, np.array([[1, 2, 3], [4, 5, 6]])).as_surface(True).update()
    fields = held(engine, s)["fields"]
    assert fields["points_X"] == [1, 4] and fields["points_Y"] == [3, 6] and fields["points_Z"] == [2, 5]
    assert fields["as_surface"] is True and fields["append"] is False
    c = LegacyChart(sock, [1, 2], 3, 4).as_bar_graph().update()
    fields = held(engine, c)["fields"]
    assert fields["points"] == [1, 2] and fields["bar_graph"] and (fields["domain"], fields["range"]) == (3, 4)
    p = PtCloud(sock, "c.ply").point_size(2).update()
    o = held(engine, p)
    assert o["filepath"] == [os.path.join(os.getcwd(), "c.ply")] and o["fields"] == {"point_size": 2.0}
    pie = PiePlot(sock).pielabels({"cats": 3, "dogs": 5}).update()
    assert held(engine, pie)["fields"] == {"pielabels": {"cats": 3.0, "dogs": 5.0}}
