"""Templates read once and filled many times (the batch): each fill gets a
copy of the kept reading of its own."""

from __future__ import annotations

import io
import threading
from copy import copy

from .._ziparchive import QUICK, Deflated, Recent
from .markup import Unsupported
from .prepared import Prepared
from .reading import _Sheet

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
        self.stored = {}  # members every fill copies as stored, by name (see prepared._write_zip)
        self.deflated = {}  # sheet part -> [(start, end, Deflated)] of its sheet data
        self.streams = Recent(8)  # the deflated members recent fills wrote anew, by their bytes
        self.styles = Recent(4)  # styles.xml as recent fills wrote it, by the formats they added

    def prepared(self):
        with self.lock:
            if self.read is None and self.refused is None:
                try:
                    read = Prepared(self.path)
                except Unsupported as e:
                    self.refused = str(e)
                else:
                    # the sheets whose page headers or footers hold text (a fill
                    # may write them: each fill's copy gets its own)
                    read.header_texts = {id(s.ws) for s in read.sheets if _header_texts(s.ws.HeaderFooter)}
                    self.read = read
            read = self.read
        if self.refused is not None:
            raise Unsupported(self.refused)
        return _fill_copy(read, self)

    def stretches(self, sheet):
        """[(start, end, Deflated)]: the sheet data's runs of rows without
        a placeholder, deflated once for every fill (a fill deflates anew
        only what it changes; see _stretches)."""
        with self.lock:
            found = self.deflated.get(sheet.part)
            if found is None:
                found = self.deflated[sheet.part] = _stretches(sheet)
            return found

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


PIECE = 1 << 14  # a long run of rows no fill is known to touch is deflated in pieces of about this size
LEAST = 1 << 13  # a shorter run is left to each fill (a piece on its own deflates less well)


def _stretches(sheet):
    """The runs of rows that hold no placeholder, as (start, end, Deflated)
    in pieces of whole rows of at least PIECE bytes (where the run is long
    enough for two); runs shorter than LEAST are left out. A fill that
    writes into such a piece after all (a frame written down over the
    template's rows) deflates that piece anew."""
    open_end, body_end, _ = sheet.bounds
    hot = {r for r, _ in sheet.known}
    row_at = sheet.row_at
    cuts = []
    run = []  # where the rows of the current run start
    for at, in_run in [(open_end + row_at[r], r not in hot) for r in sheet.rows] + [(body_end, False)]:
        if in_run:
            run.append(at)
            continue
        if run and at - run[0] >= LEAST:
            piece = [run[0]]
            for start in run[1:]:
                if start - piece[-1] >= PIECE and at - start >= PIECE:
                    piece.append(start)
            piece.append(at)
            cuts += zip(piece, piece[1:])
        run = []
    mv = memoryview(sheet.data)
    return [(a, b, Deflated.of(mv[a:b], QUICK)) for a, b in cuts]


def _fill_copy(read, kept):
    """A Prepared for one fill, as `Prepared(path)` would give it, from
    the kept reading `read` (see KeptTemplate)."""
    new = object.__new__(Prepared)
    new.__dict__.update(read.__dict__)
    new.archive = _KeptArchive(kept)
    new.source = io.BytesIO(kept.data)
    new.stored = kept.stored
    new.kept = kept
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
        ws = _sheet_copy(sheet.ws, wb, id(sheet.ws) in read.header_texts)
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


def _sheet_copy(ws, wb, header_texts):
    from copy import deepcopy

    new = object.__new__(type(ws))
    new.__dict__.update(ws.__dict__)
    new._parent = wb
    new._cells = {key: _cell_copy(c, new) for key, c in ws._cells.items()}
    new._images = list(ws._images)
    new._charts = list(ws._charts)
    if header_texts:
        new.HeaderFooter = deepcopy(ws.HeaderFooter)  # a fill writes their texts
    return new


def _header_texts(hf) -> bool:
    """Do the page headers or footers hold any text?"""
    return any(getattr(getattr(item, part), "text", None) is not None for item in _header_items(hf)
               for part in ("left", "center", "right"))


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
