"""A value whose text holds a character that XML cannot hold (a C0 control
but tab, line feed and carriage return; a lone surrogate; U+FFFE, U+FFFF)
fails its placeholder: listed, logged with the reason, and its place keeps
its text. Once such a value emptied the whole paragraph around it and the
call reported nothing."""

import logging

import docx
import openpyxl
import pandas
import pytest

from murvel.gridfill import GridFill
from murvel.pagefill import PageFill

BAD = ["A\f", "x\x00", "\x01", "a\x1fb", "lone \ud800", "\udfff", "\ufffe", "end \uffff"]


@pytest.fixture(scope="module")
def document(tmp_path_factory):
    """Every place a run's text is written: a run alone, a run with a second
    placeholder (filled in one pass), a table cell, a header and a table cell
    that takes a frame."""
    path = tmp_path_factory.mktemp("doc") / "t.docx"
    d = docx.Document()
    d.add_paragraph("A: {x} end")
    p = d.add_paragraph()
    p.add_run("B: ")
    p.add_run("{x} and {y}").bold = True
    p.add_run(" tail")
    table = d.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "cell {x} here"
    table.cell(0, 1).text = "{frame}"
    d.sections[0].header.paragraphs[0].text = "head {x}"
    d.save(path)
    return str(path)


@pytest.mark.parametrize("bad", BAD)
def test_document_keeps_the_placeholder(document, tmp_path, caplog, bad):
    frame = pandas.DataFrame([["ok", bad]])
    out = str(tmp_path / "o.docx")
    with caplog.at_level(logging.WARNING, logger="murvel.pagefill"):
        result = PageFill()(document, out, {"x": bad, "y": 2, "frame": frame})
    assert result == ["x", "x", "x", "frame", "x"]
    d = docx.Document(out)
    assert [p.text for p in d.paragraphs] == ["A: {x} end", "B: {x} and 2 tail"]
    assert d.paragraphs[1].runs[1].bold  # the run keeps its formatting too
    assert [c.text for c in d.tables[0].rows[0].cells] == ["cell {x} here", "{frame}"]
    assert d.sections[0].header.paragraphs[0].text == "head {x}"
    reasons = [r.getMessage() for r in caplog.records]
    assert len(reasons) == 5
    assert all("a character the file cannot hold" in m for m in reasons), reasons


def test_document_text_that_xml_holds_is_written(document, tmp_path):
    # tab, line feed and carriage return are held (as a tab and line breaks)
    out = str(tmp_path / "o.docx")
    result = PageFill()(document, out, {"x": "a\tb\nc\rd é \U0001F600", "y": 2, "frame": pandas.DataFrame([[1]])})
    assert result == []
    assert docx.Document(out).paragraphs[0].text == "A: a\tb\nc\nd é \U0001F600 end"


@pytest.fixture(scope="module")
def workbook(tmp_path_factory):
    path = tmp_path_factory.mktemp("wb") / "t.xlsx"
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "A: {x} end"
    ws["A2"] = "{x}"
    ws["A3"] = "{frame}"
    ws.oddHeader.center.text = "head {x}"
    wb.save(path)
    return str(path)


@pytest.mark.parametrize("bad", BAD)
def test_workbook_keeps_the_placeholder(workbook, tmp_path, caplog, bad):
    # Before, a surrogate or U+FFFE passed the cell and failed the save.
    out = str(tmp_path / "o.xlsx")
    frame = pandas.DataFrame([["ok", bad]])
    with caplog.at_level(logging.WARNING, logger="murvel.gridfill"):
        result = GridFill()(workbook, out, {"x": bad, "frame": frame})
    assert result == ["x", "x", "frame", "x"]
    ws = openpyxl.load_workbook(out).active
    assert [ws["A1"].value, ws["A2"].value, ws["A3"].value, ws["B3"].value] == ["A: {x} end", "{x}", "{frame}", None]
    assert ws.oddHeader.center.text == "head {x}"
    assert all("a character the file cannot hold" in r.getMessage() for r in caplog.records)
    assert len(caplog.records) == 4
