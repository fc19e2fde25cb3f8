"""Relationship checks and model assembly."""

from __future__ import annotations

import pytest
import quarvel.metadata.schema_classes as models
from _gen_fakes import col, durn, join, qurn
from veltrane.semantic_model import SemanticModel


def table(cat, name, key=None, others=(), *, display=None):
    """A table whose catalogue key is ``key`` (None: no key)."""
    names = list(key or []) + [c for c in others if c not in (key or [])]
    columns = [col(c, models.NumberTypeClass, key=c in (key or [])) for c in names]
    return cat.add_table(name, columns, display_name=display or name)


def rel(left, right, pairs, description="d"):
    return {
        "description": description,
        "relationship_type": "many_to_one",
        "join_type": "inner",
        "left_table": left,
        "right_table": right,
        "relationship_columns": [{"left_column": lc, "right_column": rc} for lc, rc in pairs],
    }


def scripted(answers):
    answers = list(answers)
    return lambda tables, prompt: answers.pop(0)


def generator(gen, cat, urns, groups):
    g = gen.SemanticModelGenerator(cat)
    for u in urns:
        g._registered_tables[u] = g.build_logical_table(u)
    for i, members in enumerate(groups):
        left, right = members[0], members[-1]
        g._joins.setdefault(frozenset(members), []).append(
            gen.SourcedJoinInfo(query_urn=qurn(f"q{i}"), query_text=f"select {i}", join=join([left], [right]))
        )
    return g


def warnings_logged(logs):
    return [m for m in logs.messages("WARNING") if m.startswith("Bad relationships: ")]


def test_no_joins(gen, cat, llm, logs):
    a, b = table(cat, "a", ["id"]), table(cat, "b")
    g = generator(gen, cat, [a, b], [])
    model = g.get_semantic_model()
    assert isinstance(model, SemanticModel)
    assert (model.name, model.description) == ("semantic_model", "TODO")
    assert model.tables[0] is g._registered_tables[a] and model.tables[1] is g._registered_tables[b]
    assert model.relationships == []
    assert llm.calls == []
    assert len(warnings_logged(logs)) == 1
    assert g.get_tables() == [g._registered_tables[a], g._registered_tables[b]]
    assert g.get_tables() is not g.get_tables()


def test_kept_relationships_in_group_order(gen, cat, llm, logs):
    a, b, c = table(cat, "a", ["id"]), table(cat, "b", ["id"]), table(cat, "c", ["id"])
    g = generator(gen, cat, [a, b, c], [(a, b), (c, a), (b,)])
    llm.relationship = scripted([rel("a", "b", [("id", "id")]), rel("c", "a", [("id", "id")]), rel("b", "b", [])])
    model = g.get_semantic_model()
    assert [r.name for r in model.relationships] == ["a -> b: d", "c -> a: d", "b -> b: d"]
    [warning] = warnings_logged(logs)
    assert "Relationship " not in warning


def test_group_with_unregistered_table_is_skipped(gen, cat, llm, logs):
    a, b, x = table(cat, "a", ["id"]), table(cat, "b", ["id"]), durn("unregistered")
    g = generator(gen, cat, [a, b], [(a, x), (a, b)])
    llm.relationship = scripted([rel("a", "ghost", [])])
    with pytest.raises(ValueError) as info:
        g.get_semantic_model()
    # the skipped group takes no index
    assert str(info.value) == "Relationship 0 references table that is not in the semantic model: a -> ghost: d"
    skipped = [m for m in logs.messages("DEBUG") if m.startswith("Skipping relationship between ")]
    assert len(skipped) == 1
    assert str(x) in skipped[0] and skipped[0].endswith(" because not all tables are registered")
    assert len(llm.calls) == 1
    assert warnings_logged(logs) == []


@pytest.mark.parametrize(
    ("left", "right", "index"),
    [("ghost", "b", 1), ("a", "ghost", 1), ("A", "b", 1)],
)
def test_unknown_table_fails_the_build_before_any_warning(gen, cat, llm, logs, left, right, index):
    a, b, c = table(cat, "a", ["id"]), table(cat, "b", ["id"]), table(cat, "c", ["id"])
    g = generator(gen, cat, [a, b, c], [(a, c), (a, b), (b, c)])
    bad_before = rel("a", "c", [("zz", "id")])  # recorded as bad, but never reported
    llm.relationship = scripted([bad_before, rel(left, right, [("id", "id")], "x"), rel("zz", "zz", [])])
    with pytest.raises(ValueError) as info:
        g.get_semantic_model()
    assert str(info.value) == f"Relationship {index} references table that is not in the semantic model: {left} -> {right}: x"
    assert warnings_logged(logs) == []


def test_table_test_comes_before_key_tests(gen, cat, llm, logs):
    a = table(cat, "a")  # no key
    g = generator(gen, cat, [a], [(a,)])
    llm.relationship = scripted([rel("a", "ghost", [("id", "id")])])
    with pytest.raises(ValueError, match="^Relationship 0 references table that is not in the semantic model: a -> ghost: d$"):
        g.get_semantic_model()
    assert warnings_logged(logs) == []


CASES = {
    "both keys missing": (None, None, [("id", "id")], ["Relationship R left table a has no primary key"]),
    "left key missing": (None, ["id"], [("id", "id")], ["Relationship R left table a has no primary key"]),
    "right key missing": (["id"], None, [("id", "id")], ["Relationship R right table b has no primary key"]),
    "left column fails on both sides": (
        ["id"],
        ["id"],
        [("x", "y"), ("p", "q")],
        ["Relationship R left table references column x that is not in the primary key"],
    ),
    "right then left": (
        ["id", "k"],
        ["id"],
        [("id", "y"), ("x", "id"), ("k", "z")],
        [
            "Relationship R right table references column y that is not in the primary key",
            "Relationship R left table references column x that is not in the primary key",
        ],
    ),
    "three right failures": (
        ["id", "k", "m"],
        ["id"],
        [("id", "r1"), ("k", "r2"), ("m", "r3")],
        [f"Relationship R right table references column r{i} that is not in the primary key" for i in (1, 2, 3)],
    ),
    "empty key": ([], ["id"], [("id", "id")], ["Relationship R left table references column id that is not in the primary key"]),
    "letter case": (["ID"], ["id"], [("id", "id")], ["Relationship R left table references column id that is not in the primary key"]),
    "no columns": ([], [], [], []),
    "composite keys": (["a1", "a2"], ["b1", "b2"], [("a2", "b1"), ("a1", "b2")], []),
}


@pytest.mark.parametrize("case", list(CASES))
def test_key_checks(gen, cat, llm, logs, case):
    left_key, right_key, pairs, messages = CASES[case]
    a, b = table(cat, "a", left_key, ["x"]), table(cat, "b", right_key, ["y"])
    c = table(cat, "c", ["id"])
    g = generator(gen, cat, [a, b, c], [(a, b), (a, c)])
    if left_key == []:
        g._registered_tables[a].primary_key = type(g._registered_tables[c].primary_key)(columns=[])
    if right_key == []:
        g._registered_tables[b].primary_key = type(g._registered_tables[c].primary_key)(columns=[])
    llm.relationship = scripted([rel("a", "b", pairs, "R0"), rel("c", "c", [], "ok")])
    model = g.get_semantic_model()
    name = "a -> b: R0"
    expected = [m.replace("Relationship R ", f"Relationship {name} ") for m in messages]
    [warning] = warnings_logged(logs)
    positions = [warning.find(m) for m in expected]
    assert all(p > 0 for p in positions), warning
    assert positions == sorted(positions)
    if messages:
        # dropped once, whatever the number of entries; the next one stays
        assert [r.name for r in model.relationships] == ["c -> c: ok"]
    else:
        assert [r.name for r in model.relationships] == [name, "c -> c: ok"]


def test_every_relationship_dropped_leaves_an_empty_list(gen, cat, llm, logs):
    a, b, c = table(cat, "a"), table(cat, "b"), table(cat, "c")
    g = generator(gen, cat, [a, b, c], [(a, b), (b, c)])
    llm.relationship = scripted([rel("a", "b", []), rel("b", "c", [])])
    model = g.get_semantic_model()
    assert model.relationships == [] and model.relationships is not None
    [warning] = warnings_logged(logs)
    assert warning.count("has no primary key") == 2


def test_same_name_uses_the_later_table(gen, cat, llm, logs):
    first = table(cat, "first", None, display="dup")
    second = table(cat, "second", ["id"], display="dup")
    other = table(cat, "other", ["id"])
    g = generator(gen, cat, [first, second, other], [(second, other)])
    llm.relationship = scripted([rel("dup", "other", [("id", "id")])])
    model = g.get_semantic_model()
    assert [t.name for t in model.tables] == ["dup", "dup", "other"]
    assert [r.name for r in model.relationships] == ["dup -> other: d"]


def test_language_model_failure_ends_assembly(gen, cat, llm, logs):
    a, b, c = table(cat, "a", ["id"]), table(cat, "b", ["id"]), table(cat, "c", ["id"])
    g = generator(gen, cat, [a, b, c], [(a, b), (b, c)])
    llm.error = TimeoutError("model timed out")
    with pytest.raises(Exception, match="model timed out"):
        g.get_semantic_model()
    assert len(llm.calls) == 1
    assert warnings_logged(logs) == []


def test_relationships_are_inferred_again_on_each_call(gen, cat, llm):
    a, b = table(cat, "a", ["id"]), table(cat, "b", ["id"])
    g = generator(gen, cat, [a, b], [(a, b)])
    assert len(g.get_relationships()) == 1
    assert len(g.get_relationships()) == 1
    assert len(llm.calls) == 2


def test_build_returns_the_assembled_model(gen, cat, llm, logs):
    a = table(cat, "a", ["id"])
    b = table(cat, "b", ["id"])
    cat.add_query("q1", "select 1", [a, b], [join([a], [b])])
    model = gen.SemanticModelGenerator(cat, start_urns=[a]).build()
    assert [t.name for t in model.tables] == ["a", "b"]
    assert [r.name for r in model.relationships] == ["a -> b: joined"]
    assert len(warnings_logged(logs)) == 1
    trimmed = model.model_dump(mode="json", exclude_defaults=True)
    assert list(trimmed) == ["name", "description", "tables", "relationships"]
