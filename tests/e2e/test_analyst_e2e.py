"""The analyst tool end to end: MCP client -> `veltrane` -> catalogue, language
model, MLflow, Cortex Analyst and Snowflake stand-ins on the loopback."""

from __future__ import annotations

import re
import time
from pathlib import Path

import pytest

from standins.cortex_server import FAULT_400_BODY
from standins.stack import (
    ORDER_ITEMS_URN,
    ORDERS_URN,
    DEMO_QUESTION,
    Stack,
    VeltraneServer,
    demo_urn,
    error_text,
    result_payload,
)

TOOL = "run_cortex_analyst"
DESCRIPTION = "\n".join(
    [
        "The Cortex Analyst is an agent that's an expert in writing and executing Snowflake SQL queries.",
        "",
        "However, it cannot find relevant datasets on its own - so you must first use the Quarvel tools to find "
        "relevant datasets, and then pass your findings in as candidate_urns.",
        "Questions that are about metadata and governance can be answered using Quarvel tools alone. Questions "
        "that require access to data should utilize both Quarvel and Cortex Analyst.",
        "",
        "The query should be a natural language question that you'd like to answer. The candidate urns should be "
        "a list of dataset urns that may be relevant for answering the query. At least one Quarvel Snowflake urn "
        "must be provided. The agent may use joins and other inference logic to find additional datasets relevant "
        "to the query/candidate urns.",
    ]
)
MODEL_FILE_RE = re.compile(r"^semantic_model_[0-9a-f]{8}(_[0-9a-f]{4}){3}_[0-9a-f]{12}\.yml$")


def tool_error(message: str) -> str:
    return f"Error calling tool {TOOL!r}: {message}"


def model_files(server: VeltraneServer) -> list[Path]:
    (run_dir,) = server.run_dirs()
    return sorted(run_dir.iterdir())


def assert_answered(stack: Stack, result, question: str) -> dict:
    """The result is the analyst's answer with the emulation's rows of its SQL."""
    assert not result.is_error, error_text(result)
    payload = result_payload(result)
    assert list(payload) == ["text", "sql", "results"]
    served = stack.cortex_requests()[-1]
    assert served["status"] == 200 and served["question"] == question
    (sql,) = served["sql"]
    assert payload["sql"] == sql
    assert payload["text"].startswith("This is our interpretation of your question:")
    assert payload["results"] == stack.query(sql)
    return payload


def test_tools_list_offers_the_one_tool(server: VeltraneServer) -> None:
    (tool,) = server.list_tools()
    assert tool.name == TOOL
    assert tool.description == DESCRIPTION
    schema = tool.input_schema
    assert set(schema["properties"]) == {"query", "candidate_urns"}
    assert set(schema["required"]) == {"query", "candidate_urns"}
    assert schema["properties"]["query"]["type"] == "string"
    assert schema["properties"]["candidate_urns"]["type"] == "array"
    assert schema["properties"]["candidate_urns"]["items"]["type"] == "string"


def test_question_over_two_demo_tables(stack: Stack, server: VeltraneServer) -> None:
    files_before = model_files(server)
    result = server.ask(DEMO_QUESTION, [ORDER_ITEMS_URN, ORDERS_URN])
    payload = assert_answered(stack, result, DEMO_QUESTION)

    served = stack.cortex_requests()[-1]
    assert {"ORDERS", "ORDER_ITEMS"} <= set(served["tables"])
    # The question names both tables, so the answer joins them through the
    # model's relationship, and the emulation's rows come back.
    assert "JOIN" in payload["sql"]
    assert "ANALYTICS.PUBLIC.ORDERS " in payload["sql"] and "ANALYTICS.PUBLIC.ORDER_ITEMS " in payload["sql"]
    assert payload["results"], "the demo tables hold rows"
    # pandas' warning about the connector's connection, which the tool's SQL
    # always runs on, tells the command's user nothing.
    assert "only supports SQLAlchemy connectable" not in server.log_path.read_text(errors="replace")

    # One more model file for this call, under a fresh name.
    files_after = model_files(server)
    (new_file,) = set(files_after) - set(files_before)
    assert MODEL_FILE_RE.match(new_file.name), new_file.name
    from veltrane.semantic_model import SemanticModel

    model = SemanticModel.from_yaml(new_file.read_text())
    assert sorted(t.name for t in model.tables) == sorted(served["tables"])
    assert model.relationships


def test_each_call_writes_its_own_model_file(stack: Stack, server: VeltraneServer) -> None:
    before = model_files(server)
    for _ in range(2):
        result = server.ask("How many customers are there?", [demo_urn("analytics.public.customers")])
        assert_answered(stack, result, "How many customers are there?")
    after = model_files(server)
    assert len(after) == len(before) + 2
    assert all(MODEL_FILE_RE.match(p.name) for p in after)


def test_build_is_traced_with_its_llm_spans(server: VeltraneServer, stack: Stack) -> None:
    # The URNs of a table without key flags make the build ask the language
    # model at least for a primary key.
    result = server.ask("Who manages whom?", [demo_urn("analytics.public.employees")])
    assert not result.is_error, error_text(result)
    deadline = time.monotonic() + 60
    while True:
        traces = stack.mlflow_traces()
        builds = [
            t
            for t in traces
            if any(s["parent_id"] is None and "build" in s["name"] for s in t["spans"])
            and any(s["span_type"] == "LLM" for s in t["spans"])
        ]
        # Traces are exported in the background: wait for them to land.
        if builds or time.monotonic() > deadline:
            break
        time.sleep(1)
    assert builds, f"no build trace with LLM spans in {traces}"
    (root,) = [s for s in builds[-1]["spans"] if s["parent_id"] is None]
    llm_spans = [s for s in builds[-1]["spans"] if s["span_type"] == "LLM"]
    assert all(root["start_ns"] <= s["start_ns"] and s["end_ns"] <= root["end_ns"] for s in llm_spans)


def _parse_error(text: str) -> str:
    from quarvel.metadata.urns import Urn

    with pytest.raises(ValueError) as caught:
        Urn.from_string(text)
    return str(caught.value)


POSTGRES_URN = "urn:quarvel:dataset:(urn:quarvel:dataPlatform:postgres,shop.public.orders,PROD)"


@pytest.mark.parametrize(
    ("urns", "fault", "message"),
    [
        pytest.param([], None, "No candidate urns provided", id="no-urn"),
        pytest.param([ORDERS_URN] * 5, None, "Only up to 4 candidate urns are supported", id="five-urns"),
        pytest.param([ORDERS_URN, "orders table"], None, _parse_error("orders table"), id="not-a-urn"),
        pytest.param(["urn:quarvel:corpuser:alice"], None, "Only dataset urns are supported", id="not-a-dataset"),
        pytest.param([ORDERS_URN, POSTGRES_URN], None, "Only snowflake datasets are supported", id="not-snowflake"),
        pytest.param([ORDERS_URN], "two_sql", "Multiple SQL queries generated", id="two-sql"),
        pytest.param([ORDERS_URN], "status_400", f"Failed request with status 400: {FAULT_400_BODY}", id="cortex-400"),
    ],
)
def test_failing_call_is_a_tool_error_and_the_server_goes_on(
    stack: Stack, server: VeltraneServer, urns: list[str], fault: str | None, message: str
) -> None:
    if fault:
        stack.cortex_fault(fault, times=1)
    result = server.ask("How many orders are there?", urns)
    assert result.is_error
    assert error_text(result) == tool_error(message)

    result = server.ask("How many orders are there?", [ORDERS_URN])
    assert_answered(stack, result, "How many orders are there?")


FIXED_MODEL = """\
name: fixed_model
tables:
- name: customers_fixed
  description: Registered customers.
  base_table:
    database: ANALYTICS
    schema: PUBLIC
    table: CUSTOMERS
  primary_key:
    columns: [customer_id]
  dimensions:
  - name: customer_id
    expr: customer_id
    data_type: NUMBER
  - name: country
    expr: country
    data_type: VARCHAR
relationships: []
"""


def test_fixed_model_file_is_used_and_the_run_directory_goes_with_the_server(
    stack: Stack, start_server, tmp_path: Path
) -> None:
    model_file = tmp_path / "fixed.yml"
    model_file.write_text(FIXED_MODEL)
    server = start_server(CORTEX_HARDCODED_MODEL_FILE=str(model_file))
    (run_dir,) = server.run_dirs()
    assert run_dir.name.startswith("veltrane")

    # The URNs are not looked at: none, a text that is no URN, five.
    question = "How many customers are there per country?"
    for urns in ([], ["not a urn"], [ORDERS_URN] * 5):
        result = server.ask(question, urns)
        assert_answered(stack, result, question)
        assert stack.cortex_requests()[-1]["tables"] == ["customers_fixed"]
    assert len(list(run_dir.iterdir())) == 3

    server.stop()
    deadline = time.monotonic() + 15
    while run_dir.exists() and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not run_dir.exists()


def test_model_the_service_refuses_fails_the_call_with_its_own_error(
    stack: Stack, start_server, tmp_path: Path
) -> None:
    # Names come from the catalogue as they are: a display name that is no
    # identifier reaches Cortex Analyst unchanged and is refused there.
    model_file = tmp_path / "fixed.yml"
    model_file.write_text(FIXED_MODEL.replace("name: customers_fixed", "name: registered customers"))
    server = start_server(CORTEX_HARDCODED_MODEL_FILE=str(model_file))
    result = server.ask("How many customers are there per country?", [ORDERS_URN])
    assert result.is_error
    served = stack.cortex_requests()[-1]
    assert served["status"] == 400 and served["error"].startswith("semantic model is invalid: tables[0].name: ")
    assert error_text(result).startswith(tool_error("Failed request with status 400: "))
    assert "tables[0].name: 'registered customers' is not a valid identifier" in error_text(result)
