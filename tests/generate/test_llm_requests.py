"""The two language-model requests: primary keys and relationships."""

from __future__ import annotations

import litellm
import pydantic
import pytest
import quarvel.metadata.schema_classes as models
import tiktoken
from _gen_fakes import FakeCompletion, col, durn, examples_from_rel_prompt, join, qurn, tables_from_rel_prompt
from veltrane.semantic_model import LogicalTable, PrimaryKey, Relationship

SYSTEM = {
    "role": "system",
    "content": "You are an assistant that's an expert in data modeling and SQL, and are working to understand a customer environment.",
}

PK_LINES = [
    "Given the following information about a logical table, determine the primary key column(s).",
    "There will typically be one primary key column, but there may be multiple if the table has a composite primary key. There will always be at least one primary key column.",
    "Columns that are foreign keys to other tables are usually not part of the primary key. In other words, we're looking for the columns that uniquely identify each row in the table - the grain of the table.",
    "The primary key column name(s) must be valid column names in the logical table.",
    "",
    "This information will be used to ensure that the table is used correctly in SQL queries.",
    "",
    "<logical_table>",
    "{logical_table}",
    "</logical_table>",
    "",
    "When unsure, pick the most likely candidates. Respond with only the column names, and no other text.",
]
PK_PROMPT = "\n".join(PK_LINES) + "\n"

REL_LINES = [
    "Given the following two tables, your goal is to understand the data modeling relationship between them.",
    "You'll be given a number of example SQL statements that join the two tables.",
    "",
    "The extracted relationship information will serve as documentation for how other users should join the two tables.",
    "",
    "The left and right table names should correspond to table names in the logical_tables section.",
    "The left/right columns should also reference column names in the respective logical tables.",
    "For many-to-one relationships, the left table should be the many side of the relationship. For one-to-one relationships, the left table should be the first table listed.",
    "Be sure to include any additional usage notes in the description.",
    "",
    "<logical_tables>",
    "{tables}",
    "</logical_tables>",
    "",
    "<example_sqls>",
    "{example_sqls}",
    "</example_sqls>",
    "",
]
REL_PROMPT = "".join(line + "\n" for line in REL_LINES)

ENCODING = tiktoken.encoding_for_model("gpt-4o-mini")


def tokens(text: str) -> int:
    return len(ENCODING.encode(text))


def sql_with_tokens(tag: str, n: int, pad: int = 0) -> str:
    """A distinct SQL text of exactly ``n`` tokens; ``pad`` dashes make it longer at little cost."""
    head = f"SELECT {tag} FROM t" + (" " + "-" * pad if pad else "")
    text = head + " a" * (n - tokens(head))
    assert tokens(text) == n
    return text


def request_kwargs_are_exact(call) -> None:
    # model, response model and messages: instructor turns the response model
    # into the tool and its choice; nothing else reaches the completion call
    assert set(call.kwargs) == {"model", "messages", "tools", "tool_choice"}
    assert call.kwargs["model"] == "gpt-4o-mini"


# ------------------------------------------------------------------ primary keys


def keyless_table(cat, name="orders"):
    return cat.add_table(
        name,
        [
            col("order_id", models.NumberTypeClass, native="NUMBER(38,0)", description="Order number."),
            col("placed", models.DateTypeClass, native="DATE"),
            col("status", models.EnumTypeClass),
        ],
        description="One row per order.",
    )


def test_primary_key_request_and_answer(gen, cat, llm, logs):
    urn = keyless_table(cat)
    g = gen.SemanticModelGenerator(cat)
    table = g.build_logical_table(urn)
    shown = table.model_dump_json(indent=2)
    assert '"primary_key": null' in shown
    llm.pk = lambda t: ["status", "order_id"]
    assert g._ensure_primary_keys(table) is None
    [call] = llm.calls
    request_kwargs_are_exact(call)
    assert call.kwargs["messages"] == [SYSTEM, {"role": "user", "content": PK_PROMPT.replace("{logical_table}", shown)}]
    assert [list(m) for m in call.kwargs["messages"]] == [["role", "content"], ["role", "content"]]
    assert isinstance(table.primary_key, PrimaryKey)
    assert table.primary_key.columns == ["status", "order_id"]
    assert logs.messages("DEBUG")[-1] == "Inferring primary keys for orders"
    # the key lives in the memoised table, so nobody asks again
    assert g.build_logical_table(urn).primary_key.columns == ["status", "order_id"]
    g._ensure_primary_keys(g.build_logical_table(urn))
    assert len(llm.calls) == 1


@pytest.mark.parametrize("answer", [["not_a_column"], ["a", "a"], [], ["b", "a"]])
def test_primary_key_answer_is_stored_as_it_comes(gen, cat, llm, answer):
    urn = keyless_table(cat)
    g = gen.SemanticModelGenerator(cat)
    table = g.build_logical_table(urn)
    llm.pk = lambda t: answer
    g._ensure_primary_keys(table)
    assert table.primary_key.columns == answer
    g._ensure_primary_keys(table)  # an empty key is a key too
    assert len(llm.calls) == 1


def test_catalogue_key_needs_no_request(gen, cat, llm, logs):
    urn = cat.add_table("orders", [col("id", models.NumberTypeClass, key=True)])
    g = gen.SemanticModelGenerator(cat)
    table = g.build_logical_table(urn)
    g._ensure_primary_keys(table)
    assert llm.calls == []
    assert table.primary_key.columns == ["id"]
    assert not any(m.startswith("Inferring primary keys") for m in logs.messages())


def test_failed_primary_key_request_leaves_no_key(gen, cat, llm):
    urn = keyless_table(cat)
    g = gen.SemanticModelGenerator(cat)
    table = g.build_logical_table(urn)
    llm.error = litellm.exceptions.APIConnectionError("provider unreachable", "openai", "gpt-4o-mini")
    # instructor may wrap the provider's error in its own
    with pytest.raises(Exception, match="provider unreachable"):
        g._ensure_primary_keys(table)
    assert table.primary_key is None


def test_unreadable_primary_key_answer_fails(gen, cat, llm):
    urn = keyless_table(cat)
    g = gen.SemanticModelGenerator(cat)
    table = g.build_logical_table(urn)
    llm.pk = lambda t: "order_id"  # a text, not a list of texts
    with pytest.raises(Exception):
        g._ensure_primary_keys(table)
    assert table.primary_key is None


def test_completion_is_read_when_each_request_is_made(gen, cat, monkeypatch):
    first, second = FakeCompletion(), FakeCompletion()
    g1, g2 = gen.SemanticModelGenerator(cat), gen.SemanticModelGenerator(cat)
    urn = keyless_table(cat)
    monkeypatch.setattr(gen, "completion", first)
    g1._ensure_primary_keys(g1.build_logical_table(urn))
    monkeypatch.setattr(gen, "completion", second)
    g2._ensure_primary_keys(g2.build_logical_table(urn))
    assert (len(first.calls), len(second.calls)) == (1, 1)


# ----------------------------------------------------------------- relationships


def keyed(cat, name, *columns):
    return cat.add_table(name, [col(c, models.NumberTypeClass, key=(i == 0)) for i, c in enumerate(columns)])


def sourced(gen, qid, sql, left, right):
    return gen.SourcedJoinInfo(query_urn=qurn(qid), query_text=sql, join=join(left, right))


def registered_generator(gen, cat, *urns):
    g = gen.SemanticModelGenerator(cat)
    for u in urns:
        g._registered_tables[u] = g.build_logical_table(u)
    return g


def test_relationship_request_and_answer(gen, cat, llm):
    a, b = keyed(cat, "orders", "order_id", "customer_id"), keyed(cat, "customers", "customer_id")
    g = registered_generator(gen, cat, a, b)
    sql_long = "SELECT * FROM orders o JOIN customers c ON o.customer_id = c.customer_id WHERE 1 = 1"
    sql_short = "SELECT 1 FROM orders JOIN customers USING (customer_id)"
    joins = [sourced(gen, "q1", sql_long, [a], [b]), sourced(gen, "q2", sql_short, [b], [a]), sourced(gen, "q1", sql_long, [a], [b])]
    llm.relationship = lambda tables, prompt: {
        "description": "Each order belongs to one customer.",
        "relationship_type": "many_to_one",
        "join_type": "left_outer",
        "left_table": "orders",
        "right_table": "customers",
        "relationship_columns": [{"left_column": "customer_id", "right_column": "customer_id"}],
    }
    rel = g._infer_relationship_from_joins(joins)
    [call] = llm.calls
    request_kwargs_are_exact(call)
    tables_str = pydantic.TypeAdapter(list[LogicalTable]).dump_json([g.build_logical_table(a), g.build_logical_table(b)]).decode()
    example = f"<example_sql>{sql_short}</example_sql>\n<example_sql>{sql_long}</example_sql>"
    expected = REL_PROMPT.replace("{tables}", tables_str).replace("{example_sqls}", example)
    assert call.kwargs["messages"] == [SYSTEM, {"role": "user", "content": expected}]
    assert [list(m) for m in call.kwargs["messages"]] == [["role", "content"], ["role", "content"]]

    tool = call.kwargs["tools"][0]["function"]
    assert tool["name"] == "JoinRelationship"
    schema = tool["parameters"]
    assert list(schema["properties"]) == [
        "description",
        "relationship_type",
        "join_type",
        "left_table",
        "right_table",
        "relationship_columns",
    ]
    assert sorted(schema["required"]) == sorted(schema["properties"])
    assert schema["properties"]["relationship_type"]["enum"] == ["many_to_one", "one_to_one"]
    assert schema["properties"]["join_type"]["enum"] == ["left_outer", "inner"]

    assert isinstance(rel, Relationship)
    assert rel.name == "orders -> customers: Each order belongs to one customer."
    assert (rel.left_table, rel.right_table, rel.join_type, rel.relationship_type) == (
        "orders",
        "customers",
        "left_outer",
        "many_to_one",
    )
    assert [(c.left_column, c.right_column) for c in rel.relationship_columns] == [("customer_id", "customer_id")]
    assert cat.count("dataset") == 2  # the tables come from the memo


def test_tables_in_order_of_first_appearance(gen, cat, llm):
    a, b, c = keyed(cat, "a", "id"), keyed(cat, "b", "id"), keyed(cat, "c", "id")
    g = registered_generator(gen, cat, a, b, c)
    g._infer_relationship_from_joins([sourced(gen, "q1", "s1", [b], [a]), sourced(gen, "q2", "s2", [a, c], [b])])
    assert [t["name"] for t in tables_from_rel_prompt(llm.calls[0].prompt)] == ["b", "a", "c"]


def test_self_join_shows_one_table(gen, cat, llm):
    a = keyed(cat, "a", "id", "parent_id")
    g = registered_generator(gen, cat, a)
    llm.relationship = lambda tables, prompt: {
        "description": "",
        "relationship_type": "many_to_one",
        "join_type": "inner",
        "left_table": "a",
        "right_table": "a",
        "relationship_columns": [{"left_column": "parent_id", "right_column": "id"}],
    }
    rel = g._infer_relationship_from_joins([sourced(gen, "q1", "select", [a], [a])])
    assert [t["name"] for t in tables_from_rel_prompt(llm.calls[0].prompt)] == ["a"]
    assert rel.name == "a -> a: "


def test_answer_naming_unknown_tables_passes_unchanged(gen, cat, llm):
    a, b = keyed(cat, "a", "id"), keyed(cat, "b", "id")
    g = registered_generator(gen, cat, a, b)
    llm.relationship = lambda tables, prompt: {
        "description": " spaced  ",
        "relationship_type": "one_to_one",
        "join_type": "inner",
        "left_table": "Nowhere",
        "right_table": "b",
        "relationship_columns": [],
    }
    rel = g._infer_relationship_from_joins([sourced(gen, "q1", "select", [a], [b])])
    assert rel.name == "Nowhere -> b:  spaced  "
    assert rel.left_table == "Nowhere" and rel.relationship_columns == []


@pytest.mark.parametrize(
    "bad",
    [
        {"relationship_type": "many_to_many"},
        {"join_type": "LEFT_OUTER"},
        {"left_table": None},
    ],
)
def test_answer_outside_the_response_shape_fails(gen, cat, llm, bad):
    a, b = keyed(cat, "a", "id"), keyed(cat, "b", "id")
    g = registered_generator(gen, cat, a, b)
    base = {
        "description": "d",
        "relationship_type": "many_to_one",
        "join_type": "inner",
        "left_table": "a",
        "right_table": "b",
        "relationship_columns": [],
    }
    llm.relationship = lambda tables, prompt: {**base, **bad}
    with pytest.raises(Exception) as info:
        g._infer_relationship_from_joins([sourced(gen, "q1", "select", [a], [b])])
    assert not isinstance(info.value, AssertionError)


def test_new_client_over_the_current_completion_each_time(gen, cat, monkeypatch):
    a, b = keyed(cat, "a", "id"), keyed(cat, "b", "id")
    g = registered_generator(gen, cat, a, b)
    joins = [sourced(gen, "q1", "select", [a], [b])]
    first, second = FakeCompletion(), FakeCompletion()
    monkeypatch.setattr(gen, "completion", first)
    g._infer_relationship_from_joins(joins)
    monkeypatch.setattr(gen, "completion", second)
    g._infer_relationship_from_joins(joins)
    assert (len(first.calls), len(second.calls)) == (1, 1)


# -------------------------------------------------------------- example budget


def examples_sent(gen, cat, llm, texts: list[str]) -> list[str]:
    a, b = keyed(cat, "a", "id"), keyed(cat, "b", "id")
    g = registered_generator(gen, cat, a, b)
    g._infer_relationship_from_joins([sourced(gen, f"q{i}", t, [a], [b]) for i, t in enumerate(texts)])
    return examples_from_rel_prompt(llm.calls[-1].prompt)


def test_budget_is_a_module_constant(gen):
    assert gen.MAX_TOKENS_EXAMPLE_SQL == 15000
    assert gen.MAX_QUERY_URNS_PER_TABLE == 10


@pytest.mark.parametrize(
    ("sizes", "taken"),
    [
        ((7000, 8000), 2),  # exactly 15000
        ((7000, 8001), 1),  # one token over
        ((15000,), 1),
        ((15001,), 0),
        ((10, 14990, 10), 2),  # by length: 10, 10, 14990 -> the third does not fit
    ],
)
def test_budget_edges(gen, cat, llm, sizes, taken):
    texts = [sql_with_tokens(f"t{i}", n) for i, n in enumerate(sizes)]
    by_length = sorted(texts, key=len)
    sent = examples_sent(gen, cat, llm, texts)
    # texts of equal length may come in either order
    assert sorted(sent) == sorted(by_length[:taken])
    assert [len(t) for t in sent] == sorted(len(t) for t in sent)


def test_budget_stops_at_the_first_text_that_does_not_fit(gen, cat, llm):
    short = sql_with_tokens("s", 9000)
    middle = sql_with_tokens("m", 7000, pad=9000)
    long_cheap = sql_with_tokens("l", 1000, pad=40000)
    assert len(short) < len(middle) < len(long_cheap)
    assert examples_sent(gen, cat, llm, [long_cheap, middle, short]) == [short]


def test_no_example_fits(gen, cat, llm):
    examples_sent(gen, cat, llm, [sql_with_tokens("big", 15001)])
    prompt = llm.calls[-1].prompt
    assert prompt.endswith("</logical_tables>\n\n<example_sqls>\n\n</example_sqls>\n\n")


def test_duplicate_texts_are_sent_once_shortest_first(gen, cat, llm):
    a = "SELECT * FROM a JOIN b ON a.id = b.id"
    b = "SELECT a.id FROM a JOIN b ON a.id = b.a_id"
    c = "SELECT 1"
    assert examples_sent(gen, cat, llm, [a, b, a, c, b, c]) == [c, a, b]
    assert llm.calls[-1].prompt.count("<example_sql>") == 3


def test_example_text_is_not_a_template(gen, cat, llm):
    text = "SELECT '{tables}' AS x, '{example_sqls}' AS y, '{}' FROM a"
    assert examples_sent(gen, cat, llm, [text]) == [text]
    assert llm.calls[-1].prompt.count("<logical_tables>") == 1


def test_the_exported_texts_are_read_when_a_request_is_made(gen, cat, llm, monkeypatch):
    # Replaced after the module loaded: each request reads the module's texts.
    system = {"role": "system", "content": "another system text"}
    monkeypatch.setattr(gen, "SYSTEM_MESSAGE", system)
    monkeypatch.setattr(gen, "PRIMARY_KEY_PROMPT", PK_PROMPT + "{logical_table}\n")
    monkeypatch.setattr(gen, "RELATIONSHIP_PROMPT", REL_PROMPT + "again: {tables}\n")
    a = cat.add_table("a", [col("id", models.NumberTypeClass)])
    b = cat.add_table("b")
    g = gen.SemanticModelGenerator(cat)
    table = g.build_logical_table(a)
    g._ensure_primary_keys(table)
    g._registered_tables.update({a: table, b: g.build_logical_table(b)})
    g._infer_relationship_from_joins([gen.SourcedJoinInfo(query_urn=qurn("q"), query_text="select 1", join=join([a], [b]))])
    pk, rel = llm.calls
    table_json = LogicalTable.model_validate(table.model_dump(exclude={"primary_key"})).model_dump_json(indent=2)
    assert pk.messages == [system, {"role": "user", "content": PK_PROMPT.format(logical_table=table_json) + table_json + "\n"}]
    assert rel.messages[0] == system
    assert rel.prompt.endswith("\nagain: " + rel.prompt.split("<logical_tables>\n", 1)[1].split("\n</logical_tables>", 1)[0] + "\n")
