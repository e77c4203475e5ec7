"""A mail merge as a user runs it: the murvel command in a subprocess, on the
files shipped in examples/ (and small files made here to show one fault
each); the reading rules and murvel.fill in process."""

from __future__ import annotations

import datetime
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import zipfile
from collections import ChainMap
from pathlib import Path

import docx
import pytest
from openpyxl import Workbook, load_workbook

import murvel
from murvel import _values

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
MAIL = EXAMPLES / "templates" / "mail_template.docx"
LETTER = EXAMPLES / "templates" / "letter_template.docx"
SCRIPT = Path(sys.executable).with_name("murvel")
SOFFICE = shutil.which("soffice") or shutil.which("libreoffice")
needs_soffice = pytest.mark.skipif(SOFFICE is None, reason="LibreOffice (soffice) is not installed: no PDF conversion")


def murvel_cli(*args, cwd, env=None, stdout=subprocess.PIPE):
    command = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "murvel"]
    return subprocess.run(command + [str(a) for a in args], stdout=stdout, stderr=subprocess.PIPE, cwd=cwd,
                          env=env, timeout=600)


def text_of(path) -> str:
    return "\n".join(p.text for p in docx.Document(path if isinstance(path, io.BytesIO) else str(path)).paragraphs)


def pdf_pages(data: bytes) -> int:
    return len(re.findall(rb"/Type\s*/Page(?!s)", data))


# ------------------------------------------------------------ data as written


def test_reading_rules(tmp_path):
    (tmp_path / "r.csv").write_text(
        "id,zip,phone,card,amount,count,paid,since,at,note,mixed\n"
        "007,01234,+4930123,4929123456789012,1.50,3,true,2024-07-01,2024-07-01T09:30,a,2024-07-01\n"
        "8,20000,030123,4929123456789013,,4,false,2023-01-31,2024-07-02 10:00:00,,soon\n",
        encoding="utf-8")
    first, second = _values.read_rows(str(tmp_path / "r.csv"))
    assert first == {"id": "007", "zip": "01234", "phone": "+4930123", "card": "4929123456789012", "amount": 1.5,
                     "count": 3, "paid": True, "since": datetime.date(2024, 7, 1),
                     "at": datetime.datetime(2024, 7, 1, 9, 30), "note": "a", "mixed": "2024-07-01"}
    assert second["id"] == "8" and type(second["count"]) is int and second["since"] == datetime.date(2023, 1, 31)
    for column in ("amount", "note"):  # an empty cell, in a number column and in a text column
        assert isinstance(second[column], _values.Missing) and not second[column]
        with pytest.raises(_values.NoValue, match=f"no value in row 1, column {column}"):
            format(second[column], ",.2f")
    forced = _values.read_rows(str(tmp_path / "r.csv"), _values.Reading(text=["count", "since"], blank="-"))
    assert forced[0]["count"] == "3" and forced[0]["since"] == "2024-07-01" and forced[1]["amount"] == "-"


def test_a_blank_is_listed_unless_the_template_or_blank_says_what_it_means(tmp_path):
    (tmp_path / "rows.csv").write_text("id,title,name\n0001,Dr,Ada\n0002,,Ben\n")
    (tmp_path / "t.txt").write_text("Dear {title} {name}")
    done = murvel_cli("batch", "t.txt", "-r", "rows.csv", "-o", "out/{id}.txt", "-q", cwd=tmp_path)
    assert done.returncode == 1
    assert b"row 1 (out/0002.txt): not written; unresolved:\n  {title}: no value in row 1, column title" in done.stderr
    assert sorted(os.listdir(tmp_path / "out")) == ["0001.txt"]
    done = murvel_cli("batch", "t.txt", "-r", "rows.csv", "-o", "blank/{id}.txt", "-q", "--blank", "", cwd=tmp_path)
    assert done.returncode == 0 and (tmp_path / "blank" / "0002.txt").read_text() == "Dear  Ben"


def test_the_fifty_letter_mail_merge_of_the_readme(tmp_path):
    done = murvel_cli("batch", MAIL, "--rows", EXAMPLES / "recipients.csv", "-q",
                      "--output-pattern", "mail/{customer_id}_{last_name}.docx", "--merge", "mail/all.docx", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    letters = sorted((tmp_path / "mail").glob("0*.docx"))
    assert len(letters) == 50 and letters[0].name == "00417_Alder.docx"
    untitled, unbalanced = text_of(tmp_path / "mail" / "00639_Cedar.docx"), text_of(tmp_path / "mail" / "00824_Reed.docx")
    assert "Dear Greta Cedar," in untitled and "50667 Cologne" in untitled and "since 07 May 2024" in untitled
    assert "Customer number 00824" in unbalanced and "stands at 0.00 EUR" in unbalanced
    assert "01067 Dresden" in text_of(letters[0]) and "3,336.89 EUR" in text_of(letters[0])
    merged = docx.Document(str(tmp_path / "mail" / "all.docx"))
    starts = [p for p in merged.paragraphs if p.text.startswith("Larkspur")]
    assert len(starts) == 50 and all(p.paragraph_format.page_break_before for p in starts[1:])
    assert not any("{" in p.text for p in merged.paragraphs)


# ----------------------------------------------------------- --on-unresolved


def test_on_unresolved(tmp_path):
    (tmp_path / "t.txt").write_text("{name} {missing}")
    (tmp_path / "v.json").write_text('{"name": "Ada"}')
    (tmp_path / "rows.csv").write_text("name,missing\nAda,x\nBen,\n")
    for mode in ("skip", "fail"):
        done = murvel_cli("fill", "t.txt", f"{mode}.txt", "-v", "v.json", "--on-unresolved", mode, cwd=tmp_path)
        assert done.returncode == 1 and b"not written: 1 placeholder unresolved" in done.stderr
        assert not (tmp_path / f"{mode}.txt").exists()
    done = murvel_cli("fill", "t.txt", "write.txt", "-v", "v.json", cwd=tmp_path)  # the default writes
    assert done.returncode == 1 and (tmp_path / "write.txt").read_text() == "Ada {missing}"

    done = murvel_cli("batch", "t.txt", "-r", "rows.csv", "-o", "fail/{name}.txt", "--on-unresolved", "fail", cwd=tmp_path)
    assert done.returncode == 1 and b"nothing written: 1 of 2 rows" in done.stderr
    assert not (tmp_path / "fail").exists() or not os.listdir(tmp_path / "fail")
    done = murvel_cli("batch", "t.txt", "-r", "rows.csv", "-o", "all/{name}.txt", "--on-unresolved", "write", cwd=tmp_path)
    assert done.returncode == 1 and sorted(os.listdir(tmp_path / "all")) == ["Ada.txt", "Ben.txt"]


# ------------------------------------------------------- outputs and inputs


def test_outputs_refused_and_standard_output(tmp_path):
    (tmp_path / "t.txt").write_text("Hello {name}")
    (tmp_path / "v.json").write_text('{"name": "Ada"}')
    os.mkfifo(tmp_path / "pipe.txt")
    cases = [
        (LETTER, "out.xlsx", "a document template fills a .docx file"),
        (LETTER, "out.DOCX.txt", "a document template fills a .docx file"),
        ("t.txt", "out.docx", "a text template fills text"),
        ("t.txt", "out.pdf", "PDF is made from .docx and .xlsx templates"),
        ("t.txt", "pipe.txt", "is a FIFO, not a file"),
        ("t.txt", "/dev/null", "is a device, not a file"),
    ]
    for template, output, message in cases:
        done = murvel_cli("fill", template, output, "-v", "v.json", cwd=tmp_path)
        assert done.returncode == 2 and message.encode() in done.stderr, (output, done.stderr)
    assert stat.S_ISFIFO(os.stat(tmp_path / "pipe.txt").st_mode) and stat.S_ISCHR(os.stat("/dev/null").st_mode)
    done = murvel_cli("fill", "t.txt", "-", "-v", "v.json", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == b"Hello Ada" and not (tmp_path / "-").exists()
    done = murvel_cli("fill", EXAMPLES / "templates" / "letter_template.docx", "-", "-v", EXAMPLES / "letter.json",
                      cwd=tmp_path)
    assert done.returncode == 0 and "Dear Ana," in text_of(io.BytesIO(done.stdout))


def test_fill_never_replaces_a_fifo(tmp_path):
    os.mkfifo(tmp_path / "out.txt")
    with pytest.raises(ValueError, match="FIFO"):
        murvel.fill(b"x", tmp_path / "out.txt", {}, kind="text")
    assert stat.S_ISFIFO(os.stat(tmp_path / "out.txt").st_mode) and os.listdir(tmp_path) == ["out.txt"]


def _package(members: dict) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    return out.getvalue()


def _retyped(data: bytes, old: str, new: str) -> bytes:
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        members = {i.filename: z.read(i) for i in z.infolist()}
    members["[Content_Types].xml"] = members["[Content_Types].xml"].replace(old.encode(), new.encode())
    return _package(members)


def _xlsx_bytes(cells: dict, template: bool = False) -> bytes:
    wb = Workbook()
    for coordinate, value in cells.items():
        wb.active[coordinate] = value
    wb.template = template
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


SHEET = "spreadsheetml.sheet.main+xml"
COMPOUND = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def test_files_that_cannot_be_filled_or_read_say_what_they_are(tmp_path):
    odt = _package({"mimetype": "application/vnd.oasis.opendocument.text", "content.xml": "<x/>"})
    files = {
        "t.odt": (odt, "an OpenDocument text (.odt), which murvel does not fill: open it and save it as .docx"),
        "t.doc": (COMPOUND + b"\0" * 600, "a Word 97-2003 document (.doc), which murvel does not read"),
        "t.xlsx": (COMPOUND + "EncryptedPackage".encode("utf-16-le"), "password-protected (encrypted) Office file"),
        "t.xlsm": (_retyped(_xlsx_bytes({"A1": "{x}"}), SHEET, "sheet.macroEnabled.main+xml").replace(
            b"application/vnd.openxmlformats-officedocument.sheet.macroEnabled", b"application/vnd.ms-excel.sheet.macroEnabled"),
            "filling it would lose its macros"),
        "t.txt": ("caf\xe9 {x}".encode("latin-1"), "not UTF-8 text"),
    }
    for name, (data, message) in files.items():
        (tmp_path / name).write_bytes(data)
        out = "o" + (".xlsx" if name.endswith((".xlsx", ".xlsm")) else ".docx" if name != "t.txt" else ".txt")
        done = murvel_cli("fill", name, out, cwd=tmp_path)
        assert done.returncode == 2 and message.encode() in done.stderr, (name, done.stderr)
    (tmp_path / "t.txt").write_text("{x}")
    values = {
        "deep.json": "[" * 2000 + "]" * 2000,
        "big.json": '{"x": ' + "7" * 5000 + "}",
        "latin.csv": "name,value\nx,caf\xe9\n".encode("latin-1"),
        "fake.xlsx": b"name,value\nx,1\n",
    }
    for name, data in values.items():
        (tmp_path / name).write_bytes(data if isinstance(data, bytes) else data.encode())
        done = murvel_cli("fill", "t.txt", "o.txt", "-v", name, cwd=tmp_path)
        assert done.returncode == 2 and name.encode() in done.stderr and b"Traceback" not in done.stderr, (name, done.stderr)
    assert not (tmp_path / "o.txt").exists()


def test_office_templates_fill_the_document_they_make(tmp_path):
    (tmp_path / "t.xltx").write_bytes(_xlsx_bytes({"A1": "{x}"}, template=True))
    doc = docx.Document()
    doc.add_paragraph("{x}")
    buffer = io.BytesIO()
    doc.save(buffer)
    (tmp_path / "t.dotx").write_bytes(_retyped(buffer.getvalue(), "document.main+xml", "template.main+xml"))
    (tmp_path / "v.json").write_text('{"x": "filled"}')
    for template, output, main in [("t.xltx", "o.xlsx", SHEET), ("t.dotx", "o.docx", "wordprocessingml.document.main+xml")]:
        done = murvel_cli("fill", template, output, "-v", "v.json", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        with zipfile.ZipFile(tmp_path / output) as z:
            types = z.read("[Content_Types].xml").decode()
        assert main in types and "template.main" not in types
    assert load_workbook(tmp_path / "o.xlsx").active["A1"].value == "filled"
    assert text_of(tmp_path / "o.docx") == "filled"


# ----------------------------------------------------- paths, mappings, hints


def test_fill_takes_any_mapping_and_paths_in_capitals(tmp_path):
    doc = docx.Document()
    doc.add_paragraph("Dear {name}{(seen := 1) and ''}")
    doc.save(tmp_path / "T.DOCX")
    env = ChainMap({"name": "Ada"})
    assert murvel.fill(tmp_path / "T.DOCX", tmp_path / "R.DOCX", env) == []
    assert text_of(tmp_path / "R.DOCX") == "Dear Ada"
    assert "seen" not in env
    with pytest.raises(TypeError, match="mapping"):
        murvel.fill(b"x", io.BytesIO(), [("a", 1)], kind="text")


def test_command_line_hints(tmp_path):
    (tmp_path / "t.txt").write_text("Dear {clent}, {format(amount, \u2018,.2f\u2019)}", encoding="utf-8")
    (tmp_path / "v.json").write_text(json.dumps({"client": "Ada", "amount": 3}))
    done = murvel_cli("fill", "t.txt", "o.txt", "-v", "v.json", cwd=tmp_path)
    said = done.stderr.decode()
    assert done.returncode == 1
    assert "{clent} at line 1: NameError: name 'clent' is not defined (did you mean 'client'?)" in said
    assert "typographic quotes \u2018\u2019" in said


# ------------------------------------------------------------------- PDF


@needs_soffice
def test_pdf_of_one_letter_and_of_the_merged_fifty(tmp_path):
    done = murvel_cli("fill", LETTER, "letter.pdf", "-v", EXAMPLES / "letter.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "letter.pdf").read_bytes().startswith(b"%PDF")
    done = murvel_cli("batch", MAIL, "--rows", EXAMPLES / "recipients.csv", "-q", "-o", "pdf/{customer_id}.pdf",
                      "--merge", "all.pdf", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert len(list((tmp_path / "pdf").glob("*.pdf"))) == 50
    assert pdf_pages((tmp_path / "all.pdf").read_bytes()) == 50
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_pdf_without_libreoffice_is_a_clear_refusal(tmp_path):
    (tmp_path / "bin").mkdir()
    env = dict(os.environ, PATH=str(tmp_path / "bin"))
    done = murvel_cli("fill", LETTER, "letter.pdf", "-v", EXAMPLES / "letter.json", cwd=tmp_path, env=env)
    assert done.returncode == 2 and b"PDF needs LibreOffice, and soffice is not on PATH" in done.stderr
    assert not (tmp_path / "letter.pdf").exists()


# ------------------------------------------------------ the README's commands


def readme_commands() -> list[str]:
    """The shell commands of the README's command-line section, as printed."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## From the shell"):text.index("## Many documents from one template")]
    commands = []
    for block in re.findall(r"```sh\n(.*?)```", section, flags=re.S):
        commands += [c for c in block.replace("\\\n", " ").splitlines() if c.strip()]
    return commands


def test_the_readmes_commands_run_as_printed(tmp_path):
    commands = readme_commands()
    assert len(commands) >= 4 and all(c.startswith("murvel ") for c in commands)
    os.symlink(EXAMPLES, tmp_path / "examples")
    env = dict(os.environ, PATH=os.pathsep.join([str(SCRIPT.parent), os.environ.get("PATH", "")]))
    for command in commands:
        if ".pdf" in command and SOFFICE is None:
            command = command.replace(".pdf", ".docx")  # the rest of it runs without LibreOffice
        done = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, timeout=600)
        assert done.returncode == 0, (command, done.stderr)
    assert (tmp_path / "letter.docx").exists() and (tmp_path / "cities.csv").read_text().startswith("city,n")
    assert len(list((tmp_path / "letters").iterdir())) == 5 and len(list((tmp_path / "mail").glob("0*.docx"))) == 50
