"""What /proc says about a process: resident memory, CPU time, the system call it sleeps in."""
import contextlib
import os
import signal
import threading
import time


def status_mib(key, pid="self"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {key}")


def rss_mib(pid="self"):
    """Resident memory."""
    return status_mib("VmRSS", pid)


def reserved_mib(pid="self"):
    """Address space, touched or not."""
    return status_mib("VmSize", pid)


def alive(pid):
    """Whether the process runs: a zombie has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# System call numbers by family, for the machines the suite runs on.
_CALLS = {
    "x86_64": {"poll": {7, 23, 232, 270, 271, 281}, "recv": {0, 45, 47}, "send": {1, 44, 46}, "open": {2, 257}},
    "aarch64": {"poll": {22, 72, 73}, "recv": {63, 207, 212}, "send": {64, 206, 211}, "open": {56}},
}


def sleeping_in(pid, tid, families):
    """Whether thread `tid` of process `pid` sleeps inside a system call of one of `families`
    ("poll", "recv", "send", "open"). Elsewhere than on the machines above: whether it sleeps."""
    try:
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/task/{tid}/syscall") as f:
            call = f.read().split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    if state != "S":
        return False
    calls = _CALLS.get(os.uname().machine)
    if calls is None:
        return True
    return call.isdigit() and any(int(call) in calls[f] for f in families)


def wait_until_sleeping_in(pid, families, tid=None, timeout=30.0):
    """Waits until the thread (the main thread by default) sleeps in one of `families`; returns
    whether it did within `timeout` seconds."""
    tid = pid if tid is None else tid
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if sleeping_in(pid, tid, families):
            return True
        time.sleep(0.01)
    return False


def interrupt_when_sleeping_in(child, families, ready=None, timeout=20):
    """Ctrl-C for a child process (a subprocess.Popen with text pipes) once `ready()` has run and
    its main thread sleeps in one of `families`; returns its standard error. The child is killed if
    it outlives the test."""
    try:
        if ready is not None:
            ready()
        assert wait_until_sleeping_in(child.pid, families)
        child.send_signal(signal.SIGINT)
        return child.communicate(timeout=timeout)[1]
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()


@contextlib.contextmanager
def interrupt_self_when_sleeping_in(families, ready=None, timeout=10):
    """Ctrl-C for this process's main thread, sent from a helper thread once `ready()` (when given)
    has returned true and the main thread sleeps in one of `families`. Yields a list that receives
    the monotonic time the signal went; the helper is joined on leaving."""
    main = threading.main_thread()
    sent = []

    def ctrl_c():
        if (ready is None or ready()) and wait_until_sleeping_in(os.getpid(), families, timeout=timeout):
            sent.append(time.monotonic())
            signal.pthread_kill(main.ident, signal.SIGINT)

    helper = threading.Thread(target=ctrl_c, daemon=True)
    helper.start()
    try:
        yield sent
    finally:
        helper.join(5)
