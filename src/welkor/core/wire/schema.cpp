// The builder behind every `<stem>_wire` schema module (see schema.hpp). It lives once in a
// shared library beside the schema modules instead of once in each of them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "welkor/core/wire/schema.hpp"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace welkor::core::schema_detail {
namespace {

// An owned reference; empty means a Python error is set.
class Ref {
  public:
    // An empty Ref is harmless to destroy, since Py_XDECREF accepts null.
    Ref() = default;
    explicit Ref(PyObject* p) : p_(p) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // The source is left null, so one reference is released once however often it is moved, as
    // when the vector of modules grows.
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // The old reference goes to the source and is released when that dies; moving a Ref onto
    // itself changes nothing.
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

// Thrown once a Python error is set; caught at the module boundary.
struct Failed {};

// Turns the C API's null result into Failed, so that unwinding releases the Refs held on the way
// out. Use it only on calls that set a Python error when they return null.
PyObject* ok(PyObject* p) {
    if (!p) throw Failed{};
    return p;
}
// Takes over a new reference. A borrowed one must not be passed here, or it would be released once
// too often.
Ref own(PyObject* p) { return Ref(ok(p)); }
// The same conversion for calls that return a negative int on error.
void check(int rc) {
    if (rc < 0) throw Failed{};
}
Ref attr(PyObject* o, const char* name) { return own(PyObject_GetAttrString(o, name)); }
Ref import(const char* name) { return own(PyImport_ImportModule(name)); }
Ref text(const std::string& s) { return own(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))); }
// The UTF-8 buffer belongs to the str object, so it is copied out before the caller lets that
// object go.
std::string utf8(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw Failed{};
    return std::string(s, size_t(n));
}
// Goes through str(), so an attribute that is not a str is converted rather than refused.
std::string str_attr(PyObject* o, const char* name) {
    Ref s = own(PyObject_Str(attr(o, name).get()));
    return utf8(s.get());
}
[[noreturn]] void fail(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw Failed{};
}

// Calls fn(item) for each item of an iterable.
template <class F>
void each(PyObject* iterable, F&& fn) {
    // PyIter_Next returns null both at the end and on an error; the check after the loop tells
    // them apart. The item is released after fn returns, so an fn that keeps it must take its own
    // reference.
    Ref it = own(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item(raw);
        fn(item.get());
    }
    if (PyErr_Occurred()) throw Failed{};
}
template <class F>
void each_attr(PyObject* o, const char* name, F&& fn) {
    Ref seq = attr(o, name);
    each(seq.get(), fn);
}

// The (name, value) pairs of a mapping, as a list taken once.
Ref items(PyObject* o, const char* name) {
    // The mapping is copied into a real dict first, because PyDict_Items takes nothing else. The
    // result is a plain list of tuples, which the unchecked list and tuple macros in build rely
    // on.
    Ref mapping = attr(o, name);
    Ref d = own(PyDict_New());
    check(PyDict_Update(d.get(), mapping.get()));
    return own(PyDict_Items(d.get()));
}

void set(PyObject* dict, const std::string& key, PyObject* value) {
    // The dict takes its own references to key and value, so the caller still owns what it passed;
    // an existing key is overwritten.
    check(PyDict_SetItem(dict, text(key).get(), value));
}

// The repeated `dependency` field (3) of a serialized FileDescriptorProto, in order.
std::vector<std::string> file_dependencies(const unsigned char* p, size_t n) {
    // The bytes are walked by hand because build needs the dependency names before the pool is
    // given the file. For example 1a 03 61 2f 62: the key 0x1a is 26, so wire type 26 & 7 = 2 and
    // field 26 >> 3 = 3; the length is 3 and the name "a/b".
    std::vector<std::string> deps;
    size_t i = 0;
    auto bad = [] { fail(PyExc_RuntimeError, "malformed file descriptor"); };
    auto varint = [&]() {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            // The bound is tested before the byte is read. A tenth byte has shift 63 and is the
            // last accepted. Example: 96 01 gives 0x16 + (1 << 7) = 22 + 128 = 150.
            if (i >= n || shift > 63) bad();
            uint8_t b = p[i++];
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
    };
    auto skip = [&](uint64_t len) {
        // Compared with the bytes left, not as i + len > n, where a huge length could wrap round.
        // Here i never exceeds n, so the subtraction cannot wrap.
        if (len > n - i) bad();
        i += len;
    };
    while (i < n) {
        uint64_t key = varint();
        switch (key & 7) {
        case 0: varint(); break;
        case 1: skip(8); break;
        case 5: skip(4); break;
        case 2: {
            uint64_t len = varint();
            // Kept because skip moves i past the payload; skip also proves the range lies inside
            // the buffer before the string is built from it.
            size_t start = i;
            skip(len);
            if ((key >> 3) == 3) deps.emplace_back(reinterpret_cast<const char*>(p) + start, len);
            break;
        }
        // Groups (3 and 4) and the undefined wire types 6 and 7 carry no length to step over, so
        // the walk cannot go on.
        default: bad();
        }
    }
    return deps;
}

// "google/protobuf/x.proto" -> "google.protobuf.x_pb2"; "welkor/proto/x.proto" -> "welkor.proto.x_wire".
std::string module_for(const std::string& path) {
    std::string stem = path;
    if (stem.size() > 6 && stem.compare(stem.size() - 6, 6, ".proto") == 0) stem.resize(stem.size() - 6);
    // Tested before the slashes become dots, since the prefix is spelled with slashes.
    bool library = stem.rfind("google/protobuf/", 0) == 0;
    for (char& c : stem)
        if (c == '/') c = '.';
    return stem + (library ? "_pb2" : "_wire");
}

std::string upper(std::string s) {
    // Without the cast to unsigned char, a negative char would be undefined behaviour in toupper.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// "_" + upper(s), appended in place (GCC 12 warns falsely on the concatenation).
std::string key(const std::string& prefix, const std::string& s) {
    // The prefix is taken as it stands, so callers pass one already in capitals: key("_A", "b")
    // gives "_A_B".
    std::string k = prefix;
    k += '_';
    k += upper(s);
    return k;
}

// Module-level name of a type's descriptor: "welkor.Wobj.TransformationEntry" -> "_WOBJ_TRANSFORMATIONENTRY".
std::string descriptor_name(PyObject* type) {
    std::string full = str_attr(type, "full_name");
    std::string package = str_attr(attr(type, "file").get(), "package");
    // The dot is part of the comparison, so package "a" is cut from "a.B.C", leaving "B.C", but
    // not from "ab.C".
    if (!package.empty() && full.rfind(package + ".", 0) == 0) full = full.substr(package.size() + 1);
    for (char& c : full)
        if (c == '.') c = '_';
    return key("", full);
}

void bind_nested(PyObject* msg, const std::string& prefix, PyObject* g) {
    // Names grow by one level per recursion: "_A", then "_A_B", then "_A_B_C". They must match
    // what descriptor_name derives from the full name, because read_field_types looks them up in
    // this form in other schema modules.
    each_attr(msg, "nested_types", [&](PyObject* nested) {
        std::string name = key(prefix, str_attr(nested, "name"));
        set(g, name, nested);
        bind_nested(nested, name, g);
    });
    each_attr(msg, "enum_types",
              [&](PyObject* e) { set(g, key(prefix, str_attr(e, "name")), e); });
}

// Reads, from the module that declares it, the descriptor of every type a field uses;
// a module lacking that name ends the import with AttributeError.
void read_field_types(PyObject* msg, const std::string& own_file,
                             const std::vector<std::pair<std::string, Ref>>& modules) {
    each_attr(msg, "nested_types", [&](PyObject* nested) { read_field_types(nested, own_file, modules); });
    each_attr(msg, "fields", [&](PyObject* field) {
        // A message field has message_type, an enum field enum_type; a scalar field has None for
        // both and needs no lookup.
        Ref type = attr(field, "message_type");
        if (type.get() == Py_None) type = attr(field, "enum_type");
        if (type.get() == Py_None) return;
        std::string file = str_attr(attr(type.get(), "file").get(), "name");
        if (file == own_file) return;
        for (const auto& [name, module] : modules)
            if (name == file) {
                // The value is dropped; only the lookup matters, as attr throws when the name is
                // absent.
                attr(module.get(), descriptor_name(type.get()).c_str());
                return;
            }
        // The list holds the file's direct dependencies only, so a type declared in any other file
        // ends the import here.
        fail(PyExc_RuntimeError, "type from an unimported file: " + file);
    });
}

Ref make_class(PyObject* msg, const std::string& prefix, PyObject* module_name, PyObject* meta,
                      PyObject* base) {
    Ref ns = own(PyDict_New());
    std::string name = str_attr(msg, "name");
    // Nested classes are made first, because they must be in the namespace when the metaclass
    // creates the outer class. The prefix grows on the way down: inside "A", class "B" gets the
    // qualified name "A.B".
    each_attr(msg, "nested_types", [&](PyObject* nested) {
        Ref cls = make_class(nested, prefix + name + ".", module_name, meta, base);
        check(PyDict_SetItem(ns.get(), attr(nested, "name").get(), cls.get()));
    });
    // The metaclass builds the message class from this entry, so it has to be set before the call
    // below.
    check(PyDict_SetItemString(ns.get(), "DESCRIPTOR", msg));
    check(PyDict_SetItemString(ns.get(), "__module__", module_name));
    set(ns.get(), "__qualname__", text(prefix + name).get());
    // The format yields the arguments (name, (base,), namespace), the same three that type()
    // takes.
    return own(PyObject_CallFunction(meta, "O(O)O", text(name).get(), base, ns.get()));
}

// The class first, then its nested classes.
void register_classes(PyObject* cls, PyObject* sym_db) {
    // The returned object is released at once; own is here to turn a failure into Failed.
    own(PyObject_CallMethod(sym_db, "RegisterMessage", "O", cls));
    Ref descriptor = attr(cls, "DESCRIPTOR");
    each_attr(descriptor.get(), "nested_types", [&](PyObject* nested) {
        // Finds the class make_class stored under the nested type's name, so this runs only after
        // the whole class tree exists.
        Ref inner = own(PyObject_GetAttr(cls, attr(nested, "name").get()));
        register_classes(inner.get(), sym_db);
    });
}

void build(PyObject* m, const unsigned char* data, size_t size) {
    // 1. the runtime
    import("google.protobuf.descriptor");
    Ref message = import("google.protobuf.message");
    Ref reflection = import("google.protobuf.reflection");
    Ref sym_db = own(PyObject_CallMethod(import("google.protobuf.symbol_database").get(), "Default", nullptr));
    Ref pool = own(PyObject_CallMethod(import("google.protobuf.descriptor_pool").get(), "Default", nullptr));
    Ref enum_wrapper = attr(import("google.protobuf.internal.enum_type_wrapper").get(), "EnumTypeWrapper");

    // 2. the modules of the file's imports, in order
    std::vector<std::pair<std::string, Ref>> modules;
    Ref importlib = import("importlib");
    for (const auto& dep : file_dependencies(data, size))
        modules.emplace_back(dep, own(PyObject_CallMethod(importlib.get(), "import_module", "s",
                                                          module_for(dep).c_str())));

    // 3. the file descriptor, after its dependencies' descriptors
    for (const auto& [name, module] : modules) attr(module.get(), "DESCRIPTOR");
    // The pool resolves the file's imports against files it already holds, which is why the
    // dependency modules are imported first. The "#" length is read as Py_ssize_t because
    // PY_SSIZE_T_CLEAN is defined before Python.h.
    Ref file = own(PyObject_CallMethod(pool.get(), "AddSerializedFile", "y#",
                                       reinterpret_cast<const char*>(data), Py_ssize_t(size)));
    PyObject* g = PyModule_GetDict(m);  // borrowed
    check(PyDict_SetItemString(g, "DESCRIPTOR", file.get()));

    // 4. message and enum descriptors under their capitalised names
    Ref messages = items(file.get(), "message_types_by_name");
    Ref enums = items(file.get(), "enum_types_by_name");
    // Hands fn borrowed references; the list keeps them alive during the call. The same list
    // serves several steps, so they see the same types in the same order.
    auto pairs = [](const Ref& list, auto&& fn) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list.get()); i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(list.get(), i);
            fn(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
        }
    };
    pairs(messages, [&](PyObject* name, PyObject* msg) {
        std::string k = key("", utf8(name));
        set(g, k, msg);
        bind_nested(msg, k, g);
    });
    pairs(enums, [&](PyObject* name, PyObject* e) { set(g, key("", utf8(name)), e); });

    // 5. the field types declared by imported files
    std::string own_file = str_attr(file.get(), "name");
    // Runs before registration, so a missing type stops the import before the symbol database is
    // touched.
    pairs(messages, [&](PyObject*, PyObject* msg) { read_field_types(msg, own_file, modules); });

    // 6. registration
    own(PyObject_CallMethod(sym_db.get(), "RegisterFileDescriptor", "O", file.get()));

    // 7. enum wrappers and constants, then message classes
    pairs(enums, [&](PyObject* name, PyObject* e) {
        Ref wrapper = own(PyObject_CallOneArg(enum_wrapper.get(), e));
        check(PyDict_SetItem(g, name, wrapper.get()));
        // Values of a top-level enum become module constants: a value RED numbered 2 is bound as
        // RED = 2. Enums nested in messages are not in this list; bind_nested binds only their
        // descriptors.
        each_attr(e, "values", [&](PyObject* value) {
            check(PyDict_SetItem(g, attr(value, "name").get(), attr(value, "number").get()));
        });
    });
    Ref module_name = attr(m, "__name__");
    Ref meta = attr(reflection.get(), "GeneratedProtocolMessageType");
    Ref base = attr(message.get(), "Message");
    pairs(messages, [&](PyObject* name, PyObject* msg) {
        Ref cls = make_class(msg, "", module_name.get(), meta.get(), base.get());
        // Registration comes before the class is bound in the module, so a class that fails to
        // register is not bound there.
        register_classes(cls.get(), sym_db.get());
        check(PyDict_SetItem(g, name, cls.get()));
    });
}

}  // namespace
}  // namespace welkor::core::schema_detail

// The module's exec slot: a Python error passes to the importer as it is.
extern "C" __attribute__((visibility("default"))) int welkor_schema_exec(PyObject* m, const unsigned char* data,
                                                                         size_t size) {
    // No C++ exception may leave this function, since its caller is the interpreter's C code; -1
    // with a Python error set is how an exec slot reports failure.
    try {
        welkor::core::schema_detail::build(m, data, size);
        return 0;
    } catch (const welkor::core::schema_detail::Failed&) {
        return -1;
    } catch (const std::exception& e) {
        // Covers C++ failures such as std::bad_alloc, which set no Python error; one that is
        // already set is kept rather than replaced.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
        return -1;
    }
}
