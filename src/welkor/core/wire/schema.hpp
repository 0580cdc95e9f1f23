// Builds a `<stem>_wire` schema module from a serialized FileDescriptorProto, the way
// protoc's Python output does: dependencies first, then descriptors, then registration
// and message classes. The classes are the protobuf runtime's own.
//
// Written against the Python C API alone, without the binding library: a schema module holds
// its descriptor bytes and an init function; the builder (schema.cpp) is compiled once, into a
// shared library the schema modules link (found beside them at run time).
//
// WELKOR_SCHEMA_MODULE(name, data) defines the module `name` (multi-phase init, so its name is
// the full dotted one); an error while it is built reaches the importer unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

extern "C" int welkor_schema_exec(PyObject* module, const unsigned char* data, size_t size);

#define WELKOR_SCHEMA_MODULE(name, data)                                                                       \
    static int welkor_schema_exec_##name(PyObject* m) { return welkor_schema_exec(m, data, sizeof data); }     \
    static PyModuleDef_Slot welkor_schema_slots[] = {{Py_mod_exec, (void*)welkor_schema_exec_##name},          \
                                                      {0, nullptr}};                                           \
    static PyModuleDef welkor_schema_def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,                 \
                                            welkor_schema_slots, nullptr, nullptr, nullptr};                   \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##name() {                              \
        return PyModuleDef_Init(&welkor_schema_def);                                                           \
    }
