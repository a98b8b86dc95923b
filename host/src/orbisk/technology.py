"""Technology data: layer stacks, layer views and KLayout technology files."""

from collections.abc import Iterable
from pathlib import Path
from typing import Any, Literal
from xml.sax.saxutils import escape

from pydantic import BaseModel, ConfigDict, field_validator


class _Model(BaseModel):
    """A model whose fields may also be given by position, in field order."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    def __init__(self, /, *args: Any, **data: Any) -> None:
        fields = list(type(self).model_fields)
        if len(args) > len(fields):
            raise TypeError(f"{type(self).__name__} takes at most {len(fields)} positional arguments")
        for field, value in zip(fields, args):
            if field in data:
                raise TypeError(f"{type(self).__name__} got {field!r} twice")
            data[field] = value
        super().__init__(**data)


def layer_pair(layer: Any) -> tuple[int, int]:
    """(layer, datatype) of a layer enumeration member or of a two-item sequence."""
    if hasattr(layer, "layer") and hasattr(layer, "datatype"):
        return int(layer.layer), int(layer.datatype)
    if isinstance(layer, (tuple, list)) and len(layer) == 2:
        return int(layer[0]), int(layer[1])
    raise TypeError(f"not a layer: {layer!r}")


def find_layer(layers: Any, name: str) -> Any:
    """The entry called ``name`` in a PDK's layers (an enumeration class or an iterable), or None."""
    if layers is None:
        return None
    members = getattr(layers, "__members__", None)
    if members is not None:
        return members.get(name)
    return next((entry for entry in layers if getattr(entry, "name", None) == name), None)


class LogicalLayer(_Model):
    layer: Any


class DerivedLayer(_Model):
    layer1: "LogicalLayer | DerivedLayer"
    layer2: "LogicalLayer | DerivedLayer"
    operation: Literal["and", "or", "not", "xor"]


class LayerLevel(_Model):
    layer: Any
    thickness: float
    zmin: float
    derived_layer: LogicalLayer | None = None


class LayerStack(_Model):
    layers: dict[str, LayerLevel] | None = None

    def get_component_with_derived_layers(self, component):
        """A copy of ``component``'s tree in a scratch layout, with the derived levels drawn."""
        from orbisk.component import copy_to_scratch_layout

        copy = copy_to_scratch_layout(component)
        for level in (self.layers or {}).values():
            if isinstance(level.layer, DerivedLayer) and level.derived_layer is not None:
                region = _derived_region(copy, level.layer)
                target = copy.kernel_layout.layer(*layer_pair(level.derived_layer.layer))
                copy.shapes(target).insert(region)
        return copy


def _derived_region(cell, layer: "LogicalLayer | DerivedLayer"):
    import klayout.db as kdb

    if isinstance(layer, LogicalLayer):
        index = cell.kernel_layout.layer(*layer_pair(layer.layer))
        return kdb.Region(cell.begin_shapes_rec(index))
    a = _derived_region(cell, layer.layer1)
    b = _derived_region(cell, layer.layer2)
    match layer.operation:
        case "and":
            return a & b
        case "or":
            return a | b
        case "not":
            return a - b
        case "xor":
            return a ^ b


class Color(_Model):
    """An RGB colour, kept as lower-case "#rrggbb"."""

    value: str

    @field_validator("value", mode="before")
    @classmethod
    def _normalise(cls, value: Any) -> str:
        if isinstance(value, Color):
            return value.value
        if isinstance(value, (tuple, list)):
            if len(value) != 3 or not all(0 <= int(c) <= 255 for c in value):
                raise ValueError(f"not an (r, g, b) colour: {value!r}")
            return "#" + "".join(f"{int(c):02x}" for c in value)
        if isinstance(value, str) and value.startswith("#"):
            digits = value[1:]
            if len(digits) == 3:
                digits = "".join(c * 2 for c in digits)
            if len(digits) == 6:
                try:
                    int(digits, 16)
                except ValueError:
                    pass
                else:
                    return "#" + digits.lower()
        raise ValueError(f"not a colour: {value!r}")

    def as_hex(self) -> str:
        return self.value


def _color_or_none(value: Any) -> Color | None:
    return value if value is None or isinstance(value, Color) else Color(value)


class LayerView(_Model):
    name: str
    layer: tuple[int, int]
    fill_color: Color | None = None
    frame_color: Color | None = None
    visible: bool = True

    @field_validator("layer", mode="before")
    @classmethod
    def _pair(cls, value: Any) -> tuple[int, int]:
        return layer_pair(value)

    @field_validator("fill_color", "frame_color", mode="before")
    @classmethod
    def _color(cls, value: Any) -> Color | None:
        return _color_or_none(value)


class LayerViews(_Model):
    layer_views: dict[str, LayerView] = {}

    def get_from_tuple(self, pair: Iterable[int]) -> LayerView:
        wanted = tuple(pair)
        for view in self.layer_views.values():
            if view.layer == wanted:
                return view
        raise ValueError(f"No layer view for {wanted}")

    def to_lyp(self, filepath) -> Path:
        """Write the views as a KLayout layer-properties file."""
        path = Path(filepath)
        lines = ['<?xml version="1.0" encoding="utf-8"?>', "<layer-properties>"]
        for view in self.layer_views.values():
            lines += [
                " <properties>",
                f"  {_color_element('frame-color', view.frame_color or view.fill_color)}",
                f"  {_color_element('fill-color', view.fill_color)}",
                f"  <visible>{'true' if view.visible else 'false'}</visible>",
                f"  <name>{escape(view.name)}</name>",
                f"  <source>{view.layer[0]}/{view.layer[1]}@1</source>",
                " </properties>",
            ]
        lines.append("</layer-properties>")
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        return path


def _color_element(tag: str, color: Color | None) -> str:
    return f"<{tag}/>" if color is None else f"<{tag}>{color.as_hex()}</{tag}>"


class KLayoutTechnology(_Model):
    name: str
    layers: Any = None
    connectivity: list[tuple[str, ...]] | None = None

    def write_tech(self, directory) -> Path:
        """Write ``<directory>/tech.lyt`` with one connectivity stack."""
        import klayout.db as kdb

        tech = kdb.Technology()
        tech.name = self.name
        tech.dbu = 0.001
        stack = kdb.NetTracerConnectivity()
        stack.name = self.name
        symbols: dict[str, str] = {}
        for chain in self.connectivity or []:
            for a, via, b in _connection_triples(chain):
                stack.connection(a, via, b)
                for name in filter(None, (a, via, b)):
                    symbols[name] = self._symbol(name)
        for name, expression in symbols.items():
            stack.symbol(name, expression)
        tech.component("connectivity").add(stack)
        path = Path(directory)
        path.mkdir(parents=True, exist_ok=True)
        path = path / "tech.lyt"
        path.write_text(tech.to_xml(), encoding="utf-8")
        return path

    def _symbol(self, name: str) -> str:
        entry = find_layer(self.layers, name)
        if entry is None:
            raise ValueError(f"Layer {name!r} not found in the technology's layers")
        layer, datatype = layer_pair(entry)
        return f"{layer}/{datatype}"


def _connection_triples(chain: tuple[str, ...]) -> list[tuple[str, str, str]]:
    """(metal, via, metal) triples of a layer chain; a pair connects without a via."""
    if len(chain) == 2:
        return [(chain[0], "", chain[1])]
    if len(chain) < 3 or len(chain) % 2 == 0:
        raise ValueError(f"A connectivity entry needs 2 layers or an odd number of layers, got {chain!r}")
    return [tuple(chain[i : i + 3]) for i in range(0, len(chain) - 1, 2)]
