// welkor.engine: the command line (main); launch() and EngineProcess are in process.hpp.
#pragma once

#include "welkor/core/wire/alloc.hpp"
#include "welkor/core/wire/connection.hpp"
#include "welkor/engine/connections.hpp"
#include "welkor/engine/process.hpp"

namespace welkor::engine {

// Null unless main() is inside run(), so a dump request that comes outside that span does nothing.
// main() saves the earlier value and puts it back before its own engine is destroyed, so the
// pointer does not outlive what it points to.
inline Engine* running = nullptr;  // the engine main() runs, for the SIGUSR1 handler

// Lets Python's argparse do the parsing, then checks ranges and copies the values into Options.
// p.error() prints the usage and raises SystemExit, which arrives here as a C++ exception: no line
// after such a call runs with the bad value.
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
    p.attr("add_argument")("--frame-timeout", "type"_a = builtins.attr("float"), "default"_a = 30.0,
                           "metavar"_a = "SECONDS",
                           "help"_a =
                               "close a connection whose unfinished frame gets no bytes for this long "
                               "(default 30; inf: no limit)");
    p.attr("add_argument")("--parent", "type"_a = builtins.attr("int"), "default"_a = 0, "metavar"_a = "PID",
                           "help"_a =
                               "end when process PID, the engine's parent, ends (standard input, when a "
                               "pipe, is watched for its end too)");
    p.attr("add_argument")("--temporary-dump", "action"_a = "store_true",
                           "help"_a = "remove the dump file, and its folder once empty, when the engine ends");
    py::object ns = p.attr("parse_args")(argv);

    // A name holding a NUL would be cut there by the system: refused, as Python refuses it.
    for (const char* name : {"host", "dump", "forms"}) {
        py::object v = ns.attr(name);
        // The check must come before the values become C strings: a dump named "a\0b" would
        // otherwise reach std::remove() in main() as "a", another file.
        if (!v.is_none() && py::str(v).cast<std::string>().find('\0') != std::string::npos)
            p.attr("error")("--" + std::string(name) + ": embedded null byte");
    }

    Options o;
    o.host = py::str(ns.attr("host"));
    o.port = py::int_(ns.attr("port"));
    o.stop_pause = py::float_(ns.attr("stop_pause"));
    // Without --dump the path stays empty, which main() takes as nothing to remove.
    if (!ns.attr("dump").is_none()) o.dump = py::str(ns.attr("dump"));
    o.verbose = core::truth(ns.attr("verbose"));
    o.quiet = core::truth(ns.attr("quiet"));
    o.log_fd = py::int_(ns.attr("log_fd"));
    o.parent = py::int_(ns.attr("parent")).cast<long>();
    o.temporary_dump = core::truth(ns.attr("temporary_dump"));
    o.frame_timeout = py::float_(ns.attr("frame_timeout"));
    // Written as a negated comparison so that NaN, which float() accepts, is refused along with
    // zero and negatives; inf passes and means no limit.
    if (!(o.frame_timeout > 0)) p.attr("error")("--frame-timeout must be a positive number of seconds");
    if (o.parent < 0) p.attr("error")("--parent must be a process id");
    // Kept as a signed long until the range check is done: narrowed to 32 bits first, -1 would
    // turn into 4294967295 and look like a huge limit. Zero is allowed and admits only empty
    // frames.
    long mf = py::int_(ns.attr("max_frame"));
    if (o.port < 0 || o.port > 65535) p.attr("error")("--port must be between 0 and 65535");
    if (mf < 0 || mf > static_cast<long>(net::kMaxFrame))
        p.attr("error")("--max-frame must be between 0 and " + std::to_string(net::kMaxFrame));
    o.max_frame = static_cast<std::uint32_t>(mf);
    py::object json = py::module_::import("json");
    py::object table = py::none();
    if (!ns.attr("forms").is_none())
        table = json.attr("loads")(py::module_::import("pathlib").attr("Path")(ns.attr("forms")).attr("read_text")());
    // With both options given the text wins, though the file is still read and parsed first, so an
    // error in it still stops the start. A JSON null counts as no table.
    if (!ns.attr("forms_json").is_none()) table = json.attr("loads")(ns.attr("forms_json"));
    if (!table.is_none()) {
        if (!py::isinstance<py::dict>(table)) p.attr("error")("the forms table must be a JSON object");
        // Each answer is checked now, so a bad table stops the engine at start, not mid-run.
        py::object form_cls = py::module_::import("welkor.proto.form_wire").attr("Form");
        // ParseDict fills a fresh form that is thrown away; only its errors matter here. The table
        // is kept as the plain dict it was.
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
            // Python runs this handler from PyErr_CheckSignals() in the engine's loop, with the
            // GIL held, and not inside the raw signal. It may therefore use the scene; the signal
            // also interrupts poll(), so the request is seen without waiting out the timeout.
            if (running) running->scene().request_dump();
            return py::object();
        },
        "The SIGUSR1 handler: the running engine writes its dump at once.");

    core::def_function(
        m, "main", {arg("argv", py::none())},
        [](const Args& a) -> py::object {
            py::object argv = py::reinterpret_borrow<py::object>(a[0]);
            // The slice drops the program name, which argparse does not expect in the list.
            if (argv.is_none()) argv = py::module_::import("sys").attr("argv")[py::slice(1, {}, {})];
            Options o = parse_options(argv);
            // SIGTERM ends the engine as Ctrl-C does: it stops cleanly and dumps the scene.
            py::object signal = py::module_::import("signal");
            try {
                // default_int_handler raises KeyboardInterrupt, which run() picks up after poll()
                // and answers by leaving its loop for shutdown().
                signal.attr("signal")(signal.attr("SIGTERM"), signal.attr("default_int_handler"));
            } catch (py::error_already_set&) {  // not the main thread: leave it
            }
            core::keep_large_buffers();  // large frames reuse warm memory
            // Copied now because the options are moved into the engine below. It stays empty for a
            // dump that is to be kept, which turns the removal off.
            std::string temporary = o.temporary_dump ? o.dump : std::string();
            // A temporary dump goes once the engine is gone, however run() ends.
            struct RemoveDump {
                std::string path;
                // Declared before the engine, so destroyed after it, also when the engine's
                // constructor or run() throws.
                ~RemoveDump() {
                    if (path.empty()) return;
                    std::remove(path.c_str());  // the writer's own staging files went with the engine
                    auto slash = path.find_last_of('/');
                    // "/tmp/x/d.json" gives "/tmp/x"; a bare "d.json" or "/d.json" names no folder
                    // to remove. rmdir() refuses a folder that still holds anything, and that
                    // failure is ignored.
                    if (slash != std::string::npos && slash > 0) ::rmdir(path.substr(0, slash).c_str());
                }
            } remove_dump{temporary};
            Engine engine(std::move(o));
            // SIGUSR1 asks for a dump at once (EngineProcess.scene() sends it).
            Engine* previous = running;
            // Set before the handler is installed, so the first SIGUSR1 already finds the engine.
            running = &engine;
            try {
                signal.attr("signal")(signal.attr("SIGUSR1"), g.get<"_request_dump">());
            } catch (py::error_already_set&) {
            }
            try {
                int rc = engine.run();
                // The SIGUSR1 handler stays installed after main() returns, so the pointer has to
                // be reset on this path and on the throwing one alike.
                running = previous;
                return py::int_(rc);
            } catch (...) {
                running = previous;
                throw;
            }
        },
        "Runs the stand-in engine with command-line arguments (sys.argv[1:] by default) until\n"
        "SIGTERM or Ctrl-C; see --help.");

    define_process(m);
}

}  // namespace welkor::engine
