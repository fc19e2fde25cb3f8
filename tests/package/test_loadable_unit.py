"""The package as one loadable extension module serving its submodules."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import veltrane

SUBMODULES = [
    "veltrane.__main__",
    "veltrane._context",
    "veltrane._version",
    "veltrane.cortex",
    "veltrane.cortex_analyst_mcp",
    "veltrane.generate",
    "veltrane.semantic_model",
]

PACKAGE_DIR = Path(veltrane.__file__).parent


def run_python(code, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=False, **kwargs
    )


def test_only_export_is_the_module_initialisation_entry():
    nm = shutil.which("nm")
    assert nm, "binutils' nm is needed to read the dynamic symbol table"
    out = subprocess.run([nm, "-D", "--defined-only", veltrane.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_veltrane"]


def test_package_is_one_library_beside_its_data_file():
    assert Path(veltrane.__file__).name.startswith("__init__.")
    assert list(veltrane.__path__) == [str(PACKAGE_DIR)]
    assert (PACKAGE_DIR / "list_queries.gql").is_file()
    assert sorted(p.name for p in PACKAGE_DIR.iterdir() if p.name != "__pycache__") == sorted(
        [Path(veltrane.__file__).name, "list_queries.gql"]
    )


def test_importing_the_package_loads_no_submodule_and_defines_nothing():
    result = run_python(
        "import sys, json, veltrane;"
        "print(json.dumps([sorted(m for m in sys.modules if m.startswith('veltrane')),"
        " sorted(n for n in vars(veltrane) if not n.startswith('__'))]))"
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [["veltrane"], []]


@pytest.mark.parametrize(
    ("module", "loads"),
    [
        ("veltrane._version", ["veltrane", "veltrane._version"]),
        ("veltrane.semantic_model", ["veltrane", "veltrane.semantic_model"]),
    ],
)
def test_a_submodule_loads_only_what_it_imports(module, loads):
    result = run_python(
        f"import sys, json, {module};"
        "print(json.dumps(sorted(m for m in sys.modules if m.startswith('veltrane'))))"
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == loads


def test_module_attributes_are_those_of_an_ordinary_submodule():
    import importlib

    module = importlib.import_module("veltrane.semantic_model")
    assert module.__name__ == "veltrane.semantic_model"
    assert module.__spec__.name == "veltrane.semantic_model"
    assert module.__package__ == "veltrane"
    assert Path(module.__file__).parent == PACKAGE_DIR
    assert module.__loader__ is module.__spec__.loader
    assert importlib.import_module("veltrane.semantic_model") is module
    assert importlib.util.find_spec("veltrane.semantic_model").origin == module.__file__
    assert importlib.util.find_spec("veltrane.no_such_module") is None
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("veltrane.no_such_module")


def test_every_submodule_is_found_with_its_location():
    result = run_python(
        "import importlib.util, json, sys;"
        f"specs = [importlib.util.find_spec(n) for n in {SUBMODULES!r}];"
        "print(json.dumps([[s.name, s.origin, s.has_location] for s in specs]));"
        "print(json.dumps(sorted(m for m in sys.modules if m.startswith('veltrane'))))"
    )
    assert result.returncode == 0, result.stderr
    specs, loaded = (json.loads(line) for line in result.stdout.splitlines())
    assert [spec[0] for spec in specs] == SUBMODULES
    assert all(Path(origin).parent == PACKAGE_DIR and has_location for _, origin, has_location in specs)
    assert loaded == ["veltrane"]  # finding a module runs none of its body


def test_submodule_runs_as_a_program():
    result = subprocess.run(
        [sys.executable, "-m", "veltrane._version"], capture_output=True, text=True, timeout=60, check=False
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_python_dash_m_runs_the_entry_module_as_main(tmp_path):
    # With no catalogue configured the entry point fails in its first step:
    # the failure shows that `main` ran, as `__main__`, from `python -m veltrane`.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUARVEL_", "SNOWFLAKE__"))}
    result = subprocess.run(
        [sys.executable, "-m", "veltrane"],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode != 0
    assert "QUARVEL_SERVER is not set" in result.stderr


RUN_MODULES = r"""
import importlib, json, runpy, sys
out = {}
# As for a Python module: runpy runs the module's code in a namespace of its
# own, in a program that is already running, imported before or not.
ns = runpy.run_module("veltrane._version")
out["fresh"] = [ns["__name__"], ns["__version__"], list(ns["version_tuple"]), "veltrane._version" in sys.modules]
ns = runpy.run_module("veltrane.semantic_model", run_name="models_copy")
model = ns["SemanticModel"].from_yaml("name: m\ntables: []\n")
out["records"] = [ns["__name__"], ns["SemanticModel"].__module__, model.to_yaml()]
import veltrane._version
before = vars(veltrane._version).copy()
ns = runpy.run_module("veltrane._version", run_name="again")
out["imported"] = [ns["__name__"], ns["__version__"], vars(veltrane._version) == before]
# A name the finder cannot encode is not one of ours: the usual error, not a cast error.
try:
    importlib.import_module("veltrane.\udcff")
except ModuleNotFoundError as error:
    out["undecodable"] = type(error).__name__
print(json.dumps(out))
"""


def test_runpy_runs_every_served_module_in_the_namespace_it_is_given():
    result = subprocess.run(
        [sys.executable, "-W", "error", "-W", "ignore::RuntimeWarning:runpy", "-c", RUN_MODULES],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out["fresh"] == ["veltrane._version", "0.1.3", [0, 1, 3], False]
    assert out["records"] == ["models_copy", "models_copy", "name: m\ntables: []\n"]
    assert out["imported"] == ["again", "0.1.3", True]
    assert out["undecodable"] == "ModuleNotFoundError"
