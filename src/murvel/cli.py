"""The murvel command: fill a template, query tables with SQL, fill one
template for every row of a table, list what a template asks for.

    murvel fill letter_template.docx letter.docx --values values.json
    murvel sql "select city, count(*) as n from customers group by city" --table customers.csv
    murvel batch letter_template.docx --rows customers.csv --output-pattern 'letters/{id}.docx'
    murvel check letter_template.docx --values values.json

Exit status: 0 when everything was filled, 1 when placeholders stayed
unresolved (unless --allow-unresolved) or a job or query failed, 2 for a
bad command line or a file that cannot be read.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import io
import os
import shutil
import signal
import string
import sys
import tempfile
import textwrap
import threading
import time

from . import _explain, _formats, _safewrite, _templates, _values

_VALUES_HELP = """\
Values files (--values, repeatable; later files win):
  .json, .yaml   a mapping of names to values: strings, numbers, booleans as
                 they are; a list of objects (or of lists) becomes a data
                 frame; {"picture": "logo.png"} a picture; {"date": "2024-07-01"}
                 a date, {"datetime": "2024-07-01T09:30"} a date-time
  .csv, .parquet a table with the columns name,value gives one value per row;
                 any other table is a data frame named after the file
                 (sales.csv is {sales}; NAME=FILE names it)
  .xlsx          each sheet as a .csv file, a frame named after the sheet
A string that names an existing picture file (.png, .jpg, .gif, .bmp, .tif;
relative to the values file's folder) becomes a picture.

Cells are read as written: a CSV column is numbers only when every cell is a
number as it prints (no leading zero, no + sign, at most 15 digits: 01234,
+44 20 and 4929123456789012 stay text), true/false, ISO dates (2024-07-01)
or date-times (2024-07-01T09:30) only when every cell is one; --text COLUMN
keeps a column as written. An empty cell is no value: a placeholder that
uses it fails ("no value in row 7, column title") unless --blank TEXT says
what it means; {title or 'Sir or Madam'} gives a text for it.
"""


def _wrap(text: str) -> str:
    return textwrap.fill(text, 78)


class _Failure(Exception):
    """An input the command cannot use: print the message, exit 2."""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="murvel",
        description="Fill text, .xlsx and .docx templates with values from files, and run SQL over tables.",
        epilog="Exit status: 0 all filled; 1 unresolved placeholders or failed jobs or queries; 2 bad usage or unreadable input.",
    )
    from . import __version__

    parser.add_argument("--version", action="version", version=f"murvel {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(p):
        p.add_argument("--kind", choices=_templates.KINDS, help="the template's kind (by default from its suffix: .docx, .xlsx, else text)")
        p.add_argument("--pattern", choices=("{}", "{{}}"), default="{}", help="placeholder style (default {})")
        p.add_argument("--allow-unresolved", action="store_true", help="exit 0 even when placeholders stay unresolved")
        p.add_argument("--text", action="append", default=[], metavar="COLUMN",
                       help="read this table column as written, as text (repeatable)")
        p.add_argument("--blank", metavar="TEXT", help="what an empty table cell means (by default it is no value, and its placeholder fails)")
        p.add_argument("--pdf", action="store_true", help="convert the filled output to PDF (as an output ending in .pdf does; needs LibreOffice)")

    fill = commands.add_parser(
        "fill", help="fill one template", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_wrap("Fill TEMPLATE with the values of the --values files and write OUTPUT (whole, or not at all). "
        "Prints each unresolved placeholder with its place and reason."),
        epilog=_VALUES_HELP,
    )
    fill.add_argument("template", metavar="TEMPLATE", help="a .docx, .xlsx or text template")
    fill.add_argument("output", metavar="OUTPUT", help="the file to write: its suffix that of the template's kind, "
                      ".pdf to convert it, or - for standard output")
    fill.add_argument("--values", "-v", action="append", default=[], metavar="FILE", help="values file (see below)")
    fill.add_argument("--on-unresolved", choices=("write", "skip", "fail"), default="write",
                      help="with placeholders unresolved: write the output anyway (default), or write nothing (skip, fail)")
    common(fill)

    sql = commands.add_parser(
        "sql", help="run SQL over tables read from files",
        description="Run QUERY over the tables given with --table (an in-memory SQLite database) and print the "
        "answer, or write it as CSV or Parquet with --output.",
    )
    sql.add_argument("query", metavar="QUERY", help="the SQL statement")
    sql.add_argument("--table", "-t", action="append", default=[], metavar="[NAME=]FILE",
                     help="a table from .csv, .parquet, .xlsx (first sheet) or .json (a list of objects); "
                     "NAME defaults to the file's name without suffix")
    sql.add_argument("--output", "-o", metavar="FILE", help="write the answer to FILE (.csv or .parquet) instead of printing it")
    sql.add_argument("--engine", "-e", default="sqlite", metavar="ENGINE",
                     help="where the query runs: sqlite (in memory, the default), duckdb (in memory) or a database URL")

    batch = commands.add_parser(
        "batch", help="fill one template for every row of a table", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_wrap("Fill TEMPLATE once for every row of the --rows table, the row's columns as values (over the "
        "--values files), on every core. Each output is written whole or not at all; a row that fails does not stop "
        "the others. Shows a progress bar on stderr."),
        epilog=_wrap("--output-pattern is a Python format string over the row's columns and {index} (the row's "
        "number, from 0): 'letters/{index:04d}_{name}.docx'. A row whose output would leave the folder the pattern "
        "names before its first field is a failed row (unless --allow-outside). The rows' cells are text: only "
        "those of the --picture-column columns name picture files, in the rows file's folder.") + "\n\n" + _VALUES_HELP,
    )
    batch.add_argument("template", metavar="TEMPLATE", help="a .docx, .xlsx or text template")
    batch.add_argument("--rows", "-r", required=True, metavar="FILE",
                       help="the table: .csv, .parquet, .xlsx (first sheet), .json or .yaml (a list of objects)")
    batch.add_argument("--output-pattern", "-o", required=True, metavar="PATTERN", help="where each row's output goes")
    batch.add_argument("--values", "-v", action="append", default=[], metavar="FILE", help="values common to every row")
    batch.add_argument("--picture-column", action="append", default=[], metavar="NAME",
                       help="a column whose cells name picture files (in the rows file's folder); other cells stay text")
    batch.add_argument("--allow-outside", action="store_true",
                       help="let row values put an output outside the folder the pattern names (../, absolute paths)")
    batch.add_argument("--workers", "-j", type=int, metavar="N", help="worker processes (default: every core)")
    batch.add_argument("--quiet", "-q", action="store_true", help="no progress bar")
    batch.add_argument("--on-unresolved", choices=("write", "skip", "fail"), default="skip",
                       help="a row with placeholders unresolved: skip writes no file for it and lists it (default); "
                       "fail writes nothing at all if any row would be incomplete; write writes it anyway")
    batch.add_argument("--merge", metavar="FILE", help="also write every output, in row order, into one document "
                       "FILE (.docx, or .pdf), a page break between them")
    common(batch)
    check = commands.add_parser(
        "check", help="list a template's placeholders and the names they read, filling nothing",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_wrap("Print every placeholder of TEMPLATE in the order the fill meets it: its place, its text, "
        "whether it fills a whole cell, and the names it reads. Given --values files, also print the names they "
        "lack, and exit 1 when any is lacking."),
        epilog=_VALUES_HELP,
    )
    check.add_argument("template", metavar="TEMPLATE", help="a .docx, .xlsx or text template")
    check.add_argument("--values", "-v", action="append", default=[], metavar="FILE", help="values file (see below)")
    check.add_argument("--kind", choices=_templates.KINDS, help="the template's kind (by default from its suffix: .docx, .xlsx, else text)")
    check.add_argument("--pattern", choices=("{}", "{{}}"), default="{}", help="placeholder style (default {})")
    return parser


def _reading(args) -> _values.Reading:
    return _values.Reading(args.text, args.blank)


def _env(files: list[str], reading: _values.Reading = _values.PLAIN) -> dict:
    env: dict = {}
    for arg in files:
        env.update(_values.read_values(arg, reading))
    return env


def _template(path: str, kind: str | None) -> tuple[bytes, str]:
    """The template's bytes, made fillable (a .xltx or .dotx as the workbook
    or document it makes), and its kind; _Failure for one that cannot be."""
    if not os.path.isfile(path):
        raise _Failure(f"template not found: {path}")
    try:
        with open(path, "rb") as f:
            data = f.read()
        return _formats.checked(data, path, kind)
    except OSError as exc:
        raise _Failure(f"{path}: {exc.strerror or exc}") from None
    except ValueError as exc:
        raise _Failure(str(exc)) from None


def _template_kind(path: str, kind: str | None) -> str:
    return _template(path, kind)[1]


# Suffixes of files that a text template's output is not.
_OFFICE = (".docx", ".xlsx", ".docm", ".xlsm", ".dotx", ".xltx", ".doc", ".xls", ".odt", ".ods", ".pdf")


def _output_form(output: str, kind: str, pdf: bool) -> str:
    """"pdf" when `output` is to be converted, "file" otherwise; _Failure
    when its suffix is not the filled kind's (or a conversion of it), or
    when something other than a file or a new path stands there."""
    suffix = os.path.splitext(output)[1].lower() if output != "-" else ""
    if pdf or suffix == ".pdf":
        if kind == "text":
            raise _Failure(f"{output}: PDF is made from .docx and .xlsx templates, not from text")
        if suffix not in ("", ".pdf"):
            raise _Failure(f"{output}: --pdf writes a .pdf file, not {suffix}")
        form = "pdf"
    elif output == "-":
        form = "file"
    elif kind == "text":
        if suffix in _OFFICE:
            raise _Failure(f"{output}: a text template fills text, not a {suffix} file")
        form = "file"
    else:
        want = _templates._KIND_SUFFIX[kind]
        if suffix != want:
            raise _Failure(f"{output}: a {kind} template fills a {want} file, not {suffix or 'a file without suffix'}: "
                           f"name the output ...{want}, or ...pdf to convert it")
        form = "file"
    if output != "-":
        if os.path.isdir(output):
            raise _Failure(f"{output} is a folder")
        try:
            _safewrite.refuse_special(output)
        except ValueError as exc:
            raise _Failure(str(exc)) from None
    return form


def _to_stdout(blob: bytes, binary: bool) -> None:
    out = sys.stdout
    if binary and out.isatty():
        raise _Failure("a binary file is not written to a terminal: redirect standard output to a file or a pipe")
    out.flush()
    out.buffer.write(blob)
    out.buffer.flush()


def _print_unresolved(unresolved, env, where, pattern, out) -> None:
    for line in _explain.report(unresolved, env, where, pattern):
        print("  " + line, file=out)


# ------------------------------------------------------------------- fill


def cmd_fill(args) -> int:
    from . import convert
    from .batch import fill

    data, kind = _template(args.template, args.kind)
    form = _output_form(args.output, kind, args.pdf)
    if form == "pdf":
        convert.soffice()  # before the work: is LibreOffice there?
    env = _env(args.values, _reading(args))
    name = "standard output" if args.output == "-" else args.output
    filled = io.BytesIO()
    try:
        unresolved = fill(data, filled, dict(env), kind=kind, pattern=args.pattern)
    except Exception as exc:
        print(f"murvel fill: {name} not written: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    blob = filled.getvalue()
    distinct = list(dict.fromkeys(unresolved))
    write = not unresolved or args.on_unresolved == "write"
    if write:
        if form == "pdf":
            blob = convert.pdf_bytes(blob, _templates._KIND_SUFFIX[kind])
        if args.output == "-":
            _to_stdout(blob, binary=kind != "text" or form == "pdf")
        else:
            suffix = os.path.splitext(args.output)[1]
            _safewrite.write_whole(os.path.abspath(args.output), suffix, lambda path: _write_bytes(path, blob))
    if not unresolved:
        print(f"{name}: written, every placeholder filled", file=sys.stderr)
        return 0
    where = _explain.places(kind, filled.getvalue(), distinct, args.pattern)
    count = f"{len(distinct)} placeholder{'s' * (len(distinct) > 1)} unresolved"
    print(f"{name}: {'written; ' + count if write else 'not written: ' + count}:", file=sys.stderr)
    _print_unresolved(unresolved, env, where, args.pattern, sys.stderr)
    return 0 if args.allow_unresolved and write else 1


def _write_bytes(path: str, blob: bytes) -> None:
    with open(path, "wb") as f:
        f.write(blob)


# ------------------------------------------------------------------ check


def cmd_check(args) -> int:
    from ._placeholders import missing, placeholders

    kind = _template_kind(args.template, args.kind)
    try:
        found = placeholders(args.template, args.pattern, kind=kind)
    except Exception as exc:
        raise _Failure(f"{args.template}: cannot be read: {type(exc).__name__}: {exc}") from None
    for p in found:
        line = f"{p.place}: {p.text}"
        if p.whole:
            line += " (whole cell)"
        if p.tag:
            line += f" ({p.tag} tag)"
        if p.error:
            line += f"  does not compile: {p.error}"
        elif p.names:
            line += f"  reads {', '.join(p.names)}"
        print(line)
    names = list(dict.fromkeys(n for p in found for n in p.names))
    print(f"{len(found)} placeholder{'s' * (len(found) != 1)}, {len(names)} name{'s' * (len(names) != 1)}"
          + (f": {', '.join(names)}" if names else ""), file=sys.stderr)
    if not args.values:
        return 0
    lacking = missing(found, _env(args.values))
    if lacking:
        print(f"missing from the values: {', '.join(lacking)}", file=sys.stderr)
        return 1
    print("the values give every name", file=sys.stderr)
    return 0


# -------------------------------------------------------------------- sql


def cmd_sql(args) -> int:
    from .framesql import FrameSqlException
    from .sql import frame_sql
    from sqlalchemy.exc import ArgumentError

    env = {}
    for arg in args.table:
        name, path = _values.split_named(arg)
        if not os.path.isfile(path):
            raise _Failure(f"table file not found: {path}")
        env[name or _values.name_for(path)] = _values.read_table(path)
    if args.output and os.path.splitext(args.output)[1].lower() not in (".csv", ".parquet"):
        raise _Failure(f"--output writes .csv or .parquet, not {args.output}")
    try:
        runner = frame_sql(args.engine)
    except (ValueError, ImportError, ArgumentError) as exc:
        raise _Failure(f"--engine: {exc}") from None
    try:
        answer = runner(args.query, env)
    except FrameSqlException as exc:
        cause = exc.__context__
        print(f"murvel sql: database error: {getattr(cause, 'orig', None) or cause or exc}", file=sys.stderr)
        return 1
    if answer is None:
        print("(the statement returned no rows)", file=sys.stderr)
        return 0
    if args.output:
        if args.output.lower().endswith(".parquet"):
            _values._need("pyarrow", "writing Parquet")
            _write_whole(args.output, lambda path: answer.to_parquet(path, index=False))
        else:
            _write_whole(args.output, lambda path: answer.to_csv(path, index=False))
        print(f"{args.output}: {len(answer)} rows written", file=sys.stderr)
    else:
        print(answer.to_string(index=False))
    return 0


def _write_whole(output: str, write) -> None:
    _safewrite.write_whole(os.path.abspath(output), os.path.splitext(output)[1], write)


# ------------------------------------------------------------------ batch


class _Bar:
    """A progress bar on stderr: redrawn in place on a terminal, a line every
    tenth of the way otherwise."""

    def __init__(self, total: int, stream=sys.stderr, quiet: bool = False):
        self.total, self.stream, self.quiet = total, stream, quiet
        self.tty = getattr(stream, "isatty", lambda: False)()
        self.start = time.perf_counter()
        self.failed = 0
        self.step = 0

    def __call__(self, result, done: int, total: int) -> None:
        self.failed += not result.ok
        if self.quiet:
            return
        if self.tty:
            self.stream.write("\r" + self.line(done))
            if done == total:
                self.stream.write("\n")
        elif done * 10 // total > self.step or done == total:
            self.step = done * 10 // total
            self.stream.write(self.line(done) + "\n")
        self.stream.flush()

    def line(self, done: int) -> str:
        width = 30
        filled = width * done // self.total
        rate = done / max(time.perf_counter() - self.start, 1e-9)
        failed = f", {self.failed} with problems" if self.failed else ""
        return f"[{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} {rate:.1f}/s{failed}"


def cmd_batch(args) -> int:
    from .batch import Result, iter_fill

    data, kind = _template(args.template, args.kind)
    reading = _reading(args)
    common = _env(args.values, reading)
    rows = _values.read_rows(args.rows, reading, args.picture_column)
    if not rows:
        raise _Failure(f"{args.rows}: no rows")
    jobs, numbers, refused = [], [], []
    folder = _pattern_folder(args.output_pattern)
    for index, row in enumerate(rows):
        try:
            output = args.output_pattern.format(index=index, **{k: v for k, v in row.items() if k != "index"})
        except (KeyError, IndexError, ValueError, AttributeError) as exc:
            raise _Failure(f"--output-pattern {args.output_pattern!r} for row {index}: {type(exc).__name__}: {exc}") from None
        if not args.allow_outside and not _inside(output, folder):
            refused.append(Result(index, os.path.abspath(output), [], ValueError(
                f"the row puts its output outside {folder or 'the current folder'} (--allow-outside permits it)")))
            continue
        jobs.append((output, dict(common, **row)))
        numbers.append(index)
    delivery = _Delivery(args, kind, [output for output, _ in jobs])
    bar = _Bar(len(rows), quiet=args.quiet)
    if args.workers is not None and args.workers < 1:
        raise _Failure("--workers must be at least 1")
    for done, result in enumerate(refused, 1):
        bar(result, done, len(rows))
    progress = lambda result, done, total: bar(result, done + len(refused), len(rows))  # noqa: E731
    # the rows' outputs and environments, by row number, for the report
    outputs = {numbers[k]: delivery.final(Result(k, output, [], None)) for k, (output, _) in enumerate(jobs)}
    outputs.update({r.index: r.output for r in refused})
    envs = {numbers[k]: env for k, (_, env) in enumerate(jobs)}

    def by_row(results):
        return [dataclasses.replace(r, index=numbers[r.index]) for r in results]

    try:
        results = sorted(
            iter_fill(data, delivery.jobs(jobs), kind=kind, pattern=args.pattern, max_workers=args.workers, progress=progress),
            key=lambda r: r.index,
        )
        failed = [r for r in results if r.error is not None]
        partial = [r for r in results if r.error is None and r.unresolved]
        if args.on_unresolved == "fail" and partial:
            _report_rows([], by_row(partial), envs, outputs, args, "not written")
            print(f"nothing written: {len(partial)} of {len(rows)} rows would have unresolved placeholders",
                  file=sys.stderr)
            return 1
        failed += delivery.deliver(results, keep_partial=args.on_unresolved == "write")
    except (ValueError, OSError) as exc:  # before any job ran: two rows naming one output, an unreadable template
        raise _Failure(str(exc)) from None
    finally:
        delivery.close()
    failed_jobs = {r.index for r in failed}
    partial = [r for r in partial if r.index not in failed_jobs]
    failed = sorted(refused + by_row(failed), key=lambda r: r.index)
    partial = by_row(partial)
    written_partial = args.on_unresolved == "write"
    _report_rows(failed, partial, envs, outputs, args, "written" if written_partial else "not written")
    written = len(rows) - len(failed) - (0 if written_partial else len(partial))
    print(f"{written} of {len(rows)} written, {len(partial)} with unresolved placeholders"
          f"{'' if written_partial or not partial else ' (not written)'}, {len(failed)} failed", file=sys.stderr)
    if args.merge and delivery.merged:
        print(f"{args.merge}: {delivery.merged} documents merged", file=sys.stderr)
    if failed or (partial and not args.allow_unresolved):
        return 1
    return 0


def _report_rows(failed, partial, envs, outputs, args, partial_word) -> None:
    """Say what became of the rows that failed or are incomplete (the first
    twenty); `envs` and `outputs` by row number."""
    shown = 0
    for r in failed + partial:
        if shown == 20:
            print(f"  ... and {len(failed) + len(partial) - shown} more", file=sys.stderr)
            break
        shown += 1
        output = os.path.relpath(outputs[r.index])
        if r.error is not None:
            print(f"row {r.index} ({output}): not written: {type(r.error).__name__}: {r.error}", file=sys.stderr)
        else:
            print(f"row {r.index} ({output}): {partial_word}; unresolved:", file=sys.stderr)
            _print_unresolved(r.unresolved, envs[r.index], None, args.pattern, sys.stderr)


class _Delivery:
    """Where a batch's fills go. Straight to their outputs when each is
    written as it is filled; otherwise to a private staging folder first,
    from where the rows that are to be written (all, or the complete ones)
    go to their outputs, converted to PDF on the way when asked, and into
    the merged document."""

    def __init__(self, args, kind: str, outputs: list[str]):
        from . import convert

        self.kind, self.outputs, self.merge_to = kind, outputs, args.merge
        self.workers = args.workers or os.cpu_count() or 1
        seen: dict = {}
        for index, output in enumerate(outputs):
            first = seen.setdefault(os.path.abspath(output), index)
            if first != index:
                raise _Failure(f"rows {first} and {index} write the same file {os.path.abspath(output)}")
        self.pdf = "pdf" in {_output_form(output, kind, args.pdf) for output in outputs}
        self.merged = 0
        self.why = ""
        if self.merge_to:
            suffix = os.path.splitext(self.merge_to)[1].lower()
            if kind != "document":
                raise _Failure(f"--merge joins documents; the template is a {kind}")
            if suffix not in (".docx", ".pdf"):
                raise _Failure(f"--merge {self.merge_to}: the merged document is a .docx or a .pdf")
            if os.path.abspath(self.merge_to) in {os.path.abspath(o) for o in outputs}:
                raise _Failure(f"--merge {self.merge_to} is also a row's output")
            _output_form(self.merge_to, kind, False)
        if self.pdf or (self.merge_to or "").lower().endswith(".pdf"):
            convert.soffice()  # before the work: is LibreOffice there?
        staged = self.pdf or self.merge_to or args.on_unresolved != "write"
        self.staging = tempfile.mkdtemp(prefix="murvel-batch-") if staged else None

    def staged(self, index: int) -> str:
        return os.path.join(self.staging, f"{index:06d}{_templates._KIND_SUFFIX[self.kind]}")

    def jobs(self, jobs: list) -> list:
        if self.staging is None:
            return jobs
        return [(self.staged(index), env) for index, (_, env) in enumerate(jobs)]

    def final(self, result) -> str:
        return self.outputs[result.index]

    def deliver(self, results, keep_partial: bool) -> list:
        """Put the rows to write in place; the Results of those that failed
        on the way (their error set)."""
        import dataclasses

        if self.staging is None:
            return []
        chosen = [r for r in results if r.error is None and (keep_partial or not r.unresolved)]
        failed = []
        sources = {r.index: self.staged(r.index) for r in chosen}
        if self.pdf:
            pdfs = self._convert(list(sources.values()))
        for r in chosen:
            output = self.outputs[r.index]
            source = sources[r.index]
            if self.pdf:
                source = pdfs.get(source)
            try:
                if source is None:
                    raise RuntimeError(f"LibreOffice made no PDF of this row{self.why}")
                _safewrite.write_whole(os.path.abspath(output), os.path.splitext(output)[1] or ".out",
                                       lambda path, source=source: shutil.copyfile(source, path))
            except Exception as exc:  # noqa: BLE001 - the row fails, the others go on
                failed.append(dataclasses.replace(r, error=exc))
        if self.merge_to:
            ok = [sources[r.index] for r in chosen if r.index not in {f.index for f in failed}]
            self._merge(ok)
        return failed

    def _convert(self, sources: list[str]) -> dict:
        from concurrent.futures import ThreadPoolExecutor

        from . import convert

        if not sources:
            return {}
        folder = os.path.join(self.staging, "pdf")
        count = max(1, min(self.workers, len(sources)))
        chunks = [sources[k::count] for k in range(count)]
        made: dict = {}
        with ThreadPoolExecutor(count) as pool:
            for done, error in pool.map(lambda chunk: _converted(convert, chunk, folder), chunks):
                made.update(done)
                self.why = f": {error}" if error else self.why
        return made

    def _merge(self, sources: list[str]) -> None:
        from . import convert

        if not sources:
            return
        if self.merge_to.lower().endswith(".pdf"):
            joined = os.path.join(self.staging, "merged.docx")
            convert.merge_documents(sources, joined)
            pdf = convert.to_pdf([joined], os.path.join(self.staging, "merged"))[joined]
            _safewrite.write_whole(os.path.abspath(self.merge_to), ".pdf", lambda path: shutil.copyfile(pdf, path))
        else:
            convert.merge_documents(sources, self.merge_to)
        self.merged = len(sources)

    def close(self) -> None:
        if self.staging is not None:
            shutil.rmtree(self.staging, ignore_errors=True)


def _converted(convert, chunk: list[str], folder: str) -> tuple[dict, str | None]:
    try:
        return convert.to_pdf(chunk, folder), None
    except convert.ConversionError as exc:
        return {}, str(exc)


def _pattern_folder(pattern: str) -> str:
    """The folder an output pattern names before its first field ("" for
    the current folder)."""
    literal = ""
    for text, field, _, _ in string.Formatter().parse(pattern):
        literal += text
        if field is not None:
            break
    return os.path.dirname(literal)


def _inside(output: str, folder: str) -> bool:
    """Whether `output` stays in `folder` (both taken from the current folder)."""
    root = os.path.abspath(folder)
    full = os.path.abspath(output)
    return full != root and os.path.commonpath([full, root]) == root


@contextlib.contextmanager
def _end_on_sigterm():
    """While the command runs, SIGTERM ends it as Ctrl-C does: the file being
    written stays as it was, the batch's workers are stopped (exit status
    143)."""
    def stop(signum, frame):
        raise SystemExit(128 + signum)

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.signal(signal.SIGTERM, stop)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, before)


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    command = {"fill": cmd_fill, "sql": cmd_sql, "batch": cmd_batch, "check": cmd_check}[args.command]
    try:
        with _end_on_sigterm():
            return command(args)
    except (_Failure, _values.ValuesError) as exc:
        print(f"murvel {args.command}: {exc}", file=sys.stderr)
        return 2
    except Exception as exc:
        from .convert import ConversionError

        if not isinstance(exc, ConversionError):
            raise
        print(f"murvel {args.command}: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130


def run() -> None:
    sys.exit(main())


if __name__ == "__main__":
    run()
