"""murvel.values: sized pictures, links and rich text, in every story of a
document, in workbook cells, through the batch's workers and the command
line's values files."""

import io
import json
import pickle
import subprocess
import sys
from pathlib import Path

import docx
import openpyxl
import pytest
from docx.oxml import parse_xml
from lxml import etree
from PIL import Image

from murvel import cli
from murvel.batch import fill_many
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.values import Cm, Inches, Link, Mm, Picture, Piece, Pt, Rich, parse_length

HERE = Path(__file__).resolve().parent
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
NS = {"w": W, "wp": "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing",
      "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships"}
FOOTNOTES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footnotes"


def xp(element, query):
    return etree._Element.xpath(element, query, namespaces=NS)


def png(w=200, h=100):
    stream = io.BytesIO()
    Image.new("RGB", (w, h), "red").save(stream, "PNG")
    return stream.getvalue()


@pytest.fixture(scope="module")
def stories(tmp_path_factory):
    """"B {v} end" in the body, a table cell, the header, the footer and a
    footnote (a real document's notes part)."""
    path = tmp_path_factory.mktemp("doc") / "t.docx"
    d = docx.Document(HERE / "fixtures" / "real" / "mammoth__footnote-hyperlink.docx")
    for p in list(d.paragraphs):
        p._p.getparent().remove(p._p)
    for t in d.tables:
        t._tbl.getparent().remove(t._tbl)
    d.add_paragraph("B {v} end")
    d.add_table(rows=1, cols=1).cell(0, 0).text = "C {v} end"
    d.sections[0].header.paragraphs[0].text = "H {v} end"
    d.sections[0].footer.paragraphs[0].text = "F {v} end"
    notes = d.part.part_related_by(FOOTNOTES)
    root = etree.fromstring(notes.blob)
    note = xp(root, "w:footnote[not(@w:type)]")[0]
    for p in xp(note, ".//w:p")[1:]:
        p.getparent().remove(p)
    first = xp(note, ".//w:p")[0]
    for r in xp(first, "./w:r[w:t] | ./w:hyperlink"):
        first.remove(r)
    first.append(parse_xml(f'<w:r xmlns:w="{W}"><w:t xml:space="preserve">N {{v}} end</w:t></w:r>'))
    notes._blob = etree.tostring(root)
    d.save(path)
    return path


def story_roots(path):
    """The XML root of each story, in the order body, header, footer, notes."""
    d = docx.Document(path)
    notes = d.part.part_related_by(FOOTNOTES)
    return {"body": d.element, "header": d.sections[0].header._element, "footer": d.sections[0].footer._element,
            "notes": etree.fromstring(notes.blob)}, d


def paragraphs_with(root, word):
    return [p for p in xp(root, ".//w:p")
            if "".join(xp(p, ".//w:t/text()")).startswith(word)]


@pytest.mark.parametrize("where, word", [("body", "B"), ("body", "C"), ("header", "H"), ("footer", "F"), ("notes", "N")])
def test_link_and_rich_text_in_every_story(stories, tmp_path, where, word):
    value = Rich(["paid ", Piece("in full", bold=True, color="#c00000", size=14), Link(" site", "https://example.org/x")])
    out = tmp_path / "o.docx"
    assert PageFill()(str(stories), str(out), {"v": value}) == []
    roots, d = story_roots(out)
    [p] = paragraphs_with(roots[where], word)
    runs = xp(p, ".//w:r[w:t]")
    assert ["".join(xp(r, "w:t/text()")) for r in runs] == [f"{word} ", "paid ", "in full", " site", " end"]
    bold = runs[2]
    assert xp(bold, "w:rPr/w:b") and xp(bold, "w:rPr/w:color/@w:val") == ["C00000"]
    assert xp(bold, "w:rPr/w:sz/@w:val") == ["28"]
    assert not xp(runs[1], "w:rPr/w:b")
    [link] = xp(p, "w:hyperlink")
    rid = link.get(f"{{{NS['r']}}}id")
    part = {"body": d.part, "header": d.sections[0].header.part, "footer": d.sections[0].footer.part,
            "notes": d.part.part_related_by(FOOTNOTES)}[where]
    assert part.rels[rid].target_ref == "https://example.org/x" and part.rels[rid].is_external


@pytest.mark.parametrize("where, word", [("body", "B"), ("header", "H"), ("notes", "N")])
def test_sized_picture_in_every_story(stories, tmp_path, where, word):
    out = tmp_path / "o.docx"
    assert PageFill()(str(stories), str(out), {"v": Picture(png(), width=Mm(40))}) == []
    roots, _ = story_roots(out)
    [p] = paragraphs_with(roots[where], word)
    assert "".join(xp(p, ".//w:t/text()")) == f"{word}  end"
    [extent] = xp(p, ".//wp:extent")
    assert (int(extent.get("cx")), int(extent.get("cy"))) == (Mm(40), Mm(20))  # proportions kept


def test_value_in_a_text_box(tmp_path):
    out = tmp_path / "o.docx"
    src = HERE / "fixtures" / "real" / "poi__60316.docx"
    env = {"note": Rich([Piece("boxed", italic=True)]), "client": "c", "title": "t", "logo": io.BytesIO(png())}
    assert PageFill()(str(src), str(out), env) == []
    box = docx.Document(out).element.xpath(".//w:txbxContent//w:r[w:rPr/w:i]//w:t/text()")
    assert "boxed" in box


@pytest.mark.parametrize("asked, fit, expected", [
    (dict(width=Cm(4)), True, (Cm(4), Cm(2))),
    (dict(height=Inches(1)), True, (Inches(2), Inches(1))),
    (dict(width=Cm(4), height=Cm(4)), True, (Cm(4), Cm(4))),        # both given: as asked
    (dict(width=Cm(40)), True, "fitted"),                             # wider than the page: scaled down
    (dict(width=Cm(40)), False, (Cm(40), Cm(20))),                    # unless asked not to
    ({}, True, (Inches(200 / 72), Inches(100 / 72))),                 # its own size (72 dpi)
])
def test_picture_sizes(tmp_path, asked, fit, expected):
    d = docx.Document()
    d.add_paragraph("{p}")
    d.save(tmp_path / "t.docx")
    PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), {"p": Picture(png(), fit=fit, **asked)})
    [shape] = docx.Document(tmp_path / "o.docx").inline_shapes
    section = d.sections[0]
    if expected == "fitted":
        room = section.page_width - section.left_margin - section.right_margin
        assert shape.width == room and abs(shape.height - room // 2) <= 1
    else:
        assert (shape.width, shape.height) == pytest.approx(expected, abs=2)


def test_several_values_in_one_run_and_plain_text_stays_literal(tmp_path):
    d = docx.Document()
    d.add_paragraph().add_run("{p}{a}, {b} and {c} / {a}").bold = True
    d.save(tmp_path / "t.docx")
    env = {"a": Link("A", "https://a.example"), "b": "Alder & Finch <Ltd>", "c": Rich(["x\ty\fz"]),
           "p": Picture(png())}
    assert PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), env) == []
    p = docx.Document(tmp_path / "o.docx").paragraphs[0]
    assert p.text == "A, Alder & Finch <Ltd> and x\tyz / A"
    # the picture stands where its placeholder stood, before the first link
    assert [e.tag.rsplit("}", 1)[1] for e in p._p.xpath("w:r[w:drawing] | w:hyperlink")] == ["r", "hyperlink", "hyperlink"]
    assert p._p.xpath(".//w:br/@w:type") == ["page"]  # a form feed in rich text is a page break
    assert len(p._p.xpath("w:hyperlink")) == 2
    assert all(r.bold for r in p.runs)  # the template run's formatting carries over


@pytest.mark.parametrize("filler", ["parts", "fill"])
def test_values_in_data_frame_cells(tmp_path, filler):
    """A frame's cells keep what the values are: rich text its formatting, a
    link its hyperlink, a picture its size, in the table's own row and in
    the rows the frame adds."""
    import pandas as pd

    import murvel

    d = docx.Document()
    table = d.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "{frame}"
    table.cell(0, 1).paragraphs[0].add_run("old").italic = True
    d.save(tmp_path / "t.docx")
    rich = Rich(["x ", Piece("bold", bold=True, color="C00000")])
    frame = pd.DataFrame({"a": [rich, Link("site", "https://example.org"), "plain"],
                          "b": [Picture(png(), width=Mm(10)), rich, 2]})
    fill = PageFill() if filler == "parts" else murvel.fill
    assert fill(str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), {"frame": frame}) == []
    out = docx.Document(tmp_path / "o.docx")
    cells = [[c for c in row.cells] for row in out.tables[0].rows]
    assert [[c.text for c in row] for row in cells] == [["x bold", ""], ["site", "x bold"], ["plain", "2"]]
    for cell in (cells[0][0], cells[1][1]):
        runs = xp(cell._tc, ".//w:r")
        assert [bool(xp(r, "w:rPr/w:b")) for r in runs] == [False, True]
        assert xp(runs[1], "w:rPr/w:color/@w:val") == ["C00000"]
    assert xp(cells[0][1]._tc, ".//w:r/w:rPr/w:i")  # the cell's run formatting carries over
    [extent] = xp(cells[0][1]._tc, ".//wp:extent")
    assert (int(extent.get("cx")), int(extent.get("cy"))) == (Mm(10), Mm(5))
    [link] = xp(cells[1][0]._tc, "w:p/w:hyperlink")
    assert out.part.rels[link.get(f"{{{NS['r']}}}id")].target_ref == "https://example.org"


def test_a_frame_with_a_picture_that_cannot_be_made_leaves_the_table(tmp_path):
    import pandas as pd

    d = docx.Document()
    d.add_table(rows=1, cols=1).cell(0, 0).text = "{frame}"
    d.save(tmp_path / "t.docx")
    frame = pd.DataFrame([[Rich(["a"]), Picture(b"no picture here")]])
    assert PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), {"frame": frame}) == ["frame"]
    assert [c.text for c in docx.Document(tmp_path / "o.docx").tables[0]._cells] == ["{frame}"]


def test_workbook_cells(tmp_path):
    wb = openpyxl.Workbook()
    ws = wb.active
    for ref, text in {"A1": "{link}", "A2": "{rich}", "A3": "{pic}", "A4": "see {link}, {rich}", "A5": "x {pic}"}.items():
        ws[ref] = text
    wb.save(tmp_path / "t.xlsx")
    env = {"link": Link("site", "https://example.org"), "pic": Picture(png(), width=Mm(40)),
           "rich": Rich(["a ", Piece("b", bold=True, color="00AA00")])}
    assert GridFill()(str(tmp_path / "t.xlsx"), str(tmp_path / "o.xlsx"), env) == ["pic"]  # no picture inside text
    out = openpyxl.load_workbook(tmp_path / "o.xlsx", rich_text=True).active
    assert (out["A1"].value, out["A1"].hyperlink.target) == ("site", "https://example.org")
    rich = out["A2"].value
    assert str(rich) == "a b" and rich[1].font.b and rich[1].font.color.rgb == "FF00AA00"
    assert out["A3"].value is None and out["A4"].value == "see site, a b" and out["A5"].value == "x {pic}"
    import zipfile

    drawing = zipfile.ZipFile(tmp_path / "o.xlsx").read("xl/drawings/drawing1.xml").decode()
    assert 'cx="1438275" cy="723900"' in drawing  # 40 mm wide (151 px), proportions kept


def test_bad_values_are_refused_when_made():
    with pytest.raises(ValueError, match="cannot hold"):
        Piece("x\x00")
    with pytest.raises(ValueError, match="cannot hold"):
        Link("a", "b\ud800")
    with pytest.raises(ValueError):
        Piece("x", color="red")
    with pytest.raises(ValueError):
        Picture(png(), width=-1)
    with pytest.raises(TypeError):
        Picture(42)
    with pytest.raises(TypeError):
        str(Picture(png()))


@pytest.mark.parametrize("text, emu", [("40mm", Mm(40)), ("4 cm", Cm(4)), ("1.5in", Inches(1.5)), ("12pt", Pt(12)),
                                       (914400, 914400), ("100emu", 100), (None, None)])
def test_lengths(text, emu):
    assert parse_length(text) == emu


@pytest.mark.parametrize("bad", ["40", "mm", "4 furlongs", True, 1.5])
def test_bad_lengths(bad):
    with pytest.raises((ValueError, TypeError)):
        parse_length(bad)


def test_values_pickle_and_go_through_the_batch(tmp_path):
    values = {"v": Rich([Piece("big", size=20), Link("l", "https://l.example")]), "p": Picture(png(), height=Cm(1))}
    assert pickle.loads(pickle.dumps(values)) == values
    d = docx.Document()
    d.add_paragraph("{v} {p}")
    d.save(tmp_path / "t.docx")
    [result] = fill_many(str(tmp_path / "t.docx"), [(str(tmp_path / "o.docx"), values)], max_workers=1)
    assert result.ok and result.unresolved == []
    out = docx.Document(tmp_path / "o.docx")
    assert out.paragraphs[0].text == "bigl " and out.inline_shapes[0].height == Cm(1)


def test_values_files_on_the_command_line(tmp_path):
    (tmp_path / "logo.png").write_bytes(png())
    (tmp_path / "v.json").write_text(json.dumps({
        "site": {"link": {"text": "our site", "url": "https://example.org"}},
        "logo": {"picture": "logo.png", "width": "40mm"},
        "note": {"rich": ["plain ", {"text": "bold", "bold": True}, {"link": {"text": "l", "url": "https://l"}}]},
    }), encoding="utf-8")
    d = docx.Document()
    d.add_paragraph("{site} {logo} {note}")
    d.save(tmp_path / "t.docx")
    assert cli.main(["fill", str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), "-v", str(tmp_path / "v.json")]) == 0
    out = docx.Document(tmp_path / "o.docx")
    p = out.paragraphs[0]
    assert p.text == "our site  plain boldl" and len(p._p.xpath("w:hyperlink")) == 2
    assert out.inline_shapes[0].width == Mm(40)
    (tmp_path / "bad.json").write_text(json.dumps({"logo": {"picture": "logo.png", "width": "wide"}}), encoding="utf-8")
    assert cli.main(["fill", str(tmp_path / "t.docx"), str(tmp_path / "o2.docx"), "-v", str(tmp_path / "bad.json")]) == 2


def test_a_picture_that_cannot_be_made_leaves_its_run(tmp_path):
    d = docx.Document()
    d.add_paragraph().add_run("A {p} B {x}").italic = True
    d.save(tmp_path / "t.docx")
    env = {"p": Picture(b"no picture here"), "x": 1}
    assert PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), env) == ["p"]
    p = docx.Document(tmp_path / "o.docx").paragraphs[0]
    assert [(r.text, r.italic) for r in p.runs] == [("A {p} B 1", True)]


def test_no_leak_with_values(tmp_path):
    """Links, rich text and sized pictures, filled and failing, in
    paragraphs and a frame's cells, and page breaks from strings, over many
    calls: no reference kept, no memory kept."""
    import pandas as pd

    sys.path.insert(0, str(HERE))
    from test_leaks import measure

    page, grid = PageFill(), GridFill(restore=False)
    page.page_breaks = True
    d = docx.Document()
    body = d.element.body
    env = {"l": Link("L", "https://l.example"), "r": Rich(["a", Piece("b", bold=True)]),
           "p": Picture(png(), width=Mm(10)), "bad": Picture(b"junk"), "f": "1\f2"}
    env["frame"] = pd.DataFrame([[env["r"], env["l"]], [env["p"], env["f"]]])
    d.add_table(rows=1, cols=1).cell(0, 0).text = "{frame}"
    d.save(tmp_path / "f.docx")
    wb = openpyxl.Workbook()
    for ref, text in {"A1": "{l}", "A2": "{r}", "A3": "{p}", "A4": "{bad}", "A5": "x {p}"}.items():
        wb.active[ref] = text
    wb.save(tmp_path / "t.xlsx")
    template, out = str(tmp_path / "t.xlsx"), str(tmp_path / "o.xlsx")

    def paragraph():
        p = d.add_paragraph("x {l} {r} {p} {bad} {f} y")
        assert page.replace_paragraph(p, env) == ["bad"]
        body.remove(p._p)

    def workbook():
        assert grid(template, out, env) == ["bad", "p"]

    def frame():
        assert page(str(tmp_path / "f.docx"), str(tmp_path / "fo.docx"), env) == []

    for call, calls in ((paragraph, 150), (workbook, 30), (frame, 30)):
        watched = [page, grid, env, *env.values()]
        changes, kept, _ = measure(call, watched, calls, traced_window=calls // 3)
        assert changes == [0] * len(watched)
        assert kept < 64 * 1024, f"{call.__name__}: {kept} bytes kept"
