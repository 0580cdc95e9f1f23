// welkor.context: Context, a script's connection to the Welkor engine and the factory of the
// scene objects it shows there.
//
// Address: the context's socket is a plain welkor.socket.Socket(), so the engine address is the
// socket's: WELKOR_ENGINE_ADDRESS ("host:port") when set, else 127.0.0.1:5557.
//
// launch(): when nothing listens at that address and the address is on this machine, the
// stand-in engine (welkor.engine) is started there as a child process, with one printed line
// saying so. Contexts of the same process that launch at that address share it; it stops when
// the last of them is closed, or at interpreter exit. A context that is only dropped leaves the
// engine running until exit, since the objects it made still send through its socket. Port 0
// asks for a free port: later contexts of the process that name port 0 on that host, launched
// or not, go to the engine launched for it (and until one is, a send names port 0's need of
// launch()). A forked child's contexts send on connections of the child's own (welkor.socket)
// and never stop the parent's engine: closing them, or the child's exit, lets go of it.
//
// objects: the scene objects made by the factories, keyed by their identity (the envelope's
// `id`, the key the engine keeps them under; names may repeat, and set_name walks the values).
// clear_scene() empties it along with the engine's scene. Commands (load, clear_scene) are not
// scene objects and are not kept.
#include "welkor/core/scene/checks.hpp"
#include "welkor/core/wire/connection.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/core/wire/net.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"
#include "welkor/core/binding/scope.hpp"

#include <cctype>
#include <string>

using namespace pybind11::literals;

namespace {

core::Globals g;

// A number for a panel size or position: int, float, numpy scalars; not bool.
void require_number(py::handle value, const char* name) {
    if (!core::is_real(g, value)) core::raise_type(std::string(name) + " must be a number", value);
}

// Whether something accepts TCP connections at host:port. Only a refusal means "nobody":
// an unknown host or a wait that runs out is an error worth reporting as such.
bool listening(const std::string& host, long port, double timeout) {
    try {
        py::gil_scoped_release nogil;
        int fd = net::connect_to(host, static_cast<int>(port), timeout, core::check_signals);
        ::close(fd);
        return true;
    } catch (const net::Error& e) {
        if (e.kind == net::Error::Refused) return false;
        core::raise_connection_error(e, net::format_address(host, port), timeout, [] {
            return get<"EngineTimeoutError">(py::module_::import("welkor.socket"));
        });
    }
}

bool is_loopback(const std::string& host) {
    std::string lower;
    for (char c : host) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost") return true;
    try {
        return core::truth(get<"is_loopback">(py::module_::import("ipaddress").attr("ip_address")(host)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;  // a host name other than localhost
    }
}

// The engines this process started, shared by the contexts that launch at their address:
// module attribute _engines, {(host, port): [EngineProcess, number of contexts using it]}. One
// started for port 0 is listed under port 0 as well, the same entry: later contexts of the
// process that name port 0 go to it.
py::object engines() { return g.get<"_engines">(); }

void stop_engine(py::handle handle) { call<"stop">(handle); }

// Takes `entry` out of the registry, under every address it is listed at.
void forget(py::handle entry) {
    py::object registry = engines();
    for (py::handle key : py::list(registry)) {
        if (py::reinterpret_borrow<py::object>(registry[key]).is(entry)) registry.attr("pop")(key, py::none());
    }
}

// Whether this process started the engine. A forked child holds its parent's handles but not the
// engines: it lets go of them and never stops one (nor removes its dump). A handle without an
// owner is taken as this process's.
bool started_here(py::handle handle) {
    py::object owner = core::get_or<"_owner">(handle, py::none());
    return owner.is_none() || owner.equal(get<"getpid">(g.get<"os">())());
}

// The entry of the engine listed at `key` while it runs, else None (a dead one is forgotten). A
// forked child cannot wait on its parent's engine, which lives as long as the parent: taken as running.
py::object running_entry(py::handle key) {
    py::object entry = engines().attr("get")(key);
    if (entry.is_none()) return entry;
    py::object handle = entry[py::int_(0)];
    if (!started_here(handle) || call<"poll">(get<"process">(handle)).is_none()) return entry;
    forget(entry);
    return py::none();
}

// Points the context's socket at the engine's port (a socket already connected reconnects there).
void use_port_of(py::handle sock, py::handle handle) {
    py::object port = get<"port">(handle);
    if (get<"port">(sock).equal(port)) return;
    set<"port">(sock, port);
    call<"close">(sock);
}

// A context lets go of its engine; the last one out stops it.
void release_engine(py::handle self) {
    py::object handle = get<"engine">(self);
    if (handle.is_none()) return;
    set<"engine">(self, py::none());
    if (!started_here(handle)) return;
    py::object key = py::make_tuple(get<"host">(handle), get<"port">(handle));
    py::object entry = engines().attr("get")(key);
    if (entry.is_none() || !py::reinterpret_borrow<py::object>(entry[py::int_(0)]).is(handle)) {
        stop_engine(handle);  // not (or no longer) shared: this context's alone
        return;
    }
    long users = py::int_(entry[py::int_(1)]).cast<long>() - 1;
    if (users > 0) {
        entry[py::int_(1)] = py::int_(users);
        return;
    }
    forget(entry);
    stop_engine(handle);
}

// Keeps obj in self.objects under its identity; returns it.
py::object remember(py::handle self, py::object obj) {
    py::object key = get<"id">(get<"proto">(obj));
    if (PyObject_SetItem(get<"objects">(self).ptr(), key.ptr(), obj.ptr()) != 0) throw py::error_already_set();
    return obj;
}

}  // namespace

WELKOR_MODULE(context, m) {
    m.doc() = "Context: the connection to the Welkor engine and the factory of scene objects.";
    g.bind(m);
    core::import_as(m, "os", "os");
    core::import_as(m, "numbers", "numbers");
    core::import_from(m, "welkor.socket", "Socket");
    core::import_from(m, "welkor.render.panel", "Panel");
    core::import_from(m, "welkor.render.text", "Text");
    core::import_from(m, "welkor.render.image", "Image");
    core::import_from(m, "welkor.render.model", "Model");
    m.attr("_engines") = py::dict();

    core::def_function(
        m, "_stop_engines", {},
        [](const Args&) -> py::object {
            // At exit: every engine this process started, whoever still uses it.
            py::dict registry = engines();
            py::list entries;
            for (py::handle entry : registry.attr("values")())
                if (!entries.contains(entry)) entries.append(entry);  // one engine may be listed twice
            registry.attr("clear")();
            for (py::handle entry : entries) {
                try {
                    if (started_here(entry[py::int_(0)])) stop_engine(entry[py::int_(0)]);
                } catch (py::error_already_set& e) {
                    e.discard_as_unraisable("welkor.context._stop_engines");
                }
            }
            return py::object();
        },
        "Stops every stand-in engine that this process started (run at interpreter exit).");

    core::Class c(m, "Context", py::tuple(),
                  "The connection to the Welkor engine, and the factory of the scene objects shown there.\n\n"
                  "Context() talks to the engine at WELKOR_ENGINE_ADDRESS (\"host:port\"), else\n"
                  "127.0.0.1:5557; launch() starts the stand-in engine there when nothing listens.\n"
                  "`objects` holds the scene objects the factories made, by their identity (proto.id).");

    c.def("__init__", {}, [](py::handle self, const Args&) -> py::object {
        py::object sock = core::invoke(g.get<"Socket">());  // reads the address setting
        set<"socket">(self, sock);
        // Port 0 names no engine: the one this process launched for the host, if it runs.
        py::object host = py::getattr(sock, "host", py::none()), port = py::getattr(sock, "port", py::none());
        if (!port.is_none() && port.equal(py::int_(0))) {
            py::object entry = running_entry(py::make_tuple(host, port));
            if (!entry.is_none()) use_port_of(sock, entry[py::int_(0)]);
        }
        set<"objects">(self, py::dict());
        set<"engine">(self, py::none());
        return py::object();
    });

    c.def(
        "launch", {},
        [](py::handle self, const Args&) -> py::object {
            if (!get<"engine">(self).is_none()) return core::self_of(self);
            py::object sock = get<"socket">(self);
            py::object host_obj = get<"host">(sock), port_obj = get<"port">(sock);
            std::string host = py::str(host_obj);
            long port = py::int_(port_obj).cast<long>();
            py::object registry = engines();
            py::object key = py::make_tuple(host_obj, port_obj);

            // An engine this process started at that address (or for port 0 on that host): share
            // it while it runs; a dead one is replaced.
            py::object entry = running_entry(key);
            if (!entry.is_none()) {
                py::object handle = entry[py::int_(0)];
                entry[py::int_(1)] = py::int_(py::int_(entry[py::int_(1)]).cast<long>() + 1);
                set<"engine">(self, handle);
                use_port_of(sock, handle);
                return core::self_of(self);
            }
            // Port 0 names no engine: it asks for one on a free port.
            if (port != 0 && listening(host, port, core::seconds_of(get<"timeout">(sock)))) return core::self_of(self);

            std::string address = net::format_address(host, port);
            if (!is_loopback(host)) {
                std::string msg = "no Welkor engine listens at " + address +
                                  ", and the stand-in engine can only be started on this machine "
                                  "(set WELKOR_ENGINE_ADDRESS to a loopback address, or start the engine there)";
                core::raise(PyExc_ConnectionRefusedError, msg.c_str());
            }
            // Registered before the start: every engine of ours stops at exit.
            static bool exit_hook = false;
            if (!exit_hook) {
                py::module_::import("atexit").attr("register")(g.get<"_stop_engines">());
                exit_hook = true;
            }
            py::object launch = py::module_::import("welkor.engine").attr("launch");
            // A temporary dump, so that engine.scene() shows what the context sent.
            py::object handle = launch("port"_a = port_obj, "host"_a = host_obj, "args"_a = py::make_tuple("--quiet"));
            py::object actual_port = get<"port">(handle);
            py::list shared;
            shared.append(handle);
            shared.append(py::int_(1));
            registry[py::make_tuple(host_obj, actual_port)] = shared;
            registry[key] = shared;  // for port 0: where later contexts look for it
            set<"engine">(self, handle);
            use_port_of(sock, handle);  // reconnect to where the engine is
            core::print(g, py::str("welkor: started the stand-in engine at {} (pid {}); it runs until the context "
                                   "is closed or the script ends")
                               .format(net::format_address(host, py::int_(actual_port).cast<long>()),
                                       get<"pid">(get<"process">(handle))));
            return core::self_of(self);
        },
        "Makes sure an engine listens at the context's address and returns the context.\n\n"
        "When nothing listens there and the address is on this machine, starts the stand-in\n"
        "engine there (one printed line says so); it stops when the last context using it is\n"
        "closed, or at interpreter exit. Port 0 starts it on a free port, which later contexts of\n"
        "the process naming port 0 on that host use. A remote address with nothing listening\n"
        "raises ConnectionRefusedError.");

    c.def(
        "panel",
        {arg("name"), arg("width", 1.0), arg("height", 1.0), arg("screen_x", 0.0), arg("screen_y", 0.0),
         arg("navigation", py::none()), arg("has_border", true)},
        [](py::handle self, const Args& a) -> py::object {
            if (!PyUnicode_Check(a[0].ptr())) core::raise_type("name must be a string", a[0]);
            require_number(a[1], "width");
            require_number(a[2], "height");
            require_number(a[3], "screen_x");
            require_number(a[4], "screen_y");
            if (!a[5].is_none() && !PyUnicode_Check(a[5].ptr()))
                core::raise_type("navigation must be a string or None", a[5]);
            // Depth priority 0: siblings stack in the order they were made.
            py::object panel =
                g.get<"Panel">()(get<"socket">(self), a[0], a[1], a[2], a[3], a[4], a[5], 0, "has_border"_a = a[6]);
            return remember(self, panel);
        },
        "A new, unsent Panel on the context's socket.\n\n"
        "Sizes and screen position are fractions of the parent panel (the screen position places the\n"
        "bottom-left corner). navigation is \"static\", \"2d\" or \"3d\" (None: the engine's\n"
        "default); has_border gives a 1-pixel border. Depth priority is 0.");

    c.def(
        "text", {arg("s", "")},
        [](py::handle self, const Args& a) -> py::object {
            return remember(self, g.get<"Text">()(get<"socket">(self), a[0]));
        },
        "A new, unsent Text on the context's socket, showing `s` (a str, a real number or None).");

    c.def(
        "image", {arg("array", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            return remember(self, g.get<"Image">()(get<"socket">(self), a[0]));
        },
        "A new, unsent Image on the context's socket, showing `array` (height x width, or height x\n"
        "width x channels, any numeric dtype) once sent.");

    c.def(
        "model", {},
        [](py::handle self, const Args&) -> py::object {
            return remember(self, g.get<"Model">()(get<"socket">(self)));
        },
        "A new, unsent welkor.render.model.Model on the context's socket.");

    c.def(
        "load", {arg("path"), arg("panel"), arg("parse_api_tags", false), arg("resolve_absolute_path", false)},
        [](py::handle self, const Args& a) -> py::object {
            py::object path;
            try {
                path = core::invoke(get<"fspath">(g.get<"os">()), a[0]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                core::raise_type("path must be a string or a path-like object", a[0]);
            }
            if (!PyUnicode_Check(path.ptr())) core::raise_type("path must be a string or a path-like object", a[0]);
            if (!core::truth(path)) core::raise(PyExc_ValueError, "path must not be empty");
            core::refuse_null(path, "path");
            if (!a[1].is_none() && !PyObject_IsInstance(a[1].ptr(), g.get<"Panel">().ptr()))
                core::raise_type("panel must be a Panel or None", a[1]);
            if (core::truth(a[2]))
                core::raise(PyExc_NotImplementedError,
                            "parse_api_tags=True is not supported: the engine does not report the tagged "
                            "objects of a loaded file");
            py::object load_class = py::module_::import("welkor.load").attr("Load");
            py::object cmd =
                load_class(get<"socket">(self), path, "panel_location"_a = a[1], "send_absolute_path"_a = a[3]);
            call<"update">(cmd);
            return cmd;
        },
        "Asks the engine to load the scene file at `path` (a \".wkr\" form file) into `panel`, and\n"
        "returns the sent Load command.\n\n"
        "The path goes as given, relative to the engine, unless resolve_absolute_path is true: then\n"
        "it is made absolute against the current directory first.");

    c.def(
        "clear_scene", {},
        [](py::handle self, const Args&) -> py::object {
            py::object sceneclear = py::module_::import("welkor.render.sceneclear").attr("SceneClear");
            py::object cmd = sceneclear(get<"socket">(self));  // sends from its constructor
            call<"clear">(get<"objects">(self));
            return cmd;
        },
        "Empties the engine's scene (and `objects`); returns the sent SceneClear command.");

    c.def(
        "close", {},
        [](py::handle self, const Args&) -> py::object {
            call<"close">(get<"socket">(self));
            release_engine(self);
            return py::object();
        },
        "Closes the connection and lets go of the stand-in engine that launch() started (the last\n"
        "context using it stops it). Objects made by the context reconnect if they send again.");

    core::def_with_block<"close">(c);

    c.def("__repr__", {}, [](py::handle self, const Args&) {
        py::object sock = get<"socket">(self);
        py::object host = py::getattr(sock, "host", py::none()), port = py::getattr(sock, "port", py::none());
        std::string where = host.is_none() || port.is_none()
                                ? py::repr(sock).cast<std::string>()
                                : net::format_address(py::str(host), py::int_(port).cast<long>());
        std::string text = "<Context " + where + ", " + std::to_string(py::len(get<"objects">(self))) + " objects";
        py::object engine = get<"engine">(self);
        if (!engine.is_none())
            text += ", stand-in engine pid " + py::str(get<"pid">(get<"process">(engine))).cast<std::string>();
        return py::object(py::str(text + ">"));
    });
}
