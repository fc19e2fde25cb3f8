"""The YAML and JSON forms of a semantic model."""

import json

import pydantic
import pytest
import yaml

from veltrane import semantic_model as sm


def generated_table(name="orders", description="All orders", primary_key=("id",)):
    """A logical table shaped the way the generator builds one."""
    return sm.LogicalTable(
        name=name,
        description=description,
        base_table=sm.BaseTable(database="ANALYTICS", schema="PUBLIC", table=name.upper()),
        primary_key=sm.PrimaryKey(columns=list(primary_key)) if primary_key is not None else None,
        dimensions=[
            sm.Dimension(name="status", expr="status", data_type="TEXT", description="state", is_enum=False),
            sm.Dimension(name="paid", expr="paid", data_type="BOOLEAN", description=None, is_enum=True),
        ],
        time_dimensions=[sm.TimeDimension(name="ordered_at", expr="ordered_at", data_type="TIMESTAMP")],
        facts=[],
    )


def generated_model(relationships=()):
    return sm.SemanticModel(
        name="semantic_model",
        description="TODO",
        tables=[generated_table(), generated_table("customers", None, None)],
        relationships=list(relationships),
    )


def full_model():
    """A model as a hand-written model file may hold it: every kind of field set."""
    return sm.SemanticModel.model_validate(
        {
            "name": "m",
            "description": "d",
            "tables": [
                {
                    "name": "t",
                    "description": "td",
                    "base_table": {"database": "D", "schema": "S", "table": "T"},
                    "primary_key": {"columns": ["id"]},
                    "dimensions": [
                        {
                            "name": "c",
                            "expr": "c",
                            "data_type": "TEXT",
                            "synonyms": ["k", "yes"],
                            "description": "dd",
                            "unique": False,
                            "sample_values": ["yes", "off", "1", 1, None, True, "null", "2024-01-01"],
                            "cortex_search_service": {
                                "service": "svc",
                                "literal_column": "lc",
                                "database": "D",
                                "schema": "S",
                            },
                            "is_enum": False,
                        }
                    ],
                    "time_dimensions": [],
                    "facts": [{"name": "f", "expr": "f", "data_type": "NUMBER", "unique": True}],
                    "metrics": [{"name": "m", "expr": "sum(f)", "data_type": "NUMBER", "synonyms": []}],
                    "filters": [{"name": "fl", "expr": "f > 0", "description": ""}],
                }
            ],
            "relationships": [
                {
                    "name": "r",
                    "left_table": "t",
                    "right_table": "t",
                    "relationship_columns": [{"left_column": "a", "right_column": "b"}],
                    "join_type": "left_outer",
                    "relationship_type": "one_to_one",
                }
            ],
        }
    )


def trimmed_forms(model):
    """Every trimmed form of a model, as plain data."""
    return {
        "yaml": yaml.safe_load(model.to_yaml()),
        "request": json.loads(model.model_dump_json(exclude_defaults=True)),
        "log": json.loads(model.model_dump_json(indent=2, exclude_defaults=True)),
    }


def walk_keys(data):
    if isinstance(data, dict):
        for key, value in data.items():
            yield key
            yield from walk_keys(value)
    elif isinstance(data, list):
        for item in data:
            yield from walk_keys(item)


def test_trimmed_forms_of_a_generated_model():
    model = generated_model()
    for form, data in trimmed_forms(model).items():
        assert list(data) == ["name", "description", "tables", "relationships"], form
        assert data["relationships"] == []
        orders, customers = data["tables"]
        assert list(orders) == [
            "name",
            "description",
            "base_table",
            "primary_key",
            "dimensions",
            "time_dimensions",
            "facts",
        ], form
        assert list(customers) == ["name", "base_table", "dimensions", "time_dimensions", "facts"], form
        assert list(orders["base_table"]) == ["database", "schema", "table"]
        assert orders["facts"] == []
        status, paid = orders["dimensions"]
        assert list(status) == ["name", "expr", "data_type", "description", "is_enum"]
        assert status["is_enum"] is False
        assert list(paid) == ["name", "expr", "data_type", "is_enum"]
        assert list(orders["time_dimensions"][0]) == ["name", "expr", "data_type"]


def test_compact_and_indented_layouts():
    model = generated_model()
    request = model.model_dump_json(exclude_defaults=True)
    log = model.model_dump_json(indent=2, exclude_defaults=True)
    assert "\n" not in request
    assert log.startswith('{\n  "name": "semantic_model",\n  "description": "TODO",\n  "tables": [\n    {')
    assert json.loads(request) == json.loads(log)


def test_table_prompt_form_is_full_and_indented():
    table = generated_table(primary_key=None)
    text = table.model_dump_json(indent=2)
    data = json.loads(text)
    assert text.startswith('{\n  "name": "orders",')
    assert list(data) == [
        "name",
        "description",
        "base_table",
        "primary_key",
        "dimensions",
        "time_dimensions",
        "facts",
        "metrics",
        "filters",
    ]
    assert (data["primary_key"], data["metrics"], data["filters"]) == (None, None, None)
    assert data["base_table"] == {"database": "ANALYTICS", "schema": "PUBLIC", "table": "ORDERS"}
    assert list(data["dimensions"][0]) == [
        "name",
        "expr",
        "data_type",
        "synonyms",
        "description",
        "unique",
        "sample_values",
        "cortex_search_service",
        "is_enum",
    ]
    assert data["dimensions"][1]["description"] is None
    assert list(data["time_dimensions"][0]) == [
        "name",
        "expr",
        "data_type",
        "synonyms",
        "description",
        "unique",
        "sample_values",
    ]


def test_tables_prompt_form_is_one_compact_full_array():
    tables = [generated_table(), generated_table("customers", None, None)]
    text = pydantic.TypeAdapter(list[sm.LogicalTable]).dump_json(tables).decode("utf-8")
    assert text.startswith('[{"name":"orders","description":"All orders","base_table":{"database"')
    assert "\n" not in text
    data = json.loads(text)
    assert data[1]["description"] is None and data[1]["metrics"] is None


def test_schema_name_never_written_in_any_form():
    model = full_model()
    texts = [
        model.to_yaml(),
        model.model_dump_json(exclude_defaults=True),
        model.model_dump_json(indent=2, exclude_defaults=True),
        model.tables[0].model_dump_json(indent=2),
        pydantic.TypeAdapter(list[sm.LogicalTable]).dump_json(model.tables).decode(),
    ]
    for text in texts:
        assert "schema_name" not in text
        assert '"schema"' in text or "schema:" in text


def test_trimmed_forms_keep_empty_and_false_values_and_null_list_items():
    data = trimmed_forms(full_model())
    for form, plain in data.items():
        table = plain["tables"][0]
        dimension = table["dimensions"][0]
        assert table["time_dimensions"] == [], form
        assert dimension["unique"] is False and dimension["is_enum"] is False, form
        assert dimension["sample_values"] == ["yes", "off", "1", 1, None, True, "null", "2024-01-01"], form
        assert table["metrics"][0]["synonyms"] == [], form
        assert table["filters"][0]["description"] == "", form
        assert table["facts"][0] == {"name": "f", "expr": "f", "data_type": "NUMBER", "unique": True}, form
        assert dimension["cortex_search_service"] == {
            "service": "svc",
            "literal_column": "lc",
            "database": "D",
            "schema": "S",
        }


@pytest.mark.parametrize("model", [generated_model(), full_model()], ids=["generated", "full"])
def test_yaml_round_trip(model):
    text = model.to_yaml()
    again = sm.SemanticModel.from_yaml(text)
    assert type(again) is sm.SemanticModel
    assert again == model
    assert again.to_yaml() == text


def test_from_yaml_is_class_level_and_returns_the_class_called_on():
    class Sub(sm.SemanticModel):
        pass

    read = Sub.from_yaml(yaml_text="name: m\ntables: []\n")
    assert type(read) is Sub


def test_model_file_with_keys_in_other_order_and_unknown_keys():
    text = """
tables:
  - base_table: {table: T, schema: S, database: D, owner: me}
    name: t
    unknown: [1, 2]
relationships: []
name: m
comment: dropped
"""
    model = sm.SemanticModel.from_yaml(text)
    assert model.to_yaml() == (
        "name: m\ntables:\n- name: t\n  base_table:\n    database: D\n    schema: S\n    table: T\nrelationships: []\n"
    )


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("name: [unclosed", yaml.YAMLError),
        ("name: m\ntables: []\n---\nname: n\ntables: []\n", yaml.YAMLError),
        ("", pydantic.ValidationError),
        ("- name: m\n", pydantic.ValidationError),
        ("just a scalar", pydantic.ValidationError),
        ("name: m\ntables:\n- name: t\n  base_table: {database: D, schema_name: S, table: T}\n", pydantic.ValidationError),
        ("name: m\n", pydantic.ValidationError),
        ("name: m\ntables: []\nrelationships:\n- {name: r, left_table: a, right_table: b, "
         "relationship_columns: [], join_type: full, relationship_type: one_to_one}\n", pydantic.ValidationError),
    ],
    ids=["malformed", "two-documents", "empty", "list", "scalar", "schema_name", "no-tables", "bad-join-type"],
)
def test_from_yaml_failures(text, error):
    with pytest.raises(error):
        sm.SemanticModel.from_yaml(text)


def test_from_yaml_builds_no_objects_of_program_classes():
    with pytest.raises(yaml.YAMLError):
        sm.SemanticModel.from_yaml("!!python/object/apply:os.system ['true']")
