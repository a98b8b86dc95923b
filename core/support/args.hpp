// Declarative parameter lists and the one argument parser of every callable.
#pragma once

#include "support/types.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace vantrel {

enum class Kind : std::uint8_t {
    positional_only,
    positional_or_keyword,
    var_positional,
    keyword_only,
    var_keyword,
};

// A default value, made afresh at each call that needs it (no Python object lives in a static).
struct Default {
    enum class Tag : std::uint8_t { required, none, boolean, integer, real, text, empty_tuple };
    Tag tag = Tag::required;
    long long integer = 0;
    double real = 0.0;
    const char* text = nullptr;

    py::object make() const {
        switch (tag) {
            case Tag::none: return py::none();
            case Tag::boolean: return py::bool_(integer != 0);
            case Tag::integer: return py::int_(integer);
            case Tag::real: return py::float_(real);
            case Tag::text: return py::str(text);
            case Tag::empty_tuple: return py::tuple();
            case Tag::required: break;
        }
        return py::object();
    }
};

namespace defaults {
inline constexpr Default none{Default::Tag::none};
inline constexpr Default yes{Default::Tag::boolean, 1};
inline constexpr Default no{Default::Tag::boolean, 0};
inline constexpr Default empty_tuple{Default::Tag::empty_tuple};
constexpr Default integer(long long v) { return {Default::Tag::integer, v}; }
constexpr Default real(double v) { return {Default::Tag::real, 0, v}; }
constexpr Default text(const char* v) { return {Default::Tag::text, 0, 0.0, v}; }
}  // namespace defaults

struct Param {
    const char* name;
    Type type = Type::any;
    Kind kind = Kind::positional_or_keyword;
    Default fallback{};
    bool none_ok = false;

    constexpr Param optional(Default d) const {
        Param p = *this;
        p.fallback = d;
        if (d.tag == Default::Tag::none) p.none_ok = true;
        return p;
    }
    constexpr Param or_none() const {
        Param p = *this;
        p.none_ok = true;
        return p;
    }
    constexpr Param positional_only() const {
        Param p = *this;
        p.kind = Kind::positional_only;
        return p;
    }
    constexpr Param keyword_only() const {
        Param p = *this;
        p.kind = Kind::keyword_only;
        return p;
    }
    constexpr bool required() const { return fallback.tag == Default::Tag::required; }
    constexpr bool positional() const {
        return kind == Kind::positional_only || kind == Kind::positional_or_keyword;
    }
};

constexpr Param arg(const char* name, Type type = Type::any) { return Param{name, type}; }
constexpr Param star(const char* name, Type type = Type::any) {
    return Param{name, type, Kind::var_positional};
}
constexpr Param starstar(const char* name) { return Param{name, Type::any, Kind::var_keyword}; }

// A callable's name and parameters. For a method the first parameter is `self`, which
// the count messages leave out, as they do for Python methods.
struct Signature {
    const char* name;
    std::vector<Param> params;
    bool method = false;

    // "(a, /, b=None, *, c=())": the text signature that `inspect.signature` reads.
    std::string text() const;
};

// The bound arguments, one value per declared parameter (the `*` one a tuple, the `**` one a dict).
class Args {
public:
    Args(const Signature& sig, std::vector<py::object> values) : sig_(&sig), values_(std::move(values)) {}

    const py::object& operator[](const char* name) const {
        for (std::size_t i = 0; i < sig_->params.size(); ++i)
            if (std::strcmp(sig_->params[i].name, name) == 0) return values_[i];
        throw std::logic_error(std::string("no parameter named ") + name);
    }
    py::tuple var_positional() const;
    py::dict var_keyword() const;

private:
    const Signature* sig_;
    std::vector<py::object> values_;
};

namespace detail {

[[noreturn]] inline void raise_count(const Signature& sig, Py_ssize_t min, Py_ssize_t max, bool unbounded,
                                     Py_ssize_t given) {
    Py_ssize_t shift = sig.method ? 1 : 0;
    bool exact = !unbounded && min == max;
    const char* more_or_less = exact ? "exactly" : given < min ? "at least" : "at most";
    Py_ssize_t expected = (given < min ? min : max) - shift;
    given = given - shift < 0 ? 0 : given - shift;
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name,
          more_or_less, expected, expected == 1 ? "" : "s", given);
}

[[noreturn]] inline void raise_incorrect_type(const Param& p, py::handle value) {
    std::string got = type_name(value);
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
          type_label(p.type), got.c_str());
}

inline py::object check_declared(const Param& p, py::handle value) {
    if (p.none_ok && value.is_none()) return py::reinterpret_borrow<py::object>(value);
    if (p.type != Type::any && value.is_none()) raise_incorrect_type(p, value);
    py::object result = coerce(p.type, value);
    if (!result) raise_incorrect_type(p, value);
    return result;
}

inline int keyword_index(const Signature& sig, PyObject* key) {
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (p.kind != Kind::positional_or_keyword && p.kind != Kind::keyword_only) continue;
        if (PyUnicode_CompareWithASCIIString(key, p.name) == 0) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace detail

// Binds vectorcall arguments to `sig` with the conventions' checks, in the order: too many
// positionals, keywords, missing arguments, declared types.
inline Args parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto& params = sig.params;
    std::vector<py::object> values(params.size());
    Py_ssize_t npos = 0, nrequired = 0;
    int var_pos = -1, var_kw = -1;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].positional()) {
            ++npos;
            if (params[i].required()) nrequired = npos;
        } else if (params[i].kind == Kind::var_positional) {
            var_pos = static_cast<int>(i);
        } else if (params[i].kind == Kind::var_keyword) {
            var_kw = static_cast<int>(i);
        }
    }
    if (nargs > npos && var_pos < 0) detail::raise_count(sig, nrequired, npos, false, nargs);

    for (Py_ssize_t i = 0; i < nargs && i < npos; ++i) values[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (var_pos >= 0) {
        Py_ssize_t extra = nargs > npos ? nargs - npos : 0;
        py::tuple rest(extra);
        for (Py_ssize_t i = 0; i < extra; ++i) rest[i] = py::reinterpret_borrow<py::object>(args[npos + i]);
        values[var_pos] = std::move(rest);
    }

    py::dict extra_keywords;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        int index = detail::keyword_index(sig, key);
        if (index < 0) {
            if (var_kw < 0) raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
            extra_keywords[key] = py::reinterpret_borrow<py::object>(value);
        } else if (values[index]) {
            raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name, key);
        } else {
            values[index] = py::reinterpret_borrow<py::object>(value);
        }
    }
    if (var_kw >= 0) values[var_kw] = std::move(extra_keywords);

    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (values[i] || p.kind == Kind::var_positional || p.kind == Kind::var_keyword) continue;
        if (!p.required()) {
            values[i] = p.fallback.make();
        } else if (p.kind == Kind::keyword_only) {
            raise(PyExc_TypeError, "%s() needs keyword-only argument %s", sig.name, p.name);
        } else {
            detail::raise_count(sig, nrequired, npos, var_pos >= 0, nargs);
        }
    }

    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.type == Type::any) continue;
        if (p.kind == Kind::var_positional) {
            py::tuple given = values[i];
            py::tuple checked(given.size());
            for (std::size_t j = 0; j < given.size(); ++j) checked[j] = detail::check_declared(p, given[j]);
            values[i] = std::move(checked);
        } else if (p.kind != Kind::var_keyword) {
            values[i] = detail::check_declared(p, values[i]);
        }
    }
    return Args(sig, std::move(values));
}

inline py::tuple Args::var_positional() const {
    for (std::size_t i = 0; i < sig_->params.size(); ++i)
        if (sig_->params[i].kind == Kind::var_positional) return values_[i];
    throw std::logic_error("no *args parameter");
}

inline py::dict Args::var_keyword() const {
    for (std::size_t i = 0; i < sig_->params.size(); ++i)
        if (sig_->params[i].kind == Kind::var_keyword) return values_[i];
    throw std::logic_error("no **kwargs parameter");
}

inline std::string Signature::text() const {
    std::string out = "(";
    bool first = true, star_written = false;
    auto sep = [&] {
        if (!first) out += ", ";
        first = false;
    };
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.kind == Kind::keyword_only && !star_written) {
            sep();
            out += "*";
            star_written = true;
        }
        sep();
        if (p.kind == Kind::var_positional) {
            out += "*";
            star_written = true;
        } else if (p.kind == Kind::var_keyword) {
            out += "**";
        }
        out += p.name;
        if (!p.required()) {
            out += "=";
            out += py::repr(p.fallback.make()).cast<std::string>();
        }
        bool last_positional_only = p.kind == Kind::positional_only &&
                                    (i + 1 == params.size() || params[i + 1].kind != Kind::positional_only);
        if (last_positional_only) out += ", /";
    }
    out += ")";
    return out;
}

}  // namespace vantrel
