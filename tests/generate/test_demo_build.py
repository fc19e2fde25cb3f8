"""A build against the local catalogue service and its demo snapshot.

The catalogue is reached through the real client, the language model through
the real litellm and instructor to the local stand-in, and the build's trace
lands in a real MLflow store in a temporary directory. The build runs in a
child process so that the store is set before the generator is imported.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import llm_server
import pytest
import quarvel_local
from model_rules import check_model

HERE = Path(__file__).parent
ORDERS = "urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake,analytics.public.orders,PROD)"
DEMO_TABLES = {
    "CUSTOMERS",
    "ORDERS",
    "ORDER_ITEMS",
    "PRODUCTS",
    "SUPPLIERS",
    "CATEGORIES",
    "STORES",
    "REGIONS",
    "EMPLOYEES",
    "PAYMENTS",
}


def child(args: list[str], env: dict, store: Path) -> str:
    # Run in the store's folder: MLflow keeps the traces' span data under
    # ./mlruns of the working directory, which would otherwise be the checkout.
    result = subprocess.run(
        [sys.executable, str(HERE / "demo_build_child.py"), *args],
        env=env,
        cwd=store,
        capture_output=True,
        text=True,
        timeout=300,
        stdin=subprocess.DEVNULL,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    return result.stdout.strip().splitlines()[-1]


def child_env(catalogue_url: str, llm_url: str, store: Path) -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "QUARVEL_"))}
    env.update(
        {
            "QUARVEL_SERVER": catalogue_url,
            "OPENAI_BASE_URL": llm_url,
            "OPENAI_API_KEY": llm_server.API_KEY,
            "MLFLOW_TRACKING_URI": f"sqlite:///{store}/mlflow.db",
            "LITELLM_LOCAL_MODEL_COST_MAP": "True",
            "MLFLOW_DISABLE_TELEMETRY": "true",
        }
    )
    return env


@pytest.fixture(scope="module")
def demo_build(tmp_path_factory):
    store = tmp_path_factory.mktemp("mlflow")
    with quarvel_local.running(quarvel_local.DEMO_SNAPSHOT) as catalogue_url, llm_server.running() as llm_url:
        env = child_env(catalogue_url, llm_url, store)
        built = json.loads(child(["build", ORDERS], env, store))
        llm_requests = llm_server.requests_seen(llm_url)
    traces = json.loads(child(["traces"], env, store))
    return built, llm_requests, traces


def test_model_has_the_demo_tables_and_relationships(demo_build):
    built, llm_requests, _ = demo_build
    model = built["model"]
    assert (model["name"], model["description"]) == ("semantic_model", "TODO")
    names = [t["name"] for t in model["tables"]]
    assert names[0] == "ORDERS"
    assert set(names) == DEMO_TABLES and len(names) == len(DEMO_TABLES)
    tables = {t["name"]: t for t in model["tables"]}
    # catalogue keys where the catalogue has them; the one table without is asked for
    assert tables["ORDER_ITEMS"]["primary_key"] == {"columns": ["order_id", "line_number"]}
    assert tables["EMPLOYEES"]["primary_key"] == {"columns": ["employee_id"]}
    assert [r["kind"] for r in llm_requests].count("pk") == 1
    # the base table comes from the qualified name
    assert tables["PAYMENTS"]["base_table"] == {"database": "ANALYTICS", "schema": "FINANCE", "table": "PAYMENTS"}
    # only relationships whose join columns are keys on both sides survive
    kept = {
        (r["left_table"], r["right_table"], tuple((c["left_column"], c["right_column"]) for c in r["relationship_columns"]))
        for r in model["relationships"]
    }
    assert kept == {("ORDER_ITEMS", "ORDERS", (("order_id", "order_id"),))}
    [rel] = model["relationships"]
    assert rel["name"].startswith("ORDER_ITEMS -> ORDERS: ")
    assert rel["relationship_type"] == "many_to_one"
    assert [r["kind"] for r in llm_requests].count("relationship") >= 8


def test_store_holds_the_build_trace_with_its_llm_spans(demo_build):
    built, llm_requests, traces = demo_build
    [trace] = [t for t in traces if t["trace_id"] == built["trace_id"]]
    roots = [s for s in trace["spans"] if not s["parent"]]
    assert [s["name"] for s in roots] == ["build"]
    llm_spans = [s for s in trace["spans"] if s["type"] == "LLM"]
    assert len(llm_spans) == len(llm_requests)
    assert all(s["inputs"]["model"] == "gpt-4o-mini" for s in llm_spans)


def test_models_built_from_each_demo_table_keep_the_cortex_format_rules(tmp_path):
    """What the real service would refuse, its stand-in refuses: every model
    the demo catalogue yields must pass the format's rules as sent."""
    urns = [d["urn"] for d in json.loads(quarvel_local.DEMO_SNAPSHOT.read_text())["datasets"]]
    with quarvel_local.running(quarvel_local.DEMO_SNAPSHOT) as catalogue_url, llm_server.running() as llm_url:
        sent = json.loads(child(["each", *urns], child_env(catalogue_url, llm_url, tmp_path), tmp_path))
    assert len(sent) == len(urns) == len(DEMO_TABLES)
    for text in sent:
        model = check_model(json.loads(text))
        assert {t.name for t in model.tables} <= DEMO_TABLES
