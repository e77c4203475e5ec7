"""No leaks: every public entry point, called many times on small inputs
(failing inputs included), keeps the reference counts of its arguments and
the process's memory where they were. A fast run guards it everywhere; the
10,000-call run is marked slow."""

import gc
import io
import os
import re
import shutil
import sys
import tempfile
import tracemalloc
import zipfile

import pandas as pd
import pytest
import sqlalchemy
from docx import Document
from docx.oxml import parse_xml
from docx.text.paragraph import Paragraph
from openpyxl import Workbook

import murvel.framesql as framesql
import murvel.gridfill as gridfill
from murvel.framesql import FrameSql, FrameSqlException
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.plainfill import PlainFill

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


class Loud:
    def __str__(self):
        raise RuntimeError("no text")


def png():
    from PIL import Image

    out = io.BytesIO()
    Image.new("RGB", (3, 3), "blue").save(out, "PNG")
    return out.getvalue()


def xlsx(path):
    wb = Workbook()
    ws = wb.active
    ws["A1"], ws["B1"], ws["A3"], ws["C5"], ws["D5"] = "{x}", "n={n} {bad}", "{frame}", "{loud}", "{pic}"
    ws["E1"], ws["F1"] = '=B2*{n}+LEN("{x}")&{x}', '=CONCAT("{frame}", {loud})'  # values inside formulas
    wb.save(path)
    return str(path)


def docx(path):
    """A small document: the default one's parts that the fill needs, with an
    empty style sheet (the default styles take most of the load and save)."""
    doc = Document()
    doc.add_paragraph("Dear {x}, {bad} {loud}")
    table = doc.add_table(rows=2, cols=2)
    table.cell(0, 0).text = "{frame}"
    table.cell(1, 1).text = "n = {n}"
    # text pieces around a comment inside a run's text
    doc.paragraphs[0]._p.append(parse_xml(f'<w:r xmlns:w="{W}"><w:t>{{x}}<!--c--> {{n}} {{x<!--c-->}}</w:t></w:r>'))
    data = io.BytesIO()
    doc.save(data)
    keep = {"word/document.xml": "", "word/styles.xml": "styles.xml"}
    with zipfile.ZipFile(data) as full, zipfile.ZipFile(path, "w") as small:
        for name in full.namelist():
            blob = full.read(name)
            if name == "word/styles.xml":
                blob = f'<w:styles xmlns:w="{W}"/>'.encode()
            elif name.endswith(".rels"):
                blob = re.sub(rb'<Relationship [^>]*Target="(?!word/document.xml|styles.xml)[^"]*"/>', b"", blob)
            elif name not in keep and name != "[Content_Types].xml":
                continue
            small.writestr(name, blob)
    return str(path)


def split_paragraph():
    """A paragraph whose placeholder is split over three runs."""
    runs = "".join(f'<w:r><w:t xml:space="preserve">{t}</w:t></w:r>' for t in ["a {", "x", "} b {mis", "sing}"])
    return Paragraph(parse_xml(f'<w:p xmlns:w="{W}">{runs}</w:p>'), None)


def package_trees(root):
    """Two extracted packages for the four repairs."""
    parts = {
        "xl/_rels/workbook.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/'
        'relationships"><Relationship Id="rId9" Type="x/drawing" Target="drawings/d.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheetData/>'
        '<drawing r:id="rId1"/></worksheet>',
        "xl/worksheets/_rels/sheet1.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/'
        '2006/relationships"><Relationship Id="rId1" Type="x/drawing" Target="../drawings/d.xml"/>'
        "</Relationships>",
        "[Content_Types].xml": '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Override PartName="/xl/drawings/d.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        'drawing+xml"/></Types>',
    }
    src, des = os.path.join(root, "src"), os.path.join(root, "des")
    for base in (src, des):
        for name, text in parts.items():
            path = os.path.join(base, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text if base == src else text.replace("rId", "sId").replace("<drawing r:id=\"sId1\"/>", ""))
    return src, des


def cases(tmp, statement_cache=True):
    """name -> (call, the objects whose reference counts must not move).
    Without `statement_cache` the database engines keep no compiled
    statements: SQLAlchemy's cache holds up to 750 of them (some 20 MiB
    here, as every call writes a new table object) before it stops growing."""
    frame = pd.DataFrame({"a": [1, 2], "b": ["u", "v"]})
    picture = png()
    env = {"x": "filled", "n": 3, "frame": frame, "loud": Loud(), "picture": picture, "io": io}
    xlsx_env = dict(env, pic=None)
    template, out = xlsx(os.path.join(tmp, "t.xlsx")), os.path.join(tmp, "o.xlsx")
    document, document_out = docx(os.path.join(tmp, "t.docx")), os.path.join(tmp, "o.docx")
    missing = os.path.join(tmp, "missing.xlsx")
    src, des = package_trees(tmp)
    saved = os.path.join(tmp, "s.xlsx")
    shutil.copyfile(template, saved)
    not_zip = os.path.join(tmp, "not.xlsx")
    with open(not_zip, "wb") as f:
        f.write(b"not an archive")
    text = "Hello {x}, {n}+1 is {n+1}; {bad} {loud} {x}"
    plain, grid, grid_restoring, page = PlainFill(), GridFill(restore=False), GridFill(), PageFill()
    paragraph_env = {"x": "{x}", "picture": io.BytesIO(picture)}
    paragraph = Document().add_paragraph("a {x} {missing} b")
    query, bad_query = "select a, b from frame", "select nothing from nowhere"
    cache = {} if statement_cache else {"query_cache_size": 0}
    engine = sqlalchemy.create_engine("sqlite:///:memory:", poolclass=sqlalchemy.pool.NullPool, **cache)
    sql, sql_kept = FrameSql(), FrameSql(persist=True)
    if not statement_cache:
        sql.engine = engine  # read at each use
        sql_kept._conn = engine.connect()

    def write_table():
        with engine.connect() as conn:
            framesql.write_table(frame, "frame", conn)
            try:
                framesql.write_table(frame, "frame", conn)
            except ValueError:
                pass

    def failing(call, error):
        def run():
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError("no error")

        return run

    def conn():
        with sql.conn as c:
            pass
        with sql_kept.conn as c:
            pass

    return {
        "PlainFill": (lambda: plain(text, env), [plain, text, env, frame]),
        "PlainFill without env": (lambda: plain(text), [plain, text]),
        "GridFill": (lambda: grid(template, out, xlsx_env), [grid, template, out, xlsx_env, frame]),
        "GridFill restoring": (lambda: grid_restoring(template, out, xlsx_env), [grid_restoring, template, out]),
        "GridFill bad template": (failing(lambda: grid(missing, out, env), FileNotFoundError), [grid, missing, env]),
        "restore_save": (lambda: gridfill.restore_save(template, saved), [template, saved]),
        "restore_save bad": (failing(lambda: gridfill.restore_save(template, not_zip), zipfile.BadZipFile),
                             [template, not_zip]),
        "restore_drawing_tags": (lambda: gridfill.restore_drawing_tags(src, des), [src, des]),
        "fix_workbook_relationships": (lambda: gridfill.fix_workbook_relationships(src, des), [src, des]),
        "fix_worksheet_relationships": (lambda: gridfill.fix_worksheet_relationships(src, des), [src, des]),
        "fix_content_types": (lambda: gridfill.fix_content_types(src, des), [src, des]),
        "PageFill": (lambda: page(document, document_out, env), [page, document, document_out, env, frame]),
        "replace_paragraph": (lambda: page.replace_paragraph(paragraph, paragraph_env), [page, paragraph, paragraph_env]),
        "concat_run": (lambda: page.concat_run(split_paragraph()), [page]),
        "FrameSql": (lambda: sql(query, env), [sql, query, env, frame]),
        "FrameSql persistent": (lambda: sql_kept(query, env), [sql_kept, query, env, frame]),
        "FrameSql error": (failing(lambda: sql(bad_query, env), FrameSqlException), [sql, bad_query, env]),
        "conn": (conn, [sql, sql_kept]),
        "extract_table_names": (lambda: framesql.extract_table_names(query), [query]),
        "write_table": (write_table, [frame, engine]),
    }


def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(call, watched, calls, traced_window):
    """(reference-count changes, traced bytes kept, resident bytes grown).

    Memory is traced over two windows of `traced_window` calls, after as
    many calls under tracing that only prime it: the libraries' bounded
    caches replace entries made before tracing began with traced ones, which
    would look like growth. The smaller window counts: a large table that
    churns without growing (the interpreter's interned strings, when a call
    interns names that die with it) is sometimes rebuilt at the same size,
    and the new table is traced while the old one was not; that happens in
    one window, a leak shows in both."""
    for _ in range(20):
        call()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    rss = resident()
    for _ in range(calls - 3 * traced_window):
        call()
    tracemalloc.start()
    try:
        for _ in range(traced_window):
            call()
        kept = None
        for _ in range(2):
            gc.collect()
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(traced_window):
                call()
            gc.collect()
            window = tracemalloc.get_traced_memory()[0] - start
            kept = window if kept is None else min(kept, window)
    finally:
        tracemalloc.stop()
    grown = resident() - rss
    after = [sys.getrefcount(o) for o in watched]
    changes = [a - b for a, b in zip(after, counts)]
    return changes, kept, grown


def entry_points(tmp_path_factory, statement_cache):
    tmp = str(tmp_path_factory.mktemp("leaks"))
    old, tempfile.tempdir = tempfile.tempdir, tmp  # the restoration's working folders land here too
    try:
        yield tmp, cases(tmp, statement_cache)
    finally:
        tempfile.tempdir = old


@pytest.fixture(scope="module")
def fast_entry_points(tmp_path_factory):
    yield from entry_points(tmp_path_factory, statement_cache=False)


HEAVY = {"GridFill", "GridFill restoring", "restore_save", "PageFill", "FrameSql", "FrameSql persistent",
         "FrameSql error", "write_table"}
NAMES = [
    "PlainFill", "PlainFill without env", "GridFill", "GridFill restoring", "GridFill bad template",
    "restore_save", "restore_save bad", "restore_drawing_tags", "fix_workbook_relationships",
    "fix_worksheet_relationships", "fix_content_types", "PageFill", "replace_paragraph", "concat_run",
    "FrameSql", "FrameSql persistent", "FrameSql error", "conn", "extract_table_names", "write_table",
]


def leftovers(tmp):
    """Working folders of the restoration and files kept beside a save."""
    return [n for n in os.listdir(tmp) if n.startswith((".", "tmp"))]


@pytest.mark.parametrize("name", NAMES)
def test_no_leak(fast_entry_points, name):
    tmp, table = fast_entry_points
    call, watched = table[name]
    calls = 30 if name in HEAVY else 200
    changes, kept, _ = measure(call, watched, calls, traced_window=calls // 3)
    assert changes == [0] * len(watched)
    assert kept < 64 * 1024, f"{name}: {kept} bytes kept over {calls // 3} calls"
    assert leftovers(tmp) == []


# The soak's length: 10,000 calls, or what MURVEL_SOAK_CALLS says (CI runs a
# shorter soak to stay within its time).
SOAK_CALLS = int(os.environ.get("MURVEL_SOAK_CALLS", "10000"))


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="resident memory means nothing under the address sanitizer")
@pytest.mark.parametrize("name", [n for n in NAMES if n != "GridFill restoring"])  # restore_save has its own
def test_no_leak_over_ten_thousand_calls(fast_entry_points, name, record_property):
    tmp, table = fast_entry_points
    call, watched = table[name]
    changes, kept, grown = measure(call, watched, SOAK_CALLS, traced_window=min(1_000, SOAK_CALLS // 2))
    record_property("traced_bytes_kept_over_1000_calls", kept)
    record_property("resident_bytes_grown_over_10000_calls", grown)
    print(f"\n{name}: traced {kept} B kept over the last calls, resident {grown / 2**20:.2f} MiB over {SOAK_CALLS} calls")
    assert changes == [0] * len(watched)
    assert kept < 64 * 1024
    assert grown < 8 * 2**20
    assert leftovers(tmp) == []
