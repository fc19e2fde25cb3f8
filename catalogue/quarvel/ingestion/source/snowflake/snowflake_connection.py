"""Snowflake connection settings and the native connection they open.

Usable on its own or as a base of a pydantic-settings ``BaseSettings`` class,
in which case every field comes from the environment under the settings
class's prefix (``connect_args`` as a JSON object).
"""

from __future__ import annotations

from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field, SecretStr, ValidationInfo, field_validator, model_validator

AuthenticationType = Literal["password", "key_pair", "oauth"]
_SECRET_FIELDS = frozenset({"password", "private_key", "private_key_password", "token"})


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

    @model_validator(mode="before")
    @classmethod
    def _hide_secrets_early(cls, data: Any) -> Any:
        # A validation error keeps its input (``errors()``); with the secrets
        # wrapped first, that input shows them masked.
        if isinstance(data, dict):
            data = {k: SecretStr(v) if k in _SECRET_FIELDS and isinstance(v, str) else v for k, v in data.items()}
        return data

    # Declared last so that its check sees every other field, and fails as an
    # error on this field whose input (the kind of authentication) is no secret.
    authentication_type: AuthenticationType = Field(default="password", validate_default=True)

    @field_validator("authentication_type")
    @classmethod
    def _check_authentication(cls, kind: str, info: ValidationInfo) -> str:
        data = info.data
        if kind in ("password", "key_pair") and not data.get("username"):
            raise ValueError(f"username is required for {kind} authentication")
        if kind == "password" and data.get("password") is None:
            raise ValueError("password is required for password authentication")
        if kind == "key_pair" and data.get("private_key") is None and not data.get("private_key_path"):
            raise ValueError("private_key or private_key_path is required for key_pair authentication")
        if kind == "oauth" and data.get("token") is None:
            raise ValueError("token is required for oauth authentication")
        return kind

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
