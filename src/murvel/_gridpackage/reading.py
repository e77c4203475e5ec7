"""Reading a template's package for the engine: the directory checked, the
workbook's parts read by the library's readers, and each worksheet as a light
sheet that holds only what the fill can act on."""

from __future__ import annotations

import re

from .._ziparchive import NotPlain, check_directory
from ._sheetxml import scan
from .markup import _DIMENSION, _MAIN_NS, Unsupported, _sheet_data, _style_of, _top_level
from .cells import _header_footer_xml

_ENCODING = re.compile(rb"""<\?xml[^>]*?\sencoding\s*=\s*["']([^"']*)["']""")
_WORKSHEET_TYPE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet"
_SHEET_MAIN = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"


class _Sheet:
    """A worksheet as the engine read it: the light sheet, its part and bytes,
    the cells read and where they stand, its rows, and the elements after
    its sheet data."""

    __slots__ = ("ws", "part", "data", "bounds", "dimension", "initial", "known", "style_of", "row_at", "rows",
                 "cell_at", "elements", "hf")


class Reading:
    """The reading half of a Prepared (see prepared.py)."""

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
        # one byte per shared string: does it hold a brace?
        self.brace_strings = bytes(isinstance(s, str) and "{" in s for s in strings)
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
        bounds = body_start, body_end, _ = _sheet_data(data)
        if body_end < 0:
            raise Unsupported("no end of the sheet data")
        # one native pass over the sheet data: its rows, its extent, the
        # cells whose text may hold a placeholder (read in their plain forms),
        # and whether it is surely well formed
        scanned = scan(memoryview(data)[body_start:body_end], self.brace_strings)
        if type(scanned) is str:
            raise Unsupported(scanned)
        max_row, max_col, rows, row_at, candidates, well_formed = scanned
        # the rest of the part is parsed by the library's reader below; the
        # sheet data is parsed here only when the scan could not be sure of it
        declared = _ENCODING.search(data, 0, start)
        if not well_formed or (declared and declared.group(1).lower() != b"utf-8"):
            try:
                expat.ParserCreate().Parse(data, True)
            except expat.ExpatError as e:
                raise Unsupported(f"not well formed: {e}") from None
        # the worksheet's elements after the sheet data, and its headers and
        # footers, which a fill may write (then put back as the library writes them)
        elements = _top_level(data, body_end if body_end == body_start else body_end + 12)
        hf_span = next(((a, b) for name, a, b, _ in elements if name == b"headerFooter"), None)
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
        plain = {i for i, style in enumerate(styles) if not any(style)}
        for s, end, row, column, own_row, style_id, kind, payload in candidates:
            if kind == 1:
                value, data_type = payload, "s"
            elif kind == 2:
                value, data_type = strings[payload], "s"
            else:
                el = fromstring(b'<c xmlns="' + _MAIN_NS + b'"' + data[body_start + s + 2:body_start + end])
                d = self.parser.parse_cell(el)
                row, column, value, data_type, style_id = (d["row"], d["column"], d["value"], d["data_type"],
                                                           d["style_id"])
            if style_id >= len(styles):
                raise Unsupported("a style past the style table")
            # a cell of a style with every id 0 holds none, as a cell the fill
            # makes (the library makes its style when one is set or read)
            c = Cell(ws, row=row, column=column, style_array=styles[style_id] if style_id not in plain else None)
            c._value = value
            c.data_type = data_type
            key = (row, column)
            cells[key] = c
            known.add(key)
            style_of[key] = style_id
            if own_row:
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
        sheet.bounds = bounds
        sheet.dimension = _dimension_of(data, body_start)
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


def _dimension_of(data, end):
    """(where the dimension's reference starts and ends, its first column
    and row, its last column and row) in the worksheet's bytes before
    `end`; None where there is no dimension or its reference is not one
    (then left as it is). A part of the reference may be None ("A:C")."""
    from openpyxl.utils.cell import range_boundaries

    m = _DIMENSION.search(data, 0, end)
    if not m:
        return None
    try:
        return (m.start(1), m.end(1), *range_boundaries(m.group(1).decode()))
    except Exception:
        return None
