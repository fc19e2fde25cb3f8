"""Everything the end-to-end run needs, on the loopback, and a real MCP client.

`Stack` starts one child process (``python -m standins.stack``) that serves
every outside service of `veltrane` on 127.0.0.1:

- the local catalogue service with the demo snapshot;
- the Snowflake emulation (fakesnow's server mode) holding the demo tables
  with rows;
- the OpenAI-compatible language-model stand-in;
- the Cortex Analyst stand-in over TLS on port 443, which checks session
  tokens against the emulation.

The stand-ins live in a process of their own so that their threads, logs and
warnings stay out of the caller's interpreter (pytest turns warnings into
errors); the child reports its endpoints as one JSON line and stops when its
standard input closes, so it never outlives the caller.

`Stack.server_env` gives the environment for the `veltrane` command, and
`VeltraneServer` starts that command through the MCP library's own stdio
client and offers a blocking API over it.
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import datetime as dt
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import Future
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterator

import requests

ROOT = Path(__file__).resolve().parents[1]
STARTUP_TIMEOUT = 120.0
# How long the stand-ins wait for the Cortex port held by another run.
PORT_WAIT = 300.0

# Demo data set (the catalogue's demo snapshot).
DEMO_PLATFORM = "urn:quarvel:dataPlatform:snowflake"


def demo_urn(name: str) -> str:
    return f"urn:quarvel:dataset:({DEMO_PLATFORM},{name},PROD)"


ORDERS_URN = demo_urn("analytics.public.orders")
ORDER_ITEMS_URN = demo_urn("analytics.public.order_items")
DEMO_QUESTION = "How many order items were sold for each order status?"


# ------------------------------------------------------------ the child side


def _serve(workdir: Path, cortex_port: int) -> int:
    """Body of the stand-ins process: start all, report, wait for EOF."""
    sys.path.insert(0, str(ROOT))
    import quarvel_local
    from quarvel_local import snowflake_emulation

    from standins import cortex_server, llm_server

    workdir.mkdir(parents=True, exist_ok=True)
    with contextlib.ExitStack() as stack:
        emulation = stack.enter_context(snowflake_emulation.running(quarvel_local.DEMO_SNAPSHOT))
        snowflake_url = f"{emulation.protocol}://{emulation.host}:{emulation.port}"
        catalogue_url = stack.enter_context(quarvel_local.running(quarvel_local.DEMO_SNAPSHOT))
        llm_url = stack.enter_context(llm_server.running())
        # Port 443 is one per machine: wait for another run's stand-in to go.
        cortex = stack.enter_context(
            cortex_server.running(workdir / "tls", snowflake_url, port=cortex_port, bind_wait=PORT_WAIT)
        )
        report = {
            "pid": os.getpid(),
            "catalogue_url": catalogue_url,
            "llm_url": llm_url,
            "llm_api_key": llm_server.API_KEY,
            "snowflake": dict(emulation),
            "snowflake_env": emulation.env(),
            "snowflake_url": snowflake_url,
            "cortex_url": cortex.url,
            "ca_path": str(cortex.tls.ca_path),
        }
        print(json.dumps(report), flush=True)
        stop = threading.Event()
        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
        stop.wait()
    return 0


# ----------------------------------------------------------- the parent side


@dataclass
class Endpoints:
    catalogue_url: str
    llm_url: str
    llm_api_key: str
    snowflake: dict[str, Any]
    snowflake_env: dict[str, str]
    snowflake_url: str
    cortex_url: str
    ca_path: str
    pid: int


class Stack:
    """The stand-ins process; a context manager."""

    def __init__(self, workdir: Path | str, cortex_port: int = 443) -> None:
        self.workdir = Path(workdir)
        self.cortex_port = cortex_port
        self.log_path = self.workdir / "standins.log"
        self.mlflow_dir = self.workdir / "mlflow"
        # The stand-ins' temporary directory, removed when they end: fakesnow
        # makes a folder there on import and never removes it.
        self.tmpdir = self.workdir / "tmp"
        self._proc: subprocess.Popen[str] | None = None
        self.endpoints: Endpoints | None = None

    def __enter__(self) -> Stack:
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.mlflow_dir.mkdir(exist_ok=True)
        self.tmpdir.mkdir(exist_ok=True)
        env = dict(os.environ, TMPDIR=str(self.tmpdir))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT), env.get("PYTHONPATH")) if p)
        log = open(self.log_path, "w")
        try:
            self._proc = subprocess.Popen(
                [sys.executable, "-m", "standins.stack", "--workdir", str(self.workdir), "--cortex-port", str(self.cortex_port)],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=log,
                text=True,
                cwd=ROOT,
                env=env,
            )
        finally:
            log.close()
        line: list[str] = []
        reader = threading.Thread(target=lambda: line.append(self._proc.stdout.readline()), daemon=True)  # type: ignore[union-attr]
        reader.start()
        reader.join(STARTUP_TIMEOUT + PORT_WAIT)
        if not line or not line[0].strip():
            self.__exit__(None, None, None)
            raise RuntimeError(f"the stand-ins did not start; log {self.log_path}:\n{self.log_tail()}")
        self.endpoints = Endpoints(**json.loads(line[0]))
        return self

    def __exit__(self, *exc: Any) -> None:
        proc, self._proc = self._proc, None
        if proc is None:
            return
        with contextlib.suppress(OSError):
            proc.stdin.close()  # type: ignore[union-attr]
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if proc.stdout:
            proc.stdout.close()
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    def log_tail(self, lines: int = 40) -> str:
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""

    # -- the environment of the `veltrane` command
    @property
    def mlflow_uri(self) -> str:
        return f"sqlite:///{self.mlflow_dir / 'mlflow.db'}"

    def server_env(self, tmpdir: Path | str, **extra: str) -> dict[str, str]:
        ep = self._ep
        env = {
            "PATH": os.environ.get("PATH", ""),
            "HOME": os.environ.get("HOME", str(tmpdir)),
            "LANG": os.environ.get("LANG", "C.UTF-8"),
            "TMPDIR": str(tmpdir),
            # catalogue
            "QUARVEL_SERVER": ep.catalogue_url,
            # Snowflake: SNOWFLAKE__CONNECTION__* pointing at the emulation
            **ep.snowflake_env,
            # language model, through litellm's standard variables
            "OPENAI_API_KEY": ep.llm_api_key,
            "OPENAI_BASE_URL": ep.llm_url,
            "OPENAI_API_BASE": ep.llm_url,
            # litellm's own switch for its bundled price table: no download at start
            "LITELLM_LOCAL_MODEL_COST_MAP": "True",
            # tracing; no usage telemetry leaves the machine
            "MLFLOW_TRACKING_URI": self.mlflow_uri,
            "MLFLOW_DISABLE_TELEMETRY": "true",
            "DO_NOT_TRACK": "true",
            # trust of the Cortex stand-in's certificate
            "REQUESTS_CA_BUNDLE": ep.ca_path,
        }
        # tiktoken's cache of the generator's encoding, so nothing downloads it
        for name in ("PYTHONPATH", "TIKTOKEN_CACHE_DIR"):
            if name in os.environ:
                env[name] = os.environ[name]
        env.update(extra)
        return env

    @property
    def _ep(self) -> Endpoints:
        if self.endpoints is None:
            raise RuntimeError("the stack is not running")
        return self.endpoints

    # -- Cortex stand-in control
    def _cortex(self, method: str, path: str, payload: Any = None) -> Any:
        r = requests.request(method, self._ep.cortex_url + path, json=payload, verify=self._ep.ca_path, timeout=10)
        r.raise_for_status()
        return r.json()

    def cortex_fault(self, mode: str | None, times: int | None = None, stall_seconds: float = 30.0) -> None:
        self._cortex("POST", "/_standin/fault", {"mode": mode, "times": times, "stall_seconds": stall_seconds})

    def cortex_requests(self) -> list[dict[str, Any]]:
        return self._cortex("GET", "/_standin/requests")

    def cortex_reset(self) -> None:
        self._cortex("POST", "/_standin/reset")

    @contextlib.contextmanager
    def cortex_faulted(self, mode: str, times: int | None = None, stall_seconds: float = 30.0) -> Iterator[None]:
        self.cortex_fault(mode, times, stall_seconds)
        try:
            yield
        finally:
            self.cortex_fault(None)

    # -- language-model stand-in control
    def llm_fault(self, mode: str | None, times: int | None = None) -> None:
        from standins import llm_server

        llm_server.set_fault(self._ep.llm_url, mode, times, api_key=self._ep.llm_api_key)

    def llm_requests(self) -> list[dict[str, Any]]:
        from standins import llm_server

        return llm_server.requests_seen(self._ep.llm_url, api_key=self._ep.llm_api_key)

    # -- MLflow store
    def mlflow_traces(self, experiment: str = "semantic_model_generation", uri: str | None = None) -> list[dict[str, Any]]:
        """Traces of the experiment as plain data, read by MLflow's own client,
        from the stack's store or the one at `uri`.

        Read in a child interpreter: MLflow's store layer emits deprecation
        warnings that the caller may treat as errors.
        """
        code = (
            "import json, mlflow\n"
            f"exp = mlflow.get_experiment_by_name({experiment!r})\n"
            "out = []\n"
            "if exp is not None:\n"
            "    for t in mlflow.search_traces(locations=[exp.experiment_id], return_type='list'):\n"
            "        out.append({'trace_id': t.info.trace_id, 'state': str(t.info.state),\n"
            "                    'spans': [{'name': s.name, 'span_type': s.span_type,\n"
            "                               'parent_id': s.parent_id, 'start_ns': s.start_time_ns,\n"
            "                               'end_ns': s.end_time_ns, 'status': s.status.status_code.name}\n"
            "                   for s in t.data.spans]})\n"
            "print(json.dumps(out))\n"
        )
        env = dict(os.environ, MLFLOW_TRACKING_URI=uri or self.mlflow_uri)
        done = subprocess.run(
            [sys.executable, "-W", "ignore", "-c", code], capture_output=True, text=True, env=env, timeout=120
        )
        if done.returncode:
            raise RuntimeError(f"reading the MLflow store failed:\n{done.stderr[-3000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])


    # -- Snowflake emulation
    def query(self, sql: str) -> list[dict[str, Any]]:
        """Rows of `sql` on the emulation, as records, read in a child interpreter.

        The rows go through the data-frame library's "records" JSON, the form
        in which the tool returns them, so that both can be compared as they are.
        """
        sf = self._ep.snowflake
        code = (
            "import json, sys, pandas, snowflake.connector\n"
            "kw, sql = json.loads(sys.stdin.read())\n"
            "with snowflake.connector.connect(**kw) as conn:\n"
            "    print(pandas.read_sql(sql, conn).to_json(orient='records', date_format='iso'))\n"
        )
        done = subprocess.run(
            [sys.executable, "-W", "ignore", "-c", code],
            input=json.dumps([sf, sql]),
            capture_output=True,
            text=True,
            timeout=120,
        )
        if done.returncode:
            raise RuntimeError(f"the query on the emulation failed:\n{done.stderr[-3000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])


# ------------------------------------------------------- the MCP client side


# The process that the MCP client spawns for a server, so that a stop's
# outcome (its exit status, or the signal that ended it) can be read: the SDK
# keeps its process object to itself, so its spawning function is wrapped,
# and hands the process to the server whose client task spawned it.
_spawned_for: contextvars.ContextVar[list[Any]] = contextvars.ContextVar("spawned_for")


def _record_spawned_processes() -> None:
    import mcp.client.stdio as stdio

    spawn = stdio._create_platform_compatible_process  # noqa: SLF001
    if getattr(spawn, "records_spawned", False):
        return

    async def recording(*args: Any, **kwargs: Any) -> Any:
        process = await spawn(*args, **kwargs)
        with contextlib.suppress(LookupError):
            _spawned_for.get().append(process)
        return process

    recording.records_spawned = True  # type: ignore[attr-defined]
    stdio._create_platform_compatible_process = recording  # noqa: SLF001


def process_alive(pid: int) -> bool:
    """Whether the process runs (a zombie, ended but not yet reaped, does not)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def veltrane_command() -> str:
    """The `veltrane` command of the interpreter's environment."""
    candidate = Path(sys.executable).parent / "veltrane"
    return str(candidate) if candidate.exists() else "veltrane"


class VeltraneServer:
    """`veltrane` started by a real MCP stdio client, with a blocking API.

    The client runs on an event loop in a thread of its own, so that callers
    (tests, the demo, the benchmark) stay plain functions and several calls
    can be under way at once.
    """

    def __init__(self, env: dict[str, str], log_path: Path | str, cwd: Path | str | None = None) -> None:
        self.env = env
        self.log_path = Path(log_path)
        self.cwd = str(cwd) if cwd else env.get("TMPDIR")
        self.tmpdir = Path(env["TMPDIR"])
        # The loop is made when the server starts: one made for a server that
        # never starts would be left unclosed.
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._session: Any = None
        self._stop: asyncio.Event | None = None
        self._main: Future[None] | None = None
        self._spawned: list[Any] = []

    # -- life cycle
    def start(self, timeout: float = STARTUP_TIMEOUT) -> VeltraneServer:
        from mcp import ClientSession, StdioServerParameters
        from mcp.client.stdio import stdio_client

        self.tmpdir.mkdir(parents=True, exist_ok=True)
        self.log_path.parent.mkdir(parents=True, exist_ok=True)
        _record_spawned_processes()
        params = StdioServerParameters(command=veltrane_command(), args=[], env=self.env, cwd=self.cwd)
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._serve_loop, name="mcp client", daemon=True)
        self._thread.start()
        ready: Future[None] = Future()

        async def main() -> None:
            self._stop = asyncio.Event()
            _spawned_for.set(self._spawned)
            try:
                with open(self.log_path, "a") as errlog:
                    async with stdio_client(params, errlog=errlog) as (read, write):
                        async with ClientSession(read, write) as session:
                            await asyncio.wait_for(session.initialize(), timeout)
                            self._session = session
                            ready.set_result(None)
                            await self._stop.wait()
            except BaseException as exc:
                if not ready.done():
                    ready.set_exception(exc)
                raise

        self._main = asyncio.run_coroutine_threadsafe(main(), self._loop)
        try:
            ready.result(timeout + 5)
        except BaseException as exc:
            self.stop()
            raise RuntimeError(
                f"veltrane did not start ({type(exc).__name__}: {exc}); its log {self.log_path}:\n{self.log_tail()}"
            ) from None
        return self

    def _serve_loop(self) -> None:
        # The loop is closed by the thread that ran it, once it stops, so no
        # path through start/stop can leave it open.
        assert self._loop is not None
        try:
            self._loop.run_forever()
        finally:
            self._loop.close()

    def stop(self, timeout: float = 30.0) -> None:
        """End the client's session: stdin closes and the server exits."""
        if self._main is not None:
            if self._stop is not None:
                self._loop.call_soon_threadsafe(self._stop.set)
            with contextlib.suppress(BaseException):
                self._main.result(timeout)
            self._main = None
        if self._loop is None or self._thread is None:
            return
        if self._thread.is_alive():
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout)

    def __enter__(self) -> VeltraneServer:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # -- calls
    def _run(self, coro: Any, timeout: float | None) -> Any:
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def list_tools(self, timeout: float | None = 60) -> list[Any]:
        return self._run(self._session.list_tools(), timeout).tools

    def ping(self, timeout: float | None = 60) -> Any:
        return self._run(self._session.send_ping(), timeout)

    def call_tool(self, name: str, arguments: dict[str, Any], timeout: float | None = 300) -> Any:
        """The MCP result (is_error, content, structured_content)."""
        return self._run(self._session.call_tool(name, arguments), timeout)

    def ask(self, query: str, candidate_urns: list[Any], timeout: float | None = 300) -> Any:
        return self.call_tool("run_cortex_analyst", {"query": query, "candidate_urns": candidate_urns}, timeout)

    # -- the server process
    @property
    def process(self) -> Any:
        """The process the client spawned for this server (after `start`)."""
        if not self._spawned:
            raise RuntimeError("the server was not started")
        return self._spawned[-1]

    # -- what the server leaves behind
    def run_dirs(self) -> list[Path]:
        return sorted(p for p in self.tmpdir.glob("veltrane*") if p.is_dir())

    def log_tail(self, lines: int = 60) -> str:
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""


def _ended_problems(trace: dict[str, Any]) -> list[str]:
    spans = trace["spans"]
    roots = [s for s in spans if s["parent_id"] is None]
    problems = []
    if [r["name"] for r in roots] != ["build"]:
        problems.append(f"roots {[r['name'] for r in roots]}")
    if not trace["state"].endswith(("OK", "ERROR")):
        problems.append(f"state {trace['state']}")
    if unended := [s["name"] for s in spans if not s["end_ns"]]:
        problems.append(f"spans not ended: {unended}")
    return problems


def _finished_problems(trace: dict[str, Any], spans_per_build: int) -> list[str]:
    spans = trace["spans"]
    problems = _ended_problems(trace)
    if trace["state"].endswith("ERROR"):
        problems.append(f"state {trace['state']}")
    if len(spans) != spans_per_build:
        problems.append(f"{len(spans)} spans of {spans_per_build}")
    if not_ok := [s["name"] for s in spans if s["status"] != "OK"]:
        problems.append(f"spans not OK: {not_ok}")
    return problems


def _defects(traces: list[dict[str, Any]], problems_of: Any) -> list[str]:
    return [f"{t['trace_id']}: {'; '.join(p)}" for t in traces if (p := problems_of(t))]


def ended_trace_defects(traces: list[dict[str, Any]]) -> list[str]:
    """What keeps each trace (as `Stack.mlflow_traces` reads them) from being
    the record of one build that ended, well or with an error (as an
    abandoned build does): its one root span `build`, the trace's state OK
    or ERROR, and every span ended."""
    return _defects(traces, _ended_problems)


def trace_defects(traces: list[dict[str, Any]], spans_per_build: int) -> list[str]:
    """What keeps each trace from being the whole record of one finished
    build: an ended trace whose spans all ended with status OK, the build's
    language-model spans among them, so `spans_per_build` spans in all."""
    return _defects(traces, lambda trace: _finished_problems(trace, spans_per_build))


def llm_spans(traces: list[dict[str, Any]]) -> int:
    """The language-model spans in `traces`: one per request a build made."""
    return sum(1 for trace in traces for span in trace["spans"] if span["span_type"] == "LLM")


_LOG_LINE_TIME = re.compile(r"^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})(?: ([+-]\d{2}:\d{2}))?")


def logged_at(log: str, text: str) -> float | None:
    """The time (seconds since the epoch) of the server's first log line that
    holds `text`, or None."""
    for line in log.splitlines():
        if text in line and (m := _LOG_LINE_TIME.match(line)):
            stamp = f"{m.group(1)} {m.group(2) or ''}".strip()
            return dt.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f %z" if m.group(2) else "%Y-%m-%d %H:%M:%S.%f").timestamp()
    return None


def result_payload(result: Any) -> dict[str, Any]:
    """The tool's result map from an MCP call result."""
    if result.structured_content is not None:
        payload = result.structured_content
        # Servers wrap a result that is not an object schema under "result".
        return payload.get("result", payload) if set(payload) == {"result"} else payload
    return json.loads(result.content[0].text)


def error_text(result: Any) -> str:
    return "\n".join(getattr(c, "text", "") for c in result.content)


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="serve every stand-in of the end-to-end run")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--cortex-port", type=int, default=443)
    args = parser.parse_args()
    sys.exit(_serve(Path(args.workdir), args.cortex_port))
