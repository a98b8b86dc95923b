// Test-only module: exercises the binding layer's cases that no shipped module covers yet.
#include "support/files.hpp"
#include "support/support.hpp"

#include <cstdio>

namespace {

using namespace vantrel;

// Returns the bound arguments by name, so tests see exactly what the parser produced.
py::object bound(py::handle, const Args& a) {
    py::dict out;
    for (const char* name : {"a", "b", "c", "args", "d", "e", "kwargs"}) out[name] = a[name];
    return out;
}

// The names follow the order of typed_fn's parameters, and the returned list keeps that order, so
// a test can compare it by position: index 3 is st and index 8 is maybe, which is None when
// omitted.
py::object typed(py::handle, const Args& a) {
    py::list out;
    for (const char* name : {"s", "d", "l", "st", "t", "i", "f", "b", "maybe"}) out.append(a[name]);
    return out;
}

// The kind label picks the Type that value is checked against: kind "int" with value 5 ends in
// expect(Type::int_, 5). A label outside the table, such as "set", falls through the loop and
// raises ValueError.
py::object declared_result(py::handle, const Args& a) {
    static const std::pair<const char*, Type> kinds[] = {
        {"str", Type::str}, {"dict", Type::dict}, {"int", Type::int_}, {"float", Type::float_}};
    std::string kind = a["kind"].cast<std::string>();
    for (const auto& [label, type] : kinds)
        if (kind == label) return expect(type, a["value"]);
    raise(PyExc_ValueError, "unknown kind %s", kind.c_str());
}

// The first category is looked up in the module at call time, so exec_probe must have added
// ProbeWarning by then; the second is a Python builtin.
py::object warn_twice(py::handle module, const Args& a) {
    warn(global(module, "ProbeWarning"), a["text"]);
    warn(PyExc_UserWarning, a["text"], 2);
    return py::none();
}

// The flag parameter declares no type, so the cast does the conversion: None counts as false,
// while a list, which has a length but no __bool__, fails the cast before assert_true is reached.
py::object check(py::handle, const Args& a) {
    assert_true(a["flag"].cast<bool>());
    return py::none();
}

py::object log_line(py::handle module, const Args& a) {
    log(module, "info", a["text"]);
    return py::none();
}

// The append happens only when this body runs, so the length of calls tells a test how often that
// was, whatever the number of calls made from Python.
py::object count_calls(py::handle module, const Args& a) {
    py::list calls = global(module, "calls");
    calls.append(a["x"]);
    return a["x"];
}

// self arrives as an ordinary bound argument. The instance must have a name attribute: with name
// "Ann" the result is "hello Ann".
py::object greet(py::handle, const Args& a) {
    return py::str("hello {}").format(a["self"].attr("name"));
}

// The test is for None, not for truth: pair(1) and pair(1, None) give 1, but pair(1, 0) gives 0.
py::object pair(py::handle, const Args& a) { return a["b"].is_none() ? a["a"] : a["b"]; }

py::object named(py::handle, const Args& a) { return a["text"]; }

// How many names the interned-name table of `module`'s shared library could not place.
py::object name_overflows(py::handle, const Args& a) {
    PyObject* m = a["module"].ptr();
    // PyModule_GetDef needs a module object and returns null for modules written in Python, so
    // both cases end in the TypeError below.
    PyModuleDef* def = PyModule_Check(m) ? PyModule_GetDef(m) : nullptr;
    // The order matters: the state is read only after the definition exists and its state size
    // matches ModuleState.
    if (!def || def->m_size != sizeof(detail::ModuleState) || !detail::module_state(m).name_overflows)
        raise(PyExc_TypeError, "not a module of the binding layer");
    return py::int_(*detail::module_state(m).name_overflows);
}

// Interns names whose texts all have one home slot, one more than its probe window holds.
py::object crowd_one_slot(py::handle, const Args&) {
    // Static storage keeps the texts in place after the return. At 32 bytes apart, 1 MiB yields
    // 32768 candidates, and 32 bytes hold "crowded_" plus any 64-bit count.
    static char texts[1 << 20];
    constexpr std::size_t spacing = 32;
    std::size_t home = detail::home_slot(texts), placed = 0;
    // The loop stops once placed exceeds the window: a window of 4 would give five names,
    // crowded_0 to crowded_4.
    for (std::size_t at = 0; at + spacing <= sizeof texts && placed <= detail::probe_window; at += spacing) {
        char* text = texts + at;
        if (detail::home_slot(text) != home) continue;
        std::snprintf(text, spacing, "crowded_%zu", placed++);
        interned(text);
    }
    // Reached with too few names only if the buffer ran out first; raising keeps a test from
    // passing without the overflow having been provoked.
    if (placed <= detail::probe_window) raise(PyExc_RuntimeError, "too few texts share a home slot");
    return py::none();
}

py::object check_layout(py::handle, const Args& a) {
    check_layout_file(a["path"]);
    return py::none();
}

py::object resolve(py::handle, const Args& a) {
    return resolve_path(py::module_::import("pathlib").attr("Path"), a["path"]);
}

// For example, bound(1, 2, 3, 4, d=5) gives a=1, b=2, c=3, 4 in args, d=5 and e=3. These Function
// objects sit at namespace scope because they serve as template arguments below, which requires
// static storage.
const Function bound_fn{{"bound",
                         {arg("a").positional_only(), arg("b"), arg("c").optional(defaults::none), star("args"),
                          arg("d").keyword_only(), arg("e", Type::int_).keyword_only().optional(defaults::integer(3)),
                          starstar("kwargs")}},
                        "Bind and return the arguments.", bound};
const Function typed_fn{{"typed",
                         {arg("s", Type::str), arg("d", Type::dict), arg("l", Type::list), arg("st", Type::set),
                          arg("t", Type::tuple), arg("i", Type::int_), arg("f", Type::float_), arg("b", Type::bool_),
                          arg("maybe", Type::str).optional(defaults::none)}},
                        nullptr, typed};
const Function declared_result_fn{{"declared_result", {arg("kind", Type::str), arg("value")}}, nullptr,
                                  declared_result};
const Function warn_fn{{"warn_twice", {arg("text", Type::str)}}, nullptr, warn_twice};
const Function check_fn{{"check", {arg("flag")}}, nullptr, check};
const Function log_fn{{"log_line", {arg("text", Type::str)}}, nullptr, log_line};
const Function count_fn{{"count_calls", {arg("x")}}, nullptr, count_calls};
const Function pair_fn{{"pair", {arg("a"), arg("b").optional(defaults::none)}}, nullptr, pair};
const Function named_fn{{"named", {arg("text", Type::str)}}, nullptr, named};
const Function name_overflows_fn{{"name_overflows", {arg("module")}}, nullptr, name_overflows};
const Function crowd_fn{{"crowd_one_slot", {}}, nullptr, crowd_one_slot};
const Function greet_fn{{"greet", {arg("self")}, true}, "Say hello.", greet};
const Function check_layout_fn{{"check_layout_file", {arg("path")}}, nullptr, check_layout};
const Function resolve_fn{{"resolve_path", {arg("path")}}, nullptr, resolve};

void exec_probe(py::module_ m) {
    // count_calls looks this list up by name, so it must be in place before the first call.
    m.attr("calls") = py::list();
    add_function<bound_fn>(m);
    add_function<typed_fn>(m);
    add_function<declared_result_fn>(m);
    add_function<warn_fn>(m);
    add_function<check_fn>(m);
    add_function<log_fn>(m);
    add_cached<count_fn>(m);
    add_function<pair_fn>(m);
    add_function<named_fn>(m);
    add_function<name_overflows_fn>(m);
    add_function<crowd_fn>(m);
    add_function<check_layout_fn>(m);
    add_function<resolve_fn>(m);
    add_exception(m, "ProbeError", PyExc_ValueError, "A probe failure.");
    add_exception(m, "ProbeWarning", PyExc_UserWarning, "A probe warning.");
    // greet is reachable only through the class; it is not added to the module as a function.
    make_class(m, "Greeter", "A plain class.", {{"greet", method<greet_fn>(m)}});
}

}  // namespace

VANTREL_MODULE(_support_probe, "Binding-layer probe.", exec_probe)
