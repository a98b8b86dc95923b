"""The example project builds end to end, as `make demo` runs it, twice in a row."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "demo_chip"


def test_demo_builds_the_example_twice(tmp_path):
    project = tmp_path / "demo_chip"
    shutil.copytree(EXAMPLE, project, ignore=shutil.ignore_patterns("build", "__pycache__"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), MPLBACKEND="Agg")
    env.pop("VTL_PROJECT_DIR", None)
    for _ in range(2):
        done = subprocess.run([sys.executable, str(project / "build_demo.py")], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        out = done.stdout.splitlines()
        assert out[0] == ("Registered 6 cells of demo_chip: fiber_port, grating_coupler, heater, link, taper, "
                          "tight_spiral")
        assert out[-1].startswith("Summary: 5 built, 1 failed, ") and out[-1].endswith(" s")
        report = project / "build" / "logs" / "tight_spiral.log"
        assert f"Failed: tight_spiral (report: {report})" in out
        start = out.index(f"Failed: tight_spiral (report: {report})")
        lines = report.read_text().splitlines()
        assert out[start + 1:start + 1 + len(lines)] == ["    " + line for line in lines]
        # Where the cell failed: the file and line of the raise in the project's own module.
        spirals = project / "demo_chip" / "spirals.py"
        raising = next(number for number, line in enumerate(spirals.read_text().splitlines(), 1)
                       if "raise ValueError" in line)
        assert f'      File "{spirals}", line {raising}, in tight_spiral' in out
        assert "6/6 tight_spiral" in done.stderr
    build = project / "build"
    assert sorted(p.name for p in (build / "gds").iterdir()) == [
        "fiber_port.gds", "grating_coupler.gds", "heater.gds", "link.gds", "taper.gds"]
    assert [p.name for p in (build / "schemas").iterdir()] == ["link.json"]
