"""The generator logs as a library: its records carry the module's name, so
an application can silence or filter the package by name."""

from __future__ import annotations

import pytest
from _gen_fakes import join
from loguru import logger


@pytest.fixture
def records():
    got: list[tuple[str, str, str]] = []
    sink = logger.add(lambda m: got.append((m.record["name"], m.record["level"].name, m.record["message"])), level="DEBUG")
    yield got
    logger.remove(sink)


@pytest.fixture
def places():
    """(message, function, line) of every record."""
    got: list[tuple[str, str, int]] = []
    sink = logger.add(lambda m: got.append((m.record["message"], m.record["function"], m.record["line"])), level="DEBUG")
    yield got
    logger.remove(sink)


def build(gen, cat):
    a = cat.add_table("a")
    b = cat.add_table("b", popularity=40)
    cat.add_query("q1", "select 1", [a, b], joins=[join([a], [b])])
    return gen.SemanticModelGenerator(cat, start_urns=[a]).build(), a, b


def test_records_carry_the_module_name_and_the_package_switch_works(gen, cat, llm, records):
    _, a, b = build(gen, cat)
    assert records, "the build logs"
    assert {name for name, _, _ in records} == {"veltrane.generate"}
    assert ("veltrane.generate", "INFO", f"Registering logical table for {a}") in records
    assert ("veltrane.generate", "DEBUG", f"Adding {b} to queue") in records
    assert ("veltrane.generate", "WARNING", "Bad relationships: []") in records

    records.clear()
    logger.disable("veltrane")
    try:
        build(gen, type(cat)())
    finally:
        logger.enable("veltrane")
    assert records == []

    build(gen, type(cat)())
    assert records and {name for name, _, _ in records} == {"veltrane.generate"}


def test_a_filter_by_module_name_selects_the_generator(gen, cat, llm):
    mine: list[str] = []
    others: list[str] = []
    sinks = [
        logger.add(lambda m: mine.append(m.record["message"]), filter="veltrane.generate", level="DEBUG"),
        logger.add(lambda m: others.append(m.record["message"]), filter="veltrane.cortex", level="DEBUG"),
    ]
    try:
        build(gen, cat)
    finally:
        for sink in sinks:
            logger.remove(sink)
    assert "No more tables to add, stopping" in mine
    assert others == []


def test_records_name_the_function_that_logged_them(gen, cat, llm, places):
    """A record's place is the generator's function that logged it, and
    each place its own line, not one relay's `<lambda>:1`."""
    _, a, b = build(gen, cat)
    where = {message: (function, line) for message, function, line in places}
    assert where[f"Registering logical table for {a}"][0] == "build"
    assert where[f"Building logical table for {a}"][0] == "make_logical_table"
    assert where["Bad relationships: []"][0] == "get_semantic_model"
    lines = {line for _, _, line in places}
    assert len(lines) > 1 and 1 not in lines, places
