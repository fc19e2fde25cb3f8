"""Local stand-in of the Cortex Analyst message endpoint.

It serves POST /api/v2/cortex/analyst/message over TLS on 127.0.0.1 (port 443
by default, because the client builds its URL from the Snowflake connection's
host alone), with a certificate signed by a throw-away certificate authority
that `make_tls_material` writes; the client trusts it through
REQUESTS_CA_BUNDLE.

Each request is checked the way the real service would reject it:
- the Authorization header must read 'Snowflake Token="<token>"', and when a
  Snowflake emulation URL is configured the token must belong to a live
  session of that emulation (checked through its heartbeat endpoint);
- the body must be the message request with the model inline under
  "semantic_model", a JSON text that keeps the published rules of the
  semantic model format (standins/model_rules.py, written independently of
  veltrane's own records); a refused model gets a 400 naming the field.

The answer holds one text block and one SQL statement over the model's
physical tables: one table, or two joined through a relationship of the
model when the question names both tables.

Faults for reliability tests are switched at run time, either in process
(`CortexStandIn.set_fault`) or over HTTP (POST /_standin/fault with
{"mode": ..., "times": n, "stall_seconds": s}; POST /_standin/reset;
GET /_standin/requests lists what was served, with timings).
"""

from __future__ import annotations

import argparse
import contextlib
import datetime as dt
import errno
import ipaddress
import json
import re
import ssl
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Iterator

import requests
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

try:
    from standins import model_rules
except ImportError:  # run as a script, with standins/ itself on the path
    import model_rules  # type: ignore[no-redef]

MESSAGE_PATH = "/api/v2/cortex/analyst/message"
SERVER_NAMES = ("localhost",)
SERVER_ADDRESSES = ("127.0.0.1",)

FAULT_MODES = ("status_400", "status_500", "not_json", "two_sql", "stall")
# Fixed bodies so that tests can expect the exact error text the client raises.
FAULT_400_BODY = '{"code":"392700","message":"Invalid request: stand-in fault 400"}'
FAULT_500_BODY = '{"code":"392701","message":"Internal error: stand-in fault 500"}'
NOT_JSON_BODY = "<html><body>stand-in: this is not JSON</body></html>"

_AUTH_RE = re.compile(r'^Snowflake Token="([^"]+)"$')


# --------------------------------------------------------------------------- TLS


@dataclass(frozen=True)
class TlsMaterial:
    ca_path: Path
    cert_path: Path
    key_path: Path


def make_tls_material(directory: Path | str) -> TlsMaterial:
    """Write a fresh CA and a server certificate for 127.0.0.1 / localhost."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    now = dt.datetime.now(dt.timezone.utc)
    not_before = now - dt.timedelta(minutes=5)
    not_after = now + dt.timedelta(days=2)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "veltrane stand-in CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True,
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                key_cert_sign=True,
                crl_sign=True,
                encipher_only=False,
                decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    alt_names: list[x509.GeneralName] = [x509.DNSName(n) for n in SERVER_NAMES]
    alt_names += [x509.IPAddress(ipaddress.ip_address(a)) for a in SERVER_ADDRESSES]
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.SubjectAlternativeName(alt_names), critical=False)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )

    material = TlsMaterial(
        ca_path=directory / "cortex-ca.pem",
        cert_path=directory / "cortex-server.pem",
        key_path=directory / "cortex-server.key",
    )
    material.ca_path.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    material.cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    material.key_path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    )
    material.key_path.chmod(0o600)
    return material


# ----------------------------------------------------------------- the answer


class BadRequest(Exception):
    """A request the real service would refuse with a 400."""


def _columns_of(table: Any) -> list[Any]:
    cols: list[Any] = []
    for group in (table.dimensions, table.time_dimensions, table.facts):
        cols.extend(group or [])
    return cols


def _physical(table: Any) -> str:
    base = table.base_table
    return f"{base.database}.{base.schema_name}.{base.table}"


_IDENT_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_$]*$")


def _expr(table: Any, column_name: str) -> str:
    for col in _columns_of(table):
        if col.name == column_name:
            return col.expr
    return column_name


def _qualified(alias: str, expr: str) -> str:
    # Plain column names are qualified so that a column that both joined
    # tables have stays unambiguous; other expressions are kept as written.
    return f"{alias}.{expr}" if _IDENT_RE.match(expr) else expr


def _word_forms(name: str) -> set[str]:
    name = name.lower()
    forms = {name, name.replace("_", " ")}
    for form in list(forms):
        if form.endswith("ies"):
            forms.add(form[:-3] + "y")
        elif form.endswith("s"):
            forms.add(form[:-1])
        else:
            forms.add(form + "s")
    return forms


def _names(question: str, name: str) -> bool:
    text = question.lower()
    return any(
        re.search(r"(?<![a-z0-9_])" + re.escape(form) + r"(?![a-z0-9_])", text) for form in _word_forms(name)
    )


def _mentions(question: str, table: Any) -> int | None:
    """Position of the first mention of the table in the question, if any."""
    text = question.lower()
    best: int | None = None
    for form in _word_forms(table.name) | _word_forms(table.base_table.table):
        m = re.search(r"(?<![a-z0-9_])" + re.escape(form) + r"(?![a-z0-9_])", text)
        if m and (best is None or m.start() < best):
            best = m.start()
    return best


def _alias(name: str) -> str:
    return re.sub(r"[^a-z0-9_]", "_", name.lower()) or "t"


def plan_answer(question: str, model: Any) -> tuple[str, str | None]:
    """Text and SQL for the question over the model (None: no SQL possible)."""
    tables = list(model.tables or [])
    if not tables:
        return ("The semantic model holds no table, so this question cannot be answered.", None)
    by_name = {t.name: t for t in tables}
    mentioned = sorted(
        ((pos, i, t) for i, t in enumerate(tables) if (pos := _mentions(question, t)) is not None),
        key=lambda x: (x[0], x[1]),
    )
    mentioned_names = [t.name for _, _, t in mentioned]

    if len(mentioned_names) >= 2:
        wanted = set(mentioned_names)
        for rel in model.relationships or []:
            if (
                rel.left_table in wanted
                and rel.right_table in wanted
                and rel.left_table != rel.right_table
                and rel.left_table in by_name
                and rel.right_table in by_name
                and rel.relationship_columns
            ):
                return _join_answer(question, by_name[rel.left_table], by_name[rel.right_table], rel)

    table = by_name[mentioned_names[0]] if mentioned_names else tables[0]
    return _single_answer(question, table)


def _single_answer(question: str, table: Any) -> tuple[str, str]:
    physical = _physical(table)
    key = set(table.primary_key.columns if table.primary_key else [])
    named = [c for c in _columns_of(table) if c.name not in key and _names(question, c.name)]
    count_alias = f"{_alias(table.name)}_count"
    if named:
        col = named[0]
        sql = (
            f"SELECT {col.expr} AS {_alias(col.name)}, COUNT(*) AS {count_alias}\n"
            f"FROM {physical}\nGROUP BY 1\nORDER BY 2 DESC, 1\nLIMIT 10"
        )
        what = f"Counting {table.name} per {col.name}."
    elif re.search(r"\bhow many\b", question.lower()):
        sql = f"SELECT COUNT(*) AS {count_alias}\nFROM {physical}"
        what = f"Counting the rows of {table.name}."
    else:
        cols = [c.expr for c in _columns_of(table)][:4]
        order = [_expr(table, c) for c in key] or cols[:1]
        sql = f"SELECT {', '.join(cols) if cols else '*'}\nFROM {physical}"
        if order:
            sql += f"\nORDER BY {', '.join(order)}"
        sql += "\nLIMIT 10"
        what = f"Showing up to 10 rows of {table.name}."
    text = f"This is our interpretation of your question:\n\n{question.strip()} {what}"
    return text, sql


def _join_answer(question: str, left: Any, right: Any, rel: Any) -> tuple[str, str]:
    la, ra = "l_" + _alias(left.name), "r_" + _alias(right.name)
    conditions = [
        f"{_qualified(la, _expr(left, c.left_column))} = {_qualified(ra, _expr(right, c.right_column))}"
        for c in rel.relationship_columns
    ]
    # Group by a column the question names, else by the right table's first
    # dimension that is not a join column.
    left_join = {c.left_column for c in rel.relationship_columns}
    right_join = {c.right_column for c in rel.relationship_columns}
    candidates = [(ra, right, c) for c in _columns_of(right) if c.name not in right_join]
    candidates += [(la, left, c) for c in _columns_of(left) if c.name not in left_join]
    named = [x for x in candidates if _names(question, x[2].name)]
    plain = [x for x in candidates if x[2] in (x[1].dimensions or [])]
    group = (named or plain or candidates or [(ra, right, c) for c in _columns_of(right)] or [None])[0]
    join = "INNER JOIN" if rel.join_type == "inner" else "LEFT OUTER JOIN"
    count_alias = f"{_alias(left.name)}_count"
    if group is not None:
        alias, owner, group_col = group
        group_alias = f"{_alias(owner.name)}_{_alias(group_col.name)}"
        sql = (
            f"SELECT {_qualified(alias, group_col.expr)} AS {group_alias}, COUNT(*) AS {count_alias}\n"
            f"FROM {_physical(left)} AS {la}\n"
            f"{join} {_physical(right)} AS {ra}\n"
            f"  ON {' AND '.join(conditions)}\n"
            f"GROUP BY 1\n"
            f"ORDER BY 2 DESC, 1\n"
            f"LIMIT 10"
        )
    else:
        sql = (
            f"SELECT COUNT(*) AS {count_alias}\n"
            f"FROM {_physical(left)} AS {la}\n"
            f"{join} {_physical(right)} AS {ra}\n"
            f"  ON {' AND '.join(conditions)}"
        )
    text = (
        "This is our interpretation of your question:\n\n"
        f"{question.strip()} Counting {left.name} per {right.name} "
        f"through the relationship {rel.name.rstrip('.')}."
    )
    return text, sql


def parse_request(body: bytes) -> tuple[str, Any]:
    """The question and the checked model of a message request."""
    try:
        payload = json.loads(body)
    except ValueError as exc:
        raise BadRequest(f"request body is not JSON: {exc}") from None
    if not isinstance(payload, dict):
        raise BadRequest("request body is not a JSON object")
    messages = payload.get("messages")
    if not isinstance(messages, list) or len(messages) != 1 or not isinstance(messages[0], dict):
        raise BadRequest('"messages" must hold exactly one message')
    message = messages[0]
    content = message.get("content")
    if message.get("role") != "user" or not isinstance(content, list) or len(content) != 1:
        raise BadRequest("the message must be one user message with one content item")
    item = content[0]
    if not isinstance(item, dict) or item.get("type") != "text" or not isinstance(item.get("text"), str):
        raise BadRequest("the content item must be a text")
    if payload.get("stream") is not False:
        raise BadRequest('"stream" must be false')
    if "semantic_model_file" in payload:
        raise BadRequest("models in a stage are not served by the stand-in; send \"semantic_model\"")
    raw_model = payload.get("semantic_model")
    if not isinstance(raw_model, str):
        raise BadRequest('"semantic_model" must be the model as a JSON text')
    try:
        model = model_rules.check_model(json.loads(raw_model))
    except ValueError as exc:  # not JSON, or refused by the format's rules
        raise BadRequest(f"semantic model is invalid: {exc}") from None
    return item["text"], model


# ---------------------------------------------------------------- the server


@dataclass
class Fault:
    mode: str
    times: int | None = None  # None: until cleared
    stall_seconds: float = 30.0


@dataclass
class RequestRecord:
    path: str
    received: float
    answered: float = 0.0
    status: int = 0
    question: str | None = None
    tables: list[str] = field(default_factory=list)
    sql: list[str] = field(default_factory=list)
    fault: str | None = None
    error: str | None = None


class CortexStandIn:
    """The stand-in's state: fault switch, token check and request log."""

    def __init__(self, snowflake_url: str | None = None) -> None:
        self.snowflake_url = snowflake_url.rstrip("/") if snowflake_url else None
        self._lock = threading.Lock()
        self._fault: Fault | None = None
        self._release = threading.Event()
        self.records: list[RequestRecord] = []

    # -- faults
    def set_fault(self, mode: str | None, times: int | None = None, stall_seconds: float = 30.0) -> None:
        if mode is not None and mode not in FAULT_MODES:
            raise ValueError(f"unknown fault mode {mode!r}; known: {', '.join(FAULT_MODES)}")
        with self._lock:
            self._fault = Fault(mode, times, stall_seconds) if mode else None
            if mode != "stall":
                self._release.set()
            self._release = threading.Event()

    def reset(self) -> None:
        with self._lock:
            self._fault = None
            self._release.set()
            self._release = threading.Event()
            self.records.clear()

    @contextlib.contextmanager
    def fault(self, mode: str, times: int | None = None, stall_seconds: float = 30.0) -> Iterator[None]:
        self.set_fault(mode, times, stall_seconds)
        try:
            yield
        finally:
            self.set_fault(None)

    def _take_fault(self) -> tuple[Fault | None, threading.Event]:
        with self._lock:
            fault = self._fault
            if fault and fault.times is not None:
                fault.times -= 1
                if fault.times <= 0:
                    self._fault = None
            return fault, self._release

    # -- checks
    def check_token(self, header: str | None) -> str | None:
        """None when the header carries a live session token, else the reason."""
        if not header:
            return "missing Authorization header"
        m = _AUTH_RE.match(header)
        if not m:
            return 'Authorization header is not of the form Snowflake Token="<token>"'
        if self.snowflake_url is None:
            return None
        try:
            r = requests.post(
                f"{self.snowflake_url}/session/heartbeat",
                headers={"Authorization": header, "Content-Type": "application/json"},
                json={},
                timeout=10,
            )
        except requests.RequestException as exc:
            return f"cannot check the token with the Snowflake emulation: {type(exc).__name__}"
        if r.status_code != 200 or not r.json().get("success"):
            return "the token is no live session of the Snowflake emulation"
        return None

    def snapshot(self) -> list[dict[str, Any]]:
        with self._lock:
            return [dict(r.__dict__) for r in self.records]

    def _record(self, rec: RequestRecord) -> None:
        with self._lock:
            self.records.append(rec)

    # -- one request
    def answer(self, path: str, headers: Any, body: bytes) -> tuple[int, str, str]:
        """Status, content type and body of the answer to a message request."""
        rec = RequestRecord(path=path, received=time.time())
        self._record(rec)
        try:
            return self._answer(rec, headers, body)
        finally:
            rec.answered = time.time()

    def _answer(self, rec: RequestRecord, headers: Any, body: bytes) -> tuple[int, str, str]:
        def reply(status: int, payload: Any, ctype: str = "application/json") -> tuple[int, str, str]:
            rec.status = status
            text = payload if isinstance(payload, str) else json.dumps(payload)
            return status, ctype, text

        if path_error := (None if rec.path == MESSAGE_PATH else f"no such endpoint: {rec.path}"):
            rec.error = path_error
            return reply(404, {"message": path_error})
        if headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            rec.error = "Content-Type is not application/json"
            return reply(415, {"message": rec.error})
        reason = self.check_token(headers.get("Authorization"))
        if reason:
            rec.error = reason
            return reply(401, {"code": "390104", "message": f"Unauthorized: {reason}"})
        try:
            question, model = parse_request(body)
        except BadRequest as exc:
            rec.error = str(exc)
            return reply(400, {"code": "392700", "message": str(exc)})
        rec.question = question
        rec.tables = [t.name for t in model.tables or []]

        fault, release = self._take_fault()
        rec.fault = fault.mode if fault else None
        if fault and fault.mode == "stall":
            release.wait(fault.stall_seconds)
        elif fault and fault.mode == "status_400":
            return reply(400, FAULT_400_BODY)
        elif fault and fault.mode == "status_500":
            return reply(500, FAULT_500_BODY)
        elif fault and fault.mode == "not_json":
            return reply(200, NOT_JSON_BODY, "text/html")

        text, sql = plan_answer(question, model)
        content: list[dict[str, Any]] = [{"type": "text", "text": text}]
        if sql is None:
            content.append(
                {
                    "type": "suggestions",
                    "suggestions": ["Which tables does the model hold?"],
                }
            )
        else:
            content.append({"type": "sql", "statement": sql, "confidence": {"verified_query_used": None}})
            rec.sql.append(sql)
            if fault and fault.mode == "two_sql":
                second = f"SELECT COUNT(*) AS row_count FROM {_physical(model.tables[0])}"
                content.append({"type": "sql", "statement": second})
                rec.sql.append(second)
        return reply(
            200,
            {
                "request_id": str(uuid.uuid4()),
                "message": {"role": "analyst", "content": content},
                "warnings": [],
                "response_metadata": {"model_names": ["stand-in"]},
            },
        )

    # -- control requests
    def control(self, method: str, path: str, body: bytes) -> tuple[int, str, str]:
        if method == "GET" and path == "/_standin/requests":
            return 200, "application/json", json.dumps(self.snapshot())
        if method == "POST" and path == "/_standin/reset":
            self.reset()
            return 200, "application/json", "{}"
        if method == "POST" and path == "/_standin/fault":
            try:
                spec = json.loads(body or b"{}")
                self.set_fault(spec.get("mode"), spec.get("times"), float(spec.get("stall_seconds", 30.0)))
            except (ValueError, TypeError, AttributeError) as exc:
                return 400, "application/json", json.dumps({"message": str(exc)})
            return 200, "application/json", "{}"
        return 404, "application/json", json.dumps({"message": f"no such endpoint: {path}"})


class _Handler(BaseHTTPRequestHandler):
    server: "_TlsServer"
    protocol_version = "HTTP/1.1"
    # Headers and body are two writes: without this the body waits for the
    # client's delayed acknowledgement of the headers.
    disable_nagle_algorithm = True

    def _body(self) -> bytes:
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status: int, ctype: str, text: str) -> None:
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self) -> None:  # noqa: N802 - the library's name
        body = self._body()
        if self.path.startswith("/_standin/"):
            self._send(*self.server.standin.control("POST", self.path, body))
        else:
            self._send(*self.server.standin.answer(self.path, self.headers, body))

    def do_GET(self) -> None:  # noqa: N802
        self._send(*self.server.standin.control("GET", self.path, b""))

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        if self.server.verbose:
            super().log_message(format, *args)


class _TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address: tuple[str, int], standin: CortexStandIn, tls: TlsMaterial, verbose: bool) -> None:
        super().__init__(address, _Handler)
        self.standin = standin
        self.verbose = verbose
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(tls.cert_path, tls.key_path)
        self._context = context

    def get_request(self):  # type: ignore[no-untyped-def]
        sock, addr = super().get_request()
        # The handshake runs in the request's own thread (on first read), so
        # a client that never completes it cannot block the accept loop.
        return self._context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr


@dataclass
class Running:
    standin: CortexStandIn
    url: str
    tls: TlsMaterial


@contextlib.contextmanager
def running(
    tls_dir: Path | str,
    snowflake_url: str | None = None,
    host: str = "127.0.0.1",
    port: int = 443,
    verbose: bool = False,
    bind_wait: float = 0.0,
) -> Iterator[Running]:
    """Serve the stand-in in a background thread until the block ends.

    `bind_wait`: seconds to keep trying while the port is taken (another run
    of the end-to-end set-up holds it), instead of failing at once.
    """
    tls = make_tls_material(tls_dir)
    standin = CortexStandIn(snowflake_url)
    deadline = time.monotonic() + bind_wait
    while True:
        try:
            server = _TlsServer((host, port), standin, tls, verbose)
            break
        except OSError as exc:
            if exc.errno != errno.EADDRINUSE or time.monotonic() >= deadline:
                raise
            time.sleep(0.5)
    thread = threading.Thread(target=server.serve_forever, name="cortex stand-in", daemon=True)
    thread.start()
    bound_port = server.server_address[1]
    url = f"https://{host}" + ("" if bound_port == 443 else f":{bound_port}")
    try:
        yield Running(standin=standin, url=url, tls=tls)
    finally:
        standin.reset()  # releases stalled requests
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Cortex Analyst stand-in over TLS")
    parser.add_argument("--tls-dir", required=True, help="where the CA and server certificate are written")
    parser.add_argument("--snowflake-url", help="Snowflake emulation base URL used to check session tokens")
    parser.add_argument("--port", type=int, default=443)
    args = parser.parse_args(argv)
    with running(args.tls_dir, args.snowflake_url, port=args.port, verbose=True) as run:
        print(json.dumps({"url": run.url, "ca": str(run.tls.ca_path)}), flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
