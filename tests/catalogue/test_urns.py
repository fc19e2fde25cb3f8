from __future__ import annotations

import pytest

from quarvel.metadata.urns import DataPlatformUrn, DatasetUrn, InvalidUrnError, QueryUrn, SchemaFieldUrn, Urn
from quarvel.utilities.ordered_set import OrderedSet

ORDERS = "urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,analytics.public.orders,PROD)"


@pytest.mark.parametrize(
    ("text", "cls", "checks"),
    [
        (ORDERS, DatasetUrn, {"name": "analytics.public.orders", "env": "PROD"}),
        ("urn:quarvel:dataset:(urn:quarvel:dataPlatform:postgres,db.s.t,DEV)", DatasetUrn, {"env": "DEV"}),
        ("urn:quarvel:query:orders_by_customer", QueryUrn, {"query_id": "orders_by_customer"}),
        ("urn:quarvel:dataPlatform:snowflake", DataPlatformUrn, {"platform_name": "snowflake"}),
        (f"urn:quarvel:schemaField:({ORDERS},customer_id)", SchemaFieldUrn, {"field_path": "customer_id"}),
        # Other entity types parse, but into a URN that is no dataset URN.
        ("urn:quarvel:corpuser:jdoe", Urn, {"entity_type": "corpuser"}),
        ("urn:quarvel:chart:(urn:quarvel:dataPlatform:looker,42)", Urn, {"entity_ids": ["urn:quarvel:dataPlatform:looker", "42"]}),
    ],
)
def test_from_string_gives_the_specific_class(text: str, cls: type, checks: dict) -> None:
    urn = Urn.from_string(text)
    assert type(urn) is cls
    assert str(urn) == text
    for attr, value in checks.items():
        assert getattr(urn, attr) == value


def test_dataset_platform() -> None:
    urn = DatasetUrn.from_string(ORDERS)
    assert urn.get_data_platform_urn().platform_name == "snowflake"
    assert DatasetUrn("snowflake", "analytics.public.orders") == urn


@pytest.mark.parametrize(
    "text",
    [
        "",
        "orders",
        "urn:li:dataset:(a,b,c)",
        "urn:quarvel:",
        "urn:quarvel:dataset",
        "urn:quarvel::x",
        "urn:quarvel:query:",
        "urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,a.b.c,PROD",  # unclosed
        "urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,a.b.c))",  # extra close
        "urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,a.b.c)",  # two parts
        "urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,a,b,PROD)",  # four parts
        "urn:quarvel:dataset:(snowflake,a.b.c,PROD)",  # platform part is no platform URN
        "urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,,PROD)",  # empty part
        "urn:quarvel:chart:(a)(b)",
        "urn:quarvel:query:a(b",
    ],
)
def test_malformed_text_is_refused_naming_the_text(text: str) -> None:
    with pytest.raises(InvalidUrnError) as info:
        Urn.from_string(text)
    assert isinstance(info.value, ValueError)
    assert repr(text) in str(info.value)


@pytest.mark.parametrize("other", ["urn:quarvel:query:q1", "urn:quarvel:corpuser:jdoe", "urn:quarvel:dataPlatform:snowflake"])
def test_dataset_from_string_rejects_other_types(other: str) -> None:
    with pytest.raises(InvalidUrnError, match="not a dataset URN"):
        DatasetUrn.from_string(other)
    with pytest.raises(InvalidUrnError, match="not a dataset URN"):
        DatasetUrn.from_string(Urn.from_string(other))


def test_dataset_from_string_takes_an_urn_object() -> None:
    generic = Urn.from_string(ORDERS)
    assert DatasetUrn.from_string(generic) == generic
    assert type(DatasetUrn.from_string(generic)) is DatasetUrn


def test_equality_and_hashing_by_text_across_classes() -> None:
    a = DatasetUrn.from_string(ORDERS)
    b = Urn.from_string(ORDERS)
    c = DatasetUrn("snowflake", "analytics.public.orders")
    assert a == b == c
    assert len({a, b, c}) == 1
    memo = {a: "table"}
    assert memo[b] == "table" and memo[c] == "table"
    assert frozenset({a, b}) == frozenset({c})
    assert a != DatasetUrn("snowflake", "analytics.public.customers")
    # A URN is not its text: mixing the two as keys would hide mistakes.
    assert a != ORDERS


def test_str_and_display_form() -> None:
    urn = Urn.from_string(ORDERS)
    assert str(urn) == ORDERS
    assert repr(urn) == f"DatasetUrn({ORDERS!r})"
    assert repr([QueryUrn("q1")]) == "[QueryUrn('urn:quarvel:query:q1')]"


def test_ordered_set_keeps_first_seen_order() -> None:
    s = OrderedSet(["b", "a", "b", "c", "a"])
    assert list(s) == ["b", "a", "c"]
    s.add("a")
    s.add("d")
    s.discard("b")
    assert list(s) == ["a", "c", "d"] and len(s) == 3 and "c" in s and "b" not in s
    urns = OrderedSet([Urn.from_string(ORDERS), DatasetUrn.from_string(ORDERS)])
    assert len(urns) == 1
