"""ZIP archives of packages, written with members deflated once: a member
whose deflate stream was made before (a prepared template's shared part, or
one of the last few written) goes into the archive as that stream."""

from __future__ import annotations

import os
import struct
import threading
import time
import zipfile
import zlib
from collections import OrderedDict

LEVEL = zlib.Z_DEFAULT_COMPRESSION  # what zipfile deflates with
ZIP32 = 0xFFFFFFFF
STREAM_SIZE = 1 << 19  # larger members are deflated at each write, never kept


def deflate(blob: bytes) -> bytes:
    compressor = zlib.compressobj(LEVEL, zlib.DEFLATED, -15)
    return compressor.compress(blob) + compressor.flush()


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


def zip_name(name: str) -> tuple[bytes, int]:
    try:
        return name.encode("ascii"), 0
    except UnicodeEncodeError:
        return name.encode("utf-8"), 0x800


def write_zip(pkg_file, members: list, packed: dict, streams: "Recent | None" = None) -> bool:
    """Write `members` (name, bytes, reusable) as a deflated ZIP archive to
    `pkg_file` (a path or a binary stream), each member whose bytes `packed`
    holds from its stream there; the streams of reusable members (up to
    STREAM_SIZE bytes) are looked up in and kept in `streams`.
    False, with nothing written, when the archive would need ZIP64 (more
    than 65,535 members or 4 GiB)."""
    if len(members) > 0xFFFF:
        return False
    entries = []
    bound = 22
    for name, blob, reusable in members:
        raw_name, flags = zip_name(name)
        reusable = reusable and streams is not None and isinstance(blob, bytes) and len(blob) <= STREAM_SIZE
        hit = packed.get(name)
        if hit is not None and (hit.blob is blob or hit.blob == blob):
            data, crc = hit.data, hit.crc
        elif reusable and (hit := streams.get(blob)) is not None:
            data, crc = hit.data, hit.crc
        else:
            data, crc = None, None
        size = len(blob)
        bound += 76 + 2 * len(raw_name) + (len(data) if data is not None else size + (size >> 10) + 64)
        if size >= ZIP32 or bound >= ZIP32:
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
                data, crc = deflate(blob), zlib.crc32(blob)
                if reusable:
                    streams.put(blob, Packed(blob, data, crc))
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
