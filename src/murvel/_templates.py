"""One template, held in memory and filled many times over.

What the batch module and ``murvel.fill`` run in each worker: the template's
bytes become a prepared template once per process, and every fill of it
writes its output whole or not at all (a temporary file beside the output,
then one rename).

Documents are parsed once. A fill writes only to the stories it walks: the
main document part, the headers and footers its sections refer to and the
foot- and endnotes (and the pictures it relates to them). Each fill gets
those parts fresh from the template's bytes, over the template's other parts
(styles, numbering, theme, settings, media...), which are shared: serialised
once, and deflated once, so that saving a fill writes their compressed bytes
as they are and compresses only what the fill made.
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
import secrets
import shutil
import stat
import struct
import tempfile
import threading
import time
import zipfile
import zlib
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
        if suffix in (".xltx", ".dotx"):  # filled as the workbook or document they make
            return {".xltx": "workbook", ".dotx": "document"}[suffix]
        if suffix in (".xlsm", ".docm"):
            raise ValueError(f"{name}: a macro-enabled file; filling it would lose its macros: save a copy as .xlsx or .docx")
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


def refuse_special(output: str) -> None:
    """Raise ValueError when something other than a regular file or a folder
    stands at `output` (a device, a FIFO, a socket; a link is followed): a
    write never replaces it."""
    import stat

    try:
        mode = os.stat(output).st_mode
    except (OSError, ValueError):
        return
    if stat.S_ISREG(mode) or stat.S_ISDIR(mode):
        return
    what = ("a FIFO" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode)
            else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "no regular file")
    raise ValueError(f"{output} is {what}, not a file: it is not replaced")


def write_whole(output: str, suffix: str, write, scratch: "Scratch | None" = None) -> Any:
    """Run write(path) on a path that does not exist yet (named with
    `suffix`, which the fillers check) in a private folder beside `output`
    (made for this call, or `scratch`'s for that folder), then put the file
    in place (see `put_in_place`). The fillers thus write a new file (no copy
    of an old one is kept aside for them), and no one else can put anything
    at that path meanwhile. On any failure the file goes (with the folder,
    when it was made for this call) and `output` stays as it was. A device,
    FIFO or socket at `output` is refused (refuse_special) before anything
    is written."""
    if scratch is None:
        with Scratch() as own:
            return write_whole(output, suffix, write, own)
    refuse_special(output)
    target = scratch.resolved(output)
    path = scratch.path(target, suffix)
    try:
        result = write(path)
        put_in_place(path, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(path)
        raise
    return result


def put_in_place(new: str, target: str) -> None:
    """Make the whole file at `new` the file at `target` (a resolved path, in
    the same file system). Where a regular file stands there, the result keeps
    its permission bits and, as far as the process may give them, its owner
    and group; a file with other hard links is rewritten in place (the old
    content comes back should that fail), so that every name holds the
    result. Where nothing stands there, the file gets the default mode."""
    try:
        old = os.stat(target)
    except FileNotFoundError:
        os.chmod(new, _MODE)
        os.replace(new, target)
        return
    if not stat.S_ISREG(old.st_mode):
        os.replace(new, target)  # what the rename does with a folder or a device: its error
        return
    if old.st_nlink > 1:
        _write_into(new, target, old)
        os.unlink(new)
        return
    _take_owner_and_mode(new, old)
    os.replace(new, target)


def _take_owner_and_mode(path: str, old: os.stat_result) -> None:
    try:
        os.chown(path, old.st_uid, old.st_gid)
    except OSError:  # not permitted: the group at least, when the process is in it
        with contextlib.suppress(OSError):
            os.chown(path, -1, old.st_gid)
    os.chmod(path, stat.S_IMODE(old.st_mode))


def _write_into(new: str, target: str, old: os.stat_result) -> None:
    """Copy `new` into the file at `target` itself (its inode, so its other
    names see it); should that fail, the old content, copied beside `new`
    first, is written back."""
    keep = new + ".old"
    shutil.copyfile(target, keep)
    try:
        with open(target, "r+b") as out:
            try:
                _copy_into(new, out)
            except BaseException:
                _copy_into(keep, out)
                os.utime(out.fileno(), ns=(old.st_atime_ns, old.st_mtime_ns))
                raise
    finally:
        with contextlib.suppress(OSError):
            os.unlink(keep)


def _copy_into(source: str, out) -> None:
    out.seek(0)
    with open(source, "rb") as f:
        shutil.copyfileobj(f, out, 1 << 20)
    out.truncate()
    out.flush()
    os.fsync(out.fileno())


class Scratch:
    """Private folders for outputs written whole: one beside each output
    folder, with a short name of its own (the process's number in it, so that
    the folders of a process that was killed can be found), made at its first
    use and removed, with anything a failed write left there, by `close()`."""

    def __init__(self):
        self.folders: dict[str, str] = {}
        self.real: dict[str, str] = {}
        self.count = 0

    def resolved(self, output: str) -> str:
        """The file a write to `output` means: symbolic links there or on
        the way are followed, so that a link stays and its target gets the
        result. (The folders' resolution is kept for the next outputs.)"""
        folder, name = os.path.split(os.path.abspath(output))
        real = self.real.get(folder)
        if real is None:
            real = self.real[folder] = os.path.realpath(folder)
        path = os.path.join(real, name)
        try:
            if stat.S_ISLNK(os.lstat(path).st_mode):
                return os.path.realpath(path)
        except OSError:
            pass
        return path

    def path(self, output: str, suffix: str) -> str:
        folder = os.path.dirname(os.path.abspath(output))
        private = self.folders.get(folder)
        if private is None or not os.path.isdir(private):
            os.makedirs(folder, exist_ok=True)
            private = self._make(folder)
        self.count += 1
        return os.path.join(private, f"out{self.count}{suffix}")

    def _make(self, folder: str) -> str:
        # named and kept before it is made: a stop between the two cannot
        # leave a folder that close() does not know
        for _ in range(100):
            private = self.folders[folder] = os.path.join(folder, scratch_prefix(os.getpid()) + secrets.token_hex(4))
            try:
                os.mkdir(private, 0o700)
                return private
            except FileExistsError:
                continue
        raise FileExistsError(f"no private folder could be made in {folder}")

    def close(self) -> None:
        for private in self.folders.values():
            shutil.rmtree(private, ignore_errors=True)
        self.folders.clear()

    def __enter__(self) -> "Scratch":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def scratch_prefix(pid: int) -> str:
    """The start of the name of the private folders that process `pid` makes."""
    return f".murvel-{pid}-"


def remove_scratch_of(pids, folders) -> None:
    """Remove what processes `pids` (ended) left of their private folders in `folders`."""
    prefixes = tuple(scratch_prefix(pid) for pid in pids)
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if name.startswith(prefixes):
                shutil.rmtree(os.path.join(folder, name), ignore_errors=True)


# --------------------------------------------------------- worker's scratch


_scratch_dir: str | None = None


def _worker_dir() -> str:
    global _scratch_dir
    if _scratch_dir is None or not os.path.isdir(_scratch_dir):
        _scratch_dir = tempfile.mkdtemp(prefix="murvel-templates-")
        _remove_at_exit(_scratch_dir)
    return _scratch_dir


def remove_worker_dir() -> None:
    """Remove this process's copies of templates now (a worker told to end
    leaves without the exit handlers)."""
    if _scratch_dir is not None:
        shutil.rmtree(_scratch_dir, ignore_errors=True)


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

    def fill(self, output: str, env: dict, pattern: str, scratch: Scratch | None = None) -> list[str]:
        from .blocks import PlainFill

        text, unresolved = PlainFill(pattern)(self.text, env)

        def write(path):
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)

        write_whole(output, ".txt", write, scratch)
        return unresolved

    def fill_bytes(self, env: dict, pattern: str) -> tuple[bytes, list[str]]:
        from .blocks import PlainFill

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

    def fill(self, output: str, env: dict, pattern: str, scratch: Scratch | None = None) -> list[str]:
        from .gridfill import GridFill

        return write_whole(output, ".xlsx", lambda path: GridFill(pattern)(self.path, path, env), scratch)

    def close(self):
        try:
            os.unlink(self.path)
        except OSError:
            pass


class PreparedDocument:
    """A .docx template parsed once. `open()` gives a python-docx document
    for one fill: the parts the fill writes to (its stories) parsed anew from
    the template's bytes, the other parts shared, and a package that saves
    them from their deflated bytes in `packed` (see the module's docstring)."""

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
        self.own = _stories(main)
        self.shared = {part.partname: part for part in package.iter_parts() if part.partname not in self.own}
        # A shared part that points at a part of the fill's own would keep
        # pointing at the template's: such a package is parsed whole for
        # every fill.
        self.shareable = not any(
            not rel.is_external and rel.target_part.partname in self.own
            for part in self.shared.values()
            for rel in part.rels.values()
        )
        self.packed: dict[str, _Packed] = {}
        self.made = _MadeXml()
        if self.shareable:
            for part in self.shared.values():
                _freeze(part)
                self.packed[part.partname.membername] = _Packed.of(part.blob)
                if len(part.rels):
                    self.packed[part.partname.rels_uri.membername] = _Packed.of(part.rels.xml)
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

        if not self.shareable:
            return Document(io.BytesIO(self.data))
        package = _package_class()()
        package._murvel_packed = self.packed
        package._murvel_made = self.made
        own = {
            partname: PartFactory(partname, content_type, reltype, blob, package)
            for partname, content_type, reltype, blob in self.sparts
            if partname in self.own
        }
        for source_uri, srel in self.srels:
            if source_uri == "/":
                source = package
            elif source_uri in own:
                source = own[source_uri]
            else:
                continue  # a shared part's relationships were loaded once
            if srel.is_external:
                target = srel.target_ref
            else:
                name = srel.target_partname
                target = own[name] if name in own else self.shared[name]
            source.load_rel(srel.reltype, target, srel.rId, srel.is_external)
        for part in own.values():
            part.after_unmarshal()
        package.after_unmarshal()
        return own[self.main_partname].document

    def fill(self, output: str, env: dict, pattern: str, scratch: Scratch | None = None) -> list[str]:
        from .blocks import PageFill

        with document_hook():
            return write_whole(output, ".docx", lambda path: PageFill(pattern)(self.token, path, env), scratch)

    def close(self):
        try:
            os.unlink(self.token)
        except OSError:
            pass


def _stories(main) -> set:
    """The names of the parts a fill writes to: the main document part, the
    parts its header and footer references name, and its headers, footers,
    footnotes and endnotes."""
    from docx.opc.constants import RELATIONSHIP_TYPE as RT

    walked = (RT.HEADER, RT.FOOTER, RT.FOOTNOTES, RT.ENDNOTES)
    referenced = set(main.element.xpath(".//w:headerReference/@r:id | .//w:footerReference/@r:id"))
    names = {main.partname}
    for rel in main.rels.values():
        if not rel.is_external and (rel.reltype in walked or rel.rId in referenced):
            names.add(rel.target_part.partname)
    return names


_frozen_classes: dict[type, type] = {}


def _freeze(part) -> None:
    """Serialise a shared XML part once: the fills never write to it (they
    write only to their own stories, and the caller's expressions are never
    handed the document), so its bytes are the same for every output. A part
    whose tree was replaced is serialised anew."""
    from docx.opc.part import XmlPart

    if not isinstance(part, XmlPart):
        return
    cls = type(part)
    frozen = _frozen_classes.get(cls)
    if frozen is None:
        frozen = type(cls.__name__, (cls,), {"blob": property(_frozen_blob), "__module__": cls.__module__})
        _frozen_classes[cls] = frozen
    blob = part.blob
    part.__class__ = frozen
    part._murvel_blob = blob
    part._murvel_element = part._element


def _frozen_blob(part) -> bytes:
    if part._element is part._murvel_element:
        return part._murvel_blob
    from docx.opc.oxml import serialize_part_xml

    return serialize_part_xml(part._element)


# ------------------------------------------------------ writing the package

_LEVEL = zlib.Z_DEFAULT_COMPRESSION  # what zipfile deflates with
_ZIP32 = 0xFFFFFFFF


def _deflate(blob: bytes) -> bytes:
    compressor = zlib.compressobj(_LEVEL, zlib.DEFLATED, -15)
    return compressor.compress(blob) + compressor.flush()


class _Packed:
    """A member's bytes and their deflate stream, CRC-32 and size, made
    once; a save writes the stream when the member's bytes are these."""

    __slots__ = ("blob", "data", "crc")

    def __init__(self, blob: bytes, data: bytes, crc: int):
        self.blob, self.data, self.crc = blob, data, crc

    @classmethod
    def of(cls, blob: bytes) -> "_Packed":
        blob = bytes(blob)
        return cls(blob, _deflate(blob), zlib.crc32(blob))


class _Recent:
    """The last `keep` values put, by key (the least recently used goes
    first); threads may share it."""

    def __init__(self, keep: int):
        self.keep = keep
        self.items: OrderedDict = OrderedDict()
        self.lock = threading.Lock()

    def get(self, key):
        with self.lock:
            hit = self.items.get(key)
            if hit is not None:
                self.items.move_to_end(key)
            return hit

    def put(self, key, value) -> None:
        with self.lock:
            self.items[key] = value
            if len(self.items) > self.keep:
                self.items.popitem(last=False)


class _MadeXml:
    """The content types and relationships XML of a prepared template's
    fills, kept by what they are made from: most fills of one template have
    the same parts and the same relationships, so python-docx makes each
    text once. What is kept is python-docx's own output for the same
    arguments. `streams` keeps the deflated form of the last few members
    written that were not the template's (the same picture in every fill, or
    this XML), by their bytes."""

    STREAM_SIZE = 1 << 19  # larger members are deflated at each fill

    def __init__(self):
        self.made = _Recent(64)
        self.streams = _Recent(8)

    def _kept(self, key, make) -> bytes:
        blob = self.made.get(key)
        if blob is None:
            blob = make()
            self.made.put(key, blob)
        return blob

    def content_types(self, parts) -> bytes:
        from docx.opc.pkgwriter import _ContentTypesItem

        key = ("types",) + tuple((str(part.partname), part.content_type) for part in parts)
        return self._kept(key, lambda: _ContentTypesItem.from_parts(parts).blob)

    def rels(self, rels) -> bytes:
        key = _rels_key(rels)
        if key is None:
            return rels.xml
        return self._kept(key, lambda: rels.xml)


def _rels_key(rels):
    """What python-docx's relationships XML is made of (each relationship's
    id, type, target reference and mode), or None when a relationship is not
    python-docx's own kind."""
    from docx.opc.rel import _Relationship

    key = ["rels"]
    for rel in rels.values():
        if type(rel) is not _Relationship:
            return None
        try:
            base, target, external = rel._baseURI, rel._target, rel._is_external
            where = target if external else (base, str(target.partname))
        except AttributeError:
            return None
        key.append((rel.rId, rel.reltype, bool(external), where))
    return tuple(key)


_package_classes: list = []


def _package_class():
    """python-docx's package, saved with the prepared template's deflated
    members (the members, their names and order as its own writer has
    them)."""
    if _package_classes:
        return _package_classes[0]
    from docx.opc.packuri import CONTENT_TYPES_URI, PACKAGE_URI
    from docx.opc.part import XmlPart
    from docx.package import Package

    class PreparedPackage(Package):
        _murvel_packed: dict = {}
        _murvel_made: "_MadeXml | None" = None

        def save(self, pkg_file):
            parts = self.parts
            for part in parts:
                part.before_marshal()
            made = self._murvel_made or _MadeXml()
            # (name, bytes, whether other fills are likely to write the same bytes)
            members = [
                (CONTENT_TYPES_URI.membername, made.content_types(parts), True),
                (PACKAGE_URI.rels_uri.membername, made.rels(self.rels), True),
            ]
            for part in parts:
                members.append((part.partname.membername, part.blob, not isinstance(part, XmlPart)))
                if len(part.rels):
                    members.append((part.partname.rels_uri.membername, made.rels(part.rels), True))
            if not _write_zip(pkg_file, members, self._murvel_packed, made.streams):
                super().save(pkg_file)  # beyond a plain ZIP's limits

    _package_classes.append(PreparedPackage)
    return PreparedPackage


def _zip_name(name: str) -> tuple[bytes, int]:
    try:
        return name.encode("ascii"), 0
    except UnicodeEncodeError:
        return name.encode("utf-8"), 0x800


def _write_zip(pkg_file, members: list, packed: dict, streams: "_Recent | None" = None) -> bool:
    """Write `members` (name, bytes, reusable) as a deflated ZIP archive to
    `pkg_file` (a path or a binary stream), each member whose bytes `packed`
    holds from its stream there; the streams of reusable members (up to
    _MadeXml.STREAM_SIZE bytes) are looked up in and kept in `streams`.
    False, with nothing written, when the archive would need ZIP64 (more
    than 65,535 members or 4 GiB)."""
    if len(members) > 0xFFFF:
        return False
    entries = []
    bound = 22
    for name, blob, reusable in members:
        raw_name, flags = _zip_name(name)
        reusable = reusable and streams is not None and isinstance(blob, bytes) and len(blob) <= _MadeXml.STREAM_SIZE
        hit = packed.get(name)
        if hit is not None and (hit.blob is blob or hit.blob == blob):
            data, crc = hit.data, hit.crc
        elif reusable and (hit := streams.get(blob)) is not None:
            data, crc = hit.data, hit.crc
        else:
            data, crc = None, None
        size = len(blob)
        bound += 76 + 2 * len(raw_name) + (len(data) if data is not None else size + (size >> 10) + 64)
        if size >= _ZIP32 or bound >= _ZIP32:
            return False
        entries.append((raw_name, flags, blob, data, crc, reusable))

    now = time.localtime(time.time())
    dos_time = now.tm_hour << 11 | now.tm_min << 5 | now.tm_sec // 2
    dos_date = min(max(now.tm_year - 1980, 0), 127) << 9 | now.tm_mon << 5 | now.tm_mday
    own_file = isinstance(pkg_file, (str, bytes, os.PathLike))
    out = open(pkg_file, "wb") if own_file else pkg_file
    try:
        central = []
        offset = 0
        for raw_name, flags, blob, data, crc, reusable in entries:
            if data is None:
                data, crc = _deflate(blob), zlib.crc32(blob)
                if reusable:
                    streams.put(blob, _Packed(blob, data, crc))
            fields = (20, flags, zipfile.ZIP_DEFLATED, dos_time, dos_date, crc, len(data), len(blob), len(raw_name))
            out.write(struct.pack("<4s5H3L2H", b"PK\x03\x04", *fields, 0))
            out.write(raw_name)
            out.write(data)
            central.append(struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 3 << 8 | 20, *fields, 0, 0, 0, 0, 0o600 << 16, offset))
            central.append(raw_name)
            offset += 30 + len(raw_name) + len(data)
        directory = b"".join(central)
        out.write(directory)
        out.write(struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(entries), len(entries), len(directory), offset, 0))
    finally:
        if own_file:
            out.close()
    return True


class DocumentHook:
    """While any caller is inside `active()` in this process, murvel.pagefill's
    `Document` opens the arguments of type `token_type` with `open_token` and
    hands every other argument to the function that stood there; after the
    last caller leaves, that function stands there again (unless something
    else replaced the hook meanwhile). Hooks nest: each hands on to the one
    it found."""

    def __init__(self, token_type: type, open_token: Any):
        self.token_type, self.open_token = token_type, open_token
        self.lock = threading.Lock()
        self.users = 0
        self.replaced: Any = None

    @contextlib.contextmanager
    def active(self):
        from . import pagefill

        with self.lock:
            if self.users == 0:
                self.replaced = replaced = pagefill.Document
                token_type, open_token = self.token_type, self.open_token

                def Document(docx=None):
                    if type(docx) is token_type:
                        return open_token(docx)
                    return replaced(docx)

                Document.__wrapped__ = replaced
                Document.__doc__ = replaced.__doc__
                pagefill.Document = Document
            self.users += 1
        try:
            yield
        finally:
            with self.lock:
                self.users -= 1
                if self.users == 0:
                    if getattr(pagefill.Document, "__wrapped__", None) is self.replaced:
                        pagefill.Document = self.replaced
                    self.replaced = None


# a fill of a prepared document opens its template token (see PreparedDocument)
document_hook = DocumentHook(TemplateToken, lambda token: token.prepared.open()).active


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
