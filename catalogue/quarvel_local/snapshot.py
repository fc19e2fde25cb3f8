"""Catalogue snapshot files: loading and validation.

A snapshot is one JSON object::

    {"datasets": [{"urn", "qualified_name", "display_name", "description",
                   "platform_instance", "usage": {"query_count_last_30_days",
                   "query_count_percentile_last_30_days"}, "fields": [{"path",
                   "native_type", "type", "key", "description", "nullable"}]}],
     "queries":  [{"urn", "name", "description", "sql", "platform", "instance",
                   "source", "runs_percentile_last_30_days",
                   "subjects": [{"dataset", "field"}]}]}

Only ``urn`` (and ``path``, ``native_type``, ``type`` of a field, ``dataset``
of a subject) are required. A dataset without ``fields`` has no schema; a
query without ``sql`` or without ``platform`` lacks that aspect. Every
problem is reported with the place it was found, e.g.
``datasets[2].fields[0].type``.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from quarvel.metadata.schema_classes import TYPE_CLASSES
from quarvel.metadata.urns import DataPlatformUrn, DatasetUrn, InvalidUrnError, QueryUrn, SchemaFieldUrn, Urn


class SnapshotError(ValueError):
    """A snapshot file that cannot be served."""


_DATASET_KEYS = {"urn", "qualified_name", "display_name", "description", "platform_instance", "usage", "fields"}
_USAGE_KEYS = {"query_count_last_30_days", "query_count_percentile_last_30_days"}
_FIELD_KEYS = {"path", "native_type", "type", "key", "description", "nullable"}
_QUERY_KEYS = {
    "urn",
    "name",
    "description",
    "sql",
    "platform",
    "instance",
    "source",
    "runs_percentile_last_30_days",
    "subjects",
}
_SUBJECT_KEYS = {"dataset", "field"}
_SOURCES = ("MANUAL", "SYSTEM")


@dataclass
class Catalogue:
    """A validated snapshot, shaped as the GraphQL objects the service returns."""

    datasets: dict[str, dict[str, Any]] = field(default_factory=dict)
    queries: list[dict[str, Any]] = field(default_factory=list)
    queries_by_urn: dict[str, dict[str, Any]] = field(default_factory=dict)
    # Per query (same order as ``queries``): the URNs of its subject datasets and columns.
    query_entities: list[frozenset[str]] = field(default_factory=list)


class _Checker:
    def __init__(self, source: str) -> None:
        self.source = source

    def fail(self, place: str, problem: str) -> SnapshotError:
        return SnapshotError(f"{self.source}: {place}: {problem}")

    def obj(self, value: Any, place: str, allowed: set[str], required: tuple[str, ...] = ()) -> dict[str, Any]:
        if not isinstance(value, dict):
            raise self.fail(place, f"expected an object, found {type(value).__name__}")
        unknown = sorted(set(value) - allowed)
        if unknown:
            raise self.fail(f"{place}.{unknown[0]}", "unknown key")
        for key in required:
            if value.get(key) is None:
                raise self.fail(f"{place}.{key}", "required")
        return value

    def list(self, value: Any, place: str) -> list[Any]:
        if not isinstance(value, list):
            raise self.fail(place, f"expected a list, found {type(value).__name__}")
        return value

    def text(self, value: Any, place: str, optional: bool = True) -> str | None:
        if value is None and optional:
            return None
        if not isinstance(value, str) or (not optional and not value):
            raise self.fail(place, "expected a non-empty text" if not optional else "expected a text")
        return value

    def number(self, value: Any, place: str, integer: bool = False) -> float | int | None:
        if value is None:
            return None
        ok = isinstance(value, int) if integer else isinstance(value, (int, float))
        if isinstance(value, bool) or not ok:
            raise self.fail(place, "expected an integer" if integer else "expected a number")
        return value

    def flag(self, value: Any, place: str) -> bool | None:
        if value is not None and not isinstance(value, bool):
            raise self.fail(place, "expected true or false")
        return value

    def urn(self, value: Any, place: str, cls: type[Urn]) -> Urn:
        text = self.text(value, place, optional=False)
        try:
            return cls.from_string(text)
        except InvalidUrnError as e:
            raise self.fail(place, str(e)) from None


def _platform(urn_text: str) -> dict[str, str]:
    name = DataPlatformUrn.from_string(urn_text).platform_name  # type: ignore[attr-defined]
    return {"urn": urn_text, "name": name}


def _stub_dataset(urn: DatasetUrn) -> dict[str, Any]:
    # A subject may name a dataset the catalogue holds no metadata for.
    return {
        "urn": str(urn),
        "name": urn.name,
        "platform": _platform(urn.platform),
        "dataPlatformInstance": None,
        "properties": None,
        "schemaMetadata": None,
        "usageFeatures": None,
    }


def build_catalogue(data: Any, source: str = "snapshot") -> Catalogue:
    """Validate parsed snapshot data and index it for serving."""
    c = _Checker(source)
    top = c.obj(data, "snapshot", {"datasets", "queries"})
    cat = Catalogue()

    for i, raw in enumerate(c.list(top.get("datasets", []), "datasets")):
        place = f"datasets[{i}]"
        d = c.obj(raw, place, _DATASET_KEYS, ("urn",))
        urn = c.urn(d["urn"], f"{place}.urn", DatasetUrn)
        assert isinstance(urn, DatasetUrn)
        if str(urn) in cat.datasets:
            raise c.fail(f"{place}.urn", f"duplicate dataset {urn}")
        platform = urn.get_data_platform_urn().platform_name
        if platform == "snowflake" and urn.name != urn.name.lower():
            raise c.fail(f"{place}.urn", "snowflake dataset names are lower case")
        fields = None
        if d.get("fields") is not None:
            fields = []
            paths: set[str] = set()
            for j, rawf in enumerate(c.list(d["fields"], f"{place}.fields")):
                fplace = f"{place}.fields[{j}]"
                f = c.obj(rawf, fplace, _FIELD_KEYS, ("path", "native_type", "type"))
                path = c.text(f["path"], f"{fplace}.path", optional=False)
                if path in paths:
                    raise c.fail(f"{fplace}.path", f"duplicate field {path!r}")
                paths.add(path)
                type_name = f["type"]
                if type_name not in TYPE_CLASSES:
                    raise c.fail(f"{fplace}.type", f"{type_name!r} is not one of {', '.join(TYPE_CLASSES)}")
                fields.append(
                    {
                        "fieldPath": path,
                        "nativeDataType": c.text(f["native_type"], f"{fplace}.native_type", optional=False),
                        "type": type_name,
                        "isPartOfKey": c.flag(f.get("key"), f"{fplace}.key"),
                        "nullable": bool(c.flag(f.get("nullable"), f"{fplace}.nullable")),
                        "description": c.text(f.get("description"), f"{fplace}.description"),
                    }
                )
        usage = None
        if d.get("usage") is not None:
            u = c.obj(d["usage"], f"{place}.usage", _USAGE_KEYS)
            usage = {
                "queryCountLast30Days": c.number(
                    u.get("query_count_last_30_days"), f"{place}.usage.query_count_last_30_days", integer=True
                ),
                "queryCountPercentileLast30Days": c.number(
                    u.get("query_count_percentile_last_30_days"), f"{place}.usage.query_count_percentile_last_30_days"
                ),
            }
        instance = c.text(d.get("platform_instance"), f"{place}.platform_instance")
        cat.datasets[str(urn)] = {
            "urn": str(urn),
            "name": urn.name,
            "platform": _platform(urn.platform),
            "dataPlatformInstance": {"platform": _platform(urn.platform), "instance": instance},
            "properties": {
                "name": c.text(d.get("display_name"), f"{place}.display_name"),
                "qualifiedName": c.text(d.get("qualified_name"), f"{place}.qualified_name"),
                "description": c.text(d.get("description"), f"{place}.description"),
            },
            "schemaMetadata": None if fields is None else {"fields": fields},
            "usageFeatures": usage,
        }

    for i, raw in enumerate(c.list(top.get("queries", []), "queries")):
        place = f"queries[{i}]"
        q = c.obj(raw, place, _QUERY_KEYS, ("urn",))
        urn = c.urn(q["urn"], f"{place}.urn", QueryUrn)
        if str(urn) in cat.queries_by_urn:
            raise c.fail(f"{place}.urn", f"duplicate query {urn}")
        source = q.get("source", "SYSTEM")
        if source not in _SOURCES:
            raise c.fail(f"{place}.source", f"{source!r} is not one of {', '.join(_SOURCES)}")
        platform = None
        if q.get("platform") is not None:
            ptext = c.text(q["platform"], f"{place}.platform", optional=False)
            try:
                platform = _platform(str(DataPlatformUrn(ptext)))
            except InvalidUrnError as e:
                raise c.fail(f"{place}.platform", str(e)) from None
        sql = c.text(q.get("sql"), f"{place}.sql")
        subjects = []
        entities: set[str] = set()
        for j, raws in enumerate(c.list(q.get("subjects", []), f"{place}.subjects")):
            splace = f"{place}.subjects[{j}]"
            s = c.obj(raws, splace, _SUBJECT_KEYS, ("dataset",))
            durn = c.urn(s["dataset"], f"{splace}.dataset", DatasetUrn)
            assert isinstance(durn, DatasetUrn)
            dataset = cat.datasets.get(str(durn)) or _stub_dataset(durn)
            schema_field = None
            fpath = c.text(s.get("field"), f"{splace}.field")
            if fpath is not None:
                schema = dataset["schemaMetadata"]
                if schema is not None and fpath not in {f["fieldPath"] for f in schema["fields"]}:
                    raise c.fail(f"{splace}.field", f"{durn} has no field {fpath!r}")
                try:
                    furn = str(SchemaFieldUrn(durn, fpath))
                except InvalidUrnError as e:
                    raise c.fail(f"{splace}.field", str(e)) from None
                schema_field = {"urn": furn, "fieldPath": fpath}
                entities.add(furn)
            entities.add(str(durn))
            subjects.append({"dataset": dataset, "schemaField": schema_field})
        query = {
            "urn": str(urn),
            "properties": None
            if sql is None
            else {
                "statement": {"value": sql, "language": "SQL"},
                "source": source,
                "name": c.text(q.get("name"), f"{place}.name"),
                "description": c.text(q.get("description"), f"{place}.description"),
            },
            "source": source,
            "subjects": subjects,
            "platform": platform,
            "dataPlatformInstance": None
            if platform is None
            else {"platform": platform, "instance": c.text(q.get("instance"), f"{place}.instance")},
            "runsPercentileLast30days": c.number(
                q.get("runs_percentile_last_30_days"), f"{place}.runs_percentile_last_30_days"
            ),
            "searchText": ((sql or "") + "\n" + (q.get("name") or "")).lower(),
        }
        cat.queries.append(query)
        cat.queries_by_urn[str(urn)] = query
        cat.query_entities.append(frozenset(entities))
    return cat


def load_snapshot(path: str | os.PathLike[str]) -> Catalogue:
    """Read and validate a snapshot file; raises ``SnapshotError`` naming the place of a fault."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except OSError as e:
        raise SnapshotError(f"{path}: cannot read: {e.strerror or e}") from None
    try:
        data = json.loads(text)
    except json.JSONDecodeError as e:
        raise SnapshotError(f"{path}: line {e.lineno} column {e.colno}: invalid JSON: {e.msg}") from None
    return build_catalogue(data, str(path))
