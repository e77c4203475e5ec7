"""PlainFill against a plain restatement of the placeholder rules, on random input."""

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from murvel.plainfill import PlainFill

SEARCH = {"{}": r"\{([^{}]+?)\}", "{{}}": r"\{\{([^{}]+?)\}\}"}


class Raises:
    def __str__(self):
        raise ValueError("no text")


class NotText:
    def __str__(self):
        return 3


class Interrupts:
    def __str__(self):
        raise KeyboardInterrupt


class Env(dict):
    """A dictionary subclass: names are read through its own lookup."""


def reference(pattern, template, env):
    failed = []
    text = template
    for expr in re.findall(pattern, template):
        literal = re.sub(r"\([^()]+?\)", "%s", pattern).replace("\\", "") % expr
        try:
            replace = text.replace
            value = eval(expr, env)
            text = replace(literal, value if type(value) is str else str(value))
        except (KeyboardInterrupt, SystemExit, GeneratorExit):
            raise
        except BaseException:
            failed.append(expr)
    return text, failed


names = st.sampled_from(["a", "b", "c", "bad", "nt", "missing", " a ", "a+1", "1/0", "[a]", "'x'*2"])
values = st.one_of(
    st.text(alphabet="ab{}c ", max_size=6),
    st.integers(),
    st.none(),
    st.just(Raises()),
    st.just(NotText()),
    st.just(Interrupts()),
    st.lists(st.integers(), max_size=2),
)
pieces = st.one_of(
    st.text(alphabet="xy {}\n", max_size=4),
    names.map(lambda n: "{" + n + "}"),
    names.map(lambda n: "{{" + n + "}}"),
)


@settings(max_examples=300, deadline=None)
@given(
    style=st.sampled_from(["{}", "{{}}"]),
    parts=st.lists(pieces, max_size=8),
    a=values,
    b=values,
    c=values,
    extra_keys=st.dictionaries(st.integers(), st.integers(), max_size=2),
    env_type=st.sampled_from([dict, Env]),
)
def test_agrees_with_the_rules(style, parts, a, b, c, extra_keys, env_type):
    template = "".join(parts)
    env = env_type({"a": a, "b": b, "c": c, "bad": Raises(), "nt": NotText(), **extra_keys})
    try:
        expected = reference(SEARCH[style], template, env_type(env))
    except KeyboardInterrupt:  # ends the call rather than fail the placeholder
        with pytest.raises(KeyboardInterrupt):
            PlainFill(style)(template, env)
        return
    assert PlainFill(style)(template, env) == expected
