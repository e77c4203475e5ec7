"""Callers that fight back: every filler is driven with values and
environments whose own code -- __str__, __format__, __eq__, __hash__,
__bool__, __len__, __iter__, properties, __class__, the expressions that the
placeholders evaluate -- changes what the filler is walking while it walks:
the environment dictionary itself, the frames, the lists of rows, cells,
paragraphs, runs and expression strings (reached through the garbage
collector, as any code of the caller's could), the document's XML and the
worksheet's cells. Whatever the mix, the call returns a result or raises a Python
exception; the interpreter never crashes (run it under the sanitizer build
to see memory faults as crashes)."""

import gc
import io
import os
import tempfile

import pandas as pd
import pytest
from docx import Document
from docx.table import Table, _Cell, _Row
from docx.text.paragraph import Paragraph
from docx.text.run import Run
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from openpyxl import Workbook
from openpyxl.cell.cell import Cell
from openpyxl.worksheet.worksheet import Worksheet

from murvel.framesql import FrameSql
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.plainfill import PlainFill

WALKED = (Table, _Row, _Cell, Paragraph, Run, Worksheet, Cell)
NAMES = ("sly_v", "sly_w", "sly_act()", "sly_v.prop", "sly_f", "sly_s", "sly_n", "sly_v.prop.prop")


class Chaos:
    """What the caller's code does each time one of its hooks runs: after
    `delay` quiet runs, the next of its actions, as long as its budget lasts
    (never re-entered)."""

    def __init__(self, actions, budget, delay, env):
        self.actions, self.budget, self.delay, self.env = actions, budget, delay, env
        self.original = dict(env)
        self.busy, self.turn = False, 0

    def fire(self):
        if self.busy or self.budget <= 0:
            return
        if self.delay > 0:
            self.delay -= 1
            return
        self.busy, self.budget = True, self.budget - 1
        try:
            ACTIONS[self.actions[self.turn % len(self.actions)]](self)
        except Exception:
            pass  # what the caller's code itself trips over is no concern here
        finally:
            self.turn += 1
            self.busy = False


def clear_walked_lists(chaos):
    for o in gc.get_objects():
        if type(o) is list and o:
            if isinstance(o[0], WALKED) and all(isinstance(x, WALKED) for x in o):
                o.clear()
            elif isinstance(o[0], str) and all(type(x) is str for x in o) and any(name in o for name in NAMES):
                o.clear()


def detach_xml(chaos):
    for o in gc.get_objects():
        if isinstance(o, (Run, Paragraph, _Row, Table)):
            element = getattr(o, "_element", None)
            parent = element.getparent() if element is not None else None
            if parent is not None:
                parent.remove(element)


def empty_worksheets(chaos):
    for o in gc.get_objects():
        if isinstance(o, Worksheet):
            o._cells.clear()
            o.delete_rows(1, 3)


def mangle_frames(chaos):
    for value in list(chaos.env.values()):
        if isinstance(value, pd.DataFrame) and len(value.columns):
            del value[value.columns[0]]


def swap_values(chaos):
    for key in list(chaos.env):
        if key.startswith("sly_"):
            chaos.env[key] = "swapped"


ACTIONS = {
    "clear the environment": lambda chaos: chaos.env.clear(),
    "grow the environment": lambda chaos: chaos.env.update({f"junk{i}": i for i in range(200)}),
    "restore the environment": lambda chaos: (chaos.env.clear(), chaos.env.update(chaos.original)),
    "swap the values": swap_values,
    "clear the walked lists": clear_walked_lists,
    "detach the XML": detach_xml,
    "empty the worksheets": empty_worksheets,
    "mangle the frames": mangle_frames,
    "collect": lambda chaos: gc.collect(),
}


def make_values(chaos, hooks):
    def hooked(name, result):
        def method(self, *args):
            if name in hooks:
                chaos.fire()
            return result(self, *args)
        return method

    class Sly:
        __str__ = hooked("__str__", lambda self: "sly {sly_v} text")
        __format__ = hooked("__format__", lambda self, spec: "sly")
        __eq__ = hooked("__eq__", lambda self, other: self is other)
        __hash__ = hooked("__hash__", lambda self: 7)
        __bool__ = hooked("__bool__", lambda self: True)
        __len__ = hooked("__len__", lambda self: 2)
        __iter__ = hooked("__iter__", lambda self: iter(["a", "b"]))

        @property
        def prop(self):
            if "property" in hooks:
                chaos.fire()
            return self

        @property
        def __class__(self):
            if "__class__" in hooks:
                chaos.fire()
            return Sly

    class SlyFrame(pd.DataFrame):
        @property
        def _constructor(self):
            return pd.DataFrame

        def __getattribute__(self, name):
            if name in ("values", "index") and "frame" in hooks:
                chaos.fire()
            return super().__getattribute__(name)

    class SlyStream(io.BytesIO):
        def read(self, *args):
            if "stream" in hooks:
                chaos.fire()
            return super().read(*args)

    def act():
        if "expression" in hooks:
            chaos.fire()
        return Sly()

    return {
        "sly_v": Sly(),
        "sly_w": Sly(),
        "sly_act": act,
        "sly_f": SlyFrame({"a": [Sly(), 1, "x"], "b": [2, Sly(), None]}),
        "sly_g": SlyFrame({"a": [1, 2, 3]}),
        "sly_h": SlyFrame({"b": ["x", "y"]}, index=pd.Index([5, 6], name="k")),
        "sly_s": SlyStream(b"not a picture"),
        "sly_n": 5,
    }


class SlyEnv(dict):
    """An environment whose lookups are the caller's code too."""

    chaos = None

    def __getitem__(self, key):
        if self.chaos is not None:
            self.chaos.fire()
        return super().__getitem__(key)

    def __contains__(self, key):
        if self.chaos is not None:
            self.chaos.fire()
        return super().__contains__(key)


HOOKS = ["__str__", "__format__", "__eq__", "__hash__", "__bool__", "__len__", "__iter__", "property",
         "__class__", "frame", "stream", "expression", "environment"]


@st.composite
def scenarios(draw):
    return (
        draw(st.lists(st.sampled_from(sorted(ACTIONS)), max_size=3)),
        draw(st.integers(1, 3)),
        draw(st.integers(0, 40)),
        draw(st.sets(st.sampled_from(HOOKS), min_size=1)),
    )


def environment(action, scenario):
    more, budget, delay, hooks = scenario
    actions = [action, *more]
    env = SlyEnv() if "environment" in hooks else {}
    chaos = Chaos(actions, budget, delay, env)
    env.update(make_values(chaos, hooks))
    chaos.original = dict(env)
    if isinstance(env, SlyEnv):
        env.chaos = chaos
    return env


TEXT = "a {sly_v} b {sly_act()} {sly_v.prop} {sly_f} {sly_w} {sly_n} {sly_v.prop.prop} {sly_v}"
CELLS = ["{sly_v}", "x {sly_act()} y", "{sly_f}", "{sly_s}", "{sly_n}", "{sly_v.prop}", "t {sly_w} {sly_v}"]


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory() as path:
        wb = Workbook()
        for sheet in (wb.active, wb.create_sheet("second")):
            for row, text in enumerate(CELLS, start=1):
                sheet.cell(row, 1, text)
                sheet.cell(row, 2, text)
        wb.save(os.path.join(path, "t.xlsx"))
        doc = Document()
        for text in CELLS:
            doc.add_paragraph(text)
        table = doc.add_table(rows=len(CELLS), cols=2)
        for i, text in enumerate(CELLS):
            table.cell(i, 0).text = text
            table.cell(i, 1).text = "a {" + "sly_v" + "} b"
        doc.save(os.path.join(path, "t.docx"))
        yield path


SETTINGS = settings(max_examples=12, deadline=None, suppress_health_check=list(HealthCheck))


@pytest.mark.parametrize("action", ACTIONS)
@SETTINGS
@given(scenario=scenarios())
def test_plainfill_survives_callers_that_fight_back(action, scenario):
    result = fill_or_raise(lambda: PlainFill()(TEXT, environment(action, scenario)))
    assert result is None or (type(result) is tuple and len(result) == 2)


@pytest.mark.parametrize("action", ACTIONS)
@SETTINGS
@given(scenario=scenarios(), restore=st.booleans(), recurse=st.booleans())
def test_gridfill_survives_callers_that_fight_back(folder, action, scenario, restore, recurse):
    call = GridFill(recurse=recurse, restore=restore)
    out = os.path.join(folder, "o.xlsx")
    result = fill_or_raise(lambda: call(os.path.join(folder, "t.xlsx"), out, environment(action, scenario)))
    assert result is None or type(result) is list


@pytest.mark.parametrize("action", ACTIONS)
@SETTINGS
@given(scenario=scenarios(), recurse=st.booleans())
def test_pagefill_survives_callers_that_fight_back(folder, action, scenario, recurse):
    call = PageFill(recurse=recurse)
    out = os.path.join(folder, "o.docx")
    result = fill_or_raise(lambda: call(os.path.join(folder, "t.docx"), out, environment(action, scenario)))
    assert result is None or type(result) is list


QUERIES = [
    "select * from sly_g",
    "select a from sly_g join sly_h on 1 = 1",
    "select * from sly_f",
    "select * from sly_v",
    "select substr('from sly_v', 1) as w from sly_g, sly_h",
    "create table made as select * from sly_g",
]


@pytest.mark.parametrize("action", ACTIONS)
@SETTINGS
@given(scenario=scenarios(), queries=st.lists(st.sampled_from(QUERIES), min_size=1, max_size=3),
       persist=st.booleans())
def test_framesql_survives_callers_that_fight_back(action, scenario, queries, persist):
    env = environment(action, scenario)
    sql = FrameSql(persist)
    for query in queries:
        result = fill_or_raise(lambda: sql(query, env))
        assert result is None or isinstance(result, pd.DataFrame)


def fill_or_raise(call):
    """The call's result, or None when it raised a Python exception."""
    try:
        return call()
    except Exception:
        return None
