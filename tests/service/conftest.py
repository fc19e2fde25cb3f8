"""Fixtures of the analyst service's tests.

Importing the MCP server module imports the generator, which selects its
MLflow experiment at once: the tracking store is pointed at a temporary
directory before anything here imports it, and litellm and MLflow are kept
off the network.

The Cortex Analyst stand-in is a small HTTPS server on 127.0.0.1 whose
certificate the test set-up makes and the HTTP client trusts through
REQUESTS_CA_BUNDLE; each test scripts its answers and reads the requests it
got. The Snowflake side is the catalogue's fakesnow emulation, reached by the
real connector.
"""

from __future__ import annotations

import atexit
import json
import os
import shutil
import ssl
import tempfile
import threading
import time
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from types import SimpleNamespace
from typing import Any

_STORE_DIR = tempfile.mkdtemp(prefix="veltrane-service-mlflow-")
atexit.register(shutil.rmtree, _STORE_DIR, True)
os.environ.setdefault("MLFLOW_TRACKING_URI", f"sqlite:///{_STORE_DIR}/mlflow.db")
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")

import pytest  # noqa: E402

from _service_support import Answer, AnalystStandIn, Recorded, _make_certificate, analyst_connection  # noqa: E402
from _tracking_store import make_generator_experiment  # noqa: E402

# Before anything here imports the generator, which would make its
# experiment with the traces' data under ./mlruns of the checkout.
make_generator_experiment()


def pytest_configure(config: pytest.Config) -> None:
    # fakesnow, serving from a thread of this process, warns about its own
    # Arrow copies; that is no fault of the code under test.
    from quarvel_local.snowflake_emulation import ARROW_COPY_WARNING

    config.addinivalue_line("filterwarnings", f"ignore:{ARROW_COPY_WARNING}:UserWarning")
    # pandas reads SQL over any DB-API connection but warns that it tests only
    # SQLAlchemy and sqlite3 ones; the Snowflake connector's is what we hand it.
    config.addinivalue_line("filterwarnings", "ignore:pandas only supports SQLAlchemy connectable:UserWarning")


# ---- modules --------------------------------------------------------------


@pytest.fixture(scope="session")
def mcp_module():
    """`veltrane.cortex_analyst_mcp`, imported once with its generator.

    The import warns about deprecations inside FastMCP's authlib and MLflow's
    SQLAlchemy use; those libraries force their warnings to show (they are
    reported, not raised), and they are no fault of ours.
    """
    import veltrane.cortex_analyst_mcp

    return veltrane.cortex_analyst_mcp


@pytest.fixture(scope="session")
def cortex():
    import veltrane.cortex

    return veltrane.cortex


# ---- logs -------------------------------------------------------------------


# ---- the Cortex Analyst stand-in -------------------------------------------


@pytest.fixture(scope="session")
def _analyst_server(tmp_path_factory) -> Iterator[tuple[ThreadingHTTPServer, Path, list]]:
    cert_path, key_path = _make_certificate(tmp_path_factory.mktemp("tls"))
    current: list[AnalystStandIn] = []

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args: Any) -> None:  # keep the test output clean
            pass

        def do_POST(self) -> None:  # noqa: N802 (the server's naming)
            stand_in = current[-1]
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            stand_in.requests.append(Recorded("POST", self.path, list(self.headers.items()), body))
            answer = stand_in.answers.pop(0) if stand_in.answers else Answer(404, {"error": "no answer scripted"})
            if answer.delay:
                time.sleep(answer.delay)
            payload = answer.body if isinstance(answer.body, bytes) else json.dumps(answer.body).encode()
            try:
                self.send_response(answer.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
            except OSError:
                pass  # the client gave up waiting

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_path, key_path)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server, cert_path, current
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


@pytest.fixture
def analyst(_analyst_server, monkeypatch) -> Iterator[AnalystStandIn]:
    """A fresh view of the HTTPS stand-in, trusted by the HTTP client."""
    server, cert_path, current = _analyst_server
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(cert_path))
    monkeypatch.delenv("CORTEX_ANALYST_TIMEOUT_SECONDS", raising=False)
    stand_in = AnalystStandIn(host=f"127.0.0.1:{server.server_address[1]}")
    current.append(stand_in)
    try:
        yield stand_in
    finally:
        current.remove(stand_in)


@pytest.fixture
def analyst_conn(analyst) -> SimpleNamespace:
    return analyst_connection(analyst)


# ---- the Snowflake emulation -----------------------------------------------


@pytest.fixture(scope="session")
def snowflake() -> Iterator[Any]:
    """The fakesnow emulation with one small table SHOP.SALES.ORDERS."""
    from quarvel_local import snowflake_emulation

    with snowflake_emulation.running() as emulation:
        conn = emulation.connect()
        try:
            cur = conn.cursor()
            cur.execute("CREATE DATABASE IF NOT EXISTS SHOP")
            cur.execute("CREATE SCHEMA IF NOT EXISTS SHOP.SALES")
            cur.execute("CREATE OR REPLACE TABLE SHOP.SALES.ORDERS (ORDER_ID INT, STATUS VARCHAR, AMOUNT INT)")
            cur.executemany(
                "INSERT INTO SHOP.SALES.ORDERS VALUES (%s, %s, %s)",
                [(1, "placed", 10), (2, "shipped", 25), (3, "placed", 7)],
            )
        finally:
            conn.close()
        yield emulation
