"""Lazy handles and deferred attribute assignment, as the other modules and users use them."""

import inspect
import itertools
import sys
import types

import pytest

import vantrel.core.lazy as lazy

_ids = itertools.count()


@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Writes a fresh top-level package (the handle table never clears, so names are unique)."""
    monkeypatch.syspath_prepend(str(tmp_path))

    def make(body="", submodules=None):
        name = f"lazyfixture_{next(_ids)}"
        pkg = tmp_path / name
        pkg.mkdir()
        (pkg / "__init__.py").write_text("IMPORTS = 1\n" + body)
        for sub, text in (submodules or {}).items():
            (pkg / f"{sub}.py").write_text(text)
        return name

    return make


def test_module_frame():
    assert lazy.__doc__ == "Lazy module imports."
    assert lazy.__all__ == ["lazy_import", "lazy_setattr", "unlazy"]
    assert lazy.CACHE is not None and isinstance(lazy.SETATTR_CACHE, dict)
    for cls, doc in ((lazy.LazyModule, "A class to lazily import modules."),
                     (lazy.LazyCallable, "A class to lazily call a function.")):
        assert cls.__mro__ == (cls, object)
        assert cls.__doc__ == doc
        assert cls.__module__ == "vantrel.core.lazy"
    assert list(vars(lazy.LazyModule)).index("unlazy") < list(vars(lazy.LazyModule)).index("__getattr__")


@pytest.mark.parametrize(
    "func, doc, signature",
    [
        (lazy.lazy_import, "Lazily import a module.", "(module_name, *callables)"),
        (lazy.lazy_module, "Lazily import a module.", "(module_name)"),
        (lazy.lazy_callable, "Lazily import a function.", "(module_name, function_name)"),
        (lazy.unlazy, "Get the underlying object of a lazy import.", "(obj)"),
        (lazy.lazy_setattr, "Lazily set an attribute on a LazyModule.", "(module_with_attrs, value)"),
        (lazy.LazyModule.__init__, "Lazily imported module.", "(self, module_name)"),
        (lazy.LazyModule.unlazy, None, "(self)"),
        (lazy.LazyModule.__getattr__, None, "(self, item)"),
        (lazy.LazyCallable.__init__, "Lazily callable function.", "(self, module_name, function_name)"),
        (lazy.LazyCallable.__call__, "Call the lazily imported function.", "(self, *args, **kwargs)"),
    ],
)
def test_docstrings_and_signatures(func, doc, signature):
    assert func.__doc__ == doc
    assert str(inspect.signature(func)) == signature


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: lazy.lazy_import(), "lazy_import() takes at least 1 positional argument (0 given)"),
        (lambda: lazy.lazy_import(None),
         "Argument 'module_name' has incorrect type (expected str, got NoneType)"),
        (lambda: lazy.lazy_import("m", 5),
         "Argument 'function_name' has incorrect type (expected str, got int)"),
        (lambda: lazy.lazy_module("a", "b"), "lazy_module() takes exactly 1 positional argument (2 given)"),
        (lambda: lazy.lazy_callable("a"), "lazy_callable() takes exactly 2 positional arguments (1 given)"),
        (lambda: lazy.unlazy(obj=1, x=2), "unlazy() got an unexpected keyword argument 'x'"),
        (lambda: lazy.lazy_setattr("a.b", 1, value=2),
         "lazy_setattr() got multiple values for keyword argument 'value'"),
        (lambda: lazy.lazy_setattr(b"a.b", 1),
         "Argument 'module_with_attrs' has incorrect type (expected str, got bytes)"),
        (lambda: lazy.LazyModule(), "__init__() takes exactly 1 positional argument (0 given)"),
        (lambda: lazy.LazyCallable("m", None),
         "Argument 'function_name' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_str_subclass_is_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Name"):
        lazy.lazy_module(Name("json"))


def test_handles_are_shared_per_key(make_package):
    name = make_package("def f(x):\n    return x + 1\ndef g():\n    return 'g'\n")
    handle = lazy.lazy_import(name)
    assert isinstance(handle, lazy.LazyModule)
    assert lazy.lazy_import(name) is handle is lazy.lazy_module(name) is lazy.lazy_import(module_name=name)
    assert lazy.CACHE[name] is handle

    f = lazy.lazy_import(name, "f")
    assert isinstance(f, lazy.LazyCallable) and f is lazy.lazy_callable(name, "f")
    pair = lazy.lazy_import(name, "f", "g")
    assert pair == [f, lazy.lazy_callable(name, "g")]
    twice = lazy.lazy_import(name, "g", "g")
    assert twice[0] is twice[1]
    assert name not in sys.modules


def test_module_handle_imports_on_first_attribute_read(make_package):
    name = make_package("VALUE = 42\n")
    handle = lazy.lazy_import(name)
    assert handle._module is None and name not in sys.modules
    assert handle.VALUE == 42
    module = sys.modules[name]
    assert handle._module is module
    assert lazy.CACHE[name] is module and lazy.lazy_import(name) is module
    assert handle.unlazy() is module and lazy.unlazy(handle) is module


def test_callable_handle_fetches_on_first_call(make_package):
    name = make_package("def add(a, b=0, *, c=0):\n    return a + b + c\n")
    add, other = lazy.lazy_import(name, "add", "missing")
    assert add(1, b=2, c=3) == 6
    fetched = sys.modules[name].add
    assert add._func is fetched and lazy.CACHE[(name, "add")] is fetched
    assert lazy.lazy_import(name, "add") is fetched
    mixed = lazy.lazy_import(name, "add", "missing")
    assert mixed[0] is fetched and mixed[1] is other
    with pytest.raises(AttributeError):
        other()
    assert other._func is None and lazy.CACHE[(name, "missing")] is other


def test_handles_act_as_plain_objects_until_used(make_package):
    name = make_package()
    handle, func = lazy.LazyModule(name), lazy.LazyCallable(name, "f")
    str(handle), repr(func), hash(handle), bool(func), handle == func
    assert "module_name" in dir(handle)
    assert not isinstance(handle, types.ModuleType)
    assert handle.__doc__ == "A class to lazily import modules."
    with pytest.raises(AttributeError):
        func.anything
    assert name not in sys.modules
    assert name not in lazy.CACHE  # direct construction does not enter the table


def test_module_handle_attribute_reads(make_package):
    name = make_package("module_name = 'shadowed'\n")
    handle = lazy.LazyModule(name)
    assert handle.module_name == name
    assert not hasattr(handle, "nope")  # imports, then the module's AttributeError
    assert name in sys.modules
    handle.extra = 1
    assert handle.extra == 1 and not hasattr(sys.modules[name], "extra")


def test_non_callable_attribute(make_package):
    name = make_package("VERSION = '1.0'\n")
    handle = lazy.LazyCallable(name, "VERSION")
    assert "LazyCallable object" in str(handle)
    assert handle.unlazy() == "1.0"
    with pytest.raises(TypeError, match="not callable"):
        handle()


def test_import_failure_is_retried(tmp_path, monkeypatch):
    monkeypatch.syspath_prepend(str(tmp_path))
    name = f"lazyfixture_late_{next(_ids)}"
    handle = lazy.lazy_import(name)
    for _ in range(2):
        with pytest.raises(ModuleNotFoundError):
            getattr(handle, "x", None)  # not an AttributeError, so the default does not apply
        assert handle._module is None and lazy.CACHE[name] is handle
    (tmp_path / f"{name}.py").write_text("x = 3\n")
    assert handle.x == 3 and lazy.CACHE[name] is sys.modules[name]


def test_submodule_handle_keeps_package_entry(make_package):
    name = make_package(submodules={"sub": "Y = 2\n"})
    package_handle = lazy.lazy_import(name)
    lazy.lazy_setattr(f"{name}.A", 1)
    assert lazy.lazy_import(f"{name}.sub").Y == 2
    assert lazy.CACHE[name] is package_handle
    assert lazy.SETATTR_CACHE[name] == {("A",): 1}
    assert package_handle.A == 1
    assert name not in lazy.SETATTR_CACHE


def test_unlazy_passes_other_values():
    marker = object()
    assert lazy.unlazy(5) == 5 and lazy.unlazy(marker) is marker


class TestLazySetattr:
    def test_without_attribute_does_nothing(self):
        before = dict(lazy.SETATTR_CACHE)
        assert lazy.lazy_setattr("json", 1) is None
        assert lazy.lazy_setattr("", 1) is None
        assert lazy.SETATTR_CACHE == before

    def test_imported_package_is_set_at_once(self, make_package):
        name = make_package("class S:\n    pass\n")
        pkg = __import__(name)
        lazy.lazy_setattr(f"{name}.A", 7)
        lazy.lazy_setattr(f"{name}.S.A", 8)
        assert pkg.A == 7 and pkg.S.A == 8
        assert name not in lazy.SETATTR_CACHE
        with pytest.raises(AttributeError):
            lazy.lazy_setattr(f"{name}.missing.A", 1)

    def test_pending_values_apply_in_order_on_first_use(self, make_package):
        name = make_package("order = []\nclass Log:\n    def __setattr__(self, k, v):\n"
                            "        order.append((k, v))\nlog = Log()\n")
        lazy.lazy_setattr(f"{name}.log.A", 1)
        lazy.lazy_setattr(f"{name}.log.B", 2)
        lazy.lazy_setattr(f"{name}.log.A", 3)
        assert list(lazy.SETATTR_CACHE[name].items()) == [(("log", "A"), 3), (("log", "B"), 2)]
        lazy.lazy_callable(name, "order").unlazy()  # a callable handle leaves them pending
        assert name in lazy.SETATTR_CACHE
        assert lazy.lazy_import(name).order == [("A", 3), ("B", 2)]
        assert name not in lazy.SETATTR_CACHE

    def test_failure_while_applying_keeps_entry(self, make_package):
        name = make_package()
        lazy.lazy_setattr(f"{name}.A", 1)
        lazy.lazy_setattr(f"{name}.S.B", 2)
        handle = lazy.lazy_import(name)
        with pytest.raises(AttributeError):
            handle.unlazy()
        module = sys.modules[name]
        assert module.A == 1
        assert lazy.SETATTR_CACHE[name] == {("A",): 1, ("S", "B"): 2}
        assert handle.unlazy() is module  # used: nothing is applied again


def test_callable_handle_passes_arguments_on(make_package):
    name = make_package("def echo(*args, **kwargs):\n    return args, kwargs\n")
    echo = lazy.lazy_import(name, "echo")
    assert echo() == ((), {})
    assert echo(1, 2, k=3) == ((1, 2), {"k": 3})
    assert echo(*range(3), **{"a": 1, "b": 2}) == ((0, 1, 2), {"a": 1, "b": 2})
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'self'"):
        echo(1, self=2)


def test_handle_without_state_recurses_like_python():
    # __getattr__ looking up a missing attribute of its own: a RecursionError, not a crash.
    with pytest.raises(RecursionError):
        object.__new__(lazy.LazyModule).anything


def test_class_signatures_come_from_init():
    assert str(inspect.signature(lazy.LazyModule)) == "(module_name)"
    assert str(inspect.signature(lazy.LazyCallable)) == "(module_name, function_name)"


def test_loaded_handles_still_answer_through_a_replaced_unlazy(make_package, monkeypatch):
    name = make_package("VALUE = 1\ndef f():\n    return 'module'\n")
    module, func = lazy.LazyModule(name), lazy.LazyCallable(name, "f")
    assert module.VALUE == 1 and func() == "module"  # both loaded
    other = types.SimpleNamespace(VALUE=2)

    class Sub(lazy.LazyCallable):
        def unlazy(self):
            return lambda: "subclass"

    assert Sub(name, "f")() == "subclass"
    func.unlazy = lambda: (lambda: "instance")
    assert func() == "instance"
    monkeypatch.setattr(lazy.LazyModule, "unlazy", lambda self: other)
    assert module.VALUE == 2
