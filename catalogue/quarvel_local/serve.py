"""Serve a catalogue snapshot: ``python -m quarvel_local.serve --snapshot FILE``.

Prints the base URL (the value for ``QUARVEL_SERVER``) on the first line of
standard output once the port is bound, then serves until SIGINT or SIGTERM.
With ``QUARVEL_LOCAL_TOKEN`` set, requests must carry that bearer token.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys

from quarvel_local import DEMO_SNAPSHOT, TOKEN_ENV
from quarvel_local._server import HOST, bind, make_server
from quarvel_local.service import create_app
from quarvel_local.snapshot import SnapshotError, load_snapshot


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quarvel_local.serve", description=__doc__.splitlines()[0])
    parser.add_argument("--snapshot", default=str(DEMO_SNAPSHOT), help="snapshot JSON file (default: the demo)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds added to every answer")
    args = parser.parse_args(argv)
    try:
        catalogue = load_snapshot(args.snapshot)
    except SnapshotError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    app = create_app(catalogue, token=os.environ.get(TOKEN_ENV) or None, delay=args.delay)
    sock = bind(args.port)
    # Connections made before uvicorn accepts wait in the listen backlog,
    # so the URL is usable as soon as it is printed.
    print(f"http://{HOST}:{sock.getsockname()[1]}", flush=True)
    # uvicorn turns SIGINT/SIGTERM into a graceful shutdown, then raises the
    # signal again under the handlers it found; with these the process then
    # ends normally (status 0) instead of dying by the signal.
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: None)
    make_server(app).run(sockets=[sock])
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
