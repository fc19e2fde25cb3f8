"""Catalogue URNs: ``urn:quarvel:<entity type>:<key>``.

The key is either a plain identifier or a tuple ``(part,part,...)`` whose parts
may themselves be URNs. A URN is identified by its text alone: equality and
hashing use the text, whatever the class, so a ``Urn`` and a ``DatasetUrn`` of
the same text are interchangeable as dict keys and set members.
"""

from __future__ import annotations

import re
from typing import ClassVar

PREFIX = "urn:quarvel:"
_ENTITY_TYPE_RE = re.compile(r"[A-Za-z][A-Za-z0-9]*\Z")


class InvalidUrnError(ValueError):
    """A text that is not a well-formed catalogue URN of the expected kind."""


def _split_parts(text: str, inner: str) -> list[str]:
    """Split a tuple body at the commas that are not nested in parentheses."""
    parts: list[str] = []
    depth = 0
    start = 0
    for i, ch in enumerate(inner):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth < 0:
                raise InvalidUrnError(f"Invalid URN {text!r}: unbalanced parentheses")
        elif ch == "," and depth == 0:
            parts.append(inner[start:i])
            start = i + 1
    if depth != 0:
        raise InvalidUrnError(f"Invalid URN {text!r}: unbalanced parentheses")
    parts.append(inner[start:])
    if any(not p for p in parts):
        raise InvalidUrnError(f"Invalid URN {text!r}: empty part in key")
    return parts


def _parse(text: str) -> tuple[str, list[str]]:
    if not isinstance(text, str):
        raise InvalidUrnError(f"Invalid URN {text!r}: not a text")
    if not text.startswith(PREFIX):
        raise InvalidUrnError(f"Invalid URN {text!r}: must start with {PREFIX!r}")
    rest = text[len(PREFIX) :]
    entity_type, sep, key = rest.partition(":")
    if not sep or not _ENTITY_TYPE_RE.match(entity_type):
        raise InvalidUrnError(f"Invalid URN {text!r}: missing or malformed entity type")
    if not key:
        raise InvalidUrnError(f"Invalid URN {text!r}: empty key")
    if key.startswith("("):
        if not key.endswith(")"):
            raise InvalidUrnError(f"Invalid URN {text!r}: unbalanced parentheses")
        inner = key[1:-1]
        # The split never lets the depth drop below zero, so "(a)(b)" and
        # "(a),(b)" are refused there: the outer parentheses enclose the key.
        return entity_type, _split_parts(text, inner)
    if "(" in key or ")" in key:
        raise InvalidUrnError(f"Invalid URN {text!r}: parentheses outside a key tuple")
    return entity_type, [key]


def _is_urn_of(text: str, entity_type: str) -> bool:
    try:
        Urn._registry[entity_type].from_string(text)
    except InvalidUrnError:
        return False
    return True


class Urn:
    """Any catalogue URN. ``Urn.from_string`` returns the most specific class."""

    ENTITY_TYPE: ClassVar[str | None] = None
    ID_COUNT: ClassVar[int | None] = None
    _registry: ClassVar[dict[str, type[Urn]]] = {}

    __slots__ = ("_text", "_entity_type", "_entity_ids")

    def __init_subclass__(cls, **kwargs: object) -> None:
        super().__init_subclass__(**kwargs)
        if cls.ENTITY_TYPE:
            Urn._registry[cls.ENTITY_TYPE] = cls

    def __init__(self, entity_type: str, entity_ids: list[str]) -> None:
        key = entity_ids[0] if len(entity_ids) == 1 else "(" + ",".join(entity_ids) + ")"
        text = f"{PREFIX}{entity_type}:{key}"
        parsed_type, parsed_ids = _parse(text)
        self._init(text, parsed_type, parsed_ids)

    def _init(self, text: str, entity_type: str, entity_ids: list[str]) -> None:
        self._text = text
        self._entity_type = entity_type
        self._entity_ids = entity_ids
        self._check()

    def _check(self) -> None:
        if self.ID_COUNT is not None and len(self._entity_ids) != self.ID_COUNT:
            raise InvalidUrnError(
                f"Invalid URN {self._text!r}: a {self._entity_type} URN has "
                f"{self.ID_COUNT} key part(s), found {len(self._entity_ids)}"
            )

    @classmethod
    def from_string(cls, urn: str | Urn) -> Urn:
        text = urn._text if isinstance(urn, Urn) else urn
        entity_type, ids = _parse(text)
        target = Urn._registry.get(entity_type, Urn)
        if cls is not Urn and not issubclass(target, cls):
            raise InvalidUrnError(f"Invalid URN {text!r}: not a {cls.ENTITY_TYPE} URN")
        obj = object.__new__(target)
        obj._init(text, entity_type, ids)
        return obj

    @property
    def entity_type(self) -> str:
        return self._entity_type

    @property
    def entity_ids(self) -> list[str]:
        return list(self._entity_ids)

    def urn(self) -> str:
        return self._text

    def __str__(self) -> str:
        return self._text

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._text!r})"

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Urn):
            return self._text == other._text
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._text)

    def __lt__(self, other: Urn) -> bool:
        return self._text < other._text


class DataPlatformUrn(Urn):
    ENTITY_TYPE = "dataPlatform"
    ID_COUNT = 1
    __slots__ = ()

    def __init__(self, platform_name: str) -> None:
        if platform_name.startswith(PREFIX):
            platform_name = DataPlatformUrn.from_string(platform_name).platform_name
        super().__init__(self.ENTITY_TYPE, [platform_name])

    @property
    def platform_name(self) -> str:
        return self._entity_ids[0]


class DatasetUrn(Urn):
    ENTITY_TYPE = "dataset"
    ID_COUNT = 3
    __slots__ = ()

    def __init__(self, platform: str, name: str, env: str = "PROD") -> None:
        platform_urn = platform if platform.startswith(PREFIX) else str(DataPlatformUrn(platform))
        super().__init__(self.ENTITY_TYPE, [platform_urn, name, env])

    def _check(self) -> None:
        super()._check()
        if not _is_urn_of(self._entity_ids[0], "dataPlatform"):
            raise InvalidUrnError(f"Invalid URN {self._text!r}: the first key part must be a data platform URN")

    def get_data_platform_urn(self) -> DataPlatformUrn:
        return DataPlatformUrn.from_string(self._entity_ids[0])  # type: ignore[return-value]

    @property
    def platform(self) -> str:
        return self._entity_ids[0]

    @property
    def name(self) -> str:
        return self._entity_ids[1]

    @property
    def env(self) -> str:
        return self._entity_ids[2]


class QueryUrn(Urn):
    ENTITY_TYPE = "query"
    ID_COUNT = 1
    __slots__ = ()

    def __init__(self, id: str) -> None:
        super().__init__(self.ENTITY_TYPE, [id])

    @property
    def query_id(self) -> str:
        return self._entity_ids[0]


class SchemaFieldUrn(Urn):
    """A column of a dataset: ``urn:quarvel:schemaField:(<dataset urn>,<field path>)``."""

    ENTITY_TYPE = "schemaField"
    ID_COUNT = 2
    __slots__ = ()

    def __init__(self, parent: str | DatasetUrn, field_path: str) -> None:
        super().__init__(self.ENTITY_TYPE, [str(parent), field_path])

    def _check(self) -> None:
        super()._check()
        if not _is_urn_of(self._entity_ids[0], "dataset"):
            raise InvalidUrnError(f"Invalid URN {self._text!r}: the first key part must be a dataset URN")

    @property
    def parent(self) -> str:
        return self._entity_ids[0]

    @property
    def field_path(self) -> str:
        return self._entity_ids[1]
