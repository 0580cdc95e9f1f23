// welkor.engine: the command line (main), launch() and the EngineProcess handle it returns.
#pragma once

#include "welkor/core/alloc.hpp"
#include "welkor/core/connection.hpp"
#include "welkor/engine/connections.hpp"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace welkor::engine {

inline Engine* running = nullptr;  // the engine main() runs, for the SIGUSR1 handler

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
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, head, sizeof head - 1);
    ::close(fd);
    if (n <= 0) return -1;
    head[n] = 0;
    const char* key = std::strstr(head, "\"taken_at\": ");
    return key ? std::strtod(key + 12, nullptr) : -1;
}

// The scene of a launched engine: a running engine is asked for a fresh dump (SIGUSR1), and the
// call waits for one taken after the call began (dumps are written beside the frame loop, so one
// under way may predate what the caller sent), or until the engine has ended.
inline py::object current_scene(py::handle self, py::handle path, double timeout) {
    py::object proc = get<"process">(self);
    py::object os = py::module_::import("os"), time = py::module_::import("time");
    py::object asked = time.attr("monotonic")();
    if (!call<"poll">(proc).is_none()) {
        py::object last = read_dump(path);
        if (last.is_none()) core::raise(PyExc_RuntimeError, "the engine left no dump");
        return last;
    }
    os.attr("kill")(get<"pid">(proc), get<"SIGUSR1">(py::module_::import("signal")));
    std::string file = py::bytes(os.attr("fsencode")(path)).cast<std::string>();
    double since = asked.cast<double>();
    net::Deadline deadline(timeout);
    for (;;) {
        if (taken_at(file) >= since) {
            py::object now = read_dump(path);
            if (!now.is_none() && now.attr("get")("taken_at", -1.0) >= asked) return now;
        }
        if (!call<"poll">(proc).is_none() || deadline.passed()) {
            py::object now = read_dump(path);  // the last one, at exit or when time is up
            if (now.is_none()) core::raise(PyExc_RuntimeError, "the engine left no dump");
            return now;
        }
        time.attr("sleep")(0.002);
    }
}

inline Options parse_options(py::handle argv) {
    py::object argparse = py::module_::import("argparse");
    py::object builtins = py::module_::import("builtins");
    py::object p = argparse.attr("ArgumentParser")(
        "prog"_a = "welkor.engine",
        "description"_a = "A stand-in for the Welkor engine: keeps the scene that scripts send.");
    p.attr("add_argument")("--host", "default"_a = "127.0.0.1", "help"_a = "address to listen on");
    p.attr("add_argument")("--port", "type"_a = builtins.attr("int"), "default"_a = net::kDefaultPort,
                           "help"_a = "port to listen on; 0 picks a free one (printed on start)");
    p.attr("add_argument")("--stop-pause", "type"_a = builtins.attr("float"), "default"_a = 0.0,
                           "help"_a = "seconds to wait before answering an envelope with opcode STOP");
    p.attr("add_argument")("--forms", "metavar"_a = "FILE", "help"_a = "JSON file: form type -> scripted answer");
    p.attr("add_argument")("--forms-json", "metavar"_a = "JSON", "help"_a = "the same table given as text");
    p.attr("add_argument")(
        "--dump", "metavar"_a = "FILE",
        "help"_a = "keep a JSON picture of the scene in FILE (rewritten a few times a second, on SIGUSR1 and at exit)");
    p.attr("add_argument")("--max-frame", "type"_a = builtins.attr("int"), "default"_a = net::kMaxFrame,
                           "help"_a = "largest frame accepted, in bytes");
    p.attr("add_argument")("--verbose", "action"_a = "store_true", "help"_a = "print one line per frame");
    p.attr("add_argument")("--quiet", "action"_a = "store_true", "help"_a = "do not print the scene at exit");
    p.attr("add_argument")("--log-fd", "type"_a = builtins.attr("int"), "default"_a = -1,
                           "help"_a = "once listening, send error output to this file descriptor");
    py::object ns = p.attr("parse_args")(argv);

    Options o;
    o.host = py::str(ns.attr("host"));
    o.port = py::int_(ns.attr("port"));
    o.stop_pause = py::float_(ns.attr("stop_pause"));
    if (!ns.attr("dump").is_none()) o.dump = py::str(ns.attr("dump"));
    o.verbose = core::truth(ns.attr("verbose"));
    o.quiet = core::truth(ns.attr("quiet"));
    o.log_fd = py::int_(ns.attr("log_fd"));
    long mf = py::int_(ns.attr("max_frame"));
    if (o.port < 0 || o.port > 65535) p.attr("error")("--port must be between 0 and 65535");
    if (mf < 0 || mf > static_cast<long>(net::kMaxFrame))
        p.attr("error")("--max-frame must be between 0 and " + std::to_string(net::kMaxFrame));
    o.max_frame = static_cast<std::uint32_t>(mf);
    py::object json = py::module_::import("json");
    py::object table = py::none();
    if (!ns.attr("forms").is_none())
        table = json.attr("loads")(py::module_::import("pathlib").attr("Path")(ns.attr("forms")).attr("read_text")());
    if (!ns.attr("forms_json").is_none()) table = json.attr("loads")(ns.attr("forms_json"));
    if (!table.is_none()) {
        if (!py::isinstance<py::dict>(table)) p.attr("error")("the forms table must be a JSON object");
        // Each answer is checked now, so a bad table stops the engine at start, not mid-run.
        py::object form_cls = py::module_::import("welkor.proto.form_wire").attr("Form");
        py::object json_format = py::module_::import("google.protobuf.json_format");
        for (auto kv : py::dict(table)) {
            try {
                json_format.attr("ParseDict")(kv.second, form_cls());
            } catch (py::error_already_set& e) {
                p.attr("error")("bad form answer for " + py::repr(kv.first).cast<std::string>() + ": " + e.what());
            }
        }
        o.forms = table;
    }
    return o;
}

inline void define_module(py::module_ m) {
    m.doc() = "A stand-in for the Welkor engine (for the demo and the tests), and launch() to start it.";
    g.bind(m);

    core::def_function(
        m, "_request_dump", {arg("signum", py::none()), arg("frame", py::none())},
        [](const Args&) -> py::object {
            if (running) running->scene().request_dump();
            return py::object();
        },
        "The SIGUSR1 handler: the running engine writes its dump at once.");

    core::def_function(
        m, "main", {arg("argv", py::none())},
        [](const Args& a) -> py::object {
            py::object argv = py::reinterpret_borrow<py::object>(a[0]);
            if (argv.is_none()) argv = py::module_::import("sys").attr("argv")[py::slice(1, {}, {})];
            Options o = parse_options(argv);
            // SIGTERM ends the engine as Ctrl-C does: it stops cleanly and dumps the scene.
            py::object signal = py::module_::import("signal");
            try {
                signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("default_int_handler"));
            } catch (py::error_already_set&) {  // not the main thread: leave it
            }
            core::keep_large_buffers();  // large frames reuse warm memory
            Engine engine(std::move(o));
            // SIGUSR1 asks for a dump at once (EngineProcess.scene() sends it).
            Engine* previous = running;
            running = &engine;
            try {
                signal.attr("signal")(signal.attr("SIGUSR1"), g.get<"_request_dump">());
            } catch (py::error_already_set&) {
            }
            try {
                int rc = engine.run();
                running = previous;
                return py::int_(rc);
            } catch (...) {
                running = previous;
                throw;
            }
        },
        "Runs the stand-in engine with command-line arguments (sys.argv[1:] by default) until\n"
        "SIGTERM or Ctrl-C; see --help.");

    // EngineProcess: the handle that launch() returns.
    core::Class c(m, "EngineProcess", py::tuple(),
                  "A stand-in engine running as a subprocess: host, port, address, process, dump_path.\n"
                  "scene() reads its dump; stop() ends it and returns what it printed.");
    c.def(
        "scene", {arg("timeout", 10.0)},
        [](py::handle self, const Args& a) -> py::object {
            py::object path = get<"dump_path">(self);
            if (path.is_none()) core::raise(PyExc_RuntimeError, "this engine was started without a dump");
            return current_scene(self, path, core::seconds_of(a[0]));
        },
        "The scene the engine holds: a dict with 'objects' and 'removed'. A running engine is asked\n"
        "to dump it at once (SIGUSR1); the call waits up to `timeout` s for that dump.");
    c.def(
        "socket", {arg("timeout", 10.0)},
        [](py::handle self, const Args& a) -> py::object {
            return py::module_::import("welkor.socket").attr("Socket")(get<"host">(self), get<"port">(self), a[0]);
        },
        "A welkor.socket.Socket connected to this engine.");
    c.def(
        "stop", {arg("timeout", 10.0)},
        [](py::handle self, const Args& a) -> py::object {
            py::object proc = get<"process">(self);
            if (proc.attr("poll")().is_none()) proc.attr("terminate")();
            py::object out;
            try {
                out = proc.attr("communicate")("timeout"_a = a[0])[py::int_(0)];
            } catch (py::error_already_set& e) {
                if (!e.matches(py::module_::import("subprocess").attr("TimeoutExpired"))) throw;
                proc.attr("kill")();
                out = proc.attr("communicate")()[py::int_(0)];
            }
            std::string text =
                get<"output">(self).cast<std::string>() + (out.is_none() ? "" : py::str(out).cast<std::string>());
            set<"output">(self, py::str(text));
            return get<"output">(self);
        },
        "Ends the engine (SIGTERM, then SIGKILL after `timeout` s) and returns all it printed.");
    c.def(
        "kill", {},
        [](py::handle self, const Args&) -> py::object {
            py::object proc = get<"process">(self);
            proc.attr("kill")();
            proc.attr("wait")();
            return py::object();
        },
        "Ends the engine at once (SIGKILL), as a crash would.");
    c.def("__enter__", {}, [](py::handle self, const Args&) { return core::self_of(self); });
    c.def("__exit__", {arg("exc_type"), arg("exc"), arg("tb")}, [](py::handle self, const Args&) -> py::object {
        call<"stop">(self);
        return py::object();
    });
    c.def("__repr__", {}, [](py::handle self, const Args&) {
        return py::object(
            py::str("<EngineProcess {} pid={}>").format(get<"address">(self), get<"pid">(get<"process">(self))));
    });

    core::def_function(
        m, "launch",
        {arg("port", 0), arg("host", "127.0.0.1"), arg("dump", true), arg("stop_pause", 0.0), arg("forms", py::none()),
         arg("args", py::tuple()), arg("startup_timeout", 10.0)},
        [](const Args& a) -> py::object {
            py::object sys = py::module_::import("sys");
            py::object os = py::module_::import("os");
            py::object subprocess = py::module_::import("subprocess");
            py::object json = py::module_::import("json");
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
            py::object dump = py::none();
            if (core::truth(a[2])) {
                if (PyUnicode_Check(a[2].ptr()) || py::hasattr(a[2], "__fspath__"))
                    dump = os.attr("fspath")(a[2]);
                else
                    dump = os.attr("path").attr("join")(
                        py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "welkor-engine-"), "scene.json");
                cmd.append("--dump");
                cmd.append(dump);
            }
            if (!a[4].is_none()) {
                cmd.append("--forms-json");
                cmd.append(json.attr("dumps")(a[4]));
            }
            for (py::handle x : a[5]) cmd.append(py::str(x));
            // The child imports this very welkor, wherever it was found.
            py::dict env = py::dict(os.attr("environ"));
            py::object here = os.attr("path").attr("dirname")(os.attr("path").attr("dirname")(g.get<"__file__">()));
            py::object old = env.attr("get")("PYTHONPATH", "");
            env["PYTHONPATH"] = core::truth(old) ? py::object(here + py::str(os.attr("pathsep")) + old) : here;
            // Until it listens, the engine's error output comes here, for the error when it fails
            // to start; then it switches to a copy of this process's own (--log-fd).
            py::object log_fd = py::none();
            try {
                log_fd = os.attr("dup")(2);
                cmd.append("--log-fd");
                cmd.append(py::str(log_fd));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;  // no standard error to hand over
            }
            py::object proc;
            try {
                proc = subprocess.attr("Popen")(cmd, "stdout"_a = subprocess.attr("PIPE"),
                                                "stderr"_a = subprocess.attr("PIPE"), "text"_a = true, "env"_a = env,
                                                "pass_fds"_a = log_fd.is_none() ? py::tuple() : py::make_tuple(log_fd));
            } catch (...) {
                if (!log_fd.is_none()) os.attr("close")(log_fd);
                throw;
            }
            if (!log_fd.is_none()) os.attr("close")(log_fd);
            // A script that ends without stop() (an exception, say) must not leave the engine behind.
            py::module_::import("atexit").attr("register")(proc.attr("kill"));
            // The first line names the port.
            py::object select = py::module_::import("select");
            py::object ready =
                select.attr("select")(py::make_tuple(proc.attr("stdout")), py::tuple(), py::tuple(), a[6]);
            std::string line;
            if (py::len(ready[py::int_(0)])) line = py::str(proc.attr("stdout").attr("readline")());
            auto at = line.find(kBanner);
            if (at == std::string::npos) {
                proc.attr("kill")();
                py::object outs = proc.attr("communicate")();
                std::string text = line + py::str(outs[py::int_(0)]).cast<std::string>();
                py::object errors = outs[py::int_(1)];
                if (!errors.is_none()) text += py::str(errors).cast<std::string>();
                core::raise(PyExc_RuntimeError, "the stand-in engine did not start: " + text);
            }
            get<"close">(get<"stderr">(proc))();  // the engine writes its errors elsewhere now
            std::string address = line.substr(at + std::string(kBanner).size());
            while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
            long port = std::stol(address.substr(address.rfind(':') + 1));
            py::object handle = core::invoke(g.get<"EngineProcess">().attr("__new__"), g.get<"EngineProcess">());
            set<"process">(handle, proc);
            set<"host">(handle, a[1]);
            set<"port">(handle, py::int_(port));
            set<"address">(handle, py::str(address));
            set<"dump_path">(handle, dump);
            set<"output">(handle, py::str(line));
            return handle;
        },
        "Starts the stand-in engine as a subprocess (port 0: a free one) and returns an EngineProcess.\n"
        "dump: True for a temporary file, a path, or False for none; forms: the scripted form\n"
        "answers (a dict); args: further command-line arguments.");
}

}  // namespace welkor::engine
