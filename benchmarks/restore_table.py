"""Fill every workbook of the test fixtures with GridFill and tell, per file,
whether the output is as sound as the template: validator problems the
template did not have, and what of the template's content the output keeps
or lost (objects on sheets, slicers, in-cell pictures, sheet extensions,
threaded comments, the theme's pictures, pivot cache records, check boxes,
row height rules).

Run:  python benchmarks/restore_table.py [FILE ...] [--out DIR] [--markdown]
"""

import argparse
import collections
import datetime
import io
import json
import re
import subprocess
import sys
import tempfile
import time
import warnings
import zipfile
from pathlib import Path

import pandas as pd
from lxml import etree

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
FIXTURES = ROOT / "tests" / "fixtures"
VALIDATE = ROOT / "tests" / "tools" / "validate_ooxml.py"
sys.path.insert(0, str(ROOT / "tests"))

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
PLACEHOLDER = re.compile(r"\{([^{}]+)\}")


def png():
    from PIL import Image

    stream = io.BytesIO()
    Image.new("RGB", (24, 12), (30, 90, 200)).save(stream, "PNG")
    stream.seek(0)
    return stream


def value_for(name):
    known = {
        "title": "Quarterly report", "total": 42.5, "note": "checked by Ada", "logo": png(),
        "df": pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "c": [0.5, 1.5]}), "größe": "groß",
        "date": datetime.date(2024, 5, 1), "name": "Ada", "month": "May 2024", "n_cars": 32,
    }
    return known.get(name, "v")


def environment(template):
    """A value for every placeholder name found in the template's cells."""
    from openpyxl import load_workbook

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        wb = load_workbook(template)
    names = set()
    for ws in wb.worksheets:
        for row in ws.iter_rows():
            for cell in row:
                if isinstance(cell.value, str) and "{" in cell.value:
                    names.update(m for m in PLACEHOLDER.findall(cell.value) if m.isidentifier())
    wb.close()
    return {name: value_for(name) for name in names}


def problems(path):
    result = subprocess.run([sys.executable, str(VALIDATE), str(path), "--json"], capture_output=True, text=True)
    report = json.loads(result.stdout)
    return collections.Counter((p["part"], p["message"]) for p in report["problems"])


def content(path):
    """What the package holds, counted by kind."""
    from test_gridfill_restore_fixtures import objects

    out = collections.Counter()
    try:
        for sheet, (count, _) in objects(path).items():
            for kind, n in count.items():
                out[kind] += n
    except Exception as error:  # a package the counter cannot read
        out[f"unreadable ({type(error).__name__})"] += 1
    with zipfile.ZipFile(path) as zf:
        names = zf.namelist()
        for name in names:
            low = name.lower()
            for folder in ("xl/slicers/", "xl/slicercaches/", "xl/timelines/", "xl/timelinecaches/",
                           "xl/richdata/", "xl/threadedcomments/", "xl/persons/", "xl/featurepropertybag/",
                           "xl/theme/_rels/"):
                if low.startswith(folder):
                    out[folder.strip("/").split("/", 1)[1] + " parts"] += 1
            if low == "xl/metadata.xml":
                out["metadata part"] += 1
            if "pivotcacherecords" in low and not low.endswith(".rels"):
                out["pivot cache records"] += 1
            if low.startswith("xl/worksheets/") and low.endswith(".xml") and "/_rels/" not in low:
                data = zf.read(name)
                out["cells with vm"] += len(re.findall(rb"<(?:\w+:)?c [^>]*\bvm=", data))
                out["rows with auto height"] += len(re.findall(rb"<(?:\w+:)?row (?![^>]*customHeight=\"(?:1|true)\")[^>]*\bht=", data))
                try:
                    root = etree.fromstring(data)
                except etree.XMLSyntaxError:
                    continue
                ext_list = root.find(f"{{{MAIN}}}extLst")
                if ext_list is not None:
                    for ext in ext_list:
                        inner = [etree.QName(c).localname for c in ext if isinstance(c.tag, str)]
                        out["sheet ext " + ",".join(inner)] += 1
    return out


def run_one(template, work):
    from murvel.gridfill import GridFill

    out = Path(work) / (template.stem + ".out.xlsx")
    env = environment(template)
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        unresolved = GridFill()(str(template), str(out), env)
    seconds = time.perf_counter() - started
    new = problems(out) - problems(template)
    before, after = content(template), content(out)
    lost = {k: before[k] - after[k] for k in before if before[k] > after[k] and not k.startswith("rows with")}
    gained = {k: after[k] - before[k] for k in after if after[k] > before[k]}
    rows = (before["rows with auto height"], after["rows with auto height"])
    return dict(file=template.name, seconds=round(seconds, 2), unresolved=unresolved, new_problems=sorted(new),
                lost=lost, gained=gained, auto_rows=rows, kinds=sorted(k for k in before if before[k]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("files", nargs="*")
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()
    files = [Path(f) for f in args.files] or sorted(FIXTURES.glob("*.xlsx")) + sorted((FIXTURES / "real").glob("*.xlsx"))
    results = []
    with tempfile.TemporaryDirectory() as work:
        for template in files:
            try:
                results.append(run_one(template, work))
            except Exception as error:
                results.append(dict(file=template.name, error=f"{type(error).__name__}: {error}"))
            print(json.dumps(results[-1], ensure_ascii=False, default=str), flush=True)
    if args.markdown:
        print("| file | new validator problems | content kept | lost | s |")
        print("|---|---|---|---|---|")
        for r in results:
            if "error" in r:
                print(f"| {r['file']} | error | | {r['error']} | |")
                continue
            kept = ", ".join(k for k in r["kinds"] if k not in r["lost"] and not k.startswith("rows with")) or "-"
            problems_text = "; ".join(f"{part}: {msg[:60]}" for part, msg in r["new_problems"]) or "none"
            lost = ", ".join(f"{k} ({v})" for k, v in r["lost"].items()) or "nothing"
            print(f"| {r['file']} | {problems_text} | {kept} | {lost} | {r['seconds']} |")
    return 0 if all("error" not in r and not r["new_problems"] and not r["lost"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
