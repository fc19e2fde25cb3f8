"""A program that called `main` is never crashed or held by what a forced
stop left running.

A forced stop returns from `main` while an abandoned call's worker thread
still waits for an outside answer. The program then goes on and ends; the
interpreter's shutdown must not be disturbed when that answer comes during
it (CPython up to 3.13 unwinds such a thread's stack when it wants the GIL
back), and a later `main` in the same process must neither wait for that
answer without end nor ignore a stop signal while it waits.
"""

from __future__ import annotations

import os
import random
import signal
import time
from pathlib import Path

from _fault_proxy import FaultProxy
from _raw_channel import tool_call
from _reliability_support import GOOD_QUESTION, GOOD_URNS
from test_embedded_main import Host, assert_program_got_everything_back, held_at_cortex, wait_for

from standins.stack import Stack

# Runs of a program whose exit meets a late Cortex answer.
EXIT_RUNS = 6
# How long a later `main` may wait for the previous run before it says why
# it cannot serve, and a margin for the program's own pace.
PREVIOUS_RUN_BOUND = 10.0
MARGIN = 5.0


def hold_a_call_at_cortex(host: Host, stack: Stack, seconds: float) -> None:
    since = len(stack.cortex_requests())
    stack.cortex_fault("stall", times=1, stall_seconds=seconds)
    host.channel.start_request("tools/call", tool_call(GOOD_QUESTION, GOOD_URNS))
    wait_for(lambda: held_at_cortex(stack, since), "the call's Cortex request", host)


def test_the_program_exits_cleanly_when_an_abandoned_call_is_answered_during_its_exit(
    server_env, stack: Stack, snowflake_proxy: FaultProxy, tmp_path: Path
) -> None:
    """The input closes while a call waits for Cortex; `main` returns after
    about a second and the program ends at once, so that Cortex answers
    (after 2-4 s) while the interpreter shuts down. The abandoned call's
    thread must not take the program down with it: status 0 every time."""
    statuses = []
    try:
        for attempt in range(EXIT_RUNS):
            with Host(1, server_env, tmp_path / f"run{attempt}") as host:
                host.new_session()
                hold_a_call_at_cortex(host, stack, random.uniform(2.0, 4.0))
                host.channel.proc.stdin.close()  # type: ignore[union-attr]
                status = host.channel.proc.wait(60)  # type: ignore[union-attr]
                statuses.append(status)
                assert status == 0, f"exit statuses so far {statuses}\n{host.channel.report()}"
                assert host.host_lines()[-1] == {"done": True}, host.channel.report()
                host.assert_stream()
    finally:
        stack.cortex_fault(None)
    print(f"exit statuses of {EXIT_RUNS} programs: {statuses}")


def test_a_later_main_neither_waits_for_ever_nor_ignores_a_stop(
    server_env, stack: Stack, snowflake_proxy: FaultProxy, tmp_path: Path
) -> None:
    """A forced stop leaves a call waiting for a Cortex answer that does not
    come. The next `main` in the process must fail within its bound with an
    error that names the abandoned run; the one after must end at once on a
    SIGTERM that comes while it waits. The program then ends by itself."""
    with Host(3, server_env, tmp_path, report_errors=True) as host:
        try:
            host.new_session()
            hold_a_call_at_cortex(host, stack, 300)
            os.kill(host.channel.proc.pid, signal.SIGTERM)  # type: ignore[union-attr]
            stopped = time.monotonic()
            host.wait_for_report(1, stopped)

            deadline = time.monotonic() + PREVIOUS_RUN_BOUND + MARGIN + 10
            while len([line for line in host.host_lines() if "run" in line]) < 2:
                assert time.monotonic() < deadline, f"the second main waited without end\n{host.channel.report()}"
                time.sleep(0.05)
            waited = time.monotonic() - stopped
            second = [line for line in host.host_lines() if "run" in line][1]
            assert second["error"] and "previous server run" in second["error"], second
            assert "veltrane server run" in second["error"], second
            assert waited < PREVIOUS_RUN_BOUND + MARGIN, f"the second main failed only after {waited:.1f} s"
            print(f"the second main failed {waited:.1f} s after the first stop: {second['error']}")

            # The third waits too; a SIGTERM ends its wait.
            time.sleep(1.0)
            signalled = time.monotonic()
            os.kill(host.channel.proc.pid, signal.SIGTERM)  # type: ignore[union-attr]
            took = host.wait_for_report(3, signalled)
            third = [line for line in host.host_lines() if "run" in line][2]
            assert third["error"] is None, third
            assert took < 2.0, f"the wait ended {took:.1f} s after the SIGTERM"
            print(f"the third main returned {took:.2f} s after a SIGTERM during its wait")
            for report in [line for line in host.host_lines() if "run" in line]:
                assert_program_got_everything_back(report)
                assert report["sigterms_seen_by_host"] == 0, report
            status = host.channel.proc.wait(30)  # type: ignore[union-attr]
            assert status == 0, f"exit status {status}\n{host.channel.report()}"
            host.assert_stream()
        finally:
            stack.cortex_fault(None)
