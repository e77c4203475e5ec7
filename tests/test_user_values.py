"""Exceptions raised inside the caller's own values, at every point where the
fillers touch them: inside a guard they are recorded, outside one they
propagate unchanged (the very exception object). Either way the interpreter
is left clean: no exception set or being handled after the call."""

import io
import os
import subprocess
import sys
import warnings

import pandas as pd
import pytest
import sqlalchemy
from docx import Document
from openpyxl import Workbook, load_workbook

import murvel.framesql as framesql
from murvel.framesql import FrameSql
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.plainfill import PlainFill


class Boom(Exception):
    pass


def raising(*names, error=None):
    """An object whose listed special methods raise `error` (one instance)."""
    error = error or Boom("from the caller's value")

    def fail(*args, **kwargs):
        raise error

    body = {name: fail for name in names}
    body["error"] = error
    return type("Trap", (), body)()


class Unreadable:
    """A value whose attribute `a` is a property that raises."""

    @property
    def a(self):
        raise Boom("property")


class RaisingEnv(dict):
    def __getitem__(self, key):
        if key == "trap":
            raise Boom("lookup")
        return super().__getitem__(key)


class FrameWithoutValues(pd.DataFrame):
    @property
    def values(self):
        raise FrameWithoutValues.error


FrameWithoutValues.error = Boom("values")


class ClassRaising:
    @property
    def __class__(self):
        raise Boom("class")


class Path:
    """A path with its own suffix test and file-system path."""

    def __init__(self, path, endswith=None, fspath=None):
        self.path, self.calls = path, 0
        self._endswith, self._fspath = endswith, fspath

    def endswith(self, suffix):
        if self._endswith:
            raise self._endswith
        return self.path.endswith(suffix)

    def __fspath__(self):
        self.calls += 1
        if self._fspath:
            raise self._fspath
        return self.path


@pytest.fixture(autouse=True)
def clean_interpreter():
    yield
    assert sys.exc_info() == (None, None, None)


def xlsx(tmp_path, cells):
    wb = Workbook()
    for coordinate, value in cells.items():
        wb.active[coordinate] = value
    path = tmp_path / "t.xlsx"
    wb.save(path)
    return str(path)


def docx(tmp_path, paragraphs, cells=()):
    doc = Document()
    for text in paragraphs:
        doc.add_paragraph(text)
    if cells:
        table = doc.add_table(rows=1, cols=len(cells))
        for j, text in enumerate(cells):
            table.cell(0, j).text = text
    path = tmp_path / "t.docx"
    doc.save(path)
    return str(path)


# ----------------------------------------------------- recorded by the guards

RECORDED = {
    "__str__ raises": raising("__str__"),
    "__str__ gives no text": type("NotText", (), {"__str__": lambda self: 3})(),
    "__repr__ and __str__ raise": raising("__str__", "__repr__"),
    "an exception group from __str__": raising("__str__", error=ExceptionGroup("g", [Boom()])),
}


@pytest.mark.parametrize("value", RECORDED.values(), ids=RECORDED.keys())
def test_plainfill_records_what_values_raise(value):
    env = RaisingEnv(v=value, u=Unreadable(), c=ClassRaising(), ok=1)
    text, failed = PlainFill()("{v} {u.a} {trap} {ok} {c.__class__}", env)
    assert text == "{v} {u.a} {trap} 1 {c.__class__}"
    assert failed == ["v", "u.a", "trap", "c.__class__"]


@pytest.mark.parametrize("value", RECORDED.values(), ids=RECORDED.keys())
def test_gridfill_records_what_values_raise(tmp_path, value):
    template = xlsx(tmp_path, {"A1": "x {v}", "A2": "{v}", "A3": "{u.a}", "A4": "{trap}", "A5": "{f}", "A6": "{c}"})
    env = RaisingEnv(v=value, u=Unreadable(), f=FrameWithoutValues({"a": [1]}), c=ClassRaising())
    out = str(tmp_path / "o.xlsx")
    assert GridFill(restore=False)(template, out, env) == ["v", "v", "u.a", "trap", "f", "c"]
    assert [c.value for c in load_workbook(out).active["A"]] == ["x {v}", "{v}", "{u.a}", "{trap}", "{f}", "{c}"]


@pytest.mark.parametrize("value", RECORDED.values(), ids=RECORDED.keys())
def test_pagefill_records_what_values_raise(tmp_path, value):
    template = docx(tmp_path, ["a {v} {u.a} {trap}"], cells=["{c}", "{v}"])
    env = RaisingEnv(v=value, u=Unreadable(), c=ClassRaising())
    out = str(tmp_path / "o.docx")
    # "{c}": the whole-cell test asks whether it is a frame, and that raises;
    # "{v}" is not a frame, so the cell is filled as text, which fails
    assert PageFill()(template, out, env) == ["v", "u.a", "trap", "c", "v"]
    doc = Document(out)
    assert doc.paragraphs[0].text == "a {v} {u.a} {trap}"


# ---------------------------------------------- propagated, unchanged, outside the guards


def expect(error, call):
    with pytest.raises(type(error)) as raised:
        call()
    assert raised.value is error
    return raised.value


def test_constructor_arguments():
    pattern = raising("__eq__")
    for cls in (PlainFill, GridFill, PageFill):
        expect(pattern.error, lambda: cls(pattern))
    persist = raising("__bool__")
    expect(persist.error, lambda: FrameSql(persist))


def test_paths_whose_file_system_path_raises(tmp_path):
    """An os.PathLike is taken as its text first: its own suffix test is not
    asked, and an error of its __fspath__ propagates before anything is read."""
    template_x, template_d = xlsx(tmp_path, {"A1": "{v}"}), docx(tmp_path, ["{v}"])
    for filler, template, out in ((GridFill(), template_x, "o.xlsx"), (PageFill(), template_d, "o.docx")):
        out = str(tmp_path / out)
        for which in ("template", "save"):
            error = Boom(f"{which} fspath")
            path = Path(template if which == "template" else out, fspath=error)
            args = (path, out) if which == "template" else (template, path)
            expect(error, lambda: filler(*args, {"v": 1}))
            assert not os.path.exists(out)
            path = Path(template if which == "template" else out, endswith=Boom("not asked"))
            args = (path, out) if which == "template" else (template, path)
            assert filler(*args, {"v": 1}) == []
            os.unlink(out)


@pytest.mark.parametrize("kind", ["xlsx", "docx"])
def test_the_save_reads_the_path_as_the_library_alone_would(tmp_path, kind):
    """The file-system path of save_path is asked for once by the guard around
    the save, which gives the library that answer; nothing else is asked of it."""
    env = {"v": 1}
    if kind == "xlsx":
        template = xlsx(tmp_path, {"A1": "{v}"})
        alone = Path(str(tmp_path / "alone.xlsx"))
        load_workbook(template).save(alone)
        path = Path(str(tmp_path / "o.xlsx"))
        GridFill(restore=False)(template, path, env)
    else:
        template = docx(tmp_path, ["{v}"])
        alone = Path(str(tmp_path / "alone.docx"))
        Document(template).save(alone)
        path = Path(str(tmp_path / "o.docx"))
        PageFill()(template, path, env)
    assert path.calls == alone.calls == 1


def test_flags_read_for_their_truth(tmp_path):
    frame = pd.DataFrame({"a": [1, 2]})
    flag = raising("__bool__")
    template = xlsx(tmp_path, {"A1": "{f}", "A3": "{v}"})
    out = str(tmp_path / "o.xlsx")
    # recurse is read only for a cell that a frame wrote: A2, before any save
    expect(flag.error, lambda: GridFill(recurse=flag, restore=False)(template, out, {"f": frame, "v": 1}))
    assert not os.path.exists(out)
    # restore is read after the save
    expect(flag.error, lambda: GridFill(restore=flag)(template, out, {"f": frame, "v": 1}))
    assert load_workbook(out).active["A3"].value == 1
    template = docx(tmp_path, [], cells=["{f}", "{v}"])
    wide = pd.DataFrame({"a": [1], "b": [2]})  # writes the cell to its right, walked next
    expect(flag.error, lambda: PageFill(recurse=flag)(template, str(tmp_path / "o.docx"), {"f": wide, "v": 1}))
    sql = FrameSql()
    sql.persist = flag
    expect(flag.error, lambda: sql("select 1", {}))


def test_frame_expansion_outside_the_guard(tmp_path):
    template = docx(tmp_path, [], cells=["{f}"])
    frame = FrameWithoutValues({"a": [1]})
    expect(FrameWithoutValues.error, lambda: PageFill()(template, str(tmp_path / "o.docx"), {"f": frame}))


def test_sql_environment_and_table_values():
    frame = pd.DataFrame({"a": [1, 2]})

    class Env(dict):
        def __contains__(self, key):
            raise Env.error

    Env.error = Boom("contains")
    expect(Env.error, lambda: FrameSql()("select * from frame", Env(frame=frame)))
    expect(Env.error, lambda: FrameSql(persist=True)("select * from frame", Env(frame=frame)))
    lookup = RaisingEnv(trap=frame)
    with pytest.raises(Boom):
        FrameSql()("select * from trap", lookup)

    engine = sqlalchemy.create_engine("sqlite:///:memory:", poolclass=sqlalchemy.pool.NullPool)
    filters = list(warnings.filters)
    name = raising("__str__")
    with engine.connect() as conn:
        expect(name.error, lambda: framesql.write_table(frame, name, conn))
        assert warnings.filters == filters

        class NoIndex(pd.DataFrame):
            @property
            def index(self):
                raise NoIndex.error

        NoIndex.error = Boom("index")
        expect(NoIndex.error, lambda: framesql.write_table(NoIndex({"a": [1]}), "t", conn))
        assert warnings.filters == filters


def test_environment_that_is_not_a_dictionary_fails_every_placeholder(tmp_path):
    env = raising("__getitem__", "__contains__", "keys", "__iter__", "__len__")
    assert PlainFill()("{a} {b}", env) == ("{a} {b}", ["a", "b"])
    out = str(tmp_path / "o.xlsx")
    assert GridFill(restore=False)(xlsx(tmp_path, {"A1": "{a}", "B1": "x {b}"}), out, env) == ["a", "b"]


def test_under_development_mode_nothing_is_left_set():
    """The tests above again, with the interpreter's development checks on:
    a native function that returned a result with an exception set would
    fail there with a SystemError."""
    if os.environ.get("MURVEL_DEV_MODE_RUN"):
        pytest.skip("already the development-mode run")
    env = dict(os.environ, MURVEL_DEV_MODE_RUN="1")
    done = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error::RuntimeWarning", "-m", "pytest", "-q", "-p", "no:cacheprovider",
         __file__],
        env=env, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "SystemError" not in done.stdout + done.stderr


def test_restoration_with_an_etree_of_the_callers(tmp_path, monkeypatch):
    """The module's `etree`, replaced by the caller with one whose elements
    give their attributes as lists rather than tuples."""
    import types

    from lxml import etree
    from PIL import Image as PILImage
    from openpyxl.drawing.image import Image

    import murvel.gridfill as gridfill

    class Listing(etree.ElementBase):
        def items(self):
            return [list(pair) for pair in super().items()]

    def parser(**options):
        made = etree.XMLParser(**options)
        made.set_element_class_lookup(etree.ElementDefaultClassLookup(element=Listing))
        return made

    own = types.SimpleNamespace(**{k: getattr(etree, k) for k in dir(etree) if not k.startswith("__")})
    own.XMLParser = parser
    wb = Workbook()
    picture = io.BytesIO()
    PILImage.new("RGB", (3, 3)).save(picture, "PNG")
    wb.active.add_image(Image(picture), "B2")
    template, saved = tmp_path / "t.xlsx", tmp_path / "s.xlsx"
    wb.save(template)
    saved.write_bytes(template.read_bytes())
    monkeypatch.setattr(gridfill, "etree", own)
    gridfill.restore_save(str(template), str(saved))
    assert len(load_workbook(saved).active._images) == 1
