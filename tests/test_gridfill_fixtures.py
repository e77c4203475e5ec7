"""GridFill on a workbook made by Excel: a chart, a picture and a text box on
one sheet come back after the fill, the package validates no worse than the
template, and it renders with all three in place."""

import io
import json
import posixpath
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pandas as pd
import pytest
from lxml import etree
from openpyxl import load_workbook

from murvel.gridfill import GridFill

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
VALIDATE = HERE / "tools" / "validate_ooxml.py"
RENDER = HERE / "tools" / "render.sh"
TEMPLATE = FIXTURES / "wb_textbox_chart_image.xlsx"

pytestmark = pytest.mark.skipif(not TEMPLATE.exists(), reason=f"fixture folder {FIXTURES} is absent")

NS = {
    "x": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "p": "http://schemas.openxmlformats.org/package/2006/relationships",
    "xdr": "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing",
    "a": "http://schemas.openxmlformats.org/drawingml/2006/main",
    "c": "http://schemas.openxmlformats.org/drawingml/2006/chart",
}


def png_stream():
    from PIL import Image

    stream = io.BytesIO()
    Image.new("RGB", (24, 24), (20, 60, 200)).save(stream, "PNG")
    stream.seek(0)
    return stream


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    out = tmp_path_factory.mktemp("fixture") / "filled.xlsx"
    env = {
        "title": "Q3",
        "total": 42,
        "df": pd.DataFrame({"x": [1, 2, 3], "y": [4.5, 5.5, 6.5], "z": ["a", "b", "c"]}),
        "logo": png_stream(),
    }
    unresolved = GridFill()(str(TEMPLATE), str(out), env)
    return out, unresolved


def test_cells_are_filled(filled):
    out, unresolved = filled
    assert unresolved == []
    ws = load_workbook(out)["Sheet1"]
    assert ws["E1"].value == "Series report: Q3"
    assert ws["E3"].value == 42 and ws["E3"].data_type == "n"
    assert [[ws.cell(r, c).value for c in (1, 2, 3)] for r in (8, 9, 10)] == [
        [1, 4.5, "a"], [2, 5.5, "b"], [3, 6.5, "c"]]
    assert [[ws.cell(r, c).value for c in (1, 2, 3)] for r in (1, 5)] == [[1, 2, 3], [5, 10, 15]]


def test_chart_picture_and_text_box_come_back(filled):
    out, _ = filled
    with zipfile.ZipFile(out) as zf:
        parts = {name: zf.read(name) for name in zf.namelist()}
    sheet = etree.fromstring(parts["xl/worksheets/sheet1.xml"])
    drawing_id = sheet.find("x:drawing", NS).get(f"{{{NS['r']}}}id")
    sheet_rels = etree.fromstring(parts["xl/worksheets/_rels/sheet1.xml.rels"])
    target = {r.get("Id"): r.get("Target") for r in sheet_rels}[drawing_id]
    part_name = target[1:] if target.startswith("/") else posixpath.normpath(posixpath.join("xl/worksheets", target))
    drawing = etree.fromstring(parts[part_name])
    texts = "".join(drawing.itertext())
    assert "This is some text" in texts  # the text box, which the workbook library drops
    assert drawing.findall(".//xdr:sp", NS) and drawing.findall(".//xdr:pic", NS)
    assert drawing.findall(".//c:chart", NS)
    assert "xl/charts/chart1.xml" in parts and "xl/media/image1.png" in parts
    with zipfile.ZipFile(TEMPLATE) as zf:
        # the template's anchors, unchanged, then the picture the fill put at A20
        template_anchors = list(etree.fromstring(zf.read("xl/drawings/drawing1.xml")))
        assert [etree.tostring(a) for a in drawing[:-1]] == [etree.tostring(a) for a in template_anchors]
        assert drawing[-1].find("xdr:pic", NS) is not None
        assert (drawing[-1].findtext("xdr:from/xdr:row", namespaces=NS),
                drawing[-1].findtext("xdr:from/xdr:col", namespaces=NS)) == ("19", "0")
        assert parts["xl/charts/chart1.xml"] == zf.read("xl/charts/chart1.xml")


def validation(path):
    result = subprocess.run([sys.executable, str(VALIDATE), str(path), "--json"], capture_output=True, text=True)
    assert result.returncode in (0, 1), result.stderr
    return json.loads(result.stdout)


@pytest.mark.skipif(not VALIDATE.exists(), reason="validate_ooxml.py is absent")
def test_package_validates_no_worse_than_the_template(filled):
    out, _ = filled
    template, result = validation(TEMPLATE), validation(out)
    assert len(result["problems"]) + result["unlisted_problems"] <= (
        len(template["problems"]) + template["unlisted_problems"]), result["problems"]


@pytest.mark.slow
@pytest.mark.skipif(not (RENDER.exists() and shutil.which("soffice") and shutil.which("pdftotext")
                         and shutil.which("pdfimages")), reason="LibreOffice or poppler is not installed")
def test_renders_with_chart_picture_and_text_box(filled, tmp_path):
    out, _ = filled
    rendered = subprocess.run(["bash", str(RENDER), str(out), str(tmp_path)], capture_output=True, text=True,
                              timeout=300, env={"RENDER_LAST": "1", "PATH": "/usr/bin:/bin:/usr/local/bin",
                                                "HOME": str(tmp_path)})
    assert rendered.returncode == 0, rendered.stderr
    pdf = tmp_path / "filled.pdf"
    text = subprocess.run(["pdftotext", str(pdf), "-"], capture_output=True, text=True).stdout
    assert "Series report: Q3" in text
    assert "This is some text" in text   # the text box
    assert "16" in text.split()          # the chart's value axis (no cell holds 16)
    images = subprocess.run(["pdfimages", "-list", str(pdf)], capture_output=True, text=True).stdout
    assert len(images.strip().splitlines()) >= 3  # two header lines, then the picture
