"""The example report, run end to end as a user runs it."""

import importlib.util
import json
import re
import subprocess
import sys
import zipfile
from datetime import datetime
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "report.py"
TEMPLATES = ROOT / "examples" / "templates"
VALIDATOR = ROOT / "tests" / "tools" / "validate_ooxml.py"
PLACEHOLDER = re.compile(r"\{[^{}]+\}")


def test_templates_are_office_made_with_split_placeholders():
    from docx import Document

    for name in ("report_template.xlsx", "letter_template.docx"):
        with zipfile.ZipFile(TEMPLATES / name) as zf:
            assert "LibreOffice" in zf.read("docProps/app.xml").decode("utf-8"), name
    doc = Document(str(TEMPLATES / "letter_template.docx"))
    split = [p.text for p in doc.paragraphs
             if len(PLACEHOLDER.findall(p.text)) > sum(len(PLACEHOLDER.findall(r.text)) for r in p.runs)]
    # The subject, the date and the body each hold a placeholder that crosses a change of formatting.
    assert len(split) >= 3, split


@pytest.fixture(scope="module")
def report():
    for name in ("plainfill", "framesql", "gridfill", "pagefill"):
        pytest.importorskip(f"murvel.{name}")
    spec = importlib.util.spec_from_file_location("example_report", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def run(report, tmp_path_factory):
    """Run the example in a fresh folder, as `python examples/report.py OUTDIR`."""
    cwd = tmp_path_factory.mktemp("example")
    proc = subprocess.run([sys.executable, str(EXAMPLE), "out"], cwd=cwd,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return cwd / "out", proc.stdout


@pytest.fixture(scope="module")
def expected(report):
    orders, customers = report.sales_data()
    months = orders.groupby(orders["order_date"].dt.strftime("%b"), sort=False)["amount"].sum()
    per_customer = (orders.merge(customers, left_on="customer_id", right_on="id")
                    .groupby("name")["amount"].agg(["count", "sum"])
                    .sort_values("sum", ascending=False).head(5))
    return {"orders": len(orders), "total": round(float(orders["amount"].sum()), 2),
            "months": months, "top": per_customer}


def test_every_step_reports_nothing_unresolved(run):
    out, stdout = run
    steps = re.findall(r"^(\S+) written; unresolved placeholders: (.*)$", stdout, re.M)
    assert steps == [("report.xlsx", "[]"), ("letter.docx", "[]"), ("summary.txt", "[]")]
    assert sorted(p.name for p in out.iterdir()) == ["letter.docx", "report.xlsx", "summary.txt"]
    assert (out / "summary.txt").read_text(encoding="utf-8") == \
        "January to June 2024: 180 orders, 101,562.46 EUR, best month June.\n"


def test_workbook_holds_the_values_chart_and_logo(run, expected):
    from openpyxl import load_workbook

    out, _ = run
    ws = load_workbook(out / "report.xlsx").worksheets[0]
    left = [cell.value for row in ws.iter_rows() for cell in row if isinstance(cell.value, str)]
    assert not [text for text in left if PLACEHOLDER.search(text)]
    assert ws["A1"].value == "Sales report for January to June 2024"
    assert ws["A2"].value == "Prepared by Mira Holt on 01 July 2024"
    # Whole-cell placeholders give typed cells, formatted as the template says.
    assert ws["B4"].value == datetime(2024, 7, 1)
    assert (ws["B5"].value, ws["B6"].value) == (expected["orders"], expected["total"])
    assert "EUR" in ws["B6"].number_format
    assert ws["B7"].value == pytest.approx(expected["total"] / expected["orders"])
    assert ws["B8"].value == expected["top"].index[0]
    # The month frame fills A11:B16, values only, under the template's header row.
    assert [ws.cell(10, c).value for c in (1, 2)] == ["Month", "Sales (EUR)"]
    block = [(ws.cell(r, 1).value, ws.cell(r, 2).value) for r in range(11, 17)]
    assert [m for m, _ in block] == list(expected["months"].index)
    assert [s for _, s in block] == pytest.approx(list(expected["months"]))
    # The template's chart still reads that block, and its logo is still at F1.
    with zipfile.ZipFile(out / "report.xlsx") as zf:
        charts = [zf.read(n).decode("utf-8") for n in zf.namelist() if re.match(r"xl/charts/chart\d+\.xml$", n)]
    assert len(charts) == 1 and "Report!$B$11:$B$16" in charts[0] and "Report!$A$11:$A$16" in charts[0]
    anchors = sorted((img.anchor._from.col, img.anchor._from.row) for img in ws._images)
    assert (5, 0) in anchors


def test_workbook_plot_lands_at_its_cell(run):
    from openpyxl import load_workbook

    out, _ = run
    ws = load_workbook(out / "report.xlsx").worksheets[0]
    assert ws["A24"].value is None
    anchors = sorted((img.anchor._from.col, img.anchor._from.row) for img in ws._images)
    assert anchors == [(0, 23), (5, 0)]


def test_letter_holds_the_values_table_and_pictures(run, expected):
    from docx import Document

    out, _ = run
    doc = Document(str(out / "letter.docx"))
    texts = [p.text for p in doc.paragraphs]
    texts += [c.text for t in doc.tables for row in t.rows for c in row.cells]
    assert not [text for text in texts if PLACEHOLDER.search(text)]
    assert "Harbourside, 01 July 2024" in texts and "Dear Ana," in texts
    # Split placeholders were joined into their first run and keep its formatting.
    subject = next(p for p in doc.paragraphs if p.text.startswith("Sales report for"))
    assert subject.text == "Sales report for January to June 2024" and all(r.bold for r in subject.runs)
    body = next(p for p in doc.paragraphs if p.text.startswith("In January"))
    total = f"{expected['total']:,.2f}"
    assert f"we took {expected['orders']} orders worth {total} EUR" in body.text
    assert any(r.text == total and r.bold for r in body.runs)
    # The frame grew the table from one placeholder row to one row per customer.
    table = doc.tables[0]
    rows = [[c.text for c in row.cells] for row in table.rows]
    assert rows[0] == ["Customer", "City", "Orders", "Sales (EUR)"]
    top = expected["top"]
    assert [r[0] for r in rows[1:]] == list(top.index)
    assert [r[2] for r in rows[1:]] == [str(n) for n in top["count"]]
    assert [r[3] for r in rows[1:]] == [f"{s:,.2f}" for s in top["sum"]]
    # The logo of the template and the plot of the fill.
    assert len(doc.inline_shapes) == 2


def _problems(path):
    proc = subprocess.run([sys.executable, str(VALIDATOR), "--json", str(path)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode in (0, 1), proc.stderr
    # Line numbers move when a part is rewritten; the problem stays the same.
    return {(p.get("part"), p.get("check"), p.get("message")) for p in json.loads(proc.stdout)["problems"]}


@pytest.mark.skipif(not VALIDATOR.is_file(), reason=f"{VALIDATOR} is not there")
@pytest.mark.parametrize("template, result", [("report_template.xlsx", "report.xlsx"),
                                              ("letter_template.docx", "letter.docx")])
def test_outputs_have_no_new_package_problems(run, template, result):
    out, _ = run
    assert _problems(out / result) <= _problems(TEMPLATES / template)


@pytest.mark.skipif(not VALIDATOR.is_file(), reason=f"{VALIDATOR} is not there")
def test_values_letter(tmp_path):
    """The letter of murvel.values' README section: each kind of value lands,
    and the package has no problem its template lacks."""
    from docx import Document

    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "values_letter.py"), str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and "unresolved: []" in proc.stdout, proc.stderr
    out = tmp_path / "values_letter.docx"
    doc = Document(str(out))
    body = doc.element.body
    assert len(doc.inline_shapes) == 3  # the logo and a picture in each row of the frame
    assert body.xpath('count(.//w:br[@w:type="page"])') == 1
    assert len(body.xpath(".//w:hyperlink")) == 2
    assert body.xpath('.//w:tbl//w:r[w:rPr/w:b and w:rPr/w:color/@w:val="1F7A3A"]/w:t/text()') == ["ships today"]
    assert "Dear Alder & Finch <Ltd>," in [p.text for p in doc.paragraphs]
    assert _problems(out) <= _problems(TEMPLATES / "values_letter_template.docx")
