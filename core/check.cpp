// vantrel.core.check: design-rule checks of GDS files on the DRC job server (upload, start,
// poll, download) and a local check of a layout's port connectivity.
#include "support/deadline.hpp"
#include "support/late.hpp"
#include "support/reports.hpp"
#include "support/support.hpp"

#include <string>

namespace {

using namespace vantrel;

// ---- requests ---------------------------------------------------------------------------------

constexpr const char* local_host = "http://localhost";

// A query value percent-encoded as RFC 3986 asks; unreserved characters stay as they are.
std::string quote(py::handle value) {
    // The explicit length lets a NUL inside the string be encoded as %00 instead of ending the
    // value early. The value must be a str; the loop then works on its UTF-8 bytes, not on its
    // characters.
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    // A str with a lone surrogate has no UTF-8 form: the pointer is then null and a Python
    // exception is already set.
    throw_if_error(!utf8);
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (Py_ssize_t k = 0; k < n; ++k) {
        // The unsigned cast keeps bytes of 0x80 and above positive; as a negative char, c >> 4
        // would index in front of the digits table.
        unsigned char c = static_cast<unsigned char>(utf8[k]);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low half: a space (0x20) becomes %20, and an e with acute
            // accent (bytes C3 A9) becomes %C3%A9.
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

py::str text(const std::string& s) { return py::str(s); }

// The host stays text: it may hold anything a str holds, and the HTTP client decides.
py::str server_url(py::handle host, const std::string& rest) { return py::str(host) + text(rest); }

// HTTPStatus members are integers as well, so the plain status code of the response compares equal
// to them. `code` is the member's name, such as "OK".
bool has_status(py::handle module, py::handle response, const char* code) {
    return equals(response.attr("status_code"), global(module, "HTTPStatus").attr(code));
}

[[noreturn]] void fail(py::handle message) { raise_text(PyExc_RuntimeError, message); }

// 200 passes; 401 and every other status fail with their messages.
void expect_ok(py::handle module, py::handle response, py::handle message) {
    // Only 200 counts as success, so other 2xx codes end in `message` too. Callers build `message`
    // before the call, even when the reply turns out fine.
    if (has_status(module, response, "OK")) return;
    if (has_status(module, response, "UNAUTHORIZED")) fail(py::str("Invalid API key."));
    fail(message);
}

// httpx refuses such a header value with an error that prints it: the key is refused first,
// without naming it.
void refuse_unsendable_key(py::handle api_key) {
    // The PyUnicode macros below do not check the type, so the argument must already be a str.
    PyObject* key = api_key.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    // An empty key passes, and testing for it first keeps the reads at 0 and n - 1 inside the
    // string. Spaces are refused at either end only: "ab cd" passes, "ab " does not.
    bool sendable = n == 0 || (PyUnicode_READ_CHAR(key, 0) != ' ' && PyUnicode_READ_CHAR(key, n - 1) != ' ');
    for (Py_ssize_t k = 0; sendable && k < n; ++k) {
        Py_UCS4 c = PyUnicode_READ_CHAR(key, k);
        // Printable ASCII alone passes, so line breaks, tabs, DEL and non-ASCII characters are
        // refused. The loop stops at the first bad character.
        sendable = c >= ' ' && c <= '~';
    }
    if (!sendable)
        raise_text(PyExc_ValueError, py::str("The API key holds characters that are not allowed in an HTTP header."));
}

py::dict key_header(py::handle api_key) {
    py::dict headers;
    headers["X-API-Key"] = api_key;
    return headers;
}

// Looked up at each call, whereas the defaults of check_drc and start are worked out once, when
// the module loads.
py::object drc_timeout(py::handle module) { return global(module, "SETTINGS")["drc"]["timeout"]; }

py::str repr_text(py::handle value) { return py::repr(value); }

// ---- bounded exchanges --------------------------------------------------------------------------

// Scheme, host and port of `url`: all that error texts name of a server (never the query, which
// may carry a signature, nor a header).
py::str origin(py::handle module, py::handle url) {
    // httpx gives `netloc` as bytes, without user name or password and with international host
    // names already in their ASCII form, so an ASCII decode is enough.
    py::object parsed = global(module, "httpx").attr("URL")(url);
    return py::str(parsed.attr("scheme")) + py::str("://") + py::str(parsed.attr("netloc").attr("decode")("ascii"));
}

// The decoded body, refused once it grows past `limit` bytes: chunks are counted as they are
// decoded, so a compressed reply that inflates without end is refused as early.
py::object read_body(py::handle module, py::handle response, py::handle url, py::handle limit) {
    // A limit too large for Py_ssize_t raises OverflowError instead of being clipped. The value -1
    // alone does not prove a failure, hence the second look at the error state.
    Py_ssize_t most = PyNumber_AsSsize_t(limit.ptr(), PyExc_OverflowError);
    throw_if_error(most == -1 && PyErr_Occurred());
    py::object body = steal(PyByteArray_FromStringAndSize(nullptr, 0));
    each(response.attr("iter_bytes")(), [&](py::object chunk) {
        // The sum is tested before the chunk is added, so the body never grows past the limit.
        // With a limit of 16 and 10 bytes held, a chunk of 6 is accepted and one of 7 raises.
        if (PyByteArray_GET_SIZE(body.ptr()) + static_cast<Py_ssize_t>(py::len(chunk)) > most)
            raise_text(PyExc_RuntimeError, py::str("The reply from ") + origin(module, url) +
                                               py::str(" is larger than ") + py::str(limit) +
                                               py::str(" bytes and was refused."));
        // For a bytearray the call returns a new reference to the same object; taking it over and
        // dropping it keeps the reference count right.
        steal(PySequence_InPlaceConcat(body.ptr(), chunk.ptr()));
    });
    return body;
}

// The time-out class for an exchange that ended in `error`, or none: httpx's own time-outs, and
// whatever a socket shut at the deadline made of the read or write it was blocked in.
py::object timeout_class(py::handle module, const py::error_already_set& error, bool expired) {
    py::object httpx = global(module, "httpx");
    py::handle value = error.value();
    // This test comes first because TimeoutException is itself a TransportError. The exact class
    // is kept, so a ConnectTimeout stays a ConnectTimeout even when the watchdog has expired too.
    if (is_instance(value, httpx.attr("TimeoutException")))
        return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    // The empty object tells exchange to rethrow the error as it is. A broken connection before
    // the deadline therefore keeps its own class, and so does an error that does not come from the
    // transport.
    if (!expired || !is_instance(value, httpx.attr("TransportError"))) return py::object();
    // Every transport error other than WriteError is reported as a read time-out, including one
    // from a connection still being set up.
    return httpx.attr(is_instance(value, httpx.attr("WriteError")) ? "WriteTimeout" : "ReadTimeout");
}

// `request` may be empty: an error raised before the request was made carries none.
[[noreturn]] void raise_timeout(py::handle module, py::handle kind, py::handle request, py::handle url,
                                py::handle timeout) {
    py::str message = py::str("The request to ") + origin(module, url) + py::str(" did not complete within ") +
                      py::str(timeout) + py::str(" seconds.");
    // httpx exceptions take `request` as a keyword. It is left out when there is none, since a
    // null handle cannot be passed as an argument.
    py::object raised = request ? kind(message, py::arg("request") = request) : kind(message);
    // The call takes over the reference, which is why the object is released; error_already_set
    // then picks up the pending exception and carries it through the C++ frames.
    PyErr_SetRaisedException(raised.release().ptr());
    throw py::error_already_set();
}

py::object request_of(const py::error_already_set& error) {
    py::object request;
    // The `request` property of an httpx error raises when no request was attached. That second
    // error is dropped and the result stays empty.
    try_except([&] { request = error.value().attr("request"); }, [](py::handle) {});
    return request;
}

// Test the status before using the body: for a status other than 200, or without a limit, `body`
// is a null object, and reply_text would hand that null to the C API.
struct Reply {
    py::object response;  // closed, but its status and headers stay readable
    py::object body;      // the decoded bytes of a 200 reply when a limit was given, else empty
};

// One request that ends within `timeout` seconds in all, however slowly the server answers.
// Each opens its own connection, as a module-level call of the client does. Only the body of
// a 200 reply is read, and only when `limit` (a module constant's name) is given.
Reply exchange(py::handle module, const char* method, py::handle url, py::dict options, py::handle timeout,
               const char* limit = nullptr) {
    // The pointer may be empty. The exchange then runs without a tracer, and the client's own
    // time-out is the only bound.
    std::shared_ptr<SocketWatchdog> watchdog = watch_for(timeout);
    if (watchdog) {
        py::dict extensions;
        extensions["trace"] = socket_tracer(watchdog);
        // `options` is a handle to the caller's dict, not a copy, so the entry shows up there as
        // well. Callers build a fresh dict for each exchange.
        options["extensions"] = extensions;
    }
    Reply reply;
    try {
        // httpx applies this time-out to each connect, read or write on its own. A server that
        // sends a few bytes every second would never reach it, so the bound on the whole exchange
        // comes from the watchdog.
        py::object client = global(module, "httpx").attr("Client")(py::arg("timeout") = timeout);
        with_context(client, [&](py::handle open) {
            // `stream` returns once the headers are in and leaves the body unread, which lets
            // read_body stop in the middle of a reply that is too large. The raw call is needed
            // because the keywords arrive as a ready-made dict.
            py::object stream =
                steal(PyObject_Call(open.attr("stream").ptr(), py::make_tuple(method, url).ptr(), options.ptr()));
            with_context(stream, [&](py::handle response) {
                // Stored before the body is read and kept past the end of both contexts, since
                // callers check the status after the connection has closed.
                reply.response = py::reinterpret_borrow<py::object>(response);
                if (limit && has_status(module, response, "OK"))
                    reply.body = read_body(module, response, url, global(module, limit));
            });
        });
    } catch (py::error_already_set& error) {
        // Whether the deadline struck decides how a transport error is read: the same ReadError is
        // a time-out after it and a plain connection failure before it.
        bool expired = watchdog && watchdog->expired();
        if (watchdog) watchdog->stop();
        py::object kind = timeout_class(module, error, expired);
        if (kind) raise_timeout(module, kind, request_of(error), url, timeout);
        // Errors that are no time-out leave with their class and text intact, such as the
        // RuntimeError of read_body for a reply that is too large.
        throw;
    }
    if (watchdog) {
        watchdog->stop();
        // A body that runs until the connection closes ends cleanly at the shut socket, cut short.
        if (watchdog->expired())
            raise_timeout(module, global(module, "httpx").attr("ReadTimeout"), reply.response.attr("request"), url,
                          timeout);
    }
    return reply;
}

Reply get_reply(py::handle module, py::handle url, py::dict headers, py::handle timeout, const char* limit,
                py::object params = py::object()) {
    py::dict options;
    // The entry is made only when there are parameters, as a null object cannot be stored in a
    // dict. Callers without them put the query into the URL themselves.
    if (params) options["params"] = params;
    options["headers"] = headers;
    return exchange(module, "GET", url, options, timeout, limit);
}

// The body as text in the charset its reply declares (UTF-8 when none). A charset that fails
// (no text encoding, as hex or rot13, or a decoder that refuses the bytes, as UTF-16 without a
// byte-order mark) gives way to UTF-8 with replacement characters: every answer is text.
py::object reply_text(const Reply& reply) {
    // The body must have been read, so call this only after the status was found to be 200. httpx
    // gives None here when the reply names no charset.
    py::object charset = reply.response.attr("charset_encoding");
    py::object text;
    if (!charset.is_none()) {
        // An unknown charset name raises in the lookup and a bad codec in the decode. Both are
        // swallowed and leave `text` empty, which leads to the UTF-8 path below.
        try_except(
            [&] {
                // Passing true marks the input as final: a multi-byte character cut off at the end
                // becomes a replacement character instead of being held back and lost.
                py::object decoder = py::module_::import("codecs").attr("getincrementaldecoder")(charset)("replace");
                text = decoder.attr("decode")(reply.body, py::bool_(true));
            },
            [](py::handle) {});
        // Some codecs turn bytes into bytes; such a result is no str and is passed over.
        if (text && PyUnicode_Check(text.ptr())) return text;
    }
    return steal(PyUnicode_DecodeUTF8(PyByteArray_AS_STRING(reply.body.ptr()), PyByteArray_GET_SIZE(reply.body.ptr()),
                                      "replace"));
}

// ---- job-server calls ---------------------------------------------------------------------------

py::object get_download_url(py::handle module, const Args& a) {
    refuse_unsendable_key(a["api_key"]);
    // Quoting keeps the key a single query value: "a/b&c" is sent as a%2Fb%26c and cannot start a
    // second parameter.
    std::string rest = "/download-url?key=" + quote(a["key"]);
    Reply reply = get_reply(module, server_url(a["host"], rest), key_header(a["api_key"]), py::int_(10),
                            "_MAX_REPLY_BYTES");
    expect_ok(module, reply.response, py::str("Could not generate temporary download url."));
    return reply_text(reply);
}

py::object get_presigned_data(py::handle module, const Args& a) {
    refuse_unsendable_key(a["api_key"]);
    std::string rest = "/upload-url?ext=" + quote(a["ext"]);
    Reply reply = get_reply(module, server_url(a["host"], rest), key_header(a["api_key"]), py::int_(10),
                            "_MAX_REPLY_BYTES");
    expect_ok(module, reply.response, py::str("Could not generate temporary upload url."));
    // json.loads takes the bytearray directly and works out the UTF encoding itself. The document
    // has to be an object, because upload_input looks up its entries by name.
    return expect(Type::dict, py::module_::import("json").attr("loads")(reply.body));
}

py::object upload_input(py::handle module, const Args& a) {
    refuse_unsendable_key(a["api_key"]);
    const py::object& path = a["path"];
    py::dict call_kw;
    call_kw["ext"] = a["ext"];
    call_kw["host"] = a["host"];
    call_kw["api_key"] = a["api_key"];
    // Called through the module attribute and not as a C++ function, so argument checks and
    // defaults apply and a replacement set on the module is used. It runs before the file is
    // opened, so a refusal here leaves no file to close.
    py::object presigned =
        steal(PyObject_Call(global(module, "_get_presigned_data").ptr(), py::tuple().ptr(), call_kw.ptr()));

    py::object file = py::module_::import("builtins").attr("open")(path, "rb");
    Reply reply;
    try {
        py::object url = presigned["url"];
        py::object fields = presigned["fields"];
        // The upload carries only the headers named in the presigned data. The API key is not
        // added, as the address may belong to another server.
        py::object headers = presigned.attr("get")("headers", py::dict());
        py::dict files;
        // httpx reads the pair as file name and open file, so the path as given becomes the file
        // name in the form. The file has to stay open until exchange returns.
        files["file"] = py::make_tuple(path, file);
        py::dict options;
        options["data"] = fields;
        options["files"] = files;
        options["headers"] = headers;
        // Without a limit the reply's body is not read; only its status counts. The 60 seconds
        // cover the whole transfer, so they also bound how long a large file may take.
        reply = exchange(module, "POST", url, options, py::int_(60));
    } catch (...) {
        // Closing must not hide the error that is on its way out.
        rethrow_after([&] { file.attr("close")(); }, true);
    }
    file.attr("close")();
    expect_ok(module, reply.response, py::str("failed to upload ") + repr_text(path) + py::str("."));
    py::str object_key = presigned["fields"]["key"];
    py::list parts = object_key.attr("split")("/");
    // The last part of the object key names the upload in later calls: "in/ab12.gds" gives
    // "ab12.gds". A key without a slash is returned whole, as split then gives a single part.
    return parts[parts.size() - 1];
}

py::object run(py::handle module, const Args& a) {
    refuse_unsendable_key(a["api_key"]);
    std::string rest = "/run?key=" + quote(a["key"]) + "&pdk=" + quote(a["pdk"]);
    // An empty process is left out of the query altogether instead of being sent as an empty
    // value.
    if (py::len(a["process"]) > 0) rest += "&process=" + quote(a["process"]);
    // Nothing is polled here: the text of this one reply is the key of the result. The request
    // therefore runs under the configured DRC time-out and not under the ten seconds of the short
    // calls.
    Reply reply = get_reply(module, server_url(a["host"], rest), key_header(a["api_key"]), drc_timeout(module),
                            "_MAX_REPLY_BYTES");
    expect_ok(module, reply.response, py::str("Could not start DRC run for ") + repr_text(a["key"]) + py::str("."));
    py::dict kw;
    kw["key"] = reply_text(reply);
    kw["host"] = a["host"];
    kw["api_key"] = a["api_key"];
    // The download gets a time allowance of its own, so the whole call may last longer than the
    // configured time-out.
    return steal(PyObject_Call(global(module, "get").ptr(), py::tuple().ptr(), kw.ptr()));
}

py::object start(py::handle module, const Args& a) {
    refuse_unsendable_key(a["api_key"]);
    // The time-out is an integer and quote reads only str, hence the conversion. Key "k", PDK
    // "generic" and time-out 60 give /start?key=k&pdk=generic&timeout=60.
    std::string rest = "/start?key=" + quote(a["key"]) + "&pdk=" + quote(a["pdk"]) +
                      "&timeout=" + quote(py::str(a["timeout"]));
    if (py::len(a["process"]) > 0) rest += "&process=" + quote(a["process"]);
    Reply reply =
        get_reply(module, server_url(a["host"], rest), key_header(a["api_key"]), a["timeout"], "_MAX_REPLY_BYTES");
    expect_ok(module, reply.response, py::str("Could not start DRC run for ") + repr_text(a["key"]) + py::str("."));
    return reply_text(reply);
}

py::object fetch_job_status(py::handle module, const Args& a) {
    refuse_unsendable_key(a["api_key"]);
    const py::object& job_id = a["job_id"];
    py::dict base;
    // With an empty key no header is sent at all. Both attempts below start from this dict.
    if (py::len(a["api_key"]) > 0) base["X-API-Key"] = a["api_key"];
    py::str url = py::str(a["host"]) + py::str("/status");

    // A copy, so that the Accept header does not reach the plain-text request, which sends `base`
    // itself.
    py::dict json_headers = base.attr("copy")();
    json_headers["Accept"] = "application/json";
    py::dict json_params;
    json_params["job_id"] = job_id;
    json_params["format"] = "json";
    Reply reply = get_reply(module, url, json_headers, py::int_(10), "_MAX_REPLY_BYTES", json_params);
    // A refused key ends the call at once; the second request would carry the same key.
    if (has_status(module, reply.response, "UNAUTHORIZED")) fail(py::str("Invalid API key."));
    if (has_status(module, reply.response, "OK")) {
        // httpx matches header names without regard to case. A missing header gives None, which is
        // passed on to the parser as it is.
        py::object content_type = reply.response.attr("headers").attr("get")("content-type");
        if (!content_type.is_none() && !PyUnicode_Check(content_type.ptr())) content_type = py::str(content_type);
        return global(module, "parse_rulestate_response")(reply_text(reply), content_type);
    }

    py::dict plain_params;
    plain_params["job_id"] = job_id;
    // The second request has ten seconds of its own, so one status call can take about twenty.
    // Connection errors and time-outs of the first request do not lead here; they leave the
    // function as exceptions.
    reply = get_reply(module, url, base, py::int_(10), "_MAX_REPLY_BYTES", plain_params);
    expect_ok(module, reply.response,
              py::str("Could not get status for job with job_id ") + py::str(job_id) + py::str("."));
    return global(module, "parse_rulestate_response")(reply_text(reply));
}

py::object status(py::handle module, const Args& a) {
    refuse_unsendable_key(a["api_key"]);
    py::dict kw;
    kw["host"] = a["host"];
    kw["api_key"] = a["api_key"];
    py::object job = steal(PyObject_Call(global(module, "fetch_job_status").ptr(), py::make_tuple(a["job_id"]).ptr(),
                                         kw.ptr()));
    return job.attr("display");
}

// The key goes only to the job server itself: the address is the host or lies below it.
bool same_server(py::handle url, py::handle host) {
    // With an empty host the prefix below would be a bare "/", which would match any address that
    // starts with a slash.
    if (py::len(host) == 0) return false;
    if (equals(url, host)) return true;
    return truth(url.attr("startswith")(py::str(host) + py::str("/")));
}

py::object get(py::handle module, const Args& a) {
    refuse_unsendable_key(a["api_key"]);
    py::dict kw;
    kw["host"] = a["host"];
    kw["api_key"] = a["api_key"];
    py::object url =
        steal(PyObject_Call(global(module, "get_download_url").ptr(), py::make_tuple(a["key"]).ptr(), kw.ptr()));
    py::dict headers;
    // A download address on another server gets an empty header dict; the key was already used to
    // obtain that address.
    if (same_server(url, a["host"])) headers["X-API-Key"] = a["api_key"];
    // The time-out comes from the settings, so a time-out passed to check_drc does not change how
    // long the download may take.
    Reply reply = get_reply(module, url, headers, drc_timeout(module), "_MAX_RESULT_BYTES");
    expect_ok(module, reply.response,
              py::str("Could not get DRC result for object ") + py::str(a["key"]) + py::str("."));
    return reply_text(reply);
}

// Takes the place of print when output is off, so callers can log without testing `verbose` each
// time.
py::object no_log(py::handle, const Args&) { return py::none(); }

// ---- the check driver ---------------------------------------------------------------------------

py::object progress_printer(py::handle module, bool verbose) {
    if (!verbose) return global(module, "_no_log");
    py::object print = py::module_::import("builtins").attr("print");
    // sys.stderr is looked up when the printer is made, so a stream redirected before the call is
    // respected, and standard output stays free for the caller's data.
    return global(module, "partial")(print, py::arg("file") = global(module, "sys").attr("stderr"));
}

py::object call_with_server(py::handle module, const char* name, py::tuple args, py::dict kw, const Args& a) {
    // The entries are added to the caller's own dict, since py::dict shares the object. check_drc
    // passes a new dict each time.
    kw["host"] = a["host"];
    kw["api_key"] = a["api_key"];
    return steal(PyObject_Call(global(module, name).ptr(), args.ptr(), kw.ptr()));
}

py::object check_drc(py::handle module, const Args& a) {
    // Done before anything is logged or uploaded, although the functions called below repeat the
    // test.
    refuse_unsendable_key(a["api_key"]);
    py::object log = progress_printer(module, truth(a["verbose"]));
    py::str path = py::str(global(module, "Path")(a["path"]).attr("resolve")());
    Py_ssize_t length = PyUnicode_GET_LENGTH(path.ptr());
    // The last four characters, dot included: "/a/chip.gds" gives ".gds". A path of fewer than
    // four characters is taken whole, which keeps the start index from going negative.
    py::str ext = steal(PyUnicode_Substring(path.ptr(), length >= 4 ? length - 4 : 0, length));
    const py::object& pdk = a["pdk"];
    const py::object& process = a["process"];
    const py::object& timeout = a["timeout"];

    log(py::str("uploading ") + repr_text(path) + py::str("..."));
    py::dict upload_kw;
    upload_kw["ext"] = ext;
    // This key is needed twice: start names the input with it, and the final get fetches the
    // result under it. The job id serves only for polling.
    py::object key = call_with_server(module, "upload_input", py::make_tuple(path), upload_kw, a);
    log(key);

    log(py::str("running DRC... [pdk=") + repr_text(pdk) + py::str(" process=") + repr_text(process) +
        py::str("]..."));
    py::dict start_kw;
    start_kw["pdk"] = pdk;
    start_kw["process"] = process;
    start_kw["timeout"] = timeout;
    py::object job_id = call_with_server(module, "start", py::make_tuple(key), start_kw, a);
    log(job_id);
    log(py::str("Job will time out after approximately ") + py::str(timeout) + py::str(" seconds."));
    log(py::str("You can change this by setting 'timeout' in [tool.vantrel.drc] in your project's pyproject.toml."));

    py::int_ sleep_time(2);
    // Counts the pauses inside the loop, two seconds each; the first pause and the time spent in
    // requests are not included. That is why the limit announced above is approximate.
    long long total_time = 0;
    auto sleep = [&] { global(module, "time").attr("sleep")(sleep_time); };
    auto fetch = [&] { return call_with_server(module, "fetch_job_status", py::make_tuple(job_id), py::dict(), a); };
    // State and display get the same word, so the loop logs it like a status from the server and
    // the tests after the loop recognise it.
    auto made_up = [&](const char* state) {
        return global(module, "DrcJobStatus")(py::arg("state") = state, py::arg("display") = state);
    };

    sleep();
    py::object job = fetch();
    py::object last_logged_display = job.attr("display");
    log(last_logged_display);
    // The count starts at 1 whatever the first status was, so nine UNKNOWN replies in a row from
    // the start reach 10. After any other status it restarts from 0, and ten are needed.
    int unknown_counter = 1;
    while (!truth(global(module, "is_job_finished")(job))) {
        sleep();
        // An exception from a status request is not caught or retried here; it ends the whole
        // check.
        job = fetch();
        if (equals(job.attr("state"), py::str("UNKNOWN"))) {
            if (++unknown_counter >= 10) {
                log(py::str("ERROR: Too many UNKNOWN statuses in a row. Aborting.."));
                // The loop ends through its normal condition, which relies on is_job_finished
                // accepting FAILED, and TIMEOUT further down.
                job = made_up("FAILED");
            }
        } else {
            unknown_counter = 0;
        }
        total_time += 2;
        // Compared as Python integers, so a time-out beyond the range of a C integer still works.
        // With a time-out of 60, turn 30 gives 60, which is not over, and turn 31 gives 62, which
        // is.
        int over = PyObject_RichCompareBool(py::int_(total_time).ptr(), timeout.ptr(), Py_GT);
        throw_if_error(over < 0);
        // This comes after the fetch and replaces whatever state that turn brought, finished or
        // not.
        if (over) job = made_up("TIMEOUT");
        py::object display = job.attr("display");
        // Only a changed display is logged, so a long wait in one state does not repeat the same
        // line every two seconds.
        if (differs(display, last_logged_display)) {
            log(display);
            last_logged_display = display;
        }
    }

    py::object state = job.attr("state");
    if (equals(state, py::str("TIMEOUT"))) {
        raise_text(PyExc_TimeoutError,
                   py::str("DRC job timed out after ") + py::str(timeout) + py::str(" seconds."));
    }
    if (equals(state, py::str("FAILED"))) raise_text(PyExc_RuntimeError, py::str("DRC job failed."));
    // Every finished state other than TIMEOUT and FAILED leads to the download.
    return call_with_server(module, "get", py::make_tuple(key), py::dict(), a);
}

// ---- local connectivity check -------------------------------------------------------------------

// The report from its first line that begins with "<"; lines before it, blank ones included,
// are dropped, and a report without such a line gives "".
py::str report_text(py::str content) {
    py::list lines = content.attr("split")("\n");
    std::size_t first = 0;
    // Stripping serves the test only; a kept line retains its indentation. For "\nlog\n <a>\n</a>"
    // the first two lines are dropped and " <a>\n</a>" remains.
    while (first < lines.size() && !truth(py::str(lines[first]).attr("strip")().attr("startswith")("<")))
        ++first;
    py::list kept;
    for (std::size_t k = first; k < lines.size(); ++k) kept.append(lines[k]);
    return py::str("\n").attr("join")(kept);
}

py::object check_conn(py::handle module, const Args& a) {
    py::object log = progress_printer(module, truth(a["verbose"]));
    const py::object& path = a["path"];
    log(py::str("reading gds at ") + repr_text(path) + py::str("..."));
    py::object layout = global(module, "obx").attr("pmx").attr("KernelLayout")("conn");
    layout.attr("read")(path);
    py::object cell = layout.attr("top_kcell")();
    log(py::str("checking connectivity..."));
    // Only ports of these two types are named to the check.
    py::list port_types;
    port_types.append("optical");
    port_types.append("electrical");
    py::object lyrdb = cell.attr("connectivity_check")(py::arg("port_types") = port_types);

    py::object content;
    // The temporary file supplies a name: the report is saved to that name and read back through a
    // second handle. The __exit__ call deletes the file, so the content must be read before it.
    py::object file = global(module, "tempfile").attr("NamedTemporaryFile")();
    py::object entered = file.attr("__enter__")();
    try {
        lyrdb.attr("save")(entered.attr("name"));
        // Placed between saving and reading, so a report it rejects with an exception is never
        // read.
        check_report_file(entered.attr("name"));
        py::object reader = py::module_::import("builtins").attr("open")(entered.attr("name"));
        with_context(reader, [&](py::handle handle) { content = handle.attr("read")(); });
    } catch (...) {
        // The file is removed on this path too, and an error raised while doing so must not
        // replace the first one.
        rethrow_after([&] { file.attr("__exit__")(py::none(), py::none(), py::none()); }, true);
    }
    file.attr("__exit__")(py::none(), py::none(), py::none());

    py::str result = report_text(py::str(content));
    log(py::str("done!"));
    return result;
}

// ---- definitions --------------------------------------------------------------------------------

const Function check_drc_fn{
    {"check_drc",
     {arg("path"), arg("pdk", Type::str).optional(defaults::at_load),
      arg("process", Type::str).optional(defaults::at_load), arg("timeout", Type::int_).optional(defaults::at_load),
      arg("host", Type::str).optional(defaults::at_load), arg("api_key", Type::str).optional(defaults::at_load),
      arg("verbose", Type::bool_).keyword_only().optional(defaults::yes)}},
    "Run DRC check on the given GDS file.\n"
    "\n"
    "Args:\n"
    "    path: Path to the GDS file.\n"
    "    pdk: PDK to use.\n"
    "    process: Process to use (the rules may differ slightly by process).\n"
    "    timeout: Timeout in seconds.\n"
    "    host: API host.\n"
    "    api_key: API key.\n"
    "    verbose: Print status messages to stderr.",
    check_drc};
// `verbose` is keyword-only, so it cannot be filled by a stray second positional argument.
const Function check_conn_fn{{"check_conn", {arg("path"), arg("verbose", Type::bool_).keyword_only().optional(defaults::yes)}},
                             "Run connectivity check on the given GDS file.\n"
                             "\n"
                             "Args:\n"
                             "    path: Path to the GDS file.\n"
                             "    verbose: Print status messages to stderr.",
                             check_conn};
const Function get_download_url_fn{
    {"get_download_url",
     {arg("key", Type::str), arg("host", Type::str).optional(defaults::text(local_host)),
      arg("api_key", Type::str).keyword_only()}},
    "Get a temporary download URL for the given key.",
    get_download_url};
const Function upload_input_fn{
    {"upload_input",
     {arg("path", Type::str), arg("ext", Type::str).optional(defaults::text("gds")),
      arg("host", Type::str).optional(defaults::text("")), arg("api_key", Type::str).keyword_only()}},
    "Upload the given file to and return the key.",
    upload_input};
const Function run_fn{{"run",
                       {arg("key", Type::str), arg("pdk", Type::str).optional(defaults::text("generic")),
                        arg("process", Type::str).optional(defaults::text("")),
                        arg("host", Type::str).optional(defaults::text(local_host)),
                        arg("api_key", Type::str).keyword_only()}},
                      "Run DRC check on the given object key.",
                      run};
// Only `timeout` waits for the settings; exec_check supplies it through start_defaults when it
// registers the function.
const Function start_fn{{"start",
                         {arg("key", Type::str), arg("pdk", Type::str).optional(defaults::text("generic")),
                          arg("process", Type::str).optional(defaults::text("")),
                          arg("timeout", Type::int_).optional(defaults::at_load),
                          arg("host", Type::str).optional(defaults::text(local_host)),
                          arg("api_key", Type::str).keyword_only()}},
                        "Start a batch DRC check on the given object key.",
                        start};
// The API key may be left out here and in status; the empty default means that the request carries
// no key header.
const Function fetch_job_status_fn{
    {"fetch_job_status",
     {arg("job_id", Type::str), arg("host", Type::str).optional(defaults::text(local_host)),
      arg("api_key", Type::str).keyword_only().optional(defaults::text(""))}},
    "Fetch and parse job status (JSON when supported, else plain text).\n"
    "\n"
    "Tries the JSON endpoint first. Falls back to the legacy plain-text endpoint on any reply other\n"
    "than 200 and 401, so that older quorvex servers remain usable.",
    fetch_job_status};
const Function status_fn{
    {"status",
     {arg("job_id", Type::str), arg("host", Type::str).optional(defaults::text(local_host)),
      arg("api_key", Type::str).keyword_only().optional(defaults::text(""))}},
    "Get the display status line for the given job (backward compatible).",
    status};
const Function get_fn{{"get",
                       {arg("key", Type::str), arg("host", Type::str).optional(defaults::text("")),
                        arg("api_key", Type::str).keyword_only()}},
                      "Get the DRC check result XML for the given object key.",
                      get};
const Function get_presigned_data_fn{
    {"_get_presigned_data",
     {arg("ext", Type::str).optional(defaults::text("gds")),
      arg("host", Type::str).optional(defaults::text(local_host)), arg("api_key", Type::str).keyword_only()}},
    "Get a temporary upload URL for the given file extension.",
    get_presigned_data};
// Accepts any arguments, because it is called in place of print.
const Function no_log_fn{{"_no_log", {star("args"), starstar("kwargs")}}, nullptr, no_log};

// A settings value as a declared default: None passes, anything else must fit `type`.
py::object declared_default(const char* name, Type type, const py::object& value) {
    return declared(arg(name, type).or_none(), value);
}

// Order matters: the helpers are bound before they are used, SETTINGS exists before the defaults
// are read from it, and the defaults are ready before the functions are registered.
void exec_check(py::module_ m) {
    // The functions above find these modules as attributes of this module at call time, so each
    // name must be set here.
    for (const char* name : {"os", "sys", "tempfile", "time"}) m.attr(name) = py::module_::import(name);
    bind_from(m, "functools", {"partial"});
    bind_from(m, "http", {"HTTPStatus"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});
    py::object lazy_import = global(m, "lazy_import");
    m.attr("obx") = lazy_import("orbisk");
    m.attr("httpx") = lazy_import("httpx");
    m.attr("get_settings") = lazy_import("vantrel.settings", "get_settings");
    m.attr("SETTINGS") = global(m, "get_settings")();
    bind_from(m, "vantrel.core.rulestate",
              {"DrcJobStatus", "FINISHED_STATES", "is_job_finished", "parse_rulestate_response"});
    m.attr("FINISHED_STATUSES") = py::tuple(global(m, "FINISHED_STATES"));
    // Replies are read up to these decoded sizes, which no real one reaches.
    m.attr("_MAX_REPLY_BYTES") = py::int_(Py_ssize_t(16) << 20);
    // 1 << 30 is 1 GiB, for results; the limit above is 16 << 20, or 16 MiB, for the short
    // replies. exchange receives the names of these attributes and looks them up at each request.
    m.attr("_MAX_RESULT_BYTES") = py::int_(Py_ssize_t(1) << 30);
    m.attr("__all__") = py::list(py::make_tuple("check_drc", "check_conn", "DrcJobStatus", "FINISHED_STATUSES",
                                                "fetch_job_status", "parse_rulestate_response"));

    py::object settings = global(m, "SETTINGS");
    py::object pdk = settings["drc"]["pdk"];
    // Any false value counts as not set, so an empty string falls back to the general PDK name
    // just as None does.
    if (!truth(pdk)) pdk = settings["pdk"]["name"];
    py::dict drc_defaults;
    drc_defaults["pdk"] = declared_default("pdk", Type::str, pdk);
    drc_defaults["process"] = declared_default("process", Type::str, settings["drc"]["process"]);
    drc_defaults["timeout"] = declared_default("timeout", Type::int_, settings["drc"]["timeout"]);
    drc_defaults["host"] = declared_default("host", Type::str, settings["drc"]["host"]);
    drc_defaults["api_key"] = declared_default("api_key", Type::str, settings["api"]["key"]);
    py::dict start_defaults;
    start_defaults["timeout"] = declared_default("timeout", Type::int_, settings["drc"]["timeout"]);

    // The dict must hold an entry for each argument declared with defaults::at_load: five for
    // check_drc, and only `timeout` for start.
    add_late_function<check_drc_fn>(m, drc_defaults);
    add_function<check_conn_fn>(m);
    add_function<get_download_url_fn>(m);
    add_function<upload_input_fn>(m);
    add_function<run_fn>(m);
    add_late_function<start_fn>(m, start_defaults);
    add_function<fetch_job_status_fn>(m);
    add_function<status_fn>(m);
    add_function<get_fn>(m);
    // Registered despite the leading underscore because upload_input calls it by name through the
    // module; progress_printer finds _no_log the same way.
    add_function<get_presigned_data_fn>(m);
    add_function<no_log_fn>(m);
}

}  // namespace

VANTREL_MODULE(check, "Check DRC.", exec_check)
