"""Time FrameSql against the same work done by hand.

One query over a frame of a million rows, three ways, each on a new in-memory
database (the frame is written, then the query is read back):

  framesql  FrameSql()(query, {"big": big})
  by hand   create_engine("sqlite:///:memory:", poolclass=NullPool), then the
            pandas writer and reader through one of its connections
  sqlite3   the pandas writer and reader on a plain sqlite3 connection
  python    the steps of FrameSql written in Python (table names, warning
            filter, context manager), to show what the native layer costs

and the same three over a frame of ten rows, where the per-call cost of the
surrounding code shows. The runs are interleaved and the median is reported.

    python benchmarks/framesql_bench.py [--rows N] [--repeat K]
"""

import argparse
import contextlib
import re
import sqlite3
import statistics
import time
import warnings

import numpy as np
import pandas as pd
from pandas.io.sql import read_sql, to_sql
from sqlalchemy import create_engine
from sqlalchemy.pool import NullPool

from murvel.framesql import FrameSql

QUERY = "select k, count(*) as n, avg(v) as mean_v, max(t) as last_t from big group by k order by k"


def make_frame(rows):
    rng = np.random.default_rng(7)
    return pd.DataFrame(
        {
            "k": rng.integers(0, 100, rows),
            "v": rng.random(rows),
            "t": np.array(["alpha", "beta", "gamma", "delta"])[rng.integers(0, 4, rows)],
        }
    )


def with_framesql(big):
    return FrameSql()(QUERY, {"big": big})


def by_hand(big):
    engine = create_engine("sqlite:///:memory:", poolclass=NullPool)
    with engine.connect() as conn:
        to_sql(big, name="big", con=conn, index=False)
        return read_sql(QUERY, conn)


def _extract_table_names(query):
    blocks = re.findall(r"(?:FROM|JOIN)\s+(\w+(?:\s*\w*,\s*\w+)*)", query, re.IGNORECASE)
    return {re.split(r"\s+", item)[0] for block in blocks for item in re.split(r",\s*", block)}


def _write_table(dataframe, tablename, conn):
    with warnings.catch_warnings():
        warnings.filterwarnings(
            "ignore",
            message="The provided table name '%s' is not found exactly as such in the database" % re.escape(tablename),
        )
        to_sql(dataframe, name=tablename, con=conn, index=None not in dataframe.index.names)


class _PythonFrameSql:
    def __init__(self, persist=False):
        self.engine = create_engine("sqlite:///:memory:", poolclass=NullPool)
        self.persist = persist
        self.loaded_tables = set()

    @property
    @contextlib.contextmanager
    def conn(self):
        conn = self.engine.connect()
        try:
            conn.text_factory = str
            yield conn
        finally:
            conn.close()

    def __call__(self, query, env):
        with self.conn as conn:
            for table_name in _extract_table_names(query):
                if table_name in env:
                    self.loaded_tables.add(table_name)
                    _write_table(env[table_name], table_name, conn)
            return read_sql(query, conn)


def python_twin(big):
    return _PythonFrameSql()(QUERY, {"big": big})


def plain_sqlite3(big):
    conn = sqlite3.connect(":memory:")
    try:
        to_sql(big, name="big", con=conn, index=False)
        return read_sql(QUERY, conn)
    finally:
        conn.close()


WAYS = {"framesql": with_framesql, "python": python_twin, "by hand": by_hand, "sqlite3": plain_sqlite3}


def measure(big, repeat, calls):
    times = {name: [] for name in WAYS}
    results = {name: way(big) for name, way in WAYS.items()}  # warm up
    for _ in range(repeat):
        for name, way in WAYS.items():
            start = time.perf_counter()
            for _ in range(calls):
                results[name] = way(big)
            times[name].append((time.perf_counter() - start) / calls)
    pd.testing.assert_frame_equal(results["framesql"], results["by hand"])
    pd.testing.assert_frame_equal(results["framesql"], results["python"])
    pd.testing.assert_frame_equal(results["framesql"], results["sqlite3"], check_dtype=False)
    return {name: statistics.median(values) for name, values in times.items()}


def report(title, medians, unit, scale):
    print(title)
    base = medians["by hand"]
    for name, value in medians.items():
        print(f"  {name:9} {value * scale:10.3f} {unit}   {value / base:6.3f} x by hand")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--small-calls", type=int, default=200)
    args = parser.parse_args()

    big = make_frame(args.rows)
    report(f"{args.rows:,} rows, median of {args.repeat} runs:", measure(big, args.repeat, 1), "s", 1)
    small = make_frame(10)
    report(
        f"10 rows, median of {args.repeat} runs of {args.small_calls} calls:",
        measure(small, args.repeat, args.small_calls),
        "ms/call",
        1000,
    )


if __name__ == "__main__":
    main()
