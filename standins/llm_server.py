"""Local stand-in of an OpenAI-compatible chat-completions provider.

It answers the generator's two requests deterministically from the prompt:

- primary key: the column named "id", else the columns named "<table>_id"
  (table name in singular or plural), else the first column of the table;
- relationship: the column pairs that the example SQL joins the two tables on
  (aliases resolved with sqlglot), the "many" side on the left.

Answers come back the way instructor's default tools mode expects them: one
tool call whose arguments are the answer as JSON. Requests must carry the
bearer key given at start.

Use from tests::

    import llm_server
    with llm_server.running() as base_url:   # http://127.0.0.1:PORT/v1
        os.environ["OPENAI_BASE_URL"] = base_url
        os.environ["OPENAI_API_KEY"] = llm_server.API_KEY

or as a program: ``python standins/llm_server.py [--port N]`` prints the base
URL on its first line and serves until interrupted; the key is taken from
``LLM_STANDIN_API_KEY`` (default ``API_KEY``).

Faults for reliability tests, switchable while running (``set_fault``, or a
POST to ``/_control/fault`` with ``{"mode": ..., "times": n}``):
``"error_500"`` answers HTTP 500; ``"malformed_json"`` answers tool-call
arguments that are not JSON; ``"malformed_body"`` answers a body that is not
JSON; ``"bad_relationship_type"`` answers relationship requests with a
relationship_type outside its two texts (primary-key requests stay good);
``None`` ends the fault. ``times`` limits the fault to the next n requests.
"""

from __future__ import annotations

import argparse
import contextlib
import hmac
import json
import os
import re
import signal
import sys
import threading
import time
import uuid
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib import request as urlrequest

API_KEY = "sk-local-standin-0123456789"
HOST = "127.0.0.1"
FAULTS = ("error_500", "malformed_json", "malformed_body", "bad_relationship_type")
MAX_BODY = 16 * 1024 * 1024

PK_START = "Given the following information about a logical table, determine the primary key column(s)."
REL_START = "Given the following two tables, your goal is to understand the data modeling relationship between them."


# ------------------------------------------------------------------ answers


def _between(text: str, start: str, end: str) -> str:
    head, sep, rest = text.partition(start)
    if not sep:
        raise ValueError(f"prompt has no {start!r}")
    body, sep, _ = rest.rpartition(end) if end == "</example_sqls>" else rest.partition(end)
    if not sep:
        raise ValueError(f"prompt has no {end!r}")
    return body.strip("\n")


def _columns(table: dict) -> list[str]:
    return [c["name"] for kind in ("dimensions", "time_dimensions", "facts") for c in table.get(kind) or []]


def _table_words(table: dict) -> set[str]:
    words = set()
    for name in (table.get("name") or "", (table.get("base_table") or {}).get("table") or ""):
        base = re.sub(r"\W+", "_", name.strip().lower())
        words.add(base)
        if base.endswith("ies"):
            words.add(base[:-3] + "y")
        elif base.endswith("s"):
            words.add(base[:-1])
    return words - {""}


def primary_key_for(table: dict) -> list[str]:
    columns = _columns(table)
    if not columns:
        return []
    ids = sorted((c for c in columns if c.lower() == "id"), key=lambda c: c != "id")
    if ids:
        return ids[:1]
    words = _table_words(table)
    named = [c for c in columns if c.lower().endswith("_id") and c.lower()[:-3] in words]
    return named or columns[:1]


def answer_primary_key(prompt: str) -> list[str]:
    return primary_key_for(json.loads(_between(prompt, "<logical_table>", "</logical_table>")))


def _sql_pairs(sql: str) -> list[tuple[str, str, str, str]]:
    """(table, column, table, column) of every equality join condition, tables by name."""
    try:
        import sqlglot
        from sqlglot import exp
    except ImportError:  # pragma: no cover - sqlglot comes with the catalogue package
        return []
    try:
        tree = sqlglot.parse_one(sql, read="snowflake")
    except Exception:
        return []
    aliases: dict[str, str] = {}
    for table in tree.find_all(exp.Table):
        aliases[(table.alias_or_name or "").lower()] = table.name.lower()
    pairs = []
    for join in tree.find_all(exp.Join):
        right = join.this
        right_name = aliases.get((right.alias_or_name or "").lower(), "") if isinstance(right, exp.Table) else ""
        for column in join.args.get("using") or []:
            name = column.name
            left_tables = [t for a, t in aliases.items() if t != right_name]
            if left_tables and right_name:
                pairs.append((left_tables[0], name, right_name, name))
        on = join.args.get("on")
        if on is None:
            continue
        for eq in on.find_all(exp.EQ):
            a, b = eq.this, eq.expression
            if isinstance(a, exp.Column) and isinstance(b, exp.Column) and a.table and b.table:
                pairs.append((aliases.get(a.table.lower(), ""), a.name, aliases.get(b.table.lower(), ""), b.name))
    return pairs


def relationship_for(tables: list[dict], examples: list[str]) -> dict:
    first, second = tables[0], tables[-1]

    def matches(table: dict, name: str) -> bool:
        return name != "" and name in _table_words(table) | {
            ((table.get("base_table") or {}).get("table") or "").lower()
        }

    pairs: list[tuple[str, str]] = []  # (column of first, column of second)
    for sql in examples:
        for t1, c1, t2, c2 in _sql_pairs(sql):
            if first is second:
                if matches(first, t1) and matches(first, t2):
                    pairs.append((c1, c2))
            elif matches(first, t1) and matches(second, t2):
                pairs.append((c1, c2))
            elif matches(second, t1) and matches(first, t2):
                pairs.append((c2, c1))
    pairs = list(dict.fromkeys(pairs))
    if not pairs:
        shared = [c for c in _columns(first) if c in _columns(second)]
        pairs = [(shared[0], shared[0])] if shared else []

    def covers_key(table: dict, cols: list[str]) -> bool:
        key = ((table.get("primary_key") or {}).get("columns")) or []
        return bool(key) and set(key) <= set(cols)

    first_one = covers_key(first, [p[0] for p in pairs])
    second_one = covers_key(second, [p[1] for p in pairs])
    left, right = first, second
    if first_one and not second_one and first is not second:
        left, right = second, first
        pairs = [(b, a) for a, b in pairs]
    kind = "one_to_one" if first_one and second_one and first is not second else "many_to_one"
    on = " and ".join(f"{left['name']}.{a} = {right['name']}.{b}" for a, b in pairs) or "no common column"
    return {
        "description": f"Join on {on}.",
        "relationship_type": kind,
        "join_type": "inner",
        "left_table": left["name"],
        "right_table": right["name"],
        "relationship_columns": [{"left_column": a, "right_column": b} for a, b in pairs],
    }


def answer_relationship(prompt: str) -> dict:
    tables = json.loads(_between(prompt, "<logical_tables>", "</logical_tables>"))
    examples = re.findall(r"<example_sql>(.*?)</example_sql>", _between(prompt, "<example_sqls>", "</example_sqls>"), re.S)
    return relationship_for(tables, examples)


# ------------------------------------------------------------------ server


class _State:
    def __init__(self, api_key: str) -> None:
        self.api_key = api_key
        self.lock = threading.Lock()
        self.fault: str | None = None
        self.fault_left: int | None = None
        self.requests: list[dict] = []

    def take_fault(self) -> str | None:
        with self.lock:
            fault = self.fault
            if fault is not None and self.fault_left is not None:
                self.fault_left -= 1
                if self.fault_left <= 0:
                    self.fault, self.fault_left = None, None
            return fault

    def set_fault(self, mode: str | None, times: int | None) -> None:
        if mode is not None and mode not in FAULTS:
            raise ValueError(f"unknown fault {mode!r}; known: {', '.join(FAULTS)}")
        if times is not None and (not isinstance(times, int) or times < 1):
            raise ValueError("times must be a positive integer")
        with self.lock:
            self.fault, self.fault_left = mode, times if mode is not None else None


def _completion_body(model: str, tool: str | None, arguments: str) -> dict:
    if tool is None:
        message: dict[str, Any] = {"role": "assistant", "content": arguments}
        finish = "stop"
    else:
        message = {
            "role": "assistant",
            "content": None,
            "tool_calls": [
                {"id": f"call_{uuid.uuid4().hex[:24]}", "type": "function", "function": {"name": tool, "arguments": arguments}}
            ],
        }
        finish = "tool_calls"
    return {
        "id": f"chatcmpl-{uuid.uuid4().hex}",
        "object": "chat.completion",
        "created": int(time.time()),
        "model": model,
        "choices": [{"index": 0, "message": message, "finish_reason": finish, "logprobs": None}],
        "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0},
    }


def _tool_name(body: dict) -> str | None:
    choice = body.get("tool_choice")
    if isinstance(choice, dict):
        return (choice.get("function") or {}).get("name")
    tools = body.get("tools") or []
    return tools[0]["function"]["name"] if tools else None


def _make_handler(state: _State) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        server_version = "llm-standin/1"
        protocol_version = "HTTP/1.1"
        # Headers and body go out in two writes; with the small-packet delay
        # on, the body waits for the client's delayed acknowledgement of the
        # headers (about 40 ms a request on a keep-alive connection).
        disable_nagle_algorithm = True

        def log_message(self, format: str, *args: Any) -> None:  # quiet
            pass

        def _send(self, status: int, payload: Any, raw: bytes | None = None) -> None:
            data = raw if raw is not None else json.dumps(payload).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _error(self, status: int, message: str, kind: str, code: str | None = None) -> None:
            self._send(status, {"error": {"message": message, "type": kind, "param": None, "code": code}})

        def _authorised(self) -> bool:
            header = self.headers.get("Authorization", "")
            scheme, _, key = header.partition(" ")
            if scheme.lower() != "bearer" or not hmac.compare_digest(key.strip().encode(), state.api_key.encode()):
                self._error(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key")
                return False
            return True

        def _body(self) -> Any:
            length = int(self.headers.get("Content-Length") or 0)
            if length > MAX_BODY:
                raise ValueError("request body too large")
            return json.loads(self.rfile.read(length) or b"null")

        def do_GET(self) -> None:  # noqa: N802
            if not self._authorised():
                return
            if self.path == "/_control/requests":
                with state.lock:
                    self._send(200, list(state.requests))
            elif self.path in ("/v1/models", "/models"):
                self._send(200, {"object": "list", "data": [{"id": "gpt-4o-mini", "object": "model", "owned_by": "standin"}]})
            else:
                self._error(404, f"no route {self.path}", "invalid_request_error")

        def do_POST(self) -> None:  # noqa: N802
            if not self._authorised():
                return
            try:
                body = self._body()
            except ValueError as e:
                self._error(400, f"request body is not JSON: {e}", "invalid_request_error")
                return
            if self.path == "/_control/fault":
                try:
                    state.set_fault(body.get("mode"), body.get("times"))
                except (ValueError, AttributeError) as e:
                    self._error(400, str(e), "invalid_request_error")
                    return
                self._send(200, {"mode": state.fault, "times": state.fault_left})
            elif self.path in ("/v1/chat/completions", "/chat/completions"):
                self._chat(body)
            else:
                self._error(404, f"no route {self.path}", "invalid_request_error")

        def _chat(self, body: Any) -> None:
            if not isinstance(body, dict) or not isinstance(body.get("messages"), list) or not body["messages"]:
                self._error(400, "messages must be a non-empty list", "invalid_request_error")
                return
            prompt = str(body["messages"][-1].get("content") or "")
            kind = "pk" if prompt.startswith(PK_START) else "relationship" if prompt.startswith(REL_START) else "other"
            fault = state.take_fault()
            with state.lock:
                # Wall-clock time of arrival, comparable with the server's log times.
                state.requests.append(
                    {"kind": kind, "model": body.get("model"), "messages": body["messages"], "fault": fault, "received": time.time()}
                )
            if fault == "error_500":
                self._error(500, "The server had an error while processing your request.", "server_error")
                return
            if fault == "malformed_body":
                self._send(200, None, raw=b'{"id": "chatcmpl-broken", "choices": [')
                return
            try:
                if kind == "pk":
                    answer: Any = {"content": answer_primary_key(prompt)}
                elif kind == "relationship":
                    answer = answer_relationship(prompt)
                    if fault == "bad_relationship_type":
                        answer["relationship_type"] = "many_to_many"
                else:
                    self._error(400, "the stand-in answers only primary-key and relationship prompts", "invalid_request_error")
                    return
            except (ValueError, KeyError, TypeError, IndexError) as e:
                self._error(400, f"cannot read the prompt: {e}", "invalid_request_error")
                return
            arguments = json.dumps(answer)
            if fault == "malformed_json":
                arguments = arguments[: len(arguments) // 2]
            self._send(200, _completion_body(str(body.get("model") or "gpt-4o-mini"), _tool_name(body), arguments))

    return Handler


class StandinServer:
    """The stand-in serving on a loopback port from a background thread."""

    def __init__(self, api_key: str = API_KEY, port: int = 0) -> None:
        if not api_key:
            raise ValueError("an API key is required")
        self.state = _State(api_key)
        self.httpd = ThreadingHTTPServer((HOST, port), _make_handler(self.state))
        self.httpd.daemon_threads = True
        self.base_url = f"http://{HOST}:{self.httpd.server_address[1]}/v1"
        self._thread = threading.Thread(target=self.httpd.serve_forever, name="llm-standin", daemon=True)

    def start(self) -> StandinServer:
        self._thread.start()
        return self

    def stop(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(timeout=10)

    def set_fault(self, mode: str | None, times: int | None = None) -> None:
        self.state.set_fault(mode, times)

    @property
    def requests(self) -> list[dict]:
        with self.state.lock:
            return list(self.state.requests)


_servers: dict[str, StandinServer] = {}


@contextlib.contextmanager
def running(api_key: str = API_KEY, port: int = 0) -> Iterator[str]:
    """Serves the stand-in while the block runs; yields its base URL (ending in /v1)."""
    server = StandinServer(api_key, port).start()
    _servers[server.base_url] = server
    try:
        yield server.base_url
    finally:
        _servers.pop(server.base_url, None)
        server.stop()


def server_for(base_url: str) -> StandinServer:
    """The in-process server behind ``base_url`` (from ``running``)."""
    return _servers[base_url]


def _control(base_url: str, api_key: str, method: str, path: str, payload: Any = None) -> Any:
    root = base_url[: -len("/v1")] if base_url.endswith("/v1") else base_url.rstrip("/")
    data = json.dumps(payload).encode() if payload is not None else None
    req = urlrequest.Request(root + path, data=data, method=method)
    req.add_header("Authorization", f"Bearer {api_key}")
    req.add_header("Content-Type", "application/json")
    with urlrequest.urlopen(req, timeout=10) as resp:  # noqa: S310 - loopback only
        return json.loads(resp.read())


def set_fault(base_url: str, mode: str | None, times: int | None = None, api_key: str = API_KEY) -> None:
    """Switches the fault of a stand-in, also one running in another process."""
    _control(base_url, api_key, "POST", "/_control/fault", {"mode": mode, "times": times})


def requests_seen(base_url: str, api_key: str = API_KEY) -> list[dict]:
    """The chat requests a stand-in has received, in order."""
    return _control(base_url, api_key, "GET", "/_control/requests")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    args = parser.parse_args(argv)
    server = StandinServer(os.environ.get("LLM_STANDIN_API_KEY") or API_KEY, args.port).start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    print(server.base_url, flush=True)
    try:
        while not stop.wait(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
