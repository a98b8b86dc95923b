// Report-database plumbing shared by the four comparisons: finding or creating the one category
// and the one report cell, and item values.
#pragma once

#include "support/support.hpp"

namespace vantrel::lvs {

// `obj.<name>` for objects that keep the attribute in their instance dict. When the object's type
// defines nothing of that name (no property, slot or class attribute) and keeps object's own
// `__getattribute__`, the interpreter's lookup ends in the instance dict: read it there, skipping
// the generic path (a type with `__getattr__`, as pydantic models have, goes through a slower hook).
// Anything else, and an absent key, takes the ordinary `getattr`.
class AttributeReader {
public:
    explicit AttributeReader(const char* name) : name_(py::reinterpret_borrow<py::str>(interned(name))) {}

    py::object operator()(py::handle obj) {
        PyTypeObject* type = Py_TYPE(obj.ptr());
        if (type != reinterpret_cast<PyTypeObject*>(checked_.ptr())) {
            // Held, so a freed class's address cannot come back as another class.
            checked_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type));
            direct_ = reads_from_dict(type);
        }
        if (direct_) {
            PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
            throw_if_error(!dict);
            PyObject* value = PyDict_GetItemWithError(dict, name_.ptr());
            Py_XINCREF(value);
            Py_DECREF(dict);
            if (value) return py::reinterpret_steal<py::object>(value);
            throw_if_error(PyErr_Occurred() != nullptr);
        }
        PyObject* value = PyObject_GetAttr(obj.ptr(), name_.ptr());
        throw_if_error(!value);
        return py::reinterpret_steal<py::object>(value);
    }

private:
    bool reads_from_dict(PyTypeObject* type) const {
        bool has_dict = type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
        if (!has_dict || type_lookup(type, name_.ptr())) return false;
        PyObject* getattribute = interned("__getattribute__");  // immortal
        return type_lookup(type, getattribute) == type_lookup(&PyBaseObject_Type, getattribute);
    }

    py::str name_;
    py::object checked_;
    bool direct_ = false;
};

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
