"""Ctrl-C and exit requests are no placeholder failures: raised while a
placeholder is filled, or while the result is saved, they end the call at
once, unchanged, and save_path stays as it was before the call. Every other
exception, whatever its class, is still recorded as a failed placeholder."""

import os
import sys
import zipfile

import pytest
from docx import Document
from openpyxl import Workbook

from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.plainfill import PlainFill

OLD = b"the file that was there before the call\n"


class OwnBaseException(BaseException):
    pass


ENDING = {
    "KeyboardInterrupt": lambda: KeyboardInterrupt(),
    "SystemExit": lambda: SystemExit(3),
    "GeneratorExit": lambda: GeneratorExit(),
    "a group carrying Ctrl-C": lambda: BaseExceptionGroup("g", [ValueError(), BaseExceptionGroup("h", [KeyboardInterrupt()])]),
}

RECORDED = {
    "ValueError": lambda: ValueError("v"),
    "an exception group": lambda: ExceptionGroup("g", [ValueError()]),
    "a BaseException of the caller's own": lambda: OwnBaseException(),
    "a group of the caller's own": lambda: BaseExceptionGroup("g", [OwnBaseException()]),
}


def templates(tmp_path):
    wb = Workbook()
    wb.active["A1"] = "{ok}"
    wb.active["A2"] = "x {boom()}"
    wb.active["A3"] = "{boom()}"
    wb.save(tmp_path / "t.xlsx")
    doc = Document()
    doc.add_paragraph("{ok} {boom()}")
    doc.add_table(rows=1, cols=1).cell(0, 0).text = "{boom()}"
    doc.save(tmp_path / "t.docx")


def fillers(tmp_path):
    """Each filler as a call on an environment, and the file it writes."""
    templates(tmp_path)
    return {
        "PlainFill": (lambda env: PlainFill()("{ok} {boom()} {ok}", env), None),
        "GridFill": (lambda env: GridFill()(str(tmp_path / "t.xlsx"), str(tmp_path / "o.xlsx"), env),
                     tmp_path / "o.xlsx"),
        "GridFill(restore=False)": (
            lambda env: GridFill(restore=False)(str(tmp_path / "t.xlsx"), str(tmp_path / "o.xlsx"), env),
            tmp_path / "o.xlsx"),
        "PageFill": (lambda env: PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "o.docx"), env),
                     tmp_path / "o.docx"),
    }


def environment(make_error, calls):
    def boom():
        calls.append(1)
        raise error

    error = make_error()
    return {"ok": 1, "boom": boom}, error


@pytest.mark.parametrize("filler", ["PlainFill", "GridFill", "GridFill(restore=False)", "PageFill"])
@pytest.mark.parametrize("ending", ENDING)
@pytest.mark.parametrize("existing", [True, False], ids=["file there", "no file"])
def test_an_interrupt_in_a_placeholder_ends_the_call(tmp_path, filler, ending, existing):
    call, out = fillers(tmp_path)[filler]
    if out is not None and existing:
        out.write_bytes(OLD)
    calls = []
    env, error = environment(ENDING[ending], calls)
    with pytest.raises(BaseException) as raised:
        call(env)
    assert raised.value is error
    assert calls == [1]  # the first failing placeholder ends it
    if out is not None:
        assert (out.read_bytes() == OLD) if existing else not out.exists()
    left = ["t.xlsx", "t.docx"] + ([out.name] if out is not None and existing else [])
    assert sorted(os.listdir(tmp_path)) == sorted(left)
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("filler", ["PlainFill", "GridFill(restore=False)", "PageFill"])
@pytest.mark.parametrize("recorded", RECORDED)
def test_any_other_exception_fails_the_placeholder_only(tmp_path, filler, recorded):
    call, out = fillers(tmp_path)[filler]
    calls = []
    env, _ = environment(RECORDED[recorded], calls)
    result = call(env)
    failed = result[1] if filler == "PlainFill" else result
    assert failed == ["boom()"] * len(calls) and calls
    if filler == "PlainFill":
        assert result[0] == "1 {boom()} 1"


@pytest.mark.parametrize("filler", ["GridFill", "GridFill(restore=False)", "PageFill"])
@pytest.mark.parametrize("ending", ["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_during_the_save_leaves_the_file_as_it_was(tmp_path, monkeypatch, filler, ending):
    call, out = fillers(tmp_path)[filler]
    out.write_bytes(OLD)
    error = ENDING[ending]()
    original, entries = zipfile.ZipFile.writestr, []

    def writestr(self, *args, **kwargs):
        entries.append(1)
        if len(entries) == 3:
            raise error
        return original(self, *args, **kwargs)

    monkeypatch.setattr(zipfile.ZipFile, "writestr", writestr)
    import murvel._gridpackage

    # the library's save, written through zipfile (the package engine's own write: test_gridfill_package)
    monkeypatch.setattr(murvel._gridpackage, "ENABLED", False)
    with pytest.raises(BaseException) as raised:
        call({"ok": 1, "boom": lambda: 2})
    assert raised.value is error
    assert out.read_bytes() == OLD
    assert sorted(os.listdir(tmp_path)) == sorted(["t.xlsx", "t.docx", out.name])
