"""The generator's MLflow experiment in the tests' tracking store."""

from __future__ import annotations

import os
from pathlib import Path

# The experiment the generator selects by name when it is imported.
EXPERIMENT = "semantic_model_generation"


def make_generator_experiment() -> None:
    """Make the generator's experiment in the SQLite store that
    MLFLOW_TRACKING_URI names, with its artifacts in a folder beside the
    store's file, unless the store has it already.

    Made by name alone, as the generator does on import, an experiment keeps
    its artifacts (the span data of every trace among them) under ./mlruns of
    the working directory, which for a test process is the checkout.
    """
    uri = os.environ["MLFLOW_TRACKING_URI"]
    if not uri.startswith("sqlite:///"):
        return
    import mlflow

    if mlflow.get_experiment_by_name(EXPERIMENT) is None:
        artifacts = Path(uri.removeprefix("sqlite:///")).parent / "artifacts"
        mlflow.create_experiment(EXPERIMENT, artifact_location=str(artifacts))
