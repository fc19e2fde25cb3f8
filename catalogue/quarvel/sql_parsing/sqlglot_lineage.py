"""Table lineage and joins of a SQL statement, parsed locally with sqlglot.

Table names are completed with the default database and schema, then lower
cased and turned into dataset URN texts the way the catalogue names its
datasets. Columns of CTEs and subqueries are traced back to the physical
tables they read, so a join against a CTE reports the table behind it.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import sqlglot
from sqlglot import exp
from sqlglot.dialects.dialect import Dialect
from sqlglot.errors import SqlglotError
from sqlglot.optimizer.qualify_tables import qualify_tables
from sqlglot.optimizer.scope import Scope, traverse_scope

from quarvel.metadata.urns import DataPlatformUrn, DatasetUrn, InvalidUrnError

# CTE chains deeper than this are not followed (guards against odd trees).
_MAX_DEPTH = 32


@dataclass(frozen=True)
class ColumnRef:
    table: str  # dataset URN text
    column: str


@dataclass
class JoinInfo:
    join_type: str  # "INNER", "LEFT OUTER", "RIGHT OUTER", "FULL OUTER", "CROSS", "SEMI", "ANTI"
    left_tables: list[str]  # dataset URN texts of the left side that the condition reads
    right_tables: list[str]  # dataset URN texts of the joined side that the condition reads
    on_clause: str | None = None
    columns_involved: list[ColumnRef] = field(default_factory=list)
    # Equality conditions as (left column, right column).
    column_pairs: list[tuple[ColumnRef, ColumnRef]] = field(default_factory=list)


@dataclass
class SqlParsingDebugInfo:
    error: str | None = None


@dataclass
class SqlParsingResult:
    in_tables: list[str]
    out_tables: list[str]
    # None when the statement could not be parsed.
    joins: list[JoinInfo] | None
    debug_info: SqlParsingDebugInfo = field(default_factory=SqlParsingDebugInfo)


def _dialect_for(platform_name: str) -> str:
    try:
        Dialect.get_or_raise(platform_name)
        return platform_name
    except ValueError:
        return "snowflake"


def _unique(items: list) -> list:
    return list(dict.fromkeys(items))


class _Resolver:
    def __init__(self, platform_name: str, platform_instance: str | None, env: str) -> None:
        self._platform_urn = str(DataPlatformUrn(platform_name))
        self._instance = platform_instance
        self._env = env
        self._urns: dict[tuple[str, ...], str] = {}

    def table_urn(self, table: exp.Table) -> str:
        key = tuple(p.lower() for p in (table.catalog, table.db, table.name) if p)
        urn = self._urns.get(key)
        if urn is None:
            name = ".".join(key)
            if self._instance:
                name = f"{self._instance}.{name}"
            urn = str(DatasetUrn(self._platform_urn, name, self._env))
            self._urns[key] = urn
        return urn

    @staticmethod
    def _sources(scope: Scope) -> dict[str, object]:
        # Unquoted identifiers compare without regard to case.
        return {alias.lower(): src for alias, src in scope.sources.items()}

    def column(self, scope: Scope, alias: str, column: str, depth: int = 0) -> list[ColumnRef]:
        src = self._sources(scope).get(alias.lower())
        if isinstance(src, exp.Table):
            return [ColumnRef(self.table_urn(src), column.lower())]
        if isinstance(src, Scope) and depth < _MAX_DEPTH:
            return self._projection(src, column, depth + 1)
        return []

    def _projection(self, scope: Scope, column: str, depth: int) -> list[ColumnRef]:
        if scope.set_operation_scopes:
            refs: list[ColumnRef] = []
            for branch in scope.set_operation_scopes:
                refs += self._projection(branch, column, depth + 1)
            return _unique(refs)
        select = scope.expression
        if not isinstance(select, exp.Select):
            return []
        aliases = list(scope.sources)
        stars: list[str] = []
        for proj in select.expressions:
            if isinstance(proj, exp.Star):
                stars += aliases
                continue
            if isinstance(proj, exp.Column) and isinstance(proj.this, exp.Star):
                stars.append(proj.table)
                continue
            if proj.alias_or_name.lower() != column.lower():
                continue
            refs = []
            for col in proj.find_all(exp.Column):
                if col.table:
                    refs += self.column(scope, col.table, col.name, depth)
                elif len(aliases) == 1:
                    refs += self.column(scope, aliases[0], col.name, depth)
            return _unique(refs)
        refs = []
        for alias in stars:
            refs += self.column(scope, alias, column, depth)
        return _unique(refs)


def _join_type(join: exp.Join) -> str:
    side, kind = (join.side or "").upper(), (join.kind or "").upper()
    if kind == "CROSS":
        return "CROSS"
    if side:
        return f"{side} OUTER"
    if kind in ("SEMI", "ANTI"):
        return kind
    return "INNER"


def _own(node: exp.Expression, select: exp.Select) -> bool:
    # Columns of a subquery inside the condition belong to that subquery; a
    # condition rebuilt from WHERE predicates has no enclosing select at all.
    return node.find_ancestor(exp.Select) in (select, None)


def _conjuncts(node: exp.Expression) -> list[exp.Expression]:
    return list(node.flatten()) if isinstance(node, exp.And) else [node]


def _scope_joins(scope: Scope, resolver: _Resolver) -> list[JoinInfo]:
    select = scope.expression
    if not isinstance(select, exp.Select):
        return []
    from_ = select.args.get("from_")
    joins = select.args.get("joins") or []
    if from_ is None or not joins:
        return []
    where = select.args.get("where")
    left = [from_.this.alias_or_name.lower()]
    found: list[JoinInfo] = []
    for join in joins:
        right = join.this.alias_or_name.lower()

        def side(col: exp.Column) -> str | None:
            qualifier = col.table.lower()
            if qualifier == right:
                return "right"
            if qualifier in left:
                return "left"
            return None

        condition = join.args.get("on")
        using = join.args.get("using")
        left_refs: list[ColumnRef] = []
        right_refs: list[ColumnRef] = []
        pairs: list[tuple[ColumnRef, ColumnRef]] = []
        if using:
            for ident in using:
                name = ident.name
                r = resolver.column(scope, right, name)
                lrefs = [ref for alias in left for ref in resolver.column(scope, alias, name)]
                right_refs += r
                left_refs += lrefs
                pairs += [(lr, rr) for lr in lrefs for rr in r]
            on_clause = "USING (" + ", ".join(i.sql() for i in using) + ")"
        else:
            if condition is None and where is not None and _join_type(join) != "CROSS":
                # Comma join: the linking predicates live in WHERE.
                links = []
                for pred in _conjuncts(where.this):
                    if isinstance(pred, exp.EQ) and all(isinstance(s, exp.Column) for s in (pred.left, pred.right)):
                        if {side(pred.left), side(pred.right)} == {"left", "right"}:
                            links.append(pred)
                condition = exp.and_(*links) if links else None
            if condition is None:
                left.append(right)
                continue
            on_clause = condition.sql(dialect="snowflake")
            for col in condition.find_all(exp.Column):
                which = side(col) if _own(col, select) else None
                if which == "left":
                    left_refs += resolver.column(scope, col.table, col.name)
                elif which == "right":
                    right_refs += resolver.column(scope, col.table, col.name)
            for eq in [condition] if isinstance(condition, exp.EQ) else condition.find_all(exp.EQ):
                a, b = eq.left, eq.right
                if not (isinstance(a, exp.Column) and isinstance(b, exp.Column)):
                    continue
                if not _own(eq, select):
                    continue
                if side(a) == "right" and side(b) == "left":
                    a, b = b, a
                if side(a) == "left" and side(b) == "right":
                    la = resolver.column(scope, a.table, a.name)
                    rb = resolver.column(scope, b.table, b.name)
                    pairs += [(x, y) for x in la for y in rb]
        found.append(
            JoinInfo(
                join_type=_join_type(join),
                left_tables=_unique([r.table for r in left_refs]),
                right_tables=_unique([r.table for r in right_refs]),
                on_clause=on_clause,
                columns_involved=_unique(left_refs + right_refs),
                column_pairs=_unique(pairs),
            )
        )
        left.append(right)
    return found


def sqlglot_lineage(
    sql: str,
    platform: str,
    platform_instance: str | None = None,
    default_db: str | None = None,
    default_schema: str | None = None,
    env: str = "PROD",
) -> SqlParsingResult:
    """Parse ``sql`` and report the tables it reads and writes and its joins."""
    platform_name = DataPlatformUrn(platform).platform_name
    dialect = _dialect_for(platform_name)
    resolver = _Resolver(platform_name, platform_instance, env)
    try:
        statements = [s for s in sqlglot.parse(sql, read=dialect) if s is not None]
        if not statements:
            raise SqlglotError("no SQL statement")
        in_tables: list[str] = []
        out_tables: list[str] = []
        joins: list[JoinInfo] = []
        for stmt in statements:
            if isinstance(stmt, (exp.Condition, exp.Alias, exp.Tuple)):
                # sqlglot reads some garbage ("selec * frm") as a bare expression.
                raise SqlglotError(f"not a SQL statement: {stmt.sql(dialect=dialect)[:80]}")
            stmt = qualify_tables(stmt, db=default_schema or None, catalog=default_db or None, dialect=dialect)
            if isinstance(stmt, (exp.Insert, exp.Create, exp.Merge)) and isinstance(stmt.this, exp.Table):
                out_tables.append(resolver.table_urn(stmt.this))
            elif isinstance(stmt, (exp.Insert, exp.Create)) and isinstance(stmt.this, exp.Schema):
                target = stmt.this.this
                if isinstance(target, exp.Table):
                    out_tables.append(resolver.table_urn(target))
            for scope in traverse_scope(stmt):
                for src in scope.sources.values():
                    if isinstance(src, exp.Table):
                        in_tables.append(resolver.table_urn(src))
                joins += _scope_joins(scope, resolver)
    except (SqlglotError, InvalidUrnError) as e:
        return SqlParsingResult(in_tables=[], out_tables=[], joins=None, debug_info=SqlParsingDebugInfo(error=str(e)))
    out = _unique(out_tables)
    return SqlParsingResult(
        in_tables=_unique(in_tables),
        out_tables=out,
        joins=joins,
    )
