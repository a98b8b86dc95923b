"""3D viewer export: reading a layout into the instanced scene and making the viewer payload, against
plain shapely and numpy."""

import base64
import math
import pathlib
import random
import sys
import time
import types

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402

import klayout.db as kdb  # noqa: E402
import numpy as np  # noqa: E402
import orjson  # noqa: E402
import shapely.geometry as sg  # noqa: E402

import vantrel.core.solidview as sv  # noqa: E402

SPECS = [(1, 0), (41, 0), (45, 0)]
TABLE = {(1, 0): sv.PdkLayer("WG", 0.22, 0.0, "#ff0000"), (41, 0): sv.PdkLayer("M1", 0.5, 1.5, "#0000ff"),
         (45, 0): sv.PdkLayer("M2", 0.5, 2.5, "#00c0ff")}


def fill(cell, layout, count, rnd, spread=10**6):
    """`count` boxes and 5-to-8-vertex polygons over the three mapped layers."""
    indices = [layout.layer(*spec) for spec in SPECS]
    for i in range(count):
        x, y = rnd.randrange(0, spread), rnd.randrange(0, spread)
        shapes = cell.shapes(indices[i % 3])
        if i % 2:
            shapes.insert(kdb.Box(x, y, x + rnd.randrange(100, 5000), y + rnd.randrange(100, 5000)))
        else:
            k, r = rnd.randrange(5, 9), rnd.randrange(200, 3000)
            shapes.insert(kdb.Polygon([kdb.Point(x + round(r * math.cos(2 * math.pi * j / k)),
                                                 y + round(r * math.sin(2 * math.pi * j / k))) for j in range(k)]))


def flat_layout(count):
    layout = kdb.Layout()
    fill(layout.create_cell("top"), layout, count, random.Random(count))
    return layout


def hierarchical_layout():
    layout = kdb.Layout()
    top, unit = layout.create_cell("top"), layout.create_cell("unit")
    fill(unit, layout, 100, random.Random(7), spread=20000)
    for i in range(100):
        top.insert(kdb.CellInstArray(unit.cell_index(), kdb.Trans(i % 4, False, (i % 10) * 50000, (i // 10) * 50000)))
    return layout


def outline(points):
    return list(sg.Polygon(points).simplify(0.01, preserve_topology=True).exterior.coords)[:-1]


def baseline_flat(layout):
    """Plain Python: every shape of every cell, in micrometres, simplified one by one."""
    out = []
    for index in layout.layer_indices():
        for cell in layout.each_cell():
            for shape in cell.shapes(index).each():
                if not shape.is_text():
                    out.append(outline([(p.x / 1000, p.y / 1000) for p in shape.polygon.to_dtype().each_point_hull()]))
    return out


def baseline_flattened(layout):
    """Plain Python on the flattened hierarchy: one outline per placed polygon."""
    out = []
    top = layout.top_cell()
    for index in layout.layer_indices():
        it = top.begin_shapes_rec(index)
        while not it.at_end():
            shape = it.shape()
            if not shape.is_text():
                hull = shape.polygon.transformed(it.trans()).to_dtype().each_point_hull()
                out.append(outline([(p.x / 1000, p.y / 1000) for p in hull]))
            it.next()
    return out


def export_cells(layout):
    return sv.ParseGDS(layout, TABLE).export_cells()


def payload(layout):
    """What solidview sends, from an in-memory layout."""
    reader = sv.ParseGDS(layout, TABLE)
    reader.export_layers()
    data = sv.numpy_to_buffer_json(reader.asdict(reader.to_viewer(sv.Output.LAYER)))
    return orjson.dumps({"type": "data", "data": data})


def baseline_payload(layout):
    """Plain Python: one simplified float32 buffer per polygon, zmin, height and colour per layer."""
    top = layout.top_cell()
    groups, instances = [], []
    for index in layout.layer_indices():
        info = layout.get_info(index)
        spec = (info.layer, info.datatype)
        if spec not in TABLE:
            continue
        record, refs = TABLE[spec], []
        for shape in top.shapes(index).each():
            if shape.is_text():
                continue
            points = outline([(p.x / 1000, p.y / 1000) for p in shape.polygon.to_dtype().each_point_hull()])
            array = np.array(points, dtype="float32").ravel()
            refs.append(len(instances))
            instances.append({"shape": [array.size], "dtype": "float32",
                              "buffer": base64.b64encode(array.tobytes()).decode(), "codec": "b64"})
        groups.append({"name": f"{record.name} {spec}", "zmin": record.zmin, "height": record.thickness,
                       "color": record.color, "refs": refs})
    return orjson.dumps({"type": "data", "data": {"parts": groups, "instances": instances}})


def whole_solidview(count):
    """The solidview call on a component of `count` polygons, no IDE listening."""
    import orbisk
    from orbisk.generic_tech import get_generic_pdk

    pdk = get_generic_pdk()
    pdk.activate()
    component = orbisk.Component(f"bench_{count}")
    rnd = random.Random(count)
    for i in range(count):
        x, y = rnd.randrange(0, 10**6), rnd.randrange(0, 10**6)
        spec = SPECS[i % 3]
        component.shapes(orbisk.get_layer(spec)).insert(kdb.Box(x, y, x + rnd.randrange(100, 5000), y + 500))
    sv.vtl_pdk = types.SimpleNamespace(get_pdk=lambda: pdk)  # the bench has no project settings
    start = time.perf_counter()
    sv.solidview(component, sv.Output.LAYER)
    return time.perf_counter() - start


def growth_rows(name, ours_fn, baseline_fn, baseline_name):
    """Flat layouts of 2,500, 10,000 and 40,000 polygons (target at 10,000), then the growth per polygon."""
    rows, per_polygon = [], {}
    for count in (2500, 10000, 40000):
        layout = flat_layout(count)
        repeat = 3 if count > 10000 else 5
        ours, base = harness.interleaved(lambda: ours_fn(layout), lambda: baseline_fn(layout), repeat=repeat)
        per_polygon[count] = ours / count
        rows.append(harness.Row(f"{name}, flat, {count} polygons", ours, base, baseline_name,
                                0.5 if count == 10000 else None))
    rows.append(harness.Row(f"{name} time per polygon, 40000 vs 2500", per_polygon[40000] * 1e6,
                            per_polygon[2500] * 1e6, "2500 polygons", 1.5, unit="µs"))
    return rows


def run():
    rows = []
    rows += growth_rows("export_cells", export_cells, baseline_flat, "shapely per polygon")
    rows += growth_rows("viewer payload", payload, baseline_payload, "shapely + numpy per polygon")
    rows.append(harness.Row("solidview, 10000-polygon component, no IDE (information)", whole_solidview(10000)))
    layout = hierarchical_layout()
    ours, base = harness.interleaved(lambda: export_cells(layout), lambda: baseline_flattened(layout))
    rows.append(harness.Row("export_cells, 100-polygon cell placed 100 times", ours, base, "flattened, shapely"))
    return rows


if __name__ == "__main__":
    harness.main(run)
