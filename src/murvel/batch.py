"""Many outputs from one template, on every core or on a cluster.

    from murvel.batch import fill_many

    jobs = [(f"letters/{c['id']}.docx", {"name": c["name"], "total": c["total"]}) for c in customers]
    for result in fill_many("letter_template.docx", jobs):
        if not result.ok:
            print(result.output, result.error or result.unresolved)

A job is a pair (output path, environment). The template (text, .xlsx
workbook or .docx document, by its suffix or `kind`) is read once here and
prepared once in each worker; every output is written whole or not at all
(a temporary file beside it, then one rename), so a failed job leaves no
file behind and the file that was there, if any, as it was. Jobs fail
independently: each gets its unresolved list or its exception.

The jobs run on a process pool over every core unless `executor` is given:
any `concurrent.futures.Executor` works, a Dask client's
(`client.get_executor()`) spreads them over a cluster. Environments travel
to the workers, so they hold picklable values (data frames, BytesIO
pictures, plain values) and are never taken from the caller's variables.

`iter_fill` yields the results as they finish; `fill_many` returns them in
the order of the jobs; both call `progress(result, done, total)` as each
job ends. `fill` fills one template into one output, either of which may be
an in-memory file.
"""

from __future__ import annotations

import hashlib
import io
import os
import pickle
import shutil
import tempfile
from concurrent.futures import BrokenExecutor, Executor, Future, ProcessPoolExecutor, as_completed
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator

from . import _formats, _templates

__all__ = ["Result", "fill", "fill_many", "iter_fill"]

Progress = Callable[["Result", int, int], Any]


@dataclass(frozen=True)
class Result:
    """The outcome of one job: `unresolved`, the expressions that could not
    be filled (as the filler returns them), or `error`, the exception that
    stopped the job (then no output was written)."""

    index: int
    output: str
    unresolved: list[str] = field(default_factory=list)
    error: BaseException | None = None

    @property
    def ok(self) -> bool:
        """True when the output was written with every placeholder filled."""
        return self.error is None and not self.unresolved


# ------------------------------------------------------------- in the worker


def _portable(exc: BaseException) -> BaseException:
    """The exception itself when it survives pickling, else a RuntimeError
    that says what it was."""
    try:
        pickle.loads(pickle.dumps(exc))
        return exc
    except Exception:
        return RuntimeError(f"{type(exc).__module__}.{type(exc).__qualname__}: {exc}")


def _run_jobs(key: str, kind: str, data: bytes | None, pattern: str, jobs: list) -> list:
    """A worker's task: fill the prepared template for each (index, output,
    env), each job on its own. Returns (index, unresolved, error) triples."""
    try:
        if data is None and _init_error is not None:
            raise _init_error
        template = _templates.prepared(key, kind, data)
    except Exception as exc:
        error = _portable(exc)
        return [(index, [], error) for index, _, _ in jobs]
    results = []
    with _templates.Scratch() as scratch:
        for index, output, env in jobs:
            try:
                unresolved = template.fill(output, _own_pictures(env), pattern, scratch)
            except Exception as exc:
                results.append((index, [], _portable(exc)))
            else:
                results.append((index, unresolved, None))
    return results


def _own_pictures(env: dict) -> dict:
    """The job's environment with a stream of its own for each picture: a
    fill uses up and closes the streams it draws, and jobs may share one
    (the same values for every row, or a task's jobs unpickled together)."""
    own = dict(env)
    for name, value in env.items():
        if isinstance(value, io.BytesIO):
            copy = own[name] = io.BytesIO(value.getbuffer())
            copy.seek(value.tell())
    return own


_init_error: BaseException | None = None


def _worker_init(key: str, kind: str, data: bytes) -> None:
    """A pool's worker prepares the template as it starts; a template that
    cannot be prepared fails each job (an initializer that raised would
    break the pool instead)."""
    global _init_error
    try:
        _templates.prepared(key, kind, data)
    except Exception as exc:
        _init_error = _portable(exc)


# ------------------------------------------------------------ in the caller


def _start_method():
    """Fork while this process has one thread (the workers start at once,
    with the modules already imported); from a process with threads, where
    a forked child could inherit a lock that a thread held, start them from
    a server process instead."""
    import multiprocessing
    import threading

    if multiprocessing.get_start_method(allow_none=True) is None and "fork" in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("fork" if threading.active_count() == 1 else "forkserver")
    return None


def _jobs(jobs: Iterable) -> list:
    out = []
    for index, job in enumerate(jobs):
        try:
            output, env = job
        except (TypeError, ValueError):
            raise TypeError(f"job {index}: a job is a pair (output path, environment)") from None
        if not isinstance(env, dict):
            raise TypeError(f"job {index}: the environment must be a dict, not {type(env).__name__}")
        out.append((index, os.path.abspath(os.fspath(output)), env))
    return out


def iter_fill(
    template: Any,
    jobs: Iterable,
    *,
    kind: str | None = None,
    pattern: str = "{}",
    executor: Executor | None = None,
    max_workers: int | None = None,
    chunksize: int | None = None,
    progress: Progress | None = None,
) -> Iterator[Result]:
    """Fill `template` once for each (output, env) of `jobs`; an iterator
    of each job's Result as it finishes (not in order; `Result.index` tells
    which). The arguments are checked and the template read at the call;
    the jobs start when the iteration does.

    :param template: path, bytes or binary file object of a text, .xlsx or .docx template.
    :param jobs: pairs (output path, environment dict).
    :param kind: "text", "workbook" or "document"; by default from the template's suffix or content.
    :param pattern: "{}" or "{{}}", as for the fillers.
    :param executor: a concurrent.futures.Executor to run on; by default a process pool made and shut down here.
    :param max_workers: the size of that pool (every core by default).
    :param chunksize: jobs sent to a worker at a time (by default a few tasks per worker, at most 16 jobs).
    :param progress: called as progress(result, done, total) after each job.
    """
    if pattern not in ("{}", "{{}}"):
        raise ValueError("pattern must be '{}' or '{{}}'")
    data, name = _templates.read_template(template)
    data, kind = _formats.checked(data, name, kind)
    todo = _jobs(jobs)
    seen = {}
    for index, output, _ in todo:
        if output in seen:
            raise ValueError(f"jobs {seen[output]} and {index} write the same file {output}")
        seen[output] = index
    if max_workers is not None and max_workers < 1:
        raise ValueError("max_workers must be at least 1")
    key = hashlib.sha256(data).hexdigest() + ":" + kind
    workers = max_workers or os.cpu_count() or 1
    if chunksize is None:
        chunksize = max(1, min(16, len(todo) // (4 * workers)))
    return _run(data, kind, key, todo, pattern, executor, workers, chunksize, progress)


def _run(data, kind, key, todo, pattern, executor, workers, chunksize, progress) -> Iterator[Result]:
    if not todo:
        return
    total = len(todo)
    own = executor is None
    if own:
        executor = ProcessPoolExecutor(workers, mp_context=_start_method(), initializer=_worker_init, initargs=(key, kind, data))
    shipped = None if own else data  # a pool of our own got it at start
    chunks = [todo[i : i + chunksize] for i in range(0, total, chunksize)]
    pending: dict[Future, list] = {}
    done = 0
    try:
        for chunk in chunks:
            pending[executor.submit(_run_jobs, key, kind, shipped, pattern, chunk)] = chunk
        while pending:
            future = next(as_completed(pending))
            chunk = pending.pop(future)
            error = future.exception()
            if error is not None and len(chunk) > 1 and not isinstance(error, BrokenExecutor):
                # one job's environment that cannot travel fails its whole
                # task: a job that does not pickle fails here, the others
                # are sent again one by one
                for job in chunk:
                    refused = _unpicklable(job)
                    if refused is None:
                        pending[executor.submit(_run_jobs, key, kind, shipped, pattern, [job])] = [job]
                        continue
                    done += 1
                    result = Result(job[0], job[1], [], refused)
                    if progress is not None:
                        progress(result, done, total)
                    yield result
                continue
            if error is not None:
                if len(chunk) == 1 and not isinstance(error, BrokenExecutor):
                    error = _unpicklable(chunk[0]) or error
                triples = [(index, [], error) for index, _, _ in chunk]
            else:
                triples = future.result()
            for index, unresolved, exc in triples:
                result = Result(index, todo[index][1], unresolved, exc)
                done += 1
                if progress is not None:
                    progress(result, done, total)
                yield result
    finally:
        for future in pending:
            future.cancel()
        if own:
            executor.shutdown(wait=True, cancel_futures=True)


def _unpicklable(job) -> BaseException | None:
    """None when the job pickles; else the error a caller can read, the
    same on every Python version (their own messages differ)."""
    index, _, env = job
    try:
        pickle.dumps(env)
    except Exception as exc:
        error = pickle.PicklingError(f"job {index}: the environment cannot be pickled to go to a worker ({type(exc).__name__}: {exc})")
        error.__cause__ = exc
        return error
    return None


def fill_many(template: Any, jobs: Iterable, **options) -> list[Result]:
    """Fill `template` once for each (output, env) of `jobs`; the Results in
    the order of the jobs. Takes the options of `iter_fill`."""
    results = list(iter_fill(template, jobs, **options))
    results.sort(key=lambda r: r.index)
    return results


# ---------------------------------------------------------------- one fill


def fill(template: Any, output: Any, values: dict | None = None, *, kind: str | None = None, pattern: str = "{}") -> list[str]:
    """Fill one template with `values` and write the result to `output`;
    returns the unresolved list.

    :param template: path (str or os.PathLike), bytes or binary file object.
    :param output: path, or a writable binary file object (a BytesIO, say) that gets the result.
    :param values: the environment, a mapping (an empty one when None; a dict is used in place, another mapping copied); the caller's variables are not read.
    :param kind: "text", "workbook" or "document"; by default from the template's suffix or content.
    :param pattern: "{}" or "{{}}".
    """
    if pattern not in ("{}", "{{}}"):
        raise ValueError("pattern must be '{}' or '{{}}'")
    env = {} if values is None else values
    if not isinstance(env, dict):
        from collections.abc import Mapping

        if not isinstance(env, Mapping):
            raise TypeError(f"values must be a mapping, not {type(env).__name__}")
        env = dict(env)  # a copy: what the fill binds stays in it
    data, name = _templates.read_template(template)
    data, kind = _formats.checked(data, name, kind)
    prepared = _templates.prepare(kind, data)
    try:
        if isinstance(output, (str, os.PathLike)):
            return prepared.fill(os.path.abspath(os.fspath(output)), env, pattern)
        if not callable(getattr(output, "write", None)):
            raise TypeError(f"output must be a path or a writable binary file object, not {type(output).__name__}")
        if kind == "text":
            blob, unresolved = prepared.fill_bytes(env, pattern)
        else:
            folder = tempfile.mkdtemp(prefix="murvel-fill-")
            try:
                target = os.path.join(folder, "out" + _templates._KIND_SUFFIX[kind])
                unresolved = prepared.fill(target, env, pattern)
                with open(target, "rb") as f:
                    blob = f.read()
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        output.write(blob)
        return unresolved
    finally:
        prepared.close()
