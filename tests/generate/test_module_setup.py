"""What importing the generator module sets up."""

from __future__ import annotations

import json
import logging
import os
import shutil
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest
import veltrane

HERE = Path(__file__).parent
PACKAGE_DIR = Path(veltrane.__file__).parent

# Refuses every connection and name lookup that leaves the machine, and
# reports what was tried on stderr.
NO_NETWORK = textwrap.dedent(
    """
    import socket, sys
    _tried = []
    def _local(host):
        return host in ("localhost", "::1") or str(host).startswith("127.")
    _getaddrinfo = socket.getaddrinfo
    def getaddrinfo(host, *a, **k):
        if not _local(host):
            _tried.append(str(host))
            raise socket.gaierror(socket.EAI_NONAME, "no network")
        return _getaddrinfo(host, *a, **k)
    socket.getaddrinfo = getaddrinfo
    _connect = socket.socket.connect
    def connect(self, address):
        if self.family in (socket.AF_INET, socket.AF_INET6) and not _local(address[0]):
            _tried.append(str(address[0]))
            raise OSError("no network")
        return _connect(self, address)
    socket.socket.connect = connect
    """
)


def run_python(code: str, tmp_path: Path, *, path_first: Path | None = None, extra_env: dict | None = None):
    """Runs ``code`` in a fresh interpreter without network; ``path_first`` leads sys.path."""
    env = dict(os.environ)
    env.update(
        {
            "MLFLOW_TRACKING_URI": f"sqlite:///{tmp_path}/mlflow.db",
            "LITELLM_LOCAL_MODEL_COST_MAP": "True",
            "MLFLOW_DISABLE_TELEMETRY": "true",
            "PYTHONDONTWRITEBYTECODE": "1",
        }
    )
    env.update(extra_env or {})
    prefix = NO_NETWORK
    if path_first is not None:
        prefix += f"sys.path.insert(0, {str(path_first)!r})\n"
    prefix += f"sys.path.insert(0, {str(HERE)!r})\n"
    return subprocess.run(
        [sys.executable, "-c", prefix + textwrap.dedent(code), str(path_first or "")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=180,
        stdin=subprocess.DEVNULL,
    )


def test_import_needs_no_network(tmp_path):
    # As an offline deployment does it: tiktoken's cache setting names a
    # folder holding the encoding file; no import changes it on the way.
    cache = tmp_path / "tiktoken"
    shutil.copytree(os.environ["TIKTOKEN_CACHE_DIR"], cache)
    result = run_python(
        """
        import json, os
        import veltrane.generate as gen
        print(json.dumps({
            "encoding": gen._token_encoding.name,
            "count": gen._token_count("hello world"),
            "models": gen.models.__name__,
            "cache": os.environ.get("TIKTOKEN_CACHE_DIR"),
            "outside": _tried,
        }))
        """,
        tmp_path,
        extra_env={"TIKTOKEN_CACHE_DIR": str(cache)},
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == {
        "encoding": "o200k_base",
        "count": 2,
        "models": "quarvel.metadata.schema_classes",
        "cache": str(cache),
        # with litellm's cost map and MLflow's telemetry kept local, nothing
        # else tries to leave the machine
        "outside": [],
    }


def package_copy(tmp_path: Path) -> Path:
    root = tmp_path / "site"
    shutil.copytree(PACKAGE_DIR, root / "veltrane", ignore=shutil.ignore_patterns("__pycache__"))
    return root


def test_missing_document_fails_the_import(tmp_path):
    root = package_copy(tmp_path)
    (root / "veltrane" / "list_queries.gql").unlink()
    result = run_python(
        """
        import veltrane
        assert veltrane.__file__.startswith(sys.argv[1]), veltrane.__file__
        try:
            import veltrane.generate
        except FileNotFoundError as e:
            print("FileNotFoundError", e.filename)
        """,
        tmp_path,
        path_first=root,
    )
    assert result.returncode == 0, result.stderr
    kind, filename = result.stdout.split()
    assert kind == "FileNotFoundError"
    assert Path(filename) == root / "veltrane" / "list_queries.gql"
    assert (PACKAGE_DIR / "list_queries.gql").is_file()


def test_document_is_read_from_the_package_directory(tmp_path):
    root = package_copy(tmp_path)
    doc = root / "veltrane" / "list_queries.gql"
    marked = doc.read_text() + f"\n# {uuid.uuid4()}\n"
    doc.write_text(marked)
    result = run_python(
        """
        import veltrane.generate as gen
        sys.stdout.write(gen._list_queries_gql)
        """,
        tmp_path,
        path_first=root,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == marked


CLOUD_OK = """
from quarvel.metadata.schema_classes import *  # noqa
from quarvel.metadata.schema_classes import UsageFeaturesClass  # noqa
class NumberTypeClass:  # a type class of its own
    pass
"""


@pytest.mark.parametrize(
    ("cloud_source", "outcome"),
    [
        (None, "plain"),
        (CLOUD_OK, "cloud"),
        ("import a_module_that_is_not_there\n", "plain"),
        ("from quarvel.metadata.schema_classes import NoSuchClass\n", "plain"),
        ("raise RuntimeError('cloud classes broken')\n", "RuntimeError"),
    ],
)
def test_cloud_metadata_classes(tmp_path, cloud_source, outcome):
    extra = tmp_path / "extra"
    if cloud_source is not None:
        pkg = extra / "ostrel_quarvel_cloud" / "metadata"
        pkg.mkdir(parents=True)
        (extra / "ostrel_quarvel_cloud" / "__init__.py").write_text("")
        (pkg / "__init__.py").write_text("")
        (pkg / "schema_classes.py").write_text(cloud_source)
    else:
        extra.mkdir()
    result = run_python(
        """
        try:
            import veltrane.generate as gen
        except Exception as e:
            print(type(e).__name__)
            raise SystemExit(0)
        if gen.models.__name__ != "ostrel_quarvel_cloud.metadata.schema_classes":
            print("plain")
            raise SystemExit(0)
        # the methods take the type classes from the cloud module
        from _gen_fakes import FakeCatalogue, col
        cat = FakeCatalogue()
        urn = cat.add_table("t", [col("n", gen.models.NumberTypeClass)])
        table = gen.SemanticModelGenerator(cat).build_logical_table(urn)
        print("cloud" if [f.name for f in table.facts] == ["n"] else "cloud classes unused")
        """,
        tmp_path,
        path_first=extra,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == outcome
    assert "ostrel_quarvel_cloud" not in result.stderr or outcome == "RuntimeError"


# ---- in this process ----


def test_module_objects(gen):
    import litellm
    import quarvel.metadata.schema_classes as plain

    assert gen.models is plain
    assert gen.MAX_QUERY_URNS_PER_TABLE == 10
    assert gen.MAX_TOKENS_EXAMPLE_SQL == 15000
    assert gen._token_encoding.name == "o200k_base"
    assert gen._list_queries_gql == (PACKAGE_DIR / "list_queries.gql").read_text()
    assert logging.getLogger("sqlglot").level == logging.ERROR
    assert gen.completion is not litellm.completion
    assert getattr(gen.completion, "__wrapped__", None) is litellm.completion


def test_experiment_is_selected(gen):
    import mlflow

    experiment = mlflow.get_experiment_by_name("semantic_model_generation")
    assert experiment is not None
    assert mlflow.tracking.fluent._get_experiment_id() == experiment.experiment_id


def test_completion_is_traced_as_llm_span(gen):
    import mlflow

    answer = gen.completion(model="gpt-4o-mini", messages=[{"role": "user", "content": "hi"}], mock_response="hello")
    assert answer.choices[0].message.content == "hello"
    trace_id = mlflow.get_last_active_trace_id()
    mlflow.flush_trace_async_logging()
    trace = mlflow.get_trace(trace_id)
    assert [(s.name, s.span_type) for s in trace.data.spans] == [("completion", "LLM")]


# ---- the process-wide token counter ----


class CountingEncode:
    def __init__(self, encoding):
        self.encode = encoding.encode
        self.texts: list[str] = []

    def __call__(self, text, *args, **kwargs):
        self.texts.append(text)
        return self.encode(text, *args, **kwargs)


@pytest.fixture
def encoded(gen, monkeypatch):
    counter = CountingEncode(gen._token_encoding)
    monkeypatch.setattr(gen._token_encoding, "encode", counter)
    return counter.texts


def fresh(n: int) -> list[str]:
    tag = uuid.uuid4().hex
    return [f"select {i} from t_{tag}" for i in range(n)]


def test_token_count_memo(gen, encoded):
    [text] = fresh(1)
    assert gen._token_count(text) == gen._token_count("".join(list(text))) > 0
    assert encoded == [text]


def test_token_count_keeps_the_100_most_recently_used(gen, encoded):
    text, *others = fresh(200)
    gen._token_count(text)
    for t in others[:99]:
        gen._token_count(t)
    gen._token_count(text)  # 99 others since: still there, now the most recent
    assert encoded.count(text) == 1
    for t in others[99:198]:
        gen._token_count(t)
    gen._token_count(text)  # again 99 others since its last use
    assert encoded.count(text) == 1
    for t in others[:100]:
        gen._token_count(t)
    gen._token_count(text)  # 100 others since its last use: dropped
    assert encoded.count(text) == 2
