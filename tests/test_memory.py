"""Memory stays flat over long send loops: the long-lived envelope does not grow as it is cleared."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from welkor.proto import wobj_wire
from welkor.render.dial import Dial
from welkor.render.numpy import Numpy
from welkor.render.text import Text
from welkor.render.wobj import Wobj


# Each loop runs in a fresh interpreter: threads of libraries that other tests loaded (torch,
# TensorFlow) allocate on their own and would blur what the loop itself keeps.
MEASURE = """
import gc, sys
import numpy as np
from welkor.render.dial import Dial
from welkor.render.numpy import Numpy

def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

class NullSocket:
    def add_to_q(self, envelope, debug):
        envelope.SerializeToString()

def run():
{body}

gc.collect()
before = rss_mib()
alive = run()  # what the loop left behind, measured while the object lives
gc.collect()
print(rss_mib() - before)
"""


def growth_while_alive(body):
    code = MEASURE.format(body=textwrap.indent(textwrap.dedent(body), "    "))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return float(done.stdout)


@pytest.mark.parametrize("setter", ["dial.set_max(i)", "dial.position(i, 0, 0)", "dial.send_to(dial)"],
                         ids=["set_max", "position", "send_to"])
def test_setter_and_send_cycles_keep_memory_flat(setter):
    cycles = f"""
        dial = Dial(NullSocket())
        for i in range(100_000):
            {setter}.update()
        return dial
    """
    assert growth_while_alive(cycles) < 4  # was +24 MiB for set_max, +38 MiB for position


def test_an_envelope_someone_else_holds_stays_the_same():
    class NullSocket:
        def add_to_q(self, envelope, debug):
            envelope.SerializeToString()

    a = Dial(NullSocket())
    b = a.clone()
    held = Dial(NullSocket())
    envelope = held.proto
    for i in range(3):
        a.set_max(i).update()
        held.set_max(i).update()
    assert b.proto is a.proto and held.proto is envelope

    class OwnClearing(Dial):  # clears through a method of its own: the envelope is cleared in place
        def _clear_data(self):
            super()._clear_data()

    lone = OwnClearing(NullSocket())
    first = id(lone.proto)
    for i in range(15):  # a kind without bulk gets a fresh envelope every 16th send
        lone.set_max(i).update()
        assert id(lone.proto) == first
    lone.set_max(15).update()
    assert id(lone.proto) != first
    assert lone.proto.name == lone.name and lone.proto.id == id(lone) and lone.proto.type == "Dial"


def test_a_chart_first_sent_empty_gets_a_new_envelope_after_each_send_once_it_carries_points():
    from welkor.render.surfchart import SurfChart

    class IdSocket:  # notes which envelope it was handed, without keeping it
        def add_to_q(self, envelope, debug):
            self.sent = id(envelope)
            envelope.SerializeToString()

    chart = SurfChart(IdSocket()).update()  # nothing in its member yet
    for i in range(3):
        chart.set_points([i] * 1000, [1] * 1000, [2] * 1000).update()
        assert id(chart.copy) == chart.socket.sent != id(chart.proto)  # the arrays went with the envelope
        assert not chart.proto.surfchart.points_X and chart.proto.name == chart.name


@pytest.mark.parametrize("size", [10, 5000], ids=["label", "page"])
def test_text_send_cycles_keep_memory_flat(size):
    cycles = f"""
        from welkor.render.text import Text
        text = Text(NullSocket())
        words = "x" * {size}
        for i in range(20_000):
            text.text(words + str(i)).color((0.1, 0.2, 0.3)).update()
        return text
    """
    assert growth_while_alive(cycles) < 4  # unrenewed: +100 MiB for pages


def test_array_sends_keep_memory_flat():
    sends = """
        array = np.ones(1 << 17)  # 1 MiB
        arrays = Numpy(NullSocket())
        for _ in range(50):
            arrays.update(array)
        return arrays
    """
    assert growth_while_alive(sends) < 6  # was +50 MiB


def test_cleared_fields_send_the_bytes_that_clear_field_gives(recording_socket):
    d = Dial(recording_socket).position(1, 2, 3).set_max(5)
    d.proto.filepath.append("/a")
    d.send_to(Wobj(recording_socket))
    expected = wobj_wire.Wobj()
    expected.CopyFrom(d.proto)
    d.update().update()
    for field in ("max_value", "current_value"):
        expected.dial.ClearField(field)
    for field in ("filepath", "transformation", "panel_id"):
        expected.ClearField(field)
    first, second = recording_socket.frames
    assert wobj_wire.Wobj.FromString(first.data).transformation["position"].x == 1
    assert second.data == expected.SerializeToString()


TEXT_FIELDS = ["str_text", "num_text", "color", "highlight", "gradient", "font", "font_size", "prefix", "postfix",
               "precision", "chars_per_line", "fixed", "billboard", "align", "valign"]


@pytest.mark.parametrize("make, member, cleared", [
    # every field of the member cleared: one Clear() of the member
    (lambda s: Text(s, "a").color((1, 0, 0)).font("f").precision(3).gradient([(0, 0, 0), (1, 1, 1)]), "text",
     TEXT_FIELDS),
    (lambda s: Dial(s).set_max(5).set_indicator_value(2), "dial", ["max_value", "current_value"]),
    # a setting that stays: the fields are cleared one by one
    (lambda s: Numpy(s, np.arange(3)).read_as_1d_data(True), "numpy", ["np_array", "visualize"]),
])
def test_a_send_clears_the_members_fields_as_clear_field_does(recording_socket, make, member, cleared):
    obj = make(recording_socket)
    held = getattr(obj.proto, member)
    sub = held.color if member == "text" else None  # a sub-message a script looked at before the send
    expected = wobj_wire.Wobj()
    expected.CopyFrom(obj.proto)
    obj.update()
    for field in cleared:
        getattr(expected, member).ClearField(field)
    getattr(expected, member).SetInParent()
    assert obj.proto.WhichOneof("data") == member
    assert obj.proto.SerializeToString() == expected.SerializeToString()
    obj.update()
    assert recording_socket.frames[-1].data == expected.SerializeToString()
    if sub is not None:  # still readable, and writing to it does not reach the envelope
        sub.x = 0.5
        assert not obj.proto.text.HasField("color")


def test_a_numpy_object_sends_each_array_once(recording_socket):
    arrays = Numpy(recording_socket, np.arange(3)).read_as_1d_data(True)
    arrays.update()
    arrays.update(np.arange(4))
    arrays.update()
    sent = recording_socket.envelopes
    assert [len(e.numpy.np_array) for e in sent[-3:]] == [1, 1, 0]
    assert all(e.numpy.read_as_1d for e in sent[-3:]) and sent[-1].id == id(arrays)


# After its first large array, the process keeps freed large blocks for the next one (glibc's
# allocator would otherwise map and unmap each one, and the next send faults in every page again).
KEPT = """
import ctypes, sys
import numpy as np
from welkor.render.numpy import Numpy

class Info(ctypes.Structure):  # glibc's struct mallinfo2
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL(None)
libc.mallinfo2.restype = Info

def rss_mib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) / 1024 for line in f if line.startswith("VmRSS:"))

class NullSocket:
    def add_to_q(self, envelope, debug):
        envelope.SerializeToString()

array = np.ones(24 << 18, dtype=np.float32)  # 24 MiB
arrays = Numpy(NullSocket())
rss = []
for _ in range(12):
    arrays.update(array)
    rss.append(rss_mib())
print(libc.mallinfo2().fordblks >> 20, rss[-1] - rss[3])
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's allocator")
@pytest.mark.parametrize("setting, kept", [(None, True), ("0", False), ("off", False)])
def test_large_blocks_are_kept_for_the_next_send_unless_turned_off(setting, kept):
    import ctypes

    if not hasattr(ctypes.CDLL(None), "mallinfo2"):
        pytest.skip("not glibc 2.33 or later")
    env = {k: v for k, v in os.environ.items() if k != "WELKOR_KEEP_BUFFERS"}
    if setting is not None:
        env["WELKOR_KEEP_BUFFERS"] = setting
    done = subprocess.run([sys.executable, "-c", KEPT], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    free_mib, growth = (float(x) for x in done.stdout.split())
    assert (free_mib >= 24) == kept, free_mib
    assert growth < 8  # flat either way: kept blocks are reused, not added to


# What a script keeps after large sends through the socket: freed memory up to what the next send
# of the largest recent size uses (the array's NPY bytes, the envelope's copy of them and the value
# the socket takes from it: three blocks of about that size), never more than 512 MiB.
SENT = """
import gc, sys
import numpy as np
sys.path.insert(0, {helpers!r})
from procstat import rss_mib
from welkor.engine import launch
from welkor.render.numpy import Numpy

engine = launch(dump=False, args=("--quiet",))
try:
    sock = engine.socket()
    Numpy(sock).update(np.arange(3))  # connected
    gc.collect()
    before = rss_mib()
    arrays = Numpy(sock)
    for mb in {sizes}:
        data = np.random.default_rng(mb).random(mb * 1_000_000 // 8)
        arrays.update(data)
    live = 2 * data.nbytes / (1 << 20)  # the array and the envelope sent last, which the object keeps
    if {drop}:
        del arrays, data
        live = 0
    gc.collect()
    print(rss_mib() - before - live)
finally:
    engine.stop()
"""


def kept_after(sizes, drop=False, **env):
    """MiB of freed memory the process holds after sending arrays of `sizes` MB, one after another
    (with `drop`, once the script has let go of the array and the object too)."""
    helpers = os.path.join(os.path.dirname(__file__), "helpers")
    code = SENT.format(helpers=helpers, sizes=list(sizes), drop=drop)
    environ = {k: v for k, v in os.environ.items() if k != "WELKOR_KEEP_BUFFERS"}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env={**environ, **env})
    assert done.returncode == 0, done.stderr
    return float(done.stdout)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's allocator")
@pytest.mark.parametrize("sizes, frames", [([50], 2), ([50, 50, 50, 50], 3)], ids=["one send", "four sends"])
def test_after_large_sends_only_what_the_next_one_uses_stays(sizes, frames):
    # after the first send there is no earlier envelope to let go of
    frame_mib = 50e6 / (1 << 20)
    kept = kept_after(sizes)
    assert kept < frames * frame_mib + 8, kept  # was 149 MiB after one send, 213 after four
    assert kept_after(sizes, WELKOR_KEEP_BUFFERS="0") < 8


# Once the script lets go of the object and its arrays, what lies free stays within three blocks of
# the size sent, blocks that the envelope, its copy and the script's own arrays give back after the
# sends included: the script's arrays may take kept blocks between sends, and the sends do not then
# grow the heap again. (Was 200 MiB after four 50 MB sends, 640 after four of 160 MiB and 660 after
# eight of 165 MiB; 1 MiB with keeping off.)
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's allocator")
@pytest.mark.parametrize("mb, sends", [
    (50, 4),
    pytest.param(168, 4, marks=pytest.mark.slow),  # 160 MiB
    pytest.param(173, 8, marks=pytest.mark.slow),  # 165 MiB: three blocks just within 512 MiB
])
def test_what_stays_once_the_script_lets_go_is_three_blocks_at_most(mb, sends):
    block_mib = mb * 1e6 / (1 << 20)
    assert kept_after([mb] * sends, drop=True) < min(3 * block_mib + 8, 512)


@pytest.mark.slow
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="glibc's allocator")
@pytest.mark.parametrize("sizes", [[10, 200], [100, 150, 200, 250]])
def test_what_stays_after_large_sends_never_passes_512_mib(sizes):
    assert kept_after(sizes, drop=True) < 512  # was 579 MiB after the second
