"""Logical tables built from catalogue datasets."""

from __future__ import annotations

import pytest
import quarvel.metadata.schema_classes as models
from _gen_fakes import col, durn
from quarvel.metadata.urns import DatasetUrn
from veltrane.semantic_model import PrimaryKey


@pytest.mark.parametrize(
    ("qualified_name", "expected"),
    [
        ("ANALYTICS.PUBLIC.ORDERS", ("ANALYTICS", "PUBLIC", "ORDERS")),
        ("A.B.C.D", ("A", "B", "C.D")),
        ("a..c", ("a", "", "c")),
        (' "Db" . s.T ', (' "Db" ', " s", "T ")),
    ],
)
def test_qualified_name_is_split_into_the_base_table(gen, cat, qualified_name, expected):
    urn = cat.add_table("orders", qualified_name=qualified_name)
    table = gen.SemanticModelGenerator(cat).build_logical_table(urn)
    base = table.base_table
    assert (base.database, base.schema_name, base.table) == expected


@pytest.mark.parametrize(
    ("qualified_name", "error"),
    [("A.B", IndexError), ("ORDERS", IndexError), (None, AssertionError)],
)
def test_unusable_qualified_name_fails_and_memoises_nothing(gen, cat, logs, qualified_name, error):
    urn = cat.add_table("orders", qualified_name=qualified_name)
    g = gen.SemanticModelGenerator(cat)
    with pytest.raises(error) as info:
        g.build_logical_table(urn)
    if error is AssertionError:
        assert str(info.value) == ""
    # nothing was memoised: the next call reads the catalogue and logs again
    with pytest.raises(error):
        g.build_logical_table(urn)
    assert cat.count("dataset", str(urn)) == 2
    assert logs.count(f"Building logical table for {urn}", "DEBUG") == 2


def test_missing_qualified_name_fails_before_any_column_is_read(gen, cat):
    class Exploding:
        def __getattr__(self, name):
            raise RuntimeError(f"column read: {name}")

        def _base_schema_field(self):
            raise RuntimeError("column read")

    urn = cat.add_table("orders", [Exploding()], qualified_name=None)
    with pytest.raises(AssertionError):
        gen.SemanticModelGenerator(cat).build_logical_table(urn)


def test_short_qualified_name_fails_after_both_column_passes(gen, cat):
    seen = []

    class Field:
        field_path = "a"
        native_type = "NUMBER"
        description = None

        @property
        def mapped_type(self):
            seen.append("type")
            return models.SchemaFieldDataTypeClass(type=models.NumberTypeClass())

        def _base_schema_field(self):
            seen.append("key")
            return models.SchemaFieldClass("a", "NUMBER", None, isPartOfKey=False)

    urn = cat.add_table("orders", [Field()], qualified_name="A.B")
    with pytest.raises(IndexError):
        gen.SemanticModelGenerator(cat).build_logical_table(urn)
    assert seen == ["key", "type"]


@pytest.mark.parametrize(
    ("display_name", "expected"),
    [("Orders table", "Orders table"), ("", "db.sch.orders"), (None, "db.sch.orders")],
)
def test_name_is_display_name_else_the_urn_name(gen, cat, display_name, expected):
    urn = cat.add_table("orders", display_name=display_name, description="All orders.")
    table = gen.SemanticModelGenerator(cat).build_logical_table(urn)
    assert table.name == expected
    assert table.description == "All orders."


def test_columns_are_sorted_by_catalogue_type(gen, cat):
    class CustomDate(models.DateTypeClass):
        pass

    columns = [
        col("created", models.TimeTypeClass, native="TIMESTAMP_NTZ", description="when"),
        col("amount", models.NumberTypeClass, native="NUMBER(12,2)", description="money"),
        col("day", type_obj=CustomDate(), native="DATE"),
        col("status", models.EnumTypeClass, native="VARCHAR"),
        col("flag", models.BooleanTypeClass, native="BOOLEAN"),
        col("name", models.StringTypeClass, native="VARCHAR(100)", description="label"),
        col("blob", models.BytesTypeClass, native="BINARY"),
        col("qty", models.NumberTypeClass, native="NUMBER"),
        col("opaque", type_obj=object(), native="VARIANT"),
        col("payload.inner.Field", models.StringTypeClass, native="VARIANT"),
    ]
    urn = cat.add_table("orders", columns)
    table = gen.SemanticModelGenerator(cat).build_logical_table(urn)

    def rows(records):
        return [(r.name, r.expr, r.data_type, r.description) for r in records]

    assert rows(table.time_dimensions) == [
        ("created", "created", "TIMESTAMP_NTZ", "when"),
        ("day", "day", "DATE", None),
    ]
    assert rows(table.facts) == [("amount", "amount", "NUMBER(12,2)", "money"), ("qty", "qty", "NUMBER", None)]
    assert [(d.name, d.expr, d.data_type, d.description, d.is_enum) for d in table.dimensions] == [
        ("status", "status", "VARCHAR", None, True),
        ("flag", "flag", "BOOLEAN", None, True),
        ("name", "name", "VARCHAR(100)", "label", False),
        ("blob", "blob", "BINARY", None, False),
        ("opaque", "opaque", "VARIANT", None, False),
        ("payload.inner.Field", "payload.inner.Field", "VARIANT", None, False),
    ]
    assert type(table.time_dimensions[0]).__name__ == "TimeDimension"
    assert type(table.facts[0]).__name__ == "Fact"
    assert type(table.dimensions[0]).__name__ == "Dimension"
    assert table.metrics is None and table.filters is None
    # the generator never sets these fields
    for record in [*table.dimensions, *table.time_dimensions, *table.facts]:
        assert record.synonyms is None and record.unique is None and record.sample_values is None
    assert all(d.cortex_search_service is None for d in table.dimensions)


@pytest.mark.parametrize(
    ("flags", "expected"),
    [
        ([True, False, True, False, False], ["c0", "c2"]),
        ([False, False, True, False, True], ["c2", "c4"]),
        ([None, False, None, False, None], None),
        ([False] * 5, None),
    ],
)
def test_primary_key_from_key_flags_in_schema_order(gen, cat, flags, expected):
    kinds = [models.NumberTypeClass, models.StringTypeClass, models.DateTypeClass, models.EnumTypeClass, models.NumberTypeClass]
    columns = [col(f"c{i}", kind, key=flag) for i, (kind, flag) in enumerate(zip(kinds, flags))]
    urn = cat.add_table("orders", columns)
    table = gen.SemanticModelGenerator(cat).build_logical_table(urn)
    if expected is None:
        assert table.primary_key is None
    else:
        assert table.primary_key.columns == expected
    # key columns are sorted like any other column
    assert [f.name for f in table.facts] == ["c0", "c4"]
    assert [d.name for d in table.time_dimensions] == ["c2"]
    assert [d.name for d in table.dimensions] == ["c1", "c3"]


def test_empty_schema_gives_empty_lists_and_no_key(gen, cat):
    urn = cat.add_table("orders", [])
    table = gen.SemanticModelGenerator(cat).build_logical_table(urn)
    assert (table.dimensions, table.time_dimensions, table.facts) == ([], [], [])
    assert table.primary_key is None


@pytest.mark.parametrize(
    ("field_path", "native"),
    [(None, "NUMBER"), ("a", None)],
)
def test_field_without_path_or_type_fails_validation(gen, cat, field_path, native):
    import pydantic

    urn = cat.add_table("orders", [col(field_path, models.StringTypeClass, native=native)])
    with pytest.raises(pydantic.ValidationError):
        gen.SemanticModelGenerator(cat).build_logical_table(urn)


def test_schema_without_value_fails_with_type_error(gen, cat):
    urn = cat.add_table("orders")
    cat.datasets[str(urn)].schema = None
    with pytest.raises(TypeError):
        gen.SemanticModelGenerator(cat).build_logical_table(urn)


def test_catalogue_error_passes_through_and_is_not_memoised(gen, cat):
    urn = durn("orders")
    cat.datasets[str(urn)] = LookupError("no such dataset")
    g = gen.SemanticModelGenerator(cat)
    with pytest.raises(LookupError, match="no such dataset"):
        g.build_logical_table(urn)
    cat.add_table("orders")
    assert g.build_logical_table(urn).name == "orders"
    assert cat.count("dataset", str(urn)) == 2


def test_memo_returns_the_same_object_per_generator(gen, cat, logs):
    urn = cat.add_table("orders", [col("a", models.NumberTypeClass)])
    g = gen.SemanticModelGenerator(cat)
    first = g.build_logical_table(urn)
    first.primary_key = PrimaryKey(columns=["a"])
    again = g.build_logical_table(DatasetUrn.from_string(str(urn)))
    assert again is first
    assert again.primary_key.columns == ["a"]
    assert cat.count("dataset") == 1
    assert logs.count(f"Building logical table for {urn}") == 1

    other = gen.SemanticModelGenerator(cat).build_logical_table(urn)
    assert other is not first
    assert other.primary_key is None
    assert cat.count("dataset") == 2


def test_memo_is_keyed_by_urn_text(gen, cat):
    a = cat.add_table("a")
    b = cat.add_table("b")
    g = gen.SemanticModelGenerator(cat)
    assert g.build_logical_table(a) is not g.build_logical_table(b)
    assert g.build_logical_table(a).name == "a"
    assert cat.count("dataset") == 2
