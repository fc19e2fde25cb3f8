"""What several reliability tests share: the good call, its check, and the
table of faults of the outside services, each played one at a time."""

from __future__ import annotations

import contextlib
import json
import re
import time
from pathlib import Path
from dataclasses import dataclass
from typing import Any, Callable, Iterator

import requests
from _fault_proxy import FaultProxy, Reply, Request, overlapping

from standins.cortex_server import FAULT_400_BODY, FAULT_500_BODY
from standins.stack import (
    ORDER_ITEMS_URN,
    ORDERS_URN,
    Stack,
    VeltraneServer,
    demo_urn,
    error_text,
    process_alive,
    result_payload,
)

TOOL = "run_cortex_analyst"
GOOD_QUESTION = "How many orders are there?"
GOOD_URNS = [ORDERS_URN]
# A question over two tables: the build asks the language model for their
# relationship.
JOIN_QUESTION = "How many order items were sold for each order status?"
JOIN_URNS = [ORDER_ITEMS_URN, ORDERS_URN]

# The catalogue client's bound in the fault runs (QUARVEL_TIMEOUT), and how
# long the slow catalogue holds each answer back.
CATALOGUE_TIMEOUT = 2
CATALOGUE_DELAY = CATALOGUE_TIMEOUT + 2.0
# No fault may take longer than this to come back as an error.
FAULT_CALL_BOUND = 60.0
# The connector's own settings in the fault runs, given the documented way
# (SNOWFLAKE__CONNECTION__CONNECT_ARGS): a bound on its retries of a request
# that gets no answer (it has none by default, and retries for ever), and
# a heartbeat that keeps a long-idle session alive.
SNOWFLAKE_CONNECT_ARGS = {"network_timeout": 2, "client_session_keep_alive": True}

_sql_cache: dict[str, list[dict[str, Any]]] = {}


def tool_error(message: str) -> str:
    return f"Error calling tool {TOOL!r}: {message}"


def rows_of(stack: Stack, sql: str) -> list[dict[str, Any]]:
    if sql not in _sql_cache:
        _sql_cache[sql] = stack.query(sql)
    return _sql_cache[sql]


def assert_answered(stack: Stack, result: Any) -> dict[str, Any]:
    """A good answer: the three keys, SQL served by the stand-in, the emulation's rows."""
    assert not result.is_error, error_text(result)
    payload = result_payload(result)
    assert list(payload) == ["text", "sql", "results"]
    assert payload["text"].startswith("This is our interpretation of your question:")
    assert isinstance(payload["sql"], str) and payload["sql"]
    assert payload["results"] == rows_of(stack, payload["sql"])
    return payload


def assert_clear_tool_error(result: Any, pattern: str, bare: bool = False) -> str:
    """A tool error whose message (after the library's prefix) matches `pattern`.

    `bare`: the message may also come without the prefix, as the library
    reports arguments that fail its validation before the tool runs."""
    assert result.is_error, f"expected a tool error, got {result}"
    text = error_text(result)
    prefix = tool_error("")
    assert text.startswith(prefix) or bare, text[:2000]
    message = text.removeprefix(prefix)
    assert re.search(pattern, message, re.S), f"{pattern!r} not in {message[:2000]!r}"
    assert "Traceback (most recent call last)" not in message
    return message


# ------------------------------------------------------ calls side by side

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


# --------------------------------------------------------------------- runs


class Run:
    """One `veltrane` process behind an MCP client, with what tests look at."""

    def __init__(self, server: VeltraneServer, snowflake_proxy: FaultProxy) -> None:
        self.server = server
        self._snowflake_proxy = snowflake_proxy
        self.errors: list[str] = []
        self.pid: int | None = None
        self.session_token: str | None = None

    def start(self, learn_token: bool = True) -> Run:
        """Start the server; with `learn_token`, its session token is the one
        login the Snowflake proxy saw meanwhile (runs started one at a time)."""
        before = len(self._snowflake_proxy.login_tokens)
        self.server.start()
        self.pid = find_server_pid(self.server.tmpdir)
        if learn_token:
            tokens = self._snowflake_proxy.login_tokens[before:]
            assert len(tokens) == 1, f"expected one Snowflake login for the run, saw {len(tokens)}"
            self.session_token = tokens[0]
        return self

    def learn_token(self, call: Callable[[], Any]) -> None:
        """The session token is the one that the SQL of `call` (a good call,
        made while no other run calls) went out with."""
        before = len(self._snowflake_proxy.snapshot())
        call()
        tokens = {
            e.token for e in self._snowflake_proxy.snapshot()[before:] if e.path.startswith("/queries/v1/query-request")
        }
        assert len(tokens) == 1, tokens
        (self.session_token,) = tokens

    def ask(self, query: Any, candidate_urns: Any, timeout: float = 120) -> Any:
        result = self.server.call_tool("run_cortex_analyst", {"query": query, "candidate_urns": candidate_urns}, timeout)
        if result.is_error:
            self.errors.append(error_text(result))
        return result

    def alive(self) -> bool:
        return self.pid is not None and process_alive(self.pid)

    def rss_kb(self) -> int:
        return rss_kb(self.pid)  # type: ignore[arg-type]

    def log(self) -> str:
        return self.server.log_path.read_text(errors="replace") if self.server.log_path.exists() else ""


def start_runs(runs: list[Run]) -> list[Run]:
    """Start the runs side by side (start-up takes seconds), the first one
    alone: on a fresh MLflow store, concurrent first starts race in creating
    its tables and experiment (MLflow's own set-up). Session tokens are then
    learned per run with `learn_token`."""
    import threading

    errors: list[BaseException] = []

    def start(run: Run) -> None:
        try:
            run.start(learn_token=False)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    if runs:
        start(runs[0])
    threads = [threading.Thread(target=start, args=(run,)) for run in runs[1:]]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return runs


def find_server_pid(tmpdir: Path, timeout: float = 10) -> int:
    """The pid of the `veltrane` process whose TMPDIR is `tmpdir`."""
    wanted = f"TMPDIR={tmpdir}".encode()
    deadline = time.monotonic() + timeout
    while True:
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            with contextlib.suppress(OSError):
                cmdline = (entry / "cmdline").read_bytes()
                if b"veltrane" not in cmdline:
                    continue
                if wanted in (entry / "environ").read_bytes().split(b"\0"):
                    return int(entry.name)
        if time.monotonic() > deadline:
            raise RuntimeError(f"no veltrane process with {wanted.decode()}")
        time.sleep(0.1)


def rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


# ------------------------------------------------------------------- faults


@dataclass
class Services:
    stack: Stack
    catalogue: FaultProxy
    snowflake: FaultProxy


GRAPHQL_FAULT = "stand-in fault: the search index is unavailable"
SQL_FAULT_CODE = "002003"
SQL_FAULT = "SQL compilation error: Object 'ANALYTICS.PUBLIC.ORDERS' does not exist or not authorized."


def _graphql_errors(_request: Request) -> Reply:
    return Reply(200, json.dumps({"data": None, "errors": [{"message": GRAPHQL_FAULT}]}).encode())


def _failed_sql(request: Request) -> Reply | None:
    if not request.path.startswith("/queries/v1/query-request"):
        return None
    body = {
        "data": {"errorCode": SQL_FAULT_CODE, "sqlState": "42S02"},
        "code": SQL_FAULT_CODE,
        "message": SQL_FAULT,
        "success": False,
    }
    return Reply(200, json.dumps(body).encode())


@contextlib.contextmanager
def _cortex(services: Services, mode: str) -> Iterator[None]:
    with services.stack.cortex_faulted(mode):
        yield


@contextlib.contextmanager
def _llm(services: Services, mode: str) -> Iterator[None]:
    services.stack.llm_fault(mode)
    try:
        yield
    finally:
        services.stack.llm_fault(None)


def drop_session(services: Services, token: str) -> None:
    """The emulation ends the run's session and cuts its open connections."""
    sf = services.stack.endpoints.snowflake  # type: ignore[union-attr]
    r = requests.post(
        f"http://{sf['host']}:{sf['port']}/session?delete=true",
        headers={"Authorization": f'Snowflake Token="{token}"'},
        timeout=10,
    )
    assert r.json()["success"], r.text
    services.snowflake.stop()
    services.snowflake.start()


@dataclass
class Fault:
    name: str
    play: Callable[[Services, str], contextlib.AbstractContextManager[Any]]
    pattern: str
    urns: list[str]
    question: str
    comes_back: bool = True


def _play(factory: Callable[[Services], contextlib.AbstractContextManager[Any]]) -> Callable[[Services, str], Any]:
    return lambda services, _token: factory(services)


@contextlib.contextmanager
def _dropped(services: Services, token: str) -> Iterator[None]:
    drop_session(services, token)
    yield


FAULTS = [
    Fault(
        "catalogue-stopped",
        _play(lambda s: s.catalogue.stopped()),
        r"^Cannot reach catalogue service at http://127\.0\.0\.1:\d+/api/graphql: .*Connection refused",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    Fault(
        "catalogue-slow",
        _play(lambda s: s.catalogue.faulted(delay=CATALOGUE_DELAY)),
        rf"^Catalogue service at http://127\.0\.0\.1:\d+/api/graphql did not answer within {CATALOGUE_TIMEOUT} s$",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    Fault(
        "catalogue-graphql-errors",
        _play(lambda s: s.catalogue.faulted(respond=_graphql_errors)),
        rf"^Catalogue service error: {re.escape(GRAPHQL_FAULT)}$",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    Fault(
        "llm-500",
        _play(lambda s: _llm(s, "error_500")),
        r"InternalServerError.*The server had an error while processing your request",
        JOIN_URNS,
        JOIN_QUESTION,
    ),
    Fault(
        "llm-malformed-json",
        _play(lambda s: _llm(s, "malformed_json")),
        r"Invalid JSON",
        JOIN_URNS,
        JOIN_QUESTION,
    ),
    Fault(
        "llm-bad-relationship-type",
        _play(lambda s: _llm(s, "bad_relationship_type")),
        r"relationship_type\s+Input should be 'many_to_one' or 'one_to_one'",
        JOIN_URNS,
        JOIN_QUESTION,
    ),
    Fault(
        "cortex-400",
        _play(lambda s: _cortex(s, "status_400")),
        "^" + re.escape(f"Failed request with status 400: {FAULT_400_BODY}") + "$",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    Fault(
        "cortex-500",
        _play(lambda s: _cortex(s, "status_500")),
        "^" + re.escape(f"Failed request with status 500: {FAULT_500_BODY}") + "$",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    Fault(
        "cortex-not-json",
        _play(lambda s: _cortex(s, "not_json")),
        r"^Expecting value: line 1 column 1 \(char 0\)$",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    Fault(
        "cortex-two-sql",
        _play(lambda s: _cortex(s, "two_sql")),
        r"^Multiple SQL queries generated$",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    Fault(
        "snowflake-sql-fails",
        _play(lambda s: s.snowflake.faulted(respond=_failed_sql)),
        rf"^{SQL_FAULT_CODE} \(42S02\): .*{re.escape(SQL_FAULT)}$",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    Fault(
        "snowflake-unreachable",
        _play(lambda s: s.snowflake.stopped()),
        r"^250003: Failed to execute request: .*Connection refused",
        GOOD_URNS,
        GOOD_QUESTION,
    ),
    # Last: a session the emulation has ended cannot come back in this run.
    Fault(
        "snowflake-dropped",
        _dropped,
        r"^Failed request with status 401: .*Unauthorized: the token is no live session",
        GOOD_URNS,
        GOOD_QUESTION,
        comes_back=False,
    ),
]


def play_fault(fault: Fault, services: Services, run: Any) -> list[str]:
    """One fault on a running server: the call fails clearly and in bounded
    time, the server keeps running, and (where the service came back) the
    next good call succeeds. Returns the error messages seen."""
    messages = []
    with fault.play(services, run.session_token):
        started = time.monotonic()
        result = run.ask(fault.question, fault.urns, timeout=FAULT_CALL_BOUND)
        assert time.monotonic() - started < FAULT_CALL_BOUND
        messages.append(assert_clear_tool_error(result, fault.pattern))
    assert run.alive(), "the server ended"
    if fault.comes_back:
        assert_answered(services.stack, run.ask(GOOD_QUESTION, GOOD_URNS))
    return messages


def session_live(stack: Stack, token: str) -> bool:
    """Whether the Snowflake emulation still holds the session of `token`."""
    sf = stack.endpoints.snowflake  # type: ignore[union-attr]
    r = requests.post(
        f"http://{sf['host']}:{sf['port']}/session/heartbeat",
        headers={"Authorization": f'Snowflake Token="{token}"'},
        json={},
        timeout=10,
    )
    return r.status_code == 200 and bool(r.json().get("success"))
