"""A larger program that serves `veltrane` from a module of its own.

`run(RUNS)` sets a SIGTERM handler of its own, then calls
``veltrane.__main__.main()`` RUNS times in a row over the program's standard
streams, the way an application embedding the server would: from a module
of its own (the command calls `main` from the program's main module, and
ends the process after it). After
each return it writes one line of its own to its standard output, which must
be its own again by then:

    {"host": {"run": 0, "handler_back": true, "stdout_back": true, ...}}

and once every run is over, ``{"host": {"done": true}}``. A `main` that never
returns, or that ends the process, shows as a missing line. With
`report_errors`, a `main` that raises is reported as that run's line, with
the error's type and message under "error", and the program goes on.
"""

from __future__ import annotations

import json
import os
import signal
import sys

from veltrane.__main__ import main

received: list[int] = []


def on_sigterm(signum: int, _frame: object) -> None:
    received.append(signum)


def report(**fields: object) -> None:
    sys.stdout.write(json.dumps({"host": fields}) + "\n")
    sys.stdout.flush()


def run(runs: int, report_errors: bool = False) -> None:
    signal.signal(signal.SIGTERM, on_sigterm)
    stdout, stdin_target = sys.stdout, os.readlink("/proc/self/fd/0")
    stdout_target = os.readlink("/proc/self/fd/1")
    for index in range(runs):
        error = None
        try:
            main()
        except Exception as raised:
            if not report_errors:
                raise
            error = f"{type(raised).__name__}: {raised}"
        report(
            run=index,
            error=error,
            handler_back=signal.getsignal(signal.SIGTERM) is on_sigterm,
            stdout_back=sys.stdout is stdout,
            fd1_back=os.readlink("/proc/self/fd/1") == stdout_target,
            fd0_back=os.readlink("/proc/self/fd/0") == stdin_target,
            sigterms_seen_by_host=len(received),
        )
    report(done=True)
