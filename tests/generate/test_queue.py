"""Generator state and the candidate queue."""

from __future__ import annotations

import pytest
import quarvel.metadata.schema_classes as models
from _gen_fakes import durn, join, qurn
from quarvel.metadata.urns import DatasetUrn


def joins_of(gen, n: int) -> list:
    a, b = durn("x"), durn("y")
    return [gen.SourcedJoinInfo(query_urn=qurn(f"q{i}"), query_text=f"select {i}", join=join([a], [b])) for i in range(n)]


def queued(g) -> list[tuple[str, object]]:
    return [(str(u), p) for u, p in g._candidate_tables.items()]


def test_constructor_state(gen, cat):
    g = gen.SemanticModelGenerator(cat)
    assert g.client is cat
    assert g.max_tables == 30
    assert len(g._registered_tables) == 0 and len(g._joins) == 0 and len(g._candidate_tables) == 0
    g = gen.SemanticModelGenerator(client=cat, max_tables=-1, start_urns=None)
    assert g.max_tables == -1


@pytest.mark.parametrize("start_urns", [None, []])
def test_no_start_urns_leave_the_queue_empty(gen, cat, start_urns):
    g = gen.SemanticModelGenerator(cat, start_urns=start_urns)
    assert g._has_next_candidate() is False
    with pytest.raises(IndexError):
        g._pop_next_candidate()


def test_start_tables_are_queued_in_order_with_popularity_100_and_no_read(gen, cat, logs):
    a, b = durn("b_first"), durn("a_second")
    g = gen.SemanticModelGenerator(cat, start_urns=[a, b])
    assert queued(g) == [(str(a), 100), (str(b), 100)]
    assert cat.calls == []
    assert logs.messages("DEBUG") == [f"Adding {a} to queue", f"Adding {b} to queue"]
    assert g._has_next_candidate() is True
    assert g._pop_next_candidate() == a
    assert g._pop_next_candidate() == b
    assert g._has_next_candidate() is False


def test_duplicate_start_urn_is_queued_once(gen, cat, logs):
    a = durn("a")
    g = gen.SemanticModelGenerator(cat, start_urns=[a, DatasetUrn.from_string(str(a))])
    assert queued(g) == [(str(a), 100)]
    assert logs.messages("DEBUG") == [f"Adding {a} to queue", f"{a} already in queue, skipping"]


def test_internal_request_for_queued_start_table_keeps_its_popularity(gen, cat, logs):
    a = cat.add_table("a", popularity=3)
    g = gen.SemanticModelGenerator(cat, start_urns=[a])
    g.request_table(a, _is_internal=True)
    assert queued(g) == [(str(a), 100)]
    assert cat.count("usage") == 0
    assert logs.messages("DEBUG")[-1] == f"{a} already in queue, skipping"


def test_request_for_registered_table_does_nothing(gen, cat, logs):
    a = cat.add_table("a", popularity=50)
    g = gen.SemanticModelGenerator(cat)
    g._registered_tables[a] = object()
    g.request_table(a, _is_internal=True)
    g.request_table(DatasetUrn.from_string(str(a)))
    assert len(g._candidate_tables) == 0
    assert logs.records == []
    assert cat.calls == []


def test_internal_request_queues_with_popularity_after_logging(gen, cat, logs):
    a = cat.add_table("a", popularity=37.5)
    g = gen.SemanticModelGenerator(cat)
    g.request_table(a, _is_internal=True)
    assert queued(g) == [(str(a), 37.5)]
    assert cat.args("usage") == [str(a)]
    assert logs.messages() == [f"Adding {a} to queue"]


@pytest.mark.parametrize(
    ("usage", "expected"),
    [
        (None, 0),
        ("no percentile", 0),
        (250, 100),
        (100, 100),
        (99.99, 99.99),
        (37.5, 37.5),
        (0, 0),
        (-5, -5),
    ],
)
def test_popularity_from_usage_features(gen, cat, usage, expected):
    a = durn("a")
    if usage == "no percentile":
        cat.usage[str(a)] = models.UsageFeaturesClass(queryCountLast30Days=12, queryCountPercentileLast30Days=None)
    elif usage is not None:
        cat.usage[str(a)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=usage)
    g = gen.SemanticModelGenerator(cat)
    value = g._get_popularity(a)
    assert value == expected and type(value) is type(expected)


def test_falsy_aspect_counts_as_no_aspect(gen, cat):
    class Empty:
        queryCountPercentileLast30Days = 80

        def __bool__(self):
            return False

    a = durn("a")
    cat.usage[str(a)] = Empty()
    assert gen.SemanticModelGenerator(cat)._get_popularity(a) == 0


def test_popularity_is_memoised_per_generator(gen, cat):
    a = cat.add_table("a", popularity=12)
    g = gen.SemanticModelGenerator(cat)
    assert g._get_popularity(a) == 12
    cat.usage[str(a)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=99)
    assert g._get_popularity(DatasetUrn.from_string(str(a))) == 12
    assert cat.count("usage") == 1
    assert gen.SemanticModelGenerator(cat)._get_popularity(a) == 99
    assert cat.count("usage") == 2


def test_failed_usage_read_queues_nothing_and_memoises_nothing(gen, cat):
    a = durn("a")
    cat.usage[str(a)] = ConnectionError("catalogue down")
    g = gen.SemanticModelGenerator(cat)
    with pytest.raises(ConnectionError):
        g.request_table(a, _is_internal=True)
    assert len(g._candidate_tables) == 0
    cat.usage[str(a)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=7)
    g.request_table(a, _is_internal=True)
    assert queued(g) == [(str(a), 7)]
    assert cat.count("usage") == 2


def test_centrality_example(gen, cat):
    a, b, c = durn("a"), durn("b"), durn("c")
    cat.usage[str(b)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=40)
    cat.usage[str(c)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=42)
    g = gen.SemanticModelGenerator(cat)
    g._registered_tables[a] = object()
    g._joins[frozenset({a, b})] = joins_of(gen, 3)
    g._joins[frozenset({a, c})] = joins_of(gen, 2)
    g.request_table(b, _is_internal=True)
    g.request_table(c, _is_internal=True)
    # C: 2 + 42 = 44, B: 3 + 40 = 43
    assert g._pop_next_candidate() == c
    assert queued(g) == [(str(b), 40)]


def test_centrality_is_recomputed_on_every_pop(gen, cat):
    b, c, d = durn("b"), durn("c"), durn("d")
    for u, p in ((b, 10), (c, 11), (d, 12)):
        cat.usage[str(u)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=p)
    g = gen.SemanticModelGenerator(cat)
    for u in (b, c, d):
        g.request_table(u, _is_internal=True)
    assert g._pop_next_candidate() == d
    g._joins[frozenset({b, durn("z")})] = joins_of(gen, 5)
    assert g._pop_next_candidate() == b  # 15 against 11
    g._joins[frozenset({b, durn("z")})].clear()
    assert g._pop_next_candidate() == c


def test_self_join_group_counts_once(gen, cat):
    a, b = durn("a"), durn("b")
    cat.usage[str(a)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=10)
    cat.usage[str(b)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=14)
    g = gen.SemanticModelGenerator(cat)
    g.request_table(a, _is_internal=True)
    g.request_table(b, _is_internal=True)
    g._joins[frozenset({a})] = joins_of(gen, 3)
    # a: 10 + 3 = 13 < b: 14
    assert g._pop_next_candidate() == b


def test_found_table_can_beat_a_start_table(gen, cat):
    s, x = durn("start"), durn("found")
    cat.usage[str(x)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=90)
    g = gen.SemanticModelGenerator(cat, start_urns=[s])
    g.request_table(x, _is_internal=True)
    g._joins[frozenset({x, durn("other")})] = joins_of(gen, 11)
    assert g._pop_next_candidate() == x  # 101 against 100


@pytest.mark.parametrize("names", [("zz", "aa", "mm"), ("aa", "zz", "mm")])
def test_ties_go_to_the_earliest_queued(gen, cat, names):
    urns = [durn(n) for n in names]
    for u in urns:
        cat.usage[str(u)] = models.UsageFeaturesClass(queryCountPercentileLast30Days=20)
    g = gen.SemanticModelGenerator(cat)
    for u in urns:
        g.request_table(u, _is_internal=True)
    # the last one reaches the same score through centrality
    cat.usage[str(durn("late"))] = models.UsageFeaturesClass(queryCountPercentileLast30Days=18)
    g.request_table(durn("late"), _is_internal=True)
    g._joins[frozenset({durn("late"), durn("r")})] = joins_of(gen, 2)
    assert [g._pop_next_candidate() for _ in range(4)] == [*urns, durn("late")]
