"""Where placeholders may stand in a document beyond the body's own
paragraphs and tables, how joining treats runs in different containers, and
callers that fight back while the document is walked."""

import subprocess
import sys
import zipfile

import docx
import pytest
from docx.opc.constants import CONTENT_TYPE as CT
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.opc.packuri import PackURI
from docx.opc.part import Part
from docx.oxml import parse_xml
from docx.text.paragraph import Paragraph
from lxml import etree

from murvel.pagefill import PageFill

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
NS = (f'xmlns:w="{W}" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
      'xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" '
      'xmlns:v="urn:schemas-microsoft-com:vml"')


def r(text):
    return f'<w:r><w:t xml:space="preserve">{text}</w:t></w:r>'


def p(inner):
    return f"<w:p {NS}>{inner}</w:p>"


def tbl(*rows):
    return f"<w:tbl {NS}><w:tblGrid><w:gridCol/></w:tblGrid>{''.join(rows)}</w:tbl>"


def tr(*cells):
    return f"<w:tr>{''.join(cells)}</w:tr>"


def tc(*blocks):
    return f"<w:tc>{''.join(blocks)}</w:tc>"


def text_box(inner):
    """A text box as Word writes it: DrawingML, with a VML copy for older readers."""
    return ("<w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx><w:txbxContent>"
            f"{inner}</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape><v:textbox>"
            f"<w:txbxContent>{inner}</w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback>"
            "</mc:AlternateContent></w:r>")


def notes_part(doc, kind):
    tag, ct, rt = (("footnote", CT.WML_FOOTNOTES, RT.FOOTNOTES) if kind == "footnotes"
                   else ("endnote", CT.WML_ENDNOTES, RT.ENDNOTES))
    xml = (f'<w:{kind} {NS}><w:{tag} w:id="1"><w:p><w:r><w:t>{{a}} {{bad_{tag}}}</w:t></w:r></w:p>'
           f"</w:{tag}></w:{kind}>")
    part = Part(PackURI(f"/word/{kind}.xml"), ct, xml.encode(), doc.part.package)
    doc.part.relate_to(part, rt)


def every_story_document(path):
    doc = docx.Document()
    body = doc.element.body
    blocks = [
        p(r("{a} {bad_body}")),
        p(f'<w:hyperlink w:anchor="x">{r("{a} {bad_link}")}</w:hyperlink>'),
        p(f'<w:ins w:id="1" w:author="me">{r("{a} {bad_ins}")}</w:ins>'),
        p(f'<w:smartTag w:uri="u" w:element="e">{r("{a} {bad_tag}")}</w:smartTag>'),
        p(f'<w:fldSimple w:instr=" TITLE ">{r("{a} {bad_field}")}</w:fldSimple>'),
        p(f"<w:sdt><w:sdtPr/><w:sdtContent>{r('{a} {bad_inline_control}')}</w:sdtContent></w:sdt>"),
        p(f'{r("kept ")}<w:del w:id="2" w:author="me"><w:r><w:delText>{{bad_deleted}}</w:delText></w:r></w:del>'),
        f"<w:sdt {NS}><w:sdtPr/><w:sdtContent>{p(r('{a} {bad_control}'))}</w:sdtContent></w:sdt>",
        p(r("box: ") + text_box(p(r("{a} {bad_box}")))),
        tbl(
            tr(tc(p(r("{bad_cell} x")), tbl(tr(tc(p(r("{bad_nested} x")), tbl(tr(tc(p(r("{bad_deeper} x"))))))))),
               f"<w:sdt><w:sdtPr/><w:sdtContent>{tc(p(r('{a} {bad_cell_control}')))}</w:sdtContent></w:sdt>"),
            f"<w:sdt><w:sdtPr/><w:sdtContent>{tr(tc(p(r('{a} {bad_row_control}'))))}</w:sdtContent></w:sdt>",
        ),
    ]
    for xml in blocks:
        body.sectPr.addprevious(parse_xml(xml))
    section = doc.sections[0]
    section.different_first_page_header_footer = True
    doc.settings.odd_and_even_pages_header_footer = True
    section.header.paragraphs[0].add_run("{a} {bad_header}")
    section.first_page_header.paragraphs[0].add_run("{a} {bad_first_header}")
    section.even_page_header.paragraphs[0].add_run("{a} {bad_even_header}")
    section.footer.paragraphs[0].add_run("{a} {bad_footer}")
    notes_part(doc, "footnotes")
    notes_part(doc, "endnotes")
    doc.save(path)


def test_every_story_is_filled_and_listed_in_document_order(tmp_path):
    every_story_document(tmp_path / "t.docx")
    failed = PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "r.docx"), {"a": "A"})
    assert failed == [
        # body paragraphs, in the content they sit in; the text box after its paragraph
        "bad_body", "bad_link", "bad_ins", "bad_tag", "bad_field", "bad_inline_control", "bad_control", "bad_box",
        # the table: a nested table right after its cell, then the cells the rows do not list
        # (a cell with two placeholders is filled, and reports, once for each)
        "bad_cell", "bad_nested", "bad_deeper", "bad_cell_control", "bad_cell_control",
        "bad_row_control", "bad_row_control",
        "bad_header", "bad_first_header", "bad_even_header", "bad_footer", "bad_footnote", "bad_endnote",
    ]
    with zipfile.ZipFile(tmp_path / "r.docx") as package:
        xml = {name: package.read(name).decode() for name in package.namelist() if name.endswith(".xml")}
    # every "{a}" filled, the fallback copy of the text box too; deleted text stays as it was
    assert not any("{a}" in text for text in xml.values())
    assert xml["word/document.xml"].count("A {bad_box}") == 2
    assert "<w:delText>{bad_deleted}</w:delText>" in xml["word/document.xml"]
    assert "A {bad_footnote}" in xml["word/footnotes.xml"] and "A {bad_endnote}" in xml["word/endnotes.xml"]


def visible(paragraph):
    return "".join(t.text for t in paragraph._p.iter(f"{{{W}}}t"))


def run_texts(paragraph):
    return ["".join(t.text for t in run.iter(f"{{{W}}}t")) for run in paragraph._p.iter(f"{{{W}}}r")]


FIELD = '<w:r><w:fldChar w:fldCharType="begin"/></w:r>'


@pytest.mark.parametrize("inner, runs", [
    # runs on both sides of a container are never joined
    (r("total: {amo") + f'<w:ins w:id="1" w:author="me">{r("X")}</w:ins>' + r("unt} EUR"),
     ["total: {amo", "X", "unt} EUR"]),
    (r("Price {pr") + f'<w:smartTag w:uri="u" w:element="e">{r("ice")}</w:smartTag>' + r("} due"),
     ["Price {pr", "ice", "} due"]),
    (r("see {na") + f'<w:hyperlink w:anchor="x">{r("me}")}</w:hyperlink>', ["see {na", "me}"]),
    # nor across a run that holds more than text (here a field character)
    (r("{na") + FIELD + r("me}"), ["{na", "", "me}"]),
    # inside one container they are, also across markers that show nothing
    (f'<w:ins w:id="1" w:author="me">{r("{na")}{r("me} x")}</w:ins>', ["{name} x"]),
    (r("{na") + '<w:proofErr w:type="spellStart"/><w:bookmarkStart w:id="0" w:name="b"/>' + r("me}"), ["{name}"]),
    (r("{na") + f'<w:del w:id="1" w:author="me"><w:r><w:delText>old</w:delText></w:r></w:del>' + r("me}"),
     ["{name}", ""]),
])
def test_joining_never_moves_text_across_what_a_reader_sees(inner, runs):
    paragraph = Paragraph(parse_xml(p(inner)), None)
    before = visible(paragraph)
    assert PageFill().concat_run(paragraph) is paragraph
    assert visible(paragraph) == before
    assert run_texts(paragraph) == runs


def test_a_placeholder_across_containers_is_listed_and_left(tmp_path):
    doc = docx.Document()
    doc.element.body.sectPr.addprevious(parse_xml(p(
        r("Two with {cli") + f'<w:hyperlink w:anchor="x">{r("link")}</w:hyperlink>' + r("ent}. {a}"))))
    doc.save(tmp_path / "t.docx")
    failed = PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "r.docx"), {"client": "C", "a": "A"})
    assert failed == ["clilinkent"]
    assert visible(docx.Document(tmp_path / "r.docx").paragraphs[0]) == "Two with {clilinkent}. A"


HOSTILE = {
    # a value's text, computed during the walk, empties the rows list the walk took
    "rows": r'''
import gc
from docx import Document
from docx.table import _Row
from murvel.pagefill import PageFill
d = Document(); t = d.add_table(rows=3, cols=1)
for i in range(3):
    t.cell(i, 0).text = "v {x}"
d.save("rows.docx")
class Sneaky:
    def __str__(self):
        for o in gc.get_objects():
            if type(o) is list and o and all(isinstance(x, _Row) for x in o):
                o.clear()
        return "x"
print(PageFill()("rows.docx", "out.docx", {"x": Sneaky()}))
''',
    # the runs' text property empties every list that holds the runs
    "runs": r'''
import gc
from murvel.pagefill import PageFill
class Run:
    def __init__(self, text): self._text = text
    @property
    def text(self):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return self._text
    @text.setter
    def text(self, v): self._text = v
class Paragraph:
    def __init__(self, texts): self._runs = [Run(t) for t in texts]
    @property
    def runs(self): return iter(self._runs)
    @property
    def text(self): return "".join(r._text for r in self._runs)
try:
    PageFill().concat_run(Paragraph(["a {", "x", "} b"] * 50))
except AttributeError:
    pass
print("done")
''',
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_code_that_empties_what_the_walk_holds_cannot_crash_it(tmp_path, name):
    run = subprocess.run([sys.executable, "-c", HOSTILE[name]], cwd=tmp_path, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-500:]


def test_an_interrupt_ends_the_call_and_leaves_save_path(tmp_path):
    every_story_document(tmp_path / "t.docx")
    (tmp_path / "r.docx").write_bytes(b"before")

    class Interrupted(PageFill):
        def concat_run(self, paragraph):
            if "bad_header" in paragraph.text:
                raise KeyboardInterrupt
            return super().concat_run(paragraph)

    with pytest.raises(KeyboardInterrupt):
        Interrupted()(str(tmp_path / "t.docx"), str(tmp_path / "r.docx"), {"a": "A"})
    assert (tmp_path / "r.docx").read_bytes() == b"before"


def test_a_picture_in_a_footnote_lands_in_the_notes_part(tmp_path):
    import io

    from PIL import Image

    stream = io.BytesIO()
    Image.new("RGB", (8, 4), "red").save(stream, "PNG")
    doc = docx.Document()
    notes_part(doc, "footnotes")
    doc.save(tmp_path / "t.docx")
    failed = PageFill()(str(tmp_path / "t.docx"), str(tmp_path / "r.docx"), {"a": stream})
    assert failed == ["bad_footnote"]
    with zipfile.ZipFile(tmp_path / "r.docx") as package:
        notes = etree.fromstring(package.read("word/footnotes.xml"))
        rels = package.read("word/_rels/footnotes.xml.rels").decode()
    embeds = notes.xpath("//@r:embed", namespaces={"r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships"})
    assert len(embeds) == 1 and f'Id="{embeds[0]}"' in rels and "media/image" in rels
