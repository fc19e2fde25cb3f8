from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest
import requests
from _catalogue_helpers import ds_urn
from graphql import parse, validate

import quarvel_local
from quarvel.sdk.main_client import QuarvelClient, QuarvelGraphQLError, QuarvelServiceError
from quarvel_local.schema import SCHEMA, SCHEMA_SDL
from quarvel_local.snapshot import SnapshotError, load_snapshot
from quarvel_local.synth import synthesize

LIST_QUERIES_GQL = Path(__file__).resolve().parents[2] / "src" / "list_queries.gql"
ORDERS = ds_urn("analytics.public.orders")
CUSTOMERS = ds_urn("analytics.public.customers")
CATEGORIES = ds_urn("analytics.public.categories")


def generator_input(urn: str, **changes: Any) -> dict[str, Any]:
    """The "input" variable the generator sends for one table."""
    value: dict[str, Any] = {
        "start": 0,
        "count": 100,
        "source": "SYSTEM",
        "sortInput": {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "DESCENDING"}},
        "orFilters": [{"and": [{"field": "entities", "values": [urn]}]}],
    }
    value.update(changes)
    return {k: v for k, v in value.items() if v is not None}


def list_queries(client: QuarvelClient, input: dict[str, Any]) -> dict[str, Any]:
    return client._graph.execute_graphql(LIST_QUERIES_GQL.read_text(), {"input": input})["listQueries"]


def ids(result: dict[str, Any]) -> list[str]:
    return [q["urn"].removeprefix("urn:quarvel:query:") for q in result["queries"]]


ORDERS_SYSTEM_DESC = [
    "orders_with_customers",
    "recent_orders",
    "order_lines",
    "revenue_by_region",
    "customer_lifetime_value",
    "order_supply_chain",
    "payments_per_order",
]


def test_list_queries_document_validates_against_the_schema() -> None:
    document = parse(LIST_QUERIES_GQL.read_text())
    assert validate(SCHEMA, document) == []
    (operation,) = document.definitions
    assert [v.variable.name.value for v in operation.variable_definitions] == ["input"]
    # The schema is published as SDL too, for other tools to validate against.
    assert "listQueries(input: ListQueriesInput!)" in SCHEMA_SDL


@pytest.mark.parametrize(
    ("changes", "expected"),
    [
        pytest.param({}, ORDERS_SYSTEM_DESC, id="generator-variables"),
        pytest.param(
            {"sortInput": {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "ASCENDING"}}},
            ORDERS_SYSTEM_DESC[::-1],
            id="ascending",
        ),
        pytest.param({"source": None}, ["manual_customer_orders", *ORDERS_SYSTEM_DESC], id="any-source"),
        pytest.param({"source": "MANUAL"}, ["manual_customer_orders"], id="manual-only"),
        pytest.param({"start": 2, "count": 3}, ORDERS_SYSTEM_DESC[2:5], id="page"),
        pytest.param({"start": 6, "count": 3}, ORDERS_SYSTEM_DESC[6:], id="last-page"),
        pytest.param({"start": 50}, [], id="past-the-end"),
        pytest.param({"count": 0}, [], id="empty-page"),
        pytest.param(
            {"orFilters": [{"and": [{"field": "entities", "values": [ORDERS]}, {"field": "entities", "values": [CUSTOMERS]}]}]},
            ["orders_with_customers", "customer_lifetime_value", "order_supply_chain"],
            id="and-within-a-group",
        ),
        pytest.param(
            {"orFilters": [{"and": [{"field": "entities", "values": [CATEGORIES]}]}, {"and": [{"field": "entities", "values": [CUSTOMERS]}]}]},
            ["orders_with_customers", "sales_by_category", "customer_lifetime_value", "order_supply_chain", "category_tree"],
            id="or-between-groups",
        ),
        pytest.param(
            {"orFilters": [{"and": [{"field": "entities", "values": [f"urn:quarvel:schemaField:({ORDERS},status)"]}]}]},
            ["recent_orders"],
            id="column-entity",
        ),
        pytest.param(
            {"orFilters": [{"and": [{"field": "entities", "values": [ORDERS]}, {"field": "entities", "values": [CUSTOMERS], "negated": True}]}]},
            ["recent_orders", "order_lines", "revenue_by_region", "payments_per_order"],
            id="negated",
        ),
        pytest.param({"query": "DATEADD"}, ["recent_orders"], id="text-search"),
        pytest.param({"orFilters": [{"and": [{"field": "entities", "values": [ds_urn("nowhere.x.y")]}]}]}, [], id="unknown-table"),
    ],
)
def test_list_queries_semantics(client: QuarvelClient, changes: dict, expected: list[str]) -> None:
    result = list_queries(client, generator_input(ORDERS, **changes))
    assert ids(result) == expected
    assert result["count"] == len(expected)


def test_list_queries_result_shape(client: QuarvelClient) -> None:
    result = list_queries(client, generator_input(CATEGORIES))
    assert result["total"] == 2
    tree = next(q for q in result["queries"] if q["urn"] == "urn:quarvel:query:category_tree")
    # The only dataset subject appears twice; the column subject carries its field.
    assert tree["subjects"] == [
        {"dataset": {"urn": CATEGORIES}, "schemaField": None},
        {"dataset": {"urn": CATEGORIES}, "schemaField": None},
        {
            "dataset": {"urn": CATEGORIES},
            "schemaField": {"urn": f"urn:quarvel:schemaField:({CATEGORIES},parent_category_id)", "fieldPath": "parent_category_id"},
        },
    ]


def test_sort_is_stable_and_unknown_percentiles_go_last(write_snapshot) -> None:
    t = ds_urn("db.s.t")
    pct = {"q1": 50, "q2": None, "q3": 80, "q4": 50, "q5": None}
    snap = {
        "datasets": [{"urn": t}],
        "queries": [
            {"urn": f"urn:quarvel:query:{k}", "runs_percentile_last_30_days": v, "subjects": [{"dataset": t}]}
            for k, v in pct.items()
        ],
    }
    with quarvel_local.running(write_snapshot(snap)) as url, QuarvelClient(url) as c:
        assert ids(list_queries(c, generator_input(t))) == ["q3", "q1", "q4", "q2", "q5"]
        asc = {"sortInput": {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "ASCENDING"}}}
        assert ids(list_queries(c, generator_input(t, **asc))) == ["q1", "q4", "q3", "q2", "q5"]


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"orFilters": [{"and": [{"field": "owners", "values": ["x"]}]}]}, 'Unsupported filter field "owners"'),
        ({"sortInput": {"sortCriterion": {"field": "name", "sortOrder": "ASCENDING"}}}, 'Unsupported sort field "name"'),
        ({"count": 5000}, "count must be between 0 and 1000"),
        ({"start": -1}, "start must be 0 or more"),
        ({"source": "SOMETIMES"}, "SOMETIMES"),
        ({"sortInput": {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "UP"}}}, "UP"),
    ],
)
def test_bad_list_queries_input_gets_a_graphql_error(client: QuarvelClient, changes: dict, message: str) -> None:
    with pytest.raises(QuarvelGraphQLError, match=message):
        list_queries(client, generator_input(ORDERS, **changes))
    # The service keeps serving.
    assert ids(list_queries(client, generator_input(ORDERS))) == ORDERS_SYSTEM_DESC


@pytest.mark.parametrize(
    ("body", "status", "message"),
    [
        (b"{not json", 400, "not valid JSON"),
        (b'["query"]', 400, '"query" text'),
        (b'{"query": "{ dataset(urn: 1) { urn } }"}', 200, "String cannot represent"),
        (b'{"query": "{ nosuchfield }"}', 200, "Cannot query field 'nosuchfield'"),
        (b'{"query": "query {"}', 200, "Syntax Error"),
        (b'{"query": "query Q($u: String!) { dataset(urn: $u) { urn } }", "variables": {}}', 200, "'$u'"),
        (b'{"query": "{ dataset(urn: \\"x\\") { urn } }", "variables": [1]}', 400, '"variables" must be an object'),
    ],
)
def test_bad_requests_are_answered_and_service_keeps_serving(demo_url: str, body: bytes, status: int, message: str) -> None:
    r = requests.post(demo_url + "/api/graphql", data=body, headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == status
    assert message in r.json()["errors"][0]["message"]
    assert requests.get(demo_url + "/health", timeout=10).json()["status"] == "ok"


def test_token_is_required_when_configured() -> None:
    secret = "tok-1c7b9e-never-shown"
    with quarvel_local.running(token=secret) as url:
        with QuarvelClient(url, token="wrong-token") as bad, pytest.raises(QuarvelServiceError) as info:
            bad.entities.get(ORDERS)
        assert info.value.status == 401 and "Unauthorized" in str(info.value)
        assert "wrong-token" not in str(info.value)
        with QuarvelClient(url, token=secret) as good:
            assert good.entities.get(ORDERS).qualified_name == "ANALYTICS.PUBLIC.ORDERS"


@pytest.mark.parametrize(
    ("snapshot", "place"),
    [
        ('{"datasets": [}', "line 1 column 15: invalid JSON"),
        ({"datasets": {}}, "datasets: expected a list"),
        ({"datasets": [{"qualified_name": "A.B.C"}]}, "datasets[0].urn: required"),
        ({"datasets": [{"urn": "urn:quarvel:dataset:(x,y)"}]}, "datasets[0].urn: Invalid URN"),
        ({"datasets": [{"urn": "urn:quarvel:query:q"}]}, "datasets[0].urn: Invalid URN 'urn:quarvel:query:q': not a dataset URN"),
        ({"datasets": [{"urn": ds_urn("A.B.C")}]}, "datasets[0].urn: snowflake dataset names are lower case"),
        ({"datasets": [{"urn": ds_urn("a.b.c")}, {"urn": ds_urn("a.b.c")}]}, "datasets[1].urn: duplicate dataset"),
        ({"datasets": [{"urn": ds_urn("a.b.c"), "colour": "red"}]}, "datasets[0].colour: unknown key"),
        (
            {"datasets": [{"urn": ds_urn("a.b.c"), "fields": [{"path": "x", "native_type": "INT", "type": "INTEGER"}]}]},
            "datasets[0].fields[0].type: 'INTEGER' is not one of",
        ),
        (
            {"datasets": [{"urn": ds_urn("a.b.c"), "fields": [{"path": "x", "native_type": "INT", "type": "NUMBER", "key": "yes"}]}]},
            "datasets[0].fields[0].key: expected true or false",
        ),
        (
            {"datasets": [{"urn": ds_urn("a.b.c"), "usage": {"query_count_percentile_last_30_days": "high"}}]},
            "datasets[0].usage.query_count_percentile_last_30_days: expected a number",
        ),
        ({"queries": [{"urn": "urn:quarvel:query:q", "source": "ROBOT"}]}, "queries[0].source: 'ROBOT' is not one of"),
        ({"queries": [{"urn": "urn:quarvel:query:q", "subjects": [{"field": "x"}]}]}, "queries[0].subjects[0].dataset: required"),
        (
            {
                "datasets": [{"urn": ds_urn("a.b.c"), "fields": [{"path": "x", "native_type": "INT", "type": "NUMBER"}]}],
                "queries": [{"urn": "urn:quarvel:query:q", "subjects": [{"dataset": ds_urn("a.b.c"), "field": "y"}]}],
            },
            "queries[0].subjects[0].field: urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,a.b.c,PROD) has no field 'y'",
        ),
    ],
)
def test_malformed_snapshot_is_refused_naming_the_place(write_snapshot, snapshot: Any, place: str) -> None:
    path = write_snapshot(snapshot)
    with pytest.raises(SnapshotError) as info:
        load_snapshot(path)
    assert str(info.value).startswith(f"{path}: ")
    assert place in str(info.value)
    with pytest.raises(SnapshotError):
        with quarvel_local.running(path):
            pass


def _serve(*args: str, env: dict[str, str] | None = None) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-m", "quarvel_local.serve", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_serve_command_reports_url_and_stops_cleanly(sig: signal.Signals) -> None:
    proc = _serve()
    try:
        url = proc.stdout.readline().strip()  # type: ignore[union-attr]
        assert url.startswith("http://127.0.0.1:")
        assert requests.get(url + "/health", timeout=10).json()["datasets"] == 10
        with QuarvelClient(url) as c:
            assert c.entities.get(ORDERS).display_name == "ORDERS"
        proc.send_signal(sig)
        assert proc.wait(timeout=15) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()  # type: ignore[union-attr]
        proc.stderr.close()  # type: ignore[union-attr]
    with pytest.raises(requests.ConnectionError):
        requests.get(url + "/health", timeout=5)


def test_serve_command_refuses_a_malformed_snapshot(write_snapshot) -> None:
    path = write_snapshot({"datasets": [{"urn": ds_urn("a.b.c"), "fields": [{"path": "x"}]}]})
    proc = _serve("--snapshot", str(path))
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 2
    assert out == ""
    assert "datasets[0].fields[0].native_type: required" in err


def test_subprocess_mode_and_token_stays_off_the_command_line() -> None:
    secret = "tok-0f3a-subprocess"
    with quarvel_local.running(token=secret, subprocess_mode=True) as url:
        with QuarvelClient(url, token=secret) as c:
            assert c.entities.get(ORDERS).qualified_name == "ANALYTICS.PUBLIC.ORDERS"
        out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
        assert "quarvel_local.serve" in out and secret not in out


def test_synthetic_snapshot_is_valid_deterministic_and_pages(tmp_path: Path) -> None:
    data = synthesize(60, 600, seed=3)
    assert data == synthesize(60, 600, seed=3)
    path = tmp_path / "synth.json"
    path.write_text(json.dumps(data))
    catalogue = load_snapshot(path)
    assert len(catalogue.datasets) == 60 and len(catalogue.queries) == 600
    # Display names are the tables' own names, as catalogue ingestion sets them.
    assert [d["display_name"] for d in data["datasets"]] == [d["qualified_name"].split(".")[2] for d in data["datasets"]]
    # A hub table has more stored queries than one page of 100.
    hub = data["datasets"][0]["urn"]
    assert sum(hub in e for e in catalogue.query_entities) > 100
    out = subprocess.run(
        [sys.executable, "-m", "quarvel_local.synth", "--tables", "5", "--queries", "7", "--out", str(tmp_path / "s.json")],
        capture_output=True,
        text=True,
        check=True,
    )
    assert "5 tables, 7 stored queries" in out.stdout
    load_snapshot(tmp_path / "s.json")
