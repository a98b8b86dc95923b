// vantrel.core.spicereader: reads sub-circuit SPICE text into an intermediate form of records
// by line id, and from that into a recursive circuit netlist.
#include "support/support.hpp"
#include "spicereader/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using namespace vantrel;
using namespace vantrel::spice;

// These definitions stand at the end of the file, but their addresses serve as template arguments
// to is_own_function well before that. `extern` is needed here: a namespace-level const without it
// would be a definition.
extern const Function split_comments_fn, split_words_fn, handle_sources_fn, parse_value_fn, eval_fn,
    filter_empty_fn, chain_fn, get_parent_id_fn, get_ir_ports_fn, get_ir_settings_fn;

// ---- calling siblings ------------------------------------------------------------------------
// Siblings are read from the module dict at each use; when the one found is still our own
// function, its body runs directly instead of through a Python call.

bool has_char(py::handle word, Py_UCS4 ch, const char* text) {
    // Text is scanned for the code point `ch`; any other value goes through Python's `in` with
    // `text`. The two arguments must therefore name the same character.
    if (PyUnicode_Check(word.ptr())) return find(word.ptr(), ch) >= 0;
    return contains(word, py::str(text));
}

bool begins_with(py::handle word, Py_UCS4 ch, const char* text) {
    if (PyUnicode_Check(word.ptr())) return starts_with(word.ptr(), ch);
    return truth(word.attr("startswith")(text));
}

// Circuit parameters for the value parser: the call's keywords, updated with the settings of
// the enclosing sub-circuit when there is one (merged once, on first need).
struct Params {
    // The keywords of the Python call. get() hands out this very dict when there is no overlay, so
    // a receiver must not change it.
    py::dict kwargs;
    // Settings of the enclosing sub-circuit; empty for calls made outside one.
    py::object overlay;
    mutable py::object merged;

    // The overlay wins over a keyword of the same name: kwargs {w: 1, n: 4} with overlay {w: 2}
    // gives {w: 2, n: 4}. The update runs on a copy so that the keywords stay as they were for the
    // next sub-circuit. Once merged, later changes to the overlay are not picked up.
    py::dict get() const {
        if (!overlay) return kwargs;
        if (!merged) {
            merged = kwargs.attr("copy")();
            merged.attr("update")(overlay);
        }
        return py::reinterpret_borrow<py::dict>(merged);
    }
};

// ---- comments and words ----------------------------------------------------------------------

std::pair<py::object, py::object> split_comments_impl(PyObject* line) {
    // A '$' takes precedence over a '*' wherever the two stand: "R1 a b * x $ y" is cut at '$',
    // giving the code "R1 a b * x" and the comment "$ y". The '*' is looked for when there is no
    // '$' at all.
    Py_ssize_t at = find(line, '$');
    if (at < 0) at = find(line, '*');
    if (at < 0) return {py::reinterpret_borrow<py::object>(line), py::str("")};
    Py_ssize_t size = PyUnicode_GET_LENGTH(line);
    // The second part starts at the marker itself, so the comment text keeps its '$' or '*'.
    return {stripped(line, 0, at), stripped(line, at, size)};
}

py::object split_comments(py::handle, const Args& a) {
    auto [code, comment] = split_comments_impl(a["line"].ptr());
    return py::make_tuple(code, comment);
}

py::object split_words(py::handle, const Args& a) { return word_scanner(a["line"]); }

// ---- values ----------------------------------------------------------------------------------

// How `float()` reads ASCII text, decided here so that failures cost no exception.
// bench_spicereader "parse_zq_spice, 10048 lines": 0.06x of the baseline with it, 0.10x with float() alone.
enum class Decimal { invalid, plain, other };

// Walks the grammar of `float()` once: outer whitespace, a sign, a special word or digits with an
// optional point and exponent, then the end of the text. "1.5e-3" is plain, "1_000" and " 7" are
// other, "1__0", "." and "5u" are invalid. `plain` can be cleared but is not set again, so one
// unusual element anywhere sends the text to the interpreter.
Decimal classify_ascii_float(const char* p, const char* e) {
    // Python's whitespace within ASCII, which besides tab to carriage return includes the four
    // separators 0x1c to 0x1f.
    auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= '\x1c' && ch <= '\x1f'); };
    bool plain = true;
    while (p < e && space(*p)) ++p, plain = false;
    while (e > p && space(e[-1])) --e, plain = false;
    // A sign leaves the text plain; to_float() deals with the '+' that from_chars would refuse.
    if (p < e && (*p == '+' || *p == '-')) ++p;
    auto word = [&](const char* w) {
        // The lengths must agree first, so "info" is not taken for "inf". Below, setting bit 0x20
        // lower-cases an ASCII letter, and the two cases of a letter are the sole characters that
        // give it, so nothing else can match.
        std::size_t n = std::strlen(w);
        if (static_cast<std::size_t>(e - p) != n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if ((p[i] | 0x20) != w[i]) return false;
        return true;
    };
    if (word("inf") || word("infinity") || word("nan")) return Decimal::other;
    // Digits with single underscores between them; the count of digits read.
    auto digits = [&](const char*& q) {
        long n = 0;
        while (q < e && *q >= '0' && *q <= '9') {
            ++q, ++n;
            // An underscore is consumed when a digit stands on both sides of it. In "1__0" the
            // first one is followed by another underscore, so the scan stops there and the
            // leftover text makes the whole invalid. The test of `q + 1 < e` comes first because
            // q[1] is read next.
            if (q + 1 < e && *q == '_' && q[1] >= '0' && q[1] <= '9') ++q, plain = false;
        }
        return n;
    };
    long count = digits(p);
    if (p < e && *p == '.') {
        ++p;
        // Digits on both sides of the point are summed, so "1." and ".5" pass while "." alone
        // leaves the count at 0.
        count += digits(p);
    }
    if (count == 0) return Decimal::invalid;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < e && (*p == '+' || *p == '-')) ++p;
        // An exponent mark needs at least one digit after its sign: "1e" and "1e+" are invalid.
        if (digits(p) == 0) return Decimal::invalid;
    }
    // Anything left over rules the number out. "2.5u" stops at the 'u', and parse_text() then
    // tries again without the last character.
    if (p != e) return Decimal::invalid;
    return plain ? Decimal::plain : Decimal::other;
}

// `float(text[start:end])`, false where the interpreter would raise; the plain decimal forms are
// read here, the rest (underscores, whitespace, inf/nan, other digits) by the interpreter.
bool to_float(PyObject* s, Py_ssize_t start, Py_ssize_t end, double& out) {
    // ASCII text is stored with one byte per character, so the character positions `start` and
    // `end` can be used directly as byte offsets.
    if (PyUnicode_IS_ASCII(s)) {
        const char* p = static_cast<const char*>(PyUnicode_DATA(s)) + start;
        const char* e = static_cast<const char*>(PyUnicode_DATA(s)) + end;
        Decimal kind = classify_ascii_float(p, e);
        if (kind == Decimal::invalid) return false;
        if (kind == Decimal::plain) {
            // std::from_chars takes a leading '-' but no leading '+'. The text is known to hold
            // digits after the sign, so stepping over it cannot empty the range.
            if (*p == '+') ++p;
            auto [ptr, ec] = std::from_chars(p, e, out);
            // Out-of-range text such as "1e999" fails this test and falls through to the
            // interpreter, which reads it as infinity.
            if (ec == std::errc() && ptr == e) return true;
        }
    }
    py::str text = slice(s, start, end);
    PyObject* number = PyFloat_FromString(text.ptr());
    if (!number) {
        // An error that recoverable_pending() does not accept is passed on instead of being read
        // as "not a number".
        if (!recoverable_pending()) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return true;
}

// The case of the unit does not matter: 'm' and 'M' both mean a thousandth. The unit 0, which
// parse_text() uses for a number without a suffix, gets the factor 1.
double multiplier(Py_UCS4 unit) {
    switch (unit) {
        case 'p': case 'P': return 1e-12;
        case 'n': case 'N': return 1e-09;
        case 'u': case 'U': return 1e-06;
        case 'm': case 'M': return 0.001;
        default: return 1.0;
    }
}

// The value parser's siblings, read from the module dict once per top-level call.
struct Context {
    // Borrowed, so a Context must not outlive the module reference of the call that made it.
    py::handle module;
    py::object parse_value, eval;
    // Meaningful after value_parser() or evaluator() has run; until then both are false whatever
    // the module holds.
    bool own_parse = false, own_eval = false;

    explicit Context(py::handle m) : module(m) {}

    // Looks the function up on first use and fills own_parse at the same time. Callers must
    // therefore call this before they read own_parse.
    const py::object& value_parser() {
        if (!parse_value) {
            parse_value = global(module, "_parse_value");
            own_parse = is_own_function<parse_value_fn>(module, parse_value);
        }
        return parse_value;
    }
    // Looked up separately from the parser, since most of the work is done without it: a value
    // needs it when it was wrapped in single quotes.
    const py::object& evaluator() {
        if (!eval) {
            eval = global(module, "_eval");
            own_eval = is_own_function<eval_fn>(module, eval);
        }
        return eval;
    }
};

// Resolves a text in two steps: as the name of a circuit parameter, then as a Python literal. With
// the keywords {w: 0.5}, "w" gives 0.5 and "[1, 2]" gives a list. A name that is neither ends as
// None with a warning.
py::object eval_impl(Context& ctx, py::handle text, const Params& params) {
    py::dict kwargs = params.get();
    // The result is borrowed, hence the new reference on return. Null means either a missing key
    // or a failed lookup, and the error check after it tells them apart.
    PyObject* known = PyDict_GetItemWithError(kwargs.ptr(), text.ptr());
    if (known) return py::reinterpret_borrow<py::object>(known);
    throw_if_error(PyErr_Occurred() != nullptr);
    py::object result;
    try {
        result = global(ctx.module, "literal_eval")(text);
    } catch (py::error_already_set& error) {
        // literal_eval raises ValueError for a bare name such as "width". A SyntaxError, from text
        // that is not an expression, is not a ValueError and goes on to the caller.
        if (!error.matches(PyExc_ValueError)) throw;
        // Level 1 from C is the caller's line, as stacklevel 2 is from Python.
        throw_if_error(PyErr_WarnFormat(global(ctx.module, "ParseWarning").ptr(), 1,
                                        "Could not parse '%U'. Setting it to None (to be specified during the "
                                        "circuit call). You can also set the value of '%U' as a keyword argument "
                                        "of vtl.parse_zq_spice",
                                        text.ptr(), text.ptr()) < 0);
        // Reached when the warning was merely reported. If the warning filters turn it into an
        // exception, the check above has already thrown.
        return py::none();
    }
    // A set literal such as "{1, 2}" comes back as a list of its items, in the set's iteration
    // order.
    if (PyAnySet_Check(result.ptr()) && !PyFrozenSet_Check(result.ptr())) {
        return items_of(result);
    }
    return result;
}

// The direct path hands `params` on as it is, so the merge with the sub-circuit's settings happens
// in eval_impl(). A replacement function gets the merged parameters as real keywords.
py::object call_eval(Context& ctx, py::handle text, const Params& params) {
    const py::object& fn = ctx.evaluator();
    if (ctx.own_eval) return eval_impl(ctx, declared(arg("key_or_value", Type::str), text), params);
    return call_star(fn, py::make_tuple(text), params.get());
}

// The value text `s[start:end]`, read without making it an object first.
py::object parse_text(Context& ctx, PyObject* s, Py_ssize_t start, Py_ssize_t end, const Params& params) {
    // An empty value, as in "w=", is None and not the empty text.
    if (start >= end) return py::none();
    Chars c(s);
    bool is_eval = false;
    // Double quotes are peeled first, then single ones, as many layers of each as there are. "'w'"
    // inside double quotes loses both layers and is evaluated. In '"w"' the outer single quotes go
    // while the inner double quotes stay, so literal_eval later sees a quoted text.
    for (Py_UCS4 quote : {Py_UCS4('"'), Py_UCS4('\'')}) {
        while (end > start && c[start] == quote && c[end - 1] == quote) {
            is_eval = is_eval || quote == '\'';
            // A single remaining quote is its own first and last character. Moving both ends would
            // let them cross, so the range is made empty instead.
            if (end - start == 1) {
                start = end;
                break;
            }
            ++start;
            --end;
        }
    }
    py::object text;
    // Braces become brackets, so "{1,2}" turns into "[1,2]". Without single quotes that stays a
    // text; with them it is evaluated and gives a list.
    if (end - start >= 2 && c[start] == '{' && c[end - 1] == '}') {
        // "[...]" is never a number, with or without its last character.
        text = py::str("[") + slice(s, start + 1, end - 1) + py::str("]");
    } else {
        double number = 0.0;
        Py_UCS4 unit = 0;
        // The whole text is tried before a unit is split off, so "nan" is read as a number and its
        // last 'n' is not taken for a unit. For "10u" the first try fails and the second reads 10
        // with the unit 'u', giving 10 * 1e-06.
        bool is_number = to_float(s, start, end, number);
        // The quotes may have emptied the range, and then there is no last character to read.
        if (!is_number && end > start) {
            unit = c[end - 1];
            is_number = to_float(s, start, end - 1, number);
        }
        // Numbers leave here before is_eval is looked at, so '2.5u' in single quotes gives 2.5e-06
        // without any evaluation.
        if (is_number) return py::float_(number * multiplier(unit));
        text = slice(s, start, end);
    }
    if (is_eval) return call_eval(ctx, text, params);
    return text;
}

py::object parse_value_impl(Context& ctx, py::handle value, const Params& params) {
    // Every falsy value becomes None, the number 0 and the empty text included.
    if (!truth(value)) return py::none();
    // Only text is read; what a caller passes besides is left as it is.
    if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    return parse_text(ctx, value.ptr(), 0, PyUnicode_GET_LENGTH(value.ptr()), params);
}

py::object call_parse_value(Context& ctx, py::handle raw, const Params& params) {
    // Must come before the test of own_parse, which this call fills in.
    const py::object& fn = ctx.value_parser();
    if (ctx.own_parse) return parse_value_impl(ctx, raw, params);
    return call_star(fn, py::make_tuple(raw), params.get());
}

py::object parse_value(py::handle module, const Args& a) {
    // A new Context for each call from Python means that a sibling replaced in the module between
    // two calls is noticed by the second.
    Context ctx(module);
    return parse_value_impl(ctx, a["value"], Params{a.var_keyword(), {}, {}});
}

py::object eval_text(py::handle module, const Args& a) {
    Context ctx(module);
    return eval_impl(ctx, a["key_or_value"], Params{a.var_keyword(), {}, {}});
}

// ---- controlled sources ----------------------------------------------------------------------

// Which source keyword a word is once stripped and lower-cased: 1 to 4 in search order, 0 for none.
int source_keyword(py::handle word) {
    // The order is the priority: find_source() prefers a keyword with a lower position here over
    // one with a higher position, wherever they stand in the line.
    static const char* const keywords[] = {"vcvs", "vccs", "ccvs", "cccs"};
    // Limited to exact ASCII text: a subclass of str may define its own strip() or lower(), and
    // those are honoured by the path through Python below.
    if (PyUnicode_CheckExact(word.ptr()) && PyUnicode_IS_ASCII(word.ptr())) {
        Chars c(word.ptr());
        Py_ssize_t start = 0, end = c.size;
        while (start < end && is_space(c[start])) ++start;
        while (end > start && is_space(c[end - 1])) --end;
        // All four keywords have four letters, so any other length is ruled out without a
        // comparison, and the loops below can read four characters unchecked.
        if (end - start != 4) return 0;
        for (int k = 0; k < 4; ++k) {
            bool same = true;
            for (Py_ssize_t i = 0; i < 4 && same; ++i) {
                Py_UCS4 ch = c[start + i];
                if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
                same = ch == static_cast<Py_UCS4>(keywords[k][i]);
            }
            if (same) return k + 1;
        }
        return 0;
    }
    py::object lowered = word.attr("strip")().attr("lower")();
    for (int k = 0; k < 4; ++k)
        if (equals(lowered, py::str(keywords[k]))) return k + 1;
    return 0;
}

bool is_identifier(py::handle word) {
    if (PyUnicode_Check(word.ptr())) return PyUnicode_IsIdentifier(word.ptr()) == 1;
    return truth(word.attr("isidentifier")());
}

// Position of the source keyword that wins, or -1.
Py_ssize_t find_source(py::handle words) {
    Py_ssize_t best = -1, position = 0;
    // One more than the highest kind, so that the first keyword found is accepted. The strict
    // comparison below keeps the leftmost of two equal keywords. In "a cccs b vcvs" the last word
    // wins, as kind 1 beats kind 4.
    int best_kind = 5;
    for (py::handle word : words) {
        int kind = source_keyword(word);
        if (kind && kind < best_kind) {
            best_kind = kind;
            best = position;
        }
        ++position;
    }
    return best;
}

// The words with the keyword at `at` rewritten: identifiers (reversed), the words up to the
// keyword, then the control words, each now holding "=".
py::list rewrite_source(py::list all, std::size_t at) {
    // Traced for [a, b, vccs, x, y, 2] with `at` = 2: the words after the keyword become "x=",
    // "y=" and "gain=2", and the identifiers x and y go in front in reverse. The result is [y, x,
    // a, b, vccs, x=, y=, gain=2].
    std::vector<py::object> identifiers;
    py::list control;
    Py_ssize_t bare = 0;
    for (std::size_t i = at + 1; i < all.size(); ++i) {
        py::object word = all[i];
        // A word that is a setting already is kept unchanged, and does not count as a bare value.
        if (has_char(word, '=', "=")) {
            control.append(word);
        } else if (is_identifier(word)) {
            // The identifier serves twice: as a node in front of the line, and here as a setting
            // without a value, which parse_text() later reads as None.
            control.append(py::str("{}=").format(word));
            identifiers.push_back(word);
        } else {
            // The first bare value is the gain. Further ones are numbered from 1 by their place
            // among the bare values, so a second value 3 becomes "unknown1=3".
            control.append(bare == 0 ? py::object(py::str("gain=") + word)
                                     : py::object(py::str("unknown{}={}").format(bare, word)));
            ++bare;
        }
    }
    py::list out;
    for (auto it = identifiers.rbegin(); it != identifiers.rend(); ++it) out.append(*it);
    // The bound includes the keyword itself, which thus becomes the last word without "=".
    // Builder::instance() takes the component from exactly that place.
    for (std::size_t i = 0; i <= at; ++i) out.append(all[i]);
    for (py::handle word : control) out.append(word);
    return out;
}

// `fresh`: a list that no one else holds, so it may come back itself when it names no source.
py::list handle_sources_impl(py::handle words, bool fresh = false) {
    // This walks `words` once, and items_of() below walks it a second time.
    Py_ssize_t at = find_source(words);
    if (at < 0 && fresh) return py::reinterpret_borrow<py::list>(words);
    py::list all = items_of(words);
    if (at < 0) return all;
    // A one-shot iterable is empty the second time: `all[at]` fails as the interpreter's would.
    throw_if_error(!PyList_GetItem(all.ptr(), at));
    return rewrite_source(all, static_cast<std::size_t>(at));
}

// `fresh` stays false here: the caller still holds its list and must get a separate one.
py::object handle_sources(py::handle, const Args& a) { return handle_sources_impl(a["words"]); }

// ---- line cleaning ---------------------------------------------------------------------------

py::object chained(py::handle funcs, const Args& a) {
    // Applies the functions from left to right, each to the result of the one before. With no
    // functions `x` comes back unchanged.
    py::object x = a["x"];
    for (py::handle fn : funcs) x = fn(x);
    return x;
}

const Function chained_fn{{"f", {arg("x")}}, nullptr, chained};

py::object chain(py::handle module, const Args& a) {
    py::tuple funcs = a.var_positional();
    py::object name = module.attr("__name__");
    // The tuple of functions is passed as the new function's `self`, which is how chained()
    // receives it as its first argument. The function object holds a reference to it, so the tuple
    // lives as long as the function does.
    PyObject* fn = PyCFunction_NewEx(vantrel::detail::method_def<chained_fn>(), funcs.ptr(), name.ptr());
    throw_if_error(!fn);
    return py::reinterpret_steal<py::object>(fn);
}

py::object strip_lines(py::handle, const Args& a) { return line_stage(a["lines"], Stage::strip); }
py::object join_continuations(py::handle, const Args& a) { return line_stage(a["lines"], Stage::join); }
py::object standardize_spaces(py::handle, const Args& a) { return line_stage(a["lines"], Stage::spaces); }
py::object filter_empty(py::handle, const Args& a) { return line_stage(a["lines"], Stage::nonempty); }

py::object iter_relevant_lines(py::handle module, const Args& a) {
    // With 0 as the second argument the line ends are not kept in the pieces.
    PyObject* lines = PyUnicode_Splitlines(a["content"].ptr(), 0);
    throw_if_error(!lines);
    py::object strip = global(module, "_strip_lines");
    // The stages run in the order of the arguments, and the stripping stage appears twice so that
    // it also follows the change of spaces. parse_into_ir() numbers the lines that come out of
    // this chain, so its ids count cleaned lines and not those of the source text.
    py::object composed = global(module, "_chain")(strip, global(module, "_join_continuations"),
                                                   global(module, "_standardize_spaces"), strip,
                                                   global(module, "_filter_empty"));
    return composed(py::reinterpret_steal<py::object>(lines));
}

// ---- IR builder ------------------------------------------------------------------------------

py::object get_parent_id_impl(py::handle parents) {
    py::list stack = py::reinterpret_borrow<py::list>(parents);
    // 0 stands for "no parent". It cannot clash with a record from parse_into_ir(), whose line
    // numbers start at 1.
    if (stack.empty()) return py::int_(0);
    return stack[stack.size() - 1].attr("id");
}

py::object get_parent_id(py::handle, const Args& a) { return get_parent_id_impl(a["parents"]); }

py::tuple get_ir_ports_impl(py::handle words) {
    // Keeps the order of the words. A text word with "=" is left to get_ir_settings_impl(), so "a
    // b w=1" splits into the ports (a, b) and the setting w.
    std::vector<py::object> kept;
    for (py::handle word : words)
        if (!has_char(word, '=', "=")) kept.push_back(py::reinterpret_borrow<py::object>(word));
    py::tuple ports(kept.size());
    bool texts = true;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The type has to be read before the next statement releases the object into the tuple,
        // which takes over the reference.
        texts = texts && PyUnicode_CheckExact(kept[i].ptr());
        PyTuple_SET_ITEM(ports.ptr(), i, kept[i].release().ptr());
    }
    // Texts alone can join no cycle: spare the collector, as its own first pass would.
    if (texts) PyObject_GC_UnTrack(ports.ptr());
    return ports;
}

py::object get_ir_ports(py::handle, const Args& a) { return get_ir_ports_impl(a["words"]); }

py::dict get_ir_settings_impl(Context& ctx, py::handle words, const Params& params) {
    py::dict settings;
    for (py::handle word : words) {
        py::object key, raw;
        if (PyUnicode_Check(word.ptr())) {
            Py_ssize_t at = find(word.ptr(), '=');
            if (at < 0) continue;
            Py_ssize_t size = PyUnicode_GET_LENGTH(word.ptr());
            // A second "=" is an error, as unpacking `word.split("=")` into two names would be:
            // "a=b=c" raises a ValueError.
            if (PyUnicode_FindChar(word.ptr(), '=', at + 1, size, 1) >= 0)
                raise_unpack_error(2, 3);
            key = slice(word.ptr(), 0, at);
            // Called for its effect of filling own_parse; the returned function is not needed on
            // the direct path.
            ctx.value_parser();
            if (ctx.own_parse) {
                // Reads the value in place, from the character after "=" to the end of the word.
                // An empty range gives None, the same as parse_value_impl() gives for an empty
                // text.
                py::object value = parse_text(ctx, word.ptr(), at + 1, size, params);
                // A repeated key keeps its first position and takes the last value: "w=1 w=2"
                // gives w = 2.0.
                throw_if_error(PyDict_SetItem(settings.ptr(), key.ptr(), value.ptr()) < 0);
                continue;
            }
            // A replaced parser is an ordinary Python function and needs the value as an object of
            // its own.
            raw = slice(word.ptr(), at + 1, size);
        } else {
            if (!contains(word, py::str("="))) continue;
            // For words that are not text, the unpacking makes the check for exactly one "=".
            std::tie(key, raw) = unpack_pair(word.attr("split")("="));
        }
        py::object value = call_parse_value(ctx, raw, params);
        throw_if_error(PyObject_SetItem(settings.ptr(), key.ptr(), value.ptr()) < 0);
    }
    return settings;
}

py::object get_ir_settings(py::handle module, const Args& a) {
    Context ctx(module);
    return get_ir_settings_impl(ctx, a["words"], Params{a.var_keyword(), {}, {}});
}

// The exception class is read from the module at the time of the error. `noreturn` lets callers go
// on without a return after this call.
[[noreturn]] void parse_error(py::handle module, py::handle text) { raise_text(global(module, "ParseError").ptr(), text); }

// Field names of the two records, in declaration order.
constexpr const char* subckt_fields[] = {"id", "component", "ports", "settings", "parent_id", "children_ids"};
// RecordMaker::make() pairs values with these names by position alone. The value lists in
// Builder::subckt() and Builder::instance() must be changed together with these arrays.
constexpr const char* conn_fields[] = {"id", "name", "component", "ports", "settings", "parent_id"};

// A record's fields set on `self`, in declaration order: the body of both records' `__init__`.
void set_fields(PyObject* self, PyObject* const* names, PyObject* const* values) {
    // Uses the ordinary attribute protocol, so a `__setattr__` of the class is respected.
    for (std::size_t i = 0; i < 6; ++i) throw_if_error(PyObject_SetAttr(self, names[i], values[i]) < 0);
}

// The array's size is part of the template parameter, so a record with a different number of
// fields does not compile until the fixed sixes here and in RecordMaker are changed too.
template <const char* const (&fields)[6]>
py::object record_init(py::handle, const Args& a) {
    PyObject *names[6], *values[6];
    for (std::size_t i = 0; i < 6; ++i) {
        names[i] = interned(fields[i]);
        // These pointers are borrowed from `a`, which outlives the call of set_fields() below.
        values[i] = a[fields[i]].ptr();
    }
    set_fields(a["self"].ptr(), names, values);
    return py::none();
}

extern const Function subckt_init_fn, conn_init_fn;

// Makes records of one class as a call by keywords would, the field names made once. While the
// class still makes its instances with the plain `object.__new__` and our own `__init__`, that
// init runs here without the call and its keyword parsing, most of what a record costs.
// bench_spicereader "parse_zq_spice, 10048 lines": 0.06x of the baseline with it, 0.05x without (noise).
struct RecordMaker {
    py::object cls;
    // The tuple has two uses: its items are the attribute names on the direct path, and the whole
    // is the keyword-name tuple of the vectorcall.
    py::tuple names;
    py::tuple empty_args;
    // Stays false unless of() finds that skipping the class call makes no visible difference.
    bool direct = false;

    template <const Function& Init>
    static RecordMaker of(py::handle module, const char* cls_name, const char* const (&fields)[6]) {
        RecordMaker maker(global(module, cls_name), fields);
        // Requires the metaclass to be exactly `type`, because another one could define its own
        // `__call__`, which the direct path would bypass.
        if (Py_IS_TYPE(maker.cls.ptr(), &PyType_Type)) {
            auto* type = reinterpret_cast<PyTypeObject*>(maker.cls.ptr());
            maker.direct = type->tp_new == PyBaseObject_Type.tp_new && type_has_own_method<Init>(type, "__init__");
        }
        return maker;
    }

    py::object make(std::initializer_list<py::handle> values) const {
        PyObject* args[6];
        std::size_t n = 0;
        // Callers must pass exactly six values: the array has room for no more, and both paths
        // below read all six.
        for (py::handle v : values) args[n++] = v.ptr();
        if (direct) {
            auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
            PyObject* obj = PyBaseObject_Type.tp_new(type, empty_args.ptr(), nullptr);
            throw_if_error(!obj);
            // Takes ownership at once, so that the half-filled record is freed if setting a field
            // throws.
            py::object record = py::reinterpret_steal<py::object>(obj);
            set_fields(obj, &PyTuple_GET_ITEM(names.ptr(), 0), args);
            return record;
        }
        // No positional arguments: all six values are keyword values, matched in order with
        // `names`.
        PyObject* r = PyObject_Vectorcall(cls.ptr(), args, 0, names.ptr());
        throw_if_error(!r);
        return py::reinterpret_steal<py::object>(r);
    }

private:
    RecordMaker(py::object c, const char* const (&fields)[6]) : cls(std::move(c)), names(6) {
        for (std::size_t i = 0; i < 6; ++i) {
            PyObject* name = PyUnicode_InternFromString(fields[i]);
            throw_if_error(!name);
            // The tuple takes over the reference to the name, so it is not released here.
            PyTuple_SET_ITEM(names.ptr(), i, name);
        }
    }
};

// `words[1:]` of a list.
py::list after_first(const py::list& words) {
    // The upper bound is cut to the list's length. A list of one word, or of none, gives an empty
    // list and no error.
    PyObject* rest = PyList_GetSlice(words.ptr(), 1, PY_SSIZE_T_MAX);
    throw_if_error(!rest);
    return py::reinterpret_steal<py::list>(rest);
}

// The builder's view of its siblings, read once per call.
struct Builder {
    // Must stay declared before `subckts` and `conns`: members are initialised in declaration
    // order, and the initialisers of those two read this one.
    py::handle module;
    py::dict component_map;
    py::dict kwargs;
    Context ctx;
    // `words_of` stays empty when own_words is true, so words() must test that flag first.
    py::object split_comments, words_of, handle_sources, ports, settings, parent_id;
    bool own_comments, own_words, own_sources, own_ports, own_settings, own_parent_id;
    RecordMaker subckts = RecordMaker::of<subckt_init_fn>(module, "Subckt", subckt_fields);
    RecordMaker conns = RecordMaker::of<conn_init_fn>(module, "Conn", conn_fields);
    py::str resistor{"resistor"}, capacitor{"capacitor"};

    // One `.subckt` whose `.ends` has not been read yet.
    struct Open {
        py::object record;
        // Read back from the record and not copied from the line number, since a replaced record
        // class may hold something else. Instances inside get it as their parent_id.
        py::object id;
        // Ids of the instances read so far, in line order; they become the record's children_ids
        // at `.ends`.
        py::list members;
        // Overlays the sub-circuit's settings on the call's keywords. The merged dict is cached
        // here and shared by all instances of the block.
        Params params;
    };
    // `open` and `parents` describe the same stack and must grow and shrink together. `parents`
    // holds the bare records in a Python list because that is what `_get_parent_id` takes.
    std::vector<Open> open;
    py::list parents;
    // Both are keyed by line number, so the comment of an instance is found under the instance's
    // own id.
    py::dict ir, comments;

    Builder(py::handle m, py::dict map, py::dict kw) : module(m), component_map(map), kwargs(kw), ctx(m) {
        split_comments = global(m, "_split_comments");
        own_comments = is_own_function<split_comments_fn>(m, split_comments);
        py::object chain = global(m, "_chain"), split_words = global(m, "_split_words"),
                   filter_empty = global(m, "_filter_empty");
        // The direct path replaces the whole chain at once, so all three functions must be
        // unreplaced. One changed stage brings back the composed Python version, built once for
        // all lines.
        own_words = is_own_function<chain_fn>(m, chain) && is_own_function<split_words_fn>(m, split_words) &&
                    is_own_function<filter_empty_fn>(m, filter_empty);
        if (!own_words) words_of = chain(split_words, filter_empty);
        handle_sources = global(m, "_handle_sources");
        own_sources = is_own_function<handle_sources_fn>(m, handle_sources);
        ports = global(m, "_get_ir_ports");
        own_ports = is_own_function<get_ir_ports_fn>(m, ports);
        settings = global(m, "_get_ir_settings");
        own_settings = is_own_function<get_ir_settings_fn>(m, settings);
        parent_id = global(m, "_get_parent_id");
        own_parent_id = is_own_function<get_parent_id_fn>(m, parent_id);
    }

    py::list words(py::handle code) {
        if (own_words) return nonempty_words(declared(arg("line", Type::str), code).ptr());
        // A replaced stage may give any iterable, while line() needs a list it can index and
        // slice.
        return items_of(words_of(code));
    }

    py::object port_words(py::handle words) {
        return own_ports ? py::object(get_ir_ports_impl(declared(arg("words", Type::list), words))) : call(ports, words);
    }

    py::object settings_of(py::handle words, const Params& params) {
        if (own_settings) return get_ir_settings_impl(ctx, declared(arg("words", Type::list), words), params);
        return call_star(settings, py::make_tuple(words), params.get());
    }

    py::object sources(py::list words) {
        // `true` is allowed because the list comes from after_first() in line() and no one else
        // holds it.
        return own_sources ? py::object(handle_sources_impl(words, true)) : call(handle_sources, words);
    }

    void subckt(py::handle id, py::list words) {
        // A bare ".subckt" without a name raises IndexError here, as words[0] would in Python.
        throw_if_error(!PyList_GetItem(words.ptr(), 0));
        py::list rest = after_first(words);
        py::object first = words[0];
        // The mapped name is what the record carries; a name without an entry in the map stands
        // for itself.
        py::object component = mapping_get(component_map, first, first);
        py::object port_list = port_words(rest);
        // The sub-circuit's own settings are evaluated with the call's keywords alone, without
        // those of a block around it.
        py::object own_settings_map = settings_of(rest, Params{kwargs, {}, {}});
        // Has to be worked out before `parents.append(record)`, or the record would become its own
        // parent.
        py::object parent = own_parent_id ? get_parent_id_impl(parents) : call(parent_id, parents);
        // The children are not known yet, so the record starts with an empty tuple that ends()
        // replaces.
        py::object record = subckts.make({id, component, port_list, own_settings_map, parent, py::tuple()});
        parents.append(record);
        // From here on instances see the settings first and the call's keywords second: with w=2
        // on the `.subckt` line and w=1 in the call, 'w' inside the block is 2.0.
        open.push_back(Open{record, record.attr("id"), py::list(), Params{kwargs, record.attr("settings"), {}}});
    }

    void ends() {
        // Tested before anything is popped, so an unmatched `.ends` gives a ParseError and not an
        // access to an empty stack.
        if (open.empty()) parse_error(module, py::str(".ends before begin."));
        Open closing = std::move(open.back());
        open.pop_back();
        parents.attr("pop")();
        py::object record = closing.record;
        // The record enters `ir` at its `.ends`, after its instances and after any block nested in
        // it. recursive_netlist_from_ir() walks the records in this order.
        throw_if_error(PyObject_SetItem(ir.ptr(), record.attr("id").ptr(), record.ptr()) < 0);
        record.attr("children_ids") = py::tuple(closing.members);
    }

    void instance(py::handle id, py::handle name, py::list after_name) {
        // Rewriting comes first because the ports and the settings are both drawn from the
        // rewritten words.
        py::object words = sources(after_name);
        py::object port_list = port_words(words);
        py::object component;
        // For names starting with 'R' or 'C' the kind follows from the name, so all words without
        // "=" are nodes: "R1 a b r=5" has the ports (a, b).
        if (begins_with(name, 'R', "R")) {
            component = resistor;
        } else if (begins_with(name, 'C', "C")) {
            component = capacitor;
        } else if (PyTuple_CheckExact(port_list.ptr())) {
            // For other names the last word without "=" is the component: "X1 in out wg w=1" gives
            // the component wg and the ports (in, out).
            Py_ssize_t n = PyTuple_GET_SIZE(port_list.ptr());
            // With no such word the index is -1. PyTuple_GetItem does not count from the end, so
            // this raises IndexError.
            PyObject* last = PyTuple_GetItem(port_list.ptr(), n - 1);
            throw_if_error(!last);
            component = py::reinterpret_borrow<py::object>(last);
            PyObject* head = PyTuple_GetSlice(port_list.ptr(), 0, n - 1);
            throw_if_error(!head);
            port_list = py::reinterpret_steal<py::object>(head);
        } else {
            // A replaced `_get_ir_ports` may give a list or another sequence, which is taken apart
            // by Python's own indexing.
            component = port_list[py::int_(-1)];
            port_list = port_list[py::slice({}, -1, {})];
        }
        // There is an open block here, since line() returns early without one. Kept as a reference
        // so that the parameters merged for this instance are still there for the next.
        Open& parent = open.back();
        // The map applies to "resistor" and "capacitor" as well, so a caller can redirect those
        // too.
        component = mapping_get(component_map, component, component);
        py::object settings_map = settings_of(words, parent.params);
        py::object record = conns.make({id, name, component, port_list, settings_map, parent.id});
        parent.members.append(id);
        throw_if_error(PyDict_SetItem(ir.ptr(), id.ptr(), record.ptr()) < 0);
    }

    void line(long number, py::handle text) {
        py::object code, comment;
        if (own_comments) {
            std::tie(code, comment) = split_comments_impl(declared(arg("line", Type::str), text).ptr());
        } else {
            std::tie(code, comment) = unpack_pair(call(split_comments, text));
        }
        py::object id = py::int_(number);
        // Stored before the code is looked at, so a line that is all comment is recorded too.
        if (truth(comment)) throw_if_error(PyDict_SetItem(comments.ptr(), id.ptr(), comment.ptr()) < 0);
        if (!truth(code)) return;
        py::list all = words(code);
        if (all.empty()) return;
        py::object first = all[0];
        // Commands are handled even outside a block. `.global` is accepted without effect, and any
        // other unknown command is an error.
        if (begins_with(first, '.', ".")) {
            py::list rest = after_first(all);
            if (equals(first, py::str(".subckt"))) subckt(id, rest);
            else if (equals(first, py::str(".ends"))) ends();
            else if (!equals(first, py::str(".global")))
                parse_error(module, py::str("Unsupported command: {}.").format(first));
            return;
        }
        // Elements outside any `.subckt` are skipped; their comments have been stored all the
        // same.
        if (open.empty()) return;
        py::list rest = after_first(all);
        instance(id, first, rest);
    }
};

py::object parse_into_ir(py::handle module, const Args& a) {
    Builder builder(module, a["component_map"], a.var_keyword());
    PyObject* it = PyObject_GetIter(a["lines"].ptr());
    throw_if_error(!it);
    py::object lines = py::reinterpret_steal<py::object>(it);
    long number = 0;
    // Items are drawn one at a time, so a lazy iterable of lines works. A null ends the loop both
    // at the end and on an error, and the check after the loop tells the two apart.
    while (PyObject* item = PyIter_Next(lines.ptr())) {
        py::object text = py::reinterpret_steal<py::object>(item);
        // Counted up before use: the first line gets id 1, which leaves 0 free to mean "no
        // parent".
        builder.line(++number, text);
    }
    throw_if_error(PyErr_Occurred() != nullptr);
    return py::make_tuple(builder.ir, builder.comments);
}

// ---- settings key mapping and unit conversion ------------------------------------------------

extern const Function map_settings_keys_fn, convert_um_fn, is_probably_um_fn, patch_settings_fn, get_port_fn,
    sort_ports_fn, parse_location_comment_fn, netlist_from_subckt_fn, patch_ports_fn;

// A sibling read from the module dict, and whether it is still our own function.
struct Sibling {
    py::object fn;
    bool own;
};

template <const Function& F>
Sibling sibling(py::handle module, const char* name) {
    py::object fn = global(module, name);
    // Has to be worked out before `fn` is moved into the result.
    bool own = is_own_function<F>(module, fn);
    return {std::move(fn), own};
}

py::dict map_settings_keys_impl(py::handle settings, py::handle keymap) {
    bool plain = PyDict_CheckExact(settings.ptr());
    // A dict subclass may iterate in its own way, so its keys are taken by iteration and its
    // values later by item access.
    py::list keys = plain ? py::reinterpret_steal<py::list>(PyDict_Keys(settings.ptr())) : items_of(settings);
    throw_if_error(!keys);
    // The sorted order of the original keys becomes the order of the result. Keys that cannot be
    // compared, such as a text and a number, raise TypeError.
    throw_if_error(PyList_Sort(keys.ptr()) < 0);
    bool mapped = PyDict_GET_SIZE(keymap.ptr()) > 0;
    py::dict out;
    for (py::handle key : keys) {
        // A key's comparison during the sort may have changed a plain dict: look up as `[]` would.
        PyObject* found = plain ? PyDict_GetItemWithError(settings.ptr(), key.ptr()) : nullptr;
        throw_if_error(!found && PyErr_Occurred());
        py::object value = found ? py::reinterpret_borrow<py::object>(found)
                                 : py::reinterpret_steal<py::object>(PyObject_GetItem(settings.ptr(), key.ptr()));
        throw_if_error(!value);
        // When two keys map to one name, the later in sort order wins: {a: 1, b: 2} with both
        // mapped to x gives {x: 2}.
        py::object name = mapped ? mapping_get(keymap, key, key)
                                 : py::reinterpret_borrow<py::object>(key);
        throw_if_error(PyDict_SetItem(out.ptr(), name.ptr(), value.ptr()) < 0);
    }
    return out;
}

py::object map_settings_keys(py::handle, const Args& a) {
    return map_settings_keys_impl(a["settings"], a["settings_keymap"]);
}

constexpr double um_low = 1e-10, um_high = 1e-2;

// Both bounds are exclusive. 5e-07 lies inside, while 0.5, zero, negative numbers and NaN do not.
bool probably_um(double val, double low = um_low, double high = um_high) { return low < val && val < high; }

py::object is_probably_um(py::handle, const Args& a) {
    return py::bool_(probably_um(a["val"].cast<double>(), a["low"].cast<double>(), a["high"].cast<double>()));
}

// Changes the given dict in place and returns the same object. SettingsPatcher passes the new dict
// made by the key mapping, so the settings of the records stay untouched; a direct call of
// `_convert_um` does alter the caller's dict.
py::object convert_um_impl(const Sibling& judge, py::handle settings) {
    // Plain text keys with plain floats under our own range test run no Python code, so their
    // values are replaced during the walk (keys stay); the rest wait until the walk is done.
    std::vector<std::pair<py::object, py::object>> later;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(settings.ptr(), &pos, &key, &value)) {
        // Integers are left alone whatever their size, as are texts and None.
        if (!PyFloat_Check(value)) continue;
        if (!judge.own || !PyFloat_CheckExact(value) || !PyUnicode_CheckExact(key)) {
            // Holds its own references, because Python code run in the second loop may drop the
            // entry from the dict.
            later.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
            continue;
        }
        if (!probably_um(PyFloat_AS_DOUBLE(value))) continue;
        // 5e-07 becomes 0.5: a value in metres turns into micrometres.
        py::object scaled = py::reinterpret_steal<py::object>(PyFloat_FromDouble(PyFloat_AS_DOUBLE(value) * 1e6));
        throw_if_error(!scaled);
        throw_if_error(PyDict_SetItem(settings.ptr(), key, scaled.ptr()) < 0);
    }
    for (auto& [k, v] : later) {
        bool convert = judge.own ? probably_um(PyFloat_AsDouble(v.ptr())) : truth(call(judge.fn, v));
        if (!convert) continue;
        // Multiplied through the number protocol, so a float subclass can answer with its own
        // `__mul__`.
        PyObject* scaled = PyNumber_Multiply(v.ptr(), py::float_(1e6).ptr());
        throw_if_error(!scaled);
        py::object owned = py::reinterpret_steal<py::object>(scaled);
        throw_if_error(PyDict_SetItem(settings.ptr(), k.ptr(), owned.ptr()) < 0);
    }
    return py::reinterpret_borrow<py::object>(settings);
}

Sibling um_judge(py::handle module) { return sibling<is_probably_um_fn>(module, "_is_probably_um"); }

py::object convert_um(py::handle module, const Args& a) { return convert_um_impl(um_judge(module), a["settings"]); }

// `_patch_settings`'s own steps, read from the module dict once for a run of calls.
struct SettingsPatcher {
    // The order matters: `judge` is initialised from `converter.own`. It stays empty when the
    // converter was replaced, and is not used in that case.
    Sibling mapper, converter, judge;

    explicit SettingsPatcher(py::handle m)
        : mapper(sibling<map_settings_keys_fn>(m, "_map_settings_keys")),
          converter(sibling<convert_um_fn>(m, "_convert_um")),
          judge(converter.own ? um_judge(m) : Sibling{}) {}

    py::object operator()(py::handle settings, py::handle keymap) const {
        // Renaming runs before conversion, so a replaced converter sees the mapped key names.
        py::object mapped = mapper.own ? py::object(map_settings_keys_impl(settings, keymap))
                                       : call(mapper.fn, settings, keymap);
        if (converter.own) return convert_um_impl(judge, declared(arg("settings", Type::dict), mapped));
        return call(converter.fn, mapped);
    }
};

py::object patch_settings_impl(py::handle module, py::handle settings, py::handle keymap) {
    return SettingsPatcher(module)(settings, keymap);
}

py::object patch_settings(py::handle module, const Args& a) {
    return patch_settings_impl(module, a["settings"], a["settings_keymap"]);
}

// ---- instance port resolution ----------------------------------------------------------------

bool has_prefix(py::handle name, const char* prefix) {
    if (PyUnicode_Check(name.ptr())) {
        Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(prefix));
        // The length is checked first because the loop reads characters by index without a bounds
        // check.
        if (PyUnicode_GET_LENGTH(name.ptr()) < n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyUnicode_READ_CHAR(name.ptr(), i) != static_cast<Py_UCS4>(prefix[i])) return false;
        return true;
    }
    return truth(name.attr("startswith")(prefix));
}

py::object sort_ports(py::handle module, const Args& a) {
    // The groups come out as inputs, others, outputs, electrical, each in natural order. [o2, e1,
    // in1, out, o10] becomes (in1, out, o2, o10, e1): "out" is kept from the "o" group and lands
    // among the others, and o2 precedes o10.
    py::list inputs, others, outputs, electrical;
    for (py::handle name : a["ports"]) {
        if (has_prefix(name, "o") && !has_prefix(name, "out")) outputs.append(name);
        else if (has_prefix(name, "e")) electrical.append(name);
        else if (has_prefix(name, "in")) inputs.append(name);
        else others.append(name);
    }
    py::object natsorted = global(module, "natsorted");
    py::list ordered;
    for (py::handle group : {inputs, others, outputs, electrical})
        for (py::handle name : natsorted(group)) ordered.append(name);
    return py::tuple(ordered);
}

// `ports[i] if i < len(ports) else f"o{i + 1}"` for a plain tuple and 0 <= i < PY_SSIZE_T_MAX.
py::object port_at(PyObject* ports, Py_ssize_t i) {
    if (i < PyTuple_GET_SIZE(ports)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(ports, i));
    // Counts from 1 while `i` counts from 0: with two known names, i = 2 gives "o3". A component
    // without known ports thus gets o1, o2 and so on.
    PyObject* name = PyUnicode_FromFormat("o%zd", i + 1);
    throw_if_error(!name);
    return py::reinterpret_steal<py::object>(name);
}

// The same for any values, by the interpreter's rules.
py::object get_port_impl(py::handle ports, py::handle index) {
    if (PyTuple_CheckExact(ports.ptr()) && PyLong_CheckExact(index.ptr())) {
        // Gives -1 both for the number -1 and for one that does not fit. Either way the short path
        // is left, and a pending overflow error must be cleared before further calls.
        Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
        if (i >= 0 && i < PY_SSIZE_T_MAX) return port_at(ports.ptr(), i);
        if (PyErr_Occurred()) PyErr_Clear();  // too large for the short way
    }
    Py_ssize_t size = PyObject_Length(ports.ptr());
    throw_if_error(size < 0);
    // A negative index is smaller than the size too, so it takes this branch and counts from the
    // end, as in Python.
    if (truth(py::reinterpret_steal<py::object>(PyObject_RichCompare(index.ptr(), py::int_(size).ptr(), Py_LT))))
        return ports[index];
    return py::str("o{}").format(py::reinterpret_borrow<py::object>(index) + py::int_(1));
}

py::object get_port(py::handle, const Args& a) { return get_port_impl(a["ports"], a["i"]); }

// The PDK mapping's entry for `component`, retried without a leading "wg_"; None when absent.
py::object pdk_entry(py::handle mapping, py::handle component) {
    py::object found = call_method(mapping, "get", component, py::none());
    if (found.is_none() && has_prefix(component, "wg_")) {
        // Cuts off the three characters of the prefix, so "wg_mmi" is looked up again as "mmi".
        // The full name has been tried first and wins when both exist.
        py::object rest = component[py::slice(3, {}, {})];
        found = call_method(mapping, "get", rest, py::none());
    }
    return found;
}

py::object sorted_ports(py::handle module, py::handle names) { return global(module, "_sort_ports")(names); }

py::object get_ports_from_model(py::handle module, const Args& a) {
    py::object pdk = call_method(global(module, "vtl_pdk"), "get_pdk");
    py::object model = pdk_entry(attr(pdk, "models"), a["component"]);
    // An empty tuple means "not known here" and makes get_ports() go on to the component lookup.
    if (model.is_none()) return py::tuple();
    // The model is called without arguments, so its defaults decide the ports that are found.
    py::object names = call_method(global(module, "sax"), "get_ports", model());
    return sorted_ports(module, names);
}

py::object get_ports_from_component(py::handle module, const Args& a) {
    py::object pdk = call_method(global(module, "vtl_pdk"), "get_pdk");
    py::object cell = pdk_entry(attr(pdk, "cells"), a["component"]);
    if (cell.is_none()) return py::tuple();
    py::object built;
    bool failed = false;
    // A cell that fails to build without arguments is treated like an absent one, and its
    // instances fall back to positional port names.
    try_except([&] { built = cell(); }, [&](py::handle) { failed = true; });
    if (failed) return py::tuple();
    py::list names;
    for (py::handle port : attr(built, "ports")) {
        py::object name = optional_attr(port, "name");
        // A port without a usable name still counts, as the empty text, so the number of ports
        // stays right.
        names.append(name && truth(name) ? name : py::str(""));
    }
    return sorted_ports(module, names);
}

py::object get_ports(py::handle module, const Args& a) {
    const py::object& component = a["component"];
    // The four names match the node order that rewrite_source() makes. For "a b vccs x y" the
    // nodes are y, x, a, b, so y is minus, x is plus, a is out and b is gnd_.
    for (const char* source : {"vcvs", "vccs", "ccvs", "cccs"})
        if (PyUnicode_CompareWithASCIIString(component.ptr(), source) == 0)
            return py::make_tuple("minus", "plus", "out", "gnd_");
    for (const char* element : {"resistor", "capacitor"})
        if (PyUnicode_CompareWithASCIIString(component.ptr(), element) == 0) return py::make_tuple("minus", "plus");
    // The model is asked first. The component is built when the model gave no ports at all.
    py::object found = global(module, "_get_ports_from_model")(component);
    if (truth(found)) return found;
    return global(module, "_get_ports_from_component")(component);
}

// ---- placement comments ----------------------------------------------------------------------

// Positions of `sep` in `s` from `start`, at most `limit` of them.
std::vector<Py_ssize_t> occurrences(PyObject* s, PyObject* sep, Py_ssize_t start, Py_ssize_t end, std::size_t limit) {
    std::vector<Py_ssize_t> found;
    Py_ssize_t width = PyUnicode_GET_LENGTH(sep);
    while (found.size() < limit) {
        Py_ssize_t at = PyUnicode_Find(s, sep, start, end, 1);
        // PyUnicode_Find tells two failures apart: -2 is an error and -1 means not found.
        throw_if_error(at == -2);
        if (at < 0) break;
        found.push_back(at);
        // Continues behind the match, so matches do not overlap.
        start = at + width;
    }
    return found;
}

// `text.lstrip("(").rstrip(")")`.
py::str unwrapped(PyObject* text) {
    // Takes off all opening brackets on the left and all closing ones on the right, whether or not
    // they pair up: "(in" gives "in".
    Chars c(text);
    Py_ssize_t start = 0, end = c.size;
    while (start < end && c[start] == '(') ++start;
    while (end > start && c[end - 1] == ')') --end;
    return slice(text, start, end);
}

py::object parse_location_comment_impl(py::handle module, PyObject* comment) {
    py::str marker("location=");
    // Two matches are enough to tell one marker from several, so the search stops there.
    std::vector<Py_ssize_t> at = occurrences(comment, marker.ptr(), 0, PyUnicode_GET_LENGTH(comment), 2);
    // An empty dict is falsy, and netlist_from_subckt_impl() then records no placement.
    if (at.empty()) return py::dict();
    if (at.size() > 1) raise_unpack_error(2, 3);
    // Traced for "$ location=(in)(1u,2u,90)": the text after the marker is split at ")(" into
    // "(in" and "1u,2u,90)". Unwrapped, these give the port "in" and three values, x = 1e-06, y =
    // 2e-06 and rotation = 90.0.
    Py_ssize_t start = at[0] + PyUnicode_GET_LENGTH(marker.ptr()), end = PyUnicode_GET_LENGTH(comment);
    Chars c(comment);
    std::vector<Py_UCS4> kept;
    // The placement ends at the first plain space; other whitespace before it is dropped and does
    // not end it.
    for (Py_ssize_t i = start; i < end && c[i] != ' '; ++i)
        if (!is_space(c[i])) kept.push_back(c[i]);
    py::str text = from_code_points(kept);
    py::str joint(")(");
    std::vector<Py_ssize_t> joints = occurrences(text.ptr(), joint.ptr(), 0, PyUnicode_GET_LENGTH(text.ptr()), 2);
    if (joints.size() > 1) raise_unpack_error(2, 3);
    // Without a ")(" the whole text is the position. The port "()" unwraps to the empty text, and
    // no port key is then set.
    py::str port_text("()"), position_text = text;
    if (joints.size() == 1) {
        port_text = slice(text.ptr(), 0, joints[0]);
        position_text = slice(text.ptr(), joints[0] + 2, PyUnicode_GET_LENGTH(text.ptr()));
    }
    py::str port = unwrapped(port_text.ptr()), position = unwrapped(position_text.ptr());
    Context ctx(module);
    // A comment has no circuit parameters, so a quoted name in it cannot refer to a setting.
    Params none{py::dict(), {}, {}};
    std::vector<py::object> values;
    Py_ssize_t from = 0, size = PyUnicode_GET_LENGTH(position.ptr());
    for (;;) {
        Py_ssize_t comma = PyUnicode_FindChar(position.ptr(), ',', from, size, 1);
        throw_if_error(comma == -2);
        Py_ssize_t to = comma < 0 ? size : comma;
        // Goes through the same parser as settings, units included. An empty part between two
        // commas becomes None and still counts as a value.
        values.push_back(call_parse_value(ctx, slice(position.ptr(), from, to), none));
        if (comma < 0) break;
        from = comma + 1;
    }
    // x, y and rotation must all be there; fewer or more raise as unpacking into three names
    // would.
    if (values.size() != 3) raise_unpack_error(3, values.size());
    py::dict placement;
    placement["x"] = values[0];
    placement["y"] = values[1];
    placement["rotation"] = values[2];
    if (PyUnicode_GET_LENGTH(port.ptr()) > 0) placement["port"] = port;
    return placement;
}

py::object parse_location_comment(py::handle module, const Args& a) {
    return parse_location_comment_impl(module, a["comment"].ptr());
}

// ---- sub-circuit netlist and recursive assembly ----------------------------------------------

// "instance,port".
py::object reference(py::handle instance, py::handle port) {
    PyObject *a = instance.ptr(), *b = port.ptr();
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return py::str("{},{}").format(instance, port);
    Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
    // The storage width of a text is fixed when it is made, so it must hold the wider of the two
    // operands. The comma fits in any width.
    Py_UCS4 widest = std::max(PyUnicode_MAX_CHAR_VALUE(a), PyUnicode_MAX_CHAR_VALUE(b));
    PyObject* r = PyUnicode_New(na + 1 + nb, std::max<Py_UCS4>(widest, 127));
    throw_if_error(!r);
    py::object out = py::reinterpret_steal<py::object>(r);
    throw_if_error(PyUnicode_CopyCharacters(r, 0, a, 0, na) < 0);
    PyUnicode_WRITE(PyUnicode_KIND(r), PyUnicode_DATA(r), na, ',');
    throw_if_error(PyUnicode_CopyCharacters(r, na + 1, b, 0, nb) < 0);
    return out;
}

[[noreturn]] void too_many_ports(py::handle module, py::handle node, py::handle refs) {
    parse_error(module, py::str("Net '{}' is connected to more than two ports: {!r}. This is currently not supported.")
                            .format(node, refs));
}

// Membership in the declared port names: a set when they can be hashed, else the sequence itself.
struct DeclaredPorts {
    py::object ports;
    // Left empty when a port name cannot be hashed; has() then searches the sequence.
    py::object set;

    explicit DeclaredPorts(py::object given) : ports(std::move(given)) {
        PyObject* made = PyFrozenSet_New(ports.ptr());
        if (made) set = py::reinterpret_steal<py::object>(made);
        else if (recoverable_pending()) PyErr_Clear();
        else throw py::error_already_set();
    }
    bool has(py::handle node) const {
        // Nodes of other types may be unhashable and would make the set lookup raise, while a
        // search by comparison works for them.
        if (set && PyUnicode_CheckExact(node.ptr())) {
            int found = PySet_Contains(set.ptr(), node.ptr());
            throw_if_error(found < 0);
            return found == 1;
        }
        return contains(ports, node);
    }
};

void set_item(py::handle map, const char* key, py::handle value) {
    throw_if_error(PyObject_SetItem(map.ptr(), interned(key), value.ptr()) < 0);
}

py::object netlist_from_subckt_impl(py::handle module, py::handle ir, py::handle subckt, py::handle keymap,
                                    py::handle comments_arg) {
    py::object comments = comments_arg.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(comments_arg);
    bool any_comments = truth(comments);
    // Taken from the module so that the cached version set up in exec_spicereader() is called, and
    // each component is normally resolved once.
    py::object get_ports_fn = global(module, "_get_ports");
    Sibling port_of = sibling<get_port_fn>(module, "_get_port");
    Sibling patch = sibling<patch_settings_fn>(module, "_patch_settings");
    Sibling placement_of = sibling<parse_location_comment_fn>(module, "_parse_location_comment");
    SettingsPatcher patcher(module);
    auto patched = [&](py::handle settings) {
        return patch.own ? patcher(declared(arg("settings", Type::dict), settings),
                                   declared(arg("settings_keymap", Type::dict), keymap))
                         : call(patch.fn, settings, keymap);
    };
    auto port_name = [&](py::handle item_ports, Py_ssize_t i) -> py::object {
        if (!port_of.own) return call(port_of.fn, item_ports, py::int_(i));
        declared(arg("ports", Type::tuple), item_ports);
        if (PyTuple_CheckExact(item_ports.ptr())) return port_at(item_ports.ptr(), i);
        return get_port_impl(item_ports, py::int_(i));
    };

    DeclaredPorts declared_ports(attr(subckt, "ports"));
    py::dict instances, placements, ports, connections;
    py::dict nodes;  // node -> its references, nodes in order of first appearance
    py::dict items = py::reinterpret_borrow<py::dict>(ir);
    for (py::handle id : attr(subckt, "children_ids")) {
        // Each child id must be a key of `ir`; one that is not raises KeyError.
        py::object item = items[id];
        py::object component = attr(item, "component"), name = attr(item, "name");
        // A second line of one name would replace the first and silently lose its instance.
        if (contains(instances, name))
            parse_error(module, py::str("Instance '{}' is defined more than once in sub-circuit '{}'.")
                                    .format(name, attr(subckt, "component")));
        py::object item_ports = call(get_ports_fn, component);
        py::dict instance;
        set_item(instance, "component", component);
        set_item(instance, "settings", patched(attr(item, "settings")));
        throw_if_error(PyObject_SetItem(instances.ptr(), name.ptr(), instance.ptr()) < 0);
        // Comments and records share line numbers as keys, so a comment belongs to the instance on
        // its own line.
        if (any_comments && contains(comments, id)) {
            py::object comment = comments[id];
            py::object placement = placement_of.own
                                       ? parse_location_comment_impl(module, declared(arg("comment", Type::str), comment).ptr())
                                       : call(placement_of.fn, comment);
            if (truth(placement)) throw_if_error(PyObject_SetItem(placements.ptr(), name.ptr(), placement.ptr()) < 0);
        }
        // Nodes are matched with port names by position. For "X1 a b mmi" with the ports (o1, o2),
        // node a gets "X1,o1" and node b gets "X1,o2".
        Py_ssize_t i = 0;
        for (py::handle node : attr(item, "ports")) {
            py::object ref = reference(name, port_name(item_ports, i++));
            PyObject* seen = PyDict_GetItemWithError(nodes.ptr(), node.ptr());
            throw_if_error(!seen && PyErr_Occurred());
            // A node's entry grows in steps: the first reference is stored bare, the second turns
            // it into a list of two, and later ones are appended. Nodes with one reference need no
            // list.
            if (!seen) {
                throw_if_error(PyDict_SetItem(nodes.ptr(), node.ptr(), ref.ptr()) < 0);
                // Declared ports are entered on first sight, so they stand before the undeclared
                // ones that the second loop adds. patch_ports_impl() numbers ports by this order.
                if (declared_ports.has(node)) throw_if_error(PyDict_SetItem(ports.ptr(), node.ptr(), ref.ptr()) < 0);
            } else if (PyList_CheckExact(seen)) {
                throw_if_error(PyList_Append(seen, ref.ptr()) < 0);
            } else {
                py::list refs;
                refs.append(py::handle(seen));
                refs.append(ref);
                throw_if_error(PyDict_SetItem(nodes.ptr(), node.ptr(), refs.ptr()) < 0);
            }
        }
    }
    // A node holds its one reference (a text), or the list of its references.
    for (auto [node, seen] : nodes) {
        bool single = !PyList_CheckExact(seen.ptr());
        Py_ssize_t count = single ? 1 : PyList_GET_SIZE(seen.ptr());
        if (declared_ports.has(node)) {
            // A second instance port on an external port would silently lose its connection.
            if (count > 1) too_many_ports(module, node, seen);
            continue;
        }
        // A node that nothing else connects to is exposed as an external port even though the
        // sub-circuit does not declare it.
        if (single) throw_if_error(PyDict_SetItem(ports.ptr(), node.ptr(), seen.ptr()) < 0);
        else if (count == 2)
            throw_if_error(PyDict_SetItem(connections.ptr(), PyList_GET_ITEM(seen.ptr(), 0), PyList_GET_ITEM(seen.ptr(), 1)) < 0);
        else too_many_ports(module, node, seen);
    }
    py::dict result;
    set_item(result, "instances", instances);
    set_item(result, "connections", connections);
    set_item(result, "ports", ports);
    set_item(result, "settings", patched(attr(subckt, "settings")));
    set_item(result, "placements", placements);
    return result;
}

py::object netlist_from_subckt(py::handle module, const Args& a) {
    return netlist_from_subckt_impl(module, a["ir"], a["subckt"], a["settings_keymap"], a["comments"]);
}

// Position of the one comma of a text reference; ValueError as `a, b = ref.split(",")` gives it.
Py_ssize_t one_comma(PyObject* ref) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(ref);
    Py_ssize_t first = PyUnicode_FindChar(ref, ',', 0, size, 1);
    // -2 reports an error in the search; -1 means there is no comma.
    throw_if_error(first == -2);
    if (first < 0) raise_unpack_error(2, 1);
    Py_ssize_t second = PyUnicode_FindChar(ref, ',', first + 1, size, 1);
    throw_if_error(second == -2);
    if (second >= 0) raise_unpack_error(2, 3);
    return first;
}

// Text is cut at its one comma; other values are split by their own method and must give two
// parts.
std::pair<py::object, py::object> split_reference(py::handle ref) {
    if (PyUnicode_Check(ref.ptr())) {
        Py_ssize_t at = one_comma(ref.ptr());
        return {slice(ref.ptr(), 0, at), slice(ref.ptr(), at + 1, PyUnicode_GET_LENGTH(ref.ptr()))};
    }
    return unpack_pair(call_method(ref, "split", py::str(",")));
}

// Port renaming of one netlist entry. `mappings` gives, per instance name, the renaming of its
// component's positional ports (only instances that have one); `fallback` serves names that are
// not instances (their component counts as the empty text).
struct PortRenamer {
    py::dict mappings;
    // Empty in the usual case, and then translate() can hand back references it need not change.
    py::object fallback;

    py::object translate(py::handle ref) const {
        if (PyUnicode_CheckExact(ref.ptr()) && !fallback) {
            // The comma is checked before either early return, so a malformed reference raises
            // even when there is nothing to rename.
            Py_ssize_t at = one_comma(ref.ptr());
            if (PyDict_GET_SIZE(mappings.ptr()) == 0) return py::reinterpret_borrow<py::object>(ref);
            py::object instance = slice(ref.ptr(), 0, at);
            PyObject* mapping = PyDict_GetItemWithError(mappings.ptr(), instance.ptr());
            throw_if_error(!mapping && PyErr_Occurred());
            if (!mapping) return py::reinterpret_borrow<py::object>(ref);
            return rename(instance, slice(ref.ptr(), at + 1, PyUnicode_GET_LENGTH(ref.ptr())), mapping);
        }
        auto [instance, port] = split_reference(ref);
        PyObject* mapping = PyDict_GetItemWithError(mappings.ptr(), instance.ptr());
        throw_if_error(!mapping && PyErr_Occurred());
        // An instance entered with an empty mapping is found above and so does not reach the
        // fallback.
        if (!mapping && fallback) mapping = fallback.ptr();
        if (!mapping) return reference(instance, port);
        return rename(instance, port, mapping);
    }

    static py::object rename(py::handle instance, py::handle port, PyObject* mapping) {
        // A port without an entry keeps its name. With {o1: in, o2: out}, "X1,o2" becomes "X1,out"
        // and "X1,o7" stays.
        return reference(instance, call_method(mapping, "get", port, port));
    }
};

py::object patch_ports_impl(py::handle netlist) {
    // Filled completely before any entry is rewritten, because an instance may use a netlist that
    // comes later in the order.
    py::dict port_mapping;
    for_each_item(netlist, [&](const py::object& name, const py::object& entry) {
        py::dict numbered;
        Py_ssize_t k = 0;
        // Iterating gives the external port names. The ports {in: ..., out: ...} make the mapping
        // {o1: in, o2: out}.
        for (py::handle port : entry[py::str("ports")]) {
            PyObject* key = PyUnicode_FromFormat("o%zd", ++k);
            throw_if_error(!key);
            throw_if_error(PyDict_SetItem(numbered.ptr(), key, port.ptr()) < 0);
            Py_DECREF(key);
        }
        port_mapping[name] = numbered;
    });
    py::dict empty;
    py::str no_component("");
    py::object component_key = py::reinterpret_borrow<py::object>(interned("component"));
    for_each_item(netlist, [&](const py::object&, const py::object& entry) {
        PortRenamer renamer;
        py::object instances = entry[py::str("instances")];
        py::object unknown = mapping_get(port_mapping, no_component, empty);
        // A netlist whose name is the empty text supplies the renaming for references to unknown
        // instances.
        if (truth(unknown)) renamer.fallback = unknown;
        for (py::handle instance : instances) {
            py::object found = mapping_get(instances, instance, empty);
            // Goes from the instance to its component and from there to that netlist's ports. A
            // component that is not a netlist here, such as a plain model, gives the empty
            // mapping.
            py::object mapping = mapping_get(port_mapping, mapping_get(found, component_key, no_component), empty);
            // Empty mappings are left out to keep the lookup small. With a fallback they must be
            // entered, or a known instance would wrongly be renamed by it.
            if (truth(mapping) || renamer.fallback) renamer.mappings[instance] = mapping;
        }
        py::dict new_connections, new_ports;
        for_each_item(entry[py::str("connections")], [&](const py::object& from, const py::object& to) {
            py::object key = renamer.translate(from);
            py::object value = renamer.translate(to);
            throw_if_error(PyDict_SetItem(new_connections.ptr(), key.ptr(), value.ptr()) < 0);
        });
        // The external names are kept and the references behind them are translated, so the
        // mappings built in the first pass stay valid for all entries.
        for_each_item(entry[py::str("ports")], [&](const py::object& external, const py::object& ref) {
            py::object value = renamer.translate(ref);
            throw_if_error(PyDict_SetItem(new_ports.ptr(), external.ptr(), value.ptr()) < 0);
        });
        // The entry is changed in place, which is why the function returns None and the caller
        // goes on with its own dict.
        entry[py::str("connections")] = new_connections;
        entry[py::str("ports")] = new_ports;
    });
    return py::none();
}

py::object patch_ports(py::handle, const Args& a) { return patch_ports_impl(a["netlist"]); }

py::object recursive_netlist_from_ir(py::handle module, const Args& a) {
    py::object subckt_cls = global(module, "Subckt");
    Sibling make_netlist = sibling<netlist_from_subckt_fn>(module, "_netlist_from_subckt");
    const py::object &ir = a["ir"], &keymap = a["settings_keymap"], &comments = a["comments"];
    py::dict nets;
    for (py::handle record : py::reinterpret_borrow<py::dict>(ir).attr("values")()) {
        // Instance records and sub-circuits without any instance get no netlist.
        if (!is_instance(record, subckt_cls) || !truth(attr(record, "children_ids"))) continue;
        py::object netlist = make_netlist.own ? netlist_from_subckt_impl(module, ir, record, keymap, comments)
                                              : call(make_netlist.fn, ir, record, keymap, comments);
        // Keyed by component name, since instances refer to a sub-circuit by that name. The mapped
        // name from the component map is the one that counts.
        throw_if_error(PyObject_SetItem(nets.ptr(), attr(record, "component").ptr(), netlist.ptr()) < 0);
    }
    py::object result = call_method(global(module, "sax"), "netlist", nets);
    // Brings a model object into plain dicts, which the port patching below can change in place.
    if (!PyDict_Check(result.ptr())) result = call_method(result, "model_dump");
    Sibling patch = sibling<patch_ports_fn>(module, "_patch_ports");
    if (patch.own) patch_ports_impl(declared(arg("netlist", Type::dict), result));
    else call(patch.fn, result);
    py::list keys = items_of(result);
    // The placements are taken over from the netlists made above, by name. Each name in the result
    // must therefore exist in `nets`.
    for (py::handle key : keys) result[key][py::str("placements")] = nets[key][py::str("placements")];
    py::dict reversed;
    // A nested block closes before the one around it and so comes earlier; the reversal puts the
    // last one first. The test before the decrement lets the unsigned counter stop at 0.
    for (std::size_t i = keys.size(); i-- > 0;) reversed[keys[i]] = result[keys[i]];
    return reversed;
}

// ---- entry -----------------------------------------------------------------------------------

py::object parse_zq_spice_into_ir(py::handle module, const Args& a) {
    const py::object& path_or_buf = a["path_or_buf"];
    // A text or a Path is opened here and so closed here. A buffer passed in belongs to the caller
    // and is left open.
    bool close_buf = PyUnicode_Check(path_or_buf.ptr()) || is_instance(path_or_buf, global(module, "Path"));
    py::object buf = close_buf ? py::module_::import("builtins").attr("open")(path_or_buf) : path_or_buf;
    auto close = [&] {
        if (close_buf) call_method(buf, "close");
    };
    // The closing step runs on failure too, and covers the parsing as well as the reading.
    return try_finally(
        [&] {
            py::object content = call_method(buf, "read");
            py::object lines = global(module, "_iter_relevant_lines")(content);
            py::dict kwargs = a.var_keyword();
            // Called through the module with the keywords passed on, so a replaced
            // `_parse_into_ir` receives the circuit parameters too.
            PyObject* parsed = PyObject_Call(global(module, "_parse_into_ir").ptr(),
                                             py::make_tuple(lines, a["component_map"]).ptr(), kwargs.ptr());
            throw_if_error(!parsed);
            auto [ir, comments] = unpack_pair(py::reinterpret_steal<py::object>(parsed));
            return py::object(py::make_tuple(ir, comments));
        },
        close);
}

py::object parse_zq_spice(py::handle module, const Args& a) {
    // None and an empty map both end as a new empty dict, so the steps below can rely on having
    // one.
    py::object keymap = truth(a["settings_keymap"]) ? a["settings_keymap"] : py::object(py::dict());
    py::object component_map = truth(a["component_map"]) ? a["component_map"] : py::object(py::dict());
    py::dict kwargs = a.var_keyword();
    PyObject* parsed = PyObject_Call(global(module, "_parse_zq_spice_into_ir").ptr(),
                                     py::make_tuple(a["path_or_buf"], component_map).ptr(), kwargs.ptr());
    throw_if_error(!parsed);
    auto [ir, comments] = unpack_pair(py::reinterpret_steal<py::object>(parsed));
    // The circuit keywords end their work in the first step: the records already hold evaluated
    // settings, so the assembly needs the key map and the comments alone.
    return global(module, "_recursive_netlist_from_ir")(ir, keymap, comments);
}

// ---- definitions -----------------------------------------------------------------------------

const Param words_list = arg("words", Type::list);

const Function split_comments_fn{{"_split_comments", {arg("line", Type::str)}}, nullptr, split_comments};
const Function split_words_fn{{"_split_words", {arg("line", Type::str)}}, nullptr, split_words};
// The two leading parameters are positional-only, which leaves their names free: a circuit
// parameter called "lines" goes into `kwargs` without a clash.
const Function parse_into_ir_fn{
    {"_parse_into_ir", {arg("lines").positional_only(), arg("component_map", Type::dict).positional_only(),
                        starstar("kwargs")}},
    nullptr, parse_into_ir};
const Function handle_sources_fn{{"_handle_sources", {arg("words")}}, nullptr, handle_sources};
// Positional-only for the same reason: a circuit may well have a parameter called "value".
const Function parse_value_fn{{"_parse_value", {arg("value").positional_only(), starstar("kwargs")}}, nullptr,
                              parse_value};
const Function eval_fn{{"_eval", {arg("key_or_value", Type::str).positional_only(), starstar("kwargs")}}, nullptr,
                       eval_text};
const Function chain_fn{{"_chain", {star("funcs")}}, nullptr, chain};
const Function strip_lines_fn{{"_strip_lines", {arg("lines")}}, nullptr, strip_lines};
const Function join_continuations_fn{{"_join_continuations", {arg("lines")}}, nullptr, join_continuations};
const Function standardize_spaces_fn{{"_standardize_spaces", {arg("lines")}}, nullptr, standardize_spaces};
const Function filter_empty_fn{{"_filter_empty", {arg("lines")}}, nullptr, filter_empty};
const Function get_parent_id_fn{{"_get_parent_id", {arg("parents", Type::list)}}, nullptr, get_parent_id};
const Function get_ir_ports_fn{{"_get_ir_ports", {words_list}}, nullptr, get_ir_ports};
const Function get_ir_settings_fn{{"_get_ir_settings", {words_list.positional_only(), starstar("kwargs")}}, nullptr,
                                  get_ir_settings};
// Declared like any other parameter, since record_init() reads the instance by name from its
// arguments.
const Param self_param = arg("self");
const Function subckt_init_fn{{"__init__",
                               {self_param, arg("id"), arg("component"), arg("ports"), arg("settings"),
                                arg("parent_id"), arg("children_ids")},
                               true},
                              nullptr, record_init<subckt_fields>};
const Function conn_init_fn{{"__init__",
                             {self_param, arg("id"), arg("name"), arg("component"), arg("ports"), arg("settings"),
                              arg("parent_id")},
                             true},
                            nullptr, record_init<conn_fields>};
const Function parse_zq_spice_fn{{"parse_zq_spice",
                                  {arg("path_or_buf"), arg("settings_keymap", Type::dict).optional(defaults::none),
                                   arg("component_map", Type::dict).optional(defaults::none), starstar("kwargs")}},
                                 "Parse ZQ spice.", parse_zq_spice};
const Function recursive_netlist_from_ir_fn{
    {"_recursive_netlist_from_ir",
     {arg("ir", Type::dict), arg("settings_keymap", Type::dict), arg("comments", Type::dict)}},
    nullptr, recursive_netlist_from_ir};
const Function netlist_from_subckt_fn{
    {"_netlist_from_subckt",
     {arg("ir", Type::dict), arg("subckt"), arg("settings_keymap", Type::dict),
      arg("comments", Type::dict).optional(defaults::none)}},
    nullptr, netlist_from_subckt};
const Function parse_zq_spice_into_ir_fn{
    {"_parse_zq_spice_into_ir",
     {arg("path_or_buf").positional_only(), arg("component_map", Type::dict).positional_only(), starstar("kwargs")}},
    nullptr, parse_zq_spice_into_ir};
const Function get_ports_from_model_fn{{"_get_ports_from_model", {arg("component", Type::str)}}, nullptr,
                                       get_ports_from_model};
const Function get_ports_from_component_fn{{"_get_ports_from_component", {arg("component", Type::str)}}, nullptr,
                                           get_ports_from_component};
const Function get_ports_fn{{"_get_ports", {arg("component", Type::str)}}, nullptr, get_ports};
const Function sort_ports_fn{{"_sort_ports", {arg("ports")}}, nullptr, sort_ports};
const Function get_port_fn{{"_get_port", {arg("ports", Type::tuple), arg("i", Type::int_)}}, nullptr, get_port};
const Function map_settings_keys_fn{
    {"_map_settings_keys", {arg("settings", Type::dict), arg("settings_keymap", Type::dict)}}, nullptr,
    map_settings_keys};
const Function convert_um_fn{{"_convert_um", {arg("settings", Type::dict)}}, nullptr, convert_um};
const Function is_probably_um_fn{{"_is_probably_um",
                                  {arg("val", Type::float_), arg("low", Type::float_).optional(defaults::real(um_low)),
                                   arg("high", Type::float_).optional(defaults::real(um_high))}},
                                 nullptr, is_probably_um};
const Function patch_settings_fn{
    {"_patch_settings", {arg("settings", Type::dict), arg("settings_keymap", Type::dict)}}, nullptr, patch_settings};
const Function parse_location_comment_fn{{"_parse_location_comment", {arg("comment", Type::str)}}, nullptr,
                                         parse_location_comment};
const Function patch_ports_fn{{"_patch_ports", {arg("netlist", Type::dict)}}, nullptr, patch_ports};
const Function iter_relevant_lines_fn{{"_iter_relevant_lines", {arg("content", Type::str)}}, nullptr,
                                      iter_relevant_lines};

// A plain data class, as `@dataclass` makes it of a class statement with these annotations
// (the decorator keeps the `__init__` defined here).
void add_record(py::module_ m, const char* name, const char* doc, py::object init,
                std::initializer_list<std::pair<const char*, const char*>> fields) {
    py::object builtin_eval = py::module_::import("builtins").attr("eval");
    py::dict annotations;
    // The type texts are evaluated, so the annotations hold real types such as tuple[str, ...] and
    // not strings.
    for (const auto& [field, type] : fields) annotations[field] = builtin_eval(type);
    py::object cls = build_class(m, name, doc, {{"__annotations__", annotations}, {"__init__", init}});
    // Reads the decorator from the module, so exec_spicereader() must bind `dataclass` before it
    // adds a record.
    m.attr(name) = global(m, "dataclass")(cls);
}

void exec_spicereader(py::module_ m) {
    m.attr("re") = py::module_::import("re");
    m.attr("warnings") = py::module_::import("warnings");
    bind_from(m, "ast", {"literal_eval"});
    bind_from(m, "contextlib", {"suppress"});
    bind_from(m, "dataclasses", {"dataclass"});
    bind_from(m, "functools", {"lru_cache"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});

    py::object lazy_import = m.attr("lazy_import");
    m.attr("sax") = lazy_import("sax");
    m.attr("vtl_pdk") = lazy_import("vantrel.core.pdk");
    m.attr("natsorted") = lazy_import("natsort", "natsorted");
    m.attr("__all__") = py::list(py::make_tuple("parse_zq_spice"));
    add_exception(m, "ParseError", PyExc_RuntimeError, "Error while parsing spice.");
    add_exception(m, "ParseWarning", PyExc_Warning, "Warning while parsing spice.");
    add_record(m, "Subckt", "Subcircuit.", method<subckt_init_fn>(m),
               {{"id", "int"},
                {"component", "str"},
                {"ports", "tuple[str, ...]"},
                {"settings", "dict[str, float | str]"},
                {"parent_id", "int"},
                {"children_ids", "tuple[int, ...]"}});
    add_record(m, "Conn", "Connection.", method<conn_init_fn>(m),
               {{"id", "int"},
                {"name", "str"},
                {"component", "str"},
                {"ports", "tuple[str, ...]"},
                {"settings", "dict[str, float | str]"},
                {"parent_id", "int"}});

    add_function<parse_zq_spice_fn>(m);
    add_function<recursive_netlist_from_ir_fn>(m);
    add_function<netlist_from_subckt_fn>(m);
    add_function<parse_zq_spice_into_ir_fn>(m);
    add_function<split_comments_fn>(m);
    add_function<split_words_fn>(m);
    add_function<parse_into_ir_fn>(m);
    add_function<handle_sources_fn>(m);
    add_function<parse_value_fn>(m);
    add_function<eval_fn>(m);
    add_function<chain_fn>(m);
    add_function<strip_lines_fn>(m);
    add_function<join_continuations_fn>(m);
    add_function<standardize_spaces_fn>(m);
    add_function<filter_empty_fn>(m);
    add_function<get_parent_id_fn>(m);
    add_function<get_ir_ports_fn>(m);
    add_function<get_ir_settings_fn>(m);
    add_function<get_ports_from_model_fn>(m);
    add_function<get_ports_from_component_fn>(m);
    // Results are kept for up to 128 component names, empty ones included. A cached name is not
    // looked up again, so a later change of the active PDK does not show for it. `lru_cache` must
    // have been bound above.
    m.attr("_get_ports") = global(m, "lru_cache")(128)(make_function<get_ports_fn>(m));
    add_function<sort_ports_fn>(m);
    add_function<get_port_fn>(m);
    add_function<map_settings_keys_fn>(m);
    add_function<convert_um_fn>(m);
    add_function<is_probably_um_fn>(m);
    add_function<patch_settings_fn>(m);
    add_function<iter_relevant_lines_fn>(m);
    add_function<parse_location_comment_fn>(m);
    add_function<patch_ports_fn>(m);
}

}  // namespace

VANTREL_MODULE(spicereader,
               "Parse ZQ Spice.\n\n"
               "This spice parser is experimental and incomplete. If a file fails to parse, please send it to "
               "the support address given in the product documentation.",
               exec_spicereader)
