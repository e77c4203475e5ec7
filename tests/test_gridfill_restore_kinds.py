"""What the workbook library drops and the restoration puts back: pictures
in cells, cell check boxes, slicers, the sheets' extension lists (Excel 2010
conditional formats and data validations, sparklines), threaded comments
with their people, the theme's pictures, pivot cache records, parts whose
names differ in letter case from their relationships, the rows' height
rule. Also: saving over the template itself, reading only the parts the
restoration needs, and an interrupt during the restoration."""

import io
import os
import re
import zipfile
from pathlib import Path

import pytest
from lxml import etree
from openpyxl import Workbook

import murvel.gridfill as gridfill
from murvel.gridfill import GridFill
from test_gridfill_restore_fixtures import assert_valid_as_template, objects, png_stream

FIXTURES = Path(__file__).resolve().parent / "fixtures"
REAL = FIXTURES / "real"
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def parts_of(path):
    with zipfile.ZipFile(path) as zf:
        return {name: zf.read(name) for name in zf.namelist()}


def write_parts(path, parts):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in parts.items():
            zf.writestr(name, data)
    return path


def openpyxl_package(build):
    wb = Workbook()
    build(wb)
    data = io.BytesIO()
    wb.save(data)
    with zipfile.ZipFile(data) as zf:
        return {name: zf.read(name) for name in zf.namelist()}


def fill(template, out, **env):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the library warns about every extension it drops
        return GridFill()(str(template), str(out), env)


# ------------------------------------------------- content of real workbooks


def in_cell_pictures(parts):
    sheet = parts["xl/worksheets/sheet1.xml"]
    return (len(re.findall(rb'<c [^>]*vm="', sheet)), "xl/metadata.xml" in parts,
            sorted(n for n in parts if n.startswith("xl/richData/")))


def check_box_cells(parts):
    styles = etree.fromstring(parts["xl/styles.xml"])
    xfs = styles.find(f"{{{MAIN}}}cellXfs")
    with_ext = {i for i, xf in enumerate(xfs) if xf.find(f"{{{MAIN}}}extLst") is not None}
    sheet = etree.fromstring(parts["xl/worksheets/sheet1.xml"])
    cells = sorted(c.get("r") for c in sheet.iter(f"{{{MAIN}}}c") if int(c.get("s", "0")) in with_ext)
    return cells, any(n.startswith("xl/featurePropertyBag/") for n in parts)


def slicers(parts):
    book = parts["xl/workbook.xml"]
    frames = sum(len(re.findall(rb"<sle:slicer ", data)) for name, data in parts.items()
                 if name.startswith("xl/drawings/drawing"))
    return (sorted(n for n in parts if n.startswith(("xl/slicers/", "xl/slicerCaches/")) and "_rels" not in n),
            b"slicerCaches" in book, frames)


def sheet_extensions(parts):
    out = []
    for name, data in sorted(parts.items()):
        if re.fullmatch(r"xl/worksheets/sheet\d+\.xml", name):
            root = etree.fromstring(data)
            ext_list = root.find(f"{{{MAIN}}}extLst")
            if ext_list is not None:
                out += [etree.QName(child).localname for ext in ext_list for child in ext]
    return sorted(out)


def threaded_comments(parts):
    return sorted(n for n in parts if n.startswith(("xl/threadedComments/", "xl/persons/")) and "_rels" not in n)


def theme_pictures(parts):
    rels = parts.get("xl/theme/_rels/theme1.xml.rels", b"")
    targets = re.findall(rb'Target="([^"]+)"', rels)
    return [t for t in targets if ("xl/theme/" + t.decode()).replace("theme/../", "") in parts]


def cache_records(parts):
    """Each pivot cache definition with the size of the records it names."""
    out = []
    for name in sorted(parts):
        if re.fullmatch(r"xl/pivotCache/pivotCacheDefinition\d+\.xml", name):
            rid = re.search(rb'r:id="([^"]+)"', parts[name])
            rels = parts.get(name.replace("pivotCache/", "pivotCache/_rels/") + ".rels", b"")
            target = re.search(rb'Id="%s"[^>]*Target="([^"]+)"' % rid.group(1), rels) if rid else None
            record = target and "xl/pivotCache/" + target.group(1).decode().rsplit("/", 1)[-1]
            out.append(len(parts[record]) if record in parts else None)
    return sorted(out, key=str)


KEPT = {
    "php__drawing_in_cell.xlsx": in_cell_pictures,
    "embed_image07.xlsx": in_cell_pictures,
    "checkbox03.xlsx": check_box_cells,
    "../wb_iris_report.xlsx": slicers,
    "php__32readwriteStockChart2.xlsx": sheet_extensions,
    "php__CellMatcher.xlsx": sheet_extensions,
    "poi__51850.xlsx": sheet_extensions,
    "poi__64759.xlsx": threaded_comments,
    "poi__simple-monthly-budget.xlsx": theme_pictures,
}


@pytest.mark.parametrize("name", sorted(KEPT))
def test_the_template_content_the_library_drops_comes_back(tmp_path, name):
    template = REAL / name
    what = KEPT[name]
    out = tmp_path / "out.xlsx"
    fill(template, out, title="T", total=1.5, note="n", logo=png_stream(), größe="g")
    before, after = what(parts_of(template)), what(parts_of(out))
    assert before and before == after
    assert_valid_as_template(template, out)


def test_each_pivot_cache_keeps_its_own_records(tmp_path):
    template = FIXTURES / "wb_iris_report.xlsx"
    out = tmp_path / "out.xlsx"
    fill(template, out)
    assert cache_records(parts_of(out)) == cache_records(parts_of(template)) == [3762, 4452]
    assert_valid_as_template(template, out)


# ------------------------------------------------------- small built templates


def test_row_heights_keep_the_template_rule(tmp_path):
    def build(wb):
        ws = wb.active
        for row in (1, 2, 3):
            ws.cell(row, 1, f"{{v{row}}}")
        ws.row_dimensions[1].height = 30
        ws.row_dimensions[2].height = 20

    parts = openpyxl_package(build)
    sheet = parts["xl/worksheets/sheet1.xml"]
    # row 1: a height Excel found for the content (not pinned); row 2 pinned
    parts["xl/worksheets/sheet1.xml"] = sheet.replace(b'<row r="1" ht="30" customHeight="1"', b'<row r="1" ht="30"')
    template = write_parts(tmp_path / "t.xlsx", parts)
    env = {"v1": "a", "v2": "b", "v3": "c"}

    def rows(path):
        root = etree.fromstring(parts_of(path)["xl/worksheets/sheet1.xml"])
        return {r.get("r"): (r.get("ht"), r.get("customHeight")) for r in root.iter(f"{{{MAIN}}}row")}

    out = tmp_path / "o.xlsx"
    fill(template, out, **env)
    assert rows(out) == {"1": ("30", None), "2": ("20", "1"), "3": (None, None)}
    # without the restoration the file is the library's own: every height pinned
    GridFill(restore=False)(str(template), str(out), env)
    assert rows(out)["1"] == ("30", "1")


def test_part_names_differing_in_letter_case_from_their_relationships(tmp_path):
    """A sheet part xl/worksheets/Sheet1.xml whose relationships part is
    spelled sheet1.xml.rels: the library does not see its picture; the
    restoration does."""

    def build(wb):
        wb.active["A1"] = "{v}"
        from openpyxl.drawing.image import Image

        wb.active.add_image(Image(png_stream()), "C3")

    parts = openpyxl_package(build)
    parts["xl/worksheets/Sheet1.xml"] = parts.pop("xl/worksheets/sheet1.xml")
    for name in ("xl/_rels/workbook.xml.rels", "[Content_Types].xml"):
        parts[name] = parts[name].replace(b"worksheets/sheet1.xml", b"worksheets/Sheet1.xml")
    template = write_parts(tmp_path / "t.xlsx", dict(sorted(parts.items())))
    out = tmp_path / "o.xlsx"
    fill(template, out, v=1)
    count, cells = objects(out)["Sheet"]
    assert (dict(count), cells) == ({"picture": 1}, [(2, 2)])
    assert_valid_as_template(template, out)


TEXT_BOX = (b'<xdr:twoCellAnchor><xdr:from><xdr:col>2</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>4</xdr:row>'
            b'<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>5</xdr:col><xdr:colOff>0</xdr:colOff>'
            b'<xdr:row>8</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to><xdr:sp macro="" textlink=""><xdr:nvSpPr>'
            b'<xdr:cNvPr id="9" name="Box"/><xdr:cNvSpPr txBox="1"/></xdr:nvSpPr><xdr:spPr><a:xfrm><a:off x="0" y="0"/>'
            b'<a:ext cx="1" cy="1"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></xdr:spPr><xdr:txBody>'
            b'<a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>MY TEXT BOX</a:t></a:r></a:p></xdr:txBody></xdr:sp>'
            b'<xdr:clientData/></xdr:twoCellAnchor>')


def text_box_template(path):
    def build(wb):
        from openpyxl.drawing.image import Image

        wb.active["A1"] = "{x}"
        wb.active.add_image(Image(png_stream()), "H2")

    parts = openpyxl_package(build)
    drawing = parts["xl/drawings/drawing1.xml"]
    drawing = drawing.replace(b"<wsDr ", b'<wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/'
                              b'spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" ', 1)
    parts["xl/drawings/drawing1.xml"] = drawing.replace(b"</wsDr>", TEXT_BOX + b"</wsDr>")
    return write_parts(path, parts)


def has_text_box(path):
    return any(b"MY TEXT BOX" in data for data in parts_of(path).values())


@pytest.mark.parametrize("link", ["the same path", "a symbolic link", "a hard link"])
def test_saving_over_the_template_keeps_what_the_restoration_reads(tmp_path, link):
    template = text_box_template(tmp_path / "t.xlsx")
    save_path = tmp_path / "s.xlsx"
    if link == "the same path":
        save_path = template
    elif link == "a symbolic link":
        save_path.symlink_to(template)
    else:
        os.link(template, save_path)
    assert fill(template, save_path, x=1) == []
    assert has_text_box(save_path) and has_text_box(template)
    assert sorted(os.listdir(tmp_path)) == sorted({"t.xlsx", save_path.name})


# --------------------------------------------- reading, and being interrupted


class Archive(zipfile.ZipFile):
    """zipfile.ZipFile that notes which parts are read whole or opened."""

    read_names, opened_names, fail_on = [], [], None

    def read(self, name, pwd=None):
        name = getattr(name, "filename", name)
        Archive.read_names.append(name)
        if Archive.fail_on and name.startswith(Archive.fail_on):
            raise KeyboardInterrupt
        return super().read(name, pwd)

    def open(self, name, mode="r", pwd=None, **kw):
        if mode == "r":
            Archive.opened_names.append(getattr(name, "filename", name))
        return super().open(name, mode, pwd, **kw)


@pytest.fixture
def watched_archives(monkeypatch):
    fake = type("zipfile", (), {"ZipFile": Archive, "ZIP_DEFLATED": zipfile.ZIP_DEFLATED})
    monkeypatch.setattr(gridfill, "zipfile", fake)
    Archive.read_names, Archive.opened_names, Archive.fail_on = [], [], None
    return Archive


def test_only_the_parts_the_restoration_needs_are_read(tmp_path, watched_archives, monkeypatch):
    """A part nothing refers to is never read; a carried picture goes from
    archive to archive unread."""
    import murvel._gridpackage

    monkeypatch.setattr(murvel._gridpackage, "ENABLED", False)  # the restoration runs (the package engine keeps every part)
    template = text_box_template(tmp_path / "t.xlsx")
    with zipfile.ZipFile(template, "a") as zf:
        zf.writestr("xl/media/unreferenced.bin", b"\0" * (1 << 20))
    out = tmp_path / "o.xlsx"
    fill(template, out, x=1)
    assert has_text_box(out)
    names = set(parts_of(out))
    assert "xl/media/unreferenced.bin" not in names and "xl/media/image1.png" in names
    assert "xl/media/unreferenced.bin" not in watched_archives.read_names + watched_archives.opened_names
    assert "xl/media/image1.png" not in watched_archives.read_names


def test_an_interrupt_during_the_restoration_leaves_save_path_as_before_the_call(tmp_path, watched_archives, monkeypatch):
    import murvel._gridpackage

    monkeypatch.setattr(murvel._gridpackage, "ENABLED", False)  # the restoration runs
    template = text_box_template(tmp_path / "t.xlsx")
    out = tmp_path / "o.xlsx"
    out.write_bytes(b"precious")
    watched_archives.fail_on = "xl/drawings/"
    with pytest.raises(KeyboardInterrupt):
        fill(template, out, x=1)
    assert out.read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == ["o.xlsx", "t.xlsx"]


def test_conditional_formats_come_back_as_the_template_numbers_them(tmp_path):
    """The library renumbers a rule's differential format (here to an equal
    one earlier in the list) and drops rules it cannot read; the template's
    rules and formats come back as they were."""
    from openpyxl.formatting.rule import FormulaRule
    from openpyxl.styles import PatternFill

    def build(wb):
        ws = wb.active
        ws["A1"] = "{v}"
        red = PatternFill("solid", fgColor="FFCC99FF")
        ws.conditional_formatting.add("B2:C4", FormulaRule(formula=["B2>0"], fill=red))

    parts = openpyxl_package(build)
    styles = parts["xl/styles.xml"]
    dxf = re.search(rb"<dxf>.*?</dxf>", styles).group(0)
    parts["xl/styles.xml"] = re.sub(rb'<dxfs count="1">', b'<dxfs count="2">' + dxf, styles)
    sheet = parts["xl/worksheets/sheet1.xml"].replace(b'dxfId="0"', b'dxfId="1"')
    # a second rule the library cannot read (a data bar without its colour)
    parts["xl/worksheets/sheet1.xml"] = sheet.replace(
        b"</conditionalFormatting>",
        b'</conditionalFormatting><conditionalFormatting sqref="D2:D4"><cfRule type="dataBar" priority="2">'
        b'<dataBar><cfvo type="min"/><cfvo type="max"/></dataBar></cfRule></conditionalFormatting>')
    template = write_parts(tmp_path / "t.xlsx", parts)

    def formats(path):
        found = parts_of(path)
        sheet = etree.fromstring(found["xl/worksheets/sheet1.xml"])
        rules = [(cf.get("sqref"), rule.get("type"), rule.get("dxfId"))
                 for cf in sheet.iter(f"{{{MAIN}}}conditionalFormatting") for rule in cf]
        dxfs = etree.fromstring(found["xl/styles.xml"]).find(f"{{{MAIN}}}dxfs")
        return rules, len(dxfs)

    out = tmp_path / "o.xlsx"
    fill(template, out, v=1)
    assert formats(out) == formats(template) == ([("B2:C4", "expression", "1"), ("D2:D4", "dataBar", None)], 2)
