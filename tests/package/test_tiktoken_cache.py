"""tools/tiktoken_cache.py: the hash-checked cache of tiktoken's o200k_base file
that tools/setup, tools/test, the demo, the benchmarks and the tests rely on."""

import hashlib
import subprocess
import sys
from pathlib import Path

import pytest

from tools import tiktoken_cache

SCRIPT = Path(tiktoken_cache.__file__)


def run_script(args, cwd):
    return subprocess.run(
        [sys.executable, str(SCRIPT), *args], cwd=cwd, capture_output=True, text=True, timeout=120, check=False
    )


def holds_the_encoding(folder: Path) -> bool:
    target = folder / tiktoken_cache.CACHE_NAME
    return target.is_file() and hashlib.sha256(target.read_bytes()).hexdigest() == tiktoken_cache.SHA256


@pytest.mark.parametrize(
    "args",
    [
        ["-x"],
        ["--help-me"],
        ["--folder=cache"],
        ["-1"],
        ["--", "-cache"],
        [""],
        ["one", "two"],
        ["cache", "-x"],
    ],
    ids=repr,
)
def test_refused_arguments_print_the_usage_to_stderr_and_make_no_folder(tmp_path, args):
    result = run_script(args, tmp_path)
    assert result.returncode == 2, result
    assert result.stdout == ""
    assert result.stderr.startswith("usage: tiktoken_cache.py"), result.stderr
    assert "error:" in result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_goes_to_stdout_and_makes_no_folder(tmp_path, flag):
    result = run_script([flag], tmp_path)
    assert result.returncode == 0, result
    assert result.stdout.startswith("usage: tiktoken_cache.py"), result.stdout
    assert "FOLDER" in result.stdout
    assert result.stderr == ""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("args", "folder"),
    [
        # The callers' forms: no argument (tools/setup, tools/test, the demo)
        # and one folder (tools/py312-check).
        ([], tiktoken_cache.DEFAULT_FOLDER),
        (["cache"], Path("cache")),
        (["nested/cache"], Path("nested/cache")),
        (["./-cache"], Path("./-cache")),
        (["--", "cache"], Path("cache")),
    ],
    ids=repr,
)
def test_prints_the_folder_that_holds_the_checked_file(tmp_path, args, folder):
    result = run_script(args, tmp_path)
    assert result.returncode == 0, result
    assert result.stdout == f"{folder}\n"
    assert holds_the_encoding(tmp_path / folder)


def test_provide_replaces_a_corrupt_copy_and_refuses_when_no_candidate_is_good(tmp_path, monkeypatch):
    folder = tmp_path / "cache"
    folder.mkdir()
    (folder / tiktoken_cache.CACHE_NAME).write_bytes(b"not the encoding")
    assert tiktoken_cache.provide(folder) == folder
    assert holds_the_encoding(folder)
    # A good copy in place is kept as it is, whatever the candidates hold.
    monkeypatch.setattr(tiktoken_cache, "candidates", lambda: [])
    assert tiktoken_cache.provide(str(folder)) == folder

    bad = tmp_path / "bad"
    bad.write_bytes(b"not the encoding either")
    monkeypatch.setattr(tiktoken_cache, "candidates", lambda: [bad, tmp_path / "missing"])
    with pytest.raises(SystemExit, match=tiktoken_cache.SHA256) as refused:
        tiktoken_cache.provide(tmp_path / "other")
    assert str(bad) in str(refused.value)
    assert not (tmp_path / "other").exists()
