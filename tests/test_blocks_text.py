"""Blocks in text templates: {if}/{elif}/{else}/{/if} and {for}/{/for}."""

import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from murvel.blocks import PlainFill, Record
from murvel.plainfill import PlainFill as PartsPlainFill

FRAME = pd.DataFrame({"customer": ["Ann", "Bo"], "unit price": [1.5, 2]})

CASES = [
    # (name, template, env, text, unresolved)
    ("if kept, tag lines go", "A\n{if x}\nB {y}\n{/if}\nC", {"x": 1, "y": 2}, "A\nB 2\nC", []),
    ("if dropped", "A\n{if x}\nB {y}\n{/if}\nC", {"x": 0, "y": 2}, "A\nC", []),
    ("elif chosen", "{if n > 2}big{elif n > 1}mid{else}small{/if}", {"n": 2}, "mid", []),
    ("else chosen", "{if n > 2}big{elif n > 1}mid{else}small{/if}", {"n": 0}, "small", []),
    ("no branch", "[{if n}yes{elif m}maybe{/if}]", {"n": 0, "m": 0}, "[]", []),
    ("loop over a list", "{for x in xs}<{x}>{/for}", {"xs": [1, 2, 3]}, "<1><2><3>", []),
    ("empty loop", "a\n{for x in xs}\n{x}\n{/for}\nb", {"xs": []}, "a\nb", []),
    ("loop over a mapping", "{for k, v in d}{k}={v};{/for}", {"d": {"a": 1, "b": 2}}, "a=1;b=2;", []),
    ("loop over a frame", "{for r in df}\n{r.customer}: {r['unit price']}\n{/for}", {"df": FRAME},
     "Ann: 1.5\nBo: 2.0\n", []),
    ("nested loops and ifs", "{for r in rows}{for c in r}{if c}{c}{else}-{/if}{/for}|{/for}",
     {"rows": [[1, 0], [0, 2]]}, "1-|-2|", []),
    ("loop name shadows only inside", "{x}{for x in xs}{x}{/for}{x}", {"x": "o", "xs": "ab"}, "oabo", []),
    ("tags inline keep their line", "Dear {if vip}Sir{else}Madam{/if},\n", {"vip": False}, "Dear Madam,\n", []),
    ("several tags alone on a line", "{if a} {if b}\nX\n{/if}{/if}\n", {"a": 1, "b": 1}, "X\n", []),
    ("failing body placeholder listed once per item", "{for x in xs}{x}{nope} {/for}", {"xs": [1, 2]},
     "1{nope} 2{nope} ", ["nope", "nope"]),
    ("failing if keeps its block as written", "A\n{if missing}\nB {y}\n{/if}\nC {y}", {"y": 1},
     "A\n{if missing}\nB {y}\n{/if}\nC 1", ["if missing"]),
    ("loop over a non-iterable", "{for x in n}{x}{/for}!", {"n": 5}, "{for x in n}{x}{/for}!", ["for x in n"]),
    ("bad unpacking fails the loop", "{for a, b in xs}{a}{/for}", {"xs": [1]}, "{for a, b in xs}{a}{/for}",
     ["for a, b in xs"]),
    ("truth that raises", "{if df}x{/if}", {"df": FRAME}, "{if df}x{/if}", ["if df"]),
    ("placeholders around blocks as the Parts fill them", "{a} {if 1}{b}{/if} {a} {c}", {"a": 1, "b": 2},
     "1 2 1 {c}", ["c"]),
]


@pytest.mark.parametrize("name, template, env, text, unresolved", CASES, ids=[c[0] for c in CASES])
def test_blocks_in_text(name, template, env, text, unresolved):
    before = dict(env)
    assert PlainFill()(template, env) == (text, unresolved)
    assert {k: v for k, v in env.items() if k != "__builtins__"} == before  # loop names never land in env


def test_double_brace_style():
    assert PlainFill("{{}}")("{{for x in xs}}{{x}}.{{/for}}{x}", {"xs": [1, 2]}) == ("1.2.{x}", [])


def test_caller_variables_by_default():
    items = ["p", "q"]
    assert PlainFill()("{for i in items}{i}{/for}") == ("pq", [])


def test_frame_rows_are_records():
    (row,) = [r for r in [Record({"a": 0, "b c": 1}, (1, 2))]]
    assert (row.a, row["b c"], row[1], list(row)) == (1, 2, 2, [1, 2])
    with pytest.raises(AttributeError):
        row.missing


MALFORMED = [
    ("{if a}x", ["{if a} at line 1", "not closed"]),
    ("x\n{/if}", ["{/if} at line 2", "no opening"]),
    ("{else}", ["{else} at line 1", "no opening"]),
    ("{if a}\n{for b in c}\n{/if}\n{/for}", ["{/if} at line 3", "{for b in c} at line 2"]),
    ("{if a}{else}\n{elif b}{/if}", ["{elif b} at line 2", "{else} at line 1"]),
    ("{for x.y in z}{/for}", ["{for x.y in z} at line 1"]),
    ("{for x in xs}\n{/if}", ["{/if} at line 2", "{for x in xs} at line 1"]),
]


@pytest.mark.parametrize("template, words", MALFORMED)
def test_malformed_structure_raises_before_any_evaluation(template, words):
    seen = []
    env = {"a": 1, "b": 1, "c": [1], "z": [1], "xs": [1], "hit": lambda: seen.append(1)}
    template = "{if hit()}{/if}" + template
    for call in (lambda: PlainFill()(template, env), lambda: PlainFill().check(template)):
        with pytest.raises(ValueError) as info:
            call()
        for word in words:
            assert word in str(info.value)
    assert seen == []


@settings(max_examples=200, deadline=None)
@given(st.text(alphabet="ab{}( )if/x.\n1", max_size=40))
def test_without_tags_fills_exactly_as_the_parts(template):
    from murvel.blocks import grammar

    import re

    if any(grammar.tag_of(e) for e in re.findall(r"\{([^{}]+?)\}", template)):
        return
    env = {"a": 1, "b": "{a}", "x": None}
    assert PlainFill()(template, dict(env)) == PartsPlainFill()(template, dict(env))
