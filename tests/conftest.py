"""Settings every test area shares, made before any test module imports the package.

The generator selects its MLflow experiment when it is imported, so the
tracking store must be a temporary one before the first import, whichever
test area makes it. litellm and MLflow are kept off the network: the model
cost map comes from litellm's bundled copy and usage telemetry is off.
tiktoken reads the generator's encoding (o200k_base) from a hash-checked
cache folder, as an offline deployment provides it, and so does every
server the tests start (they pass TIKTOKEN_CACHE_DIR on).
"""

import os
import shutil
import sys
import tempfile

import pytest

from tools.tiktoken_cache import provide as _provide_tiktoken_cache

_STORE_DIR = tempfile.mkdtemp(prefix="veltrane-tests-mlflow-")
os.environ.setdefault("MLFLOW_TRACKING_URI", f"sqlite:///{_STORE_DIR}/mlflow.db")
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")
os.environ["TIKTOKEN_CACHE_DIR"] = str(_provide_tiktoken_cache())


def pytest_unconfigure(config):
    # Traces are written by a background queue: let it finish before the
    # store goes away.
    if "mlflow" in sys.modules:
        sys.modules["mlflow"].flush_trace_async_logging()
    shutil.rmtree(_STORE_DIR, ignore_errors=True)
    # fakesnow makes its stage folder in the temporary directory when it is
    # imported (by the Snowflake emulation the tests serve from this process)
    # and never removes it.
    if (stage := sys.modules.get("fakesnow.transforms.stage")) is not None:
        shutil.rmtree(stage.LOCAL_BUCKET_PATH, ignore_errors=True)


class LogCapture:
    """The process-wide logger's records, as (level, message)."""

    def __init__(self) -> None:
        self.records: list[tuple[str, str]] = []

    def __call__(self, message) -> None:
        self.records.append((message.record["level"].name, message.record["message"]))

    def messages(self, level: str | None = None) -> list[str]:
        return [m for lv, m in self.records if level is None or lv == level]

    def count(self, text: str, level: str | None = None) -> int:
        return self.messages(level).count(text)


@pytest.fixture
def logs():
    """Every loguru record emitted during the test."""
    from loguru import logger

    capture = LogCapture()
    sink = logger.add(capture, level="DEBUG", format="{message}")
    try:
        yield capture
    finally:
        logger.remove(sink)
