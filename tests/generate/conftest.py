"""Fixtures of the generator's tests.

The generator selects its MLflow experiment when it is imported, so the
tracking store is pointed at a temporary SQLite file before anything here
imports it. litellm and MLflow are kept off the network: the model cost map
comes from litellm's bundled copy and MLflow's usage telemetry is off.
"""

from __future__ import annotations

import os
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
_STORE_DIR = tempfile.mkdtemp(prefix="veltrane-gen-mlflow-")
os.environ.setdefault("MLFLOW_TRACKING_URI", f"sqlite:///{_STORE_DIR}/mlflow.db")
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")
for _p in (str(ROOT / "standins"), str(Path(__file__).parent)):
    if _p not in sys.path:
        sys.path.insert(0, _p)

import pytest  # noqa: E402

from _gen_fakes import FakeCatalogue, FakeCompletion  # noqa: E402
from _tracking_store import make_generator_experiment  # noqa: E402

# Before anything here imports the generator, which would make its
# experiment with the traces' data under ./mlruns of the checkout.
make_generator_experiment()


# MLflow's tracing warns through three of its dependencies (SQLAlchemy when the
# SQLite store opens, the OpenTelemetry SDK when a tracer is made, its own
# type-hint inference when the exporter loads). With warnings raised as errors
# MLflow drops the span or the export without a word, so the build's trace
# would silently go missing.
MLFLOW_WARNINGS = (
    "ignore:The ``noload`` loader strategy is deprecated",
    "ignore:You should use InstrumentationScope:DeprecationWarning",
    "ignore:.*Any type hint is inferred as AnyType:UserWarning",
)


def pytest_collection_modifyitems(items):
    here = Path(__file__).parent
    for item in items:
        if here in Path(item.fspath).parents:
            for line in MLFLOW_WARNINGS:
                item.add_marker(pytest.mark.filterwarnings(line))


def pytest_unconfigure(config):
    # Traces are written by a background queue: let it finish before the
    # store goes away.
    if "mlflow" in sys.modules:
        sys.modules["mlflow"].flush_trace_async_logging()
    shutil.rmtree(_STORE_DIR, ignore_errors=True)


@pytest.fixture(scope="session")
def gen():
    """The generator module.

    Its import opens the SQLite tracking store, where SQLAlchemy warns about a
    loader strategy that MLflow uses; that is MLflow's business, not ours.
    """
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="The ``noload`` loader strategy is deprecated")
        import veltrane.generate

    return veltrane.generate


@pytest.fixture
def cat() -> FakeCatalogue:
    return FakeCatalogue()


@pytest.fixture
def llm(gen, monkeypatch) -> FakeCompletion:
    """A fake completion installed as the module's ``completion``."""
    fake = FakeCompletion()
    monkeypatch.setattr(gen, "completion", fake)
    return fake


