"""murvel.framesql: the module frame, table-name extraction and table writing."""

import inspect
import re
import warnings

import pandas as pd
import pytest
from sqlalchemy import create_engine, inspect as sa_inspect
from sqlalchemy.pool import NullPool

import murvel.framesql as framesql
from murvel.framesql import extract_table_names, write_table

CASE_WARNING = (
    "The provided table name '{}' is not found exactly as such in the database after writing the table, "
    "possibly due to case sensitivity issues. Consider using lower case table names."
)


@pytest.fixture
def conn():
    engine = create_engine("sqlite:///:memory:", poolclass=NullPool)
    with engine.connect() as connection:
        yield connection


def test_module_frame_binds_its_names_in_order():
    import contextlib
    import sqlalchemy
    import sqlalchemy.exc
    import sqlalchemy.pool
    from pandas.io import sql as pandas_sql

    import murvel.utils

    names = [name for name in vars(framesql) if not name.startswith("__")]
    assert names == [
        "contextmanager", "catch_warnings", "filterwarnings", "re", "to_sql", "read_sql", "create_engine",
        "NullPool", "DatabaseError", "ResourceClosedError", "get_outer_frame_variables",
        "FrameSqlException", "FrameSql", "extract_table_names", "write_table",
    ]  # fmt: skip
    assert framesql.contextmanager is contextlib.contextmanager
    assert (framesql.catch_warnings, framesql.filterwarnings) == (warnings.catch_warnings, warnings.filterwarnings)
    assert framesql.re is re
    assert (framesql.to_sql, framesql.read_sql) == (pandas_sql.to_sql, pandas_sql.read_sql)
    assert framesql.create_engine is sqlalchemy.create_engine
    assert framesql.NullPool is sqlalchemy.pool.NullPool
    assert framesql.DatabaseError is sqlalchemy.exc.DatabaseError
    assert framesql.ResourceClosedError is sqlalchemy.exc.ResourceClosedError
    assert framesql.get_outer_frame_variables is murvel.utils.get_outer_frame_variables


def test_functions_classes_and_docstrings():
    assert extract_table_names.__doc__ == " Extract table names from an SQL query. "
    assert write_table.__doc__ == " Write a dataframe to the database. "
    assert str(inspect.signature(extract_table_names)) == "(query)"
    assert str(inspect.signature(write_table)) == "(dataframe, tablename, conn)"

    exc = framesql.FrameSqlException
    assert exc.__bases__ == (Exception,)
    assert exc.__module__ == "murvel.framesql" and exc.__qualname__ == "FrameSqlException"
    assert set(vars(exc)) <= {"__module__", "__doc__", "__weakref__"} and exc.__doc__ is None

    cls = framesql.FrameSql
    assert cls.__bases__ == (object,) and cls.__module__ == "murvel.framesql"
    assert cls.__init__.__doc__ == (
        "\n        :param persist: keep tables in database between different calls on the same object of this class."
        "\n        "
    )
    assert cls.__call__.__doc__ == (
        "\n        Execute the SQL query."
        "\n        Automatically creates tables mentioned in the query from dataframes before executing."
        "\n"
        "\n        :param query: SQL query string, which can reference pandas dataframes as SQL tables."
        "\n        :param env: Variables environment - a dict mapping table names to pandas dataframes."
        "\n        If not specified use local and global variables of the caller."
        "\n        :return: Pandas dataframe with the result of the SQL query."
        "\n        "
    )
    assert str(inspect.signature(cls)) == "(persist=False)"
    assert str(inspect.signature(cls.__call__)) == "(self, /, query, env=None)"
    assert type(vars(cls)["conn"]) is property


@pytest.mark.parametrize(
    "query, expected",
    [
        ("select 1", set()),
        ("", set()),
        ("select * from data;", {"data"}),
        ("SELECT * FROM Data", {"Data"}),
        ("select * From t1 jOiN T2 on t1.k = T2.k", {"t1", "T2"}),
        ("select *\nfrom\n\ta\nwhere 1", {"a"}),
        ("select * from a,b", {"a", "b"}),
        ("select * from a x, b y, c", {"a", "b", "c"}),
        # two words before a comma end the block: the tables after it are not found
        ("select * from a as x, b", {"a"}),
        ("select * from a, b as y, c", {"a", "b"}),
        ("select * from t a join t b on a.id = b.id", {"t"}),
        ("select * from (select * from inner_t) s", {"inner_t"}),
        ("with cte as (select * from base) select * from cte", {"base", "cte"}),
        ("select extract(year from d) from t", {"d", "t"}),
        ("select 'from here' from t", {"here", "t"}),
        ("select aJOIN b from t", {"b", "t"}),
        ("select from_date from t", {"t"}),
        ("select * from 数据 join таблица_2 using (k)", {"数据", "таблица_2"}),
    ],
)
def test_extract_table_names(query, expected):
    names = extract_table_names(query)
    assert type(names) is set
    assert names == expected


def test_extract_table_names_errors_and_late_re(monkeypatch):
    with pytest.raises(TypeError):
        extract_table_names(42)
    assert extract_table_names(query="from q") == {"q"}

    calls = []

    class Spy:
        IGNORECASE = re.IGNORECASE

        @staticmethod
        def findall(*args):
            calls.append(("findall", args))
            return re.findall(*args)

        @staticmethod
        def split(*args):
            calls.append(("split", args[0]))
            return re.split(*args)

    monkeypatch.setattr(framesql, "re", Spy)
    assert extract_table_names("select * from a x, b") == {"a", "b"}
    pattern = r"(?:FROM|JOIN)\s+(\w+(?:\s*\w*,\s*\w+)*)"
    assert calls == [
        ("findall", (pattern, "select * from a x, b", re.IGNORECASE)),
        ("split", r",\s*"),
        ("split", r"\s+"),
        ("split", r"\s+"),
    ]


def _columns(conn, table):
    return [column["name"] for column in sa_inspect(conn).get_columns(table)]


@pytest.mark.parametrize(
    "index, written",
    [
        (pd.RangeIndex(2), []),
        (pd.Index([5, 6], name="key"), ["key"]),
        (pd.MultiIndex.from_tuples([(1, "a"), (2, "b")], names=["k1", "k2"]), ["k1", "k2"]),
        (pd.MultiIndex.from_tuples([(1, "a"), (2, "b")], names=["k1", None]), []),
    ],
)
def test_write_table_writes_only_a_fully_named_index(conn, index, written):
    frame = pd.DataFrame({"v": [1.5, 2.5]}, index=index)
    assert write_table(frame, "t", conn) is None
    assert _columns(conn, "t") == written + ["v"]


def test_write_table_errors_propagate_and_filters_are_restored(conn):
    frame = pd.DataFrame({"v": [1]})
    before = list(warnings.filters)
    with pytest.raises(AttributeError):
        write_table(5, "t", conn)
    assert list(warnings.filters) == before
    assert not sa_inspect(conn).has_table("t")

    write_table(frame, "t", conn)
    with pytest.raises(ValueError, match="already exists"):
        write_table(frame, tablename="t", conn=conn)
    assert list(warnings.filters) == before


@pytest.mark.parametrize("name", ["Plain_Name", "a|.*|", "x(", "t[0]+", "名前.表"])
def test_case_warning_filter_matches_only_that_name(monkeypatch, conn, name):
    # The writer's letter-case warning for the table is silenced in any letter
    # case; a name with regular-expression characters neither breaks the
    # filter nor silences other warnings.
    def writer(frame, name, con, index):
        warnings.warn(CASE_WARNING.format(name), UserWarning)
        warnings.warn(CASE_WARNING.format(name.upper()), UserWarning)
        warnings.warn(CASE_WARNING.format("other"), UserWarning)
        warnings.warn("something else", UserWarning)

    monkeypatch.setattr(framesql, "to_sql", writer)
    before = list(warnings.filters)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        write_table(pd.DataFrame({"v": [1]}), name, conn)
    assert [str(w.message) for w in caught] == [CASE_WARNING.format("other"), "something else"]
    assert list(warnings.filters) == before


def test_write_table_with_a_name_full_of_regex_characters(conn):
    frame = pd.DataFrame({"v": [1, 2]})
    write_table(frame, "we(ird|.*", conn)
    result = pd.read_sql('select * from "we(ird|.*"', conn)
    pd.testing.assert_frame_equal(result, frame)
