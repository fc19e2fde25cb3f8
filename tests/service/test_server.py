"""The server's lifespan (one connection and one temporary directory per
run), the tool reached through a real MCP client, and the command's `main`."""

from __future__ import annotations

import asyncio
import os
import subprocess
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

from _service_support import DEMO_MODEL_YAML, ConnectionToStandIns
from veltrane import _context


class RecordingConnection:
    """Records how its scope is used and what the run's directory looked like then."""

    def __init__(self, events: list) -> None:
        self.events = events
        self.directory: Path | None = None

    def __enter__(self):
        self.events.append(("connection enter",))
        return self

    def __exit__(self, exc_type, exc, tb):
        present = self.directory is not None and self.directory.exists()
        self.events.append(("connection exit", exc_type, present))


class Config:
    def __init__(self, opens) -> None:
        self.opens = opens
        self.calls = 0

    def get_native_connection(self):
        self.calls += 1
        return self.opens()


@pytest.fixture
def temp_root(tmp_path, monkeypatch) -> Path:
    """Where the run's temporary directory goes: somewhere this test can watch."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


def run_lifespan(mcp_module, config, body=None):
    """Enters the lifespan as the server library does, with `config` in the run context."""

    async def scope():
        async with mcp_module._app_lifespan(mcp_module.mcp) as app:
            if body is not None:
                body(app)
            return app

    with _context.with_context(_context.Context(client="catalogue-client", config=config)):
        return asyncio.run(scope())


def test_one_run_holds_one_connection_and_one_directory(mcp_module, snowflake, temp_root):
    config = snowflake.config()
    seen = {}

    def body(app):
        seen["open"] = not app.snowflake_connection.is_closed()
        seen["entries"] = list(temp_root.iterdir())
        (app.temp_dir / "semantic_model_x.yml").write_text("name: x\n")

    app = run_lifespan(mcp_module, config, body)
    assert type(app) is mcp_module.AppContext
    assert app.config_context.client == "catalogue-client" and app.config_context.config is config
    assert isinstance(app.temp_dir, Path)
    assert seen == {"open": True, "entries": [app.temp_dir]}
    assert app.temp_dir.name.startswith("veltrane")
    # Left: the directory with its files is gone. (That the connection's own
    # exit runs, and after the removal, is checked with a recording one below:
    # closing a session of the emulation fails inside the connector, which
    # swallows that and keeps the connection looking open.)
    assert not app.temp_dir.exists()


@pytest.mark.parametrize("fails", [False, True])
def test_directory_goes_first_then_the_connection_learns_how_the_run_ended(mcp_module, temp_root, fails):
    events: list = []
    conn = RecordingConnection(events)

    def body(app):
        conn.directory = app.temp_dir
        if fails:
            raise KeyError("run failed")

    if fails:
        with pytest.raises(KeyError, match="run failed"):
            run_lifespan(mcp_module, Config(lambda: conn), body)
    else:
        run_lifespan(mcp_module, Config(lambda: conn), body)
    assert events == [("connection enter",), ("connection exit", KeyError if fails else None, False)]
    assert list(temp_root.iterdir()) == []


def test_without_a_run_context_nothing_is_opened(mcp_module, temp_root):
    async def scope():
        async with mcp_module._app_lifespan(mcp_module.mcp):
            pass

    with pytest.raises(LookupError):
        asyncio.run(scope())
    assert list(temp_root.iterdir()) == []


def test_a_connection_that_cannot_be_opened_creates_no_directory(mcp_module, temp_root):
    def refuse():
        raise ConnectionRefusedError("no Snowflake")

    with pytest.raises(ConnectionRefusedError):
        run_lifespan(mcp_module, Config(refuse))
    assert list(temp_root.iterdir()) == []


def test_a_directory_that_cannot_be_made_still_releases_the_connection(mcp_module, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    events: list = []
    with pytest.raises(FileNotFoundError):
        run_lifespan(mcp_module, Config(lambda: RecordingConnection(events)))
    assert events == [("connection enter",), ("connection exit", FileNotFoundError, False)]


def test_a_failed_removal_still_releases_the_connection_and_passes_on(mcp_module, temp_root, monkeypatch):
    events: list = []
    left_behind: list = []

    def cleanup(self):
        left_behind.append(self)
        raise PermissionError("cannot remove")

    monkeypatch.setattr(tempfile.TemporaryDirectory, "cleanup", cleanup)
    with pytest.raises(PermissionError, match="cannot remove"):
        run_lifespan(mcp_module, Config(lambda: RecordingConnection(events)))
    assert events == [("connection enter",), ("connection exit", PermissionError, False)]
    # The directory the failed removal left: remove it here, so its finalizer
    # does not warn about it in whichever test collects it later.
    for directory in left_behind:
        directory._finalizer.detach()
        shutil.rmtree(directory.name)


def test_a_failure_while_making_the_app_context_unwinds_both_scopes_in_order(mcp_module, temp_root, monkeypatch):
    events: list = []
    conn = RecordingConnection(events)
    made: list[Path] = []
    enter = tempfile.TemporaryDirectory.__enter__

    def broken_enter(self):
        made.append(Path(enter(self)))
        conn.directory = made[0]
        return 42  # no path: making the run's record fails

    monkeypatch.setattr(tempfile.TemporaryDirectory, "__enter__", broken_enter)
    with pytest.raises(TypeError):
        run_lifespan(mcp_module, Config(lambda: conn))
    assert events == [("connection enter",), ("connection exit", TypeError, False)]
    assert not made[0].exists()


# ---- through a real MCP client -------------------------------------------------


def test_tool_calls_through_an_mcp_client_share_the_run(mcp_module, snowflake, analyst, temp_root, tmp_path, monkeypatch):
    from fastmcp import Client
    from fastmcp.exceptions import ToolError

    model_file = tmp_path / "fixed.yml"
    model_file.write_text(DEMO_MODEL_YAML, encoding="utf-8")
    monkeypatch.setattr(mcp_module, "CORTEX_HARDCODED_MODEL_FILE", str(model_file))
    monkeypatch.setattr(mcp_module, "SemanticModelGenerator", None)
    config = Config(lambda: ConnectionToStandIns(snowflake.connect(), analyst.host))
    analyst.answer(b"semantic model invalid", status=400)
    sql = "SELECT COUNT(*) AS N FROM SHOP.SALES.ORDERS"
    analyst.answer_blocks({"type": "text", "text": "Counted."}, {"type": "sql", "statement": sql})

    async def session():
        async with Client(mcp_module.mcp) as client:
            with pytest.raises(ToolError, match="Failed request with status 400: semantic model invalid"):
                await client.call_tool("run_cortex_analyst", {"query": "q", "candidate_urns": []})
            # The server keeps serving after a failed call.
            result = await client.call_tool("run_cortex_analyst", {"query": "How many?", "candidate_urns": []})
            (run_dir,) = temp_root.iterdir()
            return result.structured_content, sorted(p.name for p in run_dir.iterdir())

    with _context.with_context(_context.Context(client="catalogue-client", config=config)):
        content, files = asyncio.run(session())
    assert content == {"text": "Counted.", "sql": sql, "results": [{"N": 3}]}
    assert len(files) == 2 and all(f.startswith("semantic_model_") for f in files)
    assert config.calls == 1  # one connection for the run
    assert list(temp_root.iterdir()) == []  # the run's directory is gone


# ---- main ------------------------------------------------------------------------


@pytest.fixture
def entry(mcp_module, snowflake, monkeypatch):
    import veltrane.__main__ as entry

    monkeypatch.setenv("QUARVEL_SERVER", "http://127.0.0.1:9")
    for name, value in snowflake.env().items():
        monkeypatch.setenv(name, value)
    return entry


@pytest.mark.parametrize("fails", [False, True])
def test_main_runs_the_server_inside_the_run_context(entry, mcp_module, monkeypatch, fails):
    seen = []

    def run(**kwargs):
        seen.append((kwargs, _context.get_context()))
        if fails:
            raise RuntimeError("server stopped")

    monkeypatch.setattr(mcp_module.mcp, "run", run)
    if fails:
        with pytest.raises(RuntimeError, match="server stopped"):
            entry.main()
    else:
        assert entry.main() is None
    ((kwargs, context),) = seen
    assert kwargs == {"show_banner": False}
    assert type(context.config).__name__ == "SnowflakeProvisioningConfig"
    assert context.config.account_id == "emulation"
    assert type(context.client).__name__ == "QuarvelClient"
    with pytest.raises(LookupError):
        _context.get_context()


def test_settings_errors_stop_main_before_the_server_starts(entry, mcp_module, monkeypatch):
    started = []
    monkeypatch.setattr(mcp_module.mcp, "run", lambda **kwargs: started.append(kwargs))
    monkeypatch.delenv("SNOWFLAKE__CONNECTION__ACCOUNT_ID")
    with pytest.raises(Exception, match="account_id"):
        entry.main()
    assert started == []
    with pytest.raises(LookupError):
        _context.get_context()


@pytest.mark.parametrize("command", [["-m", "veltrane"], ["-m", "veltrane.__main__"]])
def test_the_command_runs_main_and_keeps_secrets_off_stderr(tmp_path, command):
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("SNOWFLAKE__CONNECTION__")}
    env.update(
        QUARVEL_SERVER="http://127.0.0.1:9",
        QUARVEL_TOKEN="catalogue-token-s3cr3t",
        SNOWFLAKE__CONNECTION__USERNAME="analyst",
        SNOWFLAKE__CONNECTION__PASSWORD="snowflake-pw-s3cr3t",
        SNOWFLAKE__CONNECTION__LOGIN_TIMEOUT="not a number snowflake-pw-s3cr3t",
    )
    done = subprocess.run(
        [sys.executable, *command], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL
    )
    # main ran: the settings were read, and refused (no account, a bad timeout).
    assert done.returncode != 0
    assert "account_id" in done.stderr and "login_timeout" in done.stderr
    assert "s3cr3t" not in done.stderr + done.stdout
