// welkor.engine: what the dump says of one object: its fields (byte strings by their size),
// the one-line text form of its content, a summary of the content, and each picture's bytes.
// An object is described once per change, into indented JSON text that the dump writer joins;
// long strings and picture bytes stay raw in it (engine/description.hpp) and are encoded by the writer.
#pragma once

#include "welkor/engine/base.hpp"
#include "welkor/engine/media.hpp"
#include "welkor/engine/model.hpp"
#include "welkor/engine/description.hpp"

#include <random>

namespace welkor::engine {

// ---------------------------------------------------------------------------------------------
// The description of an object.

// The big values of one description: each stands in the JSON text as a token (letters, digits
// and underscores, left alone by both JSON and the text format) until the text is cut into pieces.
class Bigs {
  public:
    // Strings longer than this (in characters) are encoded by the writer.
    static constexpr Py_ssize_t kBigString = 4096;

    // `text_mode`: how the text format writes a string field in this protobuf release.
    Bigs(const std::string& prefix, Encoding text_mode) : prefix_(prefix), text_mode_(text_mode) {}

    static bool is_big(py::handle s) { return PyUnicode_Check(s.ptr()) && PyUnicode_GET_LENGTH(s.ptr()) > kBigString; }

    // The token for a big str (one copy of its text for equal strings).
    py::str text(py::handle s, Encoding e = Encoding::json) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            py::handle v = items_[i].value;
            if (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == PyUnicode_GET_LENGTH(s.ptr()) &&
                PyUnicode_Compare(v.ptr(), s.ptr()) == 0)
                return token(i, e);
        }
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (!utf8) throw py::error_already_set();
        return add(s, std::string(utf8, static_cast<std::size_t>(n)), e);
    }

    // The token for bytes shown in base64.
    py::str bytes(py::handle b) {
        char* data = nullptr;
        Py_ssize_t n = 0;
        if (PyBytes_AsStringAndSize(b.ptr(), &data, &n) != 0) throw py::error_already_set();
        return add(b, std::string(data, static_cast<std::size_t>(n)), Encoding::base64);
    }

    // The text-format form of a token made for JSON.
    py::str as_text(std::size_t i) { return token(i, text_mode_); }
    py::str as_json(std::size_t i) { return token(i, Encoding::json); }
    std::size_t size() const { return items_.size(); }

    // JSON text cut at the tokens into pieces.
    Description cut(const std::string& json) const {
        Description d;
        std::size_t at = 0;
        for (;;) {
            std::size_t found = items_.empty() ? std::string::npos : json.find(prefix_, at);
            if (found == std::string::npos) break;
            std::size_t p = found + prefix_.size(), i = 0;
            while (p < json.size() && json[p] >= '0' && json[p] <= '9') i = i * 10 + (json[p++] - '0');
            if (p + 1 >= json.size() || json[p] != '_' || i >= items_.size()) {  // not one of ours
                at = found + 1;
                continue;
            }
            Piece piece{json.substr(at, found - at), items_[i].data, static_cast<Encoding>(json[p + 1])};
            d.push_back(std::move(piece));
            at = p + 2;
        }
        d.push_back(Piece{json.substr(at), nullptr, Encoding::json});
        return d;
    }

  private:
    struct Item {
        py::object value;
        std::shared_ptr<const std::string> data;
    };
    const std::string& prefix_;
    Encoding text_mode_;
    std::vector<Item> items_;

    py::str token(std::size_t i, Encoding e) {
        return py::str(prefix_ + std::to_string(i) + "_" + static_cast<char>(e));
    }

    py::str add(py::handle value, std::string data, Encoding e) {
        items_.push_back(Item{py::reinterpret_borrow<py::object>(value),
                              std::make_shared<const std::string>(std::move(data))});
        return token(items_.size() - 1, e);
    }
};

class Describer {
  public:
    Describer() {
        opcode_ = get<"Opcode">(py::module_::import("welkor.proto.opcode_wire"));
        json_format_ = py::module_::import("google.protobuf.json_format");
        text_format_ = py::module_::import("google.protobuf.text_format");
        dumps_ = py::module_::import("json").attr("dumps");
        char nonce[32];
        std::snprintf(nonce, sizeof nonce, "%016llx", static_cast<unsigned long long>(std::random_device{}()) << 32 ^
                                                           static_cast<unsigned long long>(std::random_device{}()));
        prefix_ = std::string("welkorbig") + nonce + "_";
        // Whether the text format keeps non-ASCII characters of strings (newer releases) or
        // escapes their UTF-8 bytes.
        py::object probe = get<"Wobj">(py::module_::import("welkor.proto.wobj_wire"))("name"_a = "\u00e9");
        std::string line = text_format_.attr("MessageToString")(probe, "as_one_line"_a = true).cast<std::string>();
        text_mode_ = line.find("\\303") == std::string::npos ? Encoding::text_utf8 : Encoding::text;
    }

    Bigs bigs() const { return Bigs(prefix_, text_mode_); }

    // The opcode's name; a value the schema does not name shows as its number.
    std::string opcode_name(py::handle value) {
        try {
            return py::str(call<"Name">(opcode_, value));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return py::str(py::int_(py::reinterpret_borrow<py::object>(value)));
        }
    }

    // What the dump shows of a content member: its fields as JSON values and as one line of
    // text. Byte strings longer than kShownBytes show as the text "<N bytes>" in both; long
    // strings go into `bigs`.
    std::pair<py::object, py::object> fields(py::handle member, Bigs& bigs) {
        py::object copy = get<"__class__">(member)();
        call<"CopyFrom">(copy, member);
        std::size_t before = bigs.size();
        py::dict marks = shrink(copy, bigs);
        py::object fields = json_format_.attr("MessageToDict")(copy, "preserving_proto_field_name"_a = true);
        name_placeholders(fields, marks);
        py::object text = text_format_.attr("MessageToString")(copy, "as_one_line"_a = true);
        for (std::size_t i = before; i < bigs.size(); ++i)
            text = text.attr("replace")(bigs.as_json(i), bigs.as_text(i));
        return {fields, text};
    }

    // `model` is the object's model account (None for other kinds).
    Shown describe(py::handle obj, py::handle model) {
        Bigs bigs = this->bigs();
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
            auto [fields, text] = this->fields(member, bigs);
            d["fields"] = fields;
            d["text"] = text;
            std::string name = py::str(which);
            d["summary"] = name == "onnx" ? py::reinterpret_borrow<py::object>(model) : content_summary(name, member);
            // A picture's bytes in full, apart from the printed summary.
            if (name == "image") d["npy_base64"] = image_data(member, [&](py::handle b) { return bigs.bytes(b); });
        } else {
            d["fields"] = py::dict();
            d["text"] = "";
            d["summary"] = py::none();
        }
        for (const char* k : {"type", "name", "filepath", "summary"}) d[k] = tokens(d[k], bigs);
        return shown(d, bigs);
    }

    // What stands for an object whose description could not be made: the same keys, with what
    // its envelope says of it and an `error` for a summary.
    Shown stand_in(py::handle obj, const std::string& why) {
        Bigs bigs = this->bigs();
        py::dict d;
        d["id"] = get<"id">(obj);
        d["type"] = tokens(get<"type">(obj), bigs);
        d["name"] = tokens(get<"name">(obj), bigs);
        d["opcode"] = py::str(opcode_name(get<"opcode">(obj)));
        d["transformation"] = py::dict();
        d["panel_id"] = py::none();
        d["filepath"] = py::list();
        d["content"] = call<"WhichOneof">(obj, py::str("data"));
        d["fields"] = py::dict();
        d["text"] = "";
        d["summary"] = py::dict("error"_a = "cannot describe the object: " + why);
        return shown(d, bigs);
    }

    // `value` as indented JSON, each line indented by `depth` more spaces (its place in the
    // dump), cut into pieces at the tokens of `bigs`.
    Shown shown(py::handle value, const Bigs& bigs, int depth = 2) {
        return std::make_shared<const Description>(bigs.cut(json(value, depth)));
    }

    std::string json(py::handle value, int depth = 2) {
        std::string text = dumps_(value, "indent"_a = 1).cast<std::string>();
        std::string pad(depth, ' '), out;
        out.reserve(text.size() + depth * 64);
        std::size_t at = 0;
        while (true) {  // JSON strings hold no raw newlines: each one ends a line
            std::size_t nl = text.find('\n', at);
            out += pad;
            if (nl == std::string::npos) {
                out.append(text, at, std::string::npos);
                return out;
            }
            out.append(text, at, nl + 1 - at);
            at = nl + 1;
        }
    }

  private:
    py::object opcode_, json_format_, text_format_, dumps_;
    std::string prefix_;
    Encoding text_mode_ = Encoding::text;

    // Byte strings up to this size are shown as they are (base64 in JSON, escaped in the text).
    static constexpr Py_ssize_t kShownBytes = 64;

    static py::object placeholder(py::handle b) {
        return py::str("<" + std::to_string(PyBytes_Size(b.ptr())) + " bytes>");
    }

    static bool is_map(py::handle fd) {
        return core::truth(get<"map_entry">(call<"GetOptions">(get<"message_type">(fd))));
    }

    static py::object map_value_type(py::handle fd) {
        py::object value_fd = get<"fields_by_name">(get<"message_type">(fd))["value"];
        return get<"type">(value_fd);
    }

    // A JSON-ready value with its long strings replaced by tokens.
    static py::object tokens(py::handle v, Bigs& bigs) {
        if (Bigs::is_big(v)) return bigs.text(v);
        if (PyDict_Check(v.ptr())) {
            py::dict out;
            for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[kv.first] = tokens(kv.second, bigs);
            return out;
        }
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
            py::list out;
            for (py::handle x : v) out.append(tokens(x, bigs));
            return out;
        }
        return py::reinterpret_borrow<py::object>(v);
    }

    // In a copy of a member: big byte strings become "<N bytes>" (as bytes: the message holds
    // bytes), long strings their tokens. Returns where the placeholders went, for
    // name_placeholders: by field name, the placeholder text (a byte string), a list of (index,
    // text) pairs (repeated byte strings), the same for a message field (a dict), or a list of
    // (index or JSON key, dict) pairs (repeated messages, maps of messages); only where one went.
    static py::dict shrink(py::handle msg, Bigs& bigs) {
        py::dict marks;
        for (py::handle item : call<"ListFields">(msg)) {
            py::object fd = core::item(item, 0), value = core::item(item, 1);
            py::object name = get<"name">(fd);
            int type = py::int_(get<"type">(fd));
            bool repeated = core::truth(get<"is_repeated">(fd));
            if (type == 12 || type == 9) {  // bytes, string
                auto small = [&](py::handle v) -> py::object {
                    if (type == 9)
                        return Bigs::is_big(v) ? py::object(bigs.text(v)) : py::reinterpret_borrow<py::object>(v);
                    if (PyBytes_Size(v.ptr()) <= kShownBytes) return py::reinterpret_borrow<py::object>(v);
                    return placeholder(v);
                };
                if (!repeated) {
                    py::object shown = small(value);
                    if (type == 12 && !shown.is(value)) {
                        marks[name] = shown;
                        shown = py::bytes(py::str(shown).cast<std::string>());
                    }
                    py::setattr(msg, name, shown);
                } else {
                    py::list placed;
                    Py_ssize_t n = py::len(value);
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        py::object v = core::item(value, i), shown = small(v);
                        if (shown.is(v)) continue;
                        if (type == 12) {
                            placed.append(py::make_tuple(i, shown));
                            shown = py::bytes(py::str(shown).cast<std::string>());
                        }
                        value[py::int_(i)] = shown;
                    }
                    if (py::len(placed)) marks[name] = placed;
                }
            } else if (type == 11) {  // message
                if (!repeated) {
                    py::dict inner = shrink(value, bigs);
                    if (py::len(inner)) marks[name] = inner;
                    continue;
                }
                py::list placed;
                if (is_map(fd)) {
                    int vt = py::int_(map_value_type(fd));
                    for (py::handle k : py::list(value)) {
                        if (vt == 11) {
                            py::dict inner = shrink(py::object(value[k]), bigs);
                            if (py::len(inner)) placed.append(py::make_tuple(json_key(k), inner));
                        } else if (vt == 9 && Bigs::is_big(py::object(value[k]))) {
                            value[k] = bigs.text(py::object(value[k]));
                        }
                    }
                } else {
                    Py_ssize_t n = py::len(value);
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        py::dict inner = shrink(core::item(value, i), bigs);
                        if (py::len(inner)) placed.append(py::make_tuple(i, inner));
                    }
                }
                if (py::len(placed)) marks[name] = placed;
            }
        }
        return marks;
    }

    // The JSON form of a map key, as MessageToDict writes it.
    static py::object json_key(py::handle k) {
        if (PyBool_Check(k.ptr())) return py::str(k.ptr() == Py_True ? "true" : "false");
        return py::str(k);
    }

    // In `fields` (MessageToDict of the shrunk copy), a shrunk byte string shows as its
    // placeholder text rather than as base64 of that text, which would read as data. `marks`:
    // what shrink() returned.
    static void name_placeholders(py::handle fields, py::handle marks) {
        if (!PyDict_Check(fields.ptr())) return;  // a wrapper type's plain value
        for (auto kv : py::reinterpret_borrow<py::dict>(marks)) {
            if (!core::truth(fields.attr("__contains__")(kv.first))) continue;
            py::object shown = fields[kv.first];
            if (PyUnicode_Check(kv.second.ptr())) {
                fields[kv.first] = kv.second;
            } else if (PyDict_Check(kv.second.ptr())) {
                name_placeholders(shown, kv.second);
            } else {
                for (py::handle pair : kv.second) {
                    py::object at = core::item(pair, 0), mark = core::item(pair, 1);
                    if (PyUnicode_Check(mark.ptr()))
                        shown[at] = mark;
                    else
                        name_placeholders(py::object(shown[at]), mark);
                }
            }
        }
    }
};

}  // namespace welkor::engine
