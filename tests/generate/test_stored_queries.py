"""Joins from the lineage of stored queries."""

from __future__ import annotations

import dataclasses
import json
from pathlib import Path

import pytest
import veltrane
from _gen_fakes import SNOWFLAKE, durn, join, qurn, subject
from quarvel.metadata.urns import QueryUrn


def entry(qid: str, subjects: list[dict]) -> dict:
    return {"urn": str(qurn(qid)), "subjects": subjects}


def two(a="a", b="b") -> list[dict]:
    return [subject(durn(a)), subject(durn(b))]


def listing(cat, table, entries):
    cat.listings[str(table)] = entries


def test_graphql_request_document_and_variables(gen, cat):
    a = durn("a")
    gen.SemanticModelGenerator(cat)._get_query_urns(a)
    [(document, variables)] = cat.args("graphql")
    installed = Path(veltrane.__file__).with_name("list_queries.gql").read_text()
    assert document == installed
    expected = {
        "input": {
            "start": 0,
            "count": 100,
            "source": "SYSTEM",
            "sortInput": {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "DESCENDING"}},
            "orFilters": [{"and": [{"field": "entities", "values": [str(a)]}]}],
        }
    }
    # members in exactly this order, at every level
    assert json.dumps(variables) == json.dumps(expected)


@pytest.mark.parametrize(
    ("subjects", "kept"),
    [
        (two(), True),
        (two("a", "a"), True),  # the same dataset twice counts twice
        ([subject(durn("a"), omit_schema_field=True), subject(durn("b"))], True),
        ([subject(durn("a")), subject(durn("a"), "id"), subject(durn("b"), "id")], False),
        ([subject(durn("a"))], False),
        ([], False),
        ([subject(durn("a")), {"schemaField": {"urn": "x"}}, subject(durn("c"), omit_schema_field=True)], True),
        ([subject(durn(n)) for n in "abcde"], True),
    ],
)
def test_subject_rule(gen, cat, subjects, kept):
    a = durn("a")
    listing(cat, a, [entry("q1", subjects)])
    assert gen.SemanticModelGenerator(cat)._get_query_urns(a) == ([str(qurn("q1"))] if kept else [])


def test_walk_stops_at_ten_kept_queries(gen, cat):
    a = durn("a")
    entries = []
    for i in range(15):
        entries.append(entry(f"kept{i}", two()))
        entries.append(entry(f"single{i}", [subject(durn("a"))]))
    # the walk must stop before reaching these: reading them would fail
    entries.insert(19, {"broken": True})
    entries.append({"broken": True})
    listing(cat, a, entries)
    result = gen.SemanticModelGenerator(cat)._get_query_urns(a)
    assert result == [str(qurn(f"kept{i}")) for i in range(10)]
    assert cat.count("graphql") == 1


def test_fewer_than_ten_in_the_only_page(gen, cat):
    a = durn("a")
    entries = [entry(f"single{i}", [subject(durn("a"))]) for i in range(100)]
    entries[3] = entry("kept3", two())
    entries[98] = entry("kept98", two())
    entries += [entry(f"later{i}", two()) for i in range(20)]  # beyond the first page
    listing(cat, a, entries)
    assert gen.SemanticModelGenerator(cat)._get_query_urns(a) == [str(qurn("kept3")), str(qurn("kept98"))]
    assert cat.count("graphql") == 1


@pytest.mark.parametrize(("limit", "expected"), [(3, 3), (100, 100)])
def test_limit_is_read_when_called(gen, cat, monkeypatch, limit, expected):
    a = durn("a")
    listing(cat, a, [entry(f"q{i}", two()) for i in range(120)])
    monkeypatch.setattr(gen, "MAX_QUERY_URNS_PER_TABLE", limit)
    assert len(gen.SemanticModelGenerator(cat)._get_query_urns(a)) == expected


def test_limit_above_page_size_fails_before_any_request(gen, cat, monkeypatch):
    monkeypatch.setattr(gen, "MAX_QUERY_URNS_PER_TABLE", 101)
    with pytest.raises(AssertionError) as info:
        gen.SemanticModelGenerator(cat)._get_query_urns(durn("a"))
    assert str(info.value) == ""
    assert cat.calls == []


@pytest.mark.parametrize(
    ("result", "error"),
    [
        ({}, KeyError),
        ({"listQueries": {}}, KeyError),
        ({"listQueries": {"queries": [{"subjects": two()}]}}, KeyError),
        ({"listQueries": {"queries": [{"urn": "urn:quarvel:query:q"}]}}, KeyError),
        ({"listQueries": {"queries": [{"urn": "urn:quarvel:query:q", "subjects": [{"schemaField": None}]}]}}, KeyError),
        ({"listQueries": {"queries": [{"urn": "urn:quarvel:query:q", "subjects": [{"dataset": {}}]}]}}, KeyError),
        ({"listQueries": None}, TypeError),
        ({"listQueries": {"queries": None}}, TypeError),
    ],
)
def test_malformed_result_fails(gen, cat, result, error):
    cat.graphql_override = lambda query, variables: result
    with pytest.raises(error):
        gen.SemanticModelGenerator(cat)._get_query_urns(durn("a"))


def test_column_subject_without_dataset_is_not_read(gen, cat):
    a = durn("a")
    listing(cat, a, [entry("q1", [{"schemaField": {"urn": "x"}}, subject(durn("a")), subject(durn("b"))])])
    assert gen.SemanticModelGenerator(cat)._get_query_urns(a) == [str(qurn("q1"))]


# ---- one stored query ----


def test_joins_of_one_stored_query(gen, cat):
    a, b, c = durn("a"), durn("b"), durn("c")
    joins = [join([a], [b]), join([b], [c], "LEFT OUTER"), join([a, b], [c])]
    q = cat.add_query("q1", "SELECT 1", [a, b, c], joins, instance="eu_account")
    records = gen.SemanticModelGenerator(cat)._infer_joins_from_sql(QueryUrn.from_string(q), default_db="DB", default_schema="SCH")
    assert cat.args("query") == [q]
    assert cat.args("lineage") == [
        {"sql": "SELECT 1", "platform": SNOWFLAKE, "platform_instance": "eu_account", "default_db": "DB", "default_schema": "SCH"}
    ]
    assert [r.join for r in records] == joins
    assert all(r.query_urn == qurn("q1") and r.query_text == "SELECT 1" for r in records)
    assert all(isinstance(r, gen.SourcedJoinInfo) for r in records)


@pytest.mark.parametrize(
    ("properties", "platform_instance", "lineage", "expected"),
    [
        (False, True, [], None),
        (True, False, [], None),
        (False, False, [], None),
        (True, True, None, None),
        (True, True, [], []),
    ],
)
def test_missing_aspects_and_empty_lineage(gen, cat, properties, platform_instance, lineage, expected):
    q = cat.add_query("q1", "SELECT 1", [durn("a"), durn("b")], lineage, properties=properties, platform_instance=platform_instance)
    cat.lineage["SELECT 1"] = lineage
    result = gen.SemanticModelGenerator(cat)._infer_joins_from_sql(qurn("q1"), default_db="D", default_schema="S")
    assert result == expected
    assert cat.count("lineage") == (1 if properties and platform_instance else 0)
    assert cat.args("query") == [q]


def test_sourced_join_info_record(gen):
    j = join([durn("a")], [durn("b")])
    record = gen.SourcedJoinInfo(query_urn=qurn("q"), query_text="select 1", join=j)
    assert [f.name for f in dataclasses.fields(record)] == ["query_urn", "query_text", "join"]
    assert record == gen.SourcedJoinInfo(qurn("q"), "select 1", join([durn("a")], [durn("b")]))
    assert record != gen.SourcedJoinInfo(qurn("q"), "select 2", j)
    record.query_text = "changed"
    assert record.query_text == "changed"
    with pytest.raises(TypeError):
        gen.SourcedJoinInfo(qurn("q"), "select 1")


# ---- one table ----


def test_joins_of_a_table_in_listing_order(gen, cat):
    a = cat.add_table("a", qualified_name="ANALYTICS.PUBLIC.ORDERS")
    b, c = durn("b"), durn("c")
    cat.add_query("q1", "SQL 1", [a, b], [join([a], [b]), join([b], [a])])
    cat.add_query("q2", "SQL 2", [a, c], [join([a], [c])], properties=False)
    cat.add_query("q3", "SQL 3", [a, c], None)
    cat.add_query("q4", "SQL 4", [a, c], [join([c], [a])])
    g = gen.SemanticModelGenerator(cat)
    records = g._infer_joins_for_urn(a)
    assert [(str(r.query_urn), r.query_text) for r in records] == [
        (str(qurn("q1")), "SQL 1"),
        (str(qurn("q1")), "SQL 1"),
        (str(qurn("q4")), "SQL 4"),
    ]
    assert all(type(r.query_urn) is QueryUrn for r in records)
    assert cat.args("query") == [str(qurn(q)) for q in ("q1", "q2", "q3", "q4")]
    assert {(x["default_db"], x["default_schema"]) for x in cat.args("lineage")} == {("ANALYTICS", "PUBLIC")}
    # the table comes from the generator's memo
    g._infer_joins_for_urn(a)
    assert cat.count("dataset") == 1


def test_table_without_stored_queries_reads_nothing_more(gen, cat):
    a = cat.add_table("a")
    listing(cat, a, [entry("q1", [subject(a)])])
    assert gen.SemanticModelGenerator(cat)._infer_joins_for_urn(a) == []
    assert cat.count("query") == 0 and cat.count("lineage") == 0


@pytest.mark.parametrize("failing", ["query", "lineage"])
def test_catalogue_errors_pass_through(gen, cat, failing):
    a = cat.add_table("a")
    q = cat.add_query("q1", "SQL 1", [a, durn("b")], [])
    if failing == "query":
        cat.query_aspects[q] = RuntimeError("read failed")
    else:
        cat.lineage["SQL 1"] = RuntimeError("parse failed")
    with pytest.raises(RuntimeError):
        gen.SemanticModelGenerator(cat)._infer_joins_for_urn(a)
