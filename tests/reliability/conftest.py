"""Reliability set-up: the end-to-end stand-ins, with two fault proxies of our
own in front of the catalogue service and the Snowflake emulation, and
`veltrane` runs behind a real MCP stdio client.

Every run gets known secret values (Snowflake password, catalogue token,
language-model key) so that any test can look for them in what the server
writes and answers; the session token is learned from the Snowflake proxy,
which sees the login answer and every request's Authorization header.
"""

from __future__ import annotations

import contextlib
import gc
import json
import os
import secrets
import sys
import time
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
for path in (ROOT, HERE):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

from _fault_proxy import FaultProxy  # noqa: E402

from _reliability_support import Run  # noqa: E402

from standins.stack import Stack, VeltraneServer  # noqa: E402

# Known secret values: distinctive enough that no other text holds them.
SNOWFLAKE_PASSWORD = "sfpw-" + secrets.token_hex(12)
CATALOGUE_TOKEN = "qvtok-" + secrets.token_hex(12)


def _cannot_run() -> str | None:
    # The Cortex client builds its URL from the connection's host alone, so
    # the stand-in must own port 443 of the loopback.
    if os.geteuid() != 0:
        return "the Cortex stand-in needs port 443 (run as root)"
    return None


def _running_stack() -> Stack | None:
    """The stand-ins another test area of this session already started.

    Port 443 serves one Cortex stand-in per machine, so a second `Stack` in
    the same session would wait for the first one to end, which happens
    only when the session ends.
    """
    for obj in gc.get_objects():
        if isinstance(obj, Stack) and obj.endpoints is not None and obj._proc is not None:  # noqa: SLF001
            return obj
    return None


@pytest.fixture(scope="session")
def stack(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Stack]:
    if reason := _cannot_run():
        pytest.skip(reason)
    if (running := _running_stack()) is not None:
        yield running
        return
    with Stack(tmp_path_factory.mktemp("standins")) as started:
        yield started


@pytest.fixture(scope="session")
def catalogue_proxy(stack: Stack) -> Iterator[FaultProxy]:
    """The catalogue service, run with a token, behind a fault proxy."""
    import quarvel_local

    with quarvel_local.running(quarvel_local.DEMO_SNAPSHOT, token=CATALOGUE_TOKEN, subprocess_mode=True) as url:
        with FaultProxy(url, "catalogue proxy") as proxy:
            yield proxy


@pytest.fixture(scope="session")
def snowflake_proxy(stack: Stack) -> Iterator[FaultProxy]:
    sf = stack.endpoints.snowflake  # type: ignore[union-attr]
    with FaultProxy(f"http://{sf['host']}:{sf['port']}", "snowflake proxy") as proxy:
        yield proxy


def llm_key(stack: Stack) -> str:
    return stack.endpoints.llm_api_key  # type: ignore[union-attr]


class Secrets:
    """The secret values of this session's runs."""

    def __init__(self, stack: Stack, snowflake_proxy: FaultProxy) -> None:
        self._stack = stack
        self._proxy = snowflake_proxy

    def values(self) -> dict[str, str]:
        found = {
            "snowflake password": SNOWFLAKE_PASSWORD,
            "catalogue token": CATALOGUE_TOKEN,
            "language-model key": llm_key(self._stack),
        }
        for i, token in enumerate(self._proxy.login_tokens):
            found[f"session token {i}"] = token
        for i, token in enumerate(self._proxy.master_tokens):
            found[f"master token {i}"] = token
        return found

    def assert_absent(self, texts: dict[str, str]) -> None:
        """None of the secret values appears in any of `texts` (name -> text)."""
        assert self._proxy.login_tokens, "no session token was learned"
        leaks = [(secret, where) for secret, value in self.values().items() for where, text in texts.items() if value in text]
        assert not leaks, f"secret values found: {leaks}"


@pytest.fixture(scope="session")
def secret_values(stack: Stack, snowflake_proxy: FaultProxy) -> Secrets:
    return Secrets(stack, snowflake_proxy)


@pytest.fixture(scope="session")
def server_env(
    stack: Stack, catalogue_proxy: FaultProxy, snowflake_proxy: FaultProxy
) -> Callable[..., dict[str, str]]:
    """The environment of one run: every service reached through the proxies."""

    def make(tmpdir: Path, **extra: str) -> dict[str, str]:
        sf = stack.endpoints.snowflake  # type: ignore[union-attr]
        connect_args = {k: v for k, v in sf.items() if k not in ("account", "user", "password")}
        connect_args["port"] = snowflake_proxy.port
        connect_args.update(json.loads(extra.pop("CONNECT_ARGS", "{}")))
        env = stack.server_env(
            tmpdir,
            QUARVEL_SERVER=catalogue_proxy.url,
            QUARVEL_TOKEN=CATALOGUE_TOKEN,
            SNOWFLAKE__CONNECTION__PASSWORD=SNOWFLAKE_PASSWORD,
            SNOWFLAKE__CONNECTION__CONNECT_ARGS=json.dumps(connect_args),
        )
        env.update(extra)
        return env

    return make


@pytest.fixture
def start_run(
    server_env: Callable[..., dict[str, str]], snowflake_proxy: FaultProxy, tmp_path: Path
) -> Iterator[Callable[..., Run]]:
    """Start `veltrane` runs for this test (TMPDIR a fresh folder each); stopped after it."""
    runs: list[Run] = []

    def start(**extra_env: str) -> Run:
        base = tmp_path / f"run{len(runs)}"
        server = VeltraneServer(server_env(base / "tmp", **extra_env), base / "veltrane.log")
        run = Run(server, snowflake_proxy)
        runs.append(run)
        return run.start()

    yield start
    for run in runs:
        run.server.stop()


@pytest.fixture(autouse=True)
def _no_fault_left(request: pytest.FixtureRequest) -> Iterator[None]:
    yield
    names = request.fixturenames
    if "stack" in names:
        stack = request.getfixturevalue("stack")
        stack.cortex_fault(None)
        stack.llm_fault(None)
    for name in ("catalogue_proxy", "snowflake_proxy"):
        if name in names:
            proxy: FaultProxy = request.getfixturevalue(name)
            proxy.respond, proxy.delay = None, 0.0
            if not proxy.running:
                proxy.start()
