"""Faults of each outside service, one at a time, in one server run; and no
secret value in anything that run writes or answers.

The run lives for the whole module: each fault must leave the server
serving, and the next good call must succeed in the same run. The dropped
Snowflake session comes last, because nothing brings it back in a run.
"""

from __future__ import annotations

import json
import time
from pathlib import Path
from typing import Iterator

import pytest
from _fault_proxy import FaultProxy
from _reliability_support import (
    CATALOGUE_TIMEOUT,
    FAULT_CALL_BOUND,
    FAULTS,
    GOOD_QUESTION,
    GOOD_URNS,
    SNOWFLAKE_CONNECT_ARGS,
    Fault,
    Run,
    Services,
    assert_answered,
    assert_clear_tool_error,
    play_fault,
)

from standins.stack import Stack, VeltraneServer


@pytest.fixture(scope="module")
def services(stack: Stack, catalogue_proxy: FaultProxy, snowflake_proxy: FaultProxy) -> Services:
    return Services(stack, catalogue_proxy, snowflake_proxy)


@pytest.fixture(scope="module")
def fault_run(server_env, snowflake_proxy: FaultProxy, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Run]:
    base: Path = tmp_path_factory.mktemp("faults")
    env = server_env(
        base / "tmp", QUARVEL_TIMEOUT=str(CATALOGUE_TIMEOUT), CONNECT_ARGS=json.dumps(SNOWFLAKE_CONNECT_ARGS)
    )
    run = Run(VeltraneServer(env, base / "veltrane.log"), snowflake_proxy).start()
    run.played = set()  # type: ignore[attr-defined]
    try:
        yield run
    finally:
        run.server.stop()


def _play(fault: Fault, services: Services, run: Run) -> None:
    play_fault(fault, services, run)
    run.played.add(fault.name)  # type: ignore[attr-defined]


def test_good_call_before_any_fault(stack: Stack, fault_run: Run, snowflake_proxy: FaultProxy) -> None:
    assert_answered(stack, fault_run.ask(GOOD_QUESTION, GOOD_URNS))
    # The connector settings reached the connection: its login asked for a
    # session kept alive.
    assert snowflake_proxy.login_parameters[-1].get("CLIENT_SESSION_KEEP_ALIVE") is True


@pytest.mark.parametrize("fault", [f for f in FAULTS if f.comes_back], ids=lambda f: f.name)
def test_fault_fails_the_call_clearly_and_the_run_recovers(fault: Fault, services: Services, fault_run: Run) -> None:
    _play(fault, services, fault_run)


def test_dropped_snowflake_session_fails_every_later_call_without_hanging(
    services: Services, fault_run: Run, snowflake_proxy: FaultProxy
) -> None:
    (dropped,) = [f for f in FAULTS if not f.comes_back]
    _play(dropped, services, fault_run)
    # One connection per run: the later calls cannot get a new session, and
    # each fails as clearly and as quickly as the first.
    for _ in range(3):
        started = time.monotonic()
        result = fault_run.ask(GOOD_QUESTION, GOOD_URNS, timeout=FAULT_CALL_BOUND)
        assert time.monotonic() - started < 10
        assert_clear_tool_error(result, dropped.pattern)
    assert fault_run.alive()
    logins = [e for e in snowflake_proxy.snapshot() if e.path.startswith("/session/v1/login-request")]
    assert fault_run.session_token not in [e.token for e in logins]
    assert len(snowflake_proxy.login_tokens) == len(set(snowflake_proxy.login_tokens))


def test_no_secret_in_the_runs_output_or_errors(services: Services, fault_run: Run, secret_values) -> None:
    """The good path and every fault (those not yet played in this module are
    played now), then the server stops: neither its stderr, which carries its
    log, nor any error text returned to the client holds a secret value."""
    if "snowflake-dropped" not in fault_run.played:  # type: ignore[attr-defined]
        assert_answered(services.stack, fault_run.ask(GOOD_QUESTION, GOOD_URNS))
    for fault in FAULTS:
        if fault.name not in fault_run.played:  # type: ignore[attr-defined]
            _play(fault, services, fault_run)
    fault_run.server.stop()
    assert len(fault_run.errors) >= len(FAULTS)
    log = fault_run.log()
    assert "Building semantic model file for" in log, "the run's log is not on its stderr"
    secret_values.assert_absent(
        {"server stderr": log, **{f"error {i}": text for i, text in enumerate(fault_run.errors)}}
    )
