"""Usage analytics: construction, profile updates and events, the developer check, and the
in-memory client."""
import os
import re
import socket
import subprocess
import sys
import types
import uuid

import numpy as np
import pytest

import welkor.version
from welkor.analytics import mixpanel, wanalytics
from welkor.analytics.wanalytics import Analytics

PROJECT_VAR = "WELKOR_ANALYTICS_PROJECT_TOKEN"
DEVELOPER_VAR = "WELKOR_ANALYTICS_DEVELOPER_TOKEN"
MARKER = "ANALYTICS__DEV__TOKEN"
PROJECT_TOKEN = "0123456789abcdef0123456789abcdef"
DEV_TOKEN = "Ab3dE5gH9k"
USER = "17224534748704749054"  # the id of hardware address 0x001122334455


@pytest.fixture(autouse=True)
def ordinary_machine(monkeypatch):
    monkeypatch.setattr(wanalytics, "__version__", "2.1.0")
    monkeypatch.delenv(MARKER, raising=False)
    monkeypatch.setenv(PROJECT_VAR, PROJECT_TOKEN)
    monkeypatch.setenv(DEVELOPER_VAR, DEV_TOKEN)
    monkeypatch.setattr(uuid, "getnode", lambda: 0x001122334455)
    monkeypatch.setattr(socket, "gethostname", lambda: "testhost")


@pytest.fixture
def client(monkeypatch):
    """A recording client class in place of Mixpanel; `made` lists its objects."""

    class Client:
        made = []

        def __init__(self, token):
            self.token = token
            self.calls = []
            Client.made.append(self)

        def people_set(self, user_id, properties):
            self.calls.append(("people_set", user_id, properties))

        def track(self, user_id, event_name, properties):
            self.calls.append(("track", user_id, event_name, properties))

    monkeypatch.setattr(wanalytics, "Mixpanel", Client)
    return Client


def developer_by_version(monkeypatch):
    monkeypatch.setattr(wanalytics, "__version__", "2.1.0.dev4")


def developer_by_token(monkeypatch):
    monkeypatch.setenv(MARKER, DEV_TOKEN)


# ---- the module -------------------------------------------------------------------------

def test_module_names(monkeypatch):
    monkeypatch.undo()
    assert wanalytics.Mixpanel is mixpanel.Mixpanel
    assert wanalytics.np is np
    for name in ("base64", "uuid", "os", "socket", "re", "copy"):
        assert getattr(wanalytics, name) is sys.modules[name]
    assert wanalytics.__version__ == welkor.version.__version__


def test_class_defines_only_its_operations_in_order():
    names = [n for n in vars(Analytics) if n == "__init__" or not n.startswith("__")]
    assert names == ["__init__", "random_next", "rotl", "splitmix64_seed", "splitmix64_next", "enable",
                     "disable", "check_dev", "is_dev", "get_user", "set_user", "people", "track"]


@pytest.mark.parametrize("module, name", [("welkor.analytics.mixpanel", "Mixpanel"),
                                          ("welkor.version", "__version__")])
def test_missing_import_fails_the_import(module, name):
    code = (f"import sys, types\nsys.modules[{module!r}] = types.ModuleType({module!r})\n"
            "try:\n    import welkor.analytics.wanalytics\n"
            "except ImportError as e:\n    print(type(e).__name__, e)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.startswith("ImportError") and name in out.stdout


# ---- construction -----------------------------------------------------------------------

def test_ordinary_machine_with_the_in_memory_client(capsys):
    a = Analytics()
    assert isinstance(a.mp, mixpanel.Mixpanel)
    assert a.enabled is True and a.version == "2.1.0" and a.is_dev() is False
    assert a.get_user() == USER
    [(user, props)] = a.mp.people_sets
    assert user == USER
    assert list(props.items()) == [("$hostname", "testhost"), ("version", "2.1.0"), ("is_dev", False)]
    assert a.mp.events == []
    # The tokens are settings: never printed, never in a repr.
    out = capsys.readouterr()
    assert out.out == out.err == ""
    assert PROJECT_TOKEN not in repr(a) + repr(a.mp)


def test_project_token_setting(client, monkeypatch):
    Analytics()
    assert client.made[-1].token == PROJECT_TOKEN
    monkeypatch.delenv(PROJECT_VAR)
    Analytics()
    assert re.fullmatch("[0-9a-f]{32}", client.made[-1].token)  # the placeholder default


def test_constructor_arguments_by_position_and_keyword(client):
    Analytics(False, True)
    Analytics(enable=False, override=True)
    assert client.made == []
    with pytest.raises(TypeError):
        Analytics(True, False, 1)
    with pytest.raises(TypeError):
        Analytics(bogus=1)


@pytest.mark.parametrize("developer", [developer_by_version, developer_by_token])
def test_developer_machine(client, monkeypatch, developer):
    developer(monkeypatch)
    a = Analytics()
    assert a.enabled is False and a.mp is None and not hasattr(a, "m_user_id")
    assert client.made == []
    b = Analytics(override=True)
    [mp] = client.made
    assert b.mp is mp and b.get_user() == USER
    [(kind, user, props)] = mp.calls
    assert kind == "people_set" and user == USER and props["is_dev"] is True


@pytest.mark.parametrize("developer, expected", [(lambda mp: None, 1), (developer_by_version, 0)],
                         ids=["ordinary", "developer"])
def test_enabled_is_stored_unchanged(client, monkeypatch, developer, expected):
    developer(monkeypatch)
    a = Analytics(enable=1, override=0)
    assert type(a.enabled) is int and a.enabled == expected


@pytest.mark.parametrize("override", [False, True])
def test_disabled_object_never_sends(client, override):
    a = Analytics(enable=False, override=override)
    assert a.enabled is False and a.mp is None and not hasattr(a, "m_user_id")
    a.enable()
    props = {}
    assert a.enabled is True
    assert a.people(props) is None and a.track("event", props) is None
    assert props == {} and client.made == []


@pytest.mark.parametrize("error", [ValueError, RuntimeError, OSError])
def test_client_construction_failure_is_absorbed(monkeypatch, error):
    def failing(token):
        raise error("no client")

    monkeypatch.setattr(wanalytics, "Mixpanel", failing)
    a = Analytics()
    assert a.enabled is True and a.mp is None and not hasattr(a, "m_user_id")
    props = {}
    assert a.people(props) is None and a.track("event", props) is None
    assert props == {}


def test_client_interrupt_reaches_the_caller(monkeypatch):
    class Stop(BaseException):
        pass

    def failing(token):
        raise Stop

    monkeypatch.setattr(wanalytics, "Mixpanel", failing)
    with pytest.raises(Stop):
        Analytics()


@pytest.mark.parametrize("version", [2.1, None, b"2.1.0"])
def test_constructor_passes_on_check_failure(client, monkeypatch, version):
    monkeypatch.setattr(wanalytics, "__version__", version)
    with pytest.raises(TypeError):
        Analytics()
    assert client.made == []


def test_constructor_passes_on_identity_failure(client, monkeypatch):
    def failing():
        raise RuntimeError("no address")

    monkeypatch.setattr(uuid, "getnode", failing)
    with pytest.raises(RuntimeError, match="no address"):
        Analytics()
    [mp] = client.made
    assert mp.calls == []


# ---- people() and track() ---------------------------------------------------------------

@pytest.mark.parametrize("send, keys", [
    (lambda a, props: a.people(props), ["own", "version", "$hostname", "is_dev"]),
    (lambda a, props: a.track("opened", props), ["own", "version", "is_dev"]),
])
def test_callers_dictionary_is_filled_and_passed_as_is(client, send, keys):
    a = Analytics()
    props = {"own": 1, "version": "old"}
    assert send(a, props) is None
    assert list(props) == keys
    assert props["own"] == 1 and props["version"] == "2.1.0" and props["is_dev"] is False
    call = client.made[0].calls[-1]
    assert call[-1] is props and call[1] == USER
    if call[0] == "track":
        assert call[2] == "opened"


def test_default_dictionaries_are_shared(client, monkeypatch):
    a, b = Analytics(), Analytics()
    b.version = "other"
    a.track("one")
    b.track("two")
    track_a, track_b = client.made[0].calls[-1], client.made[1].calls[-1]
    assert track_a[2] == "one" and track_b[2] == "two"
    assert track_a[3] is track_b[3]
    assert track_b[3] == {"version": "other", "is_dev": False}  # overwritten, not accumulated
    people_a, people_b = client.made[0].calls[0][2], client.made[1].calls[0][2]
    assert people_a is people_b and people_a is not track_a[3]
    assert "$hostname" not in track_a[3]


def test_disable_and_enable(client, monkeypatch):
    a = Analytics()
    mp = client.made[0]
    shared = mp.calls[0][2]
    before = dict(shared)
    a.disable()
    assert a.enabled is False
    monkeypatch.setattr(socket, "gethostname", lambda: "elsewhere")
    assert a.people() is None and a.track("event") is None
    assert len(mp.calls) == 1 and shared == before
    a.enable()
    a.people()
    assert mp.calls[-1][2] is shared and shared["$hostname"] == "elsewhere"


def test_set_user_stores_text(client):
    a = Analytics()
    assert a.set_user(12345) is None
    assert a.get_user() == "12345"
    a.track("event")
    assert client.made[0].calls[-1][1] == "12345"


def test_hostname_lookup_failure(client, monkeypatch):
    a = Analytics()
    mp = client.made[0]

    def failing():
        raise OSError("no host name")

    monkeypatch.setattr(socket, "gethostname", failing)
    props = {}
    assert a.people(props) is None
    assert props == {} and len(mp.calls) == 1


def test_client_track_failure(client):
    a = Analytics()

    def failing(*args):
        raise RuntimeError("service down")

    client.made[0].track = failing
    props = {"own": 1}
    assert a.track("event", props) is None
    assert props == {"own": 1, "version": "2.1.0", "is_dev": False}


class Interrupt(BaseException):
    pass


def raising(error):
    def f(*args, **kwargs):
        raise error
    return f


class LockedDict(dict):
    def __setitem__(self, key, value):
        raise KeyboardInterrupt


def break_client(error):
    def breaker(a):
        a.mp.people_set = a.mp.track = raising(error)
    return breaker


def break_attr(name, value):
    def breaker(a):
        setattr(a, name, value)
    return breaker


BREAKERS = {
    "client ValueError": break_client(ValueError),
    "client KeyboardInterrupt": break_client(KeyboardInterrupt),
    "client SystemExit": break_client(SystemExit),
    "client other BaseException": break_client(Interrupt),
    "client without operations": break_attr("mp", object()),
    "developer check fails": break_attr("is_dev", raising(Interrupt)),
    "no user id": lambda a: delattr(a, "m_user_id"),
    "no version": lambda a: delattr(a, "version"),
    "user id lookup interrupted": break_attr("get_user", raising(KeyboardInterrupt)),
}


@pytest.mark.parametrize("breaker", BREAKERS.values(), ids=BREAKERS.keys())
def test_nothing_escapes_people_and_track(client, breaker):
    a = Analytics()
    breaker(a)
    assert a.people() is None
    assert a.track("event") is None
    assert a.people({}) is None
    assert a.track("event", {"own": object()}) is None


@pytest.mark.parametrize("props", [None, 5, "text", (1, 2), frozenset(), LockedDict()],
                         ids=["None", "int", "str", "tuple", "frozenset", "locked dict"])
def test_properties_without_item_assignment(client, props):
    a = Analytics()
    assert a.people(props) is None and a.track("event", props) is None
    assert len(client.made[0].calls) == 1  # only the first profile update went out


def test_argument_errors_reach_the_caller(client):
    a = Analytics()
    for call in [lambda: a.track(), lambda: a.people({}, 2), lambda: a.track("e", {}, 3),
                 lambda: a.people(foo=1), lambda: a.set_user(), lambda: a.enable(1)]:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(AttributeError):
        Analytics(enable=False).get_user()


# ---- the developer check ----------------------------------------------------------------

@pytest.mark.parametrize("version, dev", [
    ("2.1.0", False), ("2.1.0.dev4", True), ("0.3dev", True), ("dev", True), ("2.1.0.DEV4", False),
])
def test_version_test(monkeypatch, version, dev):
    monkeypatch.setattr(wanalytics, "__version__", version)
    a = Analytics(enable=False)
    assert a.is_dev() is dev and a.version == version


@pytest.mark.parametrize("marker, dev", [
    (DEV_TOKEN, True), (DEV_TOKEN + " ", False), (DEV_TOKEN + "\n", False), (DEV_TOKEN.swapcase(), False),
    (DEV_TOKEN.lower(), False), ("", False), (None, False),
])
def test_token_test(monkeypatch, marker, dev):
    if marker is not None:
        monkeypatch.setenv(MARKER, marker)
    assert Analytics(enable=False).is_dev() is dev


@pytest.mark.parametrize("marker", ["", None, "0"])
def test_empty_developer_token_matches_nothing(monkeypatch, marker):
    monkeypatch.setenv(DEVELOPER_VAR, "")
    if marker is not None:
        monkeypatch.setenv(MARKER, marker)
    assert Analytics(enable=False).is_dev() is False


@pytest.mark.parametrize("marker, dev", [(DEV_TOKEN, False), ("0000000000", True)])
def test_unset_developer_token_setting_is_the_placeholder(monkeypatch, marker, dev):
    monkeypatch.delenv(DEVELOPER_VAR)
    monkeypatch.setenv(MARKER, marker)
    assert Analytics(enable=False).is_dev() is dev


def test_check_runs_once_until_asked_again(monkeypatch):
    class CountingEnviron(dict):
        reads = 0

        def get(self, key, default=None):
            CountingEnviron.reads += key == MARKER
            return super().get(key, default)

    monkeypatch.setattr(wanalytics, "os", types.SimpleNamespace(environ=CountingEnviron(os.environ)))
    a = Analytics()
    assert a.is_dev() is False and a.is_dev() is False
    a.track("event")
    assert CountingEnviron.reads == 1
    wanalytics.os.environ[MARKER] = DEV_TOKEN
    assert a.is_dev() is False
    assert a.check_dev() is None
    assert a.is_dev() is True and CountingEnviron.reads == 2


def test_check_dev_works_version_out_again(monkeypatch):
    a = Analytics()
    monkeypatch.setattr(wanalytics, "__version__", "3.0.dev1")
    assert a.version == "2.1.0" and a.is_dev() is False
    a.check_dev()
    assert a.version == "3.0.dev1" and a.is_dev() is True


def test_unreadable_version_counts_as_development(monkeypatch):
    a = Analytics()
    monkeypatch.delattr(wanalytics, "__version__")
    a.check_dev()
    assert a.version == "dev" and a.is_dev() is True


@pytest.mark.parametrize("version", [2.1, None, b"2.1.0"])
def test_non_text_version_keeps_the_flag(monkeypatch, version):
    a = Analytics()
    monkeypatch.setattr(wanalytics, "__version__", version)
    with pytest.raises(TypeError):
        a.check_dev()
    assert a.is_dev() is False
    with pytest.raises(TypeError):
        Analytics.__new__(Analytics).is_dev()


# ---- the in-memory client ---------------------------------------------------------------

def test_in_memory_client_keeps_what_it_is_given():
    mp = mixpanel.Mixpanel(PROJECT_TOKEN)
    props = {"a": 1}
    assert mp.people_set("u1", props) is None
    assert mp.track("u1", "opened", props) is None
    assert mp.track("u2", "closed", {}) is None
    assert mp.people_sets == [("u1", props)] and mp.people_sets[0][1] is props
    assert mp.events == [("u1", "opened", props), ("u2", "closed", {})]
    assert PROJECT_TOKEN not in repr(mp)


def test_in_memory_client_argument_errors():
    with pytest.raises(TypeError):
        mixpanel.Mixpanel(None)
    with pytest.raises(TypeError):
        mixpanel.Mixpanel()
    mp = mixpanel.Mixpanel(PROJECT_TOKEN)
    with pytest.raises(TypeError):
        mp.people_set("u1")
    with pytest.raises(TypeError):
        mp.track("u1", "e")
