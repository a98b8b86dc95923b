// vantrel.core.telemetry: error and warning entries buffered in the process and posted in
// batches of at most 50 to the log-intake service, from a daemon timer, from the caller whose
// entry fills the buffer, and at shutdown.
#include "support/deadline.hpp"
#include "support/lock.hpp"
#include "support/support.hpp"

#include <cstddef>
#include <memory>
#include <utility>

// Deployment settings, compiled in from CMake cache variables of the same names.
#if !defined(VANTREL_LOG_INTAKE_HOST) || !defined(VANTREL_LOG_CLIENT_TOKEN)
#error "VANTREL_LOG_INTAKE_HOST and VANTREL_LOG_CLIENT_TOKEN must be defined by the build"
#endif

namespace {

using namespace vantrel;

constexpr const char* production_api_url = "https://api.vantrel.example";

// The environment of each known host of the maker's API and web application.
constexpr std::pair<const char*, const char*> environments[] = {
    {"app.vantrel.example", "production"},     {"api.vantrel.example", "production"},
    {"dev.vantrel.example", "development"},    {"api.dev.vantrel.example", "development"},
    {"demo.vantrel.example", "staging"},       {"trial.vantrel.example", "trial"},
};

void set_global(py::handle module, const char* name, py::handle value) { set_attr(module, name, value); }

// `mapping[key] = value` under the interned key.
void put(py::dict& mapping, const char* key, py::handle value) {
    throw_if_error(PyDict_SetItem(mapping.ptr(), interned(key), value.ptr()) < 0);
}

bool at_least(py::handle value, py::handle bound) {
    int result = PyObject_RichCompareBool(value.ptr(), bound.ptr(), Py_GE);
    throw_if_error(result < 0);
    return result == 1;
}

// ---- lifecycle ------------------------------------------------------------------------------

// `from vantrel import __version__`, with the import statement's error when it is missing.
py::object product_version() {
    py::module_ package = py::module_::import("vantrel");
    if (py::object version = optional_attr(package, "__version__")) return version;
    py::object file = optional_attr(package, "__file__");
    py::str where = file && !file.is_none() ? py::str(file) : py::str("unknown location");
    py::str message = py::str("cannot import name '__version__' from 'vantrel' ({})").format(where);
    PyErr_SetImportError(message.ptr(), py::str("vantrel").ptr(), file ? file.ptr() : Py_None);
    throw py::error_already_set();
}

py::object init(py::handle module, const Args&) {
    py::object version = product_version();
    set_global(module, "_version", version);
    set_global(module, "_env", global(module, "_resolve_environment")());
    set_global(module, "_enabled", py::bool_(true));
    // One timer chain at a time: a second init() retires the armed timer first.
    if (!global(module, "_flush_timer").is_none()) global(module, "_stop_periodic_flush")();
    global(module, "_start_periodic_flush")();
    return py::none();
}

py::object shutdown(py::handle module, const Args&) {
    set_global(module, "_enabled", py::bool_(false));
    global(module, "_stop_periodic_flush")();
    global(module, "_flush")();
    return py::none();
}

// ---- entries --------------------------------------------------------------------------------

py::object normalize_error(py::handle module, const Args& a) {
    py::handle error = a["error"];
    py::dict normalized;
    if (is_instance(error, PyExc_Exception)) {
        put(normalized, "kind", attr(py::type::handle_of(error), "__name__"));
        put(normalized, "message", py::str(error));
        py::object lines = call_method(global(module, "traceback"), "format_exception", error);
        put(normalized, "stack", call_method(py::str(""), "join", lines));
    } else {
        put(normalized, "kind", interned("Error"));
        put(normalized, "message", PyUnicode_Check(error.ptr()) ? py::reinterpret_borrow<py::object>(error)
                                                                : py::object(py::str(error)));
        put(normalized, "stack", py::str(""));
    }
    return normalized;
}

py::object now_ms(py::handle, const Args&) {
    py::object seconds = call_method(py::module_::import("time"), "time");
    PyObject* millis = PyNumber_Multiply(seconds.ptr(), py::int_(1000).ptr());
    throw_if_error(!millis);
    PyObject* whole = PyNumber_Long(millis);
    Py_DECREF(millis);
    throw_if_error(!whole);
    return py::reinterpret_steal<py::object>(whole);
}

py::object resolve_environment(py::handle, const Args&) {
    py::object environment = py::str("unknown");
    try_except(
        [&] {
            py::object settings = py::module_::import("vantrel.settings").attr("get_settings")();
            py::object api = settings.attr("get")("api", py::dict());
            py::object url = expect(Type::str, api.attr("get")("host", production_api_url), true);
            py::object host = py::module_::import("urllib.parse").attr("urlparse")(url).attr("hostname");
            if (host.is_none()) host = py::str("");
            for (const auto& [known, name] : environments) {
                if (equals(host, py::str(known))) {
                    environment = py::str(name);
                    return;
                }
            }
        },
        [](py::handle) {});
    return environment;
}

// The keys every entry starts with, in the entry's order.
py::dict entry_head(py::handle module, py::handle message, const char* status) {
    py::dict entry;
    put(entry, "message", message);
    put(entry, "status", interned(status));
    put(entry, "service", global(module, "SERVICE"));
    put(entry, "ddsource", global(module, "SOURCE"));
    PyObject* tags = PyUnicode_FromFormat("env:%S,version:%S", global(module, "_env").ptr(),
                                          global(module, "_version").ptr());
    throw_if_error(!tags);
    put(entry, "ddtags", py::reinterpret_steal<py::object>(tags));
    PyObject* host = PyUnicode_FromFormat("vtl-server-%S", call_method(global(module, "socket"), "gethostname").ptr());
    throw_if_error(!host);
    put(entry, "hostname", py::reinterpret_steal<py::object>(host));
    put(entry, "date", global(module, "_now_ms")());
    return entry;
}

py::dict context_head(py::handle module) {
    py::dict context;
    put(context, "server_version", global(module, "_version"));
    put(context, "python_version", call_method(global(module, "platform"), "python_version"));
    return context;
}

// The caller's pairs after the platform details; a repeated key keeps its first place.
py::dict with_callers_pairs(py::dict context, py::handle given) {
    if (!given.is_none() && truth(given)) throw_if_error(PyDict_Update(context.ptr(), given.ptr()) < 0);
    return context;
}

py::object track_error(py::handle module, const Args& a) {
    if (!truth(global(module, "_enabled"))) return py::none();
    py::object normalized = global(module, "_normalize_error")(a["error"]);
    py::object message = normalized["message"];
    py::dict entry = entry_head(module, truth(message) ? message : py::str("Unknown error"), "error");
    put(entry, "error", normalized);
    py::dict context = context_head(module);
    put(context, "os_platform", attr(global(module, "sys"), "platform"));
    put(context, "os_release", call_method(global(module, "platform"), "release"));
    put(entry, "context", with_callers_pairs(context, a["context"]));
    global(module, "_enqueue")(entry);
    return py::none();
}

py::object track_warning(py::handle module, const Args& a) {
    if (!truth(global(module, "_enabled"))) return py::none();
    py::dict entry = entry_head(module, a["message"], "warn");
    put(entry, "context", with_callers_pairs(context_head(module), a["context"]));
    global(module, "_enqueue")(entry);
    return py::none();
}

py::object enqueue(py::handle module, const Args& a) {
    bool full;
    {
        HeldLock held(global(module, "_buffer_lock"));
        py::object buffer = global(module, "_buffer");
        call_method(buffer, "append", a["entry"]);
        full = at_least(py::int_(py::len(buffer)), global(module, "MAX_BUFFER_SIZE"));
    }
    // The lock is not reentrant: the flush takes it again.
    if (full) global(module, "_flush")();
    return py::none();
}

// ---- posting --------------------------------------------------------------------------------

// Whether the HTTP client can write `value` as its JSON body (its own encoder settings).
bool encodes_as_json(py::handle dumps, py::handle value) {
    bool ok = true;
    try_except(
        [&] {
            dumps(value, py::arg("ensure_ascii") = false, py::arg("separators") = py::make_tuple(",", ":"),
                  py::arg("allow_nan") = false)
                .attr("encode")("utf-8");
        },
        [&](py::handle) { ok = false; });
    return ok;
}

// One value JSON cannot write would fail the whole post: such entries alone are dropped.
py::list encodable(py::list batch) {
    py::object dumps = py::module_::import("json").attr("dumps");
    if (encodes_as_json(dumps, batch)) return batch;
    py::list kept;
    for (py::handle entry : batch)
        if (encodes_as_json(dumps, entry)) kept.append(entry);
    return kept;
}

// The post counts as sent once the answer's head has arrived: its body is never read, and the
// client's time-out bounds the post as a whole. The watch is a native thread, so it also runs
// where Python starts no thread, as in an atexit handler at process exit.
void post(py::handle module, py::handle url, py::handle batch) {
    py::object client_class = global(module, "httpx").attr("Client");
    with_context(client_class(py::arg("timeout") = 5.0), [&](py::handle client) {
        std::shared_ptr<SocketWatchdog> watchdog = watch_for(client.attr("timeout").attr("read"));
        py::dict options;
        options["json"] = batch;
        py::dict headers;
        headers["Content-Type"] = py::str("application/json");
        options["headers"] = headers;
        if (watchdog) {
            py::dict extensions;
            extensions["trace"] = socket_tracer(watchdog);
            options["extensions"] = extensions;
        }
        try {
            py::object answer = steal(
                PyObject_Call(client.attr("stream").ptr(), py::make_tuple("POST", url).ptr(), options.ptr()));
            with_context(answer, [](py::handle) {});
        } catch (...) {
            if (watchdog) watchdog->stop();
            throw;
        }
        if (watchdog) watchdog->stop();
    });
}

py::object flush(py::handle module, const Args&) {
    py::list batch;
    {
        HeldLock held(global(module, "_buffer_lock"));
        py::object buffer = global(module, "_buffer");
        if (!truth(buffer)) return py::none();
        Py_ssize_t count = PyNumber_AsSsize_t(global(module, "MAX_PAYLOAD_ITEMS").ptr(), PyExc_OverflowError);
        throw_if_error(count == -1 && PyErr_Occurred());
        PyObject* taken = PySequence_GetSlice(buffer.ptr(), 0, count);
        throw_if_error(!taken);
        batch = py::reinterpret_steal<py::list>(taken);
        throw_if_error(PySequence_DelSlice(buffer.ptr(), 0, count) < 0);
    }
    PyObject* url = PyUnicode_FromFormat("%S?dd-api-key=%S&ddsource=%S&service=%S",
                                         global(module, "INTAKE_URL").ptr(), global(module, "CLIENT_TOKEN").ptr(),
                                         global(module, "SOURCE").ptr(), global(module, "SERVICE").ptr());
    throw_if_error(!url);
    py::object target = py::reinterpret_steal<py::object>(url);
    // Whatever happens to the post, the batch is gone: the service's answer is never read.
    try_except(
        [&] {
            py::list kept = encodable(batch);
            if (!kept.empty()) post(module, target, kept);
        },
        [](py::handle) {});
    return py::none();
}

// A chain whose timer left the slot (a later init() armed its own while this tick flushed)
// ends here, so the chains of two init() calls never both live on.
py::object tick(py::handle module, const Args& a) {
    global(module, "_flush")();
    py::object fired = a["chain"][py::int_(0)];
    if (truth(global(module, "_enabled")) && global(module, "_flush_timer").is(fired))
        global(module, "_start_periodic_flush")();
    return py::none();
}

const Function tick_fn{{"_tick", {arg("chain")}}, nullptr, tick};

py::object start_periodic_flush(py::handle module, const Args&) {
    // A new tick per arming, named as a function defined inside this one would be; it holds
    // its own timer to tell whether its chain is still the armed one.
    py::list chain;
    py::object tick = py::module_::import("functools").attr("partial")(make_function<tick_fn>(module), chain);
    tick.attr("__name__") = py::str("_tick");
    tick.attr("__qualname__") = py::str("_start_periodic_flush.<locals>._tick");
    py::object timer = global(module, "threading").attr("Timer")(global(module, "FLUSH_INTERVAL_S"), tick);
    chain.append(timer);
    set_global(module, "_flush_timer", timer);
    timer.attr("daemon") = true;
    timer.attr("start")();
    return py::none();
}

py::object stop_periodic_flush(py::handle module, const Args&) {
    py::object timer = global(module, "_flush_timer");
    if (timer.is_none()) return py::none();
    timer.attr("cancel")();
    set_global(module, "_flush_timer", py::none());
    return py::none();
}

// ---- the token filter -----------------------------------------------------------------------

// What `str()` or `repr()` made, as an exact str, whose methods run none of the caller's code.
py::object exact(PyObject* made) {
    py::object text = steal(made);
    return steal(PyUnicode_FromObject(text.ptr()));
}

py::object exact_text(py::handle value) { return exact(PyObject_Str(value.ptr())); }

// `text` (an exact str) with the token masked, or null when it does not hold the token.
py::object masked_text(py::handle text, py::handle token) {
    Py_ssize_t at = PyUnicode_Find(text.ptr(), token.ptr(), 0, PY_SSIZE_T_MAX, 1);
    throw_if_error(at == -2);
    if (at < 0) return {};
    return steal(PyUnicode_Replace(text.ptr(), token.ptr(), py::str("***").ptr(), -1));
}

// A piece of a record that does not format, which the handlers' error report shows by its repr
// and a format would write by its text form: where either form holds the token, the piece
// becomes that form, masked. A form that cannot be made is passed over.
py::object masked_piece(py::handle value, py::handle token) {
    for (PyObject* (*form)(PyObject*) : {PyObject_Str, PyObject_Repr}) {
        py::object text;
        try_except([&] { text = exact(form(value.ptr())); }, [](py::handle) {});
        if (!text) continue;
        if (py::object masked = masked_text(text, token)) return masked;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// `isinstance(value, collections.abc.Mapping)`, as logging tests a lone argument.
bool is_mapping(py::handle value) {
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    int found = PyObject_IsInstance(value.ptr(), mapping.ptr());
    throw_if_error(found < 0);
    return found == 1;
}

py::object masked_args(py::handle args, py::handle token) {
    if (PyTuple_Check(args.ptr())) {
        py::tuple each(PyTuple_GET_SIZE(args.ptr()));
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(args.ptr()); ++k)
            each[static_cast<std::size_t>(k)] = masked_piece(PyTuple_GET_ITEM(args.ptr(), k), token);
        return each;
    }
    // logging keeps a lone mapping argument as the args themselves, for "%(name)s" formats; one
    // that cannot be tested or listed is left to the handlers' report as it is.
    py::object each;
    try_except(
        [&] {
            if (!PyDict_Check(args.ptr()) && !is_mapping(args)) return;
            py::dict values;
            for_each_item(args, [&](const py::object& key, const py::object& value) {
                values[key] = masked_piece(value, token);
            });
            each = values;
        },
        [](py::handle) {});
    return each ? each : masked_piece(args, token);
}

// Keeps the client token out of what the handlers print of the HTTP client's log records, which
// carry the request URL. A record that formats becomes its masked message; one that does not is
// masked piece by piece and reaches the handlers, which report the failure. A record the filter
// cannot mask at all is withheld rather than shown whole.
py::object mask_token(py::handle module, const Args& a) {
    py::handle record = a["record"];
    bool shown = true;
    try_except(
        [&] {
            py::object token = exact_text(global(module, "CLIENT_TOKEN"));
            if (PyUnicode_GET_LENGTH(token.ptr()) == 0) return;
            py::object message;
            try_except([&] { message = exact_text(call_method(record, "getMessage")); }, [](py::handle) {});
            if (message) {
                py::object masked = masked_text(message, token);
                record.attr("msg") = masked ? masked : message;
                record.attr("args") = py::tuple();
            } else {
                record.attr("msg") = masked_piece(record.attr("msg"), token);
                record.attr("args") = masked_args(record.attr("args"), token);
            }
        },
        [&](py::handle) { shown = false; });
    return py::bool_(shown);
}

// ---- definitions ----------------------------------------------------------------------------

const Param context_param = arg("context", Type::dict).optional(defaults::none);

const Function init_fn{{"init", {}}, nullptr, init};
const Function shutdown_fn{{"shutdown", {}}, nullptr, shutdown};
const Function track_error_fn{{"track_error", {arg("error"), context_param}}, nullptr, track_error};
const Function track_warning_fn{{"track_warning", {arg("message", Type::str), context_param}}, nullptr,
                                track_warning};
const Function resolve_environment_fn{{"_resolve_environment", {}}, nullptr, resolve_environment};
const Function normalize_error_fn{{"_normalize_error", {arg("error")}}, nullptr, normalize_error};
const Function now_ms_fn{{"_now_ms", {}}, nullptr, now_ms};
const Function enqueue_fn{{"_enqueue", {arg("entry", Type::dict)}}, nullptr, enqueue};
const Function flush_fn{{"_flush", {}}, nullptr, flush};
const Function start_periodic_flush_fn{{"_start_periodic_flush", {}}, nullptr, start_periodic_flush};
const Function stop_periodic_flush_fn{{"_stop_periodic_flush", {}}, nullptr, stop_periodic_flush};
const Function mask_token_fn{{"_mask_client_token", {arg("record")}}, nullptr, mask_token};

void exec_telemetry(py::module_ m) {
    for (const char* name : {"platform", "socket", "sys", "threading", "traceback"})
        m.attr(name) = py::module_::import(name);
    bind_from(m, "typing", {"Any"});
    m.attr("httpx") = py::module_::import("httpx");

    m.attr("FLUSH_INTERVAL_S") = 10;
    m.attr("MAX_BUFFER_SIZE") = 50;
    m.attr("MAX_PAYLOAD_ITEMS") = 50;
    m.attr("SERVICE") = "vantrel-server";
    m.attr("SOURCE") = "python";
    m.attr("INTAKE_URL") = VANTREL_LOG_INTAKE_HOST "/api/v2/logs";
    m.attr("CLIENT_TOKEN") = VANTREL_LOG_CLIENT_TOKEN;

    m.attr("_enabled") = false;
    m.attr("_env") = "unknown";
    m.attr("_version") = "";
    m.attr("_buffer") = py::list();
    add_lock(m, "_buffer_lock", global(m, "threading").attr("Lock"));
    m.attr("_flush_timer") = py::none();

    add_function<init_fn>(m);
    add_function<shutdown_fn>(m);
    add_function<track_error_fn>(m);
    add_function<track_warning_fn>(m);
    add_function<resolve_environment_fn>(m);
    add_function<normalize_error_fn>(m);
    add_function<now_ms_fn>(m);
    add_function<enqueue_fn>(m);
    add_function<flush_fn>(m);
    add_function<start_periodic_flush_fn>(m);
    add_function<stop_periodic_flush_fn>(m);

    py::module_::import("logging").attr("getLogger")("httpx").attr("addFilter")(make_function<mask_token_fn>(m));
}

}  // namespace

VANTREL_MODULE(telemetry, nullptr, exec_telemetry)
