"""The text filler fills in one pass where that gives the text of the sequence of
whole-text replacements, and falls back to the sequence elsewhere: results,
evaluations and the unresolved list agree with a plain restatement of the sequence."""

import os
import gc
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from murvel.plainfill import PlainFill

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

SEARCH = {"{}": r"\{([^{}]+?)\}", "{{}}": r"\{\{([^{}]+?)\}\}"}



def sequence(filler, template, env):
    """The sequence, reading the pattern attribute anew at each use."""
    failed = []
    text = template
    for expr in re.findall(filler.pattern, template):
        literal = re.sub(r"\([^()]+?\)", "%s", filler.pattern).replace("\\", "") % expr
        try:
            replace = text.replace
            value = eval(expr, env)
            text = replace(literal, value if type(value) is str else str(value))
        except Exception:
            failed.append(expr)
    return text, failed


class Sub(str):
    """A str subclass as a value, and as what a value's text becomes."""


class SubText:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return Sub(self.text)


class Holder:
    def __init__(self, pattern):
        self.pattern = pattern


def make_env(script, log, filler):
    """An environment whose names log their evaluation. `g()` returns the
    items of `script` in turn (an exception item is raised); `flip()` turns
    the filler's pattern to the other style mid-call; `wipe()` changes the
    environment itself."""
    results = iter(script)

    def g():
        log.append("g")
        item = next(results, "end")
        if isinstance(item, Exception):
            raise item
        return item

    def flip():
        log.append("flip")
        filler.pattern = SEARCH["{{}}"] if filler.pattern == SEARCH["{}"] else SEARCH["{}"]
        return "F"

    def note(name, value):
        log.append(name)
        if isinstance(value, Exception):
            raise value
        return value

    def wipe():
        log.append("wipe")
        env.pop("a", None)
        env["c"] = "{wiped}"
        return "W"

    env = {"g": g, "flip": flip, "note": note, "wipe": wipe}
    return env


exprs = st.sampled_from(
    ["note('a', a)", "note('b', b)", "note('c', c)", "g()", "g()", "g()"]
    + ["missing", " note('a', a) ", "1/0", "flip()", "wipe()"]
)
values = st.one_of(
    st.text(alphabet="xy{} ", max_size=5),
    st.sampled_from(["{note('b', b)}", "{{note('c', c)}}", "é", "\u4e00", "\U0001f600", "", "{", "}"]),
    st.integers(),
    st.just(ValueError("no")),
    st.builds(Sub, st.text(alphabet="xy{}é", max_size=3)),
    st.builds(SubText, st.text(alphabet="xy{}", max_size=3)),
)
# Template pieces: text without braces, the style's own placeholders (twice as
# likely, so that many templates have no other brace), and braces of any other kind.
own = exprs.map(lambda e: ("own", e))
pieces = st.one_of(
    st.text(alphabet="xyé\u4e00\n ", max_size=4),
    own,
    own,
    st.one_of(
        st.sampled_from(["{", "}", "{}", "{{}}", "}{", "{x{", "}}"]),
        exprs.map(lambda e: "{" + e + "}"),
        exprs.map(lambda e: "{{" + e + "}}"),
        exprs.map(lambda e: "{{{" + e + "}}}"),
    ),
)
OWN = {"{}": "{%s}", "{{}}": "{{%s}}"}
scripts = st.lists(st.one_of(st.sampled_from(["x", "y", "", "{", "y}"]), st.just(KeyError("k"))), max_size=4)


@settings(max_examples=1500, deadline=None)
@given(
    style=st.sampled_from(["{}", "{{}}"]),
    parts=st.lists(pieces, max_size=10),
    a=values,
    b=values,
    c=values,
    script=scripts,
)
def test_agrees_with_the_sequence(style, parts, a, b, c, script):
    template = "".join(OWN[style] % p[1] if isinstance(p, tuple) else p for p in parts)
    seen, expected_seen = [], []
    filler = PlainFill(style)
    env = make_env(script, seen, filler)
    env.update(a=a, b=b, c=c)
    holder = Holder(SEARCH[style])
    expected_env = make_env(script, expected_seen, holder)
    expected_env.update(a=a, b=b, c=c)
    expected = sequence(holder, template, expected_env)
    result = filler(template, env)
    assert result == expected
    assert type(result[0]) is str
    assert seen == expected_seen  # the same evaluations, in the same order
    assert filler.pattern == holder.pattern


@pytest.mark.parametrize(
    "template, env, expected",
    [
        # duplicates: every occurrence holds the first success; a failure before it
        # is reported, later evaluations still run
        ("{g()} {g()} {g()}", {"script": [KeyError(), "1", KeyError()]}, ("1 1 1", ["g()", "g()"])),
        ("{g()}-{g()}", {"script": [KeyError(), KeyError()]}, ("{g()}-{g()}", ["g()", "g()"])),
        ("{g()}-{g()}", {"script": ["x", "y"]}, ("x-x", [])),
        # a value with a brace: the sequence fills the inserted copy of a later placeholder
        ("{a} {b}", {"a": "{b}", "b": 1}, ("1 1", [])),
        # a stray brace next to a filled placeholder forms a later placeholder's literal
        ("{{a}} {b}", {"a": "b", "b": 2}, ("2 2", [])),
        ("x{y{a}} {yv}", {"a": "v", "yv": 3}, ("x3 3", [])),
        # a value with a brace whose expression was filled already changes nothing
        ("{g()}{g()}{b}", {"script": ["1", "{b}"], "b": 2}, ("112", [])),
        # the text gets the narrowest storage of its characters, whatever the template's
        ("é{a}\u4e00{b}", {"a": "\U0001f600", "b": "x"}, ("é\U0001f600\u4e00x", [])),
        ("{'\u4e00' and 'a'}é", {}, ("aé", [])),
        ("{'\U0001f600' and 'a'}x{b}", {"b": "\u4e00"}, ("ax\u4e00", [])),
    ],
)
def test_cases(template, env, expected):
    script = iter(env.pop("script", []))

    def g():
        item = next(script)
        if isinstance(item, Exception):
            raise item
        return item

    # str equality compares the storage width first: a wider text than needed would differ
    assert PlainFill()(template, {**env, "g": g}) == expected


def test_nothing_filled_gives_the_template_itself():
    template = "{missing} and {1/0}"
    text, failed = PlainFill()(template, {})
    assert text is template and failed == ["missing", "1/0"]


def test_emptying_the_search_result_during_the_fill():
    """Code run by an evaluation that empties the search result (found through
    the garbage collector) changes nothing of the fill."""

    def empty_lists():
        for obj in gc.get_objects():
            if type(obj) is list and obj and type(obj[0]) is str and obj[0] == "e()":
                obj.clear()
        return "x"

    env = {"e": empty_lists}
    for template in ("{e()} {e()} {e()}", "{e()} {e()} { {e()}"):
        assert PlainFill()(template, env) == ("x x x" if "{ " not in template else "x x { x", [])


def test_emptying_the_last_compiled_pair_during_the_fill():
    """Past the compiled expressions that are kept, the last one compiled is
    held in a list that code run by its evaluation can find and empty."""

    def emptied_pair():
        for obj in gc.get_objects():
            if type(obj) is list and obj and type(obj[0]) is str and obj[0] == "emptied_pair()":
                obj.clear()
        return "y"

    PlainFill()(" ".join("{%d}" % n for n in range(100)), {})  # the kept ones are full
    assert PlainFill()("{emptied_pair()} {emptied_pair()}", {"emptied_pair": emptied_pair}) == ("y y", [])



def test_a_replaced_re_sub_derives_every_literal(monkeypatch):
    real_sub = re.sub
    derived = []

    def sub(pattern, repl, string, *args, **kwargs):
        if pattern == r"\([^()]+?\)":
            derived.append(string)
        return real_sub(pattern, repl, string, *args, **kwargs)

    monkeypatch.setattr(re, "sub", sub)
    assert PlainFill()("{a} {a} {b}", {"a": 1, "b": 2}) == ("1 1 2", [])
    assert derived == [SEARCH["{}"]] * 3


@pytest.mark.parametrize(
    "template, env",
    [
        ("{v} {s} {v} {missing}", {}),  # one pass throughout
        ("{s} {b} {v} {b} {1/0}", {"b": "{v}"}),  # a value with a brace: the sequence from there on
        ("{flip()} {v} {s}", {}),  # another pattern mid-call: the sequence from there on
        ("{{v}} {s} {missing}", {}),  # a stray brace: the sequence throughout
    ],
)
def test_no_reference_or_memory_growth(template, env):
    import sys
    import tracemalloc

    filler = PlainFill()
    value = object()

    def flip():
        filler.pattern = SEARCH["{{}}"]
        return "F"

    def run():
        filler.pattern = SEARCH["{}"]
        filler(template, env)

    env = {"v": value, "s": "text", "flip": flip, **env}
    for _ in range(200):
        run()
    gc.collect()
    before = (sys.getrefcount(value), sys.getrefcount(env), sys.getrefcount(template), sys.getrefcount(filler))
    tracemalloc.start()
    snap = tracemalloc.take_snapshot()
    for _ in range(3000):
        run()
    gc.collect()
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
    tracemalloc.stop()
    after = (sys.getrefcount(value), sys.getrefcount(env), sys.getrefcount(template), sys.getrefcount(filler))
    assert after == before
    # Under the address sanitizer (every allocation through malloc) the
    # traced memory of the failure path does not settle; the normal build's
    # run checks it.
    assert grown < 64 * 1024 or SANITIZED
