"""Synthetic catalogue snapshots for benchmarks.

``python -m quarvel_local.synth --tables 300 --queries 3000 --out FILE [--seed 0]``

Tables reference each other through ``<table>_id`` columns; low-numbered tables
are hubs that many others reference, so a few tables have hundreds of stored
queries (more than one page) while most have a handful. Stored queries join a
table with one to five tables along those references. The output depends on
the seed alone.
"""

from __future__ import annotations

import argparse
import json
import random
import sys
from pathlib import Path
from typing import Any

PLATFORM = "urn:quarvel:dataPlatform:snowflake"
_NOUNS = [
    "account", "invoice", "shipment", "ticket", "session", "device", "campaign", "contract", "visit",
    "refund", "booking", "claim", "lead", "asset", "order", "payment", "product", "vendor", "store", "event",
]  # fmt: skip


def _urn(qualified_name: str) -> str:
    return f"urn:quarvel:dataset:({PLATFORM},{qualified_name.lower()},PROD)"


def synthesize(tables: int, queries: int, seed: int = 0) -> dict[str, Any]:
    """A snapshot (as data) of ``tables`` tables and ``queries`` stored queries."""
    if tables < 2:
        raise ValueError("at least 2 tables are needed for joins")
    rng = random.Random(seed)
    names = [f"{_NOUNS[i % len(_NOUNS)]}_{i:04d}" for i in range(tables)]
    schemas = [f"S{i % 8}" for i in range(tables)]
    refs: list[list[int]] = []
    datasets = []
    for i, name in enumerate(names):
        # References go to hubs (low indices) far more often than to other tables.
        candidates = [j for j in {int(rng.paretovariate(1.2)) - 1 for _ in range(4)} if j != i and j < tables]
        if not candidates:
            candidates = [rng.randrange(tables - 1)]
            candidates = [c if c < i else c + 1 for c in candidates]
        refs.append(candidates[:4])
        composite = i % 20 == 7
        no_keys = i % 10 == 3
        fields = [{"path": "id", "native_type": "NUMBER(38,0)", "type": "NUMBER", "key": not no_keys}]
        if composite:
            fields.append({"path": "version", "native_type": "NUMBER(38,0)", "type": "NUMBER", "key": True})
        for j in refs[i]:
            fields.append({"path": f"{names[j]}_id", "native_type": "NUMBER(38,0)", "type": "NUMBER", "key": False})
        fields += [
            {"path": "created_at", "native_type": "TIMESTAMP_NTZ(9)", "type": "TIME"},
            {"path": "created_on", "native_type": "DATE", "type": "DATE"},
            {"path": "status", "native_type": "VARCHAR(32)", "type": "ENUM", "description": "Lifecycle state."},
            {"path": "is_deleted", "native_type": "BOOLEAN", "type": "BOOLEAN"},
            {"path": "amount", "native_type": "NUMBER(12,2)", "type": "NUMBER"},
            {"path": "label", "native_type": "VARCHAR(256)", "type": "STRING"},
        ]
        qualified = f"WAREHOUSE.{schemas[i]}.{name.upper()}"
        ds: dict[str, Any] = {
            "urn": _urn(qualified),
            "qualified_name": qualified,
            # Catalogue ingestion names a Snowflake table's dataset after the table.
            "display_name": name.upper(),
            "description": f"Synthetic table {name}.",
            "fields": fields,
        }
        if i % 13 != 5:
            pct = None if i % 17 == 4 else round(rng.uniform(0, 100), 1)
            ds["usage"] = {"query_count_last_30_days": rng.randrange(10_000), "query_count_percentile_last_30_days": pct}
        datasets.append(ds)

    weights = [1.0 / (i + 1) ** 0.8 for i in range(tables)]
    out_queries = []
    for q in range(queries):
        base = rng.choices(range(tables), weights)[0]
        joined = [base]
        aliases = ["t0"]
        sql = [f"SELECT t0.id, t0.amount FROM warehouse.{schemas[base].lower()}.{names[base]} t0"]
        subjects = [{"dataset": datasets[base]["urn"]}]
        for _ in range(rng.randint(1, 5)):
            # Follow a reference out of a table already in the query.
            src = rng.randrange(len(joined))
            options = [j for j in refs[joined[src]] if j not in joined]
            if not options:
                continue
            target = rng.choice(options)
            alias = f"t{len(joined)}"
            kind = "LEFT JOIN" if rng.random() < 0.3 else "JOIN"
            sql.append(
                f"{kind} warehouse.{schemas[target].lower()}.{names[target]} {alias} "
                f"ON {aliases[src]}.{names[target]}_id = {alias}.id"
            )
            joined.append(target)
            aliases.append(alias)
            subjects.append({"dataset": datasets[target]["urn"]})
            if rng.random() < 0.5:
                subjects.append({"dataset": datasets[joined[src]]["urn"], "field": f"{names[target]}_id"})
        sql.append("WHERE t0.is_deleted = FALSE")
        out_queries.append(
            {
                "urn": f"urn:quarvel:query:synthetic_{q:06d}",
                "name": f"Synthetic query {q}",
                "sql": "\n".join(sql),
                "platform": PLATFORM,
                "instance": None,
                "source": "MANUAL" if rng.random() < 0.1 else "SYSTEM",
                "runs_percentile_last_30_days": round(rng.uniform(0, 100), 2),
                "subjects": subjects,
            }
        )
    return {"datasets": datasets, "queries": out_queries}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quarvel_local.synth", description=__doc__.splitlines()[0])
    parser.add_argument("--tables", type=int, default=300)
    parser.add_argument("--queries", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", required=True, help="snapshot file to write")
    args = parser.parse_args(argv)
    try:
        data = synthesize(args.tables, args.queries, args.seed)
    except ValueError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    Path(args.out).write_text(json.dumps(data), encoding="utf-8")
    print(f"{args.out}: {len(data['datasets'])} tables, {len(data['queries'])} stored queries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
