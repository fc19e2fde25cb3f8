"""The analyst tool: its registration, its checks in order, the per-call
model file, folding the analyst's answer and running its SQL on the
Snowflake emulation."""

from __future__ import annotations

import asyncio
import os
import threading
import time
from types import SimpleNamespace

import pytest
from quarvel.metadata.urns import DatasetUrn, InvalidUrnError

from _service_support import DEMO_MODEL_YAML, ConnectionToStandIns

DESCRIPTION = "\n".join(
    [
        "The Cortex Analyst is an agent that's an expert in writing and executing Snowflake SQL queries.",
        "",
        "However, it cannot find relevant datasets on its own - so you must first use the Quarvel tools to "
        "find relevant datasets, and then pass your findings in as candidate_urns.",
        "Questions that are about metadata and governance can be answered using Quarvel tools alone. "
        "Questions that require access to data should utilize both Quarvel and Cortex Analyst.",
        "",
        "The query should be a natural language question that you'd like to answer. The candidate urns "
        "should be a list of dataset urns that may be relevant for answering the query. At least one Quarvel "
        "Snowflake urn must be provided. The agent may use joins and other inference logic to find additional "
        "datasets relevant to the query/candidate urns.",
    ]
)


def sf(table: str, platform: str = "snowflake") -> str:
    return f"urn:quarvel:dataset:(urn:quarvel:dataPlatform:{platform},shop.sales.{table},PROD)"


NOT_A_DATASET = "urn:quarvel:query:q-1"
SQL = "SELECT ORDER_ID, STATUS FROM SHOP.SALES.ORDERS WHERE STATUS = 'placed' ORDER BY ORDER_ID"
ROWS = [{"ORDER_ID": 1, "STATUS": "placed"}, {"ORDER_ID": 3, "STATUS": "placed"}]


class StubGenerator:
    """Stands in for the generator (tested on its own): records how it is made."""

    made: list[dict] = []

    def __init__(self, **kwargs) -> None:
        StubGenerator.made.append(kwargs)

    def build(self):
        from veltrane.semantic_model import SemanticModel

        return SemanticModel.from_yaml(DEMO_MODEL_YAML)


@pytest.fixture
def generator(mcp_module, monkeypatch):
    StubGenerator.made = []
    monkeypatch.setattr(mcp_module, "SemanticModelGenerator", StubGenerator)
    monkeypatch.setattr(mcp_module, "CORTEX_HARDCODED_MODEL_FILE", None)
    return StubGenerator


@pytest.fixture
def sf_conn(snowflake):
    conn = snowflake.connect()
    yield conn
    conn.close()


@pytest.fixture
def app(mcp_module, analyst, sf_conn, tmp_path):
    from veltrane._context import Context

    temp_dir = tmp_path / "run"
    temp_dir.mkdir()
    return mcp_module.AppContext(
        config_context=Context(client="catalogue-client", config=None),
        snowflake_connection=ConnectionToStandIns(sf_conn, analyst.host),
        temp_dir=temp_dir,
    )


@pytest.fixture
def call(mcp_module, app):
    """Calls the tool as the server library would, with a request context."""

    def call(query="Which orders are placed?", urns=(sf("orders"),), lifespan_context=app):
        ctx = SimpleNamespace(request_context=SimpleNamespace(lifespan_context=lifespan_context))
        return mcp_module.run_cortex_analyst(query, list(urns), ctx)

    return call


# ---- registration ------------------------------------------------------------


def test_registered_with_description_and_two_arguments(mcp_module):
    assert mcp_module.mcp.name == "cortex_agent"
    (listed,) = asyncio.run(mcp_module.mcp.list_tools())
    tool = listed.to_mcp_tool()
    assert tool.name == "run_cortex_analyst"
    assert tool.description == DESCRIPTION
    assert tool.input_schema["properties"] == {
        "query": {"type": "string"},
        "candidate_urns": {"type": "array", "items": {"type": "string"}},
    }
    assert tool.input_schema["required"] == ["query", "candidate_urns"]


def test_running_the_module_as_a_program_points_to_the_command():
    import subprocess
    import sys

    done = subprocess.run(
        [sys.executable, "-m", "veltrane.cortex_analyst_mcp"], capture_output=True, text=True, timeout=120
    )
    assert done.returncode != 0
    assert "NotImplementedError" in done.stderr
    assert "`veltrane` command" in done.stderr


# ---- the checks, in their order ----------------------------------------------


@pytest.mark.parametrize(
    ("urns", "error", "message"),
    [
        ([], ValueError, "No candidate urns provided"),
        # Counted before anything is parsed: five texts that are no URNs.
        (["x"] * 5, ValueError, "Only up to 4 candidate urns are supported"),
        ([sf("a")] * 5, ValueError, "Only up to 4 candidate urns are supported"),
        (["not a urn"], InvalidUrnError, None),
        # Every text is parsed before the dataset test, whatever the order.
        ([NOT_A_DATASET, "not a urn"], InvalidUrnError, None),
        (["not a urn", NOT_A_DATASET], InvalidUrnError, None),
        ([sf("a"), NOT_A_DATASET], ValueError, "Only dataset urns are supported"),
        # The platform test comes after every URN passed the dataset test.
        ([sf("a", "postgres"), NOT_A_DATASET], ValueError, "Only dataset urns are supported"),
        ([sf("a"), sf("b", "postgres")], ValueError, "Only snowflake datasets are supported"),
        ([sf("a", "Snowflake")], ValueError, "Only snowflake datasets are supported"),
    ],
)
def test_candidate_urn_checks(call, generator, analyst, app, urns, error, message):
    with pytest.raises(error) as raised:
        call(urns=urns)
    if message is not None:
        assert str(raised.value) == message
    assert generator.made == []
    assert analyst.requests == []
    assert list(app.temp_dir.iterdir()) == []


def test_four_snowflake_urns_start_the_build_in_order(call, generator, analyst, app, logs):
    urns = [sf("orders"), sf("customers"), sf("orders"), sf("items")]
    analyst.answer_blocks({"type": "text", "text": "ok"})
    call(urns=urns)
    (made,) = generator.made
    assert made["client"] == "catalogue-client"
    assert made["start_urns"] == [DatasetUrn.from_string(u) for u in urns]
    assert all(type(u) is DatasetUrn for u in made["start_urns"])
    info = logs.messages("INFO")
    assert info[0] == "Building semantic model file for " + str(made["start_urns"])
    assert info[1].startswith('Semantic model: {\n  "name": "shop",')


def test_without_an_app_context_the_call_fails(call, generator):
    with pytest.raises(AssertionError) as raised:
        call(lifespan_context={"not": "an AppContext"})
    assert str(raised.value) == ""


# ---- the fixed model file -----------------------------------------------------


@pytest.fixture
def fixed_model(mcp_module, tmp_path, monkeypatch):
    path = tmp_path / "fixed.yml"
    path.write_text(DEMO_MODEL_YAML, encoding="utf-8")
    monkeypatch.setattr(mcp_module, "CORTEX_HARDCODED_MODEL_FILE", str(path))
    return path


@pytest.mark.parametrize("urns", [[], ["not a urn"], [NOT_A_DATASET] * 7])
def test_a_fixed_model_file_is_used_without_looking_at_the_urns(call, fixed_model, analyst, logs, urns):
    from veltrane.semantic_model import SemanticModel

    analyst.answer_blocks({"type": "text", "text": "ok"})
    call(urns=urns)
    model = SemanticModel.from_yaml(DEMO_MODEL_YAML)
    assert analyst.requests[0].json()["semantic_model"] == model.model_dump_json(exclude_defaults=True)
    assert logs.messages("INFO")[0] == f"Using hardcoded semantic model file: {fixed_model}"


def test_an_empty_fixed_model_file_setting_counts_as_unset(call, mcp_module, monkeypatch, generator):
    monkeypatch.setattr(mcp_module, "CORTEX_HARDCODED_MODEL_FILE", "")
    with pytest.raises(ValueError, match="^No candidate urns provided$"):
        call(urns=[])


# ---- one call end to end -----------------------------------------------------


def test_answer_text_sql_and_rows_from_the_emulation(call, fixed_model, analyst, app):
    analyst.answer_blocks(
        {"type": "text", "text": "This is our interpretation: "},
        {"type": "sql", "statement": SQL},
        {"type": "text", "text": "placed orders."},
        {"type": "suggestions", "suggestions": ["How many orders?"]},
    )
    result = call()
    assert list(result) == ["text", "sql", "results"]
    assert result == {"text": "This is our interpretation: placed orders.", "sql": SQL, "results": ROWS}
    # The request was authenticated with the emulation connection's own session token.
    token = app.snowflake_connection.rest.token
    assert dict(analyst.requests[0].headers)["Authorization"] == f'Snowflake Token="{token}"'


def test_each_call_writes_its_own_model_file(call, fixed_model, analyst, app):
    from veltrane.semantic_model import SemanticModel

    for _ in range(2):
        analyst.answer_blocks({"type": "text", "text": "ok"})
        call()
    files = sorted(app.temp_dir.iterdir())
    assert len(files) == 2
    for file in files:
        assert file.name.startswith("semantic_model_") and file.name.endswith(".yml")
        assert "-" not in file.name
        assert len(file.name) == len("semantic_model_") + 36 + len(".yml")
        assert file.read_text(encoding="utf-8") == SemanticModel.from_yaml(DEMO_MODEL_YAML).to_yaml()


@pytest.mark.parametrize(
    ("blocks", "expected"),
    [
        ([{"type": "text", "text": "no sql"}], {"text": "no sql", "sql": None, "results": None}),
        ([{"type": "text", "text": "t"}, {"type": "sql", "statement": ""}], {"text": "t", "sql": "", "results": None}),
        ([{"type": "suggestions", "suggestions": ["a", "b"]}], {"text": "", "sql": None, "results": None}),
        ([], {"text": "", "sql": None, "results": None}),
        (
            [{"type": "sql", "statement": "SELECT * FROM SHOP.SALES.ORDERS WHERE ORDER_ID > 99"}],
            {"text": "", "sql": "SELECT * FROM SHOP.SALES.ORDERS WHERE ORDER_ID > 99", "results": []},
        ),
    ],
)
def test_folding_the_answer(call, fixed_model, analyst, blocks, expected):
    analyst.answer_blocks(*blocks)
    assert call() == expected


@pytest.mark.parametrize("first", [SQL, ""])
def test_a_second_sql_statement_fails_the_call(call, fixed_model, analyst, first):
    analyst.answer_blocks({"type": "sql", "statement": first}, {"type": "sql", "statement": "SELECT 2"})
    with pytest.raises(AssertionError) as raised:
        call()
    assert str(raised.value) == "Multiple SQL queries generated"


def test_a_failed_analyst_request_fails_the_call_after_the_file_is_written(call, fixed_model, analyst, app):
    analyst.answer(b"bad model", status=400)
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == "Failed request with status 400: bad model"
    assert len(list(app.temp_dir.iterdir())) == 1


def test_errors_of_the_sql_run_pass_on(call, fixed_model, analyst):
    import snowflake.connector.errors

    analyst.answer_blocks({"type": "sql", "statement": "SELECT * FROM SHOP.SALES.NO_SUCH_TABLE"})
    with pytest.raises(snowflake.connector.errors.Error):
        call()


def test_execute_sql_gives_plain_records(mcp_module, sf_conn):
    rows = mcp_module._execute_sql(sf_conn, "SELECT ORDER_ID, AMOUNT FROM SHOP.SALES.ORDERS ORDER BY ORDER_ID")
    assert rows == [{"ORDER_ID": 1, "AMOUNT": 10}, {"ORDER_ID": 2, "AMOUNT": 25}, {"ORDER_ID": 3, "AMOUNT": 7}]
    assert type(rows) is list and type(rows[0]) is dict


# ---- overlapping calls share the one connection --------------------------------


class OverlapWatch:
    """Wraps a connection; counts cursors that execute at the same time."""

    def __init__(self, conn) -> None:
        self._conn = conn
        self.host = conn.host
        self.active = 0
        self.most = 0
        self._lock = threading.Lock()

    def __getattr__(self, name):
        return getattr(self._conn, name)

    def cursor(self, *args, **kwargs):
        watch, cursor = self, self._conn.cursor(*args, **kwargs)

        class Watched:
            def __getattr__(self, name):
                return getattr(cursor, name)

            def execute(self, *a, **k):
                with watch._lock:
                    watch.active += 1
                    watch.most = max(watch.most, watch.active)
                try:
                    time.sleep(0.3)  # lets another thread in, if nothing keeps it out
                    return cursor.execute(*a, **k)
                finally:
                    with watch._lock:
                        watch.active -= 1

        return Watched()


def test_overlapping_calls_never_use_the_connection_together(call, fixed_model, analyst, app):
    watch = OverlapWatch(app.snowflake_connection)
    app.snowflake_connection = watch
    for _ in range(3):
        analyst.answer_blocks({"type": "sql", "statement": SQL})
    results: list = []
    threads = [threading.Thread(target=lambda: results.append(call())) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert [r["results"] for r in results] == [ROWS] * 3
    assert watch.most == 1


# ---- rows an assistant reads right ----------------------------------------------


def test_dates_timestamps_decimals_and_missing_values_in_rows(call, fixed_model, analyst, sf_conn):
    cur = sf_conn.cursor()
    cur.execute(
        "CREATE OR REPLACE TABLE SHOP.SALES.PAYMENTS "
        "(PAYMENT_ID INT, PAID_ON DATE, PAID_AT TIMESTAMP_NTZ, AMOUNT NUMBER(10, 2), NOTE VARCHAR)"
    )
    cur.execute("INSERT INTO SHOP.SALES.PAYMENTS VALUES (7, '2024-01-01', '2024-01-01 08:00:00', 12.50, NULL)")
    analyst.answer_blocks({"type": "sql", "statement": "SELECT * FROM SHOP.SALES.PAYMENTS"})
    # ISO 8601 text, as the data-frame library's writer gives it, never epoch
    # milliseconds; plain maps in "records" order.
    assert call()["results"] == [
        {"PAYMENT_ID": 7, "PAID_ON": "2024-01-01T00:00:00.000", "PAID_AT": "2024-01-01T08:00:00.000", "AMOUNT": 12.5, "NOTE": None}
    ]


# ---- exact text and module-named logs ----------------------------------------------


@pytest.mark.parametrize(
    ("name", "error"),
    [
        ("model-\U0001f600.yml", None),
        ("model-" + os.fsdecode(b"\xff") + ".yml", None),  # a non-UTF-8 byte in the file name
        ("model-\x00.yml", ValueError),  # no file name holds NUL: the file system layer says so
        ("model-\ud800.yml", UnicodeEncodeError),  # nor one the file system encoding cannot write
    ],
    ids=["non_bmp", "undecodable_byte", "nul", "lone_surrogate"],
)
def test_the_fixed_model_file_path_is_used_whole(call, mcp_module, analyst, tmp_path, monkeypatch, logs, name, error):
    path = os.path.join(os.fsdecode(tmp_path), name)
    if error is None:
        with open(os.fsencode(path), "w", encoding="utf-8") as file:
            file.write(DEMO_MODEL_YAML)
    monkeypatch.setattr(mcp_module, "CORTEX_HARDCODED_MODEL_FILE", path)
    analyst.answer_blocks({"type": "text", "text": "ok"})
    if error is None:
        assert call()["text"] == "ok"
    else:
        with pytest.raises(error):
            call()
    assert logs.messages("INFO")[0] == f"Using hardcoded semantic model file: {path}"


@pytest.fixture
def records():
    from loguru import logger

    got: list = []
    sink = logger.add(lambda m: got.append((m.record["name"], m.record["level"].name, m.record["message"])), level="DEBUG")
    yield got
    logger.remove(sink)


def test_log_records_carry_the_emitting_module(call, fixed_model, analyst, records):
    from loguru import logger

    analyst.answer_blocks({"type": "text", "text": "ok"})
    call()
    names = {(name, message.split(":")[0]) for name, _, message in records}
    assert ("veltrane.cortex_analyst_mcp", "Using hardcoded semantic model file") in names
    assert ("veltrane.cortex", "Making non-streaming request to Snowflake Analyst with prompt") in names
    assert ("veltrane.cortex", "Content blocks") in names
    assert {name for name, _, _ in records} == {"veltrane.cortex_analyst_mcp", "veltrane.cortex"}

    records.clear()
    logger.disable("veltrane")
    try:
        analyst.answer_blocks({"type": "text", "text": "ok"})
        call()
    finally:
        logger.enable("veltrane")
    assert records == []
