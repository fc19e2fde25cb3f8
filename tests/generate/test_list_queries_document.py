"""The GraphQL document installed beside the extension."""

from __future__ import annotations

from pathlib import Path

import veltrane
from graphql import FieldNode, OperationDefinitionNode, parse, validate
from quarvel_local.schema import SCHEMA

INSTALLED = Path(veltrane.__file__).with_name("list_queries.gql")


def selected_paths(node, prefix=()) -> set[tuple[str, ...]]:
    paths = set()
    for sel in node.selection_set.selections if node.selection_set else []:
        if isinstance(sel, FieldNode):
            path = (*prefix, sel.name.value)
            paths.add(path)
            paths |= selected_paths(sel, path)
    return paths


def test_installed_document_validates_and_selects_what_the_generator_reads():
    document = parse(INSTALLED.read_text())
    assert validate(SCHEMA, document) == []
    [operation] = document.definitions
    assert isinstance(operation, OperationDefinitionNode)
    assert [v.variable.name.value for v in operation.variable_definitions] == ["input"]
    paths = selected_paths(operation)
    for path in [
        ("listQueries", "queries", "urn"),
        ("listQueries", "queries", "subjects", "schemaField"),
        ("listQueries", "queries", "subjects", "dataset", "urn"),
    ]:
        assert path in paths, path
