"""One question end to end against local stand-ins (run through tools/demo).

Starts the stand-ins (catalogue, Snowflake emulation, language model, Cortex
Analyst over TLS, MLflow store in a temporary directory), starts `veltrane`
through a real MCP stdio client, asks one question and prints the answer's
text, SQL and rows. Everything is torn down on the way out.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from standins.stack import (  # noqa: E402
    DEMO_QUESTION,
    ORDER_ITEMS_URN,
    ORDERS_URN,
    Stack,
    VeltraneServer,
    error_text,
    result_payload,
)


def format_rows(rows: list[dict[str, Any]] | None, limit: int = 20) -> str:
    if rows is None:
        return "(no SQL was run)"
    if not rows:
        return "(no rows)"
    columns = list(rows[0])
    cells = [[("" if r.get(c) is None else str(r.get(c))) for c in columns] for r in rows[:limit]]
    widths = [max(len(c), *(len(row[i]) for row in cells)) for i, c in enumerate(columns)]
    line = "  ".join(c.ljust(w) for c, w in zip(columns, widths))
    out = [line, "  ".join("-" * w for w in widths)]
    out += ["  ".join(v.ljust(w) for v, w in zip(row, widths)) for row in cells]
    if len(rows) > limit:
        out.append(f"... {len(rows) - limit} more rows")
    return "\n".join(out)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--question", default=DEMO_QUESTION)
    parser.add_argument("--urn", action="append", dest="urns", help="candidate URN (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the working directory (logs, MLflow store)")
    args = parser.parse_args(argv)
    urns = args.urns or [ORDER_ITEMS_URN, ORDERS_URN]

    workdir = Path(tempfile.mkdtemp(prefix="veltrane-demo-"))
    status = 1
    try:
        print("demo: starting the stand-ins (catalogue, Snowflake emulation, language model, Cortex Analyst)")
        with Stack(workdir / "standins") as stack:
            print("demo: starting veltrane over MCP stdio")
            env = stack.server_env(workdir / "tmp")
            with VeltraneServer(env, workdir / "veltrane.log") as server:
                (tool,) = server.list_tools()
                print(f"demo: tool {tool.name}({', '.join(tool.input_schema['properties'])})")
                print(f"demo: question: {args.question}")
                for urn in urns:
                    print(f"demo:   candidate {urn}")
                started = time.perf_counter()
                result = server.ask(args.question, urns)
                elapsed = time.perf_counter() - started
                if result.is_error:
                    print(f"\nThe call failed after {elapsed:.2f} s:\n{error_text(result)}")
                    print(f"\nveltrane's log ({server.log_path}):\n{server.log_tail()}")
                else:
                    payload = result_payload(result)
                    print(f"\n== Text ({elapsed:.2f} s)\n{payload['text']}")
                    print(f"\n== SQL\n{payload['sql']}")
                    print(f"\n== Rows\n{format_rows(payload['results'])}")
                    status = 0
    finally:
        if args.keep:
            print(f"\ndemo: kept {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
