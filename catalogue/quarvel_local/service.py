"""The catalogue service: one GraphQL endpoint over a loaded snapshot.

``POST /api/graphql`` takes ``{"query", "variables", "operationName"}`` and
answers ``{"data", "errors"}``; ``GET /health`` answers when the service is up.
A request that cannot be served gets an error answer; the service goes on.
"""

from __future__ import annotations

import asyncio
import hmac
import json
from collections import OrderedDict
from typing import Any

from graphql import DocumentNode, GraphQLError, execute, parse, validate
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route

from quarvel_local.schema import MAX_PAGE, SCHEMA
from quarvel_local.snapshot import Catalogue

GRAPHQL_PATH = "/api/graphql"
_SORT_FIELDS = {"runsPercentileLast30days"}
_FILTER_FIELDS = {"entities", "source", "platform"}
_DOCUMENT_CACHE_SIZE = 256


class _Root:
    """Top-level resolvers; nested objects are plain dicts resolved by key."""

    def __init__(self, catalogue: Catalogue) -> None:
        self._cat = catalogue

    def dataset(self, _info: Any, urn: str) -> dict[str, Any] | None:
        return self._cat.datasets.get(urn)

    def storedQuery(self, _info: Any, urn: str) -> dict[str, Any] | None:  # noqa: N802 (GraphQL name)
        return self._cat.queries_by_urn.get(urn)

    def listQueries(self, _info: Any, input: dict[str, Any]) -> dict[str, Any]:  # noqa: N802
        start, count = input.get("start", 0), input.get("count", 20)
        if start is None or start < 0:
            raise GraphQLError("start must be 0 or more")
        if count is None or not 0 <= count <= MAX_PAGE:
            raise GraphQLError(f"count must be between 0 and {MAX_PAGE}")
        matches = _matching(self._cat, input)
        sort = input.get("sortInput")
        if sort:
            crit = sort["sortCriterion"]
            if crit["field"] not in _SORT_FIELDS:
                raise GraphQLError(f'Unsupported sort field "{crit["field"]}"')
            descending = crit["sortOrder"] == "DESCENDING"
            known = [q for q in matches if q["runsPercentileLast30days"] is not None]
            unknown = [q for q in matches if q["runsPercentileLast30days"] is None]
            # Stable in either direction: ties keep catalogue order; unknown values go last.
            known.sort(key=lambda q: -q["runsPercentileLast30days"] if descending else q["runsPercentileLast30days"])
            matches = known + unknown
        page = matches[start : start + count]
        return {"start": start, "count": len(page), "total": len(matches), "queries": page}


def _matching(cat: Catalogue, input: dict[str, Any]) -> list[dict[str, Any]]:
    source = input.get("source")
    text = (input.get("query") or "").strip().lower()
    if text == "*":
        text = ""
    or_filters = input.get("orFilters") or []
    for group in or_filters:
        for cond in group["and"]:
            if cond["field"] not in _FILTER_FIELDS:
                raise GraphQLError(f'Unsupported filter field "{cond["field"]}"')

    def facet(i: int, q: dict[str, Any], cond: dict[str, Any]) -> bool:
        values = cond["values"]
        field = cond["field"]
        if field == "entities":
            hit = not cat.query_entities[i].isdisjoint(values)
        elif field == "source":
            hit = q["source"] in values
        else:
            platform = q["platform"]
            hit = platform is not None and (platform["urn"] in values or platform["name"] in values)
        return hit != bool(cond.get("negated"))

    out = []
    for i, q in enumerate(cat.queries):
        if source is not None and q["source"] != source:
            continue
        if text and text not in q["searchText"]:
            continue
        if or_filters and not any(all(facet(i, q, c) for c in g["and"]) for g in or_filters):
            continue
        out.append(q)
    return out


def _error(status: int, message: str) -> JSONResponse:
    return JSONResponse({"data": None, "errors": [{"message": message}]}, status_code=status)


def create_app(catalogue: Catalogue, token: str | None = None, delay: float = 0.0) -> Starlette:
    """The ASGI app serving ``catalogue``.

    With ``token`` set, requests must carry ``Authorization: Bearer <token>``.
    ``delay`` (seconds) holds every GraphQL answer back, to play a slow service.
    """
    root = _Root(catalogue)
    documents: OrderedDict[str, DocumentNode | list[dict[str, Any]]] = OrderedDict()
    expected = f"Bearer {token}".encode() if token else None

    def prepare(query: str) -> DocumentNode | list[dict[str, Any]]:
        # Parsing and validating dominate a request's cost; callers repeat documents.
        cached = documents.get(query)
        if cached is not None:
            documents.move_to_end(query)
            return cached
        try:
            document = parse(query)
        except GraphQLError as e:
            return [e.formatted]
        errors = validate(SCHEMA, document)
        result: DocumentNode | list[dict[str, Any]] = [e.formatted for e in errors] if errors else document
        documents[query] = result
        if len(documents) > _DOCUMENT_CACHE_SIZE:
            documents.popitem(last=False)
        return result

    async def graphql_endpoint(request: Request) -> JSONResponse:
        if expected is not None:
            given = request.headers.get("authorization", "").encode()
            if not hmac.compare_digest(given, expected):
                return _error(401, "Unauthorized: missing or wrong bearer token")
        try:
            body = json.loads(await request.body())
        except (json.JSONDecodeError, UnicodeDecodeError):
            return _error(400, "Request body is not valid JSON")
        if not isinstance(body, dict) or not isinstance(body.get("query"), str):
            return _error(400, 'Request body must be an object with a "query" text')
        variables = body.get("variables")
        operation = body.get("operationName")
        if variables is not None and not isinstance(variables, dict):
            return _error(400, '"variables" must be an object')
        if operation is not None and not isinstance(operation, str):
            return _error(400, '"operationName" must be a text')
        if delay:
            await asyncio.sleep(delay)
        prepared = prepare(body["query"])
        if isinstance(prepared, list):
            return JSONResponse({"data": None, "errors": prepared})
        result = execute(SCHEMA, prepared, root_value=root, variable_values=variables, operation_name=operation)
        payload: dict[str, Any] = {"data": result.data}  # type: ignore[union-attr]
        if result.errors:  # type: ignore[union-attr]
            payload["errors"] = [e.formatted for e in result.errors]  # type: ignore[union-attr]
        return JSONResponse(payload)

    async def health(_request: Request) -> JSONResponse:
        return JSONResponse({"status": "ok", "datasets": len(catalogue.datasets), "queries": len(catalogue.queries)})

    return Starlette(
        routes=[
            Route(GRAPHQL_PATH, graphql_endpoint, methods=["POST"]),
            Route("/health", health, methods=["GET"]),
        ]
    )
