// welkor.socket: the connection from a script to the Welkor engine.
//
// Socket.add_to_q(envelope, debug) takes the envelope's content during the call (socket/frame.hpp:
// its size is checked against the frame limit before anything large is serialized), sends it as one
// frame (see welkor/core/wire/net.hpp: 4-byte little-endian length, then the bytes) over one TCP
// connection kept open between calls, and returns the engine's reply envelope, or None for an
// empty reply. The GIL is released while it connects, sends and waits. The connection belongs to
// the process that opened it: a forked child opens its own (socket/connection.hpp).
//
// Address: Socket(host, port); what is not given comes from the environment variable
// WELKOR_ENGINE_ADDRESS ("host:port"), else 127.0.0.1:5557.
// Waits: a debug send waits for the engine's answer without a limit (the engine holds the
// script there); connecting, sending and every other wait give up after `timeout` seconds
// (EngineTimeoutError, both a ConnectionError and a TimeoutError).
#include "welkor/core/wire/alloc.hpp"
#include "welkor/core/wire/connection.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/wire/net.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"
#include "welkor/socket/connection.hpp"
#include "welkor/socket/frame.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace socket_frame = welkor::socket;

namespace {

core::Globals g;

using welkor::socket::Connection;

Connection& connection_in(py::handle cap) {
    void* p = PyCapsule_GetPointer(cap.ptr(), "welkor.socket.Connection");
    if (!p) throw py::error_already_set();
    return *static_cast<Connection*>(p);
}

Connection& connection_of(py::handle self) { return connection_in(get<"_connection">(self)); }

py::object new_connection() {
    auto* c = new Connection();
    PyObject* cap = PyCapsule_New(c, "welkor.socket.Connection", [](PyObject* o) {
        delete static_cast<Connection*>(PyCapsule_GetPointer(o, "welkor.socket.Connection"));
    });
    if (!cap) {
        delete c;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(cap);
}

bool is_message(py::handle envelope) {
    static PyObject* message =
        py::module_::import("google.protobuf.message").attr("Message").cast<py::object>().release().ptr();
    static PyObject* last = nullptr;  // the class of the last message seen, held so that its address stays its own
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(envelope.ptr()));
    if (type == last) return true;
    int r = PyObject_IsInstance(envelope.ptr(), message);
    if (r < 0) throw py::error_already_set();
    if (r == 1 && PyType_IsSubtype(Py_TYPE(envelope.ptr()), reinterpret_cast<PyTypeObject*>(message))) {
        Py_INCREF(type);  // not one that only says it is
        Py_XDECREF(std::exchange(last, type));
    }
    return r == 1;
}

// (host, port) from WELKOR_ENGINE_ADDRESS, else the default.
std::pair<std::string, long> address_from_environment() {
    py::object environ = get<"environ">(g.get<"os">());
    py::object text = environ.attr("get")(net::kAddressVariable);
    if (text.is_none()) return {net::kDefaultHost, net::kDefaultPort};
    std::string s = py::str(text);
    auto colon = s.rfind(':');
    std::string host = colon == std::string::npos ? "" : s.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    long p = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
    if (host.empty() || p < 0 || p > 65535 || (end && *end)) {
        std::string msg = std::string(net::kAddressVariable) + " must be \"host:port\", not \"" + s + "\"";
        core::raise(PyExc_ValueError, msg.c_str());
    }
    return {host, p};
}

long checked_port(py::handle port) {
    if (!PyLong_Check(port.ptr()) || PyBool_Check(port.ptr())) core::raise(PyExc_TypeError, "port must be an integer");
    long p = PyLong_AsLong(port.ptr());
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (p < 0 || p > 65535) core::raise(PyExc_ValueError, "port must be between 0 and 65535");
    return p;
}

// One request and its reply, without the GIL. An error leaves the connection closed, so the
// next call starts on a fresh one instead of reading a stale reply.
std::string exchange(Connection& c, const std::string& host, long port, double timeout, bool debug,
                     std::vector<iovec>& frame) {
    std::lock_guard<std::mutex> lock(c.mu);
    try {
        // A reply that nobody asked for (a peer that answered twice) would pass for the answer
        // to this request: the connection is out of step and is dropped.
        if (c.fd >= 0 && (!c.extra.empty() || net::has_unread(c.fd)))
            throw net::Error(net::Error::Protocol, "the engine sent a reply frame that no request asked for");
        if (c.fd < 0) {
            c.fd = net::connect_to(host, static_cast<int>(port), timeout, core::check_signals);
            c.blocking = net::block_in_slices(c.fd);
        }
        // The length and the body go out together, large values from their own buffers.
        net::send_all(c.fd, frame.data(), static_cast<int>(frame.size()), timeout, core::check_signals, c.blocking);
        return net::recv_frame(c.fd, net::Deadline(debug ? -1 : timeout), timeout, core::check_signals, c.extra,
                               c.spin);
    } catch (...) {
        c.drop();
        throw;
    }
}

}  // namespace

WELKOR_MODULE(socket, m) {
    m.doc() = "The connection to the Welkor engine: envelopes out, reply envelopes back.";
    g.bind(m);
    core::import_as(m, "os", "os");
    core::import_as(m, "welkor.proto.wobj_wire", "wobj_wire");
    m.attr("DEFAULT_HOST") = net::kDefaultHost;
    m.attr("DEFAULT_PORT") = net::kDefaultPort;
    m.attr("ADDRESS_VARIABLE") = net::kAddressVariable;
    m.attr("MAX_FRAME") = net::kMaxFrame;

    py::tuple bases = py::make_tuple(py::handle(PyExc_ConnectionError), py::handle(PyExc_TimeoutError));
    PyObject* timeout_error = PyErr_NewExceptionWithDoc("welkor.socket.EngineTimeoutError",
                                                        "The engine did not answer in time.", bases.ptr(), nullptr);
    if (!timeout_error) throw py::error_already_set();
    m.attr("EngineTimeoutError") = py::handle(timeout_error);
    m.attr("__all__") = py::make_tuple("Socket", "EngineTimeoutError", "engine_address", "DEFAULT_HOST", "DEFAULT_PORT",
                                       "ADDRESS_VARIABLE", "MAX_FRAME");

    core::def_function(
        m, "engine_address", {},
        [](const Args&) {
            auto [host, port] = address_from_environment();
            return py::object(py::make_tuple(host, port));
        },
        "The engine's (host, port): WELKOR_ENGINE_ADDRESS (\"host:port\") if set, else 127.0.0.1:5557.");

    core::Class c(m, "Socket", py::tuple(),
                  "The connection to the Welkor engine over TCP.\n\n"
                  "Socket(host=None, port=None, timeout=10.0): a missing host or port comes from\n"
                  "engine_address(). The connection opens on the first add_to_q; a forked child opens its\n"
                  "own on its first.");

    c.def("__init__", {arg("host", py::none()), arg("port", py::none()), arg("timeout", 10.0)},
          [](py::handle self, const Args& a) -> py::object {
              py::object host = py::reinterpret_borrow<py::object>(a[0]);
              py::object port = py::reinterpret_borrow<py::object>(a[1]);
              if (host.is_none() || port.is_none()) {
                  auto [h, p] = address_from_environment();
                  if (host.is_none()) host = py::str(h);
                  if (port.is_none()) port = py::int_(p);
              }
              if (!PyUnicode_Check(host.ptr())) core::raise(PyExc_TypeError, "host must be a string");
              checked_port(port);
              core::seconds_of(a[2]);
              set<"host">(self, host);
              set<"port">(self, port);
              set<"timeout">(self, a[2]);
              set<"_connection">(self, new_connection());
              return py::object();
          });

    c.def(
        "add_to_q", {arg("envelope"), arg("debug", false)},
        [](py::handle self, const Args& a) -> py::object {
            // The envelope is taken now: the caller resets the same message when this returns.
            std::optional<socket_frame::Builder> frame(std::in_place, net::kMaxFrame);
            try {
                if (is_message(a[0]))
                    frame->build(a[0]);
                else
                    frame->build_from(core::call<"SerializeToString">(a[0]));
            } catch (const socket_frame::TooLarge& e) {
                core::raise_frame_limit(e.size, e.exact);
            }
            bool debug = core::truth(a[1]);
            std::string host = py::str(get<"host">(self));
            long port = checked_port(get<"port">(self));
            double timeout = core::seconds_of(get<"timeout">(self));
            if (frame->size() >= core::kKeepFrom) core::keep_buffers_for(frame->size());
            const bool large = frame->size() >= core::kLargeFrame;
            py::object keep = get<"_connection">(self);  // alive while the GIL is released
            Connection& conn = connection_in(keep);
            std::vector<iovec> buffers = frame->buffers();
            std::string reply;
            try {
                py::gil_scoped_release nogil;
                reply = exchange(conn, host, port, timeout, debug, buffers);
            } catch (const net::Error& e) {
                core::raise_connection_error(e, net::format_address(host, port), timeout,
                                             [] { return g.get<"EngineTimeoutError">(); });
            }
            frame.reset();
            if (large) core::release_unkept_buffers();  // what the next send will not use
            if (reply.empty()) return py::none();
            py::bytes payload(reply);
            try {
                return core::invoke(get<"FromString">(get<"Wobj">(g.get<"wobj_wire">())), payload);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                std::string msg = "malformed reply frame from the Welkor engine at " + net::format_address(host, port) +
                                  ": not a Wobj envelope (" + std::to_string(reply.size()) + " bytes)";
                py::raise_from(e, PyExc_ValueError, msg.c_str());
                throw py::error_already_set();
            }
        },
        "Sends one envelope to the engine and returns its reply envelope, or None.\n\n"
        "With `debug` true the call waits for the engine's answer without a time limit.");

    c.def(
        "close", {},
        [](py::handle self, const Args&) -> py::object {
            Connection& conn = connection_of(self);
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(conn.mu);
            conn.drop();
            return py::object();
        },
        "Closes the connection; the next add_to_q opens a new one.");

    c.def("__repr__", {}, [](py::handle self, const Args&) {
        return py::object(py::str("Socket({!r}, {!r})").format(get<"host">(self), get<"port">(self)));
    });
}
