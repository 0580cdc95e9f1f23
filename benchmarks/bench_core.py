"""Benchmarks of the scene-object core and the engine connection.

1. One chained setter plus update() through the tests' recording socket: the C++ Wobj/Panel
   against a pure-Python model of the same cycle written below (target: C++ <= 1.2 x Python).
2. Envelopes per second to the stand-in engine over loopback: small envelopes and a 50 MB one.

Run with the package importable, e.g. PYTHONPATH=build/<dir>/python python benchmarks/bench_core.py
"""
import copy
import functools
import pathlib
import sys
import time
import timeit
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from helpers import RecordingSocket  # noqa: E402
from welkor.engine import launch  # noqa: E402
from welkor.proto import opcode_wire, types_wire, wobj_wire  # noqa: E402
from welkor.render.panel import Panel  # noqa: E402
from welkor.render.wobj import Wobj  # noqa: E402


# --- the pure-Python model of the same cycle ------------------------------------------------

def chained(method):
    @functools.wraps(method)
    def wrapper(self, *args, **kwargs):
        result = method(self, *args, **kwargs)
        if result is not None:
            return result
        if method.__name__ != "update":
            self._do_auto_update()
        return self
    return wrapper


class PyWobj:
    def __init__(self, nsocket=None, basetype="object"):
        self.socket = nsocket
        self._auto_update = False
        self.proto = wobj_wire.Wobj()
        self.proto.id = id(self)
        self.proto.type = basetype
        self.proto.opcode = opcode_wire.DEFAULT
        self.name = ""
        self.set_random_unique_name()
        self.copy = None

    @classmethod
    def get_type(cls):
        return cls.__name__

    def set_random_unique_name(self):
        self.set_name(context=None, name=self.get_type() + "_" + str(time.time()) + uuid.uuid4().hex[:8])

    def set_name(self, context, name):
        if not name:
            return self
        self.name = name
        self.proto.name = self.name
        return self

    def _yield_data(self):
        return self.proto

    def _clear_data(self):
        raise NotImplementedError("Must override clear data!")

    def _clear_wobj(self):
        self.proto.opcode = opcode_wire.DEFAULT
        self.proto.ClearField("filepath")
        self.proto.ClearField("transformation")
        return self

    def _clear(self):
        self._clear_data()
        self._clear_wobj()
        return self

    def _render(self, debug=False):
        add_to_q = self.socket.add_to_q
        reply = add_to_q(self._yield_data(), debug)
        self._clear()
        if reply:
            self._receive(reply)
        return self

    def _receive(self, wobj):
        return None

    def update(self, debug=False):
        self.copy = copy.deepcopy(self.proto)
        self._render(debug)
        self.proto.ClearField("panel_id")
        return self

    @chained
    def position(self, x=0, y=0, z=0):
        v = types_wire.Vec4()
        v.x = x
        v.y = y
        v.z = z
        self.proto.transformation["position"].CopyFrom(v)

    def _do_auto_update(self):
        if self._auto_update:
            self.update()
        return self


class PyPanel(PyWobj):
    def __init__(self, nsocket, name, width, height, screen_x, screen_y, navigation, depth_priority,
                 is_dynamic=True, has_border=True, light=1.0):
        super().__init__(nsocket, PyPanel.get_type())
        self.set_width(width)

    @chained
    def set_width(self, width):
        self.width = width
        self.proto.panel.width.value = 0.0 if width < 0.0 else width

    @chained
    def update(self, debug=False):
        return super().update(debug)

    def _clear_data(self):
        p = self.proto.panel
        for field in ("name", "width", "height", "screen_x", "screen_y", "navigation", "depth_priority",
                      "dynamic", "border_thickness", "border_color", "border_alpha", "light_intensity", "camera",
                      "movable", "resizable", "maximizable", "bg_color", "bg_image", "bg_gradient", "bg_alpha",
                      "bg_removed"):
            p.ClearField(field)


class CppKind(Wobj):
    def _clear_data(self):
        pass


class PyKind(PyWobj):
    def _clear_data(self):
        pass


# --- 1. the send cycle ----------------------------------------------------------------------

def per_call(makers, step, number=20000, repeat=9):
    """Best time per call for each maker; the makers take turns, so drift in the machine's
    speed hits them alike."""
    runs = []
    for make in makers:
        sock = RecordingSocket()
        runs.append((sock, make(sock)))
    best = [float("inf")] * len(makers)
    for _ in range(repeat):
        for i, (sock, obj) in enumerate(runs):
            sock.clear()
            best[i] = min(best[i], timeit.timeit(lambda: step(obj), number=number) / number)
    return best


def cycle():
    print("send cycle: one chained setter + update() through the recording socket")
    cases = [
        ("Wobj.position + update", lambda s: CppKind(s), lambda s: PyKind(s),
         lambda o: o.position(1.0, 2.0, 3.0).update()),
        ("Panel.set_width + update", lambda s: Panel(s, "p", 0.5, 0.5, 0, 0, "2d", 0),
         lambda s: PyPanel(s, "p", 0.5, 0.5, 0, 0, "2d", 0), lambda o: o.set_width(0.3).update()),
    ]
    worst = 0
    for label, make_cpp, make_py, step in cases:
        cpp, py = per_call((make_cpp, make_py), step)
        worst = max(worst, cpp / py)
        print(f"  {label:26s} C++ {cpp * 1e6:6.2f} us   Python model {py * 1e6:6.2f} us   ratio {cpp / py:.2f}")
    print(f"  worst ratio {worst:.2f} (target <= 1.20): {'ok' if worst <= 1.2 else 'MISSED'}")


# --- 2. the engine connection ---------------------------------------------------------------

def throughput():
    print("envelopes to the stand-in engine over loopback")
    engine = launch(dump=False, args=("--quiet",))
    try:
        sock = engine.socket(timeout=60)
        small = wobj_wire.Wobj(id=1, type="Marker", name="Marker_1700000000.1234567abcdef01")
        small.transformation["position"].CopyFrom(types_wire.Vec4(x=1, y=2, z=3))
        size = len(small.SerializeToString())
        for _ in range(200):
            sock.add_to_q(small, False)
        n, t0 = 0, time.perf_counter()
        while time.perf_counter() - t0 < 2.0:
            for _ in range(100):
                sock.add_to_q(small, False)
            n += 100
        dt = time.perf_counter() - t0
        print(f"  small envelope ({size} bytes): {n / dt:,.0f} envelopes/s ({dt / n * 1e6:.1f} us round trip)")

        big = wobj_wire.Wobj(id=2, type="Numpy", name="Numpy_big")
        big.numpy.np_array.append(bytes(50 * 1024 * 1024))
        t0 = time.perf_counter()
        size = len(big.SerializeToString())
        serialize = time.perf_counter() - t0
        sock.add_to_q(big, False)
        n, t0 = 0, time.perf_counter()
        while n < 3 or time.perf_counter() - t0 < 3.0:
            sock.add_to_q(big, False)
            n += 1
        dt = time.perf_counter() - t0
        print(f"  50 MB envelope ({size:,} bytes): {n / dt:.2f} envelopes/s ({size * n / dt / 1e6:,.0f} MB/s,"
              f" {dt / n * 1e3:.0f} ms each, of which {serialize * 1e3:.0f} ms the runtime's SerializeToString)")
    finally:
        engine.stop()


if __name__ == "__main__":
    cycle()
    throughput()
