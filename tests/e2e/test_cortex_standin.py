"""The Cortex stand-in refuses what the real service would, so that the
end-to-end answers show the system sent a live session token and a valid
model. A certificate that the client does not trust is refused too."""

from __future__ import annotations

import json

import pytest
import requests

from standins.cortex_server import MESSAGE_PATH
from standins.stack import Stack

MODEL = {
    "name": "m",
    "tables": [
        {
            "name": "customers",
            "base_table": {"database": "ANALYTICS", "schema": "PUBLIC", "table": "CUSTOMERS"},
            "dimensions": [{"name": "country", "expr": "country", "data_type": "VARCHAR"}],
        }
    ],
}


def body(model: object = MODEL) -> dict:
    return {
        "messages": [{"role": "user", "content": [{"type": "text", "text": "How many customers per country?"}]}],
        "stream": False,
        "semantic_model": model if isinstance(model, str) else json.dumps(model),
    }


def post(stack: Stack, headers: dict, payload: dict, verify: object = None) -> requests.Response:
    assert stack.endpoints is not None
    return requests.post(
        stack.endpoints.cortex_url + MESSAGE_PATH,
        json=payload,
        headers={"Content-Type": "application/json", **headers},
        verify=stack.endpoints.ca_path if verify is None else verify,
        timeout=30,
    )


def live_token(stack: Stack) -> str:
    """A session token that the emulation issued, from a real connector login."""
    import warnings

    import snowflake.connector

    assert stack.endpoints is not None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        conn = snowflake.connector.connect(**stack.endpoints.snowflake)
    try:
        return conn.rest.token
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            conn.close()


@pytest.mark.parametrize(
    ("authorization", "status"),
    [
        pytest.param(None, 401, id="no-header"),
        pytest.param("Bearer abc", 401, id="other-scheme"),
        pytest.param('Snowflake Token=""', 401, id="empty-token"),
        pytest.param('Snowflake Token="not-a-session"', 401, id="unknown-token"),
    ],
)
def test_token_must_be_a_live_emulation_session(stack: Stack, authorization: str | None, status: int) -> None:
    headers = {} if authorization is None else {"Authorization": authorization}
    assert post(stack, headers, body()).status_code == status


@pytest.mark.parametrize(
    "model",
    [
        pytest.param("not json", id="not-json"),
        pytest.param({"name": "m"}, id="no-tables"),
        pytest.param(
            {"name": "m", "tables": [{"name": "t", "base_table": {"database": "d", "schema_name": "s", "table": "t"}}]},
            id="schema_name-key",
        ),
    ],
)
def test_model_must_validate(stack: Stack, model: object) -> None:
    response = post(stack, {"Authorization": f'Snowflake Token="{live_token(stack)}"'}, body(model))
    assert response.status_code == 400
    assert "semantic model is invalid" in response.json()["message"]


def test_live_session_and_valid_model_get_one_statement(stack: Stack) -> None:
    response = post(stack, {"Authorization": f'Snowflake Token="{live_token(stack)}"'}, body())
    assert response.status_code == 200
    content = response.json()["message"]["content"]
    assert [block["type"] for block in content] == ["text", "sql"]
    assert "GROUP BY" in content[1]["statement"]
    assert stack.query(content[1]["statement"])


def test_certificate_is_trusted_only_through_the_set_up_ca(stack: Stack) -> None:
    with pytest.raises(requests.exceptions.SSLError):
        post(stack, {}, body(), verify=True)
