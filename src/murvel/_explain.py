"""Why a placeholder stayed unfilled, and where it stands.

The fillers return only the expressions that failed. For the command line
each one is evaluated once more against a copy of the environment, which
gives the exception (its type and message); one that evaluates well was
refused where it stands (a value the cell or the run cannot hold). Its
places are found in the output, where a failed placeholder keeps its text:
a line of a text, a paragraph or table cell of a document's body, a cell of a
workbook. Evaluating again runs the expression a second time: an expression
with side effects has them twice.
"""

from __future__ import annotations

import re
from typing import Any

from ._values import Missing, NoValue

_LITERAL = {"{}": "{%s}", "{{}}": "{{%s}}"}
_TYPOGRAPHIC_QUOTES = "\u2018\u2019\u201c\u201d"


def hint(exc: BaseException, expression: str, env: Any) -> str:
    """A word to add to the reason of a failed placeholder, or "".

    A NameError gets the closest names of `env` (or else of the built-ins):
    " (did you mean 'client'?)". A SyntaxError of an expression written with
    typographic quotes (a word processor puts them in as one types) says so.
    The fillers' logs and the command line's report use it."""
    if isinstance(exc, SyntaxError):
        quotes = "".join(q for q in _TYPOGRAPHIC_QUOTES if q in expression)
        if not quotes:
            return ""
        return (f" (the expression has typographic quotes {quotes}, which Python does not read: "
                "type straight quotes ' or \" there, with the word processor's smart quotes turned off)")
    if not isinstance(exc, NameError):
        return ""
    name = getattr(exc, "name", None)
    if not isinstance(name, str):
        match = re.search(r"name '(\w+)' is not defined", str(exc))
        if match is None:
            return ""
        name = match.group(1)
    import builtins
    import difflib

    keys = env.keys() if hasattr(env, "keys") else ()
    names = [k for k in keys if isinstance(k, str) and not k.startswith("__")]
    close = difflib.get_close_matches(name, names, n=3, cutoff=0.6)
    if not close:
        close = difflib.get_close_matches(name, [k for k in dir(builtins) if not k.startswith("_")], n=1, cutoff=0.8)
    if not close:
        return ""
    return " (did you mean " + " or ".join(repr(c) for c in close) + "?)"


def reason(expression: str, env: dict) -> str:
    from .blocks import grammar

    tag = grammar.tag_of(expression)
    if tag is not None:
        return _tag_reason(tag, env)
    try:
        value = eval(expression, dict(env))
    except SyntaxError as exc:
        text = f"SyntaxError: {exc.msg}"
        spec = re.fullmatch(r"\s*([^:!]+?)\s*(?:!([rsa]))?\s*(?::(.*))?", expression)
        if spec and (spec.group(2) or spec.group(3) is not None):
            name, conversion, form = spec.groups()
            if conversion:
                name = f"{ {'r': 'repr', 's': 'str', 'a': 'ascii'}[conversion]}({name})"
            idiom = f"format({name}, {form!r})" if form is not None else name
            text += f" (placeholders are Python expressions, not format strings: write {{{idiom}}})"
        return text + hint(exc, expression, env)
    except BaseException as exc:  # anything a placeholder can raise
        if isinstance(exc, NoValue):  # an empty cell
            return str(exc)
        return f"{type(exc).__name__}: {exc}{hint(exc, expression, env)}"
    if isinstance(value, Missing):
        return value.message
    return f"its value, {type(value).__name__} {_short(value)}, cannot be written there"


def _tag_reason(tag, env: dict) -> str:
    """A block tag that was listed: its expression failed (in a document or
    a text), or it stood where blocks are not read (a workbook)."""
    from .blocks import grammar

    if tag.expr is not None:
        try:
            if tag.kind == "for":
                grammar.loop_items(tag, dict(env))
            else:
                grammar.condition(tag, dict(env))
        except grammar.Failed as failed:
            exc = failed.__cause__
            return f"{type(exc).__name__}: {exc}"
    return "blocks are for documents and text"


def _short(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def places(kind: str, output: str | bytes, expressions: list[str], pattern: str = "{}", limit: int = 5) -> dict[str, list[str]]:
    """{expression: [place, ...]} for the placeholders that still stand in
    `output` (a path, or the output's bytes), at most `limit` places each."""
    import io
    literals = {e: _LITERAL[pattern] % e for e in expressions}
    found: dict[str, list[str]] = {e: [] for e in expressions}

    def note(text: str, where: str) -> None:
        for e, literal in literals.items():
            if literal in text and len(found[e]) < limit:
                found[e].append(where)

    try:
        if isinstance(output, bytes):
            if kind == "text":
                lines = output.decode("utf-8").splitlines(keepends=True)
            output = io.BytesIO(output)
        elif kind == "text":
            with open(output, encoding="utf-8") as f:
                lines = f.readlines()
        if kind == "text":
            for n, line in enumerate(lines, 1):
                note(line, f"line {n}")
        elif kind == "document":
            import docx

            doc = docx.Document(output)
            for n, paragraph in enumerate(doc.paragraphs, 1):
                note(paragraph.text, f"paragraph {n}")
            for t, table in enumerate(doc.tables, 1):
                for r, row in enumerate(table.rows, 1):
                    for c, cell in enumerate(row.cells, 1):
                        note(cell.text, f"table {t} row {r} column {c}")
        else:
            from openpyxl import load_workbook

            wb = load_workbook(output, read_only=True)
            try:
                for ws in wb.worksheets:
                    for row in ws.iter_rows():
                        for cell in row:
                            if isinstance(cell.value, str) and "{" in cell.value:
                                note(cell.value, f"{ws.title}!{cell.coordinate}")
            finally:
                wb.close()
    except Exception:  # the places are a help; the report stands without them
        pass
    return found


def report(unresolved: list[str], env: dict, where: dict[str, list[str]] | None = None, pattern: str = "{}") -> list[str]:
    """One line per distinct failed expression: the placeholder, how many
    times, where, and why."""
    lines = []
    counts: dict[str, int] = {}
    for e in unresolved:
        counts[e] = counts.get(e, 0) + 1
    for e, count in counts.items():
        at = ", ".join((where or {}).get(e, []))
        times = f" ({count} times)" if count > 1 else ""
        lines.append(f"{_LITERAL[pattern] % e}{times}{' at ' + at if at else ''}: {reason(e, env)}")
    return lines
