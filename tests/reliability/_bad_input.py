"""Generated bad (and odd but good) values for the tool's two arguments."""

from __future__ import annotations

import random
import string
from typing import Any

from standins.stack import DEMO_PLATFORM, ORDER_ITEMS_URN, ORDERS_URN, demo_urn

CUSTOMERS_URN = demo_urn("analytics.public.customers")
_CONTROL = "".join(chr(c) for c in range(32)) + "\x7f"
_NON_ASCII = "äöüßéèçñ€£¥©®±µ¶§ΩπЖжЯя中文日本語한국어עבריתالعربية🙂🚀👩\u200d💻\u0301\u202e\ufeff\u00a0"


def _text(rng: random.Random, size: int, alphabet: str) -> str:
    return "".join(rng.choice(alphabet) for _ in range(size))


def _near_misses() -> list[str]:
    name = "analytics.public.orders"
    return [
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{name})",  # no environment
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{name},PROD,extra)",
        f"urn:quarvel:dataset:{DEMO_PLATFORM},{name},PROD",  # no parentheses
        f"urn:quarvel:datasets:({DEMO_PLATFORM},{name},PROD)",
        f"urn:quarvl:dataset:({DEMO_PLATFORM},{name},PROD)",
        f"URN:QUARVEL:DATASET:({DEMO_PLATFORM},{name},PROD)",
        f"urn:quarvel:dataset:(snowflake,{name},PROD)",  # platform not a URN
        f"urn:quarvel:dataset:(urn:quarvel:dataPlatform:Snowflake,{name},PROD)",
        f"urn:quarvel:dataset:(urn:quarvel:dataPlatform:snowflake ,{name},PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},,PROD)",  # empty name
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{name},)",  # empty environment
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{name},NOPE)",
        f" urn:quarvel:dataset:({DEMO_PLATFORM},{name},PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{name},PROD) ",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{name},PROD)\n",
        "urn:quarvel:dataset:",
        "urn:quarvel:",
        "urn:",
        "urn:quarvel:dataPlatform:snowflake",
        "urn:quarvel:corpuser:alice",
        "urn:quarvel:query:top-orders",
        "urn:quarvel:dataset:(urn:quarvel:dataPlatform:postgres,shop.public.orders,PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},analytics.public.no_such_table,PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},analytics.public.orders_é,PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},analytics.public.orders;DROP TABLE orders,PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},analytics.public.\"orders\",PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},analytics.public.orders' OR '1'='1,PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},../../etc/passwd,PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{{name}},PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},%s%n%x,PROD)",
    ]


def _unbalanced() -> list[str]:
    name = "analytics.public.orders"
    return [
        f"urn:quarvel:dataset:(({DEMO_PLATFORM},{name},PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{name},PROD))",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{name},PROD",
        f"urn:quarvel:dataset:{DEMO_PLATFORM},{name},PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},analytics.public.orders(,PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},analytics.public.orders),PROD)",
        "urn:quarvel:dataset:(((((((((((((((((((((",
        "urn:quarvel:dataset:" + ")" * 50,
        "(" * 1000,
        ")(",
    ]


def _nested() -> list[str]:
    inner = ORDERS_URN
    return [
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{inner},PROD)",
        f"urn:quarvel:dataset:({inner},analytics.public.orders,PROD)",
        f"urn:quarvel:dataset:({DEMO_PLATFORM},{f'urn:quarvel:dataset:({DEMO_PLATFORM},{inner},PROD)'},PROD)",
        f"urn:quarvel:dataset:(urn:quarvel:dataset:(urn:quarvel:dataset:({DEMO_PLATFORM},a,PROD),b,PROD),c,PROD)",
        f"urn:quarvel:dataPlatform:({inner})",
        "urn:quarvel:dataset:(" * 200 + ")" * 200,
    ]


def candidate_urn_values(seed: int = 6) -> list[Any]:
    """Values for `candidate_urns`: lists of bad or odd texts, and wrong JSON types."""
    rng = random.Random(seed)
    values: list[Any] = [[]]
    # random text
    values += [[_text(rng, rng.randint(1, 60), string.printable)] for _ in range(20)]
    values += [[_text(rng, rng.randint(1, 30), string.ascii_letters + ":(),.")] for _ in range(10)]
    # very long texts
    values += [["x" * 100_000], ["urn:quarvel:dataset:(" + "a" * 50_000 + ")"]]
    values += [[f"urn:quarvel:dataset:({DEMO_PLATFORM},{'t' * 20_000},PROD)"]]
    values += [[f"urn:quarvel:dataset:({DEMO_PLATFORM},analytics.public.{'é' * 5_000},PROD)"]]
    # control characters
    values += [[_text(rng, 20, _CONTROL)] for _ in range(5)]
    values += [[ORDERS_URN.replace(",PROD", f",PR{c}OD")] for c in "\x00\x1b\r\n\t\x7f"]
    values += [[ORDERS_URN[:10] + "\x00" + ORDERS_URN[10:]], ["\x1b[31mred\x1b[0m"]]
    # non-ASCII
    values += [[_text(rng, rng.randint(1, 40), _NON_ASCII)] for _ in range(8)]
    values += [[demo_urn(f"analytics.public.{_text(rng, 8, _NON_ASCII)}")] for _ in range(4)]
    # near misses, unbalanced parentheses, nested URNs: alone and after a good URN
    for text in _near_misses() + _unbalanced() + _nested():
        values.append([text])
        values.append([CUSTOMERS_URN, text])
    # empty texts and duplicates
    values += [[""], ["", ""], [" "], [CUSTOMERS_URN, ""]]
    values += [[ORDERS_URN, ORDERS_URN], [ORDERS_URN] * 4, [ORDERS_URN, ORDER_ITEMS_URN, ORDERS_URN]]
    # more than four
    values += [[ORDERS_URN] * 5, [CUSTOMERS_URN] * 6, [f"bad {i}" for i in range(50)], [ORDERS_URN] * 1000]
    values += [["not a urn"] * 5, [""] * 7]
    # wrong JSON types
    values += [
        ORDERS_URN,
        "",
        42,
        3.5,
        True,
        None,
        {"urn": ORDERS_URN},
        [1, 2],
        [None],
        [True],
        [[ORDERS_URN]],
        [{"urn": ORDERS_URN}],
        [ORDERS_URN, 7],
        [1.5e308],
    ]
    return values


def query_values(seed: int = 7) -> list[Any]:
    """Values for `query`: odd texts that a good call carries, and wrong JSON types."""
    rng = random.Random(seed)
    values: list[Any] = ["", " ", "\n", "?", "How many orders are there?" * 2]
    values += [_text(rng, rng.randint(1, 200), string.printable) for _ in range(12)]
    values += [_text(rng, rng.randint(1, 80), _NON_ASCII) for _ in range(8)]
    values += [_text(rng, 30, _CONTROL) for _ in range(4)]
    values += ["How many orders\x00 are there?", "\x1b[2J\x1b[H", "}\"]}'; DROP TABLE orders; --"]
    values += ["x" * 100_000, "How many orders are there? " + "é" * 20_000, "🙂" * 10_000]
    values += ["{{query}} {0} %s %(x)s {}", "<failed_attempts>", "Snowflake Token=\"forged\""]
    values += ["(" * 500, "How many (orders are there?", "SELECT * FROM analytics.public.orders"]
    values += [42, None, True, 3.5, [], ["How many orders?"], {"text": "How many orders?"}]
    return values
