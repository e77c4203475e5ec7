"""The bulk writer against pandas' own: on random frames, the table that
write_table makes on SQLite (its statement, the stored values and their
storage classes), the warnings and the errors are the same as when the
module's `to_sql` is replaced, which sends the frame through pandas'
writer row by row as before; and FrameSql's answers are equal."""

import datetime
import decimal
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pandas.io.sql import to_sql as pandas_to_sql
from sqlalchemy import create_engine
from sqlalchemy.pool import NullPool

import murvel.framesql as framesql
from murvel._sqlengines import row_tuples
from murvel.framesql import FrameSql, write_table


def old_writer(*args, **kwargs):
    """pandas' writer, under another name: the module takes its old path."""
    return pandas_to_sql(*args, **kwargs)


def floats(draw, n):
    return [draw(st.sampled_from([np.nan, np.inf, -0.0, 1.5, -2.25e300, 1e-310])) for _ in range(n)]


def column(draw, kind, n):
    ints = st.integers(-(2**63), 2**63 - 1)
    if kind == "int64":
        return np.array(draw(st.lists(ints, min_size=n, max_size=n)), dtype="int64")
    if kind == "int32":
        return np.array(draw(st.lists(st.integers(-(2**31), 2**31 - 1), min_size=n, max_size=n)), dtype="int32")
    if kind == "uint8":
        return np.array(draw(st.lists(st.integers(0, 255), min_size=n, max_size=n)), dtype="uint8")
    if kind == "float64":
        return np.array(floats(draw, n), dtype="float64")
    if kind == "float32":
        with np.errstate(over="ignore"):  # the large one becomes inf
            return np.array(floats(draw, n), dtype="float32")
    if kind == "str":
        return draw(st.lists(st.one_of(st.none(), st.text(max_size=4)), min_size=n, max_size=n))
    if kind == "bool":
        return np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)))
    if kind == "datetime":
        stamps = st.one_of(st.none(), st.datetimes(datetime.datetime(1900, 1, 1), datetime.datetime(2200, 1, 1)))
        return pd.to_datetime(draw(st.lists(stamps, min_size=n, max_size=n)))
    if kind == "tz":
        return pd.to_datetime(draw(st.lists(st.integers(0, 2**40), min_size=n, max_size=n)), unit="s", utc=True)
    if kind == "Int64":
        return pd.array(draw(st.lists(st.one_of(st.none(), ints), min_size=n, max_size=n)), dtype="Int64")
    if kind == "boolean":
        return pd.array(draw(st.lists(st.one_of(st.none(), st.booleans()), min_size=n, max_size=n)), dtype="boolean")
    if kind == "category":
        return pd.Categorical(draw(st.lists(st.sampled_from(["a", "b", None, "ç"]), min_size=n, max_size=n)))
    if kind == "date":
        return draw(st.lists(st.one_of(st.none(), st.dates()), min_size=n, max_size=n))
    if kind == "timedelta":
        return pd.to_timedelta(draw(st.lists(st.integers(-(10**12), 10**12), min_size=n, max_size=n)), unit="us")
    # objects of mixed kinds: numbers, text, missing values, bytes
    items = st.one_of(st.none(), st.integers(-5, 5), st.floats(allow_nan=True), st.text(max_size=3), st.binary(max_size=3))
    return np.array(draw(st.lists(items, min_size=n, max_size=n)) + [None], dtype=object)[:n]


KINDS = ["int64", "int32", "uint8", "float64", "float32", "str", "bool", "datetime", "tz", "Int64", "boolean",
         "category", "date", "timedelta", "mixed"]


@st.composite
def frames(draw):
    n = draw(st.integers(0, 12))
    kinds = draw(st.lists(st.sampled_from(KINDS), min_size=1, max_size=5))
    data = {f"c{i}_{kind}": column(draw, kind, n) for i, kind in enumerate(kinds)}
    frame = pd.DataFrame(data)
    index = draw(st.sampled_from(["none", "named", "two levels", "half named"]))
    if index == "named":
        frame.index = pd.Index(column(draw, draw(st.sampled_from(["int64", "str", "datetime"])), n), name="key")
    elif index == "two levels":
        frame.index = pd.MultiIndex.from_arrays([np.arange(n), column(draw, "str", n)], names=["k1", "k2"])
    elif index == "half named":
        frame.index = pd.MultiIndex.from_arrays([np.arange(n), np.arange(n)], names=["k1", None])
    return frame


def written(frame, monkeypatch, old):
    """What writing `frame` as table "t" gives: the table's statement and
    rows with each value's storage class, or the error; and the warnings."""
    if old:
        monkeypatch.setattr(framesql, "to_sql", old_writer)
    engine = create_engine("sqlite:///:memory:", poolclass=NullPool)
    try:
        with engine.connect() as conn, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                write_table(frame, "t", conn)
            except Exception as error:  # noqa: BLE001  (compared below)
                outcome = ("error", type(error), str(error).split("\n[SQL")[0])
            else:
                # sorted: SQLAlchemy makes the indexes of the index columns in no fixed order
                statement = sorted(conn.exec_driver_sql("select sql from sqlite_master").scalars().all())
                columns = [row[1] for row in conn.exec_driver_sql("pragma table_info(t)")]
                typed = ", ".join(f'"{c}", typeof("{c}")' for c in columns)
                rows = conn.exec_driver_sql(f"select {typed} from t").fetchall()
                outcome = ("table", statement, rows)
        return outcome, [(w.category, str(w.message)) for w in caught]
    finally:
        monkeypatch.undo()


@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(frames())
def test_tables_values_warnings_and_errors_are_pandas(monkeypatch, frame):
    assert written(frame, monkeypatch, old=False) == written(frame, monkeypatch, old=True)


@pytest.mark.parametrize(
    "frame",
    [
        pd.DataFrame({"a": [1, [2]]}),  # a value the driver cannot bind
        pd.DataFrame({"a": [decimal.Decimal("1.5")]}),
        pd.DataFrame({"a": np.array([2**64 - 1], dtype="uint64")}),  # refused by the writer
        pd.DataFrame({"a": [2**70, 1]}, dtype=object),  # too large for SQLite
        pd.DataFrame([[1, 2]], columns=["a", "A"]),  # one column twice, as SQLite compares names
        pd.DataFrame({"a": [1j]}),
        pd.DataFrame({"a": [1]}, index=pd.Index([1], name="a")),  # the index's name is a column's
        pd.DataFrame(np.arange(6).reshape(3, 2)[:, ::-1].copy(order="F")[::2], columns=["x", "y"]),  # strided
    ],
)
def test_the_same_on_frames_that_fail_or_are_laid_out_oddly(monkeypatch, frame):
    assert written(frame, monkeypatch, old=False) == written(frame, monkeypatch, old=True)


def test_a_table_that_exists_is_refused_as_before(monkeypatch):
    engine = create_engine("sqlite:///:memory:", poolclass=NullPool)
    with engine.connect() as conn:
        conn.exec_driver_sql("create table t (x integer)")
        conn.commit()
        with pytest.raises(ValueError, match="Table 't' already exists."):
            write_table(pd.DataFrame({"a": [1]}), "t", conn)
        assert conn.exec_driver_sql("select count(*) from t").scalar() == 0


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(frames())
def test_answers_are_the_same(monkeypatch, frame):
    query = "select * from t"
    try:
        fast = FrameSql()(query, {"t": frame})
    except Exception as error:  # noqa: BLE001
        fast = error
    monkeypatch.setattr(framesql, "to_sql", old_writer)
    try:
        try:
            old = FrameSql()(query, {"t": frame})
        except Exception as error:  # noqa: BLE001
            old = error
    finally:
        monkeypatch.undo()
    if isinstance(old, Exception):
        assert type(fast) is type(old)
    else:
        pd.testing.assert_frame_equal(fast, old)


def test_row_tuples_from_arrays_and_lists():
    text = ["x", None, "zz"]
    columns = [
        np.array([-(2**63), 0, 2**63 - 1]),
        np.array([1.5, np.nan, -np.inf]),
        np.array([0.5, np.nan, 3.0], dtype="float32"),
        np.array([True, False, True]),
        np.array([0, 255, 7], dtype="uint8"),
        np.array([2**64 - 1, 0, 1], dtype="uint64"),
        text,
    ]
    rows = row_tuples(columns)
    assert rows.__length_hint__() == 3
    assert list(rows) == [
        (-(2**63), 1.5, 0.5, True, 0, 2**64 - 1, "x"),
        (0, None, None, False, 255, 0, None),
        (2**63 - 1, -np.inf, 3.0, True, 7, 1, "zz"),
    ]
    assert [type(v) for v in next(iter(row_tuples(columns)))] == [int, float, float, bool, int, int, str]
    assert list(row_tuples([])) == [] and list(row_tuples([[]])) == []


@pytest.mark.parametrize(
    "columns, error",
    [
        ([[1, 2], np.arange(3)], ValueError),  # unequal lengths
        ([np.zeros((2, 2))], TypeError),  # two dimensions
        ([np.arange(3, dtype=">i8")], TypeError),  # not the machine's byte order
        ([np.array(["a"])], TypeError),  # not numbers
        ([np.arange(6)[::2]], (TypeError, ValueError, BufferError)),  # not contiguous
        ([(1, 2)], TypeError),  # a tuple is no column
        (5, TypeError),
    ],
)
def test_row_tuples_refuse_what_they_cannot_read(columns, error):
    with pytest.raises(error):
        row_tuples(columns)


def test_row_tuples_hold_their_columns_and_notice_a_shrinking_list():
    import gc
    import sys

    values = [object(), object()]
    counts = [sys.getrefcount(v) for v in values]
    column = list(values)
    rows = row_tuples([column, np.arange(2)])
    del column
    gc.collect()
    first = next(rows)
    assert first[0] is values[0]
    del first
    rows_list = gc.get_referents(rows)
    shrinking = next(c for c in rows_list if isinstance(c, list))
    shrinking.pop()
    with pytest.raises(RuntimeError, match="changed size"):
        next(rows)
    del rows, rows_list, shrinking
    gc.collect()
    assert [sys.getrefcount(v) for v in values] == counts


@pytest.mark.parametrize(
    "name, taken",
    [
        ("to_sql", {"read"}),
        ("write_table", {"bulk_write", "read"}),  # the module's own writer, called by the caller's
        ("create_engine", set()),
        ("read_sql", {"load_frame", "bulk_write"}),
        (None, {"load_frame", "bulk_write", "read"}),
    ],
)
def test_a_replaced_name_takes_the_path_it_names(monkeypatch, name, taken):
    import murvel._sqlengines as engines

    if name is not None:
        original = getattr(framesql, name)
        monkeypatch.setattr(framesql, name, lambda *args, **kwargs: original(*args, **kwargs))
    seen = set()
    for hook in ("bulk_write", "load_frame", "read"):
        real = getattr(engines, hook)
        monkeypatch.setattr(engines, hook, lambda *a, _real=real, _hook=hook, **k: seen.add(_hook) or _real(*a, **k))
    result = FrameSql()("select sum(a) as s from t", {"t": pd.DataFrame({"a": [1, 2]})})
    assert result.s.tolist() == [3]
    assert seen == taken
