"""Table: file path and line count, header and names, columns, row selection, clone."""
import builtins
import io
import os
import pathlib

import numpy as np
import pytest

from welkor.proto import wobj_wire
from welkor.render.table import Table

THREE = b"h1,h2\n1,2\n3,4\n"


def write(tmp_path, content, name="t.csv"):
    path = tmp_path / name
    path.write_bytes(content)
    return path


def python_lines(path):
    with open(path) as f:
        return sum(1 for _ in f)


@pytest.fixture
def three(tmp_path, recording_socket):
    """A table over a header line and two data lines."""
    return Table(recording_socket, str(write(tmp_path, THREE)))


# --- file path and line count ----------------------------------------------------------------

@pytest.mark.parametrize(
    "content, rows",
    [
        (b"h\na\nb", 2),
        (b"h\na\nb\n", 2),
        (b"h\r\na\r\nb\r\n", 2),
        (b"h\ra\rb", 2),
        (b"h\r\r\n", 1),
        (b"\n\n\n", 2),
        (b"h", 0),
        (b"h\n", 0),
        (b"", -1),
        (b'h\n"multi\nline",1\n', 2),  # a quoted field with a break counts twice
        ("é,ü\nß,∑\n".encode(), 1),
        (b"h\n" + b"x,y\r\n" * 100_000 + b"last", 100_001),
    ],
    ids=lambda v: repr(v)[:30],
)
def test_num_rows_is_lines_minus_one_as_python_counts_them(tmp_path, recording_socket, content, rows):
    path = write(tmp_path, content)
    t = Table(recording_socket, str(path))
    assert t.num_rows == rows == python_lines(path) - 1
    assert t.abs_path == str(path) and list(t.proto.filepath) == [str(path)]


def test_the_count_does_not_go_through_python_file_objects(tmp_path, recording_socket, monkeypatch):
    path = write(tmp_path, b"h\n" + b"1\n" * 5000)

    def no_open(*args, **kwargs):
        raise AssertionError("the line count opened the file through Python")

    monkeypatch.setattr(builtins, "open", no_open)
    monkeypatch.setattr(io, "open", no_open)
    assert Table(recording_socket, str(path)).num_rows == 5000


def test_undecodable_text_fails_as_python_reading_it_would(tmp_path, recording_socket):
    path = write(tmp_path, b"h\n\xff\xfe\n")
    with pytest.raises(Exception) as theirs:
        python_lines(path)
    with pytest.raises(type(theirs.value)):
        Table(recording_socket, str(path))
    t = Table(recording_socket)
    with pytest.raises(type(theirs.value)):
        t._filepath(str(path))
    assert t.abs_path == str(path) and not hasattr(t, "num_rows") and not t.proto.filepath


def test_paths_are_made_absolute_without_resolving_links(tmp_path, recording_socket, monkeypatch):
    (tmp_path / "deep" / "real").mkdir(parents=True)
    write(tmp_path / "deep" / "real", THREE)
    write(tmp_path / "deep", THREE, "up.csv")
    (tmp_path / "link").symlink_to(tmp_path / "deep" / "real")
    monkeypatch.chdir(tmp_path)
    assert Table(recording_socket, "link/t.csv").abs_path == str(tmp_path / "link" / "t.csv")
    # `..` is folded on the text: link/.. is tmp_path, not deep
    with pytest.raises(FileNotFoundError):
        Table(recording_socket, "link/../up.csv")
    assert Table(recording_socket, ".//deep/./real/../up.csv").abs_path == str(tmp_path / "deep" / "up.csv")


def test_path_objects_and_bytes_are_paths(tmp_path, recording_socket):
    path = write(tmp_path, THREE)
    assert Table(recording_socket, pathlib.Path(path)).abs_path == str(path)
    t = Table(recording_socket, os.fsencode(path))
    assert t.num_rows == 2 and list(t.proto.filepath) == [str(path)]


@pytest.mark.parametrize(
    "bad, error",
    [
        (5, TypeError),
        (2.5, TypeError),
        (["t.csv"], TypeError),
        (object(), TypeError),
        ("a\x00b.csv", ValueError),
        ("", IsADirectoryError),  # the working directory itself
        ("missing.csv", FileNotFoundError),
        ("sub", IsADirectoryError),
    ],
    ids=repr,
)
def test_bad_paths_raise_clear_errors(tmp_path, recording_socket, monkeypatch, bad, error):
    (tmp_path / "sub").mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        Table(recording_socket, bad)
    t = Table(recording_socket)
    with pytest.raises(error):
        t._filepath(bad)
    assert not hasattr(t, "num_rows") and not t.proto.filepath


def test_filepath_default_is_the_working_directory(recording_socket):
    t = Table(recording_socket)
    with pytest.raises(IsADirectoryError):
        t._filepath()
    assert t.abs_path == os.getcwd()


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_unreadable_file(tmp_path, recording_socket):
    path = write(tmp_path, THREE)
    path.chmod(0)
    with pytest.raises(PermissionError):
        Table(recording_socket, str(path))


def test_abspath_is_looked_up_at_call_time(tmp_path, recording_socket, monkeypatch):
    path = write(tmp_path, THREE)
    monkeypatch.setattr(os.path, "abspath", lambda p: str(path))
    assert Table(recording_socket, "anything").abs_path == str(path)


# --- sending ---------------------------------------------------------------------------------

def test_a_table_without_a_file(recording_socket):
    t = Table(recording_socket)
    assert len(recording_socket) == 0
    t.update()
    env = recording_socket.last
    assert env.type == "Table" and env.name == t.name and not env.filepath
    expected = wobj_wire.Wobj()
    expected.table.header.value = 0
    assert env.table == expected.table
    with pytest.raises(AttributeError):
        t[0]


def test_subclass_sends_the_kind_name(recording_socket):
    class Mine(Table):
        pass

    Mine(recording_socket).update()
    assert recording_socket.last.type == "Table"


def test_rows_then_update(tmp_path, recording_socket):
    path = write(tmp_path, b"h\n1\n2\n3\n4\n")
    t = Table(recording_socket, str(path))
    assert t[0:3] is None
    t.update()
    env = recording_socket.last
    assert list(env.filepath) == [str(path)] * 2
    assert list(env.table.custom_row) == [0, 1, 2] and env.table.header.value == 0


def test_everything_is_cleared_after_a_send(three, recording_socket):
    three.header(1, ["a", "b"]).column(["a"])
    three[0]
    three.update().update()
    env = recording_socket.last
    assert env.WhichOneof("data") == "table" and env.table == wobj_wire.Wobj().table
    assert not env.table.HasField("header") and not env.filepath
    three[1]
    three.update()
    assert list(recording_socket.last.filepath) == [three.abs_path]  # a row selection brings the path


# --- header and names ------------------------------------------------------------------------

HEADER_LINE = "TypeError: Header should be a integer or None\n"
NAMES_LINE = "TypeError: Names should be a list of strings\n"
USECOLS_LINE = "TypeError: Usecols should be a list of strings or integers exclusively\n"


@pytest.mark.parametrize(
    "args, header, printed",
    [
        ((), 0, ""),
        ((None,), None, ""),
        ((3,), 3, ""),
        ((-1,), -1, ""),
        ((True,), 1, ""),
        ((False,), 0, ""),
        (("",), 0, ""),
        (("no header",), 0, ""),
        ((2.5,), 7, HEADER_LINE),
        ((np.int64(2),), 7, HEADER_LINE),
        (([1],), 7, HEADER_LINE),
    ],
    ids=repr,
)
def test_header_row(recording_socket, capsys, args, header, printed):
    t = Table(recording_socket)
    t.proto.table.header.value = 7
    assert t.header(*args, names=["n"]) is t
    table = t.proto.table
    assert (table.header.value if table.HasField("header") else None) == header
    assert list(table.custom_header) == ["n"]  # names go in whatever the header did
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize(
    "names, stored, printed",
    [
        ([], [], ""),
        (["a", "b"], ["a", "b"], ""),
        ("ab", ["a", "b"], ""),
        (("x",), ["x"], ""),
        ((n for n in ["g", "h"]), ["g", "h"], ""),  # an iterator is read once, nothing lost
        ({"k": 1}, ["k"], ""),
        (["a", 1], [], NAMES_LINE),
        ([b"a"], [], NAMES_LINE),
        ([None], [], NAMES_LINE),
    ],
    ids=repr,
)
def test_names(recording_socket, capsys, names, stored, printed):
    t = Table(recording_socket).header(0, names)
    assert list(t.proto.table.custom_header) == stored and t.proto.table.header.value == 0
    assert capsys.readouterr().out == printed


def test_names_accumulate_until_a_send(recording_socket):
    t = Table(recording_socket).header(names=["a"]).header(names=["b", "c"])
    t.update()
    assert list(recording_socket.last.table.custom_header) == ["a", "b", "c"]


def test_names_that_cannot_be_iterated(recording_socket):
    t = Table(recording_socket).auto_update()
    recording_socket.clear()
    with pytest.raises(TypeError):
        t.header(5, None)
    assert t.proto.table.header.value == 5 and len(recording_socket) == 0


def test_header_out_of_range_is_refused_by_the_message(recording_socket):
    t = Table(recording_socket).auto_update()
    recording_socket.clear()
    with pytest.raises(ValueError):
        t.header(2**31)
    assert t.proto.table.header.value == 0 and len(recording_socket) == 0


def test_a_refused_header_leaves_an_unset_header_unset(recording_socket):
    t = Table(recording_socket).header(None)
    with pytest.raises(ValueError):
        t.header(-(2**31) - 1)
    t.update()
    assert not recording_socket.last.table.HasField("header")


def test_header_names_refused_by_the_message(recording_socket):
    t = Table(recording_socket)
    with pytest.raises(UnicodeEncodeError):
        t.header(0, ["ok", "\ud800"])
    assert not t.proto.table.custom_header


def test_printed_lines_go_through_print_at_call_time(recording_socket, monkeypatch):
    import welkor.render.table as table_module

    lines = []
    monkeypatch.setattr(table_module, "print", lines.append, raising=False)
    Table(recording_socket).header(1.5, [2]).column([1, "a"])
    assert lines == [HEADER_LINE.strip(), NAMES_LINE.strip(), USECOLS_LINE.strip()]


def test_header_is_chained(recording_socket):
    t = Table(recording_socket).auto_update()
    recording_socket.clear()
    assert t.header(2.5) is t  # printed refusal, still an update
    assert len(recording_socket) == 1


# --- columns ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "usecols, ints, strs, printed, sends",
    [
        ([], [], [], "", False),
        ((), [], [], "", False),
        (None, [], [], "", False),
        (["a"], [], ["a"], "", True),
        ("ab", [], ["a", "b"], "", True),
        ([2, 0], [2, 0], [], "", True),
        ([True, 2], [1, 2], [], "", True),
        ((i for i in [4, 5]), [4, 5], [], "", True),
        ([0, "a"], [], [], USECOLS_LINE, False),
        ([np.int64(1)], [], [], USECOLS_LINE, False),
        ([1.0], [], [], USECOLS_LINE, False),
        ([None], [], [], USECOLS_LINE, False),
    ],
    ids=repr,
)
def test_columns(recording_socket, capsys, usecols, ints, strs, printed, sends):
    t = Table(recording_socket).auto_update()
    recording_socket.clear()
    assert t.column(usecols) is t
    table = t.proto.table if not sends else recording_socket.last.table
    assert (list(table.custom_column_int), list(table.custom_column_str)) == (ints, strs)
    assert len(recording_socket) == int(sends)
    assert capsys.readouterr().out == printed


def test_column_default_does_nothing(recording_socket):
    t = Table(recording_socket).auto_update()
    recording_socket.clear()
    assert t.column() is t and len(recording_socket) == 0


def test_a_refused_column_list_drops_the_earlier_selection(recording_socket, capsys):
    t = Table(recording_socket).column([1, 2]).column(["x"])
    t.column(["y", 3])
    assert not t.proto.table.custom_column_int and not t.proto.table.custom_column_str
    assert capsys.readouterr().out == USECOLS_LINE


def test_columns_accumulate_until_a_send(recording_socket):
    t = Table(recording_socket).column([1]).column([2, 3])
    t.update()
    assert list(recording_socket.last.table.custom_column_int) == [1, 2, 3]


@pytest.mark.parametrize("bad, error", [(5, TypeError), ([2**31], ValueError), (["a", "\ud800"], UnicodeEncodeError)],
                         ids=repr)
def test_column_errors(recording_socket, bad, error):
    t = Table(recording_socket).column([7])
    t._auto_update = True  # on, without the send that auto_update() makes
    with pytest.raises(error):
        t.column(bad)
    assert list(t.proto.table.custom_column_int) == [7] and not t.proto.table.custom_column_str
    assert len(recording_socket) == 0


# --- rows ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "item, rows",
    [
        (-1, [1]),
        (0, [0]),
        (slice(0, 2), [0, 1]),
        (slice(None, None, 2), [0]),
        (slice(None, None, -1), [1, 0]),
        (slice(5, 9), []),
        ([1, 0], [1, 0]),
        ([1, 1], [1, 1]),
        ([], []),
        (np.array([True, False]), [0]),
        ([False, True], [1]),
        (np.int64(1), [1]),
        (Ellipsis, [0, 1]),
    ],
    ids=repr,
)
def test_row_selection(three, item, rows):
    assert three[item] is None
    assert list(three.proto.table.custom_row) == rows
    assert list(three.proto.filepath) == [three.abs_path] * 2


@pytest.mark.parametrize(
    "item, error",
    [
        (2, IndexError),
        (-3, IndexError),
        ([0, 5], IndexError),
        ([True], IndexError),
        (1.5, IndexError),
        ("a", IndexError),
        ((0, 0), IndexError),
        (None, TypeError),  # a second axis: rows of rows
        (True, TypeError),  # a lone bool is a mask over a new axis
        (np.array([[0, 1]]), TypeError),
    ],
    ids=repr,
)
def test_row_selection_errors_change_nothing(three, item, error):
    with pytest.raises(error):
        three[item]
    assert not three.proto.table.custom_row and list(three.proto.filepath) == [three.abs_path]


def test_rows_of_an_empty_file(tmp_path, recording_socket):
    t = Table(recording_socket, str(write(tmp_path, b"")))
    assert t.num_rows == -1
    t[:]
    assert not t.proto.table.custom_row and list(t.proto.filepath) == [t.abs_path] * 2
    with pytest.raises(IndexError):
        t[0]


def test_row_selection_never_sends(three, recording_socket):
    three.auto_update()
    recording_socket.clear()
    three[0]
    three[[1]]
    assert len(recording_socket) == 0 and list(three.proto.table.custom_row) == [0, 1]


def test_row_selection_follows_num_rows(three):
    three.num_rows = 5
    three[-1]
    assert list(three.proto.table.custom_row) == [4]
    three.num_rows = 10**15  # an index array that cannot be made
    with pytest.raises(MemoryError):
        three[0]
    assert list(three.proto.table.custom_row) == [4]


# --- clone -----------------------------------------------------------------------------------

def test_clone(three, recording_socket):
    class Counting(Table):
        built = 0

        def __init__(self, *args, **kwargs):
            type(self).built += 1
            super().__init__(*args, **kwargs)

    src = Counting(recording_socket, three.abs_path)
    src.auto_update()
    recording_socket.clear()
    old = src.get_name()
    twin = src.clone()
    assert Counting.built == 1 and type(twin) is Counting and len(recording_socket) == 0
    assert twin.proto is src.proto and twin.socket is src.socket
    assert (twin.abs_path, twin.num_rows, twin._auto_update) == (src.abs_path, 2, True)
    assert twin.get_name() != old and src.get_name() == old
    src.update()
    twin.update()
    first, second = recording_socket.envelopes
    assert first.name == second.name == twin.get_name() and first.id == second.id == id(src)


# --- against the stand-in engine -------------------------------------------------------------

def test_engine_shows_header_names_columns_and_rows(tmp_path, engine):
    path = write(tmp_path, b"a,b,c\n1,2,3\n4,5,6\n7,8,9\n")
    t = Table(engine.socket(), str(path)).header(None, ["x", "y", "z"]).column(["x", "z"])
    t[::2]
    t.update()
    held = {o["id"]: o for o in engine.scene()["objects"]}[t.proto.id]
    assert held["type"] == "Table" and held["filepath"] == [str(path)] * 2
    assert held["summary"] == {"header": None, "names": ["x", "y", "z"], "columns": ["x", "z"], "rows": [0, 2]}
    Table(engine.socket(), str(path)).update()
    summaries = [o["summary"] for o in engine.scene()["objects"]]
    assert {"header": 0, "names": [], "columns": [], "rows": []} in summaries
    assert "summary: {'header': None" in engine.stop()
