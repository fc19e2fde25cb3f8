"""Snowflake connection settings and the native connection they open.

Usable on its own or as a base of a pydantic-settings ``BaseSettings`` class,
in which case every field comes from the environment under the settings
class's prefix (``connect_args`` as a JSON object).
"""

from __future__ import annotations

from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, SecretStr, model_validator

AuthenticationType = Literal["password", "key_pair", "oauth"]


class SnowflakeConnectionConfig(BaseModel):
    """Settings of one Snowflake connection.

    Authentication by ``password``, by ``key_pair`` (``private_key`` as PEM text
    or ``private_key_path``, with an optional ``private_key_password``), or by
    an ``oauth`` ``token``. ``connect_args`` pass straight to the connector,
    e.g. ``{"host": ..., "port": ..., "protocol": "http"}`` for a non-standard
    endpoint or ``{"client_session_keep_alive": true}`` to keep a long-idle
    session alive; they win over the values built from the other fields.
    """

    # Validation errors must never echo the input: it holds the secrets.
    model_config = ConfigDict(hide_input_in_errors=True, extra="forbid")

    account_id: str
    username: str | None = None
    authentication_type: AuthenticationType = "password"
    password: SecretStr | None = None
    private_key: SecretStr | None = None
    private_key_path: str | None = None
    private_key_password: SecretStr | None = None
    token: SecretStr | None = None
    warehouse: str | None = None
    role: str | None = None
    database: str | None = None
    db_schema: str | None = None
    login_timeout: int | None = 60
    connect_args: dict[str, Any] | None = None

    @model_validator(mode="after")
    def _check_authentication(self) -> SnowflakeConnectionConfig:
        kind = self.authentication_type
        if kind in ("password", "key_pair") and not self.username:
            raise ValueError(f"username is required for {kind} authentication")
        if kind == "password" and self.password is None:
            raise ValueError("password is required for password authentication")
        if kind == "key_pair" and self.private_key is None and not self.private_key_path:
            raise ValueError("private_key or private_key_path is required for key_pair authentication")
        if kind == "oauth" and self.token is None:
            raise ValueError("token is required for oauth authentication")
        return self

    def _private_key_der(self) -> bytes:
        from cryptography.hazmat.primitives import serialization

        if self.private_key is not None:
            pem = self.private_key.get_secret_value().encode()
        else:
            with open(self.private_key_path, "rb") as f:  # type: ignore[arg-type]
                pem = f.read()
        passphrase = self.private_key_password.get_secret_value().encode() if self.private_key_password else None
        try:
            key = serialization.load_pem_private_key(pem, password=passphrase)
        except (ValueError, TypeError):
            # The library's message may describe the key; keep it out.
            raise ValueError("Snowflake private key could not be loaded: not a PEM key, or wrong password") from None
        return key.private_bytes(
            encoding=serialization.Encoding.DER,
            format=serialization.PrivateFormat.PKCS8,
            encryption_algorithm=serialization.NoEncryption(),
        )

    def _connect_kwargs(self) -> dict[str, Any]:
        """Keyword arguments for ``snowflake.connector.connect``."""
        args: dict[str, Any] = {"account": self.account_id, "application": "quarvel"}
        optional = {
            "user": self.username,
            "warehouse": self.warehouse,
            "role": self.role,
            "database": self.database,
            "schema": self.db_schema,
            "login_timeout": self.login_timeout,
        }
        args.update({k: v for k, v in optional.items() if v is not None})
        if self.authentication_type == "password":
            args["password"] = self.password.get_secret_value()  # type: ignore[union-attr]
        elif self.authentication_type == "key_pair":
            args["authenticator"] = "SNOWFLAKE_JWT"
            args["private_key"] = self._private_key_der()
        else:
            args["authenticator"] = "oauth"
            args["token"] = self.token.get_secret_value()  # type: ignore[union-attr]
        args.update(self.connect_args or {})
        return args

    def get_native_connection(self) -> Any:
        """Open a native ``snowflake.connector`` connection."""
        import snowflake.connector

        return snowflake.connector.connect(**self._connect_kwargs())
