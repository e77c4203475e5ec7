"""Workbooks of a batch: the template's package read once per worker, each
fill on a fresh copy of that reading, and every output the same, member for
member, as GridFill called alone for the job (whichever way the fill goes:
written into the template's package, carried into the library's workbook
for a link, or down the library's path from the start)."""

import datetime
import io
import re
import zipfile
from concurrent.futures import ThreadPoolExecutor

import openpyxl
import pandas as pd
import pytest
from openpyxl.styles import Font
from openpyxl.worksheet.formula import ArrayFormula
from PIL import Image as PILImage

import murvel._gridpackage as engine
from murvel import batch
from murvel._prepared.workbook import PreparedWorkbook
from murvel.gridfill import GridFill
from murvel.values import Link


def png():
    stream = io.BytesIO()
    PILImage.new("RGB", (4, 4), "red").save(stream, "PNG")
    stream.seek(0)
    return stream


def template(path, picture=False, header="", link=False, formula=False):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"], ws["B1"], ws["C1"] = "Report for {name}", "{when}", "{n}"
    ws["A3"], ws["B4"] = "{df}", 3.5
    ws["B4"].number_format, ws["B4"].font = "0.00", Font(bold=True)
    ws["D2"] = "{missing} and {n}"
    ws.oddFooter.center.text = "Page &P" + header
    if picture:
        ws["F1"] = "{pic}"
    if link:
        ws["G1"] = "{site}"
    if formula:
        ws["H1"] = ArrayFormula("H1", "=SUM({1,2,3})")
    other = wb.create_sheet("Other")
    other["A1"], other["A2"] = "{when}", 7
    other["A2"].number_format = "dd/mm/yyyy"
    wb.save(path)
    return path


def envs():
    """Jobs whose values differ in kind from one to the next, so that what one
    fill does to the kept reading would show in the next."""
    frames = [pd.DataFrame({"a": [1, 2], "b": ["x", datetime.date(2019, 5, 6)]}),
              pd.DataFrame({"c": [datetime.datetime(2021, 1, 1, 1)] * 3}), pd.DataFrame()]
    values = [datetime.date(2020, 1, 2), 5.25, "text & <more>"]
    return [{"name": f"n{i}", "when": values[i], "n": [1, "two", None][i], "df": frames[i], "pic": png(),
             "title": "T", "site": Link(f"site {i}", f"https://example.com/{i}")} for i in range(3)]


def members(path):
    """The package's members, their content without the clock stamps."""
    with zipfile.ZipFile(path) as z:
        return {n: re.sub(rb"(<dcterms:(?:created|modified)[^>]*>)[^<]*", rb"\1", z.read(n)) for n in z.namelist()}


@pytest.mark.parametrize("kind,route", [
    ("plain", "package"),
    ("picture", "package"),
    ("link", "replay: a link or a comment"),
    ("header", "package"),
    ("formula", "library: array formulas beside braces"),
])
def test_batch_writes_what_gridfill_writes_per_job(kind, route, tmp_path):
    path = template(tmp_path / "t.xlsx", picture=kind == "picture", header=" {title}" if kind == "header" else "",
                    link=kind == "link", formula=kind == "formula")
    jobs = [(tmp_path / f"batch{i}.xlsx", env) for i, env in enumerate(envs())]
    with ThreadPoolExecutor(1) as one:
        results = batch.fill_many(path, jobs, executor=one)
    assert engine.last_route == route
    for i, (result, env) in enumerate(zip(results, envs())):
        alone = GridFill()(str(path), str(tmp_path / f"alone{i}.xlsx"), env)
        assert engine.last_route == route
        assert result.error is None and result.unresolved == alone
        assert members(tmp_path / f"batch{i}.xlsx") == members(tmp_path / f"alone{i}.xlsx"), i
    assert results[0].unresolved == ["missing"]


def test_kept_reading_serves_threads_and_bad_packages_fail_each_fill(tmp_path):
    """Fills on several threads at once each get their own copy; a package
    error is met at each fill, as GridFill alone meets it, and the output
    stays as it was."""
    path = template(tmp_path / "t.xlsx")
    prepared = PreparedWorkbook(path.read_bytes())
    try:
        jobs = [(str(tmp_path / f"o{i}.xlsx"), envs()[i % 3]) for i in range(12)]
        with ThreadPoolExecutor(3) as pool:
            got = list(pool.map(lambda job: prepared.fill(job[0], dict(job[1]), "{}"), jobs))
        for i, (out, env) in enumerate(jobs[:3]):
            assert got[i] == GridFill()(str(path), str(tmp_path / "alone.xlsx"), dict(env))
            for k in range(i, 12, 3):
                assert members(jobs[k][0]) == members(tmp_path / "alone.xlsx")
    finally:
        prepared.close()

    twice = tmp_path / "twice.xlsx"
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(twice, "w") as dst:
        for info in src.infolist():
            dst.writestr(info, src.read(info))
            if info.filename == "xl/styles.xml":
                dst.writestr(info.filename.upper(), b"<x/>")
    with pytest.raises(engine.PackageError):
        GridFill()(str(twice), str(tmp_path / "alone.xlsx"), {})
    with ThreadPoolExecutor(1) as one:
        results = batch.fill_many(twice, [(tmp_path / "b0.xlsx", {}), (tmp_path / "b1.xlsx", {})], executor=one)
    assert [type(r.error) for r in results] == [engine.PackageError] * 2
    assert not (tmp_path / "b0.xlsx").exists()


def test_a_long_sheet_is_written_as_a_single_fill_writes_it(tmp_path):
    """The batch deflates a long sheet's unchanged stretches once for all its
    fills: each output inflates to the very bytes a single fill writes."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "{title}"
    for r in range(2, 3000):
        ws.cell(r, 1, f"line {r} of the report")
        ws.cell(r, 2, r * 1.5)
    # a frame written down over the template's rows lands in a stretch kept deflated
    ws["A1500"], ws["A2999"], ws["C10"] = "{middle}", "{f}", "{g}"
    path = tmp_path / "long.xlsx"
    wb.save(path)
    jobs = [(tmp_path / f"b{i}.xlsx", {"title": f"T{i}", "middle": i, "f": pd.DataFrame({"x": range(i)}),
                                      "g": pd.DataFrame({"y": range(i * 300), "z": "zz"})})
            for i in (0, 1, 3)] + [(tmp_path / "b4.xlsx", {"title": "T4", "middle": 4, "f": None, "g": 1})]
    with ThreadPoolExecutor(1) as one:
        results = batch.fill_many(path, jobs, executor=one)
    assert all(r.ok for r in results)
    for out, env in jobs:
        single = tmp_path / "single.xlsx"
        GridFill()(str(path), str(single), dict(env))
        with zipfile.ZipFile(out) as a, zipfile.ZipFile(single) as b:
            assert a.testzip() is None
            assert a.read("xl/worksheets/sheet1.xml") == b.read("xl/worksheets/sheet1.xml")


def _fixture_ids():
    from test_gridfill_package import TEMPLATES

    return TEMPLATES


@pytest.mark.parametrize("path", _fixture_ids(), ids=lambda p: p.name)
def test_batch_fills_every_fixture_as_gridfill_does(path, tmp_path):
    """Two jobs of other values from one kept reading of each real template:
    each output the same, member for member, as GridFill alone writes it
    (the rows kept deflated included), or the same error."""
    from test_gridfill_package import VALUES, names_env

    make = names_env(path)

    def shifted(log):  # each value the next of the list (a picture stays a picture)
        return {k: VALUES[(VALUES.index(v) + 1) % len(VALUES)] if any(v is x for x in VALUES) else v
                for k, v in make(log).items()}

    prepared = PreparedWorkbook(path.read_bytes())
    try:
        for i, env in enumerate((make, shifted)):  # a fill uses up its picture streams: each call makes its own
            out, alone = tmp_path / f"batch{i}.xlsx", tmp_path / f"alone{i}.xlsx"
            try:
                expected = GridFill()(str(path), str(alone), env([]))
            except Exception as e:
                with pytest.raises(type(e)):
                    prepared.fill(str(out), env([]), "{}")
                continue
            assert prepared.fill(str(out), env([]), "{}") == expected
            assert members(out) == members(alone), i
    finally:
        prepared.close()


def test_random_long_sheets_fill_as_gridfill_does(tmp_path):
    """Long sheets with placeholders and frames at random rows (the frames
    written down over rows kept deflated, or past the sheet's end): every
    job's output the same as GridFill's alone."""
    import random

    rng = random.Random(11)
    for trial in range(6):
        wb = openpyxl.Workbook()
        ws = wb.active
        rows = rng.randrange(100, 900)
        for r in range(1, rows + 1):
            ws.cell(r, 1, f"row {r} " + "x" * rng.randrange(0, 80))
            if rng.random() < 0.5:
                ws.cell(r, 2, rng.random())
        for _ in range(rng.randrange(1, 6)):
            ws.cell(rng.randrange(1, rows + 20), rng.randrange(1, 5), rng.choice(["{a}", "at {a}", "{f}", "{d}"]))
        path = tmp_path / f"t{trial}.xlsx"
        wb.save(path)
        prepared = PreparedWorkbook(path.read_bytes())
        try:
            for i in range(3):
                env = {"a": rng.choice([i, f"text {i}", 2.5]), "d": datetime.date(2020, 1, 1 + i),
                       "f": pd.DataFrame({"x": range(rng.randrange(0, 300)), "y": "v"})}
                out, alone = tmp_path / "batch.xlsx", tmp_path / "alone.xlsx"
                assert prepared.fill(str(out), dict(env), "{}") == GridFill()(str(path), str(alone), dict(env))
                assert members(out) == members(alone), (trial, i)
        finally:
            prepared.close()
