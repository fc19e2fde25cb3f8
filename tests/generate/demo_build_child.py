"""Child process of the demo build test.

``build URN...``: builds a model from the catalogue named by the environment
(through the real catalogue client and litellm) and prints it as JSON.
``each URN...``: builds one model from each URN alone and prints the list of
their texts as sent to Cortex Analyst (the trimmed JSON form).
``traces``: prints the traces of the generator's experiment as JSON.
The tracking store is named by MLFLOW_TRACKING_URI before anything imports
the generator, which selects its experiment when imported.
"""

from __future__ import annotations

import json
import sys


def build(urns: list[str]) -> None:
    import mlflow
    from quarvel.metadata.urns import DatasetUrn
    from quarvel.sdk.main_client import QuarvelClient

    import veltrane.generate as gen

    with QuarvelClient.from_env() as client:
        generator = gen.SemanticModelGenerator(client=client, start_urns=[DatasetUrn.from_string(u) for u in urns])
        model = generator.build()
    mlflow.flush_trace_async_logging()
    print(json.dumps({"model": model.model_dump(mode="json"), "trace_id": mlflow.get_last_active_trace_id()}))


def each(urns: list[str]) -> None:
    from quarvel.metadata.urns import DatasetUrn
    from quarvel.sdk.main_client import QuarvelClient

    import veltrane.generate as gen

    sent = []
    with QuarvelClient.from_env() as client:
        for urn in urns:
            generator = gen.SemanticModelGenerator(client=client, start_urns=[DatasetUrn.from_string(urn)])
            sent.append(generator.build().model_dump_json(exclude_defaults=True))
    print(json.dumps(sent))


def traces() -> None:
    import mlflow

    experiment = mlflow.get_experiment_by_name("semantic_model_generation")
    found = mlflow.search_traces(experiment_ids=[experiment.experiment_id], return_type="list")
    out = []
    for trace in found:
        spans = trace.data.spans
        out.append(
            {
                "trace_id": trace.info.trace_id,
                "state": str(trace.info.state),
                "spans": [
                    {"name": s.name, "type": s.span_type, "parent": s.parent_id is not None, "inputs": s.inputs}
                    for s in spans
                ],
            }
        )
    print(json.dumps(out, default=str))


if __name__ == "__main__":
    if sys.argv[1] == "build":
        build(sys.argv[2:])
    elif sys.argv[1] == "each":
        each(sys.argv[2:])
    else:
        traces()
