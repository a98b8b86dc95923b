// vantrel.core.netextract: the electrical netlist of a GDS file, extracted by KLayout with the
// via rules of a technology file (given, or written from the active PDK).
#include "support/support.hpp"

#include <array>
#include <vector>

namespace {

using namespace vantrel;

// A directory we create (mode 0700) or find as our own real directory; anything else in its
// place (a link, a file, another user's directory) is refused before anything is written.
void private_directory(py::object path) {
    py::module_ os = py::module_::import("os");
    py::module_ stat = py::module_::import("stat");
    py::object info;
    try {
        info = os.attr("lstat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (!info) {
        try {
            os.attr("mkdir")(path, 0700);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError)) throw;
        }
        info = os.attr("lstat")(path);
    }
    py::object mode = info.attr("st_mode");
    bool safe = !truth(stat.attr("S_ISLNK")(mode)) && truth(stat.attr("S_ISDIR")(mode)) &&
                equals(info.attr("st_uid"), os.attr("getuid")());
    if (!safe) raise_text(PyExc_PermissionError, py::str("Unsafe temporary directory: {}").format(path));
}

// <T>/<K>/klayout/tech.lyt, written from the active PDK.
py::object temporary_technology(py::handle module, const py::str& gds_text) {
    // The path's own bytes, as os.fsencode gives them: a name that is not UTF-8 has a key too.
    py::object digest =
        global(module, "md5")(gds_text.attr("encode")("utf-8", "surrogateescape")).attr("hexdigest")();
    py::object key = digest[py::slice(0, 8, 1)];
    py::object root = global(module, "pathlib").attr("Path")(global(module, "tempfile").attr("gettempdir")())
                          .attr("resolve")();
    py::object keyed = root.attr("__truediv__")(key);
    py::object directory = keyed.attr("__truediv__")("klayout");
    private_directory(keyed);
    private_directory(directory);
    global(module, "obx").attr("get_active_pdk")().attr("klayout_technology").attr("write_tech")(directory);
    return directory.attr("__truediv__")("tech.lyt");
}

// The names the PDK gives each (layer, datatype) pair, each list in the PDK's order. The pairs
// stay Python keys, so equal numbers are one pair: 41.0 finds layer 41, and 41.5 finds none.
py::dict reversed_layer_map(py::handle layers) {
    // name -> pair, a later entry replacing an earlier one, then grouped by pair in that order
    py::dict by_name;
    for (py::handle entry : layers)
        by_name[entry.attr("name")] = py::make_tuple(entry.attr("layer"), entry.attr("datatype"));
    py::dict by_pair;
    for (auto [name, pair] : by_name) {
        if (!by_pair.contains(pair)) by_pair[pair] = py::list();
        py::list(by_pair[pair]).append(name);
    }
    return by_pair;
}

py::object get_l2n(py::handle module, const Args& a) {
    py::str gds_text = py::str(global(module, "pathlib").attr("Path")(a["gdspath"]).attr("resolve")());
    py::object pmx = global(module, "pmx");
    py::object kdb = global(module, "kdb");
    py::object obx = global(module, "obx");

    py::object kernel_layout = pmx.attr("KernelLayout")(gds_text);
    py::object technology = kdb.attr("Technology")();
    py::object tech_path = a["klayout_tech_path"];
    if (!truth(tech_path)) tech_path = temporary_technology(module, gds_text);
    technology.attr("load")(py::str(tech_path));
    kernel_layout.attr("read")(py::arg("filename") = gds_text);
    py::object top = kernel_layout.attr("top_kcell")();

    // A file whose cells hold no shapes has no layer 0: extract over no layers instead.
    py::object layout = top.attr("kernel_layout");
    bool has_layer_zero = truth(layout.attr("layout").attr("is_valid_layer")(0));
    auto shapes_of_layer_zero = [&]() -> py::object {
        if (has_layer_zero) return top.attr("begin_shapes_rec")(0);
        py::object klayout_layout = layout.attr("layout");
        return pmx.attr("kdb").attr("RecursiveShapeIterator")(
            klayout_layout, klayout_layout.attr("cell")(top.attr("cell_index")()), py::list());
    };
    py::object l2n = pmx.attr("kdb").attr("LayoutToNetlist")(shapes_of_layer_zero());
    l2n.attr("threads") = pmx.attr("config").attr("n_threads");

    py::dict names = reversed_layer_map(obx.attr("get_active_pdk")().attr("layers"));

    std::vector<std::array<py::object, 3>> triples;
    // KLayout's iterators point into their owners: keep the component and the stack alive.
    py::object component = technology.attr("component")("connectivity");
    py::list stacks(component.attr("each")());
    for (py::handle stack : stacks) {
        py::list connections(stack.attr("each_connection")());
        for (py::handle connection : connections)
            triples.push_back({connection.attr("layer_a")(), connection.attr("via_layer")(),
                               connection.attr("layer_b")()});
        break;
    }
    py::set correct;
    for (const auto& triple : triples)
        for (const auto& text : triple) correct.add(text);

    py::object labels = has_layer_zero ? kdb.attr("Texts")(top.attr("begin_shapes_rec")(0)) : kdb.attr("Texts")();
    bool include_labels = truth(a["include_labels"]);
    for (py::handle index : layout.attr("layer_indexes")()) {
        py::object info = layout.attr("get_info")(index);
        py::object pair_names = names.attr("get")(py::make_tuple(info.attr("layer"), info.attr("datatype")));
        if (pair_names.is_none()) continue;
        py::object name = py::list(pair_names)[0];
        for (py::handle candidate : pair_names) {
            if (contains(correct, candidate)) {
                name = py::reinterpret_borrow<py::object>(candidate);
                break;
            }
        }
        l2n.attr("connect")(l2n.attr("make_layer")(index, name));
        if (include_labels)
            l2n.attr("connect")(l2n.attr("make_layer")(index, py::str(name) + py::str("_LABELS")), labels);
    }

    for (const auto& [a_name, via_name, b_name] : triples) {
        py::object layer_a = l2n.attr("layer_by_name")(a_name);
        py::object via = l2n.attr("layer_by_name")(via_name);
        py::object layer_b = l2n.attr("layer_by_name")(b_name);
        if (truth(layer_a) && truth(via)) l2n.attr("connect")(layer_a, via);
        if (truth(layer_b) && truth(via)) l2n.attr("connect")(via, layer_b);
    }
    l2n.attr("extract_netlist")();
    return l2n;
}

py::object netextract(py::handle module, const Args& a) {
    py::dict kw;
    kw["gdspath"] = a["gdspath"];
    for (auto [key, value] : a.var_keyword()) kw[key] = value;
    // The extractor owns its netlist: it stays alive here until the copy is made.
    py::object l2n = call_star(global(module, "get_l2n"), py::tuple(), kw);
    return l2n.attr("netlist")().attr("dup")();
}

const Function get_l2n_fn{{"get_l2n",
                           {arg("gdspath"), arg("klayout_tech_path").optional(defaults::none),
                            arg("include_labels", Type::bool_).keyword_only().optional(defaults::yes)}},
                          "Get the layout to netlist object from a given GDS and klayout technology file.\n"
                          "\n"
                          "Args:\n"
                          "    gdspath: path to the GDS file.\n"
                          "    klayout_tech_path: path to the klayout technology file.\n"
                          "    include_labels: whether to include labels in the netlist connected to the layers.",
                          get_l2n};
const Function netextract_fn{{"netextract", {arg("gdspath"), starstar("kwargs")}},
                             "Returns the SPICE netlist from a given GDS and klayout technology file.\n"
                             "\n"
                             "Args:\n"
                             "    gdspath: path to the GDS file.\n"
                             "    kwargs: keyword arguments passed to get_l2n.",
                             netextract};

void exec_netextract(py::module_ m) {
    m.attr("pathlib") = py::module_::import("pathlib");
    m.attr("tempfile") = py::module_::import("tempfile");
    bind_from(m, "hashlib", {"md5"});
    bind_from(m, "typing", {"TYPE_CHECKING", "Any"});
    bind_from(m, "vantrel.core.lazy", {"lazy_import"});
    py::object lazy_import = global(m, "lazy_import");
    m.attr("pmx") = lazy_import("pallumet");
    m.attr("kdb") = lazy_import("klayout.db");
    m.attr("obx") = lazy_import("orbisk");
    m.attr("obxt") = lazy_import("orbisk.typings");
    m.attr("__all__") = py::list();
    add_function<get_l2n_fn>(m);
    add_function<netextract_fn>(m);
}

}  // namespace

VANTREL_MODULE(netextract, "Get netlist from GDS using KLayout.", exec_netextract)
