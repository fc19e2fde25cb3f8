from __future__ import annotations

import json
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import quarvel_local
from quarvel_local.snowflake_emulation import ARROW_COPY_WARNING
from quarvel.sdk.main_client import QuarvelClient

def pytest_configure(config: pytest.Config) -> None:
    # fakesnow, serving from a thread of this process, warns about its own
    # Arrow copies; that is no fault of the code under test.
    config.addinivalue_line("filterwarnings", f"ignore:{ARROW_COPY_WARNING}:UserWarning")


@pytest.fixture(scope="session")
def demo_url() -> Iterator[str]:
    with quarvel_local.running(quarvel_local.DEMO_SNAPSHOT) as url:
        yield url


@pytest.fixture
def client(demo_url: str) -> Iterator[QuarvelClient]:
    with QuarvelClient(demo_url) as c:
        yield c


@pytest.fixture
def write_snapshot(tmp_path: Path):
    def write(data: Any, name: str = "snapshot.json") -> Path:
        path = tmp_path / name
        path.write_text(data if isinstance(data, str) else json.dumps(data), encoding="utf-8")
        return path

    return write


@pytest.fixture(scope="session")
def emulation() -> Iterator[Any]:
    from quarvel_local import snowflake_emulation

    with snowflake_emulation.running(quarvel_local.DEMO_SNAPSHOT) as sf:
        yield sf
