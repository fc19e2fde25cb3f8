"""tools/isolated, which tools/test and tools/demo run under: the command gets
a loopback of its own, so the stand-ins' port 443 is free in it whoever holds
127.0.0.1:443 outside; without namespaces it says so and runs on the shared
loopback."""

from __future__ import annotations

import errno
import os
import shutil
import socket
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import pytest

ROOT = Path(__file__).resolve().parents[2]
ISOLATED = ROOT / "tools" / "isolated"

# Listens on 127.0.0.1:443, connects to itself, and says so.
SERVE_443 = (
    "import socket\n"
    "with socket.create_server(('127.0.0.1', 443)) as s, socket.create_connection(('127.0.0.1', 443), timeout=5):\n"
    "    print('own 443')\n"
)


def tools_path(tmp_path: Path, *names: str) -> str:
    """A PATH that holds only the named commands."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name in names:
        found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
        if found:
            (bindir / name).symlink_to(found)
    return str(bindir)


def isolated(*command: str, path: str | None = None) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PATH=path) if path else None
    return subprocess.run(
        ["bash", str(ISOLATED), sys.executable, *command], capture_output=True, text=True, timeout=60, env=env
    )


@pytest.fixture
def port_443_held() -> Iterator[None]:
    """127.0.0.1:443 held by another program, as far as the command can tell."""
    if os.geteuid() != 0:
        pytest.skip("port 443 needs root")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode:
        pytest.skip("no network namespaces here")
    try:
        holder = socket.create_server(("127.0.0.1", 443))
    except OSError as exc:
        if exc.errno != errno.EADDRINUSE:
            raise
        yield  # held already, e.g. by this run's own stand-ins
        return
    with holder:
        yield


@pytest.mark.parametrize(
    "path",
    [
        pytest.param(None, id="with-ip"),
        # a minimal Debian root has no `ip`: the loopback comes up all the same
        pytest.param("no-ip", id="without-ip"),
    ],
)
def test_command_has_port_443_of_its_own_while_another_holds_it(port_443_held, tmp_path: Path, path) -> None:
    if path:
        path = tools_path(tmp_path, "bash", "unshare", "dirname")
    done = isolated(sys.executable, "-c", SERVE_443, path=path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "own 443\n" and done.stderr == ""


def test_without_namespaces_the_command_runs_on_the_shared_loopback(tmp_path: Path) -> None:
    done = isolated(sys.executable, "-c", "print('ran')", path=tools_path(tmp_path, "bash", "dirname"))
    assert done.returncode == 0
    assert done.stdout == "ran\n"
    [line] = done.stderr.splitlines()
    assert "shared loopback" in line
