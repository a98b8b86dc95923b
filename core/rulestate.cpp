// vantrel.core.rulestate: turns any answer of the DRC job server's status request into one
// immutable status record, with a short display line for running jobs.
#include "support/support.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vantrel;

// Interned names used as dictionary keys on every parse; interned strings are immortal, so
// keeping their pointers holds no state.
PyObject* name(const char* text) { return PyUnicode_InternFromString(text); }
struct Names {
    PyObject *state = name("state"), *display = name("display"), *line = name("line"),
             *completed_rules = name("completed_rules"), *total_rules = name("total_rules"),
             *percent = name("percent"), *elapsed_seconds = name("elapsed_seconds"),
             *eta_seconds = name("eta_seconds"), *active_rules = name("active_rules"), *message = name("message"),
             *unknown = name("UNKNOWN"), *record = name("DrcJobStatus"), *fields = name("__dataclass_fields__"),
             *owner = name("__module__"), *module_name = name("__name__");
};
const Names& names() {
    static const Names n;
    return n;
}

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// ---- text helpers with the interpreter's semantics (fast paths for exact str) ---------------------

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

std::string_view ascii_view(PyObject* s) {
    return {static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))};
}

bool is_ascii(std::string_view text) {
    unsigned char high = 0;
    for (char c : text) high |= static_cast<unsigned char>(c);
    return high < 0x80;
}

// A str of UTF-8 text; lone surrogates travel as their three-byte forms ("surrogatepass").
py::object text_of(std::string_view text, bool ascii) {
    if (ascii) {
        PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
        throw_if_error(!s);
        if (!text.empty()) std::memcpy(PyUnicode_DATA(s), text.data(), text.size());
        return steal(s);
    }
    return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}
py::object text_of(std::string_view text) { return text_of(text, is_ascii(text)); }

// `text.strip()`: str.strip's own whitespace test; a subclass answers through its own method.
py::object strip(PyObject* s) {
    if (!PyUnicode_CheckExact(s)) return call_method(s, "strip");
    Py_ssize_t b = 0, e = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_IS_ASCII(s)) {
        std::string_view v = ascii_view(s);
        while (b < e && ascii_space(v[b])) ++b;
        while (e > b && ascii_space(v[e - 1])) --e;
    } else {
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        while (b < e && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, b))) ++b;
        while (e > b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, e - 1))) --e;
    }
    if (b == 0 && e == PyUnicode_GET_LENGTH(s)) return borrow(s);
    return steal(PyUnicode_Substring(s, b, e));
}

// `text.upper()`.
py::object upper(PyObject* s) {
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return call_method(s, "upper");
    std::string_view v = ascii_view(s);
    std::size_t first = 0;
    while (first < v.size() && !(v[first] >= 'a' && v[first] <= 'z')) ++first;
    if (first == v.size()) return borrow(s);
    PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(v.size()), 127);
    throw_if_error(!out);
    char* data = static_cast<char*>(PyUnicode_DATA(out));
    for (std::size_t k = 0; k < v.size(); ++k) {
        char c = v[k];
        data[k] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return steal(out);
}

// `not text`: a str subclass's own strip or upper may hand back any object.
bool is_blank(PyObject* text) { return PyUnicode_Check(text) ? PyUnicode_GET_LENGTH(text) == 0 : !truth(text); }

// `str(value).strip()`.
py::object text_form(PyObject* value) {
    if (PyUnicode_CheckExact(value)) return strip(value);
    return strip(steal(PyObject_Str(value)).ptr());
}

// UTF-8 of a text; lone surrogates travel as their three-byte forms ("surrogatepass").
void append_utf8(std::string& out, PyObject* s) {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        out.append(ascii_view(s));
        return;
    }
    Py_ssize_t n = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(s, &n)) {
        out.append(data, static_cast<std::size_t>(n));
        return;
    }
    PyErr_Clear();
    py::object bytes = steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    out.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

template <class Int>
void append_number(std::string& out, Int value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// ---- a JSON reader equal to json.loads for well-formed documents --------------------------------
// Anything it is unsure of (syntax errors, deep nesting, huge integers) makes it give up, and the
// caller asks json.loads itself, so results and errors stay the interpreter's.

class Json {
public:
    explicit Json(std::string_view text) : s_(text) {}

    // The decoded value, or an empty object when json.loads must decide.
    py::object parse() {
        skip_ws();
        py::object value = value_at(0);
        if (!value) return value;
        skip_ws();
        if (i_ != s_.size()) return py::object();
        return value;
    }

    enum class Top { object, other, unsure };

    // Reads a top-level value; for an object only the values of `keys` are made (the last of
    // repeated keys wins, as in a dict), the others are only checked.
    Top read_fields(const std::string_view* keys, std::size_t count, py::object* out) {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != '{') {
            bool valid = skip_at(0);
            skip_ws();
            return valid && i_ == s_.size() ? Top::other : Top::unsure;
        }
        if (!opens_empty('}')) {
            for (;;) {
                skip_ws();
                if (!at_quote()) return Top::unsure;
                std::string_view key;
                bool ascii = true;
                if (!text_at(key, ascii) || !colon()) return Top::unsure;
                std::size_t k = 0;
                while (k < count && keys[k] != key) ++k;
                if (k < count) {
                    py::object value = value_at(1);
                    if (!value) return Top::unsure;
                    out[k] = std::move(value);
                } else if (!skip_at(1)) {
                    return Top::unsure;
                }
                Next next = after_element('}');
                if (next == Next::bad) return Top::unsure;
                if (next == Next::done) break;
            }
        }
        skip_ws();
        return i_ == s_.size() ? Top::object : Top::unsure;
    }

private:
    static constexpr int max_depth = 200;
    static constexpr std::size_t max_integer = 4000;  // longer integer literals are left to json.loads

    std::string_view s_;
    std::size_t i_ = 0;
    std::string text_;  // a string with escapes, decoded

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    bool minus_infinity() {
        if (s_.substr(i_, 9) != "-Infinity") return false;
        i_ += 9;
        return true;
    }

    py::object value_at(int depth) {
        if (i_ >= s_.size() || depth > max_depth) return py::object();
        char c = s_[i_];
        switch (c) {
            case '{': return object_at(depth);
            case '[': return array_at(depth);
            case '"': return string_at();
            case 't': return literal("true") ? borrow(Py_True) : py::object();
            case 'f': return literal("false") ? borrow(Py_False) : py::object();
            case 'n': return literal("null") ? borrow(Py_None) : py::object();
            case 'N': return literal("NaN") ? steal(PyFloat_FromDouble(NAN)) : py::object();
            case 'I': return literal("Infinity") ? steal(PyFloat_FromDouble(INFINITY)) : py::object();
            default: break;
        }
        if (c == '-' && minus_infinity()) return steal(PyFloat_FromDouble(-INFINITY));
        return number_at();
    }

    // value_at's checks without making the value.
    bool skip_at(int depth) {
        if (i_ >= s_.size() || depth > max_depth) return false;
        char c = s_[i_];
        switch (c) {
            case '{': return skip_object(depth);
            case '[': return skip_array(depth);
            case '"': return skip_text();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case 'N': return literal("NaN");
            case 'I': return literal("Infinity");
            default: break;
        }
        if (c == '-' && minus_infinity()) return true;
        std::size_t start = 0;
        bool is_float = false;
        return scan_number(start, is_float) && (is_float || i_ - start <= max_integer);
    }

    bool digit_at(std::size_t j) const { return j < s_.size() && s_[j] >= '0' && s_[j] <= '9'; }

    // Moves past a number; false when there is none.
    bool scan_number(std::size_t& start, bool& is_float) {
        start = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (!digit_at(i_)) return false;
        if (s_[i_] == '0') {
            ++i_;
        } else {
            while (digit_at(i_)) ++i_;
        }
        is_float = false;
        if (i_ < s_.size() && s_[i_] == '.' && digit_at(i_ + 1)) {
            is_float = true;
            i_ += 2;
            while (digit_at(i_)) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            std::size_t j = i_ + 1;
            if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
            if (digit_at(j)) {
                is_float = true;
                while (digit_at(j)) ++j;
                i_ = j;
            }
        }
        return true;
    }

    py::object number_at() {
        std::size_t start = 0;
        bool is_float = false;
        if (!scan_number(start, is_float)) return py::object();
        std::string_view digits = s_.substr(start, i_ - start);
        if (is_float) {
            char small[64];
            std::string large;
            const char* text = small;
            if (digits.size() < sizeof small) {
                std::memcpy(small, digits.data(), digits.size());
                small[digits.size()] = '\0';
            } else {
                large.assign(digits);
                text = large.c_str();
            }
            double d = PyOS_string_to_double(text, nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return steal(PyFloat_FromDouble(d));
        }
        if (digits.size() <= 18) {
            bool negative = digits[0] == '-';
            long long v = 0;
            for (std::size_t k = negative ? 1 : 0; k < digits.size(); ++k) v = v * 10 + (digits[k] - '0');
            return steal(PyLong_FromLongLong(negative ? -v : v));
        }
        if (digits.size() > max_integer) return py::object();
        std::string text(digits);
        return steal(PyLong_FromString(text.c_str(), nullptr, 10));
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(unsigned& out) {
        if (i_ + 4 > s_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            int h = hex(s_[i_ + k]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        i_ += 4;
        return true;
    }
    static void put_code_point(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Moves past the plain characters of a string (no quote, backslash or control character),
    // eight at a time where it can; `high` collects their top bits.
    void skip_plain(unsigned char& high) {
        constexpr std::uint64_t ones = 0x0101010101010101ull, tops = 0x8080808080808080ull;
        std::uint64_t seen = 0;
        while (i_ + 8 <= s_.size()) {
            std::uint64_t w;
            std::memcpy(&w, s_.data() + i_, 8);
            std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
            std::uint64_t stop = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
            if (stop & tops) break;
            seen |= w;
            i_ += 8;
        }
        if (seen & tops) high |= 0x80;
        while (i_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) return;
            high |= c;
            ++i_;
        }
    }

    // A JSON string as UTF-8 (lone surrogates in their three-byte forms): a view of the source
    // where it has no escapes, else of the decoded copy, valid until the next string. False
    // when unsure.
    bool text_at(std::string_view& out, bool& ascii) {
        ++i_;  // opening quote
        std::size_t start = i_;
        unsigned char high = 0;
        skip_plain(high);
        if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
        if (s_[i_] == '"') {
            out = s_.substr(start, i_ - start);
            ascii = high < 0x80;
            ++i_;
            return true;
        }
        text_.assign(s_.substr(start, i_ - start));
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                high |= static_cast<unsigned char>(c);
                text_ += c;
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
                case '"': text_ += '"'; break;
                case '\\': text_ += '\\'; break;
                case '/': text_ += '/'; break;
                case 'b': text_ += '\b'; break;
                case 'f': text_ += '\f'; break;
                case 'n': text_ += '\n'; break;
                case 'r': text_ += '\r'; break;
                case 't': text_ += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    // A high surrogate followed by an escaped low one is one code point.
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        std::size_t save = i_;
                        i_ += 2;
                        unsigned low = 0;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            i_ = save;
                        }
                    }
                    if (cp >= 0x80) high = 0x80;
                    put_code_point(text_, cp);
                    break;
                }
                default: return false;
            }
        }
        if (i_ >= s_.size()) return false;
        ++i_;
        out = text_;
        ascii = high < 0x80;
        return true;
    }

    // text_at's checks without decoding.
    bool skip_text() {
        ++i_;
        unsigned char high = 0;
        while (i_ < s_.size()) {
            skip_plain(high);
            if (i_ >= s_.size()) break;
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            ++i_;
            if (c != '\\') continue;
            if (i_ >= s_.size()) return false;
            switch (s_[i_++]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    py::object string_at() {
        std::string_view text;
        bool ascii = true;
        if (!text_at(text, ascii)) return py::object();
        return text_of(text, ascii);
    }

    // At an array's or object's opening bracket: steps in, and past `close` too when the
    // container is empty (then true).
    bool opens_empty(char close) {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == close) {
            ++i_;
            return true;
        }
        return false;
    }

    // Past the ':' after an object member's key and the blanks around it.
    bool colon() {
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        skip_ws();
        return true;
    }

    enum class Next { more, done, bad };

    // After an element of an array or object: a ',' asks for more, `close` ends it.
    Next after_element(char close) {
        skip_ws();
        if (i_ >= s_.size()) return Next::bad;
        char c = s_[i_++];
        return c == ',' ? Next::more : c == close ? Next::done : Next::bad;
    }

    bool at_quote() { return i_ < s_.size() && s_[i_] == '"'; }

    py::object array_at(int depth) {
        py::list items;
        if (opens_empty(']')) return items;
        for (;;) {
            skip_ws();
            py::object item = value_at(depth + 1);
            if (!item) return item;
            throw_if_error(PyList_Append(items.ptr(), item.ptr()) < 0);
            Next next = after_element(']');
            if (next != Next::more) return next == Next::done ? py::object(items) : py::object();
        }
    }

    bool skip_array(int depth) {
        if (opens_empty(']')) return true;
        for (;;) {
            skip_ws();
            if (!skip_at(depth + 1)) return false;
            Next next = after_element(']');
            if (next != Next::more) return next == Next::done;
        }
    }

    py::object object_at(int depth) {
        py::dict result;
        if (opens_empty('}')) return result;
        for (;;) {
            skip_ws();
            if (!at_quote()) return py::object();
            py::object key = string_at();
            if (!key || !colon()) return py::object();
            py::object value = value_at(depth + 1);
            if (!value) return value;
            throw_if_error(PyDict_SetItem(result.ptr(), key.ptr(), value.ptr()) < 0);
            Next next = after_element('}');
            if (next != Next::more) return next == Next::done ? py::object(result) : py::object();
        }
    }

    bool skip_object(int depth) {
        if (opens_empty('}')) return true;
        for (;;) {
            skip_ws();
            if (!at_quote() || !skip_text() || !colon() || !skip_at(depth + 1)) return false;
            Next next = after_element('}');
            if (next != Next::more) return next == Next::done;
        }
    }
};

// ---- calls through module globals, straight into C++ when the global is still ours -------------

template <const Function& F>
bool is_ours(py::handle module, py::handle fn) {
    return PyCFunction_Check(fn.ptr()) &&
           PyCFunction_GET_FUNCTION(fn.ptr()) ==
               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::call_function<F>)) &&
           PyCFunction_GET_SELF(fn.ptr()) == module.ptr();
}

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
    std::vector<PyObject*> raw;
    for (py::handle a : args) raw.push_back(a.ptr());
    return steal(PyObject_Vectorcall(fn.ptr(), raw.data(), raw.size(), nullptr));
}

py::object declared(Type type, py::handle value, const char* param, bool none_ok = true) {
    PyObject* v = value.ptr();
    if ((none_ok && v == Py_None) || (type == Type::int_ && PyLong_CheckExact(v)) || (type == Type::float_ && PyFloat_CheckExact(v)))
        return borrow(v);
    py::object checked = borrow(value.ptr());
    if (!detail::check_declared(Param{param, type, Kind::positional_or_keyword, {}, none_ok}, checked))
        throw py::error_already_set();
    return checked;
}

// ---- record construction ------------------------------------------------------------------------

struct Fields {
    py::object state, display;
    py::object completed_rules = borrow(Py_None), total_rules = borrow(Py_None), percent = borrow(Py_None),
               elapsed_seconds = borrow(Py_None), eta_seconds = borrow(Py_None), active_rules = py::tuple(),
               message = borrow(Py_None);
    bool all = false;  // whether the seven optional fields are passed too
};

// The record class built at load, recognised without holding it anywhere but the module dict.
bool is_own_record_class(py::handle module, PyObject* cls) {
    if (!PyType_Check(cls)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type->tp_new != PyBaseObject_Type.tp_new) return false;
    // The last class found to be ours stays ours while neither the module dict nor the class
    // changes (a dict's version and a class's version tag are never reused); only addresses
    // are kept, never dereferenced.
    struct Seen {
        PyObject* dict = nullptr;
        std::uint64_t dict_version = 0;
        PyObject* cls = nullptr;
        unsigned int type_version = 0;
    };
    static Seen seen;
    PyObject* module_dict = PyModule_GetDict(module.ptr());
    std::uint64_t dict_version = detail::dict_version(module_dict);
    if (seen.cls == cls && seen.dict == module_dict && seen.dict_version == dict_version &&
        type->tp_version_tag != 0 && seen.type_version == type->tp_version_tag)
        return true;
    const Names& n = names();
    PyObject* own_fields = PyDict_GetItem(type->tp_dict, n.fields);
    if (!own_fields || !PyDict_Check(own_fields) || PyDict_GET_SIZE(own_fields) != 9) return false;
    PyObject* owner = PyDict_GetItem(type->tp_dict, n.owner);
    PyObject* module_name = PyDict_GetItem(module_dict, n.module_name);
    PyObject* qualname = reinterpret_cast<PyHeapTypeObject*>(cls)->ht_qualname;
    bool ours = owner && module_name && PyUnicode_Check(owner) && PyUnicode_Check(module_name) &&
                PyUnicode_Compare(owner, module_name) == 0 && PyUnicode_Compare(qualname, n.record) == 0;
    if (ours) seen = {module_dict, dict_version, cls, type->tp_version_tag};
    return ours;
}

// `DrcJobStatus(state=..., display=..., ...)` through the module's current global.
py::object make_record(py::handle module, const Fields& f) {
    py::object cls = global(module, "DrcJobStatus");
    const Names& n = names();
    PyObject* keys[] = {n.state,       n.display,         n.completed_rules, n.total_rules, n.percent,
                        n.elapsed_seconds, n.eta_seconds, n.active_rules,    n.message};
    PyObject* values[] = {f.state.ptr(),           f.display.ptr(),     f.completed_rules.ptr(),
                          f.total_rules.ptr(),     f.percent.ptr(),     f.elapsed_seconds.ptr(),
                          f.eta_seconds.ptr(),     f.active_rules.ptr(), f.message.ptr()};
    std::size_t count = f.all ? 9 : 2;
    if (is_own_record_class(module, cls.ptr())) {
        // What calling the class does: object.__new__, then the frozen __init__'s
        // object.__setattr__ for each field, in field order.
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        py::object no_args = steal(PyTuple_New(0));
        py::object record = steal(type->tp_new(type, no_args.ptr(), nullptr));
        for (std::size_t k = 0; k < 9; ++k)
            throw_if_error(PyObject_GenericSetAttr(record.ptr(), keys[k], values[k]) < 0);
        return record;
    }
    py::tuple kwnames(count);
    for (std::size_t k = 0; k < count; ++k) kwnames[k] = borrow(keys[k]);
    return steal(PyObject_Vectorcall(cls.ptr(), values, 0, kwnames.ptr()));
}

// ---- duration and display line ------------------------------------------------------------------

void append_int(std::string& out, PyObject* value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
        append_number(out, v);
        return;
    }
    append_utf8(out, steal(PyObject_Str(value)).ptr());
}

void duration_into(std::string& out, double d) {
    long long total = d > 0 ? static_cast<long long>(d) : 0;
    long long hours = total / 3600, minutes = total % 3600 / 60, secs = total % 60;
    if (hours > 0) {
        append_number(out, hours);
        out += 'h';
    }
    if (minutes > 0 || hours > 0) {
        append_number(out, minutes);
        out += 'm';
    }
    append_number(out, secs);
    out += 's';
}

void duration_into(std::string& out, PyObject* seconds) {
    if (seconds == Py_None) {
        out += "0s";
        return;
    }
    double d = PyFloat_AsDouble(seconds);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) {
        duration_into(out, d);
        return;
    }
    // Non-finite values raise here as int() makes them; huge ones take Python integers.
    py::object total = steal(PyNumber_Long(seconds));
    if (d < 0) {
        out += "0s";
        return;
    }
    py::object hm = steal(PyNumber_Divmod(total.ptr(), py::int_(3600).ptr()));
    py::object ms = steal(PyNumber_Divmod(PyTuple_GET_ITEM(hm.ptr(), 1), py::int_(60).ptr()));
    append_int(out, PyTuple_GET_ITEM(hm.ptr(), 0));
    out += "h";
    append_int(out, PyTuple_GET_ITEM(ms.ptr(), 0));
    out += "m";
    append_int(out, PyTuple_GET_ITEM(ms.ptr(), 1));
    out += "s";
}

py::object format_duration_short(py::handle, const Args& a) {
    std::string out;
    duration_into(out, a["seconds"].ptr());
    return text_of(out, true);
}
const Function format_duration_short_fn{
    {"format_duration_short", {arg("seconds", Type::float_).or_none()}},
    "Render a compact duration with explicit units (e.g. ``1h2m3s``).",
    format_duration_short};

// Seconds as format_duration_short's declared float, through the module global.
void duration_piece(py::handle module, std::string& out, py::handle seconds) {
    py::object fn = global(module, "format_duration_short");
    if (is_ours<format_duration_short_fn>(module, fn)) {
        if (PyLong_CheckExact(seconds.ptr())) {
            // An integer float() takes exactly needs no float object.
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(seconds.ptr(), &overflow);
            if (!overflow && v >= -(1LL << 53) && v <= (1LL << 53)) {
                duration_into(out, static_cast<double>(v));
                return;
            }
            PyErr_Clear();
        }
        py::object as_float = declared(Type::float_, seconds, "seconds");
        duration_into(out, as_float.ptr());
        return;
    }
    py::object text = call(fn, {seconds});
    append_utf8(out, py::str(text).ptr());
}

// `a < b`-style comparisons of Python integers (either may be big).
int compare(PyObject* a, long long b) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(a, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return v < b ? -1 : v > b ? 1 : 0;
    return overflow;
}
bool less(PyObject* a, PyObject* b) {
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    throw_if_error(r < 0);
    return r == 1;
}

// `a / b` of Python integers: a double division where both convert exactly, as int's own.
double ratio(PyObject* a, PyObject* b) {
    constexpr long long exact = 1LL << 53;
    int overflow_a = 0, overflow_b = 0;
    long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
    long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
    if ((x == -1 || y == -1) && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow_a && !overflow_b && y != 0 && x >= -exact && x <= exact && y >= -exact && y <= exact)
        return static_cast<double>(x) / static_cast<double>(y);
    py::object quotient = steal(PyNumber_TrueDivide(a, b));
    double d = PyFloat_AsDouble(quotient.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object display_line(py::handle module, PyObject* state, PyObject* completed, PyObject* total,
                        PyObject* percent, PyObject* elapsed, PyObject* eta, PyObject* active) {
    if (completed == Py_None || total == Py_None) return borrow(state);
    double pct;
    if (percent != Py_None) {
        pct = PyFloat_AS_DOUBLE(percent);
    } else if (compare(total, 0) <= 0) {
        pct = 100.0;
    } else {
        pct = ratio(completed, total) * 100.0;
        if (pct > 100.0) pct = 100.0;
    }
    std::string out;
    out.reserve(96);
    append_utf8(out, state);
    out += ' ';
    if (pct >= 0 && !std::signbit(pct) && pct < 1e15) {
        // Rounding half to even, as format(pct, ".0f") rounds the exact binary value.
        append_number(out, static_cast<long long>(std::nearbyint(pct)));
    } else {
        char* formatted = PyOS_double_to_string(pct, 'f', 0, 0, nullptr);
        throw_if_error(!formatted);
        out += formatted;
        PyMem_Free(formatted);
    }
    out += "% | ";
    append_int(out, completed);
    out += '/';
    append_int(out, total);
    out += " rules";
    if (elapsed != Py_None) {
        out += " | elapsed ";
        duration_piece(module, out, elapsed);
    }
    if (PyUnicode_Check(state) && PyUnicode_CompareWithASCIIString(state, "RUNNING") == 0 &&
        compare(completed, 0) > 0 && compare(total, 0) > 0 && less(completed, total) && eta != Py_None) {
        out += " | eta ";
        duration_piece(module, out, eta);
    }
    Py_ssize_t n = PyTuple_GET_SIZE(active);
    if (n > 0) {
        out += " | active ";
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* rule = PyTuple_GET_ITEM(active, k);
            if (!PyUnicode_Check(rule)) {
                std::string got = type_name(rule);
                raise(PyExc_TypeError, "sequence item %zd: expected str instance, %s found", k, got.c_str());
            }
            if (k) out += ", ";
            append_utf8(out, rule);
        }
    }
    return text_of(out);
}

const Param display_params[] = {
    arg("state", Type::str).keyword_only(),
    arg("completed_rules", Type::int_).or_none().keyword_only(),
    arg("total_rules", Type::int_).or_none().keyword_only(),
    arg("percent", Type::float_).or_none().keyword_only(),
    arg("elapsed_seconds", Type::int_).or_none().keyword_only(),
    arg("eta_seconds", Type::int_).or_none().keyword_only(),
    arg("active_rules", Type::tuple).keyword_only(),
};

py::object build_display_line(py::handle module, const Args& a) {
    return display_line(module, a["state"].ptr(), a["completed_rules"].ptr(), a["total_rules"].ptr(),
                        a["percent"].ptr(), a["elapsed_seconds"].ptr(), a["eta_seconds"].ptr(),
                        a["active_rules"].ptr());
}
const Function build_display_line_fn{
    {"_build_display_line", {std::begin(display_params), std::end(display_params)}}, nullptr, build_display_line};

// ---- optional numbers ---------------------------------------------------------------------------

bool is_empty_text(PyObject* v) { return PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 0; }

py::object optional_number(PyObject* value, bool integer) {
    if (value == Py_None || is_empty_text(value)) return borrow(Py_None);
    if (integer ? PyLong_CheckExact(value) : PyFloat_CheckExact(value)) return borrow(value);
    PyObject* converted = integer ? PyNumber_Long(value) : PyNumber_Float(value);
    if (!converted) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        return borrow(Py_None);
    }
    return steal(converted);
}

py::object optional_int(py::handle, const Args& a) { return optional_number(a["value"].ptr(), true); }
py::object optional_float(py::handle, const Args& a) { return optional_number(a["value"].ptr(), false); }
const Function optional_int_fn{{"_optional_int", {arg("value")}}, nullptr, optional_int};
const Function optional_float_fn{{"_optional_float", {arg("value")}}, nullptr, optional_float};

template <const Function& F>
py::object optional_via(py::handle module, const py::object& fn, PyObject* value, bool integer) {
    if (is_ours<F>(module, fn)) return optional_number(value, integer);
    return call(fn, {value});
}

// ---- plain text -----------------------------------------------------------------------------------

py::object state_token(py::handle module, PyObject* line) {
    py::object text = strip(line);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    if (length == 0) return borrow(names().unknown);
    py::object first;
    if (PyUnicode_IS_ASCII(text.ptr())) {
        std::string_view v = ascii_view(text.ptr());
        std::size_t end = 0;
        while (end < v.size() && !ascii_space(v[end])) ++end;
        first = end == v.size() ? text : steal(PyUnicode_Substring(text.ptr(), 0, static_cast<Py_ssize_t>(end)));
    } else {
        py::object parts = steal(PyUnicode_Split(text.ptr(), nullptr, 1));
        first = borrow(PyList_GET_ITEM(parts.ptr(), 0));
    }
    if (contains(global(module, "KNOWN_STATES"), first)) return first;
    return borrow(names().unknown);
}

py::object extract_state_token(py::handle module, const Args& a) { return state_token(module, a["line"].ptr()); }
const Function extract_state_token_fn{{"_extract_state_token", {arg("line", Type::str)}}, nullptr,
                                      extract_state_token};

py::object plain_status(py::handle module, PyObject* line) {
    Fields f;
    f.display = strip(line);
    py::object fn = global(module, "_extract_state_token");
    f.state = is_ours<extract_state_token_fn>(module, fn) ? state_token(module, f.display.ptr())
                                                          : call(fn, {f.display});
    return make_record(module, f);
}

py::object parse_plain_status_line(py::handle module, const Args& a) { return plain_status(module, a["line"].ptr()); }
const Function parse_plain_status_line_fn{{"_parse_plain_status_line", {arg("line", Type::str)}}, nullptr,
                                          parse_plain_status_line};

// ---- JSON object --------------------------------------------------------------------------------


py::object active_rules_of(PyObject* raw) {
    py::list kept;
    auto keep = [&](PyObject* piece) {
        py::object text = strip(piece);
        if (!is_blank(text.ptr())) kept.append(text);
    };
    if (raw && PyUnicode_Check(raw)) {
        py::object pieces = steal(PyUnicode_Split(raw, interned(","), -1));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pieces.ptr()); ++k) keep(PyList_GET_ITEM(pieces.ptr(), k));
    } else if (raw && PyList_Check(raw)) {
        py::list items = borrow(raw);
        for (py::handle item : items) keep(steal(PyObject_Str(item.ptr())).ptr());
    }
    return steal(PyList_AsTuple(kept.ptr()));
}

// The keys of a JSON status that are read, in slot order.
enum Slot { s_state, s_completed, s_total, s_percent, s_elapsed, s_eta, s_active, s_message, s_display, s_line, n_slots };
constexpr std::string_view slot_keys[n_slots] = {"state",       "completed_rules", "total_rules", "percent", "elapsed_seconds",
                                        "eta_seconds", "active_rules",    "message",     "display", "line"};

py::object json_status(py::handle module, const py::object* slots, PyObject* fallback_line) {
    auto at = [&](Slot k) { return slots[k] ? slots[k].ptr() : nullptr; };
    auto value_of = [&](Slot k) { return slots[k] ? slots[k].ptr() : Py_None; };
    Fields f;
    f.all = true;
    PyObject* state = at(s_state);
    f.state = state ? upper(text_form(state).ptr()) : borrow(names().unknown);
    if (is_blank(f.state.ptr())) f.state = borrow(names().unknown);

    py::object int_fn = global(module, "_optional_int");
    f.completed_rules = optional_via<optional_int_fn>(module, int_fn, value_of(s_completed), true);
    f.total_rules = optional_via<optional_int_fn>(module, int_fn, value_of(s_total), true);
    f.percent = optional_via<optional_float_fn>(module, global(module, "_optional_float"), value_of(s_percent), false);
    f.elapsed_seconds = optional_via<optional_int_fn>(module, int_fn, value_of(s_elapsed), true);
    f.eta_seconds = optional_via<optional_int_fn>(module, int_fn, value_of(s_eta), true);
    f.active_rules = active_rules_of(at(s_active));

    PyObject* message = at(s_message);
    if (message && message != Py_None) f.message = text_form(message);

    PyObject* shown = at(s_display);
    if (!shown || !truth(shown)) shown = at(s_line);
    py::object display;
    if (shown && shown != Py_None) {
        display = text_form(shown);
        if (is_blank(display.ptr())) display = py::object();
    }
    if (!display) {
        py::object fn = global(module, "_build_display_line");
        if (is_ours<build_display_line_fn>(module, fn)) {
            display = display_line(module, declared(Type::str, f.state, "state", false).ptr(),
                                   declared(Type::int_, f.completed_rules, "completed_rules").ptr(),
                                   declared(Type::int_, f.total_rules, "total_rules").ptr(),
                                   declared(Type::float_, f.percent, "percent").ptr(),
                                   declared(Type::int_, f.elapsed_seconds, "elapsed_seconds").ptr(),
                                   declared(Type::int_, f.eta_seconds, "eta_seconds").ptr(), f.active_rules.ptr());
        } else {
            py::dict kw;
            kw["state"] = f.state;
            kw["completed_rules"] = f.completed_rules;
            kw["total_rules"] = f.total_rules;
            kw["percent"] = f.percent;
            kw["elapsed_seconds"] = f.elapsed_seconds;
            kw["eta_seconds"] = f.eta_seconds;
            kw["active_rules"] = f.active_rules;
            display = steal(PyObject_Call(fn.ptr(), py::tuple().ptr(), kw.ptr()));
        }
        if (!truth(display)) display = borrow(fallback_line);
    }
    f.display = display;
    return make_record(module, f);
}

py::object json_status(py::handle module, PyObject* payload, PyObject* fallback_line) {
    py::object slots[n_slots];
    for (int k = 0; k < n_slots; ++k) {
        PyObject* value = PyDict_GetItemWithError(
            payload, steal(PyUnicode_FromStringAndSize(slot_keys[k].data(), static_cast<Py_ssize_t>(slot_keys[k].size()))).ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        if (value) slots[k] = borrow(value);
    }
    return json_status(module, slots, fallback_line);
}

py::object parse_json_status(py::handle module, const Args& a) {
    return json_status(module, a["payload"].ptr(), a["fallback_line"].ptr());
}
const Function parse_json_status_fn{
    {"_parse_json_status", {arg("payload", Type::dict), arg("fallback_line", Type::str).keyword_only()}},
    nullptr,
    parse_json_status};

// ---- detection and the entry point --------------------------------------------------------------

bool looks_like_json(PyObject* text, PyObject* content_type) {
    if (content_type != Py_None && PyUnicode_GET_LENGTH(content_type) > 0) {
        if (PyUnicode_IS_ASCII(content_type)) {
            std::string_view v = ascii_view(content_type);
            for (std::size_t k = 0; k + 4 <= v.size(); ++k) {
                auto low = [&](std::size_t j) { return static_cast<char>(v[k + j] | 0x20); };
                if (low(0) == 'j' && low(1) == 's' && low(2) == 'o' && low(3) == 'n') return true;
            }
            return false;
        }
        py::object lowered = steal(PyObject_CallMethod(content_type, "lower", nullptr));
        return contains(lowered, py::str("json"));
    }
    return PyUnicode_GET_LENGTH(text) > 0 && PyUnicode_READ_CHAR(text, 0) == '{';
}

py::object looks_like_json_py(py::handle, const Args& a) {
    return py::bool_(looks_like_json(a["text"].ptr(), a["content_type"].ptr()));
}
const Function looks_like_json_fn{
    {"_looks_like_json", {arg("text", Type::str), arg("content_type", Type::str).or_none()}}, nullptr,
    looks_like_json_py};

// json.loads of the text: our reader when it is sure, the interpreter's otherwise. An empty
// object means JSONDecodeError.
py::object decode(py::handle module, PyObject* text, bool read = true) {
    Py_ssize_t n = 0;
    if (!read) {
        // Our reader has already found it unsure.
    } else if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n)) {
        if (py::object value = Json(std::string_view(utf8, static_cast<std::size_t>(n))).parse()) return value;
    } else {
        PyErr_Clear();
    }
    py::object json = global(module, "json");
    PyObject* stack[] = {json.ptr(), text};
    PyObject* value = PyObject_VectorcallMethod(interned("loads"), stack, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (value) return steal(value);
    // JSONDecodeError is an ordinary outcome here: settled without unwinding.
    PyObject* error = PyErr_GetRaisedException();
    PyObject* decode_error = PyObject_GetAttr(json.ptr(), interned("JSONDecodeError"));
    if (!decode_error) {
        Py_XDECREF(error);
        throw py::error_already_set();
    }
    bool matches = PyErr_GivenExceptionMatches(error, decode_error);
    Py_DECREF(decode_error);
    if (!matches) {
        PyErr_SetRaisedException(error);
        throw py::error_already_set();
    }
    Py_XDECREF(error);
    return py::object();
}

py::object plain_status_via(py::handle module, const py::object& text) {
    py::object plain = global(module, "_parse_plain_status_line");
    if (is_ours<parse_plain_status_line_fn>(module, plain)) return plain_status(module, text.ptr());
    return call(plain, {text});
}

py::object parse_rulestate_response(py::handle module, const Args& a) {
    py::object text = strip(a["body"].ptr());
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) {
        Fields f;
        f.state = borrow(names().unknown);
        f.display = f.state;
        return make_record(module, f);
    }
    py::object detect = global(module, "_looks_like_json");
    bool as_json = is_ours<looks_like_json_fn>(module, detect)
                       ? looks_like_json(text.ptr(), a["content_type"].ptr())
                       : truth(call(detect, {text, a["content_type"]}));
    if (as_json) {
        py::object fn = global(module, "_parse_json_status");
        bool read = false;
        if (is_ours<parse_json_status_fn>(module, fn)) {
            // The usual case: read the keys straight from the text, with no dict in between.
            Py_ssize_t n = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) {
                py::object slots[n_slots];
                Json reader(std::string_view(utf8, static_cast<std::size_t>(n)));
                Json::Top top = reader.read_fields(slot_keys, n_slots, slots);
                if (top == Json::Top::object) return json_status(module, slots, text.ptr());
                if (top == Json::Top::other) return plain_status_via(module, text);
                read = true;
            } else {
                PyErr_Clear();
            }
        }
        py::object payload = decode(module, text.ptr(), !read);
        if (!payload) return plain_status_via(module, text);
        if (PyDict_Check(payload.ptr())) {
            if (is_ours<parse_json_status_fn>(module, fn) && PyDict_CheckExact(payload.ptr()))
                return json_status(module, payload.ptr(), text.ptr());
            py::dict kw;
            kw["fallback_line"] = text;
            return steal(PyObject_Call(fn.ptr(), py::make_tuple(payload).ptr(), kw.ptr()));
        }
    }
    return plain_status_via(module, text);
}
const Function parse_rulestate_response_fn{
    {"parse_rulestate_response",
     {arg("body", Type::str), arg("content_type", Type::str).optional(defaults::none)}},
    "Parse JSON or plain-text status from ``GET /status``.",
    parse_rulestate_response};

py::object is_job_finished(py::handle module, const Args& a) {
    return py::bool_(contains(global(module, "FINISHED_STATES"), a["job"].attr("state")));
}
const Function is_job_finished_fn{{"is_job_finished", {arg("job")}},
                                  "Return whether the job has reached a terminal state.", is_job_finished};

// ---- module body --------------------------------------------------------------------------------

void exec_rulestate(py::module_ m) {
    m.attr("json") = py::module_::import("json");
    bind_from(m, "dataclasses", {"dataclass"});
    bind_from(m, "typing", {"Any"});

    py::object frozenset = borrow(reinterpret_cast<PyObject*>(&PyFrozenSet_Type));
    py::object finished = frozenset(py::make_tuple("SUCCEEDED", "FAILED", "TIMEOUT"));
    m.attr("FINISHED_STATES") = finished;
    m.attr("KNOWN_STATES") =
        finished.attr("union")(py::make_tuple("UNKNOWN", "PENDING", "RUNNING"));

    py::object dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    auto optional = [&](const char* fname, const char* annotation, py::object fallback) {
        return py::make_tuple(fname, annotation, field(py::arg("default") = fallback));
    };
    py::list spec;
    spec.append(py::make_tuple("state", "str"));
    spec.append(py::make_tuple("display", "str"));
    spec.append(optional("completed_rules", "int | None", py::none()));
    spec.append(optional("total_rules", "int | None", py::none()));
    spec.append(optional("percent", "float | None", py::none()));
    spec.append(optional("elapsed_seconds", "int | None", py::none()));
    spec.append(optional("eta_seconds", "int | None", py::none()));
    spec.append(optional("active_rules", "tuple[str, ...]", py::tuple()));
    spec.append(optional("message", "str | None", py::none()));
    py::dict ns;
    ns["__doc__"] = "Normalized job status for polling and display.";
    m.attr("DrcJobStatus") = dataclasses.attr("make_dataclass")("DrcJobStatus", spec, py::arg("namespace") = ns,
                                                                py::arg("frozen") = true,
                                                                py::arg("module") = m.attr("__name__"));

    add_function<is_job_finished_fn>(m);
    add_function<parse_rulestate_response_fn>(m);
    add_function<looks_like_json_fn>(m);
    add_function<parse_json_status_fn>(m);
    add_function<parse_plain_status_line_fn>(m);
    add_function<extract_state_token_fn>(m);
    add_function<optional_int_fn>(m);
    add_function<optional_float_fn>(m);
    add_function<build_display_line_fn>(m);
    add_function<format_duration_short_fn>(m);
}

}  // namespace

VANTREL_MODULE(rulestate, "Parse and format DRC job status from quorvex (JSON or plain text).", exec_rulestate)
