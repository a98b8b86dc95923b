// Raw float32 arrays for the scene and their base64 buffer records: the per-polygon work of the
// viewer payload, done without a numpy call per element.
#pragma once

#include "support/support.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

namespace vantrel::solid {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
inline py::str base64_text(const unsigned char* data, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i + 1 == size) {
        unsigned v = unsigned{data[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == size) {
        unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return py::str(out);
}

// The buffer record of a C-contiguous native float32 array, read through the buffer protocol;
// an empty object when the array is anything else (the caller then asks numpy).
inline py::object float32_record(py::handle array) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return py::object();
    }
    py::object record;
    std::string format = view.format ? view.format : "B";
    if ((format == "f" || format == "<f" || format == "=f") && view.itemsize == 4) {
        py::dict d;
        d["shape"] = py::make_tuple(view.len / 4);
        d["dtype"] = "float32";
        d["buffer"] = base64_text(static_cast<const unsigned char*>(view.buf), static_cast<std::size_t>(view.len));
        d["codec"] = "b64";
        record = d;
    }
    PyBuffer_Release(&view);
    return record;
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
