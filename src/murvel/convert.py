"""PDF from filled documents and workbooks, and one document from many.

PDF is made by LibreOffice, run headless (`soffice`, found on PATH), each
conversion with a private profile folder of its own, so that conversions can
run side by side (LibreOffice lets one profile serve one process). Documents
are joined with docxcompose (the `merge` extra: pip install murvel[merge]),
a page break between one and the next.

    to_pdf(["a.docx", "b.docx"], "out/")        # out/a.pdf, out/b.pdf
    merge_documents(["a.docx", "b.docx"], "all.docx")
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import tempfile
from typing import Iterable

INSTALL_HINT = "install LibreOffice (Debian: apt-get install libreoffice-writer-nogui libreoffice-calc-nogui)"


class ConversionError(Exception):
    """A conversion that cannot run, or did not give its file."""


def soffice() -> str:
    """The LibreOffice program on PATH; ConversionError when there is none."""
    for name in ("soffice", "libreoffice"):
        found = shutil.which(name)
        if found:
            return found
    raise ConversionError(f"PDF needs LibreOffice, and soffice is not on PATH: {INSTALL_HINT}")


def to_pdf(sources: Iterable[str], folder: str, timeout: float = 600) -> dict[str, str]:
    """Convert each .docx/.xlsx of `sources` (paths whose stems differ) to a
    PDF in `folder` in one LibreOffice run; {source: its PDF} for those that
    were made. The profile folder is private to this call and removed after."""
    sources = [os.path.abspath(s) for s in sources]
    if not sources:
        return {}
    program = soffice()
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="murvel-soffice-") as profile:
        command = [
            program,
            "-env:UserInstallation=" + pathlib.Path(profile).as_uri(),
            "--headless", "--norestore", "--nolockcheck", "--nodefault", "--nologo",
            "--convert-to", "pdf", "--outdir", os.path.abspath(folder), *sources,
        ]
        try:
            run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                                 env=dict(os.environ, HOME=profile))
        except subprocess.TimeoutExpired:
            raise ConversionError(f"LibreOffice took more than {timeout:.0f} s to convert {len(sources)} file(s)") from None
        except OSError as exc:
            raise ConversionError(f"LibreOffice could not be run ({program}): {exc}") from None
    made = {}
    for source in sources:
        pdf = os.path.join(folder, os.path.splitext(os.path.basename(source))[0] + ".pdf")
        if os.path.isfile(pdf) and os.path.getsize(pdf) > 0:
            made[source] = pdf
    if not made:
        said = (run.stderr or run.stdout).decode("utf-8", "replace").strip().splitlines()
        raise ConversionError("LibreOffice made no PDF (exit status %d)%s" % (run.returncode, ": " + said[-1] if said else ""))
    return made


def pdf_bytes(data: bytes, suffix: str) -> bytes:
    """The PDF of one filled .docx or .xlsx given as bytes."""
    with tempfile.TemporaryDirectory(prefix="murvel-pdf-") as work:
        source = os.path.join(work, "filled" + suffix)
        with open(source, "wb") as f:
            f.write(data)
        made = to_pdf([source], os.path.join(work, "pdf"))
        with open(made[source], "rb") as f:
            return f.read()


def merge_documents(sources: list[str], output: str) -> None:
    """Join the .docx files `sources`, in order, into the document `output`
    (written whole or not at all): each one starts on a new page, with the
    first one's styles and page setup."""
    if not sources:
        raise ValueError("no documents to merge")
    try:
        from docxcompose.composer import Composer
    except ImportError:
        raise ConversionError("merging documents needs the docxcompose package: pip install 'murvel[merge]'") from None
    import docx
    from docx.oxml.ns import qn
    from docx.text.paragraph import Paragraph

    from ._safewrite import write_whole

    master = docx.Document(sources[0])
    composer = Composer(master)
    for source in sources[1:]:
        doc = docx.Document(source)
        body = doc.element.body
        if len(body) and body[0].tag == qn("w:p"):  # it starts on a new page
            Paragraph(body[0], doc).paragraph_format.page_break_before = True
        else:
            master.add_page_break()
        composer.append(doc)
    write_whole(os.path.abspath(output), ".docx", composer.save)
