"""Outputs written whole or not at all: each output is written to a new file
in a private folder beside it, then put in place with one rename (or, for a
file with other hard links, copied into it)."""

from __future__ import annotations

import contextlib
import os
import secrets
import shutil
import stat
from typing import Any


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
