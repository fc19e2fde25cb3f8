"""Load: eight tool calls at once over one MCP session, and three clients at
once, each with its own server process. Every call gets its own right
answer, and a run's one Snowflake connection is never used by two calls at
the same time (the Snowflake proxy sees every request with its session
token and when it started and ended)."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Iterator

import pytest
from _fault_proxy import FaultProxy
from _reliability_support import (
    GOOD_QUESTION,
    GOOD_URNS,
    TABLES,
    Run,
    assert_answered,
    assert_connection_never_shared,
    check_answer,
    start_runs,
    timed_ask,
)

from standins.stack import Stack, VeltraneServer


@pytest.fixture(scope="module")
def runs(server_env, snowflake_proxy: FaultProxy, tmp_path_factory: pytest.TempPathFactory) -> Iterator[list[Run]]:
    started = []
    for i in range(3):
        base: Path = tmp_path_factory.mktemp(f"load{i}")
        started.append(Run(VeltraneServer(server_env(base / "tmp"), base / "veltrane.log"), snowflake_proxy))
    try:
        start_runs(started)
        yield started
    finally:
        for run in started:
            run.server.stop()


def test_eight_calls_at_once_over_one_session(stack: Stack, runs: list[Run], snowflake_proxy: FaultProxy) -> None:
    run = runs[0]
    run.learn_token(lambda: assert_answered(stack, run.ask(GOOD_QUESTION, GOOD_URNS)))
    since = len(snowflake_proxy.snapshot())
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda table: timed_ask(run, table), TABLES))
    # All eight were under way together, as the client sees it.
    assert max(a[1] for a in answers) < min(a[2] for a in answers)
    for table, _, _, result in answers:
        check_answer(stack, table, result)
    assert_connection_never_shared(snowflake_proxy, since, [run])
    assert run.alive()


def test_three_clients_at_once_each_with_its_own_server(
    stack: Stack, runs: list[Run], snowflake_proxy: FaultProxy
) -> None:
    for run in runs:
        if run.session_token is None:
            run.learn_token(lambda run=run: assert_answered(stack, run.ask(GOOD_QUESTION, GOOD_URNS)))
    assert len({run.session_token for run in runs}) == 3, "each server has a connection of its own"
    since = len(snowflake_proxy.snapshot())
    work = [(run, table) for table in list(TABLES)[:3] for run in runs]
    with ThreadPoolExecutor(len(work)) as pool:
        answers = list(pool.map(lambda job: (job[0], *timed_ask(*job)), work))
    assert max(a[2] for a in answers) < min(a[3] for a in answers)
    for _, table, _, _, result in answers:
        check_answer(stack, table, result)
    assert_connection_never_shared(snowflake_proxy, since, runs)
    assert all(run.alive() for run in runs)
