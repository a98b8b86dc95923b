// Declarative parameter lists and the one argument parser of every callable.
#pragma once

#include "support/names.hpp"
#include "support/types.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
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
// One fixed when its module loads (`at_load`) is an object each module object keeps (late.hpp).
struct Default {
    enum class Tag : std::uint8_t { required, none, boolean, integer, real, text, empty_tuple, at_load };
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
            case Tag::required:
            case Tag::at_load: break;
        }
        return py::object();
    }
};

namespace defaults {
inline constexpr Default none{Default::Tag::none};
inline constexpr Default yes{Default::Tag::boolean, 1};
inline constexpr Default no{Default::Tag::boolean, 0};
inline constexpr Default empty_tuple{Default::Tag::empty_tuple};
inline constexpr Default at_load{Default::Tag::at_load};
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
    static constexpr std::size_t max_params = 16;

    const char* name;
    std::vector<Param> params;
    bool method = false;

    // "(a, /, b=None, *, c=())": the text signature that `inspect.signature` reads; `fixed` holds
    // the values of defaults fixed at load, one per parameter.
    std::string text(PyObject* fixed = nullptr) const;

    // What the parser needs on every call, worked out once, before the first call.
    struct Layout {
        bool ready = false;
        Py_ssize_t npos = 0, nrequired = 0;
        int var_pos = -1, var_kw = -1;
        bool typed = false;  // some parameter declares a type
        bool fixed_at_load = false;  // some default is fixed when the module loads
        std::size_t count = 0;
        std::array<const char*, max_params> texts{};  // the declared names, side by side for scanning
        std::array<PyObject*, max_params> names{};     // interned, immortal
        std::array<PyObject*, max_params> keywords{};  // the interned name where a keyword may give it
        std::size_t named = 0;                         // parameters other than `*` and `**`
        std::array<PyObject*, max_params> defaults{};  // interned text defaults, else null
    };
    mutable Layout layout{};

    const Layout& prepared() const {
        if (!layout.ready) prepare();
        return layout;
    }
    void prepare() const;
};

class Args;
inline bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out);

// The bound arguments, one value per declared parameter (the `*` one a tuple, the `**` one a
// dict), held on the stack of the call. Values taken as they came from the caller are borrowed
// (the caller keeps them alive for the call); only what the parser makes is owned.
class Args {
public:
    // The slots are made by parse().
    explicit Args(const Signature& sig) : sig_(&sig), size_(sig.prepared().count) {}
    ~Args() {
        for (std::uint32_t rest = owned_; rest; rest &= rest - 1) slots_.values[std::countr_zero(rest)].~object();
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    const py::object& operator[](const char* name) const {
        // Literals are merged, so the address nearly always matches.
        const auto& texts = sig_->layout.texts;
        for (std::size_t i = 0; i < size_; ++i) {
            if (texts[i] != name) continue;
            const py::object& slot = slots_.values[i];
            return slot ? slot : value(i);
        }
        return value(index(name));
    }
    py::tuple var_positional() const {
        if (sig_->layout.var_pos < 0) throw std::logic_error("no *args parameter");
        return value(sig_->layout.var_pos);
    }
    py::dict var_keyword() const {
        if (sig_->layout.var_kw < 0) throw std::logic_error("no **kwargs parameter");
        return value(sig_->layout.var_kw);
    }

    // `callable(*args, **kwargs)` with this call's `*` and `**` arguments. They lie contiguous in
    // the caller's vector, so they pass on as they came, with no tuple or dict made.
    py::object call_with_rest(py::handle callable) const;

    // The defaults fixed at load of this call's module object, one per parameter.
    void use_fixed_defaults(PyObject* fixed) { fixed_ = fixed; }

private:
    [[gnu::noinline]] std::size_t index(const char* name) const {
        const auto& texts = sig_->layout.texts;
        for (std::size_t i = 0; i < size_; ++i)
            if (std::strcmp(texts[i], name) == 0) return i;
        throw std::logic_error(std::string("no parameter named ") + name);
    }
    // The `*` tuple and the `**` dict are made on first request.
    [[gnu::noinline]] const py::object& value(std::size_t i) const {
        py::object& slot = slots_.values[i];
        if (!slot) {
            if (static_cast<int>(i) == sig_->layout.var_pos) own(i, rest_tuple());
            else if (static_cast<int>(i) == sig_->layout.var_kw) own(i, rest_dict());
        }
        return slot;
    }
    void borrow(std::size_t i, PyObject* value) {
        new (&slots_.values[i]) py::object(py::reinterpret_steal<py::object>(value));
    }
    // Slots fill lazily too, hence const.
    void own(std::size_t i, py::object value) const {
        py::object& slot = slots_.values[i];
        if (!(owned_ >> i & 1u)) {
            slot.release();  // borrowed: the caller's reference, not ours to drop
            owned_ |= 1u << i;
        }
        slot = std::move(value);
    }
    // The parameters no argument named: their defaults, else the error of the first one missing.
    bool fill_missing();
    // Declared types checked, or converted in place.
    bool check_types();
    Py_ssize_t rest_start() const { return nargs_ < sig_->layout.npos ? nargs_ : sig_->layout.npos; }
    py::object rest_tuple() const;
    py::object rest_dict() const;

    // The vectorcall arguments as given; they outlive this object.
    PyObject* const* args_ = nullptr;
    Py_ssize_t nargs_ = 0;
    PyObject* kwnames_ = nullptr;
    bool keyword_bound_ = false;  // some keyword named a declared parameter
    PyObject* fixed_ = nullptr;
    mutable std::uint32_t owned_ = 0;  // one bit per slot holding its own reference
    static_assert(Signature::max_params <= 32);

    friend bool parse(const Signature&, PyObject* const*, Py_ssize_t, PyObject*, Args&);
    // Destroyed only where owned: a borrowed value is never released.
    union Slots {
        Slots() {}
        ~Slots() {}
        py::object values[Signature::max_params];
    };
    const Signature* sig_;
    std::size_t size_;
    mutable Slots slots_;
};

namespace detail {

// Argument errors set the pending exception and return false: no C++ unwinding on that path.
inline bool fail_count(const Signature& sig, Py_ssize_t min, Py_ssize_t max, bool unbounded, Py_ssize_t given) {
    Py_ssize_t shift = sig.method ? 1 : 0;
    bool exact = !unbounded && min == max;
    const char* more_or_less = exact ? "exactly" : given < min ? "at least" : "at most";
    Py_ssize_t expected = (given < min ? min : max) - shift;
    given = given - shift < 0 ? 0 : given - shift;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", sig.name,
                 more_or_less, expected, expected == 1 ? "" : "s", given);
    return false;
}

// "Argument '<name>' has incorrect type (expected <expected>, got <type>)" as the pending error.
// The message is made with snprintf, as PyErr_Format would make it from these `%s` pieces, at a
// fraction of its cost: a declared-type error is an ordinary outcome that callers catch.
inline void set_incorrect_type(const char* name, const char* expected, py::handle value) {
    PyObject* got = PyType_GetName(Py_TYPE(value.ptr()));
    const char* got_text = got ? PyUnicode_AsUTF8(got) : nullptr;
    if (got_text) {
        char text[768];
        int size = std::snprintf(text, sizeof text, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                                 name, expected, got_text);
        if (PyObject* message = PyUnicode_DecodeUTF8(text, size, "replace")) {
            PyErr_SetObject(PyExc_TypeError, message);
            Py_DECREF(message);
        }
    }
    Py_XDECREF(got);
}

inline bool fail_incorrect_type(const Param& p, py::handle value) {
    set_incorrect_type(p.name, type_label(p.type), value);
    return false;
}

// The declared check of one value: the value itself or its conversion, empty with the error set
// when it does not fit.
inline py::object declared_value(const Param& p, py::handle value) {
    if (p.none_ok && value.is_none()) return py::reinterpret_borrow<py::object>(value);
    if (p.type != Type::any && p.type != Type::bool_ && value.is_none()) {
        fail_incorrect_type(p, value);
        return py::object();
    }
    py::object result = coerce(p.type, value);
    if (!result) fail_incorrect_type(p, value);
    return result;
}

}  // namespace detail

// The declared-type error of an argument checked outside the parser (`expected` names the type).
[[noreturn]] inline void raise_incorrect_type(const char* name, const char* expected, py::handle value) {
    detail::set_incorrect_type(name, expected, value);
    throw py::error_already_set();
}

// The parser's check of one value against `p`, for a direct call of a body that skips the parser:
// the value itself or its conversion; raises the parser's error when it does not fit.
inline py::object declared(const Param& p, py::handle value) {
    py::object checked = detail::declared_value(p, value);
    if (!checked) throw py::error_already_set();
    return checked;
}

namespace detail {

[[gnu::noinline]] inline bool fail_keyword(const char* format, const Signature& sig, PyObject* key) {
    PyErr_Format(PyExc_TypeError, format, sig.name, key);
    return false;
}

inline bool accepts_keyword(const Param& p) {
    return p.kind == Kind::positional_or_keyword || p.kind == Kind::keyword_only;
}

// Call sites pass interned keyword names, so identity settles nearly every look-up.
inline int keyword_index(const Signature& sig, PyObject* key) {
    const auto& keywords = sig.layout.keywords;
    for (std::size_t i = 0; i < sig.layout.count; ++i)
        if (keywords[i] == key) return static_cast<int>(i);
    for (std::size_t i = 0; i < sig.layout.count; ++i) {
        if (!keywords[i]) continue;
        int cmp = PyUnicode_Compare(key, keywords[i]);
        if (cmp == -1 && PyErr_Occurred()) PyErr_Clear();  // a non-str key matches nothing
        if (cmp == 0) return static_cast<int>(i);
    }
    return -1;
}

inline py::object make_default(const Signature& sig, std::size_t i, PyObject* fixed) {
    if (PyObject* text = sig.layout.defaults[i]) return py::reinterpret_borrow<py::object>(text);
    if (sig.params[i].fallback.tag != Default::Tag::at_load) return sig.params[i].fallback.make();
    if (!fixed) throw std::logic_error(std::string(sig.name) + "() has no defaults fixed at load");
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(fixed, static_cast<Py_ssize_t>(i)));
}

}  // namespace detail

inline void Signature::prepare() const {
    if (params.size() > max_params) throw std::logic_error(std::string(name) + "() declares too many parameters");
    Layout l;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        l.texts[i] = p.name;
        l.names[i] = interned(p.name);
        if (detail::accepts_keyword(p)) l.keywords[i] = l.names[i];
        if (p.kind != Kind::var_positional && p.kind != Kind::var_keyword) ++l.named;
        if (p.fallback.tag == Default::Tag::text) l.defaults[i] = interned(p.fallback.text);
        if (p.type != Type::any) l.typed = true;
        if (p.fallback.tag == Default::Tag::at_load) l.fixed_at_load = true;
        if (p.positional()) {
            ++l.npos;
            if (p.required()) l.nrequired = l.npos;
        } else if (p.kind == Kind::var_positional) {
            l.var_pos = static_cast<int>(i);
        } else if (p.kind == Kind::var_keyword) {
            l.var_kw = static_cast<int>(i);
        }
    }
    l.count = params.size();
    l.ready = true;
    layout = l;
}

// Binds vectorcall arguments to `sig` with the conventions' checks, in the order: too many
// positionals, keywords, missing arguments, declared types. False with the error set on failure.
// What every call runs is inlined; defaults and declared types are calls of their own, which
// keeps this part's registers free.
[[gnu::always_inline]] inline bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Args& out) {
    const Signature::Layout& l = sig.layout;  // prepared when `out` was made
    const Py_ssize_t npos = l.npos;
    if (nargs > npos && l.var_pos < 0) return detail::fail_count(sig, l.nrequired, npos, false, nargs);

    // One pass fills every slot: a copy loop and a clearing loop would each become a library call.
    const Py_ssize_t bound = nargs < npos ? nargs : npos;
    for (std::size_t i = 0; i < l.count; ++i)
        out.borrow(i, static_cast<Py_ssize_t>(i) < bound ? args[i] : nullptr);
    out.args_ = args;
    out.nargs_ = nargs;
    out.kwnames_ = kwnames;

    Py_ssize_t given = bound;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int index = detail::keyword_index(sig, key);
        if (index < 0) {
            if (l.var_kw < 0) return detail::fail_keyword("%s() got an unexpected keyword argument '%U'", sig, key);
        } else if (out.slots_.values[index]) {
            return detail::fail_keyword("%s() got multiple values for keyword argument '%U'", sig, key);
        } else {
            out.borrow(index, args[nargs + k]);
            ++given;
        }
    }
    out.keyword_bound_ = given > bound;

    if (given != static_cast<Py_ssize_t>(l.named) && !out.fill_missing()) return false;
    return !l.typed || out.check_types();
}

[[gnu::noinline]] inline bool Args::fill_missing() {
    const Signature::Layout& l = sig_->layout;
    for (std::size_t i = 0; i < l.count; ++i) {
        const Param& p = sig_->params[i];
        if (slots_.values[i] || p.kind == Kind::var_positional || p.kind == Kind::var_keyword) continue;
        if (!p.required()) {
            own(i, detail::make_default(*sig_, i, fixed_));
        } else if (p.kind == Kind::keyword_only) {
            PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", sig_->name, p.name);
            return false;
        } else {
            return detail::fail_count(*sig_, l.nrequired, l.npos, l.var_pos >= 0, nargs_);
        }
    }
    return true;
}

[[gnu::noinline]] inline bool Args::check_types() {
    const Signature::Layout& l = sig_->layout;
    for (std::size_t i = 0; i < l.count; ++i) {
        const Param& p = sig_->params[i];
        if (p.type == Type::any || p.kind == Kind::var_keyword) continue;
        py::object& slot = slots_.values[i];
        if (p.kind != Kind::var_positional) {
            py::object checked = detail::declared_value(p, slot);
            if (!checked) return false;
            if (!checked.is(slot)) own(i, std::move(checked));
            continue;
        }
        py::tuple given = value(i);
        py::tuple checked(given.size());
        for (std::size_t j = 0; j < given.size(); ++j) {
            py::object item = detail::declared_value(p, given[j]);
            if (!item) return false;
            checked[j] = std::move(item);
        }
        own(i, std::move(checked));
    }
    return true;
}

inline py::object Args::rest_tuple() const {
    Py_ssize_t start = rest_start(), extra = nargs_ - start;
    PyObject* rest = PyTuple_New(extra);
    throw_if_error(!rest);
    for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(rest, i, Py_NewRef(args_[start + i]));
    return py::reinterpret_steal<py::object>(rest);
}

inline py::object Args::rest_dict() const {
    py::dict extra;
    Py_ssize_t nkw = kwnames_ ? PyTuple_GET_SIZE(kwnames_) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames_, k);
        if (detail::keyword_index(*sig_, key) < 0) throw_if_error(PyDict_SetItem(extra.ptr(), key, args_[nargs_ + k]) < 0);
    }
    return extra;
}

inline py::object Args::call_with_rest(py::handle callable) const {
    const Signature::Layout& l = sig_->layout;
    if (l.var_pos < 0 || l.var_kw < 0) throw std::logic_error("call_with_rest needs *args and **kwargs");
    PyObject* result;
    bool converted = sig_->params[l.var_pos].type != Type::any;
    if (keyword_bound_ || converted) {
        result = PyObject_Call(callable.ptr(), var_positional().ptr(), var_keyword().ptr());
    } else {
        Py_ssize_t start = rest_start();
        Py_ssize_t nkw = kwnames_ ? PyTuple_GET_SIZE(kwnames_) : 0;
        result = PyObject_Vectorcall(callable.ptr(), args_ + start, static_cast<std::size_t>(nargs_ - start),
                                     nkw ? kwnames_ : nullptr);
    }
    throw_if_error(!result);
    return py::reinterpret_steal<py::object>(result);
}

inline std::string Signature::text(PyObject* fixed) const {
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
            // Defaults pass their declared type at load; the repr of such values escapes lone
            // surrogates and NUL, so the cast cannot fail.
            out += py::repr(detail::make_default(*this, i, fixed)).cast<std::string>();
        }
        bool last_positional_only = p.kind == Kind::positional_only &&
                                    (i + 1 == params.size() || params[i + 1].kind != Kind::positional_only);
        if (last_positional_only) out += ", /";
    }
    out += ")";
    return out;
}

}  // namespace vantrel
