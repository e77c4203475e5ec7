"""Placeholder expressions are evaluated as eval(expr, env) evaluates them,
also when the same expression comes back: leading blanks, text that does not
compile, and the compiler flags of the code that called."""

import __future__

from murvel.plainfill import PlainFill


def test_expressions_evaluate_as_eval_does():
    env = {"a": 2}
    cases = [
        ("{\ta}", "2", []),  # a leading tab is no indentation
        ("{ a}{ a}", "22", []),
        ("{a\x00}", "{a\x00}", ["a\x00"]),  # eval refuses a null character
        ("{a b}{a b}", "{a b}{a b}", ["a b", "a b"]),  # every occurrence fails alike
        ("{'\ud800'}", "{'\ud800'}", ["'\ud800'"]),  # no UTF-8 for a lone surrogate
    ]
    for template, text, failed in cases:
        assert PlainFill()(template, dict(env)) == (text, failed), template


def test_the_callers_compiler_flags_are_kept_apart():
    """An expression that only compiles under a future feature of the calling
    code fills there, and fails for a caller without it, whichever comes first."""
    source = "def fill(template, env):\n    return PlainFill()(template, env)\n"
    namespace = {"PlainFill": PlainFill}
    exec(compile(source, "<caller>", "exec", flags=__future__.barry_as_FLUFL.compiler_flag), namespace)
    with_feature = namespace["fill"]
    for _ in range(2):
        assert with_feature("{1 <> 2}", {}) == ("True", [])
        assert PlainFill()("{1 <> 2}", {}) == ("{1 <> 2}", ["1 <> 2"])


def test_past_the_kept_expressions_each_is_its_own():
    """Past the few dozen expressions the module keeps compiled, only the last
    one compiled is kept (a document evaluates a placeholder twice in a row):
    another expression, or the same one under other compiler flags, is
    compiled anew."""
    PlainFill()("".join("{%d - %d}" % (k, k) for k in range(100)), {})  # more than are kept
    assert PlainFill()("{a+1}{a+1}{a+2}{a+1}{a+1}", {"a": 1}) == ("22322", [])
    source = "def fill(template, env):\n    return PlainFill()(template, env)\n"
    namespace = {"PlainFill": PlainFill}
    exec(compile(source, "<caller>", "exec", flags=__future__.barry_as_FLUFL.compiler_flag), namespace)
    for _ in range(2):
        assert namespace["fill"]("{3 <> 4}", {}) == ("True", [])
        assert PlainFill()("{3 <> 4}", {}) == ("{3 <> 4}", ["3 <> 4"])
