"""A forked child opens its own connection to the engine, whatever the parent was doing at the fork.

Every case runs in a script of its own, under a time limit, so that a hang fails the test
instead of the suite.
"""
import json
import os
import subprocess
import sys
import time

import pytest

HOW = ["os.fork", "multiprocessing"]

# Parent and children send through one Context (and its Socket) at the same time: form queries,
# each to be answered under the id it asked with, then a Text named after the process that sends
# it. The Texts are made before the fork, so that each has an identity of its own in every process.
SHARED = """
import json, multiprocessing, os, sys
from welkor.context import Context
from welkor.proto import wobj_wire

how, rounds = sys.argv[1], int(sys.argv[2])
ctx = Context()
ctx.socket.timeout = 5
texts = {i: ctx.text("sent by %d" % i) for i in range(1, 6)}

def ask(ident):
    query = wobj_wire.Wobj(id=ident, type="Form", name="q%d" % ident)
    query.form.type = "vertex"
    for _ in range(rounds):
        reply = ctx.socket.add_to_q(query, False)
        if reply is None or reply.id != ident:
            return "%d got %r" % (ident, reply)
    texts[ident].proto.name = "from %d" % os.getpid()
    texts[ident].update()
    return ident, texts[ident].proto.id, os.getpid()

results = [ask(1)]  # the connection is open when the children are forked
if how == "os.fork":
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.write(w, json.dumps(ask(2)).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    results.append(ask(3))
    assert os.waitpid(pid, 0)[1] == 0
    results.append(json.loads(os.read(r, 1000)))
else:
    with multiprocessing.get_context("fork").Pool(2) as pool:
        theirs = pool.map_async(ask, [2, 3], chunksize=1)
        results.append(ask(4))
        results += theirs.get(timeout=60)
results.append(ask(5))  # the parent's connection outlives the children
print(json.dumps([os.getpid(), results]), flush=True)
"""


def ids_in(scene):
    return {o["id"] for o in scene["objects"]}


@pytest.mark.parametrize("how", HOW)
def test_parent_and_child_each_get_their_own_replies(engine_factory, how):
    engine = engine_factory(forms={"vertex": {"values": [1]}})
    env = {**os.environ, "WELKOR_ENGINE_ADDRESS": engine.address}
    done = subprocess.run([sys.executable, "-c", SHARED, how, "200"], capture_output=True, text=True, timeout=120,
                          env=env)
    assert done.returncode == 0, done.stderr
    parent, results = json.loads(done.stdout)
    assert all(isinstance(r, list) for r in results), results  # every reply came to its own process
    held = {o["id"]: o for o in engine.scene()["objects"]}
    senders = {}
    for ident, text_id, pid in results:
        assert held[text_id]["name"] == f"from {pid}" and ident in held  # the query made an object too
        senders[ident] = pid
    in_children = [2, 3] if how == "multiprocessing" else [2]
    assert sorted(senders) == ([1, 2, 3, 4, 5] if how == "multiprocessing" else [1, 2, 3, 5])
    assert {senders[i] for i in senders if i not in in_children} == {parent}
    assert parent not in {senders[i] for i in in_children}


# A thread of the parent is inside a debug send (the engine holds its answer) when the child is
# forked: the child's first send goes out on a connection of its own and returns, while the
# parent's thread still waits.
MIDSEND = """
import multiprocessing, os, sys, threading, time
from welkor.render.panel import Panel
from welkor.socket import Socket

how = sys.argv[1]
sock = Socket(timeout=5)
stopped = Panel(sock, "stopped", 1, 1, 0, 0, "2d", 0)
waiting = threading.Thread(target=stopped.debug, daemon=True)
waiting.start()
print("waiting", flush=True)
sys.stdin.readline()  # the engine holds the STOP frame

def first_send():
    t = time.monotonic()
    made = Panel(sock, "child", 1, 1, 0, 0, "2d", 0).update()
    return made.proto.id, time.monotonic() - t

if how == "os.fork":
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = 1
        try:
            os.write(w, repr(first_send()).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    deadline = time.monotonic() + 20
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            sys.exit("the child never returned from its first send")
        time.sleep(0.01)
    made, took = eval(os.read(r, 200))
else:
    with multiprocessing.get_context("fork").Pool(1) as pool:
        made, took = pool.apply_async(first_send).get(timeout=20)
print(made, took, waiting.is_alive(), stopped.proto.id, flush=True)
"""


@pytest.mark.parametrize("how", HOW)
def test_a_child_forked_during_a_send_sends_at_once(engine_factory, how):
    engine = engine_factory(stop_pause=30)
    env = {**os.environ, "WELKOR_ENGINE_ADDRESS": engine.address}
    script = subprocess.Popen([sys.executable, "-c", MIDSEND, how], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert script.stdout.readline().strip() == "waiting"
        deadline = time.monotonic() + 30
        while not any(o["opcode"] == "STOP" for o in engine.scene()["objects"]):
            assert time.monotonic() < deadline, "the STOP frame never arrived"
            time.sleep(0.01)
        out, err = script.communicate("fork\n", timeout=60)
    finally:
        script.kill()
        script.wait()
    assert script.returncode == 0, err
    made, took, still_waiting, stopped = out.split()
    assert float(took) < 5 and still_waiting == "True"
    assert {int(made), int(stopped)} <= ids_in(engine.scene())


# A child forked from a script whose context launched the stand-in engine sends through that
# context, closes it and ends: the parent's engine goes on, its dump with it.
LAUNCHED = """
import os, sys, time
from welkor.context import Context

how = sys.argv[1]
ctx = Context().launch()
ctx.text("parent").update()
child, after = ctx.text("child"), ctx.text("after")  # an id each in both processes
pid = os.fork()
if pid == 0:
    t = time.monotonic()
    child.update()
    ctx.close()
    print(child.proto.id, time.monotonic() - t, flush=True)
    if how == "exit":
        sys.exit(0)  # at-exit handlers run
    os._exit(0)
assert os.waitpid(pid, 0)[1] == 0
after.update()
print(after.proto.id, ctx.engine.process.poll(), len(ctx.engine.scene()["objects"]), flush=True)
ctx.close()
"""


@pytest.mark.parametrize("how", ["close", "exit"])
def test_a_child_leaves_the_parents_launched_engine_running(how):
    env = {**os.environ, "WELKOR_ENGINE_ADDRESS": "127.0.0.1:0"}
    done = subprocess.run([sys.executable, "-c", LAUNCHED, how], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    started, child, parent = done.stdout.splitlines()
    assert started.startswith("welkor: started the stand-in engine")
    assert float(child.split()[1]) < 5  # no wait for an engine that is not the child's
    assert parent.split()[1:] == ["None", "3"]  # parent, child, after


# A forked child that holds the parent's EngineProcess: its scene() reads a fresh dump without the
# parent's output reader, and its stop() lets go of the handle; the engine and its temporary dump
# stay the parent's.
HANDLE = """
import os, time
from welkor.engine import launch
from welkor.proto import wobj_wire

engine = launch()
engine.socket().add_to_q(wobj_wire.Wobj(id=1, type="Dial", name="before"), False)
pid = os.fork()
if pid == 0:
    t = time.monotonic()
    engine.socket().add_to_q(wobj_wire.Wobj(id=2, type="Dial", name="child"), False)
    seen = len(engine.scene(timeout=5)["objects"])
    engine.stop()
    print(seen, time.monotonic() - t, flush=True)
    os._exit(0)
assert os.waitpid(pid, 0)[1] == 0
print(engine.process.poll(), len(engine.scene()["objects"]), flush=True)
engine.stop()
"""


def test_a_child_reads_the_parents_engine_and_lets_go_of_it():
    done = subprocess.run([sys.executable, "-c", HANDLE], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    child, parent = done.stdout.splitlines()
    assert child.split()[0] == "2" and float(child.split()[1]) < 5
    assert parent.split() == ["None", "2"]
