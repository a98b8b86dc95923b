"""The generic PDK: a small photonic process with one metal stack."""

import functools
import math

import pallumet

from orbisk.components import bend, splitter, straight
from orbisk.pdk import Pdk
from orbisk.technology import (
    DerivedLayer,
    KLayoutTechnology,
    LayerLevel,
    LayerStack,
    LayerView,
    LayerViews,
    LogicalLayer,
)


class LAYER(pallumet.LayerEnum):
    WG = (1, 0)
    SLAB = (2, 0)
    SHALLOW = (3, 0)
    M1 = (41, 0)
    VIA1 = (44, 0)
    M2 = (45, 0)
    TEXT = (66, 0)


FILL_COLORS = {
    "WG": "#ff0000",
    "SLAB": "#ff8000",
    "SHALLOW": "#ffc0c0",
    "M1": "#0000ff",
    "VIA1": "#8000ff",
    "M2": "#00c0ff",
    "TEXT": None,
}

CONNECTIVITY = [("M1", "VIA1", "M2")]


def straight_model() -> dict:
    return {("o1", "o2"): 1 + 0j, ("o2", "o1"): 1 + 0j}


def bend_model() -> dict:
    loss = 0.99 + 0j
    return {("o1", "o2"): loss, ("o2", "o1"): loss}


def splitter_model() -> dict:
    half = complex(1 / math.sqrt(2))
    return {
        ("o1", "o2"): half,
        ("o2", "o1"): half,
        ("o1", "o3"): half,
        ("o3", "o1"): half,
    }


def layer_stack() -> LayerStack:
    def level(layer, thickness, zmin):
        return LayerLevel(layer=LogicalLayer(layer=layer), thickness=thickness, zmin=zmin)

    shallow = LayerLevel(
        layer=DerivedLayer(
            layer1=LogicalLayer(layer=LAYER.WG), layer2=LogicalLayer(layer=LAYER.SLAB), operation="not"
        ),
        derived_layer=LogicalLayer(layer=LAYER.SHALLOW),
        thickness=0.13,
        zmin=0.09,
    )
    return LayerStack(
        layers={
            "core": level(LAYER.WG, 0.22, 0.0),
            "slab": level(LAYER.SLAB, 0.09, 0.0),
            "shallow_etch": shallow,
            "metal1": level(LAYER.M1, 0.5, 1.5),
            "via1": level(LAYER.VIA1, 0.5, 2.0),
            "metal2": level(LAYER.M2, 0.5, 2.5),
        }
    )


def layer_views() -> LayerViews:
    return LayerViews(
        layer_views={
            member.name: LayerView(name=member.name, layer=member, fill_color=FILL_COLORS[member.name])
            for member in LAYER
        }
    )


def make_pdk(name: str) -> Pdk:
    """A new PDK called ``name`` with the generic cells, models and technology."""
    return Pdk(
        name=name,
        cells={
            "straight": straight,
            "bend": bend,
            "splitter": splitter,
            "straight_wide": functools.partial(straight, width=2.0),
        },
        models={"straight": straight_model, "bend": bend_model, "splitter": splitter_model},
        layers=LAYER,
        layer_stack=layer_stack(),
        layer_views=layer_views(),
        connectivity=CONNECTIVITY,
        klayout_technology=KLayoutTechnology(name=name, layers=LAYER, connectivity=CONNECTIVITY),
    )


@functools.cache
def get_generic_pdk() -> Pdk:
    return make_pdk("generic")
