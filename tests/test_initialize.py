"""The start-up module: layout-library policies and the kernel's show hook, at import."""

import pytest

from host_testing.fixtures import run_snippet

CHECKS = (
    "import sys\n"
    "import vantrel.core.initialize as init\n"
    "from orbisk.config import CONF\n"
    "print(init.__doc__, init.__all__, CONF.on_collision, CONF.on_placer_error, sep='|')\n"
)


@pytest.mark.parametrize(
    "before, after, hooked",
    [
        # Kernel already imported: the hook is set at once.
        ("import pallumet\n", "", True),
        # Not imported: a plain import leaves the hook waiting ...
        ("", "import pallumet\n", False),
        # ... and the kernel's lazy module handle installs it at first use.
        ("", "from vantrel.core.lazy import lazy_import\nlazy_import('pallumet').config\n", True),
    ],
)
def test_show_hook_and_policies(before, after, hooked):
    code = before + CHECKS + (
        "print('pallumet' in sys.modules)\n" + after +
        "import pallumet\n"
        "print(pallumet.config.show_function is init.cellview)\n"
    )
    out = run_snippet(code)
    assert out.returncode == 0, out.stderr
    frame, kernel_loaded, result = out.stdout.strip().splitlines()
    assert frame == "Delayed initialization tasks.|[]|warning|warning"
    assert kernel_loaded == str(bool(before))
    assert result == str(hooked)


def test_missing_layout_library_fails_the_import():
    code = (
        "from host_testing.fixtures import block_imports\n"
        "with block_imports('orbisk'):\n"
        "    try:\n"
        "        import vantrel.core.initialize\n"
        "    except ModuleNotFoundError as e:\n"
        "        print('failed', e.name)\n"
    )
    out = run_snippet(code)
    assert out.stdout.strip() == "failed orbisk", out.stderr
