// welkor.render.table: Table, a CSV file that the engine reads and shows as a data frame.
//
// The client never parses the file: it sends its absolute path with the reading options
// (header row, column names, columns and rows to load). The one thing it takes from the file is
// its number of lines, counted in C++ without making Python objects, from which the row
// selection knows how many data rows there are.
#include "welkor/core/scene/kind.hpp"
#include "welkor/core/wire/lines.hpp"
#include "welkor/core/binding/module.hpp"
#include "welkor/core/binding/prelude.hpp"
#include "welkor/core/binding/paths.hpp"

namespace {

core::Globals g;
py::handle table_class;  // for super(Table, self)

// list(values): taken once, so an iterator is not used up by the type check before its items
// are stored.
py::list materialise(py::handle values) {
    PyObject* list = PySequence_List(values.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

bool all_of(const py::list& items, int (*check)(PyObject*)) {
    for (py::handle item : items)
        if (!check(item.ptr())) return false;
    return true;
}
int is_str(PyObject* o) { return PyUnicode_Check(o); }
int is_int(PyObject* o) { return PyLong_Check(o); }  // bool included

// An int (bool included) as a plain int: the message may refuse a bool for an integer field.
using core::plain_int;

void refuse(const char* text) { core::print_type_error(g, text); }

// self.proto.table.<Field>.extend(items): every item is checked before any is added.
template <core::Lit Field>
void extend(py::handle self, py::handle items) {
    core::guarded<"table">(self, [&] { call<"extend">(get<Field>(core::member<"table">(self)), items); });
}

}  // namespace

WELKOR_MODULE(table, m) {
    m.doc() = "The Table scene object: a CSV file that the engine reads and shows as a data frame.";
    g.bind(m);
    core::import_as(m, "os", "os");
    core::import_from(m, "numpy", "arange");
    core::import_from(m, "numpy", "ndarray");
    py::object wobj = core::import_from(m, "welkor.render.wobj", "Wobj");
    py::object chained = core::import_from(m, "welkor.render.wobj", "chained");

    core::Class c(m, "Table", py::make_tuple(wobj),
                  "A table read by the engine from a CSV file. The client sends the file's absolute path and\n"
                  "the reading options: header row and names, columns (table.column) and rows (table[...]).");
    table_class = c.handle();

    c.def(
        "__init__", {arg("nsocket"), arg("filepath", py::none())},
        [](py::handle self, const Args& a) -> py::object {
            core::init_base(table_class, self, a[0]);  // "Table", for subclasses too
            core::write_value<"table", "header">(self, py::int_(0));
            if (!a[1].is_none()) call<"_filepath">(self, a[1]);
            return py::object();
        },
        "Table(nsocket, filepath=None): with a path, counts the file's lines (see _filepath).\n"
        "Sends nothing.");

    c.def(
        "_clear_data", {},
        core::clear_data<"table", "header", "custom_header", "custom_column_int", "custom_column_str", "custom_row">(),
        "Empties the reading options after a send.");

    c.def(
        "_filepath", {arg("filepath", "")},
        [](py::handle self, const Args& a) -> py::object {
            // Absolute and normalised, symbolic links left alone; the file must be readable text.
            py::object path = core::abspath(g, a[0], "filepath");
            set<"abs_path">(self, path);
            py::int_ lines = core::count_lines(path);
            set<"num_rows">(self, core::steal_or_throw(PyNumber_Subtract(lines.ptr(), py::int_(1).ptr())));
            pb::append<"filepath">(get<"proto">(self), path);
            return py::object();
        },
        "Sets `abs_path` and `num_rows` (the file's line count minus the header line) and adds the\n"
        "path to the envelope.");

    c.def(
        "header", {arg("header", "infer"), arg("names", py::list())},
        [](py::handle self, const Args& a) -> py::object {
            py::handle header = a[0];
            if (header.is_none())
                core::clear_fields<"table", "header">(self);
            else if (PyUnicode_Check(header.ptr()))
                core::write_value<"table", "header">(self, py::int_(0));
            else if (PyLong_Check(header.ptr()))
                core::write_value<"table", "header">(self, plain_int(header));
            else
                refuse("Header should be a integer or None");

            py::list names = materialise(a[1]);
            if (all_of(names, is_str))
                extend<"custom_header">(self, names);
            else
                refuse("Names should be a list of strings");
            return py::object();
        },
        "The row that holds the column names (an int; a string means 0; None: no header row) and\n"
        "names to use for the columns.",
        chained);

    c.def(
        "column", {arg("usecols", py::list())},
        [](py::handle self, const Args& a) -> py::object {
            if (!core::truth(a[0])) return core::self_of(self);
            py::list cols = materialise(a[0]);
            if (all_of(cols, is_str)) {
                extend<"custom_column_str">(self, cols);
                return py::object();
            }
            if (all_of(cols, is_int)) {
                py::list positions;
                for (py::handle col : cols) positions.append(plain_int(col));
                extend<"custom_column_int">(self, positions);
                return py::object();
            }
            refuse("Usecols should be a list of strings or integers exclusively");
            core::clear_fields<"table", "custom_column_int", "custom_column_str">(self);
            return core::self_of(self);
        },
        "Columns to load, by position (ints) or by name (strings), not both.", chained);

    c.def(
        "__getitem__", {arg("item")},
        [](py::handle self, const Args& a) -> py::object {
            py::object num_rows = get<"num_rows">(self);
            py::object path = get<"abs_path">(self);
            py::object rows = core::invoke(g.get<"arange">(), num_rows);
            py::object picked = core::steal_or_throw(PyObject_GetItem(rows.ptr(), a[0].ptr()));
            int many = PyObject_IsInstance(picked.ptr(), g.get<"ndarray">().ptr());
            if (many < 0) throw py::error_already_set();
            if (many)
                extend<"custom_row">(self, call<"tolist">(picked));
            else
                core::append_item<"table", "custom_row">(self, picked);
            pb::append<"filepath">(get<"proto">(self), path);
            return py::object();
        },
        "table[rows]: selects rows to load (a number, a slice, a list of numbers or a boolean mask,\n"
        "as numpy indexes) among the file's data rows. Sends nothing; returns None.");

    core::def_clone(c, true);
}
