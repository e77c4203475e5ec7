"""The sheet markup the package engine reads and writes: the patterns it
searches the sheet data with, where an element ends, the worksheet's
elements after its sheet data, and text escaped as the library escapes it."""

from __future__ import annotations

import re

from openpyxl.utils.cell import get_column_letter

_MAIN_NS = b"http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_ROW_R = re.compile(rb'<row\b[^>]*?\sr="(\d+)"')
_CELL = re.compile(rb"<c\b[^>]*?(?:/>|>.*?</c>)", re.S)
_CELL_R = re.compile(rb'<c\b[^>]*?\sr="([A-Z]{1,3})(\d+)"')
_CELL_LETTERS = re.compile(rb'<c r="([A-Z]{1,3})[0-9]+"')
_CELL_NUMBERS = re.compile(rb'<c r="[A-Z]{1,3}([0-9]+)"')
_CELL_ANY = re.compile(rb"<c[\s/>]")
_CELL_S = re.compile(rb'<c\b[^>]*?\st="s"[^>]*>\s*<v>(\d+)</v>')
_CELL_STYLE = re.compile(rb'\ss="(\d+)"')
_PREFIXED = re.compile(rb"<[A-Za-z_][\w.-]*:(?:worksheet|sheetData|row|c|v|f|is)\b")
_BRACE_REF = re.compile(rb"&#(?:0*12[35]|[xX]0*7[bBdD]);")
_TAG = re.compile(rb"<!--.*?-->|<\?.*?\?>|<!\[CDATA\[.*?\]\]>|<(/?)([^\s/>!?]+)((?:[^>\"']|\"[^\"]*\"|'[^']*')*?)(/?)>",
                  re.S)
_DRAWING_ID = re.compile(rb'\s(?:[A-Za-z_][\w.-]*):id\s*=\s*"([^"]*)"')
# what follows a sheet's drawing tag in the schema's order
_AFTER_DRAWING = {b"legacyDrawing", b"legacyDrawingHF", b"drawingHF", b"picture", b"oleObjects", b"controls",
                  b"webPublishItems", b"tableParts", b"extLst", b"AlternateContent"}
_DIMENSION = re.compile(rb'<dimension\b[^>]*?\sref="([^"]*)"')
_PLAIN_CELL = re.compile(
    rb'<c r="([A-Z]{1,3})([0-9]+)"(?: s="([0-9]+)")? t="(inlineStr|s)">'
    rb'(?:<is><t(?: xml:space="preserve")?>([^<&\r]*)</t></is>|<v>([0-9]+)</v>)</c>\Z')


class Unsupported(Exception):
    """The light path does not take this template: the library's path runs."""


_NO_STYLE = bytes(36)  # nine ids of four bytes: font, fill, border, number format, ...


def _style_of(cell):
    style = cell._style
    return style.tobytes() if style is not None else _NO_STYLE


def _column_number(letters: bytes) -> int:
    n = 0
    for ch in letters:
        n = n * 26 + ch - 64
    return n


def _top_level(data, start):
    """[(local name, start, end, attributes)] of the worksheet's elements
    from `start` (after the sheet data) to the worksheet's end, whose
    (local name None) is the last entry."""
    found = []
    depth = 0
    opened = None
    for m in _TAG.finditer(data, start):
        closing, name, attrs, empty = m.groups()
        if name is None:
            continue  # a comment, an instruction or character data
        if closing:
            if depth == 0:
                found.append((None, m.start(), m.start(), b""))  # the worksheet's end
                return found
            depth -= 1
            if depth == 0:
                found.append((opened[0], opened[1], m.end(), opened[2]))
            continue
        if depth == 0:
            # the worksheet's own elements are unprefixed; markup compatibility's
            # alternate content under any prefix
            local = b"AlternateContent" if name.endswith(b":AlternateContent") else name
            if empty:
                found.append((local, m.start(), m.end(), attrs))
            else:
                opened = (local, m.start(), attrs)
        if not empty:
            depth += 1
    raise Unsupported("a sheet without its closing tag")


def _drawing_place(elements):
    """(the relationship id of the sheet's drawing tag or None, where a new
    drawing tag goes): before the first element that follows it in the
    schema's order, or before the worksheet's end."""
    for name, start, _, attrs in elements:
        if name == b"drawing":
            rid = _DRAWING_ID.search(attrs)
            if rid is None:
                raise Unsupported("a drawing tag without its relationship")
            return rid.group(1), start
        if name is None or name in _AFTER_DRAWING:
            return None, start
    raise Unsupported("a sheet without its closing tag")


def _element_end(data, at, closing):
    """Where the element starting at `at` ends (-1 if it does not), for
    elements that hold no element of their own name."""
    gt = data.find(b">", at)
    if gt < 0:
        return -1
    if data[gt - 1] == 0x2F:  # "/>"
        return gt + 1
    end = data.find(closing, gt)
    return end + len(closing) if end >= 0 else -1


def _plain_cell(raw, strings):
    """The library's reading of a cell in the common plain forms; None for any other."""
    m = _PLAIN_CELL.match(raw)
    if m is None:
        return None
    letters, row, style, kind, text, index = m.groups()
    if kind == b"s":
        if index is None:
            return None
        value = strings[int(index)]
    else:
        if text is None or not text or b"_x" in text:
            return None
        value = text.decode("utf-8")
    return int(row), _column_number(letters), value, "s", int(style) if style else 0


def _escape(text: str) -> bytes:
    if "&" in text:
        text = text.replace("&", "&amp;")
    if "<" in text:
        text = text.replace("<", "&lt;")
    if ">" in text:
        text = text.replace(">", "&gt;")
    if "\r" in text:
        text = text.replace("\r", "&#13;")
    return text.encode("utf-8")


def _unescape(b: bytes) -> str:
    return (b.decode("utf-8").replace("&quot;", '"').replace("&apos;", "'").replace("&lt;", "<")
            .replace("&gt;", ">").replace("&amp;", "&"))


def _attr(text: str) -> bytes:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").encode("utf-8"))


_LETTERS = {}


def _letters(column: int) -> bytes:
    """The column's letters, as bytes."""
    try:
        return _LETTERS[column]
    except KeyError:
        return _LETTERS.setdefault(column, get_column_letter(column).encode())
