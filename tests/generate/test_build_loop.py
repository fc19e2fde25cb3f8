"""The build loop: walking from the start tables to a model."""

from __future__ import annotations

import pytest
import quarvel.metadata.schema_classes as models
from _gen_fakes import col, durn, join, tables_from_rel_prompt
from quarvel.metadata.urns import DatasetUrn, InvalidUrnError

HIT = "Hit max tables, stopping"
NO_MORE = "No more tables to add, stopping"


def registered(g) -> list[str]:
    return [str(u) for u in g._registered_tables]


def groups(g) -> dict[frozenset, int]:
    return {frozenset(k): len(v) for k, v in g._joins.items()}


@pytest.mark.parametrize(
    ("start", "max_tables", "expected_tables", "last_line"),
    [
        ([], 30, [], NO_MORE),
        (None, 1, [], NO_MORE),
        (["a", "b"], 0, [], HIT),
        (["a", "b"], -3, [], HIT),
        (["a"], 5, ["a"], NO_MORE),
        (["a", "b"], 2, ["a", "b"], HIT),  # the queue runs empty in the iteration that reaches the limit
        (["a", "b", "c"], 2, ["a", "b"], HIT),
    ],
)
def test_limits_and_stop_lines(gen, cat, llm, logs, start, max_tables, expected_tables, last_line):
    for name in "abc":
        cat.add_table(name)
    starts = None if start is None else [durn(n) for n in start]
    g = gen.SemanticModelGenerator(cat, max_tables=max_tables, start_urns=starts)
    model = g.build()
    assert [t.name for t in model.tables] == expected_tables
    assert model.relationships == []
    assert logs.messages("INFO") == [f"Registering logical table for {durn(n)}" for n in expected_tables]
    assert logs.count(last_line, "DEBUG") == 1
    assert logs.count(HIT if last_line == NO_MORE else NO_MORE) == 0
    assert cat.count("graphql") == len(expected_tables)
    assert llm.calls == []


def test_one_iteration_builds_then_keys_then_joins(gen, cat, llm):
    a = cat.add_table("a", [col("id", models.NumberTypeClass)])
    llm.pk = lambda table: cat.calls.append(("llm", table["name"])) or ["id"]
    g = gen.SemanticModelGenerator(cat, start_urns=[a])
    model = g.build()
    assert [k for k, _ in cat.calls] == ["dataset", "llm", "graphql"]
    # the registered table is the memoised object and carries the inferred key
    assert model.tables[0] is g._registered_tables[a] is g.build_logical_table(a)
    assert model.tables[0].primary_key.columns == ["id"]


@pytest.mark.parametrize(
    ("left", "right"),
    [(["a", "b"], ["c"]), (["c"], ["a", "b"]), ([], ["b"]), (["a"], []), ([], [])],
)
def test_joins_without_one_table_per_side_are_ignored(gen, cat, llm, logs, left, right):
    a, b, c = cat.add_table("a"), cat.add_table("b"), cat.add_table("c")
    cat.add_query("q1", "select 1", [a, b, c], [join([durn(n) for n in left], [durn(n) for n in right])])
    g = gen.SemanticModelGenerator(cat, start_urns=[a])
    model = g.build()
    assert len(g._joins) == 0
    assert [t.name for t in model.tables] == ["a"]
    assert cat.count("usage") == 0
    assert not any("queue" in m for m in logs.messages()[1:])


def test_self_join_group_holds_one_table(gen, cat, llm, logs):
    a = cat.add_table("a")
    cat.add_query("q1", "select * from a x join a y on x.id = y.id", [a, a], [join([a], [a])], listed_under=[a])
    g = gen.SemanticModelGenerator(cat, start_urns=[a])
    model = g.build()
    assert groups(g) == {frozenset({a}): 1}
    assert frozenset({DatasetUrn.from_string(str(a))}) in g._joins
    assert logs.messages("DEBUG").count(f"Adding {a} to queue") == 1
    assert logs.count(f"{a} already in queue, skipping") == 0
    assert len(llm.of_kind("relationship")) == 1
    assert [t["name"] for t in tables_from_rel_prompt(llm.of_kind("relationship")[0].prompt)] == ["a"]
    assert [r.left_table for r in model.relationships] == ["a"]


def test_join_with_registered_table_is_recorded_without_requests(gen, cat, llm, logs):
    a, b = cat.add_table("a"), cat.add_table("b")
    cat.add_query("q1", "select 1 from a join b on a.id = b.id", [a, b], [join([a], [b])])
    g = gen.SemanticModelGenerator(cat, start_urns=[a, b])
    g.build()
    # a registers and records the join (b still queued); b reads q1 again
    assert groups(g) == {frozenset({a, b}): 2}
    assert logs.count(f"{b} already in queue, skipping") == 1
    assert logs.count(f"{a} already in queue, skipping") == 0
    assert cat.count("usage") == 0


def test_join_between_two_other_tables_is_recorded_and_requested(gen, cat, llm, logs):
    a, b, c = cat.add_table("a"), cat.add_table("b", popularity=10), cat.add_table("c", popularity=20)
    cat.add_query(
        "q1",
        "select 1 from a, b join c on b.id = c.id",
        [a, b, c],
        [join([b], [c])],
        listed_under=[a],
    )
    g = gen.SemanticModelGenerator(cat, max_tables=1, start_urns=[a])
    model = g.build()
    assert groups(g) == {frozenset({b, c}): 1}
    assert sorted(str(u) for u in g._candidate_tables) == sorted([str(b), str(c)])
    assert {str(u): p for u, p in g._candidate_tables.items()} == {str(b): 10, str(c): 20}
    assert [t.name for t in model.tables] == ["a"]
    skipped = [m for m in logs.messages("DEBUG") if m.startswith("Skipping relationship between ")]
    assert len(skipped) == 1 and skipped[0].endswith(" because not all tables are registered")
    assert str(b) in skipped[0] and str(c) in skipped[0]
    assert llm.calls == []


def test_repeated_stored_query_adds_its_joins_again(gen, cat, llm):
    a, b = cat.add_table("a"), cat.add_table("b", popularity=5)
    c = cat.add_table("c", popularity=5)
    sql = "select 1 from a join b on a.id = b.id join c on c.id = b.id"
    q = cat.add_query("q1", sql, [a, b, c], [join([a], [b]), join([b], [c])], listed_under=[a, b])
    g = gen.SemanticModelGenerator(cat, max_tables=2, start_urns=[a])
    g.build()
    assert registered(g) == [str(a), str(b)]
    assert groups(g) == {frozenset({a, b}): 2, frozenset({b, c}): 2}
    for records in g._joins.values():
        assert all(str(r.query_urn) == q and r.query_text == sql for r in records)
    # usage is read once per found table, whatever the number of sightings
    assert cat.count("usage", str(b)) == 1 and cat.count("usage", str(c)) == 1
    assert cat.count("usage", str(a)) == 0


def test_repeated_joins_raise_centrality(gen, cat, llm):
    # b and c are both found from a; c is more popular but b is joined twice as often
    a = cat.add_table("a")
    b, c = cat.add_table("b", popularity=50), cat.add_table("c", popularity=50.5)
    cat.add_query("q1", "select 1 from a join b", [a, b], [join([a], [b])], listed_under=[a])
    cat.add_query("q2", "select 2 from a join b", [a, b], [join([a], [b])], listed_under=[a])
    cat.add_query("q3", "select 3 from a join c", [a, c], [join([a], [c])], listed_under=[a])
    g = gen.SemanticModelGenerator(cat, max_tables=2, start_urns=[a])
    g.build()
    assert registered(g) == [str(a), str(b)]  # b: 2 + 50 > c: 1 + 50.5
    assert [str(u) for u in g._candidate_tables] == [str(c)]


def test_limit_leaves_found_tables_queued_and_their_groups_recorded(gen, cat, llm, logs):
    a = cat.add_table("a")
    b, c = cat.add_table("b", popularity=1), cat.add_table("c", popularity=2)
    cat.add_query("q1", "select 1", [a, b], [join([a], [b])], listed_under=[a])
    cat.add_query("q2", "select 2", [a, c], [join([c], [a])], listed_under=[a])
    g = gen.SemanticModelGenerator(cat, max_tables=2, start_urns=[a])
    model = g.build()
    assert [t.name for t in model.tables] == ["a", "c"]
    assert [str(u) for u in g._candidate_tables] == [str(b)]
    assert groups(g) == {frozenset({a, b}): 1, frozenset({a, c}): 1}
    assert list(g._joins) == [frozenset({a, b}), frozenset({a, c})]  # order of first sighting
    assert logs.count(HIT) == 1
    assert [(r.left_table, r.right_table) for r in model.relationships] == [("c", "a")]


def test_each_table_is_read_once_per_build(gen, cat, llm):
    names = ["a", "b", "c", "d"]
    urns = [cat.add_table(n, popularity=10 * i) for i, n in enumerate(names)]
    a, b, c, d = urns
    cat.add_query("q1", "select 1", [a, b], [join([a], [b])])
    cat.add_query("q2", "select 2", [b, c], [join([b], [c])])
    cat.add_query("q3", "select 3", [c, d], [join([c], [d])])
    cat.add_query("q4", "select 4", [a, d], [join([a], [d])])
    g = gen.SemanticModelGenerator(cat, start_urns=[a])
    model = g.build()
    assert sorted(t.name for t in model.tables) == names
    for u in urns:
        assert cat.count("dataset", str(u)) == 1
        assert cat.count("graphql") == 4
    assert sorted(cat.args("usage")) == sorted(str(u) for u in (b, c, d))
    assert len(model.relationships) == 4
    assert len(llm.of_kind("relationship")) == 4


def test_table_text_that_is_no_dataset_urn_ends_the_build(gen, cat, llm):
    a = cat.add_table("a")
    cat.add_query("q1", "select 1", [a, durn("b")], [join([a], ["urn:quarvel:query:not-a-table"])], listed_under=[a])
    g = gen.SemanticModelGenerator(cat, start_urns=[a])
    with pytest.raises(InvalidUrnError):
        g.build()


def test_build_runs_inside_a_trace(gen, cat, llm):
    import mlflow

    cat.add_table("a")
    before = mlflow.get_last_active_trace_id()
    gen.SemanticModelGenerator(cat, start_urns=[durn("a")]).build()
    after = mlflow.get_last_active_trace_id()
    assert after is not None and after != before


@pytest.mark.parametrize("failing", ["dataset", "usage", "listing", "stored query", "lineage", "primary key", "relationship"])
def test_first_failure_ends_the_build(gen, cat, llm, failing):
    a = cat.add_table("a")
    b = cat.add_table("b", [col("b_id", models.NumberTypeClass)], popularity=10)
    cat.add_query("q1", "select 1", [a, b], [join([a], [b])])
    error = RuntimeError(f"{failing} failed")
    if failing == "dataset":
        cat.datasets[str(b)] = error
    elif failing == "usage":
        cat.usage[str(b)] = error
    elif failing == "listing":
        cat.graphql_override = lambda q, v: (_ for _ in ()).throw(error)
    elif failing == "stored query":
        cat.query_aspects[str(next(iter(cat.query_aspects)))] = error
    elif failing == "lineage":
        cat.lineage["select 1"] = error
    elif failing == "primary key":
        llm.pk = lambda table: (_ for _ in ()).throw(error)
    else:
        llm.relationship = lambda tables, prompt: (_ for _ in ()).throw(error)
    g = gen.SemanticModelGenerator(cat, start_urns=[a])
    with pytest.raises(Exception, match=f"{failing} failed"):
        g.build()
