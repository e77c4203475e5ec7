"""A workbook template, kept as a private copy in the worker's folder (the
filler reads it as a file at each fill)."""

from __future__ import annotations

import os
import tempfile

from .._safewrite import Scratch, write_whole
from .workdir import worker_dir


class PreparedWorkbook:
    kind = "workbook"

    def __init__(self, data: bytes):
        fd, self.path = tempfile.mkstemp(suffix=".xlsx", dir=worker_dir())
        with os.fdopen(fd, "wb") as f:
            f.write(data)

    def fill(self, output: str, env: dict, pattern: str, scratch: Scratch | None = None) -> list[str]:
        from ..gridfill import GridFill

        return write_whole(output, ".xlsx", lambda path: GridFill(pattern)(self.path, path, env), scratch)

    def close(self):
        try:
            os.unlink(self.path)
        except OSError:
            pass
