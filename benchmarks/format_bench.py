"""Cost of the semantic model format: the extension's import and its YAML/JSON round trip.

Each figure compares two things measured in the same run, since the machines
here are shared and noisy:
- `import veltrane.semantic_model` against `import pydantic, yaml` (the
  extension's own import cost);
- from_yaml + to_yaml + model_dump_json of a 30-table model with 50 columns per
  table, through the extension's records and through the same classes
  declared in plain Python inside this script.

Run: python benchmarks/format_bench.py
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import time
from typing import Any, Literal, Optional

import yaml
from pydantic import BaseModel, ConfigDict, Field

from veltrane import semantic_model as native


# ---- the same records, declared in plain Python ----
class BaseTable(BaseModel):
    model_config = ConfigDict(serialize_by_alias=True)
    database: str
    schema_name: str = Field(alias="schema")
    table: str


class PrimaryKey(BaseModel):
    columns: list[str]


class CortexSearchService(BaseModel):
    model_config = ConfigDict(serialize_by_alias=True)
    service: str
    literal_column: Optional[str] = None
    database: Optional[str] = None
    schema_name: Optional[str] = Field(default=None, alias="schema")


class Dimension(BaseModel):
    name: str
    expr: str
    data_type: str
    synonyms: Optional[list[str]] = None
    description: Optional[str] = None
    unique: Optional[bool] = None
    sample_values: Optional[list[Any]] = None
    cortex_search_service: Optional[CortexSearchService] = None
    is_enum: Optional[bool] = None


class TimeDimension(BaseModel):
    name: str
    expr: str
    data_type: str
    synonyms: Optional[list[str]] = None
    description: Optional[str] = None
    unique: Optional[bool] = None
    sample_values: Optional[list[Any]] = None


class Fact(BaseModel):
    name: str
    expr: str
    data_type: str
    synonyms: Optional[list[str]] = None
    description: Optional[str] = None
    unique: Optional[bool] = None
    sample_values: Optional[list[Any]] = None


class Filter(BaseModel):
    name: str
    expr: str
    synonyms: Optional[list[str]] = None
    description: Optional[str] = None


class Metric(BaseModel):
    name: str
    expr: str
    data_type: str
    synonyms: Optional[list[str]] = None
    description: Optional[str] = None
    sample_values: Optional[list[Any]] = None


class RelationshipColumn(BaseModel):
    left_column: str
    right_column: str


class Relationship(BaseModel):
    name: str
    left_table: str
    right_table: str
    relationship_columns: list[RelationshipColumn]
    join_type: Literal["left_outer", "inner"]
    relationship_type: Literal["many_to_one", "one_to_one"]


class LogicalTable(BaseModel):
    name: str
    description: Optional[str] = None
    base_table: BaseTable
    primary_key: Optional[PrimaryKey] = None
    dimensions: Optional[list[Dimension]] = None
    time_dimensions: Optional[list[TimeDimension]] = None
    facts: Optional[list[Fact]] = None
    metrics: Optional[list[Metric]] = None
    filters: Optional[list[Filter]] = None


class SemanticModel(BaseModel):
    name: str
    description: Optional[str] = None
    tables: list[LogicalTable]
    relationships: Optional[list[Relationship]] = None

    def to_yaml(self) -> str:
        return yaml.dump(self.model_dump(mode="json", exclude_defaults=True), sort_keys=False)

    @classmethod
    def from_yaml(cls, yaml_text: str) -> "SemanticModel":
        return cls.model_validate(yaml.safe_load(yaml_text))


def model_data(tables: int = 30, columns: int = 50) -> dict:
    def column(t: int, c: int) -> dict:
        return {"name": f"col_{c}", "expr": f"col_{c}", "data_type": "VARCHAR", "description": f"Column {c} of {t}"}

    return {
        "name": "semantic_model",
        "description": "TODO",
        "tables": [
            {
                "name": f"table_{t}",
                "description": f"Table {t}",
                "base_table": {"database": "DB", "schema": "PUBLIC", "table": f"TABLE_{t}"},
                "primary_key": {"columns": ["col_0"]},
                "dimensions": [dict(column(t, c), is_enum=c % 7 == 0) for c in range(0, columns, 2)],
                "time_dimensions": [column(t, c) for c in range(1, columns, 10)],
                "facts": [column(t, c) for c in range(1, columns, 2) if c % 10 != 1],
            }
            for t in range(tables)
        ],
        "relationships": [
            {
                "name": f"table_{t}_to_table_{t + 1}",
                "left_table": f"table_{t}",
                "right_table": f"table_{t + 1}",
                "relationship_columns": [{"left_column": "col_2", "right_column": "col_0"}],
                "join_type": "left_outer",
                "relationship_type": "many_to_one",
            }
            for t in range(tables - 1)
        ],
    }


def round_trip(cls, text: str) -> None:
    model = cls.from_yaml(text)
    model.to_yaml()
    model.model_dump_json(exclude_defaults=True)


def best_of(fn, runs: int) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def import_time(statement: str, runs: int = 15) -> float:
    def once() -> None:
        subprocess.run([sys.executable, "-c", statement], check=True)

    return best_of(once, runs)


def main() -> None:
    bare = import_time("import pydantic, yaml")
    # `import pydantic` alone is lazy: the model machinery loads with the
    # first `BaseModel`, which declaring any record needs.
    loaded = import_time("from pydantic import BaseModel, Field; import yaml")
    ours = import_time("import veltrane.semantic_model")
    print(f"import pydantic, yaml:                     {bare * 1000:7.1f} ms (best of 15)")
    print(f"from pydantic import BaseModel; yaml:      {loaded * 1000:7.1f} ms (best of 15)")
    print(f"import veltrane.semantic_model:            {ours * 1000:7.1f} ms (best of 15)")
    print(f"extra over import pydantic, yaml:          {(ours - bare) * 1000:7.1f} ms (ratio {ours / bare:.3f})")
    print(f"extension's own cost over loaded BaseModel: {(ours - loaded) * 1000:6.1f} ms (ratio {ours / loaded:.3f})")

    text = SemanticModel.model_validate(model_data()).to_yaml()
    assert native.SemanticModel.from_yaml(text).to_yaml() == text
    ratios = []
    for _ in range(5):  # interleaved, so drift of the machine hits both sides alike
        plain = best_of(lambda: round_trip(SemanticModel, text), 5)
        cpp = best_of(lambda: round_trip(native.SemanticModel, text), 5)
        ratios.append(cpp / plain)
    print(f"round trip of a 30x50 model, plain Python classes: {plain * 1000:7.1f} ms")
    print(f"round trip of a 30x50 model, extension's classes:  {cpp * 1000:7.1f} ms")
    print(f"ratio extension / plain (median of 5): {statistics.median(ratios):.3f}")


if __name__ == "__main__":
    main()
