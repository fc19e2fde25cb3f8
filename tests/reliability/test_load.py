"""Load: eight tool calls at once over one MCP session, and three clients at
once, each with its own server process. Every call gets its own right
answer, and a run's one Snowflake connection is never used by two calls at
the same time (the Snowflake proxy sees every request with its session
token and when it started and ended)."""

from __future__ import annotations

import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Iterator

import pytest
from _fault_proxy import FaultProxy, overlapping
from _reliability_support import GOOD_QUESTION, GOOD_URNS, Run, assert_answered, start_runs

from standins.stack import Stack, VeltraneServer, demo_urn

# One question per table; each answer must count that table's rows.
TABLES = {
    "customers": "analytics.public.customers",
    "orders": "analytics.public.orders",
    "products": "analytics.public.products",
    "suppliers": "analytics.public.suppliers",
    "categories": "analytics.public.categories",
    "stores": "analytics.public.stores",
    "regions": "analytics.public.regions",
    "payments": "analytics.finance.payments",
}


def question(table: str) -> tuple[str, list[str]]:
    return f"How many {table} are there?", [demo_urn(TABLES[table])]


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


def check_answer(stack: Stack, table: str, result: Any) -> None:
    payload = assert_answered(stack, result)
    physical = TABLES[table].upper()
    assert f"FROM {physical}" in payload["sql"], (table, payload["sql"])
    assert len(payload["results"]) == 1


def timed_ask(run: Run, table: str) -> tuple[str, float, float, Any]:
    q, urns = question(table)
    started = time.monotonic()
    result = run.ask(q, urns)
    return table, started, time.monotonic(), result


def assert_connection_never_shared(snowflake_proxy: FaultProxy, since: int, runs: list[Run]) -> None:
    exchanges = [e for e in snowflake_proxy.snapshot()[since:] if e.token]
    tokens = {e.token for e in exchanges}
    assert {run.session_token for run in runs} <= tokens
    assert overlapping(exchanges, key=lambda e: e.token) == []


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
