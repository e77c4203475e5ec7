"""FrameSql on the database of your choice: SQLite in memory (the default),
DuckDB in memory, or any database that SQLAlchemy reaches by URL.

    from murvel.sql import frame_sql
    sql = frame_sql("duckdb")
    sql("select k, count(*) as n from big group by k")

The FrameSql that this returns is the one of ``murvel.framesql`` with its
``engine`` set; setting ``engine`` on any FrameSql does the same.
"""

from __future__ import annotations

from typing import Any

from sqlalchemy import create_engine
from sqlalchemy.engine import Engine
from sqlalchemy.pool import NullPool

from .framesql import FrameSql

__all__ = ["engine_for", "frame_sql"]

_IN_MEMORY = {"sqlite": "sqlite:///:memory:", "duckdb": "duckdb:///:memory:"}


def engine_for(engine: str | Engine) -> Engine:
    """The SQLAlchemy engine that ``engine`` names: "sqlite" or "duckdb" (a
    new, empty in-memory database for every connection), a database URL
    (a new session for every connection: nothing is pooled), or an engine,
    returned as it is."""
    if isinstance(engine, Engine):
        return engine
    if not isinstance(engine, str):
        raise TypeError(f"engine must be 'sqlite', 'duckdb', a database URL or an SQLAlchemy engine, not {type(engine).__name__}")
    url = _IN_MEMORY.get(engine.lower(), engine)
    if "://" not in url:
        raise ValueError(f"engine must be 'sqlite', 'duckdb' or a database URL, not {engine!r}")
    if url.startswith("duckdb"):
        try:
            import duckdb
            from duckdb_engine import ConnectionWrapper
        except ImportError:
            raise ImportError("DuckDB needs the packages duckdb and duckdb_engine: pip install 'murvel[duckdb]'") from None
        if url == _IN_MEMORY["duckdb"]:
            # a new database for each connection, opened directly: the
            # dialect's own way opens a second one to list DuckDB's settings
            return create_engine(url, poolclass=NullPool, creator=lambda: ConnectionWrapper(duckdb.connect(":memory:")))
    return create_engine(url, poolclass=NullPool)


def frame_sql(engine: str | Engine = "sqlite", persist: Any = False) -> FrameSql:
    """A FrameSql whose queries run on ``engine`` (see ``engine_for``).
    With ``persist`` it keeps one connection, and so one database (or one
    server session), for its whole life."""
    runner = FrameSql()
    runner.engine = engine_for(engine)
    runner.persist = persist
    if runner.persist:
        runner._conn = runner.engine.connect()
    return runner
