"""The server's standard output carries JSON-RPC messages and nothing else,
from its start to the end of the process, whatever fails behind a call and
whatever a library in the process prints.

A client of our own speaks to the `veltrane` command over its pipes and keeps
every byte the command writes to its standard output. The MCP library's
client would not do: it skips a line it cannot parse with no more than a log
record, so a library printing into the stream goes unseen there, while a
stricter client drops the connection.

Each case plays one failure of an outside service behind a tool call: the
call must still get its error answer, every line the server wrote meanwhile
must be one JSON-RPC 2.0 message (a blank line or a colour-coded banner is a
fault), and after its input ends the process must end by itself, with exit
status 0 and still nothing else on its output. Text a library prints during
a call may sit in a buffer and reach the output only as the process ends, so
the stream is checked once more after the process has gone.

The language model's failures each get a run of their own, stopped right
after its call, so that what the stop flushes is laid at that failure's
door. The other services' faults are switched on and off in one shared run,
which is stopped last. A library loaded into two more runs prints through
each route to the standard output, mid-run and from an exit handler; every
line must end up in the server's standard error, never in the stream, both
when the stop finds nothing running and when it abandons a running call.
The runs start side by side (start-up takes seconds each).
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import socket
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest
from _fault_proxy import FaultProxy
from _raw_channel import STOP_BOUND, RawChannel, error_of, payload_of, tool_call
from _reliability_support import (
    CATALOGUE_TIMEOUT,
    FAULT_CALL_BOUND,
    FAULTS,
    GOOD_QUESTION,
    GOOD_URNS,
    JOIN_QUESTION,
    JOIN_URNS,
    SNOWFLAKE_CONNECT_ARGS,
    Fault,
    _llm,
    Services,
    rows_of,
)

from standins.stack import Stack

# ------------------------------------------------------------------- cases


def closed_port() -> int:
    """A loopback port nothing listens on (bound, then released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _unreachable_llm(_base: Path) -> dict[str, str]:
    url = f"http://127.0.0.1:{closed_port()}/v1"
    return {"OPENAI_BASE_URL": url, "OPENAI_API_BASE": url}


def _as_is(_base: Path) -> dict[str, str]:
    return {}


def _in_env(_services: Services, _token: Any) -> contextlib.AbstractContextManager[None]:
    # The fault is in the run's environment: nothing to switch.
    return contextlib.nullcontext()


_known = {fault.name: fault for fault in FAULTS}
SHARED = "shared"


@dataclass(frozen=True)
class Case:
    fault: Fault
    # What a run of its own adds to the environment (given the run's folder);
    # None: the case plays on the shared run.
    env: Callable[[Path], dict[str, str]] | None = None

    @property
    def run(self) -> str:
        return SHARED if self.env is None else self.fault.name


# Every way the language model fails, each in a run of its own.
LLM_CASES = [
    Case(
        Fault(
            "llm-key-refused",
            _in_env,
            r"^litellm\.AuthenticationError: .*Incorrect API key provided",
            JOIN_URNS,
            JOIN_QUESTION,
        ),
        lambda _base: {"OPENAI_API_KEY": "sk-refused-by-the-stand-in"},
    ),
    Case(_known["llm-500"], _as_is),
    Case(
        Fault(
            "llm-malformed-body",
            lambda services, _token: _llm(services, "malformed_body"),
            r"^litellm\.InternalServerError: .*Expecting value",
            JOIN_URNS,
            JOIN_QUESTION,
        ),
        _as_is,
    ),
    Case(_known["llm-malformed-json"], _as_is),
    Case(_known["llm-bad-relationship-type"], _as_is),
    Case(
        Fault("llm-unreachable", _in_env, r"^litellm\.InternalServerError: .*Connection error", JOIN_URNS, JOIN_QUESTION),
        _unreachable_llm,
    ),
]

# The other services' faults, each switched on for its call in the shared
# run (every one after which the service comes back within the run).
SHARED_CASES = [Case(fault) for fault in FAULTS if fault.comes_back and not fault.name.startswith("llm-")]


def _shared_env(_base: Path) -> dict[str, str]:
    return {"QUARVEL_TIMEOUT": str(CATALOGUE_TIMEOUT), "CONNECT_ARGS": json.dumps(SNOWFLAKE_CONNECT_ARGS)}


# ------------------------------------------------ a library that prints

PRINTING_LIBRARY = "printing-library"
PROBE_MARK = "stray-output-probe:"
# Each way a library reaches the standard output, while the server runs and
# from an exit handler: Python's sys.stdout (block-buffered on a pipe and
# not flushed, as litellm prints its banner), C stdio (likewise buffered)
# and file descriptor 1 itself.
LIBRARY_PRINTS = [f"{route} {when}" for when in ("mid-run", "at exit") for route in ("sys.stdout", "C stdio", "fd 1")]
TRIGGER_VARIABLE = "STRAY_OUTPUT_PROBE_TRIGGER"

# Loaded by the interpreter of the server (as `sitecustomize`, from the
# run's PYTHONPATH) before `veltrane` starts: it prints once when the test
# creates the trigger file, and once more from an exit handler.
_PROBE_SOURCE = f"""
import atexit, ctypes, os, threading, time

_libc = ctypes.CDLL(None)
_trigger = os.environ.get({TRIGGER_VARIABLE!r})


def _print_everywhere(when):
    print({PROBE_MARK!r}, "sys.stdout", when)
    _libc.puts(f"{PROBE_MARK} C stdio {{when}}".encode())
    os.write(1, f"{PROBE_MARK} fd 1 {{when}}\\n".encode())


def _when_asked():
    while not os.path.exists(_trigger):
        time.sleep(0.05)
    _print_everywhere("mid-run")
    open(_trigger + ".done", "w").close()


if _trigger:
    atexit.register(_print_everywhere, "at exit")
    threading.Thread(target=_when_asked, daemon=True).start()
"""


def _printing_library_env(base: Path) -> dict[str, str]:
    library = base / "library"
    library.mkdir(parents=True, exist_ok=True)
    (library / "sitecustomize.py").write_text(_PROBE_SOURCE)
    path = os.pathsep.join(p for p in (str(library), os.environ.get("PYTHONPATH")) if p)
    return {"PYTHONPATH": path, TRIGGER_VARIABLE: str(base / "print-now")}


# ------------------------------------------------------------------- runs

# How the run with the printing library is stopped: with nothing running,
# or while a call waits for its Cortex answer (the stop then abandons it and
# ends the process by another way); a run of its own each.
LIBRARY_STOPS = ["idle", "call-running"]
# How long the Cortex stand-in would hold the running call's answer.
HOLD = 10.0


def _printing_run(stop: str) -> str:
    return f"{PRINTING_LIBRARY}-{stop}"


RUN_ENVS: dict[str, Callable[[Path], dict[str, str]]] = {
    SHARED: _shared_env,
    **{case.run: case.env for case in LLM_CASES if case.env is not None},
    **{_printing_run(stop): _printing_library_env for stop in LIBRARY_STOPS},
}


def on_runs(*names: str) -> Callable[[Any], Any]:
    """Names the runs that a test function's cases use, so that a selection
    of this module's tests starts only the runs it needs."""

    def note(test: Any) -> Any:
        test.run_names = names
        return test

    return note


def _runs_of(item: pytest.Item) -> tuple[str, ...]:
    return getattr(getattr(item, "function", None), "run_names", ())


class Runs:
    """The module's server runs, spawned side by side when the first is wanted."""

    def __init__(self, server_env: Callable[..., dict[str, str]], base: Path, wanted: list[str]) -> None:
        self._server_env = server_env
        self._base = base
        self._wanted = wanted
        self.channels: dict[str, RawChannel] = {}

    def _spawn(self, name: str) -> RawChannel:
        base = self._base / name
        channel = RawChannel(name, self._server_env(base / "tmp", **RUN_ENVS[name](base)), base)
        self.channels[name] = channel.spawn()
        return channel

    def __getitem__(self, name: str) -> RawChannel:
        if not self.channels:
            # The first run starts alone: runs that start together on a
            # fresh MLflow store race in making its tables (MLflow's own set-up).
            first, *rest = [name] + [n for n in self._wanted if n != name]
            self._spawn(first).handshake()
            for other in rest:
                self._spawn(other)
        if name not in self.channels:
            self._spawn(name)
        return self.channels[name]

    def close(self) -> None:
        for channel in self.channels.values():
            channel.kill()


@pytest.fixture(scope="module")
def services(stack: Stack, catalogue_proxy: FaultProxy, snowflake_proxy: FaultProxy) -> Services:
    return Services(stack, catalogue_proxy, snowflake_proxy)


@pytest.fixture(scope="module")
def runs(request: pytest.FixtureRequest, server_env, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Runs]:
    # Only the runs that the selected tests of this module use are started.
    selected = {name for item in request.session.items if item.module is request.module for name in _runs_of(item)}
    wanted = [name for name in RUN_ENVS if name in selected]
    started = Runs(server_env, tmp_path_factory.mktemp("stdio"), wanted)
    try:
        yield started
    finally:
        started.close()


def call_and_check(channel: RawChannel, fault: Fault, services: Services) -> str:
    """One call under `fault`: it gets its error answer, and the output
    written meanwhile holds JSON-RPC messages only. Returns the error text."""
    channel.handshake()
    since = channel.mark()
    with fault.play(services, None):
        started = time.monotonic()
        answer = channel.call_tool(fault.question, fault.urns)
        took = time.monotonic() - started
    message = error_of(answer)
    print(f"{fault.name}: answered in {took:.1f} s: {message[:300]!r}")
    assert re.search(fault.pattern, message, re.S), f"{fault.pattern!r} not in {message[:2000]!r}"
    channel.assert_only_messages(since)
    return message


def assert_ended_cleanly(channel: RawChannel) -> None:
    """After its input ended, the process ended by itself, in time and with
    status 0, and its whole output, to the last byte, held JSON-RPC messages
    only."""
    assert channel.ended is not None, f"{channel.name}: its input was not closed"
    status, took = channel.ended
    print(f"{channel.name}: ended {took:.2f} s after its input, status {status}")
    assert status is not None, f"still running {STOP_BOUND} s after its input ended\n{channel.report()}"
    assert status == 0, f"exit status {status}\n{channel.report()}"
    channel.assert_only_messages()


def stop_and_check(channel: RawChannel) -> None:
    channel.end_input()
    assert_ended_cleanly(channel)


# ------------------------------------------------------------------- tests


@on_runs(*(case.run for case in LLM_CASES))
@pytest.mark.parametrize("case", LLM_CASES, ids=lambda case: case.fault.name)
def test_language_model_failure_stays_off_the_channel(case: Case, runs: Runs, services: Services) -> None:
    channel = runs[case.run]
    call_and_check(channel, case.fault, services)
    stop_and_check(channel)


@on_runs(SHARED)
def test_good_call_leaves_a_clean_channel(runs: Runs, stack: Stack) -> None:
    channel = runs[SHARED]
    channel.handshake()
    since = channel.mark()
    payload = payload_of(channel.call_tool(GOOD_QUESTION, GOOD_URNS))
    assert list(payload) == ["text", "sql", "results"]
    assert payload["results"] == rows_of(stack, payload["sql"])
    channel.assert_only_messages(since)


@on_runs(SHARED)
@pytest.mark.parametrize("case", SHARED_CASES, ids=lambda case: case.fault.name)
def test_service_failure_stays_off_the_channel(case: Case, runs: Runs, services: Services) -> None:
    call_and_check(runs[case.run], case.fault, services)


@on_runs(SHARED)
def test_stop_after_the_service_failures_leaves_a_clean_channel(runs: Runs) -> None:
    channel = runs[SHARED]
    channel.handshake()
    stop_and_check(channel)


def wait_for(condition: Callable[[], Any], bound: float, what: str, channel: RawChannel) -> None:
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, f"not seen within {bound} s: {what}\n{channel.report()}"
        time.sleep(0.05)


def _held_at_cortex(stack: Stack, since: int) -> bool:
    """Whether a Cortex request that came after the first `since` is held."""
    return any(r.get("fault") == "stall" and not r.get("answered") for r in stack.cortex_requests()[since:])


@pytest.fixture(scope="module", params=LIBRARY_STOPS)
def library_printed(request: pytest.FixtureRequest, runs: Runs, stack: Stack) -> RawChannel:
    """The run whose library printed everywhere mid-run, then once more as
    the process ended; its input closed once a message followed the prints
    (a message written through a buffer the prints share would carry them)."""
    stop = request.param
    channel = runs[_printing_run(stop)]
    channel.handshake()
    try:
        if stop == "call-running":
            since = len(stack.cortex_requests())
            stack.cortex_fault("stall", times=1, stall_seconds=HOLD)
            channel.start_request("tools/call", tool_call(GOOD_QUESTION, GOOD_URNS))
            wait_for(lambda: _held_at_cortex(stack, since), FAULT_CALL_BOUND, "the call's Cortex request", channel)
        trigger = Path(channel.env[TRIGGER_VARIABLE])
        trigger.touch()
        wait_for(Path(f"{trigger}.done").exists, 30, "the library's prints", channel)
        assert "result" in channel.request("ping", {}, 30)
        channel.end_input()
    finally:
        stack.cortex_fault(None)
    return channel


@on_runs(*(_printing_run(stop) for stop in LIBRARY_STOPS))
def test_what_a_library_prints_stays_off_the_channel(library_printed: RawChannel) -> None:
    assert_ended_cleanly(library_printed)


@on_runs(*(_printing_run(stop) for stop in LIBRARY_STOPS))
@pytest.mark.parametrize("what", LIBRARY_PRINTS)
def test_what_a_library_prints_goes_to_stderr(what: str, library_printed: RawChannel) -> None:
    line = f"{PROBE_MARK} {what}"
    assert line.encode() not in library_printed.output(), library_printed.report()
    assert line in library_printed.stderr_text(), library_printed.report()
