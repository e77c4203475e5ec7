"""Block tags: which placeholders are tags, how tags nest, and the values a
tag's expression gives.

A tag is a placeholder in the filler's style whose text is not a Python
expression:

    {if EXPR}  {elif EXPR}  {else}  {/if}
    {for NAMES in EXPR}  {/for}

so no template that fills today changes meaning. `lex` finds the tags of a
sequence of items, `check` runs the one stack of a whole template (tags of
every place, in reading order) and raises ValueError naming both tags and
their places for a structure it will not guess at, and `parse` turns the
items of one place into a tree of blocks.
"""

from __future__ import annotations

import ast
import logging
import re
import threading
from contextlib import contextmanager
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

_IF = re.compile(r"(if|elif)\s+(.+)", re.S)
_FOR = re.compile(r"for\s+(.+?)\s+in\s+(.+)", re.S)


@dataclass(eq=False)
class Tag:
    """One tag: its kind ("if", "elif", "else", "/if", "for", "/for"), its
    text between the delimiters as the template has it (what the unresolved
    list names), the expression it evaluates (None for else and closings),
    the loop's target text, and its place in words."""

    kind: str
    text: str
    expr: str | None = None
    targets: str | None = None
    place: str = ""
    scope: Any = None  # the place that must hold its whole block

    def shown(self, literal: str = "{%s}") -> str:
        return literal % self.text


def tag_of(text: str) -> Tag | None:
    """The tag that a placeholder's expression string is, or None for a
    placeholder that is not a tag."""
    s = text.strip()
    if s in ("else", "/if", "/for"):
        return Tag(s, text)
    m = _IF.fullmatch(s)
    if m:
        return Tag(m.group(1), text, m.group(2).strip())
    m = _FOR.fullmatch(s)
    if m:
        return Tag("for", text, m.group(2).strip(), m.group(1).strip())
    return None


def literal_of(pattern: str) -> str:
    """The literal placeholder text, as a %-format, for a search expression
    (the derivation the fillers use)."""
    return re.sub(r"\([^()]+?\)", "%s", pattern).replace("\\", "")


# ------------------------------------------------------------------- nesting


_CLOSES = {"/if": "if", "/for": "for"}


def _error(message: str) -> ValueError:
    return ValueError(message)


def check(tags: list[Tag], literal: str = "{%s}", end: str = "the end of the template") -> None:
    """Raise ValueError for the first malformed structure among `tags` (all
    of a template, in reading order): a closing or {elif}/{else} with no
    block open, tags that cross, a block opened in one place (`scope`) and
    closed in another, a block never closed, a bad loop target."""
    stack: list[Tag] = []
    last_branch: dict[int, Tag] = {}
    for tag in tags:
        show = tag.shown(literal)
        if tag.kind == "for":
            _binder(tag, literal)  # a bad target is a malformed tag
        if tag.kind in ("if", "for"):
            stack.append(tag)
            continue
        want = "if" if tag.kind in ("elif", "else", "/if") else "for"
        if not stack:
            raise _error(f"{show} at {tag.place} has no opening {literal % (want + ' ...')} before it")
        top = stack[-1]
        if top.kind != want:
            raise _error(f"{show} at {tag.place} crosses {top.shown(literal)} at {top.place}, which is still open")
        if top.scope is not tag.scope:
            raise _error(
                f"{top.shown(literal)} at {top.place} and {show} at {tag.place} are in different places: "
                "a block opens and closes in the same place (table cell, paragraph, hyperlink, story)"
            )
        if tag.kind in ("elif", "else"):
            previous = last_branch.get(id(top))
            if previous is not None and previous.kind == "else":
                raise _error(f"{show} at {tag.place} follows {previous.shown(literal)} at {previous.place}")
            last_branch[id(top)] = tag
            continue
        stack.pop()
    if stack:
        top = stack[-1]
        raise _error(f"{top.shown(literal)} at {top.place} is not closed before {end}")


# ------------------------------------------------------------------ the tree


@dataclass(eq=False)
class If:
    branches: list  # [(Tag, children)], the last may be an else
    end: Tag
    first: int = 0  # index of the opening item in its sequence
    last: int = 0   # index of the closing item


@dataclass(eq=False)
class For:
    tag: Tag
    body: list
    end: Tag
    first: int = 0
    last: int = 0


@dataclass(eq=False)
class Item:
    """A content item (a run, a paragraph, a row, a piece of text) at
    `index` in its sequence."""

    index: int
    value: Any = field(default=None)


def parse(entries: list) -> list:
    """The tree of one place's sequence: `entries` holds, for each item,
    a list of the tags it is (an item may be several tags: a row with a tag
    in two cells) or None for content. The structure has been checked."""
    root: list = []
    stack: list = []  # (node, children list being filled)
    current = root
    for index, tags in enumerate(entries):
        if not tags:
            current.append(Item(index))
            continue
        for tag in tags:
            if tag.kind == "if":
                node = If([(tag, [])], tag, index)
                current.append(node)
                stack.append((node, current))
                current = node.branches[0][1]
            elif tag.kind == "for":
                node = For(tag, [], tag, index)
                current.append(node)
                stack.append((node, current))
                current = node.body
            elif tag.kind in ("elif", "else"):
                node = stack[-1][0]
                node.branches.append((tag, []))
                current = node.branches[-1][1]
            else:
                node, current = stack.pop()
                node.end = tag
                node.last = index
    return root


# -------------------------------------------------------------- evaluation


class Record:
    """A row of a data frame in a loop: its columns as attributes
    (``row.customer``) and as items (``row["unit price"]``, ``row[0]``)."""

    __slots__ = ("_columns", "_values")

    def __init__(self, columns: dict, values: tuple):
        object.__setattr__(self, "_columns", columns)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name: str):
        try:
            return self._values[self._columns[name]]
        except KeyError:
            raise AttributeError(f"the row has no column {name!r}") from None

    def __getitem__(self, key):
        if isinstance(key, int):
            return self._values[key]
        try:
            return self._values[self._columns[key]]
        except KeyError:
            raise KeyError(key) from None

    def __iter__(self):
        return iter(self._values)

    def __len__(self):
        return len(self._values)

    def __setattr__(self, name, value):
        raise AttributeError("a row is read-only")

    def _asdict(self) -> dict:
        return {name: self._values[i] for name, i in self._columns.items()}

    def __repr__(self) -> str:
        return "Record(" + ", ".join(f"{k}={v!r}" for k, v in self._asdict().items()) + ")"


def items_of(value) -> list:
    """The items a loop runs over: a data frame's rows as Records, a
    mapping's (key, value) pairs, any other iterable's items."""
    import sys

    pandas = sys.modules.get("pandas")
    if pandas is not None and isinstance(value, pandas.DataFrame):
        columns = {}
        for i, name in enumerate(value.columns):
            columns.setdefault(str(name) if not isinstance(name, str) else name, i)
        return [Record(columns, row) for row in value.itertuples(index=False, name=None)]
    if isinstance(value, Mapping):
        return list(value.items())
    return list(value)


_binders: dict[str, Any] = {}


def _binder(tag: Tag, literal: str = "{%s}"):
    """A function from one item to {name: value} for the loop's targets
    (``x``, ``a, b``, ``(k, (a, b))``), made once per target text."""
    binder = _binders.get(tag.targets)
    if binder is not None:
        return binder
    try:
        tree = ast.parse(f"for {tag.targets} in (): pass").body[0].target
        names = []
        for node in ast.walk(tree):
            if isinstance(node, ast.Name):
                names.append(node.id)
            elif not isinstance(node, (ast.Tuple, ast.List, ast.Store, ast.Starred)):
                raise SyntaxError
    except SyntaxError:
        raise _error(f"{tag.shown(literal)} at {tag.place}: a loop names its items with names (x, or a, b)") from None
    source = f"def bind(__murvel_item):\n    {tag.targets} = __murvel_item\n    return {{{', '.join(f'{n!r}: {n}' for n in names)}}}\n"
    namespace: dict = {}
    exec(compile(source, "<loop>", "exec"), namespace)
    binder = _binders[tag.targets] = namespace["bind"]
    return binder


def bind(tag: Tag, item) -> dict:
    return _binder(tag)(item)


def loop_env(env: dict, names: dict) -> dict:
    """A loop item's environment: a copy of `env` with the loop's names
    over it (the caller's environment is not written)."""
    own = dict(env)
    own.update(names)
    return own


class Failed(Exception):
    """A tag whose expression failed (its block stays as the template had it)."""


def condition(tag: Tag, env: dict) -> bool:
    """The truth of an {if}/{elif} tag's expression; Failed when it raises."""
    try:
        return bool(eval(tag.expr, env))
    except Exception as exc:
        raise Failed(tag.text) from exc


def chosen_branch(node: If, env: dict) -> list | None:
    """The children of the first branch of an {if} block whose condition
    holds ({else} always does), None when none holds; Failed from the first
    condition that raises, its `tag` attribute the tag that failed."""
    for tag, children in node.branches:
        try:
            if tag.kind == "else" or condition(tag, env):
                return children
        except Failed as failed:
            failed.tag = tag
            raise
    return None


def loop_items(tag: Tag, env: dict) -> list[dict]:
    """The names bound for each item of a {for} tag's loop; Failed when the
    expression, its iteration or the unpacking of an item raises."""
    try:
        return [bind(tag, item) for item in items_of(eval(tag.expr, env))]
    except Exception as exc:
        raise Failed(tag.text) from exc


# ------------------------------------------------------------------ the log

# A failure inside a loop item's copy is logged by the filler that fills the
# copy, at a place within that copy: the filter below puts the loop's place
# and the item's number before it ("body, paragraph 12, for item 3, ...").

_places = threading.local()


def within(inner: str) -> str:
    stack = getattr(_places, "stack", None)
    if not stack:
        return inner
    if inner.startswith("body, "):
        inner = inner[len("body, "):]
    elif inner == "body":
        return stack[-1]
    return f"{stack[-1]}, {inner}"


@contextmanager
def item_place(place: str, n: int):
    """Failures logged in this thread meanwhile are in item n (0-based) of
    the loop whose tag stands at `place`."""
    stack = getattr(_places, "stack", None)
    if stack is None:
        stack = _places.stack = []
    stack.append(f"{within(place)}, for item {n + 1}")
    try:
        yield
    finally:
        stack.pop()


class _ItemPlaces(logging.Filter):
    def filter(self, record):
        if getattr(_places, "stack", None) and isinstance(record.args, tuple) and len(record.args) >= 2:
            if isinstance(record.args[1], str):
                record.args = (record.args[0], within(record.args[1])) + record.args[2:]
        return True


for _name in ("murvel.plainfill", "murvel.pagefill"):
    logging.getLogger(_name).addFilter(_ItemPlaces())


def log_failure(logger: str, tag: Tag, place: str, failed: Failed) -> None:
    """Log a failed tag as the fillers log a failed placeholder."""
    log = logging.getLogger(logger)
    if log.isEnabledFor(logging.WARNING):
        exc = failed.__cause__
        log.warning("placeholder %r not filled at %s: %s: %s", tag.text, place, type(exc).__name__, exc)  # the filter puts the item first
