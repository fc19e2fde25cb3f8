"""The run context: what `main` hands to the server's lifespan."""

from __future__ import annotations

import asyncio
import contextvars
import dataclasses

import pytest

from veltrane import _context


def make(client: object = "client", config: object = "config") -> _context.Context:
    return _context.Context(client=client, config=config)


def test_context_is_a_frozen_record_of_client_and_config():
    assert [f.name for f in dataclasses.fields(_context.Context)] == ["client", "config"]
    context = make()
    with pytest.raises(dataclasses.FrozenInstanceError):
        context.client = "other"
    with pytest.raises(TypeError):
        _context.Context(client="only the client")


def test_slot_is_named_and_starts_unset():
    assert isinstance(_context._veltrane_context, contextvars.ContextVar)
    assert _context._veltrane_context.name == "_veltrane_context"
    with pytest.raises(LookupError):
        _context.get_context()


def test_with_context_sets_for_the_scope_and_restores_after():
    context = make()
    with _context.with_context(context) as value:
        assert value is None
        assert _context.get_context() is context
    with pytest.raises(LookupError):
        _context.get_context()


def test_with_context_restores_when_the_scope_fails_and_lets_the_error_pass():
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with _context.with_context(make()):
            raise Boom
    with pytest.raises(LookupError):
        _context.get_context()


def test_leaving_a_nested_scope_restores_the_outer_context():
    outer, inner = make("outer"), make("inner")
    with _context.with_context(outer):
        with _context.with_context(inner):
            assert _context.get_context() is inner
        assert _context.get_context() is outer
    with pytest.raises(LookupError):
        _context.get_context()


def test_tasks_started_inside_the_scope_see_the_context():
    # The server library runs the lifespan in a task started by `run`.
    context = make()

    async def read_in_task():
        return await asyncio.create_task(asyncio.sleep(0, result=_context.get_context()))

    with _context.with_context(context):
        assert asyncio.run(read_in_task()) is context


def test_set_context_is_never_undone():
    context = make()

    def set_then_read():
        assert _context.set_context(context) is None
        return _context.get_context()

    # A copied context keeps the change away from the other tests.
    assert contextvars.copy_context().run(set_then_read) is context
