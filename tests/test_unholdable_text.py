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


def _fill_command(template, out, env, tmp_path):
    import json

    from murvel import cli

    values = tmp_path / "v.json"
    values.write_text(json.dumps({k: v.values.tolist() if isinstance(v, pandas.DataFrame) else v for k, v in env.items()}))
    assert cli.main(["fill", template, out, "-v", str(values)]) == 0
    return []


def _fill_batch(template, out, env, tmp_path):
    from murvel.batch import fill_many

    [result] = fill_many(template, [(out, env)], max_workers=1)
    assert result.ok
    return result.unresolved


def _fill_blocks(template, out, env, tmp_path):
    from murvel.blocks import PageFill as BlocksPageFill

    return BlocksPageFill()(template, out, env)


def _fill(template, out, env, tmp_path):
    import murvel

    return murvel.fill(template, out, env)


@pytest.mark.parametrize("entry", [_fill, _fill_batch, _fill_command, _fill_blocks])
def test_form_feed_is_a_page_break_beyond_the_parts(document, tmp_path, entry):
    """murvel.fill, the batch, the command (and the blocks' filler they use)
    write a string's form feed as a page break, wherever a run's text is
    written, the run's formatting kept; the Parts' filler fails it (above)."""
    out = str(tmp_path / "o.docx")
    assert entry(document, out, {"x": "1\f2", "y": 2, "frame": pandas.DataFrame([["ok", "3\f4"]])}, tmp_path) == []
    d = docx.Document(out)
    assert [p.text for p in d.paragraphs] == ["A: 12 end", "B: 12 and 2 tail"]
    assert [c.text for c in d.tables[0].rows[0].cells] == ["cell 12 here", "ok", "34"]
    assert d.sections[0].header.paragraphs[0].text == "head 12"
    page = './/w:br[@w:type="page"]'
    assert [len(p._p.xpath(page)) for p in d.paragraphs] == [1, 1]
    assert [len(c._tc.xpath(page)) for c in d.tables[0].rows[0].cells] == [1, 0, 1]
    assert len(d.sections[0].header._element.xpath(page)) == 1
    # the value's runs keep the placeholder run's formatting
    assert [(r.text, r.bold) for r in d.paragraphs[1].runs] == [("B: ", None), ("12", True), (" and 2", True), (" tail", None)]


@pytest.mark.parametrize("bad", [b for b in BAD if "\f" not in b])
def test_other_characters_still_fail_beyond_the_parts(document, tmp_path, bad):
    import murvel

    result = murvel.fill(document, str(tmp_path / "o.docx"), {"x": bad, "y": 2, "frame": pandas.DataFrame([["ok", bad]])})
    assert result == ["x", "x", "x", "frame", "x"]
    assert docx.Document(str(tmp_path / "o.docx")).paragraphs[0].text == "A: {x} end"
