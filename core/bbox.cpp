// vantrel.core.bbox: a layout file reduced to an abstract: one cell holding the input's bounding
// box on a chosen layer and the text labels of chosen layers.
#include "support/files.hpp"
#include "support/late.hpp"
#include "support/support.hpp"

namespace {

using namespace vantrel;

bool ends_with(py::handle text, const char* suffix) {
    return py::str(text).attr("endswith")(suffix).cast<bool>();
}

py::object validate_args(py::handle module, const Args& a) {
    py::str path = a["path"];
    const char* ext = "gds";
    if (ends_with(path, ".gds")) {
        ext = "gds";
    } else if (ends_with(path, ".oas")) {
        ext = "oas";
    } else {
        path = path + py::str(".gds");
    }
    py::object path_type = global(module, "Path");
    py::object resolved = path_type(path).attr("resolve")();
    if (!truth(resolved.attr("exists")())) {
        raise_text(PyExc_FileNotFoundError,
                   py::str("Gds with path ") + py::repr(path) + py::str(" does not exist."));
    }
    py::str input = py::str(resolved);

    py::str outpath = a["outpath"];
    if (py::len(outpath) == 0) outpath = py::str(input[py::slice(0, py::len(input) - 4, 1)]) + py::str("-bbox.") + py::str(ext);
    if (!ends_with(outpath, ".gds") && !ends_with(outpath, ".oas")) outpath = outpath + py::str(".") + py::str(ext);
    py::object output = path_type(outpath).attr("resolve")();
    make_dirs(output.attr("parent"));

    py::list layers(a["layers_to_keep"]);
    return py::make_tuple(input, py::str(output), layers);
}

py::object bbox(py::handle module, const Args& a) {
    py::tuple checked = global(module, "_validate_args")(a["path"], a["outpath"], a["layers_to_keep"]);
    py::object path = checked[0], outpath = checked[1], layers_to_keep = checked[2];
    py::object obx = global(module, "obx");

    py::object saveopts = obx.attr("pmx").attr("save_layout_options")();
    if (truth(a["ignore_ports"])) saveopts.attr("write_context_info") = false;
    py::object copy = obx.attr("import_gds")(path).attr("dup")();
    py::object box_layer = obx.attr("get_layer")(a["bbox_layer"]);
    py::object bb = copy.attr("bbox")();

    py::object texts_kind = global(module, "pmx").attr("kdb").attr("Shapes").attr("STexts");
    py::dict keep_labels;
    for (py::handle entry : layers_to_keep) {
        py::object index = obx.attr("get_layer")(entry);
        py::list texts;
        for (py::handle shape : copy.attr("shapes")(index).attr("each")(texts_kind)) texts.append(shape.attr("text"));
        keep_labels[entry] = texts;
    }
    copy.attr("clear")();
    // An empty component's box is empty; KLayout would write it as a 2x2 box at the origin.
    if (!truth(bb.attr("empty")())) copy.attr("shapes")(box_layer).attr("insert")(bb);
    // One layer look-up per entry, not per label: the index of an entry does not change here.
    for (py::handle entry : layers_to_keep) {
        py::list texts = keep_labels[entry];
        if (texts.empty()) continue;
        py::object shapes = copy.attr("shapes")(obx.attr("get_layer")(entry));
        py::object insert = shapes.attr("insert");
        for (py::handle text : texts) insert(text);
    }
    // Replaced only by a whole file. Over the input itself it reaches the disk first, as the input
    // exists nowhere else; an abstract beside it can be made again, as a build's outputs can.
    bool over_input = outpath.equal(path);
    replace_layout_file(outpath, over_input, [&](py::str temp) { copy.attr("write")(temp, saveopts); });
    return py::none();
}

const Function validate_args_fn{
    {"_validate_args", {arg("path", Type::str), arg("outpath", Type::str), arg("layers_to_keep")}}, nullptr,
    validate_args};
const Function bbox_fn{{"bbox",
                        {arg("path", Type::str), arg("outpath", Type::str).optional(defaults::text("")),
                         arg("layers_to_keep").optional(defaults::empty_tuple),
                         arg("bbox_layer", Type::tuple).optional(defaults::at_load),
                         arg("ignore_ports", Type::bool_).keyword_only().optional(defaults::no)}},
                       "Generate cell bbox.\n"
                       "\n"
                       "Args:\n"
                       "    path: path to the GDS or OASIS file.\n"
                       "    outpath: path of the output file; a name made from the input when empty.\n"
                       "    layers_to_keep: layers whose labels are kept.\n"
                       "    bbox_layer: layer of the bounding box.\n"
                       "    ignore_ports: write no context information (ports and other cell data).",
                       bbox};

void exec_bbox(py::module_ m) {
    bind_from(m, "collections.abc", {"Iterable"});
    bind_from(m, "pathlib", {"Path"});
    bind_from(m, "typing", {"TYPE_CHECKING"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});
    py::object lazy_import = global(m, "lazy_import");
    m.attr("obx") = lazy_import("orbisk");
    m.attr("pmx") = lazy_import("pallumet");
    m.attr("__all__") = py::list(py::make_tuple("bbox"));
    py::dict defaults;
    defaults["bbox_layer"] = py::make_tuple(99, 0);
    add_late_function<bbox_fn>(m, defaults);
    add_function<validate_args_fn>(m);
}

}  // namespace

VANTREL_MODULE(bbox, "Generate cell bbox.", exec_bbox)
