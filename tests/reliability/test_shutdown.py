"""Ending a server run: the client's input ends, SIGTERM, SIGINT.

Each ends the process within a few seconds and by itself (exit status 0),
keeps the trace of every build that finished (runs that look at traces get
an MLflow store of their own), removes the run's temporary directory (TMPDIR
is a folder of its own per run, so it must be empty afterwards) and releases
the Snowflake connection (the emulation no longer knows its session, and the
server said goodbye to it).
"""

from __future__ import annotations

import contextlib
import os
import signal
import sqlite3
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Iterator

import pytest
from _fault_proxy import FaultProxy, Request
from _reliability_support import (
    session_live,
    GOOD_QUESTION,
    GOOD_URNS,
    TABLES,
    Run,
    assert_answered,
    find_server_pid,
    process_alive,
    question,
    start_runs,
)

from standins.stack import Stack, VeltraneServer, ended_trace_defects, llm_spans, logged_at, trace_defects

# The MCP client sends SIGTERM itself when the server has not ended this
# long after the end of its input; ending on the input alone must be quicker.
CLIENT_PATIENCE = 2.0
SIGNAL_BOUND = 6.0
HOW = ["end-of-input", "SIGTERM", "SIGINT"]


@pytest.fixture(scope="module")
def runs(server_env, snowflake_proxy: FaultProxy, tmp_path_factory: pytest.TempPathFactory) -> Iterator[dict[str, Run]]:
    """One run per way of ending it, started side by side (start-up is slow)."""
    started: dict[str, Run] = {}
    for how in HOW:
        base = tmp_path_factory.mktemp(how)
        started[how] = Run(VeltraneServer(server_env(base / "tmp"), base / "veltrane.log"), snowflake_proxy)
    try:
        start_runs(list(started.values()))
        yield started
    finally:
        for run in started.values():
            run.server.stop()


def wait_gone(pid: int, bound: float) -> float:
    started = time.monotonic()
    while process_alive(pid) and time.monotonic() - started < bound + 10:
        time.sleep(0.05)
    return time.monotonic() - started


def stop_and_time(run: Run, how: str, bound: float) -> float:
    """Stops the run's server the way `how` names and returns how long its
    process took to end (the client's own stop follows a signal)."""
    pid = run.pid
    assert pid is not None
    if how == "end-of-input":
        stopper = threading.Thread(target=run.server.stop)
        stopper.start()
        took = wait_gone(pid, bound)
        stopper.join()
    else:
        os.kill(pid, signal.SIGTERM if how == "SIGTERM" else signal.SIGINT)
        took = wait_gone(pid, bound)
        run.server.stop()
    return took


@pytest.mark.parametrize("how", HOW)
def test_run_ends_cleanly(how: str, runs: dict[str, Run], stack: Stack, snowflake_proxy: FaultProxy) -> None:
    run = runs[how]
    # A call first, so that the run has a model file and a used connection.
    run.learn_token(lambda: assert_answered(stack, run.ask(GOOD_QUESTION, GOOD_URNS)))
    (run_dir,) = run.server.run_dirs()
    assert any(run_dir.iterdir())
    assert session_live(stack, run.session_token)  # type: ignore[arg-type]

    asked = time.monotonic()
    took = stop_and_time(run, how, SIGNAL_BOUND)
    print(f"{how}: the server ended {took:.2f} s after")
    assert took < SIGNAL_BOUND, f"{how}: still running {took:.1f} s after; log:\n{run.server.log_tail()}"
    # Ended by itself, also after a stop signal (which only closes its input).
    assert run.server.process.returncode == 0, run.server.log_tail()

    assert list(run.server.tmpdir.iterdir()) == [], f"left behind: {list(run.server.tmpdir.iterdir())}"
    assert not session_live(stack, run.session_token), "the Snowflake session was not released"  # type: ignore[arg-type]
    (goodbye,) = [
        e for e in snowflake_proxy.snapshot() if e.path.startswith("/session?delete=true") and e.token == run.session_token
    ]
    if how == "end-of-input":
        # Released, and the process gone, on the end of input alone, before
        # the client's own SIGTERM.
        assert goodbye.started - asked < CLIENT_PATIENCE
        assert took < CLIENT_PATIENCE


# A running call is abandoned as soon as the input ends: the process ends
# well before the client's SIGTERM, however long the call's outside wait
# would have lasted.
CALL_STOP_BOUND = 3.0


@pytest.mark.parametrize("hold", [3.0, 10.0], ids=lambda hold: f"cortex-held-{hold:.0f}s")
@pytest.mark.parametrize("how", HOW)
def test_run_ends_cleanly_while_a_call_runs(
    how: str, hold: float, start_run, stack: Stack, snowflake_proxy: FaultProxy
) -> None:
    """The library would wait for a running tool call's worker thread (which
    nothing can stop) before leaving the lifespan; the server instead
    releases the run itself once its input ended: the directory is removed,
    the session logged out, and the abandoned call gets no result."""
    run = start_run()
    stack.cortex_fault("stall", times=1, stall_seconds=hold)
    ended: list[BaseException | object] = []

    def call() -> None:
        try:
            ended.append(run.ask(GOOD_QUESTION, GOOD_URNS, timeout=60))
        except BaseException as exc:  # noqa: BLE001 - the server went away under the call
            ended.append(exc)

    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    deadline = time.monotonic() + 60
    while not [r for r in stack.cortex_requests() if r.get("fault") == "stall" and not r.get("answered")]:
        assert time.monotonic() < deadline, "the call never reached Cortex"
        time.sleep(0.02)

    asked = time.monotonic()
    took = stop_and_time(run, how, CALL_STOP_BOUND)
    caller.join(30)
    assert ended, "the caller still waits"
    print(f"{how} during a call held {hold:.0f} s: the server ended {took:.2f} s after")
    assert took < CALL_STOP_BOUND, f"{how}: still running {took:.1f} s after; log:\n{run.server.log_tail()}"
    assert isinstance(ended[0], BaseException), f"the abandoned call sent a result: {ended[0]}"
    assert list(run.server.tmpdir.iterdir()) == [], f"left behind: {list(run.server.tmpdir.iterdir())}"
    assert not session_live(stack, run.session_token), "the Snowflake session was not released"  # type: ignore[arg-type]
    goodbyes = [
        e for e in snowflake_proxy.snapshot() if e.path.startswith("/session?delete=true") and e.token == run.session_token
    ]
    # Logged out by the server itself, before the client's SIGTERM would come.
    assert len(goodbyes) == 1 and 0 < goodbyes[0].started - asked < CLIENT_PATIENCE


LOGIN_HOLD = 2.5  # seconds the Snowflake login of the run is held back


def test_stop_while_the_run_logs_in_still_logs_out(server_env, snowflake_proxy: FaultProxy, stack: Stack, tmp_path) -> None:
    """A stop that comes while the lifespan is still logging in waits for the
    login, then logs that session out: the forced end must not leave a
    session that was being opened."""
    run = Run(VeltraneServer(server_env(tmp_path / "tmp"), tmp_path / "veltrane.log"), snowflake_proxy)
    before = len(snowflake_proxy.login_tokens)

    def slow_login(request: Request) -> None:
        if request.path.startswith("/session/v1/login-request"):
            time.sleep(LOGIN_HOLD)
        return None  # then forwarded as usual

    with snowflake_proxy.faulted(respond=slow_login):
        def start() -> None:
            with contextlib.suppress(BaseException):  # the stop ends the start-up
                run.start(learn_token=False)

        starter = threading.Thread(target=start, daemon=True)
        starter.start()
        pid = find_server_pid(run.server.tmpdir, timeout=60)
        deadline = time.monotonic() + 60
        while not any(e.path.startswith("/session/v1/login-request") and not e.ended for e in snowflake_proxy.snapshot()):
            assert time.monotonic() < deadline, "the run never began to log in"
            time.sleep(0.02)
        os.kill(pid, signal.SIGTERM)
        took = wait_gone(pid, LOGIN_HOLD + SIGNAL_BOUND)
        starter.join(60)
        # The held login goes through to Snowflake whether or not the server
        # still waits for it.
        while any(e.path.startswith("/session/v1/login-request") and not e.ended for e in snowflake_proxy.snapshot()):
            assert time.monotonic() < deadline, "the login never ended"
            time.sleep(0.02)
    run.server.stop()
    print(f"SIGTERM while logging in (held {LOGIN_HOLD} s): the server ended {took:.2f} s after")
    assert took < LOGIN_HOLD + SIGNAL_BOUND, f"still running {took:.1f} s after; log:\n{run.server.log_tail()}"
    tokens = snowflake_proxy.login_tokens[before:]
    assert len(tokens) == 1, f"expected the run's one login, saw {len(tokens)}"
    assert not session_live(stack, tokens[0]), "the session logged in during the stop was left open"
    assert list(run.server.tmpdir.iterdir()) == [], f"left behind: {list(run.server.tmpdir.iterdir())}"


# ------------------------------------------------------------------ traces


def own_store(tmp_path, name: str) -> dict[str, str]:
    return {"MLFLOW_TRACKING_URI": f"sqlite:///{tmp_path / name}.db"}


def ask_quietly(run: Run, query: str, urns: list[str], timeout: float) -> None:
    with contextlib.suppress(BaseException):  # a stop may end the call without a result
        run.ask(query, urns, timeout=timeout)


def spans_per_build(run: Run, stack: Stack) -> int:
    """The spans of one trace of a good call: its root and one per
    language-model request that the call's build made (counted at the
    language-model stand-in while no other call runs)."""
    before = len(stack.llm_requests())
    assert_answered(stack, run.ask(GOOD_QUESTION, GOOD_URNS))
    asked = len(stack.llm_requests()) - before
    assert asked > 0, "the good call's build asked the language model nothing: its trace would show no LLM span"
    return 1 + asked


def assert_traces(stack: Stack, run: Run, builds: int, spans: int) -> None:
    traces = stack.mlflow_traces(uri=run.server.env["MLFLOW_TRACKING_URI"])
    assert trace_defects(traces, spans) == []
    assert len(traces) == builds, f"{len(traces)} traces for {builds} finished builds"


def hold_one_call_at_cortex(run: Run, stack: Stack, seconds: float) -> threading.Thread:
    """A call whose build has finished and whose Cortex answer is held."""
    stack.cortex_fault("stall", times=1, stall_seconds=seconds)
    caller = threading.Thread(target=ask_quietly, args=(run, GOOD_QUESTION, GOOD_URNS, seconds + 30), daemon=True)
    caller.start()
    deadline = time.monotonic() + 60
    while not [r for r in stack.cortex_requests() if r.get("fault") == "stall" and not r.get("answered")]:
        assert time.monotonic() < deadline, "the call never reached Cortex"
        time.sleep(0.02)
    return caller


def test_a_stop_right_after_answers_keeps_every_finished_builds_trace(start_run, stack: Stack, tmp_path) -> None:
    """The client closes its input as soon as six calls are answered, while
    a seventh waits for Cortex: the stop is forced at once, yet every build
    that finished (the held call's too) keeps its whole trace, though MLflow
    exports traces only every few seconds."""
    run = start_run(**own_store(tmp_path, "mlflow"))
    spans = spans_per_build(run, stack)
    held = hold_one_call_at_cortex(run, stack, seconds=30)
    with ThreadPoolExecutor(6) as pool:
        for result in pool.map(lambda _: run.ask(GOOD_QUESTION, GOOD_URNS), range(6)):
            assert_answered(stack, result)
    took = stop_and_time(run, "end-of-input", CALL_STOP_BOUND)
    held.join(30)
    assert took < CALL_STOP_BOUND, run.server.log_tail()
    assert run.server.process.returncode == 0, run.server.log_tail()
    assert_traces(stack, run, builds=1 + 1 + 6, spans=spans)


# Seconds the Snowflake logout is held back: past the client's SIGTERM. The flush before it waits up to 1 s for MLflow's export
# queue, which polls for work once a second.
LOGOUT_HOLD = 2.2
CLIENT_KILLS_AFTER = 4.0  # the MCP client's SIGKILL, after it closed the input


def test_a_slow_logout_costs_only_itself(start_run, stack: Stack, snowflake_proxy: FaultProxy, tmp_path) -> None:
    """No call runs, and the logout takes longer than the grace: the run's
    own exit is not cut short. The directory is gone before the logout
    starts, the session is logged out, every trace is complete and the
    process ends by itself before the client's SIGKILL."""
    run = start_run(**own_store(tmp_path, "mlflow"))
    spans = spans_per_build(run, stack)
    with ThreadPoolExecutor(3) as pool:
        for result in pool.map(lambda _: run.ask(GOOD_QUESTION, GOOD_URNS), range(3)):
            assert_answered(stack, result)
    (run_dir,) = run.server.run_dirs()
    run.learn_token(lambda: assert_answered(stack, run.ask(GOOD_QUESTION, GOOD_URNS)))
    directory_at_logout: list[bool] = []

    def slow_logout(request: Request) -> None:
        if request.path.startswith("/session?delete=true"):
            directory_at_logout.append(run_dir.exists())
            time.sleep(LOGOUT_HOLD)
        return None  # then forwarded as usual

    with snowflake_proxy.faulted(respond=slow_logout):
        took = stop_and_time(run, "end-of-input", CLIENT_KILLS_AFTER)
    print(f"end of input with the logout held {LOGOUT_HOLD} s: the server ended {took:.2f} s after")
    assert took < CLIENT_KILLS_AFTER, run.server.log_tail()
    assert run.server.process.returncode == 0, run.server.log_tail()
    assert directory_at_logout == [False], "one logout, after the directory was removed"
    assert not session_live(stack, run.session_token), "the Snowflake session was not released"  # type: ignore[arg-type]
    assert list(run.server.tmpdir.iterdir()) == [], f"left behind: {list(run.server.tmpdir.iterdir())}"
    assert_traces(stack, run, builds=1 + 3 + 1, spans=spans)


def start_calls(run: Run, tables: list[str]) -> list[threading.Thread]:
    """One call per table, side by side, each on a thread of its own."""
    callers = []
    for table in tables:
        q, urns = question(table)
        caller = threading.Thread(target=ask_quietly, args=(run, q, urns, 120), daemon=True)
        caller.start()
        callers.append(caller)
    return callers


def wait_for(condition, failure: str, bound: float = 120) -> None:
    deadline = time.monotonic() + bound
    while not condition():
        assert time.monotonic() < deadline, failure
        time.sleep(0.01)


def stop_among(run: Run, callers: list[threading.Thread]) -> float:
    """Closes the input while the callers' calls run; how long the process took to end."""
    took = stop_and_time(run, "end-of-input", CALL_STOP_BOUND)
    for caller in callers:
        caller.join(30)
    return took


BUSY_STOPS = 3
BUILDS_PER_STOP = 16


@pytest.mark.parametrize("stop", range(BUSY_STOPS))
def test_a_stop_among_many_builds_leaves_no_directory(stop: int, start_run, stack: Stack) -> None:
    """Many calls build their models side by side when the input ends; those
    that finish around the forced release must not write model files into
    the directory while it is removed, nor after."""
    run = start_run()
    tables = list(TABLES) * (BUILDS_PER_STOP // len(TABLES))
    answered_before = len(stack.cortex_requests())
    callers = start_calls(run, tables)
    # The first builds have finished and written their files; the others
    # are still building, and are abandoned as their directory is released.
    wait_for(lambda: len(stack.cortex_requests()) > answered_before, "no build finished")
    took = stop_among(run, callers)
    log = run.log()
    print(f"stop {stop} among {len(tables)} builds: the server ended {took:.2f} s after")
    assert took < CALL_STOP_BOUND, run.server.log_tail()
    assert list(run.server.tmpdir.iterdir()) == [], f"left behind: {list(run.server.tmpdir.rglob('*'))}"
    assert "releasing the server run" not in log, log[-3000:]
    assert run.server.process.returncode == 0, run.server.log_tail()


STATEMENT_HOLD = 10.0  # seconds the tool's SQL statement is held at the proxy


def test_a_forced_stop_during_a_statement_logs_out_without_hanging(
    start_run, stack: Stack, snowflake_proxy: FaultProxy
) -> None:
    """The abandoned call's statement is still running on the connection
    when the forced release logs the session out from another thread: the
    logout ends that statement on Snowflake's side, and the stop neither
    waits for it nor crashes."""
    run = start_run()
    run.learn_token(lambda: assert_answered(stack, run.ask(GOOD_QUESTION, GOOD_URNS)))
    held = threading.Event()

    def slow_statement(request: Request) -> None:
        if request.path.startswith("/queries/v1/query-request"):
            held.set()
            time.sleep(STATEMENT_HOLD)
        return None  # then forwarded as usual

    with snowflake_proxy.faulted(respond=slow_statement):
        caller = threading.Thread(target=ask_quietly, args=(run, GOOD_QUESTION, GOOD_URNS, 60), daemon=True)
        caller.start()
        assert held.wait(60), "the call's statement never reached Snowflake"
        took = stop_and_time(run, "end-of-input", CALL_STOP_BOUND)
        caller.join(30)
    log = run.log()
    print(f"end of input during a statement held {STATEMENT_HOLD:.0f} s: the server ended {took:.2f} s after")
    assert took < CALL_STOP_BOUND, run.server.log_tail()
    assert run.server.process.returncode == 0, run.server.log_tail()
    assert "Fatal Python error" not in log and "releasing the server run" not in log, log[-3000:]
    assert not session_live(stack, run.session_token), "the Snowflake session was not released"  # type: ignore[arg-type]
    assert list(run.server.tmpdir.iterdir()) == [], f"left behind: {list(run.server.tmpdir.iterdir())}"


def test_a_stalled_tracking_store_cannot_hold_the_stop(start_run, stack: Stack, tmp_path) -> None:
    """The store takes no write (another process holds it locked) while the
    last build's trace waits for export: the flush and the exit handlers are
    given up in time, the process still ends by itself before the client's
    SIGKILL, and the directory and the session are released."""
    store = tmp_path / "mlflow.db"
    run = start_run(MLFLOW_TRACKING_URI=f"sqlite:///{store}")
    run.learn_token(lambda: assert_answered(stack, run.ask(GOOD_QUESTION, GOOD_URNS)))
    lock = sqlite3.connect(store, timeout=30)
    try:
        lock.execute("BEGIN EXCLUSIVE")
        took = stop_and_time(run, "end-of-input", CLIENT_KILLS_AFTER)
    finally:
        lock.rollback()
        lock.close()
    log = run.log()
    print(f"end of input with the tracking store locked: the server ended {took:.2f} s after")
    assert took < CLIENT_KILLS_AFTER, run.server.log_tail()
    assert run.server.process.returncode == 0, run.server.log_tail()
    assert "The tracking store did not take the traces in time" in log, log[-3000:]
    assert not session_live(stack, run.session_token), "the Snowflake session was not released"  # type: ignore[arg-type]
    assert list(run.server.tmpdir.iterdir()) == [], f"left behind: {list(run.server.tmpdir.iterdir())}"


BUSY_BUILDS = 12
ABANDONED = "The server is stopping: abandoning"


# MLflow's two ways of writing traces, a setting of MLflow's own: in the
# background (its default), or by each build's own thread as the build ends.
TRACE_LOGGING = {"background": {}, "synchronous": {"MLFLOW_ENABLE_ASYNC_TRACE_LOGGING": "false"}}


@pytest.mark.parametrize("trace_logging", TRACE_LOGGING)
def test_a_busy_stop_ends_each_build_at_its_next_step(trace_logging: str, start_run, stack: Stack, tmp_path) -> None:
    """Twelve builds are mid-way when the client closes its input. Once the
    stop abandons them, none starts another language-model request (one
    already under way may finish), and each build ends with its trace whole:
    its root span, ended in error, and one LLM span for every request it
    made, also when each build writes its own trace as it ends. The process
    then ends by itself."""
    run = start_run(**own_store(tmp_path, "mlflow"), **TRACE_LOGGING[trace_logging])
    before = len(stack.llm_requests())
    callers = start_calls(run, [list(TABLES)[i % len(TABLES)] for i in range(BUSY_BUILDS)])
    # Mid-way: a few language-model requests for each build so far, of the
    # ten or so that a whole build makes.
    wait_for(lambda: len(stack.llm_requests()) - before >= 3 * BUSY_BUILDS, "the builds never asked the language model")
    took = stop_among(run, callers)
    log = run.log()
    print(f"end of input among {BUSY_BUILDS} builds: the server ended {took:.2f} s after")
    assert took < CALL_STOP_BOUND, run.server.log_tail()
    assert run.server.process.returncode == 0, run.server.log_tail()
    assert "did not end in time" not in log, log[-3000:]
    # instructor logs each error that its retry loop handles: the refused
    # request must pass through it untouched, neither retried nor wrapped.
    assert "API call failed" not in log, log[-3000:]

    abandoned_at = logged_at(log, ABANDONED)
    assert abandoned_at is not None, log[-3000:]
    requests = stack.llm_requests()[before:]
    later = [r for r in requests if r["received"] > abandoned_at]
    # At most the one request each build had under way.
    assert len(later) <= BUSY_BUILDS, f"{len(later)} language-model requests after the abandonment"

    traces = stack.mlflow_traces(uri=run.server.env["MLFLOW_TRACKING_URI"])
    assert len(traces) == BUSY_BUILDS, f"{len(traces)} traces for {BUSY_BUILDS} builds"
    assert ended_trace_defects(traces) == []
    assert llm_spans(traces) == len(requests), "an LLM span for every request answered, and no other"


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=lambda s: signal.Signals(s).name)
def test_a_second_stop_signal_does_not_kill(signum: int, start_run, stack: Stack, tmp_path) -> None:
    """Someone asks twice: a second stop signal 20 ms after the first, right
    after six answered calls, must not end the process before its clean-up:
    the traces are stored, the directory removed, the exit status 0."""
    run = start_run(**own_store(tmp_path, "mlflow"))
    spans = spans_per_build(run, stack)
    with ThreadPoolExecutor(6) as pool:
        for result in pool.map(lambda _: run.ask(GOOD_QUESTION, GOOD_URNS), range(6)):
            assert_answered(stack, result)
    pid = run.pid
    assert pid is not None
    os.kill(pid, signum)
    time.sleep(0.02)
    os.kill(pid, signum)
    took = wait_gone(pid, CALL_STOP_BOUND)
    run.server.stop()
    assert took < CALL_STOP_BOUND, run.server.log_tail()
    assert run.server.process.returncode == 0, run.server.log_tail()
    assert list(run.server.tmpdir.iterdir()) == [], f"left behind: {list(run.server.tmpdir.iterdir())}"
    assert_traces(stack, run, builds=1 + 6, spans=spans)
