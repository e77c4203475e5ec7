"""One template, held in memory and filled many times over.

What the batch module and ``murvel.fill`` run in each worker: the template's
bytes become a prepared template once per process (one kind per module
here), and every fill of it writes its output whole or not at all (a
temporary file beside the output, then one rename: ``murvel._safewrite``).

Documents are parsed once (see ``document``). Workbooks are read once by
the package engine, from a private copy of the template in a temporary
folder of the worker, and each fill gets a fresh copy of that reading (see
``workbook``; the library's path and the restoration read the copy as a
file). Text is decoded once.
"""

from __future__ import annotations

from collections import OrderedDict
from typing import Any

from .document import PreparedDocument
from .text import PreparedText
from .workbook import PreparedWorkbook
from .workdir import remove_worker_dir

__all__ = ["prepare", "prepared", "remove_worker_dir", "PreparedText", "PreparedWorkbook", "PreparedDocument"]

_PREPARED = {"text": PreparedText, "workbook": PreparedWorkbook, "document": PreparedDocument}
_cache: OrderedDict[str, Any] = OrderedDict()
_CACHE_SIZE = 4


def prepare(kind: str, data: bytes):
    return _PREPARED[kind](data)


def prepared(key: str, kind: str, data: bytes | None):
    """The prepared template `key` of this process, made from `data` on first
    use (a few are kept, the least recently used goes first)."""
    entry = _cache.get(key)
    if entry is not None:
        _cache.move_to_end(key)
        return entry
    if data is None:
        raise RuntimeError("the worker was not given the template")
    entry = _cache[key] = prepare(kind, data)
    while len(_cache) > _CACHE_SIZE:
        _cache.popitem(last=False)[1].close()
    return entry
