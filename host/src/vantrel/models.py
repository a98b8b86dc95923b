"""Data models shared by the system: IDE messages, factory records, simulation results."""

import enum
import json
import os
from json.encoder import encode_basestring_ascii as _encode_text
from pathlib import Path
from typing import Any, Literal

from pydantic import BaseModel, ConfigDict

# --- IDE messages -------------------------------------------------------------
# `kind` comes first in every message so the IDE can tell them apart from the JSON.


class Message(BaseModel):
    kind: str = "message"


class SolidviewMessage(Message):
    kind: Literal["solidview"] = "solidview"
    content: str


class ShowGdsMessage(Message):
    kind: Literal["show_gds"] = "show_gds"
    gds: str
    lyrdb: str


class ReloadFactoriesMessage(Message):
    kind: Literal["reload_factories"] = "reload_factories"


class ReloadLayoutMessage(Message):
    kind: Literal["reload_layout"] = "reload_layout"
    cell: str


class BuildErrorMessage(Message):
    kind: Literal["build_error"] = "build_error"
    cell: str
    message: str


# --- Factory records ------------------------------------------------------------


def _absolute(text: str) -> Path:
    if not os.path.isabs(text):
        # Imported here: the settings module must stay out of this module's load.
        from vantrel import settings

        text = os.path.join(settings.get_project_dir(), text)
    # What `Path.resolve()` gives, at half its cost (a registration resolves every source file),
    # without its extra check for symbolic-link loops.
    return Path(os.path.realpath(text))


class FactoryRecord(BaseModel):
    name: str
    source: str
    status: str = "UNKNOWN"
    message: str = ""
    pdk_type: str = "pdk"
    ignored_sources: str = "[]"

    def __eq__(self, other: object) -> bool:
        # A record holds its six fields and nothing else, so two plain records are equal exactly
        # when their field dicts are: the answer BaseModel gives, without its general machinery
        # (a registration compares every stored record).
        if type(self) is FactoryRecord and type(other) is FactoryRecord:
            return self.__dict__ == other.__dict__
        return super().__eq__(other)

    def absolute_source(self) -> Path | None:
        return _absolute(self.source) if self.source else None

    def ignored_sources_list(self) -> list[str]:
        return json.loads(self.ignored_sources)

    def absolute_ignored_sources_list(self) -> list[Path]:
        return [_absolute(text) for text in self.ignored_sources_list()]

    @classmethod
    def from_depgraph(cls, G, name: str) -> "FactoryRecord":
        node = G.nodes[name]
        # The validator itself, given the mapping: what `model_validate` runs, without its wrapper
        # or a keyword call; a registration makes hundreds of these.
        return cls.__pydantic_validator__.validate_python({
            "name": name,
            "source": node["source"],
            "pdk_type": node["pdk_type"],
            "ignored_sources": _json_list(node["other_sources"]),
        })


def _json_list(values) -> str:
    """`json.dumps(list(values))`, written directly when every value is plain text."""
    values = list(values)
    if not values:
        return "[]"
    if all(type(value) is str for value in values):
        return "[" + ", ".join(map(_encode_text, values)) + "]"
    return json.dumps(values)


# --- Simulation results ---------------------------------------------------------

SimulationType = str
SerializedSimulationResult = dict[str, Any]


class SimulationStatus(enum.StrEnum):
    SUCCESS = "success"
    ERROR = "error"


class SimulationHyperparameters(BaseModel):
    model_config = ConfigDict(extra="allow")


class StoredSimulationResult(BaseModel):
    # `model_parameters` is a real field name, not pydantic's namespace.
    model_config = ConfigDict(protected_namespaces=())

    simulation_id: str
    component_name: str
    factory_name: str
    component_settings: dict[str, Any]
    model_parameters: dict[str, Any]
    hyperparameters: SimulationHyperparameters
    simulation_type: SimulationType
    pdk_name: str
    pdk_version: str = ""
    simulation_date: str
    vantrel_version: str
    result: SerializedSimulationResult
    wavelengths: list[float]
    execution_time_seconds: float
    status: SimulationStatus = SimulationStatus.SUCCESS
    error_message: str = ""
