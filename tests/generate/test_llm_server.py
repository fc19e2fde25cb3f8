"""The language-model stand-in, driven by the real litellm and instructor."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import instructor
import litellm
import llm_server
import pydantic
import pytest
from _gen_fakes import PK_PROMPT_START, REL_PROMPT_START
from veltrane.semantic_model import RelationshipColumn

ROOT = Path(__file__).resolve().parents[2]


class JoinRelationshipShape(pydantic.BaseModel):
    description: str
    relationship_type: str
    join_type: str
    left_table: str
    right_table: str
    relationship_columns: list[RelationshipColumn]


def table_json(name, key=None, columns=("id",), facts=()):
    return {
        "name": name,
        "description": None,
        "base_table": {"database": "DB", "schema": "SCH", "table": name.upper().replace(" ", "_")},
        "primary_key": {"columns": key} if key is not None else None,
        "dimensions": [{"name": c} for c in columns],
        "time_dimensions": [],
        "facts": [{"name": c} for c in facts],
        "metrics": None,
        "filters": None,
    }


def pk_prompt(table):
    return f"{PK_PROMPT_START}\n...\n<logical_table>\n{json.dumps(table, indent=2)}\n</logical_table>\n\nWhen unsure...\n"


def rel_prompt(tables, sqls):
    examples = "\n".join(f"<example_sql>{s}</example_sql>" for s in sqls)
    return f"{REL_PROMPT_START}\n...\n<logical_tables>\n{json.dumps(tables)}\n</logical_tables>\n\n<example_sqls>\n{examples}\n</example_sqls>\n\n"


@pytest.fixture
def litellm_clients(monkeypatch):
    """A client cache of litellm's own for the test, whose clients litellm closes at its end.

    litellm keeps the SDK clients it makes, with their pooled connections to
    the stand-in, in a process-wide cache and closes one only long after it
    is evicted; the stand-in goes with the test, so the test's clients are
    evicted at its end and closed at once.

    A blocking call also runs litellm's service hooks on the thread's current
    event loop, which asyncio makes on first asking in the main thread and
    nobody closes: the test sets one of its own and closes it.
    """
    from litellm.caching.evicted_client_closer import EvictedClientCloser
    from litellm.caching.llm_caching_handler import LLMClientCache

    cache = LLMClientCache(evicted_client_closer=EvictedClientCloser(grace_seconds=0))
    monkeypatch.setattr(litellm, "in_memory_llm_clients_cache", cache)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        yield
    finally:
        for key in list(cache.cache_dict):
            cache.delete_cache(key)
        asyncio.set_event_loop(None)
        loop.close()


@pytest.fixture
def standin(monkeypatch, litellm_clients):
    with llm_server.running() as base_url:
        monkeypatch.setenv("OPENAI_BASE_URL", base_url)
        monkeypatch.delenv("OPENAI_API_BASE", raising=False)
        monkeypatch.setenv("OPENAI_API_KEY", llm_server.API_KEY)
        yield llm_server.server_for(base_url)


def ask(response_model, prompt):
    client = instructor.from_litellm(litellm.completion)
    return client.chat.completions.create(
        model="gpt-4o-mini", response_model=response_model, messages=[{"role": "user", "content": prompt}]
    )


@pytest.mark.parametrize(
    ("table", "expected"),
    [
        (table_json("orders", columns=("status", "order_id", "customer_id")), ["order_id"]),
        (table_json("categories", columns=("name",), facts=("category_id", "parent_id")), ["category_id"]),
        (table_json("t", columns=("a", "ID", "id")), ["id"]),
        (table_json("order items", columns=("note",), facts=("line", "order_item_id")), ["order_item_id"]),
        (table_json("weird", columns=("a", "b")), ["a"]),
        (table_json("empty", columns=()), []),
    ],
)
def test_primary_key_answers(table, expected):
    assert llm_server.answer_primary_key(pk_prompt(table)) == expected


def test_relationship_answers_from_the_join_sql():
    orders = table_json("orders", ["order_id"], columns=("order_id", "customer_id"))
    items = table_json("order items", ["order_id", "line_number"], columns=("order_id", "line_number"))
    items["base_table"]["table"] = "ORDER_ITEMS"
    sql = "SELECT 1 FROM analytics.public.orders AS o INNER JOIN analytics.public.order_items AS oi ON oi.order_id = o.order_id"
    answer = llm_server.answer_relationship(rel_prompt([orders, items], [sql]))
    assert (answer["left_table"], answer["right_table"], answer["relationship_type"]) == ("order items", "orders", "many_to_one")
    assert answer["relationship_columns"] == [{"left_column": "order_id", "right_column": "order_id"}]

    employees = table_json("employees", ["employee_id"], columns=("employee_id", "manager_id"))
    sql = "SELECT 1 FROM employees e LEFT JOIN employees m ON e.manager_id = m.employee_id"
    answer = llm_server.answer_relationship(rel_prompt([employees], [sql]))
    assert (answer["left_table"], answer["right_table"]) == ("employees", "employees")
    assert answer["relationship_columns"] == [{"left_column": "manager_id", "right_column": "employee_id"}]


@pytest.mark.parametrize("variable", ["OPENAI_BASE_URL", "OPENAI_API_BASE"])
def test_litellm_reaches_the_standin_through_its_environment(monkeypatch, litellm_clients, variable):
    with llm_server.running() as base_url:
        for name in ("OPENAI_BASE_URL", "OPENAI_API_BASE"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv(variable, base_url)
        monkeypatch.setenv("OPENAI_API_KEY", llm_server.API_KEY)
        table = table_json("orders", columns=("order_id", "status"))
        assert ask(list[str], pk_prompt(table)) == ["order_id"]
        [seen] = llm_server.requests_seen(base_url)
        assert seen["kind"] == "pk" and seen["model"] == "gpt-4o-mini"


def test_relationship_through_instructor(standin):
    a = table_json("a", ["id"], columns=("id",))
    b = table_json("b", ["id"], columns=("id", "a_id"))
    answer = ask(JoinRelationshipShape, rel_prompt([a, b], ["SELECT 1 FROM a JOIN b ON b.a_id = a.id"]))
    assert (answer.left_table, answer.right_table) == ("b", "a")
    assert [(c.left_column, c.right_column) for c in answer.relationship_columns] == [("a_id", "id")]


def post(url, body, key=llm_server.API_KEY):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
    if key is not None:
        req.add_header("Authorization", f"Bearer {key}")
    req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@pytest.mark.parametrize("key", [None, "wrong-key", "", llm_server.API_KEY + "x"])
def test_wrong_or_missing_key_is_refused(standin, key):
    body = {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": pk_prompt(table_json("t"))}]}
    status, data = post(standin.base_url + "/chat/completions", body, key)
    assert status == 401
    assert json.loads(data)["error"]["code"] == "invalid_api_key"
    assert standin.requests == []


def test_wrong_key_through_litellm(standin, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-not-the-right-one")
    with pytest.raises(Exception, match="(?i)api key|auth"):
        ask(list[str], pk_prompt(table_json("t")))


def chat(standin, prompt):
    body = {
        "model": "gpt-4o-mini",
        "messages": [{"role": "user", "content": prompt}],
        "tools": [{"type": "function", "function": {"name": "Tool", "parameters": {}}}],
        "tool_choice": {"type": "function", "function": {"name": "Tool"}},
    }
    return post(standin.base_url + "/chat/completions", body)


def test_faults_switch_at_run_time(standin):
    rel = rel_prompt([table_json("a", ["id"]), table_json("b", ["id"])], ["SELECT 1 FROM a JOIN b ON a.id = b.id"])
    pk = pk_prompt(table_json("t"))

    llm_server.set_fault(standin.base_url, "error_500", times=2)
    assert chat(standin, pk)[0] == 500
    assert chat(standin, pk)[0] == 500
    status, data = chat(standin, pk)
    assert status == 200
    call = json.loads(data)["choices"][0]["message"]["tool_calls"][0]["function"]
    assert call["name"] == "Tool" and json.loads(call["arguments"]) == {"content": ["id"]}

    llm_server.set_fault(standin.base_url, "malformed_json")
    status, data = chat(standin, pk)
    with pytest.raises(json.JSONDecodeError):
        json.loads(json.loads(data)["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"])

    llm_server.set_fault(standin.base_url, "malformed_body")
    status, data = chat(standin, pk)
    assert status == 200
    with pytest.raises(json.JSONDecodeError):
        json.loads(data)

    standin.set_fault("bad_relationship_type")
    status, data = chat(standin, rel)
    args = json.loads(json.loads(data)["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"])
    assert args["relationship_type"] == "many_to_many"
    status, data = chat(standin, pk)  # primary keys stay good
    assert json.loads(json.loads(data)["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"]) == {"content": ["id"]}

    llm_server.set_fault(standin.base_url, None)
    status, data = chat(standin, rel)
    args = json.loads(json.loads(data)["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"])
    assert args["relationship_type"] == "one_to_one"  # both join columns are whole keys
    assert [r["fault"] for r in standin.requests] == [
        "error_500", "error_500", None, "malformed_json", "malformed_body", "bad_relationship_type", "bad_relationship_type", None
    ]
    status, _ = post(standin.base_url.removesuffix("/v1") + "/_control/fault", {"mode": "no-such-fault"})
    assert status == 400


def test_bad_relationship_type_fails_validation_in_instructor(standin):
    standin.set_fault("bad_relationship_type")
    from typing import Literal

    class Shape(JoinRelationshipShape):
        relationship_type: Literal["many_to_one", "one_to_one"]

    rel = rel_prompt([table_json("a", ["id"]), table_json("b", ["id"])], ["SELECT 1 FROM a JOIN b ON a.id = b.id"])
    with pytest.raises(Exception, match="relationship_type"):
        ask(Shape, rel)


def test_runs_as_a_program(tmp_path):
    env = dict(os.environ, LLM_STANDIN_API_KEY="sk-program-key")
    proc = subprocess.Popen(
        [sys.executable, str(ROOT / "standins" / "llm_server.py")],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
        env=env,
    )
    try:
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and url.endswith("/v1")
        body = {"model": "gpt-4o-mini", "messages": [{"role": "user", "content": pk_prompt(table_json("t"))}]}
        assert post(url + "/chat/completions", body, "sk-program-key")[0] == 200
        assert post(url + "/chat/completions", body)[0] == 401
    finally:
        proc.terminate()
        assert proc.wait(timeout=10) == 0
        proc.stdout.close()
        proc.stderr.close()
