"""Many outputs from one template: the same files as the fillers called one
by one, each job on its own, every output whole or absent, on a process
pool, any executor and a Dask cluster; and the one-shot `murvel.fill` with
paths and in-memory files."""

import io
import pickle
import os
import re
import zipfile
from concurrent.futures import ThreadPoolExecutor
from datetime import date
from pathlib import Path

import docx
import pandas as pd
import pytest

import murvel
from murvel import _ziparchive, batch
from murvel.gridfill import GridFill
from murvel import pagefill
from murvel.pagefill import PageFill

HERE = Path(__file__).resolve().parent
TEMPLATES = HERE.parent / "examples" / "templates"
LETTER = TEMPLATES / "letter_template.docx"
REPORT = TEMPLATES / "report_template.xlsx"
LOGO = (TEMPLATES / "logo.png").read_bytes()
# office-made templates, and real documents with headers, notes, comments,
# embedded files and pictures: parts that other parts point at
DOCUMENTS = sorted((HERE / "fixtures").glob("*.docx")) + [
    HERE / "fixtures" / "real" / name
    for name in ("mammoth__comments.docx", "mammoth__endnotes.docx", "pandoc__headers.docx",
                 "poi__WordWithAttachments.docx", "poi__VariousPictures.docx", "pydocx__doc-odd-even-hdrs.docx")
]


def letter_env(i):
    table = pd.DataFrame({"customer": [f"C{i}", "B"], "city": ["x", "y"], "orders": [i, 2], "sales": ["1.00", "2.00"]})
    return {
        "when": date(2024, 7, 1), "director": f"Ana Rivera {i}", "period": "H1", "author": "Mira Holt",
        "n_orders": i, "total_text": "1,000.00", "best_month": "May", "top_customers": table, "plot": io.BytesIO(LOGO),
    }


def parts(path_or_bytes):
    source = io.BytesIO(path_or_bytes) if isinstance(path_or_bytes, bytes) else path_or_bytes
    with zipfile.ZipFile(source) as z:
        return {name: z.read(name) for name in z.namelist()}


def names_in(document):
    doc = docx.Document(str(document))
    texts = [p.text for p in doc.paragraphs]
    texts += [cell.text for table in doc.tables for row in table.rows for cell in row.cells]
    return {m for text in texts for m in re.findall(r"\{([A-Za-z_]\w*)\}", text)}


@pytest.mark.parametrize("template", [LETTER] + DOCUMENTS, ids=lambda p: p.name)
def test_document_parsed_once_gives_the_fillers_file(template, tmp_path):
    """The shared-parts document is the one PageFill writes, part for part,
    on the example letter and on every document fixture, filled twice from
    one preparation (the second fill sees nothing of the first)."""
    env = letter_env(1) if template == LETTER else {name: f"<{name}>" for name in names_in(template)}
    expected = PageFill()(str(template), str(tmp_path / "plain.docx"), dict(env))
    prepared = batch._prepared.prepare("document", template.read_bytes())
    for round_ in range(2):
        got = prepared.fill(str(tmp_path / f"batch{round_}.docx"), dict(env), "{}")
        assert got == expected
        assert parts(tmp_path / f"batch{round_}.docx") == parts(tmp_path / "plain.docx")
    assert pagefill.Document is docx.Document, "the module's name is given back after the fills"


def story_template(tmp_path):
    """A document with placeholders in its body, header, footer (with a
    picture) and endnotes."""
    doc = docx.Document(str(HERE / "fixtures" / "real" / "mammoth__endnotes.docx"))
    doc.sections[0].header.paragraphs[0].text = "head {client}"
    doc.sections[0].footer.paragraphs[0].text = "foot {title} {logo}"
    stream = io.BytesIO()
    doc.save(stream)
    members = parts(stream.getvalue())
    members["word/endnotes.xml"] = members["word/endnotes.xml"].replace(b"A tachyon", b"{client}")
    path = tmp_path / "stories.docx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, blob in members.items():
            z.writestr(name, blob)
    return path


def raw_members(path):
    """Each member's compressed bytes as they stand in the archive."""
    data = Path(path).read_bytes()
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    out = {}
    for info in infos:
        at = info.header_offset
        start = at + 30 + int.from_bytes(data[at + 26:at + 28], "little") + int.from_bytes(data[at + 28:at + 30], "little")
        out[info.filename] = data[start:start + info.compress_size]
    return out


def test_every_story_is_the_fills_own(tmp_path):
    """Headers, footers and notes are filled anew for each output, as PageFill
    fills them: the first fill leaves nothing in the shared template."""
    template = story_template(tmp_path)
    prepared = batch._prepared.prepare("document", template.read_bytes())
    for round_ in range(2):
        env = {"client": f"Client {round_}", "title": f"Title {round_}", "logo": io.BytesIO(LOGO)}
        expected = PageFill()(str(template), str(tmp_path / "plain.docx"), dict(env, logo=io.BytesIO(LOGO)))
        assert prepared.fill(str(tmp_path / "batch.docx"), env, "{}") == expected
        got = parts(tmp_path / "batch.docx")
        assert got == parts(tmp_path / "plain.docx")
        assert b"Client %d" % round_ in got["word/header1.xml"] and b"Client %d" % round_ in got["word/endnotes.xml"]


def test_shared_parts_written_as_deflated_once(tmp_path, monkeypatch):
    """Saving a fill deflates only what the fill made; every shared member is
    written from the stream deflated when the template was prepared."""
    prepared = batch._prepared.prepare("document", LETTER.read_bytes())
    deflated = []
    deflate = _ziparchive.deflate
    monkeypatch.setattr(_ziparchive, "deflate", lambda blob: deflated.append(blob) or deflate(blob))
    prepared.fill(str(tmp_path / "a.docx"), letter_env(1), "{}")

    raw = raw_members(tmp_path / "a.docx")
    packed = prepared.packed
    assert "word/styles.xml" in packed and "word/document.xml" not in packed
    assert {name: raw[name] for name in packed} == {name: entry.data for name, entry in packed.items()}
    assert len(deflated) == len(raw) - len(packed)
    assert not {entry.blob for entry in packed.values()} & set(deflated)

    # the next fill with the same picture and relationships deflates only
    # its document; its archive is the plain filler's, member for member
    deflated.clear()
    PageFill()(str(LETTER), str(tmp_path / "plain.docx"), letter_env(2))
    prepared.fill(str(tmp_path / "b.docx"), letter_env(2), "{}")
    assert deflated == [parts(tmp_path / "b.docx")["word/document.xml"]]
    assert parts(tmp_path / "b.docx") == parts(tmp_path / "plain.docx")


def test_pictures_go_out_as_the_templates_own_streams(tmp_path):
    """A shared part written as the template has it (the pictures) is copied
    as the template's deflate stream, not deflated again."""
    template = HERE / "fixtures" / "real" / "poi__VariousPictures.docx"
    prepared = batch._prepared.prepare("document", template.read_bytes())
    prepared.fill(str(tmp_path / "out.docx"), {}, "{}")
    before, after = raw_members(template), raw_members(tmp_path / "out.docx")
    with zipfile.ZipFile(template) as z:
        deflated = {i.filename for i in z.infolist() if i.compress_type == zipfile.ZIP_DEFLATED}
    media = [name for name in before if name.startswith("word/media/") and name in deflated]
    assert media and all(after[name] == before[name] for name in media)
    with zipfile.ZipFile(tmp_path / "out.docx") as z:
        assert z.testzip() is None


def test_failed_or_oversized_save(tmp_path, monkeypatch):
    """A save that fails half way leaves no file and the old one as it was; a
    package beyond a plain archive's limits is written by python-docx."""
    prepared = batch._prepared.prepare("document", LETTER.read_bytes())
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.docx").write_bytes(b"previous")

    def fail(blob):
        raise OSError("disk full")

    with monkeypatch.context() as m, batch._safewrite.Scratch() as scratch:
        m.setattr(_ziparchive, "deflate", fail)
        for name in ("a.docx", "b.docx"):
            for folders in (None, scratch):  # a folder for the call, or a batch task's
                with pytest.raises(OSError, match="disk full"):
                    prepared.fill(str(out / name), letter_env(1), "{}", folders)
    assert os.listdir(out) == ["a.docx"] and (out / "a.docx").read_bytes() == b"previous"

    PageFill()(str(LETTER), str(tmp_path / "plain.docx"), letter_env(1))
    monkeypatch.setattr(_ziparchive, "ZIP32", 100_000)
    prepared.fill(str(out / "b.docx"), letter_env(1), "{}")
    assert parts(out / "b.docx") == parts(tmp_path / "plain.docx")


def test_pool_results_in_order_jobs_fail_alone(tmp_path):
    """On the default process pool: results in job order, progress for every
    job, an unresolved name reported, and a job that cannot be written or
    cannot travel failing alone, leaving nothing behind."""
    (tmp_path / "blocked").write_text("a file where a folder is wanted")
    picture = io.BytesIO(LOGO)  # one stream for every job: each fill draws it anew
    jobs = [(tmp_path / f"l{i}.docx", dict(letter_env(i), plot=picture)) for i in range(6)]
    jobs[2] = (tmp_path / "l2.docx", {k: v for k, v in letter_env(2).items() if k != "author"})
    jobs[3] = (tmp_path / "blocked" / "l3.docx", letter_env(3))
    jobs[4] = (tmp_path / "l4.docx", dict(letter_env(4), author=lambda: None))  # a lambda does not pickle
    seen = []
    results = batch.fill_many(LETTER, jobs, max_workers=2, chunksize=3, progress=lambda r, n, total: seen.append((n, total)))

    assert [r.index for r in results] == list(range(6))
    assert seen == [(n, 6) for n in range(1, 7)]
    assert [r.ok for r in results] == [True, True, False, False, False, True]
    assert results[2].unresolved == ["author"] and results[2].error is None
    assert isinstance(results[3].error, OSError)
    assert isinstance(results[4].error, pickle.PicklingError) and "job 4" in str(results[4].error)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["blocked", "l0.docx", "l1.docx", "l2.docx", "l5.docx"]
    assert "Ana Rivera 5" in "\n".join(p.text for p in docx.Document(str(tmp_path / "l5.docx")).paragraphs)


def test_a_failed_job_keeps_the_file_that_was_there(tmp_path):
    """A template that cannot be read fails every job; the files already at
    the outputs stay as they were and no temporary file is left."""
    bad = tmp_path / "bad.docx"
    bad.write_bytes(b"PK\x03\x04 not really a package")
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.docx").write_bytes(b"previous")
    jobs = [(out / "a.docx", {}), (out / "b.docx", {})]
    with ThreadPoolExecutor(2) as pool:  # a process with threads: the pool's workers start from a server
        for options in ({"executor": pool}, {"max_workers": 1}):
            results = batch.fill_many(bad, jobs, **options)
            assert [type(r.error).__name__ for r in results] == ["BadZipFile"] * 2, results
            assert sorted(os.listdir(out)) == ["a.docx"] and (out / "a.docx").read_bytes() == b"previous"


def test_text_and_workbook_on_a_thread_pool(tmp_path):
    """Any executor; text by explicit kind from bytes, a workbook by suffix,
    the same workbook as GridFill writes."""
    with ThreadPoolExecutor(2) as pool:
        text = batch.fill_many(b"Dear {name}, {missing}", [(tmp_path / f"t{i}.txt", {"name": f"n{i}"}) for i in range(3)],
                               kind="text", executor=pool)
        env = {"period": "H1", "title": "Report", "total": 12.5, "plot": io.BytesIO(LOGO)}
        book = batch.fill_many(REPORT, [(tmp_path / f"r{i}.xlsx", env) for i in range(3)], executor=pool)
    assert [r.unresolved for r in text] == [["missing"]] * 3
    assert (tmp_path / "t1.txt").read_text() == "Dear n1, {missing}"
    expected = GridFill()(str(REPORT), str(tmp_path / "plain.xlsx"), dict(env))
    assert "plot" not in expected and [r.unresolved for r in book] == [expected] * 3
    assert parts(tmp_path / "r2.xlsx").keys() == parts(tmp_path / "plain.xlsx").keys()


@pytest.mark.parametrize("kind,template,suffix", [
    ("text", b"Hello {name}", ".txt"),
    ("document", LETTER, ".docx"),
    ("workbook", REPORT, ".xlsx"),
])
def test_fill_takes_paths_and_in_memory_files(kind, template, suffix, tmp_path):
    env = letter_env(7) if kind == "document" else {"name": "Ann", "title": "T"}
    source = io.BytesIO(template if isinstance(template, bytes) else template.read_bytes())
    memory = io.BytesIO()
    murvel.fill(source, memory, dict(env), kind=kind)
    on_disk = tmp_path / ("out" + suffix)
    batch.fill(template if isinstance(template, bytes) else Path(template), on_disk, dict(env), kind=kind)
    if kind == "text":
        assert memory.getvalue() == on_disk.read_bytes() == b"Hello Ann"
    else:
        assert parts(memory.getvalue()).keys() == parts(on_disk).keys()
    assert os.listdir(tmp_path) == [on_disk.name]


def test_bad_arguments(tmp_path):
    with pytest.raises(ValueError, match="same file"):
        batch.iter_fill(b"x", [(tmp_path / "a.txt", {}), (tmp_path / "a.txt", {})], kind="text")  # before iterating
    with pytest.raises(TypeError, match="pair"):
        batch.fill_many(b"x", ["a.txt"], kind="text")
    with pytest.raises(ValueError, match="kind"):
        batch.fill(b"x", tmp_path / "a.txt", {}, kind="pdf")
    with pytest.raises(ValueError, match="pattern"):
        batch.fill(b"x", tmp_path / "a.txt", {}, pattern="<>")


@pytest.mark.slow  # starts a cluster of worker processes: with the long runs
def test_dask_cluster_spreads_the_jobs(tmp_path):
    """A real local cluster of two worker processes runs the jobs through its
    client's executor."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        jobs = [(tmp_path / f"l{i}.docx", letter_env(i)) for i in range(40)]
        executor = client.get_executor()
        sent, futures, submit = [], [], executor.submit

        def recording(fn, *args):
            sent.append((args, sum(not f.done() for f in futures)))
            futures.append(submit(fn, *args))
            return futures[-1]

        executor.submit = recording
        results = batch.fill_many(LETTER, jobs, executor=executor, chunksize=1)
        pids = set(client.run(os.getpid).values())
    assert [r.ok for r in results] == [True] * 40, [r.error for r in results]
    assert len(pids) == 2
    # the template went to each worker once (scattered), not with each task
    assert len(sent) == 40 and not any(isinstance(a, bytes) for args, _ in sent for a in args)
    assert max(n for _, n in sent) < 8  # a bounded window in flight
    for i in (0, 7):
        text = "\n".join(p.text for p in docx.Document(str(tmp_path / f"l{i}.docx")).paragraphs)
        assert f"Ana Rivera {i}" in text


class CountingExecutor(ThreadPoolExecutor):
    """A thread pool that keeps the most tasks it held at once and the
    tasks that carried the template's bytes."""

    def __init__(self, workers):
        super().__init__(workers)
        self.in_flight = self.most = self.with_template = 0
        import threading

        self.lock = threading.Lock()

    def submit(self, fn, *args, **kwargs):
        with self.lock:
            self.in_flight += 1
            self.most = max(self.most, self.in_flight)
            self.with_template += any(isinstance(a, bytes) and len(a) > 1000 for a in args)
        future = super().submit(fn, *args, **kwargs)
        future.add_done_callback(lambda f: self._ended())
        return future

    def _ended(self):
        with self.lock:
            self.in_flight -= 1


def test_jobs_read_as_sent_with_a_bounded_window(tmp_path):
    """A generator of jobs is read a few tasks ahead of the results, the
    tasks in flight stay few, and the template's bytes go to a worker that
    lacks them, not with every task."""
    template = b"{x}" + b" " * 5000
    read = []

    def jobs():
        for i in range(3000):
            read.append(i)
            yield tmp_path / "out" / f"{i}.txt", {"x": i}

    with CountingExecutor(2) as pool:
        results = batch.iter_fill(template, jobs(), kind="text", executor=pool, chunksize=4)
        assert read == []  # nothing read before the iteration
        first = next(results)
        assert first.ok and len(read) <= 4 * 2 * 4 + 4
        rest = list(results)
    assert len(rest) == 2999 and all(r.ok for r in rest)
    assert pool.most <= 8 and pool.with_template <= 8
    assert (tmp_path / "out" / "2999.txt").read_text().strip() == "2999"


def test_long_output_names(tmp_path):
    """Any name the file system takes (up to 255 bytes) through murvel.fill,
    fill_many and the command; the private folders' names do not grow with
    the output's."""
    import subprocess
    import sys

    command = Path(sys.executable).with_name("murvel")
    for n in (246, 255):
        for kind, template, suffix in (("document", LETTER, ".docx"), ("text", b"{x}", ".txt")):
            name = "a" * (n - len(suffix)) + suffix
            out = tmp_path / kind
            out.mkdir(exist_ok=True)
            assert murvel.fill(template, out / name, {"x": 1}, kind=kind) is not None
            (out / name).unlink()
            [result] = batch.fill_many(template, [(out / name, {"x": 1})], kind=kind, max_workers=1)
            assert result.error is None, result.error
            (out / name).unlink()
        (tmp_path / "t.txt").write_bytes(b"{x}")
        done = subprocess.run([str(command), "fill", "t.txt", "b" * (n - 4) + ".txt", "--allow-unresolved"],
                              cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / ("b" * (n - 4) + ".txt")).exists()


class Takes16K(io.RawIOBase):
    def __init__(self, none_every=0):
        self.data, self.calls, self.none_every = bytearray(), 0, none_every

    def writable(self):
        return True

    def write(self, b):
        self.calls += 1
        if self.none_every and self.calls % self.none_every == 0:
            return None  # a non-blocking stream that cannot take more now
        n = min(len(b), 16384)
        self.data += bytes(b[:n])
        return n


class TakesNothing(io.RawIOBase):
    def writable(self):
        return True

    def write(self, b):
        return 0


def test_fill_to_a_file_object_writes_every_byte(tmp_path):
    """A stream that takes part of what it is given each time, or answers
    None (would block), gets the whole file; one that takes nothing makes
    the call raise instead of reporting success."""
    whole = io.BytesIO()
    murvel.fill(LETTER, whole, letter_env(1))
    for stream in (Takes16K(), Takes16K(none_every=3)):
        assert murvel.fill(LETTER, stream, letter_env(1)) == []
        assert len(stream.data) == len(whole.getvalue()) and parts(bytes(stream.data)).keys() == parts(whole.getvalue()).keys()
    with pytest.raises(OSError, match="took no more bytes"):
        murvel.fill(b"Hello {x}", TakesNothing(), {"x": 1}, kind="text")


@pytest.mark.parametrize("how", ["murvel.fill", "fill_many", "command"])
def test_outputs_keep_mode_owner_links_and_symlinks(tmp_path, how):
    """An existing output keeps its mode (never widened), owner and group,
    and its other hard links see the result; a symbolic link at the output
    stays a link and its target gets the result."""
    import subprocess
    import sys

    def fill(output):
        if how == "murvel.fill":
            murvel.fill(LETTER, output, letter_env(3))
        elif how == "fill_many":
            [r] = batch.fill_many(LETTER, [(output, letter_env(3))], max_workers=1)
            assert r.ok, r.error
        else:
            (tmp_path / "v.json").write_text('{"director": "Ana Rivera 3"}')
            done = subprocess.run([str(Path(sys.executable).with_name("murvel")), "fill", str(LETTER), str(output),
                                   "-v", str(tmp_path / "v.json"), "--allow-unresolved"], capture_output=True, text=True, timeout=120)
            assert done.returncode == 0, done.stderr

    def text(path):
        return "\n".join(p.text for p in docx.Document(str(path)).paragraphs)

    private = tmp_path / "private.docx"
    docx.Document().save(private)
    os.chmod(private, 0o600)
    owner = (65534, 65534) if os.getuid() == 0 else (os.getuid(), os.getgid())
    os.chown(private, *owner)
    os.link(private, tmp_path / "other-name.docx")
    fill(private)
    st = os.stat(private)
    assert (st.st_mode & 0o777, st.st_uid, st.st_gid, st.st_nlink) == (0o600, *owner, 2)
    assert "Ana Rivera 3" in text(tmp_path / "other-name.docx")

    (tmp_path / "shared").mkdir()
    docx.Document().save(tmp_path / "shared" / "report.docx")
    os.symlink(tmp_path / "shared" / "report.docx", tmp_path / "link.docx")
    fill(tmp_path / "link.docx")
    assert os.path.islink(tmp_path / "link.docx") and "Ana Rivera 3" in text(tmp_path / "shared" / "report.docx")
    hidden = [p.name for d in (tmp_path, tmp_path / "shared") for p in d.iterdir() if p.name.startswith(".")]
    assert hidden == []


def test_a_failed_rewrite_in_place_puts_the_old_content_back(tmp_path, monkeypatch):
    """A file with other hard links is rewritten in place; should that fail
    half way, the old content is written back into it (every name sees it)
    and the error propagates."""
    target, other = tmp_path / "a.txt", tmp_path / "b.txt"
    target.write_bytes(b"old content " * 1000)
    os.link(target, other)
    real = batch._safewrite._copy_into
    calls = []

    def failing(source, out):
        calls.append(source)
        if len(calls) == 1:
            out.seek(0)
            out.write(b"half")
            out.truncate()
            raise OSError(28, "No space left on device")
        real(source, out)

    monkeypatch.setattr(batch._safewrite, "_copy_into", failing)
    with pytest.raises(OSError, match="No space"):
        murvel.fill(b"new {x}", target, {"x": 1}, kind="text")
    assert other.read_bytes() == b"old content " * 1000 and os.stat(target).st_nlink == 2
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.txt", "b.txt"]
