"""Blocks in text templates.

The text is cut into pieces at its tags; a tag alone on its line (white
space aside) takes its whole line with it. Tags are evaluated in reading
order, each once where it is reached (a tag inside a loop once per item).
A kept branch stays in the text around it. Each item of a loop fills a copy
of the body on its own, with the Parts' text filler and an environment in
which the loop's names stand over the caller's; the filled copy is then set
aside, so that the fill of the text around it neither reads nor changes it.
The text around the blocks (the kept branches included) is filled last, in
one call of the Parts' filler: its placeholders are searched, evaluated and
counted exactly as that filler does.
"""

from __future__ import annotations

import re
import sys

from .. import plainfill as _parts
from . import grammar
from .grammar import Failed, For, If, Item


def caller_variables(depth: int) -> dict:
    """The variables of the code `depth` frames above the caller of this
    function, as murvel.utils.get_outer_frame_variables gives them."""
    frame = sys._getframe(depth + 1)
    try:
        variables = dict(frame.f_globals)
        variables.update(frame.f_locals)
        return variables
    finally:
        del frame


_MARK = "\x00murvel-block-%d\x00"


class _Text:
    """One text template cut at its tags."""

    def __init__(self, template: str, matches: list, literal: str):
        self.template = template
        self.literal = literal
        self.pieces: list[tuple[int, int]] = []  # spans of the items
        self.entries: list = []
        tags = []
        # a line whose text, its tags aside, is white space goes with them
        spans = {}
        by_line: dict[int, list] = {}
        for m, tag in matches:
            start = template.rfind("\n", 0, m.start()) + 1
            by_line.setdefault(start, []).append((m, tag))
        for start, found in by_line.items():
            end = template.find("\n", found[-1][0].end())
            end = len(template) if end < 0 else end
            rest = template[start:end]
            for m, _ in reversed(found):
                rest = rest[: m.start() - start] + rest[m.end() - start :]
            if rest.strip():
                for m, tag in found:
                    spans[id(tag)] = (m.start(), m.end())
                continue
            stop = end + 1 if end < len(template) else end
            for k, (m, tag) in enumerate(found):
                first = start if k == 0 else m.start()
                last = stop if k == len(found) - 1 else found[k + 1][0].start()
                spans[id(tag)] = (first, last)
        at = 0
        for m, tag in matches:
            tag.place = f"line {template.count(chr(10), 0, m.start()) + 1}"
            first, last = spans[id(tag)]
            if first > at:
                self.pieces.append((at, first))
                self.entries.append(None)
            self.pieces.append((first, last))
            self.entries.append([tag])
            tags.append(tag)
            at = last
        if at < len(template):
            self.pieces.append((at, len(template)))
            self.entries.append(None)
        grammar.check(tags, literal, "the end of the text")
        self.tree = grammar.parse(self.entries)

    def text(self, first: int, last: int) -> str:
        """The template's text of items first to last."""
        return self.template[self.pieces[first][0] : self.pieces[last][1]]


class PlainFill(_parts.PlainFill):
    """The text filler, reading block tags as well: {if}/{elif}/{else}/{/if}
    and {for NAMES in EXPR}/{/for}. A template without tags fills exactly as
    murvel.plainfill.PlainFill fills it."""

    def __call__(self, template, env=None):
        """
        Execute the template text, with its blocks.

        :param template: text template.
        :param env: Variables environment - a dict mapping varible names to pandas DataFrame, Series.
        If not specified use local and global variables of the caller.
        :return: text and except placeholders.
        """
        if env is None:
            env = caller_variables(1)
        if not isinstance(template, str):
            return _parts.PlainFill.__call__(self, template, env)
        pattern = self.pattern
        matches = []
        for m in re.finditer(pattern, template):
            tag = grammar.tag_of(m.group(1) if m.groups() else m.group(0))
            if tag is not None:
                matches.append((m, tag))
        if not matches:
            return _parts.PlainFill.__call__(self, template, env)
        text = _Text(template, matches, grammar.literal_of(pattern))
        failures: list[str] = []
        filled = self._fill(text, text.tree, env, failures)
        return filled, failures

    def check(self, template: str) -> None:
        """Raise ValueError, as a fill would, when the template's blocks are
        malformed; fill nothing."""
        matches = []
        for m in re.finditer(self.pattern, template):
            tag = grammar.tag_of(m.group(1) if m.groups() else m.group(0))
            if tag is not None:
                matches.append((m, tag))
        if matches:
            _Text(template, matches, grammar.literal_of(self.pattern))

    def _fill(self, text: _Text, nodes: list, env: dict, failures: list) -> str:
        """Fill one level: its blocks first, in reading order, then the text
        around them with the Parts' filler."""
        raw: list[str] = []
        done: list[str] = []
        self._render(text, nodes, env, raw, done, failures)
        filled, unresolved = _parts.PlainFill.__call__(self, "".join(raw), env)
        failures.extend(unresolved)
        if done:
            filled = re.sub("\x00murvel-block-(\\d+)\x00", lambda m: done[int(m.group(1))], filled)
        return filled

    def _render(self, text: _Text, nodes: list, env: dict, raw: list, done: list, failures: list) -> None:
        def aside(s: str) -> None:
            raw.append(_MARK % len(done))
            done.append(s)

        for node in nodes:
            if isinstance(node, Item):
                a, b = text.pieces[node.index]
                raw.append(text.template[a:b])
            elif isinstance(node, If):
                try:
                    chosen = grammar.chosen_branch(node, env)
                except Failed as failed:
                    tag = failed.tag
                    failures.append(str(failed))
                    grammar.log_failure("murvel.plainfill", tag, tag.place, failed)
                    aside(text.text(node.first, node.last))
                    continue
                if chosen is not None:
                    self._render(text, chosen, env, raw, done, failures)
            else:
                assert isinstance(node, For)
                try:
                    items = grammar.loop_items(node.tag, env)
                except Failed as failed:
                    failures.append(str(failed))
                    grammar.log_failure("murvel.plainfill", node.tag, node.tag.place, failed)
                    aside(text.text(node.first, node.last))
                    continue
                for n, names in enumerate(items):
                    with grammar.item_place(node.tag.place, n):
                        aside(self._fill(text, node.body, grammar.loop_env(env, names), failures))
