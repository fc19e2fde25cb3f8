"""Helpers of the analyst service's tests (shared by conftest and the test modules)."""

from __future__ import annotations

import datetime as dt
import ipaddress
import json
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any

DEMO_MODEL_YAML = """\
name: shop
tables:
- name: orders
  base_table:
    database: SHOP
    schema: SALES
    table: ORDERS
  primary_key:
    columns:
    - ORDER_ID
  dimensions:
  - name: status
    expr: STATUS
    data_type: VARCHAR
  facts:
  - name: amount
    expr: AMOUNT
    data_type: NUMBER(10,2)
"""


@dataclass
class Recorded:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes

    def json(self) -> Any:
        return json.loads(self.body)


@dataclass
class Answer:
    status: int = 200
    body: Any = None  # JSON-encoded unless it is bytes
    delay: float = 0.0


@dataclass
class AnalystStandIn:
    host: str  # "127.0.0.1:<port>", what a connection's `host` would be
    requests: list[Recorded] = field(default_factory=list)
    answers: list[Answer] = field(default_factory=list)

    def answer(self, body: Any = None, status: int = 200, delay: float = 0.0) -> None:
        self.answers.append(Answer(status, body, delay))

    def answer_blocks(self, *blocks: dict[str, Any]) -> None:
        self.answer({"message": {"role": "analyst", "content": list(blocks)}})


def _make_certificate(directory: Path) -> tuple[Path, Path]:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = dt.datetime.now(dt.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - dt.timedelta(minutes=5))
        .not_valid_after(now + dt.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256())
    )
    cert_path = directory / "cert.pem"
    key_path = directory / "key.pem"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    return cert_path, key_path


def analyst_connection(stand_in: AnalystStandIn, token: str | None = "session-token-1") -> SimpleNamespace:
    """What the analyst client reads of a connection: its host and REST client's token."""
    return SimpleNamespace(host=stand_in.host, rest=None if token is None else SimpleNamespace(token=token))



class ConnectionToStandIns:
    """A real connector connection to the emulation whose `host` names the
    Cortex stand-in: the analyst client builds its URL from the connection's
    host alone, and the stand-in cannot own port 443 of the loopback here."""

    def __init__(self, conn: Any, host: str) -> None:
        self._conn = conn
        self.host = host

    def __getattr__(self, name: str) -> Any:
        return getattr(self._conn, name)
