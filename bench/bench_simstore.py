"""Simulation result store: 10,000 saves into an empty store, then one listing of them all.

The baseline is plain Python doing the same work with the same libraries: the ID by json and
hashlib, the type directory made, the record built, dumped with orjson and written with
`Path.write_bytes`; then `iterdir`, `glob`, `read_bytes`, `orjson.loads`, `model_validate`, sort.
"""

import hashlib
import json
import pathlib
import sys
import tempfile
import time
from datetime import UTC, datetime

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402

import orjson  # noqa: E402

import vantrel  # noqa: E402
from vantrel import settings  # noqa: E402
from vantrel.logger import get_logger  # noqa: E402
from vantrel.models import SimulationHyperparameters, StoredSimulationResult  # noqa: E402
from vantrel.core import simstore  # noqa: E402

COUNT = 10_000
ROUNDS = 3
WAVELENGTHS = [1.5 + i * 0.002 for i in range(50)]
RESULT = {"s21": [0.5 + i * 0.001 for i in range(50)]}
HYPER = SimulationHyperparameters(wl_points=50, solver="fd", tol=1e-6)


def identity(i):
    return dict(component_name=f"mzi{i % 10}", factory_name="mzi", component_settings={"length": 10.0 + i, "width": 0.5},
                model_parameters={"loss": 0.1}, hyperparameters=HYPER, simulation_type="sax")


def ours(root):
    settings.configure(project_dir=root, simulations_dir=root / "simulations")
    start = time.perf_counter()
    for i in range(COUNT):
        simstore.save_simulation_result(**identity(i), result=RESULT, wavelengths=WAVELENGTHS,
                                        execution_time_seconds=1.25)
    saved = time.perf_counter() - start
    start = time.perf_counter()
    listing = simstore.list_simulation_results()
    listed = time.perf_counter() - start
    assert len(listing) == COUNT
    return saved, listed


def baseline_save(store, ident, **fields):
    text = json.dumps(dict(ident, hyperparameters=ident["hyperparameters"].model_dump()), sort_keys=True)
    simulation_id = hashlib.sha256(text.encode()).digest()[:8].hex()
    type_dir = store / ident["simulation_type"]
    type_dir.mkdir(parents=True, exist_ok=True)
    path = type_dir / f"{ident['component_name']}_{simulation_id}.json"
    record = StoredSimulationResult(**ident, simulation_id=simulation_id, pdk_name=settings.get_pdk_name(),
                                    pdk_version="", simulation_date=datetime.now(UTC).isoformat(),
                                    vantrel_version=vantrel.__version__, **fields, status="success",
                                    error_message="")
    path.write_bytes(orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2))
    get_logger().debug(f"Saved simulation result: {path}")


def baseline_list(store):
    records = []
    for type_dir in store.iterdir():
        if not type_dir.is_dir():
            continue
        for path in type_dir.glob("*.json"):
            try:
                records.append(StoredSimulationResult.model_validate(orjson.loads(path.read_bytes())))
            except Exception:
                get_logger().warning(f"Failed to parse simulation file: {path}")
    records.sort(key=lambda r: r.simulation_date, reverse=True)
    return records


def baseline(root):
    settings.configure(project_dir=root)
    store = root / "simulations"
    start = time.perf_counter()
    for i in range(COUNT):
        baseline_save(store, identity(i), result=RESULT, wavelengths=WAVELENGTHS, execution_time_seconds=1.25)
    saved = time.perf_counter() - start
    start = time.perf_counter()
    listing = baseline_list(store)
    listed = time.perf_counter() - start
    assert len(listing) == COUNT
    return saved, listed


def run():
    best = {"ours": [float("inf")] * 2, "baseline": [float("inf")] * 2}
    for _ in range(ROUNDS):
        for name, work in (("ours", ours), ("baseline", baseline)):
            with tempfile.TemporaryDirectory() as tmp:
                times = work(pathlib.Path(tmp).resolve())
            best[name] = [min(a, b) for a, b in zip(best[name], times)]
    settings.reset()
    return [
        harness.Row("simstore: save a result (10,000 into an empty store)", best["ours"][0] / COUNT,
                    best["baseline"][0] / COUNT, "plain Python, write_bytes", 1.3),
        harness.Row("simstore: list 10,000 results, per result", best["ours"][1] / COUNT,
                    best["baseline"][1] / COUNT, "plain Python, glob + model_validate", 1.3),
    ]


if __name__ == "__main__":
    harness.main(run)
