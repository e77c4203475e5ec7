"""The package layer: ZIP archives of packages, read and written by the
workbook engine and the prepared documents alike.

Reading: a template's directory is checked once (each name once, in any
letter case; members plainly stored or deflated, unencrypted, within the
plain ZIP limits; an inflated size bounded by the package's own), and a
member the fill leaves alone is taken as its compressed bytes, never
inflated. Writing: members go out deflated once; a member whose deflate
stream was made before (the template's own, a prepared template's shared
part, or one of the last few written) goes into the archive as that stream.
"""

from __future__ import annotations

import os
import struct
import threading
import time
import zipfile
import zlib
from collections import OrderedDict

try:  # the members written anew are deflated by zlib-ng where it is installed (the same streams, made faster)
    from zlib_ng import zlib_ng as _deflater
except ImportError:  # pragma: no cover
    _deflater = zlib

LEVEL = zlib.Z_DEFAULT_COMPRESSION  # what zipfile deflates with
# the level for sheets filled in the engine: zlib-ng's level 2 makes smaller
# streams than zlib's level 1, in less time
QUICK = 2 if _deflater is not zlib else 1
ZIP32 = 0xFFFFFFFF
STREAM_SIZE = 1 << 19  # larger members are deflated at each write, never kept
LIMIT_FACTOR = 500  # a package inflates to at most this many times its size ...
LIMIT_FLOOR = 64 << 20  # ... or this, whichever is larger


class PackageError(ValueError):
    """A template that is no sound package."""


class NotPlain(Exception):
    """A package this layer does not copy: an encrypted or oddly compressed
    member, or one past the plain ZIP limits."""


def check_directory(infos, size: int) -> None:
    """Raise PackageError for a directory that names a member twice (in any
    letter case) or inflates past a size proportional to the package's
    `size`; NotPlain for a member this layer cannot copy as stored."""
    seen = set()
    total = 0
    limit = max(LIMIT_FLOOR, LIMIT_FACTOR * size)
    for info in infos:
        key = info.filename.lower()
        if key in seen:
            raise PackageError(f"the package names the member {info.filename!r} twice")
        seen.add(key)
        if info.flag_bits & 1 or info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            raise NotPlain("an encrypted or oddly compressed member")
        if max(info.file_size, info.compress_size, info.header_offset) >= ZIP32:
            raise NotPlain("a member past the plain ZIP limits")
        total += info.file_size
        if total > limit:
            raise PackageError("the package inflates past a size proportional to its own: refused")


def stream_of(src, info) -> bytes:
    """The member's bytes as stored in the archive `src` (a binary file or
    bytes): its deflate stream, or its bytes when stored plainly."""
    if isinstance(src, (bytes, bytearray, memoryview)):
        at = info.header_offset
        head = bytes(src[at:at + 30])
    else:
        src.seek(info.header_offset)
        head = src.read(30)
    if len(head) != 30 or head[:4] != b"PK\x03\x04":
        raise PackageError(f"the member {info.filename!r} has no local header")
    n, m = struct.unpack("<HH", head[26:30])
    start = info.header_offset + 30 + n + m
    if isinstance(src, (bytes, bytearray, memoryview)):
        body = bytes(src[start:start + info.compress_size])
    else:
        src.seek(start)
        body = src.read(info.compress_size)
    if len(body) != info.compress_size:
        raise PackageError(f"the member {info.filename!r} is cut short")
    return body


def deflate(blob: bytes, level: int = LEVEL) -> bytes:
    compressor = _deflater.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(blob) + compressor.flush()


class Deflated:
    """A stretch of a member deflated before: `stream`, made on its own and
    ended with a full flush (so that it stands anywhere in a stream), of the
    bytes `raw`, whose CRC-32 is `crc`."""

    __slots__ = ("stream", "raw", "crc")

    def __init__(self, stream: bytes, raw, crc: int | None = None):
        self.stream, self.raw = stream, raw
        self.crc = zlib.crc32(raw) if crc is None else crc

    @classmethod
    def of(cls, raw, level: int) -> "Deflated":
        comp = _deflater.compressobj(level, zlib.DEFLATED, -15)
        return cls(comp.compress(raw) + comp.flush(_deflater.Z_FULL_FLUSH), raw)


_crc32_combine = getattr(_deflater, "crc32_combine", None)


def deflate_pieces(pieces, level: int = LEVEL) -> tuple[bytes, int, int]:
    """(deflate stream, CRC-32, size) of the concatenated pieces (bytes or
    memoryviews), gathered into stretches of about a quarter of a megabyte.
    A Deflated piece goes in as its stream, after a full flush of what
    came before it (none where nothing came since the last such piece)."""
    comp = _deflater.compressobj(level, zlib.DEFLATED, -15)
    out, crc, size = [], 0, 0
    batch, held = [], 0
    fed = False  # has the compressor taken bytes since it last flushed in full?

    def take():
        nonlocal crc, size, fed
        if not batch:
            return
        chunk = b"".join(batch)
        batch.clear()
        crc = zlib.crc32(chunk, crc)
        size += len(chunk)
        out.append(comp.compress(chunk))
        fed = True

    for piece in pieces:
        if type(piece) is Deflated:
            take()
            held = 0
            if fed:
                out.append(comp.flush(_deflater.Z_FULL_FLUSH))
                fed = False
            out.append(piece.stream)
            n = len(piece.raw)
            crc = _crc32_combine(crc, piece.crc, n) if _crc32_combine is not None else zlib.crc32(piece.raw, crc)
            size += n
            continue
        batch.append(piece)
        held += len(piece)
        if held >= 1 << 18:
            take()
            held = 0
    take()
    out.append(comp.flush())
    return b"".join(out), crc, size


class Packed:
    """A member's bytes and their deflate stream, CRC-32 and size, made
    once; a save writes the stream when the member's bytes are these."""

    __slots__ = ("blob", "data", "crc")

    def __init__(self, blob: bytes, data: bytes, crc: int):
        self.blob, self.data, self.crc = blob, data, crc

    @classmethod
    def of(cls, blob: bytes) -> "Packed":
        blob = bytes(blob)
        return cls(blob, deflate(blob), zlib.crc32(blob))


class Recent:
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

    def made(self, key, make):
        """The value put for `key`, or `make()` put for it now."""
        hit = self.get(key)
        if hit is None:
            hit = make()
            self.put(key, hit)
        return hit


def zip_name(name: str) -> tuple[bytes, int]:
    try:
        return name.encode("ascii"), 0
    except UnicodeEncodeError:
        return name.encode("utf-8"), 0x800


class Member:
    """One member of an archive to write: its name, its bytes as they go
    into the archive (`data`, deflated or stored by `method`), their CRC-32
    and inflated size, and its header's fields."""

    __slots__ = ("name", "flags", "method", "date_time", "crc", "data", "size", "made_by", "internal_attr",
                 "external_attr", "_headers")

    def __init__(self, name: str, data: bytes, crc: int, size: int, method: int = zipfile.ZIP_DEFLATED,
                 date_time=None, made_by: int = 3 << 8 | 20, internal_attr: int = 0,
                 external_attr: int = 0o600 << 16, flags: int = 0):
        raw, utf8 = zip_name(name)
        self.name = raw
        self.flags = (flags & 0x800) | utf8
        self.method, self.data, self.crc, self.size = method, data, crc, size
        self.date_time = date_time or time.localtime(time.time())[:6]
        self.made_by, self.internal_attr, self.external_attr = made_by, internal_attr, external_attr
        self._headers = None

    def headers(self) -> tuple[bytes, bytes]:
        """(its local header with its name, its central directory record up
        to the offset of its local header), made once (a kept member is
        written by many fills)."""
        if self._headers is None:
            t, d = dos_time(self.date_time)
            fields = (20, self.flags, self.method, t, d, self.crc, len(self.data), self.size, len(self.name))
            self._headers = (struct.pack("<4s5H3L2H", b"PK\x03\x04", *fields, 0) + self.name,
                             struct.pack("<4s6H3L5HL", b"PK\x01\x02", self.made_by, *fields, 0, 0, 0,
                                         self.internal_attr, self.external_attr))
        return self._headers

    @classmethod
    def stored(cls, src, info) -> "Member":
        """The member `info` of the archive `src` as it is stored there."""
        return cls(info.filename, stream_of(src, info), info.CRC, info.file_size, info.compress_type,
                   info.date_time, 20, info.internal_attr, info.external_attr, info.flag_bits)

    @classmethod
    def replacing(cls, info, data: bytes, crc: int, size: int) -> "Member":
        """New content (a deflate stream) for the member `info`, its header otherwise as it was."""
        return cls(info.filename, data, crc, size, zipfile.ZIP_DEFLATED, info.date_time, 20,
                   info.internal_attr, info.external_attr, info.flag_bits)


def fits(members) -> bool:
    """Whether the members go into a plain archive (no ZIP64)."""
    if len(members) > 0xFFFF:
        return False
    bound = 22
    for m in members:
        if m.size >= ZIP32 or len(m.data) >= ZIP32:
            return False
        bound += 76 + 2 * len(m.name) + len(m.data)
    return bound < ZIP32


def dos_time(date_time) -> tuple[int, int]:
    y, mo, d, h, mi, s = date_time
    return (h << 11) | (mi << 5) | (s // 2), (min(max(y, 1980) - 1980, 127) << 9) | (mo << 5) | d


def write_members(out, members) -> None:
    """Write the members, in their order, as an archive to the binary
    stream `out`; the caller has checked that they fit."""
    chunks = []
    central = []
    offset = 0
    for m in members:
        local, record = m.headers()
        chunks.append(local)
        chunks.append(m.data)
        central.append(record)
        central.append(struct.pack("<L", offset))
        central.append(m.name)
        offset += len(local) + len(m.data)
    directory = b"".join(central)
    chunks.append(directory)
    chunks.append(struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(members), len(members), len(directory), offset, 0))
    write = out.write  # piece by piece: no copy of the whole archive
    for chunk in chunks:
        write(chunk)


def write_zip(pkg_file, members: list, packed: dict, streams: "Recent | None" = None) -> bool:
    """Write `members` (name, bytes, reusable) as a deflated ZIP archive to
    `pkg_file` (a path or a binary stream), each member whose bytes `packed`
    holds from its stream there; the streams of reusable members (up to
    STREAM_SIZE bytes) are looked up in and kept in `streams`.
    False, with nothing written, when the archive would need ZIP64 (more
    than 65,535 members or 4 GiB)."""
    if len(members) > 0xFFFF:
        return False
    now = time.localtime(time.time())[:6]
    entries = []
    for name, blob, reusable in members:
        if len(blob) >= ZIP32:
            return False
        reusable = reusable and streams is not None and isinstance(blob, bytes) and len(blob) <= STREAM_SIZE
        hit = packed.get(name)
        if not (hit is not None and (hit.blob is blob or hit.blob == blob)):
            make = lambda: Packed(blob, deflate(blob), zlib.crc32(blob))  # noqa: E731
            hit = streams.made(blob, make) if reusable else make()
        entries.append(Member(name, hit.data, hit.crc, len(blob), date_time=now))
    if not fits(entries):
        return False
    own_file = isinstance(pkg_file, (str, bytes, os.PathLike))
    out = open(pkg_file, "wb") if own_file else pkg_file
    try:
        write_members(out, entries)
    finally:
        if own_file:
            out.close()
    return True
