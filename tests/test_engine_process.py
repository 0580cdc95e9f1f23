"""A launched engine belongs to its script: it ends with it, holds none of its descriptors, and
takes its temporary dump along."""
import contextlib
import json
import os
import pathlib
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from helpers.procstat import alive
from welkor.engine import launch
from welkor.render.panel import Panel

ENV = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def wait_ended(pid, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    return False


def run_script(body, timeout=60):
    """Runs `body` as a script whose output is captured, as `subprocess.run(..., capture_output=True)`
    or `| tee` around a script would; returns it with the words of its first line that starts "at:"."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=timeout, env=ENV)
    found = [line.split()[1:] for line in done.stdout.splitlines() if line.startswith("at: ")]
    return done, found[0] if found else []


LAUNCH = """
    import faulthandler, os, signal, sys
    import welkor
    from welkor.engine import launch
    e = {start}
    print("at:", e.process.pid, os.path.dirname(e.dump_path), flush=True)
"""

ENDINGS = {
    "SIGTERM": "os.kill(os.getpid(), signal.SIGTERM)",
    "SIGKILL": "os.kill(os.getpid(), signal.SIGKILL)",
    "os._exit": "os._exit(3)",
    "abort": "faulthandler.disable(); os.abort()",
    "segfault": "faulthandler.disable(); faulthandler._sigsegv()",
    "exception": "raise RuntimeError('the script fails')",
}


@pytest.mark.parametrize("start", ["launch()", "welkor.Context().launch().engine"], ids=["launch", "context"])
@pytest.mark.parametrize("ending", list(ENDINGS), ids=list(ENDINGS))
def test_the_engine_ends_with_its_script_however_the_script_ends(start, ending, monkeypatch):
    monkeypatch.setitem(ENV, "WELKOR_ENGINE_ADDRESS", "127.0.0.1:0")
    t = time.monotonic()
    done, (pid, folder) = run_script(LAUNCH.format(start=start) + "    " + ENDINGS[ending] + "\n")
    assert done.returncode != 0 and time.monotonic() - t < 30  # the capture ended with the script
    assert wait_ended(int(pid)), "the engine outlived its script"
    assert not pathlib.Path(folder).exists()  # the temporary dump went with it


def test_a_forked_child_holding_on_does_not_keep_the_engine():
    # The child inherits the script's end of the engine's pipe; the engine sees its parent go all the same.
    done, (pid, folder, child) = run_script("""
        import os, time
        from welkor.engine import launch
        e = launch()
        child = os.fork()
        if child == 0:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            time.sleep(30)
            os._exit(0)
        print("at:", e.process.pid, os.path.dirname(e.dump_path), child, flush=True)
        os._exit(0)
    """)
    try:
        assert wait_ended(int(pid)), "the engine outlived its script"
        assert not pathlib.Path(folder).exists()
    finally:
        os.kill(int(child), signal.SIGKILL)


def test_the_engine_holds_none_of_the_script_descriptors():
    script = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys
        from welkor.engine import launch
        e = launch()
        print(e.process.pid, flush=True)
        sys.stdin.read()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        pid = int(script.stdout.readline())
        theirs = {os.readlink(f"/proc/{script.pid}/fd/{n}") for n in (0, 1, 2)}
        fd_dir = pathlib.Path(f"/proc/{pid}/fd")
        ours = {os.readlink(p) for p in fd_dir.iterdir()}
        assert theirs and not theirs & ours
    finally:
        script.communicate("", timeout=30)
    assert script.returncode == 0 and wait_ended(pid)


def test_the_engine_outlives_the_thread_that_launched_it(engine_factory):
    started = []
    t = threading.Thread(target=lambda: started.append(engine_factory()))
    t.start()
    t.join()
    time.sleep(0.3)  # a parent-death signal tied to the thread would have ended it by now
    engine = started[0]
    assert engine.process.poll() is None
    p = Panel(engine.socket(), "after the thread", 1, 1, 0, 0, "2d", 0).update()
    assert {o["id"] for o in engine.scene()["objects"]} == {p.proto.id}


def test_a_ctrl_c_at_the_terminal_reaches_the_script_alone():
    # Ctrl-C goes to the terminal's whole foreground process group; the engine is not in it.
    script = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import time
        from welkor.engine import launch
        from welkor.render.panel import Panel
        e = launch()
        try:  # the signal may come as soon as the pid is out
            print(e.process.pid, flush=True)
            time.sleep(60)
        except KeyboardInterrupt:
            pass
        Panel(e.socket(), "after Ctrl-C", 1, 1, 0, 0, "2d", 0).update()
        print(len(e.scene()["objects"]), flush=True)
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV, start_new_session=True)
    pid = int(script.stdout.readline())
    os.killpg(script.pid, signal.SIGINT)
    out, err = script.communicate(timeout=30)
    assert script.returncode == 0, err
    assert out.split() == ["1"] and wait_ended(pid)


# --- output -----------------------------------------------------------------------------------------

def test_engine_errors_show_on_the_script_standard_error_as_they_come():
    done, _ = run_script("""
        import socket, struct, sys, time
        from welkor.engine import launch
        e = launch()
        with socket.create_connection(("127.0.0.1", e.port)) as raw:
            raw.sendall(struct.pack("<I", 3) + b"\\xff\\xff\\xff")
            raw.recv(4)
        time.sleep(0.5)
        print("mid-run", flush=True)
        sys.stderr.write("-- the script goes on --\\n")
        e.stop()
    """)
    assert done.returncode == 0, done.stderr
    assert done.stderr.index("welkor engine: malformed frame") < done.stderr.index("-- the script goes on --")


def test_with_the_script_standard_error_closed_the_engine_errors_go_nowhere(tmp_path):
    # With 2>&- the first file the script opens takes descriptor 2: none of the engine's lines go there.
    log = tmp_path / "log.txt"
    script = textwrap.dedent("""
        import os, resource, sys
        log = open(sys.argv[1], "w")
        assert log.fileno() == 2
        from welkor.engine import launch
        from welkor.render.panel import Panel
        e = launch()
        sock = e.socket(timeout=5)
        Panel(sock, "small", 1, 1, 0, 0, "2d", 0).update()
        e.scene()
        cap = os.stat(e.dump_path).st_size + 4096  # its dumps fail from now on: an error line
        hard = resource.prlimit(e.process.pid, resource.RLIMIT_FSIZE)[1]
        resource.prlimit(e.process.pid, resource.RLIMIT_FSIZE, (cap, hard))
        Panel(sock, "big" * 10000, 1, 1, 0, 0, "2d", 0).update()
        try:
            e.scene()
        except RuntimeError as error:
            print("scene:", error, flush=True)
        e.stop()
        log.write("the script's own line\\n")
        log.close()
    """)
    done = subprocess.run(["sh", "-c", 'exec "$@" 2>&-', "sh", sys.executable, "-c", script, str(log)],
                          stdout=subprocess.PIPE, text=True, timeout=60, env=ENV)
    assert done.returncode == 0 and "scene: the engine could not write its dump" in done.stdout, done.stdout
    assert log.read_text() == "the script's own line\n"


def test_a_verbose_engine_is_never_held_up_by_its_output(engine_factory):
    # one printed line per frame: far more than a pipe holds while nobody reads it
    engine = engine_factory(args=("--verbose", "--quiet"))
    sock = engine.socket(timeout=5)
    p = Panel(sock, "p" * 200, 1, 1, 0, 0, "2d", 0)
    for i in range(3000):
        p.set_width(i / 3000).update()
    out = engine.stop()
    assert out.count("\n") >= 3000 and engine.process.returncode == 0


# --- the temporary dump -----------------------------------------------------------------------------

def folder_of(engine):
    return pathlib.Path(engine.dump_path).parent


def stop_by_stop(engine):
    engine.stop()


def stop_by_with(engine):
    with engine:
        pass


def stop_after_kill(engine):
    engine.kill()
    assert folder_of(engine).exists() and engine.scene()["frames"] == 1  # the last dump stays, as after a crash
    engine.stop()


@pytest.mark.parametrize("stop", [stop_by_stop, stop_by_with, stop_after_kill], ids=["stop", "with", "kill"])
def test_the_temporary_dump_goes_when_the_engine_stops(stop):
    engine = launch()
    Panel(engine.socket(), "p", 1, 1, 0, 0, "2d", 0).update()
    folder = folder_of(engine)
    assert engine.scene()["frames"] == 1 and folder.is_dir()
    stop(engine)
    assert not folder.exists()
    with pytest.raises(RuntimeError, match="its temporary dump went with it"):
        engine.scene()
    assert engine.stop() == engine.output  # a second stop is harmless


def test_the_temporary_dump_goes_at_exit():
    done, found = run_script("""
        import os
        from welkor.engine import launch
        engines = [launch() for _ in range(3)]
        print("at:", engines[0].process.pid, *(os.path.dirname(e.dump_path) for e in engines), flush=True)
    """)
    assert done.returncode == 0, done.stderr
    pid, *folders = found
    assert len(folders) == 3 and not alive(int(pid)) and not any(pathlib.Path(f).exists() for f in folders)


@contextlib.contextmanager
def capped_file_size(engine, room=4096):
    """The engine's writes fail (EFBIG) past its dump's size and `room` bytes, until the block ends: its
    dumps fail as on a full disk. The engine, a Python process, ignores SIGXFSZ."""
    pid = engine.process.pid
    soft, hard = resource.prlimit(pid, resource.RLIMIT_FSIZE)
    resource.prlimit(pid, resource.RLIMIT_FSIZE, (os.stat(engine.dump_path).st_size + room, hard))
    try:
        yield
    finally:
        try:
            resource.prlimit(pid, resource.RLIMIT_FSIZE, (soft, hard))
        except ProcessLookupError:
            pass


@contextlib.contextmanager
def stopped(engine):
    """The engine's process stopped (SIGSTOP) until the block ends: it writes no dump meanwhile."""
    os.kill(engine.process.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(engine.process.pid, signal.SIGCONT)


def test_scene_names_the_error_of_a_dump_the_engine_cannot_write(engine, capfd):
    sock = engine.socket(timeout=5)
    Panel(sock, "small", 1, 1, 0, 0, "2d", 0).update()
    assert len(engine.scene()["objects"]) == 1
    with capped_file_size(engine):
        Panel(sock, "big" * 10000, 1, 1, 0, 0, "2d", 0).update()
        t = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^the engine could not write its dump: cannot write \S+: "
                                               r"File too large$"):
            engine.scene(timeout=30)
        assert time.monotonic() - t < 10  # at once, not at the end of the time-out
        assert len(json.loads(pathlib.Path(engine.dump_path).read_text())["objects"]) == 1  # the older dump
        with stopped(engine), pytest.raises(RuntimeError, match=r"^no dump came from the engine within 0.3 s; "
                                                                r"its last dump failed: cannot write .*File too large$"):
            engine.scene(timeout=0.3)
    assert len(engine.scene()["objects"]) == 2  # it writes again once it can
    assert "welkor engine: the dump taken at " in capfd.readouterr().err


def test_scene_raises_a_timeout_when_no_dump_comes(engine):
    Panel(engine.socket(timeout=5), "p", 1, 1, 0, 0, "2d", 0).update()
    t = time.monotonic()
    with stopped(engine), pytest.raises(TimeoutError, match=r"^no dump came from the engine within 0.3 s$"):
        engine.scene(timeout=0.3)
    assert time.monotonic() - t < 5
    assert len(engine.scene()["objects"]) == 1


def test_scene_of_an_ended_engine_names_a_last_dump_that_failed(tmp_path):
    with launch(dump=tmp_path / "scene.json") as engine:
        sock = engine.socket(timeout=5)
        Panel(sock, "small", 1, 1, 0, 0, "2d", 0).update()
        assert len(engine.scene()["objects"]) == 1
        with capped_file_size(engine):
            Panel(sock, "big" * 10000, 1, 1, 0, 0, "2d", 0).update()
            engine.stop()  # its dump at exit fails too
    with pytest.raises(RuntimeError, match="^the engine ended without writing its last dump: cannot write "):
        engine.scene()


def test_a_dump_path_of_the_caller_stays(tmp_path):
    path = tmp_path / "scene.json"
    with launch(dump=path) as engine:
        Panel(engine.socket(), "kept", 1, 1, 0, 0, "2d", 0).update()
    assert path.is_file() and '"kept"' in path.read_text()
    assert engine.scene()["frames"] == 1  # the final dump, read after the end


def test_a_failed_start_leaves_no_folder(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    import tempfile

    monkeypatch.setattr(tempfile, "tempdir", None)
    with pytest.raises(RuntimeError, match="unrecognized arguments"):
        launch(args=("--no-such-option",))
    assert list(tmp_path.iterdir()) == []
