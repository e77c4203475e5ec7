"""FrameSql on each database: SQLite in memory, DuckDB in memory and a real
PostgreSQL server (started for the session by the ``postgres_url``
fixture). The same queries, errors and persistence on each; the types that
each database gives back."""

import datetime
import decimal
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
import sqlalchemy.exc
from sqlalchemy.pool import NullPool

import murvel.framesql as framesql
from murvel.framesql import FrameSql, FrameSqlException
from murvel.sql import engine_for, frame_sql

pytest.importorskip("duckdb_engine", reason="DuckDB needs duckdb and duckdb_engine (the extra 'duckdb')")


@pytest.fixture(params=["sqlite", "duckdb", "postgresql"])
def engine(request):
    """What frame_sql is given for each database."""
    if request.param == "postgresql":
        return request.getfixturevalue("postgres_url")
    return request.param


def name_of(engine):
    return engine if engine in ("sqlite", "duckdb") else "postgresql"


ORDERS = pd.DataFrame({"id": [1, 2, 3, 4], "customer": [10, 20, 10, 30], "amount": [5.0, 7.5, np.nan, 1.0]})
CUSTOMERS = pd.DataFrame(
    {"region": ["north", "south", None]}, index=pd.Index([10, 20, 30], name="customer")
)


def test_queries_over_frames(engine):
    sql = frame_sql(engine)
    env = {"orders": ORDERS, "customers": CUSTOMERS}
    joined = sql(
        "select o.id, o.amount, c.region from orders o join customers c on o.customer = c.customer order by o.id", env
    )
    assert joined.id.tolist() == [1, 2, 3, 4]
    assert joined.region.tolist()[:2] == ["north", "south"] and pd.isna(joined.region[3])
    assert joined.amount.tolist()[:2] == [5.0, 7.5] and np.isnan(joined.amount[2])
    grouped = sql("select customer, count(*) as n from orders group by customer order by customer", env)
    assert grouped.to_dict("list") == {"customer": [10, 20, 30], "n": [2, 1, 1]}
    # the named index is a column, the unnamed one is not
    assert list(sql("select * from customers", env).columns) == ["customer", "region"]
    assert list(sql("select * from orders", env).columns) == ["id", "customer", "amount"]
    # a series is a table of one column
    assert sql("select sum(v) as s from v", {"v": pd.Series([1, 2, 3], name="v")}).s.tolist() == [6]
    assert sql("select 1 as one", {}).one.tolist() == [1]


def test_bad_queries_raise_with_the_drivers_error_as_context(engine):
    sql = frame_sql(engine)
    driver_errors = {
        "sqlite": "sqlite3.Error",
        "duckdb": "duckdb.Error",
        "postgresql": "psycopg.Error",
    }
    module, cls = driver_errors[name_of(engine)].split(".")
    driver_error = getattr(__import__(module), cls)
    for query in ["selec 1", "select * from missing", "select nope from t"]:
        with pytest.raises(FrameSqlException) as info:
            sql(query, {"t": ORDERS})
        exc = info.value
        assert isinstance(exc.__context__, sqlalchemy.exc.DatabaseError), query
        assert isinstance(exc.__context__.orig, driver_error)
        assert exc.args == (exc.__context__,) and exc.__cause__ is None
    # the object stays usable, and so does a persistent one after a failed statement
    kept = frame_sql(engine, persist=True)
    with pytest.raises(FrameSqlException):
        kept("select * from missing", {})
    assert kept("select count(*) as n from t", {"t": ORDERS}).n.tolist() == [4]


def test_persist_keeps_the_first_data_and_the_statements_tables(engine):
    frame = pd.DataFrame({"a": [1, 2]})
    kept, fresh = frame_sql(engine, persist=True), frame_sql(engine)
    for sql in (kept, fresh):
        assert sql("select sum(a) as s from t", {"t": frame}).s.tolist() == [3]
    frame.loc[0, "a"] = 100  # changed in place
    assert kept("select sum(a) as s from t", {"t": frame}).s.tolist() == [3]
    assert fresh("select sum(a) as s from t", {"t": frame}).s.tolist() == [102]
    assert kept.loaded_tables == fresh.loaded_tables == {"t"}
    kept("create table doubled as select a * 2 as a from t", {"t": frame})  # DuckDB answers with a count
    assert kept("select a from doubled order by a", {}).a.tolist() == [2, 4]


def test_nothing_is_left_behind_without_persist(postgres_url, tmp_path):
    # pooled engines: the session that a call used lives on after it
    server = sqlalchemy.create_engine(postgres_url, pool_size=1)
    sql = FrameSql()
    sql.engine = server
    assert sql("select count(*) as n from big_frame_name", {"big_frame_name": ORDERS}).n.tolist() == [4]
    with server.connect() as conn:  # the same session again, from the pool
        left = conn.exec_driver_sql("select count(*) from pg_class where relname = 'big_frame_name'").scalar()
    assert left == 0
    server.dispose()

    duck = sqlalchemy.create_engine(f"duckdb:///{tmp_path / 'kept.duckdb'}")
    sql.engine = duck
    assert sql("select count(*) as n from big_frame_name", {"big_frame_name": ORDERS}).n.tolist() == [4]
    with duck.connect() as conn:
        names = conn.exec_driver_sql("select table_name from information_schema.tables").scalars().all()
    assert "big_frame_name" not in names
    duck.dispose()


def test_a_failed_write_is_undone_and_tried_again(engine):
    kept = frame_sql(engine, persist=True)
    bad = pd.DataFrame({"a": [1, 2]})
    with pytest.raises(Exception):
        kept("select * from t", {"t": pd.DataFrame([[1, 2]], columns=["a", "a"])})
    assert kept.loaded_tables == set()
    assert kept("select sum(a) as s from t", {"t": bad}).s.tolist() == [3]


ROUND_TRIP = pd.DataFrame(
    {
        "day": [datetime.date(2024, 2, 29), None, datetime.date(1999, 12, 31)],
        "at": pd.to_datetime(["2024-01-02 03:04:05.123456", None, "1970-01-01 00:00:00.000000"]),
        "flag": [True, False, True],
        "price": [decimal.Decimal("12.50"), None, decimal.Decimal("-0.001")],
    }
)

# what comes back of ROUND_TRIP on each database: on SQLite dates and
# date-times are text and booleans integers, and pandas' writer refuses
# decimals (the driver cannot bind them)
EXPECTED = {
    "sqlite": {
        "day": ["2024-02-29", None, "1999-12-31"],
        "at": ["2024-01-02 03:04:05.123456", None, "1970-01-01 00:00:00.000000"],
        "flag": [1, 0, 1],
    },
    "duckdb": None,  # as they went in
    "postgresql": None,
}


def test_types_come_back_as_each_database_keeps_them(engine):
    expected = EXPECTED[name_of(engine)]
    if expected is not None:
        with pytest.raises(pd.errors.DatabaseError if int(pd.__version__.split(".")[0]) >= 3 else sqlalchemy.exc.ProgrammingError,
                           match="Decimal"):
            frame_sql(engine)("select * from frame", {"frame": ROUND_TRIP})
    frame = ROUND_TRIP if expected is None else ROUND_TRIP.drop(columns="price")
    result = frame_sql(engine)("select * from frame", {"frame": frame})
    if expected is None:
        assert result.day.tolist() == ROUND_TRIP.day.tolist()
        assert result["at"].dtype.kind == "M"
        assert result["at"].tolist()[0] == ROUND_TRIP["at"][0] and pd.isna(result["at"][1])
        assert result.flag.dtype == bool and result.flag.tolist() == [True, False, True]
        assert result.price.tolist() == ROUND_TRIP.price.tolist()
        assert all(type(v) is decimal.Decimal for v in result.price.dropna())
    else:
        for column, values in expected.items():
            got = [None if pd.isna(v) else v for v in result[column]]
            assert got == values, column


def test_replaced_names_take_the_writers_they_name(engine, monkeypatch):
    written = []

    def write_table(dataframe, tablename, conn):
        written.append(tablename)
        framesql.to_sql(dataframe, name=tablename, con=conn, index=False)

    monkeypatch.setattr(framesql, "write_table", write_table)
    sql = frame_sql(engine)
    assert sql("select count(*) as n from orders", {"orders": ORDERS}).n.tolist() == [4]
    assert written == ["orders"]
    if name_of(engine) == "postgresql":
        # a table written the old way is a table of the server: taken away here
        with sql.engine.connect() as conn:
            conn.exec_driver_sql("drop table orders")
            conn.commit()


def test_frame_sql_engines():
    assert frame_sql().engine.url.drivername == "sqlite"
    duck = frame_sql("DuckDB", persist=True)
    assert duck.engine.url.drivername == "duckdb" and isinstance(duck.engine.pool, NullPool)
    assert list(vars(duck)) == ["engine", "persist", "loaded_tables", "_conn"]
    given = sqlalchemy.create_engine("sqlite://")
    assert frame_sql(given).engine is given
    with pytest.raises(ValueError, match="engine must be"):
        frame_sql("oracle")
    with pytest.raises(TypeError, match="engine must be"):
        frame_sql(3)


def test_duckdb_reads_the_frame_in_place(monkeypatch):
    # registered, not written: pandas' writer is never asked
    import pandas.io.sql

    def refuse(*args, **kwargs):
        raise AssertionError("written")

    monkeypatch.setattr(pandas.io.sql.SQLTable, "insert", refuse)
    frame = pd.DataFrame({"k": np.arange(1000) % 7, "v": np.arange(1000.0)})
    result = frame_sql("duckdb")("select k, sum(v) as s from frame group by k order by k", {"frame": frame})
    assert result.s.sum() == frame.v.sum()


@pytest.mark.parametrize("rows", ["", "union all select NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL",
                                  "where false"])
def test_duckdb_answers_as_pandas_reader_does(rows):
    query = (
        "select 1::BIGINT a, 2::INTEGER b, 3::TINYINT c, 1.5::FLOAT d, 2.5::DOUBLE e, 'x' f, true g, "
        "TIMESTAMP '2024-01-02 03:04:05' h, DATE '2024-01-02' i, 1.25::DECIMAL(9,2) j " + rows
    )
    for columns in ["a, b, c, d, e, f, g, h", "*"]:  # types DuckDB converts itself, and all
        statement = f"select {columns} from ({query})"
        sql = frame_sql("duckdb")
        with sql.engine.connect() as conn:
            expected = pd.read_sql(statement, conn, coerce_float=False)
        pd.testing.assert_frame_equal(sql(statement, {}), expected)


def test_command_line_engine(tmp_path):
    table = tmp_path / "orders.csv"
    ORDERS.to_csv(table, index=False)
    for engine in ("sqlite", "duckdb"):
        done = subprocess.run(
            [sys.executable, "-m", "murvel", "sql", "select count(*) as n from orders", "--table", str(table),
             "--engine", engine, "--output", str(tmp_path / f"{engine}.csv")],
            capture_output=True, text=True,
        )
        assert done.returncode == 0, done.stderr
        assert pd.read_csv(tmp_path / f"{engine}.csv").n.tolist() == [4]
    done = subprocess.run([sys.executable, "-m", "murvel", "sql", "select 1", "--engine", "nosuch"],
                          capture_output=True, text=True)
    assert done.returncode == 2 and "--engine" in done.stderr
