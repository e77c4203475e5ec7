"""Values that carry more than text: a sized picture, a hyperlink, text with
formatting. Give them as values like any other:

    from murvel.values import Picture, Link, Rich, Piece, Mm

    values = {
        "logo": Picture("logo.png", width=Mm(40)),
        "site": Link("our site", "https://example.org"),
        "note": Rich(["Paid ", Piece("in full", bold=True, color="C00000"), "."]),
    }

In a document each goes where its placeholder stands, in any story (body,
table cell, header, footer, note, text box): a picture in the placeholder's
run, a link as a hyperlink run in the document's hyperlink style, rich text as
runs that keep the placeholder run's formatting but for what a piece sets.
In a workbook, a cell whose whole text is the placeholder gets a picture
anchored at it (at the size given), a cell hyperlink, or a rich text cell;
inside longer text a link or rich text gives its plain text, and a picture
fails. In a document table that a data frame fills, a cell keeps the value
its frame holds there. A value's text holds tab, line feed (a line break)
and, in rich text and links, form feed (a page break; murvel.fill, the batch
and the command write a plain string's form feed so too). Every value is
picklable, so the batch can send it to its workers. Plain strings stay plain:
nothing in a string is ever read as markup.
"""

from __future__ import annotations

import copy
import io
import os
import re
from dataclasses import dataclass, field
from typing import Any, Iterable

__all__ = ["Length", "Mm", "Cm", "Inches", "Pt", "Emu", "Picture", "Link", "Piece", "Rich", "parse_length", "from_data"]

# ------------------------------------------------------------------ lengths


class Length(int):
    """A length in EMU (914400 to the inch), the unit of both file formats."""

    __slots__ = ()

    @property
    def mm(self) -> float:
        return self / 36000

    @property
    def pt(self) -> float:
        return self / 12700

    def __repr__(self) -> str:
        return f"{type(self).__name__}({int(self)} EMU)"


def Emu(n: int) -> Length:
    return Length(int(n))


def Mm(n: float) -> Length:
    return Length(round(n * 36000))


def Cm(n: float) -> Length:
    return Length(round(n * 360000))


def Inches(n: float) -> Length:
    return Length(round(n * 914400))


def Pt(n: float) -> Length:
    return Length(round(n * 12700))


_UNITS = {"mm": Mm, "cm": Cm, "in": Inches, "inch": Inches, "inches": Inches, "pt": Pt, "emu": Emu}


def parse_length(text: Any) -> Length | None:
    """A length from "40mm", "4 cm", "1.5in", "12pt", "91440emu" or an int of
    EMU; None stays None."""
    if text is None:
        return None
    if isinstance(text, bool):
        raise TypeError("a length is a number of EMU or a text like '40mm'")
    if isinstance(text, int):
        return Length(text)
    if isinstance(text, str):
        m = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*([a-zA-Z]+)\s*", text)
        if m and m.group(2).lower() in _UNITS:
            return _UNITS[m.group(2).lower()](float(m.group(1)))
    raise ValueError(f"not a length: {text!r} (give a number and one of mm, cm, in, pt, emu)")


def _length(value: Any, name: str) -> Length | None:
    value = parse_length(value)
    if value is not None and value <= 0:
        raise ValueError(f"{name} must be positive")
    return value


# ------------------------------------------------------------------ values


class _Value:
    """What the fillers recognise: the base of the value types."""

    __slots__ = ()


_HOLDABLE = re.compile("[^\t\n\r\f\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _checked(text: Any, what: str) -> str:
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    bad = _HOLDABLE.search(text)
    if bad:
        raise ValueError(f"{what} holds U+{ord(bad.group()):04X}, a character the file cannot hold")
    return text


@dataclass(frozen=True, eq=True)
class Picture(_Value):
    """A picture from a path, bytes or a binary stream (read once, here).

    `width` and `height` are lengths (`Mm(40)`, `Cm(4)`, `Inches(1.5)`,
    `Pt(100)`, an int of EMU, or a text like "40mm"); with one given the other
    keeps the picture's proportions, with none the picture has its own size.
    With `fit` (the default) a picture wider than the room where it goes (the
    text width, or its table cell's) is scaled down to fit; `fit=False` keeps
    the size asked."""

    data: bytes = field(repr=False)
    width: Length | None = None
    height: Length | None = None
    fit: bool = True

    def __init__(self, source: Any, width: Any = None, height: Any = None, fit: bool = True):
        if isinstance(source, (bytes, bytearray, memoryview)):
            data = bytes(source)
        elif isinstance(source, (str, os.PathLike)):
            with open(source, "rb") as f:
                data = f.read()
        elif hasattr(source, "read"):
            data = source.read()
            if not isinstance(data, bytes):
                raise TypeError("a picture stream must be binary")
        else:
            raise TypeError(f"a picture's source is a path, bytes or a binary stream, not {type(source).__name__}")
        object.__setattr__(self, "data", data)
        object.__setattr__(self, "width", _length(width, "width"))
        object.__setattr__(self, "height", _length(height, "height"))
        object.__setattr__(self, "fit", bool(fit))

    def __reduce__(self):
        return (Picture, (self.data, self.width, self.height, self.fit))

    def stream(self) -> io.BytesIO:
        return io.BytesIO(self.data)

    def __str__(self):
        raise TypeError("a picture cannot stand inside text")


@dataclass(frozen=True)
class Piece:
    """A piece of rich text. Formatting left None is the template run's own.
    `color` is "RRGGBB" (a leading "#" allowed), `size` in points, `font` a
    font name, `highlight` a highlight colour name ("yellow", "green",
    "cyan", ...; a workbook ignores it), `link` a URL."""

    text: str
    bold: bool | None = None
    italic: bool | None = None
    underline: bool | None = None
    color: str | None = None
    size: float | None = None
    font: str | None = None
    highlight: str | None = None
    superscript: bool | None = None
    subscript: bool | None = None
    link: str | None = None

    def __post_init__(self):
        _checked(self.text, "a piece's text")
        if self.color is not None:
            color = self.color.lstrip("#").upper()
            if not re.fullmatch(r"[0-9A-F]{6}", color):
                raise ValueError(f"a colour is RRGGBB, not {self.color!r}")
            object.__setattr__(self, "color", color)
        if self.superscript and self.subscript:
            raise ValueError("a piece cannot be superscript and subscript at once")
        if self.highlight is not None and _highlight_index(self.highlight) is None:
            raise ValueError(f"unknown highlight colour {self.highlight!r}")


@dataclass(frozen=True)
class Rich(_Value):
    """Text in pieces, each a str (the template run's formatting), a `Piece`
    or a `Link`."""

    pieces: tuple

    def __init__(self, pieces: Iterable | str | Piece):
        if isinstance(pieces, (str, Piece, Link)):
            pieces = [pieces]
        made = []
        for p in pieces:
            if isinstance(p, str):
                p = Piece(p)
            elif isinstance(p, Link):
                p = Piece(p.text, link=p.url)
            elif not isinstance(p, Piece):
                raise TypeError(f"a rich text's piece is a str, Piece or Link, not {type(p).__name__}")
            made.append(p)
        object.__setattr__(self, "pieces", tuple(made))

    def __reduce__(self):
        return (Rich, (self.pieces,))

    def __str__(self) -> str:
        return "".join(p.text for p in self.pieces)


@dataclass(frozen=True)
class Link(_Value):
    """A hyperlink: `text` shown, `url` followed."""

    text: str
    url: str

    def __post_init__(self):
        _checked(self.text, "a link's text")
        _checked(self.url, "a link's URL")

    def __str__(self) -> str:
        return self.text


def _pieces(value: _Value) -> tuple:
    if isinstance(value, Link):
        return (Piece(value.text, link=value.url),)
    return value.pieces


def from_data(data: dict, base: str = ".") -> _Value:
    """A value from a values file's mapping (JSON or YAML):
    {"picture": "logo.png", "width": "40mm", "height": ..., "fit": false}
    (the path relative to `base`), {"link": {"text": ..., "url": ...}},
    {"rich": ["plain ", {"text": "bold", "bold": true}, {"link": {...}}]}."""
    if "picture" in data:
        path = os.path.join(base, os.path.expanduser(str(data["picture"])))
        return Picture(path, data.get("width"), data.get("height"), data.get("fit", True))
    if "link" in data:
        link = data["link"]
        if not isinstance(link, dict) or set(link) != {"text", "url"}:
            raise ValueError('a link is {"text": ..., "url": ...}')
        return Link(link["text"], link["url"])
    pieces = data["rich"]
    if not isinstance(pieces, list):
        raise TypeError("rich text is a list of texts and pieces")
    made = []
    for p in pieces:
        if isinstance(p, dict) and set(p) == {"link"}:
            made.append(from_data(p, base))
        elif isinstance(p, dict):
            made.append(Piece(**p))
        else:
            made.append(p)
    return Rich(made)


# ------------------------------------------------------------------ documents

_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
_HYPERLINK = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink"
_STYLES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles"


def _highlight_index(name: str):
    from docx.enum.text import WD_COLOR_INDEX

    key = re.sub(r"[^A-Z0-9]", "_", str(name).upper())
    return getattr(WD_COLOR_INDEX, key, None)


def _w(tag: str) -> str:
    return f"{{{_W}}}{tag}"


def _set_text(r, text: str) -> None:
    """The run's content becomes `text`: tab a tab, line feed and carriage
    return a line break, form feed a page break (the run properties stay)."""
    from docx.oxml import OxmlElement

    for child in list(r):
        if isinstance(child.tag, str) and child.tag != _w("rPr"):
            r.remove(child)
    for part in re.split(r"([\t\n\r\f])", text):
        if not part:
            continue
        if part == "\t":
            r.append(OxmlElement("w:tab"))
        elif part in "\n\r":
            r.append(OxmlElement("w:br"))
        elif part == "\f":
            br = OxmlElement("w:br")
            br.set(_w("type"), "page")
            r.append(br)
        else:
            t = OxmlElement("w:t")
            t.text = part
            if part[0].isspace() or part[-1].isspace():
                t.set("{http://www.w3.org/XML/1998/namespace}space", "preserve")
            r.append(t)


def _has_hyperlink_style(part) -> bool:
    try:
        main = part.package.main_document_part
        styles = main.part_related_by(_STYLES)
    except (KeyError, AttributeError):
        return False
    return bool(styles.element.xpath('w:style[@w:styleId="Hyperlink"]'))


def _format(run, piece: Piece, linked: bool, hyperlink_style: bool) -> None:
    from docx.shared import Pt as DocxPt
    from docx.shared import RGBColor

    font = run.font
    if linked:
        if hyperlink_style:
            run.style = None  # the rStyle set below
            rpr = run._r.get_or_add_rPr()
            rpr.style = "Hyperlink"
        else:
            font.color.rgb = RGBColor.from_string("0563C1")
            font.underline = True
    for name in ("bold", "italic", "underline", "superscript", "subscript"):
        value = getattr(piece, name)
        if value is not None:
            setattr(font, name, value)
    if piece.color is not None:
        font.color.rgb = RGBColor.from_string(piece.color)
    if piece.size is not None:
        font.size = DocxPt(piece.size)
    if piece.font is not None:
        font.name = piece.font
    if piece.highlight is not None:
        font.highlight_color = _highlight_index(piece.highlight)


def _run_text(r) -> str:
    out = []
    for child in r:
        tag = child.tag
        if tag == _w("t"):
            out.append(child.text or "")
        elif tag in (_w("tab"), _w("ptab")):
            out.append("\t")
        elif tag == _w("cr"):
            out.append("\n")
        elif tag == _w("noBreakHyphen"):
            out.append("-")
        elif tag == _w("br"):
            out.append("\n" if child.get(_w("type")) in (None, "textWrapping") else "")
    return "".join(out)


def _into_run(value: _Value, run, literal: str) -> None:
    """Put a link or rich text where `literal` stands in `run` (a python-docx
    run): the text before it goes into a copy of the run placed before, the
    value's runs follow, and the run keeps the text after it, so that the
    placeholders still to come in the run are filled in turn."""
    from docx.oxml import OxmlElement
    from docx.oxml.ns import qn
    from docx.text.run import Run

    r = run._r
    pieces = _pieces(value)
    # Everything is made first: nothing changes unless it all can be.
    text = _run_text(r)
    at = text.find(literal)
    if at < 0:
        raise ValueError(f"{literal!r} is not in its run")
    part = run.part
    style = _has_hyperlink_style(part) if any(p.link for p in pieces) else False
    made = []
    before = text[:at]
    if before:
        a = copy.deepcopy(r)
        _set_text(a, before)
        made.append(a)
    for piece in pieces:
        nr = copy.deepcopy(r)
        _set_text(nr, piece.text)
        _format(Run(nr, run._parent), piece, piece.link is not None, style)
        if piece.link is not None:
            h = OxmlElement("w:hyperlink")
            h.set(qn("r:id"), part.relate_to(piece.link, _HYPERLINK, is_external=True))
            h.set(qn("w:history"), "1")
            h.append(nr)
            made.append(h)
        else:
            made.append(nr)
    for element in made:
        r.addprevious(element)
    _set_text(r, text[at + len(literal):])


def _frame_value(value: _Value) -> _Value:
    """A value of a data frame's cell, checked before the table changes: a
    picture must be one the document can hold."""
    if isinstance(value, Picture):
        from docx.image.image import Image

        Image.from_blob(value.data)
    return value


def _into_empty_run(value: _Value, r, holder) -> None:
    """A link or rich text in place of run element `r`, which holds no text
    (a data frame's cell): the value's runs, in `r`'s formatting, stand
    before it, and `r` goes."""
    from docx.text.run import Run

    _into_run(value, Run(r, holder), "")
    if not any(isinstance(child.tag, str) and child.tag != _w("rPr") for child in r):
        r.getparent().remove(r)


def _picture_run(run, literal: str):
    """Split `run` where `literal` stands for a picture: the text before it
    goes into a copy placed before, then an empty copy for the picture, and
    the run keeps the text after it. Returns (the picture's python-docx run,
    what `_undo_split` needs)."""
    from docx.text.run import Run

    r = run._r
    text = _run_text(r)
    at = text.find(literal)
    if at < 0:
        raise ValueError(f"{literal!r} is not in its run")
    made = []
    if text[:at]:
        a = copy.deepcopy(r)
        _set_text(a, text[:at])
        made.append(a)
    holder = copy.deepcopy(r)
    _set_text(holder, "")
    made.append(holder)
    content = list(r)
    for element in made:
        r.addprevious(element)
    _set_text(r, text[at + len(literal):])
    return Run(holder, run._parent), (r, content, tuple(made))


def _undo_split(split) -> None:
    _, (r, content, made) = split
    for element in made:
        parent = element.getparent()
        if parent is not None:
            parent.remove(element)
    r[:] = content


# ------------------------------------------------------------------ workbooks


def _into_cell(value: _Value, worksheet, cell) -> None:
    """A cell whose whole text is the placeholder: a picture anchored at it, a
    cell hyperlink, or a rich text cell."""
    if not isinstance(value, Picture):
        for p in _pieces(value):
            if "\f" in p.text:
                raise ValueError("a workbook cell cannot hold a page break (form feed)")
    if isinstance(value, Picture):
        from openpyxl.drawing.image import Image

        image = Image(value.stream())
        w, h = image.width, image.height  # pixels
        emu_px = 9525
        if value.width is not None and value.height is not None:
            w, h = value.width / emu_px, value.height / emu_px
        elif value.width is not None:
            w, h = value.width / emu_px, h * (value.width / emu_px) / w
        elif value.height is not None:
            w, h = w * (value.height / emu_px) / h, value.height / emu_px
        image.width, image.height = max(1, round(w)), max(1, round(h))
        cell.value = ""
        worksheet.add_image(image, cell.coordinate)
        return
    if isinstance(value, Link):
        cell.value = value.text
        cell.hyperlink = value.url
        cell.style = "Hyperlink"
        return
    from openpyxl.cell.rich_text import CellRichText, TextBlock
    from openpyxl.cell.text import InlineFont

    blocks = []
    for p in value.pieces:
        if all(getattr(p, n) is None for n in ("bold", "italic", "underline", "color", "size", "font",
                                               "superscript", "subscript")):
            blocks.append(p.text)
            continue
        vert = "superscript" if p.superscript else "subscript" if p.subscript else None
        blocks.append(TextBlock(InlineFont(rFont=p.font, b=p.bold, i=p.italic, u="single" if p.underline else None,
                                           color=("FF" + p.color) if p.color else None, sz=p.size, vertAlign=vert),
                                p.text))
    links = {p.link for p in value.pieces if p.link}
    cell.value = CellRichText(blocks)
    if len(links) == 1:
        cell.hyperlink = links.pop()
