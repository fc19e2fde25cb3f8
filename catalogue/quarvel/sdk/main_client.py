"""Catalogue client: typed reads over the catalogue service's GraphQL endpoint.

Settings from the environment (``QuarvelClient.from_env``):

- ``QUARVEL_SERVER``: base URL of the catalogue service (required);
- ``QUARVEL_TOKEN``: bearer token (optional; kept as a secret, never shown);
- ``QUARVEL_TIMEOUT``: seconds to wait for the service per request (default 30).

Every read is one POST of a fixed GraphQL document with its values passed as
variables, over one keep-alive HTTP session.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, TypeVar

import requests
from pydantic import SecretStr

from quarvel.metadata import schema_classes as models
from quarvel.metadata.urns import DatasetUrn, InvalidUrnError, Urn
from quarvel.sql_parsing.sqlglot_lineage import SqlParsingResult, sqlglot_lineage

DEFAULT_TIMEOUT = 30.0
GRAPHQL_PATH = "/api/graphql"
# Longest part of a service's answer quoted in an error.
_MAX_QUOTED = 500


class QuarvelError(Exception):
    """Base of the client's errors."""


class QuarvelConfigError(QuarvelError, ValueError):
    """Missing or invalid client settings."""


class QuarvelServiceError(QuarvelError):
    """The service could not be reached, or answered with an error."""

    def __init__(self, message: str, status: int | None = None) -> None:
        super().__init__(message)
        self.status = status


class QuarvelGraphQLError(QuarvelServiceError):
    """The service answered a GraphQL request with ``errors``."""

    def __init__(self, errors: list[dict[str, Any]]) -> None:
        self.errors = errors
        messages = "; ".join(str(e.get("message", e)) if isinstance(e, dict) else str(e) for e in errors)
        super().__init__(f"Catalogue service error: {messages}")


class QuarvelNotFoundError(QuarvelError, LookupError):
    """The catalogue holds no entity with this URN."""


_DATASET_DOC = """
query getDataset($urn: String!, $withProperties: Boolean!, $withSchema: Boolean!, $withUsage: Boolean!,
                 $withInstance: Boolean!) {
  dataset(urn: $urn) {
    urn
    properties @include(if: $withProperties) { name qualifiedName description }
    schemaMetadata @include(if: $withSchema) {
      fields { fieldPath nativeDataType type isPartOfKey nullable description }
    }
    usageFeatures @include(if: $withUsage) { queryCountLast30Days queryCountPercentileLast30Days }
    dataPlatformInstance @include(if: $withInstance) { platform { urn } instance }
  }
}
"""

_QUERY_DOC = """
query getStoredQuery($urn: String!) {
  storedQuery(urn: $urn) {
    urn
    properties { statement { value language } source name description }
    subjects { dataset { urn } schemaField { urn } }
    dataPlatformInstance { platform { urn } instance }
  }
}
"""

_DATASET_ASPECTS = {
    models.DatasetPropertiesClass.ASPECT_NAME: "withProperties",
    models.SchemaMetadataClass.ASPECT_NAME: "withSchema",
    models.UsageFeaturesClass.ASPECT_NAME: "withUsage",
    models.DataPlatformInstanceClass.ASPECT_NAME: "withInstance",
}
_QUERY_ASPECTS = {
    models.QueryPropertiesClass.ASPECT_NAME,
    models.QuerySubjectsClass.ASPECT_NAME,
    models.DataPlatformInstanceClass.ASPECT_NAME,
}

A = TypeVar("A")


def _schema_field(raw: dict[str, Any]) -> models.SchemaFieldClass:
    type_class = models.TYPE_CLASSES[raw["type"]]
    return models.SchemaFieldClass(
        fieldPath=raw["fieldPath"],
        nativeDataType=raw["nativeDataType"],
        type=models.SchemaFieldDataTypeClass(type=type_class()),
        description=raw.get("description"),
        isPartOfKey=raw.get("isPartOfKey"),
        nullable=bool(raw.get("nullable")),
    )


def _instance(raw: dict[str, Any] | None) -> models.DataPlatformInstanceClass | None:
    if raw is None:
        return None
    return models.DataPlatformInstanceClass(platform=raw["platform"]["urn"], instance=raw.get("instance"))


def _dataset_aspects(raw: dict[str, Any]) -> dict[str, Any]:
    aspects: dict[str, Any] = {}
    if (p := raw.get("properties")) is not None:
        aspects["datasetProperties"] = models.DatasetPropertiesClass(
            name=p.get("name"), qualifiedName=p.get("qualifiedName"), description=p.get("description")
        )
    if (s := raw.get("schemaMetadata")) is not None:
        aspects["schemaMetadata"] = models.SchemaMetadataClass(fields=[_schema_field(f) for f in s["fields"]])
    if (u := raw.get("usageFeatures")) is not None:
        aspects["usageFeatures"] = models.UsageFeaturesClass(
            queryCountLast30Days=u.get("queryCountLast30Days"),
            queryCountPercentileLast30Days=u.get("queryCountPercentileLast30Days"),
        )
    if (i := _instance(raw.get("dataPlatformInstance"))) is not None:
        aspects["dataPlatformInstance"] = i
    return aspects


def _query_aspects(raw: dict[str, Any]) -> dict[str, Any]:
    aspects: dict[str, Any] = {}
    if (p := raw.get("properties")) is not None:
        aspects["queryProperties"] = models.QueryPropertiesClass(
            statement=models.QueryStatementClass(value=p["statement"]["value"], language=p["statement"]["language"]),
            source=p["source"],
            name=p.get("name"),
            description=p.get("description"),
        )
    aspects["querySubjects"] = models.QuerySubjectsClass(
        subjects=[
            models.QuerySubjectClass(entity=(s["schemaField"] or s["dataset"])["urn"]) for s in raw.get("subjects") or []
        ]
    )
    if (i := _instance(raw.get("dataPlatformInstance"))) is not None:
        aspects["dataPlatformInstance"] = i
    return aspects


class SchemaField:
    """One column of a dataset's schema."""

    __slots__ = ("_field",)

    def __init__(self, field: models.SchemaFieldClass) -> None:
        self._field = field

    @property
    def field_path(self) -> str:
        return self._field.fieldPath

    @property
    def native_type(self) -> str:
        return self._field.nativeDataType

    @property
    def description(self) -> str | None:
        return self._field.description

    @property
    def mapped_type(self) -> models.SchemaFieldDataTypeClass:
        return self._field.type

    @property
    def nullable(self) -> bool:
        return self._field.nullable

    def _base_schema_field(self) -> models.SchemaFieldClass:
        return self._field

    def __repr__(self) -> str:
        return f"SchemaField({self.field_path!r}, {self.native_type!r})"


@dataclass
class Dataset:
    """A dataset as ``entities.get`` returns it."""

    urn: DatasetUrn
    qualified_name: str | None
    display_name: str | None
    description: str | None
    schema: list[SchemaField]
    usage: models.UsageFeaturesClass | None = None


class _GraphClient:
    def __init__(self, server: str, token: SecretStr | None, timeout: float) -> None:
        self._endpoint = server.rstrip("/") + GRAPHQL_PATH
        self._timeout = timeout
        self._session = requests.Session()
        self._session.headers["Content-Type"] = "application/json"
        if token is not None:
            self._session.headers["Authorization"] = f"Bearer {token.get_secret_value()}"

    def __repr__(self) -> str:
        return f"_GraphClient({self._endpoint!r})"

    def close(self) -> None:
        self._session.close()

    def execute_graphql(
        self, query: str, variables: dict[str, Any] | None = None, operation_name: str | None = None
    ) -> dict[str, Any]:
        """Run one GraphQL operation; returns its ``data`` object."""
        body: dict[str, Any] = {"query": query, "variables": variables or {}}
        if operation_name is not None:
            body["operationName"] = operation_name
        try:
            resp = self._session.post(self._endpoint, json=body, timeout=self._timeout)
        except requests.Timeout:
            raise QuarvelServiceError(
                f"Catalogue service at {self._endpoint} did not answer within {self._timeout:g} s"
            ) from None
        except requests.RequestException as e:
            raise QuarvelServiceError(f"Cannot reach catalogue service at {self._endpoint}: {e}") from None
        try:
            payload = resp.json()
        except ValueError:
            payload = None
        errors = payload.get("errors") if isinstance(payload, dict) else None
        if resp.status_code >= 400:
            if errors:
                detail = "; ".join(str(e.get("message", e)) if isinstance(e, dict) else str(e) for e in errors)
            else:
                detail = resp.text[:_MAX_QUOTED]
            raise QuarvelServiceError(f"Catalogue service answered HTTP {resp.status_code}: {detail}", resp.status_code)
        if errors:
            raise QuarvelGraphQLError(errors)
        if not isinstance(payload, dict) or not isinstance(payload.get("data"), dict):
            raise QuarvelServiceError(f"Catalogue service answered without data: {resp.text[:_MAX_QUOTED]}")
        return payload["data"]

    def _dataset(self, urn: str, aspects: set[str]) -> dict[str, Any] | None:
        variables: dict[str, Any] = {"urn": urn}
        variables.update({flag: name in aspects for name, flag in _DATASET_ASPECTS.items()})
        return self.execute_graphql(_DATASET_DOC, variables)["dataset"]

    def get_entity_semityped(self, entity_urn: str, aspects: list[str] | None = None) -> dict[str, Any]:
        """The entity's aspects by aspect name; absent aspects (or entity) are left out."""
        urn = Urn.from_string(entity_urn)
        if urn.entity_type == "dataset":
            raw = self._dataset(str(urn), set(aspects) if aspects is not None else set(_DATASET_ASPECTS))
            found = _dataset_aspects(raw) if raw is not None else {}
        elif urn.entity_type == "query":
            raw = self.execute_graphql(_QUERY_DOC, {"urn": str(urn)})["storedQuery"]
            found = _query_aspects(raw) if raw is not None else {}
        else:
            # The catalogue service holds datasets and stored queries only.
            found = {}
        if aspects is not None:
            found = {k: v for k, v in found.items() if k in aspects}
        return found

    def get_aspect(self, entity_urn: str, aspect_type: type[A]) -> A | None:
        """One aspect of an entity, or None when the entity or the aspect is absent."""
        name = getattr(aspect_type, "ASPECT_NAME", "")
        if name not in _DATASET_ASPECTS and name not in _QUERY_ASPECTS:
            raise QuarvelError(f"Aspect class {aspect_type.__name__} is not served by the catalogue")
        return self.get_entity_semityped(entity_urn, [name]).get(name)

    def parse_sql_lineage(
        self,
        sql: str,
        *,
        platform: str,
        platform_instance: str | None = None,
        default_db: str | None = None,
        default_schema: str | None = None,
        env: str = "PROD",
    ) -> SqlParsingResult:
        """Tables and joins of ``sql``, parsed locally (no request)."""
        return sqlglot_lineage(
            sql,
            platform=platform,
            platform_instance=platform_instance,
            default_db=default_db,
            default_schema=default_schema,
            env=env,
        )


class _Entities:
    def __init__(self, graph: _GraphClient) -> None:
        self._graph = graph

    def get(self, urn: DatasetUrn | str) -> Dataset:
        """The dataset with its properties, schema and usage; raises when the catalogue lacks it."""
        durn = DatasetUrn.from_string(urn)
        raw = self._graph._dataset(str(durn), set(_DATASET_ASPECTS))
        if raw is None:
            raise QuarvelNotFoundError(f"Dataset {durn} not found in the catalogue")
        aspects = _dataset_aspects(raw)
        props = aspects.get("datasetProperties") or models.DatasetPropertiesClass()
        schema = aspects.get("schemaMetadata") or models.SchemaMetadataClass()
        return Dataset(
            urn=durn,  # type: ignore[arg-type]
            qualified_name=props.qualifiedName,
            display_name=props.name,
            description=props.description,
            schema=[SchemaField(f) for f in schema.fields],
            usage=aspects.get("usageFeatures"),
        )


def _timeout_from(text: str | None) -> float:
    if text is None or not text.strip():
        return DEFAULT_TIMEOUT
    try:
        value = float(text)
    except ValueError:
        raise QuarvelConfigError(f"QUARVEL_TIMEOUT must be a number of seconds, got {text!r}") from None
    if not 0 < value <= 3600:
        raise QuarvelConfigError(f"QUARVEL_TIMEOUT must be between 0 and 3600 seconds, got {text!r}")
    return value


class QuarvelClient:
    """Client of one catalogue service."""

    def __init__(self, server: str, token: str | SecretStr | None = None, timeout: float = DEFAULT_TIMEOUT) -> None:
        if not server or not server.startswith(("http://", "https://")):
            raise QuarvelConfigError(f"Catalogue server must be an http(s) URL, got {server!r}")
        if isinstance(token, str):
            token = SecretStr(token) if token else None
        self.server = server.rstrip("/")
        self._token = token
        self.timeout = timeout
        self._graph = _GraphClient(self.server, token, timeout)
        self.entities = _Entities(self._graph)

    @classmethod
    def from_env(cls) -> QuarvelClient:
        server = os.environ.get("QUARVEL_SERVER", "").strip()
        if not server:
            raise QuarvelConfigError("QUARVEL_SERVER is not set: give the base URL of the catalogue service")
        token = os.environ.get("QUARVEL_TOKEN") or None
        return cls(server, token=token, timeout=_timeout_from(os.environ.get("QUARVEL_TIMEOUT")))

    def close(self) -> None:
        self._graph.close()

    def __enter__(self) -> QuarvelClient:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        token = ", token=SecretStr('**********')" if self._token is not None else ""
        return f"QuarvelClient(server={self.server!r}{token})"


__all__ = [
    "Dataset",
    "InvalidUrnError",
    "QuarvelClient",
    "QuarvelConfigError",
    "QuarvelError",
    "QuarvelGraphQLError",
    "QuarvelNotFoundError",
    "QuarvelServiceError",
    "SchemaField",
]
