"""The Cortex stand-in refuses what the real service would, so that the
end-to-end answers show the system sent a live session token and a model that
keeps the format's published rules. A certificate that the client does not
trust is refused too."""

from __future__ import annotations

import copy
import json
from typing import Any

import pytest
import requests

from standins.cortex_server import MESSAGE_PATH, BadRequest, parse_request
from standins.model_rules import ModelRefused, check_model
from standins.stack import Stack

MODEL = {
    "name": "m",
    "tables": [
        {
            "name": "customers",
            "base_table": {"database": "ANALYTICS", "schema": "PUBLIC", "table": "CUSTOMERS"},
            "dimensions": [{"name": "country", "expr": "country", "data_type": "VARCHAR"}],
        }
    ],
}


def body(model: object = MODEL) -> dict:
    return {
        "messages": [{"role": "user", "content": [{"type": "text", "text": "How many customers per country?"}]}],
        "stream": False,
        "semantic_model": model if isinstance(model, str) else json.dumps(model),
    }


def post(stack: Stack, headers: dict, payload: dict, verify: object = None) -> requests.Response:
    assert stack.endpoints is not None
    return requests.post(
        stack.endpoints.cortex_url + MESSAGE_PATH,
        json=payload,
        headers={"Content-Type": "application/json", **headers},
        verify=stack.endpoints.ca_path if verify is None else verify,
        timeout=30,
    )


def live_token(stack: Stack) -> str:
    """A session token that the emulation issued, from a real connector login."""
    import warnings

    import snowflake.connector

    assert stack.endpoints is not None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        conn = snowflake.connector.connect(**stack.endpoints.snowflake)
    try:
        return conn.rest.token
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            conn.close()


@pytest.mark.parametrize(
    ("authorization", "status"),
    [
        pytest.param(None, 401, id="no-header"),
        pytest.param("Bearer abc", 401, id="other-scheme"),
        pytest.param('Snowflake Token=""', 401, id="empty-token"),
        pytest.param('Snowflake Token="not-a-session"', 401, id="unknown-token"),
    ],
)
def test_token_must_be_a_live_emulation_session(stack: Stack, authorization: str | None, status: int) -> None:
    headers = {} if authorization is None else {"Authorization": authorization}
    assert post(stack, headers, body()).status_code == status


@pytest.mark.parametrize(
    "model",
    [
        pytest.param("not json", id="not-json"),
        pytest.param({"name": "m"}, id="no-tables"),
        pytest.param(
            {"name": "m", "tables": [{"name": "t", "base_table": {"database": "d", "schema_name": "s", "table": "t"}}]},
            id="schema_name-key",
        ),
    ],
)
def test_model_must_validate(stack: Stack, model: object) -> None:
    response = post(stack, {"Authorization": f'Snowflake Token="{live_token(stack)}"'}, body(model))
    assert response.status_code == 400
    assert "semantic model is invalid" in response.json()["message"]


def test_model_refused_by_the_format_rules_is_a_400_naming_the_field(stack: Stack) -> None:
    model = copy.deepcopy(MODEL)
    model["tables"][0]["name"] = "order items"
    response = post(stack, {"Authorization": f'Snowflake Token="{live_token(stack)}"'}, body(model))
    assert response.status_code == 400
    message = response.json()["message"]
    assert message.startswith("semantic model is invalid: tables[0].name: 'order items' is not a valid identifier")


def test_live_session_and_valid_model_get_one_statement(stack: Stack) -> None:
    response = post(stack, {"Authorization": f'Snowflake Token="{live_token(stack)}"'}, body())
    assert response.status_code == 200
    content = response.json()["message"]["content"]
    assert [block["type"] for block in content] == ["text", "sql"]
    assert "GROUP BY" in content[1]["statement"]
    assert stack.query(content[1]["statement"])


def test_certificate_is_trusted_only_through_the_set_up_ca(stack: Stack) -> None:
    with pytest.raises(requests.exceptions.SSLError):
        post(stack, {}, body(), verify=True)


# ------------------------------------------------ the format's published rules
#
# A model with two tables, a relationship, a metric and a filter that keeps
# every rule; each case below breaks one rule (or keeps them in a way that
# veltrane's own records allow and the format does not forbid).

RULES_MODEL: dict[str, Any] = {
    "name": "sales",
    "tables": [
        {
            "name": "ORDER_ITEMS",
            "base_table": {"database": "ANALYTICS", "schema": "PUBLIC", "table": "ORDER_ITEMS"},
            "primary_key": {"columns": ["order_id", "line_number"]},
            "dimensions": [{"name": "order_id", "expr": "order_id", "data_type": "NUMBER", "is_enum": False}],
            "time_dimensions": [{"name": "shipped_at", "expr": "shipped_at", "data_type": "TIMESTAMP_NTZ"}],
            "facts": [{"name": "line_number", "expr": "line_number", "data_type": "NUMBER"}],
            "metrics": [{"name": "line_count", "expr": "COUNT(*)", "data_type": "NUMBER"}],
            "filters": [{"name": "shipped lines", "expr": "shipped_at IS NOT NULL"}],
        },
        {
            "name": "orders",
            "base_table": {"database": "ANALYTICS", "schema": "PUBLIC", "table": "ORDERS"},
            "primary_key": {"columns": ["order_id"]},
            "dimensions": [{"name": "order_id", "expr": "order_id", "data_type": "NUMBER"}],
        },
    ],
    "relationships": [
        {
            "name": "ORDER_ITEMS -> orders: Join on ORDER_ITEMS.order_id = orders.order_id.",
            "left_table": "ORDER_ITEMS",
            "right_table": "orders",
            "relationship_columns": [{"left_column": "order_id", "right_column": "order_id"}],
            "join_type": "inner",
            "relationship_type": "many_to_one",
        }
    ],
}


DROP = object()


def edited(*edits: tuple[str, str, Any]) -> dict[str, Any]:
    """RULES_MODEL with each (record path, key, value) set; DROP removes the key."""
    model = copy.deepcopy(RULES_MODEL)
    for path, key, value in edits:
        record: Any = model
        for step in filter(None, path.split(".")):
            record = record[int(step)] if step.isdigit() else record[step]
        if value is DROP:
            del record[key]
        else:
            record[key] = value
    return model


T0, REL = "tables.0", "relationships.0"
NOT_IDENTIFIER, RESERVED = "is not a valid identifier", "is a reserved keyword of Snowflake SQL"
BAD_JOIN, BAD_CARDINALITY = "is not one of inner, left_outer", "is not one of many_to_one, one_to_one"

REFUSED = [
    # id, record, key, value, the field named, what the message says of it
    ("table-space", T0, "name", "order items", "tables[0].name", NOT_IDENTIFIER),
    ("table-hyphen", T0, "name", "order-items", "tables[0].name", NOT_IDENTIFIER),
    ("table-leading-digit", T0, "name", "1st_orders", "tables[0].name", NOT_IDENTIFIER),
    ("table-non-ascii", T0, "name", "commandés", "tables[0].name", NOT_IDENTIFIER),
    ("table-empty", T0, "name", "", "tables[0].name", NOT_IDENTIFIER),
    ("table-reserved", T0, "name", "ORDER", "tables[0].name", RESERVED),
    ("table-reserved-lower-case", T0, "name", "select", "tables[0].name", RESERVED),
    ("dimension-dot", f"{T0}.dimensions.0", "name", "order.id", "tables[0].dimensions[0].name", NOT_IDENTIFIER),
    ("dimension-reserved", f"{T0}.dimensions.0", "name", "group", "tables[0].dimensions[0].name", RESERVED),
    ("time-dimension-space", f"{T0}.time_dimensions.0", "name", "shipped at", "tables[0].time_dimensions[0].name", NOT_IDENTIFIER),
    ("time-dimension-reserved", f"{T0}.time_dimensions.0", "name", "current_date", "tables[0].time_dimensions[0].name", RESERVED),
    ("fact-symbol", f"{T0}.facts.0", "name", "line#", "tables[0].facts[0].name", NOT_IDENTIFIER),
    ("metric-space", f"{T0}.metrics.0", "name", "line count", "tables[0].metrics[0].name", NOT_IDENTIFIER),
    ("metric-reserved", f"{T0}.metrics.0", "name", "Rows", "tables[0].metrics[0].name", RESERVED),
    ("join-full-outer", REL, "join_type", "full_outer", "relationships[0].join_type", BAD_JOIN),
    ("join-upper-case", REL, "join_type", "INNER", "relationships[0].join_type", BAD_JOIN),
    ("join-missing", REL, "join_type", DROP, "relationships[0].join_type", "is required"),
    ("many-to-many", REL, "relationship_type", "many_to_many", "relationships[0].relationship_type", BAD_CARDINALITY),
    ("one-to-many", REL, "relationship_type", "one_to_many", "relationships[0].relationship_type", BAD_CARDINALITY),
    ("cardinality-missing", REL, "relationship_type", DROP, "relationships[0].relationship_type", "is required"),
    ("left-table-unknown", REL, "left_table", "order_items", "relationships[0].left_table", "'order_items' is not a table of the model"),
    ("right-table-unknown", REL, "right_table", "customers", "relationships[0].right_table", "'customers' is not a table of the model"),
    (
        "left-column-unknown",
        f"{REL}.relationship_columns.0",
        "left_column",
        "line_id",
        "relationships[0].relationship_columns[0].left_column",
        "'line_id' is not a column of table 'ORDER_ITEMS'",
    ),
    (
        # a column of the relationship's other table is not one of its own
        "right-column-of-the-left-table",
        f"{REL}.relationship_columns.0",
        "right_column",
        "line_number",
        "relationships[0].relationship_columns[0].right_column",
        "'line_number' is not a column of table 'orders'",
    ),
    (
        # a metric is no column
        "key-column-unknown",
        f"{T0}.primary_key",
        "columns",
        ["order_id", "line_count"],
        "tables[0].primary_key.columns[1]",
        "'line_count' is not a column of table 'ORDER_ITEMS'",
    ),
    ("base-table-without-schema", f"{T0}.base_table", "schema", DROP, "tables[0].base_table.schema", "is required"),
    ("column-without-expr", f"{T0}.dimensions.0", "expr", DROP, "tables[0].dimensions[0].expr", "is required"),
    ("no-tables", "", "tables", DROP, "tables", "is required"),
]


@pytest.mark.parametrize(("record", "key", "value", "field", "problem"), [pytest.param(*c[1:], id=c[0]) for c in REFUSED])
def test_format_rules_refuse_the_model_naming_the_field(record: str, key: str, value: Any, field: str, problem: str) -> None:
    with pytest.raises(ModelRefused) as refused:
        check_model(edited((record, key, value)))
    assert refused.value.field == field
    assert str(refused.value).startswith(f"{field}: ") and problem in str(refused.value)


@pytest.mark.parametrize(
    "edits",
    [
        pytest.param([], id="as-is"),
        pytest.param([("tables.1", "name", "_orders$2"), (REL, "right_table", "_orders$2")], id="underscore-and-dollar"),
        pytest.param([(f"{T0}.filters.0", "name", "lines shipped (not yet delivered)")], id="filter-name-free-text"),
        pytest.param([(REL, "name", "items, per order")], id="relationship-name-free-text"),
        pytest.param([(REL, "join_type", "left_outer"), (REL, "relationship_type", "one_to_one")], id="other-join-values"),
        # fields that veltrane's records define and the format lacks
        pytest.param([(f"{T0}.facts.0", "unique", True)], id="fact-unique"),
        pytest.param([(f"{T0}.metrics.0", "data_type", "NUMBER(38,0)")], id="metric-data-type"),
        pytest.param([(f"{T0}.dimensions.0", "sample_values", [1, "two", 3.5, True, None])], id="sample-values-any-kind"),
        pytest.param([("", "description", "Sales."), ("", "relationships", [])], id="no-relationships"),
        pytest.param([("", "tables", []), ("", "relationships", [])], id="no-tables-listed"),
    ],
)
def test_format_rules_pass_what_the_format_allows(edits: list[tuple[str, str, Any]]) -> None:
    sent = edited(*edits)
    model = check_model(sent)
    assert [t.name for t in model.tables] == [t["name"] for t in sent["tables"]]


def test_refusal_reaches_the_request_as_a_bad_request() -> None:
    payload = body(edited((T0, "name", "order items")))
    with pytest.raises(BadRequest, match=r"^semantic model is invalid: tables\[0\]\.name: "):
        parse_request(json.dumps(payload).encode())
