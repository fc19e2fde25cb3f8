"""Outside text keeps every character on its way through the Cortex Analyst
client: into the request, the log lines and the error raised for a failed
request."""

from __future__ import annotations

import os
import pprint

import pytest

TEXTS = {
    "nul": "a\x00b",
    "non_bmp": "a\U0001f600b",
    "lone_surrogate": "a\ud800b",
    "undecodable_file_name": os.fsdecode(b"a\xffb"),
}
text_cases = pytest.mark.parametrize("text", list(TEXTS.values()), ids=list(TEXTS))


@text_cases
def test_the_prompt_is_sent_and_logged_whole(cortex, analyst, analyst_conn, logs, text):
    analyst.answer_blocks({"type": "text", "text": text})
    assert cortex.call_snowflake_analyst(analyst_conn, semantic_model_file="@s/m.yml", prompt=text) == [text]
    assert analyst.requests[0].json()["messages"][0]["content"][0]["text"] == text
    assert logs.messages("INFO")[0] == "Making non-streaming request to Snowflake Analyst with prompt: " + text
    assert logs.messages("DEBUG") == ["Content blocks: " + pprint.pformat([{"type": "text", "text": text}])]


@text_cases
def test_a_failed_request_reports_the_response_text_whole(cortex, analyst, analyst_conn, logs, text):
    body = f"bad{text}tail".encode("utf-8", "surrogatepass")
    analyst.answer(body, status=400)
    with pytest.raises(RuntimeError) as raised:
        cortex.call_snowflake_analyst(analyst_conn, semantic_model_file="@s/m.yml", prompt="q")
    received = body.decode("utf-8", "replace")  # what the HTTP client reads from a JSON body
    assert str(raised.value) == "Failed request with status 400: " + received
    assert logs.messages("ERROR") == ["Request failed with status 400: " + received]
