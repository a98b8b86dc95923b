// Code-point level text work of the SPICE reader: whitespace and stripping as the interpreter
// defines them, the four lazy line stages and the word scanner.
#pragma once

#include "support/support.hpp"

#include <vector>

namespace vantrel::spice {

// The code points of a str, whatever its storage width (lone surrogates and NUL are ordinary).
struct Chars {
    int kind;
    const void* data;
    Py_ssize_t size;
    explicit Chars(PyObject* s)
        : kind(PyUnicode_KIND(s)), data(PyUnicode_DATA(s)), size(PyUnicode_GET_LENGTH(s)) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
};

// `str.isspace` of one code point.
inline bool is_space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }

inline py::str slice(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    PyObject* r = PyUnicode_Substring(s, start, end);
    throw_if_error(!r);
    return py::reinterpret_steal<py::str>(r);
}

// `s[start:end].strip()`.
inline py::str stripped(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    Chars c(s);
    while (start < end && is_space(c[start])) ++start;
    while (end > start && is_space(c[end - 1])) --end;
    return slice(s, start, end);
}

inline py::str stripped(PyObject* s) { return stripped(s, 0, PyUnicode_GET_LENGTH(s)); }

inline py::str from_code_points(const std::vector<Py_UCS4>& buffer) {
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buffer.data(),
                                            static_cast<Py_ssize_t>(buffer.size()));
    throw_if_error(!r);
    return py::reinterpret_steal<py::str>(r);
}

inline void append_code_points(std::vector<Py_UCS4>& buffer, PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    Chars c(s);
    for (Py_ssize_t i = start; i < end; ++i) buffer.push_back(c[i]);
}

inline bool starts_with(PyObject* s, Py_UCS4 ch) {
    return PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == ch;
}

// Position of the first `ch`, or -1.
inline Py_ssize_t find(PyObject* s, Py_UCS4 ch) {
    Py_ssize_t at = PyUnicode_FindChar(s, ch, 0, PyUnicode_GET_LENGTH(s), 1);
    throw_if_error(at == -2);
    return at;
}

// Every run of whitespace as one space; the same object when nothing changes.
inline py::str single_spaced(PyObject* s) {
    Chars c(s);
    bool clean = true;
    for (Py_ssize_t i = 0; i < c.size && clean; ++i) {
        if (!is_space(c[i])) continue;
        clean = c[i] == ' ' && (i + 1 == c.size || !is_space(c[i + 1]));
    }
    if (clean) return py::reinterpret_borrow<py::str>(s);
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(c.size));
    for (Py_ssize_t i = 0; i < c.size; ++i) {
        if (!is_space(c[i])) {
            out.push_back(c[i]);
            continue;
        }
        out.push_back(' ');
        while (i + 1 < c.size && is_space(c[i + 1])) ++i;
    }
    return from_code_points(out);
}

// The word scanner: from `start`, the end of the word and where the next one starts
// (`size + 1` once the last word has been given). Quotes keep spaces inside a word.
inline Py_ssize_t scan_word(const Chars& c, Py_ssize_t start, Py_ssize_t& next) {
    enum { plain, string, eval } mode = plain;
    for (Py_ssize_t i = start; i < c.size; ++i) {
        Py_UCS4 ch = c[i];
        if (mode == plain) {
            if (ch == ' ') {
                next = i + 1;
                return i;
            }
            if (ch == '"') mode = string;
            else if (ch == '\'') mode = eval;
        } else if (mode == string) {
            if (ch == '"') mode = plain;
        } else if (ch == '\'') {
            mode = plain;
        }
    }
    next = c.size + 1;
    return c.size;
}

// The words of a line without the empty ones.
inline py::list nonempty_words(PyObject* line) {
    Chars c(line);
    py::list words;
    Py_ssize_t start = 0, next = 0;
    while (start <= c.size) {
        Py_ssize_t end = scan_word(c, start, next);
        if (end > start) {
            py::str word = slice(line, start, end);
            throw_if_error(PyList_Append(words.ptr(), word.ptr()) < 0);
        }
        start = next;
    }
    return words;
}

// ---- lazy iterators --------------------------------------------------------------------------

enum class Stage : int { strip, join, spaces, nonempty };

struct StageIter {
    PyObject_HEAD
    PyObject* source;                // upstream iterator
    PyObject* pending;               // join: the line that continuations extend
    std::vector<Py_UCS4>* joined;    // join: the pending line's code points once extended
    Stage stage;
    bool started;
    bool running;   // inside `next`: a re-entered call must not touch `pending` or `joined`
    bool finished;
};

namespace detail {

// Next item of the upstream iterator; empty at its end (a pending error is raised).
inline py::object upstream(StageIter* self) {
    PyObject* item = PyIter_Next(self->source);
    if (!item) {
        throw_if_error(PyErr_Occurred() != nullptr);
        return py::object();
    }
    return py::reinterpret_steal<py::object>(item);
}

inline py::object strip_any(py::handle line) {
    if (PyUnicode_CheckExact(line.ptr())) return stripped(line.ptr());
    return call_method(line, "strip");
}

inline py::object take_pending(StageIter* self) {
    py::object out = py::reinterpret_steal<py::object>(self->pending);
    self->pending = nullptr;
    if (self->joined) {
        out = from_code_points(*self->joined);
        delete self->joined;
        self->joined = nullptr;
    }
    return out;
}

inline void continue_pending(StageIter* self, py::handle line) {
    bool text = PyUnicode_CheckExact(line.ptr()) && PyUnicode_CheckExact(self->pending);
    if (!text) {  // not text: the interpreter's own operators decide
        py::object pending = take_pending(self);
        py::object rest = strip_any(line[py::slice(1, {}, {})]);
        self->pending = (pending + py::str(" ") + rest).release().ptr();
        return;
    }
    if (!self->joined) {
        self->joined = new std::vector<Py_UCS4>();
        append_code_points(*self->joined, self->pending, 0, PyUnicode_GET_LENGTH(self->pending));
    }
    Chars c(line.ptr());
    Py_ssize_t start = 1, end = c.size;
    while (start < end && is_space(c[start])) ++start;
    while (end > start && is_space(c[end - 1])) --end;
    self->joined->push_back(' ');
    append_code_points(*self->joined, line.ptr(), start, end);
}

inline bool is_continuation(py::handle line) {
    if (PyUnicode_CheckExact(line.ptr())) return starts_with(line.ptr(), '+');
    return truth(call_method(line, "startswith", interned("+")));
}

inline py::object join_next(StageIter* self) {
    if (!self->started) {
        self->started = true;
        py::object first = upstream(self);
        if (!first) return first;
        self->pending = first.release().ptr();
    }
    if (!self->pending) return py::object();
    for (;;) {
        py::object line = upstream(self);
        if (!line) return take_pending(self);
        if (is_continuation(line)) {
            continue_pending(self, line);
            continue;
        }
        py::object out = take_pending(self);
        self->pending = line.release().ptr();
        return out;
    }
}

inline py::object stage_next(StageIter* self) {
    if (self->finished) return py::object();
    switch (self->stage) {
        case Stage::strip: {
            py::object line = upstream(self);
            return line ? strip_any(line) : line;
        }
        case Stage::spaces: {
            py::object line = upstream(self);
            if (!line || PyUnicode_CheckExact(line.ptr())) return line ? py::object(single_spaced(line.ptr())) : line;
            return py::module_::import("re").attr("sub")(R"(\s+)", " ", line);
        }
        case Stage::nonempty:
            for (;;) {
                py::object line = upstream(self);
                if (!line || truth(line)) return line;
            }
        case Stage::join: return join_next(self);
    }
    return py::object();
}

// Done for good, as a generator is once exhausted or once an error left it.
inline void finish(StageIter* self) {
    self->finished = true;
    delete self->joined;
    self->joined = nullptr;
    Py_CLEAR(self->pending);
    Py_CLEAR(self->source);
}

inline PyObject* stage_iternext(PyObject* obj) noexcept {
    auto* self = reinterpret_cast<StageIter*>(obj);
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    self->running = true;
    PyObject* out = nullptr;
    try {
        py::object line = stage_next(self);
        if (!line) finish(self);
        out = line.release().ptr();
    } catch (...) {
        // Release what the stage holds before the error is set again: a finaliser may run.
        finish(self);
        restore_python_error();
    }
    self->running = false;
    return out;
}

inline int stage_traverse(PyObject* obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<StageIter*>(obj);
    Py_VISIT(self->source);
    Py_VISIT(self->pending);
    return 0;
}

inline int stage_clear(PyObject* obj) {
    auto* self = reinterpret_cast<StageIter*>(obj);
    Py_CLEAR(self->source);
    Py_CLEAR(self->pending);
    return 0;
}

inline void stage_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<StageIter*>(obj);
    PyObject_GC_UnTrack(obj);
    stage_clear(obj);
    delete self->joined;
    PyObject_GC_Del(obj);
}

struct WordIter {
    PyObject_HEAD
    PyObject* line;
    Py_ssize_t start;
};

inline PyObject* word_iternext(PyObject* obj) noexcept {
    auto* self = reinterpret_cast<WordIter*>(obj);
    Chars c(self->line);
    if (self->start > c.size) return nullptr;
    Py_ssize_t next = 0;
    Py_ssize_t end = scan_word(c, self->start, next);
    PyObject* word = PyUnicode_Substring(self->line, self->start, end);
    self->start = next;
    return word;
}

inline void word_dealloc(PyObject* obj) {
    Py_XDECREF(reinterpret_cast<WordIter*>(obj)->line);
    Py_TYPE(obj)->tp_free(obj);
}

// Iterator types: `iter()` gives the object itself, `next()` calls the stage or the scanner.
inline PyTypeObject* stage_type() {
    return static_type([](PyTypeObject& t) {
        t.tp_name = "vantrel.core.spicereader.line_stage";
        t.tp_basicsize = sizeof(StageIter);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_dealloc = stage_dealloc;
        t.tp_traverse = stage_traverse;
        t.tp_clear = stage_clear;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = stage_iternext;
    });
}

inline PyTypeObject* word_type() {
    return static_type([](PyTypeObject& t) {
        t.tp_name = "vantrel.core.spicereader.word_scanner";
        t.tp_basicsize = sizeof(WordIter);
        t.tp_flags = Py_TPFLAGS_DEFAULT;
        t.tp_dealloc = word_dealloc;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = word_iternext;
    });
}

}  // namespace detail

// A lazy stage over any iterable of lines.
inline py::object line_stage(py::handle lines, Stage stage) {
    PyObject* source = PyObject_GetIter(lines.ptr());
    throw_if_error(!source);
    auto* self = PyObject_GC_New(StageIter, detail::stage_type());
    if (!self) {
        Py_DECREF(source);
        throw py::error_already_set();
    }
    self->source = source;
    self->pending = nullptr;
    self->joined = nullptr;
    self->stage = stage;
    self->started = false;
    self->running = false;
    self->finished = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(self));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

// The lazy words of a line, empty ones included.
inline py::object word_scanner(py::handle line) {
    auto* self = PyObject_New(detail::WordIter, detail::word_type());
    throw_if_error(!self);
    self->line = Py_NewRef(line.ptr());
    self->start = 0;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

}  // namespace vantrel::spice
