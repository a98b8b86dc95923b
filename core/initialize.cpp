// vantrel.core.initialize: imported once by the host; sets the layout library's policies and
// routes the kernel library's show function to the cell view.
#include "support/support.hpp"

namespace {

void exec_initialize(py::module_ m) {
    py::object conf = py::module_::import("orbisk.config").attr("CONF");
    m.attr("CONF") = conf;
    py::object lazy_setattr = py::module_::import("vantrel.core.lazy").attr("lazy_setattr");
    m.attr("lazy_setattr") = lazy_setattr;
    py::object cellview = py::module_::import("vantrel.core.cellview").attr("cellview");
    m.attr("cellview") = cellview;
    m.attr("__all__") = py::list();
    conf.attr("on_collision") = "warning";
    conf.attr("on_placer_error") = "warning";
    lazy_setattr("pallumet.config.show_function", cellview);
}

}  // namespace

VANTREL_MODULE(initialize, "Delayed initialization tasks.", exec_initialize)
