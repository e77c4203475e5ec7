"""Blocks in documents: paragraph blocks (body, cells, headers, footers,
content controls), row blocks and inline blocks; loops over frames, lists
and mappings; failures; malformed structures; tag-free documents fill
exactly as the Parts' filler fills them."""

import copy
import io
import json
import subprocess
import sys
import zipfile
from pathlib import Path

import docx
import pandas as pd
import pytest
from docx.oxml import OxmlElement
from PIL import Image

import murvel
from murvel.blocks import PageFill
from murvel.pagefill import PageFill as PartsPageFill

HERE = Path(__file__).resolve().parent
VALIDATOR = HERE / "tools" / "validate_ooxml.py"
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


def png(color="green"):
    stream = io.BytesIO()
    Image.new("RGB", (20, 10), color).save(stream, "PNG")
    stream.seek(0)
    return stream


def story(container):
    """What a reader sees of a story, in order: a paragraph's text, or a
    table as a list of rows of cell texts."""
    out = []
    for child in container.iterchildren(W + "p", W + "tbl"):
        if child.tag == W + "p":
            out.append("".join(t.text or "" for t in child.iter(W + "t")))
        else:
            out.append([["\n".join("".join(t.text or "" for t in p.iter(W + "t")) for p in tc.iter(W + "p"))
                         for tc in tr.iter(W + "tc")] for tr in child.iter(W + "tr")])
    return out


def body_of(path):
    return story(docx.Document(path).element.body)


def _problems(path):
    run = subprocess.run([sys.executable, str(VALIDATOR), str(path), "--json", "--strict"],
                         capture_output=True, text=True)
    return {json.dumps({k: v for k, v in p.items() if k != "line"}, sort_keys=True)
            for p in json.loads(run.stdout)["problems"]}


_BLANK = []


def problems(path):
    """The validator's findings that python-docx's blank document does not have."""
    if not _BLANK:
        blank = Path(path).with_name("blank.docx")
        docx.Document().save(blank)
        _BLANK.append(_problems(blank))
    return sorted(_problems(path) - _BLANK[0])


def save(doc, tmp_path, name="t.docx"):
    path = tmp_path / name
    doc.save(path)
    return str(path)


def fill(template, tmp_path, env, name="out.docx"):
    out = str(tmp_path / name)
    return PageFill()(template, out, env), out


INVOICES = pd.DataFrame({"item": ["pen", "ink", "pad"], "qty": [2, 1, 5]})


def test_paragraph_blocks_in_the_body(tmp_path):
    d = docx.Document()
    for text in ["Dear {name},", "{if late}", "You are {days} days late.", "{elif days == 0}", "On time.",
                 "{else}", "Early.", "{/if}", "{for row in lines}", "{row.item} x {row.qty}", "{/for}",
                 "{for k, v in terms}", "{k}: {v}", "{/for}", "{for x in none}", "never {x}", "{/for}", "End."]:
        d.add_paragraph(text)
    template = save(d, tmp_path)
    env = dict(name="Ann", late=True, days=3, lines=INVOICES, terms={"net": 30, "fee": 2}, none=[])
    unresolved, out = fill(template, tmp_path, env)
    assert unresolved == []
    assert body_of(out) == ["Dear Ann,", "You are 3 days late.", "pen x 2", "ink x 1", "pad x 5",
                            "net: 30", "fee: 2", "End."]
    env.update(late=False, days=0)
    assert fill(template, tmp_path, env)[0] == []
    assert body_of(out)[1] == "On time."
    assert problems(out) == []


def test_a_repeated_body_holds_tables_pictures_and_blocks(tmp_path):
    d = docx.Document()
    d.add_paragraph("{for p in products}")
    d.add_paragraph("{p.name}")
    d.add_paragraph("{p.picture}")
    t = d.add_table(rows=2, cols=2)
    t.cell(0, 0).text, t.cell(0, 1).text = "price", "{p.price}"
    t.cell(1, 0).text = "{p.table}"
    d.add_paragraph("{if p.price > 5}")
    d.add_paragraph("dear")
    d.add_paragraph("{/if}")
    d.add_paragraph("{/for}")
    template = save(d, tmp_path)
    products = [dict(name="A", price=3, picture=png("red"), table=pd.DataFrame([[1, 2]])),
                dict(name="B", price=9, picture=png("blue"), table=pd.DataFrame([[3, 4]]))]
    env = {"products": [type("P", (), p) for p in products]}
    unresolved, out = fill(template, tmp_path, env)
    assert unresolved == []
    assert body_of(out) == ["A", "", [["price", "3"], ["1", "2"]], "B", "", [["price", "9"], ["3", "4"]], "dear"]
    doc = docx.Document(out)
    assert len(doc.inline_shapes) == 2
    ids = [e.get("id") for e in doc.element.body.iter("{http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing}docPr")]
    assert len(set(ids)) == 2
    assert problems(out) == []


def test_blocks_in_a_table_cell_and_in_a_content_control(tmp_path):
    d = docx.Document()
    cell = d.add_table(rows=1, cols=2).cell(0, 0)
    cell.text = "{for x in xs}"
    for text in ["- {x}", "{/for}", "{if not xs}", "none", "{/if}"]:
        cell.add_paragraph(text)
    sdt, content = OxmlElement("w:sdt"), OxmlElement("w:sdtContent")
    sdt.append(content)
    for text in ["{if xs}", "has {len(xs)}", "{/if}"]:
        content.append(d.add_paragraph(text)._p)
    d.element.body.insert(0, sdt)
    template = save(d, tmp_path)
    unresolved, out = fill(template, tmp_path, {"xs": [1, 2]})
    assert unresolved == []
    body = docx.Document(out).element.body
    assert story(body)[0] == [["- 1\n- 2", ""]]
    assert story(body.find(f"{W}sdt/{W}sdtContent")) == ["has 2"]
    fill(template, tmp_path, {"xs": []})
    assert story(docx.Document(out).element.body)[0] == [["none", ""]]
    assert problems(out) == []


def test_an_emptied_cell_keeps_a_paragraph(tmp_path):
    d = docx.Document()
    cell = d.add_table(rows=1, cols=1).cell(0, 0)
    cell.text = "{for x in xs}"
    cell.add_paragraph("{x}")
    cell.add_paragraph("{/for}")
    unresolved, out = fill(save(d, tmp_path), tmp_path, {"xs": []})
    assert unresolved == [] and body_of(out) == [[[""]]]
    assert problems(out) == []


def test_row_blocks_repeat_whole_rows_with_groups_and_subtotals(tmp_path):
    d = docx.Document()
    t = d.add_table(rows=6, cols=3)
    rows = [["item", "qty", ""], ["{for group, lines in groups}", "", ""], ["{group}", "", ""],
            ["{for r in lines}", "", ""], ["{r.item}", "{r.qty}", ""], ["{/for}", "", ""]]
    for i, texts in enumerate(rows):
        for j, text in enumerate(texts):
            t.cell(i, j).text = text
    t.add_row().cells[0].text = "subtotal"
    t.rows[-1].cells[1].text = "{lines.qty.sum()}"
    t.add_row().cells[0].text = "{/for}"
    t.rows[2].cells[0].paragraphs[0].runs[0].bold = True
    template = save(d, tmp_path)
    groups = {"office": INVOICES.iloc[:2], "paper": INVOICES.iloc[2:]}
    unresolved, out = fill(template, tmp_path, {"groups": groups})
    assert unresolved == []
    assert body_of(out) == [[["item", "qty", ""], ["office", "", ""], ["pen", "2", ""], ["ink", "1", ""],
                             ["subtotal", "3", ""], ["paper", "", ""], ["pad", "5", ""], ["subtotal", "5", ""]]]
    table = docx.Document(out).tables[0]
    assert table.rows[5].cells[0].paragraphs[0].runs[0].bold  # each copy keeps its row's look
    assert problems(out) == []


def test_ten_thousand_row_loop_is_correct_and_valid(tmp_path):
    d = docx.Document()
    t = d.add_table(rows=3, cols=2)
    t.cell(0, 0).text, t.cell(1, 0).text, t.cell(1, 1).text, t.cell(2, 0).text = "{for r in df}", "{r.a}", "{r.b}", "{/for}"
    df = pd.DataFrame({"a": range(10000), "b": [f"b{i}" for i in range(10000)]})
    unresolved, out = fill(save(d, tmp_path), tmp_path, {"df": df})
    rows = docx.Document(out).tables[0].rows
    assert unresolved == [] and len(rows) == 10000
    assert [c.text for c in rows[9999].cells] == ["9999", "b9999"]


def test_inline_blocks_keep_each_runs_formatting(tmp_path):
    d = docx.Document()
    p = d.add_paragraph("Dear ")
    p.add_run("{i")
    p.add_run("f vip}").italic = True  # a tag split over two runs
    p.add_run("Sir").bold = True
    p.add_run("{else}Madam{/if}, your items: {for x in xs}[{x}]{/for}.")
    template = save(d, tmp_path)
    unresolved, out = fill(template, tmp_path, {"vip": True, "xs": ["a", "b"]})
    assert unresolved == []
    runs = docx.Document(out).paragraphs[0].runs
    assert "".join(r.text for r in runs) == "Dear Sir, your items: [a][b]."
    assert [r.bold for r in runs if r.text == "Sir"] == [True]
    fill(template, tmp_path, {"vip": False, "xs": []})
    assert body_of(out) == ["Dear Madam, your items: ."]


def test_headers_and_footers(tmp_path):
    d = docx.Document()
    d.add_paragraph("body {name}")
    header = d.sections[0].header
    header.paragraphs[0].text = "{if draft}"
    header.add_paragraph("DRAFT {name}")
    header.add_paragraph("{/if}")
    footer = d.sections[0].footer
    footer.paragraphs[0].text = "{for n in pages}"
    footer.add_paragraph("page {n}")
    footer.add_paragraph("{/for}")
    template = save(d, tmp_path)
    unresolved, out = fill(template, tmp_path, {"name": "X", "draft": True, "pages": [1, 2]})
    assert unresolved == []
    doc = docx.Document(out)
    assert [p.text for p in doc.sections[0].header.paragraphs] == ["DRAFT X"]
    assert [p.text for p in doc.sections[0].footer.paragraphs] == ["page 1", "page 2"]


def test_failures(tmp_path):
    d = docx.Document()
    for text in ["{if missing}", "kept as written {name}", "{/if}", "{for x in xs}", "{x} {nope}", "{/for}",
                 "after {name} {nope}"]:
        d.add_paragraph(text)
    unresolved, out = fill(save(d, tmp_path), tmp_path, {"name": "N", "xs": [1, 2]})
    assert body_of(out) == ["{if missing}", "kept as written {name}", "{/if}", "1 {nope}", "2 {nope}", "after N {nope}"]
    assert sorted(unresolved) == sorted(["if missing", "nope", "nope", "nope"])


def test_bookmarks_in_copies_are_unique(tmp_path):
    d = docx.Document()
    d.add_paragraph("{for x in xs}")
    p = d.add_paragraph("{x}")
    start, end = OxmlElement("w:bookmarkStart"), OxmlElement("w:bookmarkEnd")
    start.set(f"{W}id", "7"), start.set(f"{W}name", "mark"), end.set(f"{W}id", "7")
    p._p.insert(0, start), p._p.append(end)
    d.add_paragraph("{/for}")
    unresolved, out = fill(save(d, tmp_path), tmp_path, {"xs": [1, 2, 3]})
    body = docx.Document(out).element.body
    starts = [(s.get(f"{W}id"), s.get(f"{W}name")) for s in body.iter(f"{W}bookmarkStart")]
    ends = [e.get(f"{W}id") for e in body.iter(f"{W}bookmarkEnd")]
    assert len(set(starts)) == 3 and len({n for _, n in starts}) == 3
    assert [i for i, _ in starts] == ends
    assert problems(out) == []


def malformed_documents():
    def cross_cells(d):
        t = d.add_table(rows=2, cols=2)
        t.cell(0, 0).text, t.cell(0, 1).text = "{if a}", "text"
        t.cell(1, 0).text, t.cell(1, 1).text = "{/if}", "text"

    def unclosed(d):
        d.add_paragraph("{for x in xs}")
        d.add_paragraph("{x}")

    def crossing(d):
        for text in ["{if a}", "{for x in xs}", "{/if}", "{/for}"]:
            d.add_paragraph(text)

    def inline_unclosed(d):
        d.add_paragraph("a {if a} b")
        d.add_paragraph("{/if}")

    return [(cross_cells, ["{if a} at body, table 1, row 1, cell 1", "{/if} at body, table 1, row 2, cell 1"]),
            (unclosed, ["{for x in xs} at body, paragraph 1", "not closed"]),
            (crossing, ["{/if} at body, paragraph 3", "{for x in xs} at body, paragraph 2"]),
            (inline_unclosed, ["{if a} at body, paragraph 1", "{/if} at body, paragraph 2"])]


@pytest.mark.parametrize("build, words", malformed_documents(), ids=lambda v: getattr(v, "__name__", ""))
def test_malformed_structure_raises_and_writes_nothing(tmp_path, build, words):
    d = docx.Document()
    build(d)
    template = save(d, tmp_path)
    out = tmp_path / "out.docx"
    for call in (lambda: PageFill()(template, str(out), {"a": 1, "xs": [1]}), lambda: PageFill().check(template)):
        with pytest.raises(ValueError) as info:
            call()
        for word in words:
            assert word in str(info.value)
    assert not out.exists()


def fixture_documents():
    sys.path.insert(0, str(HERE))
    from test_pagefill_every_story import cases

    return cases()


@pytest.mark.parametrize("path, pattern, make_env", fixture_documents(), ids=lambda v: getattr(v, "name", ""))
def test_documents_without_tags_fill_as_the_parts(tmp_path, path, pattern, make_env):
    ours, theirs = tmp_path / "ours.docx", tmp_path / "theirs.docx"
    assert PageFill(pattern)(str(path), str(ours), make_env()) == PartsPageFill(pattern)(str(path), str(theirs), make_env())
    with zipfile.ZipFile(ours) as a, zipfile.ZipFile(theirs) as b:
        assert a.namelist() == b.namelist()
        for name in a.namelist():
            assert a.read(name) == b.read(name), name


def test_entry_points_read_blocks_and_workbooks_list_them(tmp_path):
    d = docx.Document()
    for text in ["{for x in xs}", "{x}", "{/for}"]:
        d.add_paragraph(text)
    out = tmp_path / "o.docx"
    assert murvel.fill(save(d, tmp_path), out, {"xs": [1, 2]}) == []
    assert body_of(out) == ["1", "2"]
    text = io.BytesIO()
    assert murvel.fill(b"{for x in xs}\n{x}\n{/for}\n", text, {"xs": [1, 2]}, kind="text") == []
    assert text.getvalue() == b"1\n2\n"

    from openpyxl import Workbook

    from murvel import _explain

    wb = Workbook()
    wb.active["A1"], wb.active["A2"] = "{if ok}", "{/if}"
    wb.save(tmp_path / "w.xlsx")
    env = {"ok": True}
    unresolved = murvel.fill(tmp_path / "w.xlsx", tmp_path / "o.xlsx", env)
    assert unresolved == ["if ok", "/if"]
    assert _explain.reason("if ok", env) == "blocks are for documents and text"
    assert _explain.reason("if nope", env).startswith("NameError")


def test_failures_are_logged_with_their_loop_item(tmp_path, caplog):
    d = docx.Document()
    for text in ["{a}", "{for x in xs}", "{x} {nope}", "{if zz}", "{/if}", "{/for}"]:
        d.add_paragraph(text)
    with caplog.at_level("WARNING", logger="murvel"):
        fill(save(d, tmp_path), tmp_path, {"xs": [1, 2], "a": 0})
    assert [r.getMessage().split(": ")[0] for r in caplog.records] == [
        "placeholder 'if zz' not filled at body, paragraph 2, for item 1, paragraph 2",
        "placeholder 'nope' not filled at body, paragraph 2, for item 1, paragraph 1",
        "placeholder 'if zz' not filled at body, paragraph 2, for item 2, paragraph 2",
        "placeholder 'nope' not filled at body, paragraph 2, for item 2, paragraph 1",
    ]


def test_blocks_in_a_text_box(tmp_path):
    from docx.oxml import parse_xml

    paragraphs = "".join(f"<w:p><w:r><w:t>{t}</w:t></w:r></w:p>" for t in ["{for x in xs}", "box {x}", "{/for}"])
    run = parse_xml(
        '<w:r xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:v="urn:schemas-microsoft-com:vml">'
        f'<w:pict><v:shape style="width:100pt;height:50pt"><v:textbox><w:txbxContent>{paragraphs}</w:txbxContent>'
        "</v:textbox></v:shape></w:pict></w:r>")
    d = docx.Document()
    d.add_paragraph("before {x}")._p.append(run)
    unresolved, out = fill(save(d, tmp_path), tmp_path, {"xs": [1, 2], "x": 0})
    assert unresolved == []
    box = docx.Document(out).element.body.find(f".//{W}txbxContent")
    assert story(box) == ["box 1", "box 2"]
    assert body_of(out)[0].startswith("before 0")


def test_a_tag_paragraph_that_ends_a_section_keeps_the_section(tmp_path):
    d = docx.Document()
    d.add_paragraph("{if show}")
    d.add_paragraph("shown")
    closing = d.add_paragraph("{/if}")
    closing._p.get_or_add_pPr().append(copy.deepcopy(d.element.body.sectPr))  # it ends section 1
    d.add_paragraph("next")
    for show, seen in [(1, ["shown", "", "next"]), (0, ["", "next"])]:
        unresolved, out = fill(save(d, tmp_path), tmp_path, {"show": show})
        assert unresolved == [] and body_of(out) == seen
        assert len(docx.Document(out).sections) == 2


def notes_document(path):
    """A footnote and an endnote with paragraph, inline and failing blocks; a
    first footnote before them so that the parts' paragraphs count on."""
    from docx.opc.constants import CONTENT_TYPE as CT, RELATIONSHIP_TYPE as RT
    from docx.opc.packuri import PackURI
    from docx.opc.part import Part

    ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'

    def paragraphs(*texts):
        return "".join(f"<w:p><w:r><w:t xml:space='preserve'>{t}</w:t></w:r></w:p>" for t in texts)

    d = docx.Document()
    d.add_paragraph("body {name}")
    notes = {
        "footnotes": ("footnote", CT.WML_FOOTNOTES, RT.FOOTNOTES,
                      [paragraphs("first {name}"),
                       paragraphs("{for x in xs}", "item {x} {nope}", "{/for}", "{if late}", "late", "{/if}",
                                  "tail {name}")]),
        "endnotes": ("endnote", CT.WML_ENDNOTES, RT.ENDNOTES,
                     [paragraphs("see {for x in xs}[{x}]{/for} {if gone}kept{/if}.", "{if late}", "only", "{/if}")]),
    }
    for kind, (tag, ct, rt, bodies) in notes.items():
        xml = f"<w:{kind} {ns}>" + "".join(f'<w:{tag} w:id="{k + 1}">{b}</w:{tag}>'
                                              for k, b in enumerate(bodies)) + f"</w:{kind}>"
        d.part.relate_to(Part(PackURI(f"/word/{kind}.xml"), ct, xml.encode(), d.part.package), rt)
    d.save(path)


def notes_of(path):
    from docx.oxml import parse_xml

    out = {}
    with zipfile.ZipFile(path) as package:
        for kind in ("footnotes", "endnotes"):
            root = parse_xml(package.read(f"word/{kind}.xml"))
            out[kind] = [story(note) for note in root]
    return out


def test_blocks_in_footnotes_and_endnotes(tmp_path, caplog):
    template = tmp_path / "t.docx"
    notes_document(template)
    with caplog.at_level("WARNING", logger="murvel"):
        unresolved, out = fill(str(template), tmp_path, {"name": "N", "xs": [1, 2], "late": False})
    assert notes_of(out) == {
        "footnotes": [["first N"], ["item 1 {nope}", "item 2 {nope}", "tail N"]],
        "endnotes": [["see [1][2] {if gone}kept{/if}."]],  # a failed tag's block stays as written
    }
    assert unresolved == ["nope", "nope", "if gone"]
    assert [r.getMessage().split(": ")[0] for r in caplog.records] == [
        "placeholder 'nope' not filled at footnotes, paragraph 2, for item 1, paragraph 1",
        "placeholder 'nope' not filled at footnotes, paragraph 2, for item 2, paragraph 1",
        "placeholder 'if gone' not filled at endnotes, paragraph 1",
    ]
    assert body_of(out) == ["body N"]
    assert problems(out) == []
    # a block that opens in one note and closes in another is malformed
    broken = tmp_path / "b.docx"
    notes_document(broken)
    with zipfile.ZipFile(broken) as package:
        parts = {n: package.read(n) for n in package.namelist()}
    parts["word/footnotes.xml"] = parts["word/footnotes.xml"].replace(b"first {name}", b"{if late}")
    with zipfile.ZipFile(broken, "w") as package:
        for n, data in parts.items():
            package.writestr(n, data)
    with pytest.raises(ValueError, match=r"\{if late\} at footnotes, paragraph 1"):
        fill(str(broken), tmp_path, {}, name="never.docx")
    assert not (tmp_path / "never.docx").exists()


def row_loop_document(path, *, preserve=False):
    """A row loop whose copies the quick writer may take: plain cells, a
    cell of two runs, a merged cell, text-only cells, a second body row."""
    d = docx.Document()
    t = d.add_table(rows=4, cols=3)
    t.cell(0, 0).text = "{for r in df}"
    t.cell(1, 0).text, t.cell(1, 1).text, t.cell(1, 2).text = "{r.a}", "{r.b}", "fixed text"
    t.cell(2, 0).merge(t.cell(2, 1)).text = "{r.c}"
    run = t.cell(2, 2).paragraphs[0].add_run("{r.a}")
    run.bold = True
    if preserve:
        run._r.find(W + "t").set("{http://www.w3.org/XML/1998/namespace}space", "preserve")
    t.cell(3, 0).text = "{/for}"
    d.save(path)


@pytest.mark.parametrize("preserve", [False, True])
def test_row_loop_quick_copies_match_the_parts_filler(tmp_path, monkeypatch, caplog, preserve):
    """The copies of a row loop over a frame are written without the Parts'
    filler where it would write the same: each item, plain or not, comes out
    as that filler makes it, with the same failures and log lines."""
    import numpy as np
    from murvel.blocks import document

    template = tmp_path / "t.docx"
    row_loop_document(template, preserve=preserve)
    odd = type("Odd", (), {"__str__": lambda self: "odd"})
    df = pd.DataFrame({
        "a": range(14),
        "b": ["x", "é ü", "y", "z", "w", "v", "u", " lead", "tab\there", "line\nbreak", "{brace}", "", "nul\x00", odd()],
        "c": [0.1 + 0.2, np.nan, 1e20, -0.0, np.float32(1.5), np.int8(3), np.bool_(False), True, 2, 3, 4, 5, 6, None],
    })
    df2 = df.drop(columns="c")  # a column the row lacks: every item fails there

    def outcome(frame, name):
        caplog.clear()
        with caplog.at_level("WARNING", logger="murvel"):
            unresolved, out = fill(str(template), tmp_path, {"df": frame}, name=name)
        with zipfile.ZipFile(out) as package:
            xml = package.read("word/document.xml")
        return unresolved, [r.getMessage() for r in caplog.records], xml

    written = []
    plain_fill = document._RowPlan.fill
    monkeypatch.setattr(document._RowPlan, "fill", lambda self, names: written.append(plain_fill(self, names)) or written[-1])
    for k, frame in enumerate((df, df2)):
        quick = outcome(frame, f"quick{k}.docx")
        with monkeypatch.context() as m:
            m.setattr(document._RowPlan, "of", classmethod(lambda cls, *a: None))
            slow = outcome(frame, f"slow{k}.docx")
        assert quick == slow
    assert docx.Document(str(tmp_path / "quick0.docx")).tables[0].rows[0].cells[1].text == "x"
    # the quick writer took the first seven items of the first frame (the others are not plain), none of the
    # second; a text with attributes of its own is left to the Parts' filler
    assert [rows is not None for rows in written] == ([] if preserve else [True] * 7 + [False] * 7 + [False] * 14)
    assert quick[0] == ["r.c"] * 12 + ["r.b"] + ["r.c"] * 2  # item by item: item 13's NUL before its missing column
    assert quick[1][0].startswith("placeholder 'r.c' not filled at body, table 1, row 1, for item 1, table 1, row 2, cell 1")


def numbered(d, text, num_id):
    p = d.add_paragraph(text)
    p._p.get_or_add_pPr().get_or_add_numPr().get_or_add_numId().val = num_id
    p._p.pPr.numPr.get_or_add_ilvl().val = 0
    return p


def test_copies_keep_lists_comments_and_notes_valid(tmp_path):
    """A list that begins inside a section's body starts again in each copy
    (a new list definition over the same look), a list that began before
    the loop or whose items the loop makes goes on; each copy's comment and
    footnote reference get an entry and an id of their own."""
    from docx.opc.constants import CONTENT_TYPE as CT, RELATIONSHIP_TYPE as RT
    from docx.opc.packuri import PackURI
    from docx.opc.part import Part
    from docx.oxml import parse_xml

    d = docx.Document()
    numbered(d, "intro", 1)
    d.add_paragraph("{for x in xs}")
    d.add_paragraph("Section {x}")
    numbered(d, "first of {x}", 2)
    numbered(d, "second of {x}", 2)
    numbered(d, "more {x}", 1)
    p = d.add_paragraph("noted {x}")
    d.add_comment(p.runs, text="about this", author="A")
    note = p.add_run()._r
    note.append(parse_xml(f'<w:footnoteReference xmlns:w="{W[1:-1]}" w:id="1"/>'))
    d.add_paragraph("{/for}")
    for text in ["{for y in ys}", "{y}", "{/for}"]:
        (numbered(d, text, 3) if text == "{y}" else d.add_paragraph(text))
    xml = (f'<w:footnotes xmlns:w="{W[1:-1]}"><w:footnote w:id="1"><w:p><w:r><w:t>see</w:t></w:r></w:p>'
           "</w:footnote></w:footnotes>")
    d.part.relate_to(Part(PackURI("/word/footnotes.xml"), CT.WML_FOOTNOTES, xml.encode(), d.part.package),
                     RT.FOOTNOTES)
    unresolved, out = fill(save(d, tmp_path), tmp_path, {"xs": ["a", "b", "c"], "ys": [1, 2]})
    assert unresolved == []
    filled = docx.Document(out)
    lists = [(p.text, p._p.pPr.numPr.numId.val) for p in filled.paragraphs if p._p.pPr is not None
             and p._p.pPr.numPr is not None]
    b = [num for text, num in lists if text.startswith(("first", "second"))]
    assert b[0] == b[1] == 2 and b[2] == b[3] != 2 and b[4] == b[5] not in (2, b[2])
    assert {num for text, num in lists if not text.startswith(("first", "second"))} == {1, 3}
    numbering = filled.part.numbering_part.element
    for num_id in (b[2], b[4]):
        num = numbering.num_having_numId(num_id)
        assert num.abstractNumId.val == numbering.num_having_numId(2).abstractNumId.val
        assert num.xpath("./w:lvlOverride[@w:ilvl='0']/w:startOverride/@w:val") == ["1"]
    body = filled.element.body
    for tag in ("commentRangeStart", "commentRangeEnd", "commentReference", "footnoteReference"):
        assert len({e.get(W + "id") for e in body.iter(W + tag)}) == 3, tag
    assert [c.text for c in filled.comments] == ["about this"] * 3
    with zipfile.ZipFile(out) as package:
        notes = parse_xml(package.read("word/footnotes.xml"))
    assert sorted(n.get(W + "id") for n in notes) == sorted(e.get(W + "id") for e in body.iter(W + "footnoteReference"))
    assert problems(out) == []


def link(p, *texts):
    """A hyperlink at the end of paragraph p, one underlined run per text."""
    from docx.oxml import parse_xml

    rid = p.part.relate_to("https://example.com", "http://schemas.openxmlformats.org/officeDocument/2006/"
                           "relationships/hyperlink", is_external=True)
    runs = "".join(f'<w:r><w:rPr><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">{t}</w:t></w:r>'
                   for t in texts)
    p._p.append(parse_xml(f'<w:hyperlink xmlns:w="{W[1:-1]}" xmlns:r="http://schemas.openxmlformats.org/'
                          f'officeDocument/2006/relationships" r:id="{rid}">{runs}</w:hyperlink>'))


def test_tags_inside_hyperlinks(tmp_path):
    """Tags in a link's runs work as inline tags: a block within the link
    stays in it; a tag at the link's edge whose partner is outside is moved
    out of the link (the loop then repeats the whole link)."""
    d = docx.Document()
    link(d.add_paragraph("See "), "{if vip}our VIP {else}our {/i", "f}page")  # a tag split over runs
    link(d.add_paragraph("Links: "), "{for x in xs}[{x}]{/for}")
    p = d.add_paragraph("Each: ")
    link(p, "{for x in xs}{x}")
    p.add_run(", {/for}end")
    link(d.add_paragraph(), "{if not vip}gone{/if}")
    d.add_paragraph("{for x in xs}")
    link(d.add_paragraph("item "), "{if x > 1}big {/if}{x}")
    d.add_paragraph("{/for}")
    template = save(d, tmp_path)
    for vip, first in [(True, "See our VIP page"), (False, "See our page")]:
        unresolved, out = fill(template, tmp_path, {"vip": vip, "xs": [1, 2]})
        assert unresolved == []
        filled = docx.Document(out).element.body
        assert body_of(out) == [first, "Links: [1][2]", "Each: 1, 2, end", "gone" if not vip else "",
                                "item 1", "item big 2"]
        links = [["".join(t.text for t in h.iter(W + "t")) for h in p.iter(W + "hyperlink")]
                 for p in filled.iter(W + "p")]
        assert links[2] == ["1", "2"] and links[3] == ([] if vip else ["gone"]) and links[5] == ["big 2"]
        assert all(r.find(f"{W}rPr/{W}u") is not None for h in filled.iter(W + "hyperlink") for r in h.iter(W + "r"))
        assert problems(out) == []
    # a tag inside a link whose partner is outside and that is not at the link's edge
    d = docx.Document()
    link(d.add_paragraph("a {if vip} b "), "c {/if} d")
    with pytest.raises(ValueError, match=r"\{if vip\} at body, paragraph 1 and \{/if\} at body, paragraph 1.*hyperlink"):
        fill(save(d, tmp_path, "bad.docx"), tmp_path, {"vip": True}, name="never.docx")
    assert not (tmp_path / "never.docx").exists()
