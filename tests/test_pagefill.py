import copy
import gc
import inspect
import io
import subprocess
import sys
import types

import docx
import pandas as pd
import pytest
from docx.enum.table import WD_CELL_VERTICAL_ALIGNMENT
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.oxml import parse_xml
from docx.oxml.ns import nsdecls
from PIL import Image

import murvel.pagefill as pagefill
from murvel.pagefill import PageFill

SINGLE = "\\{([^{}]+?)\\}"
DOUBLE = "\\{\\{([^{}]+?)\\}\\}"


def png(color="red"):
    stream = io.BytesIO()
    Image.new("RGB", (8, 4), color).save(stream, "PNG")
    stream.seek(0)
    return stream


def add_runs(paragraph, runs):
    """Runs given as texts, or (text, "b"/"i") for a bold or italic run."""
    for spec in runs:
        text, marks = (spec, "") if isinstance(spec, str) else spec
        run = paragraph.add_run(text)
        run.bold = True if "b" in marks else None
        run.italic = True if "i" in marks else None
    return paragraph


def paragraph_of(*runs):
    return add_runs(docx.Document().add_paragraph(), runs)


def texts(paragraph):
    return [run.text for run in paragraph.runs]


def pictures(element):
    return len(element.xpath(".//pic:pic"))


def table_doc(cells, rows=None):
    """A document with one table; `cells` maps (row, column) to run lists."""
    doc = docx.Document()
    n_rows = rows[0] if rows else max(r for r, _ in cells) + 1
    n_cols = rows[1] if rows else max(c for _, c in cells) + 1
    table = doc.add_table(rows=n_rows, cols=n_cols)
    for (r, c), runs in cells.items():
        add_runs(table.cell(r, c).paragraphs[0], runs)
    return doc


def fill(tmp_path, doc, env, filler=None):
    template, result = tmp_path / "template.docx", tmp_path / "result.docx"
    doc.save(template)
    failed = (filler or PageFill())(str(template), str(result), env)
    return failed, docx.Document(result)


def grid(table):
    return [[cell.text for cell in row.cells] for row in table.rows]


# ---------------------------------------------------------------------------
# The module and the class


def test_module_frame_and_class_surface():
    names = [n for n in vars(pagefill) if not n.startswith("__")]
    assert names == ["Document", "re", "BytesIO", "get_outer_frame_variables", "pandas", "copy", "PageFill"]
    assert pagefill.Document is docx.Document and pagefill.BytesIO is io.BytesIO and pagefill.copy is copy
    assert pagefill.pandas is pd
    assert PageFill.__bases__ == (object,) and PageFill.__doc__ is None
    methods = [n for n, v in vars(PageFill).items() if callable(v)]
    assert methods == ["__init__", "__call__", "replace_paragraph", "concat_run"]
    assert PageFill.__init__.__doc__ == (
        "\n        Initialize with a specific placeholder pattern.\n\n"
        "        :param pattren: placeholder pattern, must be '{}' or '{{}}'.\n"
        "        :param recurse: recurse replace placeholder in replaced cell.\n        "
    )
    assert PageFill.__call__.__doc__ == (
        "\n        Execute the template docx.\n        \n"
        "        :param template_path: path to docx template, must be endwith .docx file.\n"
        "        :param save_path: path to save docx, must be endwith .docx file.\n"
        "        :param env: Variables environment - a dict mapping varible names to pandas DataFrame, Series or BytesIO.\n"
        "        If not specified use local and global variables of the caller.\n"
        "        :return: except placeholders and save the docx to save_path.\n        "
    )
    assert PageFill.replace_paragraph.__doc__ is None and PageFill.concat_run.__doc__ is None
    assert str(inspect.signature(PageFill)) == "(pattern='{}', recurse=False)"
    assert str(inspect.signature(PageFill())) == "(template_path, save_path, env=None)"
    assert str(inspect.signature(PageFill.replace_paragraph)) == "(self, /, paragraph, env={})"
    assert str(inspect.signature(PageFill().concat_run)) == "(paragraph)"


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, pattern, recurse",
    [
        ((), {}, SINGLE, False),
        (("{{}}", True), {}, DOUBLE, True),
        ((), {"pattern": "{{}}", "recurse": 0}, DOUBLE, 0),
        ((Text("{}"),), {}, SINGLE, False),
    ],
)
def test_constructor(args, kwargs, pattern, recurse):
    filler = PageFill(*args, **kwargs)
    assert vars(filler) == {"pattern": pattern, "recurse": recurse}
    assert type(filler.recurse) is type(recurse)  # stored unchanged


def test_bad_pattern_sets_nothing():
    filler = PageFill.__new__(PageFill)
    for bad in ("[]", None, "{ }"):
        with pytest.raises(ValueError) as info:
            filler.__init__(bad, True)
        assert info.value.args == ("pattern must be '{}' or '{{}}'",)
    assert vars(filler) == {}
    with pytest.raises(TypeError):
        PageFill("{}", False, "extra")


# ---------------------------------------------------------------------------
# Run joining


@pytest.mark.parametrize(
    "pattern, runs, joined",
    [
        ("{}", ["no ", "placeholder"], ["no ", "placeholder"]),
        ("{}", ["{a} x", "{b}", "y"], ["{a} x", "{b}", "y"]),
        ("{}", ["x {a", "b", "c} y", "z"], ["x {abc} y", "z"]),
        # two split placeholders, an unsplit run between them stays
        ("{}", ["{a", "}", " mid ", "{b", "}"], ["{a}", " mid ", "{b}"]),
        # a run that ends one placeholder and begins the next is absorbed
        ("{}", ["Hi {a", "a} and {b", "bb", "b}.", " end"], ["Hi {aa} and {bbbb}.", " end"]),
        ("{}", ["{a", "} {b", "} tail", " end"], ["{a} {b} tail", " end"]),
        ("{}", ["{a", "b", " never closed"], ["{a", "b", " never closed"]),
        # the whole placeholder of the first run is neutralised and not counted
        ("{}", ["{x} {a", "}"], ["{x} {a}"]),
        ("{}", ["{x", "}{y", "}"], ["{x}{y}"]),
        ("{{}}", ["{{ a", " }}", " {b", "}"], ["{{ a }}", " {b", "}"]),
    ],
)
def test_concat_run_cases(pattern, runs, joined):
    paragraph = paragraph_of(*runs)
    assert PageFill(pattern).concat_run(paragraph) is paragraph
    assert texts(paragraph) == joined


def test_joined_text_takes_the_receiving_runs_formatting():
    paragraph = paragraph_of("Name: {n", ("am", "b"), ("e} !", "i"), (" rest", "b"))
    PageFill().concat_run(paragraph=paragraph)
    first, rest = paragraph.runs
    assert (first.text, first.bold, first.italic) == ("Name: {name} !", None, None)
    assert (rest.text, rest.bold) == (" rest", True)


def test_placeholders_outside_the_direct_runs_are_left_alone():
    hyperlink = parse_xml(f'<w:hyperlink {nsdecls("w")}><w:r><w:t>{{a}}</w:t></w:r></w:hyperlink>')
    only_link = docx.Document().add_paragraph()
    only_link._p.append(hyperlink)
    assert only_link.text == "{a}" and only_link.runs == []
    assert PageFill().concat_run(only_link) is only_link
    assert only_link.text == "{a}"

    # "{b" and "}" around the hyperlink: joining them would move "}" in
    # front of the link's text; they stay as they are
    mixed = paragraph_of("see ", "{b")
    mixed._p.append(copy.deepcopy(hyperlink))
    add_runs(mixed, ["}"])
    PageFill().concat_run(mixed)
    assert texts(mixed) == ["see ", "{b", "}"] and mixed.text == "see {b{a}}"


def test_concat_run_errors_propagate():
    filler = PageFill()
    filler.pattern = "{("
    with pytest.raises(Exception, match="missing"):
        filler.concat_run(paragraph_of("{a", "}"))
    with pytest.raises(AttributeError):
        PageFill().concat_run("not a paragraph")


# ---------------------------------------------------------------------------
# Paragraph replacement


class Loud:
    def __str__(self):
        return "LOUD"


@pytest.mark.parametrize(
    "runs, env, filled, failed",
    [
        (["no placeholder"], {}, ["no placeholder"], []),
        (["Hello ", "dear {name}!", " bye"], {"name": "Ann"}, ["Hello ", "dear Ann!", " bye"], []),
        (["{na", "me}"], {"name": "Ann"}, ["{na", "me}"], []),
        (["{n} and {n}"], {"n": 7}, ["7 and 7"], []),
        (["{x} {x}", "{1/0}"], {}, ["{x} {x}", "{1/0}"], ["x", "x", "1/0"]),
        (["{a} {b}"], {"a": "{b}", "b": 1}, ["1 1"], []),
        (["{loud}|{none}|{t}"], {"loud": Loud(), "none": None, "t": Text("sub")}, ["LOUD|None|sub"], []),
        (["", "{ a }"], {"a": 2.5}, ["", "2.5"], []),
    ],
)
def test_replace_paragraph_cases(runs, env, filled, failed):
    paragraph = paragraph_of(*runs)
    assert PageFill().replace_paragraph(paragraph, env) == failed
    assert texts(paragraph) == filled


def test_replacement_keeps_run_formatting():
    paragraph = paragraph_of("plain ", ("bold {name} words", "b"), ("{n}", "i"))
    PageFill().replace_paragraph(paragraph, env={"name": "Ann", "n": 1})
    assert [(r.text, r.bold, r.italic) for r in paragraph.runs] == [
        ("plain ", None, None),
        ("bold Ann words", True, None),
        ("1", None, True),
    ]


@pytest.mark.parametrize("owner", ["docx.oxml.text.run.CT_R", "docx.text.run.Run"])
def test_a_replaced_run_text_property_is_used(monkeypatch, owner):
    """The run text is read and written on the element only while the
    document model's own property stands; one put in its place is called."""
    import importlib

    module_name, class_name = owner.rsplit(".", 1)
    cls = getattr(importlib.import_module(module_name), class_name)
    original = cls.text
    calls = []

    def get(self):
        calls.append("get")
        return original.fget(self)

    def set_(self, value):
        calls.append("set")
        original.fset(self, value.upper())

    paragraph = paragraph_of("a {name}")
    monkeypatch.setattr(cls, "text", property(get, set_))
    assert PageFill().replace_paragraph(paragraph, {"name": "Ann"}) == []
    monkeypatch.undo()
    assert "set" in calls and texts(paragraph) == ["A ANN"]


def test_each_fill_evaluates_twice_and_uses_the_env_itself():
    calls = []
    env = {"f": lambda: calls.append(1) or "v"}
    paragraph = paragraph_of("{f()}", "{f()}{f()}")
    assert PageFill().replace_paragraph(paragraph, env) == []
    # three fills; the third finds nothing left to replace but still evaluates
    assert len(calls) == 6 and texts(paragraph) == ["v", "vv"]
    assert "__builtins__" in env


def test_byte_stream_becomes_a_picture_at_the_end_of_its_run():
    paragraph = paragraph_of("Logo: {logo} and {logo}.", "after")
    assert PageFill().replace_paragraph(paragraph, {"logo": png()}) == []
    first = paragraph.runs[0]
    # the second fill assigns the text again, dropping the first picture
    assert first.text == "Logo:  and ." and pictures(first._r) == 1
    assert first._r[-1].tag.endswith("}drawing")
    assert paragraph.runs[1].text == "after"


def test_unreadable_stream_is_reported_and_its_placeholder_stays():
    paragraph = paragraph_of(("Logo: {logo} end", "b"))
    assert PageFill().replace_paragraph(paragraph, {"logo": io.BytesIO(b"not a picture")}) == ["logo"]
    assert [(r.text, r.bold) for r in paragraph.runs] == [("Logo: {logo} end", True)]
    assert pictures(paragraph._p) == 0


def test_default_env_is_one_dictionary_shared_by_all_calls():
    key = "pagefill_shared_default"
    first = paragraph_of("{globals().setdefault(%r, 'shared')}" % key)
    assert PageFill().replace_paragraph(first) == []
    second = paragraph_of("{%s}" % key)
    assert PageFill("{}").replace_paragraph(second) == []
    assert texts(second) == ["shared"]


def test_names_and_attributes_are_read_at_each_use(monkeypatch):
    filler = PageFill()
    filler.pattern = r"<([^<>]+?)>"
    paragraph = paragraph_of("<a> {a}")
    assert filler.replace_paragraph(paragraph, {"a": 1}) == [] and texts(paragraph) == ["1 {a}"]

    # BytesIO is looked up in the module at each use
    monkeypatch.setattr(pagefill, "BytesIO", int)
    paragraph = paragraph_of("{s}")
    assert PageFill().replace_paragraph(paragraph, {"s": png()}) == []
    assert pictures(paragraph._p) == 0 and paragraph.text.startswith("<_io.BytesIO object")


def test_replace_paragraph_errors_outside_the_guard_propagate():
    filler = PageFill()
    filler.pattern = "("
    with pytest.raises(Exception, match="missing"):
        filler.replace_paragraph(paragraph_of("{a}"), {})
    with pytest.raises(AttributeError):
        PageFill().replace_paragraph(object(), {})


# ---------------------------------------------------------------------------
# The document filler


def test_path_checks(tmp_path):
    doc = docx.Document()
    template = tmp_path / "t.docx"
    doc.save(template)
    cases = [
        ("t.doc", "r.docx", "template_path must be endwith .docx file."),
        ("t.docx.bak", "r.docx", "template_path must be endwith .docx file."),
        ("t.txt", "r.txt", "template_path must be endwith .docx file."),
        (str(template), "r.docxx", "save_path must be endwith .docx file."),
    ]
    for template_path, save_path, message in cases:
        with pytest.raises(AssertionError) as info:
            PageFill()(template_path, str(tmp_path / save_path), {})
        assert info.value.args == (message,)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.docx"]


def test_path_objects_suffixes_in_capitals_and_mappings(tmp_path):
    from collections import ChainMap

    doc = docx.Document()
    doc.add_paragraph("Dear {name}")
    doc.save(tmp_path / "T.DOCX")
    env = ChainMap({"name": "Ada"}, {})
    assert PageFill()(tmp_path / "T.DOCX", tmp_path / "R.Docx", env) == []
    assert docx.Document(tmp_path / "R.Docx").paragraphs[0].text == "Dear Ada"
    assert list(env) == ["name"]  # the copy took __builtins__, not the caller's mapping


def test_optimised_mode_skips_the_path_checks(tmp_path):
    docx.Document().save(tmp_path / "t.docx")
    code = "from murvel.pagefill import PageFill; print(PageFill()('t.docx', 'out.DOCX', {}))"
    run = subprocess.run([sys.executable, "-O", "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "[]\n" and (tmp_path / "out.DOCX").exists()


def test_load_comes_before_the_environment_capture(monkeypatch, tmp_path):
    order = []
    real = pagefill.Document

    def loading(path):
        order.append("load")
        return real(path)

    def capture():
        order.append("env")
        return {"a": "from helper"}

    monkeypatch.setattr(pagefill, "Document", loading)
    monkeypatch.setattr(pagefill, "get_outer_frame_variables", capture)
    doc = docx.Document()
    doc.add_paragraph("{a}")
    failed, result = fill(tmp_path, doc, None)
    assert order == ["load", "env"] and failed == []
    assert result.paragraphs[0].text == "from helper"
    order.clear()
    fill(tmp_path, doc, {"a": 1})
    assert order == ["load"]


def test_caller_variables_are_the_default_env(tmp_path):
    doc = docx.Document()
    doc.add_paragraph("{local_name} {GLOBAL_NAME}")
    doc.save(tmp_path / "t.docx")

    def inner():
        local_name = "local"  # noqa: F841
        return PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "r.docx"))

    assert inner() == []
    assert docx.Document(tmp_path / "r.docx").paragraphs[0].text == "local global"


GLOBAL_NAME = "global"


def test_body_then_tables_in_document_order(tmp_path):
    doc = docx.Document()
    doc.add_paragraph("{p1}")
    first = doc.add_table(rows=1, cols=2)
    first.cell(0, 0).paragraphs[0].add_run("{t1}")
    first.cell(0, 1).paragraphs[0].add_run("x {t2}")
    doc.add_paragraph("{p2}")
    second = doc.add_table(rows=1, cols=1)
    second.cell(0, 0).paragraphs[0].add_run("{t3}")
    # a nested table right after the cell that holds it, the header last
    outer = second.cell(0, 0).add_table(rows=1, cols=1)
    outer.cell(0, 0).paragraphs[0].add_run("{nested}")
    doc.sections[0].header.paragraphs[0].add_run("{header}")
    failed, result = fill(tmp_path, doc, {})
    assert failed == ["p1", "p2", "t1", "t2", "t3", "nested", "header"]
    assert result.tables[1].cell(0, 0).tables[0].cell(0, 0).text == "{nested}"
    assert result.sections[0].header.paragraphs[0].text == "{header}"


def test_document_without_placeholders_is_kept(tmp_path):
    doc = docx.Document()
    doc.add_heading("Title", 1)
    add_runs(doc.add_paragraph(), ["plain ", ("bold", "b")])
    doc.add_table(rows=2, cols=2).cell(1, 1).text = "cell"
    failed, result = fill(tmp_path, doc, {})
    assert failed == []
    assert [p.text for p in result.paragraphs] == ["Title", "plain bold"]
    assert result.paragraphs[1].runs[1].bold is True
    assert grid(result.tables[0]) == [["", ""], ["", "cell"]]


def test_frame_expansion_grows_rows_and_columns(tmp_path):
    doc = table_doc({(0, 0): ["head"], (1, 1): ["{df}"]}, rows=(2, 2))
    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}, index=["r1", "r2", "r3"])
    failed, result = fill(tmp_path, doc, {"df": frame})
    assert failed == []
    assert grid(result.tables[0]) == [
        ["head", "", ""],
        ["", "1", "x"],
        ["", "2", "y"],
        ["", "3", "z"],
    ]
    widths = [column.width for column in result.tables[0].columns]
    assert widths[2] == widths[1]  # the new column takes the width of the last one


def test_new_cells_are_formatted_after_the_placeholder_cell(tmp_path):
    doc = table_doc({(0, 0): [("{df}", "b")]}, rows=(1, 1))
    cell = doc.tables[0].cell(0, 0)
    cell.paragraphs[0].alignment = WD_ALIGN_PARAGRAPH.CENTER
    cell.vertical_alignment = WD_CELL_VERTICAL_ALIGNMENT.BOTTOM
    frame = pd.DataFrame([[1, 2], [3, 4]])
    failed, result = fill(tmp_path, doc, {"df": frame})
    table = result.tables[0]
    assert failed == [] and grid(table) == [["1", "2"], ["3", "4"]]
    for row in table.rows:
        for new in row.cells:
            paragraph = new.paragraphs[0]
            assert paragraph.alignment == WD_ALIGN_PARAGRAPH.CENTER
            assert new.vertical_alignment == WD_CELL_VERTICAL_ALIGNMENT.BOTTOM
            assert [(r.text, r.bold) for r in paragraph.runs] == [(new.text, True)]


def test_existing_cells_hold_the_value_alone_in_their_first_runs_formatting(tmp_path):
    doc = table_doc({(0, 0): ["{df}"], (0, 1): [("old", "i"), " tail"]}, rows=(1, 2))
    doc.tables[0].cell(0, 1).add_paragraph("second paragraph")
    failed, result = fill(tmp_path, doc, {"df": pd.DataFrame([["a", "b"]])})
    cell = result.tables[0].cell(0, 1)
    assert [[(r.text, r.italic) for r in p.runs] for p in cell.paragraphs] == [[("b", True)]]


def test_split_whole_cell_placeholder_is_replaced_entirely(tmp_path):
    doc = table_doc({(0, 0): [("{d", "b"), ("f}", "i"), ""]}, rows=(1, 1))
    failed, result = fill(tmp_path, doc, {"df": pd.DataFrame([["v1", "v2"], ["v3", "v4"]])})
    table = result.tables[0]
    assert failed == [] and grid(table) == [["v1", "v2"], ["v3", "v4"]]
    # the value sits in the run where the placeholder began, and so do the copies
    assert [(r.text, r.bold, r.italic) for r in table.cell(0, 0).paragraphs[0].runs] == [
        ("v1", True, None),
        ("", None, None),
    ]
    assert [(r.text, r.bold) for r in table.cell(1, 1).paragraphs[0].runs] == [("v4", True)]


def test_placeholder_beginning_after_an_empty_run(tmp_path):
    doc = table_doc({(0, 0): ["", ("{df", "b"), "}"]}, rows=(1, 1))
    failed, result = fill(tmp_path, doc, {"df": pd.DataFrame([[1, 2]])})
    runs = result.tables[0].cell(0, 0).paragraphs[0].runs
    assert [(r.text, r.bold) for r in runs] == [("", None), ("1", True)]
    assert [(r.text, r.bold) for r in result.tables[0].cell(0, 1).paragraphs[0].runs] == [("2", True)]


def test_frame_without_rows_only_widens_the_table(tmp_path):
    doc = table_doc({(0, 0): ["{df}"]}, rows=(1, 1))
    failed, result = fill(tmp_path, doc, {"df": pd.DataFrame(columns=["a", "b", "c"])})
    assert failed == [] and grid(result.tables[0]) == [["{df}", "", ""]]


PICTURE = object()


@pytest.mark.parametrize(
    "runs, value, text, picture",
    [
        (["{v}"], "Ann", "Ann", 0),
        (["{v", "}"], 12, "12", 0),
        (["{v}"], pd.Series({"a": 1}), "a    1\ndtype: int64", 0),
        (["{v}"], PICTURE, "", 1),
        # one more character: the cell paragraph fill, as before
        (["{v} "], "Ann", "Ann ", 0),
    ],
)
def test_whole_cell_value_that_is_not_a_frame_is_filled(tmp_path, runs, value, text, picture):
    doc = table_doc({(0, 0): runs}, rows=(1, 1))
    env = {"v": png() if value is PICTURE else value}
    failed, result = fill(tmp_path, doc, env)
    cell = result.tables[0].cell(0, 0)
    assert failed == [] and cell.text == text and pictures(cell._tc) == picture


def test_whole_cell_failure_is_reported_once_and_stays(tmp_path):
    doc = table_doc({(0, 0): ["{missing}"], (0, 1): ["{1/0", "}"]}, rows=(1, 2))
    failed, result = fill(tmp_path, doc, {})
    assert failed == ["missing", "1/0"]
    assert grid(result.tables[0]) == [["{missing}", "{1/0}"]]


def test_cell_with_several_placeholders_is_filled_once_per_placeholder(tmp_path):
    doc = table_doc({(0, 0): ["{x} words {y}"], (0, 1): ["{a} {b}"]}, rows=(1, 2))
    failed, result = fill(tmp_path, doc, {"y": 2, "a": "{b}", "b": "{c}", "c": 3})
    assert failed == ["x", "x"]
    # a later pass fills literal placeholder text that an earlier pass inserted
    assert grid(result.tables[0]) == [["{x} words 2", "3 3"]]


def test_whole_cell_frame_is_evaluated_twice(tmp_path):
    calls = []

    def frame():
        calls.append(1)
        return pd.DataFrame([[1]])

    failed, _ = fill(tmp_path, table_doc({(0, 0): ["{f()}"]}), {"f": frame})
    assert failed == [] and len(calls) == 2


@pytest.mark.parametrize(
    "recurse, expected",
    [
        (False, [["", "{a}", "{a}", "{a}"], ["A y", "{a}", "{a}", "{a}"], ["", "{a}", "{a}", "{a}"]]),
        # filled where the walk reaches a written cell afterwards: to the right in
        # the placeholder's row (cells listed before the expansion) and in later
        # rows that existed, appended column included; never in appended rows
        (True, [["", "{a}", "A", "{a}"], ["A y", "A", "A", "A"], ["", "{a}", "{a}", "{a}"]]),
    ],
)
def test_recurse_rescans_written_cells(tmp_path, recurse, expected):
    doc = table_doc({(0, 1): ["{df}"], (1, 0): ["{a} y"]}, rows=(2, 3))
    frame = pd.DataFrame([["{a}"] * 3] * 3)
    failed, result = fill(tmp_path, doc, {"df": frame, "a": "A"}, PageFill(recurse=recurse))
    assert failed == [] and grid(result.tables[0]) == expected


def test_recurse_is_read_only_for_written_cells(tmp_path):
    reads = []

    class Counting(PageFill):
        @property
        def recurse(self):
            reads.append(1)
            return False

        @recurse.setter
        def recurse(self, value):
            pass

    doc = table_doc({(0, 0): ["{df}"], (1, 0): ["x"], (1, 1): ["y"]}, rows=(2, 2))
    fill(tmp_path, doc, {"df": pd.DataFrame([[1, 2]])}, Counting())
    assert len(reads) == 1  # only (0, 1) was written and then reached


def test_pandas_and_copy_are_looked_up_at_each_use(monkeypatch, tmp_path):
    class Grid:
        def __init__(self, rows):
            self.values = pd.DataFrame(rows).values

    copies = []

    def deepcopy(element):
        copies.append(element)
        return copy.deepcopy(element)

    monkeypatch.setattr(pagefill, "pandas", types.SimpleNamespace(DataFrame=Grid))
    monkeypatch.setattr(pagefill, "copy", types.SimpleNamespace(deepcopy=deepcopy))
    doc = table_doc({(0, 0): ["{g}"], (0, 1): ["{df}"]}, rows=(1, 2))
    failed, result = fill(tmp_path, doc, {"g": Grid([[1], [2]]), "df": pd.DataFrame([[3]])})
    # a real frame is no frame now: the whole-cell fill writes its printed table
    assert failed == [] and grid(result.tables[0]) == [["1", str(pd.DataFrame([[3]]))], ["2", ""]]
    assert len(copies) == 1


def test_methods_are_reached_through_the_instance(tmp_path):
    seen = []

    class Mine(PageFill):
        def concat_run(self, paragraph):
            seen.append(("concat", paragraph.text))
            return super().concat_run(paragraph)

    filler = Mine()
    filler.replace_paragraph = lambda paragraph, env: seen.append(("replace", paragraph.text)) or ["own"]
    doc = table_doc({(0, 0): ["{a} x"]})
    doc.add_paragraph("{b").add_run("}")
    failed, result = fill(tmp_path, doc, {"a": 1}, filler)
    assert failed == ["own", "own"]
    assert seen == [("concat", "{b}"), ("replace", "{b}"), ("concat", "{a} x"), ("replace", "{a} x")]
    assert result.paragraphs[0].text == "{b}"


def test_errors_outside_the_guards_propagate(tmp_path):
    doc = table_doc({(0, 0): ["{df}"]})
    doc.save(tmp_path / "t.docx")

    class NoValues(pd.DataFrame):
        @property
        def values(self):
            raise LookupError("no values")

    with pytest.raises(LookupError):
        PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "r.docx"), {"df": NoValues([[1]])})
    with pytest.raises(Exception):
        PageFill()(str(tmp_path / "missing.docx"), str(tmp_path / "r.docx"), {})
    assert not (tmp_path / "r.docx").exists()


def test_large_expansion(tmp_path):
    doc = table_doc({(0, 0): ["{df}"]}, rows=(1, 6))
    frame = pd.DataFrame([[f"{r}.{c}" for c in range(6)] for r in range(400)])
    failed, result = fill(tmp_path, doc, {"df": frame})
    rows = result.tables[0].rows
    assert failed == [] and len(rows) == 400
    assert [c.text for c in rows[399].cells] == [f"399.{c}" for c in range(6)]


# ---------------------------------------------------------------------------
# References


def test_no_reference_growth_over_method_calls():
    filler = PageFill()
    stream = png()
    env = {"name": "Ann", "logo": stream, "df": pd.DataFrame([[1, 2]])}
    paragraph = paragraph_of("{na", "me} {missing}")
    for _ in range(50):
        filler.concat_run(paragraph)
        filler.replace_paragraph(paragraph, env)
    gc.collect()
    before = (sys.getrefcount(paragraph), sys.getrefcount(env), sys.getrefcount(stream), sys.getrefcount(filler))
    for _ in range(2000):
        filler.concat_run(paragraph)
        filler.replace_paragraph(paragraph, env)
    gc.collect()
    after = (sys.getrefcount(paragraph), sys.getrefcount(env), sys.getrefcount(stream), sys.getrefcount(filler))
    assert after == before


def test_no_reference_growth_over_document_calls(tmp_path):
    filler = PageFill()
    stream = png()
    env = {"name": "Ann", "logo": stream, "df": pd.DataFrame([[1, 2]])}
    doc = table_doc({(0, 0): ["{df}"], (0, 1): ["{name} {logo}"], (1, 0): ["{name}"]}, rows=(2, 2))
    doc.add_paragraph("{logo} {missing}")
    doc.save(tmp_path / "t.docx")
    template, result = str(tmp_path / "t.docx"), str(tmp_path / "r.docx")
    for _ in range(20):
        filler(template, result, env)
    gc.collect()
    before = (sys.getrefcount(template), sys.getrefcount(env), sys.getrefcount(stream), sys.getrefcount(filler))
    for _ in range(100):
        filler(template, result, env)
    gc.collect()
    after = (sys.getrefcount(template), sys.getrefcount(env), sys.getrefcount(stream), sys.getrefcount(filler))
    assert after == before


# A w:t that holds a comment, a processing instruction or an entity reference:
# the model reads only the text before that node, and writing the run's text
# would drop the rest. Such a run is filled on its text pieces.
MARKED_RUNS = [
    # (the paragraph's runs, its text after the fill, unresolved)
    ('<w:r><w:t xml:space="preserve">Total {x} <!-- checked --> EUR, {y}</w:t></w:r>',
     "Total 12.50 <!-- checked --> EUR, Ann", []),
    ('<w:r><w:t xml:space="preserve">Total {x} <?mark 1?> EUR, {y}</w:t></w:r>',
     "Total 12.50 <?mark 1?> EUR, Ann", []),
    # an entity declared as text becomes that text (the saved part keeps no declarations)
    ('<w:r><w:t xml:space="preserve">Total {x} &cur; thank you {y}</w:t></w:r>',
     "Total 12.50 EUR, thank you Ann", []),
    ('<w:r><w:t>{y}&cur;{x<!--c-->}</w:t></w:r>', "AnnEUR,{x<!--c-->}", ["x"]),
    # across the comment: only a reader's joined text shows it, so it is listed
    ('<w:r><w:t>{x<!--c-->}{y}</w:t></w:r>', "{x<!--c-->}Ann", ["x"]),
    # a failing value, a picture: listed, the text kept; pieces of other w:t filled too
    ('<w:r><w:t>{nope} <!--c--> {pic}</w:t><w:tab/><w:t>{y}</w:t></w:r>',
     "{nope} <!--c--> {pic}<w:tab/>Ann", ["nope", "pic"]),
    # the filled text ends with a space: the w:t keeps its spaces
    ('<w:r><w:t>{sp}<!--c--></w:t></w:r>', '<w:t xml:space="preserve">a <!--c--></w:t>', []),
    # the run beside it is not joined with it
    ('<w:r><w:t>{y}</w:t></w:r><w:r><w:t>-<!--c-->{y}</w:t></w:r>', "Ann-<!--c-->Ann", []),
]


@pytest.mark.parametrize("runs, after, unresolved", MARKED_RUNS)
def test_text_beside_a_comment_inside_a_run_is_kept(tmp_path, runs, after, unresolved):
    import re
    import zipfile

    base, template, out = tmp_path / "b.docx", tmp_path / "t.docx", tmp_path / "o.docx"
    d = docx.Document()
    d.add_paragraph("PLACEHOLDER")
    d.save(base)
    with zipfile.ZipFile(base) as src, zipfile.ZipFile(template, "w") as dst:
        for name in src.namelist():
            blob = src.read(name)
            if name == "word/document.xml":
                xml = blob.decode().replace("<w:r><w:t>PLACEHOLDER</w:t></w:r>", runs)
                if "&cur;" in runs:
                    xml = xml.replace("<w:document ", '<!DOCTYPE w:document [<!ENTITY cur "EUR,">]><w:document ', 1)
                blob = xml.encode()
            dst.writestr(name, blob)
    env = {"x": "12.50", "y": "Ann", "sp": "a ", "pic": png()}
    assert PageFill()(str(template), str(out), env) == unresolved
    body = zipfile.ZipFile(out).read("word/document.xml").decode()
    paragraph = body[body.find("<w:p>"):body.find("</w:p>")]
    shown = re.sub(r"</?w:(r|t)( xml:space=\"preserve\")?>", "", paragraph) if "<w:t xml" not in after else paragraph
    assert after in shown
    docx.Document(out)  # the saved part reads back
