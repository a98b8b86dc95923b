"""Layout library: components, PDKs, technology data and layout file exchange.

Every public name except ``__version__`` resolves on first access, so importing
the package loads neither the kernel library nor KLayout.
"""

import importlib

__version__ = "10.0.0"

_SUBMODULES = frozenset(
    {
        "config",
        "read",
        "pdk",
        "technology",
        "typings",
        "component",
        "generic_tech",
        "genpdk",
        "components",
        "containers",
        "samples",
        "_cell",
    }
)

# public name -> submodule that defines it
_EXPORTS = {
    "default_layout": "_layout",
    "Pdk": "pdk",
    "get_active_pdk": "pdk",
    "get_layer": "pdk",
    "get_component": "pdk",
    "cell": "_cell",
    "cell_with_module_name": "_cell",
    "Component": "component",
    "import_gds": "component",
    "LayerStack": "technology",
    "LayerViews": "technology",
}


def __getattr__(name: str):
    if name == "pmx":
        value = importlib.import_module("pallumet")
    elif name in _SUBMODULES:
        value = importlib.import_module(f"{__name__}.{name}")
    elif name in _EXPORTS:
        value = getattr(importlib.import_module(f"{__name__}.{_EXPORTS[name]}"), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_SUBMODULES, *_EXPORTS, "pmx"})
