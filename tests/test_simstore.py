"""Simulation result store: IDs from the identity, result files, lookups, listings and deletion."""

import hashlib
import inspect
import json
import logging
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import threading
import types
from datetime import UTC, datetime

import orjson
import pydantic
import pytest

import vantrel
import vantrel.core.simstore as simstore
from host_testing.fixtures import run_snippet
from vantrel.models import SimulationHyperparameters, StoredSimulationResult

HYPER = dict(wl_points=3, solver="fd", tol=1e-6)


def identity(**changes):
    fields = dict(component_name="mzi", factory_name="mzi_factory", component_settings={"length": 10.0, "width": 0.5},
                  model_parameters={}, hyperparameters=SimulationHyperparameters(**HYPER), simulation_type="sax")
    fields.update(changes)
    return fields


def save(**changes):
    fields = dict(identity(), result={"s21": [0.5, 0.25]}, wavelengths=[1.5, 1.55], execution_time_seconds=2.5)
    fields.update(changes)
    return simstore.save_simulation_result(**fields)


def golden_id(fields):
    text = json.dumps(dict(fields, hyperparameters=fields["hyperparameters"].model_dump()), sort_keys=True)
    return hashlib.sha256(text.encode()).digest()[:8].hex()


def lines(caplog, prefix):
    return [r.getMessage() for r in caplog.records if r.name == "vantrel" and r.getMessage().startswith(prefix)]


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="vantrel")
    return caplog


@pytest.fixture
def dates(monkeypatch):
    """Scripted save dates: `dates.append(text)` queues the next ones; read through the module's `datetime`."""
    queued = []

    class FakeDatetime:
        @staticmethod
        def now(tz):
            assert tz is UTC
            text = queued.pop(0)

            class Stamp:
                def isoformat(self):
                    return text

            return Stamp()

    monkeypatch.setattr(simstore, "datetime", FakeDatetime)
    return queued


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.exists() else []


# ---- module frame ---------------------------------------------------------------------------------

def test_load_binds_handles_and_imports_no_dependency():
    code = """
import sys
import vantrel.core.simstore as s
print(repr(([n for n in vars(s) if not n.startswith("__")],
            {n: type(getattr(s, n)).__name__ for n in ("orjson", "log", "get_pdk_name", "get_simulations_dir")},
            sorted(m for m in ("orjson", "vantrel.settings", "vantrel.logger") if m in sys.modules))))
"""
    done = run_snippet(code)
    assert done.returncode == 0, done.stderr
    names, kinds, loaded = eval(done.stdout)
    assert names[:12] == ["hashlib", "json", "UTC", "datetime", "Path", "typing", "SimulationHyperparameters",
                          "SimulationStatus", "StoredSimulationResult", "lazy_import", "orjson", "log"]
    assert kinds == {"orjson": "LazyModule", "log": "LazyCallable", "get_pdk_name": "LazyCallable",
                     "get_simulations_dir": "LazyCallable"}
    assert loaded == []


@pytest.mark.parametrize("name, signature, summary", [
    ("_compute_simulation_id", "(component_name, factory_name, component_settings, model_parameters, "
     "hyperparameters, simulation_type)", "Compute a deterministic hash-based ID for a simulation."),
    ("get_simulation_file_path", "(simulation_type, component_name, simulation_id)",
     "Get the file path for a simulation result."),
    ("_find_simulation_file", "(simulation_id)", "Find a simulation result file by its ID."),
    ("save_simulation_result", "(*, component_name, factory_name, component_settings, model_parameters, "
     "hyperparameters, simulation_type, result, wavelengths, execution_time_seconds, status='success', "
     "error_message='', pdk_version='')", "Save a simulation result to file."),
    ("load_simulation_result", "(simulation_id)", "Load a simulation result by its ID."),
    ("find_simulation_result", "(*, component_name, factory_name, component_settings, model_parameters, "
     "hyperparameters, simulation_type)", "Find a cached simulation result by its identity fields."),
    ("_matches_filters", "(result, component_name, factory_name, pdk_name, status)",
     "Check if a result matches the given filters."),
    ("list_simulation_results", "(*, component_name=None, factory_name=None, simulation_type=None, pdk_name=None, "
     "status=None)", "List simulation results with optional filters."),
    ("delete_simulation_result", "(simulation_id)", "Delete a simulation result by its ID."),
    ("clear_simulation_results", "(*, component_name=None, factory_name=None, simulation_type=None, "
     "pdk_name=None)", "Clear simulation results with optional filters."),
])
def test_signatures_and_docstrings(name, signature, summary):
    function = getattr(simstore, name)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__.splitlines()[0] == summary


# ---- identity -------------------------------------------------------------------------------------

def test_fixed_id():
    assert simstore._compute_simulation_id(**identity()) == "f4b81411641aa7be"


@pytest.mark.parametrize("changes", [
    dict(component_name="Mach–Zehnder ✓", factory_name="𝔪𝔷𝔦 \U0001F600"),
    dict(component_settings={"nested": {2: "b", 1: {"z": 1, "a": [1, 2.5, None, True]}}, "n": 10 ** 40}),
    dict(model_parameters={"small": 1e-7, "big": 1e16, "pair": (1, 2), "neg": -0.0}),
    dict(hyperparameters=SimulationHyperparameters(z=1, a={"ü": "é"}), simulation_type="femwell"),
])
def test_ids_follow_sorted_json_and_sha256(changes):
    fields = identity(**changes)
    simulation_id = simstore._compute_simulation_id(**fields)
    assert simulation_id == golden_id(fields)
    assert len(simulation_id) == 16 and set(simulation_id) <= set("0123456789abcdef")


def test_id_ignores_insertion_order_but_not_the_type():
    one = identity(component_settings={"a": 1, "b": {"x": 1, "y": 2}},
                   hyperparameters=SimulationHyperparameters(p=1, q=2))
    two = identity(component_settings={"b": {"y": 2, "x": 1}, "a": 1},
                   hyperparameters=SimulationHyperparameters(q=2, p=1))
    assert simstore._compute_simulation_id(**one) == simstore._compute_simulation_id(**two)
    assert simstore._compute_simulation_id(**one) != simstore._compute_simulation_id(**dict(one, simulation_type="x"))


# A replaced hash module: its digest is read only as far as it goes, whatever its type.
@pytest.mark.parametrize("digest, expected", [(b"\x01\xab", "01ab"), (bytearray(b"\xff" * 9), "ff" * 8)])
def test_id_of_a_replaced_digest(monkeypatch, digest, expected):
    class Hash:
        def digest(self):
            return digest

    monkeypatch.setattr(simstore, "hashlib", types.SimpleNamespace(sha256=lambda data: Hash()))
    assert simstore._compute_simulation_id(**identity()) == expected


# ---- saving, loading, finding -----------------------------------------------------------------------

def test_save_writes_the_record_and_finds_it_again(host_project, debug_log, monkeypatch):
    monkeypatch.setattr(vantrel, "__version__", "9.8.7")
    record = save(execution_time_seconds=3)
    path = host_project.simulations_dir / "sax" / f"mzi_{record.simulation_id}.json"
    assert record.simulation_id == "f4b81411641aa7be"
    assert path.read_bytes() == orjson.dumps(record.model_dump(), option=orjson.OPT_INDENT_2)
    assert list(json.loads(path.read_bytes())) == [
        "simulation_id", "component_name", "factory_name", "component_settings", "model_parameters",
        "hyperparameters", "simulation_type", "pdk_name", "pdk_version", "simulation_date", "vantrel_version",
        "result", "wavelengths", "execution_time_seconds", "status", "error_message"]
    assert (record.pdk_name, record.pdk_version, record.vantrel_version) == ("generic", "", "9.8.7")
    assert (record.status, record.error_message, record.execution_time_seconds) == ("success", "", 3.0)
    assert isinstance(record.execution_time_seconds, float)
    stamp = datetime.fromisoformat(record.simulation_date)
    assert stamp.utcoffset().total_seconds() == 0 and record.simulation_date.endswith("+00:00")
    assert lines(debug_log, "Saved") == [f"Saved simulation result: {path}"]
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~current_umask()

    reordered = identity(component_settings={"width": 0.5, "length": 10.0},
                         hyperparameters=SimulationHyperparameters(tol=1e-6, solver="fd", wl_points=3))
    found = simstore.find_simulation_result(**reordered)
    assert found == record
    assert simstore.load_simulation_result(record.simulation_id) == record


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_saving_again_replaces_the_file(host_project, dates):
    dates += ["2025-01-01T00:00:00+00:00", "2025-01-02T00:00:00.500000+00:00"]
    first = save(status="error", error_message="diverged")
    second = save(result={"s21": [1.0]}, pdk_version="2.0")
    type_dir = host_project.simulations_dir / "sax"
    assert [p.name for p in type_dir.iterdir()] == [f"mzi_{first.simulation_id}.json"]
    assert first.simulation_id == second.simulation_id and first.simulation_date != second.simulation_date
    assert simstore.load_simulation_result(first.simulation_id) == second


def test_store_root_is_created_only_by_saving(host_project):
    assert simstore.load_simulation_result("f4b81411641aa7be") is None
    assert simstore.find_simulation_result(**identity()) is None
    assert simstore._find_simulation_file("f4b81411641aa7be") is None
    assert not host_project.simulations_dir.exists()
    path = simstore.get_simulation_file_path("circuit", "ring", "0123")
    assert path == host_project.simulations_dir / "circuit" / "ring_0123.json"
    assert path.parent.is_dir() and not path.exists()


def test_search_by_id_matches_names_literally(host_project):
    root = host_project.simulations_dir
    (root / "a_").mkdir(parents=True)
    (root / "sax").mkdir()
    (root / "x_loose.json").write_text("{}")  # files in the root are never results
    (root / "sax" / "c_*.json").write_text("{}")
    (root / "sax" / "c_ab[c].json").write_text("{}")
    (root / "sax" / "c_abc.json").write_text("{}")
    assert simstore._find_simulation_file("loose") is None
    assert simstore._find_simulation_file("*") == root / "sax" / "c_*.json"
    assert simstore._find_simulation_file("ab[c]") == root / "sax" / "c_ab[c].json"
    assert simstore._find_simulation_file("ab?") is None
    assert simstore._find_simulation_file("abc") == root / "sax" / "c_abc.json"
    for simulation_id in ("/../../../x_loose", "../sax/c_abc", "b/c"):
        assert simstore._find_simulation_file(simulation_id) is None
        assert simstore.load_simulation_result(simulation_id) is None
        assert simstore.delete_simulation_result(simulation_id) is False
    assert len(tree(root)) == 6


def test_an_empty_type_is_the_store_root(host_project):
    record = save(simulation_type="")
    assert (host_project.simulations_dir / f"mzi_{record.simulation_id}.json").is_file()
    assert simstore.load_simulation_result(record.simulation_id) is None
    assert simstore.list_simulation_results() == []
    assert simstore.list_simulation_results(simulation_type="") == [record]


def test_load_reports_a_dangling_link_and_raises_on_bad_files(host_project, caplog):
    type_dir = host_project.simulations_dir / "sax"
    type_dir.mkdir(parents=True)
    (type_dir / "gone_0001.json").symlink_to(type_dir / "missing")
    assert simstore.load_simulation_result("0001") is None
    assert lines(caplog, "Simulation") == [f"Simulation file not found: {type_dir / 'gone_0001.json'}"]

    (type_dir / "bad_0002.json").write_text("{not json")
    with pytest.raises(orjson.JSONDecodeError):
        simstore.load_simulation_result("0002")
    (type_dir / "bad_0003.json").write_text('{"simulation_id": 3}')
    with pytest.raises(pydantic.ValidationError):
        simstore.load_simulation_result("0003")
    assert simstore.delete_simulation_result("0002") is True
    assert not (type_dir / "bad_0002.json").exists()


# ---- refused input --------------------------------------------------------------------------------

TYPE_MESSAGE = "simulation_type must not hold a path separator or be '..': {!r}"


@pytest.mark.parametrize("call, message", [
    (lambda: save(simulation_type="../x"), TYPE_MESSAGE.format("../x")),
    (lambda: save(simulation_type=".."), TYPE_MESSAGE.format("..")),
    # A NUL is the file system's to refuse, before anything is made; never a name cut short there.
    (lambda: save(simulation_type="nul\0"), "embedded null byte"),
    (lambda: save(component_name="../../evil"), "component_name must not hold a path separator: '../../evil'"),
    (lambda: simstore.get_simulation_file_path("a/b", "c", "d"), TYPE_MESSAGE.format("a/b")),
    (lambda: simstore.get_simulation_file_path("sax", "/etc/x", "d"),
     "component_name must not hold a path separator: '/etc/x'"),
    (lambda: simstore.get_simulation_file_path("sax", "c", "../../d"),
     "simulation_id must not hold a path separator: '../../d'"),
    (lambda: simstore.list_simulation_results(simulation_type=".."), TYPE_MESSAGE.format("..")),
    (lambda: simstore.clear_simulation_results(simulation_type="/tmp"), TYPE_MESSAGE.format("/tmp")),
])
def test_names_that_leave_the_store_are_refused(host_project, call, message):
    host_project.simulations_dir.mkdir(parents=True)
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message
    assert tree(host_project.project_dir / "build") == ["logs", "simulations"]


@pytest.mark.parametrize("simulation_type, type_dir", [
    ("a\\b", "a\\b"),  # a plain directory name on POSIX
    (".", ""),  # the store root itself, as the empty type
    ("a..b", "a..b"),
])
def test_types_that_stay_in_the_store_are_kept(host_project, simulation_type, type_dir):
    record = save(simulation_type=simulation_type)
    name = f"mzi_{record.simulation_id}.json"
    assert (host_project.simulations_dir / type_dir / name).is_file()
    assert simstore.get_simulation_file_path(simulation_type, "mzi", record.simulation_id) == (
        host_project.simulations_dir / type_dir / name)
    assert simstore.list_simulation_results(simulation_type=simulation_type) == [record]
    assert simstore.clear_simulation_results(simulation_type=simulation_type) == (1 if type_dir else 0)


class Text(str):
    pass


@pytest.mark.parametrize("call, error, message", [
    (lambda: simstore.save_simulation_result("x"), TypeError,
     "save_simulation_result() takes exactly 0 positional arguments (1 given)"),
    (lambda: save(wavelengths=(1.5,)), TypeError,
     "Argument 'wavelengths' has incorrect type (expected list, got tuple)"),
    (lambda: save(component_settings=None), TypeError,
     "Argument 'component_settings' has incorrect type (expected dict, got NoneType)"),
    (lambda: save(execution_time_seconds="1"), TypeError,
     "Argument 'execution_time_seconds' has incorrect type (expected float, got str)"),
    (lambda: save(simulation_type=Text("sax")), TypeError,
     "Argument 'simulation_type' has incorrect type (expected str, got Text)"),
    (lambda: simstore.find_simulation_result(**identity(simulation_type=1)), TypeError,
     "Argument 'simulation_type' has incorrect type (expected str, got int)"),
    (lambda: save(model_parameters={"s": {1, 2}}), TypeError, "Object of type set is not JSON serializable"),
    (lambda: simstore.list_simulation_results(status=1), TypeError,
     "Argument 'status' has incorrect type (expected str, got int)"),
])
def test_wrong_arguments_create_nothing(host_project, call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message
    assert not host_project.simulations_dir.exists()


def test_a_refused_record_keeps_the_earlier_file(host_project):
    record = save()
    path = host_project.simulations_dir / "sax" / f"mzi_{record.simulation_id}.json"
    before = path.read_bytes()
    with pytest.raises(pydantic.ValidationError):
        save(result=[1, 2])
    with pytest.raises(orjson.JSONEncodeError):
        save(result={"bad": object()})
    assert path.read_bytes() == before
    assert os.listdir(path.parent) == [path.name]


# ---- listing, deleting, clearing --------------------------------------------------------------------

def test_listing_filters_and_sorts_newest_first(host_project, dates, caplog):
    dates += ["2025-03-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00", "2025-02-01T00:00:00+00:00",
              "2025-02-01T00:00:00+00:00", "2025-04-01T00:00:00+00:00"]
    a = save(component_name="a", status="error", error_message="boom")
    b = save(component_name="b", factory_name="other")
    c = save(component_name="c", simulation_type="femwell")
    d = save(component_name="d", simulation_type="femwell", pdk_version="")
    e = save(component_name="e", factory_name="")
    root = host_project.simulations_dir
    (root / "sax" / "broken.json").write_text("[]")
    (root / "sax" / "notes.txt").write_text("x")
    (root / "sax" / "deeper").mkdir()
    (root / "sax" / "deeper" / "z_1.json").write_bytes((root / "sax" / f"a_{a.simulation_id}.json").read_bytes())
    (root / "loose.json").write_text("{}")

    listing = simstore.list_simulation_results()
    by_name = [r.component_name for r in listing]
    assert by_name[:2] == ["e", "a"] and by_name[-1] == "b"
    ties = [n for n in by_name if n in "cd"]
    femwell_order = [n.split("_")[0] for n in os.listdir(root / "femwell")]
    assert ties == femwell_order
    assert lines(caplog, "Failed") == [f"Failed to parse simulation file: {root / 'sax' / 'broken.json'}"]

    assert simstore.list_simulation_results(status="error") == [a]
    assert simstore.list_simulation_results(factory_name="") == [e]
    assert simstore.list_simulation_results(factory_name="mzi_factory", simulation_type="sax") == [a]
    assert simstore.list_simulation_results(component_name="b", pdk_name="generic") == [b]
    assert simstore.list_simulation_results(component_name="b", pdk_name="other") == []
    assert simstore.list_simulation_results(simulation_type="missing") == []
    assert {r.component_name for r in simstore.list_simulation_results(simulation_type="femwell")} == {"c", "d"}
    assert simstore._matches_filters(c, "c", None, "generic", "success") is True
    assert simstore._matches_filters(c, "C", None, None, None) is False


def test_deleting_and_clearing(host_project, debug_log):
    assert (simstore.list_simulation_results(), simstore.delete_simulation_result("x"),
            simstore.clear_simulation_results()) == ([], False, 0)
    assert not host_project.simulations_dir.exists()

    records = [save(component_name=n, status=s) for n, s in (("a", "success"), ("b", "error"), ("c", "success"))]
    other = save(component_name="keep", factory_name="f2")
    path = host_project.simulations_dir / "sax" / f"a_{records[0].simulation_id}.json"
    assert simstore.delete_simulation_result(records[0].simulation_id) is True
    assert not path.exists()
    assert simstore.delete_simulation_result(records[0].simulation_id) is False
    assert lines(debug_log, "Deleted") == [f"Deleted simulation file: {path}"]

    save(component_name="a")
    assert simstore.clear_simulation_results(component_name="nobody") == 0
    assert lines(debug_log, "Cleared") == []
    assert simstore.clear_simulation_results(factory_name="mzi_factory") == 3
    assert lines(debug_log, "Cleared") == ["Cleared 3 simulation result(s)"]
    assert simstore.list_simulation_results() == [other]
    assert (host_project.simulations_dir / "sax").is_dir()


# ---- concurrency ----------------------------------------------------------------------------------

def test_concurrent_saves_lose_nothing_and_readers_never_see_a_torn_file(host_project):
    errors = []
    stop = threading.Event()
    same_id = simstore._compute_simulation_id(**identity())
    save()

    def writer(n):
        try:
            for i in range(30):
                save(result={"s21": [float(n)] * 200})
                save(component_name=f"w{n}_{i}")
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def reader():
        while not stop.is_set():
            try:
                assert simstore.load_simulation_result(same_id).simulation_id == same_id
            except Exception as error:  # pragma: no cover - reported below
                errors.append(error)
                return

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    readers = [threading.Thread(target=reader) for _ in range(2)]
    for t in threads + readers:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert errors == []
    names = os.listdir(host_project.simulations_dir / "sax")
    assert len(names) == 1 + 4 * 30 and all(n.endswith(".json") for n in names)


@pytest.mark.parametrize("left", ["data", "empty", "link"])
def test_a_dead_writers_temporary_files_give_way(host_project, tmp_path, left):
    """What a killed save left at the fixed temporary names is cleared, never written through."""
    first = save()
    type_dir = host_project.simulations_dir / "sax"
    name = f"mzi_{first.simulation_id}.json"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.write_text("keep")
    for slot in range(8):
        temp = type_dir / f".{name}-{slot}.tmp"
        if left == "link":
            temp.symlink_to(elsewhere)
        else:
            temp.write_text("half a result" if left == "data" else "")
    saved = save(result={"s21": [2.0]})
    assert simstore.load_simulation_result(saved.simulation_id).result == {"s21": [2.0]}
    assert elsewhere.read_text() == "keep"
    assert sorted(os.listdir(type_dir)) == sorted([name] + [f".{name}-{slot}.tmp" for slot in range(1, 8)])


def test_two_processes_saving_at_once(host_project):
    code = """
import sys
from vantrel.core import simstore
from vantrel.models import SimulationHyperparameters
for i in range(40):
    for name in ("shared", sys.argv[1] + str(i)):
        simstore.save_simulation_result(component_name=name, factory_name="f", component_settings={},
            model_parameters={}, hyperparameters=SimulationHyperparameters(), simulation_type="sax",
            result={"who": sys.argv[1]}, wavelengths=[], execution_time_seconds=0)
"""
    env = dict(host_project.env(), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = [subprocess.Popen([sys.executable, "-c", code, who], env=env) for who in ("p", "q")]
    assert [p.wait(timeout=120) for p in procs] == [0, 0]
    names = os.listdir(host_project.simulations_dir / "sax")
    assert len(names) == 81 and all(n.endswith(".json") for n in names)
    assert simstore.list_simulation_results(component_name="shared")[0].result["who"] in ("p", "q")


def test_saving_again_puts_the_result_on_disk_before_the_rename(host_project, tmp_path):
    """A re-save never swaps an unflushed file in: results take hours to make again."""
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is not installed")
    code = """
from vantrel.core import simstore
from vantrel.models import SimulationHyperparameters
for who in ("first", "second"):
    simstore.save_simulation_result(component_name="mzi", factory_name="f", component_settings={},
        model_parameters={}, hyperparameters=SimulationHyperparameters(), simulation_type="sax",
        result={"who": who}, wavelengths=[], execution_time_seconds=0)
"""
    trace = tmp_path / "trace"
    env = dict(host_project.env(), PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([strace, "-f", "-y", "-o", str(trace), "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                           sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    type_dir = str(host_project.simulations_dir / "sax")
    calls = []
    for line in trace.read_text().splitlines():
        if type_dir in line:
            call = re.search(r"(\w+)\(", line).group(1)
            calls.append("exchange" if "RENAME_EXCHANGE" in line else "flush" if "sync" in call else "rename")
    assert calls == ["rename", "flush", "rename"]
    assert simstore.list_simulation_results()[0].result == {"who": "second"}


# ---- fuzz -----------------------------------------------------------------------------------------

def test_listing_and_loading_survive_arbitrary_file_contents(host_project):
    good = save()
    path = host_project.simulations_dir / "sax" / f"mzi_{good.simulation_id}.json"
    valid = path.read_bytes()
    path.unlink()
    rng = random.Random(1234)
    bad_dir = host_project.simulations_dir / "fuzz"
    bad_dir.mkdir()
    for n in range(150):
        data = bytearray(valid)
        for _ in range(rng.randint(1, 6)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        if n % 5 == 0:
            data = bytes(rng.randrange(256) for _ in range(rng.randint(0, 64)))
        (bad_dir / f"c_{n:04d}.json").write_bytes(bytes(data))
    listing = simstore.list_simulation_results()
    assert all(isinstance(r, StoredSimulationResult) for r in listing)
    for n in range(0, 150, 7):
        try:
            simstore.load_simulation_result(f"{n:04d}")
        except (orjson.JSONDecodeError, pydantic.ValidationError):
            pass
