"""A local Snowflake emulation (fakesnow's server mode) for tests and the demo.

The real ``snowflake.connector`` reaches it over HTTP on 127.0.0.1::

    from quarvel_local import snowflake_emulation as emu
    with emu.running(quarvel_local.DEMO_SNAPSHOT) as sf:   # tables with rows
        conn = sf.connect()                       # snowflake.connector.connect(**sf)
        conn = sf.config().get_native_connection()
        os.environ.update(sf.env())               # SNOWFLAKE__CONNECTION__* settings

All sessions of one process share one in-memory database, so tables created
through one connection are seen by every other, also across ``running`` calls.
``python -m quarvel_local.snowflake_emulation`` runs it as a process: it loads
the demo tables, prints the settings as JSON and serves until SIGINT/SIGTERM.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import json
import os
import re
import sys
import warnings
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from quarvel_local import DEMO_SNAPSHOT

ENV_PREFIX = "SNOWFLAKE__CONNECTION__"
ARROW_COPY_WARNING = "Arrow output on a DB-API result"
# The emulation accepts any credentials; the connector insists on some.
_USER = "emulation"
_PASSWORD = "emulation-password"
_ACCOUNT = "emulation"
_NATIVE_TYPE_RE = re.compile(r"[A-Za-z_][A-Za-z0-9_ ]*(\(\s*\d+\s*(,\s*\d+\s*)?\))?\Z")


class Emulation(dict):
    """Keyword arguments of ``snowflake.connector.connect`` that reach the emulation.

    A plain dict (JSON-ready: account, user, password, host, port, protocol,
    session_parameters) with helpers for the other ways of connecting.
    """

    @property
    def host(self) -> str:
        return self["host"]

    @property
    def port(self) -> int:
        return self["port"]

    @property
    def protocol(self) -> str:
        return self["protocol"]

    def connect_args(self) -> dict[str, Any]:
        """Pass-through connector arguments (``connect_args`` of the settings)."""
        return {k: v for k, v in self.items() if k not in ("account", "user", "password")}

    def connect(self, **overrides: Any) -> Any:
        """A real ``snowflake.connector`` connection to the emulation."""
        import snowflake.connector

        return snowflake.connector.connect(**(dict(self) | overrides))

    def config(self, **overrides: Any) -> Any:
        """A ``SnowflakeConnectionConfig`` whose native connection reaches the emulation."""
        from quarvel.ingestion.source.snowflake.snowflake_connection import SnowflakeConnectionConfig

        values = {
            "account_id": self["account"],
            "username": self["user"],
            "password": self["password"],
            "connect_args": self.connect_args(),
        }
        return SnowflakeConnectionConfig(**(values | overrides))

    def env(self, prefix: str = ENV_PREFIX) -> dict[str, str]:
        """Environment variables from which settings under ``prefix`` reach the emulation."""
        return {
            f"{prefix}ACCOUNT_ID": self["account"],
            f"{prefix}USERNAME": self["user"],
            f"{prefix}PASSWORD": self["password"],
            f"{prefix}CONNECT_ARGS": json.dumps(self.connect_args()),
        }


@contextlib.contextmanager
def running(snapshot: str | os.PathLike[str] | None = None, port: int = 0, rows: int = 20) -> Iterator[Emulation]:
    """Serve the emulation from a thread of this process on 127.0.0.1; stops on exit.

    With ``snapshot``, its tables are created with rows first (``load_snapshot_tables``).
    """
    import logging

    import fakesnow.server

    from quarvel_local._server import in_thread

    # fakesnow logs every login at info level through uvicorn's handlers.
    logging.getLogger("fakesnow.server").setLevel(logging.WARNING)
    # fakesnow warns about its own Arrow copies on every query; under an
    # "error" warning filter each query would fail. (pytest re-applies its own
    # filters per test: add this one to its filterwarnings there.)
    warnings.filterwarnings("ignore", message=ARROW_COPY_WARNING, category=UserWarning)
    with in_thread(fakesnow.server.app, port=port) as url:
        host, _, port_text = url.removeprefix("http://").rpartition(":")
        emulation = Emulation(
            account=_ACCOUNT,
            user=_USER,
            password=_PASSWORD,
            host=host,
            port=int(port_text),
            protocol="http",
            # No telemetry posts to an endpoint the emulation does not serve.
            session_parameters={"CLIENT_OUT_OF_BAND_TELEMETRY_ENABLED": False},
        )
        if snapshot is not None:
            load_snapshot_tables(emulation, snapshot, rows=rows)
        yield emulation


def _ident(name: str) -> str:
    # Upper case inside quotes: the same object as the unquoted name in
    # Snowflake's rules, and safe whatever the text holds.
    return '"' + name.upper().replace('"', '""') + '"'


def _value(field: dict[str, Any], i: int, rows: int, key_rank: int | None, ncols_key: int) -> Any:
    name = field["path"].lower()
    kind = field["type"]
    native = field["native_type"].upper()
    if key_rank is not None:
        if ncols_key == 1:
            return i + 1
        # Composite key: the first column groups rows by threes, the next numbers them.
        return i // 3 + 1 if key_rank == 0 else i % 3 + 1
    if kind == "NUMBER":
        if name.endswith("_id"):
            # Every table has ``rows`` rows keyed 1..rows, so references always match.
            if field.get("nullable") and i % 5 == 0:
                return None
            return (i * 7 + 3) % rows + 1
        if "," in native and not native.endswith(",0)"):
            return round(5 + (i * 37 % 200) + (i % 4) * 0.25, 2)
        return i * 3 % 10 + 1
    if kind == "DATE":
        return dt.date(2024, 1, 1) + dt.timedelta(days=i * 11 % 365)
    if kind == "TIME":
        return dt.datetime(2024, 1, 1, 8) + dt.timedelta(hours=i * 13)
    if kind == "BOOLEAN":
        return i % 3 != 0
    if kind in ("STRING", "ENUM"):
        choices = {
            "status": ["placed", "shipped", "delivered", "returned"],
            "segment": ["consumer", "small_business", "enterprise"],
            "method": ["card", "transfer", "voucher"],
            "country": ["US", "DE", "FR", "GB", "JP"],
        }.get(name)
        if choices:
            return choices[i % len(choices)]
        if name == "full_name":
            return f"Person {i + 1}"
        if name == "email":
            return f"user{i + 1}@example.com"
        return f"{name.removesuffix('_name').replace('_', ' ').title()} {i + 1}"
    return None


def load_snapshot_tables(
    target: Emulation | Any, snapshot: str | os.PathLike[str] = DEMO_SNAPSHOT, rows: int = 20
) -> list[str]:
    """Create the snapshot's Snowflake tables, with ``rows`` rows each, in the emulation.

    ``target`` is an ``Emulation`` or an open connector connection. Tables are
    named by their datasets' qualified names (DATABASE.SCHEMA.TABLE) and
    replaced when they exist. Values are made up but consistent: keys run
    from 1, and ``*_id`` columns point at existing keys. Returns the names.
    """
    from quarvel_local.snapshot import load_snapshot  # validates the file first

    load_snapshot(snapshot)
    data = json.loads(Path(snapshot).read_text(encoding="utf-8"))
    conn = target.connect() if isinstance(target, Emulation) else target
    created: list[str] = []
    try:
        cur = conn.cursor()
        for ds in data.get("datasets", []):
            parts = (ds.get("qualified_name") or "").split(".")
            fields = ds.get("fields")
            if ":snowflake," not in ds["urn"] or len(parts) != 3 or not fields:
                continue
            for f in fields:
                if not _NATIVE_TYPE_RE.match(f["native_type"]):
                    raise ValueError(f"{ds['urn']}: unsupported native type {f['native_type']!r}")
            db, schema, table = (_ident(p) for p in parts)
            cur.execute(f"CREATE DATABASE IF NOT EXISTS {db}")
            cur.execute(f"CREATE SCHEMA IF NOT EXISTS {db}.{schema}")
            columns = ", ".join(f"{_ident(f['path'])} {f['native_type']}" for f in fields)
            cur.execute(f"CREATE OR REPLACE TABLE {db}.{schema}.{table} ({columns})")
            keys = [f["path"] for f in fields if f.get("key")]
            first = fields[0]
            if not keys and first["type"] == "NUMBER" and first["path"].lower().endswith("_id"):
                # No key flags (the catalogue may not know them): the rows still
                # need unique identifiers for joins to mean anything.
                keys = [first["path"]]
            values = [
                tuple(
                    _value(f, i, rows, keys.index(f["path"]) if f["path"] in keys else None, len(keys))
                    for f in fields
                )
                for i in range(rows)
            ]
            marks = ", ".join(["%s"] * len(fields))
            cur.executemany(f"INSERT INTO {db}.{schema}.{table} VALUES ({marks})", values)
            created.append(".".join(parts))
    finally:
        if isinstance(target, Emulation):
            conn.close()
    return created


def main(argv: list[str] | None = None) -> int:
    import argparse
    import signal
    import threading

    parser = argparse.ArgumentParser(prog="python -m quarvel_local.snowflake_emulation")
    parser.add_argument("--snapshot", default=str(DEMO_SNAPSHOT), help="snapshot whose tables to create")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    with running(args.snapshot, port=args.port) as sf:
        print(json.dumps(sf), flush=True)
        stop.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
