"""A whole build over two joined tables through the completion fake: keys
inferred, one relationship kept, the build recorded as a trace."""

from __future__ import annotations

import mlflow
import quarvel.metadata.schema_classes as models
from _gen_fakes import col, examples_from_rel_prompt, join


def test_two_tables_one_relationship(gen, cat, llm, logs):
    orders = cat.add_table(
        "orders",
        [col("order_id", models.NumberTypeClass), col("customer_id", models.NumberTypeClass)],
    )
    customers = cat.add_table("customers", [col("id", models.NumberTypeClass, key=True)])
    sql = "SELECT * FROM orders o JOIN customers c ON o.customer_id = c.id"
    cat.add_query("q1", sql, [orders, customers], [join([orders], [customers])])
    llm.pk = lambda table: ["order_id"]
    llm.relationship = lambda tables, prompt: {
        "description": "each order has one customer",
        "relationship_type": "many_to_one",
        "join_type": "inner",
        "left_table": "orders",
        "right_table": "customers",
        "relationship_columns": [{"left_column": "order_id", "right_column": "id"}],
    }

    g = gen.SemanticModelGenerator(cat, start_urns=[orders])
    model = g.build()

    assert [t.name for t in model.tables] == ["orders", "customers"]
    assert model.tables[0].primary_key.columns == ["order_id"]
    assert [r.name for r in model.relationships] == [
        "orders -> customers: each order has one customer"
    ]
    assert [c.kind for c in llm.calls] == ["pk", "relationship"]
    assert examples_from_rel_prompt(llm.calls[-1].prompt) == [sql]
    assert llm.calls[0].messages[0] == gen.SYSTEM_MESSAGE
    assert logs.count("Bad relationships: []", "WARNING") == 1

    mlflow.flush_trace_async_logging()
    trace = mlflow.get_trace(mlflow.get_last_active_trace_id())
    spans = trace.data.spans
    assert spans[0].name == "build"
    assert [s.name for s in spans] == ["build"]


def test_token_count_takes_special_token_markers_as_text(gen):
    # A stored query may mention such a marker in a comment or a literal; it
    # must not fail the build.
    sql = "SELECT 1 -- <|endoftext|>"
    assert gen._token_count(sql) == len(gen._token_encoding.encode(sql, disallowed_special=()))
