"""A template's package read for one fill (see the package's docstring):
what the fill changed, the replay through the library when the engine
cannot write it, and the output written as the template's package."""

from __future__ import annotations

import gc
import re
import sys
from contextlib import contextmanager
from copy import copy
from datetime import date, time, timedelta

from .._ziparchive import QUICK, STREAM_SIZE, Member, PackageError, deflate_pieces, fits, write_members
from .cells import SheetWriting, _FAST_NUMBERS, _header_footer_xml, _written_natively
from .markup import _NO_STYLE, Unsupported, _style_of
from .pictures import _CONTENT_TYPES, Pictures
from .reading import Reading
from .styles import _Styles


def _say(route):
    """How the call went, for murvel._gridpackage.last_route."""
    sys.modules[__package__].last_route = route


@contextmanager
def _collector_held():
    """The cyclic garbage collector held off while the engine reads or
    writes a package (no code of the caller's runs then): what it makes is
    mostly cells that live on, which the collector would walk again and
    again; the collections resume after."""
    if not gc.isenabled():
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


class Prepared(Reading, SheetWriting, Pictures):
    """One fill's reading of a template's package: the light sheets the
    fill runs over (`worksheets`), then `replay()` and `write(path)`."""

    kept = None  # the KeptTemplate a fill's copy comes from
    stored = None  # {name: Member} of the members copied as stored (a kept template's)

    def __init__(self, template_path):
        with _collector_held():
            self._prepare(template_path)

    def _prepare(self, template_path):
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

    @property
    def worksheets(self):
        return [s.ws for s in self.sheets]

    # ------------------------------------------------------------------ after the fill

    def _changes(self, sheet, fast):
        """{(row, column): cell} of what the fill changed; raises Unsupported
        for a change the light path cannot write. `fast` gets the native
        writer's item (see cells.SheetWriting._cell) of each changed cell
        that is a plain text or number, new or read from the template."""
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
        known = sheet.known
        written_natively = _written_natively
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
                    if written_natively(v, c.data_type):
                        fast[key] = (key[0], key[1], 0, v)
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
            if key in known and now[2] == before[2] and written_natively(v, c.data_type):
                fast[key] = (key[0], key[1], sheet.style_of[key], v)  # a text or number on the template's style
        return changes

    def replay(self):
        """None when the light path can write the result; otherwise the
        template loaded by the library with the fill's changes carried in."""
        try:
            self.fast = [{} for _ in self.sheets]
            with _collector_held():
                self.changes = [self._changes(s, f) for s, f in zip(self.sheets, self.fast)]
            self.tail_edits = {}  # sheet part -> [(start, end, bytes)] after the sheet data
            self._plan_pictures()
            for sheet in self.sheets:
                if sheet.hf is not None:
                    (start, end), before = sheet.hf
                    now = _header_footer_xml(sheet.ws)
                    if now != before:
                        self.tail_edits.setdefault(sheet.part, []).append((start, end, now))
            _say("package")
            return None
        except Unsupported as e:
            _say(f"replay: {e}")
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
            with _collector_held():
                self._write(path)
        finally:
            self.close()

    def _write(self, path):
        styles = _Styles(self)
        out_members = dict(self.picture_members)
        drop_calc = False
        for sheet, changes, fast in zip(self.sheets, self.changes, self.fast):
            edits = sorted(self.tail_edits.get(sheet.part, ()))
            if not changes and not edits:
                continue
            hits = []
            stretches = self.kept.stretches(sheet) if self.kept is not None else ()
            out_members[sheet.part] = deflate_pieces(
                self._sheet_xml(sheet, changes, fast, styles, hits, edits, stretches), QUICK)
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
        _write_zip(self.source, self.infos, out_members, drop, path, self.stored,
                   self.kept.streams if self.kept is not None else None)

    # ------------------------------------------------------------------ pictures


def _write_zip(src, infos, new_members, drop, path, stored=None, streams=None):
    """The template's members in their order: those in new_members deflated
    anew, those in drop left out, every other one copied as stored (taken
    from `stored`, {name: Member}, where it is there, and kept in it). A new
    member given as bytes that a recent fill wrote too is taken from
    `streams` (a Recent) where it is there, and kept in it.
    Every member is gathered before save_path is opened: it may be the
    template."""

    def deflated(member):
        if isinstance(member, tuple):
            return member
        if streams is None or type(member) is not bytes or len(member) > STREAM_SIZE:
            return deflate_pieces([member], QUICK)
        return streams.made(member, lambda: deflate_pieces([member], QUICK))

    members = []
    for info in infos:
        name = info.filename
        if name in drop:
            continue
        if name in new_members:
            members.append(Member.replacing(info, *deflated(new_members[name])))
        elif stored is not None:
            member = stored.get(name)
            if member is None:
                member = stored[name] = Member.stored(src, info)
            members.append(member)
        else:
            members.append(Member.stored(src, info))
    names = {info.filename for info in infos}
    for name, member in new_members.items():
        if name not in names:  # a part the fill added (a drawing, a picture)
            members.append(Member(name, *deflated(member)))
    if not fits(members):
        raise PackageError("the filled package is past the plain ZIP limits")
    with open(path, "wb") as out:
        write_members(out, members)


# ------------------------------------------------------------ templates read once
