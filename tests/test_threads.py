"""Eight threads filling their own templates and running their own queries at
once finish with the same results as the same work done one after another."""

import io
import threading

import pandas as pd
from docx import Document
from openpyxl import Workbook, load_workbook

from murvel.framesql import FrameSql
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.plainfill import PlainFill

THREADS = 8
ROUNDS = 3


def picture():
    from PIL import Image

    out = io.BytesIO()
    Image.new("RGB", (4, 3), "green").save(out, "PNG")
    out.seek(0)
    return out


def templates(folder, k):
    wb = Workbook()
    ws = wb.active
    ws["A1"], ws["B2"], ws["C3"], ws["E1"] = "{name}", "{k} x {k} = {k*k}", "{frame}", "{missing}"
    ws["A9"] = "{pic}"
    xlsx = folder / f"t{k}.xlsx"
    wb.save(xlsx)
    doc = Document()
    doc.add_paragraph("Thread {name}: {k*2} {missing}")
    table = doc.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "{frame}"
    table.cell(0, 1).text = "k={k}"
    docx = folder / f"t{k}.docx"
    doc.save(docx)
    return str(xlsx), str(docx)


def work(folder, k, tag):
    """Everything one thread does, with objects of its own; returns what it saw."""
    frame = pd.DataFrame({"a": range(k, k + 4), "b": [f"{k}-{i}" for i in range(4)]})
    env = {"name": f"n{k}", "k": k, "frame": frame, "pic": picture()}
    xlsx, docx = templates(folder, f"{k}{tag}")
    out_x, out_d = str(folder / f"o{k}{tag}.xlsx"), str(folder / f"o{k}{tag}.docx")
    seen = {}
    seen["grid"] = GridFill(restore=bool(k % 2))(xlsx, out_x, dict(env))
    seen["page"] = PageFill()(docx, out_d, dict(env))
    seen["plain"] = PlainFill()("{name}: {k} {frame.a.sum()} {missing}", dict(env))
    sql = FrameSql(persist=bool(k % 2))
    seen["sql"] = [sql("select a, b from frame where a > %d" % (k + 1), {"frame": frame}).to_dict("list")
                   for _ in range(2)]
    seen["sql none"] = sql("create table t%d as select a from frame" % k, {"frame": frame})
    if sql.persist:
        sql._conn.close()  # in the thread that opened it, as SQLite wants
    ws = load_workbook(out_x).active
    seen["cells"] = [[c.value for c in row] for row in ws.iter_rows()]
    seen["images"] = len(ws._images)
    document = Document(out_d)
    seen["doc"] = [p.text for p in document.paragraphs] + [c.text for r in document.tables[0].rows for c in r.cells]
    return seen


def test_threads_give_the_serial_results(tmp_path):
    serial = {k: work(tmp_path, k, "s") for k in range(THREADS)}
    assert serial[3]["grid"] == ["missing"] and serial[3]["cells"][0][0] == "n3"
    for round_ in range(ROUNDS):
        results, errors = {}, []
        start = threading.Barrier(THREADS)

        def run(k):
            try:
                start.wait()
                results[k] = work(tmp_path, k, f"r{round_}")
            except BaseException as error:  # reported below
                errors.append(error)

        threads = [threading.Thread(target=run, args=(k,)) for k in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert results == serial
