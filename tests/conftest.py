"""Settings every test area shares, made before any test module imports the package.

The generator selects its MLflow experiment when it is imported, so the
tracking store must be a temporary one before the first import, whichever
test area makes it. litellm and MLflow are kept off the network: the model
cost map comes from litellm's bundled copy and usage telemetry is off.
"""

import os
import shutil
import sys
import tempfile

_STORE_DIR = tempfile.mkdtemp(prefix="veltrane-tests-mlflow-")
os.environ.setdefault("MLFLOW_TRACKING_URI", f"sqlite:///{_STORE_DIR}/mlflow.db")
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")


def pytest_unconfigure(config):
    # Traces are written by a background queue: let it finish before the
    # store goes away.
    if "mlflow" in sys.modules:
        sys.modules["mlflow"].flush_trace_async_logging()
    shutil.rmtree(_STORE_DIR, ignore_errors=True)
