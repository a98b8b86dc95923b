"""Cost of the binding layer's call path against the same bodies written in Python."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import harness  # noqa: E402

import _support_probe as probe  # noqa: E402
import vantrel.core.lazy as lazy  # noqa: E402

# Many short rounds, best taken: a busy machine disturbs few of them.
NUMBER = 40_000
REPEAT = 25


# The same bodies as Python code, reading their globals as the C++ functions do.
class PyLazyModule:
    def __init__(self, module_name):
        self.module_name = module_name
        self._module = None

    def unlazy(self):
        return self._module


class PyLazyCallable:
    def __init__(self, module_name, function_name):
        self.module_name = module_name
        self.function_name = function_name
        self._func = None

    def unlazy(self):
        if self._func is not None:
            return self._func
        import importlib

        self._func = getattr(importlib.import_module(self.module_name), self.function_name)
        return self._func

    def __call__(self, *args, **kwargs):
        return self.unlazy()(*args, **kwargs)


def py_unlazy(obj):
    return obj.unlazy() if isinstance(obj, (PyLazyModule, PyLazyCallable)) else obj


def py_pair(a, b=None):
    return a if b is None else b


def py_named(text):
    if type(text) is not str:
        raise TypeError(f"Argument 'text' has incorrect type (expected str, got {type(text).__name__})")
    return text


def target(x):
    return x


def raising(fn):
    def call():
        try:
            fn(1)
        except TypeError:
            pass
    return call


def run():
    ours_handle = lazy.LazyCallable(__name__, "target")
    py_handle = PyLazyCallable(__name__, "target")
    ours_handle(1), py_handle(1)
    # Both sides are called through a plain global name, so no attribute look-up is timed.
    ns = dict(globals(), ours_handle=ours_handle, py_handle=py_handle, ours_named=raising(probe.named),
              py_named=raising(py_named), unlazy=lazy.unlazy, pair=probe.pair)

    def compare(*statements, number=NUMBER):
        return harness.compare_statements(*statements, namespace=ns, repeat=REPEAT, number=number)

    rows = []
    ours, base = compare('unlazy("x")', 'py_unlazy("x")')
    rows.append(harness.Row("lazy.unlazy(text)", ours, base, "Python def", 0.6))

    # The handle's own cost: its call less a direct call of the target, measured in the same rounds.
    ours, base, direct = compare("ours_handle(1)", "py_handle(1)", "target(1)")
    rows.append(harness.Row("LazyCallable call overhead", ours - direct, base - direct, "Python class", 0.8))

    ours, base = compare("pair(1, b=2)", "py_pair(1, b=2)")
    rows.append(harness.Row("f(a, b=None) called f(1, b=2)", ours, base, "Python def", 0.7))

    ours, base = compare("ours_named()", "py_named()", number=NUMBER // 10)
    rows.append(harness.Row("declared str given int (TypeError)", ours, base, "Python def"))
    return rows


if __name__ == "__main__":
    harness.main(run)
