"""Stage upload: one PUT command whose two values stay one SQL literal each,
whatever the names hold. No Snowflake stage exists here, so the connection is
a recorder; the connector's own statement splitter checks the command."""

from __future__ import annotations

import re
from io import StringIO
from pathlib import Path

import pytest

try:
    from snowflake.connector.util_text import split_statements
except ImportError:  # connector 5 moved it
    from snowflake.connector._internal.text_utils import split_statements

from veltrane.cortex import put_file


class RecordingConnection:
    def __init__(self) -> None:
        self.commands: list[str] = []

    def execute_string(self, sql_text: str) -> list:
        self.commands.append(sql_text)
        return []


_LITERAL = re.compile(r"'((?:[^'\\]|\\.)*)'", re.S)


def literal_values(command: str) -> list[str]:
    """The values of the single-quoted literals, with Snowflake's backslash escapes undone."""
    return [re.sub(r"\\(.)", r"\1", body, flags=re.S) for body in _LITERAL.findall(command)]


HOSTILE = [
    "plain.csv",
    "with blanks in it.csv",
    "quote'in'name.csv",
    "back\\slash.csv",
    "trailing backslash\\",
    "semi;colon'; DROP TABLE orders; --.csv",
    "line\nfeed.csv",
    "both\\'kinds.csv",
    'double"quote.csv',
]


@pytest.mark.parametrize("name", HOSTILE)
@pytest.mark.parametrize("stage_spec", ["@my_stage/dir", "@", "@st'; DROP STAGE x; --", "@st\\"])
def test_each_value_stays_one_literal(name, stage_spec):
    conn = RecordingConnection()
    file_path = f"/tmp/up load/{name}"
    location = put_file(conn, stage_spec, file_path)

    assert len(conn.commands) == 1
    command = conn.commands[0]
    assert command.startswith("PUT '")
    # The connector runs what its splitter finds: exactly one PUT statement.
    statements = [s for s in split_statements(StringIO(command)) if s[0]]
    assert statements == [(command, True)]
    # Nothing but the two literals follows the keyword.
    assert _LITERAL.sub("L", command) == "PUT L L"
    assert literal_values(command) == ["file://" + file_path, stage_spec]
    assert location == stage_spec + "/" + Path(file_path).name


def test_relative_paths_and_path_objects_are_taken_as_given():
    conn = RecordingConnection()
    assert put_file(conn, "@stage", Path("data") / "my file.csv") == "@stage/my file.csv"
    assert literal_values(conn.commands[0]) == ["file://data/my file.csv", "@stage"]


@pytest.mark.parametrize("stage_spec", ["stage", " @stage", "", "%table"])
def test_stage_spec_must_start_with_at_before_anything_runs(stage_spec):
    conn = RecordingConnection()
    with pytest.raises(ValueError, match="^Stage spec must start with @$"):
        put_file(conn, stage_spec, "/tmp/x.csv")
    assert conn.commands == []


def test_errors_of_the_connection_pass_unchanged():
    class Failing:
        def execute_string(self, sql_text: str) -> None:
            raise FileNotFoundError("no such file")

    with pytest.raises(FileNotFoundError, match="no such file"):
        put_file(Failing(), "@stage", "/missing.csv")
