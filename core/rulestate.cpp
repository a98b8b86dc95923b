// vantrel.core.rulestate: turns any answer of the DRC job server's status request into one
// immutable status record, with a short display line for running jobs.
#include "support/support.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <string_view>

namespace {

using namespace vantrel;

// Takes a new reference to a pointer the caller does not own; steal is the counterpart for results
// that already carry their own reference.
py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// ---- text -----------------------------------------------------------------------------------------

py::object strip(py::handle text) { return call_method(text, "strip"); }

// `str(value).strip()`.
py::object text_form(py::handle value) { return strip(steal(PyObject_Str(value.ptr()))); }

// A str of UTF-8 text; lone surrogates travel as their three-byte forms ("surrogatepass").
py::object text_of(std::string_view text) {
    return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

// UTF-8 of a text, lone surrogates included (see text_of).
void append_utf8(std::string& out, PyObject* s) {
    Py_ssize_t n = 0;
    // The returned buffer belongs to the str object, so its bytes are copied into out at once. The
    // call fails for text with lone surrogates, and the slower path below then takes over.
    if (const char* data = PyUnicode_AsUTF8AndSize(s, &n)) {
        out.append(data, static_cast<std::size_t>(n));
        return;
    }
    // The encode error must be cleared before another Python call is made; the second encoding
    // accepts the surrogates that the first refused.
    PyErr_Clear();
    py::object bytes = steal(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    out.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

template <class Int>
void append_number(std::string& out, Int value) {
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // cannot run out of room and its error code need not be read.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// ---- record construction ------------------------------------------------------------------------

constexpr const char* record_fields[] = {"state",           "display",     "completed_rules",
                                         "total_rules",     "percent",     "elapsed_seconds",
                                         "eta_seconds",     "active_rules", "message"};
// Upper bound for the values make_record accepts, since its stack array has this size.
constexpr std::size_t record_field_count = std::size(record_fields);

// `DrcJobStatus(state=..., display=..., ...)`: the first fields given by keyword, through the class
// the module holds now.
py::object make_record(py::handle module, std::initializer_list<py::handle> values) {
    // Holds borrowed pointers, so the caller's objects must outlive the call. Values are matched
    // to record_fields by position: a plain status gives the first two, a JSON status gives all
    // nine, and fields left out take the defaults of the dataclass.
    PyObject* stack[record_field_count];
    py::tuple names(values.size());
    std::size_t k = 0;
    for (py::handle value : values) {
        stack[k] = value.ptr();
        // The tuple slot takes over a reference, hence the extra one made for the interned name.
        PyTuple_SET_ITEM(names.ptr(), k, Py_NewRef(interned(record_fields[k])));
        ++k;
    }
    // With a positional count of 0, the whole stack is read as keyword values named by the tuple.
    return steal(PyObject_Vectorcall(global(module, "DrcJobStatus").ptr(), stack, 0, names.ptr()));
}

// ---- duration and display line ------------------------------------------------------------------

void append_int(std::string& out, PyObject* value) {
    // A result of -1 can mean the value -1, an error or an overflow. Overflow sets this flag
    // without raising, so both the flag and the pending error have to be looked at.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
        append_number(out, v);
        return;
    }
    // Integers beyond 64 bits are written through Python's own str().
    append_utf8(out, steal(PyObject_Str(value)).ptr());
}

// Drops the fraction and treats negative input as zero. Once hours appear, minutes are written
// even when zero: 3723.9 gives 1h2m3s, 3600 gives 1h0m0s, 125 gives 2m5s and 45 gives 45s. The
// caller must pass a value that fits long long, because the cast is undefined beyond that.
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

// Accepts None or a Python number and picks between the double version above and Python integer
// arithmetic for values too large for it.
void duration_into(std::string& out, PyObject* seconds) {
    if (seconds == Py_None) {
        out += "0s";
        return;
    }
    double d = PyFloat_AsDouble(seconds);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The limit lies just under 2^63, about 9.22e18, so the cast to long long in the double
    // version stays in range.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) {
        duration_into(out, d);
        return;
    }
    // Non-finite values raise here as int() makes them; huge ones take Python integers.
    py::object total = steal(PyNumber_Long(seconds));
    // Tested only after the conversion above, so that negative infinity raises like the other
    // non-finite values instead of printing as 0s.
    if (d < 0) {
        out += "0s";
        return;
    }
    // The first divmod yields hours and the remaining seconds, the second splits that remainder
    // into minutes and seconds. Totals here are at least 9.0e18, so hours are nonzero and all
    // three parts are written.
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
    return text_of(out);
}
const Function format_duration_short_fn{
    {"format_duration_short", {arg("seconds", Type::float_).or_none()}},
    "Render a compact duration with explicit units (e.g. ``1h2m3s``).",
    format_duration_short};

// Seconds as format_duration_short's declared float, through the module global.
void duration_piece(py::handle module, std::string& out, py::handle seconds) {
    // Looked up at each call, so a function put in its place in the module is honoured. When the
    // global is still this module's own function, the text goes straight into out without a Python
    // call.
    py::object fn = global(module, "format_duration_short");
    if (is_own_function<format_duration_short_fn>(module, fn)) {
        duration_into(out, declared(format_duration_short_fn.sig.params[0], seconds).ptr());
        return;
    }
    // A replacement may return something other than a str, so its result is converted before its
    // bytes are appended.
    py::object text = call(fn, seconds);
    append_utf8(out, py::str(text).ptr());
}

// `a < b`-style comparisons of Python integers (either may be big).
int compare(PyObject* a, long long b) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(a, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return v < b ? -1 : v > b ? 1 : 0;
    // An overflowing value lies outside the range of b, so the overflow sign is already the
    // answer: 2**70 against 0 gives 1, and -2**70 gives -1.
    return overflow;
}
bool less(PyObject* a, PyObject* b) {
    // Python's own comparison is used because both sides may exceed 64 bits; it returns -1 on
    // error.
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    throw_if_error(r < 0);
    return r == 1;
}

// `a / b` of Python integers: a double division where both convert exactly, as int's own.
double ratio(PyObject* a, PyObject* b) {
    // Each integer up to 2^53 in magnitude has an exact double, so a single division of two such
    // values is rounded only once.
    constexpr long long exact = 1LL << 53;
    int overflow_a = 0, overflow_b = 0;
    long long x = PyLong_AsLongLongAndOverflow(a, &overflow_a);
    long long y = PyLong_AsLongLongAndOverflow(b, &overflow_b);
    if ((x == -1 || y == -1) && PyErr_Occurred()) throw py::error_already_set();
    // A zero divisor is kept out of the fast path, so Python's division below raises
    // ZeroDivisionError instead of an infinity or NaN being returned.
    if (!overflow_a && !overflow_b && y != 0 && x >= -exact && x <= exact && y >= -exact && y <= exact)
        return static_cast<double>(x) / static_cast<double>(y);
    py::object quotient = steal(PyNumber_TrueDivide(a, b));
    double d = PyFloat_AsDouble(quotient.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Builds a line such as "RUNNING 25% | 50/200 rules | elapsed 1h2m3s | eta 45s | active A, B",
// leaving out the parts that have no value. Pointers are borrowed from the caller. The percent
// must be None or a float and active must be a tuple, since both are read with unchecked macros.
py::object display_line(py::handle module, PyObject* state, PyObject* completed, PyObject* total,
                        PyObject* percent, PyObject* elapsed, PyObject* eta, PyObject* active) {
    // Without both counts there is no progress to show, so the state text alone is the line.
    if (completed == Py_None || total == Py_None) return borrow(state);
    double pct;
    if (percent != Py_None) {
        // A supplied percent takes precedence over the counts and is not capped, so 150.0 is shown
        // as 150%.
        pct = PyFloat_AS_DOUBLE(percent);
    } else if (compare(total, 0) <= 0) {
        // A total of zero or less counts as complete, which also keeps the division below away
        // from a zero divisor.
        pct = 100.0;
    } else {
        pct = ratio(completed, total) * 100.0;
        // Completed may exceed total: 210 of 200 gives 105, shown as 100%.
        if (pct > 100.0) pct = 100.0;
    }
    std::string out;
    out.reserve(96);
    append_utf8(out, state);
    out += ' ';
    // The fast path covers ordinary values, and the upper limit keeps the cast in range. Negative
    // zero, negative numbers and NaN go to the general formatter, which keeps the sign or prints
    // nan. With 1 of 8 rules the value is 12.5, which rounds to 12.
    if (pct >= 0 && !std::signbit(pct) && pct < 1e15) {
        // Rounding half to even, as format(pct, ".0f") rounds the exact binary value.
        append_number(out, static_cast<long long>(std::nearbyint(pct)));
    } else {
        // The returned string is allocated by Python and must be released with PyMem_Free; null
        // means an error is pending.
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
    // An estimate is shown only for a running job that has started and not finished: 0 of 200 and
    // 200 of 200 both leave it out, even when eta is given.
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
            // Raises the error that str.join gives for a non-string item, including its zero-based
            // index.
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

// built_display picks these entries by index, so their order must stay in step with the arguments
// of display_line.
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

py::object optional_number(py::handle value, bool integer) {
    // None and the empty string mean no value. Otherwise int() or float() rules apply: for an
    // integer "12" gives 12, 3.7 gives 3, and "3.7" or "abc" gives None.
    PyObject* v = value.ptr();
    if (v == Py_None || (PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 0)) return py::none();
    PyObject* converted = integer ? PyNumber_Long(v) : PyNumber_Float(v);
    if (!converted) {
        // Only TypeError and ValueError mean unusable input. Other errors propagate, such as the
        // OverflowError from converting infinity to an integer.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return steal(converted);
}

py::object optional_int(py::handle, const Args& a) { return optional_number(a["value"], true); }
py::object optional_float(py::handle, const Args& a) { return optional_number(a["value"], false); }
const Function optional_int_fn{{"_optional_int", {arg("value")}}, nullptr, optional_int};
const Function optional_float_fn{{"_optional_float", {arg("value")}}, nullptr, optional_float};

// `_optional_int(value)` or `_optional_float(value)` through the module global.
template <const Function& F>
py::object optional_via(py::handle module, py::handle value) {
    // The name looked up and the identity test below both come from F, so one template serves both
    // converters; comparing addresses with optional_int_fn selects the integer form.
    py::object fn = global(module, F.sig.name);
    if (is_own_function<F>(module, fn)) return optional_number(value, &F == &optional_int_fn);
    return call(fn, value);
}

// ---- plain text -----------------------------------------------------------------------------------

py::object state_token(py::handle module, py::handle line) {
    py::object text = strip(line);
    // Returning here for blank text also guarantees that the split below yields at least one word.
    if (!truth(text)) return borrow(interned("UNKNOWN"));
    // A null separator splits at runs of whitespace, and one split is enough to isolate the first
    // word: "RUNNING 40%" gives RUNNING and 40%.
    py::object words = steal(PyUnicode_Split(text.ptr(), nullptr, 1));
    py::object first = borrow(PyList_GET_ITEM(words.ptr(), 0));
    // The match is case-sensitive, so with the set built in exec_rulestate "running 40%" yields
    // UNKNOWN.
    if (contains(global(module, "KNOWN_STATES"), first)) return first;
    return borrow(interned("UNKNOWN"));
}

py::object extract_state_token(py::handle module, const Args& a) { return state_token(module, a["line"]); }
const Function extract_state_token_fn{{"_extract_state_token", {arg("line", Type::str)}}, nullptr,
                                      extract_state_token};

// Keeps the whole stripped line as the display text even when its first word is no known state, so
// the server's wording is still shown. The numeric fields stay at their defaults.
py::object plain_status(py::handle module, py::handle line) {
    py::object display = strip(line);
    py::object fn = global(module, "_extract_state_token");
    py::object state = is_own_function<extract_state_token_fn>(module, fn) ? state_token(module, display) : call(fn, display);
    return make_record(module, {state, display});
}

py::object parse_plain_status_line(py::handle module, const Args& a) { return plain_status(module, a["line"]); }
const Function parse_plain_status_line_fn{{"_parse_plain_status_line", {arg("line", Type::str)}}, nullptr,
                                          parse_plain_status_line};

// ---- JSON object --------------------------------------------------------------------------------

py::object active_rules_of(py::handle raw) {
    // Accepts a comma-separated string or a list; other types give an empty tuple. Order and
    // duplicates are kept while blank entries are dropped, so " A, ,B" becomes A and B.
    py::list kept;
    auto keep = [&](py::handle text) {
        if (truth(text)) throw_if_error(PyList_Append(kept.ptr(), text.ptr()) < 0);
    };
    if (PyUnicode_Check(raw.ptr())) {
        py::object pieces = steal(PyUnicode_Split(raw.ptr(), interned(","), -1));
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pieces.ptr()); ++k) keep(strip(PyList_GET_ITEM(pieces.ptr(), k)));
    } else if (PyList_Check(raw.ptr())) {
        // Indexed anew each round, as a for loop over a list is, since str() may run any code.
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(raw.ptr()); ++k)
            keep(text_form(borrow(PyList_GET_ITEM(raw.ptr(), k))));
    }
    return steal(PyList_AsTuple(kept.ptr()));
}

py::object built_display(py::handle module, py::handle state, py::handle completed, py::handle total,
                         py::handle percent, py::handle elapsed, py::handle eta, py::handle active) {
    // Values may come from replaced converters, so on the direct path they go through the declared
    // parameters before display_line reads them. The temporaries live until that call returns. The
    // active tuple comes from active_rules_of and needs no such step.
    py::object fn = global(module, "_build_display_line");
    if (is_own_function<build_display_line_fn>(module, fn))
        return display_line(module, declared(display_params[0], state).ptr(),
                            declared(display_params[1], completed).ptr(), declared(display_params[2], total).ptr(),
                            declared(display_params[3], percent).ptr(), declared(display_params[4], elapsed).ptr(),
                            declared(display_params[5], eta).ptr(), active.ptr());
    return call_kw(fn, {},
                   {{"state", state}, {"completed_rules", completed}, {"total_rules", total}, {"percent", percent},
                    {"elapsed_seconds", elapsed}, {"eta_seconds", eta}, {"active_rules", active}});
}

py::object json_status(py::handle module, py::handle payload, py::handle fallback_line) {
    auto get = [&](const char* key) { return mapping_get(payload, key); };
    // The state is upper-cased but not checked against KNOWN_STATES, unlike in state_token:
    // "paused" is kept as PAUSED.
    py::object state = call_method(text_form(mapping_get(payload, "state", interned("UNKNOWN"))), "upper");
    // A blank state becomes UNKNOWN, so the state is not empty from here on.
    if (!truth(state)) state = borrow(interned("UNKNOWN"));
    py::object completed = optional_via<optional_int_fn>(module, get("completed_rules"));
    py::object total = optional_via<optional_int_fn>(module, get("total_rules"));
    py::object percent = optional_via<optional_float_fn>(module, get("percent"));
    py::object elapsed = optional_via<optional_int_fn>(module, get("elapsed_seconds"));
    py::object eta = optional_via<optional_int_fn>(module, get("eta_seconds"));
    py::object active = active_rules_of(get("active_rules"));
    py::object message = get("message");
    // A message that is blank after stripping stays an empty string, distinct from None for no
    // message.
    if (!message.is_none()) message = text_form(message);

    py::object shown = get("display");
    // The line key is consulted only when display is falsy. A display of only spaces is truthy, so
    // it skips this step and ends in the built line below.
    if (!truth(shown)) shown = get("line");
    py::object display;
    if (!shown.is_none()) {
        display = text_form(shown);
        // A null object, which is not the same as Python None, marks that no usable text was
        // supplied.
        if (!truth(display)) display = py::object();
    }
    if (!display) {
        display = built_display(module, state, completed, total, percent, elapsed, eta, active);
        // The module's own builder starts with the nonempty state, so this fallback to the
        // response text matters only when _build_display_line has been replaced.
        if (!truth(display)) display = borrow(fallback_line.ptr());
    }
    // The order must match record_fields, because values are paired with names by position.
    return make_record(module, {state, display, completed, total, percent, elapsed, eta, active, message});
}

py::object parse_json_status(py::handle module, const Args& a) {
    return json_status(module, a["payload"], a["fallback_line"]);
}
const Function parse_json_status_fn{
    {"_parse_json_status", {arg("payload", Type::dict), arg("fallback_line", Type::str).keyword_only()}},
    nullptr,
    parse_json_status};

// ---- detection, decoding and the entry point ----------------------------------------------------

bool looks_like_json(py::handle text, py::handle content_type) {
    if (!content_type.is_none() && truth(content_type) &&
        contains(call_method(content_type, "lower"), borrow(interned("json"))))
        return true;
    // The length test must come first, since reading a character of an empty string is invalid.
    // Only an opening brace counts, and leading spaces are not skipped here;
    // parse_rulestate_response strips the text beforehand.
    return PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '{';
}

py::object looks_like_json_py(py::handle, const Args& a) {
    return py::bool_(looks_like_json(a["text"], a["content_type"]));
}
const Function looks_like_json_fn{
    {"_looks_like_json", {arg("text", Type::str), arg("content_type", Type::str).or_none()}}, nullptr,
    looks_like_json_py};

// `except owner.<name>:` around the failed call: the pending error is handled when it is one,
// else raised again.
void catch_only(py::handle owner, const char* name) {
    // Must be called with an error pending. Taking the exception out clears the error indicator,
    // so the attribute lookup can run, and makes this function the owner of the reference.
    PyObject* error = PyErr_GetRaisedException();
    PyObject* kind = PyObject_GetAttr(owner.ptr(), interned(name));
    if (!kind) {
        PyObject* failure = PyErr_GetRaisedException();
        // The lookup itself failed, so that failure is raised with the original error as its
        // context. Both this call and the next take over the reference they are given.
        PyException_SetContext(failure, error);
        PyErr_SetRaisedException(failure);
        throw py::error_already_set();
    }
    bool matches = PyErr_GivenExceptionMatches(error, kind);
    Py_DECREF(kind);
    if (!matches) {
        // Ownership goes back to the interpreter, and error_already_set then carries the same
        // exception onwards.
        PyErr_SetRaisedException(error);
        throw py::error_already_set();
    }
    Py_DECREF(error);
}

// `json.loads(text)` through the module's `json`, empty where it raises json.JSONDecodeError.
py::object decode(py::handle module, py::handle text) {
    py::object json = global(module, "json");
    if (PyObject* value = PyObject_CallMethodOneArg(json.ptr(), interned("loads"), text.ptr())) return steal(value);
    catch_only(json, "JSONDecodeError");
    // An empty object signals undecodable text, whereas a JSON null arrives as Python None; the
    // caller treats both as not being a dict.
    return py::object();
}

py::object parse_rulestate_response(py::handle module, const Args& a) {
    // The stripped text is used for detection, decoding and fallback display alike. An empty body
    // ends at once with UNKNOWN as both state and display.
    py::object text = strip(a["body"]);
    if (!truth(text)) return make_record(module, {interned("UNKNOWN"), interned("UNKNOWN")});
    py::object detect = global(module, "_looks_like_json");
    bool as_json = is_own_function<looks_like_json_fn>(module, detect) ? looks_like_json(text, a["content_type"])
                                                                : truth(call(detect, text, a["content_type"]));
    if (as_json) {
        py::object payload = decode(module, text);
        // Text that fails to decode, or decodes to something other than a dict such as [1, 2],
        // falls through to the plain-text path, even if the content type says JSON.
        if (payload && PyDict_Check(payload.ptr())) {
            py::object fn = global(module, "_parse_json_status");
            // The direct path needs an exact dict; a dict subclass, which a replaced json.loads
            // could return, goes through the ordinary call.
            if (is_own_function<parse_json_status_fn>(module, fn) && PyDict_CheckExact(payload.ptr()))
                return json_status(module, payload, text);
            return call_kw(fn, {payload}, {{"fallback_line", text}});
        }
    }
    py::object plain = global(module, "_parse_plain_status_line");
    if (is_own_function<parse_plain_status_line_fn>(module, plain)) return plain_status(module, text);
    return call(plain, text);
}
const Function parse_rulestate_response_fn{
    {"parse_rulestate_response",
     {arg("body", Type::str), arg("content_type", Type::str).optional(defaults::none)}},
    "Parse JSON or plain-text status from ``GET /status``.",
    parse_rulestate_response};

py::object is_job_finished(py::handle module, const Args& a) {
    // Reads only the state attribute, so other objects that have one work too. UNKNOWN is not in
    // the set built below and therefore counts as unfinished.
    return py::bool_(contains(global(module, "FINISHED_STATES"), a["job"].attr("state")));
}
const Function is_job_finished_fn{{"is_job_finished", {arg("job")}},
                                  "Return whether the job has reached a terminal state.", is_job_finished};

// ---- module body --------------------------------------------------------------------------------

void exec_rulestate(py::module_ m) {
    // decode finds json through this module attribute, so it must be set before any response is
    // parsed.
    m.attr("json") = py::module_::import("json");
    bind_from(m, "dataclasses", {"dataclass"});
    bind_from(m, "typing", {"Any"});

    py::object frozenset = borrow(reinterpret_cast<PyObject*>(&PyFrozenSet_Type));
    py::object finished = frozenset(py::make_tuple("SUCCEEDED", "FAILED", "TIMEOUT"));
    m.attr("FINISHED_STATES") = finished;
    // Built as a union with the finished states, so a state added to the finished tuple becomes
    // known as well.
    m.attr("KNOWN_STATES") =
        finished.attr("union")(py::make_tuple("UNKNOWN", "PENDING", "RUNNING"));

    py::object dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field");
    auto optional = [&](const char* fname, const char* annotation, py::object fallback) {
        return py::make_tuple(fname, annotation, field(py::arg("default") = fallback));
    };
    // Field names must agree with record_fields, which make_record passes as keywords. The two
    // fields without defaults come first, as dataclasses require.
    py::list spec;
    spec.append(py::make_tuple("state", "str"));
    spec.append(py::make_tuple("display", "str"));
    spec.append(optional("completed_rules", "int | None", py::none()));
    spec.append(optional("total_rules", "int | None", py::none()));
    spec.append(optional("percent", "float | None", py::none()));
    spec.append(optional("elapsed_seconds", "int | None", py::none()));
    spec.append(optional("eta_seconds", "int | None", py::none()));
    // An empty tuple can be shared as a default because it is immutable; dataclasses reject a list
    // here.
    spec.append(optional("active_rules", "tuple[str, ...]", py::tuple()));
    spec.append(optional("message", "str | None", py::none()));
    py::dict ns;
    ns["__doc__"] = "Normalized job status for polling and display.";
    // Frozen makes assignment to a field raise, so a record can be shared without being changed.
    // The module argument makes the class report this module as its home.
    m.attr("DrcJobStatus") = dataclasses.attr("make_dataclass")("DrcJobStatus", spec, py::arg("namespace") = ns,
                                                                py::arg("frozen") = true,
                                                                py::arg("module") = m.attr("__name__"));

    // Registers the functions as the module globals that the lookups above search for; those
    // lookups compare against the same descriptors to choose the direct path.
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
