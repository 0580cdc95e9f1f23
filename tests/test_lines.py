"""The table object's line counter against Python's own text-mode line iteration."""
import builtins
import locale
import os
import pathlib
import random
import shutil
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers.procstat import interrupt_when_sleeping_in
from welkor._lines import CHUNK_SIZE, count_lines


def python_count(path):
    with open(path) as f:
        return sum(1 for _ in f)


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as exc:  # noqa: BLE001 - compared with Python's own
        return ("error", type(exc), str(exc), getattr(exc, "errno", None), getattr(exc, "filename", None))


@pytest.fixture
def write(tmp_path):
    def write(content, name="data.csv"):
        path = tmp_path / name
        path.write_bytes(content)
        return str(path)

    return write


CONTENTS = {
    "empty": b"",
    "one line without break": b"a,b",
    "one line": b"a,b\n",
    "no trailing break": b"h\n1\n2",
    "blank lines": b"\n\n\n",
    "lone CR": b"\r",
    "CR lines": b"h\r1\r2\r",
    "CRLF lines": b"h\r\n1\r\n2\r\n",
    "CRLF without last break": b"h\r\n1\r\n2",
    "CR then CRLF": b"\r\r\n",
    "LF then CR": b"\n\r",
    "mixed": b"a\nb\r\nc\rd\n\re",
    "CR at end": b"a\nb\r",
    "utf-8 text": "é,ü\n✓\r\n𝄞 and more\r".encode(),
    "BOM": b"\xef\xbb\xbfa\nb\n",
    "NUL bytes": b"a\x00b\n\x00\n",
    "other separators are not breaks": "a\u2028b\x85c\x0bd\x0ce\n".encode(),
    "long line": b"x" * 100_000 + b"\r\ny",
}


@pytest.mark.parametrize("chunk_size", [1, 2, 3, 16, 17, 33, None])
@pytest.mark.parametrize("content", CONTENTS.values(), ids=CONTENTS.keys())
def test_counts_like_python(write, content, chunk_size):
    path = write(content)
    assert count_lines(path, chunk_size=chunk_size) == python_count(path)


@pytest.mark.parametrize("offset", [15, 16, 17, 31, 32, 255 * 16, 255 * 16 + 1, CHUNK_SIZE - 2, CHUNK_SIZE - 1,
                                    CHUNK_SIZE])
def test_crlf_across_chunk_and_block_boundaries(write, offset):
    content = bytearray(b"x" * (CHUNK_SIZE + 100))
    content[offset : offset + 2] = b"\r\n"
    content[7] = ord("\n")
    path = write(bytes(content))
    assert count_lines(path) == python_count(path) == 3
    for chunk_size in (offset, offset + 1, 4096):
        assert count_lines(path, chunk_size=chunk_size) == 3


def test_big_file_with_every_kind_of_break(write):
    rng = random.Random(7)
    pieces = [b"\n", b"\r\n", b"\r", b"abc,", b"12.5,", "é".encode(), "名".encode(), "𝄞".encode(), b"\r\r\n\n"]
    content = b"".join(rng.choice(pieces) for _ in range(1_200_000))  # several chunks
    path = write(content)
    assert count_lines(path) == python_count(path)
    assert count_lines(path, chunk_size=4099) == python_count(path)


def test_path_kinds(write):
    path = write(b"h\n1\n")
    assert count_lines(path) == 2
    assert count_lines(pathlib.Path(path)) == 2
    assert count_lines(os.fsencode(path)) == 2


def test_missing_file(tmp_path):
    path = str(tmp_path / "missing.csv")
    ours = outcome(count_lines, path)
    assert ours == outcome(python_count, path)
    assert ours[1] is FileNotFoundError and ours[4] == path


@pytest.mark.parametrize("kind", [str, bytes, pathlib.Path])
def test_directory(tmp_path, kind):
    path = kind(os.fsencode(tmp_path) if kind is bytes else str(tmp_path))
    ours = outcome(count_lines, path)
    assert ours == outcome(python_count, path)
    assert ours[1] is IsADirectoryError


def test_missing_directory_in_path(tmp_path):
    path = pathlib.Path(tmp_path / "nowhere" / "data.csv")
    assert outcome(count_lines, path) == outcome(python_count, path)


PERMISSION_CHECK = """
import sys
from welkor._lines import count_lines
def outcome(fn, path):
    try:
        return ("ok", fn(path))
    except OSError as exc:
        return (type(exc).__name__, exc.errno, exc.strerror, exc.filename)
ours = outcome(count_lines, sys.argv[1])
theirs = outcome(lambda p: sum(1 for _ in open(p)), sys.argv[1])
assert ours == theirs and ours[0] == "PermissionError", (ours, theirs)
"""


def test_permission_denied(write):
    path = write(b"a\n")
    os.chmod(path, 0)
    try:
        if os.geteuid() != 0:
            ours = outcome(count_lines, path)
            assert ours == outcome(python_count, path)
            assert ours[1] is PermissionError
            return
        # Root reads any file: check in a child without the capabilities that allow it.
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("running as root without setpriv")
        subprocess.run([setpriv, "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search",
                        sys.executable, "-c", PERMISSION_CHECK, path], check=True, env=os.environ.copy())
    finally:
        os.chmod(path, 0o600)


@pytest.mark.parametrize("path, error", [("a\0b", ValueError), (None, TypeError), (3.5, TypeError)])
def test_bad_paths(path, error):
    with pytest.raises(error):
        count_lines(path)


@pytest.mark.parametrize("chunk_size", [0, -1])
def test_bad_chunk_size(write, chunk_size):
    with pytest.raises(ValueError):
        count_lines(write(b"a"), chunk_size=chunk_size)


INVALID_UTF8 = {
    "invalid start byte": b"ab\n\xff\n",
    "latin-1 text": "Zürich\n".encode("latin-1"),
    "overlong": b"\xc0\x80\n",
    "surrogate": b"\xed\xa0\x80\n",
    "past U+10FFFF": b"\xf4\x90\x80\x80\n",
    "truncated at the end": b"ok\n\xe2\x9c",
    "bad continuation": b"\xe2\x28\xa1\n",
    "late in a big file": b"x,y\n" * 400_000 + b"\xfe\n",
}


@pytest.mark.parametrize("chunk_size", [1, 3, None])
@pytest.mark.parametrize("content", INVALID_UTF8.values(), ids=INVALID_UTF8.keys())
def test_invalid_utf8_raises_pythons_decode_error(write, content, chunk_size):
    path = write(content)
    ours = outcome(count_lines, path, chunk_size=chunk_size)
    assert ours[0] == "error" and ours[1] is UnicodeDecodeError
    assert ours == outcome(python_count, path)


def test_other_locale_encoding_counts_through_python(write, monkeypatch):
    path = write("Zürich\r\nBern\n".encode("latin-1"))
    opened = []
    real_open = builtins.open

    def recording_open(*args, **kwargs):
        opened.append(args)
        return real_open(*args, encoding="latin-1")

    monkeypatch.setattr(locale, "getencoding", lambda: "latin-1")
    monkeypatch.setattr(builtins, "open", recording_open)
    assert count_lines(path) == 2
    assert opened == [(path,)]


PIECES = [b"\n", b"\r", b"\r\n", b"a", b",", "é".encode(), "✓".encode(), "𝄞".encode(),
          b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xe0\x80\x80", b"\xf4\x90\x80\x80"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(PIECES), max_size=60), st.one_of(st.none(), st.integers(1, 40)))
def test_property_same_as_python(tmp_path_factory, pieces, chunk_size):
    path = tmp_path_factory.mktemp("lines") / "data.csv"
    path.write_bytes(b"".join(pieces))
    assert outcome(count_lines, path, chunk_size=chunk_size) == outcome(python_count, path)


def test_ctrl_c_ends_the_wait_for_a_named_pipe_writer(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    script = ("from welkor._lines import count_lines\n"
              "print('counting', flush=True)\n"
              f"count_lines({str(fifo)!r})\n")
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))

    def counting():
        assert child.stdout.readline() == "counting\n"

    err = interrupt_when_sleeping_in(child, ("open",), ready=counting)  # the open waits for a writer
    assert "KeyboardInterrupt" in err and child.returncode != 0
