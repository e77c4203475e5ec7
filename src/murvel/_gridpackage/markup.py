"""The sheet markup the package engine reads and writes in Python (the
sheet data's scan and the filled sheet's assembly are native, in
_sheetxml): the patterns it searches rows with, where an element ends, the
worksheet's elements after its sheet data, and text escaped for styles.xml."""

from __future__ import annotations

import re

_MAIN_NS = b"http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_CELL = re.compile(rb"<c\b[^>]*?(?:/>|>.*?</c>)", re.S)
_CELL_R = re.compile(rb'<c\b[^>]*?\sr="([A-Z]{1,3})(\d+)"')
_CELL_STYLE = re.compile(rb'\ss="(\d+)"')
_TAG = re.compile(rb"<!--.*?-->|<\?.*?\?>|<!\[CDATA\[.*?\]\]>|<(/?)([^\s/>!?]+)((?:[^>\"']|\"[^\"]*\"|'[^']*')*?)(/?)>",
                  re.S)
_DRAWING_ID = re.compile(rb'\s(?:[A-Za-z_][\w.-]*):id\s*=\s*"([^"]*)"')
# what follows a sheet's drawing tag in the schema's order
_AFTER_DRAWING = {b"legacyDrawing", b"legacyDrawingHF", b"drawingHF", b"picture", b"oleObjects", b"controls",
                  b"webPublishItems", b"tableParts", b"extLst", b"AlternateContent"}
_DIMENSION = re.compile(rb'<dimension\b[^>]*?\sref="([^"]*)"')


class Unsupported(Exception):
    """The light path does not take this template: the library's path runs."""


_NO_STYLE = bytes(36)  # nine ids of four bytes: font, fill, border, number format, ...


def _style_of(cell):
    style = cell._style
    return style.tobytes() if style is not None else _NO_STYLE


def _sheet_data(data):
    """(where the <sheetData> tag ends, where its content ends, whether it
    is written empty as <sheetData/>) in a worksheet's bytes that hold it."""
    open_end = data.find(b">", data.find(b"<sheetData")) + 1
    empty = data[open_end - 2:open_end] == b"/>"
    return open_end, open_end if empty else data.find(b"</sheetData>", open_end), empty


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


def _unescape(b: bytes) -> str:
    return (b.decode("utf-8").replace("&quot;", '"').replace("&apos;", "'").replace("&lt;", "<")
            .replace("&gt;", ">").replace("&amp;", "&"))


def _attr(text: str) -> bytes:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").encode("utf-8"))
