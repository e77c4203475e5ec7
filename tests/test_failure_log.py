"""Failed placeholders are logged with their place and reason; long frame
writes log their progress; nothing shows unless the application configures
logging. The unresolved lists stay as they are."""

import logging
import subprocess
import sys

import openpyxl
import pandas as pd
import pytest
from docx import Document

from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.plainfill import PlainFill


def warnings_of(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name and r.levelno == logging.WARNING]


def test_text_failures_name_line_and_reason(caplog):
    caplog.set_level(logging.INFO)
    text, failed = PlainFill()("a {x}\nb {y+} {1/0} {z}", {"z": 3})
    assert (text, failed) == ("a {x}\nb {y+} {1/0} 3", ["x", "y+", "1/0"])
    assert warnings_of(caplog, "murvel.plainfill") == [
        "placeholder 'x' not filled at line 1: NameError: name 'x' is not defined",
        "placeholder 'y+' not filled at line 2: SyntaxError: invalid syntax (<string>, line 1)",
        "placeholder '1/0' not filled at line 2: ZeroDivisionError: division by zero",
    ]


def test_workbook_failures_name_sheet_cell_and_header(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws["A1"] = "{df}"
    ws["B4"] = "total: {missing}"
    ws.oddHeader.center.text = "Page {nope}"
    wb.save(tmp_path / "t.xlsx")
    frame = pd.DataFrame({"a": range(12000)})
    failed = GridFill()(str(tmp_path / "t.xlsx"), str(tmp_path / "o.xlsx"), {"df": frame})
    assert failed == ["missing", "nope"]
    assert warnings_of(caplog, "murvel.gridfill") == [
        "placeholder 'missing' not filled at Data!B4: NameError: name 'missing' is not defined",
        "placeholder 'nope' not filled at Data, oddHeader, center part: NameError: name 'nope' is not defined",
    ]
    progress = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO and r.name == "murvel.gridfill"]
    assert progress[-1] == "frame at Data!A1: 12000 of 12000 rows written"
    assert len(progress) == 3


def test_document_failures_name_story_table_and_cell(tmp_path, caplog):
    caplog.set_level(logging.WARNING)
    doc = Document()
    doc.add_paragraph("Hello {who}")
    table = doc.add_table(rows=2, cols=2)
    table.cell(1, 1).text = "{bad.attr}"
    doc.sections[0].header.paragraphs[0].text = "H {1/0}"
    doc.save(tmp_path / "t.docx")
    failed = PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), {})
    assert failed == ["who", "bad.attr", "1/0"]
    assert warnings_of(caplog, "murvel.pagefill") == [
        "placeholder 'who' not filled at body, paragraph 1: NameError: name 'who' is not defined",
        "placeholder 'bad.attr' not filled at body, table 1, row 2, cell 2: NameError: name 'bad' is not defined",
        "placeholder '1/0' not filled at header of section 1 (default), paragraph 1: ZeroDivisionError: division by zero",
    ]


def test_a_placeholder_split_across_a_hyperlink_is_logged_as_such(tmp_path, caplog):
    from docx.oxml import parse_xml

    caplog.set_level(logging.WARNING)
    w = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
    doc = Document()
    doc.element.body.sectPr.addprevious(parse_xml(
        f'<w:p {w}><w:r><w:t>x {{cli</w:t></w:r><w:hyperlink w:anchor="a"><w:r><w:t>link</w:t></w:r></w:hyperlink>'
        f'<w:r><w:t>ent}}</w:t></w:r></w:p>'))
    doc.save(tmp_path / "t.docx")
    assert PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), {}) == ["clilinkent"]
    assert warnings_of(caplog, "murvel.pagefill") == [
        "placeholder 'clilinkent' not filled at body, paragraph 1: its text is split where runs cannot be joined"]


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def boom():
    raise Unprintable()


@pytest.mark.parametrize("handler_fails", [False, True])
def test_logging_never_fails_the_fill(caplog, handler_fails):
    # An exception whose text cannot be made, and a handler that raises:
    # the fill goes on and gives the same result.
    logger = logging.getLogger("murvel.plainfill")

    class Raising(logging.Handler):
        def emit(self, record):
            raise ValueError("handler broken")

    handler = Raising() if handler_fails else logging.NullHandler()
    logger.addHandler(handler)
    raise_exceptions = logging.raiseExceptions
    logging.raiseExceptions = False
    try:
        assert PlainFill()("{boom()} {1}", {"boom": boom}) == ("{boom()} 1", ["boom()"])
    finally:
        logging.raiseExceptions = raise_exceptions
        logger.removeHandler(handler)


def test_silent_unless_logging_is_configured():
    code = "from murvel.plainfill import PlainFill; print(PlainFill()('{x}', {}))"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout == "('{x}', ['x'])\n"
    assert run.stderr == ""


QUOTES_HINT = (" (the expression has typographic quotes \u2018\u2019, which Python does not read: type straight "
               "quotes ' or \" there, with the word processor's smart quotes turned off)")


@pytest.mark.parametrize("template, env, reason, hint", [
    ("{clinet}", {"client": 1, "clients": 2}, "NameError: name 'clinet' is not defined",
     " (did you mean 'client' or 'clients'?)"),
    ("{fromat(x, ',')}", {"x": 1}, "NameError: name 'fromat' is not defined", " (did you mean 'format'?)"),
    ("{zzz}", {"client": 1}, "NameError: name 'zzz' is not defined", ""),
    ("{format(x, \u2018,.2f\u2019)}", {"x": 1}, "SyntaxError: invalid character '\u2018' (U+2018) (<string>, line 1)",
     QUOTES_HINT),
])
def test_reasons_hint_at_close_names_and_typographic_quotes(caplog, template, env, reason, hint):
    from murvel import _explain

    caplog.set_level(logging.INFO)
    text, failed = PlainFill()(template, env)
    assert failed == [template[1:-1]] and text == template  # the unresolved list as ever
    message, = warnings_of(caplog, "murvel.plainfill")
    assert message == f"placeholder {template[1:-1]!r} not filled at line 1: {reason}{hint}"
    explained = _explain.reason(template[1:-1], env)  # the command line's report
    assert explained.endswith(hint) and explained.startswith(reason.split(" (")[0])
