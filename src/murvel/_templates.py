"""A template as the caller gives it: its bytes, its file name, and the kind
of template that makes it ("text", "workbook" or "document").

Where the rest of a fill of many lives: outputs written whole in
``_safewrite``, the templates prepared once per process in ``_prepared``,
the ZIP archives the prepared documents write in ``_ziparchive``.
"""

from __future__ import annotations

import io
import os
import zipfile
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
