"""murvel.framesql.FrameSql: SQL over the caller's data frames."""

import contextlib
import gc
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import sqlalchemy.exc
from pandas.io.sql import read_sql, to_sql
from sqlalchemy import create_engine
from sqlalchemy.pool import NullPool

import murvel.framesql as framesql
from murvel.framesql import FrameSql, FrameSqlException


def by_hand(query, frames):
    """What the call does, written with pandas and SQLAlchemy directly."""
    engine = create_engine("sqlite:///:memory:", poolclass=NullPool)
    with engine.connect() as conn:
        for name, frame in frames.items():
            to_sql(frame, name=name, con=conn, index=None not in frame.index.names)
        return read_sql(query, conn)


def test_construction_sets_the_attributes_in_order():
    plain = FrameSql()
    assert list(vars(plain)) == ["engine", "persist", "loaded_tables"]
    assert plain.persist is False and plain.loaded_tables == set()
    assert (plain.engine.url.drivername, plain.engine.url.database) == ("sqlite", ":memory:")
    assert isinstance(plain.engine.pool, NullPool)

    kept = FrameSql(persist=1)
    assert list(vars(kept)) == ["engine", "persist", "loaded_tables", "_conn"]
    assert kept.persist == 1 and not kept._conn.closed
    assert kept._conn.engine is kept.engine
    assert not hasattr(kept._conn, "text_factory")  # no other setting on the persistent connection


def test_query_over_the_callers_local_frame():
    data = pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]})
    result = FrameSql()("select * from data;")
    pd.testing.assert_frame_equal(result, data)  # the unnamed index is not a column
    assert FrameSql()("select b from data where a > 1 order by a").b.tolist() == ["z", "x"]


def test_named_index_comes_back_as_columns():
    frame = pd.DataFrame({"v": [1.0, 2.0]}, index=pd.Index(["p", "q"], name="key"))
    result = FrameSql()("select * from frame", {"frame": frame})
    assert list(result.columns) == ["key", "v"]
    pd.testing.assert_frame_equal(result, frame.reset_index())


def test_values_come_back_as_pandas_reads_them():
    frame = pd.DataFrame(
        {
            "名前": ["α", None, "ß"],
            "when": pd.to_datetime(["2024-01-02 03:04:05", None, "1999-12-31 00:00:00"]),
            "amount": [1.5, np.nan, -2.0],
            "count": pd.array([1, None, 3], dtype="Int64"),
            "flag": [True, False, True],
        },
        index=pd.Index([10, 20, 30], name="row"),
    )
    for query in ["select * from frame", "select 名前, count(*) n from frame group by 名前 order by 名前"]:
        pd.testing.assert_frame_equal(FrameSql()(query, {"frame": frame}), by_hand(query, {"frame": frame}))


@pytest.mark.slow
def test_a_million_rows():
    n = 1_000_000
    big = pd.DataFrame({"a": np.arange(n), "b": np.linspace(0.0, 1.0, n)})
    result = FrameSql()("select * from big", {"big": big})
    pd.testing.assert_frame_equal(result, big)


def test_query_without_frames_and_env_given_skips_the_helper(monkeypatch):
    def refuse():
        raise AssertionError("the environment was given")

    monkeypatch.setattr(framesql, "get_outer_frame_variables", refuse)
    result = FrameSql()("select 1 as one, 'x' as two", {})
    assert result.to_dict("list") == {"one": [1], "two": ["x"]}
    with pytest.raises(AssertionError, match="was given"):
        FrameSql()("select 1")


def test_table_lookup_is_case_sensitive():
    frames = {"data": pd.DataFrame({"a": [1]})}
    sql = FrameSql()
    with pytest.raises(FrameSqlException, match="no such table: DATA"):
        sql("select * from DATA", frames)
    assert sql.loaded_tables == set()


def test_statements_without_rows_return_none():
    data = pd.DataFrame({"a": [1, 2]})
    kept = FrameSql(persist=True)
    assert kept("create table doubled as select a * 2 as a from data") is None
    assert kept("select * from doubled").a.tolist() == [2, 4]
    assert kept("insert into doubled values (9)") is None
    assert kept("select count(*) as n from doubled").n.tolist() == [3]

    fresh = FrameSql()
    assert fresh("create table doubled as select a * 2 as a from data") is None
    with pytest.raises(FrameSqlException, match="no such table: doubled"):
        fresh("select * from doubled")


def test_persist_writes_a_frame_once():
    data = pd.DataFrame({"a": [1]})
    kept, fresh = FrameSql(persist=True), FrameSql(persist=False)
    assert kept("select * from data").a.tolist() == [1]
    assert fresh("select * from data").a.tolist() == [1]
    data = pd.DataFrame({"a": [7, 8]})  # noqa: F841  (read from this frame's variables)
    assert kept("select * from data").a.tolist() == [1]
    assert fresh("select * from data").a.tolist() == [7, 8]
    assert kept.loaded_tables == fresh.loaded_tables == {"data"}


def test_persist_is_read_at_each_use():
    frames = {"t": pd.DataFrame({"a": [1]})}
    became_true = FrameSql()
    became_true.persist = True
    with pytest.raises(AttributeError, match="_conn"):
        became_true("select * from t", frames)

    became_false = FrameSql(persist=True)
    became_false("create table kept as select 1 as a", {})
    became_false.persist = 0
    with pytest.raises(FrameSqlException, match="no such table: kept"):
        became_false("select * from kept", {})
    became_false.persist = "yes"
    assert became_false("select * from kept", {}).a.tolist() == [1]


@pytest.mark.parametrize(
    "statement, error",
    [
        ("selec 1", sqlalchemy.exc.OperationalError),
        ("select * from missing", sqlalchemy.exc.OperationalError),
        ("insert into u values (1)", sqlalchemy.exc.IntegrityError),
    ],
)
def test_database_errors_are_wrapped_with_the_error_as_context(statement, error):
    sql = FrameSql(persist=True)
    sql("create table u (k integer unique)", {})
    sql("insert into u values (1)", {})
    with pytest.raises(FrameSqlException) as info:
        sql(statement, {})
    exc = info.value
    assert type(exc.__context__) is error
    assert exc.args == (exc.__context__,)
    assert str(exc) == str(exc.__context__)
    assert exc.__cause__ is None and not exc.__suppress_context__
    # the persistent connection is still usable after the failed statement
    assert sql("select k from u", {}).k.tolist() == [1]


def test_other_errors_propagate_unwrapped_and_the_connection_is_closed(monkeypatch):
    connections = []

    def failing_reader(query, conn):
        connections.append(conn)
        raise KeyError("reader")

    sql = FrameSql()
    with pytest.raises(TypeError):
        sql(42, {})
    monkeypatch.setattr(framesql, "read_sql", failing_reader)
    with pytest.raises(KeyError, match="reader") as info:
        sql("select 1", {})
    assert info.value.__context__ is None
    assert connections[0].closed



class Frame(pd.DataFrame):
    pass


@pytest.mark.parametrize("value", [["a"], 5, "text", {"a": [1]}, None, np.arange(3), pd.Index([1])])
@pytest.mark.parametrize("persist", [False, True])
def test_only_frames_become_tables(value, persist):
    sql = FrameSql(persist)
    env = {"users": value, "t": pd.DataFrame({"a": [1]})}
    # named after FROM, but no table in this query
    assert sql("select substr('x from users', 3) as w from t", env).w.tolist() == ["from users"]
    with pytest.raises(FrameSqlException, match="no such table: users"):
        sql("select * from users", env)
    assert sql.loaded_tables == {"t"}


def test_series_and_frame_subclasses_are_tables():
    env = {"s": pd.Series([1, 2], name="v"), "f": Frame({"v": [3]})}
    assert FrameSql()("select v from s union all select v from f", env).v.tolist() == [1, 2, 3]


def write_then_interrupt(frame, name, con, index):
    to_sql(frame, name=name, con=con, index=index)
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "bad, writer, error",
    [
        (pd.DataFrame([[1, 2]], columns=["a", "a"]), None, sqlalchemy.exc.ArgumentError),  # refused, no table
        (pd.DataFrame({"a": [1, [2]]}), None, Exception),  # table made, rows refused
        (pd.DataFrame({"a": [9]}), write_then_interrupt, KeyboardInterrupt),  # Ctrl-C as it ends
    ],
)
def test_a_failed_write_leaves_no_table_and_is_tried_again(monkeypatch, bad, writer, error):
    kept = FrameSql(persist=True)
    if writer is not None:
        monkeypatch.setattr(framesql, "to_sql", writer)
    with pytest.raises(error):
        kept("select sum(a) as s from t", {"t": bad})
    monkeypatch.undo()
    assert kept.loaded_tables == set()
    assert kept("select name from sqlite_master", {}).name.tolist() == []
    assert kept("select sum(a) as s from t", {"t": pd.DataFrame({"a": [1, 2, 3]})}).s.tolist() == [6]
    assert kept.loaded_tables == {"t"}


def test_a_failed_write_keeps_a_table_that_was_there():
    kept = FrameSql(persist=True)
    kept("create table t as select 7 as a", {})
    with pytest.raises(ValueError, match="already exists"):
        kept("select * from t", {"t": pd.DataFrame({"a": [1]})})
    assert kept("select * from t", {}).a.tolist() == [7]
    assert kept.loaded_tables == set()


def test_names_are_looked_up_through_the_module_at_each_call(monkeypatch):
    seen = []
    frame = pd.DataFrame({"a": [1]})
    monkeypatch.setattr(framesql, "extract_table_names", lambda query: seen.append("extract") or {"t", "absent"})
    monkeypatch.setattr(
        framesql, "write_table", lambda df, name, conn: seen.append(("write", name, df is frame))
    )
    monkeypatch.setattr(framesql, "read_sql", lambda query, conn: seen.append(("read", query)) or "result")
    monkeypatch.setattr(framesql, "get_outer_frame_variables", lambda: seen.append("env") or {"t": frame})
    assert FrameSql()("anything") == "result"
    assert seen == ["env", "extract", ("write", "t", True), ("read", "anything")]

    class Wrapped(Exception):
        pass

    def reader(query, conn):
        raise sqlalchemy.exc.OperationalError(query, None, Exception("boom"))

    monkeypatch.setattr(framesql, "read_sql", reader)
    monkeypatch.setattr(framesql, "FrameSqlException", Wrapped)
    with pytest.raises(Wrapped):
        FrameSql()("x", {})
    monkeypatch.setattr(framesql, "DatabaseError", LookupError)
    with pytest.raises(sqlalchemy.exc.OperationalError):
        FrameSql()("x", {})


def test_conn_context_manager():
    sql = FrameSql()
    assert sql.conn is not sql.conn
    assert isinstance(sql.conn, contextlib._GeneratorContextManager)

    with sql.conn as conn:
        assert not conn.closed and conn.text_factory is str
        assert conn.engine is sql.engine
    assert conn.closed

    failure = RuntimeError("body")
    with pytest.raises(RuntimeError) as info:
        with sql.conn as conn:
            raise failure
    assert info.value is failure and info.value.__context__ is None
    assert conn.closed

    kept = FrameSql(persist=True)
    with pytest.raises(RuntimeError) as info:
        with kept.conn as conn:
            assert conn is kept._conn
            raise failure
    assert info.value is failure
    with kept.conn as conn:
        pass
    assert conn is kept._conn and not conn.closed


def test_an_abandoned_conn_context_is_closed_when_collected():
    manager = FrameSql().conn
    conn = manager.__enter__()
    del manager
    gc.collect()
    assert conn.closed


def test_subclass():
    class Logged(FrameSql):
        def __init__(self, persist=False):
            super().__init__(persist)
            self.queries = []

        def __call__(self, query, env=None):
            self.queries.append(query)
            return super().__call__(query, env)

    sql = Logged(True)
    assert sql("select 2 as n", {}).n.tolist() == [2]
    assert sql.queries == ["select 2 as n"]
    with sql.conn as conn:
        assert conn is sql._conn


def test_python_m_runs_the_demonstration():
    result = subprocess.run(
        [sys.executable, "-m", "murvel.framesql"],
        capture_output=True,
        encoding="utf-8",
        env={**os.environ, "PYTHONIOENCODING": "utf-8"},
        cwd="/",
    )
    assert result.returncode == 0, result.stderr
    data = pd.DataFrame({"列1": range(100), "y": range(100)})
    expected = [
        str(data),
        str(pd.DataFrame({"avg(列1)": [49.5]})),
        str(data.assign(和=data["列1"] + data["y"])),
    ]
    assert result.stdout == "\n".join(expected) + "\n"


def test_no_reference_growth():
    sql, kept = FrameSql(), FrameSql(persist=True)
    frame = pd.DataFrame({"a": [1, 2, 3]})
    env = {"t": frame, "n": 5, "bad": pd.DataFrame([[1, 2]], columns=["a", "a"])}
    queries = ["select * from t", "create table u as select 1", "select * from nowhere", "select * from t x, n",
               "select * from bad"]

    def run():
        for query in queries:
            for caller in (sql, kept):
                try:
                    caller(query, env)
                except (FrameSqlException, sqlalchemy.exc.ArgumentError):
                    pass

    for _ in range(50):
        run()
    gc.collect()
    watched = [frame, env, sql, kept, kept._conn, *queries]
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(250):
        run()
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == before
