// Report-database plumbing shared by the four comparisons: finding or creating the one category
// and the one report cell, and item values.
#pragma once

#include "support/support.hpp"

namespace vantrel::lvs {

// The top-level category called `name`. KLayout parses the argument of `category_by_path` as a
// path, so a name with blanks may not be found that way; the scan keeps a rerun on one
// database to one category whatever the version does with paths or duplicate names.
inline py::object find_or_create_category(py::handle rdb, py::handle name) {
    py::object found = rdb.attr("category_by_path")(name);
    if (truth(found)) return found;
    for (py::handle category : items_of(rdb.attr("each_category")())) {
        if (equals(category.attr("name")(), name)) return py::reinterpret_borrow<py::object>(category);
    }
    return rdb.attr("create_category")(name);
}

// The report cell whose qualified name is `name`, created when absent.
inline py::object find_or_create_cell(py::handle rdb, py::handle name) {
    py::object found = rdb.attr("cell_by_qname")(name);
    if (truth(found)) return found;
    for (py::handle cell : items_of(rdb.attr("each_cell")())) {
        if (equals(cell.attr("qname")(), name)) return py::reinterpret_borrow<py::object>(cell);
    }
    return rdb.attr("create_cell")(name);
}

// Where one comparison files its items: a report cell and a category of one database.
class Report {
public:
    Report(py::handle rdb, py::handle rdb_cell, py::handle category)
        : rdb_(py::reinterpret_borrow<py::object>(rdb)),
          rdb_cell_(py::reinterpret_borrow<py::object>(rdb_cell)),
          category_(py::reinterpret_borrow<py::object>(category)) {}

    // A new, empty item.
    py::object item() const { return call_method(rdb_, "create_item", rdb_cell_, category_); }

    // Appends one value to an item made by `item()`.
    void add(py::handle item, py::handle value) const { call_method(item, "add_value", value); }

private:
    py::object rdb_;
    py::object rdb_cell_;
    py::object category_;
};

}  // namespace vantrel::lvs
