"""One template, held in memory and filled many times over.

What the batch module and ``murvel.fill`` run in each worker: the template's
bytes become a prepared template once per process, and every fill of it
writes its output whole or not at all (a temporary file beside the output,
then one rename).

Documents are parsed once: the fill reaches only the main document part (its
body paragraphs and tables, the pictures it relates to), so each fill gets a
fresh main part over the template's other parts (styles, numbering, theme,
settings...), which are shared and written out as they were serialised once.
The fill gets this document from ``murvel.pagefill.Document``, a late-bound
name, through a hook that stands there only while such fills run, answers
only for a prepared template's own token and hands every other argument to
the function it replaced.

Workbooks are read from a private copy of the template in a temporary folder
of the worker (openpyxl parses it at each fill; the restoration reads it as a
file). Text is decoded once.
"""

from __future__ import annotations

import atexit
import contextlib
import io
import os
import shutil
import tempfile
import threading
import zipfile
from collections import OrderedDict
from typing import Any

KINDS = ("text", "workbook", "document")
_SUFFIX_KIND = {".docx": "document", ".xlsx": "workbook"}
_KIND_SUFFIX = {"document": ".docx", "workbook": ".xlsx", "text": ".txt"}


# ------------------------------------------------------------------ reading


def read_template(template: Any) -> tuple[bytes, str | None]:
    """The template's bytes and, when it has one, its file name (for the kind).

    `template` is a path (str or os.PathLike), bytes, or a binary file object
    (read from where it stands)."""
    if isinstance(template, (bytes, bytearray, memoryview)):
        return bytes(template), None
    if isinstance(template, (str, os.PathLike)):
        path = os.fspath(template)
        with open(path, "rb") as f:
            return f.read(), path
    read = getattr(template, "read", None)
    if read is None:
        raise TypeError(f"template must be a path, bytes or a binary file object, not {type(template).__name__}")
    data = read()
    if isinstance(data, str):
        raise TypeError("template file object must be opened in binary mode")
    name = getattr(template, "name", None)
    return bytes(data), name if isinstance(name, str) else None


def kind_of(data: bytes, name: str | None, kind: str | None = None) -> str:
    """"text", "workbook" or "document": `kind` if given, else by the file
    name's suffix, else by the package's content."""
    if kind is not None:
        if kind not in KINDS:
            raise ValueError(f"kind must be one of {', '.join(KINDS)}, not {kind!r}")
        return kind
    if name:
        suffix = os.path.splitext(name)[1].lower()
        if suffix in _SUFFIX_KIND:
            return _SUFFIX_KIND[suffix]
        if suffix in (".xlsm", ".xltx", ".docm", ".dotx"):
            raise ValueError(f"{name}: only .xlsx workbooks and .docx documents can be filled")
        return "text"
    if data[:4] == b"PK\x03\x04":
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                names = set(z.namelist())
        except zipfile.BadZipFile:
            return "text"
        if "word/document.xml" in names:
            return "document"
        if "xl/workbook.xml" in names:
            return "workbook"
        raise ValueError("the template is a ZIP package but neither a .docx document nor an .xlsx workbook")
    return "text"


# ------------------------------------------------------------------ writing


def _file_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


_MODE = _file_mode()


def _scratch_path(output: str, suffix: str) -> str:
    folder = os.path.dirname(os.path.abspath(output))
    os.makedirs(folder, exist_ok=True)
    fd, scratch = tempfile.mkstemp(prefix="." + os.path.basename(output) + ".", suffix=suffix, dir=folder)
    os.close(fd)
    return scratch


def write_whole(output: str, suffix: str, write) -> Any:
    """Run write(path) on a temporary file beside `output` (named with
    `suffix`, which the fillers check), then put it in place in one rename.
    On any failure the temporary file goes and `output` stays as it was."""
    scratch = _scratch_path(output, suffix)
    try:
        result = write(scratch)
        os.chmod(scratch, _MODE)
        os.replace(scratch, output)
    except BaseException:
        try:
            os.unlink(scratch)
        except FileNotFoundError:
            pass
        raise
    return result


# --------------------------------------------------------- worker's scratch


_scratch_dir: str | None = None


def _worker_dir() -> str:
    global _scratch_dir
    if _scratch_dir is None or not os.path.isdir(_scratch_dir):
        _scratch_dir = tempfile.mkdtemp(prefix="murvel-templates-")
        _remove_at_exit(_scratch_dir)
    return _scratch_dir


def _remove_at_exit(path: str) -> None:
    atexit.register(shutil.rmtree, path, True)
    try:  # a pool's worker process leaves through multiprocessing, not atexit
        from multiprocessing import util

        util.Finalize(None, shutil.rmtree, args=(path, True), exitpriority=0)
    except Exception:  # pragma: no cover
        pass


# ------------------------------------------------------- prepared templates


class TemplateToken(str):
    """What a prepared template hands the filler as its template path: the
    path of a copy of the template, which the document hook recognises by its
    type (a plain path of the same text is read from disk)."""

    __slots__ = ("prepared",)


class PreparedText:
    kind = "text"

    def __init__(self, data: bytes):
        self.text = data.decode("utf-8")

    def fill(self, output: str, env: dict, pattern: str) -> list[str]:
        from .plainfill import PlainFill

        text, unresolved = PlainFill(pattern)(self.text, env)

        def write(path):
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)

        write_whole(output, os.path.splitext(output)[1] or ".txt", write)
        return unresolved

    def fill_bytes(self, env: dict, pattern: str) -> tuple[bytes, list[str]]:
        from .plainfill import PlainFill

        text, unresolved = PlainFill(pattern)(self.text, env)
        return text.encode("utf-8"), unresolved

    def close(self):
        pass


class PreparedWorkbook:
    kind = "workbook"

    def __init__(self, data: bytes):
        fd, self.path = tempfile.mkstemp(suffix=".xlsx", dir=_worker_dir())
        with os.fdopen(fd, "wb") as f:
            f.write(data)

    def fill(self, output: str, env: dict, pattern: str) -> list[str]:
        from .gridfill import GridFill

        return write_whole(output, ".xlsx", lambda path: GridFill(pattern)(self.path, path, env))

    def close(self):
        try:
            os.unlink(self.path)
        except OSError:
            pass


class PreparedDocument:
    """A .docx template parsed once. `open()` gives a python-docx document
    for one fill: its main part parsed anew from the template's bytes, the
    other parts shared (see the module's docstring)."""

    kind = "document"

    def __init__(self, data: bytes):
        from docx.opc.constants import CONTENT_TYPE as CT
        from docx.opc.package import Unmarshaller
        from docx.opc.part import PartFactory
        from docx.opc.pkgreader import PackageReader
        from docx.package import Package

        self.data = data
        reader = PackageReader.from_file(io.BytesIO(data))
        package = Package()
        Unmarshaller.unmarshal(reader, package, PartFactory)
        main = package.main_document_part
        if main.content_type != CT.WML_DOCUMENT_MAIN:
            raise ValueError(f"the template is not a Word file, content type is '{main.content_type}'")
        self.sparts = list(reader.iter_sparts())
        self.srels = list(reader.iter_srels())
        self.main_partname = main.partname
        self.shared = {part.partname: part for part in package.iter_parts() if part is not main}
        # A part other than the main one that points at the main part would
        # keep pointing at the template's: such a package is parsed whole
        # for every fill.
        self.shareable = not any(
            not rel.is_external and rel.target_part is main
            for part in self.shared.values()
            for rel in part.rels.values()
        )
        if self.shareable:
            for part in self.shared.values():
                _freeze(part)
        # The token names a copy of the template, so that a filler that
        # opened it without the hook would still read the right document.
        fd, path = tempfile.mkstemp(suffix=".docx", dir=_worker_dir())
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        self.token = TemplateToken(path)
        self.token.prepared = self

    def open(self):
        from docx import Document
        from docx.opc.part import PartFactory
        from docx.package import Package

        if not self.shareable:
            return Document(io.BytesIO(self.data))
        package = Package()
        main = None
        for partname, content_type, reltype, blob in self.sparts:
            if partname == self.main_partname:
                main = PartFactory(partname, content_type, reltype, blob, package)
                break

        def part(partname):
            return main if partname == self.main_partname else self.shared[partname]

        for source_uri, srel in self.srels:
            if source_uri == "/":
                source = package
            elif source_uri == self.main_partname:
                source = main
            else:
                continue  # a shared part's relationships were loaded once
            target = srel.target_ref if srel.is_external else part(srel.target_partname)
            source.load_rel(srel.reltype, target, srel.rId, srel.is_external)
        main.after_unmarshal()
        package.after_unmarshal()
        return main.document

    def fill(self, output: str, env: dict, pattern: str) -> list[str]:
        from .pagefill import PageFill

        with document_hook():
            return write_whole(output, ".docx", lambda path: PageFill(pattern)(self.token, path, env))

    def close(self):
        try:
            os.unlink(self.token)
        except OSError:
            pass


_frozen_classes: dict[type, type] = {}


def _freeze(part) -> None:
    """Serialise a shared XML part once: the fills never write to it, so its
    bytes are the same for every output."""
    from docx.opc.part import XmlPart

    if not isinstance(part, XmlPart):
        return
    cls = type(part)
    frozen = _frozen_classes.get(cls)
    if frozen is None:
        frozen = type(cls.__name__, (cls,), {"blob": property(lambda self: self._murvel_blob), "__module__": cls.__module__})
        _frozen_classes[cls] = frozen
    blob = part.blob
    part.__class__ = frozen
    part._murvel_blob = blob


_hook_lock = threading.Lock()
_hook_users = 0
_hook_replaced: Any = None


@contextlib.contextmanager
def document_hook():
    """While any fill of a prepared document runs in this process,
    murvel.pagefill's `Document` opens prepared templates and hands every
    other argument to the function that stood there; after the last one, that
    function stands there again (unless something else replaced the hook)."""
    global _hook_users, _hook_replaced
    from . import pagefill

    with _hook_lock:
        if _hook_users == 0:
            _hook_replaced = replaced = pagefill.Document

            def Document(docx=None):
                if type(docx) is TemplateToken:
                    return docx.prepared.open()
                return replaced(docx)

            Document.__wrapped__ = replaced
            Document.__doc__ = replaced.__doc__
            pagefill.Document = Document
        _hook_users += 1
    try:
        yield
    finally:
        with _hook_lock:
            _hook_users -= 1
            if _hook_users == 0:
                if getattr(pagefill.Document, "__wrapped__", None) is _hook_replaced:
                    pagefill.Document = _hook_replaced
                _hook_replaced = None


_PREPARED = {"text": PreparedText, "workbook": PreparedWorkbook, "document": PreparedDocument}
_cache: OrderedDict[str, Any] = OrderedDict()
_CACHE_SIZE = 4


def prepare(kind: str, data: bytes):
    return _PREPARED[kind](data)


def prepared(key: str, kind: str, data: bytes | None):
    """The prepared template `key` of this process, made from `data` on first
    use (a few are kept, the least recently used goes first)."""
    entry = _cache.get(key)
    if entry is not None:
        _cache.move_to_end(key)
        return entry
    if data is None:
        raise RuntimeError("the worker was not given the template")
    entry = _cache[key] = prepare(kind, data)
    while len(_cache) > _CACHE_SIZE:
        _cache.popitem(last=False)[1].close()
    return entry
