"""Outside text keeps every character through the generator, and a usage
percentile of any size is compared exactly.

Where a library's own step cannot take a text (JSON output of a lone
surrogate), the failure is that library's error.
"""

from __future__ import annotations

import os

import pydantic_core
import pytest
import quarvel.metadata.schema_classes as models
from _gen_fakes import col, join, qurn

# text, and whether JSON output (the relationship prompt) can carry it
TEXTS = {
    "nul": ("a\x00b", True),
    "non_bmp": ("a\U0001f600b", True),
    "lone_surrogate": ("a\ud800b", False),
    "undecodable_file_name": (os.fsdecode(b"a\xffb"), False),
}
text_cases = pytest.mark.parametrize(("text", "json_ok"), list(TEXTS.values()), ids=list(TEXTS))


@text_cases
def test_catalogue_text_reaches_the_logical_table_whole(gen, cat, llm, logs, text, json_ok):
    urn = cat.add_table(
        "t",
        [col(text, models.NumberTypeClass, key=True, native=text, description=text)],
        qualified_name=f"DB.SCH.{text}.X",
        display_name=text,
        description=text,
    )
    table = gen.SemanticModelGenerator(cat).build_logical_table(urn)
    assert (table.name, table.description) == (text, text)
    assert (table.base_table.database, table.base_table.schema_name, table.base_table.table) == ("DB", "SCH", f"{text}.X")
    assert table.primary_key.columns == [text]
    (fact,) = table.facts
    assert (fact.name, fact.expr, fact.data_type, fact.description) == (text, text, text, text)
    assert logs.messages("DEBUG") == [f"Building logical table for {urn}"]


@text_cases
def test_relationship_texts_reach_the_checks_whole(gen, cat, llm, logs, text, json_ok):
    id_key = [col("id", models.NumberTypeClass, key=True)]
    a = cat.add_table("a", id_key, display_name="A" + text)
    b = cat.add_table("b", id_key, display_name="B")
    g = gen.SemanticModelGenerator(cat)
    for u in (a, b):
        g._registered_tables[u] = g.build_logical_table(u)
    g._joins[frozenset([a, b])].append(
        gen.SourcedJoinInfo(query_urn=qurn("q"), query_text="select " + text, join=join([a], [b]))
    )
    answers = [
        {
            "description": text,
            "relationship_type": "many_to_one",
            "join_type": "inner",
            "left_table": "A" + text,
            "right_table": "B",
            "relationship_columns": [{"left_column": text, "right_column": "id"}],
        }
    ]
    llm.relationship = lambda tables, prompt: answers.pop(0)

    if not json_ok:
        # The tables' JSON for the prompt is pydantic's own output.
        with pytest.raises(pydantic_core.PydanticSerializationError):
            g.get_semantic_model()
        return
    model = g.get_semantic_model()
    assert model.relationships == []
    name = f"A{text} -> B: {text}"
    assert logs.messages("WARNING") == [
        "Bad relationships: " + str([(0, f"Relationship {name} left table references column {text} that is not in the primary key")])
    ]
    (call,) = llm.of_kind("relationship")
    assert f"<example_sql>select {text}</example_sql>" in call.prompt

    # A table outside the model: the value error names the relationship whole.
    answers.append({**_answer_for(text), "left_table": "Z" + text})
    with pytest.raises(ValueError) as raised:
        g.get_semantic_model()
    assert str(raised.value) == f"Relationship 0 references table that is not in the semantic model: Z{text} -> B: {text}"


def _answer_for(text: str) -> dict:
    return {
        "description": text,
        "relationship_type": "many_to_one",
        "join_type": "inner",
        "left_table": "A" + text,
        "right_table": "B",
        "relationship_columns": [{"left_column": "id", "right_column": "id"}],
    }


@pytest.mark.parametrize(
    ("first", "second", "popped_first"),
    [
        (-(10**400), -(10**400) + 1, "second"),  # beyond a double's range, told apart exactly
        (10**400, 99.5, "first"),  # capped at 100
        (float("-inf"), -(10**400), "second"),
    ],
)
def test_usage_percentiles_of_any_size_compare_exactly(gen, cat, llm, first, second, popped_first):
    a = cat.add_table("a", popularity=first)
    b = cat.add_table("b", popularity=second)
    g = gen.SemanticModelGenerator(cat)
    g.request_table(a, _is_internal=True)
    g.request_table(b, _is_internal=True)
    assert g._candidate_tables == {a: min(100, first), b: min(100, second)}
    assert g._pop_next_candidate() == (a if popped_first == "first" else b)
