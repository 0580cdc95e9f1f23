// welkor.engine: launch() and the EngineProcess handle it returns.
//
// A launched engine belongs to the script that launched it:
// - it ends when the script does, however the script ends: it is given --parent, and standard
//   input is a pipe whose other end only the script holds (see ParentWatch);
// - it holds none of the script's own descriptors: its output comes back through pipes that a
//   thread of the script drains (standard output kept for stop(), error output passed on to the
//   script's standard error as it comes, or dropped when the script has none), so a `| tee` or a
//   capture around the script ends with the script; the thread also notes the error lines of
//   failed dumps, which scene() reports;
// - it runs in a session of its own, so a Ctrl-C at the terminal goes to the script alone;
// - the temporary dump folder launch() makes goes with it: stop(), a `with` block, interpreter
//   exit, or the engine itself when the script ended without any of those.
#pragma once

#include "welkor/core/binding/scope.hpp"
#include "welkor/core/wire/fd.hpp"
#include "welkor/core/wire/connection.hpp"
#include "welkor/engine/base.hpp"
#include "welkor/engine/pump.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include <memory>
#include <mutex>
#include <thread>

namespace welkor::engine {

// ---- the dump

// The dump at `path` as a dict, or None when it cannot be read (yet).
inline py::object read_dump(py::handle path) {
    try {
        py::object text = py::module_::import("pathlib").attr("Path")(path).attr("read_text")();
        return py::module_::import("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

// When the dump at `path` was taken, read from its first lines (-1 when it cannot be read): a
// large dump is parsed only once it is the one awaited.
inline double taken_at(const std::string& path) {
    char head[512];
    core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return -1;
    ssize_t n = ::read(fd.get(), head, sizeof head - 1);
    if (n <= 0) return -1;
    head[n] = 0;
    const char* key = std::strstr(head, "\"taken_at\": ");
    double at = -1;
    if (key) std::from_chars(key + 12, head + n, at);  // not the locale's decimal point
    return at;
}

// The dump of an engine that has ended: the last one it wrote, unless one it took later failed.
inline py::object last_scene(const PumpRef& pump, py::handle path) {
    pump->wait(2.0, [&] { return pump->done; });  // its last error lines, read to the end
    py::object last = read_dump(path);
    if (last.is_none()) core::raise(PyExc_RuntimeError, "the engine left no dump");
    auto [failed_at, why] = pump->dump_failure();
    if (failed_at >= 0 && failed_at > last.attr("get")("taken_at", -1.0).cast<double>())
        core::raise(PyExc_RuntimeError, "the engine ended without writing its last dump: " + why);
    return last;
}

// Whether this process launched the engine. A forked child holds a copy of the handle, not the
// engine, which stays its launcher's: the child can neither wait on it nor stop it, and the thread
// that reads its output (the pump, whose lock a thread may have held at the fork) is not there.
inline bool owned_here(py::handle self) {
    py::object owner = core::get_or<"_owner">(self, py::none());
    return owner.is_none() || owner.equal(py::module_::import("os").attr("getpid")());
}

// Whether the engine runs, as a process that is not its parent sees it.
inline bool alive(py::handle pid) {
    try {
        py::module_::import("os").attr("kill")(pid, 0);
        return true;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ProcessLookupError)) return false;
        if (e.matches(PyExc_PermissionError)) return true;
        throw;
    }
}

// The scene as a forked child asks for it: the dump taken after the call began, or the last one
// of an engine that has ended. The engine's error lines go to its launcher, so a dump that fails
// shows here only as one that does not come.
inline py::object child_scene(py::handle self, py::handle path, double timeout) {
    py::object os = py::module_::import("os"), time = py::module_::import("time");
    py::object pid = get<"pid">(get<"process">(self));
    py::object asked = time.attr("monotonic")();
    std::string file = py::bytes(os.attr("fsencode")(path)).cast<std::string>();
    net::Deadline deadline(timeout);
    bool running = alive(pid);
    if (running) os.attr("kill")(pid, get<"SIGUSR1">(py::module_::import("signal")));
    for (;; time.attr("sleep")(0.002)) {
        if (!running || taken_at(file) >= asked.cast<double>()) {
            py::object now = read_dump(path);
            if (!running && now.is_none()) core::raise(PyExc_RuntimeError, "the engine left no dump");
            if (!now.is_none() && (!running || now.attr("get")("taken_at", -1.0) >= asked)) return now;
        }
        running = running && alive(pid);
        if (running && deadline.passed())
            core::raise(PyExc_TimeoutError, "no dump came from the engine within " +
                                                py::str(py::float_(timeout)).cast<std::string>() + " s");
    }
}

// The scene of a launched engine: a running engine is asked for a fresh dump (SIGUSR1), and the
// call waits for one taken after the call began (dumps are written beside the frame loop, so one
// under way may predate what the caller sent), or until the engine has ended. The dump on disk
// is never taken for the one asked for: when that one fails (the engine's error line says so)
// or does not come in time, the call raises.
inline py::object current_scene(py::handle self, py::handle path, double timeout) {
    if (!owned_here(self)) return child_scene(self, path, timeout);
    py::object proc = get<"process">(self);
    PumpRef pump = pump_of(self);
    py::object os = py::module_::import("os"), time = py::module_::import("time");
    py::object asked = time.attr("monotonic")();
    if (!call<"poll">(proc).is_none()) return last_scene(pump, path);
    os.attr("kill")(get<"pid">(proc), get<"SIGUSR1">(py::module_::import("signal")));
    std::string file = py::bytes(os.attr("fsencode")(path)).cast<std::string>();
    double since = asked.cast<double>();
    net::Deadline deadline(timeout);
    for (;;) {
        if (taken_at(file) >= since) {
            py::object now = read_dump(path);
            if (!now.is_none() && now.attr("get")("taken_at", -1.0) >= asked) return now;
        }
        auto [failed_at, why] = pump->dump_failure();
        if (failed_at >= since) core::raise(PyExc_RuntimeError, "the engine could not write its dump: " + why);
        if (!call<"poll">(proc).is_none()) return last_scene(pump, path);
        if (deadline.passed()) {
            std::string waited = py::str(py::float_(timeout)).cast<std::string>();
            if (failed_at >= 0)
                core::raise(PyExc_RuntimeError,
                            "no dump came from the engine within " + waited + " s; its last dump failed: " + why);
            core::raise(PyExc_TimeoutError, "no dump came from the engine within " + waited + " s");
        }
        time.attr("sleep")(0.002);
    }
}

// ---- ending

// Removes the folder launch() made for a temporary dump (the engine may have removed it already).
inline void remove_dump_dir(py::handle self) {
    py::object dir = get<"_dump_dir">(self);
    if (dir.is_none()) return;
    py::module_::import("shutil").attr("rmtree")(dir, "ignore_errors"_a = true);
}

// The handle is no longer one this process stops at exit.
inline py::object forget_launched(py::handle self) {
    py::object launched = g.get<"_launched">();
    if (core::truth(launched.attr("__contains__")(self))) launched.attr("remove")(self);
    return get<"output">(self);
}

inline py::object stop_engine(py::handle self, double timeout) {
    if (core::truth(get<"_stopped">(self))) return get<"output">(self);
    if (!owned_here(self)) {  // a forked child's copy: it lets go, the engine and its dump stay
        set<"_stopped">(self, py::bool_(true));
        return forget_launched(self);
    }
    py::object proc = get<"process">(self);
    py::object subprocess = py::module_::import("subprocess");
    if (call<"poll">(proc).is_none()) call<"terminate">(proc);
    try {
        proc.attr("wait")("timeout"_a = timeout < 0 ? py::object(py::none()) : py::object(py::float_(timeout)));
    } catch (py::error_already_set& e) {
        if (!e.matches(get<"TimeoutExpired">(subprocess))) throw;
        call<"kill">(proc);
        call<"wait">(proc);
    }
    call<"close">(get<"stdin">(proc));
    // The engine has ended: its pipes reach their end as soon as the pump has read them.
    PumpRef pump = pump_of(self);
    pump->wait(timeout < 0 ? 10.0 : timeout, [&] { return pump->done; });
    std::string text = get<"output">(self).cast<std::string>() + decoded(pump->take_out()).cast<std::string>();
    set<"output">(self, py::str(text));
    set<"_stopped">(self, py::bool_(true));
    remove_dump_dir(self);
    return forget_launched(self);
}

// ---- launch

inline py::list engine_command(const Args& a, py::handle dump, bool temporary) {
    py::object sys = py::module_::import("sys");
    py::list cmd;
    cmd.append(sys.attr("executable"));
    cmd.append("-P");  // the caller's working directory is not searched for modules
    cmd.append("-c");
    cmd.append("from welkor.engine import main; main()");
    cmd.append("--host");
    cmd.append(a[1]);
    cmd.append("--port");
    cmd.append(py::str(a[0]));
    cmd.append("--stop-pause");
    cmd.append(py::str(a[3]));
    cmd.append("--parent");
    cmd.append(py::str(py::module_::import("os").attr("getpid")()));
    if (!dump.is_none()) {
        cmd.append("--dump");
        cmd.append(dump);
        if (temporary) cmd.append("--temporary-dump");
    }
    if (!a[4].is_none()) {
        cmd.append("--forms-json");
        cmd.append(py::module_::import("json").attr("dumps")(a[4]));
    }
    for (py::handle x : a[5]) cmd.append(py::str(x));
    return cmd;
}

// The child imports this very welkor, wherever it was found.
inline py::dict engine_environment() {
    py::object os = py::module_::import("os");
    py::dict env = py::dict(os.attr("environ"));
    py::object here = os.attr("path").attr("dirname")(os.attr("path").attr("dirname")(g.get<"__file__">()));
    py::object old = env.attr("get")("PYTHONPATH", "");
    env["PYTHONPATH"] = core::truth(old) ? py::object(here + py::str(os.attr("pathsep")) + old) : here;
    return env;
}

// At interpreter exit: every engine this process launched and has not stopped.
inline py::object stop_launched() {
    py::list handles = g.get<"_launched">().attr("copy")();
    for (py::handle h : handles) {
        try {
            stop_engine(h, 10.0);  // a forked child's copy only lets go
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("welkor.engine._stop_launched");
        }
    }
    return py::object();
}

// Whether the script has a standard error to pass the engine's on to: one closed at start
// (`2>&-`) leaves the interpreter none (sys.__stderr__ is None), and descriptor 2 may then be any
// file the script opened since.
inline bool has_stderr() {
    return !get<"__stderr__">(py::module_::import("sys")).is_none() && ::fcntl(2, F_GETFD) >= 0;
}

inline py::object launch_engine(const Args& a) {
    py::object os = py::module_::import("os");
    py::object subprocess = py::module_::import("subprocess");
    static bool exit_hook = false;
    if (!exit_hook) {
        py::module_::import("atexit").attr("register")(g.get<"_stop_launched">());
        exit_hook = true;
    }
    py::object dump = py::none(), dir = py::none();
    if (core::truth(a[2])) {
        if (PyUnicode_Check(a[2].ptr()) || py::hasattr(a[2], "__fspath__")) {
            dump = os.attr("fspath")(a[2]);
        } else {
            dir = py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "welkor-engine-");
            dump = os.attr("path").attr("join")(dir, "scene.json");
        }
    }
    py::object handle = core::invoke(g.get<"EngineProcess">().attr("__new__"), g.get<"EngineProcess">());
    set<"_dump_dir">(handle, dir);
    set<"_stopped">(handle, py::bool_(false));
    py::object pipe = get<"PIPE">(subprocess);
    py::object proc;
    try {
        proc = subprocess.attr("Popen")(engine_command(a, dump, !dir.is_none()), "stdin"_a = pipe, "stdout"_a = pipe,
                                        "stderr"_a = pipe, "bufsize"_a = 0, "env"_a = engine_environment(),
                                        "start_new_session"_a = true);
    } catch (...) {
        remove_dump_dir(handle);
        throw;
    }
    set<"process">(handle, proc);
    set<"_owner">(handle, os.attr("getpid")());
    set<"output">(handle, py::str(""));

    // The pump reads its own copies of the pipes; the Popen's go now.
    auto* ref = new PumpRef(std::make_shared<Pump>());
    set<"_pump">(handle, py::capsule(ref, [](void* p) { delete static_cast<PumpRef*>(p); }));
    PumpRef pump = *ref;
    int fds[2] = {-1, -1};
    try {
        for (int k = 0; k < 2; ++k) {
            py::object pipe_end = k == 0 ? get<"stdout">(proc) : get<"stderr">(proc);
            fds[k] = py::int_(os.attr("dup")(call<"fileno">(pipe_end)));
            call<"close">(pipe_end);
        }
        std::thread([pump, fds] { pump->run(fds[0], fds[1]); }).detach();
    } catch (...) {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        call<"kill">(proc);
        call<"wait">(proc);
        call<"close">(get<"stdin">(proc));
        remove_dump_dir(handle);
        throw;
    }
    g.get<"_launched">().attr("append")(handle);  // stopped at exit, whatever happens next

    // The first line names the port.
    std::string line;
    try {
        pump->wait(core::seconds_of(a[6], "startup_timeout"),
                   [&] { return pump->done || pump->out.find('\n') != std::string::npos; });
        std::lock_guard lock(pump->m);
        auto nl = pump->out.find('\n');
        if (nl != std::string::npos) {
            line = pump->out.substr(0, nl + 1);
            pump->out.erase(0, nl + 1);
        }
    } catch (...) {
        stop_engine(handle, 10.0);
        throw;
    }
    auto at = line.find(kBanner);
    if (at == std::string::npos) {
        call<"kill">(proc);
        std::string text = line + stop_engine(handle, 10.0).cast<std::string>();
        {
            std::lock_guard lock(pump->m);
            text += pump->err;
        }
        core::raise(PyExc_RuntimeError, "the stand-in engine did not start: " + decoded(text).cast<std::string>());
    }
    pump->forward(has_stderr());  // from now on the engine's errors show as the script's own
    std::string address = line.substr(at + std::string(kBanner).size());
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    long port = std::stol(address.substr(address.rfind(':') + 1));
    set<"host">(handle, a[1]);
    set<"port">(handle, py::int_(port));
    set<"address">(handle, py::str(address));
    set<"dump_path">(handle, dump);
    set<"output">(handle, decoded(line));
    return handle;
}

inline void define_process(py::module_ m) {
    m.attr("_launched") = py::list();
    core::def_function(
        m, "_stop_launched", {}, [](const Args&) { return stop_launched(); },
        "Stops every stand-in engine that this process launched and has not stopped (run at interpreter exit).");

    core::Class c(m, "EngineProcess", py::tuple(),
                  "A stand-in engine running as a subprocess: host, port, address, process, dump_path.\n"
                  "scene() reads its dump; stop() ends it and returns what it printed. It ends with the\n"
                  "script that launched it, however that script ends.");
    c.def(
        "scene", {arg("timeout", 10.0)},
        [](py::handle self, const Args& a) -> py::object {
            py::object path = get<"dump_path">(self);
            if (path.is_none()) core::raise(PyExc_RuntimeError, "this engine was started without a dump");
            if (core::truth(get<"_stopped">(self)) && !get<"_dump_dir">(self).is_none())
                core::raise(
                    PyExc_RuntimeError,
                    "this engine has stopped, and its temporary dump went with it (read scene() before stop())");
            return current_scene(self, path, core::seconds_of(a[0]));
        },
        "The scene the engine holds: a dict with 'objects' and 'removed'. A running engine is asked\n"
        "to dump it at once (SIGUSR1); the call waits up to `timeout` s for that dump. When the\n"
        "engine cannot write it, RuntimeError names the engine's error; when it does not come in\n"
        "time, TimeoutError (RuntimeError when an earlier dump failed, naming that error).");
    c.def(
        "socket", {arg("timeout", 10.0)},
        [](py::handle self, const Args& a) -> py::object {
            return py::module_::import("welkor.socket").attr("Socket")(get<"host">(self), get<"port">(self), a[0]);
        },
        "A welkor.socket.Socket connected to this engine.");
    c.def(
        "stop", {arg("timeout", 10.0)},
        [](py::handle self, const Args& a) -> py::object { return stop_engine(self, core::seconds_of(a[0])); },
        "Ends the engine (SIGTERM, then SIGKILL after `timeout` s), removes the temporary dump that\n"
        "launch() made for it, and returns all it printed. Once stopped, stop() returns the same.");
    c.def(
        "kill", {},
        [](py::handle self, const Args&) -> py::object {
            py::object proc = get<"process">(self);
            proc.attr("kill")();
            proc.attr("wait")();
            return py::object();
        },
        "Ends the engine at once (SIGKILL), as a crash would; its last dump stays until stop().");
    core::def_with_block<"stop">(c);
    c.def("__repr__", {}, [](py::handle self, const Args&) {
        return py::object(
            py::str("<EngineProcess {} pid={}>").format(get<"address">(self), get<"pid">(get<"process">(self))));
    });

    core::def_function(
        m, "launch",
        {arg("port", 0), arg("host", "127.0.0.1"), arg("dump", true), arg("stop_pause", 0.0), arg("forms", py::none()),
         arg("args", py::tuple()), arg("startup_timeout", 10.0)},
        [](const Args& a) { return launch_engine(a); },
        "Starts the stand-in engine as a subprocess (port 0: a free one) and returns an EngineProcess.\n"
        "dump: True for a temporary file (removed when the engine is stopped), a path, or False for\n"
        "none; forms: the scripted form answers (a dict); args: further command-line arguments.\n"
        "The engine ends when this script ends, however it ends.");
}

}  // namespace welkor::engine
