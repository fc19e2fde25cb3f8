"""A small HTTP proxy on 127.0.0.1 that stands between `veltrane` and one
outside service, and plays that service's faults on demand.

It forwards every request unchanged to the upstream service and records
what passed (path, session token, start and end), so that tests can see what
the server did on the wire. Faults:

- `stop()` / `start()`: the port stops accepting and every open connection
  is cut, as when the service goes down; `start()` binds the same port again;
- `delay`: seconds to hold each answer back (a slow service);
- `respond`: a function of the request that may answer in the service's
  place (a GraphQL error, a failed SQL statement); None forwards.
"""

from __future__ import annotations

import contextlib
import http.client
import re
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable
from urllib.parse import urlsplit

HOST = "127.0.0.1"
_TOKEN_RE = re.compile(r'Token="([^"]*)"')
# Headers that describe one hop, not the message.
_HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "te", "trailer", "upgrade"}


@dataclass
class Exchange:
    """One request that passed the proxy."""

    method: str
    path: str
    token: str | None
    started: float
    ended: float = 0.0
    status: int = 0
    faked: bool = False


@dataclass
class Reply:
    status: int
    body: bytes
    content_type: str = "application/json"


@dataclass
class Request:
    method: str
    path: str
    headers: dict[str, str]
    body: bytes
    token: str | None = field(default=None)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Sockets of the connections being served, so that `stop` can cut them.
    proxy: "FaultProxy"


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    protocol_version = "HTTP/1.1"
    # Head and body leave in one write: with two small writes on a keep-alive
    # connection, Nagle's algorithm and delayed acknowledgements hold each
    # answer back by ~40 ms.
    wbufsize = 1 << 16

    def setup(self) -> None:
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()
        self.server.proxy._track(self.connection, True)

    def finish(self) -> None:
        with contextlib.suppress(OSError):
            super().finish()
        self.server.proxy._track(self.connection, False)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the library's name
        pass

    def _handle(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k: v for k, v in self.headers.items()}
        m = _TOKEN_RE.search(self.headers.get("Authorization", ""))
        request = Request(self.command, self.path, headers, body, m.group(1) if m else None)
        try:
            self.server.proxy._serve(self, request)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            # The client gave up (its own time bound): nothing to answer.
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = _handle  # noqa: N815 - the library's names

    def send_reply(self, status: int, body: bytes, headers: list[tuple[str, str]]) -> None:
        self.send_response(status)
        for k, v in headers:
            if k.lower() not in _HOP and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()


class FaultProxy:
    """Forwarding proxy in front of `upstream` (an http:// base URL)."""

    def __init__(self, upstream: str, name: str = "proxy") -> None:
        parts = urlsplit(upstream)
        if parts.scheme != "http" or not parts.hostname or not parts.port:
            raise ValueError(f"upstream must be http://host:port, got {upstream!r}")
        self.name = name
        self.upstream_host = parts.hostname
        self.upstream_port = parts.port
        self.port = 0
        self.delay = 0.0
        self.respond: Callable[[Request], Reply | None] | None = None
        self.exchanges: list[Exchange] = []
        self.login_tokens: list[str] = []
        self.master_tokens: list[str] = []
        self.login_parameters: list[dict[str, Any]] = []
        self._lock = threading.Lock()
        self._open: set[socket.socket] = set()
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    # -- life cycle
    @property
    def url(self) -> str:
        return f"http://{HOST}:{self.port}"

    @property
    def running(self) -> bool:
        return self._server is not None

    def start(self) -> FaultProxy:
        deadline = time.monotonic() + 10
        while True:
            try:
                server = _Server((HOST, self.port), _Handler)
                break
            except OSError:
                # The port of a stopped proxy may linger for a moment.
                if not self.port or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        server.proxy = self
        self.port = server.server_address[1]
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, name=self.name, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stop accepting and cut every open connection."""
        server, self._server = self._server, None
        if server is None:
            return
        server.shutdown()
        server.server_close()
        with self._lock:
            open_now = list(self._open)
        for sock in open_now:
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)
        if self._thread is not None:
            self._thread.join(10)

    def __enter__(self) -> FaultProxy:
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.respond = None
        self.delay = 0.0
        self.stop()

    @contextlib.contextmanager
    def stopped(self):  # type: ignore[no-untyped-def]
        self.stop()
        try:
            yield
        finally:
            self.start()

    @contextlib.contextmanager
    def faulted(self, respond: Callable[[Request], Reply | None] | None = None, delay: float = 0.0):  # type: ignore[no-untyped-def]
        self.respond, self.delay = respond, delay
        try:
            yield
        finally:
            self.respond, self.delay = None, 0.0

    def _track(self, sock: socket.socket, opened: bool) -> None:
        with self._lock:
            (self._open.add if opened else self._open.discard)(sock)

    # -- what passed
    def snapshot(self) -> list[Exchange]:
        with self._lock:
            return list(self.exchanges)

    # -- one request
    def _serve(self, handler: _Handler, request: Request) -> None:
        record = Exchange(request.method, request.path, request.token, time.monotonic())
        with self._lock:
            self.exchanges.append(record)
        try:
            if self.delay:
                time.sleep(self.delay)
            respond = self.respond
            reply = respond(request) if respond else None
            if reply is not None:
                record.faked = True
                record.status = reply.status
                handler.send_reply(reply.status, reply.body, [("Content-Type", reply.content_type)])
                return
            status, headers, body = self._forward(request)
            record.status = status
            if request.path.startswith("/session/v1/login-request"):
                self._note_login_request(request)
                body = self._note_login(body)
            handler.send_reply(status, body, headers)
        finally:
            record.ended = time.monotonic()

    def _forward(self, request: Request) -> tuple[int, list[tuple[str, str]], bytes]:
        conn = http.client.HTTPConnection(self.upstream_host, self.upstream_port, timeout=120)
        try:
            headers = {k: v for k, v in request.headers.items() if k.lower() not in _HOP}
            headers["Host"] = f"{self.upstream_host}:{self.upstream_port}"
            conn.request(request.method, request.path, body=request.body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.getheaders(), resp.read()
        finally:
            conn.close()

    def _note_login_request(self, request: Request) -> None:
        """Keep the session parameters that a Snowflake login asks for."""
        import gzip
        import json

        with contextlib.suppress(ValueError, KeyError, TypeError, OSError):
            body = request.body
            if request.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            parameters = json.loads(body)["data"].get("SESSION_PARAMETERS") or {}
            with self._lock:
                self.login_parameters.append(parameters)

    def _note_login(self, body: bytes) -> bytes:
        """Learn the session token of a Snowflake login answer.

        The emulation answers a login without a master token, and without
        one the connector never logs its session out when it closes; the
        answer gets one here, so that a closed connection shows as a ended
        session in the emulation, as it would at Snowflake.
        """
        import json
        import secrets

        try:
            answer = json.loads(body)
            data = answer["data"]
            token = data["token"]
        except (ValueError, KeyError, TypeError):
            return body
        with self._lock:
            self.login_tokens.append(token)
            if not data.get("masterToken"):
                data["masterToken"] = "mt-" + secrets.token_urlsafe(24)
                self.master_tokens.append(data["masterToken"])
        return json.dumps(answer).encode()


def overlapping(exchanges: list[Exchange], key: Callable[[Exchange], Any]) -> list[tuple[Exchange, Exchange]]:
    """Pairs of exchanges with the same key whose times overlap."""
    found = []
    by_key: dict[Any, list[Exchange]] = {}
    for ex in exchanges:
        by_key.setdefault(key(ex), []).append(ex)
    for group in by_key.values():
        group.sort(key=lambda e: e.started)
        for a, b in zip(group, group[1:]):
            if b.started < a.ended:
                found.append((a, b))
    return found
