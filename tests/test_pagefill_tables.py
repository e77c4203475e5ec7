"""Frames in tables as word processors make them, and pictures sized to their place.

Merged cells, cells with several paragraphs, fields and pictures in written
cells, added rows that keep their row's look column by column, a frame that
fails half way, and byte streams that are too wide or no picture at all.
"""

import io
import json
import subprocess
import sys
from pathlib import Path

import docx
import pandas as pd
import pytest
from docx.enum.table import WD_CELL_VERTICAL_ALIGNMENT
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.oxml import OxmlElement, parse_xml
from docx.oxml.ns import nsdecls, qn
from docx.shared import Inches, Pt
from lxml import etree
from PIL import Image

from murvel.pagefill import PageFill

VALIDATOR = Path(__file__).resolve().parent / "tools" / "validate_ooxml.py"
EMU_PER_INCH = 914400


def png(width=8, height=4, dpi=None):
    stream = io.BytesIO()
    Image.new("RGB", (width, height), "red").save(stream, "PNG", **({"dpi": (dpi, dpi)} if dpi else {}))
    stream.seek(0)
    return stream


def fill(tmp_path, doc, env):
    template, result = tmp_path / "template.docx", tmp_path / "result.docx"
    doc.save(template)
    failed = PageFill()(str(template), str(result), env)
    return failed, docx.Document(result), result


def visible(table):
    """The text of each w:tc of each row: one entry per visible cell."""
    return [["".join(tc.xpath(".//w:t/text()")) for tc in tr.xpath("./w:tc")] for tr in table._tbl.xpath("./w:tr")]


def problems(path):
    run = subprocess.run([sys.executable, str(VALIDATOR), str(path), "--json", "--strict"],
                         capture_output=True, text=True)
    return [p for p in json.loads(run.stdout)["problems"] if "w:zoom" not in json.dumps(p)]


def xml_of(element):
    return None if element is None else etree.tostring(element)


def field_marks(element):
    return [f.get(qn("w:fldCharType")) for f in element.xpath(".//w:fldChar")]


def add_field(paragraph, code):
    """A field as Word writes it: begin, code, separate, result, end, one run each."""
    for kind, text in (("begin", None), (None, code), ("separate", None), (None, "RESULT"), ("end", None)):
        run = paragraph.add_run()
        if kind:
            mark = OxmlElement("w:fldChar")
            mark.set(qn("w:fldCharType"), kind)
            run._r.append(mark)
        elif text == code:
            instr = OxmlElement("w:instrText")
            instr.text = code
            run._r.append(instr)
        else:
            run.text = text


# ---------------------------------------------------------------------------
# Merged cells: one value per visible cell, none lost


def spanned(doc):
    table = doc.add_table(rows=2, cols=3)
    for c, head in enumerate(["name", "qty", "note"]):
        table.cell(0, c).text = head
    table.cell(1, 0).merge(table.cell(1, 2)).text = "{df}"  # one cell over the three grid columns
    return table


def grid_before(doc):
    table = doc.add_table(rows=2, cols=3)
    for c, head in enumerate(["name", "qty", "note"]):
        table.cell(0, c).text = head
    tr = table.rows[1]._tr
    tr.remove(tr.tc_lst[0])  # the row starts one grid column late
    tr.get_or_add_trPr().insert(0, parse_xml(f'<w:gridBefore {nsdecls("w")} w:val="1"/>'))
    tr.tc_lst[0].xpath("./w:p")[0].append(parse_xml(f'<w:r {nsdecls("w")}><w:t>{{df}}</w:t></w:r>'))
    return table


def merged_down(doc):
    table = doc.add_table(rows=3, cols=2)
    table.cell(0, 0).text, table.cell(0, 1).text = "name", "qty"
    table.cell(1, 0).text = "{df}"
    table.cell(1, 1).merge(table.cell(2, 1)).text = "note"  # the second column merged over two rows
    return table


def placeholder_merged_down(doc):
    table = doc.add_table(rows=3, cols=2)
    table.cell(0, 0).text, table.cell(0, 1).text = "name", "qty"
    table.cell(1, 0).merge(table.cell(2, 0)).text = "{df}"
    table.cell(2, 1).text = "old"
    return table


@pytest.mark.parametrize(
    "build, expected, vmerge",
    [
        # the spanning cell is divided: two cells over the same three grid columns
        (spanned, [["name", "qty", "note"], ["r1", "1"], ["r2", "2"]], [[], [], []]),
        (grid_before, [["name", "qty", "note"], ["r1", "1"], ["r2", "2"]], [[], [], []]),
        # a value written below a merge's first cell ends the merge there
        (merged_down, [["name", "qty"], ["r1", "1"], ["r2", "2"]], [[], ["restart"], []]),
        (placeholder_merged_down, [["name", "qty"], ["r1", "1"], ["r2", "2"]], [[], ["restart"], []]),
    ],
    ids=["gridSpan", "gridBefore", "vMerge", "vMerge-placeholder"],
)
def test_each_value_lands_in_its_own_visible_cell(tmp_path, build, expected, vmerge):
    doc = docx.Document()
    build(doc)
    failed, result, path = fill(tmp_path, doc, {"df": pd.DataFrame({"name": ["r1", "r2"], "qty": [1, 2]})})
    table = result.tables[0]
    assert failed == [] and visible(table) == expected
    assert len(table._tbl.tblGrid.gridCol_lst) == 3 - (build is merged_down or build is placeholder_merged_down)
    assert {sum(tc.grid_span for tc in tr.tc_lst) + tr.grid_before for tr in table._tbl.tr_lst} == {len(table.columns)}
    assert [[m.get(qn("w:val")) for m in tr.xpath("./w:tc/w:tcPr/w:vMerge")] for tr in table._tbl.tr_lst] == vmerge
    assert problems(path) == []


def test_written_cells_hold_only_their_value_and_keep_fields_and_pictures(tmp_path):
    doc = docx.Document()
    table = doc.add_table(rows=2, cols=4)
    table.cell(1, 0).paragraphs[0].add_run("{df}").bold = True
    add_field(table.cell(1, 1).paragraphs[0], " FORMCHECKBOX ")  # a check box, no text of its own
    table.cell(1, 2).paragraphs[0].add_run().add_picture(png())
    stale = table.cell(1, 3)
    stale.paragraphs[0].add_run("sample").italic = True
    stale.paragraphs[0].add_run(" qty")
    stale.add_paragraph("second line of the sample")
    stale.add_paragraph()
    mark = stale.add_paragraph("marked")._p
    mark.insert(1, parse_xml(f'<w:bookmarkStart {nsdecls("w")} w:id="7" w:name="here"/>'))
    mark.append(parse_xml(f'<w:bookmarkEnd {nsdecls("w")} w:id="7"/>'))
    add_field(stale.add_paragraph("page "), " PAGE ")
    failed, result, path = fill(tmp_path, doc, {"df": pd.DataFrame([["a", "b", "c", "d"]])})
    cells = result.tables[0].rows[1].cells
    assert failed == []
    assert [c.paragraphs[0].runs[0].text for c in cells] == ["a", "b", "c", "d"]
    assert cells[0].paragraphs[0].runs[0].bold and cells[3].paragraphs[0].runs[0].italic
    # the check box and the page field stay whole (with their result text), the picture stays
    assert field_marks(cells[1]._tc) == field_marks(cells[3]._tc) == ["begin", "separate", "end"]
    assert len(cells[2]._tc.xpath(".//pic:pic")) == 1
    assert cells[3].text == "d\nRESULT"
    # emptied paragraphs go; a bookmark among them moves into the value's paragraph
    assert [m.get(qn("w:name")) for m in cells[3].paragraphs[0]._p.xpath("./w:bookmarkStart")] == ["here"]
    assert problems(path) == []


# ---------------------------------------------------------------------------
# Added rows look like the row that held the placeholder


def test_added_rows_look_like_the_placeholder_row_column_by_column(tmp_path):
    doc = docx.Document()
    table = doc.add_table(rows=3, cols=3)
    table.cell(0, 0).text = "head"
    looks = [  # alignment, vertical alignment, shading, bold, italic
        (WD_ALIGN_PARAGRAPH.LEFT, WD_CELL_VERTICAL_ALIGNMENT.TOP, "DDEEFF", True, None),
        (WD_ALIGN_PARAGRAPH.RIGHT, WD_CELL_VERTICAL_ALIGNMENT.BOTTOM, "FFEEDD", None, True),
        (WD_ALIGN_PARAGRAPH.CENTER, WD_CELL_VERTICAL_ALIGNMENT.CENTER, "EEFFEE", None, None),
    ]
    for c, (align, valign, fill_, bold, italic) in enumerate(looks):
        cell = table.cell(1, c)
        cell.vertical_alignment = valign
        cell._tc.get_or_add_tcPr().append(parse_xml(f'<w:shd {nsdecls("w")} w:val="clear" w:fill="{fill_}"/>'))
        paragraph = cell.paragraphs[0]
        paragraph.alignment = align
        paragraph.paragraph_format.space_after = Pt(0)
        run = paragraph.add_run("{df}" if c == 0 else "x")
        run.bold, run.italic = bold, italic
    table.cell(2, 0).text = "TOTAL"
    frame = pd.DataFrame([[f"{r}.{c}" for c in range(3)] for r in range(4)])
    failed, result, _ = fill(tmp_path, doc, {"df": frame})
    rows = result.tables[0].rows
    assert failed == [] and len(rows) == 5
    assert [[c.text for c in row.cells] for row in rows[1:]] == frame.values.tolist()
    placeholder_row = rows[1]._tr
    for row in rows[3:]:  # the added rows
        for new, old in zip(row._tr.tc_lst, placeholder_row.tc_lst, strict=True):
            assert xml_of(new.tcPr) == xml_of(old.tcPr)
            new_p, old_p = new.xpath("./w:p"), old.xpath("./w:p")
            assert len(new_p) == 1 and xml_of(new_p[0].pPr) == xml_of(old_p[0].pPr)
            assert [xml_of(r.rPr) for r in new_p[0].r_lst] == [xml_of(old_p[0].r_lst[0].rPr)]
    # the row that was there keeps its own look and holds the values alone
    assert rows[2].cells[0].text == "1.0" and rows[2].cells[0].paragraphs[0].runs[0].bold is None


def test_a_new_column_takes_the_placeholder_cells_look_and_rows_without_runs_their_own(tmp_path):
    doc = docx.Document()
    table = doc.add_table(rows=1, cols=2)
    cell = table.cell(0, 0)
    cell.paragraphs[0].alignment = WD_ALIGN_PARAGRAPH.CENTER
    cell.paragraphs[0].add_run("{df}").bold = True
    empty = table.cell(0, 1).paragraphs[0]  # no run; right-aligned, its mark in italics
    empty.alignment = WD_ALIGN_PARAGRAPH.RIGHT
    empty._p.get_or_add_pPr().append(parse_xml(f'<w:rPr {nsdecls("w")}><w:i/></w:rPr>'))
    failed, result, _ = fill(tmp_path, doc, {"df": pd.DataFrame([[1, 2, 3], [4, 5, 6]])})
    rows = result.tables[0].rows
    assert failed == [] and [[c.text for c in r.cells] for r in rows] == [["1", "2", "3"], ["4", "5", "6"]]
    for row in rows:
        looks = [(c.paragraphs[0].alignment, c.paragraphs[0].runs[0].bold, c.paragraphs[0].runs[0].italic)
                 for c in row.cells]
        assert looks == [(WD_ALIGN_PARAGRAPH.CENTER, True, None), (WD_ALIGN_PARAGRAPH.RIGHT, None, True),
                         (WD_ALIGN_PARAGRAPH.CENTER, True, None)]


# ---------------------------------------------------------------------------
# Failures leave the document as it was at that place


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def test_a_frame_that_fails_half_way_is_not_written(tmp_path):
    doc = docx.Document()
    table = doc.add_table(rows=2, cols=2)
    table.cell(0, 0).text = "head"
    table.cell(1, 0).text = "{df}"
    before = etree.tostring(table._tbl)
    frame = pd.DataFrame({"a": [1, 2, Unprintable(), 4], "b": list("wxyz")})
    failed, result, _ = fill(tmp_path, doc, {"df": frame})
    assert failed == ["df"]
    assert etree.tostring(result.tables[0]._tbl) == before


@pytest.mark.parametrize("in_cell", [False, True])
def test_a_stream_that_is_no_picture_leaves_its_placeholder(tmp_path, in_cell):
    doc = docx.Document()
    paragraph = doc.add_table(rows=1, cols=1).cell(0, 0).paragraphs[0] if in_cell else doc.add_paragraph()
    paragraph.add_run("Logo: {logo}").bold = True
    failed, result, _ = fill(tmp_path, doc, {"logo": io.BytesIO(b"not a picture")})
    paragraph = result.tables[0].cell(0, 0).paragraphs[0] if in_cell else result.paragraphs[0]
    assert failed == ["logo"]
    assert [(r.text, r.bold) for r in paragraph.runs] == [("Logo: {logo}", True)]


# ---------------------------------------------------------------------------
# Pictures fit the space they go into


def picture_sizes(element):
    return [(int(e.get("cx")), int(e.get("cy"))) for e in element.xpath(".//wp:extent")]


@pytest.mark.parametrize(
    "place, size, dpi, width",
    [
        # 3000 px at 72 dpi is 41.7 inches: down to the text width (8.5 - 2 x 1.25 inches), aspect kept
        ("body", (3000, 2000), None, 6.0),
        ("body", (300, 200), 300, 1.0),  # small enough: never enlarged
        ("two columns", (3000, 2000), None, (6.0 - 0.5) / 2),
        # a 2-inch cell, less its default margins of 0.075 inch each side
        ("cell", (3000, 2000), None, 2.0 - 0.15),
        ("header", (3000, 2000), None, 6.0),
    ],
)
def test_wide_pictures_are_scaled_down_to_fit(tmp_path, place, size, dpi, width):
    doc = docx.Document()
    section = doc.sections[0]
    section.page_width, section.left_margin, section.right_margin = Inches(8.5), Inches(1.25), Inches(1.25)
    if place == "cell":
        table = doc.add_table(rows=1, cols=2)
        for cell in table.columns[0].cells:
            cell.width = Inches(2)
        paragraph = table.cell(0, 0).paragraphs[0]
    elif place == "header":
        paragraph = section.header.paragraphs[0]
    else:
        paragraph = doc.add_paragraph()
        if place == "two columns":
            section._sectPr.append(parse_xml(f'<w:cols {nsdecls("w")} w:num="2" w:space="720"/>'))
    paragraph.add_run("{logo} ")
    env = {"logo": png(*size, dpi=dpi)}
    if place == "header":  # the paragraph alone, as the walk hands it over
        assert PageFill().replace_paragraph(paragraph, env) == []
        element = paragraph._p
    else:
        failed, result, _ = fill(tmp_path, doc, env)
        assert failed == []
        element = result.element.body
    [(cx, cy)] = picture_sizes(element)
    assert cx == pytest.approx(width * EMU_PER_INCH, abs=2)
    assert cy / cx == pytest.approx(size[1] / size[0], rel=1e-3)


def strip_grid_widths(table, cells_too=False, grid_cols=True):
    grid = table._tbl.tblGrid
    for col in list(grid.gridCol_lst):
        if grid_cols:
            col.attrib.pop(qn("w:w"), None)
        else:
            grid.remove(col)
    if cells_too:
        for tcw in table._tbl.xpath(".//w:tcW"):
            tcw.getparent().remove(tcw)


@pytest.mark.parametrize(
    "build, valid",
    [
        # <w:gridCol/>: the width is optional; the added cells get none
        (lambda t: strip_grid_widths(t), True),
        (lambda t: strip_grid_widths(t, cells_too=True), True),
        # an empty <w:tblGrid/>
        (lambda t: strip_grid_widths(t, grid_cols=False), True),
        # widths that do not read as widths count as none
        (lambda t: [c.set(qn("w:w"), "abc") for c in t._tbl.tblGrid.gridCol_lst], False),
        (lambda t: [c.set(qn("w:w"), "-5") for c in t._tbl.tblGrid.gridCol_lst], False),
    ],
    ids=["gridCol-without-width", "no-widths-at-all", "empty-grid", "text-width", "negative-width"],
)
def test_a_frame_in_a_table_whose_grid_has_no_widths(tmp_path, build, valid):
    doc = docx.Document()
    doc.add_paragraph("Dear {name}")
    table = doc.add_table(rows=1, cols=1)
    table.cell(0, 0).text = "{df}"
    build(table)
    env = {"name": "Ann", "df": pd.DataFrame({"item": ["pen", "ink"], "qty": [1, 2], "note": ["a", "b"]})}
    failed, result, path = fill(tmp_path, doc, env)
    assert failed == [] and result.paragraphs[0].text == "Dear Ann"
    table = result.tables[0]
    assert visible(table) == [["pen", "1", "a"], ["ink", "2", "b"]]
    assert table._tbl.xpath(".//w:tc[position() > 1]/w:tcPr/w:tcW") == []
    assert table._tbl.xpath("./w:tblGrid/w:gridCol[position() > 1]/@w:w") == []
    if valid:
        assert problems(path) == []


def test_a_spanning_cell_divided_in_a_grid_without_widths(tmp_path):
    doc = docx.Document()
    table = spanned(doc)
    strip_grid_widths(table, cells_too=True)
    failed, result, path = fill(tmp_path, doc, {"df": pd.DataFrame({"name": ["r1", "r2"], "qty": [1, 2]})})
    assert failed == [] and visible(result.tables[0]) == [["name", "qty", "note"], ["r1", "1"], ["r2", "2"]]
    assert problems(path) == []
