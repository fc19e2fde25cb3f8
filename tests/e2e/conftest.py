"""End-to-end set-up: every outside service on the loopback, `veltrane` behind
a real MCP stdio client.

The stand-ins start once per session (one child process, see
standins/stack.py); the shared `veltrane` run serves every test that does
not need an environment of its own.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Iterator

import pytest

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from standins.stack import Stack, VeltraneServer  # noqa: E402


def _cannot_run() -> str | None:
    # The Cortex client builds its URL from the connection's host alone, so
    # the stand-in must own port 443 of the loopback.
    if os.geteuid() != 0:
        return "the Cortex stand-in needs port 443 (run as root)"
    return None


@pytest.fixture(scope="session")
def stack(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Stack]:
    if reason := _cannot_run():
        pytest.skip(reason)
    with Stack(tmp_path_factory.mktemp("standins")) as running:
        yield running


@pytest.fixture
def start_server(stack: Stack, tmp_path_factory: pytest.TempPathFactory) -> Iterator:
    """Start a `veltrane` run with extra environment; stopped after the test."""
    started: list[VeltraneServer] = []

    def start(**extra_env: str) -> VeltraneServer:
        base = tmp_path_factory.mktemp("veltrane")
        server = VeltraneServer(stack.server_env(base / "tmp", **extra_env), base / "veltrane.log")
        started.append(server)
        return server.start()

    yield start
    for server in started:
        server.stop()


@pytest.fixture(scope="session")
def server(stack: Stack, tmp_path_factory: pytest.TempPathFactory) -> Iterator[VeltraneServer]:
    base = tmp_path_factory.mktemp("veltrane-shared")
    with VeltraneServer(stack.server_env(base / "tmp"), base / "veltrane.log") as running:
        yield running


@pytest.fixture(autouse=True)
def _no_cortex_fault_left(request: pytest.FixtureRequest) -> Iterator[None]:
    yield
    if "stack" in request.fixturenames:
        request.getfixturevalue("stack").cortex_fault(None)
