"""Shared timing and reporting for the benchmarks in bench/.

Each bench_<name>.py defines `run()`, returning a list of `Row`s measured side by side in one
process, and ends with `harness.main(run)`. Run alone it prints its own table; `bench/run.py`
(`make bench`) runs every script in a fresh interpreter and prints one table for all of them.
"""

from __future__ import annotations

import atexit
import dataclasses
import json
import pathlib
import shutil
import sys
import tempfile
import time
import timeit
from collections.abc import Callable


@dataclasses.dataclass
class Row:
    """One comparison: our time and the baseline's for the same work, in seconds."""

    case: str
    ours: float
    baseline: float | None = None
    baseline_name: str = ""
    target: float | None = None  # the ratio ours/baseline must not exceed
    unit: str = "s"  # "s" for times; anything else prints the figures as they are

    @property
    def ratio(self) -> float | None:
        if self.baseline is None or self.baseline == 0:
            return None
        return self.ours / self.baseline


def scratch_dir(prefix: str) -> pathlib.Path:
    """A new temporary directory, removed when the interpreter exits (each script runs in its own)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


def best_of(fn: Callable[[], object], *, repeat: int = 5, number: int = 1) -> float:
    """Best time of `repeat` runs, each `number` calls of `fn`, per call."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def interleaved(ours: Callable[[], object], baseline: Callable[[], object], *, repeat: int = 5,
                number: int = 1) -> tuple[float, float]:
    """Best per-call times of both, alternating rounds so that drift hits both alike; the two take
    turns going first, so neither always runs in the other's wake."""
    sides = [ours, baseline]
    best = [float("inf"), float("inf")]
    for turn in range(repeat):
        for i in (0, 1) if turn % 2 == 0 else (1, 0):
            best[i] = min(best[i], best_of(sides[i], repeat=1, number=number))
    return best[0], best[1]


def compare_statements(*statements: str, namespace: dict, repeat: int = 5, number: int = 100_000) -> list[float]:
    """Best per-run times of statements compiled as timeit loops (no wrapper call counted), their
    rounds interleaved so that a busy machine disturbs them alike."""
    timers = [timeit.Timer(stmt, globals=namespace) for stmt in statements]
    best = [float("inf")] * len(timers)
    for turn in range(repeat):
        order = range(len(timers)) if turn % 2 == 0 else reversed(range(len(timers)))
        for i in order:
            best[i] = min(best[i], timers[i].timeit(number) / number)
    return best


def _format_time(seconds: float | None, unit: str) -> str:
    if seconds is None:
        return "-"
    if unit != "s":
        return f"{seconds:.4g} {unit}"
    for scale, name in ((1e-9, "ns"), (1e-6, "µs"), (1e-3, "ms")):
        if seconds < scale * 1000:
            return f"{seconds / scale:.1f} {name}"
    return f"{seconds:.2f} s"


def format_table(rows: list[Row]) -> str:
    header = ("case", "ours", "baseline", "baseline is", "ratio", "target")
    lines = [header]
    for r in rows:
        ratio = "-" if r.ratio is None else f"{r.ratio:.2f}×"
        verdict = "-" if r.target is None else f"≤ {r.target:g}×" + (" ok" if r.ratio is not None
                                                                       and r.ratio <= r.target else " MISSED")
        lines.append((r.case, _format_time(r.ours, r.unit), _format_time(r.baseline, r.unit), r.baseline_name,
                      ratio, verdict))
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    out = ["  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip() for line in lines]
    out.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(out)


def main(run: Callable[[], list[Row]]) -> None:
    rows = run()
    if "--json" in sys.argv[1:]:
        print(json.dumps([dataclasses.asdict(r) for r in rows]))
    else:
        print(format_table(rows))
