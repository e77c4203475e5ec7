"""styles.xml with the cell formats a fill's values need added."""

from __future__ import annotations

import re
from functools import lru_cache
from types import MappingProxyType

from .._ziparchive import PackageError
from .markup import _attr, _unescape

@lru_cache(maxsize=4)
def _parsed(xml: bytes):
    """(cell formats, {custom number format: id}, the next free id) of a
    styles.xml; read once for the fills of a template kept for many."""
    s = xml.find(b"<cellXfs")
    e = xml.find(b"</cellXfs>", s)
    if s < 0 or e < 0:
        raise PackageError("styles without cell formats")
    xfs = tuple(re.findall(rb"<xf\b[^>]*?(?:/>|>.*?</xf>)", xml[s:e], re.S))
    customs = {}
    ids = set()
    for m in re.finditer(rb"<numFmt\b[^>]*>", xml):
        i = re.search(rb'\snumFmtId="(\d+)"', m.group(0))
        c = re.search(rb'\sformatCode="([^"]*)"', m.group(0))
        if i is None or c is None:
            raise PackageError("a number format without its id or code")
        customs.setdefault(_unescape(c.group(1)), int(i.group(1)))
        ids.add(int(i.group(1)))
    return xfs, MappingProxyType(customs), max([163] + list(ids)) + 1


class _Styles:
    """styles.xml, with the cell formats the fill needs added."""

    def __init__(self, prepared):
        self.p = prepared
        self.changed = False
        self.added = {}  # (base index, format) -> new index
        self.new_xfs = []
        self.new_formats = {}  # code -> id
        self._xml = None

    def _load(self):
        if self._xml is not None:
            return
        if "xl/styles.xml" not in {i.filename for i in self.p.infos}:
            raise PackageError("a new number format is needed and the package has no styles")
        self._xml = self.p._read("xl/styles.xml")
        self.xfs, self.customs, self.next_id = _parsed(self._xml)

    def index(self, base, fmt):
        wb = self.p.wb
        styles = wb._cell_styles
        arr = styles[base] if base < len(styles) else None
        current = None
        if arr is not None:
            from openpyxl.styles.numbers import BUILTIN_FORMATS

            nid = arr.numFmtId
            current = BUILTIN_FORMATS.get(nid) if nid < 164 else wb._number_formats[nid - 164]
        elif base == 0:
            current = "General"
        if current == fmt:
            return base
        key = (base, fmt)
        if key in self.added:
            return self.added[key]
        self._load()
        from openpyxl.styles.numbers import BUILTIN_FORMATS_REVERSE

        if fmt in BUILTIN_FORMATS_REVERSE:
            fid = BUILTIN_FORMATS_REVERSE[fmt]
        elif fmt in self.customs:
            fid = self.customs[fmt]
        elif fmt in self.new_formats:
            fid = self.new_formats[fmt]
        else:
            fid = self.next_id
            self.next_id += 1
            self.new_formats[fmt] = fid
        xf = self.xfs[base] if base < len(self.xfs) else b'<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
        tag_end = xf.find(b">")
        tag = xf[:tag_end]
        for attr, val in ((b"numFmtId", b"%d" % fid), (b"applyNumberFormat", b"1")):
            if re.search(rb"\s" + attr + rb'="[^"]*"', tag):
                tag = re.sub(rb"(\s" + attr + rb'=")[^"]*"', rb"\g<1>" + val + b'"', tag)
            else:
                tag = tag.rstrip(b"/") + b" " + attr + b'="' + val + b'"' + (b"/" if tag.endswith(b"/") else b"")
        self.new_xfs.append(tag + xf[tag_end:])
        index = len(self.xfs) + len(self.new_xfs) - 1
        self.added[key] = index
        self.changed = True
        return index

    def xml(self):
        added = (tuple(self.new_xfs), tuple(self.new_formats.items()))
        kept = self.p.kept  # the fills of a template kept for many mostly add the same formats
        if kept is None:
            return _with_added(self._xml, len(self.xfs), *added)
        return kept.styles.made(added, lambda: _with_added(self._xml, len(self.xfs), *added))


def _with_added(xml: bytes, count: int, new_xfs: tuple, new_formats: tuple) -> bytes:
    """styles.xml with the cell formats `new_xfs` added after its `count`
    ones, and the number formats `new_formats` ((code, id) pairs)."""
    s = xml.find(b"<cellXfs")
    e = xml.find(b"</cellXfs>", s)
    head = xml[s:xml.find(b">", s) + 1]
    new_head = re.sub(rb'count="\d+"', b'count="%d"' % (count + len(new_xfs)), head)
    xml = xml[:s] + new_head + xml[s + len(head):e] + b"".join(new_xfs) + xml[e:]
    if new_formats:
        fmts = b"".join(b'<numFmt numFmtId="%d" formatCode="%s"/>' % (i, _attr(c)) for c, i in new_formats)
        n = xml.find(b"<numFmts")
        if n >= 0 and xml.find(b"</numFmts>", n) >= 0:
            e = xml.find(b"</numFmts>", n)
            head = xml[n:xml.find(b">", n) + 1]
            count = len(re.findall(rb"<numFmt\b", xml[n:e])) + len(new_formats)
            new_head = re.sub(rb'count="\d+"', b'count="%d"' % count, head)
            xml = xml[:n] + new_head + xml[n + len(head):e] + fmts + xml[e:]
        elif n >= 0:
            end = xml.find(b">", n) + 1
            xml = xml[:n] + b'<numFmts count="%d">' % len(new_formats) + fmts + b"</numFmts>" + xml[end:]
        else:
            root = xml.find(b"<styleSheet")
            end = xml.find(b">", root) + 1
            xml = xml[:end] + b'<numFmts count="%d">' % len(new_formats) + fmts + b"</numFmts>" + xml[end:]
    return xml
