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
import os
import signal
import string
import sys
import textwrap
import threading
import time

from . import _explain, _templates, _values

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

    fill = commands.add_parser(
        "fill", help="fill one template", formatter_class=argparse.RawDescriptionHelpFormatter,
        description=_wrap("Fill TEMPLATE with the values of the --values files and write OUTPUT (whole, or not at all). "
        "Prints each unresolved placeholder with its place and reason."),
        epilog=_VALUES_HELP,
    )
    fill.add_argument("template", metavar="TEMPLATE", help="a .docx, .xlsx or text template")
    fill.add_argument("output", metavar="OUTPUT", help="the file to write")
    fill.add_argument("--values", "-v", action="append", default=[], metavar="FILE", help="values file (see below)")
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


def _env(files: list[str]) -> dict:
    env: dict = {}
    for arg in files:
        env.update(_values.read_values(arg))
    return env


def _template_kind(path: str, kind: str | None) -> str:
    if not os.path.isfile(path):
        raise _Failure(f"template not found: {path}")
    with open(path, "rb") as f:
        head = f.read(4)
    try:
        return _templates.kind_of(head, path, kind)
    except ValueError as exc:
        raise _Failure(str(exc)) from None


def _print_unresolved(unresolved, env, where, pattern, out) -> None:
    for line in _explain.report(unresolved, env, where, pattern):
        print("  " + line, file=out)


# ------------------------------------------------------------------- fill


def cmd_fill(args) -> int:
    from .batch import fill

    kind = _template_kind(args.template, args.kind)
    env = _env(args.values)
    try:
        unresolved = fill(args.template, args.output, dict(env), kind=kind, pattern=args.pattern)
    except Exception as exc:
        print(f"murvel fill: {args.output} not written: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    if not unresolved:
        print(f"{args.output}: written, every placeholder filled", file=sys.stderr)
        return 0
    distinct = list(dict.fromkeys(unresolved))
    where = _explain.places(kind, args.output, distinct, args.pattern)
    print(f"{args.output}: written; {len(distinct)} placeholder{'s' * (len(distinct) > 1)} unresolved:", file=sys.stderr)
    _print_unresolved(unresolved, env, where, args.pattern, sys.stderr)
    return 0 if args.allow_unresolved else 1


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
    from .framesql import FrameSql, FrameSqlException

    env = {}
    for arg in args.table:
        name, path = _values.split_named(arg)
        if not os.path.isfile(path):
            raise _Failure(f"table file not found: {path}")
        env[name or _values.name_for(path)] = _values.read_table(path)
    if args.output and os.path.splitext(args.output)[1].lower() not in (".csv", ".parquet"):
        raise _Failure(f"--output writes .csv or .parquet, not {args.output}")
    try:
        answer = FrameSql()(args.query, env)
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
    _templates.write_whole(os.path.abspath(output), os.path.splitext(output)[1], write)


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

    kind = _template_kind(args.template, args.kind)
    common = _env(args.values)
    rows = _values.read_rows(args.rows, args.picture_column)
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
    bar = _Bar(len(rows), quiet=args.quiet)
    if args.workers is not None and args.workers < 1:
        raise _Failure("--workers must be at least 1")
    for done, result in enumerate(refused, 1):
        bar(result, done, len(rows))
    progress = lambda result, done, total: bar(result, done + len(refused), len(rows))  # noqa: E731
    try:
        filled = iter_fill(args.template, jobs, kind=kind, pattern=args.pattern, max_workers=args.workers, progress=progress)
    except (ValueError, OSError) as exc:  # before any job ran: two rows naming one output, an unreadable template
        raise _Failure(str(exc)) from None
    results = sorted(refused + [dataclasses.replace(r, index=numbers[r.index]) for r in filled], key=lambda r: r.index)
    failed = [r for r in results if r.error is not None]
    partial = [r for r in results if r.error is None and r.unresolved]
    shown = 0
    for r in failed + partial:
        if shown == 20:
            print(f"  ... and {len(failed) + len(partial) - shown} more", file=sys.stderr)
            break
        shown += 1
        output = os.path.relpath(r.output)
        if r.error is not None:
            print(f"row {r.index} ({output}): not written: {type(r.error).__name__}: {r.error}", file=sys.stderr)
        else:
            print(f"row {r.index} ({output}): written; unresolved:", file=sys.stderr)
            _print_unresolved(r.unresolved, dict(common, **rows[r.index]), None, args.pattern, sys.stderr)
    written = len(results) - len(failed)
    print(f"{written} of {len(results)} written, {len(partial)} with unresolved placeholders, {len(failed)} failed",
          file=sys.stderr)
    if failed or (partial and not args.allow_unresolved):
        return 1
    return 0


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
    except KeyboardInterrupt:
        return 130


def run() -> None:
    sys.exit(main())


if __name__ == "__main__":
    run()
