"""Validation rules of the semantic model records."""

import pydantic
import pytest

from veltrane import semantic_model as sm

RECORD_ORDER = [
    "BaseTable",
    "PrimaryKey",
    "CortexSearchService",
    "Dimension",
    "TimeDimension",
    "Fact",
    "Filter",
    "Metric",
    "RelationshipColumn",
    "Relationship",
    "LogicalTable",
    "SemanticModel",
]

COLUMN_FIELDS = ["name", "expr", "data_type", "synonyms", "description", "unique", "sample_values"]

FIELDS = {
    "BaseTable": ["database", "schema_name", "table"],
    "PrimaryKey": ["columns"],
    "CortexSearchService": ["service", "literal_column", "database", "schema_name"],
    "Dimension": COLUMN_FIELDS + ["cortex_search_service", "is_enum"],
    "TimeDimension": COLUMN_FIELDS,
    "Fact": COLUMN_FIELDS,
    "Filter": ["name", "expr", "synonyms", "description"],
    "Metric": ["name", "expr", "data_type", "synonyms", "description", "sample_values"],
    "RelationshipColumn": ["left_column", "right_column"],
    "Relationship": [
        "name",
        "left_table",
        "right_table",
        "relationship_columns",
        "join_type",
        "relationship_type",
    ],
    "LogicalTable": [
        "name",
        "description",
        "base_table",
        "primary_key",
        "dimensions",
        "time_dimensions",
        "facts",
        "metrics",
        "filters",
    ],
    "SemanticModel": ["name", "description", "tables", "relationships"],
}

REQUIRED = {
    "BaseTable": {"database", "schema_name", "table"},
    "PrimaryKey": {"columns"},
    "CortexSearchService": {"service"},
    "Dimension": {"name", "expr", "data_type"},
    "TimeDimension": {"name", "expr", "data_type"},
    "Fact": {"name", "expr", "data_type"},
    "Filter": {"name", "expr"},
    "Metric": {"name", "expr", "data_type"},
    "RelationshipColumn": {"left_column", "right_column"},
    "Relationship": set(FIELDS["Relationship"]),
    "LogicalTable": {"name", "base_table"},
    "SemanticModel": {"name", "tables"},
}


def test_module_holds_the_twelve_records_in_declaration_order():
    public = [name for name in vars(sm) if not name.startswith("__")]
    assert public == RECORD_ORDER
    for name in RECORD_ORDER:
        cls = getattr(sm, name)
        assert cls.__bases__ == (pydantic.BaseModel,)
        assert cls.__module__ == "veltrane.semantic_model"


@pytest.mark.parametrize("name", RECORD_ORDER)
def test_fields_order_presence_and_defaults(name):
    cls = getattr(sm, name)
    assert list(cls.model_fields) == FIELDS[name]
    for field_name, info in cls.model_fields.items():
        if field_name in REQUIRED[name]:
            assert info.is_required(), field_name
        else:
            assert not info.is_required(), field_name
            assert info.default is None, field_name
        assert info.description is None


@pytest.mark.parametrize("name", RECORD_ORDER)
def test_only_two_classes_serialize_by_alias(name):
    config = getattr(sm, name).model_config
    if name in ("BaseTable", "CortexSearchService"):
        assert config == {"serialize_by_alias": True}
    else:
        assert config == {}


def test_schema_is_the_only_accepted_input_for_schema_name():
    assert sm.BaseTable.model_validate({"database": "D", "schema": "S", "table": "T"}).schema_name == "S"
    assert sm.BaseTable(database="D", schema="S", table="T").schema_name == "S"
    with pytest.raises(pydantic.ValidationError):
        sm.BaseTable.model_validate({"database": "D", "schema_name": "S", "table": "T"})
    with pytest.raises(pydantic.ValidationError):
        sm.BaseTable(database="D", schema_name="S", table="T")
    only_service = sm.CortexSearchService.model_validate({"service": "svc"})
    assert (only_service.literal_column, only_service.database, only_service.schema_name) == (None, None, None)
    assert sm.CortexSearchService.model_validate({"service": "svc", "schema_name": "S"}).schema_name is None


def relationship(**overrides):
    data = {
        "name": "r",
        "left_table": "orders",
        "right_table": "customers",
        "relationship_columns": [{"left_column": "customer_id", "right_column": "id"}],
        "join_type": "inner",
        "relationship_type": "many_to_one",
    }
    data.update(overrides)
    return {key: value for key, value in data.items() if value is not ...}


@pytest.mark.parametrize(
    ("field", "value", "valid"),
    [
        ("join_type", "inner", True),
        ("join_type", "left_outer", True),
        ("join_type", "INNER", False),
        ("join_type", "left", False),
        ("join_type", "outer", False),
        ("join_type", ..., False),
        ("relationship_type", "many_to_one", True),
        ("relationship_type", "one_to_one", True),
        ("relationship_type", "many_to_many", False),
        ("relationship_type", "Many_To_One", False),
        ("relationship_type", ..., False),
        ("left_table", "not_in_any_model", True),
    ],
)
def test_relationship_fixed_texts(field, value, valid):
    data = relationship(**{field: value})
    if valid:
        assert getattr(sm.Relationship.model_validate(data), field) == value
    else:
        with pytest.raises(pydantic.ValidationError):
            sm.Relationship.model_validate(data)


@pytest.mark.parametrize(
    ("cls", "data", "valid"),
    [
        (sm.SemanticModel, {"name": "m", "tables": []}, True),
        (sm.SemanticModel, {"name": "m"}, False),
        (sm.PrimaryKey, {"columns": []}, True),
        (sm.PrimaryKey, {}, False),
        (sm.Dimension, {"name": "n", "expr": "e"}, False),
        (sm.Dimension, {"name": "n", "expr": "e", "data_type": "T", "is_enum": None}, True),
        (sm.Fact, {"name": "n", "expr": "e", "data_type": "NUMBER", "synonyms": ["a", 1]}, False),
        (sm.LogicalTable, {"name": "t", "base_table": {"database": "D", "schema": "S"}}, False),
        (sm.LogicalTable, {"name": "t", "base_table": {"database": "D", "schema": "S", "table": "T"}}, True),
        (sm.Metric, {"name": "n", "expr": "e", "data_type": "T", "unique": True}, True),
    ],
)
def test_required_and_optional_fields(cls, data, valid):
    if valid:
        cls.model_validate(data)
    else:
        with pytest.raises(pydantic.ValidationError):
            cls.model_validate(data)


def test_unknown_keys_are_dropped_at_every_level():
    data = {
        "name": "m",
        "extra": 1,
        "tables": [
            {
                "name": "t",
                "color": "blue",
                "base_table": {"database": "D", "schema": "S", "table": "T", "x": 1},
                "dimensions": [{"name": "c", "expr": "c", "data_type": "TEXT", "y": [1]}],
            }
        ],
    }
    model = sm.SemanticModel.model_validate(data)
    dumped = model.model_dump_json()
    for key in ('"extra"', '"color"', '"x"', '"y"'):
        assert key not in dumped
    assert model == sm.SemanticModel.model_validate(
        {
            "name": "m",
            "tables": [
                {
                    "name": "t",
                    "base_table": {"database": "D", "schema": "S", "table": "T"},
                    "dimensions": [{"name": "c", "expr": "c", "data_type": "TEXT"}],
                }
            ],
        }
    )


def test_nested_record_given_as_record_or_mapping_and_kept_as_the_same_object():
    base = sm.BaseTable(database="D", schema="S", table="T")
    as_record = sm.LogicalTable(name="t", base_table=base)
    as_mapping = sm.LogicalTable(name="t", base_table={"database": "D", "schema": "S", "table": "T"})
    assert as_record == as_mapping
    assert as_record.base_table is base
    # The generator shares one table between the memo and the model and
    # writes the inferred key into it afterwards: every holder must see it.
    model = sm.SemanticModel(name="m", tables=[as_record])
    assert model.tables[0] is as_record
    as_record.primary_key = sm.PrimaryKey(columns=["id"])
    assert model.tables[0].primary_key.columns == ["id"]


def test_sample_values_accept_mixed_kinds_unchanged():
    values = ["a", 1, 2.5, True, None, {"k": [1]}]
    dimension = sm.Dimension(name="n", expr="e", data_type="T", sample_values=values)
    assert dimension.sample_values == values
