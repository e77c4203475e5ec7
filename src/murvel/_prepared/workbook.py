"""A workbook template, read once: a private copy of it in the worker's
folder (the library's path and the restoration read it as a file), and the
package engine's reading of it kept (the manifest, the shared strings, the
styles and the light sheets), of which each fill gets a fresh copy and
writes only the sheets it changes."""

from __future__ import annotations

import os
import tempfile

from .._safewrite import Scratch, write_whole
from .workdir import worker_dir


class PreparedWorkbook:
    kind = "workbook"

    def __init__(self, data: bytes):
        from .._gridpackage import KeptTemplate

        fd, path = tempfile.mkstemp(suffix=".xlsx", dir=worker_dir())
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        self.kept = KeptTemplate(path, data)
        self.path = self.kept.path  # what the filler is given as the template's path

    def fill(self, output: str, env: dict, pattern: str, scratch: Scratch | None = None) -> list[str]:
        from ..gridfill import GridFill

        return write_whole(output, ".xlsx", lambda path: GridFill(pattern)(self.path, path, env), scratch)

    def close(self):
        self.kept.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass
