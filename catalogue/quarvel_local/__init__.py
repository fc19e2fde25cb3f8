"""Local catalogue service for tests, benchmarks and the demo.

``running(snapshot)`` serves a snapshot on 127.0.0.1 and yields its base URL,
the value for ``QUARVEL_SERVER``::

    import quarvel_local
    with quarvel_local.running(quarvel_local.DEMO_SNAPSHOT) as url:
        os.environ["QUARVEL_SERVER"] = url
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import tempfile
import threading
from collections.abc import Iterator
from pathlib import Path

DEMO_SNAPSHOT = Path(__file__).parent / "data" / "demo_snapshot.json"
TOKEN_ENV = "QUARVEL_LOCAL_TOKEN"


@contextlib.contextmanager
def running(
    snapshot: str | os.PathLike[str] = DEMO_SNAPSHOT,
    *,
    token: str | None = None,
    delay: float = 0.0,
    subprocess_mode: bool = False,
    start_timeout: float = 30.0,
) -> Iterator[str]:
    """Serve ``snapshot`` on a free loopback port; yields the base URL and stops on exit.

    A malformed snapshot raises ``SnapshotError`` before anything is served
    (in subprocess mode a ``RuntimeError`` carrying the service's message).
    ``token``: require this bearer token. ``delay``: seconds added to every
    GraphQL answer. ``subprocess_mode``: run the service in its own process
    (``python -m quarvel_local.serve``), e.g. so that timings do not share the
    caller's interpreter; otherwise it runs in a thread of this process.
    """
    if subprocess_mode:
        with _in_process(snapshot, token, delay, start_timeout) as url:
            yield url
        return
    from quarvel_local._server import in_thread
    from quarvel_local.service import create_app
    from quarvel_local.snapshot import load_snapshot

    app = create_app(load_snapshot(snapshot), token=token, delay=delay)
    with in_thread(app, start_timeout=start_timeout) as url:
        yield url


@contextlib.contextmanager
def _in_process(snapshot: str | os.PathLike[str], token: str | None, delay: float, start_timeout: float) -> Iterator[str]:
    env = dict(os.environ)
    env.pop(TOKEN_ENV, None)
    if token:
        env[TOKEN_ENV] = token  # never on the command line, where any user could read it
    cmd = [sys.executable, "-m", "quarvel_local.serve", "--snapshot", os.fspath(snapshot), "--delay", str(delay)]
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, text=True)
        try:
            line: list[str] = []
            reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)  # type: ignore[union-attr]
            reader.start()
            reader.join(start_timeout)
            url = line[0].strip() if line else ""
            if not url.startswith("http://"):
                proc.kill()
                proc.wait()
                err.seek(0)
                raise RuntimeError(f"catalogue service did not start: {err.read().decode(errors='replace').strip()}")
            yield url
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if proc.stdout:
                proc.stdout.close()
