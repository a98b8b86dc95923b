"""Plain-Python graph construction and build order, the yardstick of bench_depgraph.py.

The same two steps as `create_depgraph(data, lib_paths=...)` and `get_static_records(G)`, written
as straightforward Python over networkx, with the same settings calls and path resolution.
"""

from pathlib import Path

import networkx as nx

from vantrel import models, settings

ACCEPTED = ("yaml", "pdk_device", "orbisk.cell", "orbisk._cell.cell", "orbisk._cell.cell_with_module_name",
            "orbisk.cell(...)", "orbisk._cell.cell(...)", "orbisk._cell.cell_with_module_name(...)")


def is_valid_node(info):
    decorators = info.get("decorators", [])
    resolved = info.get("resolved_decorators", [])
    return any(name in resolved or name in decorators for name in ACCEPTED)


def create_depgraph(graph_data, lib_paths):
    order = list(lib_paths)
    if len(order) > 2:
        order = [k for k in order if k != "orbisk"]
    functions = graph_data["functions"]
    modules = graph_data["modules"]
    all_functions = {}
    for name, info in functions.items():
        if name.startswith("orbisk.samples") or not is_valid_node(info):
            continue
        package = next((k for k in lib_paths if name.startswith(k)), None)
        if package is None or package not in order:
            continue
        module, _, short = name.rpartition(".")
        if module not in modules:
            continue
        source = modules[module]["path"]
        resolved = Path(source).resolve()
        if resolved in settings.ignored_paths():
            continue
        written = info["parameter_defaults"]
        defaults = [v for k, v in info["resolved_parameter_defaults"].items() if v != written[k] and isinstance(v, str)]
        children = sorted(set(info["resolved_calls"]) | set(info["resolved_component_gets"]) | set(defaults))
        children = [c for c in children if is_valid_node(functions.get(c, {}))]
        record = {
            "full_name": name, "short_name": short, "source": source, "children": children, "module": module,
            "package": package, "has_model": False, "default_settings": written, "is_partial": info["is_partial"],
            "pdk_type": "pdk" if resolved.is_relative_to(settings.get_pics_dir()) else "base_pdk",
            "tags": info["tags"],
        }
        all_functions.setdefault(short, []).append(record)
    chosen = {}
    for short, candidates in all_functions.items():
        winner = next((c for lib in order for c in candidates if c["package"] == lib), None)
        if winner is None:
            continue
        record = dict(winner, other_sources=[c["source"] for c in candidates if c is not winner])
        chosen[short] = record
    for short, record in chosen.items():
        record["children"] = [c.rpartition(".")[2] for c in record["children"] if c.rpartition(".")[2] != short]
    G = nx.DiGraph()
    for short, record in chosen.items():
        G.add_node(short, **{k: v for k, v in record.items() if k != "children"})
    for short, record in chosen.items():
        G.add_edges_from((short, c) for c in record["children"] if c in chosen)
    return G


def get_static_records(G, paths=()):
    given = bool(paths)
    wanted = [Path(p).resolve() for p in paths]
    records = {}
    for key in nx.topological_sort(nx.reverse_view(G)):
        node = G.nodes[key]
        relevant = [Path(node["source"]).resolve(), *(Path(s).resolve() for s in node["other_sources"])]
        if given and not any(p in relevant for p in wanted):
            continue
        records[key] = models.FactoryRecord.from_depgraph(G, key)
    return records
