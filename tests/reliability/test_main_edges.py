"""`main` at the edges of its run: a set-up that fails part-way, a signal
disposition that Python never saw, and writers that reach for the standard
output by routes the protocol does not own.

A larger program (`_edge_host.py`, or `_host_program.py` as in
test_embedded_main.py) calls `main` from a module of its own and must get
back, however the call ends, everything `main` took: descriptors 0 and 1,
`sys.stdout`, FastMCP's stdio transport, the run context and the C-level
disposition of SIGTERM. The command must keep its standard output for
JSON-RPC messages from the first import on, whatever a library prints then
or starts, and also when its standard error is closed; what is written past
the protocol, by any route, belongs in the log and must not be lost.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable

import pytest
from _fault_proxy import FaultProxy
from _raw_channel import RawChannel, error_of, payload_of
from _reliability_support import FAULTS, GOOD_QUESTION, GOOD_URNS, Services
from test_embedded_main import RETURN_BOUND, Host, assert_ended, assert_program_got_everything_back
from test_stdio_channel import assert_ended_cleanly, wait_for

from standins.stack import STARTUP_TIMEOUT, Stack, veltrane_command

HERE = Path(__file__).resolve().parent

# ------------------------------------------------------------ host programs


class ProgramHost(Host):
    """`Host` of test_embedded_main.py running a program of the test's own:
    Python statements run with this folder on the path (so that they can
    import `_edge_host` and `_host_program`), with `env` added."""

    def __init__(self, program: str, server_env: Callable[..., dict[str, str]], base: Path, **env: str) -> None:
        super().__init__(1, server_env, base)
        self.channel.command = [sys.executable, "-c", f"import sys; sys.path.insert(0, {str(HERE)!r}); {program}"]
        self.channel.env.update(env)


def ended_report(host: ProgramHost, bound: float) -> dict[str, Any]:
    """The program ran to its end by itself (status 0, its last line
    written, nothing but its lines and protocol messages on its output);
    what `_edge_host.serve_once` reported."""
    try:
        host.channel.proc.wait(bound)  # type: ignore[union-attr]
    except subprocess.TimeoutExpired:
        pytest.fail(f"the program still runs {bound} s on\n{host.channel.report()}")
    assert_ended(host)
    (report,) = [line for line in host.host_lines() if "raised" in line]
    return report


def assert_given_back(report: dict[str, Any]) -> None:
    assert_program_got_everything_back(report)
    assert report["transport_back"], f"FastMCP's stdio transport is still the run's: {report}"
    assert report["context_left"] is None, f"the run context is still set: {report}"


def refusing_thread(name: str) -> str:
    """Statements that make the program refuse to start the thread `name`,
    as a process at its thread limit does."""
    return (
        "import threading; _start = threading.Thread.start\n"
        "def _refusing(thread):\n"
        f"    if thread.name == {name!r}: raise RuntimeError(\"can't start new thread\")\n"
        "    return _start(thread)\n"
        "threading.Thread.start = _refusing"
    )


# (case, statements run after `_edge_host` has loaded the package, the class
# that `main` must raise, its message or None)
FAILED_SET_UPS = [
    ("relay thread refused", refusing_thread("veltrane stdin relay"), "RuntimeError", "can't start new thread"),
    ("run thread refused", refusing_thread("veltrane server run"), "RuntimeError", "can't start new thread"),
    # An import that fails has no Python frame of ours in its traceback.
    ("transport import fails", "sys.modules['fastmcp.server.mixins.transport'] = None", "ImportError", None),
]


@pytest.mark.parametrize(
    ("setup", "raised", "message"), [case[1:] for case in FAILED_SET_UPS], ids=[case[0] for case in FAILED_SET_UPS]
)
def test_a_set_up_that_fails_gives_back_what_main_took(
    setup: str, raised: str, message: str | None, server_env, tmp_path: Path
) -> None:
    """`main` fails before it serves: the program gets the error itself (not
    one made while undoing the set-up) and, with it, its standard streams,
    its `sys.stdout`, FastMCP's own transport and no run context; a set-up
    step done but not undone on the way out would show here."""
    program = f"import _edge_host, _host_program\n{setup}\n_edge_host.serve_once(); _host_program.report(done=True)"
    with ProgramHost(program, server_env, tmp_path) as host:
        report = ended_report(host, STARTUP_TIMEOUT)
    assert report["raised"] and raised in report["raised"], f"main raised {report['raised']}: {report['message']!r}"
    assert message is None or report["message"] == message, report
    assert_given_back(report)


def test_a_signal_disposition_set_from_c_comes_back(server_env, tmp_path: Path) -> None:
    """The program ignores SIGTERM through C, which Python's record of the
    handler does not show; after a run of `main` a SIGTERM must still be
    ignored, not end the program by the default action."""
    program = (
        "import ctypes, os, signal, time, _edge_host, _host_program\n"
        "ctypes.CDLL(None).signal(signal.SIGTERM, 1)  # SIG_IGN\n"
        "_edge_host.serve_once()\n"
        "os.kill(os.getpid(), signal.SIGTERM); time.sleep(0.5)\n"
        "_host_program.report(done=True)"
    )
    with ProgramHost(program, server_env, tmp_path) as host:
        host.new_session()
        host.channel.proc.stdin.close()  # type: ignore[union-attr]
        report = ended_report(host, RETURN_BOUND + 10)
    assert report["raised"] is None, report
    assert_given_back(report)


# -------------------------------------------------- a library that writes

MARK = "edge-probe:"
# Each names the route of one write. While the libraries load: Python's
# `sys.stdout` (unbuffered, PYTHONUNBUFFERED=1), descriptor 1 itself, and a
# helper process that writes a second later. During the run, with nothing
# flushed: `sys.__stdout__`, the `sys.stdout` a library took before `main`,
# and C stdio.
LOADING_WRITES = ["print while loading", "fd 1 while loading", "helper process"]
MID_RUN_WRITES = ["sys.__stdout__ mid-run", "stdout taken before main mid-run", "C puts mid-run"]
LOADING_IMPORT = "EDGE_PROBE_PRINT_ON_IMPORT"
WRITE_TRIGGER = "EDGE_PROBE_WRITE_TRIGGER"

# Loaded as `sitecustomize` (from the run's PYTHONPATH) before anything else.
# It takes `sys.stdout` as the package starts to load; it writes while the
# module named by LOADING_IMPORT loads, if one is; and it writes mid-run
# once the file named by WRITE_TRIGGER exists, if one is named.
_LIBRARY_SOURCE = f"""
import ctypes, os, subprocess, sys, threading, time

_libc = ctypes.CDLL(None)
_loading = os.environ.get({LOADING_IMPORT!r})
_trigger = os.environ.get({WRITE_TRIGGER!r})
_seen = set()
_taken = []


def _loads(name, module):
    return module not in _seen and (name == module or name.startswith(module + "."))


def _on_import(event, args):
    if event != "import":
        return
    name = args[0]
    if _loading and _loads(name, _loading):
        _seen.add(_loading)
        print({MARK!r}, {LOADING_WRITES[0]!r})
        os.write(1, b"{MARK} {LOADING_WRITES[1]}\\n")
        subprocess.Popen(["sh", "-c", "sleep 1; echo '{MARK} {LOADING_WRITES[2]}'"])
    elif _loads(name, "veltrane.__main__"):
        _seen.add("veltrane.__main__")
        _taken.append(sys.stdout)


def _write_when_asked():
    deadline = time.monotonic() + 300
    while not os.path.exists(_trigger):
        if time.monotonic() > deadline:
            return
        time.sleep(0.05)
    sys.__stdout__.write("{MARK} {MID_RUN_WRITES[0]}\\n")
    _taken[0].write("{MARK} {MID_RUN_WRITES[1]}\\n")
    _libc.puts(b"{MARK} {MID_RUN_WRITES[2]}")
    open(_trigger + ".done", "w").close()


sys.addaudithook(_on_import)
if _trigger:
    threading.Thread(target=_write_when_asked, daemon=True).start()
"""


def library_env(base: Path, **switches: str) -> dict[str, str]:
    """The environment that loads the library into a run, with its switches."""
    library = base / "library"
    library.mkdir(parents=True, exist_ok=True)
    (library / "sitecustomize.py").write_text(_LIBRARY_SOURCE)
    path = os.pathsep.join(p for p in (str(library), os.environ.get("PYTHONPATH")) if p)
    return {"PYTHONPATH": path, **switches}


def misplaced(channel: RawChannel, writes: list[str]) -> list[str]:
    """The writes found on the standard output, or not found in the log."""
    out, log = channel.output(), channel.stderr_text()
    return [
        f"{what}: {'on stdout' if line.encode() in out else 'not in the log'}"
        for what in writes
        if (line := f"{MARK} {what}").encode() in out or line not in log
    ]


def test_what_prints_while_the_libraries_load_stays_off_the_channel(server_env, tmp_path: Path) -> None:
    """A library prints, unbuffered, and starts a helper process that prints
    while the command's dependencies load: the protocol stream must be
    another descriptor than the one they write to from the first import
    on, not only once `main` runs; the client then has a clean handshake
    and call, and every line is in the log."""
    env = server_env(tmp_path / "tmp", PYTHONUNBUFFERED="1", **library_env(tmp_path, **{LOADING_IMPORT: "litellm"}))
    channel = RawChannel("printed while loading", env, tmp_path).spawn()
    try:
        channel.handshake()
        assert payload_of(channel.call_tool(GOOD_QUESTION, GOOD_URNS))["results"], channel.report()
        helper_line = f"{MARK} {LOADING_WRITES[2]}"
        wait_for(lambda: helper_line in channel.stderr_text(), 30, "the helper's line in the log", channel)
        channel.end_input()
    finally:
        channel.kill()
    assert_ended_cleanly(channel)
    assert misplaced(channel, LOADING_WRITES) == [], channel.report()


def test_with_standard_error_closed_a_model_failure_reaches_the_client(
    server_env, stack: Stack, catalogue_proxy: FaultProxy, snowflake_proxy: FaultProxy, tmp_path: Path
) -> None:
    """Standard error is closed (`2>&-`): what libraries print while a
    language-model call fails (litellm's banner) has nowhere to go and must
    be dropped, not fail the call with a bad-descriptor error in place of
    the model's, nor be sent to the protocol stream."""
    (fault,) = [fault for fault in FAULTS if fault.name == "llm-500"]
    command = ["sh", "-c", 'exec "$0" 2>&-', veltrane_command()]
    channel = RawChannel("standard error closed", server_env(tmp_path / "tmp"), tmp_path, command=command).spawn()
    try:
        channel.handshake()
        with fault.play(Services(stack, catalogue_proxy, snowflake_proxy), None):
            message = error_of(channel.call_tool(fault.question, fault.urns))
        assert re.search(fault.pattern, message, re.S), f"{fault.pattern!r} not in {message[:2000]!r}"
        channel.end_input()
    finally:
        channel.kill()
    assert_ended_cleanly(channel)


@pytest.mark.parametrize("how", ["command", "host program"])
def test_what_is_written_past_the_protocol_mid_run_goes_to_the_log(how: str, server_env, tmp_path: Path) -> None:
    """Mid-run, a library writes, and flushes nothing, through every route to
    the standard output that the run's own `sys.stdout` does not cover. None
    of it may reach the stream: neither during the run nor when buffers are
    flushed at the end of the process (command) or after `main` returns, to
    an output that is the program's again (host program). And none of it is
    lost: it is flushed into the log while the log is still descriptor 1."""
    trigger = tmp_path / "write-now"
    switches = library_env(tmp_path, **{WRITE_TRIGGER: str(trigger)})
    host: ProgramHost | None = None
    if how == "command":
        channel = RawChannel(how, server_env(tmp_path / "tmp", **switches), tmp_path)
    else:
        # The program writes through a `sys.stdout` of its own making, so
        # that the stream the library takes is not `sys.__stdout__`.
        program = (
            "import io; sys.stdout = io.TextIOWrapper(io.FileIO(1, 'w', closefd=False))\n"
            "import _host_program; _host_program.run(1)"
        )
        host = ProgramHost(program, server_env, tmp_path, **switches)
        channel = host.channel
    channel.spawn()
    try:
        channel.handshake()
        trigger.touch()
        wait_for(Path(f"{trigger}.done").exists, 30, "the library's writes", channel)
        assert "result" in channel.request("ping", {}, 30), channel.report()
        # The program's own bound: `main` returns, then the program ends.
        channel.end_input() if host is None else channel.end_input(RETURN_BOUND + 10)
    finally:
        channel.kill()
    if host is None:
        assert_ended_cleanly(channel)
    else:
        assert_ended(host)
        (report,) = [line for line in host.host_lines() if "run" in line]
        assert_program_got_everything_back(report)
    assert misplaced(channel, MID_RUN_WRITES) == [], channel.report()
