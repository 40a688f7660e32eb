"""Importing the package: each module first in a fresh interpreter, and vexosdk.vexo loading
every module that is built."""
import pytest

from conftest import PYTHON_DIR

MODULES = sorted(p.name.split(".")[0] for p in (PYTHON_DIR / "vexosdk").glob("*.so"))


def test_every_module_of_the_package_is_built():
    assert {"errors", "context", "unit_traits", "vexo", "bias", "board", "chip", "acquisition",
            "trigger", "pacer", "cooling", "build_rev", "axi"} <= set(MODULES)


@pytest.mark.parametrize("module", MODULES)
def test_each_module_imports_first_in_a_fresh_interpreter(module, python_run):
    result = python_run(f"import vexosdk.{module} as m; print(m.__name__)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"vexosdk.{module}"


def test_importing_vexo_loads_every_module(python_run):
    result = python_run("import sys, vexosdk.vexo\n"
                        "print(sorted(m[8:] for m in sys.modules if m.startswith('vexosdk.')))")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == repr(MODULES)


def test_every_module_binds_the_errors_module():
    import importlib
    from vexosdk import errors
    for module in MODULES:
        if module != "errors":
            assert importlib.import_module(f"vexosdk.{module}").errors is errors
