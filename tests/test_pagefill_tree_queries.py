"""The document filler reads the runs, paragraphs, tables, text boxes and
cells it walks straight off lxml's nodes; the XPath expressions that say what
each query finds stay as the reference (and as the way when the nodes cannot
be read). With MURVEL_XPATH_ONLY set the module evaluates the expressions:
both ways must fill every document to the same bytes and list the same
unresolved names, on the office-made fixtures, the real documents, and
random documents that nest runs in every container the walk knows
(hyperlinks, insertions, deletions, moves, smart tags, content controls,
custom XML, simple fields, compatibility markup, text boxes, nested and
wrapped tables), with comments and processing instructions between."""

import hashlib
import json
import os
import random
import subprocess
import sys
import zipfile
from pathlib import Path

import docx

HERE = Path(__file__).resolve().parent
DOCUMENTS = sorted((HERE / "fixtures").glob("*.docx")) + sorted((HERE / "fixtures" / "real").glob("*.docx"))

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
NAMESPACES = (
    f'xmlns:w="{W}" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
    'xmlns:v="urn:schemas-microsoft-com:vml"'
)
NAMES = ["a", "b", "cc", "d"]
BLANK = HERE.parent / "examples" / "templates" / "letter_template.docx"

# Fills each document of a folder and prints, per document, the sha-256 of
# each part and the unresolved list (or the error).
FILL = r"""
import hashlib, json, sys, zipfile
from pathlib import Path
from murvel.pagefill import PageFill
folder = Path(sys.argv[1])
report = {}
for path in sorted(folder.glob("*.docx")):
    env = json.loads(path.with_suffix(".json").read_text())
    out = folder / "out" / path.name
    try:
        unresolved = PageFill()(str(path), str(out), env)
    except Exception as exc:
        report[path.name] = ["error", type(exc).__name__, str(exc)]
        continue
    with zipfile.ZipFile(out) as z:
        parts = {name: hashlib.sha256(z.read(name)).hexdigest() for name in z.namelist()}
    report[path.name] = [unresolved, parts]
print(json.dumps(report))
"""


def fill_both_ways(folder):
    (folder / "out").mkdir(exist_ok=True)
    reports = []
    for xpath_only in ("", "1"):
        env = dict(os.environ, MURVEL_XPATH_ONLY=xpath_only)
        done = subprocess.run([sys.executable, "-c", FILL, str(folder)], env=env, capture_output=True, text=True, check=True)
        reports.append(json.loads(done.stdout))
    return reports


# ------------------------------------------------------- random documents


def text_piece(rng):
    return rng.choice(["{", "}", "x", " ", "{a}", "{cc", "}y", "{b}", "{missing}", "{d} ", "t\u00e9"])


def run_xml(rng, depth):
    kids = []
    if rng.random() < 0.3:
        kids.append("<w:rPr><w:b/></w:rPr>")
    for _ in range(rng.randint(1, 3)):
        roll = rng.random()
        if roll < 0.6:
            kids.append(f'<w:t xml:space="preserve">{text_piece(rng)}</w:t>')
        else:
            kids.append(rng.choice([
                "<w:tab/>", "<w:cr/>", "<w:br/>", '<w:br w:type="textWrapping"/>', '<w:br w:type="page"/>',
                "<w:lastRenderedPageBreak/>", '<w:fldChar w:fldCharType="begin"/>', "<w:instrText> PAGE </w:instrText>",
                '<w:fldChar w:fldCharType="end"/>', "<w:noBreakHyphen/>", "<!-- note -->", "<?pi here?>",
            ]))
    if depth < 1 and rng.random() < 0.1:
        kids.append(text_box(rng, depth + 1))
    return "<w:r>" + "".join(kids) + "</w:r>"


def text_box(rng, depth):
    inner = "".join(paragraph_xml(rng, depth) for _ in range(rng.randint(1, 2)))
    box = f"<w:pict><v:shape><v:textbox><w:txbxContent>{inner}</w:txbxContent></v:textbox></v:shape></w:pict>"
    if rng.random() < 0.5:
        fallback = f"<w:txbxContent>{paragraph_xml(rng, depth)}</w:txbxContent>"
        return f'<mc:AlternateContent><mc:Choice Requires="wps">{box}</mc:Choice><mc:Fallback><w:pict>{fallback}</w:pict></mc:Fallback></mc:AlternateContent>'
    return box


WRAPPERS = [
    ('<w:hyperlink w:history="1">', "</w:hyperlink>"),
    ('<w:ins w:id="1" w:author="x">', "</w:ins>"),
    ('<w:del w:id="2" w:author="x">', "</w:del>"),
    ('<w:moveFrom w:id="3" w:author="x">', "</w:moveFrom>"),
    ('<w:moveTo w:id="4" w:author="x">', "</w:moveTo>"),
    ('<w:smartTag w:uri="u" w:element="e">', "</w:smartTag>"),
    ("<w:sdt><w:sdtPr/><w:sdtContent>", "</w:sdtContent></w:sdt>"),
    ('<w:customXml w:element="c">', "</w:customXml>"),
    ('<w:fldSimple w:instr=" DATE ">', "</w:fldSimple>"),
    ('<mc:AlternateContent><mc:Choice Requires="w14">', "</mc:Choice></mc:AlternateContent>"),
    ('<mc:AlternateContent><mc:Choice Requires="w14"/><mc:Fallback>', "</mc:Fallback></mc:AlternateContent>"),
]


def inline_xml(rng, depth, budget):
    parts = []
    for _ in range(budget):
        roll = rng.random()
        if roll < 0.65 or depth > 2:
            parts.append(run_xml(rng, depth))
        elif roll < 0.75:
            parts.append(rng.choice(['<w:bookmarkStart w:id="9" w:name="m"/>', '<w:bookmarkEnd w:id="9"/>', '<w:proofErr w:type="spellStart"/>', "<!-- between -->"]))
        else:
            opening, closing = rng.choice(WRAPPERS)
            parts.append(opening + inline_xml(rng, depth + 1, rng.randint(1, 2)) + closing)
    return "".join(parts)


def paragraph_xml(rng, depth=0):
    props = "<w:pPr><w:jc w:val=\"center\"/></w:pPr>" if rng.random() < 0.3 else ""
    return f"<w:p>{props}{inline_xml(rng, depth, rng.randint(1, 4))}</w:p>"


def cell_xml(rng, depth):
    content = "".join(paragraph_xml(rng) for _ in range(rng.randint(1, 2)))
    if depth < 1 and rng.random() < 0.15:
        content += table_xml(rng, depth + 1) + "<w:p/>"
    cell = f"<w:tc><w:tcPr/>{content}</w:tc>"
    if rng.random() < 0.1:
        cell = f"<w:sdt><w:sdtContent>{cell}</w:sdtContent></w:sdt>"
    return cell


def table_xml(rng, depth=0):
    rows = []
    for _ in range(rng.randint(1, 2)):
        row = "<w:tr>" + "".join(cell_xml(rng, depth) for _ in range(rng.randint(1, 2))) + "</w:tr>"
        if rng.random() < 0.1:
            row = f'<w:customXml w:element="r">{row}</w:customXml>'
        rows.append(row)
    return "<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/></w:tblGrid>" + "".join(rows) + "</w:tbl>"


def body_xml(rng):
    blocks = []
    for _ in range(rng.randint(1, 4)):
        roll = rng.random()
        if roll < 0.65:
            blocks.append(paragraph_xml(rng))
        elif roll < 0.85:
            blocks.append(table_xml(rng))
        else:
            blocks.append(f"<w:sdt><w:sdtContent>{paragraph_xml(rng)}{table_xml(rng)}</w:sdtContent></w:sdt>")
    return "".join(blocks)


def write_random_document(path, rng):
    doc = docx.Document(str(BLANK))
    body = doc.element.body
    section = body[-1]
    for child in list(body)[:-1]:
        body.remove(child)
    from lxml import etree

    holder = etree.fromstring(f"<w:body {NAMESPACES}>{body_xml(rng)}</w:body>")
    for child in list(holder):
        section.addprevious(child)
    doc.save(str(path))
    env = {name: rng.choice(["v", "", "x y", "{b}", "w}"]) for name in NAMES if rng.random() < 0.9}
    path.with_suffix(".json").write_text(json.dumps(env))


def names_in(path):
    import re

    text = "\n".join(zipfile.ZipFile(path).read(n).decode("utf-8", "replace") for n in zipfile.ZipFile(path).namelist() if n.endswith(".xml"))
    return sorted(set(re.findall(r"\{([A-Za-z_]\w*)\}", text)))


def test_random_documents_fill_alike_both_ways(tmp_path):
    rng = random.Random(20261217)
    for k in range(100):
        write_random_document(tmp_path / f"doc{k:03}.docx", rng)
    native, xpath = fill_both_ways(tmp_path)
    assert len(native) == 100
    assert native == xpath
    # the cases reach what the walks decide: placeholders filled and left
    assert any(unresolved for unresolved, _ in native.values())


def test_real_documents_fill_alike_both_ways(tmp_path):
    for path in DOCUMENTS:
        (tmp_path / path.name).write_bytes(path.read_bytes())
        env = {name: f"<{name}>" for name in names_in(path)}
        (tmp_path / path.name).with_suffix(".json").write_text(json.dumps(env))
    native, xpath = fill_both_ways(tmp_path)
    assert len(native) == len(DOCUMENTS)
    assert native == xpath


# Element classes whose _init hook changes the tree the first time it runs
# (armed after the template is saved). Making the element object of a found
# node runs that hook; the walk must neither read a node it freed nor hand
# out an element it removed.
HOOKED = r"""
import sys
from docx import Document
from docx.oxml.parser import register_element_cls
from docx.oxml.table import CT_Tc
from docx.oxml.text.paragraph import CT_P
from docx.oxml.text.run import CT_R
from murvel.pagefill import PageFill
kind = sys.argv[1]
armed = [False]

def with_entity(path):
    # an entity reference in the first run's text, declared in the part's DTD
    import zipfile
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    xml = parts["word/document.xml"].decode()
    xml = xml.replace("<w:document ", '<!DOCTYPE w:document [<!ENTITY cur "EUR">]><w:document ', 1)
    parts["word/document.xml"] = xml.replace("run 0 {x} ", "run 0 &cur; {x} ", 1).encode()
    with zipfile.ZipFile(path, "w") as z:
        for n, b in parts.items():
            z.writestr(n, b)

def once():
    hit, armed[0] = armed[0], False
    return hit

class Run(CT_R):
    def _init(self):
        if kind.startswith("later runs") and once():
            p = self.getparent()
            for r in list(p)[1:]:
                p.remove(r)
        if kind == "the run itself" and once():
            self.getparent().remove(self)

class Paragraph(CT_P):
    def _init(self):
        if kind == "later paragraphs" and once():
            body = self.getparent()
            for p in body.findall(self.tag)[1:]:
                body.remove(p)

class Cell(CT_Tc):
    def _init(self):
        if kind == "later cells" and once():
            row = self.getparent()
            for c in row.findall(self.tag)[1:]:
                row.remove(c)

register_element_cls("w:r", Run)
register_element_cls("w:p", Paragraph)
register_element_cls("w:tc", Cell)
d = Document()
p = d.add_paragraph()
for i in range(40):
    p.add_run(f"run {i} {{x}} ")
for i in range(40):
    d.add_paragraph(f"paragraph {i} {{x}}")
table = d.add_table(rows=1, cols=30)
for i, cell in enumerate(table.rows[0].cells):
    cell.text = f"cell {i} {{x}}"
d.save("t.docx")
del d, p, table
if kind.endswith("entity"):
    with_entity("t.docx")
armed[0] = True
print(PageFill()("t.docx", "o.docx", {"x": 1}))
armed[0] = False
out = Document("o.docx")
texts = [p.text for p in out.paragraphs] + [c.text for c in out.tables[0].rows[0].cells]
print(len(out.paragraphs[0].runs), len(out.paragraphs), len(out.tables[0].rows[0].cells),
      "unfilled" if any("{x}" in t for t in texts) else "filled")
"""


def test_element_class_hooks_that_change_the_tree_do_not_crash_the_walk(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "MURVEL_XPATH_ONLY"}
    for kind, code, last_line in [  # (the hook, exit status, runs paragraphs cells, placeholders)
        ("later runs", 0, "1 41 30 filled"),  # the walk goes on from the run it made
        ("later runs, entity", 0, "1 41 30 filled"),  # an entity reference is no reason to leave the walk
        ("later paragraphs", 0, "40 1 30 filled"),
        ("later cells", 0, "40 41 1 filled"),
        ("the run itself", 0, "39 41 30 filled"),  # the walk starts again, without it
    ]:
        done = subprocess.run([sys.executable, "-c", HOOKED, kind], cwd=tmp_path, env=env, capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stdout.strip().splitlines()[-1]) == (code, last_line), (kind, done.stderr[-2000:])
        if code == 0:
            assert done.stdout.splitlines()[0] == "[]"
