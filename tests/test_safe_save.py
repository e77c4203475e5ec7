"""A save over the caller's file: a save that fails half way leaves the file
at save_path as it was, for every kind of path and name length and in a
folder where no file can be made; a save that succeeds keeps the file's
owner, group, mode and hard links; nothing is left behind either way."""

import glob
import os
import pickle
import shutil
import stat
import tempfile
import zipfile

import pytest
from docx import Document
from openpyxl import Workbook

from murvel.gridfill import GridFill
from murvel.pagefill import PageFill

PRECIOUS = b"the caller's own file, not to be lost\n" * 200
NOBODY = 65534
ROOT = os.geteuid() == 0


class OwnPath(os.PathLike):
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path

    def endswith(self, suffix):
        return self.path.endswith(suffix)


def fill(kind, template, path):
    if kind == "xlsx":
        return GridFill(restore=False)(template, path, {"x": 1})
    return PageFill()(template, path, {"x": 1})


@pytest.fixture
def folder():
    """A folder that an unprivileged user can reach (pytest's own are private)."""
    path = tempfile.mkdtemp()
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def templates(folder):
    wb = Workbook()
    wb.active["A1"] = "{x}"
    wb.save(os.path.join(folder, "t.xlsx"))
    doc = Document()
    doc.add_paragraph("{x}")
    doc.save(os.path.join(folder, "t.docx"))
    found = {kind: os.path.join(folder, f"t.{kind}") for kind in ("xlsx", "docx")}
    for kind, template in found.items():  # every import the saves need, before any fork
        fill(kind, template, os.path.join(folder, f"warm.{kind}"))
        os.remove(os.path.join(folder, f"warm.{kind}"))
    return found


@pytest.fixture
def disk_full(monkeypatch):
    """The archive writer fails at its third entry, half way through a save."""
    original = zipfile.ZipFile.writestr
    calls = []

    def writestr(self, *args, **kwargs):
        calls.append(1)
        if len(calls) == 3:
            raise OSError(28, "No space left on device")
        return original(self, *args, **kwargs)

    monkeypatch.setattr(zipfile.ZipFile, "writestr", writestr)
    return calls


def kept_aside():
    return glob.glob(os.path.join(tempfile.gettempdir(), "murvel-keep-*"))


def precious_file(path, links=()):
    with open(path, "wb") as f:
        f.write(PRECIOUS)
    os.chmod(path, 0o640)
    if ROOT:
        os.chown(path, NOBODY, NOBODY)
    for link in links:
        os.link(path, link)
    return os.stat(path)


def metadata(st):
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_ino


PATHS = {
    "str": str,
    "own os.PathLike": OwnPath,
    "name of 242 bytes": lambda p: os.path.join(os.path.dirname(p), "n" * 237 + p[-5:]),
    "name of 255 bytes": lambda p: os.path.join(os.path.dirname(p), "n" * 250 + p[-5:]),
}


@pytest.mark.parametrize("kind", ["xlsx", "docx"])
@pytest.mark.parametrize("how", PATHS)
def test_a_failed_save_leaves_the_file_as_it_was(folder, templates, disk_full, kind, how):
    path = PATHS[how](os.path.join(folder, f"out.{kind}"))
    name = os.fspath(path)
    before = precious_file(name, links=[os.path.join(folder, "other-link")])
    listing, aside = sorted(os.listdir(folder)), kept_aside()
    with pytest.raises(OSError, match="No space"):
        fill(kind, templates[kind], path)
    for each in (name, os.path.join(folder, "other-link")):
        with open(each, "rb") as f:
            assert f.read() == PRECIOUS
    assert metadata(os.stat(name)) == metadata(before)
    assert sorted(os.listdir(folder)) == listing and kept_aside() == aside


@pytest.mark.parametrize("kind", ["xlsx", "docx"])
def test_a_failed_save_where_there_was_no_file_leaves_none(folder, templates, disk_full, kind):
    path = os.path.join(folder, "n" * 250 + f".{kind}")
    listing = sorted(os.listdir(folder))
    with pytest.raises(OSError, match="No space"):
        fill(kind, templates[kind], path)
    assert sorted(os.listdir(folder)) == listing


def run_where_no_file_can_be_made(folder, files, run):
    """Run `run()` where no file can be created in `folder`. Root ignores the
    folder's permissions, so as root it runs in a child process that has
    become an unprivileged user (who owns `files`, not the folder)."""
    if not ROOT:
        os.chmod(folder, 0o555)
        try:
            return run()
        finally:
            os.chmod(folder, 0o755)
    for path in files:
        os.chown(path, NOBODY, NOBODY)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            outcome = run()
        except BaseException as exc:  # report anything back to the test
            outcome = ("child failed", repr(exc))
        os.write(write, pickle.dumps(outcome))
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    os.waitpid(pid, 0)
    return pickle.loads(data)


@pytest.mark.parametrize("kind", ["xlsx", "docx"])
@pytest.mark.parametrize("copy_in", ["the temporary folder", "memory"])
def test_a_failed_save_in_a_folder_where_no_file_can_be_made(folder, templates, disk_full, kind, copy_in):
    locked = os.path.join(folder, "locked")
    os.mkdir(locked)
    path = os.path.join(locked, f"out.{kind}")
    precious_file(path)
    aside = kept_aside()

    def run():
        if copy_in == "memory":
            os.environ["TMPDIR"] = os.path.join(locked, "no such folder")
        try:
            fill(kind, templates[kind], path)
            failed = None
        except OSError as exc:
            failed = exc.errno
        with open(path, "rb") as f:
            return failed, f.read() == PRECIOUS, sorted(os.listdir(locked))

    assert run_where_no_file_can_be_made(locked, [path], run) == (28, True, [f"out.{kind}"])
    assert kept_aside() == aside


@pytest.mark.parametrize("kind", ["xlsx", "docx"])
@pytest.mark.parametrize("name", ["out", "n" * 250])
def test_a_saved_file_keeps_owner_mode_and_links(folder, templates, kind, name):
    path = os.path.join(folder, f"{name}.{kind}")
    link = os.path.join(folder, "other-link")
    before = precious_file(path, links=[link])
    aside = kept_aside()
    assert fill(kind, templates[kind], path) == []
    assert metadata(os.stat(path)) == metadata(before)
    with open(path, "rb") as f, open(link, "rb") as g:
        assert f.read() == g.read() != PRECIOUS
    assert sorted(os.listdir(folder)) == sorted(["t.xlsx", "t.docx", os.path.basename(path), "other-link"])
    assert kept_aside() == aside
