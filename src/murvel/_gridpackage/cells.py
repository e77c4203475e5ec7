"""Writing a filled sheet: its XML copied once from the template's bytes,
with the changed cells written as the library writes them, new rows put
in order, and the edits after the sheet data (a drawing tag, the page
headers and footers) made in place. The pieces are put together, and the
plain texts and numbers written, by the native writer (_sheetxml.render)."""

from __future__ import annotations

import bisect
import math
from datetime import date, time, timedelta

from openpyxl.cell._writer import etree_write_cell
from openpyxl.utils.cell import get_column_letter
from openpyxl.utils.datetime import to_excel
from openpyxl.xml.functions import tostring

from .._ziparchive import Deflated
from ._sheetxml import render
from .markup import _CELL, _CELL_R, _CELL_STYLE, _column_number, _element_end, _style_of

try:
    import numpy

    _FAST_NUMBERS = (numpy.float64, numpy.int64, numpy.float32, numpy.int32)
except ImportError:  # pragma: no cover
    _FAST_NUMBERS = ()


def _written_natively(v, data_type) -> bool:
    """Is this a value the native writer writes as the library does: a text
    (not empty, no carriage return) or a finite number?"""
    t = type(v)
    if t is str:
        return data_type == "s" and v != "" and "\r" not in v
    return (t is float or t is int or t in _FAST_NUMBERS) and data_type == "n" and math.isfinite(v)


def _rendered(items, step=4096):
    """The sheet's bytes in stretches of `step` items (the deflater takes
    them as they come: the whole sheet is never held written out)."""
    for k in range(0, len(items), step):
        yield render(items[k:k + step])


def _rendered_around(items, step=4096):
    """The same, with the Deflated items among them passed on as they are."""
    run = []
    for item in items:
        if type(item) is Deflated:
            yield from _rendered(run, step)
            run = []
            yield item
        else:
            run.append(item)
    yield from _rendered(run, step)


def _first(t):
    return t[0]


def _date_number(cell):
    """The number the library's writer writes for the cell's date, time or
    duration (its serial day in the workbook's epoch), or None where it
    writes something else (an ISO text, an error for a time zone)."""
    v = cell._value
    if not isinstance(v, (date, time, timedelta)) or getattr(v, "tzinfo", None) is not None:
        return None
    wb = cell.parent.parent
    if wb.iso_dates and not isinstance(v, timedelta):
        return None
    number = to_excel(v, wb.epoch)
    if type(number) not in (int, float) or not math.isfinite(number):
        return None
    return number


class _Written:
    """Takes the element the library's cell writer writes."""

    __slots__ = ("element",)

    def write(self, element):
        self.element = element


def _header_footer_xml(ws) -> bytes:
    tree = ws.HeaderFooter.to_tree()
    return b"" if tree is None else tostring(tree)


class SheetWriting:
    """The sheet-writing half of a Prepared (see prepared.py)."""

    def _sheet_xml(self, sheet, changes, fast, styles, hits, edits=(), stretches=()):
        """The sheet's XML with the changed cells written, in pieces; a true value goes
        to `hits` where a formula of the template is overwritten. `fast`:
        the items of plain cells, made as the changes were found.
        `stretches`: [(start, end, Deflated)] of the sheet data, in order;
        one that no change falls in goes out as it was deflated."""
        data = sheet.data
        open_end, body_end, self_closed = sheet.bounds
        mv = memoryview(data)  # pieces of the template's sheet go on uncopied
        o = open_end

        head = data[:open_end]
        if self_closed:
            head = data[:open_end - 2] + b">"
        # the pieces: bytes, and (row, column, style, value) for the cells
        # written natively (see _cell)
        out = [self._dimension(sheet, head, changes)]
        put = out.append
        cell_at = sheet.cell_at
        row_at = sheet.row_at
        cell = self._cell
        # a changed cell read from the template goes in its place, unless its
        # row changes in another way too; the other changes are gathered by
        # row: an existing row is written again (found by the offset the
        # reading took), a new one goes before the first row of a greater number
        placed = [k for k in changes if k in cell_at]
        by_row = {}
        if len(placed) != len(changes):
            for key, c in changes.items():
                if key not in cell_at:
                    row_cells = by_row.get(key[0])
                    if row_cells is None:
                        by_row[key[0]] = [(key[1], c)]
                    else:
                        row_cells.append((key[1], c))
            if any(k[0] in by_row for k in placed):
                for k in placed:
                    if k[0] in by_row:
                        by_row[k[0]].append((k[1], changes[k]))
                placed = [k for k in placed if k[0] not in by_row]
        # (where, row, end, kind, what): 0 a cell in its place, 1 a row
        # written again, 2 a new row
        writes = [(begin, k[0], end, 0, k) for k in placed for begin, end in (cell_at[k],)]
        rows = sheet.rows
        for r in by_row:
            at = row_at.get(r)
            if at is not None:
                writes.append((o + at, r, _element_end(data, o + at, b"</row>"), 1, r))
            else:
                i = bisect.bisect_right(rows, r)
                at = o + row_at[rows[i]] if i < len(rows) else body_end
                writes.append((at, r, at, 2, r))
        writes.sort()
        starts = [a for a, _, _ in stretches]

        def template(p, q):  # the template's bytes from p to q
            i = bisect.bisect_left(starts, p)
            while i < len(starts) and stretches[i][1] <= q:
                a, b, kept = stretches[i]
                if a > p:
                    put(mv[p:a])
                put(kept)
                p = b
                i += 1
            put(mv[p:q])

        pos = o
        for begin, r, end, kind, what in writes:
            template(pos, begin)
            if kind == 0:
                hits.append(data.find(b"<f", begin, end) >= 0)
                item = fast.get(what)
                put(item if item is not None else cell(sheet, styles, changes[what], data[begin:end]))
            elif kind == 1:
                hits.append(self._merge_row(sheet, data[begin:end], by_row[r], styles, out))
            else:
                row_cells = by_row[r]
                row_cells.sort()  # (column, cell): no column twice
                put(b'<row r="%d">' % r)
                for c, changed in row_cells:
                    item = fast.get((r, c))
                    put(item if item is not None else cell(sheet, styles, changed, None))
                put(b"</row>")
            pos = end
        template(pos, body_end)
        tail = open_end if self_closed else body_end
        if self_closed:
            put(b"</sheetData>")
        for start, end, replacement in edits:  # a drawing tag, the headers and footers written
            put(mv[tail:start])
            put(replacement)
            tail = end
        put(mv[tail:])
        return _rendered_around(out) if stretches else _rendered(out)

    def _dimension(self, sheet, head, changes):
        """The sheet's head with its dimension grown to take in the changes."""
        found = sheet.dimension
        if found is None:
            return head
        start, end, c1, r1, c2, r2 = found
        if changes:
            cols = {c for _, c in changes}
            r1, c1 = min(r1 or 1, min(changes)[0]), min(c1 or 1, min(cols))
            r2, c2 = max(r2 or 1, max(changes)[0]), max(c2 or 1, max(cols))
        else:
            r1, c1, r2, c2 = r1 or 1, c1 or 1, r2 or 1, c2 or 1
        ref = f"{get_column_letter(c1)}{r1}:{get_column_letter(c2)}{r2}".encode()
        if r1 == r2 and c1 == c2:
            ref = f"{get_column_letter(c1)}{r1}".encode()
        return head[:start] + ref + head[end:]

    def _merge_row(self, sheet, row_xml, cells, styles, out):
        """Puts the row with its changed cells written into `out`; True
        where a formula of the template is overwritten."""
        put = out.append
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
            found.sort(key=_first)
            pos, hit = 0, False
            for start, end, cell in found:
                raw = row_xml[start:end]
                put(row_xml[pos:start])
                hit |= b"<f" in raw
                put(self._cell(sheet, styles, cell, raw))
                pos = end
            put(row_xml[pos:])
            return hit
        cells = dict(cells)
        tag_end = row_xml.find(b">") + 1
        if row_xml.endswith(b"/>") and tag_end == len(row_xml):
            inner, start_tag, closing = b"", row_xml[:-2] + b">", b"</row>"
        else:
            inner, start_tag, closing = row_xml[tag_end:-len(b"</row>")], row_xml[:tag_end], b"</row>"
        put(start_tag)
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
            out += [by_col[c] for c in sorted(by_col)]
            put(inner[found[-1][1].end():])
            put(closing)
            return hit
        for m in _CELL.finditer(inner):
            raw = m.group(0)
            rm = _CELL_R.match(raw)
            col = _column_number(rm.group(1))
            for c in sorted(k for k in cells if k < col):
                put(inner[pos:m.start()])
                pos = m.start()
                put(self._cell(sheet, styles, cells.pop(c), None))
            if col in cells:
                put(inner[pos:m.start()])
                hit |= b"<f" in raw
                put(self._cell(sheet, styles, cells.pop(col), raw))
                pos = m.end()
        tail = inner[pos:]
        # cells after the last: before any extension list of the row
        if not cells:
            put(tail)
        for c in sorted(cells):
            put(self._cell(sheet, styles, cells[c], None))
        if cells:
            put(tail)
        put(closing)
        return hit

    def _cell(self, sheet, styles, cell, template_raw):
        """A changed cell as the library's writer writes it: its bytes, or
        (row, column, style, value) for a plain text or number, which the
        native writer writes as the library would."""
        key = (cell.row, cell.column)
        known = key in sheet.known
        if template_raw is None and not known and cell._style is None:
            # a plain text or a number without a style: written natively
            if _written_natively(cell._value, cell.data_type):
                return (key[0], key[1], 0, cell._value)
        target = cell
        if known:
            base = sheet.style_of[key]  # the light cell carries the template's style
            v = cell._value
            if _written_natively(v, cell.data_type) and _style_of(cell) == sheet.initial[key][2]:
                return (key[0], key[1], base, v)  # a text or number on the template's style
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
        if target.data_type == "d" and target._hyperlink is None:
            number = _date_number(target)
            if number is not None:  # a date as the library writes it: its number on the style for its format
                return (key[0], key[1], styles.index(base, target.number_format), number)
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
