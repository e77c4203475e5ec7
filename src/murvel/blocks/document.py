"""Blocks in documents.

Three kinds of place hold a block, each a sequence of elements:

- a story's block items (the body, a table cell, a header or footer, a
  footnote or endnote, a text box, a content control): a tag alone in its paragraph opens or closes a
  block of whole paragraphs and tables, and the tag's paragraph goes;
- a table's rows: a row whose cells are empty or hold only tags (at least
  one) opens or closes a block of whole rows, and the tag's row goes;
- a paragraph's runs: tags among other text keep, remove or repeat the runs
  between them (a tag split over runs is joined first, by the filler's own
  joining; the run that holds a tag is cut at its edges, each piece keeping
  the run's formatting).

Before anything is evaluated, every story's tags are read in reading order
and their structure checked (ValueError naming both tags and their places).
Then each story is walked: a tag is evaluated once where it is reached, a
kept branch stays where it is and is filled with the rest of the document,
and each item of a loop gets a deep copy of the body, whose own blocks are
applied and whose placeholders are filled by the Parts' document filler with
the loop's names over the environment. A filled copy is held aside (an
anchor stands in its place) while the document around it is filled, and put
back before the save, so that the fill around it neither reads nor changes
it. A tag that fails leaves its block as the template had it, held aside
unfilled, and is listed. A row loop over a data frame whose cells are plain
text or a single run holding one column placeholder ({row.price}) has its
copies written directly, item by item, wherever the Parts' filler would write
exactly the value's text (see _RowPlan); any other item goes through that
filler as above. The document around the blocks is filled last, by
the Parts' filler, on the same document: placeholders outside blocks are
found, evaluated and counted as that filler does.
"""

from __future__ import annotations

import copy
import re

from lxml import etree

from .. import pagefill as _parts
from .._document_hook import DocumentHook
from . import grammar
from .grammar import Failed, For, If, Item
from .text import caller_variables

_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
_MC = "http://schemas.openxmlformats.org/markup-compatibility/2006"
_WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"
_NS = {"w": _W, "mc": _MC, "wp": _WP}
_HELD = "{urn:murvel:blocks}held"
_DOCPR = f"{{{_WP}}}docPr"
_W14 = "http://schemas.microsoft.com/office/word/2010/wordml"
_W14_PARA, _W14_TEXT = f"{{{_W14}}}paraId", f"{{{_W14}}}textId"


def _w(name: str) -> str:
    return f"{{{_W}}}{name}"


P, TBL, TR, TC, R, SDT, SDTC, T, PPR, TBLPR, TBLGRID, TXBX = (
    _w(n) for n in ("p", "tbl", "tr", "tc", "r", "sdt", "sdtContent", "t", "pPr", "tblPr", "tblGrid", "txbxContent")
)
NOTES = (_w("footnote"), _w("endnote"))
LINK = _w("hyperlink")

_text_xpath = etree.XPath(
    "./w:r/w:t | ./w:hyperlink/w:r/w:t | ./w:ins/w:r/w:t | ./w:smartTag/w:r/w:t | ./w:fldSimple/w:r/w:t"
    " | ./w:r/w:tab | ./w:r/w:br",
    namespaces=_NS,
)
# the text boxes of a paragraph or run, not those of a paragraph inside one
_boxes_xpath = etree.XPath(".//w:txbxContent[count(ancestor::w:p[1] | $p) = 1]", namespaces=_NS)
_in_fallback = etree.XPath("boolean(ancestor::mc:Fallback)", namespaces=_NS)
_cells_xpath = etree.XPath("./w:tc | ./w:sdt/w:sdtContent/w:tc", namespaces=_NS)
_inline_runs_xpath = etree.XPath("./w:r | ./w:hyperlink/w:r", namespaces=_NS)
_run_text_xpath = etree.XPath("./w:t | ./w:tab | ./w:br", namespaces=_NS)
_ids_xpath = etree.XPath(
    ".//w:bookmarkStart | .//w:bookmarkEnd | .//wp:docPr | .//w:commentRangeStart | .//w:commentRangeEnd"
    " | .//w:commentReference | .//w:footnoteReference | .//w:endnoteReference | .//w:numPr/w:numId",
    namespaces=_NS,
)
_num_ids_xpath = etree.XPath(".//w:numPr/w:numId/@w:val", namespaces=_NS)
_nums_before_xpath = etree.XPath("preceding::w:numPr/w:numId/@w:val", namespaces=_NS)
_COMMENT_MARKS = frozenset(_w(n) for n in ("commentRangeStart", "commentRangeEnd", "commentReference"))
_NOTE_REFERENCES = {_w("footnoteReference"): "footnotes", _w("endnoteReference"): "endnotes"}


def _make(tag: str):
    """A new element of python-docx's kind (its classes, its parser)."""
    from docx.oxml.parser import oxml_parser

    return oxml_parser.makeelement(tag)


def _ptext(p) -> str:
    out = []
    for node in _text_xpath(p):
        tag = node.tag
        if tag == T:
            out.append(node.text or "")
        elif tag == _w("tab"):
            out.append("\t")
        else:
            out.append("\n")
    return "".join(out)


def _has_box(p) -> bool:
    return bool(_boxes_xpath(p, p=p))


# ------------------------------------------------------------------ the hook


class _Loaded(str):
    """A template path that stands for a document already loaded here."""

    __slots__ = ("doc",)


# while blocks fills run, a _Loaded path opens as its document
_document_hook = DocumentHook(_Loaded, lambda loaded: loaded.doc).active


def _loaded(doc, path: str = "blocks.docx") -> _Loaded:
    token = _Loaded(path if path.endswith(".docx") else "blocks.docx")
    token.doc = doc
    return token


class _NoParts:
    """The part of a piece of a document filled on its own: no headers,
    footers or notes of its own."""

    related_parts: dict = {}
    rels: dict = {}


class _Piece:
    """A piece of a document (copies of a loop's body) in a body of its own,
    to be filled by the Parts' filler; its pictures go to `holder`'s part."""

    def __init__(self, element, holder):
        from docx.document import _Body

        self._body = _Body(element, holder)
        self.part = _NoParts()

    def save(self, path):
        pass


_NOWHERE = "/nonexistent-murvel-blocks-folder/piece.docx"


# -------------------------------------------------------------- the filler


class PageFill(_parts.PageFill):
    """The document filler, reading block tags as well: {if}/{elif}/{else}/{/if}
    and {for NAMES in EXPR}/{/for}, in paragraphs of their own, in table rows
    of their own and within a paragraph. A template without tags fills
    exactly as murvel.pagefill.PageFill fills it, but for one thing: a
    string value's form feed is a page break (`page_breaks`; there it fails
    the placeholder, as the other control characters do)."""

    # A string value's "\f" becomes a page break, in runs of their own where
    # its placeholder stands (read by the native filler at each fill).
    page_breaks: bool = True

    def __call__(self, template_path, save_path, env=None):
        """
        Execute the template docx, with its blocks.

        :param template_path: path to docx template, must be endwith .docx file.
        :param save_path: path to save docx, must be endwith .docx file.
        :param env: Variables environment - a dict mapping varible names to pandas DataFrame, Series or BytesIO.
        If not specified use local and global variables of the caller.
        :return: except placeholders and save the docx to save_path.
        """
        assert template_path.endswith(".docx"), "template_path must be endwith .docx file."
        assert save_path.endswith(".docx"), "save_path must be endwith .docx file."
        doc = _parts.Document(template_path)
        if env is None:
            env = caller_variables(1)
        run = _Run(self, doc)
        failures: list[str] = []
        with _document_hook():
            if run.stories:
                run.check()
                run.render(env, failures)
                plain_save = doc.save

                def save(path):
                    run.restore()
                    return plain_save(path)

                doc.save = save
            failures.extend(_parts.PageFill.__call__(self, _loaded(doc, str(template_path)), save_path, env))
        return failures

    def check(self, template_path) -> None:
        """Raise ValueError, as a fill would, when the document's blocks are
        malformed; fill and write nothing."""
        run = _Run(self, _parts.Document(template_path))
        if run.stories:
            run.check()

    # The fill of a piece (a loop item's copies) with its own environment.
    def _fill_piece(self, element, holder, env) -> list:
        return _parts.PageFill.__call__(self, _loaded(_Piece(element, holder)), _NOWHERE, env)


class _Run:
    """One document's blocks."""

    def __init__(self, filler: PageFill, doc):
        self.filler = filler
        self.doc = doc
        self.pattern = filler.pattern
        self.literal = grammar.literal_of(self.pattern)
        self.held: list = []  # (anchor, elements)
        self.emptied: list = []  # containers that may have lost their last paragraph
        self.ids: dict = {}
        self._run_tags: dict = {}
        self._keep: list = []
        self.stories = []
        self.notes: list = []  # (part, its tree): the notes are kept as bytes
        self.more_notes: list = []  # (part, its tree): notes parts without tags that copies added notes to
        part = doc.part
        stories = [("body", doc.element.body, part)]
        from docx.opc.constants import RELATIONSHIP_TYPE as RT

        k = {"header": 0, "footer": 0}
        for rel in part.rels.values():
            if rel.is_external or rel.reltype not in (RT.HEADER, RT.FOOTER):
                continue
            kind = "header" if rel.reltype == RT.HEADER else "footer"
            k[kind] += 1
            target = rel.target_part
            stories.append((f"{kind} {k[kind]}", target.element, target))
        for kind in (RT.FOOTNOTES, RT.ENDNOTES):
            for rel in part.rels.values():
                if rel.is_external or rel.reltype != kind:
                    continue
                stories.append(self._notes(rel.target_part, "footnotes" if kind == RT.FOOTNOTES else "endnotes"))
        for name, element, holder in stories:
            if self._may_have_tags(element):
                self.stories.append((name, element, holder))
        self.notes = [(p, root) for p, root in self.notes if any(root is e for _, e, _h in self.stories)]

    def _notes(self, part, name: str):
        """A notes part's story: its tree (the document model keeps the part
        as bytes), in a story part of its own that shares the notes part's
        relationships, as the Parts' filler reads it."""
        from docx.oxml import parse_xml
        from docx.parts.story import StoryPart

        root = parse_xml(part.blob)
        holder = StoryPart(part.partname, part.content_type, root, part.package)
        holder.__dict__["rels"] = part.rels
        self.notes.append((part, root))
        return name, root, holder

    def _may_have_tags(self, element) -> bool:
        text = "".join(element.itertext())
        for m in re.finditer(self.pattern, text):
            if grammar.tag_of(m.group(1) if m.groups() else m.group(0)) is not None:
                return True
        return False

    def tag(self, text: str) -> grammar.Tag | None:
        m = re.fullmatch(self.pattern, text.strip())
        if m is None:
            return None
        return grammar.tag_of(m.group(1) if m.groups() else m.group(0))

    def inline_tags(self, text: str) -> list:
        out = []
        for m in re.finditer(self.pattern, text):
            tag = grammar.tag_of(m.group(1) if m.groups() else m.group(0))
            if tag is not None:
                out.append((m, tag))
        return out

    # ------------------------------------------------------------ reading

    def _cell_tags(self, tc) -> list | None:
        """The tags of a cell that holds only tags (or nothing): a list, or
        None for a cell with other content."""
        tags = []
        for child in tc:
            if child.tag == P:
                text = _ptext(child)
                if not text.strip():
                    continue
                if _has_box(child):
                    return None
                found = self.inline_tags(text)
                rest = text
                for m, _ in reversed(found):
                    rest = rest[: m.start()] + rest[m.end() :]
                if rest.strip():
                    return None
                tags.extend(tag for _, tag in found)
            elif child.tag in (TBL, SDT):
                return None
        return tags

    def row_tags(self, tr) -> list | None:
        """The tags of a row whose cells are empty or hold only tags (at
        least one), else None."""
        tags = []
        for tc in _cells_xpath(tr):
            found = self._cell_tags(tc)
            if found is None:
                return None
            tags.extend(found)
        return tags or None

    def sequence(self, kind: str, owner) -> tuple[list, list]:
        """The items of one place and, for each, its tags or None."""
        items, entries = [], []
        if kind == "blocks":
            for child in owner:
                if child.tag not in (P, TBL, SDT):
                    continue
                items.append(child)
                tag = self.tag(_ptext(child)) if child.tag == P and not _has_box(child) else None
                entries.append([tag] if tag is not None else None)
        elif kind == "rows":
            for child in owner:
                if child.tag != TR:
                    continue
                items.append(child)
                entries.append(self.row_tags(child))
        else:
            for child in owner:
                if child.tag == PPR:
                    continue
                items.append(child)
                entries.append([self._run_tags[id(child)]] if child.tag == R and id(child) in self._run_tags else None)
        return items, entries

    # ----------------------------------------------------------- checking

    def check(self) -> None:
        for _, element, holder in self.stories:
            # tags inside hyperlinks: their runs are cut first (see _cut_runs),
            # so that which tags a link holds is known before the structure is
            for p in {id(link.getparent()): link.getparent() for link in element.iter(LINK)
                      if link.getparent() is not None and link.getparent().tag == P
                      and self.inline_tags(_ptext(link))}.values():
                self._cut_runs(p, holder)
        for name, element, _ in self.stories:
            tags: list = []
            if element.tag in (_w("footnotes"), _w("endnotes")):
                counts = {"paragraph": 0, "table": 0, "row": 0}  # counted over the whole part, as the log counts
                for note in element.iterchildren(*NOTES):
                    self._lex("blocks", note, name, tags, counts)
            else:
                self._lex("blocks", element, name, tags)
            grammar.check(tags, self.literal, f"the end of the {name}")

    def _lex(self, kind, owner, where, tags, counts=None) -> None:
        if counts is None:
            counts = {"paragraph": 0, "table": 0, "row": 0}
        for child in owner:
            if kind == "blocks" and child.tag == P:
                counts["paragraph"] += 1
                place = f"{where}, paragraph {counts['paragraph']}"
                boxes = _boxes_xpath(child, p=child)
                tag = None if boxes else self.tag(_ptext(child))
                if tag is not None:
                    tag.place, tag.scope = place, owner
                    tags.append(tag)
                    continue
                for tag, scope in self._inline_scoped(child):
                    tag.place, tag.scope = place, scope
                    tags.append(tag)
                for k, box in enumerate(b for b in boxes if not _in_fallback(b)):
                    self._lex("blocks", box, f"{place}, text box {k + 1}", tags)
            elif kind == "blocks" and child.tag == TBL:
                counts["table"] += 1
                self._lex("rows", child, f"{where}, table {counts['table']}", tags)
            elif kind == "blocks" and child.tag == SDT:
                for content in child.iterchildren(SDTC):
                    self._lex("blocks", content, f"{where}, content control", tags)
            elif kind == "rows" and child.tag == TR:
                counts["row"] += 1
                place = f"{where}, row {counts['row']}"
                found = self.row_tags(child)
                if found is not None:
                    for tag in found:
                        tag.place, tag.scope = place, owner
                        tags.append(tag)
                    continue
                for c, tc in enumerate(_cells_xpath(child)):
                    self._lex("blocks", tc, f"{place}, cell {c + 1}", tags)

    def _inline_scoped(self, p) -> list:
        """The inline tags of a paragraph in reading order, each with the
        place that holds its block: the paragraph, or the hyperlink whose
        runs hold the tag."""
        if p.find(LINK) is None:
            return [(tag, p) for _, tag in self.inline_tags(_ptext(p))]
        out, text = [], []
        for child in p:
            if child.tag == LINK:
                out.extend((tag, p) for _, tag in self.inline_tags("".join(text)))
                text = []
                out.extend((tag, child) for _, tag in self.inline_tags(_ptext(child)))
            elif child.tag == R:
                text.extend((node.text or "") if node.tag == T else "\t" if node.tag == _w("tab") else "\n"
                            for node in _run_text_xpath(child))
            elif child.tag != PPR:
                text.append(_ptext(child))
        out.extend((tag, p) for _, tag in self.inline_tags("".join(text)))
        return out

    # ---------------------------------------------------------- rendering

    def render(self, env: dict, failures: list) -> None:
        for _, element, holder in self.stories:
            if element.tag in (_w("footnotes"), _w("endnotes")):
                for note in element.iterchildren(*NOTES):
                    self._seq("blocks", note, holder, env, failures)
            else:
                self._seq("blocks", element, holder, env, failures)
        # a cell, text box or body left without a paragraph gets an empty one
        from docx.oxml import OxmlElement

        for owner in self.emptied:
            if owner.find(P) is None and owner.find(TBL) is None and owner.find(_HELD) is None:
                sect = owner.find(_w("sectPr"))
                (sect.addprevious if sect is not None else owner.append)(OxmlElement("w:p"))
        # the Parts' filler reads the notes from their bytes
        from docx.opc.oxml import serialize_part_xml

        for part, root in self.notes + self.more_notes:
            part._blob = serialize_part_xml(root)

    def _seq(self, kind, owner, holder, env, failures) -> None:
        if kind == "runs":
            self._cut_runs(owner, holder)
        items, entries = self.sequence(kind, owner)
        if not any(entries):
            for item in items:
                self._descend(kind, item, holder, env, failures)
            return
        self._apply(kind, owner, grammar.parse(entries), items, holder, env, failures)
        if kind == "blocks":
            self.emptied.append(owner)
        elif owner.tag == LINK and len(owner) == 0:
            _drop(owner)  # a link whose runs all went

    def _descend(self, kind, item, holder, env, failures) -> None:
        tag = item.tag
        if tag == P:
            if kind == "blocks" and self.inline_tags(_ptext(item)):
                self._seq("runs", item, holder, env, failures)
                return
            for box in _boxes_xpath(item, p=item):
                self._box(box, holder, env, failures)
        elif tag == TBL:
            self._seq("rows", item, holder, env, failures)
        elif tag == SDT:
            for content in item.iterchildren(SDTC):
                self._seq("blocks", content, holder, env, failures)
        elif tag == TR:
            for tc in _cells_xpath(item):
                self._seq("blocks", tc, holder, env, failures)
        elif tag == R:
            for box in item.iter(TXBX):
                self._box(box, holder, env, failures)
        elif tag == LINK:
            if self.inline_tags(_ptext(item)):
                self._seq("runs", item, holder, env, failures)

    def _box(self, box, holder, env, failures) -> None:
        if _in_fallback(box):
            # the copy for older readers: the same blocks, failures not listed again
            self._seq("blocks", box, holder, env, [])
        else:
            self._seq("blocks", box, holder, env, failures)

    def _apply(self, kind, owner, nodes, items, holder, env, failures) -> None:
        for node in nodes:
            if isinstance(node, Item):
                self._descend(kind, items[node.index], holder, env, failures)
                continue
            span = items[node.first : node.last + 1]
            if isinstance(node, If):
                try:
                    chosen = grammar.chosen_branch(node, env)
                except Failed as failed:
                    tag = failed.tag
                    failures.append(str(failed))
                    grammar.log_failure("murvel.pagefill", tag, self._place_of(span[0]), failed)
                    self._hold(span, span[0])
                    continue
                keep = set()
                if chosen is not None:
                    keep = {id(items[i]) for i in _indices(chosen)}
                    self._apply(kind, owner, chosen, items, holder, env, failures)
                for element in span:
                    if id(element) not in keep:
                        _drop(element)
                continue
            assert isinstance(node, For)
            try:
                names_list = grammar.loop_items(node.tag, env)
            except Failed as failed:
                failures.append(str(failed))
                grammar.log_failure("murvel.pagefill", node.tag, self._place_of(span[0]), failed)
                self._hold(span, span[0])
                continue
            body = [items[i] for i in range(node.first + 1, node.last)]
            end = items[node.last]
            # a body without tags (the usual case) is not read again in its copies
            tagged = any(self._may_have_tags(element) for element in body)
            copies = []
            place = self._place_of(span[0]) if names_list else ""
            restart = self._restarting_lists(body, span[0]) if names_list and kind != "runs" else frozenset()
            plan = None
            if kind == "rows" and not tagged and names_list:
                plan = _RowPlan.of(node.tag, body, self.literal)
            for n, names in enumerate(names_list):
                if plan is not None:
                    rows = plan.fill(names)
                    if rows is not None:
                        if n:
                            own: dict = {}
                            for twin in rows:
                                self._unique_ids(twin, n, own, restart)
                        copies.extend(rows)
                        continue
                piece = self._piece(kind, owner, body, n, restart)
                item_env = grammar.loop_env(env, names)
                with grammar.item_place(place, n):
                    if tagged:
                        self._seq(kind, piece, holder, item_env, failures)
                    self._fill(kind, piece, holder, item_env, failures)
                copies.extend(e for e in piece if e.tag not in (PPR, TBLPR, TBLGRID))
            self._hold(copies, end)
            for element in span:
                _drop(element)

    def _place_of(self, element) -> str:
        """Where an element stands, in words ("body, table 1, row 2, cell 1,
        paragraph 3"); within a loop item's copy, where it stands in the copy."""
        names = {id(root): name for name, root, _ in self.stories}
        steps = []
        node = element
        while True:
            parent = node.getparent()
            if parent is None:
                steps.append(names.get(id(node), "body"))
                break
            what = {P: "paragraph", TBL: "table", TR: "row", TC: "cell"}.get(node.tag)
            if what is not None:
                k = sum(1 for sibling in parent.iterchildren(node.tag)
                        if sibling is not node and sibling.getparent() is parent and _before(sibling, node)) + 1
                if parent.tag in NOTES:  # the notes' paragraphs are counted over the whole part
                    k += sum(len(note.findall(node.tag)) for note in parent.itersiblings(*NOTES, preceding=True))
                steps.append(f"{what} {k}")
            elif node.tag == TXBX:
                steps.append("text box")
            node = parent
        return ", ".join(reversed(steps))

    def _piece(self, kind, owner, body, n, restart=frozenset()):
        """A place of its own holding a copy of `body` for item n."""
        own: dict = {}
        if kind == "runs":
            piece = _make(P)
            ppr = owner.find(PPR)
            if ppr is not None:
                piece.append(copy.deepcopy(ppr))
        elif kind == "rows":
            piece = _make(TBL)
            for name in (TBLPR, TBLGRID):
                child = owner.find(name)
                if child is not None:
                    piece.append(copy.deepcopy(child))
        else:
            piece = _make(_w("body"))
        for element in body:
            twin = copy.deepcopy(element)
            piece.append(twin)
            if kind == "runs":
                for old, new in zip(element.iter(R), twin.iter(R)):
                    if id(old) in self._run_tags:
                        self._mark_run(new, self._run_tags[id(old)])
            if n:
                self._unique_ids(twin, n, own, restart)
        return piece

    def _fill(self, kind, piece, holder, env, failures) -> None:
        """Fill a loop item's copies with its environment (the Parts' filler
        on a body that holds them)."""
        if kind == "blocks":
            failures.extend(self.filler._fill_piece(piece, holder, env))
            return
        body = _make(_w("body"))
        body.append(piece)
        try:
            failures.extend(self.filler._fill_piece(body, holder, env))
        finally:
            body.remove(piece)

    def _hold(self, elements, before) -> None:
        """Set `elements` aside with an anchor before `before`."""
        anchor = _make(_HELD)
        anchor.set("n", str(len(self.held)))  # a notes part's anchors are found again by number
        before.addprevious(anchor)
        kept = []
        for element in elements:
            if element is anchor:
                continue
            parent = element.getparent()
            if parent is not None:
                parent.remove(element)
            kept.append(element)
        self.held.append((anchor, kept))

    def restore(self) -> None:
        """Put every held element back where its anchor stands."""
        from docx.opc.oxml import serialize_part_xml
        from docx.oxml import parse_xml

        # a notes part was filled from its bytes: its held elements go into
        # the tree of the filled bytes, at the anchors of the same number
        filled, again = {}, {}
        for part, root in self.notes:
            tree = parse_xml(part.blob)
            filled[id(root)] = (part, tree)
            for anchor in tree.iter(_HELD):
                again[anchor.get("n")] = anchor
        for anchor, elements in reversed(self.held):
            anchor = again.get(anchor.get("n"), anchor)
            for element in elements:
                anchor.addprevious(element)
            parent = anchor.getparent()
            if parent is not None:
                parent.remove(anchor)
        self.held.clear()
        # drawings of the copies (and pictures their fills made apart from
        # the document) get ids of their own
        seen, clashes, top = set(), [], 0
        for _, element, _h in self.stories:
            element = filled.get(id(element), (None, element))[1]
            for node in element.iter(_DOCPR):
                value = node.get("id")
                if value in seen:
                    clashes.append(node)
                seen.add(value)
                if value is not None and value.isdigit():
                    top = max(top, int(value))
        for node in clashes:
            top += 1
            node.set("id", str(top))
        for part, tree in filled.values():
            part._blob = serialize_part_xml(tree)

    # ---------------------------------------------------- inline tags

    def _mark_run(self, r, tag) -> None:
        self._run_tags[id(r)] = tag
        self._keep.append(r)  # the element's proxy lives on, so its id stays its own

    def _cut_runs(self, p, holder) -> None:
        """Join split tags (the filler's own joining), then cut each run
        that holds a tag at the tag's edges: the tag gets a run of its own.
        In a hyperlink, a tag at the link's start or end whose partner is
        not in the link is moved out of it, before or after it."""
        from docx.text.paragraph import Paragraph
        from docx.text.run import Run

        if any(id(r) in self._run_tags for r in _inline_runs_xpath(p)):
            return  # a copy whose runs were cut already
        paragraph = Paragraph(p, holder)
        self.filler.concat_run(paragraph)
        links = list(p.iterchildren(LINK))
        for container in [p] + links:
            for r in list(container.iterchildren(R)):
                text = Run(r, paragraph).text
                found = self.inline_tags(text)
                if not found:
                    continue
                pieces, at = [], 0
                for m, tag in found:
                    if m.start() > at:
                        pieces.append((text[at : m.start()], None))
                    pieces.append((text[m.start() : m.end()], tag))
                    at = m.end()
                if at < len(text):
                    pieces.append((text[at:], None))
                for piece_text, tag in pieces:
                    twin = copy.deepcopy(r)
                    Run(twin, paragraph).text = piece_text
                    r.addprevious(twin)
                    if tag is not None:
                        self._mark_run(twin, tag)
                container.remove(r)
        for link in links:
            self._hoist(link)

    def _hoist(self, link) -> None:
        runs = [r for r in link.iterchildren(R) if id(r) in self._run_tags]
        if not runs:
            return
        unpaired, stack = set(), []
        for r in runs:
            kind = self._run_tags[id(r)].kind
            if kind in ("if", "for"):
                stack.append(r)
            elif not stack:
                unpaired.add(id(r))
            elif kind in ("/if", "/for"):
                stack.pop()
        unpaired.update(id(r) for r in stack)
        children = [c for c in link if isinstance(c.tag, str)]
        while children and id(children[0]) in unpaired:
            link.addprevious(children.pop(0))
        while children and id(children[-1]) in unpaired:
            link.addnext(children.pop())

    # ----------------------------------------------------- unique ids

    def _unique_ids(self, element, n: int, own: dict, restart=frozenset()) -> None:
        """Ids that must be unique get values of their own in a repeated copy
        (n > 0): bookmarks and drawings; comments and footnote and endnote
        references, each with a copy of its comment or note; and the lists
        in `restart` a list definition of their own that starts again. `own`
        maps the template's ids to the copy's, the same for every element of
        one copy."""
        key = _w("id")
        for node in _ids_xpath(element):
            tag = node.tag
            if tag == _DOCPR:
                continue  # made unique when the copies are back (restore)
            old = node.get(_w("val") if tag == _w("numId") else key)
            if old is None:
                continue
            if tag == _w("numId"):
                if old in restart:
                    if ("num", old) not in own:
                        own[("num", old)] = self._restarted_list(old)
                    node.set(_w("val"), own[("num", old)])
                continue
            if tag in _COMMENT_MARKS:
                if ("comment", old) not in own:
                    own[("comment", old)] = self._copied_comment(old)
                if own[("comment", old)] is not None:
                    node.set(key, own[("comment", old)])
                continue
            if tag in _NOTE_REFERENCES:
                which = _NOTE_REFERENCES[tag]
                if (which, old) not in own:
                    own[(which, old)] = self._copied_note(which, old)
                if own[(which, old)] is not None:
                    node.set(key, own[(which, old)])
                continue
            if ("bookmark", old) not in own:
                own[("bookmark", old)] = str(self._next("bookmark"))
            node.set(key, own[("bookmark", old)])
            name = node.get(_w("name"))
            if name is not None and not name.startswith("_GoBack"):
                node.set(_w("name"), f"{name}_{n + 1}")

    # A numbered list in a loop's body either goes on from copy to copy (the
    # loop makes the items of one list: the body begins with an item of it,
    # or the list began before the loop) or starts again in each copy (the
    # body is a section holding a list of its own, which begins inside it).
    def _restarting_lists(self, body: list, first) -> frozenset:
        """The lists (numIds) that start again in each copy of `body`, whose
        opening tag is `first`."""
        found = set()
        for element in body:
            found.update(_num_ids_xpath(element))
        found.discard("0")
        if not found:
            return frozenset()
        lead = None
        for element in body:
            p = element if element.tag == P else next(element.iter(P), None)
            if p is not None:
                lead = p.find(f"{PPR}/{_w('numPr')}/{_w('numId')}")
                break
        if lead is not None:
            found.discard(lead.get(_w("val")))
        found.difference_update(_nums_before_xpath(first))
        return frozenset(found)

    def _restarted_list(self, old: str) -> str:
        """A new list definition like list `old`, starting again at each
        level; its numId (old itself when the document has no such list)."""
        try:
            numbering = self.doc.part.numbering_part.element
            num = numbering.num_having_numId(int(old))
        except (KeyError, ValueError, NotImplementedError):
            return old
        abstract_id = num.abstractNumId.val
        new = numbering.add_num(abstract_id)
        overrides = {}
        for override in num.iterchildren(_w("lvlOverride")):
            twin = copy.deepcopy(override)
            new.append(twin)
            overrides[twin.get(_w("ilvl"))] = twin
        abstract = numbering.find(f"{_w('abstractNum')}[@{_w('abstractNumId')}='{abstract_id}']")
        levels = [] if abstract is None else list(abstract.iterchildren(_w("lvl")))
        for lvl in levels:
            ilvl = lvl.get(_w("ilvl"))
            override = overrides.get(ilvl)
            if override is None:
                override = new.add_lvlOverride(int(ilvl))
            if override.find(_w("startOverride")) is None:
                start = override.find(f"{_w('lvl')}/{_w('start')}")
                if start is None:
                    start = lvl.find(_w("start"))
                mark = _make(_w("startOverride"))
                mark.set(_w("val"), start.get(_w("val"), "0") if start is not None else "0")
                override.insert(0, mark)
        return str(new.numId)

    def _copied_comment(self, old: str):
        """The id of a new comment that copies comment `old`, or None when the
        document has no such comment."""
        from docx.opc.constants import RELATIONSHIP_TYPE as RT

        try:
            root = self.doc.part.part_related_by(RT.COMMENTS).element
        except (KeyError, AttributeError):
            return None
        return self._copied_entry(root, _w("comment"), old)

    def _copied_note(self, which: str, old: str):
        """The id of a new footnote or endnote that copies note `old`."""
        from docx.opc.constants import RELATIONSHIP_TYPE as RT
        from docx.oxml import parse_xml

        reltype = RT.FOOTNOTES if which == "footnotes" else RT.ENDNOTES
        try:
            part = self.doc.part.part_related_by(reltype)
        except KeyError:
            return None
        root = next((r for p, r in self.notes + self.more_notes if p is part), None)
        if root is None:
            root = parse_xml(part.blob)
            self.more_notes.append((part, root))
        return self._copied_entry(root, _w(which[:-1]), old)

    def _copied_entry(self, root, tag: str, old: str):
        entry = next((e for e in root.iterchildren(tag) if e.get(_w("id")) == old), None)
        if entry is None:
            return None
        top = self.ids.get(("top", id(root)))
        if top is None:
            top = max((int(v) for v in (e.get(_w("id")) for e in root.iterchildren(tag)) if v and v.lstrip("-").isdigit()),
                      default=0)
        top += 1
        self.ids[("top", id(root))] = top
        twin = copy.deepcopy(entry)
        twin.set(_w("id"), str(top))
        for node in twin.iter():  # the copy's paragraphs are not the original's (threads of replies)
            for name in (_W14_PARA, _W14_TEXT):
                if name in node.attrib:
                    del node.attrib[name]
        root.append(twin)
        return str(top)

    def _next(self, kind: str) -> int:
        if kind not in self.ids:
            top = 0
            roots = [element for _, element, _h in self.stories or []] + [self.doc.element.body]
            for root in roots:
                for node in root.iter(f"{{{_WP}}}docPr", _w("bookmarkStart")):
                    attr = "id" if node.tag.endswith("docPr") else _w("id")
                    try:
                        top = max(top, int(node.get(attr, "0")))
                    except ValueError:
                        pass
            self.ids[kind] = top + 100000
        self.ids[kind] += 1
        return self.ids[kind]


_RECORD_COLUMN = re.compile(r"([A-Za-z_][A-Za-z_0-9]*)\.([A-Za-z_][A-Za-z_0-9]*)")
# a value text that the fill would write otherwise than as it stands, or not at all
_UNPLAIN_TEXT = re.compile("[\x00-\x1f\x7f{}\ud800-\udfff\ufffe\uffff]")
_NUMPY_KINDS = frozenset("biuf")
TRPR, TBLPREX, TCPR, RPR = _w("trPr"), _w("tblPrEx"), _w("tcPr"), _w("rPr")


class _RowPlan:
    """The copies of a row loop over a data frame's rows, written without
    the Parts' filler where that filler would write exactly this: a body of
    rows whose cells either hold no placeholder at all or are a single run
    whose only text is one placeholder reading a column of the loop's row
    (``{row.price}``). Reading a column of a row runs no code of the
    caller's, so it may be read here and, for an item the plan cannot write
    (a value that is not a plain number or text, a text that the fill would
    not write as it stands, a column the row lacks), read again by the
    Parts' filler on that item's copy, which then fills and lists as always."""

    __slots__ = ("target", "body", "cells")

    def __init__(self, target: str, body: list, cells: list):
        self.target = target
        self.body = body
        self.cells = cells  # per body row: [(index of the w:t in row.iter(T), column)]

    @classmethod
    def of(cls, tag, body: list, literal: str):
        target = tag.targets.strip()
        if not target.isidentifier() or not body:
            return None
        from .grammar import Record

        cells = []
        for tr in body:
            if tr.tag != TR:
                return None
            texts = list(tr.iter(T))
            spots = []
            for child in tr:
                if child.tag in (TRPR, TBLPREX) or not isinstance(child.tag, str):
                    continue
                if child.tag != TC:
                    return None
                content = "".join(child.itertext())
                if "{" not in content and "}" not in content:
                    continue  # nothing the fill reads or writes
                column = cls._column(child, target, literal)
                if column is None or hasattr(Record, column):
                    return None
                t = next(child.iter(T))
                spots.append((next(k for k, node in enumerate(texts) if node is t), column))
            cells.append(spots)
        return cls(target, body, cells)

    @staticmethod
    def _column(tc, target: str, literal: str):
        """The column a cell's only placeholder reads from the loop's row, or
        None for a cell of any other shape."""
        parts = [c for c in tc if c.tag != TCPR]
        if len(parts) != 1 or parts[0].tag != P:
            return None
        runs = [c for c in parts[0] if c.tag != PPR]
        if len(runs) != 1 or runs[0].tag != R:
            return None
        inside = [c for c in runs[0] if c.tag != RPR]
        if len(inside) != 1 or inside[0].tag != T or inside[0].attrib:
            return None
        text = inside[0].text or ""
        before, after = literal.split("%s")
        if not (text.startswith(before) and text.endswith(after)) or len(text) <= len(before) + len(after):
            return None
        m = _RECORD_COLUMN.fullmatch(text[len(before): len(text) - len(after)])
        if m is None or m.group(1) != target:
            return None
        return m.group(2)

    def fill(self, names: dict):
        """The item's copies of the body rows, filled; None when the item's
        values are not all plain."""
        from .grammar import Record

        record = names.get(self.target)
        if type(record) is not Record or len(names) != 1:
            return None
        columns, values = record._columns, record._values
        texts = []
        for spots in self.cells:
            row_texts = []
            for _, column in spots:
                at = columns.get(column)
                if at is None:
                    return None
                value = values[at]
                kind = type(value)
                if kind not in (str, int, float, bool):
                    dtype = getattr(value, "dtype", None)
                    if getattr(dtype, "kind", None) not in _NUMPY_KINDS or not _is_numpy_scalar(value):
                        return None
                text = str(value)
                if not text or text != text.strip() or _UNPLAIN_TEXT.search(text):
                    return None
                row_texts.append(text)
            texts.append(row_texts)
        rows = []
        for tr, spots, row_texts in zip(self.body, self.cells, texts):
            twin = copy.deepcopy(tr)
            if spots:
                found = list(twin.iter(T))
                for (k, _), text in zip(spots, row_texts):
                    found[k].text = text
            rows.append(twin)
        return rows


def _is_numpy_scalar(value) -> bool:
    import sys

    numpy = sys.modules.get("numpy")
    return numpy is not None and isinstance(value, numpy.generic)


def _drop(element) -> None:
    """Remove an element from the document; a paragraph that ends a section
    keeps its section break (the paragraph stays, empty)."""
    parent = element.getparent()
    if parent is None:
        return
    if element.tag == P and element.find(f"{PPR}/{_w('sectPr')}") is not None:
        for child in list(element):
            if child.tag != PPR:
                element.remove(child)
        return
    parent.remove(element)


def _before(a, b) -> bool:
    for sibling in b.itersiblings(preceding=True):
        if sibling is a:
            return True
    return False


def _indices(nodes: list):
    for node in nodes:
        if isinstance(node, Item):
            yield node.index
        elif isinstance(node, If):
            yield node.first
            yield node.last
            for tag, children in node.branches:
                yield from _indices(children)
        else:
            yield node.first
            yield node.last
            yield from _indices(node.body)
