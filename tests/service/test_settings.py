"""Snowflake settings from the environment, and the order of start-up: the
dotenv file is loaded only after the modules that read the environment at
import time."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pydantic
import pytest
from pydantic_settings import BaseSettings
from quarvel.ingestion.source.snowflake.snowflake_connection import SnowflakeConnectionConfig

from veltrane.cortex import SnowflakeProvisioningConfig

PREFIX = "SNOWFLAKE__CONNECTION__"


@pytest.fixture
def clean_env(monkeypatch):
    for name in list(os.environ):
        if name.upper().startswith(PREFIX):
            monkeypatch.delenv(name)
    return monkeypatch


def test_bases_in_order():
    assert SnowflakeProvisioningConfig.__bases__ == (SnowflakeConnectionConfig, BaseSettings)


@pytest.mark.parametrize("prefix", [PREFIX, PREFIX.lower(), "Snowflake__Connection__"])
def test_from_env_reads_prefixed_variables_whatever_their_case(clean_env, prefix):
    clean_env.setenv(f"{prefix}ACCOUNT_ID", "acme-1")
    clean_env.setenv(f"{prefix}username", "analyst")
    clean_env.setenv(f"{prefix}PASSWORD", "pw-123")
    clean_env.setenv(f"{prefix}WAREHOUSE", "WH")
    clean_env.setenv(f"{prefix}CONNECT_ARGS", '{"port": 8443}')
    config = SnowflakeProvisioningConfig.from_env()
    assert isinstance(config, SnowflakeProvisioningConfig)
    assert (config.account_id, config.username, config.warehouse) == ("acme-1", "analyst", "WH")
    assert config.password.get_secret_value() == "pw-123"
    assert config.connect_args == {"port": 8443}
    assert config.role is None  # the base's default


def test_unknown_prefixed_variables_are_ignored(clean_env):
    clean_env.setenv(f"{PREFIX}ACCOUNT_ID", "acme-1")
    clean_env.setenv(f"{PREFIX}USERNAME", "analyst")
    clean_env.setenv(f"{PREFIX}PASSWORD", "pw-123")
    clean_env.setenv(f"{PREFIX}NO_SUCH_SETTING", "x")
    clean_env.setenv("ACCOUNT_ID", "unprefixed, not ours")
    assert SnowflakeProvisioningConfig.from_env().account_id == "acme-1"


def test_missing_required_setting_fails_without_echoing_secrets(clean_env):
    clean_env.setenv(f"{PREFIX}USERNAME", "analyst")
    clean_env.setenv(f"{PREFIX}PASSWORD", "pw-secret-123")
    with pytest.raises(pydantic.ValidationError) as raised:
        SnowflakeProvisioningConfig.from_env()
    assert "account_id" in str(raised.value)
    assert "pw-secret-123" not in str(raised.value)


# The package's `__main__` is imported in a child interpreter (in-process its
# import would load this machine's dotenv file into the test run). Run with
# `-c`, the dotenv loader looks for `.env` in the working directory.
_PROBE = """
import json, os
import veltrane.__main__ as entry
import veltrane.cortex_analyst_mcp as server
config = entry.SnowflakeProvisioningConfig.from_env()
print(json.dumps({
    "hardcoded": server.CORTEX_HARDCODED_MODEL_FILE,
    "hardcoded_in_env": os.environ.get("CORTEX_HARDCODED_MODEL_FILE"),
    "account_id": config.account_id,
    "username": config.username,
}))
"""


def probe(tmp_path, **env: str) -> dict:
    child_env = {k: v for k, v in os.environ.items() if not k.upper().startswith(PREFIX)}
    child_env.pop("CORTEX_HARDCODED_MODEL_FILE", None)
    child_env.update(env)
    done = subprocess.run(
        [sys.executable, "-c", _PROBE], cwd=tmp_path, env=child_env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_dotenv_is_loaded_after_the_imports(tmp_path):
    (tmp_path / ".env").write_text(
        "CORTEX_HARDCODED_MODEL_FILE=model-from-dotenv.yml\n"
        f"{PREFIX}ACCOUNT_ID=from-dotenv\n"
        f"{PREFIX}USERNAME=dotenv-user\n"
        f"{PREFIX}PASSWORD=pw\n"
    )
    seen = probe(tmp_path)
    # Read while the server module loaded: the dotenv file was not loaded yet.
    assert seen["hardcoded"] is None
    assert seen["hardcoded_in_env"] == "model-from-dotenv.yml"
    # Read by `main`'s settings: the dotenv file's values are there.
    assert (seen["account_id"], seen["username"]) == ("from-dotenv", "dotenv-user")


def test_an_empty_hardcoded_model_file_stays_the_empty_text(tmp_path):
    seen = probe(
        tmp_path,
        CORTEX_HARDCODED_MODEL_FILE="",
        **{f"{PREFIX}ACCOUNT_ID": "a", f"{PREFIX}USERNAME": "u", f"{PREFIX}PASSWORD": "p"},
    )
    assert seen["hardcoded"] == ""
