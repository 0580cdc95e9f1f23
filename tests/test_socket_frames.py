"""What welkor.socket.Socket puts on the wire: each envelope's frame is what SerializeToString()
gives, put together without serializing the large values again; an envelope over the frame limit is
refused before anything large is serialized, and an array or bytes value that alone passes the limit
before the envelope copies it."""
import os
import subprocess
import sys

import numpy as np
import pytest

import welkor.render.image
import welkor.render.model
import welkor.render.numpy
from helpers.frames import FakeEngine, frame
from welkor.array_codec import np_to_binary
from welkor.proto import wobj_wire
from welkor.render.image import Image
from welkor.render.legacychart import LegacyChart
from welkor.render.model import Model
from welkor.render.numpy import Numpy
from welkor.render.surfchart import SurfChart
from welkor.socket import MAX_FRAME, Socket


@pytest.fixture
def capture():
    """A peer that keeps every frame it receives and answers each with an empty one."""
    c = FakeEngine(lambda payload: frame(b""))
    yield c
    c.close()


def blob(n, seed=0):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


def envelopes():
    """Envelopes with bytes at every depth, around fields of every other sort."""
    made = {}
    w = wobj_wire.Wobj(id=7, type="Numpy", name="n", to_panel="p")  # to_panel comes after the member
    w.numpy.np_array.extend([blob(10), blob(200_000, 1), b"", blob(70_000, 2)])
    w.numpy.read_as_1d = True
    w.transformation["position"].x = 1.5
    w.filepath.append("/a")
    w.panel_id.value = 3
    made["numpy"] = w
    w = wobj_wire.Wobj(id=8, type="Image", opcode=2)
    w.image.np_array.append(blob(1 << 20, 3))
    w.image.highlight.w = 0.5
    made["image"] = w
    w = wobj_wire.Wobj(id=9, type="Model")
    w.onnx.onnx_filepath = "/m.onnx"
    w.onnx.onnx_bytes = blob(300_000, 4)
    w.onnx.input = blob(5, 5)
    w.onnx.previews["gradcam"].layers.add(layer="/c/Conv", map=blob(100_000, 6))
    w.onnx.previews["gradcam"].layers.add(layer="", map=b"")
    w.onnx.visualize_inputs.value = False  # present though false
    made["onnx"] = w
    w = wobj_wire.Wobj(id=10, type="Model")
    w.onnx.onnx_filepath = "/m.onnx"  # a member that may hold bytes and holds none
    made["onnx by path"] = w
    w = wobj_wire.Wobj(id=11, name="d")
    w.debug.debug_array.append(blob(90_000, 7))  # bytes outside the member
    w.debug.type = "x"
    w.dial.SetInParent()  # an empty member is sent present
    made["debug"] = w
    w = wobj_wire.Wobj(id=12, type="Dial")
    w.dial.max_value = 4
    made["dial"] = w
    made["empty"] = wobj_wire.Wobj()
    return made


@pytest.mark.parametrize("name", sorted(envelopes()))
def test_the_frame_is_what_serialization_gives(capture, name):
    envelope = envelopes()[name]
    s = Socket("127.0.0.1", capture.port, timeout=10)
    assert s.add_to_q(envelope, False) is None
    s.close()
    assert capture.received == [envelope.SerializeToString()]


def test_map_entries_with_bytes_arrive_whole(capture):
    envelope = wobj_wire.Wobj(id=1)
    for key, n in (("gradcam", 100_000), ("guided_gradcam", 3)):
        envelope.onnx.previews[key].layers.add(layer=key, map=blob(n, n))
    Socket("127.0.0.1", capture.port, timeout=10).add_to_q(envelope, False)
    assert wobj_wire.Wobj.FromString(capture.received[0]) == envelope


def test_unknown_fields_go_along(capture):
    known = envelopes()["numpy"].SerializeToString()
    envelope = wobj_wire.Wobj.FromString(known + b"\xf8\x07\x05")  # field 127, a varint the schema lacks
    envelope.numpy.MergeFromString(b"\xf8\x07\x06")
    Socket("127.0.0.1", capture.port, timeout=10).add_to_q(envelope, False)
    assert capture.received == [envelope.SerializeToString()]


def test_many_values_go_in_one_frame(capture):
    envelope = wobj_wire.Wobj(id=1)
    envelope.numpy.np_array.extend(blob(70_000 + i, i) for i in range(1500))  # more buffers than one write takes
    Socket("127.0.0.1", capture.port, timeout=30).add_to_q(envelope, False)
    assert capture.received == [envelope.SerializeToString()]


def test_an_envelope_over_the_limit_is_refused_and_nothing_is_sent(capture):
    envelope = wobj_wire.Wobj(id=1)
    envelope.numpy.np_array.extend([b"\0" * (MAX_FRAME // 2), b"\0" * (MAX_FRAME // 2)])
    s = Socket("127.0.0.1", capture.port, timeout=10)
    with pytest.raises(ValueError, match=f"^an envelope of at least \\d+ bytes exceeds the frame limit "
                                         f"of {MAX_FRAME} bytes$") as info:
        s.add_to_q(envelope, False)
    assert MAX_FRAME < int(str(info.value).split()[5]) < MAX_FRAME + 32  # counted, not guessed
    floats = wobj_wire.Wobj(id=2)
    floats.surfchart.points_X.extend(np.zeros(MAX_FRAME // 4 + 1, np.float32))  # counted, not serialized
    with pytest.raises(ValueError, match="exceeds the frame limit"):
        s.add_to_q(floats, False)
    assert s.add_to_q(wobj_wire.Wobj(id=3), False) is None
    assert capture.received == [wobj_wire.Wobj(id=3).SerializeToString()]


# Under an address-space limit the runtime's encoder cannot serialize an envelope this large: it
# needs a buffer of the next power of two and a bytes object on top of the envelope's own copy.
LIMITED = """
import resource, sys
import numpy as np
from welkor.array_codec import np_to_binary
from welkor.proto import wobj_wire
from welkor.render.image import Image
from welkor.socket import Socket
{setup}
with open("/proc/self/status") as f:
    reserved = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
limit = {limit}
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    {send}
except (ValueError, MemoryError) as e:
    print(f"{{type(e).__name__}}: {{e}}")
"""


def run_limited(**parts):
    code = LIMITED.format(**{"setup": "", **parts})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit as Linux counts it")
def test_an_envelope_over_the_limit_is_refused_where_memory_is_short():
    # 300 MB in the envelope and 700 MB of address space to spare: the one value taken from it
    # fits, the runtime's serialization (a 512 MiB buffer, then 300 MB of bytes) does not
    done = run_limited(setup="envelope = wobj_wire.Wobj(id=1)\nenvelope.numpy.np_array.append(bytes(300_000_000))",
                       limit="reserved + (700 << 20)", send='Socket("127.0.0.1", 9).add_to_q(envelope, False)')
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("ValueError: an envelope of at least 3000000")
    assert "exceeds the frame limit" in done.stdout


# A 16384 x 16384 float64 picture: 2 GiB of NPY bytes from a broadcast array that takes no memory.
# Under 256 MiB of spare address space the picture is refused before anything copies it (it was
# copied into the envelope first, and where that copy ran short the runtime crashed); the codec on
# its own refuses nothing and reports the memory it cannot get.
PICTURE = "np.broadcast_to(np.float64(1), (16384, 16384))"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit as Linux counts it")
@pytest.mark.parametrize("send, said", [
    (f'Image(Socket("127.0.0.1", 9, timeout=1.0), {PICTURE}).update()',
     f"ValueError: an envelope of at least {16384 * 16384 * 8 + 6} bytes exceeds the frame limit"),  # tag, length
    (f"np_to_binary({PICTURE})", "MemoryError: "),
], ids=["picture", "codec"])
def test_a_two_gibibyte_picture_where_memory_is_short(send, said):
    done = run_limited(limit="reserved + (256 << 20)", send=send)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith(said), done.stdout


def too_big(shape=(MAX_FRAME + 1,), dtype=np.uint8):
    """An array whose elements alone pass the frame limit, taking no memory."""
    return np.broadcast_to(np.zeros((), dtype), shape)


OVER = f"^an envelope of at least \\d+ bytes exceeds the frame limit of {MAX_FRAME} bytes$"


@pytest.mark.parametrize("kind, module, write", [
    (Numpy, welkor.render.numpy, lambda o: o.update(too_big())),
    (Numpy, welkor.render.numpy, lambda o: o._data([too_big()])),
    (Image, welkor.render.image, lambda o: o.data(too_big((16384, 16384), np.float64))),
    (Image, welkor.render.image, lambda o: o.update(too_big((16384, 16384, 3)))),
    (Model, welkor.render.model, lambda o: o.inputs(too_big((1, 3, 16384, 16384), np.float32))),
    (Model, welkor.render.model, lambda o: o.xai_previews({"/c/Conv": too_big()}, "gradcam")),
    (Model, welkor.render.model, lambda o: o.xai_previews([too_big()], "guided_gradcam")),
    (Model, welkor.render.model, lambda o: o.onnx(memoryview(too_big()))),
], ids=["numpy update", "numpy sequence", "image data", "image update", "model inputs", "model maps",
        "model map list", "model bytes"])
def test_a_value_over_the_limit_is_refused_before_anything_copies_it(recording_socket, monkeypatch, kind, module,
                                                                     write):
    def no_encoding(value):
        raise AssertionError("encoded")

    monkeypatch.setattr(module, "np_to_binary", no_encoding)
    obj = kind(recording_socket)
    before = obj.proto.SerializeToString()
    with pytest.raises(ValueError, match=OVER):
        write(obj)
    assert obj.proto.SerializeToString() == before and not recording_socket.frames


@pytest.mark.parametrize("kind, write", [
    (SurfChart, lambda o, x: o.set_points(x, x, x)),
    (SurfChart, lambda o, x: o.set_points(x[:10], x[:10], x)),
    (LegacyChart, lambda o, x: o.points(x)),
], ids=["surface", "surface, one axis", "legacy chart"])
def test_chart_points_over_the_limit_are_refused_before_anything_copies_them(recording_socket, kind, write):
    obj = kind(recording_socket)
    before = obj.proto.SerializeToString()
    with pytest.raises(ValueError, match=OVER):
        write(obj, too_big((MAX_FRAME // 4 + 1,), np.float32))
    assert obj.proto.SerializeToString() == before and not recording_socket.frames


def test_the_codec_alone_encodes_what_no_envelope_takes(recording_socket):
    elements = too_big((MAX_FRAME - 8,))  # these fit a frame; with the NPY header they do not
    assert len(np_to_binary(elements).getvalue()) == MAX_FRAME + 120
    arrays = Numpy(recording_socket)
    before = arrays.proto.SerializeToString()
    with pytest.raises(ValueError, match=f"^an envelope of at least {MAX_FRAME + 126} bytes exceeds"):
        arrays.update(elements)
    with pytest.raises(ValueError, match=OVER):
        Model(recording_socket).onnx(bytearray(MAX_FRAME))
    assert arrays.proto.SerializeToString() == before and not recording_socket.frames


# The envelope's copy of a value that fits a frame, where the process cannot get that much memory:
# MemoryError, the envelope as it was (the protobuf runtime crashed on the failed allocation).
SHORT = """
import io, resource
import numpy as np
import welkor.render.image, welkor.render.model, welkor.render.numpy
from welkor.render.image import Image
from welkor.render.model import Model
from welkor.render.numpy import Numpy

class Unsent:
    def add_to_q(self, envelope, debug):
        raise AssertionError("sent")

data = bytes(64 << 20)
for module in (welkor.render.image, welkor.render.model, welkor.render.numpy):
    module.np_to_binary = lambda value: io.BytesIO(data)  # NPY bytes made before the limit
picture = np.zeros((2, 2))
writes = [(Numpy, lambda o: o._data(picture)), (Image, lambda o: o.data(picture)),
          (Model, lambda o: o.inputs(picture)), (Model, lambda o: o.xai_previews([picture], "gradcam")),
          (Model, lambda o: o.onnx(data))]
objects = [kind(Unsent()) for kind, _ in writes]
before = [o.proto.SerializeToString() for o in objects]
with open("/proc/self/status") as f:
    reserved = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (reserved + (32 << 20),) * 2)
for o, (_, write), was in zip(objects, writes, before):
    try:
        write(o)
        print("taken")
    except MemoryError:
        print("MemoryError", o.proto.SerializeToString() == was)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit as Linux counts it")
def test_a_value_whose_copy_memory_cannot_hold_raises_memory_error():
    done = subprocess.run([sys.executable, "-c", SHORT], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[:-1] == ["MemoryError True"] * 5


# 60 million chart points (240 MB, within a frame) where memory runs short: MemoryError, never the
# runtime's crash, whether the envelope's copy of them or the serialization cannot get its memory.
CHART = """
import resource
import numpy as np
from welkor.render.surfchart import SurfChart
from welkor.socket import Socket

def limit(spare):
    with open("/proc/self/status") as f:
        reserved = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (reserved + spare,) * 2)

x = np.broadcast_to(np.float32(1), (20_000_000,))
chart = SurfChart(Socket("127.0.0.1", 9, timeout=1.0))
{step}
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit as Linux counts it")
@pytest.mark.parametrize("step", [
    "limit(200 << 20)\ntry:\n    chart.set_points(x, x, x)\nexcept MemoryError as e:\n    print(e)\n"
    "print(len(chart.proto.surfchart.points_X))",
    "chart.set_points(x, x, x)\nlimit(400 << 20)\ntry:\n    chart.update()\nexcept MemoryError as e:\n    print(e)",
], ids=["copy", "serialization"])
def test_chart_points_memory_cannot_hold_raise_memory_error(step):
    done = subprocess.run([sys.executable, "-c", CHART.format(step=step)], capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("not enough memory to "), done.stdout
