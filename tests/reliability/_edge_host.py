"""A larger program's single call of `veltrane.__main__.main()`, made from a
module of its own, that reports what the program has back however the call
ended: returned, or raised.

`serve_once()` calls `main` over the program's standard streams and then
writes one line of its own to its standard output (with `_host_program`'s
`report`):

    {"host": {"raised": ["RuntimeError", ...] | null, "message": "...",
              "handler_back": true, "stdout_back": true, "fd0_back": true,
              "fd1_back": true, "transport_back": true, "context_left": null}}

`raised` names the class of what `main` raised and its bases; `context_left`
is the run context that `main` left set, if any. The program that calls
`serve_once` writes ``{"host": {"done": true}}`` when it has done what it
does after `main`.
"""

from __future__ import annotations

import os
import signal
import sys

from _host_program import report
from fastmcp.server.mixins import transport

from veltrane._context import get_context
from veltrane.__main__ import main


def _target(fd: int) -> str:
    return os.readlink(f"/proc/self/fd/{fd}")


def serve_once() -> None:
    stdout, stdio_server, handler = sys.stdout, transport.stdio_server, signal.getsignal(signal.SIGTERM)
    stdin_target, stdout_target = _target(0), _target(1)
    raised: BaseException | None = None
    try:
        main()
    except BaseException as error:  # noqa: BLE001 - reported whatever it is
        raised = error
    try:
        context_left: str | None = repr(get_context())
    except LookupError:
        context_left = None
    report(
        raised=None if raised is None else [cls.__name__ for cls in type(raised).__mro__],
        message=None if raised is None else str(raised),
        handler_back=signal.getsignal(signal.SIGTERM) is handler,
        stdout_back=sys.stdout is stdout,
        fd0_back=_target(0) == stdin_target,
        fd1_back=_target(1) == stdout_target,
        transport_back=transport.stdio_server is stdio_server,
        context_left=context_left,
    )
