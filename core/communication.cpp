// vantrel.core.communication: JSON messages to the IDE extension through the product's
// native WebSocket client, and the client's port.
#include "support/support.hpp"

namespace {

using namespace vantrel;

py::object send_message(py::handle module, const Args& a) {
    // The message must offer model_dump_json, as pydantic models do; the client is given the
    // resulting JSON text, not the object.
    py::object text = call_method(a["message"], "model_dump_json");
    // Whatever the client returns is dropped, so a caller learns of a failure only through an
    // exception.
    call_kw(global(module, "native_send_message"), {text}, {});
    return py::none();
}

py::object get_ws_port(py::handle module, const Args&) {
    return expect(Type::int_, global(module, "native_get_ws_port")(), true);
}

py::object set_ws_port(py::handle module, const Args& a) {
    // The declaration lets None through, and it reaches the native client unchanged.
    global(module, "native_set_ws_port")(a["port"]);
    return py::none();
}

py::object ping_server(py::handle module, const Args&) {
    return expect(Type::bool_, global(module, "native_ping_server")(), true);
}

const Function send_message_fn{{"send_message", {arg("message")}}, nullptr, send_message};
const Function get_ws_port_fn{{"get_ws_port", {}}, nullptr, get_ws_port};
const Function set_ws_port_fn{{"set_ws_port", {arg("port", Type::int_).or_none()}}, nullptr, set_ws_port};
const Function ping_server_fn{{"ping_server", {}}, nullptr, ping_server};

// An integer in VTL_WS_PORT becomes the native client's port; any text that is not one
// (or a port the client refuses with ValueError) is ignored.
void apply_env_port(py::module_ m) {
    py::object text = m.attr("_env_ws_port");
    // An unset variable and an empty one are treated alike: the client keeps the port it has.
    if (text.is_none() || py::len(text) == 0) return;
    // The conversion follows Python's int(), so " 8080 " gives 8080 while "80a" raises the
    // ValueError that is dropped here. Other exceptions pass through and stop the module from
    // loading.
    suppress(PyExc_ValueError, [&] { global(m, "native_set_ws_port")(py::int_(text)); });
}

void exec_communication(py::module_ m) {
    m.attr("contextlib") = py::module_::import("contextlib");
    py::module_ os = py::module_::import("os");
    m.attr("os") = os;
    py::object lazy_import = py::module_::import("vantrel.core.lazy").attr("lazy_import");
    m.attr("lazy_import") = lazy_import;
    m.attr("vtl_models") = lazy_import("vantrel.models");
    // The list follows the order of the names asked for, and the indices below depend on it;
    // change both together.
    py::list native = lazy_import("vantrel.vantrel", "get_ws_port", "ping_server", "send_message", "set_ws_port");
    m.attr("native_get_ws_port") = native[0];
    m.attr("native_ping_server") = native[1];
    m.attr("native_send_message") = native[2];
    m.attr("native_set_ws_port") = native[3];
    m.attr("__all__") = py::list(py::make_tuple("send_message", "get_ws_port", "set_ws_port", "ping_server"));
    m.attr("_env_ws_port") = os.attr("environ").attr("get")("VTL_WS_PORT");
    // Must come after _env_ws_port and native_set_ws_port are set, as it reads both from the
    // module.
    apply_env_port(m);
    add_function<send_message_fn>(m);
    add_function<get_ws_port_fn>(m);
    add_function<set_ws_port_fn>(m);
    add_function<ping_server_fn>(m);
}

}  // namespace

VANTREL_MODULE(communication, nullptr, exec_communication)
