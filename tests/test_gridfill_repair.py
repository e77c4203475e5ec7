"""The package repairs: drawing tags, relationships, content types and the
end-to-end restoration of a saved workbook from its template."""

import gc
import os
import stat
import sys
import tempfile
import zipfile
from pathlib import Path

import pytest
from lxml import etree

import murvel.gridfill as gridfill

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
CT = "http://schemas.openxmlformats.org/package/2006/content-types"
DRAWING_TYPE = R + "/drawing"
HYPERLINK_TYPE = R + "/hyperlink"

DRAWING_CT = "application/vnd.openxmlformats-officedocument.drawing+xml"
CHART_CT = "application/vnd.openxmlformats-officedocument.drawingml.chart+xml"
SHEET_CT = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"


def write(root, relative, text):
    path = Path(root) / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def sheet(*children):
    return f'<worksheet xmlns="{MAIN}" xmlns:r="{R}">' + "".join(children) + "</worksheet>"


def rels(*relationships):
    body = "".join(
        "<Relationship " + " ".join(f'{k}="{v}"' for k, v in r.items()) + "/>" for r in relationships
    )
    return f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{PKG}">{body}</Relationships>'


def content_types(*overrides, defaults=()):
    body = "".join(f'<Default Extension="{e}" ContentType="{c}"/>' for e, c in defaults)
    body += "".join(
        "<Override " + " ".join(f'{k}="{v}"' for k, v in o.items()) + "/>" for o in overrides
    )
    return f'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="{CT}">{body}</Types>'


def rel(id_, type_, target):
    return {"Id": id_, "Type": type_, "Target": target}


def children(path):
    return [etree.QName(c).localname for c in etree.parse(str(path)).getroot()]


def relationships(path):
    root = etree.parse(str(path)).getroot()
    return [(r.get("Id"), r.get("Type"), r.get("Target")) for r in root]


def overrides(path):
    root = etree.parse(str(path)).getroot()
    return [(o.get("PartName"), o.get("ContentType")) for o in root if etree.QName(o).localname == "Override"]


@pytest.fixture
def trees(tmp_path):
    src, des = tmp_path / "template", tmp_path / "save"
    src.mkdir()
    des.mkdir()
    return src, des


# ------------------------------------------------------------- drawing tags

DRAWING = '<drawing r:id="rId1"/>'


@pytest.mark.parametrize(
    "saved, expected",
    [
        (["<sheetData/>"], ["sheetData", "drawing"]),
        (["<sheetData/>", "<pageMargins/>"], ["sheetData", "pageMargins", "drawing"]),
        (
            ["<sheetPr/>", "<dimension/>", "<sheetData/>", "<mergeCells/>", "<hyperlinks/>", "<pageMargins/>",
             "<pageSetup/>", "<headerFooter/>", "<legacyDrawing/>", "<tableParts/>", "<extLst/>"],
            ["sheetPr", "dimension", "sheetData", "mergeCells", "hyperlinks", "pageMargins", "pageSetup",
             "headerFooter", "drawing", "legacyDrawing", "tableParts", "extLst"],
        ),
        (["<sheetData/>", "<smartTags/>", "<oleObjects/>", "<controls/>"],
         ["sheetData", "smartTags", "drawing", "oleObjects", "controls"]),
        (["<sheetData/>", "<pageMargins/>", "<!-- note -->", "<picture/>"],
         ["sheetData", "pageMargins", "drawing", None, "picture"]),
        (["<sheetViews/>", "<extLst/>"], ["sheetViews", "drawing", "extLst"]),
        (["<legacyDrawingHF/>", "<extLst/>"], ["drawing", "legacyDrawingHF", "extLst"]),
        ([], ["drawing"]),
        (["<other xmlns='urn:x'/>"], [None, "drawing"]),
    ],
)
def test_drawing_goes_to_its_schema_place(trees, saved, expected):
    src, des = trees
    write(src, "xl/worksheets/sheet1.xml", sheet("<sheetData/>", "<pageMargins/>", DRAWING))
    write(des, "xl/worksheets/sheet1.xml", sheet(*saved))
    assert gridfill.restore_drawing_tags(str(src), str(des)) is None
    root = etree.parse(str(des / "xl/worksheets/sheet1.xml")).getroot()
    names = [etree.QName(c).localname if isinstance(c.tag, str) and c.tag.startswith("{" + MAIN) else None
             for c in root]
    assert names == expected
    drawing = root.find(f"{{{MAIN}}}drawing")
    assert drawing.get(f"{{{R}}}id") == "rId1"
    text = (des / "xl/worksheets/sheet1.xml").read_bytes()
    assert text.startswith(b"<?xml version='1.0' encoding='UTF-8'?>")


def test_drawing_tags_pairing_and_what_is_left_alone(trees):
    src, des = trees
    ws = "xl/worksheets/"
    write(src, ws + "sheet1.xml", sheet("<sheetData/>", '<drawing r:id="first"/>', '<drawing r:id="second"/>'))
    write(src, ws + "sheet2.xml", sheet("<sheetData/>", DRAWING))  # saved one has its own drawing
    write(src, ws + "sheet3.xml", sheet("<sheetData/>"))  # template without drawing
    write(src, ws + "sheet4.xml", sheet("<sheetData/>", DRAWING))  # only in the template
    write(src, ws + "sheet5.XML", sheet("<sheetData/>", DRAWING))  # suffix in capitals
    write(src, ws + "_rels/sheet1.xml.rels", rels())
    untouched = {
        "sheet2.xml": sheet("<sheetData/>", '<drawing r:id="rId9"/>'),
        "sheet3.xml": sheet("<sheetData/>"),
        "sheet5.XML": sheet("<sheetData/>"),
        "sheet6.xml": sheet("<sheetData/>"),  # only in the saved package
    }
    write(des, ws + "sheet1.xml", sheet("<sheetData/>"))
    for name, text in untouched.items():
        write(des, ws + name, text)
    gridfill.restore_drawing_tags(str(src), str(des))
    root = etree.parse(str(des / ws / "sheet1.xml")).getroot()
    assert [d.get(f"{{{R}}}id") for d in root.findall(f"{{{MAIN}}}drawing")] == ["first"]
    for name, text in untouched.items():
        assert (des / ws / name).read_text() == text
    assert not (des / ws / "sheet4.xml").exists()


def test_drawing_tags_errors(trees):
    src, des = trees
    with pytest.raises(FileNotFoundError):
        gridfill.restore_drawing_tags(str(src), str(des))
    write(src, "xl/worksheets/sheet1.xml", sheet("<sheetData/>"))
    write(des, "xl/worksheets/sheet1.xml", "<worksheet>")
    with pytest.raises(etree.XMLSyntaxError):
        gridfill.restore_drawing_tags(str(src), str(des))
    (des / "xl/worksheets/sheet1.xml").unlink()
    gridfill.restore_drawing_tags(str(src), str(des))  # nothing paired, nothing done


def test_drawing_tags_parse_without_fetching_entities(trees, tmp_path):
    secret = write(tmp_path, "secret.txt", "SECRET")
    src, des = trees
    write(src, "xl/worksheets/sheet1.xml", sheet("<sheetData/>", DRAWING))
    doctype = f'<!DOCTYPE worksheet [<!ENTITY x SYSTEM "{secret.as_uri()}">]>'
    write(des, "xl/worksheets/sheet1.xml",
          doctype + sheet('<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&x;</t></is></c></row></sheetData>'))
    gridfill.restore_drawing_tags(str(src), str(des))
    text = (des / "xl/worksheets/sheet1.xml").read_text()
    assert "SECRET" not in text and "<drawing" in text


def test_drawing_gets_a_fresh_id_when_the_saved_sheet_uses_its_id_elsewhere(trees):
    src, des = trees
    ws = "xl/worksheets/"
    write(src, ws + "sheet1.xml", sheet("<sheetData/>", "<hyperlinks/>", DRAWING))
    write(src, ws + "_rels/sheet1.xml.rels",
          rels(rel("rId1", DRAWING_TYPE, "../drawings/drawing1.xml"), rel("rId2", HYPERLINK_TYPE, "http://x/")))
    write(des, ws + "sheet1.xml", sheet("<sheetData/>", "<hyperlinks/>", "<pageMargins/>"))
    write(des, ws + "_rels/sheet1.xml.rels",
          rels(rel("rId1", HYPERLINK_TYPE, "http://x/"), rel("rId3", HYPERLINK_TYPE, "http://y/")))
    # the relationship repair leaves the template's drawing relationship behind
    gridfill.fix_worksheet_relationships(str(src), str(des))
    assert [r[0] for r in relationships(des / ws / "_rels/sheet1.xml.rels")] == ["rId1", "rId3"]
    gridfill.restore_drawing_tags(str(src), str(des))
    assert relationships(des / ws / "_rels/sheet1.xml.rels") == [
        ("rId1", HYPERLINK_TYPE, "http://x/"),
        ("rId3", HYPERLINK_TYPE, "http://y/"),
        ("rId2", DRAWING_TYPE, "../drawings/drawing1.xml"),
    ]
    drawing = etree.parse(str(des / ws / "sheet1.xml")).getroot().find(f"{{{MAIN}}}drawing")
    assert drawing.get(f"{{{R}}}id") == "rId2"


def test_drawing_keeps_its_id_when_the_saved_sheet_has_that_relationship(trees):
    src, des = trees
    ws = "xl/worksheets/"
    drawing_rel = rel("rId1", DRAWING_TYPE, "../drawings/drawing1.xml")
    write(src, ws + "sheet1.xml", sheet("<sheetData/>", DRAWING))
    write(src, ws + "_rels/sheet1.xml.rels", rels(drawing_rel))
    write(des, ws + "sheet1.xml", sheet("<sheetData/>"))
    write(des, ws + "_rels/sheet1.xml.rels", rels(rel("rId2", HYPERLINK_TYPE, "http://x/")))
    gridfill.fix_worksheet_relationships(str(src), str(des))
    gridfill.restore_drawing_tags(str(src), str(des))
    assert relationships(des / ws / "_rels/sheet1.xml.rels") == [
        ("rId2", HYPERLINK_TYPE, "http://x/"), ("rId1", DRAWING_TYPE, "../drawings/drawing1.xml")]
    drawing = etree.parse(str(des / ws / "sheet1.xml")).getroot().find(f"{{{MAIN}}}drawing")
    assert drawing.get(f"{{{R}}}id") == "rId1"


# ------------------------------------------------------------ relationships

WB_RELS = "xl/_rels/workbook.xml.rels"


def test_workbook_relationships_carry_drawing_chart_and_image_types(trees):
    src, des = trees
    write(src, WB_RELS, rels(
        rel("rId1", R + "/worksheet", "worksheets/sheet1.xml"),
        rel("rId5", R + "/chartsheet", "chartsheets/sheet1.xml"),
        rel("rId6", R + "/image", "media/image1.png"),
        rel("rId2", R + "/drawing", "drawings/drawing9.xml"),   # Id taken in the saved part
        {"Id": "rId7", "Target": "x.xml"},                       # no Type
        rel("rId8", R + "/DRAWING", "d.xml"),                    # case-sensitive
        rel("rId9", "urn:chart-a", "a.xml"),
        rel("rId9", "urn:chart-b", "b.xml"),                     # same Id: both arrive
    ))
    write(des, WB_RELS, rels(rel("rId1", R + "/worksheet", "worksheets/sheet1.xml"),
                             rel("rId2", R + "/styles", "styles.xml")))
    assert gridfill.fix_workbook_relationships(str(src), str(des)) is None
    assert relationships(des / WB_RELS) == [
        ("rId1", R + "/worksheet", "worksheets/sheet1.xml"),
        ("rId2", R + "/styles", "styles.xml"),
        ("rId5", R + "/chartsheet", "chartsheets/sheet1.xml"),
        ("rId6", R + "/image", "media/image1.png"),
        ("rId9", "urn:chart-a", "a.xml"),
        ("rId9", "urn:chart-b", "b.xml"),
    ]


def test_workbook_relationships_missing_parts_and_rewrite(trees):
    src, des = trees
    write(src, WB_RELS, rels())
    gridfill.fix_workbook_relationships(str(src), str(des))  # saved part missing
    assert not (des / WB_RELS).exists()
    original = rels(rel("rId1", R + "/styles", "styles.xml"))
    write(des, WB_RELS, original)
    (src / WB_RELS).unlink()
    gridfill.fix_workbook_relationships(str(src), str(des))  # template part missing
    assert (des / WB_RELS).read_text() == original
    write(src, WB_RELS, rels())
    gridfill.fix_workbook_relationships(str(src), str(des))  # nothing to add: still rewritten
    assert (des / WB_RELS).read_bytes().startswith(b"<?xml version='1.0' encoding='UTF-8'?>")
    assert relationships(des / WB_RELS) == [("rId1", R + "/styles", "styles.xml")]
    write(des, WB_RELS, "<Relationships")
    with pytest.raises(Exception) as info:
        gridfill.fix_workbook_relationships(str(src), str(des))
    assert type(info.value).__name__ == "ParseError"


def test_worksheet_relationships(trees):
    src, des = trees
    d = "xl/worksheets/_rels/"
    write(src, d + "sheet1.xml.rels", rels(
        rel("rId1", DRAWING_TYPE, "../drawings/drawing1.xml"),
        rel("rId2", R + "/vmlDrawing", "../drawings/vmlDrawing1.vml"),
        rel("rId3", R + "/hyperlink", "http://x/"),
        rel("rId4", DRAWING_TYPE, "../drawings/drawing4.xml"),
    ))
    only_template = rels(rel("rId1", R + "/hyperlink", "http://z/"), rel("rId2", DRAWING_TYPE, "d.xml"))
    write(src, d + "sheet2.xml.rels", only_template)
    write(src, d + "notes.txt", "not a relationship part")
    write(des, d + "sheet1.xml.rels", rels(rel("rId4", R + "/hyperlink", "http://y/")))
    only_saved = rels(rel("rId1", R + "/hyperlink", "http://w/"))
    write(des, d + "sheet9.xml.rels", only_saved)
    assert gridfill.fix_worksheet_relationships(str(src), str(des)) is None
    assert relationships(des / d / "sheet1.xml.rels") == [
        ("rId4", R + "/hyperlink", "http://y/"),
        ("rId1", DRAWING_TYPE, "../drawings/drawing1.xml"),
    ]
    assert (des / d / "sheet2.xml.rels").read_text() == only_template
    assert (des / d / "sheet9.xml.rels").read_text() == only_saved
    assert not (des / d / "notes.txt").exists()


def test_worksheet_relationships_folders(trees):
    src, des = trees
    gridfill.fix_worksheet_relationships(str(src), str(des))  # nothing in the template
    assert not (des / "xl").exists()
    part = rels(rel("rId1", DRAWING_TYPE, "../drawings/drawing1.xml"))
    write(src, "xl/worksheets/_rels/sheet1.xml.rels", part)
    gridfill.fix_worksheet_relationships(str(src), str(des))  # the folder is made, the part copied
    assert (des / "xl/worksheets/_rels/sheet1.xml.rels").read_text() == part


# ------------------------------------------------------------ content types

CT_PART = "[Content_Types].xml"


def test_content_types_add_missing_drawing_declarations(trees):
    src, des = trees
    write(src, CT_PART, content_types(
        {"PartName": "/xl/drawings/drawing1.xml", "ContentType": DRAWING_CT},
        {"PartName": "/xl/charts/chart1.xml", "ContentType": "application/other"},  # saved has it
        {"PartName": "/xl/charts/chart2.xml", "ContentType": CHART_CT},
        {"PartName": "/xl/charts/chart2.xml", "ContentType": CHART_CT + "; second"},
        {"PartName": "/xl/charts/style1.xml", "ContentType": "application/vnd.ms-office.chartstyle+xml"},
        {"PartName": "/xl/media/it's.png", "ContentType": "image/png"},
        {"PartName": "/xl/drawings/vmlDrawing1.vml",
         "ContentType": "application/vnd.openxmlformats-officedocument.vmlDrawing"},
        {"ContentType": "image/gif"},
        {"ContentType": "image/jpeg"},
        {"PartName": "/xl/media/a.JPG", "ContentType": "IMAGE/JPEG"},
        defaults=[("emf", "image/x-emf")],
    ))
    write(des, CT_PART, content_types(
        {"PartName": "/xl/worksheets/sheet1.xml", "ContentType": SHEET_CT},
        {"PartName": "/xl/charts/chart1.xml", "ContentType": CHART_CT},
        defaults=[("xml", "application/xml")],
    ))
    assert gridfill.fix_content_types(str(src), str(des)) is None
    assert overrides(des / CT_PART) == [
        ("/xl/worksheets/sheet1.xml", SHEET_CT),
        ("/xl/charts/chart1.xml", CHART_CT),
        ("/xl/drawings/drawing1.xml", DRAWING_CT),
        ("/xl/charts/chart2.xml", CHART_CT),
        ("/xl/media/it's.png", "image/png"),
        ("/xl/drawings/vmlDrawing1.vml", "application/vnd.openxmlformats-officedocument.vmlDrawing"),
        (None, "image/gif"),
        (None, "image/jpeg"),
    ]
    root = etree.parse(str(des / CT_PART)).getroot()
    assert [d.get("Extension") for d in root if etree.QName(d).localname == "Default"] == ["xml"]
    # a second run finds every declaration by its part name, the apostrophe one included
    gridfill.fix_content_types(str(src), str(des))
    assert [o[0] for o in overrides(des / CT_PART)].count("/xl/media/it's.png") == 1
    assert len(overrides(des / CT_PART)) == 10  # the two without a part name arrive again


def test_content_types_missing_parts_and_rewrite(trees):
    src, des = trees
    original = content_types({"PartName": "/a.xml", "ContentType": SHEET_CT})
    write(des, CT_PART, original)
    gridfill.fix_content_types(str(src), str(des))
    assert (des / CT_PART).read_text() == original
    write(src, CT_PART, content_types())
    gridfill.fix_content_types(str(src), str(des))
    assert (des / CT_PART).read_bytes().startswith(b"<?xml version='1.0' encoding='UTF-8'?>")
    assert overrides(des / CT_PART) == [("/a.xml", SHEET_CT)]


# ------------------------------------------------------------- restore_save


def make_package(path, parts):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in parts.items():
            zf.writestr(name, data)
    return str(path)


def package(path):
    with zipfile.ZipFile(path) as zf:
        return {name: zf.read(name) for name in zf.namelist()}, zf.namelist()


TEMPLATE_PARTS = {
    CT_PART: content_types(
        {"PartName": "/xl/worksheets/sheet1.xml", "ContentType": SHEET_CT},
        {"PartName": "/xl/drawings/drawing1.xml", "ContentType": DRAWING_CT},
        defaults=[("png", "image/png")],
    ),
    "xl/_rels/workbook.xml.rels": rels(rel("rId1", R + "/worksheet", "worksheets/sheet1.xml")),
    "xl/worksheets/sheet1.xml": sheet("<sheetData/>", "<pageMargins/>", DRAWING),
    "xl/worksheets/_rels/sheet1.xml.rels": rels(rel("rId1", DRAWING_TYPE, "../drawings/drawing1.xml")),
    "xl/drawings/drawing1.xml": "<wsDr>template drawing</wsDr>",
    "xl/drawings/_rels/drawing1.xml.rels": rels(rel("rId1", R + "/image", "../media/image1.png")),
    "xl/media/image1.png": "template picture",
}

SAVED_PARTS = {
    CT_PART: content_types({"PartName": "/xl/worksheets/sheet1.xml", "ContentType": SHEET_CT}),
    "xl/_rels/workbook.xml.rels": rels(rel("rId1", R + "/worksheet", "worksheets/sheet1.xml")),
    "xl/worksheets/sheet1.xml": sheet("<sheetData/>", "<pageMargins/>"),
    "xl/media/image7.png": "saved picture",
    "docProps/app.xml": "<Properties/>",
}


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """Point the interpreter's temporary folder at an empty folder of ours."""
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def test_restore_save_end_to_end(tmp_path, private_tmp):
    template = make_package(tmp_path / "t.xlsx", TEMPLATE_PARTS)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    saved = make_package(out_dir / "o.xlsx", SAVED_PARTS)
    os.chmod(saved, 0o640)
    assert gridfill.restore_save(template, save_path=saved) is None
    parts, names = package(saved)
    assert names[0] == CT_PART
    assert set(names) == {CT_PART, "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml",
                          "xl/worksheets/_rels/sheet1.xml.rels", "xl/drawings/drawing1.xml",
                          "xl/drawings/_rels/drawing1.xml.rels", "xl/media/image1.png", "docProps/app.xml"}
    assert parts["xl/media/image1.png"] == b"template picture"  # the saved picture is gone
    assert b"<drawing" in parts["xl/worksheets/sheet1.xml"]
    assert b"/xl/drawings/drawing1.xml" in parts[CT_PART]
    with zipfile.ZipFile(saved) as zf:
        assert {i.compress_type for i in zf.infolist()} == {zipfile.ZIP_DEFLATED}
    assert stat.S_IMODE(os.stat(saved).st_mode) == 0o640
    assert os.listdir(out_dir) == ["o.xlsx"]
    assert os.listdir(private_tmp) == []


def test_restore_save_through_a_symbolic_link(tmp_path, private_tmp):
    template = make_package(tmp_path / "t.xlsx", TEMPLATE_PARTS)
    real = make_package(tmp_path / "real.xlsx", SAVED_PARTS)
    link = tmp_path / "link.xlsx"
    link.symlink_to(real)
    gridfill.restore_save(template, str(link))
    assert link.is_symlink()
    assert "xl/drawings/drawing1.xml" in package(real)[0]


def test_restore_save_calls_the_repairs_in_order_through_the_module(tmp_path, private_tmp, monkeypatch):
    template = make_package(tmp_path / "t.xlsx", TEMPLATE_PARTS)
    saved = make_package(tmp_path / "o.xlsx", SAVED_PARTS)
    calls = []
    for name in ("fix_workbook_relationships", "fix_worksheet_relationships", "restore_drawing_tags",
                 "fix_content_types"):
        monkeypatch.setattr(gridfill, name, lambda *a, name=name: calls.append((name, a)))
    gridfill.restore_save(template, saved)
    assert [c[0] for c in calls] == ["fix_workbook_relationships", "fix_worksheet_relationships",
                                     "restore_drawing_tags", "fix_content_types"]
    assert {c[1] for c in calls} == {calls[0][1]}
    src, des = calls[0][1]
    assert (Path(src).name, Path(des).name) == ("template", "save")
    assert Path(src).parent == Path(des).parent and Path(src).parent.parent == private_tmp


def test_restore_save_with_nothing_to_copy(tmp_path, private_tmp):
    template = make_package(tmp_path / "t.xlsx", {
        CT_PART: content_types(), "xl/worksheets/sheet1.xml": sheet("<sheetData/>")})
    saved = make_package(tmp_path / "o.xlsx", SAVED_PARTS)
    gridfill.restore_save(template, saved)
    parts, names = package(saved)
    assert sorted(names) == sorted(SAVED_PARTS)
    assert parts["xl/media/image7.png"] == b"saved picture"
    assert parts["xl/worksheets/sheet1.xml"] == SAVED_PARTS["xl/worksheets/sheet1.xml"].encode()


class FailingArchive(zipfile.ZipFile):
    writes = 0

    def write(self, *args, **kwargs):
        FailingArchive.writes += 1
        if FailingArchive.writes == 3:
            raise OSError("disk full")
        return super().write(*args, **kwargs)


@pytest.mark.parametrize("failure", ["packing", "repair", "not an archive"])
def test_restore_save_failure_leaves_save_path_and_no_leftovers(tmp_path, private_tmp, monkeypatch, failure):
    template = make_package(tmp_path / "t.xlsx", TEMPLATE_PARTS)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    saved = out_dir / "o.xlsx"
    if failure == "not an archive":
        saved.write_bytes(b"not a zip file")
    else:
        make_package(saved, SAVED_PARTS)
    before = saved.read_bytes()
    if failure == "packing":
        FailingArchive.writes = 0
        fake = type("zipfile", (), {"ZipFile": FailingArchive, "ZIP_DEFLATED": zipfile.ZIP_DEFLATED})
        monkeypatch.setattr(gridfill, "zipfile", fake)
        expected = OSError
    elif failure == "repair":
        monkeypatch.setattr(gridfill, "fix_content_types", lambda *a: 1 / 0)
        expected = ZeroDivisionError
    else:
        expected = zipfile.BadZipFile
    with pytest.raises(expected):
        gridfill.restore_save(template, str(saved))
    assert saved.read_bytes() == before
    assert os.listdir(out_dir) == ["o.xlsx"]
    assert os.listdir(private_tmp) == []


# ---------------------------------------------------------------- refcounts


def test_no_reference_leaks_in_the_repairs(tmp_path, private_tmp):
    template = make_package(tmp_path / "t.xlsx", TEMPLATE_PARTS)
    saved = str(tmp_path / "o.xlsx")
    src, des = str(tmp_path / "src"), str(tmp_path / "des")
    with zipfile.ZipFile(template) as zf:
        zf.extractall(src)

    def repairs():
        # a saved tree that every repair changes, the fresh-Id path included
        for name, text in SAVED_PARTS.items():
            write(des, name, text)
        write(des, "xl/worksheets/_rels/sheet1.xml.rels", rels(rel("rId1", HYPERLINK_TYPE, "http://x/")))
        gridfill.fix_workbook_relationships(src, des)
        gridfill.fix_worksheet_relationships(src_dir=src, des_dir=des)
        gridfill.restore_drawing_tags(src, des)
        gridfill.fix_content_types(src, des)

    def restore():
        make_package(saved, SAVED_PARTS)
        gridfill.restore_save(template, saved)

    for rounds, one_round, args in ((200, repairs, (src, des)), (25, restore, (template, saved))):
        one_round()
        gc.collect()
        counts = [sys.getrefcount(o) for o in args]
        for _ in range(rounds):
            one_round()
        gc.collect()
        assert [sys.getrefcount(o) for o in args] == counts
