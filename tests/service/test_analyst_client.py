"""The Cortex Analyst client against a local HTTPS stand-in."""

from __future__ import annotations

import json
import time

import pytest
import requests

from veltrane.semantic_model import SemanticModel

from _service_support import DEMO_MODEL_YAML, analyst_connection

TEXT_BLOCK = {"type": "text", "text": "This is our interpretation of your question: "}


@pytest.fixture
def model() -> SemanticModel:
    return SemanticModel.from_yaml(DEMO_MODEL_YAML)


def test_request_carries_the_question_and_the_model_inline(cortex, analyst, analyst_conn, model):
    analyst.answer_blocks(TEXT_BLOCK)
    cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="How many orders?")

    (request,) = analyst.requests
    assert (request.method, request.path) == ("POST", "/api/v2/cortex/analyst/message")
    headers = dict(request.headers)
    assert headers["Authorization"] == 'Snowflake Token="session-token-1"'
    assert headers["Content-Type"] == "application/json"
    body = request.json()
    assert list(body) == ["messages", "stream", "semantic_model"]
    assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "How many orders?"}]}]
    assert list(body["messages"][0]) == ["role", "content"]
    assert list(body["messages"][0]["content"][0]) == ["type", "text"]
    assert body["stream"] is False
    # The model travels as text: its trimmed JSON form.
    assert isinstance(body["semantic_model"], str)
    assert body["semantic_model"] == model.model_dump_json(exclude_defaults=True)
    assert "description" not in json.loads(body["semantic_model"])


def test_a_stage_path_is_passed_on_as_a_model_file(cortex, analyst, analyst_conn):
    analyst.answer_blocks()
    cortex.call_snowflake_analyst(analyst_conn, "@stage/models/shop.yml", "q")
    body = analyst.requests[0].json()
    assert list(body) == ["messages", "stream", "semantic_model_file"]
    assert body["semantic_model_file"] == "@stage/models/shop.yml"


def test_token_and_host_are_read_at_each_call(cortex, analyst, model):
    conn = analyst_connection(analyst, token="first")
    analyst.answer_blocks()
    analyst.answer_blocks()
    cortex.call_snowflake_analyst(conn, semantic_model_file=model, prompt="q")
    conn.rest.token = "renewed"
    cortex.call_snowflake_analyst(conn, semantic_model_file=model, prompt="q")
    assert [dict(r.headers)["Authorization"] for r in analyst.requests] == [
        'Snowflake Token="first"',
        'Snowflake Token="renewed"',
    ]


def test_blocks_fold_into_texts_and_tagged_pairs_in_order(cortex, analyst, analyst_conn, model, logs):
    blocks = [
        {"type": "text", "text": "first "},
        {"type": "sql", "statement": "SELECT 1", "confidence": {}},
        {"type": "chart", "spec": {}},
        {"type": "text", "text": "second"},
        {"type": "suggestions", "suggestions": ["How many?", "Which?"]},
        {"type": "sql", "statement": "SELECT 2"},
    ]
    analyst.answer_blocks(*blocks)
    prompt = "Orders by {status}?"  # braces stay text in the log line
    result = cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt=prompt)
    assert result == [
        "first ",
        ("sql", "SELECT 1"),
        "second",
        ("suggestions", ["How many?", "Which?"]),
        ("sql", "SELECT 2"),
    ]
    assert logs.messages("INFO") == [
        "Making non-streaming request to Snowflake Analyst with prompt: Orders by {status}?",
        "Request successful, parsing response",
    ]
    (debug,) = logs.messages("DEBUG")
    assert debug.startswith("Content blocks: [{")
    assert "'SELECT 1'" in debug


@pytest.mark.parametrize("body", [{}, {"message": {}}, {"message": {"content": []}}])
def test_an_answer_without_content_is_an_empty_list(cortex, analyst, analyst_conn, model, body):
    analyst.answer(body)
    assert cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="q") == []


@pytest.mark.parametrize("status", [200, 201, 302, 399])
def test_a_status_below_400_is_a_success(cortex, analyst, analyst_conn, model, status):
    analyst.answer({"message": {"content": [TEXT_BLOCK]}}, status=status)
    assert cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="q") == [TEXT_BLOCK["text"]]


@pytest.mark.parametrize("status", [400, 401, 500])
def test_a_status_of_400_or_more_is_logged_and_raised(cortex, analyst, analyst_conn, model, logs, status):
    analyst.answer(b'{"message": "semantic model invalid"}', status=status)
    with pytest.raises(RuntimeError) as raised:
        cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="q")
    text = '{"message": "semantic model invalid"}'
    assert str(raised.value) == f"Failed request with status {status}: {text}"
    assert logs.messages("ERROR") == [f"Request failed with status {status}: {text}"]
    assert "Request successful, parsing response" not in logs.messages()


def test_no_rest_client_fails_before_any_request(cortex, analyst, model, logs):
    conn = analyst_connection(analyst, token=None)
    with pytest.raises(AssertionError) as raised:
        cortex.call_snowflake_analyst(conn, semantic_model_file=model, prompt="q")
    assert str(raised.value) == ""
    assert analyst.requests == []
    assert logs.messages() == ["Making non-streaming request to Snowflake Analyst with prompt: q"]


@pytest.mark.parametrize(
    ("block", "error"),
    [({"text": "no type"}, KeyError), ({"type": "sql"}, KeyError), ({"type": "text"}, KeyError)],
)
def test_malformed_blocks_fail(cortex, analyst, analyst_conn, model, block, error):
    analyst.answer_blocks(block)
    with pytest.raises(error):
        cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="q")


def test_a_body_that_is_no_json_fails(cortex, analyst, analyst_conn, model):
    analyst.answer(b"<html>gateway</html>")
    with pytest.raises(requests.exceptions.JSONDecodeError):
        cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="q")


def test_a_stalled_service_ends_the_call_at_the_bound(cortex, analyst, analyst_conn, model, monkeypatch):
    monkeypatch.setenv("CORTEX_ANALYST_TIMEOUT_SECONDS", "0.5")
    analyst.answer_blocks(TEXT_BLOCK)
    analyst.answers[0].delay = 5
    started = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout):
        cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="q")
    assert time.monotonic() - started < 4


def test_the_default_bound_is_two_minutes(cortex, analyst_conn, model, monkeypatch):
    seen = {}

    def post(**kwargs):
        seen.update(kwargs)
        raise requests.exceptions.ConnectionError("stop here")

    monkeypatch.setattr(requests, "post", post)
    with pytest.raises(requests.exceptions.ConnectionError):
        cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="q")
    assert seen["timeout"] == 120
    assert list(seen) == ["url", "json", "headers", "timeout"]


@pytest.mark.parametrize("value", ["0", "-3", "soon", "inf", "nan"])
def test_a_bound_that_is_no_positive_number_is_refused(cortex, analyst, analyst_conn, model, monkeypatch, value):
    monkeypatch.setenv("CORTEX_ANALYST_TIMEOUT_SECONDS", value)
    with pytest.raises(ValueError, match="CORTEX_ANALYST_TIMEOUT_SECONDS"):
        cortex.call_snowflake_analyst(analyst_conn, semantic_model_file=model, prompt="q")
    assert analyst.requests == []
