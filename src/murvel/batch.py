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
(`client.get_executor()`) spreads them over a cluster (the template is
scattered to each worker once). Environments travel to the workers, so they
hold picklable values (data frames, BytesIO pictures, plain values) and are
never taken from the caller's variables. A few tasks per worker are in
flight at a time; a generator of jobs is read as they are sent.

A job that takes its worker down (a crash, a kill, a value that cannot be
unpickled there) fails alone: the pool is replaced and the jobs that were
in flight run again, each alone. Ctrl-C ends the iteration at once and stops
the pool's workers, which also end with the process that started them.

`iter_fill` yields the results as they finish; `fill_many` returns them in
the order of the jobs; both call `progress(result, done, total)` as each
job ends. `fill` fills one template into one output, either of which may be
an in-memory file.
"""

from __future__ import annotations

import collections
import contextlib
import hashlib
import io
import itertools
import os
import pickle
import queue
import shutil
import signal
import sys
import tempfile
import time
from collections.abc import Sequence, Sized
from concurrent.futures import BrokenExecutor, Executor, Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Iterator

from . import _formats, _prepared, _safewrite, _templates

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


class _Stop(SystemExit):
    """The worker is told to end (its pool is stopped, or its parent ended):
    raised into the fill it runs, which then leaves its output as it was."""


class _NeedTemplate(Exception):
    """A worker of the caller's executor that was not given the template yet."""


def _portable(exc: BaseException) -> BaseException:
    """The exception itself when it survives pickling, else a RuntimeError
    that says what it was."""
    try:
        pickle.loads(pickle.dumps(exc))
        return exc
    except Exception:
        return RuntimeError(f"{type(exc).__module__}.{type(exc).__qualname__}: {exc}")


_init_error: BaseException | None = None
_parent: int | None = None  # in a pool's worker: the process it was started from
_running = False  # in a pool's worker: a task is running
_filling = False  # ... and a fill in it, which a stop may interrupt
_stopping = False  # ... and the worker was told to end


def _run_jobs(key: str, kind: str, data: bytes | None, pattern: str, jobs: list) -> list:
    """A worker's task: fill the prepared template for each (index, output,
    env), each job on its own. Returns (index, unresolved, error) triples."""
    global _running
    _running = True
    try:
        return _fill_jobs(key, kind, data, pattern, jobs)
    except _Stop:
        _end_worker()
    finally:
        _running = False
        if _stopping:
            _end_worker()


def _fill_jobs(key, kind, data, pattern, jobs) -> list:
    try:
        if data is None and _init_error is not None:
            raise _init_error
        if data is None and key not in _prepared._cache:
            raise _NeedTemplate(key)
        template = _prepared.prepared(key, kind, data)
    except _NeedTemplate:
        raise
    except Exception as exc:
        error = _portable(exc)
        return [(index, [], error) for index, _, _ in jobs]
    results = []
    with _safewrite.Scratch() as scratch:
        for index, output, env in jobs:
            if _stopping or (_parent is not None and os.getppid() != _parent):
                raise _Stop(0)  # told to end, or the caller is gone: nothing more is written
            try:
                unresolved = _fill_one(template, output, env, pattern, scratch)
            except Exception as exc:
                results.append((index, [], _portable(exc)))
            else:
                results.append((index, unresolved, None))
    return results


def _fill_one(template, output, env, pattern, scratch) -> list:
    global _filling
    _filling = True
    try:
        return template.fill(output, _own_pictures(env), pattern, scratch)
    finally:
        _filling = False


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


def _worker_init(key: str, kind: str, data: bytes) -> None:
    """A pool's worker: Ctrl-C is for its caller (which stops the pool);
    SIGTERM, sent by the caller stopping the pool or by the system when the
    caller ends, ends the worker once the fill it runs has cleaned up. It
    then prepares the template; a template that cannot be prepared fails
    each job (an initializer that raised would break the pool instead)."""
    global _init_error, _parent
    _parent = os.getppid()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _on_sigterm)
    _end_with_parent()
    if os.getppid() != _parent:  # pragma: no cover - ended before the watch was set
        _end_worker()
    try:
        _prepared.prepared(key, kind, data)
    except Exception as exc:
        _init_error = _portable(exc)


def _on_sigterm(signum, frame) -> None:
    """A fill that runs is stopped where it stands (it leaves its output as
    it was); elsewhere in a task the worker ends at the next job or at the
    task's end, once its private folders are removed; an idle worker ends."""
    global _stopping
    _stopping = True
    if _filling:
        raise _Stop(0)
    if not _running:
        _end_worker()


def _end_worker() -> None:
    _prepared.remove_worker_dir()
    os._exit(0)


def _end_with_parent() -> None:
    """Have the system send SIGTERM to this process when its parent ends."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes

        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
    except (OSError, AttributeError):  # pragma: no cover
        pass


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


def _job(index: int, job, cwd: str | None = None) -> tuple:
    try:
        output, env = job
    except (TypeError, ValueError):
        raise TypeError(f"job {index}: a job is a pair (output path, environment)") from None
    if not isinstance(env, dict):
        raise TypeError(f"job {index}: the environment must be a dict, not {type(env).__name__}")
    output = os.fspath(output)
    if cwd is None or isinstance(output, bytes):
        return (index, os.path.abspath(output), env)
    return (index, os.path.normpath(os.path.join(cwd, output)), env)


def _checked(jobs: Sequence) -> None:
    """The jobs of a sequence, checked before any runs: each a pair, no two
    writing one file."""
    seen: dict[str, int] = {}
    for index, job in enumerate(jobs):
        _, output, _ = _job(index, job)
        if output in seen:
            raise ValueError(f"jobs {seen[output]} and {index} write the same file {output}")
        seen[output] = index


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

    A list or tuple of jobs is checked whole at the call (pairs, no two jobs
    writing one file); any other iterable is read as the jobs are sent (a
    few tasks ahead of the workers), each job checked as it is read, so that
    a generator of a million jobs runs in little memory.

    :param template: path, bytes or binary file object of a text, .xlsx or .docx template.
    :param jobs: pairs (output path, environment dict).
    :param kind: "text", "workbook" or "document"; by default from the template's suffix or content.
    :param pattern: "{}" or "{{}}", as for the fillers.
    :param executor: a concurrent.futures.Executor to run on; by default a process pool made and shut down here.
    :param max_workers: the size of that pool (every core by default).
    :param chunksize: jobs sent to a worker at a time (by default at most 16, more as long as the
        jobs are quick, so that a task takes about a fifth of a second).
    :param progress: called as progress(result, done, total) after each job (total is None for jobs
        without a length).
    """
    if pattern not in ("{}", "{{}}"):
        raise ValueError("pattern must be '{}' or '{{}}'")
    data, name = _templates.read_template(template)
    data, kind = _formats.checked(data, name, kind)
    total = len(jobs) if isinstance(jobs, Sized) else None
    if isinstance(jobs, (list, tuple)):
        _checked(jobs)
    if max_workers is not None and max_workers < 1:
        raise ValueError("max_workers must be at least 1")
    if chunksize is not None and chunksize < 1:
        raise ValueError("chunksize must be at least 1")
    key = hashlib.sha256(data).hexdigest() + ":" + kind
    workers = max_workers or os.cpu_count() or 1
    run = _Run(data, kind, key, pattern, executor, workers, progress, total)
    run.sized_by_cores = max_workers is None
    return run.results(jobs, chunksize)


def _chunks(jobs: Iterable, size: Callable[[], int]) -> Iterator[list]:
    """The jobs, checked, in tasks of size() jobs (asked at each task)."""
    jobs = enumerate(jobs)
    while True:
        cwd = os.getcwd()  # once a task: the jobs' relative paths
        chunk = []
        for index, job in itertools.islice(jobs, size()):
            chunk.append(_job(index, job, cwd))
        if not chunk:
            return
        yield chunk


class _Run:
    """One iteration of `iter_fill`: a bounded window of tasks in flight,
    more sent as results come (each finished task is handed over by its
    future's callback, so taking a result costs the same however many are in
    flight). A pool of our own whose worker died (a job that kills it, or
    that cannot be unpickled there) is replaced; the jobs of the tasks that
    were in flight are run again one at a time, alone on the pool, so that
    only the job that breaks it fails."""

    TASKS_PER_WORKER = 4

    def __init__(self, data, kind, key, pattern, executor, workers, progress, total):
        self.data, self.kind, self.key, self.pattern = data, kind, key, pattern
        self.own = executor is None
        self.executor = executor
        self.workers = workers
        self.progress, self.total = progress, total
        self.window = max(2, self.TASKS_PER_WORKER * workers)
        self.finished: queue.SimpleQueue = queue.SimpleQueue()
        self.pending: dict[Future, list] = {}
        self.alone: set[Future] = set()
        self.with_data: set[Future] = set()
        self.suspects: collections.deque = collections.deque()
        self.done = 0
        self.shipped: Any = None  # what a task is given for the template
        self.scattered = None
        self.sized_by_cores = False

    # the executor

    def _start(self) -> None:
        if self.own:
            self.executor = ProcessPoolExecutor(
                self.workers, mp_context=_start_method(), initializer=_worker_init, initargs=(self.key, self.kind, self.data)
            )
            return
        client = getattr(self.executor, "_client", None)
        if callable(getattr(client, "scatter", None)):
            # a cluster: the template goes to each worker once
            self.scattered = self.shipped = client.scatter(self.data, broadcast=True, hash=False)
            if self.sized_by_cores:
                with contextlib.suppress(Exception):
                    self.workers = max(1, sum(client.nthreads().values()))
                    self.window = max(2, self.TASKS_PER_WORKER * self.workers)

    def _submit(self, chunk: list, alone: bool = False, with_data: bool = False) -> None:
        shipped = self.data if with_data else self.shipped
        try:
            future = self.executor.submit(_run_jobs, self.key, self.kind, shipped, self.pattern, chunk)
        except BrokenExecutor as exc:  # broken by a task whose result is still to come: these jobs are suspects too
            future = Future()
            future.set_exception(exc)
            alone = False
        self.pending[future] = chunk
        if alone:
            self.alone.add(future)
        if with_data:
            self.with_data.add(future)
        future.add_done_callback(self.finished.put)

    def _stop(self, hurry: bool, chunks: list[list] = ()) -> None:
        """Shut a pool of our own down; `hurry`: its workers are told to end
        now (a fill that runs leaves its output as it was), and killed if they
        have not within a few seconds (what those left beside the outputs of
        `chunks` is then removed)."""
        executor, self.executor = self.executor, None
        if executor is None:
            return
        processes = list((getattr(executor, "_processes", None) or {}).values())
        killed = []
        if hurry:
            for process in processes:
                with contextlib.suppress(OSError, ValueError, AttributeError):
                    process.terminate()
        executor.shutdown(wait=False, cancel_futures=True)
        deadline = time.monotonic() + 3
        for process in processes:
            with contextlib.suppress(OSError, ValueError, AttributeError, AssertionError):
                process.join(max(0.0, deadline - time.monotonic()))
                if process.is_alive():
                    killed.append(process.pid)
                    process.kill()
                    process.join()
        executor.shutdown(wait=True)
        if killed:
            _safewrite.remove_scratch_of(killed, {os.path.dirname(output) for chunk in chunks for _, output, _ in chunk})

    def _replace_pool(self, chunks: list[list]) -> None:
        pids = list((getattr(self.executor, "_processes", None) or {}).keys())
        self._stop(hurry=True)
        # a worker killed in a fill left its private folder beside the output
        _safewrite.remove_scratch_of(pids, {os.path.dirname(output) for chunk in chunks for _, output, _ in chunk})
        self._start()

    # the results

    TASK_SECONDS = 0.2  # what a task should take, when the chunk size is ours
    MAX_CHUNK = 2048

    def _chunk_size(self) -> int:
        """16 jobs (fewer for a small batch, to spread it over the workers);
        once results come, as many as the workers fill in TASK_SECONDS."""
        size = 16
        if self.done >= 64:
            rate = self.done / max(time.monotonic() - self.started, 1e-6)
            size = max(size, min(self.MAX_CHUNK, int(rate * self.TASK_SECONDS / self.workers)))
        if self.total is not None:
            size = min(size, max(1, self.total // (4 * self.workers)))
        return size

    def results(self, jobs: Iterable, chunksize: int | None) -> Iterator[Result]:
        chunks = _chunks(jobs, self._chunk_size if chunksize is None else lambda: chunksize)
        self.started = time.monotonic()
        more = True
        self._start()
        try:
            while True:
                if self.suspects:
                    if not self.pending:
                        self._submit([self.suspects.popleft()], alone=True)
                else:
                    while more and len(self.pending) < self.window:
                        chunk = next(chunks, None)
                        if chunk is None:
                            more = False
                            break
                        self._submit(chunk)
                if not self.pending:
                    return
                future = self.finished.get()
                chunk = self.pending.pop(future, None)
                if chunk is not None:
                    yield from self._take(future, chunk)
        finally:
            in_flight = list(self.pending.values())
            for future in self.pending:
                future.cancel()
            self.pending.clear()
            if self.own:
                self._stop(hurry=True, chunks=in_flight)
            self.scattered = None

    def _take(self, future: Future, chunk: list) -> Iterator[Result]:
        alone = future in self.alone
        self.alone.discard(future)
        self.with_data.discard(future)
        error = future.exception()
        if isinstance(error, _NeedTemplate):
            self._submit(chunk, with_data=True)
            return
        if isinstance(error, BrokenExecutor) and self.own:
            if alone:  # it broke the pool on its own: that job is the cause
                self._replace_pool([chunk])
                error = BrokenProcessPool(f"the worker filling job {chunk[0][0]} ended abruptly (killed, or the job could not be unpickled)")
                yield from self._report(chunk, None, error)
                return
            broken = [chunk] + [c for f, c in self.pending.items() if not (f.done() and not f.cancelled() and f.exception() is None)]
            for f in [f for f, c in self.pending.items() if any(c is b for b in broken)]:
                del self.pending[f]
                self.alone.discard(f)
                self.with_data.discard(f)
            self._replace_pool(broken)
            self.suspects.extend(job for c in broken for job in c)
            return
        if error is not None and len(chunk) > 1 and not isinstance(error, BrokenExecutor):
            # one job's environment that cannot travel fails its whole
            # task: a job that does not pickle fails here, the others
            # are sent again one by one
            for job in chunk:
                refused = _unpicklable(job)
                if refused is None:
                    self._submit([job])
                else:
                    yield from self._report([job], None, refused)
            return
        if error is not None and len(chunk) == 1 and not isinstance(error, BrokenExecutor):
            error = _unpicklable(chunk[0]) or error
        yield from self._report(chunk, None if error is not None else future.result(), error)

    def _report(self, chunk: list, triples: list | None, error: BaseException | None) -> Iterator[Result]:
        if triples is None:
            triples = [(index, [], error) for index, _, _ in chunk]
        outputs = {index: output for index, output, _ in chunk}
        for index, unresolved, exc in triples:
            result = Result(index, outputs[index], unresolved, exc)
            self.done += 1
            if self.progress is not None:
                self.progress(result, self.done, self.total)
            yield result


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
    prepared = _prepared.prepare(kind, data)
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
        _write_all(output, blob)
        return unresolved
    finally:
        prepared.close()


def _write_all(output: Any, blob: bytes) -> None:
    """Hand every byte of `blob` to `output.write`, however few each call
    takes (a raw or unbuffered stream may take part of it); a stream that
    cannot take any now (a non-blocking one answers None) is waited for."""
    view = memoryview(blob)
    waits = 0
    while view:
        taken = output.write(view)
        if taken is None:  # would block
            waits += 1
            if waits > 6000:  # a minute without progress
                raise BlockingIOError(f"the output took no bytes for a minute; {len(blob) - len(view)} of {len(blob)} written")
            _wait_writable(output)
            continue
        if not isinstance(taken, int) or taken < 0 or taken > len(view):
            raise OSError(f"the output's write() answered {taken!r} for {len(view)} bytes")
        if taken == 0:
            raise OSError(f"the output took no more bytes: {len(blob) - len(view)} of {len(blob)} written")
        waits = 0
        view = view[taken:]


def _wait_writable(output: Any) -> None:
    import select

    try:
        fd = output.fileno()
    except (AttributeError, OSError, ValueError):
        time.sleep(0.01)
        return
    select.select([], [fd], [], 0.01)
