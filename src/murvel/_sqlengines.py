"""How FrameSql puts a frame into each kind of database, and reads a query back.

murvel.framesql calls these only while its late-bound names are its own
(``write_table``) and pandas' (``to_sql``, ``read_sql``); a caller who
replaced one of them gets the writer and reader that they name instead.

- SQLite through the standard ``sqlite3`` driver: the table pandas' writer
  would make (same statement, same column types), its rows inserted by one
  prepared ``INSERT`` run over all rows (``executemany``) in the writer's
  transaction. The values are the ones the writer binds: pandas' conversion
  of each column, then SQLAlchemy's bind processing for the column's type;
  plain numeric columns go from their arrays straight to the row tuples in
  native code.
- DuckDB: the frame is registered for the query as it is (nothing copied);
  with ``persist`` a table is made from it inside DuckDB, so later calls see
  the data as first written.
- PostgreSQL through psycopg 3: a temporary table (pandas' column types,
  ``NUMERIC`` for decimals) filled with ``COPY``; it lives as long as the
  connection, and a call without ``persist`` drops it before it returns.
"""

from __future__ import annotations

import sqlite3
import types

import numpy as np
import pandas as pd
from pandas.api.types import infer_dtype
from pandas.io.sql import SQLDatabase, SQLTable
from sqlalchemy import exc as sa_exc
from sqlalchemy.engine import Connection
from sqlalchemy.schema import CreateTable
from sqlalchemy.types import Boolean, Float, Integer, Numeric

__all__ = ["bulk_write", "load_frame", "release", "settle", "read", "row_tuples"]

# row_tuples(columns): the rows of equally long columns as tuples (native;
# murvel.framesql sets it when it loads, before anything here runs)
row_tuples = None


def _dialect(conn) -> str | None:
    if not isinstance(conn, Connection):
        return None
    return conn.dialect.name


def _as_frame(frame):
    if isinstance(frame, pd.Series):
        return frame.to_frame()
    return frame if isinstance(frame, pd.DataFrame) else None


def _insert_columns(table: SQLTable, dialect):
    """The column names and values that pandas' writer binds for ``table``:
    each column as ``SQLTable.insert_data`` converts it, then through the
    SQLAlchemy type's bind processor. A column of native integers, floats or
    booleans whose processing changes no stored value stays an array."""
    frame = table.frame
    if table.index is not None:
        frame = frame.copy(deep=False)
        frame.index.names = table.index
        try:
            frame = frame.reset_index()
        except ValueError as err:
            raise ValueError(f"duplicate name in index/columns: {err}") from err
    sql_columns = list(table.table.columns)
    columns: list = [None] * frame.shape[1]
    others = []
    for i, (_, series) in enumerate(frame.items()):
        dtype = series.dtype
        sql_type = sql_columns[i].type
        processor = sql_type.dialect_impl(dialect).bind_processor(dialect)
        native = isinstance(dtype, np.dtype) and (dtype.kind in "iub" or (dtype.kind == "f" and dtype.itemsize in (4, 8)))
        if native and (processor is None or isinstance(sql_type, (Float, Boolean, Integer))):
            columns[i] = np.ascontiguousarray(series.to_numpy(copy=False))
        else:
            others.append((i, processor))
    if others:
        rest = frame.iloc[:, [i for i, _ in others]]
        _, data = SQLTable.insert_data(types.SimpleNamespace(frame=rest, index=None))
        for (i, processor), values in zip(others, data, strict=True):
            columns[i] = [processor(v) for v in values] if processor is not None else values.tolist()
    return [str(c) for c in frame.columns], columns


def _wrapped(err, statement, dbapi_error, dialect):
    """The database error as SQLAlchemy reports it for a statement it runs."""
    return sa_exc.DBAPIError.instance(statement, None, err, dbapi_error, dialect=dialect, ismulti=True)


# pandas 3's writer and reader report SQLAlchemy's error of a statement in
# their own DatabaseError, raised from it; earlier ones let it pass as it is
_PANDAS_WRAPS_ERRORS = int(pd.__version__.split(".")[0]) >= 3


def _insert_error(err, dbapi_error, table, dialect):
    """The error that pandas' writer raises when the driver refuses a row
    (its __cause__ set as ``raise ... from`` sets it)."""
    error = _wrapped(err, str(table.table.insert().compile(dialect=dialect)), dbapi_error, dialect)
    error.__cause__ = err
    if not _PANDAS_WRAPS_ERRORS:
        return error
    from pandas.errors import DatabaseError

    wrapped = DatabaseError(f"Execution failed on sql '{table.table.insert()}': {error}")
    wrapped.__cause__ = error
    return wrapped


def bulk_write(frame, name, conn, index) -> bool:
    """Write ``frame`` as the table pandas' ``to_sql(frame, name=name,
    con=conn, index=index)`` makes, when ``conn`` is a SQLAlchemy connection
    to SQLite through ``sqlite3``. False: not such a connection (nothing done)."""
    frame = _as_frame(frame)
    if frame is None or _dialect(conn) != "sqlite":
        return False
    driver = conn.connection.driver_connection
    if not isinstance(driver, sqlite3.Connection):
        return False
    with SQLDatabase(conn, need_transaction=True) as db:
        table = db.prep_table(frame, name, index=index)
        if len(frame.index) == 0:
            return True
        names, columns = _insert_columns(table, conn.dialect)
        statement = str(table.table.insert().compile(dialect=conn.dialect))
        cursor = driver.cursor()
        try:
            cursor.executemany(statement, row_tuples(columns))
        except sqlite3.Error as err:
            error = _insert_error(err, sqlite3.Error, table, conn.dialect)
            raise error from error.__cause__
        finally:
            cursor.close()
    return True


def _load_duckdb(frame, name, conn, index, persist):
    driver = conn.connection.driver_connection
    if index:
        try:
            frame = frame.reset_index()
        except ValueError as err:
            raise ValueError(f"duplicate name in index/columns: {err}") from err
    names = [str(c) for c in frame.columns]
    if len({n.lower() for n in names}) != len(names):
        # DuckDB would rename them; the writer of the other databases refuses them
        raise ValueError(f"the frame {name!r} has duplicate column names: {names}")
    if not persist:
        driver.register(name, frame)
        return
    staged = f"__murvel_staged_{name}"
    quote = conn.dialect.identifier_preparer.quote
    driver.register(staged, frame)
    try:
        conn.exec_driver_sql(f"CREATE TABLE {quote(name)} AS SELECT * FROM {quote(staged)}")
        conn.commit()
    except BaseException:
        if conn.in_transaction():
            conn.rollback()
        raise
    finally:
        driver.unregister(staged)


def _load_postgresql(frame, name, conn, index):
    driver = conn.connection.driver_connection
    import psycopg

    db = SQLDatabase(conn)
    decimals = {}
    for label, series in list(frame.items()) + ([] if not index else [(n, frame.index.get_level_values(n)) for n in frame.index.names]):
        if series.dtype == object and infer_dtype(series, skipna=True) == "decimal":
            decimals[label] = Numeric()
    table = SQLTable(name, db, frame=frame, index=index, if_exists="fail", dtype=decimals or None)
    create = str(CreateTable(table.table).compile(dialect=conn.dialect)).strip()
    create = "CREATE TEMPORARY TABLE" + create[len("CREATE TABLE"):]
    names, columns = _insert_columns(table, conn.dialect)
    quote = conn.dialect.identifier_preparer.quote
    copy_statement = f"COPY {quote(name)} ({', '.join(quote(n) for n in names)}) FROM STDIN"
    try:
        conn.exec_driver_sql(create)
        try:
            with driver.cursor() as cursor, cursor.copy(copy_statement) as copy:
                for row in row_tuples(columns):
                    copy.write_row(row)
        except psycopg.Error as err:
            raise _wrapped(err, copy_statement, psycopg.Error, conn.dialect) from err
        conn.commit()
    except BaseException:
        if conn.in_transaction():
            conn.rollback()
        raise


def load_frame(frame, name, conn, index, persist) -> bool:
    """Put ``frame`` into the database of ``conn`` under ``name`` for a
    query, the way that database takes frames best. False: the database is
    not one of those (nothing done; the frame is to be written as a table)."""
    dialect = _dialect(conn)
    if dialect == "duckdb":
        frame = _as_frame(frame)
        if frame is None:
            return False
        _load_duckdb(frame, name, conn, index, persist)
        return True
    if dialect == "postgresql" and conn.dialect.driver == "psycopg":
        frame = _as_frame(frame)
        if frame is None:
            return False
        _load_postgresql(frame, name, conn, index)
        return True
    return False


def release(conn, names) -> None:
    """Take away what ``load_frame`` put into the database for one call."""
    dialect = _dialect(conn)
    if dialect == "duckdb":
        driver = conn.connection.driver_connection
        for name in names:
            driver.unregister(name)
    elif dialect == "postgresql":
        if conn.in_transaction():
            conn.rollback()
        quote = conn.dialect.identifier_preparer.quote
        for name in names:
            conn.exec_driver_sql(f"DROP TABLE IF EXISTS pg_temp.{quote(name)}")
        conn.commit()


def settle(conn, failed) -> None:
    """End the transaction that reading a query left open on a database
    server: committed, so that what the statement did stays (a connection
    without ``persist`` closes next), or rolled back after a failure, so that
    a persistent connection takes the next statement. SQLite's is left as
    pandas' reader leaves it."""
    if _dialect(conn) in (None, "sqlite") or not conn.in_transaction():
        return
    if failed:
        conn.rollback()
    else:
        conn.commit()


# DuckDB types whose columns DuckDB's own frame conversion gives as pandas'
# reader does, once the integers and floats are widened as below
_DUCKDB_INTEGERS = {"BIGINT", "INTEGER", "SMALLINT", "TINYINT", "UINTEGER", "USMALLINT", "UTINYINT"}
_DUCKDB_AS_READ = _DUCKDB_INTEGERS | {"DOUBLE", "FLOAT", "VARCHAR", "BOOLEAN", "TIMESTAMP"}


def _read_duckdb(query, conn):
    import duckdb
    from pandas.io.sql import _wrap_result

    driver = conn.connection.driver_connection
    try:
        relation = driver.sql(query)
        if relation is None:  # a statement that returns no rows
            return None
        types = [str(t) for t in relation.types]
        if all(t in _DUCKDB_AS_READ for t in types):
            frame = relation.df()
            if not len(frame.index):  # pandas' reader: columns of objects
                return _wrap_result([], list(relation.columns), coerce_float=False)
            for i, sql_type in enumerate(types):
                values = frame.iloc[:, i]
                missing = values.isna().any()
                if sql_type in _DUCKDB_INTEGERS or sql_type == "FLOAT":
                    frame.isetitem(i, values.astype("float64" if missing or sql_type == "FLOAT" else "int64"))
                elif sql_type == "BOOLEAN" and missing:
                    frame.isetitem(i, values.astype(object).where(values.notna(), None))
            return frame
        return _wrap_result(relation.fetchall(), list(relation.columns), coerce_float=False)
    except duckdb.Error as err:
        raise _wrapped(err, query, duckdb.Error, conn.dialect) from err


def read(query, conn):
    """pandas' reader, told what the database needs (decimals kept as
    decimals on the databases that have them); on DuckDB the query's result
    is taken in DuckDB's own columnar way where that gives the same frame."""
    from pandas.io.sql import read_sql

    dialect = _dialect(conn)
    if dialect == "duckdb":
        return _read_duckdb(query, conn)
    if dialect == "sqlite" and isinstance(conn.connection.driver_connection, sqlite3.Connection):
        return _read_sqlite(query, conn)
    if dialect in (None, "sqlite"):
        return read_sql(query, conn)
    return read_sql(query, conn, coerce_float=False)


def _read_sqlite(query, conn):
    """What pandas' reader does with the query, the rows taken as the driver
    gives them (SQLAlchemy adds nothing to the rows of a textual query)."""
    from pandas.io.sql import _wrap_result, read_sql
    from sqlalchemy import inspect

    try:
        if inspect(conn).has_table(query):  # the reader reads a table named so whole
            return read_sql(query, conn)
    except Exception:  # noqa: BLE001  (as the reader: not a table name then)
        pass
    try:
        result = conn.exec_driver_sql(query)
    except sa_exc.SQLAlchemyError as exc:
        if not _PANDAS_WRAPS_ERRORS:
            raise
        from pandas.errors import DatabaseError

        raise DatabaseError(f"Execution failed on sql '{query}': {exc}") from exc
    try:
        if not result.returns_rows:
            return None
        columns = list(result.keys())
        rows = result.cursor.fetchall()
    finally:
        result.close()
    return _wrap_result(rows, columns)
