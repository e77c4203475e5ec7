"""The murvel command, run as the installed console script in a subprocess,
on the example templates with values from JSON and CSV: what it writes, what
it prints and its exit status."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import docx
import pytest
from openpyxl import load_workbook

TEMPLATES = Path(__file__).resolve().parents[1] / "examples" / "templates"
LETTER = TEMPLATES / "letter_template.docx"
REPORT = TEMPLATES / "report_template.xlsx"
SCRIPT = Path(sys.executable).with_name("murvel")

LETTER_VALUES = {
    "when": {"date": "2024-07-01"}, "director": "Ana Rivera", "period": "January to June 2024",
    "n_orders": 180, "total_text": "52,310.40", "best_month": "June", "author": "Mira Holt",
    "plot": "logo.png",
    "top_customers": [
        {"customer": "Alder & Finch", "city": "Northport", "orders": 31, "sales": "9,120.00"},
        {"customer": "Copperline Tools", "city": "Eastbay", "orders": 28, "sales": "8,004.50"},
    ],
}


def murvel(*args, cwd):
    command = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "murvel"]
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True, cwd=cwd, timeout=300)


@pytest.fixture
def work(tmp_path):
    shutil.copy(TEMPLATES / "logo.png", tmp_path / "logo.png")
    return tmp_path


def body_text(path):
    doc = docx.Document(str(path))
    return "\n".join([p.text for p in doc.paragraphs] + [c.text for t in doc.tables for r in t.rows for c in r.cells])


def test_help_for_every_command(work):
    assert SCRIPT.exists(), "the console script is installed beside the interpreter"
    for args in ([], ["fill"], ["sql"], ["batch"]):
        done = murvel(*args, "--help", cwd=work)
        assert done.returncode == 0 and done.stdout.startswith("usage: murvel"), done
    done = murvel("fill", cwd=work)
    assert done.returncode == 2 and "required" in done.stderr


def test_fill_letter_from_json(work):
    (work / "letter.json").write_text(json.dumps(LETTER_VALUES))
    done = murvel("fill", LETTER, "out/letter.docx", "--values", "letter.json", cwd=work)
    assert done.returncode == 0, done.stderr
    assert "every placeholder filled" in done.stderr
    text = body_text(work / "out" / "letter.docx")
    for expected in ("01 July 2024", "Dear Ana,", "52,310.40 EUR", "Copperline Tools", "Mira Holt"):
        assert expected in text
    assert docx.Document(str(work / "out" / "letter.docx")).inline_shapes, "the picture is in the letter"


def test_unresolved_placeholders_are_explained(work):
    values = {k: v for k, v in LETTER_VALUES.items() if k != "author"}
    values["director"] = 42  # {director.split()[0]} fails on a number
    (work / "letter.json").write_text(json.dumps(values))
    done = murvel("fill", LETTER, "letter.docx", "-v", "letter.json", cwd=work)
    assert done.returncode == 1
    assert "2 placeholders unresolved" in done.stderr
    assert "{author} at paragraph 11: NameError: name 'author' is not defined" in done.stderr
    assert "{director.split()[0]} at paragraph 6: AttributeError: 'int' object has no attribute 'split'" in done.stderr
    assert (work / "letter.docx").exists()
    assert murvel("fill", LETTER, "letter.docx", "-v", "letter.json", "--allow-unresolved", cwd=work).returncode == 0


def test_fill_workbook_from_csv(work):
    (work / "values.csv").write_text(
        "name,value\nperiod,H1 2024\nauthor,Mira Holt\nn_orders,180\ntotal,52310.4\nplot,logo.png\n"
    )
    (work / "by_month.csv").write_text("month,sales\nJan,100.5\nFeb,200\n")
    done = murvel("fill", REPORT, "report.xlsx", "-v", "values.csv", "-v", "by_month.csv", cwd=work)
    assert done.returncode == 1  # the template also names {when} and {top_customers}
    assert "Report!A2" in done.stderr and "Report!B8" in done.stderr and "NameError" in done.stderr
    ws = load_workbook(work / "report.xlsx").worksheets[0]
    assert ws["A1"].value == "Sales report for H1 2024"
    assert ws["B5"].value == 180 and ws["B6"].value == 52310.4
    assert [ws["A11"].value, ws["B12"].value] == ["Jan", 200]
    assert ws._images, "the plot is anchored"


def test_text_and_bad_input(work):
    (work / "t.txt").write_text("Total {total:.2f}, {format(total, ',.2f')}")
    (work / "t.json").write_text('{"total": 1234.5}')
    done = murvel("fill", "t.txt", "out.txt", "-v", "t.json", cwd=work)
    assert done.returncode == 1
    assert "not format strings: write {format(total, '.2f')}" in done.stderr
    assert (work / "out.txt").read_text() == "Total {total:.2f}, 1,234.50"

    (work / "broken.json").write_text("{not json")
    for args, message in [
        (("fill", "missing.docx", "o.docx"), "template not found: missing.docx"),
        (("fill", "t.txt", "o.txt", "-v", "broken.json"), "not valid JSON"),
        (("fill", "t.txt", "o.txt", "-v", "absent.csv"), "values file not found"),
    ]:
        done = murvel(*args, cwd=work)
        assert done.returncode == 2 and message in done.stderr, (args, done.stderr)
    assert not (work / "o.docx").exists() and not (work / "o.txt").exists()


def test_sql(work):
    (work / "customers.csv").write_text("id,name\n1,Alder\n2,Birch\n")
    (work / "orders.csv").write_text("id,customer_id,amount\n1,1,10.5\n2,1,4\n3,2,7.25\n")
    query = "select c.name, sum(o.amount) as total from orders o join people c on c.id = o.customer_id group by c.name"
    done = murvel("sql", query, "--table", "orders.csv", "--table", "people=customers.csv", cwd=work)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["name", "total", "Alder", "14.50", "Birch", "7.25"]

    done = murvel("sql", query, "-t", "orders.csv", "-t", "people=customers.csv", "-o", "answer.csv", cwd=work)
    assert done.returncode == 0 and (work / "answer.csv").read_text() == "name,total\nAlder,14.5\nBirch,7.25\n"

    done = murvel("sql", "select * from nowhere", "-t", "orders.csv", cwd=work)
    assert done.returncode == 1 and "no such table: nowhere" in done.stderr


def test_batch_fills_a_letter_per_row(work):
    values = {k: v for k, v in LETTER_VALUES.items() if k not in ("director", "n_orders")}
    (work / "common.json").write_text(json.dumps(values))
    (work / "rows.csv").write_text("director,n_orders\nAna Rivera,10\nBo Li,12\nCy Young,7\n")
    done = murvel("batch", LETTER, "--rows", "rows.csv", "-v", "common.json", "--workers", "2",
                  "--output-pattern", "letters/{index}_{director}.docx", cwd=work)
    assert done.returncode == 0, done.stderr
    assert "3/3" in done.stderr and "3 of 3 written" in done.stderr
    assert sorted(p.name for p in (work / "letters").iterdir()) == ["0_Ana Rivera.docx", "1_Bo Li.docx", "2_Cy Young.docx"]
    assert "we took 12 orders" in body_text(work / "letters" / "1_Bo Li.docx")

    (work / "rows.csv").write_text("director,n_orders\nAna Rivera,10\n,12\n")
    done = murvel("batch", LETTER, "-r", "rows.csv", "-v", "common.json", "-o", "again/{index}.docx", cwd=work)
    assert done.returncode == 1
    assert "row 1 (again/1.docx): not written; unresolved:" in done.stderr
    assert "{director.split()[0]}: no value in row 1, column director" in done.stderr
    assert sorted(p.name for p in (work / "again").iterdir()) == ["0.docx"]

    for pattern, message in [("x/{nope}.docx", "KeyError: 'nope'"), ("x/same.docx", "write the same file")]:
        done = murvel("batch", LETTER, "-r", "rows.csv", "-o", pattern, cwd=work)
        assert done.returncode == 2 and message in done.stderr and not (work / "x").exists(), done.stderr


def test_batch_rows_cannot_steer_outputs_out_of_the_pattern_folder(work):
    """A row value with ../ or an absolute path that takes its output out of
    the folder the pattern names is a failed row (the file there untouched);
    a climb that stays inside is fine; --allow-outside lets them through."""
    (work / "t.txt").write_text("Dear {name}\n")
    victim = work / "elsewhere" / "victim.txt"
    victim.parent.mkdir()
    victim.write_text("precious\n")
    rows = ["ann", "../../escaped", "../elsewhere/victim", "sub/../bob", "../letters/cy"]
    (work / "rows.csv").write_text("name\n" + "\n".join(rows) + "\n")
    done = murvel("batch", "t.txt", "-r", "rows.csv", "-o", "letters/{name}.txt", "-q", cwd=work)
    assert done.returncode == 1
    assert "3 of 5 written, 0 with unresolved placeholders, 2 failed" in done.stderr, done.stderr
    assert "row 1 (" in done.stderr and "row 2 (" in done.stderr
    assert victim.read_text() == "precious\n" and not (work.parent / "escaped.txt").exists()
    assert sorted(p.name for p in (work / "letters").iterdir()) == ["ann.txt", "bob.txt", "cy.txt"]

    (work / "rows.csv").write_text(f"name\n{work / 'elsewhere' / 'victim'}\n")  # absolute, the pattern's folder the current one
    (work / "run").mkdir()
    done = murvel("batch", "../t.txt", "-r", "../rows.csv", "-o", "{name}.txt", "-q", cwd=work / "run")
    assert done.returncode == 1 and "1 failed" in done.stderr and victim.read_text() == "precious\n", done.stderr
    done = murvel("batch", "../t.txt", "-r", "../rows.csv", "-o", "{name}.txt", "-q", "--allow-outside", cwd=work / "run")
    assert done.returncode == 0 and victim.read_text().startswith("Dear "), done.stderr


def test_batch_rows_are_data_pictures_only_from_named_columns(work):
    """A cell naming a picture file stays text unless its column is named
    with --picture-column; such a cell is read inside the rows file's folder
    only, and one picture named by many rows is read once."""
    from PIL import Image

    (work / "private").mkdir()
    Image.new("RGB", (20, 10), "blue").save(work / "private" / "scan.png")
    (work / "job").mkdir()
    shutil.copy(work / "logo.png", work / "job" / "logo.png")
    doc = docx.Document()
    doc.add_paragraph("Ref {ref}")
    doc.add_paragraph("{logo}")
    doc.save(work / "job" / "t.docx")

    def media(path):
        import zipfile

        with zipfile.ZipFile(path) as z:
            return [n for n in z.namelist() if n.startswith("word/media/")]

    (work / "job" / "rows.csv").write_text(f"ref,logo\n{work / 'private' / 'scan.png'},logo.png\n../private/scan.png,logo.png\n")
    done = murvel("batch", "t.docx", "-r", "rows.csv", "-o", "out/{index}.docx", "-q", "--allow-unresolved", cwd=work / "job")
    assert done.returncode == 0, done.stderr
    for i in (0, 1):
        assert media(work / "job" / "out" / f"{i}.docx") == []
    assert "../private/scan.png" in body_text(work / "job" / "out" / "1.docx")

    done = murvel("batch", "t.docx", "-r", "rows.csv", "-o", "pic/{index}.docx", "-q", "--picture-column", "logo", cwd=work / "job")
    assert done.returncode == 0, done.stderr
    for i in (0, 1):
        assert len(media(work / "job" / "pic" / f"{i}.docx")) == 1

    for cell, message in [("../private/scan.png", "outside the rows file's folder"),
                          (str(work / "private" / "scan.png"), "outside the rows file's folder"),
                          ("missing.png", "not found")]:
        (work / "job" / "rows.csv").write_text(f"ref,logo\nx,{cell}\n")
        done = murvel("batch", "t.docx", "-r", "rows.csv", "-o", "no/{index}.docx", "--picture-column", "logo", cwd=work / "job")
        assert done.returncode == 2 and message in done.stderr and not (work / "job" / "no").exists(), done.stderr


def test_rows_read_a_picture_once(tmp_path):
    """Many rows naming one picture share its bytes (one read, one copy in memory)."""
    from murvel import _values

    (tmp_path / "logo.png").write_bytes(b"\x89PNG not really")
    (tmp_path / "rows.csv").write_text("logo,name\n" + "logo.png,a\n" * 50 + "./logo.png,b\n")
    rows = _values.read_rows(str(tmp_path / "rows.csv"), picture_columns=["logo"])
    assert len({id(row["logo"]) for row in rows}) == 1 and rows[0]["name"] == "a"
