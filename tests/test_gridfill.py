"""GridFill: the module frame, filling cells, the scan and its failures."""

import datetime
import gc
import inspect
import io
import re
import subprocess
import sys
import textwrap

import openpyxl
import pandas as pd
import pytest
from openpyxl import Workbook, load_workbook

import murvel.gridfill as gridfill
from murvel.gridfill import GridFill

SINGLE = r"\{([^{}]+?)\}"
DOUBLE = r"\{\{([^{}]+?)\}\}"


def png_stream(size=(6, 4)):
    from PIL import Image as PILImage

    stream = io.BytesIO()
    PILImage.new("RGB", size, (200, 20, 20)).save(stream, "PNG")
    stream.seek(0)
    return stream


def make_template(path, sheets):
    """Write a workbook: {sheet title: {coordinate: value}}, in order."""
    wb = Workbook()
    wb.remove(wb.active)
    for title, cells in sheets.items():
        ws = wb.create_sheet(title)
        for coordinate, value in cells.items():
            ws[coordinate] = value
    wb.save(path)
    return str(path)


def fill(tmp_path, cells, env, **options):
    template = make_template(tmp_path / "template.xlsx", {"Sheet": cells})
    out = str(tmp_path / "out.xlsx")
    options.setdefault("restore", False)
    unresolved = GridFill(**options)(template, out, env)
    return unresolved, load_workbook(out)["Sheet"]


class Counter:
    """A callable that counts its calls and returns a fresh value each time."""

    def __init__(self, make):
        self.make = make
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return self.make()


# --------------------------------------------------------------- module frame


def test_module_frame_binds_imports_in_order_then_class_then_functions():
    names = [n for n in vars(gridfill) if not n.startswith("__")]
    assert names == [
        "load_workbook", "Image", "re", "BytesIO", "get_outer_frame_variables", "os", "shutil",
        "zipfile", "TemporaryDirectory", "etree", "ET", "pandas", "GridFill", "restore_save",
        "restore_drawing_tags", "fix_workbook_relationships", "fix_worksheet_relationships",
        "fix_content_types",
    ]
    import os, shutil, tempfile, zipfile
    import xml.etree.ElementTree
    from lxml import etree

    import murvel.utils

    assert gridfill.load_workbook is openpyxl.load_workbook
    assert gridfill.Image is openpyxl.drawing.image.Image
    assert gridfill.BytesIO is io.BytesIO
    assert gridfill.get_outer_frame_variables is murvel.utils.get_outer_frame_variables
    assert (gridfill.re, gridfill.os, gridfill.shutil, gridfill.zipfile) == (re, os, shutil, zipfile)
    assert gridfill.TemporaryDirectory is tempfile.TemporaryDirectory
    assert gridfill.etree is etree and gridfill.ET is xml.etree.ElementTree
    assert gridfill.pandas is pd


def test_class_and_function_interfaces():
    assert GridFill.__bases__ == (object,)
    assert GridFill.__doc__ is None
    assert str(inspect.signature(GridFill)) == "(pattern='{}', recurse=False, restore=True)"
    assert str(inspect.signature(GridFill.__call__)) == "(self, /, template_path, save_path, env=None)"
    assert GridFill.__init__.__doc__ == (
        "\n        Initialize with a specific placeholder pattern.\n\n"
        "        :param pattren: placeholder pattern, must be '{}' or '{{}}'.\n"
        "        :param recurse: recurse replace placeholder in replaced cell.\n"
        "        :param restore: restore resourse directories, workbook relationships, drawing tags, "
        "content types.\n        "
    )
    assert GridFill.__call__.__doc__ == (
        "\n        Execute the template xlsx.\n        \n"
        "        :param template_path: path to xlsx template, must be endwith .xlsx file.\n"
        "        :param save_path: path to save xlsx, must be endwith .xlsx file.\n"
        "        :param env: Variables environment - a dict mapping varible names to pandas DataFrame, "
        "Series or BytesIO.\n"
        "        If not specified use local and global variables of the caller.\n"
        "        :return: except placeholders and save the xlsx to save_path.\n        "
    )
    docs = {
        "restore_save": ("(template_path, save_path)", "恢复所有形状相关资源并保存"),
        "restore_drawing_tags": ("(src_dir, des_dir)", "恢复工作表级别的<drawing>标签"),
        "fix_workbook_relationships": ("(src_dir, des_dir)", "修复工作簿级关系"),
        "fix_worksheet_relationships": ("(src_dir, des_dir)", "修复工作表级关系"),
        "fix_content_types": ("(src_dir, des_dir)", "修复内容类型声明"),
    }
    for name, (signature, doc) in docs.items():
        function = getattr(gridfill, name)
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ == doc
        assert function.__module__ == "murvel.gridfill"
    with pytest.raises(TypeError):
        gridfill.restore_save("a.xlsx")
    with pytest.raises(TypeError):
        gridfill.fix_content_types("a", "b", "c")


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "args, kwargs, pattern",
    [((), {}, SINGLE), (("{}",), {}, SINGLE), (("{{}}",), {}, DOUBLE), ((), {"pattern": "{{}}"}, DOUBLE)],
)
def test_construction_stores_the_search_expression(args, kwargs, pattern):
    filler = GridFill(*args, **kwargs)
    assert vars(filler) == {"pattern": pattern, "recurse": False, "restore": True}


def test_construction_keeps_recurse_and_restore_unchanged_and_refuses_other_patterns():
    marker = object()
    filler = GridFill("{}", marker, 0)
    assert filler.recurse is marker and filler.restore == 0

    class Text(str):
        pass

    assert GridFill(Text("{{}}")).pattern == DOUBLE
    for bad in ("[]", "{ }", None, 1):
        with pytest.raises(ValueError) as info:
            GridFill(bad)
        assert info.value.args == ("pattern must be '{}' or '{{}}'",)

    class Sub(GridFill):
        pass

    assert Sub("{{}}").pattern == DOUBLE


# ------------------------------------------------------------------- filling

IMG_COORD = "C3"


@pytest.mark.parametrize(
    "text, value, expected, data_type",
    [
        ("{v}", 42, 42, "n"),
        ("{v}", 2.5, 2.5, "n"),
        ("{v}", True, True, "b"),
        ("{v}", "plain", "plain", "s"),
        ("{v}", datetime.datetime(2024, 5, 6, 7, 8), datetime.datetime(2024, 5, 6, 7, 8), "d"),
        (" {v}", 42, " 42", "s"),
        ("Total: {v} EUR", 2.5, "Total: 2.5 EUR", "s"),
        ("{v}", None, "{v}", "s"),
        ("a {v}", None, "a None", "s"),
        ("{{v}}", 7, "{7}", "s"),
        ("{v}{v}", "x", "xx", "s"),
        ('=CONCAT("{v}")', "y", '=CONCAT("y")', "f"),
    ],
)
def test_cell_fill(tmp_path, text, value, expected, data_type):
    unresolved, ws = fill(tmp_path, {"B2": text}, {"v": value})
    assert unresolved == []
    assert ws["B2"].value == expected
    assert ws["B2"].data_type == data_type


def test_double_brace_pattern(tmp_path):
    unresolved, ws = fill(tmp_path, {"A1": "{{v}}", "A2": "x {v} {{ v }}", "A3": "{{{v}}}"},
                          {"v": 3}, pattern="{{}}")
    assert unresolved == []
    assert (ws["A1"].value, ws["A2"].value, ws["A3"].value) == (3, "x {v} 3", "{3}")


def test_inline_frame_gives_its_printed_table(tmp_path):
    frame = pd.DataFrame({"a": [1, 2]})
    unresolved, ws = fill(tmp_path, {"A1": "table: {df}"}, {"df": frame})
    assert unresolved == [] and ws["A1"].value == "table: " + str(frame)


def test_frame_expansion_writes_values_only_and_skips_written_cells(tmp_path):
    frame = pd.DataFrame({"a": [1, 4], "b": ["{x}", 5], "c": [3.5, "{x}"]})
    cells = {"B2": "{df}", "C3": "old", "E2": "{x}", "A5": "{x}"}
    unresolved, ws = fill(tmp_path, cells, {"df": frame, "x": "X"})
    assert unresolved == []
    block = [[ws.cell(r, c).value for c in range(2, 5)] for r in range(2, 4)]
    assert block == [[1, "{x}", 3.5], [4, 5, "{x}"]]
    assert ws["E2"].value == "X" and ws["A5"].value == "X"
    assert ws["A1"].value is None  # no labels anywhere


@pytest.mark.parametrize("frame", [pd.DataFrame(), pd.DataFrame({"a": []}), pd.DataFrame(index=[0, 1])])
def test_empty_frame_writes_nothing_and_reports_nothing(tmp_path, frame):
    unresolved, ws = fill(tmp_path, {"A1": "{df}"}, {"df": frame})
    assert unresolved == [] and ws["A1"].value == "{df}"


def test_recurse_fills_frame_cells_within_the_scan_bounds(tmp_path):
    # Row bound 4 (A4), column bound 1 at row 1. The frame's first row lies
    # beyond that bound and is never scanned; later rows read the bound
    # again and are filled, one of them with a further expansion; row 5 lies
    # below the row bound.
    frame = pd.DataFrame([["{x}", "{x}"], ["{x}", "{inner}"], ["{x}", "{x}"], ["{x}", "{x}"], ["{x}", "{x}"]])
    env = {"df": frame, "x": 1, "inner": pd.DataFrame([["{x}", 9]])}
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {"A1": "{df}", "A4": "end"}})
    out = str(tmp_path / "o.xlsx")
    assert GridFill(recurse=True, restore=False)(template, out, env) == []
    ws = load_workbook(out)["Sheet"]
    assert [[ws.cell(r, c).value for c in (1, 2, 3)] for r in range(1, 6)] == [
        ["{x}", "{x}", None],
        [1, "{x}", 9],
        [1, 1, None],
        [1, 1, None],
        ["{x}", "{x}", None],
    ]
    assert GridFill(recurse=False, restore=False)(template, out, env) == []
    ws = load_workbook(out)["Sheet"]
    assert [[ws.cell(r, c).value for c in (1, 2)] for r in (2, 3)] == [["{x}", "{inner}"], ["{x}", "{x}"]]


def test_image_fill_empties_the_cell_and_anchors_one_picture_a_bad_stream_leaves_it(tmp_path):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {IMG_COORD: "{logo}", "A1": "{bad}"}})
    out = tmp_path / "o.xlsx"
    unresolved = GridFill(restore=False)(template, str(out), {"logo": png_stream(), "bad": io.BytesIO(b"no")})
    assert unresolved == ["bad"]
    ws = load_workbook(out)["Sheet"]
    assert ws[IMG_COORD].value in (None, "")
    assert ws["A1"].value == "{bad}"  # no picture: the cell stays as it was
    assert len(ws._images) == 1
    anchor = ws._images[0].anchor._from
    assert (anchor.row, anchor.col) == (2, 2)


def test_evaluation_counts(tmp_path):
    counters = {
        "img": Counter(png_stream),
        "frame": Counter(lambda: pd.DataFrame({"a": [1]})),
        "plain": Counter(lambda: 5),
        "inline": Counter(lambda: 5),
        "none": Counter(lambda: None),
    }
    cells = {"A1": "{img()}", "A2": "{frame()}", "A3": "{plain()}", "A4": "x {inline()}", "A5": "{none()}"}
    unresolved, ws = fill(tmp_path, cells, dict(counters))
    assert unresolved == []
    assert {k: c.calls for k, c in counters.items()} == {"img": 2, "frame": 3, "plain": 3, "inline": 1, "none": 3}


# ------------------------------------------------------------------ failures


def test_failures_are_reported_in_scan_order(tmp_path):
    template = make_template(tmp_path / "t.xlsx", {
        "First": {"B1": "{missing}", "A2": "a {missing} b {1/0} c {missing}", "A1": "{ missing }"},
        "Second": {"A1": "{missing}", "C1": "{syntax error(}"},
    })
    out = tmp_path / "o.xlsx"
    unresolved = GridFill(restore=False)(template, str(out), {})
    assert unresolved == [" missing ", "missing", "missing", "1/0", "missing", "missing", "syntax error("]
    wb = load_workbook(out)
    assert wb["First"]["A2"].value == "a {missing} b {1/0} c {missing}"


@pytest.mark.parametrize(
    "cells, env, reported, kept",
    [
        ({"A1": "{v}"}, {"v": [1, 2]}, ["v"], {"A1": "{v}"}),
        ({"A1": "{v}"}, {"v": pd.Series([1, 2])}, ["v"], {"A1": "{v}"}),
        ({"A1": "{v}"}, {"v": {1: 2}}, ["v"], {"A1": "{v}"}),
        # a list inside a frame: the frame is written whole or not at all,
        # every cell of the block keeps what it held (text, a formula, a number)
        ({"A1": "{df}", "B1": "keep"}, {"df": pd.DataFrame({"a": [1], "b": [[1, 2]]})}, ["df"],
         {"A1": "{df}", "B1": "keep"}),
        ({"A1": "{df}", "B1": "=1+1"}, {"df": pd.DataFrame({"a": [1], "b": [[1, 2]]})}, ["df"],
         {"A1": "{df}", "B1": "=1+1"}),
        ({"A1": "{df}", "A2": 7}, {"df": pd.DataFrame({"a": [1, [3]]})}, ["df"], {"A1": "{df}", "A2": 7}),
        ({"A1": "{df}"}, {"df": pd.DataFrame({"a": [[1, 2]]})}, ["df"], {"A1": "{df}"}),
        # text that the library refuses for a cell
        ({"A1": "ab {v}"}, {"v": "\x01"}, ["v"], {"A1": "ab {v}"}),
    ],
)
def test_refused_value_leaves_the_cell_as_it_was(tmp_path, cells, env, reported, kept):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": cells})
    before = {c: load_workbook(template)["Sheet"][c].data_type for c in kept}
    out = tmp_path / "o.xlsx"
    assert GridFill(restore=False)(template, str(out), env) == reported
    ws = load_workbook(out)["Sheet"]  # the saved file reads back
    for coordinate, value in kept.items():
        assert ws[coordinate].value == value
        if value == cells.get(coordinate):
            assert ws[coordinate].data_type == before[coordinate]


def test_mapping_env_is_copied_and_dict_env_gets_builtins(tmp_path):
    from types import MappingProxyType

    unresolved, ws = fill(tmp_path, {"A1": "{v}", "A2": "x {v}"}, MappingProxyType({"v": 1}))
    assert unresolved == [] and ws["A1"].value == 1 and ws["A2"].value == "x 1"
    unresolved, ws = fill(tmp_path, {"A1": "{v}"}, [1])  # no mapping: each placeholder fails
    assert unresolved == ["v"] and ws["A1"].value == "{v}"
    env = {"v": 1}
    fill(tmp_path, {"A1": "{v}"}, env)
    assert "__builtins__" in env


@pytest.mark.parametrize(
    "template_path, save_path, error, message",
    [
        ("t.txt", "o.xlsx", AssertionError, "template_path must be endwith .xlsx file."),
        ("t.xlsx.bak", "o.xlsx", AssertionError, "template_path must be endwith .xlsx file."),
        ("t.txt", "o.txt", AssertionError, "template_path must be endwith .xlsx file."),
        ("t.xlsx", "o.xls", AssertionError, "save_path must be endwith .xlsx file."),
    ],
)
def test_path_checks(tmp_path, monkeypatch, template_path, save_path, error, message):
    monkeypatch.setattr(gridfill, "load_workbook", lambda *a: pytest.fail("loaded"))
    with pytest.raises(error) as info:
        GridFill()(template_path, save_path, {})
    assert info.value.args == (message,)


def test_path_objects_and_suffixes_in_capitals(tmp_path):
    template = make_template(tmp_path / "T.XLSX", {"Sheet": {"A1": "{v}"}})
    out = tmp_path / "sub" / "O.Xlsx"
    out.parent.mkdir()
    assert GridFill()(tmp_path / "T.XLSX", out, {"v": 3}) == []
    assert load_workbook(out)["Sheet"]["A1"].value == 3
    # an object that is neither text nor os.PathLike is asked its own endswith
    with pytest.raises(AttributeError):
        GridFill()(object(), "o.xlsx", {})


def test_path_checks_are_skipped_in_optimised_mode(tmp_path):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {"A1": "{v}"}})
    script = textwrap.dedent(f"""
        from murvel.gridfill import GridFill
        print(GridFill(restore=False)({template!r}, {str(tmp_path / 'o.bin')!r}, {{'v': 1}}))
    """)
    result = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, cwd="/")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"
    with open(tmp_path / "o.bin", "rb") as saved:
        assert load_workbook(saved)["Sheet"]["A1"].value == 1


def test_errors_outside_the_guards_propagate(tmp_path):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {"A1": "{v}"}})
    filler = GridFill(restore=False)
    filler.pattern = "("
    with pytest.raises(re.error):
        filler(template, str(tmp_path / "o.xlsx"), {"v": 1})
    assert not (tmp_path / "o.xlsx").exists()
    with pytest.raises(FileNotFoundError):
        GridFill()(str(tmp_path / "missing.xlsx"), str(tmp_path / "o.xlsx"), {})


def test_attributes_are_read_at_each_use(tmp_path):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {"A1": "{{v}} {v}"}})
    filler = GridFill(restore=False)
    filler.pattern = DOUBLE
    out = str(tmp_path / "o.xlsx")
    assert filler(template, out, {"v": 1}) == []
    assert load_workbook(out)["Sheet"]["A1"].value == "1 {v}"


# ------------------------------------------------------- order and binding


def test_template_is_loaded_before_the_environment_is_captured(tmp_path, monkeypatch):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {"A1": "{v}"}})
    log = []
    real_load = gridfill.load_workbook
    monkeypatch.setattr(gridfill, "load_workbook", lambda path: log.append(("load", path)) or real_load(path))
    monkeypatch.setattr(gridfill, "get_outer_frame_variables", lambda: log.append(("env",)) or {"v": 5})
    out = str(tmp_path / "o.xlsx")
    assert GridFill(restore=False)(template, out) == []
    assert log == [("load", template), ("env",)]
    assert load_workbook(out)["Sheet"]["A1"].value == 5


def test_caller_variables_are_the_default_environment(tmp_path):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {"A1": "{local_value}"}})
    local_value = "from the caller"  # noqa: F841
    out = str(tmp_path / "o.xlsx")
    assert GridFill(restore=False)(template, out) == []
    assert load_workbook(out)["Sheet"]["A1"].value == "from the caller"


def test_restore_save_is_looked_up_at_each_call(tmp_path, monkeypatch):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {"A1": "{v}"}})
    calls = []
    monkeypatch.setattr(gridfill, "restore_save", lambda *args, **kw: calls.append((args, kw)) or "ignored")
    out = str(tmp_path / "o.xlsx")
    assert GridFill()(template, out, {"v": 1}) == []
    assert calls == [((template, out), {})]
    filler = GridFill(restore=True)
    filler.restore = 0
    filler(template, out, {"v": 1})
    assert len(calls) == 1


def test_module_names_used_by_the_filler_are_late_bound(tmp_path, monkeypatch):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {"A1": "{a}", "A2": "{b}"}})

    class Stream:
        pass

    class Frame:
        values = pd.DataFrame({"x": [1, 2]}).values

    made = []
    monkeypatch.setattr(gridfill, "BytesIO", Stream)
    monkeypatch.setattr(gridfill, "Image", lambda stream: made.append(stream) or openpyxl.drawing.image.Image(png_stream()))
    fake_pandas = type("fake_pandas", (), {"DataFrame": Frame})
    monkeypatch.setattr(gridfill, "pandas", fake_pandas)
    stream, frame = Stream(), Frame()
    out = str(tmp_path / "o.xlsx")
    assert GridFill(restore=False)(template, out, {"a": stream, "b": frame}) == []
    assert made == [stream]
    ws = load_workbook(out)["Sheet"]
    assert (ws["A2"].value, ws["A3"].value) == (1, 2)
    assert len(ws._images) == 1


# ------------------------------------------------------------ the scan bound


def test_the_column_bound_grows_by_a_frames_width_from_the_next_row(tmp_path):
    cells = {f"A{r}": f"row {r}" for r in range(1, 41)}
    cells.update({"C10": "{df}", "H40": "end"})
    template = make_template(tmp_path / "t.xlsx", {"One": cells, "Two": {"B5": "{v}"}})
    frame = pd.DataFrame([["{v}"] * 12] * 3)  # reaches column N, beyond the bound H
    out = str(tmp_path / "o.xlsx")
    assert GridFill(recurse=True, restore=False)(template, out, {"df": frame, "v": 2}) == []
    ws = load_workbook(out)["One"]
    # row 10 keeps the bound H; rows 11 and 12 reach N
    assert [[ws.cell(r, c).value for c in (8, 9, 14)] for r in (10, 11, 12)] == [[2, "{v}", "{v}"], [2, 2, 2], [2, 2, 2]]


# ------------------------------------------------------------------ refcounts


def test_no_reference_leaks(tmp_path):
    template = make_template(tmp_path / "t.xlsx", {"Sheet": {
        "A1": "{v}", "A2": "x {v}", "A3": "{df}", "A4": "{missing}", "A5": "{bad}",
    }})
    out = str(tmp_path / "o.xlsx")
    frame = pd.DataFrame({"a": [1], "b": [2]})
    value = "some text value"
    bad = [1, 2]
    env = {"v": value, "df": frame, "bad": bad}
    filler = GridFill(restore=False)
    filler(template, out, env)
    gc.collect()  # the library's workbooks hold reference cycles
    counts = [sys.getrefcount(o) for o in (template, out, env, frame, value, bad, filler)]
    for _ in range(200):
        assert filler(template, out, env) == ["missing", "bad"]
    gc.collect()
    assert [sys.getrefcount(o) for o in (template, out, env, frame, value, bad, filler)] == counts
