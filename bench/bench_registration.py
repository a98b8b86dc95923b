"""Whole-project cell registration against plain imports of the same files.

A project of 500 cells in 50 modules (10 per module, some using cells of earlier modules) on the
generic PDK, with a file database under its build directory. The first registration fills the
analysis cache and the database (timed once, for information); the repeated registrations are
compared with importing the 50 files with plain importlib under fresh names each round.
"""

import importlib.util
import itertools
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import harness  # noqa: E402

MODULES = 50
PER_MODULE = 10


def write_project(root):
    rng = random.Random(7)
    pics = root / "regbench"
    pics.mkdir(parents=True)
    (root / "pyproject.toml").write_text('[project]\nname = "regbench"\n\n[tool.vantrel]\n')
    (pics / "__init__.py").write_text("")
    for m in range(MODULES):
        imports = ["import orbisk", "from orbisk._cell import cell", "from orbisk.components import straight"]
        cells = []
        for f in range(PER_MODULE):
            body = ["    c = orbisk.Component()", "    c.create_inst(straight(length=length), name='s')"]
            if m and rng.random() < 0.5:
                em, ef = rng.randrange(m), rng.randrange(PER_MODULE)
                imports.append(f"from regbench.m{em} import c{em}_{ef}")
                body.append(f"    c.create_inst(c{em}_{ef}(), name='child')")
            cells += ["", "", "@cell", f"def c{m}_{f}(length: float = 1.0) -> orbisk.Component:", *body,
                      "    return c"]
        (pics / f"m{m}.py").write_text("\n".join(imports + cells) + "\n")
    return pics


def run():
    import vantrel.core.database as db
    import vantrel.core.pdk as pdk
    from vantrel import settings

    fresh = itertools.count()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp).resolve()
        pics = write_project(root)
        settings.configure(project_dir=root)
        db.open_database()
        files = sorted(pics.glob("m*.py"), key=lambda p: (len(p.name), p.name))

        start = time.perf_counter()
        added, _ = pdk.register_cells()
        first = time.perf_counter() - start
        assert len(added) >= MODULES * PER_MODULE, len(added)

        def ours():
            assert pdk.register_cells() == ([], [])

        def baseline():
            for path in files:
                spec = importlib.util.spec_from_file_location(f"plain_{next(fresh)}", path)
                spec.loader.exec_module(importlib.util.module_from_spec(spec))

        # Many short alternating rounds, best taken: the machine this runs on is often busy.
        t_ours, t_base = harness.interleaved(ours, baseline, repeat=20)
        db.close_database()
    settings.reset()
    return [
        harness.Row("register_cells(), whole project of 500 cells", t_ours, t_base, "plain importlib of its 50 files",
                    1.5),
        harness.Row("first registration (analysis, database fill)", first),
    ]


if __name__ == "__main__":
    harness.main(run)
