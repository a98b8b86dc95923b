"""SPICE reader against the spicelib netlist editor on generated sub-circuit netlists.

Reading stage: `_parse_into_ir(_iter_relevant_lines(text), {}, w=0.5)` on the file's text. Whole reader:
`parse_zq_spice(path, w=0.5)` with the installed sax, in a temporary project on the generic PDK, measured warm
(the first call, which imports sax and looks the ports up, is printed apart).
Baseline: `SpiceEditor` on the same text plus a last `.end` line (it needs one; we refuse it),
then every component of its nested netlists parsed once by `SpiceComponent.reset_attributes`
(the sub-circuit-instance override looks sub-circuits up by name, which would flatter us).
"""

from __future__ import annotations

import pathlib
import random
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402

SIZES = (1_000, 10_000, 100_000)
TARGET = 0.1


def make_netlist(n_lines: int, seed: int = 1) -> str:
    """Sub-circuits of 50 chained instances, SI suffixes, one quoted name, comments and "+" lines."""
    rng = random.Random(seed)
    out: list[str] = []
    sub = 0
    while len(out) < n_lines:
        out.append(f"* sub-circuit {sub}: a chain of 50 instances")
        out.append(f".subckt chain{sub} in out length=10u")
        prev = "in"
        for k in range(50):
            comp = rng.choice(("straight", "bend", "splitter"))
            nxt = "out" if k == 49 else f"n{k}"
            nodes = [prev, nxt] + ([f"tap{k}"] if comp == "splitter" else [])
            settings = [f"length={rng.randint(1, 999)}.{rng.randint(0, 9)}u", f"width={rng.randint(300, 900)}n",
                        "loss='w'"]
            if k % 8 == 3:
                out.append(f"X{k} {' '.join(nodes)} {comp} {settings[0]}")
                out.append(f"+ {' '.join(settings[1:])}")
            else:
                out.append(f"X{k} {' '.join(nodes)} {comp} {' '.join(settings)}")
            if k % 10 == 9:
                out.append(f"* checkpoint {k}")
            prev = nxt
        out.append(".ends")
        sub += 1
    return "\n".join(out) + "\n"


def spicelib_reader():
    try:
        from spicelib.editor.spice_components import SpiceComponent
        from spicelib.editor.spice_editor import SpiceEditor
    except ImportError:
        return None

    def components(circuit):
        for item in circuit.netlist:
            if isinstance(item, SpiceComponent):
                yield item
            if hasattr(item, "netlist"):
                yield from components(item)

    def read(path):
        editor = SpiceEditor(path, encoding="utf-8")
        for component in components(editor):
            SpiceComponent.reset_attributes(component)
        return editor

    return read


def generic_project(root: pathlib.Path) -> None:
    from vantrel import settings

    (root / "pyproject.toml").write_text('[project]\nname = "bench_proj"\n\n[tool.vantrel]\n', encoding="utf-8")
    (root / "bench_proj").mkdir()
    settings.configure(project_dir=root)


def run() -> list[harness.Row]:
    from vantrel.core import spicereader as s

    baseline = spicelib_reader()
    rows = []
    per_line = {"IR": {}, "parse_zq_spice": {}}
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp).resolve()
        generic_project(root)
        for size in SIZES:
            text = make_netlist(size)
            ours_path = root / f"ours_{size}.sp"
            ours_path.write_text(text, encoding="utf-8")
            base_path = root / f"base_{size}.sp"
            base_path.write_text(text + ".end\n", encoding="utf-8")
            lines = text.count("\n")

            def reading(path=ours_path):
                content = path.read_text(encoding="utf-8")
                return s._parse_into_ir(s._iter_relevant_lines(content), {}, w=0.5)

            def whole(path=ours_path):
                return s.parse_zq_spice(path, w=0.5)

            if size == SIZES[0]:
                rows.append(harness.Row("spicereader parse_zq_spice, first call (sax import, port look-ups)",
                                        harness.best_of(whole, repeat=1)))
            # One baseline run per round serves both of our figures, alternated against drift.
            best = {"IR": float("inf"), "parse_zq_spice": float("inf"), "base": float("inf")}
            for _ in range(5 if size < 100_000 else 3):
                # Ours is cheap: several runs per round keep a busy machine's noise out of the best.
                best["IR"] = min(best["IR"], harness.best_of(reading, repeat=3))
                best["parse_zq_spice"] = min(best["parse_zq_spice"], harness.best_of(whole, repeat=3))
                if baseline is not None:
                    best["base"] = min(best["base"], harness.best_of(lambda p=base_path: baseline(p), repeat=1))
            t_base = None if baseline is None else best["base"]
            for stage in ("IR", "parse_zq_spice"):
                per_line[stage][size] = best[stage] / lines
                rows.append(harness.Row(f"spicereader {stage}, {lines} lines", best[stage], t_base,
                                        "spicelib SpiceEditor", TARGET))
    for stage, figures in per_line.items():
        ratio = figures[SIZES[-1]] / figures[SIZES[-2]]
        rows.append(harness.Row(f"spicereader {stage}, per-line time 100k / 10k", ratio, unit="×"))
    return rows


if __name__ == "__main__":
    harness.main(run)
