"""The pictures a fill adds, written into the package: they join the sheet's
drawing (anchors appended, relationships added) or a new drawing the sheet
comes to name, with their media and content types."""

from __future__ import annotations

import re

from openpyxl.xml.functions import tostring

from .markup import Unsupported, _drawing_place

_CONTENT_TYPES = "[Content_Types].xml"
_DRAWING_NS = b"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"
_A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
_R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
_IMAGE_REL = b"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image"
_DRAWING_REL = b"http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing"
_DRAWING_TYPE = b"application/vnd.openxmlformats-officedocument.drawing+xml"
_RELS_TYPE = b"application/vnd.openxmlformats-package.relationships+xml"
_RELS_HEAD = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
              b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">')


class Pictures:
    """The pictures' half of a Prepared (see prepared.py)."""

    def _fresh(self, pattern):
        """The first name of the pattern ("...{}...") that the package does not hold, in any letter case."""
        n = 1
        while pattern.format(n).lower() in self.taken:
            n += 1
        name = pattern.format(n)
        self.taken.add(name.lower())
        return name

    def _plan_pictures(self):
        """The members, content types and sheet tags that the pictures the
        fill added need: each sheet's pictures join the drawing the sheet
        has (anchors appended, relationships added), or a new drawing that
        the sheet comes to name; Unsupported where that cannot be done
        with certainty (the library's path then puts them in)."""
        self.picture_members = {}
        self.content_types = []
        sheets = [s for s in self.sheets if s.ws._images]
        if not sheets:
            return
        names = {i.filename for i in self.infos}
        self.taken = {n.lower() for n in names}
        types = self._read(_CONTENT_TYPES) if _CONTENT_TYPES in names else b""
        defaults = {m.lower() for m in re.findall(rb'<Default\b[^>]*?\sExtension="([^"]*)"', types)}
        rels_default = b"rels" in defaults
        media = []
        for sheet in sheets:
            self._sheet_pictures(sheet, names, defaults, rels_default, media)
        # the pictures are read (a stream is used up) only once every sheet is known to take them
        for name, image in media:
            self.picture_members[name] = image._data()

    def _sheet_pictures(self, sheet, names, defaults, rels_default, media_of_sheets):
        import posixpath

        from openpyxl.drawing.spreadsheet_drawing import SpreadsheetDrawing
        from openpyxl.packaging.manifest import mimetypes

        members = self.picture_members
        images = list(sheet.ws._images)
        media = []
        for image in images:
            fmt = (image.format or "png").lower()
            ext = fmt if fmt in ("gif", "jpeg", "png") else "png"  # the library converts the others to PNG
            media.append((self._fresh("xl/media/image{}." + ext), image))
            if ext.encode() not in defaults:
                defaults.add(ext.encode())
                self.content_types.append(b'<Default Extension="%s" ContentType="%s"/>'
                                          % (ext.encode(), mimetypes.types_map[True]["." + ext].encode()))
        drawing = SpreadsheetDrawing()
        drawing.images = images
        tree = drawing._write()
        anchors = list(tree)
        if len(anchors) != len(images):
            raise Unsupported("pictures the drawing writer does not anchor one by one")

        def new_rels(part, ids):
            folder = posixpath.dirname(part)
            return [b'<Relationship Id="%s" Type="%s" Target="%s"/>'
                    % (rid.encode(), _IMAGE_REL, posixpath.relpath(name, folder).encode())
                    for rid, (name, _) in zip(ids, media)]

        sheet_rels_name = posixpath.join(posixpath.dirname(sheet.part), "_rels", posixpath.basename(sheet.part) + ".rels")
        found, insert_at = _drawing_place(sheet.elements)
        if found is not None:
            # the sheet has a drawing: the pictures join it after what it holds
            rel = next((r for r in sheet.ws._rels if r.Id == found.decode()), None)
            if rel is None or rel.Type != _DRAWING_REL.decode() or rel.target not in names:
                raise Unsupported("a drawing the sheet's relationships do not name")
            part = rel.target
            if sum(r.target == part for other in self.sheets for r in other.ws._rels
                   if r.Type == rel.Type) > 1:
                raise Unsupported("a drawing that several sheets name")
            xml = self._read(part)
            close = xml.rfind(b"</")
            if close < 0 or xml[close:].rstrip()[-1:] != b">" or xml.find(b">", close) != len(xml.rstrip()) - 1:
                raise Unsupported("a drawing without a closing tag")
            rels_name = posixpath.join(posixpath.dirname(part), "_rels", posixpath.basename(part) + ".rels")
            rels = self._read(rels_name) if rels_name in names else None
            ids = _fresh_ids(rels, len(images))
            next_id = max(map(int, re.findall(rb'<(?:[A-Za-z_][\w.-]*:)?cNvPr\b[^>]*?\sid="(\d+)"', xml)), default=0)
            pieces = []
            for anchor, rid in zip(anchors, ids):
                for e in anchor.iter():
                    if e.tag == "cNvPr":
                        next_id += 1
                        e.set("id", str(next_id))
                    elif e.tag == "{%s}blip" % _A_NS:
                        e.set("{%s}embed" % _R_NS, rid)
                raw = tostring(anchor)
                at = raw.find(b">") if raw.find(b" ") < 0 or raw.find(b">") < raw.find(b" ") else raw.find(b" ")
                pieces.append(raw[:at] + b' xmlns="' + _DRAWING_NS + b'"' + raw[at:])
            members[part] = xml[:close] + b"".join(pieces) + xml[close:]
            self._add_rels(rels_name, rels, b"".join(new_rels(part, ids)), rels_default)
        else:
            # a new drawing, named by the sheet where the schema wants it
            part = self._fresh("xl/drawings/drawing{}.xml")
            rels_name = posixpath.join(posixpath.dirname(part), "_rels", posixpath.basename(part) + ".rels")
            members[part] = b"<?xml version='1.0' encoding='UTF-8'?>\n" + tostring(tree)
            ids = ["rId%d" % i for i in range(1, len(images) + 1)]  # as the drawing writer embeds them
            members[rels_name] = _RELS_HEAD + b"".join(new_rels(part, ids)) + b"</Relationships>"
            self._rels_type(rels_name, rels_default)
            self.content_types.append(b'<Override PartName="/%s" ContentType="%s"/>' % (part.encode(), _DRAWING_TYPE))
            sheet_rels = self._read(sheet_rels_name) if sheet_rels_name in names else None
            rid = _fresh_ids(sheet_rels, 1)[0].encode()
            rel = (b'<Relationship Id="%s" Type="%s" Target="%s"/>'
                   % (rid, _DRAWING_REL, posixpath.relpath(part, posixpath.dirname(sheet.part)).encode()))
            self._add_rels(sheet_rels_name, sheet_rels, rel, rels_default)
            tag = b'<drawing xmlns:r="%s" r:id="%s"/>' % (_R_NS.encode(), rid)
            self.tail_edits.setdefault(sheet.part, []).append((insert_at, insert_at, tag))
        media_of_sheets.extend(media)

    def _add_rels(self, name, rels, added, rels_default):
        """The relationships part `name` (its bytes `rels`, None where the
        package has none) with the relationships `added`."""
        if rels is None:
            self.picture_members[name] = _RELS_HEAD + added + b"</Relationships>"
            self._rels_type(name, rels_default)
            return
        end = rels.rfind(b"</Relationships>")
        if end < 0:
            raise Unsupported("relationships that do not close")
        self.picture_members[name] = rels[:end] + added + rels[end:]

    def _rels_type(self, name, rels_default):
        if not rels_default:
            self.content_types.append(b'<Override PartName="/%s" ContentType="%s"/>' % (name.encode(), _RELS_TYPE))


def _fresh_ids(rels, count):
    """`count` relationship ids ("rIdN") that the relationships XML `rels` (or None) does not use."""
    used = set(re.findall(rb'\sId="([^"]*)"', rels or b""))
    ids = []
    n = 1
    while len(ids) < count:
        if b"rId%d" % n not in used:
            ids.append("rId%d" % n)
        n += 1
    return ids
