"""Layout utilities against the same steps written directly on KLayout.

- bbox: a generated GDS of ~50,000 shapes (a top cell placing sub-cells, labels on (66, 0)).
- netextract: a generated GDS of M1/VIA1/M2 (~24,000 shapes, thousands of nets), the generic PDK active.
"""

from __future__ import annotations

import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402

import klayout.db as kdb  # noqa: E402

TEXT = (66, 0)


def make_bbox_input(path: pathlib.Path) -> None:
    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    wg, text = layout.layer(1, 0), layout.layer(*TEXT)
    for k in range(50):
        sub = layout.create_cell(f"SUB{k}")
        for i in range(1000):
            sub.shapes(wg).insert(kdb.Box(i * 200, k * 50, i * 200 + 100, k * 50 + 40))
        top.insert(kdb.CellInstArray(sub.cell_index(), kdb.Trans(0, k * 3000)))
    for i in range(200):
        top.shapes(text).insert(kdb.Text(f"pin{i}", i * 1000, -500))
    layout.write(str(path))


def plain_bbox(path: pathlib.Path, out: pathlib.Path) -> None:
    layout = kdb.Layout()
    layout.read(str(path))
    copy = layout.top_cell().dup()
    box = copy.bbox()
    labels = layout.layer(*TEXT)
    texts = [shape.text for shape in copy.shapes(labels).each(kdb.Shapes.STexts)]
    copy.clear()
    copy.shapes(layout.layer(99, 0)).insert(box)
    for text in texts:
        copy.shapes(labels).insert(text)
    copy.write(str(out), kdb.SaveLayoutOptions())


def make_netextract_input(path: pathlib.Path) -> None:
    layout = kdb.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    m1, via, m2 = layout.layer(41, 0), layout.layer(44, 0), layout.layer(45, 0)
    # Rows of M1 stubs, each joined to a short M2 stub by a via: 8,000 shapes per layer.
    for row in range(80):
        for col in range(100):
            x, y = col * 4000, row * 3000
            top.shapes(m1).insert(kdb.Box(x, y, x + 2500, y + 500))
            top.shapes(m2).insert(kdb.Box(x + 2000, y, x + 3500, y + 500))
            if (row + col) % 3:
                top.shapes(via).insert(kdb.Box(x + 2100, y + 100, x + 2400, y + 400))
            else:
                top.shapes(via).insert(kdb.Box(x + 100, y + 100, x + 400, y + 400))
    layout.write(str(path))


def plain_netextract(path: pathlib.Path):
    layout = kdb.Layout()
    layout.read(str(path))
    l2n = kdb.LayoutToNetlist(kdb.RecursiveShapeIterator(layout, layout.top_cell(), []))
    m1 = l2n.make_layer(layout.layer(41, 0), "M1")
    via = l2n.make_layer(layout.layer(44, 0), "VIA1")
    m2 = l2n.make_layer(layout.layer(45, 0), "M2")
    for layer in (m1, via, m2):
        l2n.connect(layer)
    l2n.connect(m1, via)
    l2n.connect(via, m2)
    l2n.extract_netlist()
    return l2n.netlist().dup()


def nets(netlist) -> int:
    return sum(1 for circuit in netlist.each_circuit() for _ in circuit.each_net())


def run() -> list[harness.Row]:
    import orbisk
    from vantrel.core.bbox import bbox
    from vantrel.core.netextract import netextract

    work = harness.scratch_dir("bench_layout_")
    chip = work / "chip.gds"
    make_bbox_input(chip)
    wires = work / "wires.gds"
    make_netextract_input(wires)
    orbisk.generic_tech.get_generic_pdk().activate()

    rows = []
    # The layout library keeps every imported file in its default layout: empty it between runs,
    # outside the timed part, so each run imports into the same state.
    best_ours = best_plain = float("inf")
    for _ in range(5):
        orbisk.default_layout.clear(keep_layers=True)
        start = time.perf_counter()
        bbox(str(chip), str(work / "ours.gds"), [TEXT])
        best_ours = min(best_ours, time.perf_counter() - start)
        start = time.perf_counter()
        plain_bbox(chip, work / "plain.gds")
        best_plain = min(best_plain, time.perf_counter() - start)
    ours_layout, plain_layout = kdb.Layout(), kdb.Layout()
    ours_layout.read(str(work / "ours.gds"))
    plain_layout.read(str(work / "plain.gds"))
    assert ours_layout.top_cell().bbox() == plain_layout.top_cell().bbox()
    rows.append(harness.Row("bbox, 50,000 shapes", best_ours, best_plain, "same steps on klayout.db", 1.1))

    ours_count = nets(netextract(wires, include_labels=False))
    plain_count = nets(plain_netextract(wires))
    assert ours_count == plain_count and ours_count > 1000, (ours_count, plain_count)
    t_ours, t_plain = harness.interleaved(lambda: netextract(wires, include_labels=False),
                                          lambda: plain_netextract(wires), repeat=5)
    rows.append(harness.Row(f"netextract, 24,000 shapes, {ours_count} nets", t_ours, t_plain,
                            "LayoutToNetlist script", 1.2))
    return rows


if __name__ == "__main__":
    harness.main(run)
