"""Workbooks filled in their own package.

GridFill's scan runs over light worksheets that hold only what the scan can
act on (the cells whose text may hold a placeholder, the merged ranges, one
cell at the sheet's far corner so that the scan's bounds are the sheet's),
built by the workbook library's own cell reader so that every value, type and
number format is what a full load would give. After the fill, only the cells
that changed are written into the template's package: each filled sheet is
rewritten row by row from its XML (rows without a change are copied as they
are), styles.xml gains an entry only when a value needs a new number format,
and every other member is copied with its compressed bytes as stored.

Whatever the light path cannot write with certainty is decided in one of two
places, neither of which evaluates anything twice:
- before the fill (`prepare` returns None): the caller then loads and fills
  the template with the workbook library as before;
- after the fill (`Prepared.replay` returns a workbook): the template is
  loaded with the library and the changes made on the light sheets are
  carried into it, then saved and restored as before.
"""

from __future__ import annotations

import bisect
import io
import math
import re
import threading
from copy import copy
from datetime import date, time, timedelta
from types import BuiltinFunctionType

from ._ziparchive import Member, NotPlain, PackageError, check_directory, deflate_pieces, fits, write_members

ENABLED = True  # module-level switch: False sends every call down the library's path
last_route = None  # how the last call went: "package", "replay" or the reason the library's path ran

_MAIN_NS = b"http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_WORKSHEET_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"
_SHEET_MAIN = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"
_HOOKS = ("restore_save", "restore_drawing_tags", "fix_workbook_relationships",
          "fix_worksheet_relationships", "fix_content_types")

_ROW = re.compile(rb"<row\b[^>]*?(?:/>|>.*?</row>)", re.S)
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
_DIMENSION = re.compile(rb'<dimension\b[^>]*?\sref="([^"]*)"')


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


def applies(module, filler, template_path, save_path=None) -> bool:
    """Does the light path apply to this call? Only when the caller has
    replaced none of the module's hooks, restoration is on and both paths
    are file names."""
    if not ENABLED or getattr(filler, "restore", None) is not True:
        return False
    if not isinstance(template_path, str) or not isinstance(save_path, str):
        return False
    import openpyxl
    from openpyxl.drawing.image import Image

    if getattr(module, "load_workbook", None) is not openpyxl.load_workbook:
        return False
    if getattr(module, "Image", None) is not Image:
        return False
    for name in _HOOKS:
        f = getattr(module, name, None)
        if not (isinstance(f, BuiltinFunctionType) and f.__self__ is module and f.__name__ == name):
            return False
    return True


def prepare(template_path):
    """A Prepared for the template, or None when the library's path must
    run (the template is then left to it, whatever is wrong with it). A
    KeptTemplate's path gets a fresh copy of the light workbook read once."""
    global last_route
    try:
        if type(template_path) is TemplatePath:
            return template_path.kept.prepared()
        return Prepared(template_path)
    except Unsupported as e:
        last_route = f"library: {e}"
        return None


class _Sheet:
    __slots__ = ("ws", "part", "data", "initial", "known", "style_of", "row_at", "rows", "cell_at", "elements", "hf")


from openpyxl.cell._writer import etree_write_cell  # noqa: E402
from openpyxl.xml.functions import tostring  # noqa: E402
from openpyxl.utils.cell import get_column_letter  # noqa: E402


try:
    import numpy

    _FAST_NUMBERS = (numpy.float64, numpy.int64, numpy.float32, numpy.int32)
except ImportError:  # pragma: no cover
    _FAST_NUMBERS = ()


class Prepared:
    def __init__(self, template_path):
        from openpyxl.reader.excel import ExcelReader
        from openpyxl.styles.stylesheet import apply_stylesheet

        self.path = template_path
        try:
            with open(template_path, "rb") as f:
                f.seek(0, 2)
                size = f.tell()
            reader = ExcelReader(template_path)
            self.archive = reader.archive
            # the template as it is now: save_path may name the same file
            self.source = open(template_path, "rb")
        except Exception as e:  # the library's path says what is wrong
            self.close()
            raise Unsupported(str(e)) from None
        try:
            self._check_members(size)
            reader.read_manifest()
            reader.read_strings()
            reader.read_workbook()
            reader.read_properties()
            reader.read_custom()
            reader.read_theme()
            apply_stylesheet(reader.archive, reader.wb)
        except (Unsupported, PackageError):
            self.close()
            raise
        except Exception as e:
            self.close()
            raise Unsupported(str(e)) from None
        self.wb = reader.wb
        self.workbook_parser = reader.parser
        try:
            self._sheets(reader)
        except (Unsupported, PackageError):
            self.close()
            raise
        except Exception as e:  # what a full load would also fail on: the library's path says it
            self.close()
            raise Unsupported(str(e)) from None
        except BaseException:
            self.close()
            raise

    def close(self):
        archive, self.archive = getattr(self, "archive", None), None
        if archive is not None:
            archive.close()
        source, self.source = getattr(self, "source", None), None
        if source is not None:
            source.close()

    # ------------------------------------------------------------------ reading
    def _check_members(self, size):
        infos = self.archive.infolist()
        try:
            check_directory(infos, size)
        except NotPlain as e:
            raise Unsupported(str(e)) from None
        self.infos = infos

    def _read(self, name):
        data = self.archive.read(name)
        if b"<!DOCTYPE" in data[:4096] or b"<!ENTITY" in data[:4096]:
            raise Unsupported("a document type declaration")
        return data

    def _sheets(self, reader):
        from openpyxl.worksheet._reader import WorkSheetParser

        wb = self.wb
        ct = {o.PartName: o.ContentType for o in reader.package.Override}
        wb_part = [k for k, v in ct.items() if v == _SHEET_MAIN]
        if len(wb_part) != 1:
            raise Unsupported("not a plain workbook")
        names = set(reader.valid_files)
        lower = {n.lower() for n in names}

        def case_slip(name):  # a part named only in another letter case: the restoration mends it
            return name not in names and name.lower() in lower
        self.sheets = []
        self.parser = WorkSheetParser(None, reader.shared_strings, False, wb.epoch, wb._date_formats,
                                      wb._timedelta_formats, False)
        strings = reader.shared_strings
        self.brace_strings = {str(i).encode() for i, s in enumerate(strings) if isinstance(s, str) and "{" in s}
        if any(not isinstance(s, str) for s in strings):
            raise Unsupported("rich text strings")
        for sheet, rel in reader.parser.find_sheets():
            import posixpath

            folder, base = posixpath.split(rel.target)
            if case_slip(rel.target) or case_slip(posixpath.join(folder, "_rels", base + ".rels")):
                raise Unsupported("part names that differ in letter case from their references")
            if rel.target not in names or "chartsheet" in rel.Type:
                continue  # the library skips them too (chart sheets are no worksheets)
            if rel.Type != _WORKSHEET_TYPE:
                raise Unsupported("a sheet of another kind")
            ws = wb.create_sheet(sheet.name)
            self.sheets.append(self._light(ws, rel.target, names))
        reader.parser.assign_names()

    def _light(self, ws, part, names):
        import posixpath
        from io import BytesIO
        from xml.parsers import expat

        from openpyxl.cell import Cell
        from openpyxl.comments.comment_sheet import CommentSheet
        from openpyxl.drawing.spreadsheet_drawing import SpreadsheetDrawing
        from openpyxl.packaging.relationship import RelationshipList, get_dependents
        from openpyxl.pivot.table import TableDefinition
        from openpyxl.reader.drawings import find_images
        from openpyxl.worksheet._reader import WorksheetReader
        from openpyxl.worksheet.table import Table
        from openpyxl.xml.constants import COMMENTS_NS
        from openpyxl.xml.functions import fromstring

        data = self._read(part)
        start = data.find(b"<sheetData")
        if start < 0 or b'xmlns="' + _MAIN_NS + b'"' not in data[:start]:
            raise Unsupported("a worksheet written with prefixes or another namespace")
        if data.startswith(b"/>", data.find(b">", start) - 1):
            body_start = body_end = data.find(b">", start) + 1
        else:
            body_start = data.find(b">", start) + 1
            body_end = data.find(b"</sheetData>", body_start)
            if body_end < 0:
                raise Unsupported("no end of the sheet data")
        try:
            expat.ParserCreate().Parse(data, True)
        except expat.ExpatError as e:
            raise Unsupported(f"not well formed: {e}") from None
        # the worksheet's elements after the sheet data, and its headers and
        # footers, which a fill may write (then put back as the library writes them)
        elements = _top_level(data, body_end if body_end == body_start else body_end + 12)
        hf_span = next(((a, b) for name, a, b, _ in elements if name == b"headerFooter"), None)
        sd = data[body_start:body_end]
        if b"<!" in sd or b"<?" in sd:  # the row and cell search reads markup, not comments or CDATA
            raise Unsupported("comments, character data sections or instructions in the sheet data")
        if b"&#" in sd and _BRACE_REF.search(sd):  # a brace written as a character reference
            raise Unsupported("braces written as character references")
        if _PREFIXED.search(sd):
            raise Unsupported("sheet data written with prefixes")
        if b"<f " in sd and b"{" in sd and b't="array"' in sd:
            raise Unsupported("array formulas beside braces")
        # every cell carries its reference (the common form first: one
        # capture each, no tuple per cell)
        letters = _CELL_LETTERS.findall(sd)
        count = sd.count(b"<c ") + sd.count(b"<c>") + sd.count(b"<c/>")
        if len(letters) == count:
            numbers = _CELL_NUMBERS.findall(sd)
        else:
            refs = _CELL_R.findall(sd)
            if len(refs) != len(_CELL_ANY.findall(sd)):
                raise Unsupported("cells without their reference")
            letters, numbers = zip(*refs) if refs else ((), ())
        row_at = {}
        rows = []
        for m in _ROW_R.finditer(sd):
            r = int(m.group(1))
            rows.append(r)
            row_at[r] = m.start()
        if len(rows) != sd.count(b"<row") or any(a >= b for a, b in zip(rows, rows[1:])):
            raise Unsupported("rows without their number, or out of order")
        max_row = max(map(int, set(numbers)), default=0)
        max_col = max(map(_column_number, set(letters)), default=0)

        # the cells whose text may hold a placeholder, in document order
        starts = {}  # start -> end of the cell's element
        pos = sd.find(b"{")
        while pos >= 0:
            s = sd.rfind(b"<c", 0, pos)
            while s >= 0 and sd[s + 2:s + 3] not in (b" ", b">", b"/", b"\t", b"\n", b"\r"):
                s = sd.rfind(b"<c", 0, s)
            if s >= 0:
                end = _element_end(sd, s, b"</c>")
                starts[s] = end
                pos = sd.find(b"{", max(end, pos + 1))
            else:
                pos = sd.find(b"{", pos + 1)
        if self.brace_strings:
            for m in _CELL_S.finditer(sd):
                if m.group(1) in self.brace_strings and m.start() not in starts:
                    starts[m.start()] = _element_end(sd, m.start(), b"</c>")
        # the library reads everything of the sheet but its cells, as a full
        # load would (and fails where that would fail)
        folder, base = posixpath.split(part)
        rels_path = posixpath.join(folder, "_rels", base + ".rels")
        rels = get_dependents(self.archive, rels_path) if rels_path in names else RelationshipList()
        ws._rels = rels
        library = WorksheetReader(ws, BytesIO(data[:body_start] + data[body_end:]), self.parser.shared_strings,
                                  False, False)
        library.bind_cells()
        known = set()
        style_of = {}
        cell_at = {}  # where a cell read from the template is, when it lies in its own row
        styles = self.wb._cell_styles
        strings = self.parser.shared_strings
        cells = ws._cells
        row_offsets = [row_at[r] for r in rows]
        for s in sorted(starts):
            end = starts[s]
            if end < 0:
                raise Unsupported("a cell that does not close")
            raw = sd[s:end]
            if b"<f" in raw and re.search(rb'<f\b[^>]*\st="', raw):
                # a shared formula's others are made from its first by the
                # reading in order; array and table formulas span cells
                raise Unsupported("a shared, array or table formula with braces")
            d = _plain_cell(raw, strings)
            if d is None:
                el = fromstring(b'<c xmlns="' + _MAIN_NS + b'"' + raw[2:])
                d = self.parser.parse_cell(el)
                d = (d["row"], d["column"], d["value"], d["data_type"], d["style_id"])
            row, column, value, data_type, style_id = d
            if style_id >= len(styles):
                raise Unsupported("a style past the style table")
            c = Cell(ws, row=row, column=column, style_array=styles[style_id])
            c._value = value
            c.data_type = data_type
            key = (row, column)
            cells[key] = c
            known.add(key)
            style_of[key] = style_id
            i = bisect.bisect_right(row_offsets, s) - 1
            if i >= 0 and rows[i] == row:
                cell_at[key] = (body_start + s, body_start + end)
        library.bind_merged_cells()
        library.bind_hyperlinks()
        library.bind_formatting()
        library.bind_col_dimensions()
        library.bind_row_dimensions()
        library.bind_tables()
        library.bind_properties()
        for r in rels.find(COMMENTS_NS):
            comment_sheet = CommentSheet.from_tree(fromstring(self._read(r.target)))
            for ref, comment in comment_sheet.comments:
                try:
                    ws[ref].comment = comment
                except AttributeError:
                    pass  # a merged cell: the library drops the comment with a warning
        for t in library.tables:
            Table.from_tree(fromstring(self._read(t)))
        for r in rels.find(SpreadsheetDrawing._rel_type):
            find_images(self.archive, r.target)  # read as the library would, not kept
        for r in rels.find(TableDefinition.rel_type):
            pivot = TableDefinition.from_tree(fromstring(self._read(r.Target)))
            pivot.cache = self.workbook_parser.pivot_caches[pivot.cacheId]
        if ws._cells:
            max_row = max(max_row, max(r for r, _ in ws._cells))
            max_col = max(max_col, max(c for _, c in ws._cells))
        if max_row and (max_row, max_col) not in ws._cells:
            ws._cells[(max_row, max_col)] = Cell(ws, row=max_row, column=max_col)
        sheet = _Sheet()
        sheet.ws, sheet.part, sheet.data = ws, part, data
        sheet.known = known
        sheet.cell_at = cell_at
        sheet.row_at = row_at
        sheet.rows = rows
        sheet.elements = elements
        sheet.hf = None
        if hf_span is not None and b"{" in data[hf_span[0]:hf_span[1]]:
            sheet.hf = (hf_span, _header_footer_xml(ws))
        sheet.style_of = style_of
        sheet.initial = {k: (c._value, c.data_type, _style_of(c), c.hyperlink, c.comment)
                         for k, c in ws._cells.items()}
        return sheet

    @property
    def worksheets(self):
        return [s.ws for s in self.sheets]

    # ------------------------------------------------------------------ after the fill
    def _changes(self, sheet):
        """{(row, column): cell} of what the fill changed; raises Unsupported
        for a change the light path cannot write."""
        from openpyxl.cell.rich_text import CellRichText
        from openpyxl.compat.numbers import NUMERIC_TYPES

        ws = sheet.ws
        if ws._charts:
            raise Unsupported("charts")
        changes = {}
        for key, state in sheet.initial.items():
            if key not in ws._cells:
                raise Unsupported("a cell gone")
        initial = sheet.initial
        for key, c in ws._cells.items():
            before = initial.get(key)
            if before is None and c._style is None and c._hyperlink is None and c._comment is None:
                v = c._value
                if v is None:
                    continue
                t = type(v)
                if (t is str and c.data_type == "s") or ((t is float or t is int or t in _FAST_NUMBERS)
                                                         and c.data_type == "n"):
                    changes[key] = c
                    continue
            now = (c._value, c.data_type, _style_of(c), c.hyperlink, c.comment)
            if before is not None:
                if before[0] is now[0] and before[1:] == now[1:]:
                    continue
            elif c._value is None and not c.has_style and c.hyperlink is None and c.comment is None:
                continue
            if (before is None and (c.hyperlink is not None or c.comment is not None)) or (
                    before is not None and (before[3] is not now[3] or before[4] is not now[4])):
                raise Unsupported("a link or a comment")
            base = before[2] if before is not None else _NO_STYLE
            if base[:12] != now[2][:12] or base[16:] != now[2][16:]:  # all but the number format
                raise Unsupported("a style beyond a number format")
            v = c._value
            rich = type(v) is CellRichText
            if not (v is None or rich or isinstance(v, (str, bool, date, time, timedelta))
                    or isinstance(v, NUMERIC_TYPES)):
                raise Unsupported("a value of another kind")
            if c.data_type not in ("s", "n", "b", "d", "e", "f") or (
                    c.data_type == "s" and not (rich or isinstance(v, (str, type(None))))) or (
                    c.data_type == "f" and not (type(v) is str and v.startswith("="))):
                raise Unsupported("a data type the light path does not write")
            changes[key] = c
        return changes

    def replay(self):
        """None when the light path can write the result; otherwise the
        template loaded by the library with the fill's changes carried in."""
        global last_route
        try:
            self.changes = [self._changes(s) for s in self.sheets]
            self.tail_edits = {}  # sheet part -> [(start, end, bytes)] after the sheet data
            self._plan_pictures()
            for sheet in self.sheets:
                if sheet.hf is not None:
                    (start, end), before = sheet.hf
                    now = _header_footer_xml(sheet.ws)
                    if now != before:
                        self.tail_edits.setdefault(sheet.part, []).append((start, end, now))
            last_route = "package"
            return None
        except Unsupported as e:
            last_route = f"replay: {e}"
        except BaseException:
            self.close()
            raise
        import murvel.gridfill as gridfill

        self.close()
        workbook = gridfill.load_workbook(self.path)
        for sheet, real in zip(self.sheets, workbook.worksheets):
            ws = sheet.ws
            for key, c in ws._cells.items():
                before = sheet.initial.get(key)
                now = (c._value, c.data_type, _style_of(c), c.hyperlink, c.comment)
                if before is not None and before[0] is now[0] and before[1:] == now[1:]:
                    continue
                if before is None and c._value is None and not c.has_style and c.hyperlink is None:
                    continue
                rc = real.cell(*key)
                base = before[2] if before is not None else _NO_STYLE
                if key in sheet.known:
                    # the light cell was read from the template: what it holds now is the result
                    restyled = base != now[2]
                else:
                    # a cell the light sheet held without the template's style: the
                    # value goes onto the template's cell as the fill would put it
                    # there (its style stays, a date takes a format only where it has
                    # none); a style the fill set beyond a number format comes along
                    restyled = base[:12] != now[2][:12] or base[16:] != now[2][16:]
                if restyled:
                    rc.style = c.style
                    for attr in ("font", "fill", "border", "alignment", "protection", "number_format"):
                        v = getattr(c, attr)
                        if v != getattr(rc, attr):
                            setattr(rc, attr, copy(v))
                if before is None or before[0] is not now[0]:
                    rc.value = c._value
                rc.data_type = c.data_type
                if key in sheet.known:
                    rc.number_format = c.number_format
                if (before[3] if before is not None else None) is not now[3]:
                    rc.hyperlink = copy(c.hyperlink)
            for image in ws._images:
                real.add_image(image)
            for chart in ws._charts:
                real.add_chart(chart)
        return workbook

    # ------------------------------------------------------------------ writing
    def write(self, path):
        try:
            self._write(path)
        finally:
            self.close()

    def _write(self, path):
        styles = _Styles(self)
        out_members = dict(self.picture_members)
        drop_calc = False
        for sheet, changes in zip(self.sheets, self.changes):
            edits = sorted(self.tail_edits.get(sheet.part, ()))
            if not changes and not edits:
                continue
            hits = []
            out_members[sheet.part] = deflate_pieces(self._sheet_xml(sheet, changes, styles, hits, edits), 1)
            drop_calc |= any(hits)
        if styles.changed:
            out_members["xl/styles.xml"] = styles.xml()
        names = {i.filename for i in self.infos}

        def now(name):
            return out_members[name] if name in out_members else self._read(name)

        if self.content_types:
            if _CONTENT_TYPES not in names:
                raise PackageError("the package has no content types")
            xml = now(_CONTENT_TYPES)
            end = xml.rfind(b"</Types>")
            if end < 0:
                raise PackageError("content types that do not close")
            out_members[_CONTENT_TYPES] = xml[:end] + b"".join(self.content_types) + xml[end:]
        drop = set()
        if drop_calc:
            for info in self.infos:
                if info.filename.lower().endswith("calcchain.xml"):
                    drop.add(info.filename)
            if drop:
                for name in ("xl/_rels/workbook.xml.rels", _CONTENT_TYPES):
                    if name not in names:
                        continue
                    xml = now(name)
                    new = re.sub(rb"<(?:Relationship|Override)\b[^>]*calcChain\.xml\"[^>]*/>", b"", xml)
                    if new != xml:
                        out_members[name] = new
        _write_zip(self.source, self.infos, out_members, drop, path)

    # ------------------------------------------------------------------ pictures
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
            used = set(re.findall(rb'\sId="([^"]*)"', rels or b""))
            ids = []
            for _ in images:
                n = 1
                while b"rId%d" % n in used:
                    n += 1
                used.add(b"rId%d" % n)
                ids.append("rId%d" % n)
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
            added = b"".join(new_rels(part, ids))
            if rels is None:
                members[rels_name] = _RELS_HEAD + added + b"</Relationships>"
                self._rels_type(rels_name, rels_default)
            else:
                end = rels.rfind(b"</Relationships>")
                if end < 0:
                    raise Unsupported("drawing relationships that do not close")
                members[rels_name] = rels[:end] + added + rels[end:]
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
            used = set(re.findall(rb'\sId="([^"]*)"', sheet_rels or b""))
            n = 1
            while b"rId%d" % n in used:
                n += 1
            rid = b"rId%d" % n
            rel = (b'<Relationship Id="%s" Type="%s" Target="%s"/>'
                   % (rid, _DRAWING_REL, posixpath.relpath(part, posixpath.dirname(sheet.part)).encode()))
            if sheet_rels is None:
                members[sheet_rels_name] = _RELS_HEAD + rel + b"</Relationships>"
                self._rels_type(sheet_rels_name, rels_default)
            else:
                end = sheet_rels.rfind(b"</Relationships>")
                if end < 0:
                    raise Unsupported("sheet relationships that do not close")
                members[sheet_rels_name] = sheet_rels[:end] + rel + sheet_rels[end:]
            tag = b'<drawing xmlns:r="%s" r:id="%s"/>' % (_R_NS.encode(), rid)
            self.tail_edits.setdefault(sheet.part, []).append((insert_at, insert_at, tag))
        media_of_sheets.extend(media)

    def _rels_type(self, name, rels_default):
        if not rels_default:
            self.content_types.append(b'<Override PartName="/%s" ContentType="%s"/>' % (name.encode(), _RELS_TYPE))

    def _sheet_xml(self, sheet, changes, styles, hits, edits=()):
        """The pieces of the sheet's XML with the changed cells written; a
        true value goes to `hits` where a formula of the template is overwritten."""
        data = sheet.data
        start = data.find(b"<sheetData")
        open_end = data.find(b">", start) + 1
        self_closed = data[open_end - 2:open_end] == b"/>"
        body_end = open_end if self_closed else data.find(b"</sheetData>", open_end)
        by_row = {}
        for key, cell in changes.items():
            by_row.setdefault(key[0], []).append((key[1], cell))
        mv = memoryview(data)  # pieces of the template's sheet go on uncopied
        o = open_end

        head = data[:open_end]
        if self_closed:
            head = data[:open_end - 2] + b">"
        yield (self._dimension(head, changes))
        # a changed cell read from the template is put in its place; another
        # change in an existing row rewrites that row (found by the offset
        # the first reading took); a new row goes before the first row of a
        # greater number
        cell_at = sheet.cell_at
        row_at = sheet.row_at
        cell = self._cell
        pos = o
        for r in sorted(by_row):
            row_cells = by_row[r]
            at = row_at.get(r)
            if at is not None:
                places = [cell_at.get((r, c)) for c, _ in row_cells]
                if None not in places:
                    for (begin, end), (_, changed) in sorted(zip(places, row_cells), key=lambda t: t[0][0]):
                        yield mv[pos:begin]
                        raw = data[begin:end]
                        hits.append(b"<f" in raw)
                        yield cell(sheet, styles, changed, raw)
                        pos = end
                    continue
                end = _element_end(data, o + at, b"</row>")
                yield mv[pos:o + at]
                row_xml, hit = self._merge_row(sheet, data[o + at:end], row_cells, styles)
                hits.append(hit)
                yield row_xml
                pos = end
            else:
                i = bisect.bisect_right(sheet.rows, r)
                at = o + row_at[sheet.rows[i]] if i < len(sheet.rows) else body_end
                yield mv[pos:at]
                pos = at
                row_cells.sort(key=lambda t: t[0])
                yield b'<row r="%d">' % r + b"".join([cell(sheet, styles, c, None) for _, c in row_cells]) + b"</row>"
        yield mv[pos:body_end]
        tail = open_end if self_closed else body_end
        if self_closed:
            yield b"</sheetData>"
        for start, end, replacement in edits:  # a drawing tag, the headers and footers written
            yield mv[tail:start]
            yield replacement
            tail = end
        yield mv[tail:]

    def _dimension(self, head, changes):
        m = _DIMENSION.search(head)
        if not m:
            return head
        from openpyxl.utils.cell import range_boundaries

        try:
            c1, r1, c2, r2 = range_boundaries(m.group(1).decode())
        except Exception:
            return head
        rows = [r for r, _ in changes]
        cols = [c for _, c in changes]
        r1, c1 = min([r1 or 1] + rows), min([c1 or 1] + cols)
        r2, c2 = max([r2 or 1] + rows), max([c2 or 1] + cols)
        ref = f"{get_column_letter(c1)}{r1}:{get_column_letter(c2)}{r2}".encode()
        if r1 == r2 and c1 == c2:
            ref = f"{get_column_letter(c1)}{r1}".encode()
        return head[:m.start(1)] + ref + head[m.end(1):]

    def _merge_row(self, sheet, row_xml, cells, styles):
        found = []
        for col, cell in cells:
            # the last of a reference written twice is the one a reading keeps
            at = row_xml.rfind(b'<c r="' + cell.coordinate.encode() + b'"')
            end = _element_end(row_xml, at, b"</c>") if at >= 0 else -1
            if end < 0:
                found = None
                break
            found.append((at, end, cell))
        if found is not None:
            found.sort(key=lambda t: t[0])
            out, pos, hit = [], 0, False
            for start, end, cell in found:
                raw = row_xml[start:end]
                out.append(row_xml[pos:start])
                hit |= b"<f" in raw
                out.append(self._cell(sheet, styles, cell, raw))
                pos = end
            out.append(row_xml[pos:])
            return b"".join(out), hit
        cells = dict(cells)
        tag_end = row_xml.find(b">") + 1
        if row_xml.endswith(b"/>") and tag_end == len(row_xml):
            inner, start_tag, closing = b"", row_xml[:-2] + b">", b"</row>"
        else:
            inner, start_tag, closing = row_xml[tag_end:-len(b"</row>")], row_xml[:tag_end], b"</row>"
        out = [start_tag]
        pos = 0
        hit = False
        found = [(_column_number(_CELL_R.match(m.group(0)).group(1)), m) for m in _CELL.finditer(inner)]
        if any(a >= b for (a, _), (b, _) in zip(found, found[1:])):
            # cells out of column order (or one column twice, the last read
            # winning): the row is written again in column order
            by_col = {col: m.group(0) for col, m in found}
            for col in by_col:
                if col in cells:
                    hit |= b"<f" in by_col[col]
                    by_col[col] = self._cell(sheet, styles, cells.pop(col), by_col[col])
            for col, c in cells.items():
                by_col[col] = self._cell(sheet, styles, c, None)
            tail = inner[found[-1][1].end():]
            return start_tag + b"".join(by_col[c] for c in sorted(by_col)) + tail + closing, hit
        for m in _CELL.finditer(inner):
            raw = m.group(0)
            rm = _CELL_R.match(raw)
            col = _column_number(rm.group(1))
            for c in sorted(k for k in cells if k < col):
                out.append(inner[pos:m.start()])
                pos = m.start()
                out.append(self._cell(sheet, styles, cells.pop(c), None))
            if col in cells:
                out.append(inner[pos:m.start()])
                hit |= b"<f" in raw
                out.append(self._cell(sheet, styles, cells.pop(col), raw))
                pos = m.end()
        tail = inner[pos:]
        # cells after the last: before any extension list of the row
        out.append(tail if not cells else b"")
        for c in sorted(cells):
            out.append(self._cell(sheet, styles, cells[c], None))
        if cells:
            out.append(tail)
        out.append(closing)
        return b"".join(out), hit

    def _cell(self, sheet, styles, cell, template_raw):
        """A changed cell as the library's writer writes it."""
        key = (cell.row, cell.column)
        known = key in sheet.known
        if template_raw is None and not known and cell._style is None:
            v = cell._value
            t = type(v)
            if t is str and cell.data_type == "s" and v and "\r" not in v:
                space = b' xml:space="preserve"' if v != v.strip() else b""
                return (b'<c r="' + _letters(key[1]) + b"%d" % key[0] + b'" t="inlineStr"><is><t' + space + b">"
                        + _escape(v) + b"</t></is></c>")
            if (t is float or t is int or t in _FAST_NUMBERS) and cell.data_type == "n" and math.isfinite(v):
                return b'<c r="%s%d" t="n"><v>%.16g</v></c>' % (_letters(key[1]), key[0], v)
        target = cell
        if known:
            base = sheet.style_of[key]  # the light cell carries the template's style
            v = cell._value
            if type(v) is str and cell.data_type == "s" and v and "\r" not in v and \
                    _style_of(cell) == sheet.initial[key][2]:
                space = b' xml:space="preserve"' if v != v.strip() else b""
                return (b'<c r="' + _letters(key[1]) + b"%d" % key[0] + (b'" s="%d"' % base if base else b'"')
                        + b' t="inlineStr"><is><t' + space + b">" + _escape(v) + b"</t></is></c>")
        elif template_raw is not None:
            m = _CELL_STYLE.search(template_raw[:template_raw.find(b">")])
            base = int(m.group(1)) if m else 0
            # the value lands on the template's cell, whose style stays (a
            # date keeps a date format the cell has)
            from openpyxl.cell import Cell

            styles_ = self.wb._cell_styles
            target = Cell(cell.parent, row=cell.row, column=cell.column,
                          style_array=styles_[base] if base < len(styles_) else None)
            target.value = cell._value
            target.data_type = cell.data_type
        else:
            base = 0
        # the library's writer makes the cell (formulas, rich text, dates as
        # it writes them); its style is the template's index for the format
        kept = _Written()
        etree_write_cell(kept, None, target, False)
        element = kept.element
        sid = styles.index(base, target.number_format)
        if sid:
            attrs = list(element.attrib.items())
            element.attrib.clear()
            element.set("r", attrs[0][1])
            element.set("s", str(sid))
            for name, value in attrs[1:]:
                element.set(name, value)
        return tostring(element)


class _Written:
    """Takes the element the library's cell writer writes."""

    __slots__ = ("element",)

    def write(self, element):
        self.element = element


_PLAIN_CELL = re.compile(
    rb'<c r="([A-Z]{1,3})([0-9]+)"(?: s="([0-9]+)")? t="(inlineStr|s)">'
    rb'(?:<is><t(?: xml:space="preserve")?>([^<&\r]*)</t></is>|<v>([0-9]+)</v>)</c>\Z')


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


def _header_footer_xml(ws) -> bytes:
    tree = ws.HeaderFooter.to_tree()
    return b"" if tree is None else tostring(tree)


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
        s = self._xml.find(b"<cellXfs")
        e = self._xml.find(b"</cellXfs>", s)
        if s < 0 or e < 0:
            raise PackageError("styles without cell formats")
        self.xfs = re.findall(rb"<xf\b[^>]*?(?:/>|>.*?</xf>)", self._xml[s:e], re.S)
        self.customs = {}
        self.ids = set()
        for m in re.finditer(rb"<numFmt\b[^>]*>", self._xml):
            i = re.search(rb'\snumFmtId="(\d+)"', m.group(0))
            c = re.search(rb'\sformatCode="([^"]*)"', m.group(0))
            if i is None or c is None:
                raise PackageError("a number format without its id or code")
            self.customs.setdefault(_unescape(c.group(1)), int(i.group(1)))
            self.ids.add(int(i.group(1)))
        self.next_id = max([163] + list(self.ids)) + 1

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
        xml = self._xml
        s = xml.find(b"<cellXfs")
        e = xml.find(b"</cellXfs>", s)
        head = xml[s:xml.find(b">", s) + 1]
        new_head = re.sub(rb'count="\d+"', b'count="%d"' % (len(self.xfs) + len(self.new_xfs)), head)
        xml = xml[:s] + new_head + xml[s + len(head):e] + b"".join(self.new_xfs) + xml[e:]
        if self.new_formats:
            fmts = b"".join(b'<numFmt numFmtId="%d" formatCode="%s"/>' % (i, _attr(c)) for c, i in self.new_formats.items())
            n = xml.find(b"<numFmts")
            if n >= 0 and xml.find(b"</numFmts>", n) >= 0:
                e = xml.find(b"</numFmts>", n)
                head = xml[n:xml.find(b">", n) + 1]
                count = len(re.findall(rb"<numFmt\b", xml[n:e])) + len(self.new_formats)
                new_head = re.sub(rb'count="\d+"', b'count="%d"' % count, head)
                xml = xml[:n] + new_head + xml[n + len(head):e] + fmts + xml[e:]
            elif n >= 0:
                end = xml.find(b">", n) + 1
                xml = xml[:n] + b'<numFmts count="%d">' % len(self.new_formats) + fmts + b"</numFmts>" + xml[end:]
            else:
                root = xml.find(b"<styleSheet")
                end = xml.find(b">", root) + 1
                xml = xml[:end] + b'<numFmts count="%d">' % len(self.new_formats) + fmts + b"</numFmts>" + xml[end:]
        return xml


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


def _write_zip(src, infos, new_members, drop, path):
    """The template's members in their order: those in new_members deflated
    anew, those in drop left out, every other one copied as stored. Every
    member is gathered before save_path is opened: it may be the template."""
    members = []
    for info in infos:
        name = info.filename
        if name in drop:
            continue
        if name in new_members:
            member = new_members[name]
            data, crc, size = member if isinstance(member, tuple) else deflate_pieces([member], 1)
            members.append(Member.replacing(info, data, crc, size))
        else:
            members.append(Member.stored(src, info))
    names = {info.filename for info in infos}
    for name, member in new_members.items():
        if name not in names:  # a part the fill added (a drawing, a picture)
            data, crc, size = member if isinstance(member, tuple) else deflate_pieces([member], 1)
            members.append(Member(name, data, crc, size))
    if not fits(members):
        raise PackageError("the filled package is past the plain ZIP limits")
    with open(path, "wb") as out:
        write_members(out, members)


# ------------------------------------------------------------ templates read once
class TemplatePath(str):
    """The path of a template's file that a KeptTemplate read: `prepare`
    gives each fill of it a fresh light workbook made from what was read;
    the library's path reads the file at the path as any other."""

    __slots__ = ("kept",)


# the workbook's collections a fill may add to (a date's number format, its cell format; the
# named styles are copied beside them)
_STYLE_LISTS = ("_cell_styles", "_number_formats", "_fonts", "_fills", "_borders", "_alignments", "_protections")


class KeptTemplate:
    """A template filled many times: its package is read (manifest, shared
    strings, styles, the light sheets) at the first fill the light path
    takes, and each fill gets a copy of that reading of its own. The copy
    holds anew what a fill changes: the light sheets' cells and their
    styles, pictures and charts added, the page headers and footers, and the
    workbook's style collections; everything else, which a fill only reads,
    is shared. A template the light path refuses is refused once, with the
    same reason for every fill; a package error is met anew at each fill,
    as it would be without the reading kept."""

    def __init__(self, path: str, data: bytes):
        self.path = TemplatePath(path)
        self.path.kept = self
        self.data = data  # the file's bytes: each fill's output copies members from them
        self.lock = threading.Lock()
        self.read = None
        self.refused = None
        self.members = {}  # members read after a fill (styles, relationships), by name

    def prepared(self):
        with self.lock:
            if self.read is None and self.refused is None:
                try:
                    self.read = Prepared(self.path)
                except Unsupported as e:
                    self.refused = str(e)
        if self.refused is not None:
            raise Unsupported(self.refused)
        return _fill_copy(self.read, self)

    def member(self, name):
        with self.lock:
            data = self.members.get(name)
            if data is None:
                data = self.members[name] = self.read.archive.read(name)
            return data

    def close(self):
        with self.lock:
            read, self.read = self.read, None
        if read is not None:
            read.close()


class _KeptArchive:
    """What a fill's copy reads members through: the kept template's."""

    __slots__ = ("kept",)

    def __init__(self, kept):
        self.kept = kept

    def read(self, name):
        return self.kept.member(name)

    def close(self):
        pass


def _fill_copy(read, kept):
    """A Prepared for one fill, as `Prepared(path)` would give it, from
    the kept reading `read` (see KeptTemplate)."""
    new = object.__new__(Prepared)
    new.__dict__.update(read.__dict__)
    new.archive = _KeptArchive(kept)
    new.source = io.BytesIO(kept.data)
    old_wb = read.wb
    wb = object.__new__(type(old_wb))
    wb.__dict__.update(old_wb.__dict__)
    for name in _STYLE_LISTS:
        setattr(wb, name, _indexed_copy(getattr(old_wb, name)))
    # a named style a fill applies (a link's "Hyperlink") joins this fill's list
    named = old_wb._named_styles
    wb._named_styles = type(named).__new__(type(named))
    list.extend(wb._named_styles, named)
    wb._named_styles.__dict__.update(named.__dict__)
    copies = {}
    sheets = []
    for sheet in read.sheets:
        ws = _sheet_copy(sheet.ws, wb)
        copies[id(sheet.ws)] = ws
        s = _Sheet()
        for name in _Sheet.__slots__:
            setattr(s, name, getattr(sheet, name))
        s.ws = ws  # `initial` stays shared: the copied cells hold the very same values
        sheets.append(s)
    wb._sheets = [copies.get(id(ws), ws) for ws in old_wb._sheets]
    new.wb = wb
    new.sheets = sheets
    return new


def _indexed_copy(items):
    """A copy of the library's indexed list in the state the list is in."""
    new = type(items).__new__(type(items))
    list.extend(new, items)
    new.__dict__.update(items.__dict__)
    new._dict = dict(items._dict)
    return new


def _sheet_copy(ws, wb):
    from copy import deepcopy

    new = object.__new__(type(ws))
    new.__dict__.update(ws.__dict__)
    new._parent = wb
    new._cells = {key: _cell_copy(c, new) for key, c in ws._cells.items()}
    new._images = list(ws._images)
    new._charts = list(ws._charts)
    hf = ws.HeaderFooter
    if any(getattr(getattr(item, part), "text", None) is not None for item in _header_items(hf)
           for part in ("left", "center", "right")):
        new.HeaderFooter = deepcopy(hf)  # a fill writes their texts
    return new


def _header_items(hf):
    for name in ("oddHeader", "evenHeader", "firstHeader", "oddFooter", "evenFooter", "firstFooter"):
        item = getattr(hf, name, None)
        if item is not None:
            yield item


_slot_names: dict = {}


def _cell_copy(cell, ws):
    cls = type(cell)
    names = _slot_names.get(cls)
    if names is None:
        names = _slot_names[cls] = tuple(
            n for k in cls.__mro__ for n in ((k.__dict__.get("__slots__", ()),) if isinstance(
                k.__dict__.get("__slots__", ()), str) else k.__dict__.get("__slots__", ()))
            if n not in ("__dict__", "__weakref__", "parent", "_style"))
    new = cls.__new__(cls)
    for name in names:
        try:
            setattr(new, name, getattr(cell, name))
        except AttributeError:
            pass
    new.parent = ws
    new._style = copy(cell._style)
    return new
