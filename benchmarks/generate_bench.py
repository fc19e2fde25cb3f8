"""Benchmark of the semantic model generator's build: the extension against a
plain-Python mirror of the same calls, side by side in one run.

A build over a large synthetic catalogue snapshot (``quarvel_local.synth``),
through in-process fakes of the catalogue client and of ``completion`` that
answer at once. The stored queries' SQL lineage is parsed during the build,
when the generator asks for it, as the real client does. Each round builds
once with ``veltrane.generate.SemanticModelGenerator`` and once with
``MirrorGenerator`` below (the same calls written in plain Python), in
alternating order; both must give the same model. The figure compared is
each build's own work: its wall time less the time spent inside the calls it
makes (catalogue calls, lineage parses, instructor's client and ``create``,
the traced completion function and the fake behind it, token encodings, URN
parses). Times are the building thread's CPU time, so that waiting for a
core on a shared machine counts for neither side. Printed: medians and spread over the rounds, the ratio of the
medians, and where the extension's build time goes.

    python benchmarks/generate_bench.py [--tables 300] [--queries 3000] [--seed 0]
                                        [--start 2] [--rounds 9] [--json]

Goals: the extension's own work at most the mirror's (ratio <= 1.0), and no
catalogue read of one URN repeated within a build beyond one dataset read and
one usage read per table.
"""

from __future__ import annotations

import argparse
import functools
import gc
import json
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time
import tracemalloc
import weakref
from collections import Counter, defaultdict
from pathlib import Path
from typing import Any, Literal

_STORE = tempfile.mkdtemp(prefix="veltrane-bench-mlflow-")
os.environ["MLFLOW_TRACKING_URI"] = f"sqlite:///{_STORE}/mlflow.db"
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tools.tiktoken_cache import provide as _provide_tiktoken_cache  # noqa: E402

# tiktoken's cache of the generator's encoding: nothing downloads it
os.environ.setdefault("TIKTOKEN_CACHE_DIR", str(_provide_tiktoken_cache()))

import warnings  # noqa: E402

warnings.filterwarnings("ignore", message="The ``noload`` loader strategy is deprecated")

import litellm  # noqa: E402
import mlflow  # noqa: E402
import quarvel.metadata.schema_classes as models  # noqa: E402
from mlflow.entities import SpanType  # noqa: E402
from loguru import logger  # noqa: E402
from quarvel.metadata.urns import DatasetUrn, QueryUrn, Urn  # noqa: E402
from quarvel.sdk.main_client import Dataset, SchemaField  # noqa: E402
from quarvel.sql_parsing.sqlglot_lineage import sqlglot_lineage  # noqa: E402
from quarvel.utilities.ordered_set import OrderedSet  # noqa: E402
from quarvel_local.synth import synthesize  # noqa: E402

import veltrane.generate as gen  # noqa: E402
from veltrane.semantic_model import (  # noqa: E402
    BaseTable,
    Dimension,
    Fact,
    LogicalTable,
    PrimaryKey,
    Relationship,
    RelationshipColumn,
    SemanticModel,
    TimeDimension,
)


# The building thread's CPU time: the machines here are shared, and time
# spent waiting for a core is neither side's work.
CLOCK = time.thread_time


class Clock:
    """Time spent inside the calls the generator makes, and their counts."""

    def __init__(self) -> None:
        self.inside = 0.0
        self.by_kind: Counter[str] = Counter()
        self.depth = 0
        self.counts: Counter[str] = Counter()
        self.per_urn: dict[str, Counter[str]] = {"dataset": Counter(), "usage": Counter()}

    def timed(self, kind: str, fn, *args, **kwargs):
        self.counts[kind] += 1
        if self.depth:  # nested inside a timed call already
            return fn(*args, **kwargs)
        self.depth += 1
        start = CLOCK()
        try:
            return fn(*args, **kwargs)
        finally:
            spent = CLOCK() - start
            self.inside += spent
            self.by_kind[kind] += spent
            self.depth -= 1


class Catalogue:
    """Zero-latency catalogue client over snapshot data."""

    def __init__(self, data: dict, clock: Clock) -> None:
        self.clock = clock
        self.entities = self
        self._graph = self
        self.datasets: dict[str, Dataset] = {}
        self.usage: dict[str, Any] = {}
        for raw in data["datasets"]:
            urn = DatasetUrn.from_string(raw["urn"])
            fields = [
                SchemaField(
                    models.SchemaFieldClass(
                        fieldPath=f["path"],
                        nativeDataType=f["native_type"],
                        type=models.SchemaFieldDataTypeClass(type=models.TYPE_CLASSES[f["type"]]()),
                        description=f.get("description"),
                        isPartOfKey=f.get("key"),
                    )
                )
                for f in raw["fields"]
            ]
            self.datasets[raw["urn"]] = Dataset(
                urn=urn,
                qualified_name=raw.get("qualified_name"),
                display_name=raw.get("display_name"),
                description=raw.get("description"),
                schema=fields,
            )
            usage = raw.get("usage")
            if usage is not None:
                self.usage[raw["urn"]] = models.UsageFeaturesClass(
                    queryCountLast30Days=usage.get("query_count_last_30_days"),
                    queryCountPercentileLast30Days=usage.get("query_count_percentile_last_30_days"),
                )
        self.listings: dict[str, list[dict]] = {}
        self.queries: dict[str, dict[str, Any]] = {}
        system = [q for q in data["queries"] if q.get("source", "SYSTEM") == "SYSTEM"]
        system.sort(key=lambda q: -(q.get("runs_percentile_last_30_days") or 0))
        for q in system:
            subjects = []
            tables = set()
            for s in q["subjects"]:
                if s.get("field"):
                    subjects.append(
                        {
                            "dataset": {"urn": s["dataset"]},
                            "schemaField": {"urn": f"urn:quarvel:schemaField:({s['dataset']},{s['field']})", "fieldPath": s["field"]},
                        }
                    )
                else:
                    subjects.append({"dataset": {"urn": s["dataset"]}, "schemaField": None})
                tables.add(s["dataset"])
            entry = {"urn": q["urn"], "subjects": subjects}
            for t in tables:
                self.listings.setdefault(t, []).append(entry)
            self.queries[q["urn"]] = {
                "queryProperties": models.QueryPropertiesClass(statement=models.QueryStatementClass(value=q["sql"])),
                "dataPlatformInstance": models.DataPlatformInstanceClass(platform=q["platform"], instance=q.get("instance")),
            }

    # entities.get
    def get(self, urn):
        self.clock.per_urn["dataset"][str(urn)] += 1
        return self.clock.timed("dataset reads", self.datasets.__getitem__, str(urn))

    def execute_graphql(self, query, variables):
        def answer():
            table = variables["input"]["orFilters"][0]["and"][0]["values"][0]
            start, count = variables["input"]["start"], variables["input"]["count"]
            entries = self.listings.get(table, [])
            return {"listQueries": {"start": start, "count": count, "total": len(entries), "queries": entries[start : start + count]}}

        return self.clock.timed("listings", answer)

    def get_entity_semityped(self, urn):
        return self.clock.timed("stored-query reads", lambda: dict(self.queries.get(urn, {})))

    def parse_sql_lineage(self, *, sql, platform, platform_instance, default_db, default_schema):
        # Parsed on every request, during the build, as the real client does.
        return self.clock.timed(
            "lineage parses",
            sqlglot_lineage,
            sql,
            platform=platform,
            platform_instance=platform_instance,
            default_db=default_db,
            default_schema=default_schema,
        )

    def get_aspect(self, urn, aspect_type):
        self.clock.per_urn["usage"][str(urn)] += 1
        return self.clock.timed("usage reads", self.usage.get, urn)


def _answer(kwargs: dict) -> litellm.ModelResponse:
    prompt = kwargs["messages"][-1]["content"]
    tool = kwargs["tools"][0]["function"]["name"]
    if "<logical_table>" in prompt:
        table = json.loads(prompt.split("<logical_table>\n", 1)[1].split("\n</logical_table>", 1)[0])
        columns = [c["name"] for kind in ("dimensions", "time_dimensions", "facts") for c in table[kind]]
        arguments: Any = {"content": ["id"] if "id" in columns else columns[:1]}
    else:
        tables = json.loads(prompt.split("<logical_tables>\n", 1)[1].split("\n</logical_tables>", 1)[0])
        left, right = tables[-1], tables[0]
        arguments = {
            "description": "synthetic",
            "relationship_type": "many_to_one",
            "join_type": "inner",
            "left_table": left["name"],
            "right_table": right["name"],
            "relationship_columns": [{"left_column": "id", "right_column": "id"}],
        }
    return litellm.ModelResponse(
        model="gpt-4o-mini",
        choices=[
            {
                "index": 0,
                "finish_reason": "tool_calls",
                "message": {
                    "role": "assistant",
                    "content": None,
                    "tool_calls": [{"id": "call_0", "type": "function", "function": {"name": tool, "arguments": json.dumps(arguments)}}],
                },
            }
        ],
    )


_current: dict[str, Clock] = {}


def _timed(kind: str, fn, *args, **kwargs):
    return _current["clock"].timed(kind, fn, *args, **kwargs)


def install_fakes(clock: Clock) -> None:
    """Fake completion (traced like the real one) and timing of the dependency calls.

    The generator may hold instructor's ``from_litellm`` from load time, so the
    client class itself is timed: its construction and its ``create``. Token
    counting (tiktoken, behind the generator's memo) and the catalogue SDK's
    URN parsing are timed too.
    """
    gen.completion = mlflow.trace(lambda **kwargs: _answer(kwargs), span_type=SpanType.LLM, name="completion")
    first = not _current
    _current["clock"] = clock
    if not first:
        return
    client_class = type(gen.instructor.from_litellm(gen.completion))
    init, create = client_class.__init__, client_class.create
    client_class.__init__ = lambda self, *a, **k: _timed("completion clients", init, self, *a, **k)
    client_class.create = lambda self, *a, **k: _timed("language-model calls", create, self, *a, **k)
    encoding = gen._token_encoding
    encode = type(encoding).encode
    encoding.encode = lambda text, *a, **k: _timed("token encodings", encode, encoding, text, *a, **k)
    parse = Urn.__dict__["from_string"].__func__
    Urn.from_string = classmethod(lambda cls, text: _timed("URN parses", parse, cls, text))


# ---- the mirror: the generator's calls written in plain Python ----

MIRROR_SYSTEM_MESSAGE = dict(gen.SYSTEM_MESSAGE)
MIRROR_PRIMARY_KEY_PROMPT = gen.PRIMARY_KEY_PROMPT
MIRROR_RELATIONSHIP_PROMPT = gen.RELATIONSHIP_PROMPT
_mirror_memos: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()


@functools.lru_cache(maxsize=100)
def _mirror_token_count(text: str) -> int:
    return len(gen._token_encoding.encode(text, disallowed_special=()))


def _memoised(method):
    """Per-generator memo by URN, kept beside the generator as the extension keeps it."""
    slot = method.__name__

    @functools.wraps(method)
    def wrapper(self, urn):
        memo = _mirror_memos.setdefault(self, {}).setdefault(slot, {})
        if urn in memo:
            return memo[urn]
        result = method(self, urn)
        memo[urn] = result
        return result

    return wrapper


class JoinRelationship(gen.pydantic.BaseModel):
    description: str
    relationship_type: Literal["many_to_one", "one_to_one"]
    join_type: Literal["left_outer", "inner"]
    left_table: str
    right_table: str
    relationship_columns: list[RelationshipColumn]


class MirrorGenerator:
    def __init__(self, client, max_tables: int = 30, start_urns=None) -> None:
        self.client = client
        self.max_tables = max_tables
        self._registered_tables: dict = {}
        self._joins: defaultdict = defaultdict(list)
        self._candidate_tables: dict = {}
        if start_urns:
            for urn in start_urns:
                self.request_table(urn)

    @_memoised
    def build_logical_table(self, urn):
        logger.debug("Building logical table for {}", urn)
        dataset = self.client.entities.get(urn)
        assert dataset.qualified_name is not None
        name_parts = dataset.qualified_name.split(".", 2)
        pks = [c.field_path for c in dataset.schema if c._base_schema_field().isPartOfKey]
        time_dimensions, dimensions, facts = [], [], []
        for column in dataset.schema:
            parsed_column_type = column.mapped_type.type
            if isinstance(parsed_column_type, (models.TimeTypeClass, models.DateTypeClass)):
                time_dimensions.append(
                    TimeDimension(name=column.field_path, expr=column.field_path, data_type=column.native_type, description=column.description)
                )
            elif isinstance(parsed_column_type, models.NumberTypeClass):
                facts.append(Fact(name=column.field_path, expr=column.field_path, data_type=column.native_type, description=column.description))
            else:
                dimensions.append(
                    Dimension(
                        name=column.field_path,
                        expr=column.field_path,
                        data_type=column.native_type,
                        description=column.description,
                        is_enum=isinstance(parsed_column_type, (models.EnumTypeClass, models.BooleanTypeClass)),
                    )
                )
        return LogicalTable(
            name=dataset.display_name or dataset.urn.name,
            description=dataset.description,
            base_table=BaseTable(database=name_parts[0], schema=name_parts[1], table=name_parts[2]),
            primary_key=PrimaryKey(columns=pks) if pks else None,
            dimensions=dimensions,
            time_dimensions=time_dimensions,
            facts=facts,
        )

    def _get_query_urns(self, urn):
        page_size = 100
        assert gen.MAX_QUERY_URNS_PER_TABLE <= page_size
        variables = {
            "input": {
                "start": 0,
                "count": page_size,
                "source": "SYSTEM",
                "sortInput": {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "DESCENDING"}},
                "orFilters": [{"and": [{"field": "entities", "values": [str(urn)]}]}],
            }
        }
        result = self.client._graph.execute_graphql(gen._list_queries_gql, variables)
        query_urns = []
        for entry in result["listQueries"]["queries"]:
            dataset_urns = [s["dataset"]["urn"] for s in entry["subjects"] if s.get("schemaField") is None]
            if len(dataset_urns) >= 2:
                query_urns.append(entry["urn"])
            if len(query_urns) >= gen.MAX_QUERY_URNS_PER_TABLE:
                break
        return query_urns

    def _infer_joins_from_sql(self, query_urn, default_db, default_schema):
        query = self.client._graph.get_entity_semityped(str(query_urn))
        query_properties = query.get("queryProperties")
        data_platform_instance = query.get("dataPlatformInstance")
        if query_properties is None or data_platform_instance is None:
            return None
        lineage = self.client._graph.parse_sql_lineage(
            sql=query_properties.statement.value,
            platform=data_platform_instance.platform,
            platform_instance=data_platform_instance.instance,
            default_db=default_db,
            default_schema=default_schema,
        )
        if lineage.joins is None:
            return None
        return [gen.SourcedJoinInfo(query_urn=query_urn, query_text=query_properties.statement.value, join=j) for j in lineage.joins]

    def _infer_relationship_from_joins(self, joins):
        client = gen.instructor.from_litellm(gen.completion)
        table_urns = OrderedSet(u for j in joins for u in (*j.join.left_tables, *j.join.right_tables))
        tables = [self.build_logical_table(DatasetUrn.from_string(u)) for u in table_urns]
        tables_str = _tables_adapter.dump_json(tables).decode("utf-8")
        example_sqls = []
        total = 0
        for text in sorted(dict.fromkeys(j.query_text for j in joins), key=len):
            count = _mirror_token_count(text)
            if total + count > gen.MAX_TOKENS_EXAMPLE_SQL:
                break
            example_sqls.append(text)
            total += count
        example_sqls_str = "\n".join(f"<example_sql>{t}</example_sql>" for t in example_sqls)
        relationship = client.chat.completions.create(
            model="gpt-4o-mini",
            response_model=JoinRelationship,
            messages=[
                dict(MIRROR_SYSTEM_MESSAGE),
                {"role": "user", "content": MIRROR_RELATIONSHIP_PROMPT.format(tables=tables_str, example_sqls=example_sqls_str)},
            ],
        )
        return Relationship(
            name=f"{relationship.left_table} -> {relationship.right_table}: {relationship.description}",
            left_table=relationship.left_table,
            right_table=relationship.right_table,
            relationship_columns=relationship.relationship_columns,
            join_type=relationship.join_type,
            relationship_type=relationship.relationship_type,
        )

    def _infer_joins_for_urn(self, start_urn):
        logical_table = self.build_logical_table(start_urn)
        joins = []
        for query_urn in self._get_query_urns(DatasetUrn.from_string(start_urn)):
            query_joins = self._infer_joins_from_sql(
                QueryUrn.from_string(query_urn),
                default_db=logical_table.base_table.database,
                default_schema=logical_table.base_table.schema_name,
            )
            if query_joins is not None:
                joins.extend(query_joins)
        return joins

    @_memoised
    def _get_popularity(self, urn):
        aspect = self.client._graph.get_aspect(str(urn), models.UsageFeaturesClass)
        if not aspect or aspect.queryCountPercentileLast30Days is None:
            return 0
        return min(100, aspect.queryCountPercentileLast30Days)

    def request_table(self, start_urn, _is_internal: bool = False) -> None:
        if start_urn in self._registered_tables:
            return
        if start_urn in self._candidate_tables:
            logger.debug("{} already in queue, skipping", start_urn)
            return
        logger.debug("Adding {} to queue", start_urn)
        self._candidate_tables[start_urn] = self._get_popularity(start_urn) if _is_internal else 100

    def _has_next_candidate(self) -> bool:
        return len(self._candidate_tables) > 0

    def _pop_next_candidate(self):
        centrality: Counter = Counter()
        for joined_tables, joins in self._joins.items():
            for urn in joined_tables:
                centrality[urn] += len(joins)
        scores: Counter = Counter()
        for urn, popularity in self._candidate_tables.items():
            scores[urn] = centrality[urn] + popularity
        (urn, _), = scores.most_common(1)
        del self._candidate_tables[urn]
        return urn

    @mlflow.trace()
    def build(self):
        while len(self._registered_tables) < self.max_tables and self._has_next_candidate():
            urn = self._pop_next_candidate()
            logger.info("Registering logical table for {}", urn)
            assert urn not in self._registered_tables
            self._registered_tables[urn] = self.build_logical_table(urn)
            self._ensure_primary_keys(self._registered_tables[urn])
            for sourced_join in self._infer_joins_for_urn(urn):
                join = sourced_join.join
                if len(join.left_tables) != 1 or len(join.right_tables) != 1:
                    continue
                joined_tables = frozenset([DatasetUrn.from_string(join.left_tables[0]), DatasetUrn.from_string(join.right_tables[0])])
                self._joins[joined_tables].append(sourced_join)
                for table in joined_tables:
                    self.request_table(table, _is_internal=True)
        if len(self._registered_tables) < self.max_tables:
            logger.debug("No more tables to add, stopping")
        else:
            logger.debug("Hit max tables, stopping")
        return self.get_semantic_model()

    def _ensure_primary_keys(self, logical_table) -> None:
        if logical_table.primary_key is not None:
            return
        logger.debug("Inferring primary keys for {}", logical_table.name)
        client = gen.instructor.from_litellm(gen.completion)
        pk_columns = client.chat.completions.create(
            model="gpt-4o-mini",
            response_model=list[str],
            messages=[
                dict(MIRROR_SYSTEM_MESSAGE),
                {"role": "user", "content": MIRROR_PRIMARY_KEY_PROMPT.format(logical_table=logical_table.model_dump_json(indent=2))},
            ],
        )
        logical_table.primary_key = PrimaryKey(columns=pk_columns)

    def get_tables(self):
        return list(self._registered_tables.values())

    def get_relationships(self):
        relationships = []
        for joined_tables, joins in self._joins.items():
            if not all(urn in self._registered_tables for urn in joined_tables):
                logger.debug("Skipping relationship between {} because not all tables are registered", joined_tables)
                continue
            relationship = self._infer_relationship_from_joins(joins)
            if relationship is not None:
                relationships.append(relationship)
        return relationships

    def get_semantic_model(self):
        tables_list = self.get_tables()
        tables = {t.name: t for t in tables_list}
        relationships = self.get_relationships()
        bad_relationships = []
        for i, relationship in enumerate(relationships):
            if relationship.left_table not in tables or relationship.right_table not in tables:
                raise ValueError(f"Relationship {i} references table that is not in the semantic model: {relationship.name}")
            left_table = tables[relationship.left_table]
            right_table = tables[relationship.right_table]
            if left_table.primary_key is None:
                bad_relationships.append((i, f"Relationship {relationship.name} left table {left_table.name} has no primary key"))
                continue
            if right_table.primary_key is None:
                bad_relationships.append((i, f"Relationship {relationship.name} right table {right_table.name} has no primary key"))
                continue
            for column in relationship.relationship_columns:
                if column.left_column not in left_table.primary_key.columns:
                    bad_relationships.append(
                        (i, f"Relationship {relationship.name} left table references column {column.left_column} that is not in the primary key")
                    )
                    break
                if column.right_column not in right_table.primary_key.columns:
                    bad_relationships.append(
                        (i, f"Relationship {relationship.name} right table references column {column.right_column} that is not in the primary key")
                    )
        logger.warning("Bad relationships: {}", bad_relationships)
        bad = {i for i, _ in bad_relationships}
        kept = [r for i, r in enumerate(relationships) if i not in bad]
        return SemanticModel(name="semantic_model", description="TODO", tables=tables_list, relationships=kept)


_tables_adapter = gen.pydantic.TypeAdapter(list[LogicalTable])


# ---- measuring ----


def run(generator_class, data: dict, start: int, measure_memory: bool = False) -> dict[str, Any]:
    clock = Clock()
    catalogue = Catalogue(data, clock)
    install_fakes(clock)
    urns = [DatasetUrn.from_string(d["urn"]) for d in data["datasets"][:start]]
    generator = generator_class(client=catalogue, start_urns=urns)
    if measure_memory:
        tracemalloc.start()
    # A collection of the previous builds' garbage would land on whichever
    # side happens to trigger it: both sides build with the collector off.
    gc.collect()
    gc.disable()
    try:
        begin = CLOCK()
        model = generator.build()
        wall = CLOCK() - begin
    finally:
        gc.enable()
    peak = None
    if measure_memory:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return {
        "wall_s": wall,
        "inside_calls_s": clock.inside,
        "own_s": wall - clock.inside,
        "seconds_by_kind": dict(clock.by_kind),
        "counts": dict(clock.counts),
        "max_dataset_reads_per_urn": max(clock.per_urn["dataset"].values(), default=0),
        "max_usage_reads_per_urn": max(clock.per_urn["usage"].values(), default=0),
        "tables": len(model.tables),
        "relationships": len(model.relationships),
        "join_groups": len(generator._joins),
        "model_json": model.model_dump_json(),
        "peak_traced_bytes": peak,
    }


RECORDS = (BaseTable, Dimension, Fact, LogicalTable, PrimaryKey, Relationship, RelationshipColumn, SemanticModel, TimeDimension)


def own_work_breakdown(data: dict, start: int, rounds: int) -> dict[str, float]:
    """What the extension's own work holds, from extra builds that are not
    among the compared ones: the MLflow span around ``build`` (a build of the
    unwrapped function against a traced one), the building of the model's
    pydantic records (their constructors timed) and the hashing and comparing
    of URNs as map keys (the SDK's own Python methods, timed)."""
    generator_class = gen.SemanticModelGenerator
    traced = generator_class.build
    plain, with_span, records, urn_keys = [], [], [], []
    for _ in range(rounds):
        with_span.append(run(generator_class, data, start)["own_s"])
        generator_class.build = lambda self: traced.__wrapped__(self)
        try:
            plain.append(run(generator_class, data, start)["own_s"])
        finally:
            generator_class.build = traced
        patched = [(cls, "__init__", 0) for cls in RECORDS] + [(Urn, "__hash__", 1), (Urn, "__eq__", 1)]
        originals = [cls.__dict__.get(name) for cls, name, _ in patched]
        spent = [0.0, 0.0]

        def timed(fn, slot):
            def wrapper(*args, **kwargs):
                begin = CLOCK()
                try:
                    return fn(*args, **kwargs)
                finally:
                    spent[slot] += CLOCK() - begin

            return wrapper

        for cls, name, slot in patched:
            setattr(cls, name, timed(getattr(cls, name), slot))
        try:
            run(generator_class, data, start)
        finally:
            for (cls, name, _), original in zip(patched, originals):
                if original is None:
                    delattr(cls, name)
                else:
                    setattr(cls, name, original)
        records.append(spent[0])
        urn_keys.append(spent[1])
    return {
        "build_span_s": statistics.median(with_span) - statistics.median(plain),
        "records_s": statistics.median(records),
        "urn_keys_s": statistics.median(urn_keys),
    }


def summary(values: list[float]) -> dict[str, float]:
    quartiles = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "q1": quartiles[0], "q3": quartiles[2]}


def ms(s: dict[str, float]) -> str:
    return f"{s['median'] * 1000:7.1f} ms (quartiles {s['q1'] * 1000:.1f}-{s['q3'] * 1000:.1f}, range {s['min'] * 1000:.1f}-{s['max'] * 1000:.1f})"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tables", type=int, default=300)
    parser.add_argument("--queries", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--start", type=int, default=2, help="number of start tables (the first ones)")
    parser.add_argument("--rounds", type=int, default=9, help="interleaved rounds (at least 7)")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)
    if args.rounds < 7:
        parser.error("--rounds must be at least 7")

    logger.remove()  # the build's log lines are not what is measured
    data = synthesize(args.tables, args.queries, args.seed)
    # One build of each first: imports, caches and the MLflow store warm up.
    run(gen.SemanticModelGenerator, data, args.start)
    run(MirrorGenerator, data, args.start)
    ours: list[dict] = []
    mirror: list[dict] = []
    for i in range(args.rounds):
        order = [(gen.SemanticModelGenerator, ours), (MirrorGenerator, mirror)]
        for generator_class, results in order if i % 2 == 0 else reversed(order):
            results.append(run(generator_class, data, args.start))
    if {r["model_json"] for r in ours + mirror} != {ours[0]["model_json"]}:
        raise SystemExit("the extension and the mirror built different models")
    memory = run(gen.SemanticModelGenerator, data, args.start, measure_memory=True)
    breakdown = own_work_breakdown(data, args.start, 3)

    own = summary([r["own_s"] for r in ours])
    own_mirror = summary([r["own_s"] for r in mirror])
    wall = summary([r["wall_s"] for r in ours])
    wall_mirror = summary([r["wall_s"] for r in mirror])
    ratios = [a["own_s"] / b["own_s"] for a, b in zip(ours, mirror)]
    ratio = own["median"] / own_mirror["median"]
    kinds = sorted({k for r in ours for k in r["seconds_by_kind"]}, key=lambda k: -statistics.median(r["seconds_by_kind"].get(k, 0) for r in ours))
    by_kind = {k: statistics.median(r["seconds_by_kind"].get(k, 0) for r in ours) for k in kinds}
    counts = ours[0]["counts"]
    result = {
        "snapshot": {"tables": args.tables, "queries": args.queries, "seed": args.seed, "start_tables": args.start},
        "rounds": args.rounds,
        "own_s": {"extension": own, "mirror": own_mirror},
        "wall_s": {"extension": wall, "mirror": wall_mirror},
        "ratio_of_medians": ratio,
        "ratio_per_round": {"median": statistics.median(ratios), "min": min(ratios), "max": max(ratios)},
        "inside_calls_by_kind_s": by_kind,
        "counts": counts,
        "max_dataset_reads_per_urn": max(r["max_dataset_reads_per_urn"] for r in ours),
        "max_usage_reads_per_urn": max(r["max_usage_reads_per_urn"] for r in ours),
        "own_work_breakdown_s": breakdown,
        "peak_traced_bytes": memory["peak_traced_bytes"],
        "max_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    }
    if args.json:
        print(json.dumps(result, indent=2))
    else:
        r0 = ours[0]
        print(f"snapshot: {args.tables} tables, {args.queries} stored queries (seed {args.seed}), {args.start} start tables")
        print(f"model: {r0['tables']} tables, {r0['relationships']} relationships, {r0['join_groups']} join groups (same from both)")
        print(f"{args.rounds} interleaved rounds; medians, quartiles and range:")
        print(f"  build time, extension:      {ms(wall)}")
        print(f"  build time, mirror:         {ms(wall_mirror)}")
        print(f"  own work, extension:        {ms(own)}")
        print(f"  own work, mirror:           {ms(own_mirror)}")
        print(
            f"ratio of own work, extension / mirror: {ratio:.3f} "
            f"(per round: median {statistics.median(ratios):.3f}, range {min(ratios):.3f}-{max(ratios):.3f}); goal <= 1.0"
        )
        print(f"where the extension's build goes (medians, of {wall['median'] * 1000:.1f} ms):")
        for kind in kinds:
            print(f"  {kind:22} {counts.get(kind, 0):6}  {by_kind[kind] * 1000:8.1f} ms  {by_kind[kind] / wall['median'] * 100:5.1f}%")
        print(f"  {'own work':22} {'':6}  {own['median'] * 1000:8.1f} ms  {own['median'] / wall['median'] * 100:5.1f}%")
        print(
            f"    of which the MLflow span around build {breakdown['build_span_s'] * 1000:.1f} ms, "
            f"building the model's pydantic records {breakdown['records_s'] * 1000:.1f} ms, "
            f"hashing and comparing URNs as keys {breakdown['urn_keys_s'] * 1000:.1f} ms (3 extra builds, medians)"
        )
        print(f"most reads of one URN: dataset {result['max_dataset_reads_per_urn']}, usage {result['max_usage_reads_per_urn']}")
        print(f"peak traced memory during build: {memory['peak_traced_bytes'] / 1e6:.1f} MB; process max RSS {result['max_rss_kib'] / 1024:.0f} MiB")
    mlflow.flush_trace_async_logging()
    shutil.rmtree(_STORE, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    sys.exit(main())
