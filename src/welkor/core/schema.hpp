// Builds a `<stem>_wire` schema module from a serialized FileDescriptorProto, the way
// protoc's Python output does: dependencies first, then descriptors, then registration
// and message classes. The classes are the protobuf runtime's own.
#pragma once

#include <pybind11/pybind11.h>

#include "welkor/core/module.hpp"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace welkor::core {
namespace py = pybind11;

namespace schema_detail {

// The repeated `dependency` field (3) of a serialized FileDescriptorProto, in order.
inline std::vector<std::string> file_dependencies(const unsigned char* p, size_t n) {
    std::vector<std::string> deps;
    size_t i = 0;
    // Reads one base-128 number at i and moves i past it: seven bits per byte, lowest group first,
    // the high bit meaning that more follow. The bytes AC 02 give 0x2C + (2 << 7) = 300. The shift
    // runs from 0 to 63, so an eleventh byte is refused, as is input that ends inside a number.
    auto varint = [&]() {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            if (i >= n || shift > 63) throw std::runtime_error("malformed file descriptor");
            uint8_t b = p[i++];
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
    };
    auto skip = [&](uint64_t len) {
        // i never passes n, so n - i cannot wrap. Testing i + len > n instead could overflow for a
        // huge len and let it through.
        if (len > n - i) throw std::runtime_error("malformed file descriptor");
        i += len;
    };
    while (i < n) {
        uint64_t key = varint();
        // The low three bits are the wire type, the rest the field number: a dependency entry has
        // key 0x1A = 26, where 26 & 7 = 2 and 26 >> 3 = 3. Other fields are stepped over by their
        // wire type alone.
        switch (key & 7) {
        case 0: varint(); break;
        case 1: skip(8); break;
        case 5: skip(4); break;
        case 2: {
            uint64_t len = varint();
            // Kept before skip moves i. The string is built only after skip has checked that all
            // len bytes lie within the data.
            size_t start = i;
            skip(len);
            if ((key >> 3) == 3) deps.emplace_back(reinterpret_cast<const char*>(p) + start, len);
            break;
        }
        default: throw std::runtime_error("malformed file descriptor");
        }
    }
    return deps;
}

// "google/protobuf/x.proto" -> "google.protobuf.x_pb2"; "welkor/proto/x.proto" -> "welkor.proto.x_wire".
inline std::string module_for(const std::string& path) {
    std::string stem = path;
    if (stem.size() > 6 && stem.compare(stem.size() - 6, 6, ".proto") == 0) stem.resize(stem.size() - 6);
    // Tested while the path still has its slashes, since the loop below turns them into dots.
    bool library = stem.rfind("google/protobuf/", 0) == 0;
    for (char& c : stem)
        if (c == '/') c = '.';
    return stem + (library ? "_pb2" : "_wire");
}

inline std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Module-level name of a type's descriptor: "welkor.Wobj.TransformationEntry" -> "_WOBJ_TRANSFORMATIONENTRY".
inline std::string descriptor_name(py::handle type) {
    std::string full = py::str(type.attr("full_name"));
    std::string package = py::str(type.attr("file").attr("package"));
    // The dot is part of the match, so package "welkor" is not cut from a name such as
    // "welkorx.A".
    if (!package.empty() && full.rfind(package + ".", 0) == 0) full = full.substr(package.size() + 1);
    for (char& c : full)
        if (c == '.') c = '_';
    return "_" + upper(full);
}

// Binds nested types at every depth under the joined path: B inside A becomes _A_B, and an enum E
// inside B becomes _A_B_E. These names must agree with descriptor_name, which importing modules
// use to find them. g is a handle to the caller's dict, so the entries land in the module itself.
inline void bind_nested(py::handle msg, const std::string& prefix, py::dict g) {
    for (auto nested : msg.attr("nested_types")) {
        std::string name = prefix + "_" + upper(py::str(nested.attr("name")));
        g[py::str(name)] = nested;
        bind_nested(nested, name, g);
    }
    for (auto e : msg.attr("enum_types")) g[py::str(prefix + "_" + upper(py::str(e.attr("name"))))] = e;
}

// Reads, from the module that declares it, the descriptor of every type a field uses;
// a module lacking that name ends the import with AttributeError.
inline void read_field_types(py::handle msg, const std::string& own_file,
                             const std::map<std::string, py::object>& modules) {
    for (auto nested : msg.attr("nested_types")) read_field_types(nested, own_file, modules);
    for (auto field : msg.attr("fields")) {
        py::object type = field.attr("message_type");
        if (type.is_none()) type = field.attr("enum_type");
        // Neither a message nor an enum: a scalar field has no type to look up.
        if (type.is_none()) continue;
        std::string file = py::str(type.attr("file").attr("name"));
        if (file == own_file) continue;
        auto it = modules.find(file);
        // The map holds only the files listed as dependencies, keyed by their .proto path, so a
        // type declared anywhere else stops the build here.
        if (it == modules.end()) throw std::runtime_error("type from an unimported file: " + file);
        // The value is dropped; the attribute read itself is the check.
        py::object read = it->second.attr(py::str(descriptor_name(type)));
    }
}

// Nested classes are built first because the metaclass call takes the finished namespace. The
// prefix only shapes __qualname__: B inside A gets "A.B", while its __name__ stays "B".
inline py::object make_class(py::handle msg, const std::string& prefix, const py::object& module_name,
                             const py::object& meta, const py::object& base) {
    py::dict ns;
    std::string name = py::str(msg.attr("name"));
    for (auto nested : msg.attr("nested_types"))
        ns[nested.attr("name")] = make_class(nested, prefix + name + ".", module_name, meta, base);
    ns["DESCRIPTOR"] = msg;
    ns["__module__"] = module_name;
    ns["__qualname__"] = py::str(prefix + name);
    return meta(py::str(name), py::make_tuple(base), ns);
}

// The class first, then its nested classes.
inline void register_classes(py::handle cls, const py::object& sym_db) {
    sym_db.attr("RegisterMessage")(cls);
    // Finds each nested class as an attribute of its outer class, which is where make_class put
    // it.
    for (auto nested : cls.attr("DESCRIPTOR").attr("nested_types"))
        register_classes(cls.attr(nested.attr("name")), sym_db);
}

}  // namespace schema_detail

// Fills m in place and returns nothing. The steps depend on their order, and an exception in any
// of them leaves m with whatever was bound before it.
inline void build_schema_module(py::module_ m, const unsigned char* data, size_t size) {
    namespace d = schema_detail;
    // 1. the runtime
    py::module_::import("google.protobuf.descriptor");
    py::object message = py::module_::import("google.protobuf.message");
    py::object reflection = py::module_::import("google.protobuf.reflection");
    py::object sym_db = py::module_::import("google.protobuf.symbol_database").attr("Default")();
    py::object pool = py::module_::import("google.protobuf.descriptor_pool").attr("Default")();
    py::object enum_wrapper = py::module_::import("google.protobuf.internal.enum_type_wrapper").attr("EnumTypeWrapper");

    // 2. the modules of the file's imports, in order
    std::map<std::string, py::object> modules;
    // The map sorts by path, so this vector is what keeps the order of the imports.
    std::vector<py::object> ordered;
    for (const auto& dep : d::file_dependencies(data, size)) {
        py::object mod = py::module_::import("importlib").attr("import_module")(d::module_for(dep));
        modules[dep] = mod;
        ordered.push_back(mod);
    }

    // 3. the file descriptor, after its dependencies' descriptors
    for (auto& mod : ordered) py::object dep = mod.attr("DESCRIPTOR");
    // The pool resolves the file's imports while adding it, so the dependency modules must have
    // put theirs in first.
    py::object file = pool.attr("AddSerializedFile")(py::bytes(reinterpret_cast<const char*>(data), size));
    py::dict g = m.attr("__dict__");
    g["DESCRIPTOR"] = file;

    // 4. message and enum descriptors under their capitalised names
    py::dict messages = py::dict(file.attr("message_types_by_name"));
    for (auto [name, msg] : messages) {
        // The underscore and capitals keep descriptors apart from the classes bound later: Wobj
        // gives _WOBJ here and Wobj in the last step.
        std::string key = "_" + d::upper(py::str(name));
        g[py::str(key)] = msg;
        d::bind_nested(msg, key, g);
    }
    py::dict enums = py::dict(file.attr("enum_types_by_name"));
    for (auto [name, e] : enums) g[py::str("_" + d::upper(py::str(name)))] = e;

    // 5. the field types declared by imported files
    std::string own = py::str(file.attr("name"));
    for (auto [name, msg] : messages) d::read_field_types(msg, own, modules);

    // 7. registration
    sym_db.attr("RegisterFileDescriptor")(file);

    // 8. enum wrappers and constants, then message classes
    for (auto [name, e] : enums) {
        g[name] = enum_wrapper(e);
        // Values of a top-level enum become plain integers in the module, beside the wrapper.
        // Nested enums get no such entries here.
        for (auto value : e.attr("values")) g[value.attr("name")] = value.attr("number");
    }
    py::object module_name = m.attr("__name__");
    py::object meta = reflection.attr("GeneratedProtocolMessageType");
    py::object base = message.attr("Message");
    for (auto [name, msg] : messages) {
        py::object cls = d::make_class(msg, "", module_name, meta, base);
        d::register_classes(cls, sym_db);
        g[name] = cls;
    }
}

}  // namespace welkor::core
