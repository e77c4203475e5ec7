"""The benchmark cases. Each case is a function (workdir, quick, build=False)
that returns {variant: callable}; with build=True it first writes its inputs
into workdir. Variants: "murvel", "floor" (the same work done directly with
the library underneath), and optionally "peer" and "reference"."""

from __future__ import annotations

import random
from pathlib import Path

CASES = {}


def case(fn):
    CASES[fn.__name__.replace("_", "-")] = fn
    return fn


# --------------------------------------------------------------------------- text


def _text_inputs(quick):
    n = 1_000 if quick else 10_000
    env = {f"v{i}": f"value {i}" for i in range(n)}
    filler = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incid "
    template = "".join(f"{filler}{{v{i}}} " for i in range(n))  # about 1 MB for 10,000
    return template, env


@case
def text(workdir: Path, quick: bool, build: bool = False):
    from murvel.plainfill import PlainFill

    template, env = _text_inputs(quick)
    exprs = [f"v{i}" for i in range(len(env))]

    def murvel():
        PlainFill()(template, env)

    def floor():
        text = template
        for expr in exprs:
            text = text.replace("{" + expr + "}", env[expr])

    return {"murvel": murvel, "floor": floor}


# ----------------------------------------------------------------------- workbook

WB_ROWS, WB_COLS, FRAME_ROWS, FRAME_COLS = 20_000, 10, 10_000, 5


def _wb_sizes(quick):
    return (2_000, 10, 1_000, 5) if quick else (WB_ROWS, WB_COLS, FRAME_ROWS, FRAME_COLS)


def _wb_build(path: Path, quick: bool):
    from openpyxl import Workbook

    rows, cols, _, _ = _wb_sizes(quick)
    rng = random.Random(7)
    wb = Workbook()
    ws = wb.active
    for r in range(1, rows + 1):
        line = []
        for c in range(1, cols + 1):
            if c == 3:
                line.append(f"Item {{label}} no. {r}")  # one cell of ten holds a placeholder
            elif c % 2:
                line.append(f"text {rng.randrange(1000)}")
            else:
                line.append(rng.random())
        ws.append(line)
    ws.cell(rows, 1).value = "{df}"  # the frame grows down from the last row
    wb.save(path)


def _wb_env(quick):
    import pandas as pd

    _, _, frows, fcols = _wb_sizes(quick)
    rng = random.Random(11)
    df = pd.DataFrame({f"c{j}": [rng.random() for _ in range(frows)] for j in range(fcols)})
    return {"label": "widget", "df": df}


def _workbook(workdir: Path, quick: bool, build: bool, restore: bool):
    from openpyxl import load_workbook

    template = workdir / ("wb_quick.xlsx" if quick else "wb.xlsx")
    if build and not template.exists():
        _wb_build(template, quick)
    out = workdir / f"wb_out_{restore}.xlsx"
    env = _wb_env(quick)
    rows, cols, _, _ = _wb_sizes(quick)

    def murvel():
        from murvel.gridfill import GridFill

        GridFill(restore=restore)(str(template), str(out), dict(env))

    def floor():
        wb = load_workbook(template)
        ws = wb.worksheets[0]
        for r in range(1, rows + 1):
            ws.cell(row=r, column=3, value=f"Item widget no. {r}")
        values = env["df"].values
        for i in range(values.shape[0]):
            for j in range(values.shape[1]):
                ws.cell(row=rows + i, column=1 + j, value=values[i, j])
        wb.save(out)
        wb.close()

    return {"murvel": murvel, "floor": floor}


@case
def workbook_restore_false(workdir: Path, quick: bool, build: bool = False):
    return _workbook(workdir, quick, build, restore=False)


@case
def workbook_restore_true(workdir: Path, quick: bool, build: bool = False):
    return _workbook(workdir, quick, build, restore=True)
