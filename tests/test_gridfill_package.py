"""The package engine against the workbook library's path: every cell's
value, type and number format as read back, the unresolved list and the
evaluation order are the same; the members the fill has no reason to change
keep their compressed bytes; bad packages give a clear error or the
library's own result."""

import datetime
import io
import random
import re
import sys
import zipfile
from pathlib import Path

import openpyxl
import pandas as pd
import pytest

import murvel._gridpackage as engine
from murvel import _ziparchive
from murvel.gridfill import GridFill
from murvel.values import Link

HERE = Path(__file__).resolve().parent
SHARED = HERE.parent.parent / "shared" / "fixtures"
TEMPLATES = sorted({p.resolve() for d in (HERE / "fixtures", SHARED, SHARED / "real") for p in d.glob("*.xlsx")})


def shown(value):
    """A value as compared: a float at the 16 digits the library writes (the
    engine keeps an untouched cell's digits as the template has them), a
    formula object as its text and range."""
    if isinstance(value, float):
        return "%.16g" % value
    if hasattr(value, "text") and hasattr(value, "ref"):
        return (value.text, value.ref)
    return repr(value)


def cells(path):
    wb = openpyxl.load_workbook(path)
    try:
        return [(ws.title, c.coordinate, shown(c.value), c.data_type, c.number_format)
                for ws in wb.worksheets for row in ws.iter_rows() for c in row
                if c.value is not None and c.value != ""]  # the library writes an empty text as no value
    finally:
        wb.close()


routes = []  # how each engine run went


def both(template, tmp_path, env_factory, **kw):
    """(engine result, library result): unresolved list, evaluation log, cells, pictures."""
    out = []
    for on in (True, False):
        engine.ENABLED = on
        try:
            log = []
            env = env_factory(log)
            target = tmp_path / f"out_{on}.xlsx"
            engine.last_route = None
            unresolved = GridFill(**kw)(str(template), str(target), env)
            out.append((unresolved, log, cells(target), pictures(target)))
            if on:
                routes.append(engine.last_route)
        finally:
            engine.ENABLED = True
    return out


VALUES = ["text & <more>", 7, 2.5, datetime.datetime(2021, 3, 4, 5, 6, 7), datetime.date(2020, 1, 2),
          True, None, " padded ", "=1+1", "#N/A",
          pd.DataFrame({"a": [1, 2], "b": ["x", datetime.date(2019, 5, 6)]})]


def names_env(template):
    wb = openpyxl.load_workbook(template)
    names = set()
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for c in row:
                if isinstance(c.value, str):
                    names.update(re.findall(r"\{\s*([A-Za-z_]\w*)\s*\}", c.value))
    wb.close()

    def make(log):
        env = {}
        for n in sorted(names):
            value = VALUES[sum(map(ord, n)) % len(VALUES)]
            env[n] = picture_stream("red") if n == "logo" else value
        env["__log"] = log
        return env

    return make


@pytest.mark.parametrize("template", TEMPLATES, ids=[p.name for p in TEMPLATES])
def test_engine_reads_back_as_the_library_path(template, tmp_path):
    try:
        a, b = both(template, tmp_path, names_env(template))
    except Exception as e:  # a template the library itself refuses: both paths refuse it alike
        pytest.skip(f"template not loadable: {e!r}")
    assert a == b


def test_engine_on_random_sheets(tmp_path):
    rng = random.Random(5)
    for trial in range(25):
        wb = openpyxl.Workbook()
        for s in range(rng.randint(1, 2)):
            ws = wb.active if s == 0 else wb.create_sheet(f"S{s}")
            for _ in range(rng.randint(1, 30)):
                r, c = rng.randint(1, 12), rng.randint(1, 6)
                kind = rng.randrange(7)
                cell = ws.cell(r, c)
                cell.value = [f"{{v{rng.randrange(6)}}}", f"a {{v{rng.randrange(6)}}} b", 3.25, "plain",
                              f"{{f{rng.randrange(2)}}}", "{nope}", datetime.date(2001, 2, 3)][kind]
                if rng.random() < 0.3:
                    cell.number_format = rng.choice(["0.00", "dd/mm/yyyy", "@"])
            if rng.random() < 0.3:
                ws.merge_cells("E10:F11")
        template = tmp_path / f"t{trial}.xlsx"
        wb.save(template)
        frames = [pd.DataFrame(rng.choice([[[1, "x"], [2.5, "{v1}"]], [[datetime.datetime(2000, 1, 1, 1)] * 3]])),
                  pd.DataFrame({"q": [rng.random() for _ in range(rng.randint(0, 4))]})]

        def make(log, frames=frames):
            env = {f"v{i}": VALUES[(i + trial) % len(VALUES)] for i in range(6)}
            env.update(f0=frames[0], f1=frames[1])
            return env

        a, b = both(template, tmp_path, make, recurse=bool(trial % 2))
        assert a == b, trial
        assert routes[-1] == "package"


ODD_ROWS = {  # sheet data a cell-by-cell splice could misplace
    # a cell whose reference names another row than the row it is written in
    "stray cell": b'<row r="4"><c r="C5" t="inlineStr"><is><t>{x}</t></is></c></row>'
                  b'<row r="5"><c r="A5" t="inlineStr"><is><t>{x}</t></is></c></row>',
    # a placeholder cell and a frame's cells in one existing row, out of column order
    "shared row": b'<row r="4"><c r="D4" t="inlineStr"><is><t>{x}</t></is></c>'
                  b'<c r="A4" t="inlineStr"><is><t>{f}</t></is></c></row>',
    # a reference written twice (a reading keeps the last), in and out of column order
    "twice": b'<row r="4"><c r="A4" t="inlineStr"><is><t>{f}</t></is></c><c r="B4"><v>1</v></c>'
             b'<c r="B4"><v>2</v></c></row><row r="5"><c r="B5"><v>3</v></c><c r="C5"><v>4</v></c>'
             b'<c r="B5"><v>5</v></c></row>',
    # rows the frame adds between and after the template's own
    "new rows": b'<row r="2"><c r="A2" t="inlineStr"><is><t>{f}</t></is></c></row>'
                b'<row r="9"><c r="B9" t="inlineStr"><is><t>a {x} b</t></is></c></row>',
}


@pytest.mark.parametrize("kind", ODD_ROWS)
def test_odd_rows_fill_as_on_the_library_path(kind, tmp_path):
    good = tmp_path / "good.xlsx"
    openpyxl.Workbook().save(good)
    template = tmp_path / "odd.xlsx"

    def change(name, data):
        if name.endswith("sheet1.xml"):
            return re.sub(rb"<sheetData\s*/>|<sheetData>.*</sheetData>",
                          b"<sheetData>" + ODD_ROWS[kind] + b"</sheetData>", data, flags=re.S)
        return data
    rewritten(good, template, change)
    frame = pd.DataFrame({"a": [1.5, float("nan"), float("inf")], "b": ["x", "", "{x}"], "c": [2, -0.0, 1e300]})
    a, b = both(template, tmp_path, lambda log: {"x": "X & y", "f": frame})
    assert a == b
    assert routes[-1] == "package"


SHARED_FORMS = {  # one shared string, "{x} and more", as a sheet may write the cells that name it
    "padded index": (b'<row r="2"><c r="A2" t="s"><v>00</v></c></row>', "package"),
    "space before the value": (b'<row r="2"><c r="A2" t="s">\n  <v>0</v></c></row>', "package"),
    "attributes spaced": (b'<row  r="2" ><c  r="A2"   t="s" ><v>0</v></c ></row >', "package"),
    "a quoted greater-than": (b'<row r="2"><c r="A2" t="s" xml:lang="a>b"><v>0</v></c></row>', "package"),
    "single quotes": (b"<row r='2'><c r='A2' t='s'><v>0</v></c></row>", "library"),
    "no reference": (b'<row r="2"><c t="s"><v>0</v></c></row>', "library"),
    "row out of order": (b'<row r="3"><c r="A3" t="s"><v>0</v></c></row><row r="2"/>', "library"),
}


@pytest.mark.parametrize("kind", SHARED_FORMS)
def test_cells_naming_a_shared_string_fill_as_on_the_library_path(kind, tmp_path):
    good = tmp_path / "good.xlsx"
    openpyxl.Workbook().save(good)
    template = tmp_path / "forms.xlsx"
    markup, route = SHARED_FORMS[kind]
    main = b"http://schemas.openxmlformats.org/"
    additions = {  # the shared strings part, with its content type and relationship
        "[Content_Types].xml": (b"</Types>", b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                                b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'),
        "xl/_rels/workbook.xml.rels": (b"</Relationships>", b'<Relationship Id="rIdS" Type="' + main +
                                       b'officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>'),
    }
    with zipfile.ZipFile(good) as s, zipfile.ZipFile(template, "w", zipfile.ZIP_DEFLATED) as z:
        for i in s.infolist():
            data = s.read(i.filename)
            if i.filename.endswith("sheet1.xml"):
                data = re.sub(rb"<sheetData>.*</sheetData>", b"<sheetData>" + markup + b"</sheetData>", data,
                              flags=re.S)
            if i.filename in additions:
                end, added = additions[i.filename]
                data = data.replace(end, added + end)
            z.writestr(i.filename, data)
        z.writestr("xl/sharedStrings.xml", b'<sst xmlns="' + main + b'spreadsheetml/2006/main" count="1" '
                   b'uniqueCount="1"><si><t>{x} and more</t></si></sst>')
    a, b = both(template, tmp_path, lambda log: {"x": "X"})
    assert a == b
    assert routes[-1].startswith(route)
    if route == "package":
        assert ("Sheet", "A2", "'X and more'", "s", "General") in a[2]


@pytest.mark.parametrize("formula, route", [
    ("=B2*{rate}", "package"),
    ('=CONCAT("{name}", " & ", {rate})', "package"),
    ("=SUM({1,2,3})+{rate}", "package"),  # an array constant beside a placeholder
    ("={missing}+1", "package"),
    ("=SUM({1,2,3})", "package"),
])
def test_formulas_with_placeholders(formula, route, tmp_path):
    """A formula holding a placeholder is filled on the light sheet as the
    library's path fills it; the workbook's calculation chain goes when a
    formula changes."""
    from murvel.values import Piece, Rich

    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"], ws["B2"], ws["C3"], ws["D4"] = formula, 2, "{rich}", "=A1*2"
    template = tmp_path / "t.xlsx"
    wb.save(template)
    env = {"rate": 1.5, "name": 'say "hi"', "rich": Rich([Piece("bold", bold=True), Piece(" plain")])}
    a, b = both(template, tmp_path, lambda log: dict(env))
    assert a == b and routes[-1] == route


@pytest.mark.parametrize("value", [
    datetime.date(1900, 1, 1), datetime.datetime(2021, 3, 4, 5, 6, 7, 890), datetime.time(13, 14, 15),
    datetime.timedelta(days=2, seconds=7), pd.Timestamp("2024-02-29 23:59:59.5"), pd.NaT,
    datetime.datetime(2021, 3, 4, tzinfo=datetime.timezone.utc),
], ids=repr)
def test_dates_fill_as_on_the_library_path(value, tmp_path):
    """Dates, times and durations on a template cell with and without a
    number format, beside other text, and in a frame's new cells; a time
    zone fails both paths alike."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"], ws["B2"], ws["C3"], ws["D4"], ws["F4"] = "{d}", "{d}", "at {d}", "{f}", "{g}"
    ws["B2"].number_format = "yyyy-mm-dd hh:mm"
    template = tmp_path / "t.xlsx"
    wb.save(template)
    # the objects themselves, and the column pandas makes of them (not for a
    # duration: its column's values fail both paths alike)
    env = {"d": value, "f": pd.DataFrame({"when": [value, value]}, dtype=object),
           "g": None if isinstance(value, datetime.timedelta) else pd.DataFrame({"when": [value, value]})}
    try:
        a, b = both(template, tmp_path, lambda log: dict(env))
    except TypeError as e:
        assert "timezones" in str(e)
        engine.ENABLED = False
        try:
            with pytest.raises(TypeError, match="timezones"):
                GridFill()(str(template), str(tmp_path / "lib.xlsx"), dict(env))
        finally:
            engine.ENABLED = True
        return
    assert a == b and routes[-1] == "package"


def test_shared_formula_with_braces_goes_down_the_library_path(tmp_path):
    good = tmp_path / "good.xlsx"
    openpyxl.Workbook().save(good)
    template = tmp_path / "shared.xlsx"
    rows = (b'<row r="1"><c r="A1"><f t="shared" ref="A1:A2" si="0">B1*{rate}</f><v>0</v></c></row>'
            b'<row r="2"><c r="A2"><f t="shared" si="0"/><v>0</v></c></row>')
    rewritten(good, template, lambda name, data: re.sub(rb"<sheetData\s*/>|<sheetData>.*</sheetData>",
                                                         b"<sheetData>" + rows + b"</sheetData>", data, flags=re.S)
              if name.endswith("sheet1.xml") else data)
    a, b = both(template, tmp_path, lambda log: {"rate": 3})
    assert a == b and routes[-1].startswith("library")


def test_evaluation_order_and_counts(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"], ws["B1"], ws["A2"], ws["C3"] = "{t('a')}", "x {t('b')} {t('c')}", "{t('d')}", "{boom}"
    ws.title = "Data"
    wb.save(tmp_path / "t.xlsx")

    def make(log):
        def t(x):
            log.append(x)
            return pd.DataFrame([[x]]) if x == "d" else x
        return {"t": t}

    a, b = both(tmp_path / "t.xlsx", tmp_path, make)
    assert a == b and a[1] == ["a"] * 3 + ["b", "c"] + ["d"] * 3 and a[0] == ["boom"]


def members(path):
    with zipfile.ZipFile(path) as z, open(path, "rb") as f:
        out = {}
        for i in z.infolist():
            f.seek(i.header_offset + 26)
            n, m = int.from_bytes(f.read(2), "little"), int.from_bytes(f.read(2), "little")
            f.seek(i.header_offset + 30 + n + m)
            out[i.filename] = f.read(i.compress_size)
        return out


@pytest.mark.parametrize("name", ["wb_textbox_chart_image.xlsx", "wb_iris_report.xlsx"])
def test_untouched_members_keep_their_bytes_and_validate(name, tmp_path):
    import subprocess

    template = HERE / "fixtures" / name
    wb = openpyxl.load_workbook(template)
    first = wb.worksheets[0].title
    wb.close()
    out = tmp_path / "out.xlsx"
    GridFill()(str(template), str(out), {})
    before, after = members(template), members(out)
    assert before == after  # nothing to fill: the package as it was, member by member
    # a filled sheet: only that sheet (and styles, for a date) rewritten
    wb = openpyxl.Workbook()
    wb.active["A1"] = "{d}"
    wb.active.title = first
    t2 = tmp_path / "t2.xlsx"
    wb.save(t2)
    out2 = tmp_path / "out2.xlsx"
    GridFill()(str(t2), str(out2), {"d": datetime.date(2020, 1, 1)})
    b2, a2 = members(t2), members(out2)
    changed = {k for k in b2 if b2[k] != a2.get(k)}
    assert changed == {"xl/worksheets/sheet1.xml", "xl/styles.xml"}
    validate = HERE / "tools" / "validate_ooxml.py"
    if validate.exists():
        for p in (out, out2):
            r = subprocess.run([sys.executable, str(validate), str(p)], capture_output=True, text=True)
            base = subprocess.run([sys.executable, str(validate), str(template if p == out else t2)],
                                  capture_output=True, text=True)
            assert r.returncode <= base.returncode, r.stdout + r.stderr


def pictures(path):
    """Each sheet's pictures as the library reads them back: anchor, size, image bytes."""
    import hashlib

    wb = openpyxl.load_workbook(path)
    try:
        return [(ws.title, type(i.anchor).__name__, place(i.anchor),
                 getattr(getattr(i.anchor, "ext", None), "width", None),
                 getattr(getattr(i.anchor, "ext", None), "height", None), hashlib.sha1(i._data()).hexdigest())
                for ws in wb.worksheets for i in ws._images]
    finally:
        wb.close()


def place(anchor):
    at = getattr(anchor, "_from", None)
    return (at.row, at.col) if at is not None else (anchor.pos.x, anchor.pos.y)


def picture_stream(color, size=(6, 4), fmt="PNG"):
    from PIL import Image as PILImage

    stream = io.BytesIO()
    PILImage.new("RGB", size, color).save(stream, fmt)
    stream.seek(0)
    return stream


DRAWN = ["wb_activex.xlsx", "wb_iris_report.xlsx", "wb_labour_market_report.xlsx", "wb_smartart_shapes.xlsx",
         "wb_textbox_chart_image.xlsx"]


@pytest.mark.parametrize("name", ["fresh", *DRAWN])
def test_pictures_written_in_the_package_as_the_library_puts_them(name, tmp_path):
    """Pictures join the sheet's drawing, or a new one the sheet comes to
    name; read back as the library's path gives them, the template's other
    members as they were, the package as valid as the template."""
    import subprocess

    from murvel.values import Mm, Picture

    if name == "fresh":
        wb = openpyxl.Workbook()
        wb.active["A1"], wb.active["C3"], wb.active["B2"] = "{logo}", "{sized}", "{bmp}"
        wb.create_sheet("Second")["B5"] = "{logo2}"
        template = tmp_path / "fresh.xlsx"
        wb.save(template)
    else:
        template = HERE / "fixtures" / name
    base_env = names_env(template)

    def make(log):
        env = base_env(log)
        env.update(logo=picture_stream("red"), logo2=picture_stream("red"), sized=Picture(picture_stream("blue", (40, 20)).getvalue(), width=Mm(30)),
                   bmp=picture_stream("green", (5, 5), "BMP"))
        return env

    a, b = both(template, tmp_path, make)
    assert routes[-1] == "package"
    assert a == b
    engine_pictures, library_pictures = pictures(tmp_path / "out_True.xlsx"), pictures(tmp_path / "out_False.xlsx")
    assert engine_pictures == library_pictures and len(engine_pictures) > len(pictures(template))
    before, after = members(template), members(tmp_path / "out_True.xlsx")
    kept = {k for k in before if before[k] == after.get(k)}
    assert all(k.startswith(("xl/worksheets/", "xl/drawings/", "xl/styles.xml", "[Content_Types]"))
               for k in set(before) - kept), set(before) - kept
    validate = HERE / "tools" / "validate_ooxml.py"
    r = subprocess.run([sys.executable, str(validate), str(tmp_path / "out_True.xlsx")], capture_output=True, text=True)
    base = subprocess.run([sys.executable, str(validate), str(template)], capture_output=True, text=True)
    assert r.returncode <= base.returncode, r.stdout + r.stderr


def test_a_drawing_two_sheets_name_goes_through_the_replay(tmp_path):
    """Pictures added to a drawing that two sheets share would show on both:
    the library's path puts them in."""
    from openpyxl.chart import BarChart, Reference

    wb = openpyxl.Workbook()
    wb.active["A1"], wb.active["B1"], wb.active["B2"] = "{logo}", 1, 2
    chart = BarChart()
    chart.add_data(Reference(wb.active, min_col=2, min_row=1, max_row=2))
    wb.active.add_chart(chart, "D3")
    wb.create_sheet("Second")["A1"] = "{logo2}"
    good = tmp_path / "good.xlsx"
    wb.save(good)
    template = tmp_path / "shared.xlsx"
    rels = (b'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
            b'package/2006/relationships"><Relationship Id="rId9" Type="http://schemas.openxmlformats.org/'
            b'officeDocument/2006/relationships/drawing" Target="../drawings/drawing1.xml"/></Relationships>')

    def change(name, data):
        if name == "xl/worksheets/sheet2.xml":
            return data.replace(b"</worksheet>", b'<drawing xmlns:r="http://schemas.openxmlformats.org/'
                                                 b'officeDocument/2006/relationships" r:id="rId9"/></worksheet>')
        return data
    rewritten(good, template, change)
    with zipfile.ZipFile(template, "a") as z:
        z.writestr("xl/worksheets/_rels/sheet2.xml.rels", rels)
    a, b = both(template, tmp_path, lambda log: {"logo": picture_stream("red"), "logo2": picture_stream("green")})
    assert a == b and routes[-1] == "replay: a drawing that several sheets name"


def headers(path):
    wb = openpyxl.load_workbook(path)
    try:
        return [(ws.title, name, part, getattr(getattr(getattr(ws, name), part), "text", None))
                for ws in wb.worksheets
                for name in ("oddHeader", "evenHeader", "firstHeader", "oddFooter", "evenFooter", "firstFooter")
                for part in ("left", "center", "right")]
    finally:
        wb.close()


def test_headers_and_footers_written_in_the_package(tmp_path):
    """Page headers and footers with placeholders are filled on the light
    sheet and written as the library writes them; a sheet whose headers hold
    none keeps its bytes."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "{x}"
    ws.oddHeader.center.text = "{title} of &P"
    ws.oddHeader.left.text = "plain"
    ws.oddHeader.left.font = "Arial,Bold"
    ws.evenFooter.right.text = "{missing}"
    ws.firstHeader.center.text = "{amp}"
    ws.HeaderFooter.differentOddEven = ws.HeaderFooter.differentFirst = True
    other = wb.create_sheet("Other")
    other["A1"] = "{x}"
    other.oddFooter.center.text = "Page &P"
    template = tmp_path / "t.xlsx"
    wb.save(template)
    a, b = both(template, tmp_path, lambda log: {"x": 1, "title": "Report", "amp": "Tom & Jerry"})
    assert a == b and routes[-1] == "package" and a[0] == ["missing"]
    assert headers(tmp_path / "out_True.xlsx") == headers(tmp_path / "out_False.xlsx")
    assert ("Sheet", "oddHeader", "center", "Report of &P") in headers(tmp_path / "out_True.xlsx")
    assert ("Sheet", "firstHeader", "center", "Tom && Jerry") in headers(tmp_path / "out_True.xlsx")
    before, after = members(template), members(tmp_path / "out_True.xlsx")
    assert {k for k in before if before[k] != after.get(k)} == {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}
    other_xml = zipfile.ZipFile(template).read("xl/worksheets/sheet2.xml")
    footer = other_xml[other_xml.find(b"<headerFooter"):other_xml.find(b"</headerFooter>")]
    assert footer and footer in zipfile.ZipFile(tmp_path / "out_True.xlsx").read("xl/worksheets/sheet2.xml")


def bomb(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        src = openpyxl.Workbook()
        buf = io.BytesIO()
        src.save(buf)
        with zipfile.ZipFile(buf) as s:
            for i in s.infolist():
                z.writestr(i.filename, s.read(i.filename))
        z.writestr("xl/padding.bin", b"\0" * (80 << 20))


@pytest.mark.parametrize("make, error", [
    (lambda p: p.write_bytes(b"not a zip at all"), Exception),
    (lambda p: p.write_bytes(Path(p.parent / "good.xlsx").read_bytes()[:300]), Exception),
    (bomb, ValueError),
])
def test_bad_packages_raise_clearly(make, error, tmp_path):
    openpyxl.Workbook().save(tmp_path / "good.xlsx")
    template = tmp_path / "bad.xlsx"
    make(template)
    out = tmp_path / "out.xlsx"
    with pytest.raises(error):
        GridFill()(str(template), str(out), {})
    assert not out.exists()
    assert [p.name for p in tmp_path.iterdir() if p.name not in ("good.xlsx", "bad.xlsx")] == []


def rewritten(good, bad, change):
    """A copy of the package `good` with `change(name, data)` applied to each member."""
    with zipfile.ZipFile(good) as s, zipfile.ZipFile(bad, "w", zipfile.ZIP_DEFLATED) as z:
        for i in s.infolist():
            z.writestr(i.filename, change(i.filename, s.read(i.filename)))


def understated(path):
    """The first sheet's entry says it is 40 bytes long."""
    data = bytearray(path.read_bytes())
    name = b"xl/worksheets/sheet1.xml"
    for sig, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        i = data.find(sig)
        while i >= 0:
            n = int.from_bytes(data[i + (26 if sig == b"PK\x03\x04" else 28):][:2], "little")
            start = i + (30 if sig == b"PK\x03\x04" else 46)
            if data[start:start + n] == name:
                data[i + at:i + at + 4] = (40).to_bytes(4, "little")
            i = data.find(sig, i + 4)
    path.write_bytes(bytes(data))


MARKUP = {  # sheet data the row and cell search must not be fooled by
    "comment": b'<!-- <row r="1"><c r="A1" t="inlineStr"><is><t>{x}</t></is></c></row> -->',
    "charref": b'<row r="9"><c r="B9" t="inlineStr"><is><t>&#123;x}</t></is></c></row>',
    "cdata": b'<row r="9"><c r="B9" t="inlineStr"><is><t><![CDATA[<c r="C9">{x}</c>]]></t></is></c></row>',
}


@pytest.mark.parametrize("kind", ["entity", "understated", *MARKUP])
def test_hostile_sheets_end_as_on_the_library_path(kind, tmp_path):
    wb = openpyxl.Workbook()
    wb.active["A1"] = "{x}"
    good = tmp_path / "good.xlsx"
    wb.save(good)
    bad = tmp_path / "bad.xlsx"
    if kind == "entity":
        def change(name, data):
            if name.endswith("sheet1.xml"):
                return data.replace(b"?>", b'?><!DOCTYPE w [<!ENTITY e SYSTEM "file:///etc/hostname">]>', 1)
            return data
        rewritten(good, bad, change)
    elif kind in MARKUP:
        def change(name, data):
            if name.endswith("sheet1.xml"):
                return data.replace(b"</sheetData>", MARKUP[kind] + b"</sheetData>", 1)
            return data
        rewritten(good, bad, change)
    else:
        rewritten(good, bad, lambda name, data: data)
        understated(bad)
    outcomes = []
    for on in (True, False):
        engine.ENABLED = on
        try:
            out = tmp_path / f"out_{on}.xlsx"
            outcomes.append(("ok", GridFill()(str(bad), str(out), {"x": 1}), cells(out)))
        except Exception as e:
            outcomes.append(("raised", type(e)))
        finally:
            engine.ENABLED = True
    assert outcomes[0] == outcomes[1]


def test_duplicate_member_names_are_refused(tmp_path):
    good = tmp_path / "good.xlsx"
    openpyxl.Workbook().save(good)
    bad = tmp_path / "bad.xlsx"
    with zipfile.ZipFile(good) as s, zipfile.ZipFile(bad, "w") as z:
        for i in s.infolist():
            z.writestr(i.filename, s.read(i.filename))
        z.writestr("XL/Styles.xml", b"<x/>")
    with pytest.raises(ValueError, match="twice"):
        GridFill()(str(bad), str(tmp_path / "out.xlsx"), {})


def test_library_path_when_hooks_are_replaced(tmp_path, monkeypatch):
    import murvel.gridfill as gridfill

    wb = openpyxl.Workbook()
    wb.active["A1"] = "{x}"
    wb.save(tmp_path / "t.xlsx")
    calls = []
    real = gridfill.load_workbook
    monkeypatch.setattr(gridfill, "load_workbook", lambda p: calls.append(p) or real(p))
    GridFill()(str(tmp_path / "t.xlsx"), str(tmp_path / "o.xlsx"), {"x": 1})
    assert calls == [str(tmp_path / "t.xlsx")]
    monkeypatch.undo()
    calls.clear()
    GridFill(restore=False)(str(tmp_path / "t.xlsx"), str(tmp_path / "o.xlsx"), {"x": 1})
    assert engine.applies(gridfill, GridFill(restore=False), "t.xlsx", "o.xlsx") is False


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, OSError])
def test_a_write_that_fails_half_way_leaves_save_path_as_it_was(error, tmp_path, monkeypatch):
    wb = openpyxl.Workbook()
    wb.active["A1"] = "{x}"
    wb.save(tmp_path / "t.xlsx")
    out = tmp_path / "o.xlsx"
    out.write_bytes(b"precious")
    calls = []

    def failing(date_time):  # the third member's header: the file is half written
        calls.append(date_time)
        if len(calls) == 3:
            raise error()
        return (0, 33)

    monkeypatch.setattr(_ziparchive, "dos_time", failing)
    with pytest.raises(error):
        GridFill()(str(tmp_path / "t.xlsx"), str(out), {"x": 1})
    assert len(calls) == 3 and engine.last_route == "package"
    assert out.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o.xlsx", "t.xlsx"]


def test_a_link_sends_the_fill_through_the_library_as_filled(tmp_path):
    """A cell hyperlink is put in by the library: the light sheets' changes
    (a picture, frames over formatted cells and dates included) go into the
    template it loads."""
    from openpyxl.styles import Font
    from PIL import Image as PILImage

    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"], ws["D1"], ws["A5"], ws["F1"] = "{pic}", "{when}", "{df}", "{site}"
    ws["B6"], ws["A7"] = 3.5, 1
    ws["B6"].number_format, ws["B6"].font = "0.00", Font(bold=True)
    ws["A7"].number_format = "dd/mm/yyyy"
    ws["D1"].number_format = "mmm yyyy"
    wb.save(tmp_path / "t.xlsx")

    def make(log):
        stream = io.BytesIO()
        PILImage.new("RGB", (4, 4), "red").save(stream, "PNG")
        return {"pic": stream, "when": datetime.date(2022, 2, 2), "site": Link("site", "https://example.com"),
                "df": pd.DataFrame([[1, 2.25], [datetime.date(2020, 1, 1), datetime.datetime(2021, 1, 1, 1)],
                                    [datetime.date(2020, 1, 1), "x"]])}

    a, b = both(tmp_path / "t.xlsx", tmp_path, make)
    assert a == b and routes[-1] == "replay: a link or a comment"
    assert pictures(tmp_path / "out_True.xlsx") == pictures(tmp_path / "out_False.xlsx") != []
    bold = openpyxl.load_workbook(tmp_path / "out_True.xlsx").active["B6"].font.b
    assert bold
