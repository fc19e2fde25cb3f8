"""Service benchmark: start-up cost and one end-to-end call, split by stage.

1. Start-up: from spawning `veltrane` (through a real MCP stdio client) to the
   answer of tools/list, against a bare interpreter that imports the same
   dependencies and exits; printed as a ratio (goal: under 1.10). Both are
   measured after a warm-up run, so that neither pays for a cold file cache
   or for creating the MLflow store's tables.
2. One demo call (the tools/demo question), wall time split into model build,
   Cortex Analyst call and SQL run. The split comes from the timestamps of
   the server's own log lines ("Building semantic model file for",
   "Semantic model: ", "Making non-streaming request", "Request successful")
   and the client's clock for the end of the call; the Cortex stand-in's own
   timing of the request is printed beside it.
3. Responsiveness, over the same session: the latency of a ping sent while a
   call waits for a Cortex answer that the stand-in holds for 10 s (goal:
   under 50 ms), and the wall time of three calls sent together, each held
   3 s at Cortex, against one such call alone (the overlap ratio: 1.0 when
   they overlap fully, 3.0 when they run one after another).

4. Stopping, in runs of their own with an MLflow store of their own: the
   idle stop (calls answered, then the client closes the input: time until
   the process is gone, goal under 1 s, and its exit status) and the forced
   stop (the client closes the input while a call waits for a Cortex answer
   held 30 s: the server abandons the call at once). Each run
   first answers a few calls (so MLflow's export queue runs, as in a server
   that has served for a while); idle stops then come at spread moments
   within the next second, since the trace flush waits for the export
   queue's once-a-second poll.
   Every trace in the store must then be the complete record of one
   finished build.
5. Busy stops, each run with an MLflow store of its own: the client closes
   the input while 12, then 32, builds are mid-way (each has asked the
   language model a few times). The stop abandons them at once; printed are
   the time until the process is gone (median, worst; goal under 2 s, before
   an MCP client's SIGTERM) and its exit status, the language-model requests
   that started after the abandonment (goal: none; a request already under
   way may still arrive, and is counted apart), and whether every build left
   a whole trace: its root span, ended, and one LLM span for every request
   the language-model stand-in answered.
6. MLflow's two trace-logging modes, side by side: the default, where an
   export queue writes ended traces to the store in the background, and
   synchronous logging (MLflow's own `MLFLOW_ENABLE_ASYNC_TRACE_LOGGING=false`
   in the server's environment, which a deployment may set), where the
   build's own thread writes its trace as the build ends. For each mode, with
   an MLflow store of its own per run: a burst of 80 calls (--burst), 8 in
   flight at a time against answering stand-ins, after which the client
   closes the input as soon as the last is answered; printed are the traces
   the store keeps against the builds, by state (OK, ERROR, IN_PROGRESS) and
   whole or not (root span, every language-model span, status OK), the stop's
   time (input closed to process gone) and exit status, and the burst's wall
   time as the throughput under load (calls per second), over --burst-runs
   runs per mode, the modes taking turns. Then the latency of one demo call
   (median of a few sequential calls after a warm-up, the two modes' servers
   running side by side and answering in turn) and the busy stop with 12
   builds mid-way, as in 5., per mode (--stops stops each).

Run: python benchmarks/service_bench.py [--runs N] [--stops N] [--stops-only]
     [--trace-modes] [--burst N] [--burst-runs N]   (root: the Cortex stand-in listens on
     127.0.0.1:443)
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as dt
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from standins.stack import (  # noqa: E402
    DEMO_QUESTION,
    ORDER_ITEMS_URN,
    ORDERS_URN,
    Stack,
    VeltraneServer,
    demo_urn,
    ended_trace_defects,
    error_text,
    llm_spans,
    logged_at,
    process_alive,
    trace_defects,
)
from tools.tiktoken_cache import provide as provide_tiktoken_cache  # noqa: E402

# tiktoken's cache of the generator's encoding, passed on to every server
os.environ.setdefault("TIKTOKEN_CACHE_DIR", str(provide_tiktoken_cache()))

HOLD = 10.0  # seconds the Cortex stand-in holds the answer during the ping
OVERLAP_HOLD = 3.0  # seconds each of the overlapping calls is held
# Calls answered one after another before each stop, so that MLflow's export
# queue runs, as in a server that has served for a while.
CALLS_BEFORE_STOP = 5
STOP_QUESTION = "How many orders are there?"

# The dependencies the command loads, as a bare interpreter would import them.
DEPENDENCIES = [
    "fastmcp",
    "pydantic",
    "pydantic_settings",
    "yaml",
    "pandas",
    "dotenv",
    "loguru",
    "litellm",
    "instructor",
    "mlflow",
    "tiktoken",
    "snowflake.connector",
    "requests",
    "quarvel.sdk.main_client",
    "quarvel.metadata.urns",
    "quarvel.sql_parsing.sqlglot_lineage",
    "quarvel.ingestion.source.snowflake.snowflake_connection",
]

_LOG_TIME = re.compile(r"^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")


def time_bare_imports(env: dict[str, str], modules: list[str]) -> float:
    # One module per statement, each allowed to fail: a few submodules that
    # a dependency loads lazily cannot be imported on their own.
    code = (
        "import importlib\n"
        f"for name in {modules!r}:\n"
        "    try:\n"
        "        importlib.import_module(name)\n"
        "    except BaseException:\n"
        "        pass\n"
    )
    script = Path(env["TMPDIR"]) / f"bare_imports_{len(modules)}.py"
    script.write_text(code)
    started = time.perf_counter()
    subprocess.run([sys.executable, str(script)], env=env, check=True, capture_output=True)
    return time.perf_counter() - started


def modules_veltrane_loads(env: dict[str, str]) -> list[str]:
    """Every module other than veltrane's own that loading the command pulls in."""
    code = (
        "import sys\n"
        "before = set(sys.modules)\n"
        "import veltrane.__main__\n"
        "print('\\n'.join(sorted(set(sys.modules) - before)))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True, text=True)
    return [m for m in done.stdout.split() if not m.startswith("veltrane") and m != "__main__"]


def time_server_start(stack: Stack, workdir: Path, run: int) -> float:
    base = workdir / f"start-{run}"
    server = VeltraneServer(stack.server_env(base / "tmp"), base / "veltrane.log")
    started = time.perf_counter()
    try:
        server.start()
        server.list_tools()
        return time.perf_counter() - started
    finally:
        server.stop()


def log_times(log: Path, since: dt.datetime) -> dict[str, dt.datetime]:
    marks = {
        "build_start": "Building semantic model file for",
        "build_end": "Semantic model: ",
        "cortex_start": "Making non-streaming request",
        "cortex_end": "Request successful",
    }
    found: dict[str, dt.datetime] = {}
    for line in log.read_text(errors="replace").splitlines():
        m = _LOG_TIME.match(line)
        if not m:
            continue
        when = dt.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
        if when < since:
            continue
        for key, text in marks.items():
            if key not in found and text in line:
                found[key] = when
    return found


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=3, help="timed start-ups of each kind (median reported)")
    parser.add_argument("--stops", type=int, default=5, help="timed stops of each kind (median and worst reported)")
    parser.add_argument("--stops-only", action="store_true", help="measure only the stops (part 4)")
    parser.add_argument(
        "--trace-modes", action="store_true", help="measure only MLflow's two trace-logging modes side by side"
    )
    parser.add_argument("--burst", type=int, default=80, help="calls of the burst before a stop (trace-logging modes)")
    parser.add_argument("--burst-runs", type=int, default=2, help="bursts and stops per trace-logging mode")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="veltrane-bench-") as tmp, Stack(Path(tmp) / "standins") as stack:
        workdir = Path(tmp)
        if args.stops_only:
            return measure_all_stops(stack, workdir, args.stops)
        if args.trace_modes:
            return measure_trace_modes(stack, workdir / "modes", args.burst, args.burst_runs, args.stops)
        env = stack.server_env(workdir / "bare-tmp")
        (workdir / "bare-tmp").mkdir()

        # Warm-up of all three (file cache, MLflow store tables).
        everything = modules_veltrane_loads(env)
        time_bare_imports(env, DEPENDENCIES)
        time_bare_imports(env, everything)
        time_server_start(stack, workdir, 0)
        bare, full, served = [], [], []
        for i in range(args.runs):
            bare.append(time_bare_imports(env, DEPENDENCIES))
            full.append(time_bare_imports(env, everything))
            served.append(time_server_start(stack, workdir, i + 1))
        bare_s, full_s, served_s = statistics.median(bare), statistics.median(full), statistics.median(served)
        print(f"start-up (median of {args.runs})")
        print(f"  bare interpreter importing the dependencies:        {bare_s:.3f} s")
        print(f"  bare interpreter importing all {len(everything)} modules veltrane loads: {full_s:.3f} s")
        print(f"  veltrane spawn to tools/list answer:                {served_s:.3f} s")
        print(f"  ratio to the dependencies' import: {served_s / bare_s:.3f} (goal < 1.10)")
        print(f"  ratio to all modules veltrane loads: {served_s / full_s:.3f}")

        base = workdir / "call"
        with VeltraneServer(stack.server_env(base / "tmp"), base / "veltrane.log") as server:
            since = dt.datetime.now().replace(microsecond=0)
            started = time.perf_counter()
            started_wall = dt.datetime.now()
            result = server.ask(DEMO_QUESTION, [ORDER_ITEMS_URN, ORDERS_URN])
            total = time.perf_counter() - started
            ended_wall = dt.datetime.now()
            if result.is_error:
                print(f"the demo call failed: {error_text(result)}")
                return 1
            marks = log_times(server.log_path, since)
            served_req = stack.cortex_requests()[-1]
            ping_ms, one, three = measure_responsiveness(stack, server)
        missing = {"build_start", "build_end", "cortex_start", "cortex_end"} - set(marks)
        print("one demo call")
        print(f"  wall time at the client: {total:.3f} s")
        if missing:
            print(f"  (no split: log lines missing for {sorted(missing)})")
            return 0
        build = (marks["build_end"] - marks["build_start"]).total_seconds()
        cortex = (marks["cortex_end"] - marks["cortex_start"]).total_seconds()
        sql = (ended_wall - marks["cortex_end"]).total_seconds()
        other = (marks["build_start"] - started_wall).total_seconds() + (
            marks["cortex_start"] - marks["build_end"]
        ).total_seconds()
        stand_in = served_req["answered"] - served_req["received"]
        print(f"  model build:                 {build:.3f} s")
        print(f"  Cortex call:                 {cortex:.3f} s (stand-in's own share {stand_in:.3f} s)")
        print(f"  SQL run and reply to client: {sql:.3f} s")
        print(f"  rest (checks, YAML file, MCP framing): {other:.3f} s")
        print_responsiveness(ping_ms, one, three)
        stopped = measure_all_stops(stack, workdir, args.stops)
        modes = measure_trace_modes(stack, workdir / "modes", args.burst, args.burst_runs, args.stops)
        return max(stopped, modes)


def ask_quietly(server: VeltraneServer, urns: list[str]) -> None:
    with contextlib.suppress(BaseException):  # the stop abandons the call
        server.ask(STOP_QUESTION, urns, timeout=60)


def timed_stop(server: VeltraneServer) -> tuple[float, int | None]:
    """Closes the client's input; seconds until the server process is gone, and its exit status."""
    process = server.process
    started = time.perf_counter()
    stopper = threading.Thread(target=server.stop)
    stopper.start()
    while process_alive(process.pid):
        time.sleep(0.002)
    took = time.perf_counter() - started
    stopper.join()
    return took, process.returncode


def measure_stops(stack: Stack, workdir: Path, stops: int) -> int:
    """Idle and forced stops; every trace they leave must be complete."""
    store = f"sqlite:///{workdir / 'mlflow.db'}"
    urns = [ORDERS_URN]
    times: dict[str, list[float]] = {"idle": [], "forced": []}
    statuses: list[int | None] = []
    builds = 0
    spans_per_build = 0
    for i in range(stops):
        for kind in times:
            base = workdir / f"{kind}-{i}"
            server = VeltraneServer(stack.server_env(base / "tmp", MLFLOW_TRACKING_URI=store), base / "veltrane.log")
            server.start()
            llm_before = len(stack.llm_requests())
            for _ in range(CALLS_BEFORE_STOP):
                result = server.ask(STOP_QUESTION, urns)
                if result.is_error:
                    print(f"a call before the {kind} stop failed: {error_text(result)}")
                    server.stop()
                    return 1
            builds += CALLS_BEFORE_STOP
            spans_per_build = 1 + (len(stack.llm_requests()) - llm_before) // CALLS_BEFORE_STOP
            if kind == "idle":
                # MLflow's export queue polls for work once a second, and a
                # flush waits for that poll: stops at spread moments after
                # the last build meet it at spread phases.
                time.sleep(i / stops)
            if kind == "forced":
                stack.cortex_fault("stall", times=1, stall_seconds=30.0)
                threading.Thread(target=ask_quietly, args=(server, urns), daemon=True).start()
                while not held_requests(stack):
                    time.sleep(0.01)
                builds += 1
            took, status = timed_stop(server)
            stack.cortex_fault(None)
            times[kind].append(took)
            statuses.append(status)
    traces = stack.mlflow_traces(uri=store)
    defects = trace_defects(traces, spans_per_build)
    print(f"stopping (input closed to process gone; {stops} of each)")
    for kind, goal in (("idle", " (goal < 1 s)"), ("forced", "")):
        values = times[kind]
        print(
            f"  {kind + ' stop:':14} median {statistics.median(values):.3f} s, best {min(values):.3f} s, "
            f"worst {max(values):.3f} s{goal}"
        )
    print(f"  exit status 0 in {statuses.count(0)} of {len(statuses)} stops")
    print(f"  traces in the store: {len(traces)} for {builds} finished builds, {len(traces) - len(defects)} complete")
    for defect in defects:
        print(f"    incomplete: {defect}")
    return 0 if not defects and len(traces) == builds and statuses.count(0) == len(statuses) else 1


def measure_all_stops(stack: Stack, workdir: Path, stops: int) -> int:
    idle_and_forced = measure_stops(stack, workdir / "stops", stops)
    busy = [measure_busy_stops(stack, workdir / f"busy-{builds}", builds, stops) for builds in BUSY_BUILDS]
    return max([idle_and_forced, *busy])


# Builds mid-way when the input closes, and what "mid-way" means: this many
# language-model requests per build so far, of the ten or so a build makes.
BUSY_BUILDS = (12, 32)
REQUESTS_BEFORE_BUSY_STOP = 3
BUSY_TABLES = [
    "analytics.public.customers",
    "analytics.public.orders",
    "analytics.public.products",
    "analytics.public.suppliers",
    "analytics.public.categories",
    "analytics.public.stores",
    "analytics.public.regions",
    "analytics.finance.payments",
]
ABANDONED = "The server is stopping: abandoning"


def measure_busy_stops(
    stack: Stack, workdir: Path, builds: int, stops: int, env: dict[str, str] | None = None
) -> int:
    """Stops while `builds` builds are mid-way: time, exit status, requests
    after the abandonment and whole traces; `env` is added to the server's
    environment."""
    times: list[float] = []
    statuses: list[int | None] = []
    started_after = under_way = 0
    latest_under_way = 0.0
    problems: list[str] = []
    for i in range(stops):
        base = workdir / f"run-{i}"
        store = f"sqlite:///{base / 'mlflow.db'}"
        base.mkdir(parents=True)
        server = VeltraneServer(
            stack.server_env(base / "tmp", MLFLOW_TRACKING_URI=store, **(env or {})), base / "veltrane.log"
        )
        server.start()
        before = len(stack.llm_requests())
        for b in range(builds):
            urn = demo_urn(BUSY_TABLES[b % len(BUSY_TABLES)])
            threading.Thread(target=ask_quietly, args=(server, [urn]), daemon=True).start()
        while len(stack.llm_requests()) - before < REQUESTS_BEFORE_BUSY_STOP * builds:
            time.sleep(0.01)
        took, status = timed_stop(server)
        times.append(took)
        statuses.append(status)
        log = server.log_path.read_text(errors="replace")
        abandoned_at = logged_at(log, ABANDONED)
        requests = stack.llm_requests()[before:]
        traces = stack.mlflow_traces(uri=store)
        if abandoned_at is None:
            problems.append(f"run {i}: the stop abandoned no build")
            continue
        # The log's time is cut to the millisecond.
        abandoned_at += 0.001
        # A request starts (its LLM span begins) only after the build's last
        # check; one that arrives later was already under way.
        started_after += sum(
            1 for t in traces for s in t["spans"] if s["span_type"] == "LLM" and s["start_ns"] / 1e9 > abandoned_at
        )
        arrived = [r["received"] - abandoned_at for r in requests if r["received"] > abandoned_at]
        under_way += len(arrived)
        latest_under_way = max([latest_under_way, *arrived])
        if len(traces) != builds:
            problems.append(f"run {i}: {len(traces)} traces for {builds} builds")
        problems += [f"run {i}: {defect}" for defect in ended_trace_defects(traces)]
        if llm_spans(traces) != len(requests):
            problems.append(f"run {i}: {llm_spans(traces)} LLM spans for {len(requests)} requests answered")
        problems += [f"run {i}: {line.split(' - ', 1)[-1]}" for line in log.splitlines() if "in time" in line]
    print(f"busy stop with {builds} builds mid-way (input closed to process gone; {stops} stops)")
    print(f"  median {statistics.median(times):.3f} s, worst {max(times):.3f} s (goal: median < 2 s, worst < 3 s)")
    print(f"  exit status 0 in {statuses.count(0)} of {len(statuses)} stops")
    print(
        f"  language-model requests started after the abandonment: {started_after}; "
        f"already under way then and answered after it: {under_way}"
        + (f" (the last {latest_under_way:.3f} s after)" if under_way else "")
    )
    whole = "every build's trace whole" if not problems else f"{len(problems)} problems"
    print(f"  traces: {whole} (root span ended, one LLM span per request answered)")
    for problem in problems:
        print(f"    {problem}")
    ok = not problems and not started_after and statuses.count(0) == len(statuses)
    return 0 if ok and statistics.median(times) < 2.0 and max(times) < 3.0 else 1


# MLflow's two ways of writing a trace to the store, chosen by MLflow's own
# setting in the server's environment: a deployment may turn the background
# export off, and a stop must keep the traces either way.
TRACE_MODES: tuple[tuple[str, dict[str, str]], ...] = (
    ("background export (default)", {}),
    ("synchronous logging", {"MLFLOW_ENABLE_ASYNC_TRACE_LOGGING": "false"}),
)
TRACE_STATES = ("OK", "ERROR", "IN_PROGRESS")
# Calls in flight at once during a burst; the busy stop that each mode gets.
BURST_CONCURRENCY = 8
MODE_BUSY_BUILDS = 12
# Sequential demo calls per mode for the latency, after the warm-up calls.
LATENCY_WARMUP = 2
LATENCY_CALLS = 5


@dataclass
class BurstStop:
    """One burst of calls and the stop right after it."""

    calls: int
    wall: float  # first call sent to last answered
    failed: list[str]
    stop: float  # input closed to process gone
    status: int | None
    requests: int  # language-model requests the stand-in answered
    late: list[str]  # the stop's bounds that ran out, as the server logged them
    states: Counter = field(default_factory=Counter)
    traces: int = 0
    defects: list[str] = field(default_factory=list)
    llm_spans: int = 0

    @property
    def whole(self) -> int:
        return self.traces - len(self.defects)

    @property
    def kept(self) -> bool:
        return (
            not self.failed and not self.late and self.status == 0 and self.traces == self.calls and not self.defects
        )


def burst_then_stop(stack: Stack, base: Path, env: dict[str, str], calls: int) -> BurstStop:
    """`calls` calls, BURST_CONCURRENCY in flight at a time, on a server and
    store of their own; the input closes as soon as the last is answered."""
    store = f"sqlite:///{base / 'mlflow.db'}"
    base.mkdir(parents=True)
    server = VeltraneServer(stack.server_env(base / "tmp", MLFLOW_TRACKING_URI=store, **env), base / "veltrane.log")
    server.start()
    urns = [ORDERS_URN]
    before = len(stack.llm_requests())
    try:
        with ThreadPoolExecutor(BURST_CONCURRENCY) as pool:
            started = time.perf_counter()
            results = list(pool.map(lambda _: server.ask(STOP_QUESTION, urns), range(calls)))
            wall = time.perf_counter() - started
    except BaseException:
        server.stop()
        raise
    took, status = timed_stop(server)
    requests = len(stack.llm_requests()) - before
    log = server.log_path.read_text(errors="replace")
    traces = stack.mlflow_traces(uri=store)
    # Every build of the same question over the same table asks the language
    # model as often, as in the idle stops.
    spans_per_build = 1 + requests // calls
    return BurstStop(
        calls=calls,
        wall=wall,
        failed=[error_text(r) for r in results if r.is_error],
        stop=took,
        status=status,
        requests=requests,
        late=[line.split(" - ", 1)[-1] for line in log.splitlines() if "in time" in line],
        states=Counter(t["state"].rsplit(".", 1)[-1] for t in traces),
        traces=len(traces),
        defects=trace_defects(traces, spans_per_build),
        llm_spans=llm_spans(traces),
    )


def demo_call_latencies(stack: Stack, workdir: Path) -> dict[str, list[float]]:
    """Seconds per demo call, per mode, after the warm-up: both modes' servers
    run side by side and answer in turn, so that a change in the machine's
    load falls on both alike."""
    urns = [ORDER_ITEMS_URN, ORDERS_URN]
    latencies: dict[str, list[float]] = {name: [] for name, _ in TRACE_MODES}
    with contextlib.ExitStack() as running:
        servers: list[tuple[str, VeltraneServer]] = []
        for m, (name, env) in enumerate(TRACE_MODES):
            base = workdir / f"latency-{m}"
            store = f"sqlite:///{base / 'mlflow.db'}"
            base.mkdir(parents=True)
            server = VeltraneServer(
                stack.server_env(base / "tmp", MLFLOW_TRACKING_URI=store, **env), base / "veltrane.log"
            )
            servers.append((name, running.enter_context(server)))
        for i in range(LATENCY_WARMUP + LATENCY_CALLS):
            for name, server in servers:
                began = time.perf_counter()
                result = server.ask(DEMO_QUESTION, urns)
                took = time.perf_counter() - began
                if result.is_error:
                    raise RuntimeError(f"a demo call ({name}) failed: {error_text(result)}")
                if i >= LATENCY_WARMUP:
                    latencies[name].append(took)
    return latencies


def print_burst(run: int, b: BurstStop) -> None:
    states = ", ".join(f"{s} {b.states.get(s, 0)}" for s in TRACE_STATES)
    states += "".join(f", {s} {n}" for s, n in b.states.items() if s not in TRACE_STATES)
    print(
        f"    run {run}: {b.traces} traces for {b.calls} builds ({states}), {b.whole} whole; "
        f"LLM spans {b.llm_spans} for {b.requests} requests answered; "
        f"stop {b.stop:.3f} s, exit status {b.status}" + (f"; {len(b.failed)} calls failed" if b.failed else "")
    )
    for line in b.late:
        print(f"      logged: {line}")
    for defect in b.defects[:5]:
        print(f"      not whole: {defect}")
    if len(b.defects) > 5:
        print(f"      and {len(b.defects) - 5} more not whole")
    for failure in sorted(set(b.failed))[:3]:
        print(f"      a call failed: {failure.splitlines()[0] if failure else '(no text)'}")


def measure_trace_modes(stack: Stack, workdir: Path, burst: int, runs: int, stops: int) -> int:
    """MLflow's two trace-logging modes side by side: the traces a stop right
    after a burst keeps, the burst's throughput, one call's latency and the
    busy stop."""
    bursts: dict[str, list[BurstStop]] = {name: [] for name, _ in TRACE_MODES}
    for i in range(runs):
        # The modes take turns, so that both meet the machine's load alike.
        for m, (name, env) in enumerate(TRACE_MODES):
            bursts[name].append(burst_then_stop(stack, workdir / f"burst-{m}-{i}", env, burst))
    print(
        f"trace-logging modes: a stop right after a burst of {burst} calls, {BURST_CONCURRENCY} at a time "
        f"(input closed as soon as the last is answered; {runs} runs per mode)"
    )
    for name, _ in TRACE_MODES:
        print(f"  {name}:")
        for i, b in enumerate(bursts[name]):
            print_burst(i + 1, b)
        stops_taken = [b.stop for b in bursts[name]]
        print(
            f"    traces kept whole: {sum(b.whole for b in bursts[name])} of {sum(b.calls for b in bursts[name])} "
            f"builds; stop median {statistics.median(stops_taken):.3f} s, worst {max(stops_taken):.3f} s"
        )

    print(f"throughput under load: wall time of the burst of {burst} calls, {BURST_CONCURRENCY} at a time")
    for name, _ in TRACE_MODES:
        walls = [b.wall for b in bursts[name]]
        each = ", ".join(f"{w:.2f} s" for w in walls)
        median = statistics.median(walls)
        print(f"  {name + ':':29} median {median:.2f} s, {burst / median:.2f} calls/s ({each})")

    latencies = demo_call_latencies(stack, workdir)
    print(f"one demo call's latency ({LATENCY_CALLS} sequential calls after {LATENCY_WARMUP} for warm-up)")
    for name, values in latencies.items():
        print(
            f"  {name + ':':29} median {statistics.median(values):.3f} s, "
            f"best {min(values):.3f} s, worst {max(values):.3f} s"
        )

    busy = []
    for m, (name, env) in enumerate(TRACE_MODES):
        print(f"{name}:")
        busy.append(measure_busy_stops(stack, workdir / f"busy-{m}", MODE_BUSY_BUILDS, stops, env))
    kept = all(b.kept for of_mode in bursts.values() for b in of_mode)
    return max([0 if kept else 1, *busy])


def held_requests(stack: Stack) -> list[dict]:
    return [r for r in stack.cortex_requests() if r.get("fault") == "stall" and not r.get("answered")]


def measure_responsiveness(stack: Stack, server: VeltraneServer) -> tuple[float, float, float]:
    """Ping latency during a held call (ms); one held call and three at once (s)."""
    urns = [ORDER_ITEMS_URN, ORDERS_URN]
    stack.cortex_fault("stall", times=1, stall_seconds=HOLD)
    with ThreadPoolExecutor(3) as pool:
        call = pool.submit(server.ask, DEMO_QUESTION, urns)
        while not held_requests(stack):
            time.sleep(0.01)
        started = time.perf_counter()
        server.ping(timeout=HOLD + 5)
        ping_ms = (time.perf_counter() - started) * 1000
        stack.cortex_fault(None)
        call.result()

        def timed(_: int) -> tuple[float, float]:
            began = time.perf_counter()
            server.ask(DEMO_QUESTION, urns)
            return began, time.perf_counter()

        stack.cortex_fault("stall", times=1, stall_seconds=OVERLAP_HOLD)
        began, ended = timed(0)
        one = ended - began
        stack.cortex_fault("stall", times=3, stall_seconds=OVERLAP_HOLD)
        spans = list(pool.map(timed, range(3)))
        three = max(e for _, e in spans) - min(b for b, _ in spans)
        stack.cortex_fault(None)
    return ping_ms, one, three


def print_responsiveness(ping_ms: float, one: float, three: float) -> None:
    print("responsiveness")
    print(f"  ping while a call waits {HOLD:.0f} s for Cortex: {ping_ms:.1f} ms (goal < 50 ms)")
    print(f"  one call held {OVERLAP_HOLD:.0f} s at Cortex: {one:.3f} s; three sent together: {three:.3f} s")
    print(f"  overlap ratio (three together / one): {three / one:.2f} (1.0 overlapped, 3.0 one after another)")


if __name__ == "__main__":
    sys.exit(main())
