"""What a file is when murvel cannot fill it, said so that one knows what to
do, and the Office templates (.xltx, .dotx) made into the documents they
make.

Office files come in three families that murvel meets at a template's or a
values file's place: the packages it fills (.xlsx, .docx), their relatives
(templates, macro-enabled files, OpenDocument files) and the older binary
files (a compound file: .doc, .xls, and the encrypted form of every package,
which a password puts in a compound file too).
"""

from __future__ import annotations

import io
import os
import re
import zipfile

COMPOUND = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"
_ENCRYPTED = "EncryptedPackage".encode("utf-16-le")

_OPENXML = "application/vnd.openxmlformats-officedocument."
WORKBOOK = _OPENXML + "spreadsheetml.sheet.main+xml"
DOCUMENT = _OPENXML + "wordprocessingml.document.main+xml"
# a template's main part becomes the document's
_TEMPLATES = {
    _OPENXML + "spreadsheetml.template.main+xml": WORKBOOK,
    _OPENXML + "wordprocessingml.template.main+xml": DOCUMENT,
}
_MACROS = {
    "application/vnd.ms-excel.sheet.macroenabled.main+xml": "a macro-enabled workbook (.xlsm)",
    "application/vnd.ms-excel.template.macroenabled.main+xml": "a macro-enabled workbook template (.xltm)",
    "application/vnd.ms-word.document.macroenabled.main+xml": "a macro-enabled document (.docm)",
    "application/vnd.ms-word.template.macroenabledtemplate.main+xml": "a macro-enabled document template (.dotm)",
}
_OPENDOCUMENT = {
    "application/vnd.oasis.opendocument.text": ("an OpenDocument text (.odt)", ".docx"),
    "application/vnd.oasis.opendocument.spreadsheet": ("an OpenDocument spreadsheet (.ods)", ".xlsx"),
    "application/vnd.oasis.opendocument.presentation": ("an OpenDocument presentation (.odp)", None),
}
_LEGACY = {
    ".doc": ("a Word 97-2003 document (.doc)", ".docx"),
    ".dot": ("a Word 97-2003 template (.dot)", ".docx"),
    ".xls": ("an Excel 97-2003 workbook (.xls)", ".xlsx"),
    ".xlt": ("an Excel 97-2003 template (.xlt)", ".xlsx"),
}


def _label(name: str | None) -> str:
    return name if name else "the file"


def _main_type(z: zipfile.ZipFile) -> str | None:
    """The content type of the package's main part (the workbook or the
    document), lower-cased; None when the package names neither."""
    try:
        types = z.read("[Content_Types].xml").decode("utf-8", "replace")
    except KeyError:
        return None
    for part in ("/xl/workbook.xml", "/word/document.xml"):
        m = re.search(r'<Override\b[^>]*PartName="%s"[^>]*ContentType="([^"]+)"' % re.escape(part), types) or re.search(
            r'<Override\b[^>]*ContentType="([^"]+)"[^>]*PartName="%s"' % re.escape(part), types)
        if m:
            return m.group(1).lower()
    return None


def refusal(data: bytes, name: str | None = None) -> str | None:
    """Why `data` (a file named `name`) is no template or table murvel can
    read, and what to do; None when it may be one."""
    label = _label(name)
    suffix = os.path.splitext(name or "")[1].lower()
    if data.startswith(COMPOUND):
        if _ENCRYPTED in data:
            return (f"{label} is a password-protected (encrypted) Office file: open it, take the password off "
                    "and save it again as .docx or .xlsx")
        what, to = _LEGACY.get(suffix, ("an Office 97-2003 file", ".docx or .xlsx"))
        return f"{label} is {what}, which murvel does not read: open it and save it as {to}"
    if data[:4] != b"PK\x03\x04":
        return None
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            names = set(z.namelist())
            if "mimetype" in names:
                mimetype = z.read("mimetype").decode("ascii", "replace").strip()
                if mimetype.startswith("application/vnd.oasis.opendocument."):
                    what, to = _OPENDOCUMENT.get(mimetype, ("an OpenDocument file", None))
                    todo = f"open it and save it as {to}" if to else "save it as .docx or .xlsx"
                    return f"{label} is {what}, which murvel does not fill: {todo}"
            main = _main_type(z)
    except (zipfile.BadZipFile, OSError, ValueError, EOFError):
        return None  # a damaged package: the fill says what it finds
    if main in _MACROS:
        return (f"{label} is {_MACROS[main]}: filling it would lose its macros, so murvel does not; "
                "save a copy without macros (.xlsx or .docx) to fill it")
    return None


def fillable(data: bytes) -> bytes:
    """A .xltx or .dotx template's package as the .xlsx or .docx it makes
    (its main part's content type switched to the document's); any other
    data as it is."""
    if data[:4] != b"PK\x03\x04":
        return data
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            main = _main_type(z)
            if main not in _TEMPLATES:
                return data
            out = io.BytesIO()
            with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as made:
                for info in z.infolist():
                    blob = z.read(info)
                    if info.filename == "[Content_Types].xml":
                        blob = re.sub(re.escape(main).encode(), _TEMPLATES[main].encode(), blob, flags=re.IGNORECASE)
                    made.writestr(info, blob)
            return out.getvalue()
    except (zipfile.BadZipFile, OSError, ValueError, EOFError):
        return data


def checked(data: bytes, name: str | None, kind: str | None) -> tuple[bytes, str]:
    """The template's data made fillable and its kind (see kind_of); a
    ValueError that says what the file is when it cannot be filled."""
    from ._templates import kind_of

    why = refusal(data, name)
    if why is not None:
        raise ValueError(why)
    kind = kind_of(data, name, kind)
    if kind == "text":
        try:
            data.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise ValueError(f"{_label(name)} is not UTF-8 text (byte {exc.start}): save it as UTF-8, "
                             "or name the kind of a .docx or .xlsx template with --kind") from None
        return data, kind
    return fillable(data), kind
