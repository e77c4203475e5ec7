"""Workbooks filled in their own package.

GridFill's scan runs over light worksheets that hold only what the scan can
act on (the cells whose text may hold a placeholder, the merged ranges, one
cell at the sheet's far corner so that the scan's bounds are the sheet's),
built by the workbook library's own cell reader so that every value, type and
number format is what a full load would give. After the fill, only the cells
that changed are written into the template's package: each filled sheet is
rewritten row by row from its XML (rows without a change are copied as they
are), styles.xml gains an entry only when a value needs a new number format,
the pictures a fill adds join the sheet's drawing or a new one, the page
headers and footers it fills are written again, and every other member is
copied with its compressed bytes as stored.

Whatever the light path cannot write with certainty is decided in one of two
places, neither of which evaluates anything twice:
- before the fill (`prepare` returns None): the caller then loads and fills
  the template with the workbook library as before;
- after the fill (`Prepared.replay` returns a workbook): the template is
  loaded with the library and the changes made on the light sheets are
  carried into it, then saved and restored as before.

The engine's parts: `reading` (the package read, light sheets), `cells`
(a filled sheet written), `pictures` (drawings and media for the pictures a
fill adds), `styles` (cell formats added to styles.xml), `markup` (the sheet
markup's patterns and helpers), `prepared` (one fill's reading, the replay,
the output) and `kept` (a template read once for many fills).
"""

from __future__ import annotations

from types import BuiltinFunctionType

from .._ziparchive import PackageError
from .markup import Unsupported

ENABLED = True  # module-level switch: False sends every call down the library's path
last_route = None  # how the last call went: "package", "replay" or the reason the library's path ran
_HOOKS = ("restore_save", "restore_drawing_tags", "fix_workbook_relationships",
          "fix_worksheet_relationships", "fix_content_types")


def applies(module, filler, template_path, save_path=None) -> bool:
    """Does the light path apply to this call? Only when the caller has
    replaced none of the module's hooks, restoration is on and both paths
    are file names."""
    if not ENABLED or getattr(filler, "restore", None) is not True:
        return False
    if not isinstance(template_path, str) or not isinstance(save_path, str):
        return False
    import openpyxl
    from openpyxl.drawing.image import Image

    if getattr(module, "load_workbook", None) is not openpyxl.load_workbook:
        return False
    if getattr(module, "Image", None) is not Image:
        return False
    for name in _HOOKS:
        f = getattr(module, name, None)
        if not (isinstance(f, BuiltinFunctionType) and f.__self__ is module and f.__name__ == name):
            return False
    return True


def prepare(template_path):
    """A Prepared for the template, or None when the library's path must
    run (the template is then left to it, whatever is wrong with it). A
    KeptTemplate's path gets a fresh copy of the light workbook read once."""
    global last_route
    try:
        if type(template_path) is TemplatePath:
            return template_path.kept.prepared()
        return Prepared(template_path)
    except Unsupported as e:
        last_route = f"library: {e}"
        return None


from .kept import KeptTemplate, TemplatePath  # noqa: E402
from .prepared import Prepared  # noqa: E402

__all__ = ["ENABLED", "KeptTemplate", "PackageError", "Prepared", "TemplatePath", "Unsupported", "applies",
           "last_route", "prepare"]
