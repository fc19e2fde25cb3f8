"""A client of our own for a server process on pipes, speaking JSON-RPC lines.

It keeps every byte that the process writes to its standard output, so that
a line that is not a JSON-RPC message (a library printing into the protocol
stream) is seen; the MCP library's client skips such a line with no more
than a log record.
"""

from __future__ import annotations

import contextlib
import itertools
import json
import os
import subprocess
import threading
import time
from pathlib import Path
from typing import Any

from _reliability_support import FAULT_CALL_BOUND, TOOL, tool_error
from mcp_types.version import HANDSHAKE_PROTOCOL_VERSIONS, LATEST_HANDSHAKE_VERSION

from standins.stack import STARTUP_TIMEOUT, veltrane_command

# The stop sequence gives up its last step (the exit handlers) 3.5 s after
# the input ends; what is left is flushing and ending the process.
STOP_BOUND = 6.0
STDERR_TAIL_LINES = 40
SHOWN_STDOUT_BYTES = 4000


# ------------------------------------------------------------ the channel


def is_jsonrpc_message(line: bytes) -> bool:
    """Whether one line of the stream is a whole JSON-RPC 2.0 message."""
    try:
        message = json.loads(line)
    except ValueError:
        return False
    return (
        isinstance(message, dict)
        and message.get("jsonrpc") == "2.0"
        and ("method" in message or ("id" in message and ("result" in message) != ("error" in message)))
    )


class RawChannel:
    """One `veltrane` process on pipes of our own, spoken to in JSON-RPC lines.

    Every byte of its standard output is kept as it came; its standard error
    goes to a log file that failures show the end of.
    """

    def __init__(self, name: str, env: dict[str, str], base: Path, command: list[str] | None = None) -> None:
        self.name = name
        # The `veltrane` command, or a program that serves it in a larger one.
        self.command = command or [veltrane_command()]
        self.env = env
        self.tmpdir = Path(env["TMPDIR"])
        self.stderr_path = base / "stderr.log"
        self.proc: subprocess.Popen[bytes] | None = None
        self.initialize_result: dict[str, Any] | None = None
        # (exit status or None if still running, seconds) once the input closed
        self.ended: tuple[int | None, float] | None = None
        self._out = bytearray()
        self._scanned = 0
        self._eof = False
        self._answers: dict[Any, dict[str, Any]] = {}
        self._changed = threading.Condition()
        self._ids = itertools.count(1)
        self._reader: threading.Thread | None = None

    # -- life cycle
    def spawn(self) -> RawChannel:
        self.tmpdir.mkdir(parents=True, exist_ok=True)
        with open(self.stderr_path, "wb") as stderr:
            self.proc = subprocess.Popen(
                self.command,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=stderr,
                env=self.env,
                cwd=self.tmpdir,
            )
        self._reader = threading.Thread(target=self._read, name=f"{self.name} stdout", daemon=True)
        self._reader.start()
        return self

    def handshake(self, bound: float = STARTUP_TIMEOUT) -> dict[str, Any]:
        """`initialize`, then the `notifications/initialized` notification."""
        if self.initialize_result is None:
            answer = self.request(
                "initialize",
                {
                    "protocolVersion": LATEST_HANDSHAKE_VERSION,
                    "capabilities": {},
                    "clientInfo": {"name": "raw stdio client", "version": "1"},
                },
                bound,
            )
            assert "result" in answer, f"{answer}\n{self.report()}"
            assert answer["result"]["protocolVersion"] in HANDSHAKE_PROTOCOL_VERSIONS, answer
            assert answer["result"]["serverInfo"]["name"] == "cortex_agent", answer
            self.notify("notifications/initialized")
            self.initialize_result = answer["result"]
        return self.initialize_result

    def end_input(self, bound: float = STOP_BOUND) -> tuple[int | None, float]:
        """Close the server's input; its exit status (None: still running
        after `bound`) and how long it took to end."""
        assert self.proc is not None and self.proc.stdin is not None
        started = time.monotonic()
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        try:
            status: int | None = self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - started
        if status is not None and self._reader is not None:
            # The last bytes may still be on their way through the pipe.
            self._reader.join(5)
        self.ended = (status, took)
        return self.ended

    def kill(self) -> None:
        if self.proc is None:
            return
        if self.proc.poll() is None:
            with contextlib.suppress(OSError):
                self.proc.stdin.close()  # type: ignore[union-attr]
            try:
                self.proc.wait(STOP_BOUND)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self._reader is not None:
            self._reader.join(10)
        for pipe in (self.proc.stdin, self.proc.stdout):
            if pipe is not None:
                with contextlib.suppress(OSError):
                    pipe.close()

    # -- the output
    def _read(self) -> None:
        assert self.proc is not None and self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except OSError:
                chunk = b""
            with self._changed:
                if chunk:
                    self._out += chunk
                    self._scan()
                else:
                    self._eof = True
                self._changed.notify_all()
            if not chunk:
                return

    def _scan(self) -> None:
        """Note the answers among the complete lines not yet looked at."""
        while (end := self._out.find(b"\n", self._scanned)) >= 0:
            line = bytes(self._out[self._scanned : end])
            self._scanned = end + 1
            if not is_jsonrpc_message(line):
                continue
            message = json.loads(line)
            if "method" not in message:
                self._answers[message["id"]] = message

    def output(self) -> bytes:
        with self._changed:
            return bytes(self._out)

    def stderr_text(self) -> str:
        try:
            return self.stderr_path.read_text(errors="replace")
        except OSError:
            return ""

    def mark(self) -> int:
        """Where the stream stands: the offset just past its last whole line."""
        with self._changed:
            return self._out.rfind(b"\n") + 1

    def stray_lines(self, since: int = 0) -> list[bytes]:
        """The lines from `since` on that are not JSON-RPC messages, each with
        its newline; a last line without one counts once the output ended."""
        with self._changed:
            data, ended = bytes(self._out[since:]), self._eof
        *lines, rest = data.split(b"\n")
        stray = [line + b"\n" for line in lines if not is_jsonrpc_message(line)]
        if ended and rest:
            stray.append(rest)
        return stray

    def report(self, since: int = 0) -> str:
        """What a failure shows: the offending bytes, the stream, the end of stderr."""
        with self._changed:
            data = bytes(self._out[since:])
        status = None if self.proc is None else self.proc.poll()
        errlines = self.stderr_text().splitlines()[-STDERR_TAIL_LINES:]
        shown = data if len(data) <= SHOWN_STDOUT_BYTES else b"..." + data[-SHOWN_STDOUT_BYTES:]
        return (
            f"[{self.name}] exit status {status}\n"
            f"bytes on stdout outside JSON-RPC messages (from offset {since}): {b''.join(self.stray_lines(since))!r}\n"
            f"stdout from offset {since} ({len(data)} bytes): {shown!r}\n"
            f"tail of stderr ({self.stderr_path}):\n" + "\n".join(errlines)
        )

    def assert_only_messages(self, since: int = 0) -> None:
        stray = self.stray_lines(since)
        assert not stray, f"stdout holds bytes outside JSON-RPC messages\n{self.report(since)}"

    # -- messages
    def send(self, message: dict[str, Any]) -> None:
        assert self.proc is not None and self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(message).encode() + b"\n")
        self.proc.stdin.flush()

    def notify(self, method: str, params: dict[str, Any] | None = None) -> None:
        message: dict[str, Any] = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)

    def start_request(self, method: str, params: dict[str, Any]) -> int:
        request_id = next(self._ids)
        self.send({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params})
        return request_id

    def request(self, method: str, params: dict[str, Any], bound: float) -> dict[str, Any]:
        """The answer (result or error) to one request, waited for at most `bound` s."""
        return self.answer(self.start_request(method, params), method, bound)

    def answer(self, request_id: int, method: str, bound: float) -> dict[str, Any]:
        deadline = time.monotonic() + bound
        with self._changed:
            while request_id not in self._answers:
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    why = "the output ended" if self._eof else f"nothing within {bound} s"
                    raise AssertionError(f"no answer to {method} #{request_id}: {why}\n{self.report()}")
                self._changed.wait(left)
            return self._answers[request_id]

    def call_tool(self, query: str, urns: list[str], bound: float = FAULT_CALL_BOUND) -> dict[str, Any]:
        return self.request("tools/call", tool_call(query, urns), bound)


def tool_call(query: str, urns: list[str]) -> dict[str, Any]:
    return {"name": TOOL, "arguments": {"query": query, "candidate_urns": urns}}


def error_of(answer: dict[str, Any]) -> str:
    """The error text of a failed call: a tool result marked as an error
    (after the library's prefix), or a JSON-RPC error."""
    if "error" in answer:
        return str(answer["error"].get("message", ""))
    result = answer["result"]
    assert result.get("isError") is True, f"expected an error, got {answer}"
    text = "\n".join(block.get("text", "") for block in result.get("content", []))
    assert text.startswith(tool_error("")), text[:2000]
    return text.removeprefix(tool_error(""))


def payload_of(answer: dict[str, Any]) -> dict[str, Any]:
    """The tool's answer map from a successful call's result."""
    assert "result" in answer and not answer["result"].get("isError"), answer
    structured = answer["result"]["structuredContent"]
    return structured.get("result", structured) if set(structured) == {"result"} else structured
