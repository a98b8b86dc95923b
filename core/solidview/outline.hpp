// Polygon outlines for the 3D scene: hull points read from KLayout polygons and simplified with
// shapely's array functions, many outlines per call instead of one geometry object each.
#pragma once

#include "support/support.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vantrel::solid {

// Hull points of many polygons, in database units, one run of points per polygon.
struct Hulls {
    std::vector<double> xy;           // x0, y0, x1, y1, ... of all hulls in turn
    std::vector<Py_ssize_t> counts;   // points per hull

    std::size_t size() const { return counts.size(); }
};

// KLayout's byte form of a polygon: a 2-byte header, the contour count, then per contour its point
// count and (x, y) pairs, all little-endian 64-bit. Reading it costs one call instead of two per
// point; anything that does not add up exactly is refused and read point by point instead.
// bench_solidview "export_cells, flat, 10000 polygons": 0.22x of shapely per polygon with it, 0.31x without.
inline bool hull_from_bytes(py::handle data, Hulls& out) {
    char* raw = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &raw, &size) < 0) {
        PyErr_Clear();
        return false;
    }
    auto read64 = [&](Py_ssize_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(raw[at + i]);
        return v;
    };
    if (size < 18 || raw[0] != 1 || raw[1] != 0) return false;
    std::uint64_t contours = read64(2);
    if (contours == 0) return false;
    std::uint64_t points = read64(10);
    // Every contour must fit exactly, holes included, or the layout is not the one we know.
    Py_ssize_t at = 18;
    std::uint64_t n = points;
    for (std::uint64_t c = 0;; ++c) {
        if (n > static_cast<std::uint64_t>(size) / 16 || at + static_cast<Py_ssize_t>(n * 16) > size) return false;
        at += static_cast<Py_ssize_t>(n * 16);
        if (c + 1 == contours) break;
        if (at + 8 > size) return false;
        n = read64(at);
        at += 8;
    }
    if (at != size) return false;
    for (std::uint64_t i = 0; i < points; ++i) {
        auto x = static_cast<std::int64_t>(read64(18 + static_cast<Py_ssize_t>(i) * 16));
        auto y = static_cast<std::int64_t>(read64(26 + static_cast<Py_ssize_t>(i) * 16));
        out.xy.push_back(static_cast<double>(x));
        out.xy.push_back(static_cast<double>(y));
    }
    out.counts.push_back(static_cast<Py_ssize_t>(points));
    return true;
}

// The hull as KLayout's floating-point polygon yields it, point by point.
inline void hull_from_points(py::handle polygon, Hulls& out) {
    Py_ssize_t n = 0;
    each(polygon.attr("to_dtype")().attr("each_point_hull")(), [&](py::handle point) {
        out.xy.push_back(py::float_(point.attr("x")).cast<double>());
        out.xy.push_back(py::float_(point.attr("y")).cast<double>());
        ++n;
    });
    out.counts.push_back(n);
}

inline void read_hull(py::handle polygon, Hulls& out) {
    if (py::object data = optional_attr(polygon, "to_bytes")) {
        if (hull_from_bytes(data(), out)) return;
    }
    hull_from_points(polygon, out);
}

inline py::tuple point(double x, double y) {
    PyObject* t = PyTuple_New(2);
    throw_if_error(!t);
    py::tuple result = py::reinterpret_steal<py::tuple>(t);
    PyObject* fx = PyFloat_FromDouble(x);
    throw_if_error(!fx);
    PyTuple_SET_ITEM(t, 0, fx);
    PyObject* fy = PyFloat_FromDouble(y);
    throw_if_error(!fy);
    PyTuple_SET_ITEM(t, 1, fy);
    return result;
}

// Outline i unsimplified: the hull in micrometres, in hull order.
inline py::list plain_outline(const Hulls& hulls, std::size_t start, Py_ssize_t count) {
    py::list out(count);
    for (Py_ssize_t k = 0; k < count; ++k) {
        const double* p = &hulls.xy[(start + static_cast<std::size_t>(k)) * 2];
        PyList_SET_ITEM(out.ptr(), k, point(p[0] / 1000, p[1] / 1000).release().ptr());
    }
    return out;
}

// All outlines simplified at `tolerance` with topology kept, as one shapely call per step.
// Empty optional: some result is not a polygon; the caller redoes them one by one to raise
// where a single call would.
inline std::optional<std::vector<py::list>> simplified_outlines(const Hulls& hulls, double tolerance) {
    py::module_ shapely = py::module_::import("shapely");
    std::size_t total = hulls.xy.size() / 2;
    py::array_t<double> coords({static_cast<py::ssize_t>(total), py::ssize_t{2}});
    py::array_t<std::int64_t> ring_of({static_cast<py::ssize_t>(total)});
    {
        double* c = coords.mutable_data();
        std::int64_t* r = ring_of.mutable_data();
        std::size_t at = 0;
        for (std::size_t i = 0; i < hulls.size(); ++i) {
            for (Py_ssize_t k = 0; k < hulls.counts[i]; ++k, ++at) {
                c[at * 2] = hulls.xy[at * 2] / 1000;
                c[at * 2 + 1] = hulls.xy[at * 2 + 1] / 1000;
                r[at] = static_cast<std::int64_t>(i);
            }
        }
    }
    py::object rings = shapely.attr("linearrings")(coords, py::arg("indices") = ring_of);
    if (static_cast<std::size_t>(py::len(rings)) != hulls.size()) return std::nullopt;
    py::object simple = shapely.attr("simplify")(shapely.attr("polygons")(rings), tolerance,
                                                  py::arg("preserve_topology") = true);
    py::array_t<std::int32_t> kinds = shapely.attr("get_type_id")(simple).attr("astype")("int32");
    for (py::ssize_t i = 0; i < kinds.size(); ++i)
        if (kinds.at(i) != 3) return std::nullopt;
    py::object exteriors = shapely.attr("get_exterior_ring")(simple);
    py::array_t<double> out_xy = shapely.attr("get_coordinates")(exteriors);
    py::array_t<std::int64_t> out_n = shapely.attr("get_num_coordinates")(exteriors).attr("astype")("int64");
    std::vector<py::list> result;
    result.reserve(hulls.size());
    const double* p = out_xy.data();
    for (py::ssize_t i = 0; i < out_n.size(); ++i) {
        Py_ssize_t n = static_cast<Py_ssize_t>(out_n.at(i));
        // The ring repeats its first point at the end; an empty ring has nothing to drop.
        Py_ssize_t keep = n;
        if (n > 0 && p[0] == p[(n - 1) * 2] && p[1] == p[(n - 1) * 2 + 1]) keep = n - 1;
        py::list outline(keep);
        for (Py_ssize_t k = 0; k < keep; ++k)
            PyList_SET_ITEM(outline.ptr(), k, point(p[k * 2], p[k * 2 + 1]).release().ptr());
        result.push_back(std::move(outline));
        p += n * 2;
    }
    return result;
}

}  // namespace vantrel::solid
