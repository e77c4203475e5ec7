"""Documents written by word processors, filled end to end.

For each template: the failures, every paragraph and table text after the
fill, the pictures, the package parts and styles kept, each value in the
formatting of the run where its placeholder began, and no new problem from
the package validator.
"""

import datetime
import io
import json
import re
import subprocess
import sys
import types
import zipfile
from pathlib import Path

import docx
import pandas as pd
import pytest
from lxml import etree
from PIL import Image

from murvel.pagefill import PageFill

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
VALIDATOR = HERE / "tools" / "validate_ooxml.py"

pytestmark = pytest.mark.skipif(not FIXTURES.is_dir(), reason="the shared fixtures folder is not beside the repository")


def png(color):
    stream = io.BytesIO()
    Image.new("RGB", (40, 20), color).save(stream, "PNG")
    stream.seek(0)
    return stream


def order_letter():
    item = types.SimpleNamespace(desc="Blue widget", qty=3, price=4.25)
    return dict(customer_name="Ada Lovelace", is_paid=True, total_price=12.75, currency="EUR",
                signature=png("red"), company_name="Acme Works", order_no="A-42", i=item)


def product_sheet():
    return dict(title="Gadget", name="Gizmo Pro", reference="REF-0193", proof="Proven", reason="it was tested",
                logo=png("blue"), price=9.99, today=datetime.date(2024, 5, 1))


def sales_tables(rows=1):
    frame = pd.DataFrame({"a": ["North", "South", "East"], "b": [11, 12, 13], "c": [1.5, 2.5, 3.5],
                          "d": ["p", "q", "r"]}).head(rows)
    return dict(year=2024, df=frame, total=1500, count=37, avg=40.5413, region="Westland", units=70,
                price=3.25, ok=False, sum_units=210, sum_price=555.5)


def picture_note():
    return dict(client="Client Co", author="Bob Byte", date=datetime.date(2024, 1, 2), version="v1.2",
                logo=png("green"))


def alert_log():
    alerts = pd.DataFrame({"date": ["2024-01-01"], "type": ["DISK"], "description": ["disk almost full"]})
    return dict(system="alpha-7", date=datetime.date(2024, 3, 4), n_alerts=5, worst="HIGH", period="Q1 2024",
                alerts=alerts)


def cjk_fonts():
    return {"客户名": "张三", "amount": 1024, "remark": "备注文字", "说明": "说明文字", "date": datetime.date(2024, 2, 3)}


# fixture, pattern, environment, changed body paragraphs, table texts, pictures added
CASES = [
    (
        "doc_order_letter", "{{}}", order_letter,
        {0: "Dear Ada Lovelace,", 5: "Status: paid", 8: "Please, pay your order : 12.75 EUR.",
         11: "Best regards, ", 12: "Acme Works"},
        [[["Description", "Quantity", "Price", "Price"],
          ["Order no. A-42"] * 4,
          ["Item: Blue widget", "x 3", "x 3", "4.25 EUR"],
          ["", "", "", ""],
          ["Total", "", "", "12.75 EUR"]]],
        1,
    ),
    (
        "doc_product_sheet", "{}", product_sheet,
        {1: "Gadget", 2: "Product name\xa0: Gizmo Pro", 3: "Product reference : REF-0193", 5: "GADGET",
         7: "Proven It works because it was tested", 8: "Logo: ", 9: "Price: 9.99 EUR",
         11: "Generated on 2024-05-01"},
        [],
        1,
    ),
    (
        "doc_sales_tables", "{}", sales_tables,
        {1: "Sales 2024"},
        [[["COLUMN1", "COLUMN2", "COLUMN3", "COLUMN4"],
          ["North", "11", "1.5", "p"],
          ["TOTAL", "1500 EUR", "37 orders", "40.54 avg"]],
         [["COLUMN1", "COLUMN2", "COLUMN3", "COLUMN4"],
          ["Region: Westland", "70 units", "3.25 EUR", "ok: False"],
          # the whole-cell placeholder with a number is filled like any other
          ["TOTAL", "210", "Sum: 555.5", ""]]],
        0,
    ),
    (
        "doc_picture_note", "{}", picture_note,
        {0: "Picture note for Client Co", 2: "Prepared by Bob Byte on 2024-01-02 for the pictures team; version v1.2.",
         3: "Logo: "},
        [],
        1,
    ),
    (
        "doc_alert_log", "{}", alert_log,
        {0: "Alert log for alpha-7 generated on 04.03.2024.", 1: "Summary: 5 alerts, worst level: HIGH"},
        [[["Date", "Type ", "Alert Description"],
          ["Period: Q1 2024"] * 3,
          ["2024-01-01", "DISK", "disk almost full"],
          ["End of log"] * 3]],
        0,
    ),
    (
        "doc_cjk_fonts", "{}", cjk_fonts,
        {1: "客户：张三", 3: "金额：1024 元", 6: "备注文字", 9: "说明文字", 12: "日期：2024-02-03"},
        [],
        0,
    ),
]


def grid(table):
    return [[cell.text for cell in row.cells] for row in table.rows]


def pictures(doc):
    return len(doc.element.body.xpath(".//pic:pic"))


def problems(path):
    run = subprocess.run([sys.executable, str(VALIDATOR), str(path), "--json", "--strict"],
                         capture_output=True, text=True)
    return {json.dumps(p, sort_keys=True) for p in json.loads(run.stdout)["problems"]}


def all_paragraphs(doc):
    """Body paragraphs, then the paragraphs of each distinct table cell, by position."""
    found = {("body", i): p for i, p in enumerate(doc.paragraphs)}
    for t, table in enumerate(doc.tables):
        for r, row in enumerate(table.rows):
            for c, cell in enumerate(row.cells):
                for k, p in enumerate(cell.paragraphs):
                    found[(t, r, c, k)] = p
    return found


def rpr(run):
    props = run._r.rPr
    return None if props is None else etree.tostring(props)


def placeholder_starts(paragraph, pattern):
    """(expression, formatting of the run where it begins) for each placeholder of the direct runs."""
    runs = paragraph.runs
    bounds, text = [], ""
    for run in runs:
        bounds.append(len(text))
        text += run.text
    result = []
    for match in re.finditer(pattern, text):
        begin = max(i for i, b in enumerate(bounds) if b <= match.start() and len(runs[i].text) > 0)
        result.append((match.group(1), rpr(runs[begin])))
    return result


@pytest.fixture(scope="module")
def validator_baseline():
    return {}


@pytest.mark.parametrize("name, pattern, make_env, paragraphs, tables, added", CASES, ids=[c[0] for c in CASES])
def test_fixture_is_filled(tmp_path, validator_baseline, name, pattern, make_env, paragraphs, tables, added):
    template = FIXTURES / f"{name}.docx"
    result_path = tmp_path / f"{name}.docx"
    env = make_env()
    filler = PageFill(pattern)
    assert filler(str(template), str(result_path), env) == []

    before, after = docx.Document(template), docx.Document(result_path)
    expected = [paragraphs.get(i, p.text) for i, p in enumerate(before.paragraphs)]
    assert [p.text for p in after.paragraphs] == expected
    assert [grid(t) for t in after.tables] == tables
    assert pictures(after) == pictures(before) + added

    # every part of the template is still there, its pictures unchanged, its styles kept
    with zipfile.ZipFile(template) as t, zipfile.ZipFile(result_path) as r:
        assert set(t.namelist()) <= set(r.namelist())
        for part in t.namelist():
            if part.startswith("word/media/"):
                assert t.read(part) == r.read(part)
    assert [s.style_id for s in before.styles] == [s.style_id for s in after.styles]

    # each value shows in the formatting of the run where its placeholder began
    values = dict(env)
    originals, filled = all_paragraphs(before), all_paragraphs(after)
    for where, paragraph in originals.items():
        for expr, props in placeholder_starts(paragraph, filler.pattern):
            value = eval(expr, values)
            if isinstance(value, pd.DataFrame):
                continue
            if isinstance(value, io.BytesIO):
                holders = [r for r in filled[where].runs if r._r.xpath(".//pic:pic")]
            else:
                holders = [r for r in filled[where].runs if str(value) in r.text]
            assert holders and rpr(holders[0]) == props, (name, where, expr)

    if name not in validator_baseline:
        validator_baseline[name] = problems(template)
    assert problems(result_path) <= validator_baseline[name]


def test_frame_longer_than_the_rows_below_overwrites_them(tmp_path):
    """A frame of three rows writes over the TOTAL row and appends one row."""
    result_path = tmp_path / "sales.docx"
    failed = PageFill()(str(FIXTURES / "doc_sales_tables.docx"), str(result_path), sales_tables(rows=3))
    assert failed == []
    first = docx.Document(result_path).tables[0]
    # a written cell holds its value alone: the avg cell's second run is gone
    assert grid(first) == [
        ["COLUMN1", "COLUMN2", "COLUMN3", "COLUMN4"],
        ["North", "11", "1.5", "p"],
        ["South", "12", "2.5", "q"],
        ["East", "13", "3.5", "r"],
    ]
    # the appended row looks like the placeholder's row, column by column
    template_row = docx.Document(FIXTURES / "doc_sales_tables.docx").tables[0].rows[1]
    placeholder_run = template_row.cells[0].paragraphs[0].runs[0]
    for new, old in zip(first.rows[3].cells, template_row.cells, strict=True):
        assert etree.tostring(new._tc.tcPr) == etree.tostring(old._tc.tcPr)
        assert etree.tostring(new.paragraphs[0]._p.pPr) == etree.tostring(old.paragraphs[0]._p.pPr)
        assert [rpr(r) for r in new.paragraphs[0].runs] == [rpr(placeholder_run)]
