"""Time PageFill on a long document against python-docx loading and saving it.

The template: 3,000 body paragraphs (about 300 pages), one in ten holding a
placeholder split over runs with a formatting change, and a table whose cell
holds a placeholder for a frame of 1,000 rows and 6 columns.

    python benchmarks/pagefill_bench.py [--paragraphs 3000] [--rows 1000] [--repeat 3]
"""

import argparse
import copy
import tempfile
import time
from pathlib import Path

import docx
import pandas as pd

from murvel.pagefill import PageFill

WORDS = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor".split()


def build(path, paragraphs, columns):
    doc = docx.Document()
    for n in range(paragraphs):
        paragraph = doc.add_paragraph()
        body = " ".join(WORDS[(n + k) % len(WORDS)] for k in range(60))
        if n % 10 == 0:
            paragraph.add_run(body + " value {na")
            paragraph.add_run("me").bold = True
            paragraph.add_run("} end.")
        else:
            paragraph.add_run(body[:200])
            paragraph.add_run(body[200:]).italic = True
    table = doc.add_table(rows=2, cols=columns)
    for c in range(columns):
        table.cell(0, c).text = f"column {c}"
    table.cell(1, 0).paragraphs[0].add_run("{df}").bold = True
    doc.save(path)


def best(repeat, work):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def literal_expansion(template, out, frame):
    """The frame expansion written naively: rows indexed and cells listed per value,
    the paragraph style assigned through the document model for every new cell."""
    doc = docx.Document(template)
    table = doc.tables[0]
    i, j, cell = 1, 0, doc.tables[0].rows[1].cells[0]
    values = frame.values
    for _ in range(values.shape[0] - len(table.rows) + i):
        table.add_row()
    for _ in range(values.shape[1] - len(table.columns) + j):
        table.add_column(width=table.columns[-1].width)
    for k in range(values.shape[0]):
        for l in range(values.shape[1]):
            cell_ = table.rows[i + k].cells[j + l]
            if not cell_.paragraphs[0].runs:
                cell_.paragraphs[0].style = cell.paragraphs[0].style
                cell_.paragraphs[0].alignment = cell.paragraphs[0].alignment
                cell_.vertical_alignment = cell.vertical_alignment
                cell_.paragraphs[0]._element.append(copy.deepcopy(cell.paragraphs[0].runs[0]._element))
            cell_.paragraphs[0].runs[0].text = str(values[k, l])
    doc.save(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--paragraphs", type=int, default=3000)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--columns", type=int, default=6)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--literal", action="store_true", help="also time the naive expansion")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        template, out = str(Path(tmp) / "template.docx"), str(Path(tmp) / "out.docx")
        build(template, args.paragraphs, args.columns)
        frame = pd.DataFrame([[f"r{r}c{c}" for c in range(args.columns)] for r in range(args.rows)])
        env = {"name": "Ada", "df": frame}

        def load_save():
            docx.Document(template).save(out)

        def fill():
            assert PageFill()(template, out, env) == []

        base = best(args.repeat, load_save)
        filled = best(args.repeat, fill)
        result = docx.Document(out)
        assert len(result.tables[0].rows) == args.rows + 1
        print(f"document: {args.paragraphs} paragraphs, frame {args.rows} x {args.columns}")
        print(f"python-docx load + save : {base:7.3f} s")
        print(f"PageFill call           : {filled:7.3f} s  ({filled / base:.1f} x)")
        if args.literal:
            naive = best(1, lambda: literal_expansion(template, out, frame))
            print(f"naive expansion alone   : {naive:7.3f} s  (load, expand, save)")


if __name__ == "__main__":
    main()
