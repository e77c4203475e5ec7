"""Bad template and package files for GridFill, PageFill and restore_save:
not archives, truncated archives, malformed parts, external entities naming
a local file, missing parts, and saves that fail half way. Each gives a
Python exception or a sound file; the file at save_path is never left half
written, and no temporary file or folder is left behind."""

import io
import os
import shutil
import tempfile
import zipfile

import pytest
from docx import Document
from openpyxl import Workbook, load_workbook

import murvel.gridfill as gridfill
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill

SECRET = "murvel-secret-51d2a9"
PRECIOUS = b"the caller's own file, not to be lost"


def xlsx_bytes():
    wb = Workbook()
    ws = wb.active
    ws["A1"] = "{x}"
    ws["B2"] = "value: {x}"
    wb.create_sheet("Second")["C3"] = "{y}"
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def docx_bytes():
    doc = Document()
    doc.add_paragraph("Hello {x}")
    table = doc.add_table(rows=1, cols=2)
    table.cell(0, 0).text = "{y}"
    out = io.BytesIO()
    doc.save(out)
    return out.getvalue()


XLSX, DOCX = xlsx_bytes(), docx_bytes()
XXE = '<!DOCTYPE x [<!ENTITY xxe SYSTEM "file://{path}">]>'


def parts_of(data):
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        return {name: zf.read(name) for name in zf.namelist()}


def archive(parts):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as zf:
        for name, data in parts.items():
            zf.writestr(name, data)
    return out.getvalue()


def with_part(data, name, new):
    parts = parts_of(data)
    if new is None:
        del parts[name]
    else:
        parts[name] = new
    return archive(parts)


def with_entity(data, name, old, secret_path):
    """The part with an external entity naming the secret file, used where `old` stood."""
    text = parts_of(data)[name].decode()
    head, sep, body = text.partition("?>") if text.startswith("<?xml") else ("", "", text)
    text = head + sep + XXE.format(path=secret_path) + body.replace(old, "&xxe;", 1)
    return with_part(data, name, text.encode())


def bad_files(good, entity_part, entity_text, secret_path):
    """(label, bytes) of every bad file tried for one kind of package."""
    yield "empty", b""
    yield "text", b"just some text\n"
    yield "png", b"\x89PNG\r\n\x1a\n" + b"\x00" * 32
    yield "zip header only", good[:30]
    for cut in (0.25, 0.5, 0.75, 0.99):
        yield f"truncated at {cut}", good[: int(len(good) * cut)]
    yield "truncated by one byte", good[:-1]
    broken = bytearray(good)
    broken[len(broken) // 2] ^= 0xFF
    yield "a flipped byte", bytes(broken)
    for name in parts_of(good):
        yield f"{name} malformed", with_part(good, name, b"<broken")
        yield f"{name} missing", with_part(good, name, None)
        yield f"{name} not text", with_part(good, name, b"\xff\xfe\x00\x01")
    yield "external entity", with_entity(good, entity_part, entity_text, secret_path)


@pytest.fixture
def secret_path(tmp_path):
    path = tmp_path / "secret.txt"
    path.write_text(SECRET)
    return str(path)


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


def sound_xlsx(path):
    wb = load_workbook(path)
    wb.close()


def sound_docx(path):
    Document(path)


def round_trip(kind, template, out, check):
    if kind == "xlsx":
        load_workbook(template).save(out)
    else:
        Document(template).save(out)
    check(out)


KINDS = {
    "xlsx": (XLSX, "xl/worksheets/sheet1.xml", "<v>", lambda: GridFill(), sound_xlsx),
    "docx": (DOCX, "word/document.xml", "Hello ", lambda: PageFill(), sound_docx),
}


def try_files(tmp_path, private_tmp, secret_path, kind, run, check):
    good = KINDS[kind][0]
    tried = 0
    for label, data in bad_files(good, KINDS[kind][1], KINDS[kind][2], secret_path):
        folder = tmp_path / f"case{tried}"
        folder.mkdir()
        bad, out = folder / f"bad.{kind}", folder / f"out.{kind}"
        bad.write_bytes(data)
        out.write_bytes(PRECIOUS)
        try:
            result = run(str(bad), str(out))
        except Exception:
            # the caller's file as it was, or (a failed restoration) the
            # workbook library's whole output
            if out.read_bytes() != PRECIOUS:
                assert kind == "xlsx", label
                check(str(out))
        else:
            try:
                check(str(out))
            except Exception:
                # no sounder than the library's own round trip of that template
                # (a document keeps an entity reference whose declaration it drops)
                with pytest.raises(Exception):
                    round_trip(kind, str(bad), str(folder / "again"), check)
                os.remove(folder / "again")
            assert SECRET not in repr(result), label
            with zipfile.ZipFile(out) as zf:
                for name in zf.namelist():
                    assert SECRET.encode() not in zf.read(name), (label, name)
        assert sorted(os.listdir(folder)) == sorted([bad.name, out.name]), label
        assert os.listdir(private_tmp) == [], label
        tried += 1
    return tried


@pytest.mark.parametrize("kind", ["xlsx", "docx"])
def test_bad_templates(tmp_path, private_tmp, secret_path, kind):
    _, _, _, make, check = KINDS[kind]
    env = {"x": "filled", "y": 2}
    tried = try_files(tmp_path, private_tmp, secret_path, kind, lambda t, s: make()(t, s, env), check)
    assert tried > 20


def test_bad_packages_for_restore_save(tmp_path, private_tmp, secret_path):
    """A bad template, and a bad saved package, for restore_save."""
    template = tmp_path / "template.xlsx"
    template.write_bytes(XLSX)

    def as_saved(bad, out):
        shutil.copyfile(bad, out)
        try:
            gridfill.restore_save(str(template), out)
        except Exception:
            with open(bad, "rb") as f, open(out, "rb") as g:
                assert f.read() == g.read()
            with open(out, "wb") as f:
                f.write(PRECIOUS)
            raise
        try:
            sound_xlsx(bad)
        except Exception:
            return  # a saved package that was broken before stays so
        sound_xlsx(out)

    def as_template(bad, out):
        with open(out, "wb") as f:
            f.write(XLSX)
        try:
            gridfill.restore_save(bad, out)
        except Exception:
            with open(out, "wb") as f:
                f.write(PRECIOUS)
            raise

    for run, check in ((as_saved, lambda path: None), (as_template, sound_xlsx)):
        folder = tmp_path / run.__name__
        folder.mkdir()
        assert try_files(folder, private_tmp, secret_path, "xlsx", run, check) > 20


# ------------------------------------------------------- a save that fails


class DiskFull:
    """zipfile.ZipFile.writestr that fails at its n-th call, as a full disk would."""

    def __init__(self, monkeypatch, n):
        self.calls, self.n = 0, n
        self.original = zipfile.ZipFile.writestr
        self.error = OSError(28, "No space left on device")
        monkeypatch.setattr(zipfile.ZipFile, "writestr", self)

    def __get__(self, zf, owner):
        return lambda *args, **kwargs: self(zf, *args, **kwargs)

    def __call__(self, zf, *args, **kwargs):
        self.calls += 1
        if self.calls == self.n:
            raise self.error
        return self.original(zf, *args, **kwargs)


@pytest.mark.parametrize("kind", ["xlsx", "docx"])
@pytest.mark.parametrize("existing", [True, False, "through a link"])
def test_a_save_that_fails_half_way_leaves_save_path_as_it_was(tmp_path, private_tmp, monkeypatch, kind, existing):
    good, _, _, make, check = KINDS[kind]
    template, out = tmp_path / f"t.{kind}", tmp_path / f"out.{kind}"
    template.write_bytes(good)
    if existing:
        out.write_bytes(PRECIOUS)
        os.chmod(out, 0o640)
    if existing == "through a link":
        (tmp_path / "elsewhere").mkdir()
        out.rename(tmp_path / "elsewhere" / "real")
        out.symlink_to(tmp_path / "elsewhere" / "real")
    import murvel._gridpackage

    monkeypatch.setattr(murvel._gridpackage, "ENABLED", False)  # the library's save, written through zipfile
    disk = DiskFull(monkeypatch, 3)
    with pytest.raises(OSError) as raised:
        make()(str(template), str(out), {"x": 1, "y": 2})
    assert raised.value is disk.error
    assert disk.calls == 3
    if existing:
        assert out.read_bytes() == PRECIOUS
        assert os.stat(out).st_mode & 0o777 == 0o640
    else:
        assert not out.exists()
    if existing == "through a link":
        assert out.is_symlink() and os.listdir(tmp_path / "elsewhere") == ["real"]
    folders = ["elsewhere"] if existing == "through a link" else []
    assert sorted(os.listdir(tmp_path)) == sorted(["tmp", template.name, *folders] + ([out.name] if existing else []))
    assert os.listdir(private_tmp) == []

    # the same save with room on the disk writes the file in place, through
    # the save call the caller can see, with the path as given
    monkeypatch.undo()
    monkeypatch.setattr(tempfile, "tempdir", str(private_tmp))
    seen = []
    owner = load_workbook if kind == "xlsx" else None
    save_class = type(load_workbook(template)) if owner else type(Document(str(template)))
    original_save = save_class.save
    monkeypatch.setattr(save_class, "save", lambda self, path: (seen.append(path), original_save(self, path))[1])
    inode = os.stat(out).st_ino if existing else None
    # (restoration, which rewrites the saved package as a whole, is left out)
    filler = GridFill(restore=False) if kind == "xlsx" else make()
    filler(str(template), str(out), {"x": 1, "y": 2})
    assert seen == [str(out)]
    check(str(out))
    if existing:
        assert os.stat(out).st_ino == inode
        assert os.stat(out).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == sorted(["tmp", template.name, out.name, *folders])
    assert os.listdir(private_tmp) == []


def test_saving_where_no_file_can_be_written(tmp_path, private_tmp):
    """A folder, or a missing folder, at save_path: the library's error, nothing removed."""
    template = tmp_path / "t.xlsx"
    template.write_bytes(XLSX)
    folder = tmp_path / "out.xlsx"
    folder.mkdir()
    (folder / "inside").write_text("kept")
    with pytest.raises(IsADirectoryError):
        GridFill()(str(template), str(folder), {})
    assert (folder / "inside").read_text() == "kept"
    with pytest.raises(FileNotFoundError):
        GridFill()(str(template), str(tmp_path / "missing" / "out.xlsx"), {})
    assert sorted(os.listdir(tmp_path)) == ["out.xlsx", "t.xlsx", "tmp"]


def test_saved_comment_with_an_absurd_cell_reference(tmp_path, private_tmp):
    """A comment whose cell reference names a column past any number: the
    restoration treats it as naming no cell."""
    from openpyxl.comments import Comment

    wb = Workbook()
    wb.active["B2"].comment = Comment("note", "me")
    data = io.BytesIO()
    wb.save(data)
    template = tmp_path / "t.xlsx"
    template.write_bytes(data.getvalue())
    for ref in [b"A" * 40 + b"1", b"ZZZZZZZZZZZZZZ99999999999999999999", b"$" + b"Q" * 13 + b"$1"]:
        saved = tmp_path / "s.xlsx"
        saved.write_bytes(with_part(template.read_bytes(), "xl/comments/comment1.xml",
                                    parts_of(template.read_bytes())["xl/comments/comment1.xml"].replace(
                                        b'ref="B2"', b'ref="' + ref + b'"')))
        gridfill.restore_save(str(template), str(saved))
        with zipfile.ZipFile(saved) as zf:
            assert zf.testzip() is None
            assert ref in zf.read("xl/comments/comment1.xml")
    assert os.listdir(private_tmp) == []


def test_template_whose_parts_chain_deeply(tmp_path, private_tmp):
    """A template drawing that leads, relationship by relationship, through
    a long chain of parts: every one is carried, without the restoration's
    walk running out of stack (a thread with a small one here)."""
    import threading

    from openpyxl.drawing.image import Image
    from PIL import Image as PILImage

    wb = Workbook()
    picture = io.BytesIO()
    PILImage.new("RGB", (3, 3)).save(picture, "PNG")
    wb.active.add_image(Image(picture), "B2")
    data = io.BytesIO()
    wb.save(data)
    parts = parts_of(data.getvalue())
    saved = tmp_path / "s.xlsx"
    saved.write_bytes(data.getvalue())
    rels = ('<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://example.com/chain" Target="{}"/></Relationships>')
    parts["xl/drawings/_rels/drawing1.xml.rels"] = rels.format("../chain/p0.xml").encode()
    depth = 1500
    for i in range(depth):
        parts[f"xl/chain/p{i}.xml"] = b"<x/>"
        parts[f"xl/chain/_rels/p{i}.xml.rels"] = rels.format(f"p{i + 1}.xml").encode()
    template = tmp_path / "t.xlsx"
    template.write_bytes(archive(parts))

    outcome = []
    old = threading.stack_size(512 * 1024)
    try:
        worker = threading.Thread(target=lambda: outcome.append(gridfill.restore_save(str(template), str(saved))))
        worker.start()
        worker.join()
    finally:
        threading.stack_size(old)
    assert outcome == [None]
    with zipfile.ZipFile(saved) as zf:
        names = set(zf.namelist())
    assert {f"xl/chain/p{i}.xml" for i in range(depth)} <= names
    assert os.listdir(private_tmp) == []


FILE_SIZE_LIMIT = """
import os, resource, signal, sys
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
template, out, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
fill = GridFill(restore=False) if template.endswith(".xlsx") else PageFill()
try:
    fill(template, out, {"x": 1, "y": 2})
    print("saved")
except OSError as error:
    print("failed", error.errno)
"""


@pytest.mark.parametrize("kind", ["xlsx", "docx"])
def test_no_room_for_a_copy(tmp_path, kind):
    """Files may grow no larger than a limit: the caller's file (larger than
    it) cannot be copied aside, so it is moved aside instead. A save that
    fits replaces it, with its permission bits; one that does not leaves it
    as it was."""
    import errno
    import subprocess
    import sys

    good, _, _, _, check = KINDS[kind]
    template, out = tmp_path / f"t.{kind}", tmp_path / f"out.{kind}"
    template.write_bytes(good)
    big = PRECIOUS * (200_000 // len(PRECIOUS))
    for limit, outcome in [(len(good) // 4, f"failed {errno.EFBIG}"), (len(big) // 2, "saved")]:
        out.write_bytes(big)
        os.chmod(out, 0o604)
        done = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMIT, str(template), str(out), str(limit)],
                              capture_output=True, text=True, timeout=300)
        assert done.stdout.split("\n")[0] == outcome, done.stdout + done.stderr
        if outcome == "saved":
            check(str(out))
        else:
            assert out.read_bytes() == big
        assert os.stat(out).st_mode & 0o777 == 0o604
        assert sorted(os.listdir(tmp_path)) == sorted([template.name, out.name])
