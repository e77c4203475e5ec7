"""The benchmark cases.

Each case is a function (workdir, quick, build=False) that returns
{variant: callable}; with build=True it first writes its inputs into workdir.
Variants: "murvel"; "floor", the same work done directly with the library
underneath; and where there is one, "peer" (another package that does the
same job), "reference" (text: the sequence of whole-text replacements that
the filling rules state; SQL: the floor on a plain sqlite3 connection;
document: the floor plus what the filling rules ask of the document model,
the least any implementation of them pays), "duckdb" (the same query on
a different engine) and "tenth" (murvel on a tenth of the work, for the
scaling column). A variant whose package is not installed is given as None. The optional entry "check" is a callable
that runs murvel and the floor once and raises when their results differ.
"""

from __future__ import annotations

import copy
import importlib.util
import random
import sqlite3
import zipfile
from pathlib import Path

CASES = {}


def case(fn):
    CASES[fn.__name__.replace("_", "-")] = fn
    return fn


def installed(name: str) -> bool:
    return importlib.util.find_spec(name) is not None


# --------------------------------------------------------------------------- text


TEXT_SEARCH = r"\{([^{}]+?)\}"


def _text_inputs(n):
    env = {f"v{i}": f"value {i}" for i in range(n)}
    filler = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incid "
    template = "".join(f"{filler}{{v{i}}} " for i in range(n))  # about 1 MB for 10,000
    return template, env


def _text_of(value):
    return value if type(value) is str else str(value)


@case
def text(workdir: Path, quick: bool, build: bool = False):
    """The floor: one substitution pass with the same evaluations. The
    reference: the sequence of whole-text replacements that the filling rules
    state, one per placeholder. "tenth": murvel on a tenth of the placeholders,
    for the scaling column."""
    import re

    from murvel.plainfill import PlainFill

    n = 1_000 if quick else 10_000
    template, env = _text_inputs(n)
    small_template, small_env = _text_inputs(n // 10)

    def murvel():
        return PlainFill()(template, env)[0]

    def tenth():
        return PlainFill()(small_template, small_env)[0]

    def floor():
        return re.sub(TEXT_SEARCH, lambda m: _text_of(eval(m.group(1), env)), template)

    def reference():
        text = template
        for expr in re.findall(TEXT_SEARCH, template):
            text = text.replace("{" + expr + "}", _text_of(eval(expr, env)))
        return text

    def check():
        assert murvel() == floor()
        if quick:
            assert murvel() == reference()

    return {"murvel": murvel, "floor": floor, "reference": reference, "tenth": tenth, "check": check}


# ----------------------------------------------------------------------- workbook

WB_ROWS, WB_COLS, FRAME_ROWS, FRAME_COLS = 20_000, 10, 10_000, 5


def _wb_sizes(quick):
    return (2_000, 10, 1_000, 5) if quick else (WB_ROWS, WB_COLS, FRAME_ROWS, FRAME_COLS)


def _wb_build(path: Path, quick: bool):
    from openpyxl import Workbook

    rows, cols, _, _ = _wb_sizes(quick)
    rng = random.Random(7)
    wb = Workbook()
    ws = wb.active
    for r in range(1, rows + 1):
        line = []
        for c in range(1, cols + 1):
            if c == 3:
                line.append(f"Item {{label}} no. {r}")  # one cell of ten holds a placeholder
            elif c % 2:
                line.append(f"text {rng.randrange(1000)}")
            else:
                line.append(rng.random())
        ws.append(line)
    ws.cell(rows, 1).value = "{df}"  # the frame grows down from the last row
    wb.save(path)


def _wb_env(quick):
    import pandas as pd

    _, _, frows, fcols = _wb_sizes(quick)
    rng = random.Random(11)
    df = pd.DataFrame({f"c{j}": [rng.random() for _ in range(frows)] for j in range(fcols)})
    return {"label": "widget", "df": df}


def _wb_values(path):
    from openpyxl import load_workbook

    wb = load_workbook(path)
    try:
        return [[c.value for c in row] for ws in wb.worksheets for row in ws.iter_rows()]
    finally:
        wb.close()


def _workbook(workdir: Path, quick: bool, build: bool, restore: bool):
    from openpyxl import load_workbook

    from murvel.gridfill import GridFill

    template = workdir / ("wb_quick.xlsx" if quick else "wb.xlsx")
    if build and not template.exists():
        _wb_build(template, quick)
    out = workdir / f"wb_out_{restore}.xlsx"
    floor_out = workdir / f"wb_floor_{restore}.xlsx"
    env = _wb_env(quick)
    rows, cols, _, _ = _wb_sizes(quick)

    def murvel(save=out):
        GridFill(restore=restore)(str(template), str(save), dict(env))

    def floor(save=out):
        wb = load_workbook(template)
        ws = wb.worksheets[0]
        for r in range(1, rows + 1):
            ws.cell(row=r, column=3, value=f"Item widget no. {r}")
        values = env["df"].values
        for i in range(values.shape[0]):
            for j in range(values.shape[1]):
                ws.cell(row=rows + i, column=1 + j, value=values[i, j])
        wb.save(save)
        wb.close()

    def check():
        murvel(out)
        floor(floor_out)
        assert _wb_values(out) == _wb_values(floor_out)

    return {"murvel": murvel, "floor": floor, "check": check}


@case
def workbook_restore_false(workdir: Path, quick: bool, build: bool = False):
    return _workbook(workdir, quick, build, restore=False)


@case
def workbook_restore_true(workdir: Path, quick: bool, build: bool = False):
    return _workbook(workdir, quick, build, restore=True)


@case
def workbook_package(workdir: Path, quick: bool, build: bool = False):
    """The workbook filled in its own package (restore on), against the
    floor of the workbook library's bare load and save of the template. The
    reference: the same fill down the library's path (the package engine
    switched off). "tenth": the fill on a workbook of a tenth of the cells
    with a tenth of the frame, for the scaling column."""
    from openpyxl import load_workbook

    import murvel._gridpackage as engine
    from murvel.gridfill import GridFill

    template = workdir / ("wb_quick.xlsx" if quick else "wb.xlsx")
    small = workdir / ("wb_quick_tenth.xlsx" if quick else "wb_tenth.xlsx")
    rows, cols, frows, fcols = _wb_sizes(quick)
    if build:
        if not template.exists():
            _wb_build(template, quick)
        if not small.exists():
            _wb_build_sized(small, rows // 10, cols)
    env = _wb_env(quick)
    small_env = {"label": env["label"], "df": env["df"].iloc[: frows // 10]}
    out = workdir / "wb_package_out.xlsx"

    def murvel(save=out):
        GridFill()(str(template), str(save), dict(env))

    def tenth():
        GridFill()(str(small), str(workdir / "wb_package_tenth.xlsx"), dict(small_env))

    def floor():
        wb = load_workbook(template)
        wb.save(workdir / "wb_package_floor.xlsx")
        wb.close()

    def reference(save=workdir / "wb_package_reference.xlsx"):
        engine.ENABLED = False
        try:
            GridFill()(str(template), str(save), dict(env))
        finally:
            engine.ENABLED = True

    def check():
        murvel(out)
        assert engine.last_route == "package", engine.last_route
        reference()
        assert _wb_values(out) == _wb_values(workdir / "wb_package_reference.xlsx")

    return {"murvel": murvel, "floor": floor, "reference": reference, "tenth": tenth, "check": check}


def _wb_build_sized(path: Path, rows: int, cols: int):
    from openpyxl import Workbook

    rng = random.Random(7)
    wb = Workbook()
    ws = wb.active
    for r in range(1, rows + 1):
        ws.append([f"Item {{label}} no. {r}" if c == 3 else (f"text {rng.randrange(1000)}" if c % 2 else rng.random())
                   for c in range(1, cols + 1)])
    ws.cell(rows, 1).value = "{df}"
    wb.save(path)


# ----------------------------------------------------------------------- document

WORDS = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor".split()
DOC_ENV = {"name": "Ada Lovelace", "city": "Lisbon"}
DOC_COLUMNS = 6


def _doc_sizes(quick):
    return (300, 100) if quick else (3_000, 1_000)  # paragraphs (ten to a page), frame rows


def _doc_frame(quick):
    import pandas as pd

    _, rows = _doc_sizes(quick)
    rng = random.Random(5)
    return pd.DataFrame(
        {
            "id": range(rows),
            "item": [f"item {rng.randrange(10_000)}" for _ in range(rows)],
            "city": [rng.choice(["Lisbon", "Oslo", "Quito", "Hanoi"]) for _ in range(rows)],
            "amount": [round(rng.random() * 1000, 2) for _ in range(rows)],
            "qty": [rng.randrange(1, 50) for _ in range(rows)],
            "note": [rng.choice(WORDS) for _ in range(rows)],
        }
    )


def _doc_build(path: Path, quick: bool, jinja: bool):
    """The template: one paragraph in five holds a placeholder, one in ten
    has it split over three runs with a change of formatting; then a table
    whose cell below the header is the placeholder of the frame. With
    `jinja`, the same document in the peer's template language, the table
    written as a row loop."""
    import docx

    paragraphs, _ = _doc_sizes(quick)
    open_, close = ("{{ ", " }}") if jinja else ("{", "}")
    doc = docx.Document()
    for n in range(paragraphs):
        paragraph = doc.add_paragraph()
        body = " ".join(WORDS[(n + k) % len(WORDS)] for k in range(60))
        if n % 10 == 0:
            paragraph.add_run(body + f" written by {open_}na")
            paragraph.add_run("me").bold = True
            paragraph.add_run(f"{close} at the end.")
        elif n % 5 == 0:
            paragraph.add_run(body[:200] + f" in {open_}city{close}.")
            paragraph.add_run(body[200:]).italic = True
        else:
            paragraph.add_run(body[:200])
            paragraph.add_run(body[200:]).italic = True
    if jinja:
        table = doc.add_table(rows=4, cols=DOC_COLUMNS)
        table.cell(1, 0).text = "{%tr for r in rows %}"
        for c in range(DOC_COLUMNS):
            table.cell(2, c).paragraphs[0].add_run(f"{{{{ r[{c}] }}}}").bold = True
        table.cell(3, 0).text = "{%tr endfor %}"
    else:
        table = doc.add_table(rows=2, cols=DOC_COLUMNS)
        table.cell(1, 0).paragraphs[0].add_run("{df}").bold = True
    for c in range(DOC_COLUMNS):
        table.cell(0, c).text = f"column {c}"
    doc.save(path)


def _doc_floor(template, out, frame):
    """The same edits with python-docx, the most direct way: the paragraphs
    that hold placeholders are known, a split placeholder is put together and
    filled in one assignment, rows are added and each row's cells taken once.
    The placeholder cell's paragraph has the default style and alignment, so
    the new cells need only a copy of its run."""
    import docx

    doc = docx.Document(template)
    for n, paragraph in enumerate(doc.paragraphs):
        if n % 10 == 0:
            runs = paragraph.runs
            runs[0].text = (runs[0].text + runs[1].text + runs[2].text).replace("{name}", DOC_ENV["name"])
            for run in runs[1:3]:
                run._r.getparent().remove(run._r)
        elif n % 5 == 0:
            run = paragraph.runs[0]
            run.text = run.text.replace("{city}", DOC_ENV["city"])
    table = doc.tables[0]
    values = frame.values
    for _ in range(values.shape[0] - 1):
        table.add_row()
    rows = list(table.rows)
    model = copy.deepcopy(rows[1].cells[0].paragraphs[0].runs[0]._r)
    for k in range(values.shape[0]):
        cells = rows[1 + k].cells
        for l in range(values.shape[1]):
            paragraph = cells[l].paragraphs[0]
            if not (k == 0 and l == 0):
                paragraph._p.append(copy.deepcopy(model))
            value = values[k, l]
            paragraph.runs[0].text = value if type(value) is str else str(value)
    doc.save(out)


def _doc_bound(template, out, frame):
    """The floor plus what the filling rules ask of the document model
    whatever the implementation: the text of every body paragraph and of
    every run read for the search, a split placeholder moved into its first
    run one run at a time through the run's text, and every added row made
    as a copy of the placeholder's row, each cell of it holding one run in
    its column's formatting. What murvel costs beyond this is its own."""
    import docx

    doc = docx.Document(template)
    for n, paragraph in enumerate(doc.paragraphs):
        paragraph.text
        runs = paragraph.runs
        for run in runs:
            run.text
        if n % 10 == 0:
            runs[0].text = runs[0].text + runs[1].text
            runs[0].text = runs[0].text + runs[2].text
            runs[0].text = runs[0].text.replace("{name}", DOC_ENV["name"])
            for run in runs[1:3]:
                run._r.getparent().remove(run._r)
        elif n % 5 == 0:
            run = runs[0]
            run.text = run.text.replace("{city}", DOC_ENV["city"])
    table = doc.tables[0]
    values = frame.values
    template_row = table.rows[1]._tr
    model_run = copy.deepcopy(template_row.tc_lst[0].p_lst[0].r_lst[0])
    model_run.clear_content()
    for tc in template_row.tc_lst[1:]:  # the empty cells take the placeholder's run
        tc.p_lst[0].append(copy.deepcopy(model_run))
    model_row = copy.deepcopy(template_row)
    for r in model_row.xpath("./w:tc/w:p/w:r"):
        r.clear_content()
    for k in range(values.shape[0]):
        row = template_row if k == 0 else copy.deepcopy(model_row)
        if k:
            table._tbl.append(row)
        for l, r in enumerate(row.xpath("./w:tc/w:p/w:r")):
            value = values[k, l]
            r.text = value if type(value) is str else str(value)
    doc.save(out)


def _doc_xml(path, raw=False):
    """The document part; unless raw, without the empty paragraph properties
    that python-docx leaves behind when a default style or alignment is set."""
    with zipfile.ZipFile(path) as z:
        xml = z.read("word/document.xml")
    return xml if raw else xml.replace(b"<w:pPr/>", b"")


@case
def document(workdir: Path, quick: bool, build: bool = False):
    from murvel.pagefill import PageFill

    template = workdir / ("doc_quick.docx" if quick else "doc.docx")
    peer_template = workdir / ("doc_quick_jinja.docx" if quick else "doc_jinja.docx")
    if build and not template.exists():
        _doc_build(template, quick, jinja=False)
        _doc_build(peer_template, quick, jinja=True)
    out, floor_out = workdir / "doc_out.docx", workdir / "doc_floor.docx"
    frame = _doc_frame(quick)
    env = dict(DOC_ENV, df=frame)

    def murvel(save=out):
        failed = PageFill()(str(template), str(save), dict(env))
        assert failed == [], failed

    def floor(save=out):
        _doc_floor(str(template), str(save), frame)

    def reference(save=out):
        _doc_bound(str(template), str(save), frame)

    def peer():
        from docxtpl import DocxTemplate

        tpl = DocxTemplate(str(peer_template))
        tpl.render(dict(DOC_ENV, rows=frame.values))
        tpl.save(str(out))

    def check():
        murvel(out)
        floor(floor_out)
        assert _doc_xml(out) == _doc_xml(floor_out), "the floor's document differs from murvel's"
        reference(floor_out)
        assert _doc_xml(out, raw=True) == _doc_xml(floor_out, raw=True), "the bound's document differs from murvel's"

    return {
        "murvel": murvel,
        "floor": floor,
        "reference": reference,
        "peer": peer if installed("docxtpl") else None,
        "check": check,
    }


def _dense_build(path: Path, n: int, split: bool):
    """One paragraph of n placeholders: all in one run, or each split over
    three runs with a change of formatting (joined before the fill)."""
    import docx

    doc = docx.Document()
    paragraph = doc.add_paragraph()
    if split:
        for i in range(n):
            paragraph.add_run(f"word {{v{i}")
            paragraph.add_run("x").bold = True
            paragraph.add_run("} more ")
    else:
        paragraph.add_run("".join(f"word {{v{i}x}} more " for i in range(n)))
    doc.save(path)


def _dense(workdir: Path, quick: bool, build: bool, split: bool):
    """murvel against python-docx doing the least for the same text: the
    paragraph's text read once, filled by one substitution pass with the same
    evaluations, written into its first run and the other runs emptied.
    "tenth": murvel on a tenth of the placeholders, for the scaling column."""
    import re

    import docx

    from murvel.pagefill import PageFill

    n = 200 if quick else 2_000
    name = "split" if split else "run"
    paths = {k: workdir / f"dense_{name}_{k}{'_quick' if quick else ''}.docx" for k in (n, n // 10)}
    if build:
        for k, path in paths.items():
            if not path.exists():
                _dense_build(path, k, split)
    envs = {k: {f"v{i}x": f"value {i}" for i in range(k)} for k in paths}
    out = workdir / f"dense_{name}_out.docx"

    def fill(k):
        failed = PageFill()(str(paths[k]), str(out), dict(envs[k]))
        assert failed == [], failed[:3]

    def floor():
        doc = docx.Document(str(paths[n]))
        paragraph = doc.paragraphs[0]
        runs = paragraph.runs
        env = envs[n]
        runs[0].text = re.sub(TEXT_SEARCH, lambda m: _text_of(eval(m.group(1), env)), paragraph.text)
        for run in runs[1:]:
            run.text = ""
        doc.save(str(out))

    return {"murvel": lambda: fill(n), "floor": floor, "tenth": lambda: fill(n // 10), "check": lambda: fill(n)}


@case
def dense_run(workdir: Path, quick: bool, build: bool = False):
    """Thousands of placeholders in one run of one paragraph."""
    return _dense(workdir, quick, build, split=False)


@case
def dense_split(workdir: Path, quick: bool, build: bool = False):
    """Thousands of placeholders in one paragraph, each split over three runs."""
    return _dense(workdir, quick, build, split=True)


# ---------------------------------------------------------------------------- SQL

QUERY = "select k, count(*) as n, avg(v) as mean_v, max(t) as last_t from big group by k order by k"
JOIN = (
    "select o.id, o.amount, c.region from orders o join customers c on o.customer = c.customer "
    "order by o.id"
)


def sql_big_frame(rows):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(7)
    return pd.DataFrame(
        {
            "k": rng.integers(0, 100, rows),
            "v": rng.random(rows),
            "t": np.array(["alpha", "beta", "gamma", "delta"])[rng.integers(0, 4, rows)],
        }
    )


def sql_join_frames(rows):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(11)
    orders = pd.DataFrame({"id": np.arange(rows), "customer": rng.integers(0, rows, rows), "amount": rng.random(rows)})
    customers = pd.DataFrame(
        {"customer": rng.permutation(rows), "region": np.array(["north", "south", "east", "west"])[rng.integers(0, 4, rows)]}
    )
    return {"orders": orders, "customers": customers}


def sql_by_hand(query, env):
    """The floor: what FrameSql does, written out with the same libraries."""
    from pandas.io.sql import read_sql, to_sql
    from sqlalchemy import create_engine
    from sqlalchemy.pool import NullPool

    engine = create_engine("sqlite:///:memory:", poolclass=NullPool)
    with engine.connect() as conn:
        for name, frame in env.items():
            to_sql(frame, name=name, con=conn, index=False)
        return read_sql(query, conn)


def sql_plain_sqlite3(query, env):
    """The reference: the same on a plain sqlite3 connection, without SQLAlchemy."""
    from pandas.io.sql import read_sql, to_sql

    conn = sqlite3.connect(":memory:")
    try:
        for name, frame in env.items():
            to_sql(frame, name=name, con=conn, index=False)
        return read_sql(query, conn)
    finally:
        conn.close()


def _sql(query, env):
    from murvel.framesql import FrameSql

    def murvel():
        return FrameSql()(query, env)

    def floor():
        return sql_by_hand(query, env)

    def reference():
        return sql_plain_sqlite3(query, env)

    def peer():
        from pandasql import sqldf

        return sqldf(query, env)

    def duckdb():
        return duckdb_alone(query, env)

    def check():
        import pandas as pd

        pd.testing.assert_frame_equal(murvel(), floor())

    return {
        "murvel": murvel,
        "floor": floor,
        "peer": peer if installed("pandasql") else None,
        "reference": reference,
        "duckdb": duckdb if installed("duckdb") else None,
        "check": check,
    }


@case
def sql_query(workdir: Path, quick: bool, build: bool = False):
    return _sql(QUERY, {"big": sql_big_frame(100_000 if quick else 1_000_000)})


@case
def sql_join(workdir: Path, quick: bool, build: bool = False):
    return _sql(JOIN, sql_join_frames(10_000 if quick else 100_000))


def duckdb_alone(query, env):
    """DuckDB by itself: the frames registered in place, the answer as a frame."""
    import duckdb

    con = duckdb.connect()
    try:
        for name, frame in env.items():
            con.register(name, frame)
        return con.execute(query).df()
    finally:
        con.close()


def _sql_duckdb(query, env):
    """FrameSql on DuckDB against DuckDB alone (the floor)."""
    if not (installed("duckdb") and installed("duckdb_engine")):
        return {"murvel": None, "floor": None}
    from murvel.sql import frame_sql

    runner = frame_sql("duckdb")

    def check():
        import pandas as pd

        # DuckDB alone gives an enum as a category, FrameSql as pandas' reader does (text)
        alone = duckdb_alone(query, env)
        alone = alone.astype({c: "str" for c in alone.columns if isinstance(alone[c].dtype, pd.CategoricalDtype)})
        pd.testing.assert_frame_equal(runner(query, env), alone, check_dtype=False)

    return {"murvel": lambda: runner(query, env), "floor": lambda: duckdb_alone(query, env), "check": check}


@case
def sql_query_duckdb(workdir: Path, quick: bool, build: bool = False):
    return _sql_duckdb(QUERY, {"big": sql_big_frame(100_000 if quick else 1_000_000)})


@case
def sql_join_duckdb(workdir: Path, quick: bool, build: bool = False):
    return _sql_duckdb(JOIN, sql_join_frames(10_000 if quick else 100_000))


def sql_huge_frame(rows):
    """Ten million rows of numbers and a category (the frame's own memory is
    its arrays: 17 bytes a row)."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(5)
    return pd.DataFrame(
        {
            "k": rng.integers(0, 100, rows),
            "v": rng.random(rows),
            "t": pd.Categorical.from_codes(rng.integers(0, 4, rows).astype("int8"), ["alpha", "beta", "gamma", "delta"]),
        }
    )


@case
def sql_duckdb_10m(workdir: Path, quick: bool, build: bool = False):
    """The group-by over 10,000,000 rows on DuckDB: compare the peak memory
    with the frame's own (printed at build)."""
    env = {"big": sql_huge_frame(1_000_000 if quick else 10_000_000)}
    if build:
        import sys

        print(f"    sql-duckdb-10m: the frame's own memory {env['big'].memory_usage(deep=True).sum() / 2**20:.0f} MiB",
              file=sys.stderr)
    return _sql_duckdb(QUERY, env)


def postgres_url(workdir: Path, build: bool):
    """A throwaway PostgreSQL server for the SQL cases: started once by the
    runner (at build), its URL left in the work folder for the variants'
    interpreters, stopped when the runner ends. None where none can start."""
    import atexit
    import sys

    where = workdir / "postgres_url"
    if not build:
        return where.read_text() if where.exists() else None
    if where.exists():
        return where.read_text()
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    from postgres_server import Unavailable, postgres_server

    server = postgres_server()
    try:
        url = server.__enter__()
    except Unavailable as why:
        print(f"    no PostgreSQL server: {why}", file=sys.stderr)
        return None
    atexit.register(server.__exit__, None, None, None)
    where.write_text(url)
    return url


def _sql_postgresql(workdir, build, query, env):
    """FrameSql on a PostgreSQL server against the same done by hand with
    pandas' writer and reader (the floor), the tables dropped after."""
    url = postgres_url(workdir, build) if installed("psycopg") else None
    if url is None:
        return {"murvel": None, "floor": None}
    from pandas.io.sql import read_sql, to_sql
    from sqlalchemy import create_engine
    from sqlalchemy.pool import NullPool

    from murvel.sql import frame_sql

    runner = frame_sql(url)
    engine = create_engine(url, poolclass=NullPool)

    def floor():
        with engine.connect() as conn:
            try:
                for name, frame in env.items():
                    to_sql(frame, name=name, con=conn, index=False)
                return read_sql(query, conn)
            finally:
                conn.rollback()
                for name in env:
                    conn.exec_driver_sql(f"drop table if exists {name}")
                conn.commit()

    def check():
        import pandas as pd

        pd.testing.assert_frame_equal(runner(query, env), floor())

    return {"murvel": lambda: runner(query, env), "floor": floor, "check": check}


@case
def sql_query_postgresql(workdir: Path, quick: bool, build: bool = False):
    return _sql_postgresql(workdir, build, QUERY, {"big": sql_big_frame(100_000 if quick else 1_000_000)})


@case
def sql_join_postgresql(workdir: Path, quick: bool, build: bool = False):
    return _sql_postgresql(workdir, build, JOIN, sql_join_frames(10_000 if quick else 100_000))


# ---------------------------------------------------------------- many letters

LETTER = Path(__file__).resolve().parents[1] / "examples" / "templates" / "letter_template.docx"


def letter_envs(n):
    """n environments for the example letter: each letter its own director,
    figures and table of customers, and the picture."""
    import datetime
    import io

    import pandas as pd

    png = (LETTER.parent / "logo.png").read_bytes()
    rng = random.Random(3)
    envs = []
    for i in range(n):
        table = pd.DataFrame(
            {
                "customer": [f"Customer {rng.randrange(1000)}" for _ in range(5)],
                "city": [rng.choice(["Northport", "Eastbay", "Kelmere"]) for _ in range(5)],
                "orders": [rng.randrange(1, 40) for _ in range(5)],
                "sales": [f"{rng.random() * 10_000:,.2f}" for _ in range(5)],
            }
        )
        envs.append(
            {
                "when": datetime.date(2024, 7, 1) + datetime.timedelta(days=i % 30),
                "director": f"Ana Rivera {i}", "period": "January to June 2024", "author": "Mira Holt",
                "n_orders": rng.randrange(100, 200), "total_text": f"{rng.random() * 100_000:,.2f}",
                "best_month": rng.choice(["May", "June"]), "top_customers": table, "plot": io.BytesIO(png),
            }
        )
    return envs


def letter_peer_template(path: Path):
    """The example letter in the peer's template language: the same runs
    and formatting, each {expression} written as {{ expression }}, the
    frame's table row as a row loop."""
    import re

    import docx

    from murvel.pagefill import PageFill

    doc = docx.Document(str(LETTER))
    filler = PageFill()
    for paragraph in doc.paragraphs:
        filler.concat_run(paragraph)
        for run in paragraph.runs:
            run.text = re.sub(r"\{([^{}]+?)\}", r"{{ \1 }}", run.text)
    table = doc.tables[0]
    row = table.rows[1]._tr  # the row whose first cell is {top_customers}
    opening, closing = copy.deepcopy(row), copy.deepcopy(row)
    row.addprevious(opening)
    row.addnext(closing)
    texts = {
        1: lambda k: "{%tr for r in top_customers %}" if k == 0 else "",
        2: lambda k: f"{{{{ r[{k}] }}}}",
        3: lambda k: "{%tr endfor %}" if k == 0 else "",
    }
    for i, text in texts.items():
        for k, cell in enumerate(table.rows[i].cells):
            paragraph = cell.paragraphs[0]
            if paragraph.runs:
                paragraph.runs[0].text = text(k)
            elif text(k):
                paragraph.add_run(text(k))
    doc.save(str(path))


def letters_by_peer(template: Path, jobs):
    from docxtpl import DocxTemplate, InlineImage

    for out, env in jobs:
        tpl = DocxTemplate(str(template))
        context = dict(env, plot=InlineImage(tpl, env["plot"]), top_customers=env["top_customers"].values.tolist())
        tpl.render(context)
        tpl.save(str(out))


@case
def many_letters(workdir: Path, quick: bool, build: bool = False):
    """The example letter for many customers: murvel's batch on one core
    against PageFill called in a loop, and the peer rendering the same letter
    in a loop. The batch runs on one worker thread of the variant's own
    process, so that the CPU time and peak memory columns see its work (a
    process pool's workers would not be counted); the template is prepared
    once, as in each worker of a pool."""
    from concurrent.futures import ThreadPoolExecutor

    from murvel.batch import fill_many
    from murvel.pagefill import PageFill

    n = 20 if quick else 1_000
    folder = workdir / "letters"
    folder.mkdir(exist_ok=True)
    peer_template = workdir / "letter_jinja.docx"
    if build and installed("docxtpl") and not peer_template.exists():
        letter_peer_template(peer_template)
    envs = letter_envs(n)
    jobs = [(folder / f"letter{i}.docx", env) for i, env in enumerate(envs)]

    def murvel():
        with ThreadPoolExecutor(1) as one_core:
            results = fill_many(LETTER, jobs, executor=one_core)
        assert all(r.ok for r in results), [r.error or r.unresolved for r in results if not r.ok][:3]

    def floor():
        for out, env in jobs:
            failed = PageFill()(str(LETTER), str(out), dict(env))
            assert failed == [], failed

    def peer():
        letters_by_peer(peer_template, jobs)

    def check():
        murvel()
        first = _doc_xml(jobs[0][0])
        floor()
        assert _doc_xml(jobs[0][0]) == first, "the batch's letter differs from PageFill's"

    return {"murvel": murvel, "floor": floor, "peer": peer if installed("docxtpl") else None, "check": check}


# ---------------------------------------------------------------- many workbooks


def report_workbook(path: Path):
    """A monthly report: a title and figures with placeholders, a frame of
    the top customers, 300 rows of styled data on the sheet and a second
    sheet of notes."""
    from openpyxl import Workbook
    from openpyxl.styles import Font, PatternFill

    rng = random.Random(13)
    wb = Workbook()
    ws = wb.active
    ws.title = "Report"
    ws["A1"], ws["A2"] = "Sales report for {period}", "Prepared by {author}"
    ws["A1"].font = Font(bold=True, size=14)
    for row, (label, text) in enumerate([("Date", "{when}"), ("Orders", "{n_orders}"), ("Total", "{total}"),
                                         ("Per order", "{total / n_orders}")], start=4):
        ws.cell(row, 1, label).font = Font(bold=True)
        ws.cell(row, 2, text)
    ws["A9"] = "{top}"
    head = ["Region", "Product", "Units", "Price", "Revenue", "Share"]
    for c, name in enumerate(head, start=1):
        cell = ws.cell(22, c, name)
        cell.font, cell.fill = Font(bold=True), PatternFill("solid", fgColor="DDDDDD")
    for r in range(23, 323):
        units, price = rng.randrange(1, 500), round(rng.random() * 100, 2)
        line = [rng.choice(["North", "South", "East", "West"]), f"Product {rng.randrange(60)}", units, price,
                units * price, rng.random()]
        for c, value in enumerate(line, start=1):
            cell = ws.cell(r, c, value)
            if c in (4, 5):
                cell.number_format = "#,##0.00"
            elif c == 6:
                cell.number_format = "0.0%"
    notes = wb.create_sheet("Notes")
    for r in range(1, 51):
        notes.cell(r, 1, f"Note {r}: " + " ".join(rng.choice(WORDS) for _ in range(8)))
    notes["A52"] = "{note}"
    wb.save(path)


def report_envs(n):
    import datetime

    import pandas as pd

    rng = random.Random(17)
    envs = []
    for i in range(n):
        top = pd.DataFrame({"customer": [f"Customer {rng.randrange(1000)}" for _ in range(10)],
                            "city": [rng.choice(["Northport", "Eastbay", "Kelmere"]) for _ in range(10)],
                            "orders": [rng.randrange(1, 40) for _ in range(10)],
                            "sales": [round(rng.random() * 10_000, 2) for _ in range(10)]})
        envs.append({"period": f"month {i % 12 + 1}", "author": f"Mira Holt {i}",
                     "when": datetime.date(2024, 1, 1) + datetime.timedelta(days=i % 365),
                     "n_orders": rng.randrange(100, 200), "total": rng.random() * 100_000, "top": top,
                     "note": f"Reviewed by {rng.choice(WORDS)}"})
    return envs


@case
def many_workbooks(workdir: Path, quick: bool, build: bool = False):
    """One workbook template for many customers: murvel's batch on one core
    (the template read once, each fill on a fresh copy of that reading)
    against GridFill called in a loop. The batch runs on one worker thread
    of the variant's own process, as in many-letters."""
    from concurrent.futures import ThreadPoolExecutor

    from murvel.batch import fill_many
    from murvel.gridfill import GridFill

    n = 50 if quick else 1_000
    template = workdir / "report_many.xlsx"
    if build and not template.exists():
        report_workbook(template)
    folder = workdir / "reports"
    folder.mkdir(exist_ok=True)
    jobs = [(folder / f"report{i}.xlsx", env) for i, env in enumerate(report_envs(n))]

    def murvel():
        with ThreadPoolExecutor(1) as one_core:
            results = fill_many(template, jobs, executor=one_core)
        assert all(r.ok for r in results), [r.error or r.unresolved for r in results if not r.ok][:3]

    def floor():
        for out, env in jobs:
            failed = GridFill()(str(template), str(out), dict(env))
            assert failed == [], failed

    def check():
        murvel()
        first = _wb_values(jobs[-1][0])
        floor()
        assert _wb_values(jobs[-1][0]) == first, "the batch's workbook differs from GridFill's"

    return {"murvel": murvel, "floor": floor, "check": check}


# ------------------------------------------------------------------------- blocks


def _blocks_build(workdir: Path, n: int):
    """The loop templates and, for the floors, the same documents written
    out: n paragraphs each with its own placeholders, and a table whose one
    cell takes the frame."""
    import docx

    paths = {k: workdir / f"blocks_{k}" for k in ("para", "rows", f"para_floor_{n}", "frame")}
    if all(p.with_suffix(".docx").exists() for p in paths.values()):
        return
    d = docx.Document()
    for text in ["{for x in xs}", "Item {x.name}: {x.qty} pieces", "{/for}"]:
        d.add_paragraph(text)
    d.save(paths["para"].with_suffix(".docx"))
    d = docx.Document()
    for i in range(n):
        d.add_paragraph(f"Item {{name{i}}}: {{qty{i}}} pieces")
    d.save(paths[f"para_floor_{n}"].with_suffix(".docx"))
    d = docx.Document()
    t = d.add_table(rows=3, cols=3)
    t.cell(0, 0).text, t.cell(2, 0).text = "{for r in df}", "{/for}"
    t.cell(1, 0).text, t.cell(1, 1).text, t.cell(1, 2).text = "{r.a}", "{r.b}", "{r.c}"
    d.save(paths["rows"].with_suffix(".docx"))
    d = docx.Document()
    d.add_table(rows=1, cols=3).cell(0, 0).text = "{df}"
    d.save(paths["frame"].with_suffix(".docx"))


def _blocks_items(n):
    import pandas as pd

    names = pd.DataFrame({"name": [f"part {i}" for i in range(n)], "qty": range(n)})
    return names, pd.DataFrame({"a": range(n), "b": [f"b{i}" for i in range(n)], "c": [i * 0.5 for i in range(n)]})


@case
def blocks_paragraph_loop(workdir: Path, quick: bool, build: bool = False):
    """A 1,000-item paragraph loop; floor: the Parts' filler on the same
    paragraphs written out, each with placeholders of its own."""
    from murvel.blocks import PageFill
    from murvel.pagefill import PageFill as Parts

    n = 100 if quick else 1_000
    if build:
        _blocks_build(workdir, n)
    items, _ = _blocks_items(n)
    tenth, _ = _blocks_items(n // 10)
    flat = {f"{k}{i}": v for i in range(n) for k, v in (("name", items.name[i]), ("qty", items.qty[i]))}
    out = str(workdir / "blocks_out.docx")
    template = str(workdir / "blocks_para.docx")

    def fill(xs):
        assert PageFill()(template, out, {"xs": xs}) == []

    def floor():
        assert Parts()(str(workdir / f"blocks_para_floor_{n}.docx"), out, dict(flat)) == []

    return {"murvel": lambda: fill(items), "floor": floor, "tenth": lambda: fill(tenth), "check": lambda: fill(items)}


@case
def blocks_row_loop(workdir: Path, quick: bool, build: bool = False):
    """A 10,000-row row loop; floor: the frame expansion of the same data."""
    from murvel.blocks import PageFill
    from murvel.pagefill import PageFill as Parts

    n = 1_000 if quick else 10_000
    if build:
        _blocks_build(workdir, 100 if quick else 1_000)
    _, df = _blocks_items(n)
    _, tenth = _blocks_items(n // 10)
    out = str(workdir / "blocks_rows_out.docx")

    def fill(frame):
        assert PageFill()(str(workdir / "blocks_rows.docx"), out, {"df": frame}) == []

    def floor():
        assert Parts()(str(workdir / "blocks_frame.docx"), out, {"df": df}) == []

    return {"murvel": lambda: fill(df), "floor": floor, "tenth": lambda: fill(tenth), "check": lambda: fill(df)}
