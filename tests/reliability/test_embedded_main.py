"""`main` called from a larger program returns to it, whichever way its run
stops, and a second run in the same process stops as the first did.

The larger program runs `_host_program.py`: it sets a SIGTERM handler of its
own and calls `veltrane.__main__.main()` over its own standard streams, which
a client of our own drives; after each return it reports on its standard
output whether its handler, `sys.stdout` and descriptors 0 and 1 are its own
again. The stop of a run must release the run (directory removed, session
logged out, every build's trace whole) and then hand control back: it must
never end the program.
"""

from __future__ import annotations

import json
import os
import signal
import sys
import time
from pathlib import Path
from typing import Any, Callable

from _fault_proxy import FaultProxy
from _raw_channel import RawChannel, payload_of, tool_call
from _reliability_support import GOOD_QUESTION, GOOD_URNS, TABLES, question

from standins.stack import Stack, ended_trace_defects, llm_spans

HERE = Path(__file__).resolve().parent
# From the end of the run's input to `main` returning: the stop's own bound
# on its trace flush is 3 s; a client sends SIGKILL 4 s after it closed the input.
RETURN_BOUND = 4.0
BUSY_BUILDS = 12
LOGOUT = "/session?delete=true"


class Host:
    """The host program on pipes of our own, with an MLflow store of its own."""

    def __init__(
        self, runs: int, server_env: Callable[..., dict[str, str]], base: Path, report_errors: bool = False
    ) -> None:
        self.store = f"sqlite:///{base / 'mlflow.db'}"
        self.tmpdir = base / "tmp"
        env = server_env(self.tmpdir, MLFLOW_TRACKING_URI=self.store)
        program = (
            f"import sys; sys.path.insert(0, {str(HERE)!r}); import _host_program; "
            f"_host_program.run({runs}, report_errors={report_errors})"
        )
        self.channel = RawChannel("host program", env, base, command=[sys.executable, "-c", program])

    def __enter__(self) -> Host:
        self.channel.spawn()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.channel.kill()

    def new_session(self) -> None:
        """Each run of `main` serves a session of its own."""
        self.channel.initialize_result = None
        self.channel.handshake()

    def host_lines(self) -> list[dict[str, Any]]:
        lines = []
        for line in self.channel.output().split(b"\n"):
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if isinstance(message, dict) and "host" in message:
                lines.append(message["host"])
        return lines

    def wait_for_report(self, count: int, since: float) -> float:
        """Waits until the program has reported `count` returns of `main`;
        how long after `since` the last came."""
        deadline = time.monotonic() + RETURN_BOUND + 10
        while len([line for line in self.host_lines() if "run" in line]) < count:
            assert time.monotonic() < deadline, f"main did not return\n{self.channel.report()}"
            time.sleep(0.01)
        return time.monotonic() - since

    def assert_stream(self) -> None:
        """Protocol messages while `main` runs, the program's own lines after."""
        stray = [line for line in self.channel.stray_lines() if b'"host"' not in line]
        assert not stray, f"stdout holds bytes outside JSON-RPC messages\n{self.channel.report()}"

    def run_dirs(self) -> list[Path]:
        return list(self.tmpdir.glob("veltrane*"))

    def traces(self, stack: Stack) -> list[dict[str, Any]]:
        return stack.mlflow_traces(uri=self.store)


def assert_program_got_everything_back(report: dict[str, Any]) -> None:
    assert report["handler_back"], f"the program's SIGTERM handler was not put back: {report}"
    assert report["stdout_back"] and report["fd1_back"], f"the standard output was not given back: {report}"
    assert report["fd0_back"], f"the standard input was not given back: {report}"


def assert_ended(host: Host) -> None:
    """The program ran to its end after `main` and exited by itself."""
    status = host.channel.proc.wait(30)  # type: ignore[union-attr]
    assert status == 0, f"exit status {status}\n{host.channel.report()}"
    assert host.host_lines()[-1] == {"done": True}, host.channel.report()
    host.assert_stream()


def logouts(snowflake_proxy: FaultProxy) -> int:
    return sum(1 for e in snowflake_proxy.snapshot() if e.path.startswith(LOGOUT))


def held_at_cortex(stack: Stack, since: int) -> bool:
    return any(r.get("fault") == "stall" and not r.get("answered") for r in stack.cortex_requests()[since:])


def wait_for(condition: Callable[[], Any], what: str, host: Host, bound: float = 120) -> None:
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, f"not seen within {bound} s: {what}\n{host.channel.report()}"
        time.sleep(0.01)


def test_main_returns_when_a_stop_abandons_a_running_call(
    server_env, stack: Stack, snowflake_proxy: FaultProxy, tmp_path: Path
) -> None:
    """A call waits for Cortex when the input closes: the stop is forced,
    releases the run and returns from `main`, long before that call's
    outside request would end; the program goes on and exits by itself."""
    with Host(1, server_env, tmp_path) as host:
        host.new_session()
        assert "result" in host.channel.call_tool(GOOD_QUESTION, GOOD_URNS), host.channel.report()
        logged_out = logouts(snowflake_proxy)
        since = len(stack.cortex_requests())
        stack.cortex_fault("stall", times=1, stall_seconds=30)
        try:
            host.channel.start_request("tools/call", tool_call(GOOD_QUESTION, GOOD_URNS))
            wait_for(lambda: held_at_cortex(stack, since), "the call's Cortex request", host)
            closed = time.monotonic()
            host.channel.proc.stdin.close()  # type: ignore[union-attr]
            took = host.wait_for_report(1, closed)
        finally:
            stack.cortex_fault(None)
        print(f"main returned {took:.2f} s after the input closed, a call held at Cortex")
        assert took < RETURN_BOUND, host.channel.report()
        (report,) = [line for line in host.host_lines() if "run" in line]
        assert_program_got_everything_back(report)
        assert host.run_dirs() == [], f"left behind: {host.run_dirs()}"
        assert logouts(snowflake_proxy) == logged_out + 1, "the run's session was not logged out"
        assert_ended(host)
    traces = host.traces(stack)
    assert len(traces) == 2 and ended_trace_defects(traces) == [], traces


def test_a_second_run_in_one_process_stops_as_the_first(
    server_env, stack: Stack, snowflake_proxy: FaultProxy, tmp_path: Path
) -> None:
    """The first run answers a call and is stopped idle by SIGTERM; the
    second, in the same process, is stopped with twelve builds mid-way. The
    second stop has a clock of its own: its bounds hold from its own start,
    every build's trace is whole, and `main` returns both times."""
    with Host(2, server_env, tmp_path) as host:
        host.new_session()
        first = len(stack.llm_requests())
        answer = host.channel.call_tool(GOOD_QUESTION, GOOD_URNS)
        assert payload_of(answer)["results"], host.channel.report()
        os.kill(host.channel.proc.pid, signal.SIGTERM)  # type: ignore[union-attr]
        host.wait_for_report(1, time.monotonic())

        host.new_session()
        before = len(stack.llm_requests())
        for i in range(BUSY_BUILDS):
            query, urns = question(list(TABLES)[i % len(TABLES)])
            host.channel.start_request("tools/call", tool_call(query, urns))
        # Mid-way: a few language-model requests for each build so far.
        wait_for(lambda: len(stack.llm_requests()) - before >= 3 * BUSY_BUILDS, "the builds mid-way", host)
        closed = time.monotonic()
        host.channel.proc.stdin.close()  # type: ignore[union-attr]
        took = host.wait_for_report(2, closed)
        print(f"the second main returned {took:.2f} s after its input closed, {BUSY_BUILDS} builds mid-way")
        assert took < RETURN_BOUND, host.channel.report()
        for report in [line for line in host.host_lines() if "run" in line]:
            assert_program_got_everything_back(report)
            # Each stop signal reached the run it stopped, not the program.
            assert report["sigterms_seen_by_host"] == 0, report
        assert host.run_dirs() == [], f"left behind: {host.run_dirs()}"
        requests = stack.llm_requests()[first:]
        assert_ended(host)
    assert "did not end in time" not in host.channel.stderr_text(), host.channel.report()
    traces = host.traces(stack)
    assert len(traces) == 1 + BUSY_BUILDS, f"{len(traces)} traces for {1 + BUSY_BUILDS} builds"
    assert ended_trace_defects(traces) == []
    assert llm_spans(traces) == len(requests), "an LLM span for every request answered, and no other"
