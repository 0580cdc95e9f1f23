// welkor.engine: the scene the engine keeps, the answers it gives, and the picture it dumps.
//
// Objects are kept by envelope id: the first envelope creates the object, later ones replace the
// fields they carry, REMOVE deletes it. Each object's description for the dump (its fields, and a
// short summary of its content member) is made again only when the object has changed since the
// last dump, and only when a dump (or the printed scene) needs it: frames cost no description,
// and a dump no more than describing what changed.
#pragma once

#include "welkor/engine/base.hpp"
#include "welkor/engine/media.hpp"
#include "welkor/engine/model.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

namespace welkor::engine {

// ---------------------------------------------------------------------------------------------
// Content summaries: what the dump says about a content member beyond its fields. One function
// per member, listed in summary_makers(); a member without one gets None.

// Headers longer than this are not parsed (numpy writes a few hundred bytes).
constexpr std::size_t kMaxNpyHeader = 1 << 16;

// What an NPY byte string holds, read from its header: element type, shape, memory order.
// Anything that is not a well-formed NPY header is named as such, never trusted.
inline py::dict npy_summary(py::handle blob) {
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
    if (length > kMaxNpyHeader) {
        d["error"] = "NPY header too long";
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

// A member's NPY arrays (`np_array`) by count, size, element type and shape.
inline py::dict arrays_summary(py::handle member) {
    py::list arrays;
    Py_ssize_t total = 0;
    for (py::handle blob : get<"np_array">(member)) {
        py::dict a = npy_summary(blob);
        total += a["bytes"].cast<Py_ssize_t>();
        arrays.append(a);
    }
    return py::dict("count"_a = py::len(arrays), "bytes"_a = total, "arrays"_a = arrays);
}

// An array object's arrays and how the engine is to show them.
inline py::object numpy_summary(py::handle member) {
    py::dict d = arrays_summary(member);
    d["visualize"] = get<"visualize">(member);
    d["read_as_1d"] = get<"read_as_1d">(member);
    return d;
}

// A picture's arrays.
inline py::object image_summary(py::handle member) { return arrays_summary(member); }

// A table's reading options.
inline py::object table_summary(py::handle member) {
    bool has_header = core::truth(call<"HasField">(member, py::str("header")));
    py::list columns(get<"custom_column_int">(member));
    for (py::handle name : get<"custom_column_str">(member)) columns.append(name);
    py::object header = has_header ? get<"value">(get<"header">(member)) : py::object(py::none());
    return py::dict("header"_a = header, "names"_a = py::list(get<"custom_header">(member)), "columns"_a = columns,
                    "rows"_a = py::list(get<"custom_row">(member)));
}

// A form's query.
inline py::object form_summary(py::handle member) {
    return py::dict("type"_a = get<"type">(member), "has_subform_data"_a = get<"has_subform_data">(member));
}

using SummaryMaker = py::object (*)(py::handle member);

// The content members that have a summary, by member name.
inline const std::map<std::string, SummaryMaker>& summary_makers() {
    static const std::map<std::string, SummaryMaker> makers = {
        {"numpy", numpy_summary},
        {"table", table_summary},
        {"form", form_summary},
        {"image", image_summary},
        {"text", text_summary},
    };
    return makers;
}

inline py::object content_summary(const std::string& member_name, py::handle member) {
    auto it = summary_makers().find(member_name);
    return it == summary_makers().end() ? py::object(py::none()) : it->second(member);
}

// ---------------------------------------------------------------------------------------------

class Scene {
  public:
    // Removed objects the dump lists: the most recent ones.
    static constexpr Py_ssize_t kRemovedKept = 1000;
    // The dump is written at most this often while frames arrive (and at once on request).
    static constexpr double kDumpInterval = 0.25;

    explicit Scene(const Options& opt) : opt_(opt) {
        py::object opcode_wire = py::module_::import("welkor.proto.opcode_wire");
        wobj_cls_ = get<"Wobj">(py::module_::import("welkor.proto.wobj_wire"));
        opcode_ = get<"Opcode">(opcode_wire);
        json_format_ = py::module_::import("google.protobuf.json_format");
        text_format_ = py::module_::import("google.protobuf.text_format");
        stop_ = py::int_(get<"STOP">(opcode_wire));
        remove_ = py::int_(get<"REMOVE">(opcode_wire));
    }

    std::string address;  // where the engine listens, for the dump
    long frames = 0;

    py::object decode(py::handle body) { return call<"FromString">(wobj_cls_, body); }

    bool is_stop(py::handle env) { return py::int_(get<"opcode">(env)).equal(stop_); }

    // The opcode's name; a value the schema does not name shows as its number.
    std::string opcode_name(py::handle value) {
        try {
            return py::str(call<"Name">(opcode_, value));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return py::str(py::int_(py::reinterpret_borrow<py::object>(value)));
        }
    }

    void apply(py::handle env) {
        py::object key = get<"id">(env);
        dirty_ = true;
        if (py::int_(get<"opcode">(env)).equal(remove_)) {
            py::object gone = scene_.attr("pop")(key, py::none());
            described_.attr("pop")(key, py::none());
            stale_.attr("discard")(key);
            removed_.append(py::dict("id"_a = key, "type"_a = get<"type">(env), "name"_a = get<"name">(env),
                                     "known"_a = !gone.is_none()));
            if (py::len(removed_) > kRemovedKept) removed_.attr("pop")(0);
            models_.forget(key);
            return;
        }
        if (core::truth(call<"HasField">(env, py::str("onnx"))))  // read now: a model file may not outlive its sender
            models_.note(key, get<"onnx">(env), [](py::handle blob) { return npy_summary(blob); });
        py::object obj;
        if (!scene_.contains(key)) {
            obj = py::reinterpret_borrow<py::object>(env);  // freshly decoded: the scene can own it
        } else {
            obj = scene_[key];
            merge(obj, env);
            // Merging leaves what it replaced in the message's arena: a fresh copy holds only
            // what is current, and the old message (with its arena) goes.
            py::object fresh = wobj_cls_();
            call<"CopyFrom">(fresh, obj);
            obj = fresh;
        }
        scene_[key] = obj;
        if (!described_.contains(key)) described_[key] = py::none();  // its place in the dump's order
        stale_.add(key);  // described when a dump or the printed scene needs it
    }

    // A form query whose type is in the table gets the scripted answer; anything else an empty frame.
    std::string answer(py::handle env) {
        if (!core::truth(call<"HasField">(env, py::str("form")))) return {};
        py::object type = get<"type">(get<"form">(env));
        py::object entry = opt_.forms.attr("get")(type);
        if (entry.is_none()) entry = opt_.forms.attr("get")("*");
        if (entry.is_none()) return {};
        py::object reply = wobj_cls_("id"_a = get<"id">(env), "type"_a = get<"type">(env), "name"_a = get<"name">(env));
        json_format_.attr("ParseDict")(entry, get<"form">(reply));
        if (!core::truth(get<"type">(get<"form">(reply)))) set<"type">(get<"form">(reply), type);
        return py::bytes(call<"SerializeToString">(reply)).cast<std::string>();
    }

    std::string frame_line(const std::string& peer, py::handle env, std::size_t size) {
        py::object which = call<"WhichOneof">(env, py::str("data"));
        return "frame " + std::to_string(frames) + " from " + peer +
               ": id=" + py::str(get<"id">(env)).cast<std::string>() +
               " type=" + py::str(get<"type">(env)).cast<std::string>() +
               " name=" + py::str(get<"name">(env)).cast<std::string>() + " opcode=" + opcode_name(get<"opcode">(env)) +
               " content=" + py::str(which).cast<std::string>() + " (" + std::to_string(size) + " bytes)";
    }

    // ---- the dump

    void request_dump() { requested_ = true; }

    // Seconds until a pending dump may be written (a large value when none is pending).
    double dump_due_in() const {
        if (opt_.dump.empty() || !(dirty_ || requested_)) return 1e9;
        if (requested_) return 0;
        double since = std::chrono::duration<double>(net::Clock::now() - last_dump_).count();
        return since >= kDumpInterval ? 0 : kDumpInterval - since;
    }

    // Writes the dump when it is due (or at once with `now`).
    void dump_if_due(bool now = false) {
        if (opt_.dump.empty()) return;
        if (!now && dump_due_in() > 0) return;
        write_dump();
    }

    void print_scene() {
        py::object print = g.get<"print">();
        py::dict snap = snapshot();
        py::list objects = snap["objects"];
        print(py::str("scene: {} object(s) after {} frame(s)").format(py::len(objects), frames));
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

  private:
    const Options& opt_;
    py::dict scene_;  // id -> envelope
    py::dict described_;  // id -> its description for the dump, in the same order
    py::set stale_;       // ids whose description is out of date
    py::list removed_;
    welkor::engine::Records models_;  // what each model object's model, input and maps are
    long dumps_ = 0;
    bool dirty_ = true, requested_ = false;
    net::Clock::time_point last_dump_{};
    py::object wobj_cls_, opcode_, json_format_, text_format_, stop_, remove_;

    // The fields the envelope carries replace the object's; the others stay as they are.
    void merge(py::handle obj, py::handle env) {
        if (core::truth(get<"type">(env))) set<"type">(obj, get<"type">(env));
        if (core::truth(get<"name">(env))) set<"name">(obj, get<"name">(env));
        set<"opcode">(obj, get<"opcode">(env));
        py::object tf = get<"transformation">(env), dst_tf = get<"transformation">(obj);
        for (py::handle k : tf) call<"CopyFrom">(py::object(dst_tf[k]), py::object(tf[k]));
        if (core::truth(call<"HasField">(env, py::str("panel_id"))))
            call<"CopyFrom">(get<"panel_id">(obj), get<"panel_id">(env));
        if (py::len(get<"filepath">(env))) {
            call<"ClearField">(obj, py::str("filepath"));
            call<"extend">(get<"filepath">(obj), get<"filepath">(env));
        }
        py::object which = call<"WhichOneof">(env, py::str("data"));
        if (which.is_none()) return;
        py::object src = py::getattr(env, which), dst = py::getattr(obj, which);
        if (!call<"WhichOneof">(obj, py::str("data")).equal(which)) {
            call<"SetInParent">(dst);
            call<"CopyFrom">(dst, src);
            return;
        }
        replace_fields(dst, src);
    }

    // Each field set in `src` replaces the same field of `dst`. Field by field rather than with
    // MergeFrom, which re-encodes the whole message (slow for big arrays).
    static void replace_fields(py::handle dst, py::handle src) {
        for (py::handle item : call<"ListFields">(src)) {
            py::object fd = core::item(item, 0), value = core::item(item, 1);
            py::object name = get<"name">(fd);
            bool message = py::int_(get<"type">(fd)).cast<int>() == 11;
            if (core::truth(get<"is_repeated">(fd))) {
                call<"ClearField">(dst, name);
                py::object target = py::getattr(dst, name);
                if (message && core::truth(get<"map_entry">(call<"GetOptions">(get<"message_type">(fd))))) {
                    bool message_values =
                        py::int_(get<"type">(py::object(get<"fields_by_name">(get<"message_type">(fd))["value"])))
                            .cast<int>() == 11;
                    for (py::handle k : value) {
                        if (message_values)
                            call<"CopyFrom">(py::object(target[k]), py::object(value[k]));
                        else
                            target[k] = value[k];
                    }
                } else {
                    call<"extend">(target, value);
                }
            } else if (message) {
                call<"CopyFrom">(py::getattr(dst, name), value);
            } else {
                py::setattr(dst, name, value);
            }
        }
    }

    // Big byte strings (arrays) are shown by their size only.
    static void shrink_bytes(py::handle msg) {
        for (py::handle item : call<"ListFields">(msg)) {
            py::object fd = core::item(item, 0), value = core::item(item, 1);
            int type = py::int_(get<"type">(fd));
            bool repeated = core::truth(get<"is_repeated">(fd));
            if (type == 12) {  // bytes
                auto shrink = [](py::handle b) -> py::object {
                    Py_ssize_t n = PyBytes_Size(b.ptr());
                    if (n <= 64) return py::reinterpret_borrow<py::object>(b);
                    return py::bytes("<" + std::to_string(n) + " bytes>");
                };
                if (repeated) {
                    Py_ssize_t n = py::len(value);
                    for (Py_ssize_t i = 0; i < n; ++i) value[py::int_(i)] = shrink(core::item(value, i));
                } else {
                    py::setattr(msg, get<"name">(fd), shrink(value));
                }
            } else if (type == 11) {  // message
                if (!repeated) {
                    shrink_bytes(value);
                } else if (core::truth(get<"map_entry">(call<"GetOptions">(get<"message_type">(fd))))) {
                    py::object vfd = get<"fields_by_name">(get<"message_type">(fd))["value"];
                    if (py::int_(get<"type">(vfd)).cast<int>() == 11)
                        for (py::handle k : value) shrink_bytes(py::object(value[k]));
                } else {
                    for (py::handle v : value) shrink_bytes(v);
                }
            }
        }
    }

    py::dict describe(py::handle obj) {
        py::dict d;
        d["id"] = get<"id">(obj);
        d["type"] = get<"type">(obj);
        d["name"] = get<"name">(obj);
        d["opcode"] = py::str(opcode_name(get<"opcode">(obj)));
        py::dict tf;
        py::object map = get<"transformation">(obj);
        for (py::handle k : map) {
            py::object v = map[k];
            tf[k] = py::make_tuple(short_float(py::float_(get<"x">(v))), short_float(py::float_(get<"y">(v))),
                                   short_float(py::float_(get<"z">(v))), short_float(py::float_(get<"w">(v))));
        }
        d["transformation"] = tf;
        d["panel_id"] = core::truth(call<"HasField">(obj, py::str("panel_id"))) ? get<"value">(get<"panel_id">(obj))
                                                                                : py::object(py::none());
        d["filepath"] = py::list(get<"filepath">(obj));
        py::object which = call<"WhichOneof">(obj, py::str("data"));
        d["content"] = which;
        if (!which.is_none()) {
            py::object member = py::getattr(obj, which);
            py::object copy = get<"__class__">(member)();
            call<"CopyFrom">(copy, member);
            shrink_bytes(copy);
            d["fields"] = json_format_.attr("MessageToDict")(copy, "preserving_proto_field_name"_a = true);
            d["text"] = text_format_.attr("MessageToString")(copy, "as_one_line"_a = true);
            std::string name = py::str(which);
            d["summary"] = name == "onnx" ? models_.summary(get<"id">(obj)) : content_summary(name, member);
            // A picture's bytes in full, apart from the printed summary.
            if (name == "image") d["npy_base64"] = image_data(member);
        } else {
            d["fields"] = py::dict();
            d["text"] = "";
            d["summary"] = py::none();
        }
        return d;
    }

    py::dict snapshot() {
        for (py::handle key : stale_) described_[key] = describe(scene_[key]);
        stale_.clear();
        py::list objects(described_.attr("values")());
        return py::dict("address"_a = address, "frames"_a = frames, "dumps"_a = dumps_, "objects"_a = objects,
                        "removed"_a = removed_);
    }

    void write_dump() {
        ++dumps_;
        dirty_ = requested_ = false;
        last_dump_ = net::Clock::now();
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
};

}  // namespace welkor::engine
