"""welkor.Context: the address setting, launch, the object registry and the factories."""
import importlib.machinery
import importlib.util
import os
import pathlib
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import welkor
from welkor.context import Context
from welkor.render.panel import Panel
from helpers.procstat import alive

ADDRESS = "WELKOR_ENGINE_ADDRESS"


def has_module(name):
    try:
        return importlib.util.find_spec(name) is not None
    except ImportError:
        return False


needs_sceneclear = pytest.mark.skipif(not has_module("welkor.render.sceneclear"),
                                      reason="welkor.render.sceneclear is not built in this tree")
needs_load = pytest.mark.skipif(not has_module("welkor.load"), reason="welkor.load is not built in this tree")


@pytest.fixture
def ctx(recording_socket):
    c = Context()
    c.socket = recording_socket
    return c


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


@pytest.fixture
def no_engine(monkeypatch):
    """WELKOR_ENGINE_ADDRESS at a loopback port where nothing listens; stops any engine left over."""
    import welkor.context as module

    port = free_port()
    monkeypatch.setenv(ADDRESS, f"127.0.0.1:{port}")
    yield port
    for handle, _ in list(module._engines.values()):
        handle.kill()
    module._engines.clear()


# --- the address setting --------------------------------------------------------------------------

def test_the_package_offers_the_context_lazily():
    code = "import sys, welkor; print(any(m.startswith('welkor.') for m in sys.modules), " \
           "welkor.Context.__module__, 'welkor.context' in sys.modules, 'Context' in dir(welkor), welkor.__version__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "welkor.context", "True", "True", welkor.__version__]
    assert welkor.Context is Context
    with pytest.raises(AttributeError, match="module 'welkor' has no attribute 'Contexts'"):
        welkor.Contexts


def test_the_subpackages_import_inside_the_package():
    import welkor.proto.wobj_wire
    import welkor.render.wobj
    import welkor.socket

    assert welkor.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    subs = [welkor.proto, welkor.render]
    if has_module("welkor.analytics.wanalytics"):
        import welkor.analytics.wanalytics
        subs.append(welkor.analytics)
    for sub in subs:
        assert sub.__spec__.origin is None  # namespace packages under the regular package
        assert list(sub.__path__) == [os.path.join(welkor.__path__[0], sub.__name__.rsplit(".", 1)[1])]


@pytest.mark.parametrize("setting, host, port", [
    (None, "127.0.0.1", 5557),
    ("localhost:6001", "localhost", 6001),
    ("[::1]:7000", "::1", 7000),
])
def test_the_socket_goes_to_the_address_setting(monkeypatch, setting, host, port):
    if setting is None:
        monkeypatch.delenv(ADDRESS, raising=False)
    else:
        monkeypatch.setenv(ADDRESS, setting)
    c = Context()
    assert (c.socket.host, c.socket.port) == (host, port)
    assert c.objects == {} and c.engine is None


def test_a_malformed_address_setting_is_refused(monkeypatch):
    monkeypatch.setenv(ADDRESS, "localhost")
    with pytest.raises(ValueError, match=ADDRESS):
        Context()


def test_the_constructor_takes_no_argument():
    with pytest.raises(TypeError):
        Context("127.0.0.1:5557")


# --- panel ----------------------------------------------------------------------------------------

def sent_panel(p):
    p.update()
    return p.socket.last


@pytest.mark.parametrize("args, kwargs, expect", [
    (("super_panel",), dict(width=0.33, height=1.0, screen_x=0.0, screen_y=0, has_border=False),
     dict(width=0.33, height=1.0, screen_x=0.0, screen_y=0.0, border=None, navigation=None)),
    (("io_panel",), dict(width=1, height=0.2, screen_y=0.8, has_border=False),
     dict(width=1.0, height=0.2, screen_x=0.0, screen_y=0.8, border=None, navigation=None)),
    (("bar",), dict(width=1, height=0.1, screen_y=0.9, navigation=""),
     dict(width=1.0, height=0.1, screen_x=0.0, screen_y=0.9, border=1.0, navigation="")),
    (("top", 0.5, 0.25, 0.1, 0.7), dict(navigation="2d", has_border=True),
     dict(width=0.5, height=0.25, screen_x=0.1, screen_y=0.7, border=1.0, navigation="2d")),
    (("all", 0.5, 0.25, 0.1, 0.7, "3d", False), {},
     dict(width=0.5, height=0.25, screen_x=0.1, screen_y=0.7, border=None, navigation="3d")),
    (("bare",), {}, dict(width=1.0, height=1.0, screen_x=0.0, screen_y=0.0, border=1.0, navigation=None)),
])
def test_panel_fills_in_what_the_caller_leaves_out(ctx, args, kwargs, expect):
    p = ctx.panel(*args, **kwargs)
    assert isinstance(p, Panel) and p.socket is ctx.socket
    assert len(ctx.socket) == 0  # unsent
    env = sent_panel(p)
    msg = env.panel
    assert env.type == "Panel" and msg.name == args[0] and p.get_name() == args[0]
    for field in ("width", "height", "screen_x", "screen_y"):
        assert msg.HasField(field) and getattr(msg, field).value == pytest.approx(expect[field])
    assert msg.HasField("depth_priority") and msg.depth_priority.value == 0.0
    if expect["border"] is None:
        assert not msg.HasField("border_thickness")
    else:
        assert msg.border_thickness.value == expect["border"]
    if expect["navigation"] is None:
        assert not msg.HasField("navigation")
    else:
        assert msg.HasField("navigation") and msg.navigation.value == expect["navigation"]
    assert msg.dynamic.value is True and msg.camera.position.z == 10


def test_panel_chains_and_routes_like_any_panel(ctx):
    root = ctx.panel("root", has_border=False).remove_background()
    child = ctx.panel("child", 0.5, 0.5).set_background_color((1, 0, 0)).send_to(root).update()
    assert isinstance(child, Panel)
    env = ctx.socket.last
    assert env.panel_id.value == root.proto.id and env.panel.bg_color.x == 1


@pytest.mark.parametrize("args, kwargs, error", [
    ((5,), {}, "name must be a string, not int"),
    ((None,), {}, "name must be a string, not NoneType"),
    (("p", "wide"), {}, "width must be a number, not str"),
    (("p",), dict(height=None), "height must be a number, not NoneType"),
    (("p",), dict(screen_x=True), "screen_x must be a number, not bool"),
    (("p",), dict(screen_y=[0.5]), "screen_y must be a number, not list"),
    (("p",), dict(navigation=2), "navigation must be a string or None, not int"),
])
def test_panel_refuses_bad_arguments_clearly(ctx, args, kwargs, error):
    with pytest.raises(TypeError, match=error):
        ctx.panel(*args, **kwargs)
    assert ctx.objects == {} and len(ctx.socket) == 0


@pytest.mark.parametrize("call", [
    lambda c: c.panel(),
    lambda c: c.panel("p", 1, 1, 0, 0, "2d", True, 3),
    lambda c: c.panel("p", depth_priority=2),
])
def test_panel_signature_errors(ctx, call):
    with pytest.raises(TypeError):
        call(ctx)


def test_panel_accepts_numpy_numbers(ctx):
    np = pytest.importorskip("numpy")
    env = sent_panel(ctx.panel("p", np.float32(0.5), np.int64(1), np.float64(0.25)))
    assert env.panel.width.value == 0.5 and env.panel.height.value == 1 and env.panel.screen_x.value == 0.25


# --- objects --------------------------------------------------------------------------------------

def test_objects_holds_each_made_object_by_its_identity(ctx):
    a = ctx.panel("io_panel")
    b = ctx.panel("io_panel")  # names may repeat: both are kept
    assert ctx.objects == {a.proto.id: a, b.proto.id: b}
    assert list(ctx.objects.values()) == [a, b]


def test_set_name_checks_against_the_context_objects(ctx):
    a = ctx.panel("left")
    b = ctx.panel("right")
    with pytest.raises(ValueError, match="Name already assigned to an object in the context"):
        b.set_name(ctx, "left")
    assert b.get_name() == "right"
    assert a.set_name(ctx, "left") is a  # its own name is no clash
    assert b.set_name(ctx, "centre").get_name() == "centre"


# --- clear_scene ----------------------------------------------------------------------------------

@needs_sceneclear
def test_clear_scene_sends_one_scene_clear_and_forgets_the_objects(ctx):
    from welkor.render.sceneclear import SceneClear

    ctx.panel("a")
    cmd = ctx.clear_scene()
    assert isinstance(cmd, SceneClear)
    assert len(ctx.socket) == 1 and ctx.socket.frames[0].debug is False
    env = ctx.socket.last
    assert env.type == "SceneClear" and env.sceneclear.clear is True
    assert ctx.objects == {}


@needs_sceneclear
def test_a_failed_clear_keeps_the_objects(ctx):
    p = ctx.panel("a")
    ctx.socket.script(ConnectionRefusedError("no engine"))
    with pytest.raises(ConnectionRefusedError):
        ctx.clear_scene()
    assert ctx.objects == {p.proto.id: p}


# --- load -----------------------------------------------------------------------------------------

@needs_load
def test_load_sends_the_relative_path_into_the_panel(ctx):
    from welkor.load import Load

    radio = ctx.panel("radio")
    cmd = ctx.load("forms/components/xai_radio_buttons.wkr", radio, parse_api_tags=False,
                   resolve_absolute_path=False)
    assert isinstance(cmd, Load)
    assert len(ctx.socket) == 1
    env = ctx.socket.last
    assert env.type == "Load" and list(env.filepath) == ["forms/components/xai_radio_buttons.wkr"]
    assert env.panel_id.value == radio.proto.id
    assert cmd.objects() == {} and ctx.objects == {radio.proto.id: radio}  # commands are not kept


@needs_load
@pytest.mark.parametrize("path", ["scenes/a.wkr", pathlib.Path("scenes/a.wkr")])
def test_load_can_resolve_the_path_first(ctx, tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    ctx.load(path, None, resolve_absolute_path=True)
    env = ctx.socket.last
    assert list(env.filepath) == [str(tmp_path / "scenes" / "a.wkr")] and not env.HasField("panel_id")


@needs_load
def test_load_takes_path_objects_as_given(ctx):
    ctx.load(pathlib.Path("forms/x.wkr"), None)
    assert list(ctx.socket.last.filepath) == ["forms/x.wkr"]


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((3, None), {}, TypeError, "path must be a string or a path-like object, not int"),
    ((b"forms/x.wkr", None), {}, TypeError, "path must be a string or a path-like object, not bytes"),
    (("", None), {}, ValueError, "path must not be empty"),
    (("forms/x.wkr", "radio"), {}, TypeError, "panel must be a Panel or None, not str"),
    (("forms/x.wkr", None), dict(parse_api_tags=True), NotImplementedError, "parse_api_tags"),
    (("forms/x.wkr",), {}, TypeError, "panel"),
])
def test_load_refuses_bad_arguments_clearly(ctx, args, kwargs, error, text):
    with pytest.raises(error, match=text):
        ctx.load(*args, **kwargs)
    assert len(ctx.socket) == 0


# --- launch and the stand-in engine ---------------------------------------------------------------

def by_id(scene):
    return {o["id"]: o for o in scene["objects"]}


def test_launch_uses_an_engine_that_already_listens(engine, monkeypatch, capsys):
    monkeypatch.setenv(ADDRESS, engine.address)
    c = Context()
    assert c.launch() is c
    assert c.engine is None and capsys.readouterr().out == ""
    p = c.panel("main", 0.5, 0.5, navigation="2d").update()
    held = by_id(engine.scene())[p.proto.id]
    assert held["type"] == "Panel" and held["fields"]["name"] == "main"
    assert held["fields"]["screen_x"] == 0.0 and held["fields"]["border_thickness"] == 1.0
    c.close()
    assert engine.process.poll() is None  # not ours to stop


def test_launch_starts_the_stand_in_engine_and_close_stops_it(no_engine, capsys):
    import welkor.context as module

    c = Context()
    assert c.launch() is c
    handle = c.engine
    pid = handle.process.pid
    out = capsys.readouterr().out
    assert out == (f"welkor: started the stand-in engine at 127.0.0.1:{no_engine} (pid {pid}); "
                   "it runs until the context is closed or the script ends\n")
    assert handle.port == no_engine and accepts(no_engine)
    assert c.launch() is c and c.engine is handle and capsys.readouterr().out == ""  # once only
    assert c.panel("p").update().socket is c.socket  # the send reached the engine and was answered
    c.close()
    assert handle.process.poll() is not None and not accepts(no_engine)
    assert module._engines == {} and c.engine is None
    c.close()  # twice is harmless


def test_a_launched_engine_shows_what_the_context_sent_and_takes_its_dump_along(no_engine):
    with Context().launch() as c:
        p = c.panel("main", 0.5).update()
        t = c.text("hello").update()
        held = by_id(c.engine.scene())
        assert held[p.proto.id]["fields"]["name"] == "main" and held[t.proto.id]["type"] == "Text"
        folder = pathlib.Path(c.engine.dump_path).parent
        assert folder.is_dir()
    assert not folder.exists()


def test_contexts_share_a_launched_engine_until_the_last_closes(no_engine, capsys):
    with Context().launch() as first:
        second = Context().launch()
        assert second.engine is first.engine
        assert capsys.readouterr().out.count("started the stand-in engine") == 1
    assert second.engine.process.poll() is None
    second.panel("still here").update()
    handle = second.engine
    second.close()
    assert handle.process.poll() is not None


def test_launch_on_a_free_port_when_the_setting_names_port_zero(monkeypatch):
    monkeypatch.setenv(ADDRESS, "127.0.0.1:0")
    with Context().launch() as c:
        assert c.socket.port == c.engine.port != 0
        c.panel("p").update()
    assert c.engine is None


@pytest.fixture
def port_zero(monkeypatch):
    """WELKOR_ENGINE_ADDRESS at port 0, as the README's examples run; stops what the contexts launched."""
    import welkor.context as module

    monkeypatch.setenv(ADDRESS, "127.0.0.1:0")
    yield
    for handle in {id(h): h for h, _ in module._engines.values()}.values():
        handle.stop()
    module._engines.clear()


def test_contexts_naming_port_zero_use_the_engine_launched_for_it(port_zero, capsys):
    with Context().launch() as first:
        second = Context().launch()
        plain = Context()
        engine = first.engine
        assert second.engine is engine and plain.engine is None
        assert first.socket.port == second.socket.port == plain.socket.port == engine.port != 0
        assert capsys.readouterr().out.count("started the stand-in engine") == 1
        made = [c.panel(name).update() for c, name in ((first, "a"), (second, "b"), (plain, "c"))]
        assert {o["id"] for o in engine.scene()["objects"]} == {p.proto.id for p in made}
        plain.close()
        second.close()
        assert engine.process.poll() is None  # the first context still uses it
    assert engine.process.poll() is not None


@pytest.mark.parametrize("cls", ["TorchViz", "KerasViz", "OnnxViz"])
def test_model_wrappers_use_the_engine_launched_for_port_zero(port_zero, cls):
    if not (has_module("welkor.render.model") and has_module("welkor.render.sceneclear")):
        pytest.skip("the model and scene-clearing kinds are not built in this tree")
    import welkor.WelkorViz as wrappers

    with Context().launch() as c:
        viz = getattr(wrappers, cls)()
        assert viz.context.socket.port == c.engine.port
        commands = c.engine.scene()["commands"]
        assert [cmd["type"] for cmd in commands] == ["SceneClear"]
        viz.context.close()


def never_launched():
    return None


def launched_and_closed():
    c = Context().launch()
    engine = c.engine
    c.close()
    return engine


def launched_and_killed():
    engine = Context().launch().engine
    engine.kill()
    return engine


@pytest.mark.parametrize("before", [never_launched, launched_and_closed, launched_and_killed],
                         ids=["never launched", "closed", "killed"])
def test_port_zero_without_a_running_launched_engine_says_launch_is_needed(port_zero, before):
    gone = before()
    try:
        c = Context()
        assert c.socket.port == 0
        with pytest.raises(ConnectionRefusedError, match=r"127\.0\.0\.1:0: port 0 names no engine; "
                                                         r"welkor\.Context\(\)\.launch\(\) starts"):
            c.panel("p").update()
        with c.launch():  # a fresh engine, on a free port
            assert c.engine is not gone and c.socket.port == c.engine.port != 0
            c.panel("p").update()
    finally:
        if gone is not None:
            gone.stop()  # a killed one's dump stays until then


def test_a_dead_launched_engine_is_replaced(no_engine):
    c = Context().launch()
    c.engine.kill()
    d = Context().launch()
    try:
        assert d.engine is not c.engine and d.engine.process.poll() is None
        d.panel("p").update()
    finally:
        d.close()
        c.close()


def test_launch_does_not_start_an_engine_for_a_remote_address(monkeypatch):
    import welkor.context as module

    monkeypatch.setenv(ADDRESS, "192.0.2.1:5557")  # a documentation address: nothing there
    c = Context()
    c.socket.timeout = 0.5
    t = time.monotonic()
    with pytest.raises(ConnectionError, match="192.0.2.1:5557"):
        c.launch()
    assert time.monotonic() - t < 5 and c.engine is None and module._engines == {}


def test_the_launched_engine_stops_at_interpreter_exit(no_engine):
    script = textwrap.dedent("""
        import os
        import welkor
        c = welkor.Context().launch()
        print(c.engine.process.pid, os.path.dirname(c.engine.dump_path), flush=True)
    """)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    pid, folder = done.stdout.splitlines()[-1].split()
    pid = int(pid)
    try:
        assert not alive(pid) and not accepts(no_engine) and not pathlib.Path(folder).exists()
    finally:
        if alive(pid):
            os.kill(pid, 9)


@needs_sceneclear
def test_clear_scene_reaches_the_engine(engine, monkeypatch):
    monkeypatch.setenv(ADDRESS, engine.address)
    c = Context().launch()
    c.panel("main").update()
    cmd = c.clear_scene()
    scene = engine.scene()
    (held,) = [command for command in scene["commands"] if command["id"] == cmd.proto.id]
    assert held["type"] == "SceneClear" and held["content"] == "sceneclear" and held["fields"] == {"clear": True}
    assert scene["objects"] == [] and c.objects == {}


@needs_load
def test_load_reaches_the_engine(engine, monkeypatch):
    monkeypatch.setenv(ADDRESS, engine.address)
    c = Context().launch()
    panel = c.panel("notification_panel").update()
    cmd = c.load("forms/components/panel/animate_border.wkr", panel, False, False)
    held = by_id(engine.scene())[cmd.proto.id]
    assert held["type"] == "Load" and held["filepath"] == ["forms/components/panel/animate_border.wkr"]
    assert held["panel_id"] == panel.proto.id


def test_repr_names_the_address_and_the_objects(monkeypatch):
    monkeypatch.setenv(ADDRESS, "127.0.0.1:6000")
    c = Context()
    c.panel("a")
    assert repr(c) == "<Context 127.0.0.1:6000, 1 objects>"
