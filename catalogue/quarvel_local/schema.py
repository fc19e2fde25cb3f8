"""GraphQL schema of the local catalogue service.

``SCHEMA_SDL`` is the contract between the service, the SDK stand-in's
documents and any other document meant for the service (other projects
validate their documents against ``SCHEMA``).
"""

from __future__ import annotations

from graphql import GraphQLSchema, build_schema

SCHEMA_SDL = '''
"""Reads of the catalogue."""
type Query {
  "A dataset by URN; null when the catalogue has no such dataset."
  dataset(urn: String!): Dataset
  "A stored query by URN; null when the catalogue has no such query."
  storedQuery(urn: String!): QueryEntity
  "Stored queries matching the input's filters, sorted and paged."
  listQueries(input: ListQueriesInput!): ListQueriesResult!
}

type DataPlatform {
  urn: String!
  name: String!
}

type DataPlatformInstance {
  platform: DataPlatform!
  instance: String
}

type Dataset {
  urn: String!
  "The name part of the dataset URN."
  name: String!
  platform: DataPlatform!
  dataPlatformInstance: DataPlatformInstance
  properties: DatasetProperties
  schemaMetadata: SchemaMetadata
  usageFeatures: UsageFeatures
}

type DatasetProperties {
  name: String
  qualifiedName: String
  description: String
}

type SchemaMetadata {
  fields: [SchemaField!]!
}

enum SchemaFieldDataType {
  BOOLEAN
  FIXED
  STRING
  BYTES
  NUMBER
  DATE
  TIME
  ENUM
  NULL
  MAP
  ARRAY
  UNION
  RECORD
}

type SchemaField {
  fieldPath: String!
  nativeDataType: String!
  type: SchemaFieldDataType!
  isPartOfKey: Boolean
  nullable: Boolean!
  description: String
}

type UsageFeatures {
  queryCountLast30Days: Int
  queryCountPercentileLast30Days: Float
}

enum QuerySource {
  MANUAL
  SYSTEM
}

enum QueryLanguage {
  SQL
}

type QueryStatement {
  value: String!
  language: QueryLanguage!
}

type QueryProperties {
  statement: QueryStatement!
  source: QuerySource!
  name: String
  description: String
}

type SchemaFieldEntity {
  urn: String!
  fieldPath: String!
}

"""A dataset or a column that a stored query reads; schemaField is null for a whole dataset."""
type QuerySubject {
  dataset: Dataset!
  schemaField: SchemaFieldEntity
}

type QueryEntity {
  urn: String!
  properties: QueryProperties
  subjects: [QuerySubject!]!
  platform: DataPlatform
  dataPlatformInstance: DataPlatformInstance
  runsPercentileLast30days: Float
}

enum FilterOperator {
  EQUAL
}

"""One facet condition. Fields: "entities" (a subject dataset or column URN), "source", "platform"."""
input FacetFilterInput {
  field: String!
  values: [String!]!
  condition: FilterOperator = EQUAL
  negated: Boolean = false
}

input AndFilterInput {
  and: [FacetFilterInput!]!
}

enum SortOrder {
  ASCENDING
  DESCENDING
}

input SortCriterion {
  "Only runsPercentileLast30days."
  field: String!
  sortOrder: SortOrder!
}

input SortQueriesInput {
  sortCriterion: SortCriterion!
}

input ListQueriesInput {
  start: Int = 0
  count: Int = 20
  "Case-insensitive text searched in the statement and the name; empty or * matches all."
  query: String
  source: QuerySource
  "A query matches when it matches every condition of at least one entry."
  orFilters: [AndFilterInput!]
  sortInput: SortQueriesInput
}

type ListQueriesResult {
  start: Int!
  count: Int!
  total: Int!
  queries: [QueryEntity!]!
}
'''

SCHEMA: GraphQLSchema = build_schema(SCHEMA_SDL)

# Largest page listQueries serves.
MAX_PAGE = 1000
