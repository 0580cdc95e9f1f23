// welkor.engine: a stand-in for the Welkor engine, for the demo and the end-to-end tests.
//
//   welkor-engine --port 0 [--dump scene.json] ...
//   python -c "from welkor.engine import main; main()" --port 0 [--dump scene.json] ...
//
// It listens on a TCP port, reads frames (welkor/core/net.hpp), keeps the scene by envelope id
// (the first envelope creates the object, later ones change the fields they carry, REMOVE
// deletes it) and answers every frame: an empty frame by default, after --stop-pause seconds
// for an envelope with opcode STOP, and a reply envelope with a `form` member for a form query
// whose type is in the scripted table (--forms FILE / --forms-json TEXT: a JSON object mapping
// a form type, or "*" for any, to {"values": [...], "words": [...], "subforms": [...],
// "parent_name": "..."}). With --dump it rewrites a JSON picture of the scene (with a short
// summary of array, table, form, text and model content, and each image's NPY bytes in base64) after
// every frame and at exit; at exit (SIGTERM, SIGINT) it prints the scene unless --quiet.
//
// One thread, one poll() loop: any number of clients; a STOP reply that waits does not hold the
// others up. Oversized frames close that connection; undecodable ones are logged and answered
// with an empty frame. The GIL is released only inside poll().
//
// launch(...) starts it as a subprocess on a free port and returns an EngineProcess handle.
#include "welkor/core/module.hpp"
#include "welkor/core/net.hpp"
#include "welkor/core/object.hpp"
#include "welkor/engine/media.hpp"
#include "welkor/engine/model.hpp"

#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <list>
#include <string>
#include <vector>

namespace py = pybind11;
namespace core = welkor::core;
namespace net = welkor::core::net;
using namespace pybind11::literals;
using core::arg;
using core::Args;
using core::call;
using core::get;
using core::set;

namespace {

core::Globals g;

const char* kBanner = "welkor engine listening on ";

struct Options {
    std::string host = "127.0.0.1";
    int port = net::kDefaultPort;
    double stop_pause = 0;
    std::string dump;
    bool verbose = false, quiet = false;
    std::uint32_t max_frame = net::kMaxFrame;
    py::dict forms;  // type -> dict
};

struct Peer {
    int fd = -1;
    std::string name;
    unsigned char head[4];
    std::size_t have = 0;      // bytes of the header or the body read so far
    bool in_body = false;
    std::uint32_t need = 0;
    py::object body;           // bytes object being filled
    bool ready = false;        // a whole frame waits to be processed
    std::string out;           // reply bytes not yet written
    std::size_t out_done = 0;
    bool deferred = false;     // a STOP reply waiting for its moment
    net::Clock::time_point release_at;
    std::string held;
    bool dead = false;
};

void log_error(const std::string& text) {
    py::object sys = py::module_::import("sys");
    g.get<"print">()("welkor engine: " + text, "file"_a = sys.attr("stderr"), "flush"_a = true);
}

using welkor::engine::short_float;

class Engine {
  public:
    explicit Engine(Options o) : opt_(std::move(o)) {
        py::object wobj_wire = py::module_::import("welkor.proto.wobj_wire");
        wobj_cls_ = wobj_wire.attr("Wobj");
        opcode_ = py::module_::import("welkor.proto.opcode_wire").attr("Opcode");
        json_format_ = py::module_::import("google.protobuf.json_format");
        text_format_ = py::module_::import("google.protobuf.text_format");
        stop_ = py::int_(py::module_::import("welkor.proto.opcode_wire").attr("STOP"));
        remove_ = py::int_(py::module_::import("welkor.proto.opcode_wire").attr("REMOVE"));
    }

    int run() {
        open_listener();
        g.get<"print">()(std::string(kBanner) + address(), "flush"_a = true);
        bool stopping = false;
        while (!stopping) {
            std::vector<pollfd> fds;
            fds.push_back({listen_fd_, POLLIN, 0});
            int wait_ms = 100;
            auto now = net::Clock::now();
            for (auto& p : peers_) {
                short ev = 0;
                if (!p.ready && !p.deferred) ev |= POLLIN;
                if (p.out_done < p.out.size()) ev |= POLLOUT;
                fds.push_back({p.fd, ev, 0});
                if (p.deferred) {
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.release_at - now).count();
                    wait_ms = std::max<int>(0, std::min<int>(wait_ms, static_cast<int>(ms) + 1));
                }
            }
            {
                py::gil_scoped_release nogil;
                ::poll(fds.data(), fds.size(), wait_ms);
            }
            if (PyErr_CheckSignals() != 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::error_already_set();
                PyErr_Clear();
                break;
            }
            if (fds[0].revents & POLLIN) accept_all();
            std::size_t i = 1;
            for (auto& p : peers_) {
                if (i >= fds.size()) break;  // accepted in this round
                short rev = fds[i++].revents;
                try {
                    if (rev & (POLLIN | POLLHUP | POLLERR)) read_frames(p);
                    if (p.deferred && (rev & (POLLHUP | POLLERR))) p.dead = true;  // nobody left to answer
                    release_deferred(p);
                    if (rev & POLLOUT || !p.out.empty()) write_out(p);
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_KeyboardInterrupt)) stopping = true;
                    else log_error("error on " + p.name + ": " + e.what());
                }
            }
            for (auto& p : peers_) release_deferred(p), write_out(p);
            peers_.remove_if([](Peer& p) {
                if (p.dead) ::close(p.fd);
                return p.dead;
            });
        }
        shutdown();
        return 0;
    }

  private:
    Options opt_;
    int listen_fd_ = -1;
    int bound_port_ = 0;
    std::list<Peer> peers_;
    py::dict scene_;
    py::list removed_;
    welkor::engine_model::Records models_;  // what each model object's model, input and maps are
    long frames_ = 0;
    py::object wobj_cls_, opcode_, json_format_, text_format_, stop_, remove_;

    std::string address() const {
        std::string h = opt_.host.find(':') != std::string::npos ? "[" + opt_.host + "]" : opt_.host;
        return h + ":" + std::to_string(bound_port_);
    }

    void open_listener() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* res = nullptr;
        std::string service = std::to_string(opt_.port);
        int rc = ::getaddrinfo(opt_.host.c_str(), service.c_str(), &hints, &res);
        if (rc != 0) throw std::runtime_error("cannot resolve " + opt_.host + ": " + ::gai_strerror(rc));
        std::string err = "no address";
        for (addrinfo* ai = res; ai && listen_fd_ < 0; ai = ai->ai_next) {
            int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
                listen_fd_ = fd;
                sockaddr_storage ss{};
                socklen_t len = sizeof ss;
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
                bound_port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
            } else {
                err = std::strerror(errno);
                ::close(fd);
            }
        }
        ::freeaddrinfo(res);
        if (listen_fd_ < 0)
            throw std::runtime_error("cannot listen on " + opt_.host + ":" + service + ": " + err);
    }

    void accept_all() {
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            net::set_nodelay(fd);
            Peer p;
            p.fd = fd;
            char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
            ::getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                          NI_NUMERICHOST | NI_NUMERICSERV);
            p.name = std::string(host) + ":" + serv;
            peers_.push_back(std::move(p));
        }
    }

    // Reads until the socket has nothing more or a whole frame is there; processes frames.
    void read_frames(Peer& p) {
        while (!p.dead && !p.ready && !p.deferred) {
            char* dst;
            std::size_t want;
            if (!p.in_body) {
                dst = reinterpret_cast<char*>(p.head) + p.have;
                want = 4 - p.have;
            } else {
                dst = PyBytes_AS_STRING(p.body.ptr()) + p.have;
                want = p.need - p.have;
            }
            ssize_t r = want ? ::recv(p.fd, dst, want, 0) : 0;
            if (want && r == 0) {
                p.dead = true;  // the client went away
                return;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) p.dead = true;
                return;
            }
            p.have += static_cast<std::size_t>(r);
            if (!p.in_body && p.have == 4) {
                p.need = net::get_length(p.head);
                if (p.need > opt_.max_frame) {
                    log_error("frame of " + std::to_string(p.need) + " bytes from " + p.name +
                              " exceeds the limit of " + std::to_string(opt_.max_frame) +
                              " bytes; closing the connection");
                    p.dead = true;
                    return;
                }
                p.body = py::reinterpret_steal<py::object>(
                    PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(p.need)));
                if (!p.body) throw py::error_already_set();
                p.in_body = true;
                p.have = 0;
            }
            if (p.in_body && p.have == p.need) {
                p.ready = true;
                process(p);
            }
        }
    }

    void release_deferred(Peer& p) {
        if (p.deferred && net::Clock::now() >= p.release_at) {
            p.deferred = false;
            p.out += p.held;
            p.held.clear();
        }
    }

    void write_out(Peer& p) {
        while (!p.dead && p.out_done < p.out.size()) {
            ssize_t w = ::send(p.fd, p.out.data() + p.out_done, p.out.size() - p.out_done, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) p.dead = true;
                return;
            }
            p.out_done += static_cast<std::size_t>(w);
        }
        if (p.out_done == p.out.size()) {
            p.out.clear();
            p.out_done = 0;
        }
    }

    static std::string frame(const std::string& payload) {
        unsigned char head[4];
        net::put_length(head, static_cast<std::uint32_t>(payload.size()));
        return std::string(reinterpret_cast<char*>(head), 4) + payload;
    }

    // One complete frame: decode, apply, answer. Nothing a client sends ends the engine.
    void process(Peer& p) {
        py::object body = std::move(p.body);
        std::size_t size = p.need;
        p.ready = false;
        p.in_body = false;
        p.have = 0;
        p.need = 0;
        ++frames_;
        std::string reply;
        double pause = 0;
        try {
            py::object env;
            try {
                env = wobj_cls_.attr("FromString")(body);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_KeyboardInterrupt)) throw;
                log_error("malformed frame from " + p.name + " (" + std::to_string(size) + " bytes): " + e.what());
                env = py::object();
            }
            if (env) {
                apply(env);
                reply = answer(env);
                if (py::int_(env.attr("opcode")).equal(stop_)) pause = opt_.stop_pause;
                if (opt_.verbose) log_frame(p, env, size);
            }
            if (!opt_.dump.empty()) write_dump();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            log_error("cannot handle a frame from " + p.name + ": " + e.what());
        } catch (const std::exception& e) {
            log_error("cannot handle a frame from " + p.name + ": " + e.what());
        }
        std::string out = frame(reply);
        if (pause > 0) {
            p.deferred = true;
            p.release_at = net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(
                                                   std::chrono::duration<double>(pause));
            p.held = std::move(out);
        } else {
            p.out += out;
        }
    }

    void apply(py::handle env) {
        py::object key = env.attr("id");
        if (py::int_(env.attr("opcode")).equal(remove_)) {
            py::object gone = scene_.attr("pop")(key, py::none());
            py::dict entry("id"_a = key, "type"_a = env.attr("type"), "name"_a = env.attr("name"),
                           "known"_a = !gone.is_none());
            removed_.append(entry);
            models_.forget(key);
            return;
        }
        if (core::truth(env.attr("HasField")("onnx")))  // read now: a model file may not outlive its sender
            models_.note(key, env.attr("onnx"), [](py::handle blob) { return npy_summary(blob); });
        if (!scene_.contains(key)) {
            scene_[key] = env;  // freshly decoded: the scene can own it as it is
            return;
        }
        py::object obj = scene_[key];
        // The fields the envelope carries replace the object's; the others stay as they are.
        if (core::truth(env.attr("type"))) obj.attr("type") = env.attr("type");
        if (core::truth(env.attr("name"))) obj.attr("name") = env.attr("name");
        obj.attr("opcode") = env.attr("opcode");
        py::object tf = env.attr("transformation"), dst_tf = obj.attr("transformation");
        for (py::handle k : tf) dst_tf[k].attr("CopyFrom")(tf[k]);
        if (core::truth(env.attr("HasField")("panel_id"))) obj.attr("panel_id").attr("CopyFrom")(env.attr("panel_id"));
        if (py::len(env.attr("filepath"))) {
            obj.attr("ClearField")("filepath");
            obj.attr("filepath").attr("extend")(env.attr("filepath"));
        }
        py::object which = env.attr("WhichOneof")("data");
        if (which.is_none()) return;
        py::object src = py::getattr(env, which), dst = py::getattr(obj, which);
        if (!obj.attr("WhichOneof")("data").equal(which)) {
            dst.attr("SetInParent")();
            dst.attr("CopyFrom")(src);
            return;
        }
        replace_fields(dst, src);
    }

    // Each field set in `src` replaces the same field of `dst`. Field by field rather than with
    // MergeFrom, which re-encodes the whole message (slow for big arrays).
    static void replace_fields(py::handle dst, py::handle src) {
        for (py::handle item : src.attr("ListFields")()) {
            py::object fd = item[py::int_(0)], value = item[py::int_(1)];
            py::object name = fd.attr("name");
            bool message = py::int_(fd.attr("type")).cast<int>() == 11;
            if (core::truth(fd.attr("is_repeated"))) {
                dst.attr("ClearField")(name);
                py::object target = py::getattr(dst, name);
                if (message && core::truth(fd.attr("message_type").attr("GetOptions")().attr("map_entry"))) {
                    bool message_values =
                        py::int_(fd.attr("message_type").attr("fields_by_name")["value"].attr("type")).cast<int>() == 11;
                    for (py::handle k : value) {
                        if (message_values)
                            target[k].attr("CopyFrom")(value[k]);
                        else
                            target[k] = value[k];
                    }
                } else {
                    target.attr("extend")(value);
                }
            } else if (message) {
                py::getattr(dst, name).attr("CopyFrom")(value);
            } else {
                py::setattr(dst, name, value);
            }
        }
    }

    // A form query whose type is in the table gets the scripted answer; anything else an empty frame.
    std::string answer(py::handle env) {
        if (!core::truth(env.attr("HasField")("form"))) return {};
        py::object type = env.attr("form").attr("type");
        py::object entry = opt_.forms.attr("get")(type);
        if (entry.is_none()) entry = opt_.forms.attr("get")("*");
        if (entry.is_none()) return {};
        py::object reply = wobj_cls_("id"_a = env.attr("id"), "type"_a = env.attr("type"), "name"_a = env.attr("name"));
        json_format_.attr("ParseDict")(entry, reply.attr("form"));
        if (!core::truth(reply.attr("form").attr("type"))) reply.attr("form").attr("type") = type;
        return py::bytes(reply.attr("SerializeToString")()).cast<std::string>();
    }

    void log_frame(const Peer& p, py::handle env, std::size_t size) {
        py::object which = env.attr("WhichOneof")("data");
        std::string line = "frame " + std::to_string(frames_) + " from " + p.name + ": id=" +
                           py::str(env.attr("id")).cast<std::string>() + " type=" +
                           py::str(env.attr("type")).cast<std::string>() + " name=" +
                           py::str(env.attr("name")).cast<std::string>() + " opcode=" +
                           py::str(opcode_.attr("Name")(env.attr("opcode"))).cast<std::string>() + " content=" +
                           py::str(which).cast<std::string>() + " (" + std::to_string(size) + " bytes)";
        g.get<"print">()(line, "flush"_a = true);
    }

    // Big byte strings (arrays) are shown by their size only.
    static void summarise(py::handle msg) {
        for (py::handle item : msg.attr("ListFields")()) {
            py::object fd = item[py::int_(0)];
            py::object value = item[py::int_(1)];
            int type = py::int_(fd.attr("type"));
            bool repeated = core::truth(fd.attr("is_repeated"));
            if (type == 12) {  // bytes
                auto shrink = [](py::handle b) -> py::object {
                    Py_ssize_t n = PyBytes_Size(b.ptr());
                    if (n <= 64) return py::reinterpret_borrow<py::object>(b);
                    return py::bytes("<" + std::to_string(n) + " bytes>");
                };
                if (repeated) {
                    Py_ssize_t n = py::len(value);
                    for (Py_ssize_t i = 0; i < n; ++i) value[py::int_(i)] = shrink(value[py::int_(i)]);
                } else {
                    py::setattr(msg, fd.attr("name"), shrink(value));
                }
            } else if (type == 11) {  // message
                if (!repeated) {
                    summarise(value);
                } else if (core::truth(fd.attr("message_type").attr("GetOptions")().attr("map_entry"))) {
                    py::object vfd = fd.attr("message_type").attr("fields_by_name")["value"];
                    if (py::int_(vfd.attr("type")).cast<int>() == 11)
                        for (py::handle k : value) summarise(value[k]);
                } else {
                    for (py::handle v : value) summarise(v);
                }
            }
        }
    }

    // What an NPY byte string holds, read from its header: element type, shape, memory order.
    // Anything that is not a well-formed NPY header is named as such, never trusted.
    static py::dict npy_summary(py::handle blob) {
        py::dict d;
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(blob.ptr(), &data, &size) != 0) throw py::error_already_set();
        d["bytes"] = size;
        const auto* b = reinterpret_cast<const unsigned char*>(data);
        std::size_t n = static_cast<std::size_t>(size), start = 0, length = 0;
        if (n >= 10 && std::memcmp(b, "\x93NUMPY", 6) == 0 && b[6] == 1) {
            start = 10;
            length = b[8] | (std::size_t(b[9]) << 8);
        } else if (n >= 12 && std::memcmp(b, "\x93NUMPY", 6) == 0 && (b[6] == 2 || b[6] == 3)) {
            start = 12;
            length = b[8] | (std::size_t(b[9]) << 8) | (std::size_t(b[10]) << 16) | (std::size_t(b[11]) << 24);
        } else {
            d["error"] = "not NPY data";
            return d;
        }
        if (length > n - start) {
            d["error"] = "truncated NPY header";
            return d;
        }
        try {
            py::object text = py::reinterpret_steal<py::object>(
                b[6] == 3 ? PyUnicode_DecodeUTF8(data + start, static_cast<Py_ssize_t>(length), "strict")
                          : PyUnicode_DecodeLatin1(data + start, static_cast<Py_ssize_t>(length), "strict"));
            if (!text) throw py::error_already_set();
            py::dict header = py::module_::import("ast").attr("literal_eval")(text);
            py::object descr = header["descr"];
            d["dtype"] = PyUnicode_Check(descr.ptr()) ? descr : py::object(py::repr(descr));
            py::list shape;
            for (py::handle extent : py::tuple(header["shape"]))
                shape.append(py::int_(py::reinterpret_borrow<py::object>(extent)));
            d["shape"] = shape;
            d["fortran_order"] = py::bool_(core::truth(header["fortran_order"]));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_KeyboardInterrupt)) throw;
            d["error"] = "bad NPY header";
        }
        return d;
    }

    // A short account of the content kinds whose fields alone say little: arrays by count, size,
    // element type and shape; a table's reading options; a form's query.
    static py::object content_summary(py::handle which, py::handle member) {
        std::string kind = py::str(which);
        if (kind == "numpy" || kind == "image") {
            py::list arrays;
            Py_ssize_t total = 0;
            for (py::handle blob : member.attr("np_array")) {
                py::dict a = npy_summary(blob);
                total += a["bytes"].cast<Py_ssize_t>();
                arrays.append(a);
            }
            if (kind == "image") return py::dict("count"_a = py::len(arrays), "bytes"_a = total, "arrays"_a = arrays);
            return py::dict("count"_a = py::len(arrays), "bytes"_a = total, "arrays"_a = arrays,
                            "visualize"_a = member.attr("visualize"), "read_as_1d"_a = member.attr("read_as_1d"));
        }
        if (kind == "text") return welkor::engine::text_summary(member);
        if (kind == "table") {
            bool has_header = core::truth(member.attr("HasField")("header"));
            py::list columns(member.attr("custom_column_int"));
            for (py::handle name : member.attr("custom_column_str")) columns.append(name);
            py::object header = has_header ? py::object(member.attr("header").attr("value")) : py::object(py::none());
            return py::dict("header"_a = header, "names"_a = py::list(member.attr("custom_header")), "columns"_a = columns,
                            "rows"_a = py::list(member.attr("custom_row")));
        }
        if (kind == "form")
            return py::dict("type"_a = member.attr("type"), "has_subform_data"_a = member.attr("has_subform_data"));
        return py::none();
    }

    py::dict describe(py::handle obj) {
        py::dict d;
        d["id"] = obj.attr("id");
        d["type"] = obj.attr("type");
        d["name"] = obj.attr("name");
        d["opcode"] = opcode_.attr("Name")(obj.attr("opcode"));
        py::dict tf;
        py::object map = obj.attr("transformation");
        for (py::handle k : map) {
            py::object v = map[k];
            tf[k] = py::make_tuple(short_float(py::float_(v.attr("x"))), short_float(py::float_(v.attr("y"))),
                                   short_float(py::float_(v.attr("z"))), short_float(py::float_(v.attr("w"))));
        }
        d["transformation"] = tf;
        d["panel_id"] = core::truth(obj.attr("HasField")("panel_id")) ? py::object(obj.attr("panel_id").attr("value"))
                                                                       : py::object(py::none());
        d["filepath"] = py::list(obj.attr("filepath"));
        py::object which = obj.attr("WhichOneof")("data");
        d["content"] = which;
        if (!which.is_none()) {
            py::object member = py::getattr(obj, which);
            py::object copy = member.attr("__class__")();
            copy.attr("CopyFrom")(member);
            summarise(copy);
            d["fields"] = json_format_.attr("MessageToDict")(copy, "preserving_proto_field_name"_a = true);
            d["text"] = text_format_.attr("MessageToString")(copy, "as_one_line"_a = true);
            d["summary"] = py::str(which).equal(py::str("onnx")) ? models_.summary(obj.attr("id"))
                                                                 : content_summary(which, member);
            // A picture's bytes in full, apart from the printed summary.
            if (py::str(which).cast<std::string>() == "image") d["npy_base64"] = welkor::engine::image_data(member);
        } else {
            d["fields"] = py::dict();
            d["text"] = "";
            d["summary"] = py::none();
        }
        return d;
    }

    py::dict snapshot() {
        py::list objects;
        for (auto item : scene_) objects.append(describe(item.second));
        return py::dict("address"_a = address(), "frames"_a = frames_, "objects"_a = objects,
                        "removed"_a = removed_);
    }

    void write_dump() {
        std::string text = py::module_::import("json").attr("dumps")(snapshot(), "indent"_a = 1).cast<std::string>();
        std::string tmp = opt_.dump + ".tmp";
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << text << '\n';
            if (!f) {
                log_error("cannot write " + tmp);
                return;
            }
        }
        if (std::rename(tmp.c_str(), opt_.dump.c_str()) != 0) log_error("cannot write " + opt_.dump);
    }

    void print_scene() {
        py::object print = g.get<"print">();
        py::dict snap = snapshot();
        py::list objects = snap["objects"];
        print(py::str("scene: {} object(s) after {} frame(s)").format(py::len(objects), frames_));
        for (py::handle o : objects) {
            print(py::str("  {type} {name!r} id={id} opcode={opcode} panel_id={panel_id}").format(**o));
            py::dict tf = o["transformation"];
            for (auto kv : tf) print(py::str("    {}: {}").format(kv.first, kv.second));
            py::list paths = o["filepath"];
            if (py::len(paths)) print(py::str("    filepath: {}").format(paths));
            if (!o["content"].is_none()) print(py::str("    {} {{ {} }}").format(o["content"], o["text"]));
            if (!o["summary"].is_none()) print(py::str("    summary: {}").format(o["summary"]));
        }
        for (py::handle r : removed_) print(py::str("  removed: {type} {name!r} id={id}").format(**r));
    }

    void shutdown() {
        for (auto& p : peers_) ::close(p.fd);
        peers_.clear();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        listen_fd_ = -1;
        if (!opt_.dump.empty()) write_dump();
        if (!opt_.quiet) print_scene();
        g.get<"print">()("welkor engine stopped", "flush"_a = true);
    }
};

Options parse_options(py::handle argv) {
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
    p.attr("add_argument")("--dump", "metavar"_a = "FILE", "help"_a = "rewrite a JSON picture of the scene after every frame");
    p.attr("add_argument")("--max-frame", "type"_a = builtins.attr("int"), "default"_a = net::kMaxFrame,
                           "help"_a = "largest frame accepted, in bytes");
    p.attr("add_argument")("--verbose", "action"_a = "store_true", "help"_a = "print one line per frame");
    p.attr("add_argument")("--quiet", "action"_a = "store_true", "help"_a = "do not print the scene at exit");
    py::object ns = p.attr("parse_args")(argv);

    Options o;
    o.host = py::str(ns.attr("host"));
    o.port = py::int_(ns.attr("port"));
    o.stop_pause = py::float_(ns.attr("stop_pause"));
    if (!ns.attr("dump").is_none()) o.dump = py::str(ns.attr("dump"));
    o.verbose = core::truth(ns.attr("verbose"));
    o.quiet = core::truth(ns.attr("quiet"));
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

}  // namespace

WELKOR_MODULE(engine, m) {
    m.doc() = "A stand-in for the Welkor engine (for the demo and the tests), and launch() to start it.";
    g.bind(m);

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
            Engine engine(std::move(o));
            return py::int_(engine.run());
        },
        "Runs the stand-in engine with command-line arguments (sys.argv[1:] by default) until\n"
        "SIGTERM or Ctrl-C; see --help.");

    // EngineProcess: the handle that launch() returns.
    core::Class c(m, "EngineProcess", py::tuple(),
                  "A stand-in engine running as a subprocess: host, port, address, process, dump_path.\n"
                  "scene() reads its dump; stop() ends it and returns what it printed.");
    c.def(
        "scene", {},
        [](py::handle self, const Args&) -> py::object {
            py::object path = get<"dump_path">(self);
            if (path.is_none()) core::raise(PyExc_RuntimeError, "this engine was started without a dump");
            py::object text = py::module_::import("pathlib").attr("Path")(path).attr("read_text")();
            return py::module_::import("json").attr("loads")(text);
        },
        "The scene as the engine last dumped it (after each frame): a dict with 'objects' and 'removed'.");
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
            std::string text = get<"output">(self).cast<std::string>() + (out.is_none() ? "" : py::str(out).cast<std::string>());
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
    c.def("__enter__", {}, [](py::handle self, const Args&) { return py::reinterpret_borrow<py::object>(self); });
    c.def("__exit__", {arg("exc_type"), arg("exc"), arg("tb")}, [](py::handle self, const Args&) -> py::object {
        call<"stop">(self);
        return py::object();
    });
    c.def("__repr__", {}, [](py::handle self, const Args&) {
        return py::object(py::str("<EngineProcess {} pid={}>").format(get<"address">(self), get<"pid">(get<"process">(self))));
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
                    dump = os.attr("path").attr("join")(py::module_::import("tempfile").attr("mkdtemp")("prefix"_a = "welkor-engine-"),
                                                        "scene.json");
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
            py::object proc = subprocess.attr("Popen")(cmd, "stdout"_a = subprocess.attr("PIPE"), "text"_a = true,
                                                       "env"_a = env);
            // A script that ends without stop() (an exception, say) must not leave the engine behind.
            py::module_::import("atexit").attr("register")(proc.attr("kill"));
            // The first line names the port.
            py::object select = py::module_::import("select");
            py::object ready = select.attr("select")(py::make_tuple(proc.attr("stdout")), py::tuple(), py::tuple(), a[6]);
            std::string line;
            if (py::len(ready[py::int_(0)])) line = py::str(proc.attr("stdout").attr("readline")());
            auto at = line.find(kBanner);
            if (at == std::string::npos) {
                proc.attr("kill")();
                py::object rest = proc.attr("communicate")()[py::int_(0)];
                std::string msg = "the stand-in engine did not start: " + line + py::str(rest).cast<std::string>();
                core::raise(PyExc_RuntimeError, msg.c_str());
            }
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
