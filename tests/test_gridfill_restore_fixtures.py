"""Restoration on workbooks as office applications write them: every sheet
gets back its own charts, shapes, pictures, comments, controls, OLE objects
and diagrams, keeps the pictures the fill inserted, and the package stays
valid. Real templates from the shared fixtures, and small built packages
that show one trouble each (renumbered drawings, reordered sheets, a comment
beside a drawing, pictures on sheets with and without a drawing)."""

import collections
import datetime
import gc
import io
import json
import os
import posixpath
import re
import subprocess
import sys
import warnings
import zipfile
from pathlib import Path

import pandas as pd
import pytest
from lxml import etree
from openpyxl import load_workbook

import murvel.gridfill as gridfill
from murvel.gridfill import GridFill

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
VALIDATE = HERE / "tools" / "validate_ooxml.py"

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
CT = "http://schemas.openxmlformats.org/package/2006/content-types"
MC = "http://schemas.openxmlformats.org/markup-compatibility/2006"
XDR = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
C = "http://schemas.openxmlformats.org/drawingml/2006/chart"
DGM = "http://schemas.openxmlformats.org/drawingml/2006/diagram"
V = "urn:schemas-microsoft-com:vml"
X = "urn:schemas-microsoft-com:office:excel"


def png_stream(color=(30, 90, 200), size=(40, 20)):
    from PIL import Image

    stream = io.BytesIO()
    Image.new("RGB", size, color).save(stream, "PNG")
    stream.seek(0)
    return stream


def frame(rows, cols):
    return pd.DataFrame([[f"r{i}c{j}" if j == 0 else i * 10 + j for j in range(cols)] for i in range(rows)])


# ------------------------------------------------------------ reading a result


def resolve(source, target):
    if target.startswith("/"):
        return posixpath.normpath(target[1:])
    return posixpath.normpath(posixpath.join(posixpath.dirname(source), target))


def rels_of(parts, part, kind=""):
    """{Id: part name} of the internal relationships of `part` ("" for the
    package's own), only those of one type if `kind` names it."""
    name = posixpath.join(posixpath.dirname(part), "_rels", posixpath.basename(part) + ".rels")
    if name not in parts:
        return {}
    return {r.get("Id"): resolve(part, r.get("Target")) for r in etree.fromstring(parts[name])
            if r.get("TargetMode") != "External" and not r.get("Target").startswith("#")
            and (not kind or r.get("Type").endswith("/" + kind))}


def fallback_only(root):
    """The tree as a consumer without the extensions reads it: each
    mc:AlternateContent replaced by its fallback, else its first choice."""
    for alternate in list(root.iter(f"{{{MC}}}AlternateContent")):
        branch = alternate.find(f"{{{MC}}}Fallback")
        if branch is None:
            branch = alternate.find(f"{{{MC}}}Choice")
        parent = alternate.getparent()
        at = parent.index(alternate)
        parent.remove(alternate)
        for child in reversed(list(branch) if branch is not None else []):
            parent.insert(at, child)
    return root


def objects(path):
    """{sheet name: (Counter of objects, sorted cells of pictures)}; a
    reference to a missing part counts as "missing <kind>"."""
    with zipfile.ZipFile(path) as zf:
        parts = {name: zf.read(name) for name in zf.namelist()}
    book = next(iter(rels_of(parts, "", "officeDocument").values()))
    book_rels = rels_of(parts, book)
    out = {}
    for sheet in etree.fromstring(parts[book]).iter(f"{{{MAIN}}}sheet"):
        part = book_rels[sheet.get(f"{{{R}}}id")]
        sheet_rels = rels_of(parts, part)
        count, cells = collections.Counter(), []

        def target(rid, kind):
            name = sheet_rels.get(rid)
            if name not in parts:
                count["missing " + kind] += 1
                return None
            return name

        for el in fallback_only(etree.fromstring(parts[part])):
            kind = etree.QName(el).localname if isinstance(el.tag, str) else None
            rid = el.get(f"{{{R}}}id")
            if kind == "drawing" and target(rid, kind):
                drawing = sheet_rels[rid]
                drawing_rels = rels_of(parts, drawing)
                for e in fallback_only(etree.fromstring(parts[drawing])).iter():
                    if e.tag == f"{{{C}}}chart":
                        count["chart" if drawing_rels.get(e.get(f"{{{R}}}id")) in parts else "missing chart"] += 1
                    elif e.tag == f"{{{XDR}}}pic":
                        blip = e.find(f".//{{{A}}}blip")
                        ok = blip is not None and drawing_rels.get(blip.get(f"{{{R}}}embed")) in parts
                        count["picture" if ok else "missing picture"] += 1
                        place = e.getparent().find(f"{{{XDR}}}from")
                        if place is not None:
                            cells.append((int(place.findtext(f"{{{XDR}}}row")), int(place.findtext(f"{{{XDR}}}col"))))
                    elif e.tag in (f"{{{XDR}}}sp", f"{{{XDR}}}cxnSp"):
                        count["shape"] += 1
                    elif e.tag == f"{{{DGM}}}relIds":
                        ok = all(drawing_rels.get(e.get(f"{{{R}}}{a}")) in parts for a in ("dm", "lo", "qs", "cs"))
                        count["diagram" if ok else "missing diagram"] += 1
            elif kind == "legacyDrawing" and target(rid, kind):
                vml = etree.fromstring(parts[sheet_rels[rid]], etree.XMLParser(recover=True))
                for shape in vml.iter(f"{{{V}}}shape"):
                    data = shape.find(f"{{{X}}}ClientData")
                    count["vml " + (data.get("ObjectType") if data is not None else "shape")] += 1
            elif kind == "picture" and target(rid, kind):
                count["background"] += 1
            elif kind in ("oleObjects", "controls"):
                for e in el.iter(f"{{{MAIN}}}oleObject", f"{{{MAIN}}}control"):
                    if target(e.get(f"{{{R}}}id"), etree.QName(e).localname):
                        count[etree.QName(e).localname] += 1
        for name in rels_of(parts, part, "comments").values():
            if name in parts:
                count["comment"] += sum(1 for _ in etree.fromstring(parts[name]).iter(f"{{{MAIN}}}comment"))
        out[sheet.get("name")] = (count, sorted(cells))
    return out


def problems(path):
    """The validator's problems as (part, message) pairs, line numbers left out."""
    result = subprocess.run([sys.executable, str(VALIDATE), str(path), "--json"], capture_output=True, text=True)
    assert result.returncode in (0, 1), result.stderr
    report = json.loads(result.stdout)
    assert report["unlisted_problems"] == 0
    return collections.Counter((p["part"], p["message"]) for p in report["problems"])


def assert_valid_as_template(template, result):
    if not VALIDATE.exists():
        pytest.skip("validate_ooxml.py is absent")
    new = problems(result) - problems(template)
    assert not new, list(new)


def assert_objects_kept(template, result, inserted):
    """Each sheet has the template's objects plus the pictures inserted at
    the given cells ({sheet: ["A33", ...]})."""
    before, after = objects(template), objects(result)
    assert set(after) == set(before)
    for sheet, (count, cells) in before.items():
        added = [coordinate(c) for c in inserted.get(sheet, [])]
        want = count + collections.Counter({"picture": len(added)} if added else {})
        assert after[sheet][0] == want, sheet
        assert after[sheet][1] == sorted(cells + added), sheet


def coordinate(ref):
    letters, digits = re.fullmatch(r"([A-Z]+)(\d+)", ref).groups()
    column = 0
    for ch in letters:
        column = column * 26 + ord(ch) - 64
    return int(digits) - 1, column - 1


def cell_texts(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        wb = load_workbook(path)
    return {(ws.title, c.coordinate): c.value for ws in wb.worksheets for row in ws.iter_rows() for c in row}


# -------------------------------------------------------------- the fixtures

LABOUR_MONTH = ["Impressum!C12", "Inhaltsverzeichnis!A9"]

FIXTURE_CASES = {
    "wb_iris_report": (
        dict(name="Ada", date=datetime.date(2024, 5, 1), total=42.5, df=frame(3, 5), title="Iris report",
             species="setosa", logo=png_stream()),
        {"IrisSample!A53": "Prepared by Ada on 2024-05-01", "IrisSample!A55": 42.5, "IrisSample!A57": "r0c0",
         "IrisSample!E59": 24, "testing!B2": "Iris report", "testing!B22": "Some text about setosa."},
        {"mtcars": ["A33"]},
    ),
    "wb_mtcars_embedded": (
        dict(title="Cars", n_cars=32, df=frame(2, 3), when=datetime.datetime(2024, 5, 2, 10, 30),
             doc_name="notes.docx"),
        {"test!M1": "Cars", "test!M3": "Cars: 32", "test!A35": "r0c0", "test!C36": 12,
         "Ext!B7": datetime.datetime(2024, 5, 2, 10, 30), "Emb!A12": "Embedded document: notes.docx"},
        {},
    ),
    "wb_form_controls": (
        dict(title="Coffee", name="Bob", score=7, df=frame(2, 3)),
        {"Sheet1!A1": "Survey: Coffee", "Sheet1!A14": "Respondent: Bob", "Sheet1!E14": 7, "Sheet1!B17": 11},
        {},
    ),
    "wb_activex": (
        dict(name="Cleo", logo=png_stream((40, 160, 60)), flag=True, df=frame(2, 2)),
        {"Sheet1!A1": "Checked by Cleo", "Sheet1!A9": True, "Sheet1!A11": "r0c0", "Sheet1!B12": 11},
        {"Sheet1": ["G2"]},
    ),
    "wb_monitors_chart": (
        dict(title="Monitors", df=frame(2, 3), total=99, date=datetime.date(2024, 6, 1)),
        {"Sheet1!A24": "Report: Monitors", "Sheet1!A26": "r0c0", "Sheet2!F2": 99, "Sheet2!F4": "Updated 2024-06-01"},
        {},
    ),
    "wb_textbox_chart_image": (
        dict(title="Series", total=12, df=frame(2, 3), logo=png_stream((200, 40, 40))),
        {"Sheet1!E1": "Series report: Series", "Sheet1!E3": 12, "Sheet1!A8": "r0c0", "Sheet1!C9": 12},
        {"Sheet1": ["A20"]},
    ),
    "wb_labour_market_report": (
        dict(month="September 2022", region="Nordrhein-Westfalen", stand="30.09.2022", df=frame(3, 3),
             logo=png_stream((120, 60, 160))),
        {"Impressum!C12": "September 2022", "Inhaltsverzeichnis!A9": "September 2022",
         "Impressum!C10": "Land Nordrhein-Westfalen", "Eckwerte!N6": "Stand: 30.09.2022", "Eckwerte!N8": "r0c0",
         "Eckwerte!P10": 22},
        {"Impressum": ["A52"]},
    ),
    "wb_comment_button": (
        dict(name="Dora", amount=15.5, df=frame(2, 2)),
        {"Sheet1!D2": "Hello Dora", "Sheet1!D4": 15.5, "Sheet1!D6": "r0c0", "Sheet1!E7": 11},
        {},
    ),
    "wb_smartart_shapes": (
        dict(title="Shapes", owner="Eve", df=frame(2, 3), logo=png_stream((200, 160, 20))),
        {"Sheet1!J2": "Shapes", "Sheet1!J4": "Owner: Eve", "Sheet1!J6": "r0c0", "Sheet1!L7": 12},
        {"Sheet1": ["A30"]},
    ),
}


@pytest.fixture(scope="module", params=sorted(FIXTURE_CASES))
def filled_fixture(request, tmp_path_factory):
    name = request.param
    template = FIXTURES / f"{name}.xlsx"
    if not template.exists():
        pytest.skip(f"fixture folder {FIXTURES} is absent")
    env, cells, inserted = FIXTURE_CASES[name]
    out = tmp_path_factory.mktemp(name) / "filled.xlsx"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the workbook library warns about the extensions it drops
        # a picture stream is read by the fill: each setup gets its own (the
        # fixture is set up again when the test order splits its tests)
        env = {k: io.BytesIO(v.getvalue()) if isinstance(v, io.BytesIO) else v for k, v in env.items()}
        unresolved = GridFill()(str(template), str(out), env)
    return template, out, unresolved, cells, inserted


def test_fixture_keeps_every_object_on_its_own_sheet(filled_fixture):
    template, out, _, _, inserted = filled_fixture
    assert_objects_kept(template, out, inserted)


def test_fixture_holds_the_filled_values(filled_fixture):
    _, out, unresolved, cells, _ = filled_fixture
    assert unresolved == []
    values = cell_texts(out)
    for where, expected in cells.items():
        sheet, ref = where.split("!")
        assert values[(sheet, ref)] == expected, where
    left = [k for k, v in values.items() if isinstance(v, str) and re.search(r"\{[^{}]+\}", v)]
    assert left == []


def test_fixture_validates_as_well_as_the_template(filled_fixture):
    template, out, _, _, _ = filled_fixture
    assert_valid_as_template(template, out)


def test_fixture_parts_are_all_declared_and_reached(filled_fixture):
    _, out, _, _, _ = filled_fixture
    with zipfile.ZipFile(out) as zf:
        parts = {name: zf.read(name) for name in zf.namelist()}
    types = etree.fromstring(parts["[Content_Types].xml"])
    overrides = {o.get("PartName")[1:] for o in types if o.get("PartName")}
    defaults = {d.get("Extension").lower() for d in types if d.get("Extension")}
    reached, todo = set(), [""]
    while todo:
        for target in rels_of(parts, todo.pop()).values():
            assert target in parts  # no relationship points nowhere
            if target not in reached:
                reached.add(target)
                todo.append(target)
    for name in parts:
        if name == "[Content_Types].xml" or "/_rels/" in "/" + name:
            continue
        assert name in overrides or name.rsplit(".", 1)[-1].lower() in defaults, name
        assert name in reached, name


def test_template_parts_come_back_unchanged(tmp_path):
    """The carried parts are the template's bytes; only drawings that gain a
    picture or lose a slicer are rewritten."""
    template = FIXTURES / "wb_labour_market_report.xlsx"
    if not template.exists():
        pytest.skip(f"fixture folder {FIXTURES} is absent")
    out = tmp_path / "o.xlsx"
    GridFill()(str(template), str(out), {"month": "M", "region": "R", "stand": "S", "df": frame(1, 1),
                                         "logo": png_stream()})
    with zipfile.ZipFile(template) as zf:
        before = {name: zf.read(name) for name in zf.namelist()}
    with zipfile.ZipFile(out) as zf:
        after = {name: zf.read(name) for name in zf.namelist()}
    for prefix in ("xl/charts/", "xl/media/image1", "xl/media/image3.emf"):
        names = [n for n in before if n.startswith(prefix) and "/_rels/" not in n]
        assert names and all(after.get(n) == before[n] for n in names), prefix
    # the drawings of sheets 18 to 22, which the library renumbered, are the
    # template's own, and so is drawing18.xml, the shapes of a chart
    assert all(after[f"xl/drawings/drawing{n}.xml"] == before[f"xl/drawings/drawing{n}.xml"] for n in range(18, 24))


# ------------------------------------------------------- small built packages

SHEET_CT = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"
DRAWING_CT = "application/vnd.openxmlformats-officedocument.drawing+xml"
COMMENTS_CT = "application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml"
VML_CT = "application/vnd.openxmlformats-officedocument.vmlDrawing"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"


def shape_anchor(text, row, col):
    return (f'<xdr:twoCellAnchor><xdr:from><xdr:col>{col}</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>{row}'
            f'</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>{col + 2}</xdr:col><xdr:colOff>0'
            f'</xdr:colOff><xdr:row>{row + 2}</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to><xdr:sp macro="" '
            f'textlink=""><xdr:nvSpPr><xdr:cNvPr id="2" name="Box"/><xdr:cNvSpPr txBox="1"/></xdr:nvSpPr>'
            f'<xdr:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1" cy="1"/></a:xfrm><a:prstGeom prst="rect">'
            f'<a:avLst/></a:prstGeom></xdr:spPr><xdr:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>{text}</a:t>'
            f'</a:r></a:p></xdr:txBody></xdr:sp><xdr:clientData/></xdr:twoCellAnchor>')


def drawing_part(*anchors):
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><xdr:wsDr xmlns:xdr="{XDR}" xmlns:a="{A}">'
            + "".join(anchors) + "</xdr:wsDr>")


def note_vml(row, col):
    return (f'<xml xmlns:v="{V}" xmlns:o="urn:schemas-microsoft-com:office:office" xmlns:x="{X}">'
            '<o:shapelayout v:ext="edit"><o:idmap v:ext="edit" data="1"/></o:shapelayout>'
            '<v:shapetype id="_x0000_t202" coordsize="21600,21600" o:spt="202" path="m,l,21600r21600,l21600,xe">'
            '<v:path gradientshapeok="t" o:connecttype="rect"/></v:shapetype>'
            '<v:shape id="_x0000_s1025" type="#_x0000_t202" style="position:absolute;visibility:hidden" '
            'fillcolor="#ffffe1"><v:textbox/><x:ClientData ObjectType="Note"><x:MoveWithCells/>'
            f'<x:Anchor>1, 15, 0, 2, 3, 15, 4, 5</x:Anchor><x:Row>{row}</x:Row><x:Column>{col}</x:Column>'
            '</x:ClientData></v:shape></xml>')


def rels(*items):
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="{PKG}">'
            + "".join(f'<Relationship Id="{i}" Type="{REL}{t}" Target="{target}"/>' for i, t, target in items)
            + "</Relationships>")


def built_workbook(path, sheets):
    """A workbook as an office application numbers its parts: `sheets` is a
    list, in tab order, of (name, sheet part number, {ref: text}, drawing
    part number or None, drawing anchors, comment (ref, text) or None)."""
    parts = {}
    overrides = [("/xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml")]
    book_rels, sheet_list = [], []
    for i, (name, number, cells, drawing, anchors, comment) in enumerate(sheets, 1):
        sheet = f"xl/worksheets/sheet{number}.xml"
        overrides.append(("/" + sheet, SHEET_CT))
        book_rels.append((f"rId{i}", "worksheet", f"worksheets/sheet{number}.xml"))
        sheet_list.append(f'<sheet name="{name}" sheetId="{number}" r:id="rId{i}"/>')
        rows = {}
        for ref, text in cells.items():
            rows.setdefault(int(re.sub(r"\D", "", ref)), []).append(
                f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>')
        data = "".join(f'<row r="{r}">{"".join(c)}</row>' for r, c in sorted(rows.items()))
        tail, sheet_rels = "", []
        if drawing is not None:
            parts[f"xl/drawings/drawing{drawing}.xml"] = drawing_part(*anchors)
            overrides.append((f"/xl/drawings/drawing{drawing}.xml", DRAWING_CT))
            sheet_rels.append(("rId1", "drawing", f"../drawings/drawing{drawing}.xml"))
            tail += '<drawing r:id="rId1"/>'
        if comment is not None:
            ref, text = comment
            parts[f"xl/comments{number}.xml"] = (
                f'<comments xmlns="{MAIN}"><authors><author>A</author></authors><commentList>'
                f'<comment ref="{ref}" authorId="0"><text><t>{text}</t></text></comment></commentList></comments>')
            overrides.append((f"/xl/comments{number}.xml", COMMENTS_CT))
            row, col = coordinate(ref)
            parts[f"xl/drawings/vmlDrawing{number}.vml"] = note_vml(row, col)
            sheet_rels += [("rId2", "vmlDrawing", f"../drawings/vmlDrawing{number}.vml"),
                           ("rId3", "comments", f"../comments{number}.xml")]
            tail += '<legacyDrawing r:id="rId2"/>'
        parts[sheet] = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="{MAIN}" '
                        f'xmlns:r="{R}"><sheetData>{data}</sheetData>{tail}</worksheet>')
        if sheet_rels:
            parts[f"xl/worksheets/_rels/sheet{number}.xml.rels"] = rels(*sheet_rels)
    parts["xl/workbook.xml"] = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="{MAIN}" '
                                f'xmlns:r="{R}"><sheets>{"".join(sheet_list)}</sheets></workbook>')
    parts["xl/_rels/workbook.xml.rels"] = rels(*book_rels)
    parts["_rels/.rels"] = rels(("rId1", "officeDocument", "xl/workbook.xml"))
    parts["[Content_Types].xml"] = (
        f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="{CT}">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        f'<Default Extension="xml" ContentType="application/xml"/><Default Extension="vml" ContentType="{VML_CT}"/>'
        + "".join(f'<Override PartName="{p}" ContentType="{t}"/>' for p, t in overrides) + "</Types>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("[Content_Types].xml", parts.pop("[Content_Types].xml"))
        for name, data in parts.items():
            zf.writestr(name, data)
    return str(path)


def drawing_texts(path):
    """{sheet name: texts of the shapes in its drawing}."""
    with zipfile.ZipFile(path) as zf:
        parts = {name: zf.read(name) for name in zf.namelist()}
    book_rels = rels_of(parts, "xl/workbook.xml")
    out = {}
    for sheet in etree.fromstring(parts["xl/workbook.xml"]).iter(f"{{{MAIN}}}sheet"):
        part = book_rels[sheet.get(f"{{{R}}}id")]
        drawing = etree.fromstring(parts[part]).find(f"{{{MAIN}}}drawing")
        texts = []
        if drawing is not None:
            target = rels_of(parts, part)[drawing.get(f"{{{R}}}id")]
            texts = [t.text for t in etree.fromstring(parts[target]).iter(f"{{{A}}}t")]
        out[sheet.get("name")] = texts
    return out


def fill_built(tmp_path, sheets, env):
    template = built_workbook(tmp_path / "template.xlsx", sheets)
    out = tmp_path / "out.xlsx"
    assert GridFill()(template, str(out), env) == []
    return template, out


def test_renumbered_drawings_and_reordered_sheets_stay_with_their_sheets(tmp_path):
    # Tab order Cover, Data, Notes; the parts were made in another order, so
    # the library's sheet1..3 and drawing1..2 name other sheets than the
    # template's do.
    sheets = [
        ("Cover", 3, {"A1": "{title}"}, 2, [shape_anchor("cover box", 3, 1)], None),
        ("Data", 1, {"A1": "plain"}, None, [], None),
        ("Notes", 2, {"B2": "Note: {title}"}, 1, [shape_anchor("notes box", 5, 2), shape_anchor("second", 9, 2)],
         None),
    ]
    template, out = fill_built(tmp_path, sheets, {"title": "T"})
    assert drawing_texts(out) == {"Cover": ["cover box"], "Data": [], "Notes": ["notes box", "second"]}
    values = cell_texts(out)
    assert values[("Cover", "A1")] == "T" and values[("Notes", "B2")] == "Note: T"
    assert_objects_kept(template, out, {})
    assert_valid_as_template(template, out)


def test_comment_beside_a_drawing_keeps_one_note_and_the_shape(tmp_path):
    sheets = [("Sheet", 1, {"A1": "{v}", "C3": "x"}, 1, [shape_anchor("box", 4, 4)], ("C3", "look here"))]
    template, out = fill_built(tmp_path, sheets, {"v": 5})
    found = objects(out)["Sheet"][0]
    assert found == collections.Counter({"shape": 1, "vml Note": 1, "comment": 1})
    with zipfile.ZipFile(out) as zf:
        names = zf.namelist()
        vml = [n for n in names if n.endswith(".vml")]
        assert len(vml) == 1  # the library's own comment VML did not stay beside the template's
        note = etree.fromstring(zf.read(vml[0])).find(f".//{{{X}}}ClientData")
        assert (note.findtext(f"{{{X}}}Row"), note.findtext(f"{{{X}}}Column")) == ("2", "2")
    assert drawing_texts(out)["Sheet"] == ["box"]
    assert_valid_as_template(template, out)


def test_pictures_inserted_on_sheets_with_and_without_a_drawing(tmp_path):
    sheets = [
        ("Shapes", 2, {"A1": "{one}", "B8": "{two}"}, 1, [shape_anchor("box", 2, 3)], None),
        ("Bare", 1, {"C4": "{three}"}, None, [], None),
    ]
    env = {"one": png_stream(), "two": png_stream((9, 9, 9)), "three": png_stream()}
    template, out = fill_built(tmp_path, sheets, env)
    assert drawing_texts(out) == {"Shapes": ["box"], "Bare": []}
    assert_objects_kept(template, out, {"Shapes": ["A1", "B8"], "Bare": ["C4"]})
    assert_valid_as_template(template, out)
    with zipfile.ZipFile(out) as zf:
        drawing = etree.fromstring(zf.read("xl/drawings/drawing1.xml"))
    ids = [e.get("id") for e in drawing.iter(f"{{{XDR}}}cNvPr")]
    assert len(ids) == len(set(ids)) == 3  # the inserted pictures got ids of their own


def test_the_same_picture_as_the_template_is_kept_once(tmp_path):
    """A template picture that the library rewrites is not taken for an
    inserted one, while the same picture inserted elsewhere is."""
    template = FIXTURES / "wb_textbox_chart_image.xlsx"
    if not template.exists():
        pytest.skip(f"fixture folder {FIXTURES} is absent")
    with zipfile.ZipFile(template) as zf:
        picture = zf.read("xl/media/image1.png")
    out = tmp_path / "o.xlsx"
    env = {"title": "", "total": 0, "df": frame(1, 1), "logo": io.BytesIO(picture)}
    assert GridFill()(str(template), str(out), env) == []
    assert_objects_kept(template, out, {"Sheet1": ["A20"]})


@pytest.mark.parametrize("spelling", ["prefixed", "UTF-16"])
def test_the_template_drawing_is_found_however_its_sheet_is_written(tmp_path, spelling):
    """A sheet part is read as a tree only when its text may hold a drawing:
    tags with a prefix and a sheet in a two-byte encoding still count."""
    template = built_workbook(tmp_path / "t.xlsx", [("Sheet", 1, {"A1": "{v}"}, 1, [shape_anchor("box", 2, 2)], None)])
    saved = tmp_path / "o.xlsx"
    GridFill(restore=False)(template, str(saved), {"v": 1})
    with zipfile.ZipFile(template) as zf:
        parts = {name: zf.read(name) for name in zf.namelist()}
    sheet = parts["xl/worksheets/sheet1.xml"].decode()
    body = sheet[sheet.index("?>") + 2:]
    if spelling == "prefixed":
        body = re.sub(r"<(/?)(?!r:)(\w+)", r"<\1x:\2", body).replace('xmlns="', 'xmlns:x="')
        parts["xl/worksheets/sheet1.xml"] = body.encode()
    else:
        parts["xl/worksheets/sheet1.xml"] = ('<?xml version="1.0" encoding="UTF-16"?>' + body).encode("utf-16")
    respelled = tmp_path / "respelled.xlsx"
    with zipfile.ZipFile(respelled, "w") as zf:
        for name, data in parts.items():
            zf.writestr(name, data)
    assert drawing_texts(saved) == {"Sheet": []}
    gridfill.restore_save(str(respelled), str(saved))
    assert drawing_texts(saved) == {"Sheet": ["box"]}


def test_restore_save_without_a_fill_gives_the_template_objects_back(tmp_path):
    """restore_save alone, on what a plain load and save of the template wrote."""
    template = FIXTURES / "wb_mtcars_embedded.xlsx"
    if not template.exists():
        pytest.skip(f"fixture folder {FIXTURES} is absent")
    from openpyxl import load_workbook as load

    saved = tmp_path / "saved.xlsx"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        load(template).save(saved)
    before = saved.read_bytes()
    assert objects(saved) != objects(template)
    assert gridfill.restore_save(str(template), str(saved)) is None
    assert saved.read_bytes() != before
    assert_objects_kept(template, saved, {})
    assert sorted(p.name for p in tmp_path.iterdir()) == ["saved.xlsx"]


def test_no_reference_leaks_in_the_restoration(tmp_path):
    sheets = [
        ("One", 2, {"A1": "{v}"}, 1, [shape_anchor("box", 2, 3)], ("B2", "hi")),
        ("Two", 1, {"A1": "x"}, 2, [shape_anchor("other", 1, 1)], None),
    ]
    template = built_workbook(tmp_path / "t.xlsx", sheets)
    base = tmp_path / "base.xlsx"
    GridFill(restore=False)(template, str(base), {"v": png_stream()})
    data = base.read_bytes()
    saved = str(tmp_path / "o.xlsx")

    def once():
        Path(saved).write_bytes(data)
        gridfill.restore_save(template, saved)

    once()
    gc.collect()
    counts = [sys.getrefcount(o) for o in (template, saved)]
    for _ in range(300):
        once()
    gc.collect()
    assert [sys.getrefcount(o) for o in (template, saved)] == counts


class FailingArchive(zipfile.ZipFile):
    writes = 0

    def writestr(self, *args, **kwargs):
        FailingArchive.writes += 1
        if FailingArchive.writes == 3:
            raise OSError("disk full")
        return super().writestr(*args, **kwargs)


@pytest.mark.parametrize("failure", ["packing", "template part not well formed"])
def test_a_failure_leaves_save_path_as_it_was(tmp_path, monkeypatch, failure):
    template = tmp_path / "t.xlsx"
    built_workbook(template, [("Sheet", 1, {"A1": "{v}"}, 1, [shape_anchor("box", 2, 2)], None)])
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    saved = out_dir / "o.xlsx"
    GridFill(restore=False)(str(template), str(saved), {"v": png_stream()})
    before = saved.read_bytes()
    if failure == "packing":
        FailingArchive.writes = 0
        fake = type("zipfile", (), {"ZipFile": FailingArchive, "ZIP_DEFLATED": zipfile.ZIP_DEFLATED})
        monkeypatch.setattr(gridfill, "zipfile", fake)
        expected = OSError
    else:
        with zipfile.ZipFile(template) as zf:
            parts = {name: zf.read(name) for name in zf.namelist()}
        parts["xl/drawings/drawing1.xml"] = b"<xdr:wsDr"
        with zipfile.ZipFile(template, "w") as zf:
            for name, data in parts.items():
                zf.writestr(name, data)
        expected = etree.XMLSyntaxError
    with pytest.raises(expected):
        gridfill.restore_save(str(template), str(saved))
    assert saved.read_bytes() == before
    assert os.listdir(out_dir) == ["o.xlsx"]
