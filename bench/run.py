"""Runs every bench/bench_*.py in a fresh interpreter and prints one table (`make bench`)."""

import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from harness import Row, format_table  # noqa: E402


def main() -> int:
    here = pathlib.Path(__file__).parent
    chosen = sys.argv[1:]
    rows: list[Row] = []
    failed = []
    for script in sorted(here.glob("bench_*.py")):
        if chosen and script.stem.removeprefix("bench_") not in chosen:
            continue
        print(f"running {script.name} ...", file=sys.stderr, flush=True)
        done = subprocess.run([sys.executable, str(script), "--json"], capture_output=True, text=True)
        if done.returncode != 0:
            failed.append(script.name)
            print(done.stderr, file=sys.stderr)
            continue
        rows += [Row(**r) for r in json.loads(done.stdout.strip().splitlines()[-1])]
    print(format_table(rows))
    missed = [r.case for r in rows if r.target is not None and (r.ratio is None or r.ratio > r.target)]
    if missed:
        print("missed targets: " + ", ".join(missed))
    if failed:
        print("failed: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
