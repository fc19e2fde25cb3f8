"""The Cortex Analyst stand-in's check of the semantic model it receives.

The rules are those of the published semantic model format, written from the
format itself and not from veltrane's records, so that a model the real
service would refuse is refused here too:

- names of logical tables and of their dimensions, time dimensions, facts and
  metrics are Snowflake identifiers: ASCII letters, decimal digits, `_` and
  `$`, starting with a letter or `_` (as an unquoted Snowflake identifier
  does), and not a reserved keyword of Snowflake SQL in any letter case;
  filter and relationship names are free text;
- a relationship joins two tables of the model, `inner` or `left_outer`,
  `many_to_one` or `one_to_one`, over columns of its own two tables;
- primary-key columns are columns of their table;
- required fields are present and every field has its kind.

Fields the format does not know (a metric's `data_type`, a fact's `unique`)
and sample values of any JSON kind pass: the service ignores what it does
not read.

`check_model` returns the model as plain objects with attribute access (the
stand-in's answer planner reads them) or raises `ModelRefused`, whose
message names the field.
"""

from __future__ import annotations

import re
from types import SimpleNamespace
from typing import Any

# Snowflake's reserved keywords: none of them can be an unquoted identifier.
RESERVED_KEYWORDS = frozenset(
    """
    ACCOUNT ALL ALTER AND ANY AS ASOF BETWEEN BY CASE CAST CHECK COLUMN CONNECT
    CONNECTION CONSTRAINT CREATE CROSS CURRENT CURRENT_DATE CURRENT_TIME
    CURRENT_TIMESTAMP CURRENT_USER DATABASE DELETE DISTINCT DROP ELSE EXISTS
    FALSE FOLLOWING FOR FROM FULL GRANT GROUP GSCLUSTER HAVING ILIKE IN
    INCREMENT INNER INSERT INTERSECT INTO IS ISSUE JOIN LATERAL LEFT LIKE
    LOCALTIME LOCALTIMESTAMP MATCH_CONDITION MINUS NATURAL NOT NULL OF ON OR
    ORDER ORGANIZATION QUALIFY REGEXP REVOKE RIGHT RLIKE ROW ROWS SAMPLE SCHEMA
    SELECT SET SOME START TABLE TABLESAMPLE THEN TO TRIGGER TRUE TRY_CAST UNION
    UNIQUE UPDATE USING VALUES VIEW WHEN WHENEVER WHERE WITH
    """.split()
)

JOIN_TYPES = ("inner", "left_outer")
RELATIONSHIP_TYPES = ("many_to_one", "one_to_one")
COLUMN_GROUPS = ("dimensions", "time_dimensions", "facts")

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_$]*")


class ModelRefused(ValueError):
    """A semantic model the service refuses; the message names the field."""

    def __init__(self, field: str, problem: str) -> None:
        super().__init__(f"{field}: {problem}")
        self.field = field


def identifier_problem(name: str) -> str | None:
    """Why `name` cannot name a table, column or metric (None: it can)."""
    if not _IDENTIFIER.fullmatch(name):
        return (
            f"{name!r} is not a valid identifier: use letters, decimal digits, '_' and '$' only, "
            "starting with a letter or '_'"
        )
    if name.upper() in RESERVED_KEYWORDS:
        return f"{name!r} is a reserved keyword of Snowflake SQL"
    return None


# ------------------------------------------------------------- field kinds


def _at(field: str, key: str) -> str:
    return f"{field}.{key}" if field else key


def _present(data: dict[str, Any], key: str) -> bool:
    return data.get(key) is not None


def _object(value: Any, field: str) -> dict[str, Any]:
    if not isinstance(value, dict):
        raise ModelRefused(field, "must be an object")
    return value


def _required(data: dict[str, Any], key: str, field: str) -> Any:
    if not _present(data, key):
        raise ModelRefused(_at(field, key), "is required")
    return data[key]


def _text(data: dict[str, Any], key: str, field: str, required: bool = False) -> str | None:
    if required:
        _required(data, key, field)
    elif not _present(data, key):
        return None
    value = data[key]
    if not isinstance(value, str):
        raise ModelRefused(_at(field, key), "must be a string")
    return value


def _flag(data: dict[str, Any], key: str, field: str) -> None:
    if _present(data, key) and not isinstance(data[key], bool):
        raise ModelRefused(_at(field, key), "must be true or false")


def _list(data: dict[str, Any], key: str, field: str, required: bool = False) -> list[Any]:
    if required:
        _required(data, key, field)
    elif not _present(data, key):
        return []
    value = data[key]
    if not isinstance(value, list):
        raise ModelRefused(_at(field, key), "must be a list")
    return value


def _texts(data: dict[str, Any], key: str, field: str, required: bool = False) -> list[str]:
    items = _list(data, key, field, required)
    for i, item in enumerate(items):
        if not isinstance(item, str):
            raise ModelRefused(f"{_at(field, key)}[{i}]", "must be a string")
    return items


def _identifier(data: dict[str, Any], key: str, field: str) -> str:
    name = _text(data, key, field, required=True)
    assert name is not None
    if problem := identifier_problem(name):
        raise ModelRefused(_at(field, key), problem)
    return name


def _choice(data: dict[str, Any], key: str, field: str, allowed: tuple[str, ...]) -> str:
    value = _required(data, key, field)
    if value not in allowed:
        raise ModelRefused(_at(field, key), f"{value!r} is not one of {', '.join(allowed)}")
    return value


# ------------------------------------------------------------------ records


def _column(data: Any, field: str) -> SimpleNamespace:
    data = _object(data, field)
    name = _identifier(data, "name", field)
    expr = _text(data, "expr", field, required=True)
    _text(data, "data_type", field)
    _text(data, "description", field)
    _texts(data, "synonyms", field)
    _flag(data, "unique", field)
    _flag(data, "is_enum", field)
    _list(data, "sample_values", field)  # values of any kind
    if _present(data, "cortex_search_service"):
        service = _object(data["cortex_search_service"], f"{field}.cortex_search_service")
        _text(service, "service", f"{field}.cortex_search_service", required=True)
    return SimpleNamespace(name=name, expr=expr)


def _metric(data: Any, field: str) -> None:
    data = _object(data, field)
    _identifier(data, "name", field)
    _text(data, "expr", field, required=True)
    _text(data, "description", field)
    _texts(data, "synonyms", field)


def _filter(data: Any, field: str) -> None:
    data = _object(data, field)
    _text(data, "name", field, required=True)
    _text(data, "expr", field, required=True)
    _text(data, "description", field)
    _texts(data, "synonyms", field)


def _table(data: Any, field: str) -> SimpleNamespace:
    data = _object(data, field)
    name = _identifier(data, "name", field)
    _text(data, "description", field)
    _texts(data, "synonyms", field)
    base_field = f"{field}.base_table"
    base = _object(_required(data, "base_table", field), base_field)
    base_table = SimpleNamespace(
        database=_text(base, "database", base_field, required=True),
        schema_name=_text(base, "schema", base_field, required=True),
        table=_text(base, "table", base_field, required=True),
    )
    groups = {
        group: [_column(c, f"{field}.{group}[{i}]") for i, c in enumerate(_list(data, group, field))]
        for group in COLUMN_GROUPS
    }
    columns = {c.name for cols in groups.values() for c in cols}
    primary_key = None
    if _present(data, "primary_key"):
        key_field = f"{field}.primary_key"
        key = _object(data["primary_key"], key_field)
        key_columns = _texts(key, "columns", key_field, required=True)
        for i, column in enumerate(key_columns):
            if column not in columns:
                raise ModelRefused(f"{key_field}.columns[{i}]", f"{column!r} is not a column of table {name!r}")
        primary_key = SimpleNamespace(columns=key_columns)
    for i, metric in enumerate(_list(data, "metrics", field)):
        _metric(metric, f"{field}.metrics[{i}]")
    for i, filter_ in enumerate(_list(data, "filters", field)):
        _filter(filter_, f"{field}.filters[{i}]")
    return SimpleNamespace(name=name, base_table=base_table, primary_key=primary_key, **groups)


def _columns_of(table: SimpleNamespace) -> set[str]:
    return {c.name for group in COLUMN_GROUPS for c in getattr(table, group)}


def _relationship(data: Any, field: str, tables: dict[str, SimpleNamespace]) -> SimpleNamespace:
    data = _object(data, field)
    name = _text(data, "name", field, required=True)
    sides = {}
    for side in ("left_table", "right_table"):
        table = _text(data, side, field, required=True)
        if table not in tables:
            raise ModelRefused(f"{field}.{side}", f"{table!r} is not a table of the model")
        sides[side] = table
    pairs = []
    for i, pair in enumerate(_list(data, "relationship_columns", field, required=True)):
        pair_field = f"{field}.relationship_columns[{i}]"
        pair = _object(pair, pair_field)
        columns = {}
        for column_key, side in (("left_column", "left_table"), ("right_column", "right_table")):
            column = _text(pair, column_key, pair_field, required=True)
            if column not in _columns_of(tables[sides[side]]):
                raise ModelRefused(
                    f"{pair_field}.{column_key}", f"{column!r} is not a column of table {sides[side]!r}"
                )
            columns[column_key] = column
        pairs.append(SimpleNamespace(**columns))
    return SimpleNamespace(
        name=name,
        relationship_columns=pairs,
        join_type=_choice(data, "join_type", field, JOIN_TYPES),
        relationship_type=_choice(data, "relationship_type", field, RELATIONSHIP_TYPES),
        **sides,
    )


def check_model(data: Any) -> SimpleNamespace:
    """The model as plain objects, or `ModelRefused` naming the first bad field."""
    model = _object(data, "semantic_model")
    name = _text(model, "name", "", required=True)
    _text(model, "description", "")
    tables = [_table(t, f"tables[{i}]") for i, t in enumerate(_list(model, "tables", "", required=True))]
    by_name = {t.name: t for t in tables}
    relationships = [
        _relationship(r, f"relationships[{i}]", by_name)
        for i, r in enumerate(_list(model, "relationships", ""))
    ]
    return SimpleNamespace(name=name, tables=tables, relationships=relationships)
