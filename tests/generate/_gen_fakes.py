"""In-process fakes of the catalogue client and of the completion function.

The catalogue fake offers only the calls the generator makes on the SDK
(``entities.get`` and four calls of ``_graph``) and records every call, so
tests can count reads. Datasets, aspects, usage features and lineage results
are the SDK's own classes. The completion fake answers the way litellm does
for instructor's default tools mode: one tool call whose arguments are the
answer as JSON.
"""

from __future__ import annotations

import copy
import json
import re
from dataclasses import dataclass, field
from typing import Any, Callable

import litellm
import quarvel.metadata.schema_classes as models
from quarvel.metadata.urns import DatasetUrn, QueryUrn
from quarvel.sdk.main_client import Dataset, SchemaField
from quarvel.sql_parsing.sqlglot_lineage import JoinInfo, SqlParsingResult

SNOWFLAKE = "urn:quarvel:dataPlatform:snowflake"


def durn(name: str) -> DatasetUrn:
    """Dataset URN of table ``name`` in db.sch on snowflake."""
    return DatasetUrn("snowflake", f"db.sch.{name}")


def qurn(qid: str) -> QueryUrn:
    return QueryUrn(qid)


def col(
    path: Any,
    type_cls: type | None = models.StringTypeClass,
    *,
    native: Any = "VARCHAR",
    key: bool | None = False,
    description: str | None = None,
    type_obj: Any = None,
) -> SchemaField:
    field_type = type_obj if type_obj is not None else type_cls()
    return SchemaField(
        models.SchemaFieldClass(
            fieldPath=path,
            nativeDataType=native,
            type=models.SchemaFieldDataTypeClass(type=field_type),
            description=description,
            isPartOfKey=key,
        )
    )


def join(left: list[str | DatasetUrn], right: list[str | DatasetUrn], join_type: str = "INNER") -> JoinInfo:
    return JoinInfo(join_type=join_type, left_tables=[str(u) for u in left], right_tables=[str(u) for u in right])


def subject(table: str | DatasetUrn, column: str | None = None, *, omit_schema_field: bool = False) -> dict:
    s: dict[str, Any] = {"dataset": {"urn": str(table)}}
    if column is not None:
        s["schemaField"] = {"urn": f"urn:quarvel:schemaField:({table},{column})", "fieldPath": column}
    elif not omit_schema_field:
        s["schemaField"] = None
    return s


class FakeCatalogue:
    """Duck-typed catalogue client; every call is recorded in ``calls``."""

    def __init__(self) -> None:
        self.entities = _Entities(self)
        self._graph = _Graph(self)
        self.datasets: dict[str, Any] = {}
        self.usage: dict[str, Any] = {}
        self.listings: dict[str, list[dict]] = {}
        self.query_aspects: dict[str, dict[str, Any]] = {}
        self.lineage: dict[str, Any] = {}
        self.graphql_override: Callable[[str, dict], Any] | None = None
        self.calls: list[tuple[str, Any]] = []

    # ---- set-up helpers ----
    def add_table(
        self,
        name: str,
        columns: list[SchemaField] | None = None,
        *,
        qualified_name: Any = "default",
        display_name: Any = "default",
        description: Any = None,
        popularity: Any = None,
        urn: DatasetUrn | None = None,
    ) -> DatasetUrn:
        u = urn or durn(name)
        if columns is None:
            columns = [col("id", models.NumberTypeClass, native="NUMBER", key=True)]
        self.datasets[str(u)] = Dataset(
            urn=u,
            qualified_name=f"DB.SCH.{name.upper()}" if qualified_name == "default" else qualified_name,
            display_name=name if display_name == "default" else display_name,
            description=description,
            schema=columns,
        )
        if popularity is not None:
            self.usage[str(u)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=popularity)
        return u

    def add_query(
        self,
        qid: str,
        sql: str,
        tables: list[DatasetUrn],
        joins: list[JoinInfo] | None = None,
        *,
        listed_under: list[DatasetUrn] | None = None,
        subjects: list[dict] | None = None,
        properties: bool = True,
        platform_instance: bool = True,
        instance: str | None = None,
    ) -> str:
        """A stored query over ``tables``, listed for each of them (or for ``listed_under``)."""
        q = str(qurn(qid))
        entry = {"urn": q, "subjects": subjects if subjects is not None else [subject(t) for t in tables]}
        for t in listed_under if listed_under is not None else tables:
            self.listings.setdefault(str(t), []).append(entry)
        aspects: dict[str, Any] = {}
        if properties:
            aspects["queryProperties"] = models.QueryPropertiesClass(statement=models.QueryStatementClass(value=sql))
        if platform_instance:
            aspects["dataPlatformInstance"] = models.DataPlatformInstanceClass(platform=SNOWFLAKE, instance=instance)
        self.query_aspects[q] = aspects
        self.lineage[sql] = joins if joins is not None else []
        return q

    # ---- inspection ----
    def count(self, kind: str, arg: Any = None) -> int:
        return sum(1 for k, a in self.calls if k == kind and (arg is None or a == arg))

    def args(self, kind: str) -> list[Any]:
        return [a for k, a in self.calls if k == kind]


class _Entities:
    def __init__(self, cat: FakeCatalogue) -> None:
        self._cat = cat

    def get(self, urn: Any) -> Any:
        self._cat.calls.append(("dataset", str(urn)))
        value = self._cat.datasets[str(urn)]
        if isinstance(value, BaseException):
            raise value
        return value


class _Graph:
    def __init__(self, cat: FakeCatalogue) -> None:
        self._cat = cat

    def execute_graphql(self, query: str, variables: dict, /) -> Any:
        self._cat.calls.append(("graphql", (query, copy.deepcopy(variables))))
        if self._cat.graphql_override is not None:
            return self._cat.graphql_override(query, variables)
        table = variables["input"]["orFilters"][0]["and"][0]["values"][0]
        entries = self._cat.listings.get(table, [])
        return {"listQueries": {"start": 0, "count": len(entries[:100]), "total": len(entries), "queries": entries[:100]}}

    def get_entity_semityped(self, urn: str) -> dict[str, Any]:
        assert isinstance(urn, str), "the stored query is asked for by its URN text"
        self._cat.calls.append(("query", urn))
        value = self._cat.query_aspects.get(urn, {})
        if isinstance(value, BaseException):
            raise value
        return dict(value)

    def parse_sql_lineage(
        self, *, sql: str, platform: str, platform_instance: str | None, default_db: str, default_schema: str
    ) -> SqlParsingResult:
        self._cat.calls.append(
            (
                "lineage",
                {
                    "sql": sql,
                    "platform": platform,
                    "platform_instance": platform_instance,
                    "default_db": default_db,
                    "default_schema": default_schema,
                },
            )
        )
        joins = self._cat.lineage[sql]
        if isinstance(joins, BaseException):
            raise joins
        return SqlParsingResult(in_tables=[], out_tables=[], joins=copy.copy(joins) if joins is not None else None)

    def get_aspect(self, urn: str, aspect_type: type) -> Any:
        assert isinstance(urn, str), "usage features are asked for by the URN text"
        self._cat.calls.append(("usage", urn))
        assert aspect_type is models.UsageFeaturesClass
        value = self._cat.usage.get(urn)
        if isinstance(value, BaseException):
            raise value
        return value


# ---------------------------------------------------------------- completion

PK_PROMPT_START = "Given the following information about a logical table, determine the primary key column(s)."
REL_PROMPT_START = "Given the following two tables, your goal is to understand the data modeling relationship between them."


def table_from_pk_prompt(prompt: str) -> dict:
    body = prompt.split("<logical_table>\n", 1)[1].split("\n</logical_table>", 1)[0]
    return json.loads(body)


def tables_from_rel_prompt(prompt: str) -> list[dict]:
    body = prompt.split("<logical_tables>\n", 1)[1].split("\n</logical_tables>", 1)[0]
    return json.loads(body)


def examples_from_rel_prompt(prompt: str) -> list[str]:
    body = prompt.split("<example_sqls>\n", 1)[1].rsplit("\n</example_sqls>", 1)[0]
    return re.findall(r"<example_sql>(.*?)</example_sql>", body, flags=re.S)


def tool_call_response(name: str, arguments: str) -> litellm.ModelResponse:
    return litellm.ModelResponse(
        model="gpt-4o-mini",
        choices=[
            {
                "index": 0,
                "finish_reason": "tool_calls",
                "message": {
                    "role": "assistant",
                    "content": None,
                    "tool_calls": [
                        {"id": "call_0", "type": "function", "function": {"name": name, "arguments": arguments}}
                    ],
                },
            }
        ],
    )


def default_pk(table: dict) -> list[str]:
    columns = [c["name"] for kind in ("dimensions", "time_dimensions", "facts") for c in table[kind] or []]
    return ["id"] if "id" in columns or not columns else [columns[0]]


def default_relationship(tables: list[dict], prompt: str) -> dict:
    left, right = tables[0], tables[-1]

    def key_of(t: dict) -> str:
        pk = t.get("primary_key") or {}
        return (pk.get("columns") or ["id"])[0]

    return {
        "description": "joined",
        "relationship_type": "many_to_one",
        "join_type": "inner",
        "left_table": left["name"],
        "right_table": right["name"],
        "relationship_columns": [{"left_column": key_of(left), "right_column": key_of(right)}],
    }


@dataclass
class LlmCall:
    kind: str  # "pk" or "relationship"
    kwargs: dict
    messages: list[dict]

    @property
    def prompt(self) -> str:
        return self.messages[-1]["content"]


@dataclass
class FakeCompletion:
    """Stands for litellm's ``completion``; answers from ``pk`` and ``relationship``."""

    pk: Callable[[dict], Any] = default_pk
    relationship: Callable[[list[dict], str], Any] = default_relationship
    error: BaseException | None = None
    calls: list[LlmCall] = field(default_factory=list)

    def __call__(self, **kwargs: Any) -> litellm.ModelResponse:
        messages = copy.deepcopy(kwargs.get("messages"))
        prompt = messages[-1]["content"]
        kind = "pk" if prompt.startswith(PK_PROMPT_START) else "relationship" if prompt.startswith(REL_PROMPT_START) else "?"
        self.calls.append(LlmCall(kind, kwargs, messages))
        if self.error is not None:
            raise self.error
        tool = kwargs["tools"][0]["function"]["name"]
        if kind == "pk":
            answer: Any = {"content": self.pk(table_from_pk_prompt(prompt))}
        elif kind == "relationship":
            answer = self.relationship(tables_from_rel_prompt(prompt), prompt)
        else:
            raise AssertionError(f"unexpected prompt: {prompt[:80]!r}")
        arguments = answer if isinstance(answer, str) else json.dumps(answer)
        return tool_call_response(tool, arguments)

    def of_kind(self, kind: str) -> list[LlmCall]:
        return [c for c in self.calls if c.kind == kind]
