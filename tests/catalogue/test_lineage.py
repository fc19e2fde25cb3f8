from __future__ import annotations

import pytest

from quarvel.sql_parsing.sqlglot_lineage import JoinInfo, sqlglot_lineage

from _catalogue_helpers import ds_urn


def parse(sql: str, **kw):
    args = {"platform": "snowflake", "default_db": "ANALYTICS", "default_schema": "PUBLIC"} | kw
    return sqlglot_lineage(sql, **args)


def short(urns: list[str]) -> list[str]:
    prefix = "analytics.public."
    names = [u.split(",")[1] for u in urns]
    return [n.removeprefix(prefix) for n in names]


def joins_of(sql: str, **kw) -> list[tuple[str, list[str], list[str], list[tuple[str, str]]]]:
    result = parse(sql, **kw)
    assert result.joins is not None, result.debug_info
    return [
        (
            j.join_type,
            short(j.left_tables),
            short(j.right_tables),
            [(f"{short([a.table])[0]}.{a.column}", f"{short([b.table])[0]}.{b.column}") for a, b in j.column_pairs],
        )
        for j in result.joins
    ]


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        pytest.param(
            "SELECT * FROM orders o JOIN customers c ON o.customer_id = c.customer_id",
            [("INNER", ["orders"], ["customers"], [("orders.customer_id", "customers.customer_id")])],
            id="inner-aliases",
        ),
        pytest.param(
            "select * from analytics.public.orders left join analytics.public.customers "
            "on orders.customer_id = customers.customer_id",
            [("LEFT OUTER", ["orders"], ["customers"], [("orders.customer_id", "customers.customer_id")])],
            id="left-no-aliases-qualified",
        ),
        pytest.param(
            "SELECT * FROM ORDERS O JOIN sales.Items I ON I.ORDER_ID = O.ORDER_ID",
            [("INNER", ["orders"], ["analytics.sales.items"], [("orders.order_id", "analytics.sales.items.order_id")])],
            id="upper-case-and-schema-qualified",
        ),
        pytest.param(
            "SELECT * FROM orders JOIN customers USING (customer_id)",
            [("INNER", ["orders"], ["customers"], [("orders.customer_id", "customers.customer_id")])],
            id="using",
        ),
        pytest.param(
            "WITH spend AS (SELECT customer_id AS cid, SUM(total) t FROM orders GROUP BY 1) "
            "SELECT * FROM customers c JOIN spend s ON s.cid = c.customer_id",
            [("INNER", ["customers"], ["orders"], [("customers.customer_id", "orders.customer_id")])],
            id="cte",
        ),
        pytest.param(
            "SELECT * FROM order_items oi JOIN (SELECT product_id, price FROM products) p ON p.product_id = oi.product_id",
            [("INNER", ["order_items"], ["products"], [("order_items.product_id", "products.product_id")])],
            id="subquery",
        ),
        pytest.param(
            "SELECT * FROM employees e LEFT JOIN employees m ON e.manager_id = m.employee_id",
            [("LEFT OUTER", ["employees"], ["employees"], [("employees.manager_id", "employees.employee_id")])],
            id="self-join",
        ),
        pytest.param(
            "SELECT * FROM orders o JOIN stores s ON s.store_id = o.store_id JOIN regions r ON r.region_id = s.region_id",
            [
                ("INNER", ["orders"], ["stores"], [("orders.store_id", "stores.store_id")]),
                ("INNER", ["stores"], ["regions"], [("stores.region_id", "regions.region_id")]),
            ],
            id="three-tables",
        ),
        pytest.param(
            "SELECT * FROM orders o JOIN customers c ON c.customer_id = o.customer_id "
            "JOIN visits v ON v.customer_id = c.customer_id AND v.order_id = o.order_id",
            [
                ("INNER", ["orders"], ["customers"], [("orders.customer_id", "customers.customer_id")]),
                (
                    "INNER",
                    ["customers", "orders"],
                    ["visits"],
                    [("customers.customer_id", "visits.customer_id"), ("orders.order_id", "visits.order_id")],
                ),
            ],
            id="condition-over-two-left-tables",
        ),
        pytest.param(
            "SELECT * FROM orders o, customers c WHERE o.customer_id = c.customer_id AND o.total > 0",
            [("INNER", ["orders"], ["customers"], [("orders.customer_id", "customers.customer_id")])],
            id="comma-join-linked-in-where",
        ),
        pytest.param("SELECT * FROM orders o CROSS JOIN customers c", [], id="cross-join-without-condition"),
        pytest.param("SELECT order_id FROM orders WHERE status = 'x'", [], id="no-join"),
        pytest.param(
            "INSERT INTO reporting.daily SELECT o.order_id FROM orders o JOIN customers c ON o.customer_id = c.customer_id",
            [("INNER", ["orders"], ["customers"], [("orders.customer_id", "customers.customer_id")])],
            id="insert-select",
        ),
    ],
)
def test_joins(sql: str, expected: list) -> None:
    assert joins_of(sql) == expected


@pytest.mark.parametrize(
    "sql",
    ["SELEC * FRM orders", "SELECT * FROM WHERE", "selec * frm", "", "SELECT (", "   ;  "],
)
def test_unparsable_sql_has_no_join_list(sql: str) -> None:
    result = parse(sql)
    assert result.joins is None
    assert result.debug_info.error


def test_join_info_carries_urn_texts_and_condition() -> None:
    (join,) = parse("SELECT * FROM orders o JOIN customers c ON o.customer_id = c.customer_id").joins
    assert isinstance(join, JoinInfo)
    assert join.left_tables == [ds_urn("analytics.public.orders")]
    assert join.right_tables == [ds_urn("analytics.public.customers")]
    assert join.on_clause == "o.customer_id = c.customer_id"


@pytest.mark.parametrize(
    ("kw", "expected"),
    [
        ({}, "analytics.public.orders"),
        ({"default_db": "OTHER", "default_schema": "S"}, "other.s.orders"),
        ({"default_db": None, "default_schema": None}, "orders"),
        ({"platform_instance": "eu1"}, "eu1.analytics.public.orders"),
        ({"platform": "urn:quarvel:dataPlatform:snowflake"}, "analytics.public.orders"),
    ],
)
def test_table_names_normalised_like_catalogue_urns(kw: dict, expected: str) -> None:
    result = parse('SELECT * FROM "ORDERS"', **kw)
    assert result.in_tables == [ds_urn(expected)]


def test_in_and_out_tables() -> None:
    result = parse("INSERT INTO analytics.public.t SELECT * FROM a JOIN b ON a.id = b.id")
    assert short(result.out_tables) == ["t"]
    assert short(result.in_tables) == ["a", "b"]
