"""Form: a query sent once, the engine's reply read back, and removal always reaching the engine."""
import threading
import time

import numpy as np
import pytest

import welkor.render.form as form_module
from helpers import RecordingSocket
from welkor.proto import form_wire, opcode_wire, wobj_wire
from welkor.render.form import Form
from welkor.render.wobj import Wobj


def answer(**form):
    """A reply envelope carrying a `form` member with the given fields."""
    reply = wobj_wire.Wobj(type="Form", name="reply")
    reply.form.SetInParent()
    for key, value in form.items():
        if isinstance(value, list):
            getattr(reply.form, key).extend(value)
        else:
            setattr(reply.form, key, value)
    return reply


FULL = dict(type="vertex", values=[1.5, -2.0, 3.25], words=["a", "b"],
            subforms=[form_wire.Form(type="edge", values=[4.0]), form_wire.Form(type="face")],
            parent_name="root")


def test_a_new_form_is_a_pending_query(recording_socket):
    f = Form(recording_socket)
    assert len(recording_socket) == 0 and f.received is None and not f.has_received()
    assert f.update() is f
    env = recording_socket.last
    assert env.type == "Form" and env.opcode == opcode_wire.DEFAULT and env.name == f.name
    assert env.HasField("form") and env.form == form_wire.Form()


def test_the_query_goes_out_once(recording_socket):
    f = Form(recording_socket, type="vertex", get_child_data=True)
    assert f.update() is f
    env = recording_socket.last
    assert (env.form.type, env.form.has_subform_data) == ("vertex", True)
    assert not f.proto.HasField("form")
    assert f.update() is f and len(recording_socket) == 1


def test_subclass_sends_the_kind_name(recording_socket):
    class Mine(Form):
        pass

    Mine(recording_socket, "x").update()
    assert recording_socket.last.type == "Form"


@pytest.mark.parametrize("bad", [None, 3, 2.5, b"vertex", ["vertex"], object()], ids=repr)
def test_type_must_be_a_string(recording_socket, bad):
    with pytest.raises(TypeError, match="^type needs to be a string$"):
        Form(recording_socket, type=bad)
    f = Form(recording_socket)
    with pytest.raises(TypeError, match="^type needs to be a string$"):
        f._type(bad)
    assert f.proto.form.type == ""


def test_string_subclass_is_a_string(recording_socket):
    class Tag(str):
        pass

    Form(recording_socket, Tag("vertex")).update()
    assert recording_socket.last.form.type == "vertex"


def test_text_the_message_cannot_hold_is_refused(recording_socket):
    with pytest.raises(UnicodeEncodeError):
        Form(recording_socket, "\ud800")


@pytest.mark.parametrize("rewrite", [lambda f: f._get_children_data(None), lambda f: f._type("\ud800")],
                         ids=["flag", "text"])
def test_a_refused_write_leaves_no_query_pending(recording_socket, rewrite):
    f = Form(recording_socket, "vertex").update()
    with pytest.raises((TypeError, ValueError)):
        rewrite(f)
    assert not f.proto.HasField("form")
    assert f.update() is f and len(recording_socket) == 1


@pytest.mark.parametrize("flag, stored", [(True, True), (0, False), (1, True), (np.bool_(True), True)], ids=repr)
def test_child_data_flag_takes_bools_and_integers(recording_socket, flag, stored):
    Form(recording_socket, get_child_data=flag).update()
    assert recording_socket.last.form.has_subform_data is stored


@pytest.mark.parametrize("bad", [None, "yes", 1.5, []], ids=repr)
def test_child_data_flag_refuses_other_values(recording_socket, bad):
    with pytest.raises(TypeError):
        Form(recording_socket, get_child_data=bad)


@pytest.mark.parametrize(
    "reply, held",
    [
        (answer(**FULL), True),
        (answer(), True),  # an empty `form` member still counts as an answer
        (wobj_wire.Wobj(type="Form", name="ack"), False),  # no `form` member
        (None, False),
    ],
    ids=["full", "empty-form", "no-form", "no-reply"],
)
def test_reading_the_reply(reply, held):
    sock = RecordingSocket([reply])
    f = Form(sock, "vertex").update()
    assert f.has_received() is held
    if held:
        assert f.get_received_data() is reply
        assert list(f.get_values(timeout=0)) == list(reply.form.values)
        assert list(f.get_words(timeout=0)) == list(reply.form.words)
        assert list(f.get_subforms()) == list(reply.form.subforms)
        assert f.get_parent() == reply.form.parent_name
    else:
        assert f.get_received_data() is None
        assert f.get_values(timeout=0) is None and f.get_words(timeout=0) is None
        with pytest.raises(AttributeError):
            f.get_parent()
        with pytest.raises(AttributeError):
            f.get_subforms()


def test_reply_fields_come_as_the_message_holds_them():
    reply = answer(**FULL)
    f = Form(RecordingSocket([reply]), "vertex").update()
    assert list(f.get_values(0)) == [1.5, -2.0, 3.25] and list(f.get_words(0)) == ["a", "b"]
    assert [s.type for s in f.get_subforms()] == ["edge", "face"] and f.get_parent() == "root"
    assert type(f.get_values(0)) is type(reply.form.values)  # the message's own sequence


def test_getters_before_any_send(recording_socket):
    f = Form(recording_socket)
    with pytest.raises(AttributeError):
        f.get_parent()
    t = time.monotonic()
    assert f.get_values(timeout=0) is None and time.monotonic() - t < 0.5


@pytest.mark.parametrize("rewrite", [lambda f: f._type("vertex"), lambda f: f._get_children_data(True)],
                         ids=["_type", "_get_children_data"])
def test_asking_again_drops_the_held_reply_at_the_next_send(rewrite):
    sock = RecordingSocket([answer(**FULL), None])
    f = Form(sock, "vertex").update()
    rewrite(f)
    assert f.proto.HasField("form") and f.has_received()  # held until the next send
    f.update()
    assert len(sock) == 2 and not f.has_received()


def test_a_reply_to_a_later_query_replaces_the_earlier_one():
    second = answer(values=[9.0])
    f = Form(RecordingSocket([answer(**FULL), second]), "vertex").update()
    f._type("face")
    f.update()
    assert f.get_received_data() is second and list(f.get_values(0)) == [9.0]


def test_delete_right_after_construction_sends_the_query_with_remove(recording_socket):
    f = Form(recording_socket, "vertex")
    assert f.delete() is None
    env = recording_socket.last
    assert len(recording_socket) == 1 and env.opcode == opcode_wire.REMOVE and env.form.type == "vertex"
    assert f.proto.opcode == opcode_wire.DEFAULT


def test_delete_after_the_query_went_out_still_sends_the_removal():
    sock = RecordingSocket([answer(**FULL), None])
    f = Form(sock, "vertex").update()
    assert f.delete() is None
    assert len(sock) == 2
    env = sock.last
    assert env.opcode == opcode_wire.REMOVE and env.WhichOneof("data") is None and env.id == id(f)
    assert f.proto.opcode == opcode_wire.DEFAULT and not f.has_received()
    assert f.update() is f and len(sock) == 2  # nothing left pending


def test_removal_that_fails_to_send_stays_pending():
    sock = RecordingSocket([None, ConnectionError("gone")])
    f = Form(sock, "vertex").update()
    with pytest.raises(ConnectionError):
        f.delete()
    assert f.proto.opcode == opcode_wire.REMOVE
    f.update()
    assert len(sock) == 3 and sock.last.opcode == opcode_wire.REMOVE


def test_debug_sends_whether_or_not_the_query_is_pending():
    sock = RecordingSocket([None, answer(values=[1.0])])
    f = Form(sock, "vertex").update()
    assert f.debug() is f
    frame = sock.frames[-1]
    assert frame.debug is True and frame.envelope.opcode == opcode_wire.STOP
    assert not frame.envelope.HasField("form") and list(f.get_values(0)) == [1.0]


def test_automatic_update_sends_only_a_pending_query(recording_socket):
    f = Form(recording_socket, "vertex")
    assert f.auto_update() is f and len(recording_socket) == 1
    assert f.position(1, 2, 3) is f and len(recording_socket) == 1
    assert f.proto.transformation["position"].x == 1  # waits for a send
    f._type("edge")  # not chained: no automatic send
    assert len(recording_socket) == 1
    f.send_to(Wobj())
    assert len(recording_socket) == 2 and recording_socket.last.transformation["position"].z == 3


def test_update_takes_no_debug_flag(recording_socket):
    f = Form(recording_socket)
    with pytest.raises(TypeError):
        f.update(True)
    with pytest.raises(TypeError):
        Form()
    assert len(recording_socket) == 0


def test_waiting_getters_pass_the_bound_predicate_and_the_timeout_unchanged(recording_socket, monkeypatch):
    calls = []

    def fake_wait(predicate, timeout):
        calls.append((predicate, timeout))
        return False

    monkeypatch.setattr(form_module, "wait_until", fake_wait)
    f = Form(recording_socket)
    assert f.get_values() is None and f.get_words(0.25) is None and f.get_values(timeout="x") is None
    assert [t for _, t in calls] == [10, 0.25, "x"]
    assert all(p == f.has_received and p.__self__ is f for p, _ in calls)


def test_a_reply_that_arrives_while_waiting_is_read(recording_socket):
    f = Form(recording_socket, "vertex").update()
    reply = answer(values=[7.0], words=["late"])
    timer = threading.Timer(0.1, f._receive, args=(reply,))
    timer.start()
    try:
        assert list(f.get_values(timeout=5)) == [7.0]
        assert list(f.get_words(timeout=0)) == ["late"]
    finally:
        timer.join()


def test_waiting_ends_after_the_timeout(recording_socket):
    f = Form(recording_socket, "vertex").update()
    t = time.monotonic()
    assert f.get_words(timeout=0.2) is None
    assert 0.15 <= time.monotonic() - t < 2


@pytest.mark.parametrize("bad", ["soon", [1], object()], ids=repr)
def test_a_timeout_that_is_no_number_is_a_type_error(recording_socket, bad):
    with pytest.raises(TypeError):
        Form(recording_socket).get_values(timeout=bad)


def test_receive_keeps_only_replies_with_a_form(recording_socket):
    f = Form(recording_socket)
    reply = answer()
    assert f._receive(reply) is None and f.received is reply
    f._receive(wobj_wire.Wobj())
    assert f.received is None


# --- against the stand-in engine -------------------------------------------------------------

SCRIPT = {"vertex": {"values": [1.5, 2], "words": ["x", "y"], "parent_name": "mesh",
                     "subforms": [{"type": "edge", "values": [3], "words": ["e"]}]},
          "empty": {}}


def test_engine_answers_a_scripted_query(engine_factory):
    engine = engine_factory(forms=SCRIPT)
    f = Form(engine.socket(), "vertex", get_child_data=True).update()
    assert f.has_received() and f.get_received_data().form.type == "vertex"
    assert list(f.get_values(timeout=0)) == [1.5, 2.0] and list(f.get_words(timeout=0)) == ["x", "y"]
    (sub,) = f.get_subforms()
    assert (sub.type, list(sub.values), list(sub.words)) == ("edge", [3.0], ["e"])
    assert f.get_parent() == "mesh"
    held = {o["id"]: o for o in engine.scene()["objects"]}[f.proto.id]
    assert held["type"] == "Form" and held["summary"] == {"type": "vertex", "has_subform_data": True}


def test_engine_answers_with_an_empty_form_or_nothing(engine_factory):
    engine = engine_factory(forms=SCRIPT)
    sock = engine.socket()
    empty = Form(sock, "empty").update()
    assert empty.has_received() and list(empty.get_values(0)) == [] and empty.get_parent() == ""
    unknown = Form(sock, "face").update()
    assert not unknown.has_received() and unknown.get_values(timeout=0) is None
    with pytest.raises(AttributeError):
        unknown.get_parent()


def test_engine_removes_a_form_that_was_answered(engine_factory):
    engine = engine_factory(forms=SCRIPT)
    f = Form(engine.socket(), "vertex").update()
    assert f.has_received()
    f.delete()
    scene = engine.scene()
    assert f.proto.id not in {o["id"] for o in scene["objects"]}
    assert [(r["id"], r["type"], r["known"]) for r in scene["removed"]] == [(f.proto.id, "Form", True)]
