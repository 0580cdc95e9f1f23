"""welkor.array_codec: NPY bytes byte for byte as numpy.save writes them, Bytes, grid."""
import array
import inspect
import io
import pickle
import threading
import types
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from welkor import array_codec
from welkor.array_codec import Bytes, grid, np_to_binary


def numpy_bytes(value):
    stream = io.BytesIO()
    np.save(stream, value, allow_pickle=False)
    return stream.getvalue()


def outcome(fn, value):
    """What a call gives: ('ok', bytes) or ('error', type, message), with the warnings raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = fn(value)
            got = ("ok", result.getvalue() if hasattr(result, "getvalue") else result)
        except Exception as exc:  # noqa: BLE001 - compared with numpy's own
            got = ("error", type(exc), str(exc))
    return got, [(w.category, str(w.message)) for w in caught]


def assert_like_numpy(value):
    ours = outcome(np_to_binary, value)
    theirs = outcome(numpy_bytes, value)
    assert ours == theirs
    return ours[0]


def assert_round_trip(arr):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # formats 2.0 and 3.0 say so
        loaded = np.load(np_to_binary(arr), allow_pickle=False, max_header_size=1 << 20)
    assert loaded.dtype == arr.dtype
    assert loaded.shape == arr.shape
    assert np.ascontiguousarray(loaded).tobytes() == np.ascontiguousarray(arr).tobytes()


def base(n=6, dtype="f4"):
    return np.arange(n).astype(dtype)


DTYPES = [
    "?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "g", "c8", "c16", "G",
    ">i2", ">i4", ">i8", ">u8", ">f4", ">f8", ">c8", ">c16", "<u4",
    "M8[ns]", "M8[D]", ">M8[s]", "m8[ms]", "<m8[us]",
    "U1", "U7", ">U3", "S1", "S5", "V4",
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", ["c", "fortran", "strided", "reversed", "transposed-3d"])
def test_dtypes_and_layouts_match_numpy(dtype, layout):
    arr = np.arange(24).reshape(2, 3, 4).astype(dtype)
    if layout == "fortran":
        arr = np.asfortranarray(arr)
    elif layout == "strided":
        arr = arr[:, ::2, 1::2]
    elif layout == "reversed":
        arr = arr[::-1, :, ::-1]
    elif layout == "transposed-3d":
        arr = arr.transpose(1, 0, 2)
    assert assert_like_numpy(arr)[0] == "ok"
    assert_round_trip(arr)


@pytest.mark.parametrize("dtype", DTYPES)
def test_plain_dtypes_do_not_need_numpy_save(dtype, monkeypatch):
    class NoSave(types.ModuleType):
        def __getattr__(self, name):
            assert name != "save"
            return getattr(np, name)

    monkeypatch.setattr(array_codec, "np", NoSave("np"))
    arr = np.arange(24).reshape(2, 3, 4).astype(dtype)
    for view in (arr, np.asfortranarray(arr), arr[:, ::2, ::-1], arr[0, 0, 0]):
        assert np_to_binary(view).getvalue() == numpy_bytes(view)


def unaligned_int32():
    raw = np.zeros(4 * 10 + 1, dtype="u1")
    raw[1:] = np.arange(40)
    return raw[1:].view("<i4")


def overlapping_windows():
    return np.lib.stride_tricks.sliding_window_view(np.arange(10, dtype="i2"), 4)


def readonly():
    arr = np.arange(12.0).reshape(3, 4)
    arr.flags.writeable = False
    return arr


def odd_bools():
    return np.frombuffer(b"\x00\x01\x02\xff\x01\x00", dtype=bool).reshape(2, 3)[:, ::2]


ARRAYS = {
    "f4 (2, 3)": lambda: np.arange(6, dtype=np.float32).reshape(2, 3),
    "empty (0,)": lambda: np.zeros(0),
    "empty (3, 0, 2)": lambda: np.zeros((3, 0, 2), dtype="i4"),
    "empty fortran": lambda: np.zeros((0, 3), order="F"),
    "huge empty shape": lambda: np.zeros((0, 2**62), dtype="u1"),
    "0-d array": lambda: np.array(3.5),
    "0-d unicode": lambda: np.array("héllo ✓"),
    "float32 scalar": lambda: np.float32(1.5),
    "int64 scalar": lambda: np.int64(-7),
    "bool scalar": lambda: np.bool_(True),
    "datetime scalar": lambda: np.datetime64("2020-01-02T03:04"),
    "generic datetime NaT": lambda: np.array(["NaT"], dtype="M8"),
    "str scalar": lambda: np.str_("abc"),
    "(1, 5) column slice": lambda: np.arange(20).reshape(4, 5)[:1],
    "(4, 1) column": lambda: np.arange(20).reshape(4, 5)[:, 2:3],
    "fortran (5, 1)": lambda: np.asfortranarray(np.ones((5, 1))),
    "fortran 4-d": lambda: np.asfortranarray(np.arange(120).reshape(2, 3, 4, 5)),
    "fortran slice": lambda: np.asfortranarray(np.arange(30.0).reshape(5, 6))[:, 1:4],
    "every other row of fortran": lambda: np.asfortranarray(np.arange(30.0).reshape(5, 6))[::2],
    "broadcast (zero strides)": lambda: np.broadcast_to(np.arange(3, dtype="i8"), (4, 3)),
    "broadcast scalar": lambda: np.broadcast_to(np.float64(2.0), (2, 2, 2)),
    "overlapping windows": overlapping_windows,
    "unaligned": unaligned_int32,
    "readonly": readonly,
    "bools not 0 or 1": odd_bools,
    "32 axes": lambda: np.zeros((1,) * 32, dtype="i2"),
    "64 axes": lambda: np.arange(2, dtype="u1").reshape((2,) + (1,) * 63),
    "12 axes transposed": lambda: np.arange(4096, dtype="u2").reshape((2,) * 12).transpose(),
    "12 axes shuffled": lambda: np.arange(4096, dtype="u2").reshape((2,) * 12).transpose(
        [3, 1, 0, 11, 5, 7, 2, 9, 4, 10, 8, 6])[..., ::-1],
    "wide digits": lambda: np.zeros((123456789012, 0), dtype="u1"),
    "matrix": lambda: np.matrix([[1, 2], [3, 4]]),
    "masked array": lambda: np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0]),
    "recarray": lambda: np.rec.fromrecords([(1, 2.0), (3, 4.0)], names="a,b"),
    "plain subclass": lambda: np.arange(5).view(type("Sub", (np.ndarray,), {})),
    "structured": lambda: np.zeros((2, 3), dtype=[("a", "f4"), ("b", "i2", (2,))]),
    "structured aligned": lambda: np.zeros(3, dtype=np.dtype([("a", "u1"), ("b", "f8")], align=True)),
    "structured nested": lambda: np.ones(2, dtype=[("p", [("x", "f4"), ("y", "f4")]), ("n", "S3")]),
    "structured titles": lambda: np.zeros(2, dtype={"names": ["a"], "formats": ["i4"], "titles": ["Title"]}),
    "structured fortran": lambda: np.asfortranarray(np.zeros((2, 3), dtype=[("a", "i4"), ("b", "f8")])),
    "structured non-latin-1 name (format 3.0)": lambda: np.zeros(2, dtype=[("名前", "i4")]),
    "structured huge header (format 2.0)": lambda: np.zeros(1, dtype=[(f"f{i:05d}", "u1") for i in range(6000)]),
    "dtype with metadata": lambda: np.arange(3, dtype=np.dtype("f4", metadata={"unit": "m"})),
    "empty structured": lambda: np.zeros(3, dtype=[]),
    "unstructured void": lambda: np.frombuffer(b"abcdefgh", dtype="V4"),
}


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("make", ARRAYS.values(), ids=ARRAYS.keys())
def test_arrays_match_numpy(make):
    value = make()
    assert_like_numpy(value)
    if not isinstance(value, np.ma.MaskedArray) and np.asarray(value).dtype.metadata is None:
        assert_round_trip(np.asarray(value))


def test_memmap_matches_numpy(tmp_path):
    mm = np.memmap(tmp_path / "data.bin", dtype=">f8", mode="w+", shape=(3, 4), order="F")
    mm[:] = np.arange(12.0).reshape(3, 4)
    assert assert_like_numpy(mm)[0] == "ok"
    assert assert_like_numpy(mm[::2])[0] == "ok"


def test_large_arrays_match_numpy():
    rng = np.random.default_rng(3)
    big = rng.random((1100, 1000), dtype=np.float32)  # past the size where the GIL is released
    for arr in (big, np.asfortranarray(big), big[::3, ::-2], big.T[:700]):
        assert np_to_binary(arr).getvalue() == numpy_bytes(arr)


def test_blocks_copied_in_parts_match_numpy():
    # 40 MB in one run, rows of 17 MB, and sizes that do not split evenly into the parts
    rng = np.random.default_rng(4)
    whole = rng.integers(0, 255, 40_000_003, dtype=np.uint8)
    rows = rng.random((3, 4_250_001), dtype=np.float32)
    for arr in (whole, whole[1:], rows[::2], rows.reshape(-1)[: 4 * 4_250_001 // 3]):
        assert np_to_binary(arr).getvalue() == numpy_bytes(arr)


def test_copies_concurrently_from_threads():
    arrays = [np.full((512, 1024), i, dtype="f8") for i in range(4)]  # 4 MB each
    expected = [numpy_bytes(a) for a in arrays]
    results = [None] * len(arrays)

    def work(i):
        for _ in range(5):
            results[i] = np_to_binary(arrays[i]).getvalue()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(arrays))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


class WithArray:
    def __array__(self, dtype=None, copy=None):
        return np.arange(4, dtype="i2").reshape(2, 2)


class WithInterface:
    def __init__(self):
        self._keep = np.arange(3, dtype=">u4")
        self.__array_interface__ = self._keep.__array_interface__


NON_ARRAYS = {
    "int": 5,
    "float": 2.5,
    "bool": True,
    "complex": 1 + 2j,
    "list": [1, 2, 3],
    "nested list": [[1.0, 2.0], [3.0, 4.0]],
    "tuple": (1.0, 2),
    "empty list": [],
    "str": "abc",
    "bytes": b"xyz",
    "range": range(5),
    "memoryview": memoryview(bytearray(b"abcd")),
    "array.array": array.array("d", [1.0, 2.0]),
    "__array__": WithArray(),
    "__array_interface__": WithInterface(),
    "list of strings": [["a", "bc"], ["def", ""]],
}


@pytest.mark.parametrize("value", NON_ARRAYS.values(), ids=NON_ARRAYS.keys())
def test_values_that_numpy_converts(value):
    assert assert_like_numpy(value)[0] == "ok"


class Failing:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("no array here")


BAD = {
    "object array": lambda: np.array([1, "a", None], dtype=object),
    "object 0-d": lambda: np.array(None),
    "None": lambda: None,
    "int beyond 64 bits": lambda: 2**70,
    "list with None": lambda: [1, None],
    "ragged list": lambda: [[1], [1, 2]],
    "object field": lambda: np.zeros(2, dtype=[("a", "O"), ("b", "i4")]),
    "dict": lambda: {"a": 1},
    "__array__ raises": Failing,
    "StringDType": lambda: np.array(["a", "bc"], dtype=np.dtypes.StringDType()),
}


@pytest.mark.parametrize("make", BAD.values(), ids=BAD.keys())
def test_bad_values_raise_numpys_error(make):
    value = make()
    got, _ = outcome(np_to_binary, value)
    assert got[0] == "error"
    assert_like_numpy(value)


def test_object_array_raises_value_error():
    with pytest.raises(ValueError, match="Object arrays cannot be saved when allow_pickle=False"):
        np_to_binary(np.array([{}, []], dtype=object))


def test_too_big_to_hold_raises_memory_error():
    # 2**50 bytes through zero strides: far more than any address space.
    huge = np.broadcast_to(np.zeros((), dtype="u1"), (2**25, 2**25))
    with pytest.raises(MemoryError):
        np_to_binary(huge)


def test_values_dispatching_save_go_to_numpy():
    calls = []

    class Dispatching:
        def __array_function__(self, func, types_, args, kwargs):
            calls.append(func)
            args[0].write(b"custom")
            return None

    stream = np_to_binary(Dispatching())
    assert calls == [np.save]
    assert stream.tell() == 0 and stream.getvalue() == b"custom"


def test_stream_is_a_rewound_plain_bytesio():
    stream = np_to_binary(np.arange(6, dtype=np.float32).reshape(2, 3))
    assert type(stream) is io.BytesIO
    assert stream.tell() == 0
    whole = stream.read()
    assert whole == stream.getvalue() == numpy_bytes(np.arange(6, dtype=np.float32).reshape(2, 3))


def test_empty_array_is_header_only():
    data = np_to_binary(np.zeros(0)).getvalue()
    assert data[:6] == b"\x93NUMPY" and len(data) % 64 == 0 and data.endswith(b"\n")


def test_numpy_names_are_looked_up_at_call_time(monkeypatch):
    calls = []

    class Recording(types.ModuleType):
        def __getattr__(self, name):
            calls.append(name)
            return getattr(np, name)

    monkeypatch.setattr(array_codec, "np", Recording("np"))
    assert np_to_binary([1, 2]).getvalue() == numpy_bytes([1, 2])
    assert calls == ["asanyarray"]
    structured = np.zeros(2, dtype=[("a", "i4")])
    assert np_to_binary(structured).getvalue() == numpy_bytes(structured)
    assert calls == ["asanyarray", "save"]


def test_stream_class_is_looked_up_at_call_time(monkeypatch):
    class Stream(io.BytesIO):
        pass

    monkeypatch.setattr(array_codec, "io", types.SimpleNamespace(BytesIO=Stream))
    assert type(np_to_binary(np.arange(3))) is Stream


def test_missing_module_name_raises_name_error(monkeypatch):
    monkeypatch.delattr(array_codec, "io")
    with pytest.raises(NameError, match="'io'"):
        np_to_binary(np.arange(3))


# Views that change the memory layout of a generated array.
@st.composite
def laid_out_arrays(draw):
    dtype = draw(st.one_of(hnp.scalar_dtypes(), hnp.byte_string_dtypes(), hnp.unicode_string_dtypes(),
                           hnp.scalar_dtypes().map(lambda d: d.newbyteorder(">"))))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=5, min_side=0, max_side=5))
    arr = draw(hnp.arrays(dtype, shape))
    for _ in range(draw(st.integers(0, 3))):
        if arr.ndim == 0:
            break
        kind = draw(st.sampled_from(["transpose", "step", "reverse", "fortran", "newaxis"]))
        axis = draw(st.integers(0, arr.ndim - 1))
        if kind == "transpose":
            arr = arr.transpose(draw(st.permutations(range(arr.ndim))))
        elif kind == "step":
            index = [slice(None)] * arr.ndim
            index[axis] = slice(draw(st.integers(0, 2)), None, draw(st.integers(1, 3)))
            arr = arr[tuple(index)]
        elif kind == "reverse":
            arr = np.flip(arr, axis)
        elif kind == "fortran":
            arr = np.asfortranarray(arr)
        else:
            arr = np.expand_dims(arr, axis)
    return arr


@settings(max_examples=300, deadline=None)
@given(laid_out_arrays())
def test_property_matches_numpy_and_round_trips(arr):
    assert np_to_binary(arr).getvalue() == numpy_bytes(arr)
    assert_round_trip(arr)


# --- Bytes


def test_bytes_length_is_its_content():
    b = Bytes()
    assert len(b) == 0
    b.write(b"0123456789")
    assert len(b) == 10
    b.seek(0)
    assert len(b) == 10
    assert len(Bytes(b"abc")) == 3


def test_bytes_is_a_bytesio():
    b = Bytes(b"xy")
    assert isinstance(b, io.BytesIO)
    assert b.read() == b"xy"
    assert Bytes.__module__ == "welkor.array_codec" and Bytes.__name__ == "Bytes"

    class Sub(Bytes):
        def getvalue(self):
            return b"12345"

    assert len(Sub()) == 5  # the content as the stream reports it


# --- grid


class Item:
    def __init__(self, log, name, fail_update=False):
        self.log, self.name, self.fail_update = log, name, fail_update

    def position(self, *, x, y, z):
        self.log.append((self.name, "position", x, y, z))
        return "ignored"

    def update(self):
        self.log.append((self.name, "update"))
        if self.fail_update:
            raise ConnectionError("send failed")
        return "ignored"


def items(n, log=None):
    log = [] if log is None else log
    return [Item(log, i) for i in range(n)], log


def placed(log):
    return [entry[2:] for entry in log if entry[1] == "position"]


def test_grid_defaults_place_and_send_each_item_in_turn():
    objs, log = items(5)
    assert grid(objs) is None
    assert log == [
        (0, "position", 0, 0, 0), (0, "update"),
        (1, "position", 1, 0, 0), (1, "update"),
        (2, "position", 2, 0, 0), (2, "update"),
        (3, "position", 0, -1, 0), (3, "update"),
        (4, "position", 1, -1, 0), (4, "update"),
    ]
    assert all(type(v) is int for v in placed(log)[4])


def test_grid_without_items_does_nothing():
    assert grid() is None
    assert grid([], origin=(1,)) is None
    assert grid((), origin=None) is None


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(reverse_y=False), [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, 1, 0), (1, 1, 0)]),
        (dict(reverse_y=0), [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, 1, 0), (1, 1, 0)]),
        (dict(num_columns=-2), [(0, 0, 0), (1, 0, 0), (0, -1, 0), (1, -1, 0), (0, -2, 0)]),
        (dict(num_columns=2.9), [(0, 0, 0), (1, 0, 0), (0, -1, 0), (1, -1, 0), (0, -2, 0)]),
        (dict(num_columns="2"), [(0, 0, 0), (1, 0, 0), (0, -1, 0), (1, -1, 0), (0, -2, 0)]),
        (dict(num_columns=1), [(0, 0, 0), (0, -1, 0), (0, -2, 0), (0, -3, 0), (0, -4, 0)]),
        (dict(num_columns=10), [(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0), (4, 0, 0)]),
        (dict(num_columns=10**30), [(0, 0, 0), (1, 0, 0), (2, 0, 0), (3, 0, 0), (4, 0, 0)]),
        (dict(origin=[1, 2, 3]), [(1, 2, 3), (2, 2, 3), (3, 2, 3), (1, 1, 3), (2, 1, 3)]),
        (dict(cell_width=0.5, cell_height=1.5), [(0, 0, 0), (0.5, 0, 0), (1.0, 0, 0), (0, -1.5, 0), (0.5, -1.5, 0)]),
    ],
)
def test_grid_positions(kwargs, expected):
    objs, log = items(5)
    grid(objs, **kwargs)
    assert placed(log) == expected


def test_grid_origin_cell_sizes_and_columns():
    objs, log = items(4)
    grid(objs, 3, 2, 2, (10, 5, 2))
    assert placed(log) == [(10, 5, 2), (12, 5, 2), (10, 2, 2), (12, 2, 2)]


def test_grid_float_arithmetic_gives_floats():
    objs, log = items(2)
    grid(objs, origin=(0.5, 0, 0))
    assert placed(log) == [(0.5, 0, 0), (1.5, 0, 0)]
    assert type(placed(log)[1][0]) is float


def test_grid_without_update_sends_nothing():
    objs, log = items(3)
    grid(objs, do_update=False)
    assert [e[1] for e in log] == ["position"] * 3


def test_grid_leaves_the_list_alone():
    objs, _ = items(4)
    copy = list(objs)
    grid(objs, num_columns=2)
    assert objs == copy


@pytest.mark.parametrize("num_columns", [0, 0.5, -0.9, "0", False])
@pytest.mark.parametrize("n", [0, 3])
def test_grid_refuses_zero_columns(num_columns, n):
    objs, log = items(n)
    with pytest.raises(Exception) as info:
        grid(objs, num_columns=num_columns)
    assert type(info.value) is Exception
    assert str(info.value) == "Parameter `num_columns` needs to be a positive non-zero integer"
    assert log == []


@pytest.mark.parametrize("num_columns, error", [(None, TypeError), ("abc", ValueError),
                                                 (float("inf"), OverflowError), (float("nan"), ValueError)])
def test_grid_num_columns_conversion_errors(num_columns, error):
    objs, log = items(3)
    with pytest.raises(error):
        grid(objs, num_columns=num_columns)
    assert log == []


def test_grid_items_without_length():
    objs, log = items(2)
    with pytest.raises(TypeError):
        grid(iter(objs))
    assert log == []


@pytest.mark.parametrize("origin, error", [((1, 2), IndexError), (None, TypeError), (5, TypeError)])
def test_grid_unusable_origin_fails_before_placing(origin, error):
    objs, log = items(3)
    with pytest.raises(error):
        grid(objs, origin=origin)
    assert log == []


def test_grid_error_at_an_item_stops_there():
    log = []
    objs = [Item(log, 0), Item(log, 1), object(), Item(log, 3)]
    with pytest.raises(AttributeError):
        grid(objs)
    assert log == [(0, "position", 0, 0, 0), (0, "update"), (1, "position", 1, 0, 0), (1, "update")]


def test_grid_failing_send_stops_there():
    log = []
    objs = [Item(log, 0), Item(log, 1, fail_update=True), Item(log, 2)]
    with pytest.raises(ConnectionError):
        grid(objs)
    assert log == [(0, "position", 0, 0, 0), (0, "update"), (1, "position", 1, 0, 0), (1, "update")]


def test_grid_keyword_arguments_and_signature():
    objs, log = items(1)
    grid(items=objs, cell_height=1, cell_width=1, num_columns=3, origin=(0, 0, 0), do_update=True,
         reverse_y=True)
    assert log == [(0, "position", 0, 0, 0), (0, "update")]


# --- signatures

GRID_SIGNATURE = ("(items=[], cell_height=1, cell_width=1, num_columns=3, origin=(0, 0, 0), do_update=True, "
                  "reverse_y=True)")


@pytest.mark.parametrize("fn, text, qualname", [
    (np_to_binary, "(nparray)", "np_to_binary"),
    (grid, GRID_SIGNATURE, "grid"),
    (Bytes.__len__, "(self)", "Bytes.__len__"),
    (Bytes().__len__, "()", "Bytes.__len__"),
])
def test_signatures(fn, text, qualname):
    assert str(inspect.signature(fn)) == text
    assert fn.__qualname__ == qualname and fn.__module__ == "welkor.array_codec"


@pytest.mark.parametrize("fn", [np_to_binary, grid, Bytes.__len__])
def test_functions_pickle_by_reference(fn):
    # as Python functions do, so they can be handed to multiprocessing
    assert pickle.loads(pickle.dumps(fn)) is fn
