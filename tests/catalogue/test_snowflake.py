from __future__ import annotations

import json
import logging
from typing import Any

import pytest
import snowflake.connector
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from pydantic import ValidationError
from pydantic_settings import BaseSettings, SettingsConfigDict

from quarvel.ingestion.source.snowflake.snowflake_connection import SnowflakeConnectionConfig

PREFIX = "SNOWFLAKE__CONNECTION__"
PASSWORD = "pw-7f3e2a-do-not-show"
TOKEN = "oauth-91c0-do-not-show"


class Provisioning(SnowflakeConnectionConfig, BaseSettings):
    model_config = SettingsConfigDict(env_prefix=PREFIX, case_sensitive=False, extra="ignore")


@pytest.fixture
def clean_env(monkeypatch: pytest.MonkeyPatch) -> pytest.MonkeyPatch:
    import os

    for name in list(os.environ):
        if name.upper().startswith(PREFIX):
            monkeypatch.delenv(name)
    return monkeypatch


def _pem(passphrase: bytes | None = None) -> str:
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    enc = serialization.BestAvailableEncryption(passphrase) if passphrase else serialization.NoEncryption()
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, enc).decode()


def test_settings_from_environment(clean_env: pytest.MonkeyPatch) -> None:
    clean_env.setenv(f"{PREFIX}ACCOUNT_ID", "acme-eu1")
    clean_env.setenv(f"{PREFIX}USERNAME".lower(), "svc_analyst")  # names compare without case
    clean_env.setenv(f"{PREFIX}PASSWORD", PASSWORD)
    clean_env.setenv(f"{PREFIX}WAREHOUSE", "ANALYTICS_WH")
    clean_env.setenv(f"{PREFIX}ROLE", "ANALYST")
    clean_env.setenv(f"{PREFIX}CONNECT_ARGS", '{"host": "127.0.0.1", "port": 8080, "protocol": "http"}')
    clean_env.setenv(f"{PREFIX}NOT_A_SETTING", "ignored")
    cfg = Provisioning()
    assert (cfg.account_id, cfg.username, cfg.warehouse, cfg.role) == ("acme-eu1", "svc_analyst", "ANALYTICS_WH", "ANALYST")
    assert cfg.password.get_secret_value() == PASSWORD
    assert cfg.connect_args == {"host": "127.0.0.1", "port": 8080, "protocol": "http"}
    kwargs = cfg._connect_kwargs()
    assert kwargs["account"] == "acme-eu1" and kwargs["password"] == PASSWORD and kwargs["port"] == 8080


@pytest.mark.parametrize(
    ("values", "message"),
    [
        ({"password": PASSWORD}, "account_id"),
        ({"account_id": "a", "password": PASSWORD}, "username is required for password authentication"),
        ({"account_id": "a", "username": "u"}, "password is required for password authentication"),
        ({"account_id": "a", "username": "u", "authentication_type": "key_pair"}, "private_key or private_key_path is required"),
        ({"account_id": "a", "authentication_type": "oauth"}, "token is required for oauth authentication"),
        ({"account_id": "a", "username": "u", "password": PASSWORD, "authentication_type": "kerberos"}, "authentication_type"),
        ({"account_id": "a", "username": "u", "password": PASSWORD, "login_timeout": "soon"}, "login_timeout"),
        ({"account_id": "a", "username": "u", "password": PASSWORD, "token": TOKEN, "colour": "x"}, "colour"),
    ],
)
def test_invalid_settings_never_echo_secrets(values: dict[str, Any], message: str) -> None:
    with pytest.raises(ValidationError) as info:
        SnowflakeConnectionConfig(**values)
    text = str(info.value) + repr(info.value) + json.dumps(info.value.errors(include_url=False), default=str)
    assert message in text
    assert PASSWORD not in text and TOKEN not in text


def test_secrets_never_shown() -> None:
    pem = _pem()
    cfg = SnowflakeConnectionConfig(
        account_id="a", username="u", password=PASSWORD, token=TOKEN, private_key=pem, private_key_password="kp-secret"
    )
    shown = repr(cfg) + str(cfg) + cfg.model_dump_json() + repr(cfg.model_dump())
    for secret in (PASSWORD, TOKEN, pem, "kp-secret", pem.splitlines()[1]):
        assert secret not in shown


def test_native_connection_with_password_reaches_the_emulation(emulation, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG)
    cfg = emulation.config(password=PASSWORD, connect_args=emulation.connect_args() | {"client_session_keep_alive": True})
    with cfg.get_native_connection() as conn:
        assert isinstance(conn, snowflake.connector.SnowflakeConnection)
        assert conn.client_session_keep_alive is True
        assert conn.host == "127.0.0.1" and conn.rest.token
        rows = conn.cursor().execute(
            "SELECT COUNT(*) FROM analytics.public.orders o JOIN analytics.public.customers c ON o.customer_id = c.customer_id"
        ).fetchall()
    assert rows == [(20,)]
    assert PASSWORD not in caplog.text


@pytest.mark.parametrize("form", ["text", "file", "encrypted-file"])
def test_key_pair_authentication(emulation, tmp_path, form: str) -> None:
    passphrase = b"kp-9d2c" if form == "encrypted-file" else None
    pem = _pem(passphrase)
    values: dict[str, Any] = {"authentication_type": "key_pair", "password": None}
    if form == "text":
        values["private_key"] = pem
    else:
        path = tmp_path / "key.p8"
        path.write_text(pem)
        values["private_key_path"] = str(path)
        if passphrase:
            values["private_key_password"] = passphrase.decode()
    with emulation.config(**values).get_native_connection() as conn:
        assert conn.cursor().execute("SELECT 1").fetchall() == [(1,)]


def test_wrong_key_password_fails_without_showing_the_key(tmp_path) -> None:
    pem = _pem(b"right")
    cfg = SnowflakeConnectionConfig(
        account_id="a", username="u", authentication_type="key_pair", private_key=pem, private_key_password="kp-0c1d-bad"
    )
    with pytest.raises(ValueError, match="private key could not be loaded") as info:
        cfg.get_native_connection()
    assert pem.splitlines()[1] not in str(info.value) and "kp-0c1d-bad" not in str(info.value)
    assert info.value.__cause__ is None and info.value.__suppress_context__


def test_oauth_authentication(emulation) -> None:
    with emulation.config(authentication_type="oauth", token=TOKEN, username=None, password=None).get_native_connection() as conn:
        assert conn.cursor().execute("SELECT 2").fetchall() == [(2,)]


def test_emulation_helpers_reach_the_demo_tables(emulation, clean_env: pytest.MonkeyPatch) -> None:
    # Plain connector keywords, as a user of the connector would pass them.
    with snowflake.connector.connect(**emulation) as conn:
        counts = {
            table: conn.cursor().execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
            for table in ("analytics.public.order_items", "analytics.finance.payments", "analytics.public.employees")
        }
    assert counts == {"analytics.public.order_items": 20, "analytics.finance.payments": 20, "analytics.public.employees": 20}
    # Settings read from the environment, as the command reads them.
    for name, value in emulation.env().items():
        clean_env.setenv(name, value)
    with Provisioning().get_native_connection() as conn:
        cur = conn.cursor()
        # Composite key rows are unique; self-join references existing rows.
        assert cur.execute(
            "SELECT COUNT(*), COUNT(DISTINCT order_id || '-' || line_number) FROM analytics.public.order_items"
        ).fetchone() == (20, 20)
        assert cur.execute(
            "SELECT COUNT(*) FROM analytics.public.employees e JOIN analytics.public.employees m ON e.manager_id = m.employee_id"
        ).fetchone()[0] > 0
    assert json.loads(json.dumps(emulation)) == dict(emulation)
