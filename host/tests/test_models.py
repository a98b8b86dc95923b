import copy
import json
import subprocess
import sys

import pytest

from vantrel import settings
from vantrel.models import (
    BuildErrorMessage,
    FactoryRecord,
    Message,
    ReloadFactoriesMessage,
    ReloadLayoutMessage,
    ShowGdsMessage,
    SimulationHyperparameters,
    SimulationStatus,
    SolidviewMessage,
    StoredSimulationResult,
)


@pytest.mark.parametrize("message, expected", [
    (SolidviewMessage(content='{"a": 1}'), '{"kind":"solidview","content":"{\\"a\\": 1}"}'),
    (ShowGdsMessage(gds="/p/build/gds/show/ring.gds", lyrdb=""),
     '{"kind":"show_gds","gds":"/p/build/gds/show/ring.gds","lyrdb":""}'),
    (ReloadFactoriesMessage(), '{"kind":"reload_factories"}'),
    (ReloadLayoutMessage(cell="ring"), '{"kind":"reload_layout","cell":"ring"}'),
    (BuildErrorMessage(cell="ring", message="boom"),
     '{"kind":"build_error","cell":"ring","message":"boom"}'),
])
def test_message_json(message, expected):
    assert isinstance(message, Message)
    assert message.model_dump_json() == expected


# --- FactoryRecord ------------------------------------------------------------------


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "pyproject.toml").write_text("[tool.vantrel]\n")
    settings.configure(root)
    yield root.resolve()
    settings.reset()


def test_record_defaults_and_json_round_trip():
    record = FactoryRecord(name="ring", source="proj/ring.py")
    assert record.model_dump() == {
        "name": "ring", "source": "proj/ring.py", "status": "UNKNOWN", "message": "",
        "pdk_type": "pdk", "ignored_sources": "[]",
    }
    record.status = "ERROR"  # assignment is allowed and not validated
    record.message = 42
    assert (record.status, record.message) == ("ERROR", 42)
    back = FactoryRecord.model_validate_json(
        FactoryRecord(name="ring", source="s", status="ERROR", message="boom",
                      pdk_type="base_pdk", ignored_sources='["a", "b"]').model_dump_json())
    assert back == FactoryRecord(name="ring", source="s", status="ERROR", message="boom",
                                 pdk_type="base_pdk", ignored_sources='["a", "b"]')


def test_record_equality_is_the_models(project):
    from pydantic import BaseModel

    class Sub(FactoryRecord):
        pass

    base = FactoryRecord(name="ring", source="a.py")
    others = [FactoryRecord(name="ring", source="a.py"), FactoryRecord(name="ring", source="b.py"),
              base.model_copy(update={"status": "BUSY"}), Sub(name="ring", source="a.py"), "ring", None]
    for other in others:
        assert (base == other) == (BaseModel.__eq__(base, other) is True)


def test_record_copies_are_independent():
    record = FactoryRecord(name="ring", source="a.py")
    moved = record.model_copy(update={"source": "b.py", "pdk_type": "base_pdk"})
    deep = copy.deepcopy(record)
    deep.status = "BUSY"
    assert (record.source, record.pdk_type, record.status) == ("a.py", "pdk", "UNKNOWN")
    assert (moved.source, moved.pdk_type) == ("b.py", "base_pdk")
    assert record != moved


def test_absolute_source(project, tmp_path):
    elsewhere = tmp_path / "lib" / ".." / "lib" / "x.py"
    assert FactoryRecord(name="a", source="").absolute_source() is None
    assert FactoryRecord(name="a", source="proj/a.py").absolute_source() == project / "proj" / "a.py"
    assert FactoryRecord(name="a", source=str(elsewhere)).absolute_source() == elsewhere.resolve()


def test_absolute_source_resolves_symlinked_project(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    link = tmp_path / "link"
    link.symlink_to(real, target_is_directory=True)
    settings.configure(link)
    try:
        assert FactoryRecord(name="a", source="a.py").absolute_source() == real.resolve() / "a.py"
    finally:
        settings.reset()


def test_ignored_sources_lists(project, tmp_path):
    record = FactoryRecord(name="a", source="a.py",
                           ignored_sources=json.dumps(["x/b.py", str(tmp_path / "c.py")]))
    assert record.ignored_sources_list() == ["x/b.py", str(tmp_path / "c.py")]
    assert record.absolute_ignored_sources_list() == [project / "x" / "b.py",
                                                      (tmp_path / "c.py").resolve()]


class FakeGraph:
    """Just the `.nodes[name]` view a dependency graph offers."""

    def __init__(self, nodes):
        self.nodes = nodes


def test_from_depgraph():
    graph = FakeGraph({
        "ring": {"source": "proj/ring.py", "pdk_type": "base_pdk",
                 "other_sources": ("lib/ring.py", "ext/ring.py"), "tags": []},
        "bare": {"source": "proj/bare.py", "pdk_type": "pdk"},
        "lone": {"source": "proj/lone.py", "pdk_type": "pdk", "other_sources": iter(())},
    })
    assert FactoryRecord.from_depgraph(graph, "lone").ignored_sources == "[]"
    assert FactoryRecord.from_depgraph(graph, "ring") == FactoryRecord(
        name="ring", source="proj/ring.py", status="UNKNOWN", message="",
        pdk_type="base_pdk", ignored_sources='["lib/ring.py", "ext/ring.py"]')
    with pytest.raises(KeyError):
        FactoryRecord.from_depgraph(graph, "bare")
    with pytest.raises(KeyError):
        FactoryRecord.from_depgraph(graph, "absent")


# --- simulation results --------------------------------------------------------------

STORED = {
    "simulation_id": "id1",
    "component_name": "ring_abc",
    "factory_name": "ring",
    "component_settings": {"radius": 5.0},
    "model_parameters": {"loss": 0.1},
    "hyperparameters": {"zeta": 1, "alpha": [1, 2]},
    "simulation_type": "circuit",
    "pdk_name": "generic",
    "pdk_version": "",
    "simulation_date": "2024-01-01T00:00:00",
    "vantrel_version": "0.1.0",
    "result": {"s21": [0.5, 0.25]},
    "wavelengths": [1.5, 1.55],
    "execution_time_seconds": 0.25,
    "status": "success",
    "error_message": "",
}


def test_stored_result_key_order_and_status():
    # Built in another order than stored, as the simulation store does.
    shuffled = dict(reversed(list(STORED.items())))
    result = StoredSimulationResult.model_validate(shuffled)
    dumped = result.model_dump()
    assert list(dumped) == list(STORED)
    assert result.status == "success" and result.status is SimulationStatus.SUCCESS
    assert StoredSimulationResult.model_validate({**STORED, "status": "error"}).status != "success"
    assert json.dumps(dumped["hyperparameters"], sort_keys=True) == '{"alpha": [1, 2], "zeta": 1}'


def test_stored_result_orjson_round_trip():
    orjson = pytest.importorskip("orjson")
    result = StoredSimulationResult.model_validate(STORED)
    text = orjson.dumps(result.model_dump(), option=orjson.OPT_INDENT_2)
    assert list(json.loads(text)) == list(STORED)
    assert json.loads(text)["status"] == "success"
    assert StoredSimulationResult.model_validate(orjson.loads(text)) == result


def test_hyperparameters_keep_given_order():
    params = SimulationHyperparameters(zeta=1, alpha=2)
    assert list(params.model_dump()) == ["zeta", "alpha"]


def test_import_footprint():
    code = "import sys, vantrel.models\nprint('vantrel.settings' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
