"""Metadata classes: aspects of catalogue entities and the column type classes.

Plain dataclasses; each aspect class names its aspect in ``ASPECT_NAME``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import ClassVar


class _Aspect:
    ASPECT_NAME: ClassVar[str] = ""


# Column type classes: the kind of a schema field, independent of the
# platform's native type text.


@dataclass
class BooleanTypeClass:
    pass


@dataclass
class FixedTypeClass:
    pass


@dataclass
class StringTypeClass:
    pass


@dataclass
class BytesTypeClass:
    pass


@dataclass
class NumberTypeClass:
    pass


@dataclass
class DateTypeClass:
    pass


@dataclass
class TimeTypeClass:
    pass


@dataclass
class EnumTypeClass:
    pass


@dataclass
class NullTypeClass:
    pass


@dataclass
class MapTypeClass:
    keyType: str | None = None
    valueType: str | None = None


@dataclass
class ArrayTypeClass:
    nestedType: list[str] | None = None


@dataclass
class UnionTypeClass:
    nestedTypes: list[str] | None = None


@dataclass
class RecordTypeClass:
    pass


# The type names the catalogue service uses for each type class.
TYPE_CLASSES: dict[str, type] = {
    "BOOLEAN": BooleanTypeClass,
    "FIXED": FixedTypeClass,
    "STRING": StringTypeClass,
    "BYTES": BytesTypeClass,
    "NUMBER": NumberTypeClass,
    "DATE": DateTypeClass,
    "TIME": TimeTypeClass,
    "ENUM": EnumTypeClass,
    "NULL": NullTypeClass,
    "MAP": MapTypeClass,
    "ARRAY": ArrayTypeClass,
    "UNION": UnionTypeClass,
    "RECORD": RecordTypeClass,
}


@dataclass
class SchemaFieldDataTypeClass:
    type: object


@dataclass
class SchemaFieldClass:
    fieldPath: str
    nativeDataType: str
    type: SchemaFieldDataTypeClass
    description: str | None = None
    isPartOfKey: bool | None = None
    nullable: bool = False


@dataclass
class SchemaMetadataClass(_Aspect):
    ASPECT_NAME: ClassVar[str] = "schemaMetadata"
    fields: list[SchemaFieldClass] = field(default_factory=list)


@dataclass
class DatasetPropertiesClass(_Aspect):
    ASPECT_NAME: ClassVar[str] = "datasetProperties"
    name: str | None = None
    qualifiedName: str | None = None
    description: str | None = None


@dataclass
class UsageFeaturesClass(_Aspect):
    ASPECT_NAME: ClassVar[str] = "usageFeatures"
    queryCountLast30Days: int | None = None
    queryCountPercentileLast30Days: float | None = None


@dataclass
class QueryStatementClass:
    value: str
    language: str = "SQL"


@dataclass
class QueryPropertiesClass(_Aspect):
    ASPECT_NAME: ClassVar[str] = "queryProperties"
    statement: QueryStatementClass
    source: str = "SYSTEM"
    name: str | None = None
    description: str | None = None


@dataclass
class QuerySubjectClass:
    # A dataset URN text, or a schema field URN text for a column subject.
    entity: str


@dataclass
class QuerySubjectsClass(_Aspect):
    ASPECT_NAME: ClassVar[str] = "querySubjects"
    subjects: list[QuerySubjectClass] = field(default_factory=list)


@dataclass
class DataPlatformInstanceClass(_Aspect):
    ASPECT_NAME: ClassVar[str] = "dataPlatformInstance"
    platform: str  # data platform URN text
    instance: str | None = None
