// Raw float32 arrays for the scene and the shape of their buffer records: the per-polygon work of
// the viewer payload, done without numpy calls per polygon.
#pragma once

#include "support/support.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace vantrel::solid {

// The element count of a C-contiguous native float32 array, read through the buffer protocol;
// -1 for any other array, whose shape and dtype numpy then gives.
inline Py_ssize_t float32_count(py::handle array) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        if (!recoverable_pending()) throw py::error_already_set();
        PyErr_Clear();
        return -1;
    }
    std::string format = view.format ? view.format : "B";
    bool plain = (format == "f" || format == "<f" || format == "=f") && view.itemsize == 4;
    Py_ssize_t count = plain ? view.len / 4 : -1;
    PyBuffer_Release(&view);
    return count;
}

// A polygon (a list of (x, y) float pairs) as one flat float32 array; an empty object when the
// polygon holds anything else, for numpy to convert.
inline py::object flat_float32(py::handle polygon) {
    if (!PyList_CheckExact(polygon.ptr())) return py::object();
    Py_ssize_t n = PyList_GET_SIZE(polygon.ptr());
    // Read out before the array is made: its allocation may run a collection, and with it
    // finalisers that change the list.
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(n * 2));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PyList_GET_ITEM(polygon.ptr(), i);
        if (!PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) != 2 || !PyFloat_CheckExact(PyTuple_GET_ITEM(p, 0)) ||
            !PyFloat_CheckExact(PyTuple_GET_ITEM(p, 1)))
            return py::object();
        // Beyond float32's range numpy decides (a cast there is not defined in C++).
        for (int k = 0; k < 2; ++k) {
            double v = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(p, k));
            if (std::isfinite(v) && std::fabs(v) > static_cast<double>(FLT_MAX)) return py::object();
            values.push_back(static_cast<float>(v));
        }
    }
    py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace vantrel::solid
