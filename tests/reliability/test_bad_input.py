"""Bad input: over two hundred generated `candidate_urns` and `query` values
through the MCP client, against one server run.

Every call answers in bounded time with either a good answer or a tool
error whose message is one of the system's own (a check's message, the
catalogue SDK's parse error, the catalogue's not-found error, the argument
validation of the MCP library); the server keeps running, and its resident
memory stays flat across the run.
"""

from __future__ import annotations

import re
from typing import Any, Iterator

import pytest
from _bad_input import CUSTOMERS_URN, candidate_urn_values, query_values
from _fault_proxy import FaultProxy
from _reliability_support import GOOD_QUESTION, GOOD_URNS, Run, assert_answered, assert_clear_tool_error

from standins.stack import Stack, VeltraneServer

CALL_BOUND = 60.0
# Resident memory may grow this much over the whole run after the warm-up.
RSS_GROWTH_BOUND_KB = 96 * 1024

URN_ERRORS = [
    r"^No candidate urns provided$",
    r"^Only up to 4 candidate urns are supported$",
    r"^Only dataset urns are supported$",
    r"^Only snowflake datasets are supported$",
    r"^Invalid URN .+: [a-z].*$",
    r"^Dataset urn:quarvel:dataset:.* not found in the catalogue$",
    r"^\d+ validation errors? for call\[run_cortex_analyst\]\ncandidate_urns(\.\d+)?\n  Input should be a valid (list|string)",
]
QUERY_ERRORS = [
    r"^1 validation error for call\[run_cortex_analyst\]\nquery\n  Input should be a valid string",
]


@pytest.fixture(scope="module")
def run(server_env, snowflake_proxy: FaultProxy, tmp_path_factory: pytest.TempPathFactory, stack: Stack) -> Iterator[Run]:
    base = tmp_path_factory.mktemp("bad-input")
    started = Run(VeltraneServer(server_env(base / "tmp"), base / "veltrane.log"), snowflake_proxy).start()
    try:
        yield started
    finally:
        started.server.stop()


@pytest.fixture(scope="module")
def memory(run: Run, stack: Stack) -> Iterator[dict[str, int]]:
    """Resident memory after a warm-up (the good path, and one of each kind of
    failure), and at the end of the module."""
    for urns in (GOOD_URNS, [CUSTOMERS_URN], ["not a urn"], [f"{CUSTOMERS_URN[:-6]}x,PROD)"], 5 * GOOD_URNS):
        run.ask(GOOD_QUESTION, urns)
    seen = {"before": run.rss_kb()}
    yield seen
    seen["after"] = run.rss_kb()


def answer_or_known_error(stack: Stack, result: Any, errors: list[str]) -> str:
    if not result.is_error:
        assert_answered(stack, result)
        return "answer"
    message = assert_clear_tool_error(result, "|".join(f"(?:{p})" for p in errors), bare=True)
    return next(p for p in errors if re.search(p, message, re.S))


def test_generated_candidate_urns(stack: Stack, run: Run, memory: dict[str, int]) -> None:
    values = candidate_urn_values()
    outcomes: dict[str, int] = {}
    for value in values:
        result = run.ask(GOOD_QUESTION, value, timeout=CALL_BOUND)
        try:
            kind = answer_or_known_error(stack, result, URN_ERRORS)
        except AssertionError as exc:
            raise AssertionError(f"candidate_urns={value!r:.300}: {exc}") from None
        outcomes[kind] = outcomes.get(kind, 0) + 1
    print(f"{len(values)} candidate_urns values: {outcomes}")
    assert outcomes.get("answer", 0) >= 3  # duplicates and four good URNs are good input
    assert len(outcomes) >= len(URN_ERRORS), "every kind of failure was met"
    assert run.alive()


def test_generated_queries(stack: Stack, run: Run, memory: dict[str, int]) -> None:
    values = query_values()
    outcomes: dict[str, int] = {}
    for value in values:
        result = run.ask(value, [CUSTOMERS_URN], timeout=CALL_BOUND)
        try:
            kind = answer_or_known_error(stack, result, QUERY_ERRORS)
        except AssertionError as exc:
            raise AssertionError(f"query={value!r:.300}: {exc}") from None
        outcomes[kind] = outcomes.get(kind, 0) + 1
    print(f"{len(values)} query values: {outcomes}")
    # Every text is a question the analyst answers; only other JSON types fail.
    assert outcomes["answer"] == sum(isinstance(v, str) for v in values)
    assert run.alive()


def test_server_still_serves_and_memory_stayed_flat(stack: Stack, run: Run, memory: dict[str, int], secret_values) -> None:
    assert len(candidate_urn_values()) + len(query_values()) >= 200
    assert_answered(stack, run.ask(GOOD_QUESTION, GOOD_URNS))
    after = run.rss_kb()
    print(f"resident memory: {memory['before']} kB after the warm-up, {after} kB at the end")
    assert after - memory["before"] < RSS_GROWTH_BOUND_KB
    secret_values.assert_absent(
        {"server stderr": run.log(), **{f"error {i}": text for i, text in enumerate(run.errors)}}
    )
