"""The server answers while a call works: a ping during a call whose Cortex
answer is held back, three calls that overlap (each with its own right
answer, the run's one Snowflake connection never used by two at once), a
cancelled call that sends nothing and leaves nothing behind, and protocol
frames that the server survives.

The calls go through a real MCP client over stdio (the harness's), or, where
the test must see every frame on the wire (cancellation, bad frames), through
raw JSON-RPC lines written to the `veltrane` command's input.
"""

from __future__ import annotations

import json
import os
import queue
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest
from _fault_proxy import FaultProxy
from _reliability_support import (
    session_live,
    GOOD_QUESTION,
    GOOD_URNS,
    Run,
    assert_answered,
    assert_connection_never_shared,
    check_answer,
    timed_ask,
)

from standins.stack import Stack, VeltraneServer, veltrane_command

HOLD = 10.0  # seconds the Cortex stand-in holds its answer in the ping test
PING_BOUND = 1.0


@pytest.fixture(scope="module")
def run(server_env, snowflake_proxy: FaultProxy, stack: Stack, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Run]:
    base = tmp_path_factory.mktemp("responsive")
    started = Run(VeltraneServer(server_env(base / "tmp"), base / "veltrane.log"), snowflake_proxy).start()
    try:
        started.learn_token(lambda: assert_answered(stack, started.ask(GOOD_QUESTION, GOOD_URNS)))
        yield started
    finally:
        started.server.stop()


def wait_until(condition: Callable[[], Any], bound: float, what: str) -> Any:
    deadline = time.monotonic() + bound
    while not (found := condition()):
        assert time.monotonic() < deadline, f"not seen within {bound} s: {what}"
        time.sleep(0.02)
    return found


def held_requests(stack: Stack) -> list[dict[str, Any]]:
    """Cortex requests the stand-in holds right now (received, not answered)."""
    return [r for r in stack.cortex_requests() if r.get("fault") == "stall" and not r.get("answered")]


def test_ping_is_answered_while_a_call_waits_for_cortex(run: Run, stack: Stack) -> None:
    stack.cortex_fault("stall", times=1, stall_seconds=HOLD)
    with ThreadPoolExecutor(1) as pool:
        call = pool.submit(run.ask, GOOD_QUESTION, GOOD_URNS)
        wait_until(lambda: held_requests(stack), 60, "the call's Cortex request")
        started = time.monotonic()
        run.server.ping(timeout=HOLD + 5)
        took = time.monotonic() - started
        assert not call.done()
        print(f"ping answered in {took * 1000:.1f} ms while the call was held")
        assert took < PING_BOUND
        stack.cortex_fault(None)  # let the held answer go
        assert_answered(stack, call.result(60))


def test_three_calls_at_once_overlap(run: Run, stack: Stack, snowflake_proxy: FaultProxy) -> None:
    hold = 3.0
    stack.cortex_fault("stall", times=1, stall_seconds=hold)
    table, started, ended, result = timed_ask(run, "customers")
    check_answer(stack, table, result)
    one = ended - started

    since = len(snowflake_proxy.snapshot())
    stack.cortex_fault("stall", times=3, stall_seconds=hold)
    with ThreadPoolExecutor(3) as pool:
        answers = list(pool.map(lambda t: timed_ask(run, t), ["orders", "products", "suppliers"]))
    total = max(a[2] for a in answers) - min(a[1] for a in answers)
    print(f"one call {one:.2f} s, three at once {total:.2f} s: ratio {total / one:.2f}")
    assert total < 2 * one
    for table, _, _, result in answers:
        check_answer(stack, table, result)
    assert_connection_never_shared(snowflake_proxy, since, [run])


# ------------------------------------------------------- raw JSON-RPC over stdio


class RawServer:
    """`veltrane` spoken to in raw JSON-RPC lines; every frame it writes is kept."""

    def __init__(self, env: dict[str, str], log_path: Path) -> None:
        self.tmpdir = Path(env["TMPDIR"])
        self.tmpdir.mkdir(parents=True, exist_ok=True)
        self._log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            [veltrane_command()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log, env=env, cwd=self.tmpdir
        )
        self.frames: list[dict[str, Any]] = []
        self._new: queue.Queue[dict[str, Any]] = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            frame = json.loads(line)
            self.frames.append(frame)
            self._new.put(frame)

    def send(self, message: dict[str, Any] | str) -> None:
        text = message if isinstance(message, str) else json.dumps(message)
        assert self.proc.stdin is not None
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def answer(self, request_id: Any, bound: float) -> dict[str, Any]:
        deadline = time.monotonic() + bound
        while True:
            for frame in self.frames:
                if frame.get("id") == request_id and ("result" in frame or "error" in frame):
                    return frame
            left = deadline - time.monotonic()
            assert left > 0, f"no answer to {request_id!r} within {bound} s; frames: {self.frames}"
            try:
                self._new.get(timeout=left)
            except queue.Empty:
                pass

    def request(self, request_id: Any, method: str, params: Any = None, bound: float = 60) -> dict[str, Any]:
        message: dict[str, Any] = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return self.answer(request_id, bound)

    def initialize(self) -> dict[str, Any]:
        answer = self.request(
            "init",
            "initialize",
            {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "raw", "version": "1"}},
            bound=120,
        )
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return answer

    def call(self, request_id: Any, query: str, urns: list[str]) -> None:
        self.send(
            {
                "jsonrpc": "2.0",
                "id": request_id,
                "method": "tools/call",
                "params": {"name": "run_cortex_analyst", "arguments": {"query": query, "candidate_urns": urns}},
            }
        )

    def end_input(self, bound: float) -> int:
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        return self.proc.wait(bound)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._reader.join(10)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe is not None:
                pipe.close()
        self._log.close()


@pytest.fixture
def raw_server(server_env, tmp_path: Path) -> Iterator[Callable[[], RawServer]]:
    started: list[RawServer] = []

    def start() -> RawServer:
        base = tmp_path / f"raw{len(started)}"
        server = RawServer(server_env(base / "tmp"), tmp_path / f"raw{len(started)}.log")
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()


def cancel(server: RawServer, request_id: Any) -> None:
    server.send(
        {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": request_id, "reason": "test"}}
    )


def test_cancelled_call_sends_nothing_and_leaves_nothing(
    raw_server: Callable[[], RawServer], stack: Stack, snowflake_proxy: FaultProxy
) -> None:
    logins = len(snowflake_proxy.login_tokens)
    server = raw_server()
    server.initialize()
    (token,) = snowflake_proxy.login_tokens[logins:]

    # A held call is cancelled; the next call answers while the cancelled
    # one's worker still waits for Cortex.
    stack.cortex_fault("stall", times=1, stall_seconds=HOLD)
    server.call("held", GOOD_QUESTION, GOOD_URNS)
    wait_until(lambda: held_requests(stack), 60, "the held call's Cortex request")
    cancel(server, "held")
    server.call("next", GOOD_QUESTION, GOOD_URNS)
    answer = server.answer("next", 60)
    assert not answer["result"].get("isError"), answer
    assert answer["result"]["structuredContent"]["results"]
    stack.cortex_fault(None)  # the cancelled call's work ends in the background

    # A second held call is cancelled and the input ends while its worker
    # still runs: the run's directory and connection go only after it.
    stack.cortex_fault("stall", times=1, stall_seconds=HOLD)
    server.call("held again", GOOD_QUESTION, GOOD_URNS)
    wait_until(lambda: held_requests(stack), 60, "the second held call's Cortex request")
    cancel(server, "held again")
    threading.Timer(1.0, stack.cortex_fault, args=(None,)).start()
    assert server.end_input(HOLD + 10) == 0

    sent_ids = [frame.get("id") for frame in server.frames]
    assert "held" not in sent_ids and "held again" not in sent_ids, server.frames
    assert list(server.tmpdir.iterdir()) == [], "the run left files behind"
    assert not session_live(stack, token), "the Snowflake session was not logged out"


BAD_FRAMES = {
    "malformed JSON line": '{"jsonrpc": "2.0", "id": 7, "method": "ping"',
    "tools/call with array params": {"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": ["run_cortex_analyst"]},
    "unknown method": {"jsonrpc": "2.0", "id": 7, "method": "no/such/method", "params": {}},
}


@pytest.mark.parametrize("name", list(BAD_FRAMES))
def test_server_goes_on_after_a_bad_frame(name: str, raw_server: Callable[[], RawServer]) -> None:
    server = raw_server()
    server.initialize()
    server.send(BAD_FRAMES[name])
    time.sleep(0.5)
    got = [frame for frame in server.frames if frame.get("id") == 7]
    print(f"{name}: {got or 'no answer'}")
    assert server.request("after", "ping", bound=30)["result"] == {}
    listed = server.request("tools", "tools/list", bound=30)
    assert [tool["name"] for tool in listed["result"]["tools"]] == ["run_cortex_analyst"]
    assert server.proc.poll() is None


def test_call_before_initialize_does_not_stop_the_server(raw_server: Callable[[], RawServer], stack: Stack) -> None:
    server = raw_server()
    server.call("early", GOOD_QUESTION, GOOD_URNS)
    time.sleep(1.0)
    assert server.initialize()["result"]["serverInfo"]["name"] == "cortex_agent"
    server.call("late", GOOD_QUESTION, GOOD_URNS)
    answer = server.answer("late", 60)
    assert not answer["result"].get("isError"), answer
    assert answer["result"]["structuredContent"]["results"]
    early = [frame for frame in server.frames if frame.get("id") == "early"]
    print(f"call before initialize: {early or 'no answer'}")
