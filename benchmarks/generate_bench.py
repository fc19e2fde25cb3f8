"""Benchmark of the semantic model generator's build.

A build over a large synthetic catalogue snapshot (``quarvel_local.synth``),
through in-process fakes of the catalogue client and of ``completion`` that
answer at once from data prepared before the build (SQL lineage is parsed up
front with the catalogue SDK's parser). Prints the wall time of ``build``,
the number of calls of each kind, the most reads of one URN, peak memory and
the share of the build spent outside the calls it makes: the catalogue calls
and the language-model requests (instructor's client and ``create``, the
traced completion function and the fake behind it).

    python benchmarks/generate_bench.py [--tables 300] [--queries 3000] [--seed 0]
                                        [--start 2] [--repeat 3] [--json]

Goals: own work under 5% of the build, and no catalogue read of one URN
repeated within a build beyond one dataset read and one usage read per table.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import sys
import tempfile
import time
import tracemalloc
from collections import Counter
from pathlib import Path
from typing import Any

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
from quarvel.metadata.urns import DatasetUrn, Urn  # noqa: E402
from quarvel.sdk.main_client import Dataset, SchemaField  # noqa: E402
from quarvel.sql_parsing.sqlglot_lineage import sqlglot_lineage  # noqa: E402
from quarvel_local.synth import synthesize  # noqa: E402

import veltrane.generate as gen  # noqa: E402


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
        start = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            spent = time.perf_counter() - start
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
        self.lineage: dict[str, Any] = {}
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
            if q["sql"] not in self.lineage:
                self.lineage[q["sql"]] = sqlglot_lineage(
                    q["sql"], platform=q["platform"], platform_instance=q.get("instance"), default_db=None, default_schema=None
                )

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
        return self.clock.timed("lineage parses", self.lineage.__getitem__, sql)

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


def run(data: dict, start: int, measure_memory: bool) -> dict[str, Any]:
    clock = Clock()
    catalogue = Catalogue(data, clock)
    install_fakes(clock)
    urns = [DatasetUrn.from_string(d["urn"]) for d in data["datasets"][:start]]
    generator = gen.SemanticModelGenerator(client=catalogue, start_urns=urns)
    if measure_memory:
        tracemalloc.start()
    begin = time.perf_counter()
    model = generator.build()
    wall = time.perf_counter() - begin
    peak = None
    if measure_memory:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return {
        "wall_s": wall,
        "inside_calls_s": clock.inside,
        "own_share": (wall - clock.inside) / wall,
        "seconds_by_kind": dict(clock.by_kind),
        "counts": dict(clock.counts),
        "max_dataset_reads_per_urn": max(clock.per_urn["dataset"].values(), default=0),
        "max_usage_reads_per_urn": max(clock.per_urn["usage"].values(), default=0),
        "tables": len(model.tables),
        "relationships": len(model.relationships),
        "join_groups": len(generator._joins),
        "peak_traced_bytes": peak,
    }


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tables", type=int, default=300)
    parser.add_argument("--queries", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--start", type=int, default=2, help="number of start tables (the first ones)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)

    from loguru import logger

    logger.remove()  # the build's log lines are not what is measured
    data = synthesize(args.tables, args.queries, args.seed)
    runs = [run(data, args.start, measure_memory=False) for _ in range(args.repeat)]
    memory = run(data, args.start, measure_memory=True)
    best = min(runs, key=lambda r: r["wall_s"])
    result = {
        "snapshot": {"tables": args.tables, "queries": args.queries, "seed": args.seed, "start_tables": args.start},
        "best": best,
        "wall_s_all": [round(r["wall_s"], 4) for r in runs],
        "peak_traced_bytes": memory["peak_traced_bytes"],
        "max_rss_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    }
    if args.json:
        print(json.dumps(result, indent=2))
    else:
        print(f"snapshot: {args.tables} tables, {args.queries} stored queries (seed {args.seed}), {args.start} start tables")
        print(f"model: {best['tables']} tables, {best['relationships']} relationships, {best['join_groups']} join groups")
        print(f"build wall time: {best['wall_s'] * 1000:.1f} ms (runs: {', '.join(f'{w * 1000:.1f}' for w in result['wall_s_all'])} ms)")
        print(f"inside calls: {best['inside_calls_s'] * 1000:.1f} ms; own work: {best['own_share'] * 100:.1f}% of the build")
        spent = best["seconds_by_kind"]
        print("time inside calls by kind: " + ", ".join(f"{k} {v * 1000:.1f} ms" for k, v in sorted(spent.items(), key=lambda kv: -kv[1])))
        for kind in (
            "dataset reads",
            "usage reads",
            "listings",
            "stored-query reads",
            "lineage parses",
            "completion clients",
            "language-model calls",
            "token encodings",
            "URN parses",
        ):
            print(f"  {kind:22} {best['counts'].get(kind, 0):6}  {spent.get(kind, 0) * 1000:8.1f} ms")
        print(f"most reads of one URN: dataset {best['max_dataset_reads_per_urn']}, usage {best['max_usage_reads_per_urn']}")
        print(f"peak traced memory during build: {memory['peak_traced_bytes'] / 1e6:.1f} MB; process max RSS {result['max_rss_kib'] / 1024:.0f} MiB")
    mlflow.flush_trace_async_logging()
    shutil.rmtree(_STORE, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    sys.exit(main())
