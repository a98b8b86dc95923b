"""Graph construction plus build order (`create_depgraph` + `get_static_records`) on generated projects.

Each project has N factories, 10 per module; each factory uses up to three factories of earlier
modules, by a call, a `get_component` text or a parameter default. The analysis runs once per
project, untimed; the timed work is building the graph from it and ordering its records.
"""

import random
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import depgraph_baseline  # noqa: E402
import harness  # noqa: E402

PER_MODULE = 10
SIZES = (250, 1000, 4000)


def write_project(root, n):
    rng = random.Random(n)
    pics = root / "benchproj"
    pics.mkdir(parents=True)
    (root / "pyproject.toml").write_text('[project]\nname = "benchproj"\n\n[tool.vantrel]\n')
    (pics / "__init__.py").write_text("")
    modules = n // PER_MODULE
    for m in range(modules):
        lines = ["import orbisk", "from orbisk._cell import cell"]
        for f in range(PER_MODULE):
            uses = [(rng.randrange(m), rng.randrange(PER_MODULE)) for _ in range(rng.randint(0, 3))] if m else []
            defaults, body = [], ["    c = orbisk.Component()"]
            for i, (em, ef) in enumerate(uses):
                name = f"f{em}_{ef}"
                lines.insert(2, f"from benchproj.m{em} import {name}")
                kind = i % 3
                if kind == 0:
                    body.append(f"    {name}(length=1.0)")
                elif kind == 1:
                    body.append(f"    orbisk.get_component({name!r})")
                else:
                    defaults.append(f"child{i}={name}")
            lines += ["", "", "@cell", f"def f{m}_{f}(length=1.0{''.join(', ' + d for d in defaults)}):",
                      *body, "    return c"]
        (pics / f"m{m}.py").write_text("\n".join(lines) + "\n")
    return pics


def run():
    import vantrel.core.depgraph as dg
    from vantrel import settings

    rows = []
    per_factory = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n in SIZES:
            root = Path(tmp, f"p{n}").resolve()
            pics = write_project(root, n)
            settings.configure(project_dir=root)
            lib_paths = {"benchproj": pics}
            dg.invalidate_graph_cache()
            data = dg.get_graph_data(lib_paths)

            def ours():
                dg.get_static_records(dg.create_depgraph(data, lib_paths=lib_paths))

            def baseline():
                depgraph_baseline.get_static_records(depgraph_baseline.create_depgraph(data, lib_paths))

            assert list(dg.get_static_records(dg.create_depgraph(data, lib_paths=lib_paths))) == list(
                depgraph_baseline.get_static_records(depgraph_baseline.create_depgraph(data, lib_paths)))
            t_ours, t_base = harness.interleaved(ours, baseline, repeat=7)
            per_factory[n] = t_ours / n
            if n == 1000:
                rows.append(harness.Row(f"graph + records, N={n}", t_ours, t_base, "plain Python + networkx", 1.0))
            rows.append(harness.Row(f"per factory, N={n}", t_ours / n, t_base / n, "plain Python + networkx"))
    rows.append(harness.Row("per factory, N=4000 against N=250", per_factory[4000], per_factory[250],
                            "ours at N=250", 1.5))
    settings.reset()
    return rows


if __name__ == "__main__":
    harness.main(run)
