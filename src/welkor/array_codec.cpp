// welkor.array_codec: arrays to NPY bytes for the engine, the Bytes stream and the grid layout.
//
// The NPY encoding is written here: the header as numpy.save writes it (format 1.0) and the
// array's elements copied once, straight into the bytes object that the returned stream wraps.
// What the encoder does not cover (structured, object and user-defined dtypes, dtypes with
// metadata, ndarray subclasses that redefine what numpy.save reads, values that dispatch
// numpy.save elsewhere) goes to numpy.save itself, so the bytes and errors stay numpy's.
#include "welkor/core/wire/alloc.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/object.hpp"
#include "welkor/core/binding/prelude.hpp"

#include <pybind11/numpy.h>

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

core::Globals g;  // this module's names (`np`, `io`), looked up at call time

// Layout constants of the installed numpy's NPY writer, read at import. The encoder is off
// (numpy.save does everything) when numpy does not publish them.
struct NpyLayout {
    bool usable = false;
    std::size_t align = 64;
    std::size_t growth_digits = 21;
};
NpyLayout g_layout;

// Copies at least this many bytes with the GIL released.
constexpr std::size_t kReleaseGilBytes = std::size_t(1) << 18;

// numpy.save into a fresh in-memory stream, rewound.
py::object numpy_save(py::handle value) {
    py::object stream = core::invoke(core::get<"BytesIO">(g.get<"io">()));
    g.get<"np">().attr("save")(stream, value, py::arg("allow_pickle") = false);
    core::call<"seek">(stream, py::int_(0));
    return stream;
}

bool same_attr(py::handle type_a, py::handle type_b, const char* name) {
    py::object a = py::reinterpret_steal<py::object>(PyObject_GetAttrString(type_a.ptr(), name));
    if (!a) {
        PyErr_Clear();
        return false;
    }
    py::object b = py::reinterpret_steal<py::object>(PyObject_GetAttrString(type_b.ptr(), name));
    if (!b) {
        PyErr_Clear();
        return false;
    }
    return a.is(b);
}

// An ndarray subclass is encoded here only when numpy.save would read it through ndarray's own
// attributes (a masked array, for one, redefines `shape`).
bool plain_enough(PyObject* arr) {
    PyTypeObject* ndarray = py::detail::npy_api::get().PyArray_Type_;
    if (Py_TYPE(arr) == ndarray) return true;
    py::handle sub(reinterpret_cast<PyObject*>(Py_TYPE(arr)));
    py::handle base(reinterpret_cast<PyObject*>(ndarray));
    for (const char* name : {"shape", "dtype", "flags", "itemsize", "__array_function__"})
        if (!same_attr(sub, base, name)) return false;
    return true;
}

// The header's 'descr' value for a dtype the encoder handles, or empty when numpy must do it.
// Such a dtype is numpy's own (legacy), without fields, sub-array, metadata or objects; its
// descr is then dtype.str, whose repr is the text in single quotes.
std::string plain_descr_uncached(py::handle dtype) {
    py::object legacy =
        py::reinterpret_steal<py::object>(PyObject_GetAttrString((PyObject*)Py_TYPE(dtype.ptr()), "_legacy"));
    if (!legacy) {
        PyErr_Clear();
        return {};
    }
    if (!core::truth(legacy)) return {};
    if (!core::get<"names">(dtype).is_none() || !core::get<"subdtype">(dtype).is_none() ||
        !core::get<"metadata">(dtype).is_none() || core::truth(core::get<"hasobject">(dtype)))
        return {};
    py::object str = core::get<"str">(dtype);
    if (!PyUnicode_Check(str.ptr())) return {};
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (!text) throw py::error_already_set();
    if (n == 0 || n > 64) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c < 0x20 || c > 0x7e || c == '\'' || c == '\\') return {};
    }
    return "'" + std::string(text, std::size_t(n)) + "'";
}

// The descr texts of the last few plain dtypes, each dtype held by a reference so that its
// address names it (a plain dtype holds nothing of the caller's and does not change). Used
// with the GIL held; references are given up on eviction and left to the process at exit.
struct DescrCache {
    static constexpr std::size_t kSize = 16;
    PyObject* keys[kSize] = {};
    std::string values[kSize];
    std::size_t next = 0;
};
DescrCache* g_descr_cache = new DescrCache;

const std::string& plain_descr(py::handle dtype) {
    DescrCache& c = *g_descr_cache;
    for (std::size_t i = 0; i < DescrCache::kSize; ++i)
        if (c.keys[i] == dtype.ptr()) return c.values[i];
    static const std::string not_plain;
    std::string value = plain_descr_uncached(dtype);
    if (value.empty()) return not_plain;
    std::size_t slot = c.next;
    c.next = (c.next + 1) % DescrCache::kSize;
    Py_XDECREF(c.keys[slot]);
    c.keys[slot] = dtype.inc_ref().ptr();
    c.values[slot] = std::move(value);
    return c.values[slot];
}

// Arrays of more axes than this (numpy itself allows 64) go to numpy.save.
constexpr int kMaxDims = 64;

void append_int(std::string& out, Py_ssize_t v) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, end);
}

// The NPY format 1.0 header: magic, version, header length, the dict text padded with spaces
// (room for the growing axis, then up to the alignment) and a newline. Empty when the text
// does not fit the 16-bit length of format 1.0.
std::string npy_header(const std::string& descr, bool fortran, int nd, const Py_ssize_t* shape) {
    constexpr std::size_t magic_and_length = 8 + 2;
    std::string out;
    out.reserve(magic_and_length + 128 + descr.size() + std::size_t(nd) * 22 + g_layout.align);
    out.append("\x93NUMPY\x01\x00\0\0", magic_and_length);  // the length is filled in below
    out += "{'descr': ";
    out += descr;
    out += fortran ? ", 'fortran_order': True, 'shape': (" : ", 'fortran_order': False, 'shape': (";
    for (int i = 0; i < nd; ++i) {
        if (i) out += ", ";
        append_int(out, shape[i]);
    }
    out += nd == 1 ? ",), }" : "), }";
    if (nd > 0) {
        std::string last;
        append_int(last, shape[fortran ? nd - 1 : 0]);
        if (last.size() < g_layout.growth_digits) out.append(g_layout.growth_digits - last.size(), ' ');
    }
    std::size_t hlen = out.size() - magic_and_length + 1;
    std::size_t pad = g_layout.align - (magic_and_length + hlen) % g_layout.align;
    std::size_t stored = hlen + pad;
    if (stored > 0xffff) return {};
    out[8] = char(stored & 0xff);
    out[9] = char(stored >> 8);
    out.append(pad, ' ');
    out.push_back('\n');
    return out;
}

// Large outputs are fresh memory that the copy faults in page by page; with transparent huge
// pages that costs far less (numpy asks the same for its large buffers).
void advise_huge_pages(char* begin, std::size_t size) {
#if defined(MADV_HUGEPAGE)
    constexpr std::size_t kMinBytes = std::size_t(1) << 22;
    if (size < kMinBytes) return;
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    if (page == 0 || page == std::uintptr_t(-1)) return;
    std::uintptr_t first = (std::uintptr_t(begin) + page - 1) / page * page;
    std::uintptr_t last = (std::uintptr_t(begin) + size) / page * page;
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)size;
#endif
}

// memcpy of a large block in up to four parts at once: one thread copies about half the
// bandwidth a machine's memory gives. Blocks under 16 MiB, or a process allowed one CPU, copy
// in one piece; a part whose thread cannot start is copied here.
void copy_block(char* dst, const char* src, std::size_t n) {
    constexpr std::size_t kMinPart = std::size_t(8) << 20;
    static const std::size_t cpus = [] {
        cpu_set_t set;
        return ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::size_t(CPU_COUNT(&set)) : std::size_t(1);
    }();
    const std::size_t parts = std::min({std::size_t(4), cpus, n / kMinPart});
    if (parts < 2) {
        std::memcpy(dst, src, n);
        return;
    }
    const std::size_t part = n / parts / 64 * 64;
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < parts; ++i) {
        const std::size_t at = i * part, len = i + 1 == parts ? n - at : part;
        try {
            helpers.emplace_back([=] { std::memcpy(dst + at, src + at, len); });
        } catch (const std::system_error&) {
            std::memcpy(dst + at, src + at, len);
        }
    }
    std::memcpy(dst, src, part);
    for (auto& t : helpers) t.join();
}

template <std::size_t N>
void copy_items(char* dst, const char* src, Py_ssize_t count, Py_ssize_t stride) {
    for (Py_ssize_t i = 0; i < count; ++i, dst += N, src += stride) std::memcpy(dst, src, N);
}

// Copies the elements of a strided array into `dst`, in C order or in Fortran order. Axes of
// length 1 are dropped and axes that continue each other in memory are merged, so a
// contiguous array is one memcpy and other layouts copy whole inner runs where they can.
void copy_elements(char* dst, const char* src, int nd, const Py_ssize_t* shape, const Py_ssize_t* strides,
                   std::size_t itemsize, bool fortran) {
    struct Axis {
        Py_ssize_t extent, stride;
    };
    Axis merged[kMaxDims];  // innermost first
    int count = 0;
    for (int k = 0; k < nd; ++k) {
        int i = fortran ? k : nd - 1 - k;  // innermost axis first
        if (shape[i] == 0) return;
        if (shape[i] == 1) continue;
        Py_ssize_t span;
        if (count && !__builtin_mul_overflow(merged[count - 1].stride, merged[count - 1].extent, &span) &&
            strides[i] == span)
            merged[count - 1].extent *= shape[i];
        else
            merged[count++] = {shape[i], strides[i]};
    }
    const auto item = Py_ssize_t(itemsize);
    if (count == 0) {
        std::memcpy(dst, src, itemsize);
        return;
    }
    const Axis inner = merged[0];
    const bool inner_run = inner.stride == item;
    auto copy_inner = [&](char* d, const char* s) {
        if (inner_run) {
            copy_block(d, s, std::size_t(inner.extent) * itemsize);
            return;
        }
        switch (itemsize) {
        case 1: copy_items<1>(d, s, inner.extent, inner.stride); break;
        case 2: copy_items<2>(d, s, inner.extent, inner.stride); break;
        case 4: copy_items<4>(d, s, inner.extent, inner.stride); break;
        case 8: copy_items<8>(d, s, inner.extent, inner.stride); break;
        case 16: copy_items<16>(d, s, inner.extent, inner.stride); break;
        default:
            for (Py_ssize_t i = 0; i < inner.extent; ++i, d += item, s += inner.stride) std::memcpy(d, s, itemsize);
        }
    };
    const std::size_t run_bytes = std::size_t(inner.extent) * itemsize;
    const int outer_dims = count - 1;
    Py_ssize_t index[kMaxDims] = {};
    const char* s = src;
    for (;;) {
        copy_inner(dst, s);
        dst += run_bytes;
        // Odometer over the outer axes, innermost of them first.
        int k = 0;
        for (; k < outer_dims; ++k) {
            const Axis& a = merged[k + 1];
            s += a.stride;
            if (++index[k] < a.extent) break;
            s -= a.stride * a.extent;
            index[k] = 0;
        }
        if (k == outer_dims) return;
    }
}

// The encoding of an ndarray, or None when numpy.save must make it.
py::object encode(PyObject* arr) {
    if (!g_layout.usable || !plain_enough(arr)) return py::none();
    auto* fields = py::detail::array_proxy(arr);
    py::handle dtype(fields->descr);
    const std::string descr = plain_descr(dtype);
    if (descr.empty()) return py::none();

    const int nd = fields->nd;
    if (nd < 0 || nd > kMaxDims) return py::none();
    const Py_ssize_t* shape = fields->dimensions;
    const Py_ssize_t* strides = fields->strides;
    const int flags = fields->flags;
    const bool c_contiguous = flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_;
    const bool f_contiguous = flags & py::detail::npy_api::NPY_ARRAY_F_CONTIGUOUS_;
    const bool fortran = !c_contiguous && f_contiguous;

    const py::ssize_t itemsize = py::reinterpret_borrow<py::dtype>(dtype).itemsize();
    std::size_t nbytes = itemsize < 0 ? 0 : std::size_t(itemsize);
    for (int i = 0; i < nd; ++i) {
        if (shape[i] < 0 || __builtin_mul_overflow(nbytes, std::size_t(shape[i]), &nbytes))
            core::raise(PyExc_MemoryError, "array is too big to encode");
    }

    std::string header = npy_header(descr, fortran, nd, shape);
    if (header.empty()) return py::none();
    std::size_t total = 0;
    if (__builtin_add_overflow(header.size(), nbytes, &total) || total > std::size_t(PY_SSIZE_T_MAX))
        core::raise(PyExc_MemoryError, "array is too big to encode");
    if (total >= core::kKeepFrom) core::keep_buffers_for(total, 2);  // before the block and the envelope's copy
    py::object out = core::steal_or_throw(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(total)));
    char* dst = PyBytes_AS_STRING(out.ptr());
    advise_huge_pages(dst, total);
    std::memcpy(dst, header.data(), header.size());
    dst += header.size();
    if (nbytes) {
        // We hold a reference to the array, so its buffer stays put while the GIL is released.
        const char* src = fields->data;
        if (nbytes >= kReleaseGilBytes) {
            py::gil_scoped_release unlocked;
            copy_elements(dst, src, nd, shape, strides, std::size_t(itemsize), fortran);
        } else {
            copy_elements(dst, src, nd, shape, strides, std::size_t(itemsize), fortran);
        }
    }
    return out;
}

py::object np_to_binary(py::handle nparray) {
    auto& api = py::detail::npy_api::get();
    auto value = py::reinterpret_borrow<py::object>(nparray);
    if (!api.PyArray_Check_(value.ptr())) {
        // numpy.save dispatches on __array_function__ before converting: leave such values to it.
        if (PyObject_HasAttrString((PyObject*)Py_TYPE(value.ptr()), "__array_function__")) return numpy_save(value);
        value = core::invoke(core::get<"asanyarray">(g.get<"np">()), value);
        if (!api.PyArray_Check_(value.ptr())) return numpy_save(value);
    }
    py::object encoded = encode(value.ptr());
    if (encoded.is_none()) return numpy_save(value);
    // A BytesIO made from a bytes object shares it until written to: no second copy.
    return core::invoke(core::get<"BytesIO">(g.get<"io">()), encoded);
}

// grid(items, cell_height, cell_width, num_columns, origin, do_update, reverse_y)
py::object grid(const Args& a) {
    py::handle items = a[0], cell_height = a[1], cell_width = a[2], origin = a[4], do_update = a[5], reverse_y = a[6];
    py::object whole = core::steal_or_throw(PyNumber_Long(a[3].ptr()));
    py::object n_obj = core::steal_or_throw(PyNumber_Absolute(whole.ptr()));
    Py_ssize_t n = PyLong_AsSsize_t(n_obj.ptr());
    if (n == -1 && PyErr_Occurred()) {
        // More columns than any sequence can hold items: everything lands in row 0.
        PyErr_Clear();
        n = PY_SSIZE_T_MAX;
    }
    if (n < 1) core::raise(PyExc_Exception, "Parameter `num_columns` needs to be a positive non-zero integer");

    const Py_ssize_t count = PyObject_Size(items.ptr());
    if (count < 0) throw py::error_already_set();
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> cells;  // (column, row)
    cells.reserve(std::size_t(count));
    for (Py_ssize_t i = 0; i < count; ++i) cells.emplace_back(i % n, i / n);

    for (Py_ssize_t i = 0; i < count; ++i) {
        auto [c, r] = cells[std::size_t(i)];
        // Evaluated in the order of origin[0] + cell_width * c, then the y and z terms.
        py::object x = origin[py::int_(0)];
        x = x + cell_width * py::int_(c);
        py::object y = origin[py::int_(1)];
        py::object step = cell_height * py::int_(core::truth(reverse_y) ? -r : r);
        y = y + step;
        py::object z = origin[py::int_(2)];
        py::object item = items[py::int_(i)];
        core::call_kw<"position">(item, {},
                                  {{core::interned<"x">(), x}, {core::interned<"y">(), y}, {core::interned<"z">(), z}});
        if (core::truth(do_update)) core::call<"update">(item);
    }
    return {};
}

void read_layout() {
    try {
        py::module_ format = py::module_::import("numpy.lib.format");
        auto align = format.attr("ARRAY_ALIGN").cast<long long>();
        auto digits = format.attr("GROWTH_AXIS_MAX_DIGITS").cast<long long>();
        if (align < 1 || align > 4096 || digits < 0 || digits > 64) return;
        g_layout = {true, std::size_t(align), std::size_t(digits)};
    } catch (py::error_already_set&) {
        // An older or newer numpy without these names: numpy.save makes every encoding.
    } catch (py::cast_error&) {
    }
}

}  // namespace

WELKOR_MODULE(array_codec, m) {
    m.doc() = "Arrays to NPY bytes for the engine, an in-memory stream with a length, and a grid layout.";
    g.bind(m);
    py::object io = core::import_as(m, "io", "io");
    core::import_as(m, "numpy", "np");
    read_layout();

    core::def_function(
        m, "np_to_binary", {arg("nparray")}, [](const Args& a) { return np_to_binary(a[0]); },
        "The NPY encoding of an array (what numpy.save writes with pickling refused), as a new\n"
        "in-memory binary stream at offset 0. A value that is not an array is converted by numpy.");

    core::Class bytes(m, "Bytes", py::make_tuple(core::get<"BytesIO">(io)),
                      "An in-memory binary stream whose len() is the size of its whole content.");
    bytes.def("__len__", {}, [](py::handle self, const Args&) -> py::object {
        // the whole content as the stream reports it, wherever the position is
        return py::int_(py::len(core::call<"getvalue">(self)));
    });

    // One default list, shared by every call that omits `items`; grid never changes it.
    core::def_function(m, "grid",
                       {arg("items", py::list()), arg("cell_height", 1), arg("cell_width", 1), arg("num_columns", 3),
                        arg("origin", py::make_tuple(0, 0, 0)), arg("do_update", true), arg("reverse_y", true)},
                       grid,
                       "Places the scene objects on a grid of `num_columns` columns from `origin`, rows running\n"
                       "down (or up when `reverse_y` is false), and sends each right after placing it when\n"
                       "`do_update` is true.");
}
