from __future__ import annotations

import time

import pytest
from _catalogue_helpers import ds_urn

import quarvel_local
from quarvel.metadata import schema_classes as models
from quarvel.metadata.urns import DatasetUrn, QueryUrn
from quarvel.sdk.main_client import (
    QuarvelClient,
    QuarvelConfigError,
    QuarvelGraphQLError,
    QuarvelNotFoundError,
    QuarvelServiceError,
)

ORDERS = ds_urn("analytics.public.orders")
ORDER_ITEMS = ds_urn("analytics.public.order_items")
EMPLOYEES = ds_urn("analytics.public.employees")
MISSING = ds_urn("analytics.public.nope")


def test_dataset_read(client: QuarvelClient) -> None:
    ds = client.entities.get(DatasetUrn.from_string(ORDERS))
    assert (ds.qualified_name, ds.display_name, ds.description) == (
        "ANALYTICS.PUBLIC.ORDERS",
        "ORDERS",
        "One row per customer order.",
    )
    assert ds.urn == DatasetUrn.from_string(ORDERS) and ds.urn.name == "analytics.public.orders"
    got = [
        (f.field_path, f.native_type, type(f.mapped_type.type), f._base_schema_field().isPartOfKey)
        for f in ds.schema
    ]
    assert got == [
        ("order_id", "NUMBER(38,0)", models.NumberTypeClass, True),
        ("customer_id", "NUMBER(38,0)", models.NumberTypeClass, False),
        ("store_id", "NUMBER(38,0)", models.NumberTypeClass, False),
        ("order_date", "DATE", models.DateTypeClass, False),
        ("status", "VARCHAR(16777216)", models.EnumTypeClass, False),
        ("total_amount", "NUMBER(12,2)", models.NumberTypeClass, False),
        ("shipped_at", "TIMESTAMP_NTZ(9)", models.TimeTypeClass, False),
    ]
    assert ds.schema[0].description == "Order number."


@pytest.mark.parametrize(
    ("urn", "keys"),
    [
        (ORDER_ITEMS, [True, True, False, False, False, False]),  # composite key
        (EMPLOYEES, [None] * 5),  # the catalogue flags no key
    ],
)
def test_key_flags(client: QuarvelClient, urn: str, keys: list) -> None:
    assert [f._base_schema_field().isPartOfKey for f in client.entities.get(urn).schema] == keys


def test_missing_dataset_is_an_error_naming_it(client: QuarvelClient) -> None:
    with pytest.raises(QuarvelNotFoundError, match=r"analytics\.public\.nope"):
        client.entities.get(MISSING)


@pytest.mark.parametrize(
    ("urn", "expected"),
    [
        (ORDERS, models.UsageFeaturesClass(queryCountLast30Days=5210, queryCountPercentileLast30Days=99.1)),
        (ds_urn("analytics.public.regions"), models.UsageFeaturesClass(queryCountLast30Days=150)),
        (EMPLOYEES, None),  # no usage aspect
        (MISSING, None),  # no such dataset
    ],
)
def test_usage_aspect(client: QuarvelClient, urn: str, expected) -> None:
    assert client._graph.get_aspect(urn, models.UsageFeaturesClass) == expected


def test_stored_query_aspects(client: QuarvelClient) -> None:
    aspects = client._graph.get_entity_semityped(str(QueryUrn("orders_with_customers")))
    assert set(aspects) == {"queryProperties", "querySubjects", "dataPlatformInstance"}
    assert aspects["queryProperties"].statement.value.startswith("SELECT o.order_id")
    assert aspects["dataPlatformInstance"] == models.DataPlatformInstanceClass(
        platform="urn:quarvel:dataPlatform:snowflake", instance=None
    )
    assert client._graph.get_aspect("urn:quarvel:query:recent_orders", models.QueryPropertiesClass).source == "SYSTEM"


def test_absent_aspects_and_entities_are_left_out(write_snapshot) -> None:
    t = ds_urn("db.s.t")
    snap = {
        "datasets": [{"urn": t, "platform_instance": "eu1"}],
        "queries": [
            {"urn": "urn:quarvel:query:no_sql", "platform": "snowflake", "instance": "eu1", "subjects": [{"dataset": t}]},
            {"urn": "urn:quarvel:query:no_platform", "sql": "SELECT 1", "subjects": [{"dataset": t}]},
        ],
    }
    with quarvel_local.running(write_snapshot(snap)) as url, QuarvelClient(url) as c:
        no_sql = c._graph.get_entity_semityped("urn:quarvel:query:no_sql")
        assert "queryProperties" not in no_sql
        assert no_sql["dataPlatformInstance"].instance == "eu1"
        assert "dataPlatformInstance" not in c._graph.get_entity_semityped("urn:quarvel:query:no_platform")
        assert c._graph.get_entity_semityped("urn:quarvel:query:unknown") == {}
        assert c._graph.get_entity_semityped("urn:quarvel:corpuser:jdoe") == {}
        # A dataset with no fields and no usage: an empty schema, no usage aspect.
        ds = c.entities.get(t)
        assert ds.schema == [] and ds.qualified_name is None and ds.display_name is None
        assert c._graph.get_aspect(t, models.UsageFeaturesClass) is None


def test_values_travel_as_variables_never_spliced(write_snapshot) -> None:
    # GraphQL syntax inside a value would break (or rewrite) a spliced document.
    odd = ds_urn('db.s."t" } { urn } #\\')
    snap = {"datasets": [{"urn": odd, "display_name": 'we"ird', "fields": [{"path": "a", "native_type": "INT", "type": "NUMBER"}]}]}
    with quarvel_local.running(write_snapshot(snap)) as url, QuarvelClient(url) as c:
        ds = c.entities.get(odd)
        assert str(ds.urn) == odd and ds.display_name == 'we"ird'
        data = c._graph.execute_graphql("query Q($u: String!) { dataset(urn: $u) { urn name } }", {"u": odd})
        assert data == {"dataset": {"urn": odd, "name": 'db.s."t" } { urn } #\\'}}


def test_reads_share_one_keep_alive_connection(client: QuarvelClient) -> None:
    for _ in range(5):
        client._graph.get_aspect(ORDERS, models.UsageFeaturesClass)
        client.entities.get(ORDERS)
    pools = client._graph._session.get_adapter("http://").poolmanager.pools
    assert [pools[k].num_connections for k in pools.keys()] == [1]


def test_graphql_errors_carry_the_service_message(client: QuarvelClient) -> None:
    with pytest.raises(QuarvelGraphQLError, match="Cannot query field 'colour' on type 'Dataset'"):
        client._graph.execute_graphql("query Q($u: String!) { dataset(urn: $u) { colour } }", {"u": ORDERS})


def test_unreachable_service(demo_url: str) -> None:
    with quarvel_local.running() as url:
        pass  # stopped: nothing listens there now
    with QuarvelClient(url) as c, pytest.raises(QuarvelServiceError, match="Cannot reach catalogue service at"):
        c.entities.get(ORDERS)


def test_slow_service_is_cut_off_at_the_timeout() -> None:
    with quarvel_local.running(delay=3.0) as url, QuarvelClient(url, timeout=0.3) as c:
        start = time.monotonic()
        with pytest.raises(QuarvelServiceError, match=r"did not answer within 0\.3 s"):
            c._graph.get_aspect(ORDERS, models.UsageFeaturesClass)
        assert time.monotonic() - start < 2.0


@pytest.mark.parametrize(
    ("env", "expected"),
    [
        ({}, "QUARVEL_SERVER is not set"),
        ({"QUARVEL_SERVER": "   "}, "QUARVEL_SERVER is not set"),
        ({"QUARVEL_SERVER": "catalogue:8080"}, "must be an http(s) URL"),
        ({"QUARVEL_SERVER": "http://127.0.0.1:1", "QUARVEL_TIMEOUT": "soon"}, "QUARVEL_TIMEOUT must be a number"),
        ({"QUARVEL_SERVER": "http://127.0.0.1:1", "QUARVEL_TIMEOUT": "0"}, "QUARVEL_TIMEOUT must be between"),
    ],
)
def test_from_env_refuses_bad_settings(monkeypatch: pytest.MonkeyPatch, env: dict, expected: str) -> None:
    for name in ("QUARVEL_SERVER", "QUARVEL_TOKEN", "QUARVEL_TIMEOUT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(QuarvelConfigError) as info:
        QuarvelClient.from_env()
    assert expected in str(info.value)


def test_from_env_with_token_and_timeout(monkeypatch: pytest.MonkeyPatch) -> None:
    secret = "tok-5e1d-from-env"
    with quarvel_local.running(token=secret) as url:
        monkeypatch.setenv("QUARVEL_SERVER", url + "/")
        monkeypatch.setenv("QUARVEL_TOKEN", secret)
        monkeypatch.setenv("QUARVEL_TIMEOUT", "7.5")
        with QuarvelClient.from_env() as c:
            assert c.timeout == 7.5
            assert c.entities.get(ORDERS).display_name == "ORDERS"
            shown = repr(c) + str(c) + repr(c._graph) + repr(vars(c))
            assert secret not in shown
            assert "**********" in repr(c)
    monkeypatch.delenv("QUARVEL_TIMEOUT")
    assert QuarvelClient.from_env().timeout == 30.0


def test_lineage_through_the_graph_client(client: QuarvelClient) -> None:
    result = client._graph.parse_sql_lineage(
        sql="SELECT * FROM orders o JOIN customers c ON o.customer_id = c.customer_id",
        platform="urn:quarvel:dataPlatform:snowflake",
        platform_instance=None,
        default_db="ANALYTICS",
        default_schema="PUBLIC",
    )
    (join,) = result.joins
    assert join.left_tables == [ORDERS] and join.right_tables == [ds_urn("analytics.public.customers")]
