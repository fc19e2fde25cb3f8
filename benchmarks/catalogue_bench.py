"""Catalogue layer figures: lineage parse time and client round trips.

    python benchmarks/catalogue_bench.py [--rounds 200]

Prints the median lineage parse time of a typical five-join statement (and
its ratio to a one-join statement), and the median round trip of each client
read against the local catalogue service running in its own process, on the
demo snapshot and on a synthetic one of 300 tables and 3000 stored queries
(each also as a ratio to a bare HTTP round trip to the same service).
"""

from __future__ import annotations

import argparse
import json
import statistics
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import requests

import quarvel_local
from quarvel.metadata import schema_classes as models
from quarvel.sdk.main_client import QuarvelClient
from quarvel.sql_parsing.sqlglot_lineage import sqlglot_lineage
from quarvel_local.synth import synthesize

ROOT = Path(__file__).resolve().parents[1]
LIST_QUERIES = (ROOT / "src" / "list_queries.gql").read_text()

FIVE_JOINS = """
SELECT o.order_id, c.full_name, p.product_name, s.supplier_name, r.region_name, SUM(oi.quantity) AS units
FROM orders o
JOIN customers c ON c.customer_id = o.customer_id
JOIN order_items oi ON oi.order_id = o.order_id
LEFT JOIN products p ON p.product_id = oi.product_id
JOIN suppliers s ON s.supplier_id = p.supplier_id
JOIN stores st ON st.store_id = o.store_id AND st.region_id = c.region_id
WHERE o.status = 'shipped' AND o.order_date >= '2024-01-01'
GROUP BY 1, 2, 3, 4, 5
"""
ONE_JOIN = "SELECT o.order_id, c.full_name FROM orders o JOIN customers c ON c.customer_id = o.customer_id"


def median_ms(fn: Callable[[], object], rounds: int) -> float:
    fn()  # warm caches and connections
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def parse(sql: str) -> None:
    result = sqlglot_lineage(sql, platform="snowflake", default_db="ANALYTICS", default_schema="PUBLIC")
    assert result.joins, "the benchmark statement must parse into joins"


def bench_reads(label: str, snapshot: Path, dataset: str, query: str, rounds: int) -> None:
    with quarvel_local.running(snapshot, subprocess_mode=True) as url, QuarvelClient(url) as client:
        http = requests.Session()
        base = median_ms(lambda: http.get(url + "/health", timeout=10).raise_for_status(), rounds)
        variables = {
            "input": {
                "start": 0,
                "count": 100,
                "source": "SYSTEM",
                "sortInput": {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "DESCENDING"}},
                "orFilters": [{"and": [{"field": "entities", "values": [dataset]}]}],
            }
        }
        page = client._graph.execute_graphql(LIST_QUERIES, variables)["listQueries"]
        reads = {
            "entities.get (dataset + schema)": lambda: client.entities.get(dataset),
            "get_aspect (usage features)": lambda: client._graph.get_aspect(dataset, models.UsageFeaturesClass),
            "get_entity_semityped (stored query)": lambda: client._graph.get_entity_semityped(query),
            f"listQueries (page of {page['count']} of {page['total']})": lambda: client._graph.execute_graphql(
                LIST_QUERIES, variables
            ),
        }
        print(f"\n{label}: bare HTTP round trip {base:.2f} ms")
        for name, fn in reads.items():
            ms = median_ms(fn, rounds)
            print(f"  {name:<42} {ms:7.2f} ms  ({ms / base:4.1f}x bare HTTP)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()

    five = median_ms(lambda: parse(FIVE_JOINS), args.rounds)
    one = median_ms(lambda: parse(ONE_JOIN), args.rounds)
    print(f"lineage parse, five joins: {five:.2f} ms; one join: {one:.2f} ms (ratio {five / one:.1f}x)")

    bench_reads(
        "demo snapshot (10 tables, 15 stored queries)",
        quarvel_local.DEMO_SNAPSHOT,
        "urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,analytics.public.orders,PROD)",
        "urn:quarvel:query:order_supply_chain",
        args.rounds,
    )
    with tempfile.TemporaryDirectory() as tmp:
        data = synthesize(300, 3000, seed=0)
        path = Path(tmp) / "synth.json"
        path.write_text(json.dumps(data))
        hub = data["datasets"][0]["urn"]
        bench_reads(
            "synthetic snapshot (300 tables, 3000 stored queries; busiest table)",
            path,
            hub,
            data["queries"][0]["urn"],
            args.rounds,
        )


if __name__ == "__main__":
    main()
