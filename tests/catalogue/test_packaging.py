"""The catalogue project's dependencies.

A server installs the SDK (`quarvel`) beside veltrane, so the project's own
dependencies are what the SDK imports and nothing more; what the local
service and the Snowflake emulation (`quarvel_local`) import besides comes
with the `local` extra, which tools/setup, the demo and the tests install.
"""

from __future__ import annotations

import ast
import sys
import tomllib
from importlib.metadata import packages_distributions
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

CATALOGUE = Path(__file__).resolve().parents[2] / "catalogue"
PROJECT = tomllib.loads((CATALOGUE / "pyproject.toml").read_text())["project"]


def names(requirements: list[str]) -> set[str]:
    return {canonicalize_name(Requirement(text).name) for text in requirements}


BASE = names(PROJECT["dependencies"])
LOCAL = names(PROJECT["optional-dependencies"]["local"])


def imported_distributions(package: str) -> set[str]:
    """The distributions that provide what the package's sources import, at
    the top or inside a function, less the standard library and the
    project's own packages."""
    modules = set()
    for path in sorted((CATALOGUE / package).rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.Import):
                modules.update(alias.name.partition(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                modules.add(node.module.partition(".")[0])
    modules -= set(sys.stdlib_module_names) | {"quarvel", "quarvel_local"}
    providers = packages_distributions()
    unprovided = sorted(m for m in modules if m not in providers)
    assert not unprovided, f"{package} imports modules that no installed distribution provides: {unprovided}"
    return {canonicalize_name(dist) for m in modules for dist in providers[m]}


def test_the_sdk_depends_on_exactly_what_it_imports():
    imported = imported_distributions("quarvel")
    assert {"requests", "sqlglot", "pydantic", "snowflake-connector-python"} <= imported
    assert sorted(BASE) == sorted(imported)


def test_the_local_extra_brings_what_the_service_and_emulation_import_and_no_more():
    imported = imported_distributions("quarvel_local")
    assert {"fakesnow", "uvicorn", "starlette", "graphql-core"} <= imported
    assert sorted(imported - BASE - LOCAL) == []
    assert sorted(LOCAL - imported) == []
    # What only the service and the emulation need stays out of a server's install.
    assert sorted(BASE & (imported - imported_distributions("quarvel"))) == []
