"""The cell decorator: turns a component function into a cached, named factory."""

import functools
import hashlib
import inspect

import pallumet

from orbisk._layout import default_layout
from orbisk.component import Component


def cell(func=None, /, *, lvs_equivalent_ports=None):
    """Register ``func`` as a factory of the default layout; usable bare or with options."""
    return _decorator(func, lvs_equivalent_ports, with_module_name=False)


def cell_with_module_name(func=None, /, *, lvs_equivalent_ports=None):
    """As ``cell``, but cell names start with the last part of the function's module name."""
    return _decorator(func, lvs_equivalent_ports, with_module_name=True)


def _decorator(func, lvs_equivalent_ports, with_module_name):
    def decorate(f):
        return _make_factory(f, lvs_equivalent_ports, with_module_name)

    return decorate if func is None else decorate(func)


def _make_factory(func, lvs_equivalent_ports, with_module_name):
    factory_name = func.__name__
    prefix = ""
    if with_module_name:
        prefix = str(getattr(func, "__module__", None) or "").rpartition(".")[2] + "_"
    # key -> (cell index, base data, component): a cell counts as built while the layout
    # still holds that base data at that index
    built: dict[str, tuple[int, pallumet.TKCell, Component]] = {}

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        kwargs = _bind(func, args, kwargs)
        key = repr(sorted(kwargs.items()))
        cached = built.get(key)
        if cached is not None and default_layout.tkcells.get(cached[0]) is cached[1]:
            return cached[2]
        component = func(**kwargs)
        if not isinstance(component, Component):
            raise TypeError(
                f"{factory_name} must return a Component, not {type(component).__name__}"
            )
        _finish(component, factory, prefix, kwargs, key)
        built[key] = (component.cell_index(), component.base, component)
        return component

    factory = pallumet.Factory(
        name=factory_name, func=wrapper, lvs_equivalent_ports=lvs_equivalent_ports
    )
    default_layout.factories[factory_name] = factory
    return wrapper


def _bind(func, args, kwargs):
    """Name the positional arguments, so the cache key and settings see keywords only."""
    if not args:
        return dict(kwargs)
    try:
        signature = inspect.signature(func)
    except (TypeError, ValueError):
        raise TypeError(f"{func.__name__} takes keyword arguments only") from None
    named = {}
    for name, value in signature.bind_partial(*args, **kwargs).arguments.items():
        kind = signature.parameters[name].kind
        if kind is inspect.Parameter.VAR_KEYWORD:
            named.update(value)
        elif kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.POSITIONAL_ONLY):
            raise TypeError(f"{func.__name__}: argument {name!r} cannot be given by keyword")
        else:
            named[name] = value
    return named


def _finish(component, factory, prefix, kwargs, key):
    name = prefix + factory.name
    if kwargs:
        name += "_" + hashlib.md5(key.encode()).hexdigest()[:8]
    component.name = name
    base = component.base
    base.factory_name = factory.name
    base.settings = dict(kwargs)
    if base.lvs_equivalent_ports is None:
        base.lvs_equivalent_ports = factory.lvs_equivalent_ports
    component.kernel_layout.layout.cell(component.cell_index()).locked = True
