// What the modules that talk to the engine (welkor.socket, welkor.context, the kinds that carry
// arrays) share on the Python side of the wire: the one rule for a timeout given in seconds, the
// one refusal of an envelope over the frame limit, and the one mapping of a net::Error to the
// Python exception a script sees.
#pragma once

#include "welkor/core/wire/net.hpp"
#include "welkor/core/binding/object.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace welkor::core {

// A timeout in seconds as net:: takes it: None and infinity mean no limit (-1), so does any
// value too large to be a real limit; a negative number or NaN is refused with ValueError.
inline double seconds_of(py::handle timeout, const char* what = "timeout") {
    if (timeout.is_none()) return -1;
    double t = PyFloat_AsDouble(timeout.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(t >= 0)) raise(PyExc_ValueError, std::string(what) + " must be a non-negative number of seconds or None");
    return net::is_bounded(t) ? t : -1;
}

// Refuses an envelope of `size` bytes (`exact`, or at least that many) that no frame can carry:
// ValueError, the same text whether the socket measured the envelope or a kind a value bound
// for it.
[[noreturn]] inline void raise_frame_limit(std::size_t size, bool exact) {
    raise(PyExc_ValueError, "an envelope of " + std::string(exact ? "" : "at least ") + std::to_string(size) +
                                " bytes exceeds the frame limit of " + std::to_string(net::kMaxFrame) + " bytes");
}

// Raises the Python exception for `e` on a connection to the engine at `address`; `timeout`
// (seconds, negative for none) is named in the text of a timeout. A timeout raises the type
// `timeout_error()` gives, called only then: the caller's welkor.socket.EngineTimeoutError (a
// ConnectionError and a TimeoutError), looked up at that time.
[[noreturn]] inline void raise_connection_error(const net::Error& e, const std::string& address, double timeout,
                                                py::object (*timeout_error)()) {
    std::string msg;
    PyObject* type = PyExc_ConnectionError;
    py::object timeout_type;
    switch (e.kind) {
    case net::Error::Refused:
        type = PyExc_ConnectionRefusedError;
        msg = "cannot connect to the Welkor engine at " + address + ": connection refused (is the engine running?)";
        // Port 0 names no engine (format_address ends the address with its port).
        if (address.ends_with(":0"))
            msg = "cannot connect to the Welkor engine at " + address +
                  ": port 0 names no engine; welkor.Context().launch() starts the stand-in engine on a free "
                  "port, and later contexts of the script use it";
        break;
    case net::Error::Connect: msg = "cannot connect to the Welkor engine at " + address + ": " + e.what(); break;
    case net::Error::Closed:
        type = PyExc_ConnectionAbortedError;
        msg = "the Welkor engine at " + address + " closed the connection";
        break;
    case net::Error::Reset:
        type = PyExc_ConnectionResetError;
        msg = "lost the connection to the Welkor engine at " + address + ": " + e.what();
        break;
    case net::Error::Timeout: {
        timeout_type = timeout_error();
        type = timeout_type.ptr();
        char t[32];
        std::snprintf(t, sizeof t, "%g", timeout);
        msg = "the Welkor engine at " + address + " did not answer within " + t + " s (" + e.what() + ")";
        break;
    }
    case net::Error::Frame:
        type = PyExc_ValueError;
        msg = "malformed reply frame from the Welkor engine at " + address + ": " + e.what();
        break;
    case net::Error::Protocol:
        msg = "protocol error on the connection to the Welkor engine at " + address + ": " + e.what() +
              "; the connection was dropped";
        break;
    }
    raise(type, msg);
}

}  // namespace welkor::core
