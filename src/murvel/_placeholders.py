"""What a template asks for, read without filling it: every placeholder in the
order the fill meets it, with its place (as the fill's log names it), whether
it fills a whole cell, and the names its expression reads.

The walk is the fill's own walk, step for step: a workbook's sheets, their
stored cells row by row, then their page headers and footers; a document's
body (each paragraph, then its text boxes; then the tables, cell by cell, a
cell's text boxes and nested tables after its text), then the headers and
footers of each section, then the footnotes and endnotes. A placeholder that
the fill would list because its text runs across runs that cannot be joined
(across a hyperlink, a tracked change, a field) comes after the other
placeholders of its paragraph, as the fill lists it.
"""

from __future__ import annotations

import builtins
import dis
import io
import re
from dataclasses import dataclass
from types import CodeType
from typing import Any

from ._templates import kind_of, read_template

_SEARCH = {"{}": r"\{([^{}]+?)\}", "{{}}": r"\{\{([^{}]+?)\}\}"}


@dataclass(frozen=True)
class Placeholder:
    """One placeholder of a template.

    `expression` is the text between the delimiters, `text` the placeholder
    as it stands ("{name}"), `place` where it stands, as the fill's log says
    it ("Sheet1!B4", "body, table 1, row 2, cell 2", "line 3"). `whole` is
    true where the placeholder is a workbook cell's whole text or a table
    cell's only text (where a data frame spreads, a picture is anchored, a
    number stays a number). `names` are the names the expression reads from
    the values, in the order the expression's text first names them: names it binds itself
    (a comprehension's variable, a lambda's parameter) and the built-ins are
    left out. `error` is the compiler's message for an expression that does
    not compile (its `names` are then empty), else None.

    `tag` is the kind of a block tag ("if", "elif", "else", "/if", "for",
    "/for") and None for any other placeholder; a tag's `names` are those
    its expression reads (none for else and the closings), and for a
    placeholder or tag inside a loop the loop's own names are left out.
    """

    expression: str
    text: str
    place: str
    whole: bool
    names: tuple[str, ...]
    error: str | None = None
    tag: str | None = None


# ------------------------------------------------------------------ names

_LOADS = {"LOAD_NAME", "LOAD_GLOBAL", "LOAD_FROM_DICT_OR_GLOBALS"}
_STORES = {"STORE_NAME", "STORE_GLOBAL"}
_BUILTINS = frozenset(dir(builtins))


def _names_of(code: CodeType, found: dict, stored: set) -> None:
    for ins in dis.get_instructions(code):
        name = ins.argval
        if ins.opname in _STORES:
            stored.add(name)
        elif ins.opname in _LOADS and isinstance(name, str):
            if name not in stored and name not in _BUILTINS:
                at = ins.positions
                where = (at.lineno or 0, at.col_offset or 0) if at is not None else (0, 0)
                found[name] = min(found.get(name, where), where)
    for const in code.co_consts:
        if isinstance(const, CodeType):
            _names_of(const, found, stored)


def free_names(expression: str) -> tuple[tuple[str, ...], str | None]:
    """The names `expression` reads from its environment, and the compiler's
    message if it does not compile."""
    try:
        code = compile(expression, "<placeholder>", "eval", dont_inherit=True)
    except (SyntaxError, ValueError) as exc:
        return (), f"{type(exc).__name__}: {exc}"
    found: dict = {}
    _names_of(code, found, set())
    return tuple(sorted(found, key=found.__getitem__)), None  # in the order the text names them


# ------------------------------------------------------------------ walks


def _tag_names(tag) -> tuple[tuple[str, ...], str | None]:
    """The names a tag's expression reads, and what is wrong with it."""
    if tag.expr is None:
        return (), None
    names, error = free_names(tag.expr)
    if tag.kind == "for" and error is None:
        try:
            _loop_names(tag.targets)
        except SyntaxError:
            error = f"SyntaxError: a loop names its items with names (x, or a, b), not {tag.targets!r}"
    return names, error


def _loop_names(targets: str) -> frozenset:
    """The names a loop's target text binds (SyntaxError when it is no
    target of names)."""
    import ast

    tree = ast.parse(f"for {targets} in (): pass").body[0].target
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            names.add(node.id)
        elif not isinstance(node, (ast.Tuple, ast.List, ast.Store, ast.Starred)):
            raise SyntaxError(targets)
    return frozenset(names)


def _is_tag(expr: str) -> bool:
    from .blocks.grammar import tag_of

    return tag_of(expr) is not None


class _Scopes:
    """The names bound by the loops around each point of a template, read
    in reading order: `step(expr)` moves past one placeholder (a tag opens
    or closes a loop) and gives the names bound where it stands."""

    def __init__(self, tags: bool):
        self.tags = tags
        self.stack: list[tuple[str, frozenset]] = []  # (kind, names bound inside)

    @property
    def bound(self) -> frozenset:
        return self.stack[-1][1] if self.stack else frozenset()

    def step(self, expr: str) -> frozenset:
        from .blocks.grammar import tag_of

        tag = tag_of(expr) if self.tags else None
        here = self.bound
        if tag is None:
            return here
        if tag.kind in ("if", "for"):
            names = here
            if tag.kind == "for":
                try:
                    names = here | _loop_names(tag.targets)
                except SyntaxError:
                    pass
            self.stack.append((tag.kind, names))
        elif tag.kind in ("/if", "/for"):
            want = tag.kind[1:]
            if self.stack and self.stack[-1][0] == want:  # a malformed structure is no scope
                self.stack.pop()
        return here  # a tag's own expression is read outside the block it opens or closes


class _Walk:
    def __init__(self, pattern: str, tags: bool = False):
        if pattern not in _SEARCH:
            raise ValueError("pattern must be '{}' or '{{}}'")
        self.search = re.compile(_SEARCH[pattern])
        self.form = pattern[: len(pattern) // 2] + "%s" + pattern[len(pattern) // 2:]
        self.found: list[Placeholder] = []
        self.tags = tags
        self._names: dict = {}

    def add(self, expr: str, place: str, whole: bool = False, bound: frozenset = frozenset()) -> None:
        if expr not in self._names:
            from .blocks.grammar import tag_of

            tag = tag_of(expr) if self.tags else None
            self._names[expr] = (_tag_names(tag) if tag is not None else free_names(expr)) + (
                tag.kind if tag is not None else None,)
        names, error, kind = self._names[expr]
        if bound:
            names = tuple(n for n in names if n not in bound)
        self.found.append(Placeholder(expr, self.form % expr, place, whole, names, error, kind))


def _text(walk: _Walk, text: str) -> None:
    scopes = _Scopes(walk.tags)
    for m in walk.search.finditer(text):
        expr = m.group(1)
        first = text.find(walk.form % expr)  # the log names the line of the first occurrence
        if walk.tags and _is_tag(expr):
            first = m.start()  # a tag is logged at its own line
        walk.add(expr, f"line {text.count(chr(10), 0, first) + 1}", bound=scopes.step(expr))


# An Excel array constant ({1,2;3,4}, {"a","b"}) inside a formula is no placeholder.
_CONSTANT = r'(?:[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|"(?:[^"]|"")*"|#[A-Za-z0-9/_]+[!?]?|(?i:TRUE|FALSE))'
_ARRAY = re.compile(rf"[ \t\r\n]*{_CONSTANT}[ \t\r\n]*(?:[,;][ \t\r\n]*{_CONSTANT}[ \t\r\n]*)*")


def _workbook(walk: _Walk, data: bytes) -> None:
    from openpyxl import load_workbook
    from openpyxl.utils.cell import get_column_letter

    workbook = load_workbook(io.BytesIO(data))
    try:
        for ws in workbook.worksheets:
            cells = getattr(ws, "_cells", None)
            if isinstance(cells, dict):
                keyed = sorted(cells.items())
            else:
                keyed = [((r, c), ws.cell(r, c)) for r in range(1, ws.max_row + 1) for c in range(1, ws.max_column + 1)]
            for (row, column), cell in keyed:
                value = cell.value
                if not isinstance(value, str):
                    continue
                for expr in walk.search.findall(value):
                    literal = walk.form % expr
                    if value.startswith("=") and literal == "{" + expr + "}" and _ARRAY.fullmatch(expr):
                        continue
                    walk.add(expr, f"{ws.title}!{get_column_letter(column)}{row}", literal == value)
            for item_name in ("oddHeader", "evenHeader", "firstHeader", "oddFooter", "evenFooter", "firstFooter"):
                item = getattr(ws, item_name, None)
                if item is None:
                    continue
                for part_name in ("left", "center", "right"):
                    text = getattr(getattr(item, part_name), "text", None)
                    if isinstance(text, str):
                        for expr in walk.search.findall(text):
                            walk.add(expr, f"{ws.title}, {item_name}, {part_name} part")
    finally:
        workbook.close()


_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
_NS = {"w": _W, "mc": "http://schemas.openxmlformats.org/markup-compatibility/2006"}
_RUNS = (".//w:r[count(ancestor::w:p[1] | $p) = 1]"
         "[not(ancestor::w:del or ancestor::w:moveFrom)]"
         "[not(ancestor::mc:Fallback[count(ancestor::w:p[1] | $p) = 1])]")
_UNPLAIN = ("[*[not(self::w:rPr or self::w:t or self::w:tab or self::w:cr or self::w:lastRenderedPageBreak"
            " or self::w:br[not(@w:type) or @w:type = 'textWrapping'])]]")
_OWN = ("[count((ancestor::w:body | ancestor::w:tc | ancestor::w:txbxContent | ancestor::w:hdr | ancestor::w:ftr"
        " | ancestor::w:footnotes | ancestor::w:endnotes | ancestor::w:comments)[last()] | $c) = 1]")
_UNSEEN = frozenset(f"{{{_W}}}{n}" for n in (
    "bookmarkStart", "bookmarkEnd", "proofErr", "permStart", "permEnd", "commentRangeStart", "commentRangeEnd",
    "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart", "moveToRangeEnd", "customXmlInsRangeStart",
    "customXmlInsRangeEnd", "customXmlDelRangeStart", "customXmlDelRangeEnd", "customXmlMoveFromRangeStart",
    "customXmlMoveFromRangeEnd", "customXmlMoveToRangeStart", "customXmlMoveToRangeEnd", "del", "moveFrom"))


class _Document:
    def __init__(self, walk: _Walk):
        from lxml import etree

        x = lambda q: etree.XPath(q, namespaces=_NS)  # noqa: E731
        self.walk = walk
        self.marks: dict[int, list] = {}  # id(paragraph) -> [(offset, names bound from there on)]
        self.kept: list = []  # the paragraphs of `marks`, alive so their ids stay theirs
        self.runs = x(_RUNS)
        self.unplain = x(_RUNS + _UNPLAIN)
        self.paragraphs = x(".//w:p" + _OWN)
        self.tables = x(".//w:tbl" + _OWN)
        self.boxes = x(".//w:txbxContent[count(ancestor::w:p[1] | $p) = 1]")
        self.in_fallback = x("boolean(ancestor::mc:Fallback[count(ancestor::w:p[1] | $p) = 1])")
        self.cells = x(".//w:tc[count(ancestor::w:tbl[1] | $t) = 1]")
        self.sections = x("./w:p/w:pPr/w:sectPr | ./w:sectPr")
        self.refs = {kind: x(f"./w:{kind}Reference[@w:type = $t or (not(@w:type) and $t = 'default')]")
                     for kind in ("header", "footer")}

    @staticmethod
    def run_text(r) -> str:
        pieces = []
        for child in r:
            tag = child.tag
            if not isinstance(tag, str):
                continue
            local = tag[len(_W) + 2:] if tag.startswith("{" + _W + "}") else None
            if local == "t":
                pieces.append(child.text or "")
            elif local in ("tab", "ptab"):
                pieces.append("\t")
            elif local == "cr":
                pieces.append("\n")
            elif local == "noBreakHyphen":
                pieces.append("-")
            elif local == "br":
                kind = child.get(f"{{{_W}}}type")
                pieces.append("\n" if kind is None or kind == "textWrapping" else "")
        return "".join(pieces)

    def paragraph_text(self, p) -> str:
        return "".join(self.run_text(r) for r in self.runs(p, p=p))

    def scan(self, root) -> None:
        """Read a story's tags in reading order (every paragraph, text boxes
        and table cells where they stand), noting where each loop's names
        are bound."""
        if not self.walk.tags:
            return
        scopes = _Scopes(True)
        for p in root.iter(f"{{{_W}}}p"):
            marks = [(0, scopes.bound)]
            for m in self.walk.search.finditer(self.paragraph_text(p)):
                scopes.step(m.group(1))
                marks.append((m.end(), scopes.bound))
            self.marks[id(p)] = marks
            self.kept.append(p)

    def bound_at(self, p, offset: int) -> frozenset:
        bound = frozenset()
        for at, names in self.marks.get(id(p), ()):
            if at > offset:
                break
            bound = names
        return bound

    def joinable(self, runs, p) -> list[bool]:
        unplain = {id(r) for r in self.unplain(p, p=p)}
        result = []
        for a, b in zip(runs, runs[1:]):
            ok = id(a) not in unplain and id(b) not in unplain and a.getparent() is b.getparent()
            if ok:
                at = a.getnext()
                while at is not None and at is not b:
                    if not isinstance(at.tag, str) or at.tag not in _UNSEEN:
                        ok = False
                        break
                    at = at.getnext()
                ok = ok and at is not None
            result.append(ok)
        return result

    def paragraph(self, p, place: str) -> None:
        """The fill of one paragraph: the placeholders whole in a run once
        the runs are joined, then those across runs that cannot be joined."""
        runs = self.runs(p, p=p)
        texts = [self.run_text(r) for r in runs]
        ends, at = [], 0
        for t in texts:
            at += len(t)
            ends.append(at)
        joinable = self.joinable(runs, p)
        joined = "".join(texts)
        later = []
        for m in self.walk.search.finditer(joined):
            first = next(i for i, end in enumerate(ends) if end > m.start())
            last = next(i for i, end in enumerate(ends) if end >= m.end())
            if first == last or all(joinable[first:last]):
                self.walk.add(m.group(1), place, bound=self.bound_at(p, m.start()))
            else:
                later.append((m.group(1), m.start()))
        for expr, start in later:
            self.walk.add(expr, place, bound=self.bound_at(p, start))

    def story(self, container, place: str) -> None:
        for k, p in enumerate(self.paragraphs(container, c=container), 1):
            here = f"{place}, paragraph {k}"
            self.paragraph(p, here)
            self.text_boxes(p, here)
        for k, tbl in enumerate(self.tables(container, c=container), 1):
            self.table(tbl, f"{place}, table {k}")

    def text_boxes(self, p, place: str) -> None:
        for k, box in enumerate(self.boxes(p, p=p), 1):
            if not self.in_fallback(box, p=p):  # the fallback copy's failures are not listed
                self.story(box, f"{place}, text box {k}")

    def table(self, tbl, place: str) -> None:
        from docx.table import Table

        table = Table(tbl, None)
        walked: set[int] = set()
        held = []
        for i, row in enumerate(list(table.rows)):
            for j, cell in enumerate(list(row.cells)):
                tc = cell._tc
                held.append(tc)
                if id(tc) in walked:
                    continue
                walked.add(id(tc))
                self.cell(tc, f"{place}, row {i + 1}, cell {j + 1}", True)
        for tc in self.cells(tbl, t=tbl):
            if id(tc) not in walked:
                walked.add(id(tc))
                held.append(tc)
                self.cell(tc, f"{place}, a cell inside a content control", False)

    def cell(self, tc, place: str, placed: bool) -> None:
        paragraphs = self.paragraphs(tc, c=tc)
        text = "\n".join(self.paragraph_text(p) for p in paragraphs)
        found = self.walk.search.findall(text)
        if len(found) == 1 and placed and text == self.walk.form % found[0]:
            bound = frozenset()
            for p in paragraphs:
                m = self.walk.search.search(self.paragraph_text(p))
                if m is not None:
                    bound = self.bound_at(p, m.start())
                    break
            self.walk.add(found[0], place, True, bound)
        elif found:
            for p in paragraphs:
                self.paragraph(p, place)
        for p in paragraphs:
            self.text_boxes(p, place)
        for tbl in self.tables(tc, c=tc):  # a nested table adds no segment of its own to the place
            self.table(tbl, place)


def _document(walk: _Walk, data: bytes) -> None:
    from docx import Document
    from docx.oxml import parse_xml

    doc = Document(io.BytesIO(data))
    d = _Document(walk)
    body = doc.element.body
    d.scan(body)
    d.story(body, "body")
    part = doc.part
    done: set[int] = set()
    held = []
    for kind in ("header", "footer"):
        for k, section in enumerate(d.sections(body), 1):
            for t in ("default", "first", "even"):
                for ref in d.refs[kind](section, t=t):
                    rid = ref.get("{http://schemas.openxmlformats.org/officeDocument/2006/relationships}id")
                    if rid is None:
                        continue
                    try:
                        target = part.related_parts[rid]
                    except KeyError:
                        continue
                    if id(target) in done:
                        continue
                    done.add(id(target))
                    held.append(target)
                    d.scan(target._element)
                    d.story(target._element, f"{kind} of section {k} ({t})")
    base = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
    for kind in ("footnotes", "endnotes"):
        for rel in list(part.rels.values()):
            if rel.reltype != base + kind or rel.is_external:
                continue
            target = rel.target_part
            if id(target) in done:
                continue
            done.add(id(target))
            held.append(target)
            root = parse_xml(target.blob)
            d.scan(root)
            d.story(root, kind)


def placeholders(template: Any, pattern: str = "{}", *, kind: str | None = None) -> list[Placeholder]:
    """Every placeholder of a text, .xlsx or .docx template, in the order the
    fill meets them (and lists them when they fail), without filling anything.

    `template` is a path, bytes or a binary file object; the kind comes from
    the suffix or the content unless `kind` ("text", "workbook", "document")
    says it. `pattern` is "{}" or "{{}}". Each item is a `Placeholder`;
    block tags of text and documents are items too, their kind in `tag`.
    """
    data, name = read_template(template)
    which = kind_of(data, name, kind)
    walk = _Walk(pattern, tags=which != "workbook")
    if which == "text":
        _text(walk, data.decode("utf-8"))
    elif which == "workbook":
        _workbook(walk, data)
    else:
        _document(walk, data)
    return walk.found


def missing(found: list[Placeholder], values: dict) -> list[str]:
    """The names that the placeholders read and `values` lacks, in order."""
    names: dict = {}
    for p in found:
        for n in p.names:
            if n not in values:
                names.setdefault(n, None)
    return list(names)
