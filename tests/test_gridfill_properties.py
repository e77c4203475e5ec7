"""The package repairs on random and mutated parts: bad XML, missing
attributes, unknown namespaces, duplicate Ids, huge values, entity
declarations. Each call repairs or raises a Python exception; the template's
tree is never changed, what a repair writes is well-formed, and no local
file named by an entity reaches the output."""

import hashlib
import io
import os
import shutil
import tempfile
import zipfile
from pathlib import Path
from xml.sax.saxutils import quoteattr

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from lxml import etree

import murvel.gridfill as gridfill

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
CT = "http://schemas.openxmlformats.org/package/2006/content-types"
SECRET = "murvel-secret-7c1f0e"

REPAIRS = [
    gridfill.restore_drawing_tags,
    gridfill.fix_workbook_relationships,
    gridfill.fix_worksheet_relationships,
    gridfill.fix_content_types,
]

# ------------------------------------------------------------------ strategies

huge = st.integers(50_000, 200_000).map(lambda n: "x" * n)
values = st.one_of(
    st.sampled_from(["rId1", "rId2", "rId1", "", "None", "a'b", "<&>", "\u00e9\u6570", "/xl/drawings/drawing1.xml"]),
    st.sampled_from([R + "/drawing", R + "/chart", R + "/image", R + "/worksheet", R + "/vmlDrawing", "drawing"]),
    st.sampled_from(["../drawings/drawing1.xml", "/xl/media/image1.png", "worksheets/sheet1.xml", "../../../x", "#A1"]),
    st.sampled_from(["application/vnd.openxmlformats-officedocument.drawing+xml", "image/png", "image/gif"]),
    st.text(alphabet="ab'\"<>&{} ", max_size=6),
    huge,
)
namespaces = st.sampled_from([None, MAIN, R, PKG, CT, "urn:unknown", ""])


@st.composite
def elements(draw, names, attributes):
    name = draw(st.sampled_from(names))
    attrs = draw(st.dictionaries(st.sampled_from(attributes), values, max_size=len(attributes)))
    body = " ".join(f"{k}={quoteattr(v)}" for k, v in attrs.items())
    return f"<{name} {body}/>"


@st.composite
def documents(draw, root, names, attributes):
    ns = draw(namespaces)
    children = draw(st.lists(elements(names, attributes), max_size=6))
    declare = f' xmlns="{ns}"' if ns is not None else ""
    extra = draw(st.sampled_from(["", f' xmlns:r="{R}"', ' xmlns:r="urn:other"', ' xmlns:main="urn:x"']))
    head = draw(
        st.sampled_from(
            [
                "",
                '<?xml version="1.0" encoding="UTF-8"?>',
                '<?xml version="1.0" encoding="UTF-16"?>',
                '<!DOCTYPE x [<!ENTITY e "inner">]>',
                '<!DOCTYPE x [<!ENTITY e SYSTEM "file://{secret}">]>',
                '<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">'
                '<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>',
            ]
        )
    )
    tail = draw(st.sampled_from(["", "&e;", "&c;", "<sheetData/>", "text", "<!-- c -->"]))
    return f"{head}<{root}{declare}{extra}>{''.join(children)}{tail}</{root}>"


rels_parts = documents("Relationships", ["Relationship", "Other", "r:Relationship"], ["Id", "Type", "Target", "TargetMode"])
sheet_parts = documents(
    "worksheet", ["sheetData", "drawing", "pageMargins", "legacyDrawing", "extLst", "x:drawing"], ["r:id", "ref", "x"]
)
types_parts = documents("Types", ["Override", "Default", "ct:Override"], ["PartName", "ContentType", "Extension"])


@st.composite
def mutated(draw, parts):
    text = draw(parts).encode("utf-8")
    how = draw(st.sampled_from(["keep", "keep", "truncate", "insert", "flip", "empty", "binary"]))
    if how == "truncate" and text:
        text = text[: draw(st.integers(0, len(text) - 1))]
    elif how == "insert":
        at = draw(st.integers(0, len(text)))
        text = text[:at] + draw(st.sampled_from([b"<", b"&", b"\x00", b"\xff\xfe", b"]]>", b"<!--", b"\n"])) + text[at:]
    elif how == "flip" and text:
        at = draw(st.integers(0, len(text) - 1))
        text = text[:at] + bytes([text[at] ^ 0x20]) + text[at + 1 :]
    elif how == "empty":
        text = b""
    elif how == "binary":
        text = draw(st.binary(max_size=64))
    return text


PARTS = {
    "xl/_rels/workbook.xml.rels": mutated(rels_parts),
    "xl/worksheets/sheet1.xml": mutated(sheet_parts),
    "xl/worksheets/sheet2.xml": mutated(sheet_parts),
    "xl/worksheets/_rels/sheet1.xml.rels": mutated(rels_parts),
    "xl/worksheets/_rels/sheet2.xml.rels": mutated(rels_parts),
    "[Content_Types].xml": mutated(types_parts),
}


@st.composite
def trees(draw):
    """{part name: bytes, or None for a folder standing where the part would be}."""
    names = draw(st.sets(st.sampled_from(sorted(PARTS)), max_size=len(PARTS)))
    out = {}
    for name in sorted(names):
        out[name] = None if draw(st.integers(0, 15)) == 0 else draw(PARTS[name])
    return out


# --------------------------------------------------------------------- helpers


@pytest.fixture(scope="module")
def secret_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("secret") / "secret.txt"
    path.write_text(SECRET)
    return str(path)


def lay_out(root, parts, secret):
    for name, data in parts.items():
        path = Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if data is None:
            path.mkdir()
        else:
            path.write_bytes(data.replace(b"{secret}", secret.encode()))


def snapshot(root):
    out = {}
    for folder, _, files in os.walk(root):
        for file in files:
            path = os.path.join(folder, file)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha1(f.read()).hexdigest()
    return out


def well_formed(data):
    try:
        etree.fromstring(data, etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False, huge_tree=True))
    except etree.XMLSyntaxError as error:
        # lxml also asks a namespace name to be a URI, which well-formed XML
        # does not: a saved part with a namespace like "]]>x" stays as odd as
        # it came, and the XML parser of the standard library reads it.
        if "is not a valid URI" not in str(error):
            raise
        import xml.etree.ElementTree as ET

        ET.fromstring(data)


# ------------------------------------------------------------------ the repairs


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(template=trees(), saved=trees(), repair=st.sampled_from(REPAIRS))
def test_repairs_repair_or_raise(template, saved, repair, secret_file):
    with tempfile.TemporaryDirectory() as work:
        src, des = os.path.join(work, "template"), os.path.join(work, "save")
        lay_out(src, template, secret_file)
        lay_out(des, saved, secret_file)
        os.makedirs(src, exist_ok=True)
        os.makedirs(des, exist_ok=True)
        src_before, des_before = snapshot(src), snapshot(des)
        try:
            assert repair(src, des) is None
            event("repaired")
        except Exception as error:
            event(f"raised {type(error).__name__}")
        assert snapshot(src) == src_before
        for name, digest in snapshot(des).items():
            with open(os.path.join(des, name), "rb") as f:
                data = f.read()
            assert SECRET.encode() not in data
            if name not in des_before:
                # a part only the template had is copied over whole
                assert digest == src_before[name]
            elif des_before[name] != digest:
                well_formed(data)


@pytest.mark.parametrize("repair", REPAIRS)
def test_repair_arguments_that_are_not_paths(repair):
    for args in [(None, None), (1, 2)]:
        with pytest.raises(TypeError):
            repair(*args)
    for args in [(b"\x00", "x"), ("a\x00b", "c"), ("", ""), ("x" * 5000, "y")]:
        try:
            assert repair(*args) is None
        except (TypeError, ValueError, OSError):
            pass


# ------------------------------------------------------------- whole packages


def base_package():
    """A workbook with a picture, a comment and two sheets, as the workbook
    library writes it."""
    from openpyxl import Workbook
    from openpyxl.comments import Comment
    from openpyxl.drawing.image import Image
    from PIL import Image as PILImage

    wb = Workbook()
    ws = wb.active
    ws["A1"] = "{x}"
    ws["B2"].comment = Comment("note", "me")
    picture = io.BytesIO()
    PILImage.new("RGB", (4, 4), "red").save(picture, "PNG")
    ws.add_image(Image(picture), "C3")
    wb.create_sheet("Other")["A1"] = 1
    out = io.BytesIO()
    wb.save(out)
    with zipfile.ZipFile(out) as zf:
        return {name: zf.read(name) for name in zf.namelist()}


BASE = base_package()
any_part = mutated(st.one_of(rels_parts, sheet_parts, types_parts))


@st.composite
def packages(draw):
    parts = dict(BASE)
    for name in draw(st.sets(st.sampled_from(sorted(BASE)), max_size=3)):
        action = draw(st.sampled_from(["drop", "replace", "truncate"]))
        if action == "drop":
            del parts[name]
        elif action == "replace":
            parts[name] = draw(any_part)
        else:
            parts[name] = parts[name][: draw(st.integers(0, max(0, len(parts[name]) - 1)))]
    return parts


def pack(path, parts, secret):
    with zipfile.ZipFile(path, "w") as zf:
        for name, data in parts.items():
            zf.writestr(name, data.replace(b"{secret}", secret.encode()))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(template=packages(), saved=packages())
def test_restore_save_repairs_or_raises_and_leaves_no_half_file(template, saved, secret_file):
    with tempfile.TemporaryDirectory() as work:
        private = os.path.join(work, "tmp")
        out = os.path.join(work, "out")
        os.mkdir(private)
        os.mkdir(out)
        template_path, save_path = os.path.join(work, "t.xlsx"), os.path.join(out, "s.xlsx")
        pack(template_path, template, secret_file)
        pack(save_path, saved, secret_file)
        with open(save_path, "rb") as f:
            before = f.read()
        old_tempdir, tempfile.tempdir = tempfile.tempdir, private
        try:
            gridfill.restore_save(template_path, save_path)
            ok = True
            event("restored")
        except Exception as error:
            ok = False
            event(f"raised {type(error).__name__}")
        finally:
            tempfile.tempdir = old_tempdir
        assert os.listdir(private) == []
        assert os.listdir(out) == ["s.xlsx"]
        with open(save_path, "rb") as f:
            after = f.read()
        if not ok:
            assert after == before
            return
        assert SECRET.encode() not in after
        with zipfile.ZipFile(io.BytesIO(after)) as zf:
            assert zf.testzip() is None
            for name in zf.namelist():
                if SECRET.encode() in zf.read(name):
                    raise AssertionError(name)
