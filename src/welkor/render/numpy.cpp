// welkor.render.numpy: Numpy, a reference to a tensor object in the engine.
//
// Data goes either as arrays, each encoded to NPY bytes (np_array entries of the `numpy` member),
// or as paths of .npy/.npz files, made absolute and sent in the envelope's `filepath` list for
// the engine to read. The constructor's `visualize` write selects the `numpy` member for good.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/paths.hpp"
#include "welkor/render/npy.hpp"
#include "welkor/core/binding/prelude.hpp"

namespace {

core::Globals g;
py::handle numpy_class;  // for super(Numpy, self)
py::handle sequence_class;  // collections.abc.Sequence

bool is_sequence(py::handle value) {
    int r = PyObject_IsInstance(value.ptr(), sequence_class.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// A value whose type lives in the numpy module itself (arrays, numpy scalars); subclasses from
// other modules and other libraries' tensors are not.
bool is_numpy_value(py::handle value, py::handle numpy_name) {
    py::object module = get<"__module__">(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))));
    if (!PyUnicode_Check(module.ptr())) return false;
    int eq = PyObject_RichCompareBool(module.ptr(), numpy_name.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

void append_encoded(py::handle self, py::handle value) {
    core::append_item<"numpy", "np_array">(self, welkor::render::npy_bytes(g, value));
}

void append_path(py::handle self, py::handle path) {
    pb::append<"filepath">(get<"proto">(self), core::abspath(g, path, "filepath"));
}

// File paths win over data; both are compared with None by identity.
void add_by_choice(py::handle self, py::handle data, py::handle filepath) {
    if (!filepath.is_none())
        call<"_filepath">(self, filepath);
    else if (!data.is_none())
        call<"_data">(self, data);
}

}  // namespace

WELKOR_MODULE(numpy, m) {
    m.doc() = "The Numpy scene object: numeric data, as arrays or array files, for the engine.";
    g.bind(m);
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");
    core::import_from(m, "welkor.array_codec", "np_to_binary");
    core::import_as(m, "numpy", "np");
    core::import_as(m, "os", "os");
    sequence_class = py::object(py::module_::import("collections.abc").attr("Sequence")).release();

    core::Class c(m, "Numpy", py::make_tuple(wobj),
                  "A reference to a tensor object in the engine: arrays sent as NPY bytes, or paths of\n"
                  ".npy/.npz files that the engine reads. Each array and each path is sent once.");
    numpy_class = c.handle();

    c.def(
        "__init__", {arg("nsocket"), arg("data", py::none()), arg("filepath", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            core::init_base(numpy_class, self, a[0]);  // "Numpy", for subclasses too
            core::write_scalar<"numpy", "visualize">(self, Py_True);
            add_by_choice(self, a[1], a[2]);
            return py::object();
        },
        "Numpy(nsocket, data=None, filepath=None): `data` is an array or a sequence of arrays,\n"
        "`filepath` a path or a sequence of paths (which wins when both are given). Sends nothing.");

    core::def_clear_data<"numpy", "np_array", "visualize">(  // read_as_1d stays
        c, "Empties the arrays and clears `visualize` after a send; `read_as_1d` is kept.");

    c.def(
        "_data", {arg("nparray")},
        [](py::handle self, const Args& a) -> py::object {
            py::handle data = a[0];
            py::object numpy_name = get<"__name__">(g.get<"np">());
            if (is_sequence(data)) {
                // Items that are no numpy values are skipped; an item that cannot be encoded stops
                // the loop, and what was appended before it stays pending.
                py::object items = core::steal_or_throw(PyObject_GetIter(data.ptr()));
                while (PyObject* raw = PyIter_Next(items.ptr())) {
                    py::object item = py::reinterpret_steal<py::object>(raw);
                    if (is_numpy_value(item, numpy_name)) append_encoded(self, item);
                }
                if (PyErr_Occurred()) throw py::error_already_set();
            } else if (is_numpy_value(data, numpy_name)) {
                append_encoded(self, data);
            }
            return py::object();
        },
        "Appends the NPY encoding of each numpy value in `nparray` (one value or a sequence).");

    c.def(
        "_filepath", {arg("filepath")},
        [](py::handle self, const Args& a) -> py::object {
            py::handle paths = a[0];
            if (PyUnicode_Check(paths.ptr())) {
                append_path(self, paths);
            } else if (is_sequence(paths)) {
                // The items as they are now (the envelope's own list grows as paths are added to
                // it), every one checked before any is added: a refused one leaves the envelope as it was.
                py::object items = core::steal_or_throw(PySequence_List(paths.ptr()));
                for (py::handle item : items)
                    if (PyUnicode_Check(item.ptr())) core::refuse_null(item, "filepath");
                for (py::handle item : items)
                    if (PyUnicode_Check(item.ptr())) append_path(self, item);
            }
            return py::object();
        },
        "Appends the absolute form of each string path in `filepath` (one path or a sequence).");

    c.def(
        "update", {arg("data", py::none()), arg("filepath", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            add_by_choice(self, a[0], a[1]);
            return core::call_super<"update">(numpy_class, self);
        },
        "Adds data or paths as the constructor does, then sends. Returns the object.");

    c.def(
        "read_as_1d_data", {arg("read_as_1d", false)},
        [](py::handle self, const Args& a) -> py::object {
            core::write_scalar<"numpy", "read_as_1d">(self, a[0]);
            return py::object();
        },
        "Whether the engine reads the data as a one-dimensional vector; kept across sends.", chained);

    c.def(
        "visualize", {arg("viz", true)},
        [](py::handle self, const Args& a) -> py::object {
            core::write_scalar<"numpy", "visualize">(self, a[0]);
            return py::object();
        },
        "Whether the engine shows the data; goes out with the next send only.", chained);
}
