"""murvel.placeholders and `murvel check`: what a template asks for, read
without filling it, agreeing with the fill on every template of the
fixtures."""

import io
import json
import logging
import sys
import types
from pathlib import Path

import docx
import openpyxl
import pytest
from docx.oxml import parse_xml

import murvel
from murvel import cli
from murvel._placeholders import free_names, missing
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.plainfill import PlainFill

HERE = Path(__file__).resolve().parent
SHARED = HERE.parent.parent / "shared" / "fixtures"
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def templates():
    """Every .docx and .xlsx of the fixtures (and of the shared fixtures, when
    they stand beside the checkout), each once, with its placeholder style."""
    sys.path.insert(0, str(HERE))
    import test_pagefill_fixtures as known

    patterns = {f"{name}.docx": pattern for name, pattern, *_ in known.CASES}
    found = {}
    for folder in (HERE / "fixtures", HERE / "fixtures" / "real", SHARED, SHARED / "real"):
        if folder.is_dir():
            for path in sorted(folder.glob("*.[dx][ol][cs]x")):
                found.setdefault(path.name, path)
    return [pytest.param(path, patterns.get(name, "{}"), id=name) for name, path in sorted(found.items())]


class Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        expr, place = record.args[:2]
        self.seen.append((str(place), expr))


def fill_records(path, out, pattern):
    """(place, expression) of every failure of a fill whose evaluations all fail."""
    fails = types.MappingProxyType({})  # not a dict: every evaluation fails
    handler = Records()
    logger = logging.getLogger("murvel")
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.WARNING)
    try:
        if path.suffix == ".xlsx":
            listed = GridFill(pattern, restore=False)(str(path), str(out), fails)
        else:
            listed = PageFill(pattern)(str(path), str(out), fails)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    assert [e for _, e in handler.seen] == listed
    return handler.seen


def groups(pairs):
    """Consecutive items with one place, as (place, [expressions])."""
    out = []
    for place, expr in pairs:
        if out and out[-1][0] == place:
            out[-1][1].append(expr)
        else:
            out.append((place, [expr]))
    return out


def is_cell(place):
    last = place.rsplit(", ", 1)[-1]
    return last.startswith("cell ") or last == "a cell inside a content control"


def assert_agrees(found, records):
    """The fill lists every placeholder that placeholders() gives, in the same
    order and at the same place, and nothing else -- but that it fills a
    table cell's paragraphs once for each placeholder of the cell (a pass per
    placeholder), so a cell's placeholders come again once per pass."""
    mine = groups((p.place, p.expression) for p in found)
    fill = groups(records)
    assert [place for place, _ in mine] == [place for place, _ in fill]
    for (place, exprs), (_, listed) in zip(mine, fill):
        if is_cell(place) and len(listed) != len(exprs):
            passes, rest = divmod(len(listed), len(exprs))
            assert rest == 0 and listed == exprs * passes, place
        else:
            assert listed == exprs, place


@pytest.mark.parametrize("path, pattern", templates())
def test_agrees_with_the_fill(path, pattern, tmp_path):
    records = fill_records(path, tmp_path / ("out" + path.suffix), pattern)
    found = murvel.placeholders(path, pattern)
    assert_agrees(found, records)
    assert all(p.text == pattern.replace("}", p.expression + "}", 1) for p in found)


def test_text_templates_agree():
    text = "Dear {name},\n{name} owes {total:.2f} by {when.strftime('%d')}.\n{ {x}"
    found = murvel.placeholders(text.encode(), kind="text")
    listed = PlainFill()(text, types.MappingProxyType({}))[1]
    assert [p.expression for p in found] == listed
    assert [p.place for p in found] == ["line 1", "line 1", "line 2", "line 2", "line 3"]
    assert found[2].error.startswith("SyntaxError") and found[2].names == ()


@pytest.mark.parametrize("expression, names", [
    ("customer.name.title()", ("customer",)),
    ("a + b * a", ("a", "b")),
    ("len(items) if ok else max(0, n)", ("items", "ok", "n")),        # built-ins left out
    ("[x * k for x in xs]", ("k", "xs")),                             # a comprehension's variable is its own
    ("{k: v for k, v in d.items() if v > lim}", ("d", "lim")),
    ("sum(x for x in rows if x > floor)", ("rows", "floor")),          # a generator's nested code
    ("(lambda a, b=dflt: a + b + z)(1)", ("dflt", "z")),               # a lambda's parameters are its own
    ("[[c for c in r] for r in grid]", ("grid",)),
    ("(y := base + 1) * y", ("base",)),                                # bound before it is read
    ("'{name}'", ()),
    ("format(total, ',.2f')", ("total",)),
])
def test_free_names(expression, names):
    assert free_names(expression) == (names, None)


def split_document(path):
    """A document whose placeholders test the paragraph rules: one split over
    runs that join, one across a hyperlink (listed after the others of its
    paragraph), repeats, a cell holding one placeholder, a cell holding two,
    a nested table, a header and a footer."""
    d = docx.Document()
    p = d.add_paragraph()
    for piece in ("A {fir", "st} and {b", "} x"):
        p.add_run(piece)
    p = d.add_paragraph()
    p.add_run("see {li")
    p._p.append(parse_xml(f'<w:hyperlink xmlns:w="{W}"><w:r><w:t>nk}} here</w:t></w:r></w:hyperlink>'))
    p.add_run(" then {after} and {after}")
    t = d.add_table(rows=2, cols=2)
    t.cell(0, 0).text = "{frame}"
    t.cell(0, 1).text = "{a} and {b}"
    t.cell(1, 0).paragraphs[0].text = "{top}"
    t.cell(1, 0).add_paragraph("")
    inner = t.cell(1, 1).add_table(rows=1, cols=1)
    inner.cell(0, 0).text = "{inner}"
    d.sections[0].header.paragraphs[0].text = "head {h}"
    d.sections[0].footer.paragraphs[0].text = "foot {f}"
    d.save(path)


def test_document_paragraph_and_cell_rules(tmp_path):
    path = tmp_path / "t.docx"
    split_document(path)
    found = murvel.placeholders(path)
    assert [(p.place, p.expression, p.whole) for p in found] == [
        ("body, paragraph 1", "first", False),
        ("body, paragraph 1", "b", False),
        ("body, paragraph 2", "after", False),
        ("body, paragraph 2", "after", False),
        ("body, paragraph 2", "link", False),  # across the hyperlink: listed last
        ("body, table 1, row 1, cell 1", "frame", True),
        ("body, table 1, row 1, cell 2", "a", False),
        ("body, table 1, row 1, cell 2", "b", False),
        ("body, table 1, row 2, cell 1", "top", False),  # a second, empty paragraph: not alone
        ("body, table 1, row 2, cell 2, row 1, cell 1", "inner", True),
        ("header of section 1 (default), paragraph 1", "h", False),
        ("footer of section 1 (default), paragraph 1", "f", False),
    ]
    assert_agrees(found, fill_records(path, tmp_path / "o.docx", "{}"))


def test_workbook_cells_headers_and_array_constants(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws["B2"] = "{total}"
    ws["A3"] = "Total: {total} of {n}"
    ws["C1"] = "=SUM({1,2,3})+{extra}"
    ws.oddFooter.right.text = "page {page}"
    wb.create_sheet("Two")["A1"] = "{{double}}"
    path = tmp_path / "t.xlsx"
    wb.save(path)
    found = murvel.placeholders(io.BytesIO(path.read_bytes()))  # kind from the content
    assert [(p.place, p.text, p.whole) for p in found] == [
        ("Data!C1", "{extra}", False),
        ("Data!B2", "{total}", True),
        ("Data!A3", "{total}", False),
        ("Data!A3", "{n}", False),
        ("Data, oddFooter, right part", "{page}", False),
        ("Two!A1", "{double}", False),
    ]
    assert_agrees(found, fill_records(path, tmp_path / "o.xlsx", "{}"))
    assert [p.text for p in murvel.placeholders(path, "{{}}")] == ["{{double}}"]


def test_placeholder_is_plain_data():
    p = murvel.placeholders(b"{a.b + c}", kind="text")[0]
    assert isinstance(p, murvel.Placeholder)
    assert (p.expression, p.text, p.place, p.whole, p.names, p.error) == ("a.b + c", "{a.b + c}", "line 1", False, ("a", "c"), None)
    with pytest.raises(ValueError, match="pattern must be"):
        murvel.placeholders(b"x", "[]", kind="text")


def test_check_command(tmp_path, capsys):
    template = tmp_path / "letter.txt"
    template.write_text("Dear {name},\nyou owe {format(total, '.2f')} ({len(items)} items).\n", encoding="utf-8")
    values = tmp_path / "v.json"
    values.write_text(json.dumps({"name": "Ada", "items": [1]}), encoding="utf-8")

    assert cli.main(["check", str(template)]) == 0
    out, err = capsys.readouterr()
    assert out.splitlines() == ["line 1: {name}  reads name", "line 2: {format(total, '.2f')}  reads total",
                                "line 2: {len(items)}  reads items"]
    assert "3 placeholders, 3 names: name, total, items" in err

    assert cli.main(["check", str(template), "--values", str(values)]) == 1
    assert "missing from the values: total" in capsys.readouterr().err

    values.write_text(json.dumps({"name": "Ada", "items": [1], "total": 2}), encoding="utf-8")
    assert cli.main(["check", str(template), "-v", str(values)]) == 0
    assert cli.main(["check", str(tmp_path / "none.docx")]) == 2


def test_text_block_tags_and_loop_names():
    text = ("{for row in rows}\n{row.a} {total}{for x in row.items}{x + y}{/for}\n{/for}"
            "{if row}{x}{elif 1 +}{else}{/if}\n{for 1 in z}{/for}")
    found = murvel.placeholders(text.encode(), kind="text")
    assert [(p.text, p.place, p.tag, p.names) for p in found] == [
        ("{for row in rows}", "line 1", "for", ("rows",)),
        ("{row.a}", "line 2", None, ()),                     # the loop's own name
        ("{total}", "line 2", None, ("total",)),
        ("{for x in row.items}", "line 2", "for", ()),       # a nested loop's expression reads the outer name
        ("{x + y}", "line 2", None, ("y",)),
        ("{/for}", "line 2", "/for", ()),
        ("{/for}", "line 3", "/for", ()),                    # a tag at its own line
        ("{if row}", "line 3", "if", ("row",)),              # after the loop: free again
        ("{x}", "line 3", None, ("x",)),
        ("{elif 1 +}", "line 3", "elif", ()),
        ("{else}", "line 3", "else", ()),
        ("{/if}", "line 3", "/if", ()),
        ("{for 1 in z}", "line 4", "for", ("z",)),
        ("{/for}", "line 4", "/for", ()),
    ]
    assert found[9].error.startswith("SyntaxError") and found[12].error.startswith("SyntaxError")
    assert all(p.error is None for k, p in enumerate(found) if k not in (9, 12))
    assert missing(found, {"rows": [], "total": 1}) == ["y", "row", "x", "z"]


def tagged_document(path):
    """Tags of each kind a document holds: a paragraph block whose body holds
    a table (walked after the paragraphs, read inside the loop), a row block,
    an inline loop, a text after the loop."""
    d = docx.Document()
    d.add_paragraph("{for c in customers}")
    d.add_paragraph("Dear {c.name}, {greeting}")
    t = d.add_table(rows=3, cols=2)
    t.cell(0, 0).text = "{for line in c.lines}"
    t.cell(1, 0).text = "{line.item}"
    t.cell(1, 1).text = "{line.price * rate}"
    t.cell(2, 0).text = "{/for}"
    d.add_paragraph("{/for}")
    d.add_paragraph("Items: {for i in items}{i}, {/for}{c}")
    d.save(path)


def test_document_block_tags_and_loop_names(tmp_path, monkeypatch, capsys):
    path = tmp_path / "t.docx"
    tagged_document(path)
    found = murvel.placeholders(path)
    assert [(p.place, p.text, p.tag, p.names) for p in found] == [
        ("body, paragraph 1", "{for c in customers}", "for", ("customers",)),
        ("body, paragraph 2", "{c.name}", None, ()),
        ("body, paragraph 2", "{greeting}", None, ("greeting",)),
        ("body, paragraph 3", "{/for}", "/for", ()),
        ("body, paragraph 4", "{for i in items}", "for", ("items",)),
        ("body, paragraph 4", "{i}", None, ()),
        ("body, paragraph 4", "{/for}", "/for", ()),
        ("body, paragraph 4", "{c}", None, ("c",)),             # after both loops: free
        ("body, table 1, row 1, cell 1", "{for line in c.lines}", "for", ()),
        ("body, table 1, row 2, cell 1", "{line.item}", None, ()),
        ("body, table 1, row 2, cell 2", "{line.price * rate}", None, ("rate",)),
        ("body, table 1, row 3, cell 1", "{/for}", "/for", ()),
    ]
    assert [p.whole for p in found[8:]] == [True] * 4
    # the Parts' filler lists the tags as failed placeholders, at the same places
    assert_agrees(found, fill_records(path, tmp_path / "o.docx", "{}"))

    values = tmp_path / "v.json"
    values.write_text(json.dumps({"customers": [], "items": [], "rate": 1}), encoding="utf-8")
    assert cli.main(["check", str(path), "--values", str(values)]) == 1
    out, err = capsys.readouterr()
    assert "body, paragraph 1: {for c in customers} (for tag)  reads customers" in out.splitlines()
    assert "body, table 1, row 2, cell 2: {line.price * rate} (whole cell)  reads rate" in out.splitlines()
    assert "missing from the values: greeting, c" in err
