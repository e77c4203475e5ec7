"""The worker's own temporary folder, which holds its copies of templates
and goes when the process ends."""

from __future__ import annotations

import atexit
import os
import shutil
import tempfile


_scratch_dir: str | None = None


def worker_dir() -> str:
    global _scratch_dir
    if _scratch_dir is None or not os.path.isdir(_scratch_dir):
        _scratch_dir = tempfile.mkdtemp(prefix="murvel-templates-")
        _remove_at_exit(_scratch_dir)
    return _scratch_dir


def remove_worker_dir() -> None:
    """Remove this process's copies of templates now (a worker told to end
    leaves without the exit handlers)."""
    if _scratch_dir is not None:
        shutil.rmtree(_scratch_dir, ignore_errors=True)


def _remove_at_exit(path: str) -> None:
    atexit.register(shutil.rmtree, path, True)
    try:  # a pool's worker process leaves through multiprocessing, not atexit
        from multiprocessing import util

        util.Finalize(None, shutil.rmtree, args=(path, True), exitpriority=0)
    except Exception:  # pragma: no cover
        pass
