import gc
import os
import inspect
import subprocess
import sys

import pytest

import murvel.plainfill as plainfill
from murvel.plainfill import PlainFill

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

SINGLE = "\\{([^{}]+?)\\}"
DOUBLE = "\\{\\{([^{}]+?)\\}\\}"


class Shout:
    def __str__(self):
        return "LOUD"


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class NotText:
    def __str__(self):
        return 42


ENV = {"a": 1, "name": "Ann", "none": None, "shout": Shout(), "bad": BadStr(), "nt": NotText(), "lst": [1, 2]}


@pytest.mark.parametrize(
    "pattern, template, expected, failed",
    [
        ("{}", "no placeholders", "no placeholders", []),
        ("{}", "", "", []),
        ("{}", "empty {} stays", "empty {} stays", []),
        ("{}", "{a} and {name}", "1 and Ann", []),
        ("{}", "{none}|{shout}|{lst}", "None|LOUD|[1, 2]", []),
        ("{}", "{ a + 1 }", "2", []),
        ("{}", "{(a\n+1)}", "2", []),
        ("{}", "{a\n+1}", "{a\n+1}", ["a\n+1"]),
        ("{}", "{missing} {a}", "{missing} 1", ["missing"]),
        ("{}", "{ missing }", "{ missing }", [" missing "]),
        ("{}", "{bad}{nt}{1/0}", "{bad}{nt}{1/0}", ["bad", "nt", "1/0"]),
        ("{}", "{missing}{missing}", "{missing}{missing}", ["missing", "missing"]),
        ("{}", "{a}{a}", "11", []),
        # the inner single-brace placeholder of a doubled one is filled
        ("{}", "{{a}}", "{1}", []),
        # a dictionary display: the text inside its braces fails as a syntax error
        ("{}", "{{'k': 1}}", "{{'k': 1}}", ["'k': 1"]),
        ("{{}}", "{a} {{a}}", "{a} 1", []),
        ("{{}}", "{{{a}}}", "{1}", []),
        ("{{}}", "{{ name }}!", "Ann!", []),
    ],
)

def test_fill_cases(pattern, template, expected, failed):
    env = dict(ENV)
    assert PlainFill(pattern)(template, env) == (expected, failed)


def test_result_types_and_builtins_added_to_env():
    env = {"a": 1}
    text, failed = PlainFill()("{a}", env)
    assert type(text) is str and type(failed) is list
    assert "__builtins__" in env  # the environment itself is the global namespace


def test_inserted_text_is_filled_by_later_placeholders():
    env = {"a": "{b}", "b": 1}
    assert PlainFill()("{a} {b}", env) == ("1 1", [])
    # no new search runs on inserted text
    assert PlainFill()("{a}", env) == ("{b}", [])


def test_evaluations_run_once_per_occurrence():
    calls = []
    env = {"f": lambda: calls.append(1) or "x"}
    assert PlainFill()("{f()} {f()}", env) == ("x x", [])
    assert len(calls) == 2


def test_any_mapping_is_an_environment_and_its_copy_is_not_written_back():
    from collections import ChainMap, UserDict
    from types import MappingProxyType

    for env in (UserDict(a=1), ChainMap({"a": 1}, {"b": 9}), MappingProxyType({"a": 1})):
        assert PlainFill()("{a} {(c := 5)} {b}", env)[0].startswith("1 5 ")
        assert "c" not in env and "__builtins__" not in env
    plain = {"a": 1}
    PlainFill()("{(c := 5)}", plain)
    assert plain["c"] == 5  # a dict is used in place
    # an object that is no mapping fails each placeholder as before
    assert PlainFill()("{a} {b}", [1]) == ("{a} {b}", ["a", "b"])


def test_constructor():
    assert vars(PlainFill()) == {"pattern": SINGLE}
    assert PlainFill("{{}}").pattern == DOUBLE
    assert PlainFill(pattern="{}").pattern == SINGLE

    class S(str):
        pass

    assert PlainFill(S("{{}}")).pattern == DOUBLE
    for bad in ("[]", "{ }", None, 1):
        with pytest.raises(ValueError) as info:
            PlainFill(bad)
        assert info.value.args == ("pattern must be '{}' or '{{}}'",)
    with pytest.raises(TypeError):
        PlainFill("{}", "extra")


def test_pattern_attribute_is_read_at_each_call():
    filler = PlainFill()
    filler.pattern = r"<([^<>]+?)>"
    assert filler("<a> {a}", {"a": 1}) == ("1 {a}", [])
    filler.pattern = "("
    with pytest.raises(Exception) as info:
        filler("x", {})
    assert info.typename == "PatternError" or info.typename == "error"


def test_errors_outside_the_guard_propagate():
    with pytest.raises(TypeError):
        PlainFill()(123, {})
    filler = PlainFill()
    del filler.pattern
    with pytest.raises(AttributeError):
        filler("{a}", {})


def test_caller_variables_are_captured():
    global_value = "g"  # noqa: F841 - shadows the module global below

    def inner():
        local_value = "l"  # noqa: F841
        shadow = "local wins"  # noqa: F841
        return PlainFill()("{local_value}-{shadow}-{GLOBAL_VALUE}")

    assert inner() == ("l-local wins-G", [])


GLOBAL_VALUE = "G"
shadow = "global"


def test_caller_helper_is_looked_up_at_each_use(monkeypatch):
    seen = []

    def fake():
        seen.append(1)
        return {"a": "fake"}

    monkeypatch.setattr(plainfill, "get_outer_frame_variables", fake)
    assert PlainFill()("{a}") == ("fake", [])
    assert PlainFill()("{a}", {"a": 2}) == ("2", [])  # a given env skips the helper
    assert seen == [1]

    def boom():
        raise KeyError("helper failed")

    monkeypatch.setattr(plainfill, "get_outer_frame_variables", boom)
    with pytest.raises(KeyError, match="helper failed"):
        PlainFill()("{a}")


def test_re_is_looked_up_at_each_use(monkeypatch):
    import re

    class FakeRe:
        findall = staticmethod(lambda pattern, text: ["a"])
        sub = staticmethod(re.sub)

    monkeypatch.setattr(plainfill, "re", FakeRe)
    assert PlainFill()("{a}", {"a": 5}) == ("5", [])


def test_class_surface():
    assert PlainFill.__bases__ == (object,)
    assert PlainFill.__doc__ is None
    assert PlainFill.__module__ == "murvel.plainfill"
    assert PlainFill.__init__.__doc__ == (
        "\n        Initialize with a specific placeholder pattern.\n\n"
        "        :param pattren: placeholder pattern, must be '{}' or '{{}}'.\n        "
    )
    assert PlainFill.__call__.__doc__ == (
        "\n        Execute the template text.\n\n"
        "        :param template: text template.\n"
        "        :param env: Variables environment - a dict mapping varible names to pandas DataFrame, Series.\n"
        "        If not specified use local and global variables of the caller.\n"
        "        :return: text and except placeholders.\n        "
    )
    assert str(inspect.signature(PlainFill)) == "(pattern='{}')"
    assert str(inspect.signature(PlainFill())) == "(template, env=None)"
    assert PlainFill()(template="{a}", env={"a": 1}) == ("1", [])


def test_subclass_and_instance_dict():
    class Mine(PlainFill):
        def __init__(self):
            super().__init__("{{}}")
            self.extra = 1

        def __call__(self, template, env=None):
            text, failed = super().__call__(template, env)
            return text.upper(), failed

    m = Mine()
    assert vars(m) == {"pattern": DOUBLE, "extra": 1}
    assert m("{{a}}", {"a": "x"}) == ("X", [])


def test_python_m_runs_the_demonstration():
    result = subprocess.run(
        [sys.executable, "-X", "importtime", "-m", "murvel.plainfill"],
        capture_output=True,
        text=True,
        cwd="/",
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert "pandas" in result.stderr  # the demonstration imports pandas and fills a series


def test_no_reference_or_memory_growth():
    import tracemalloc

    filler = PlainFill()
    value = object()
    env = {"v": value, "s": "text"}
    template = "{v} {s} {missing} {1/0}"
    for _ in range(200):
        filler(template, env)
    gc.collect()
    before = (sys.getrefcount(value), sys.getrefcount(env), sys.getrefcount(template), sys.getrefcount(filler))
    tracemalloc.start()
    snap = tracemalloc.take_snapshot()
    for _ in range(5000):
        filler(template, env)
    gc.collect()
    grown = sum(s.size_diff for s in tracemalloc.take_snapshot().compare_to(snap, "filename"))
    tracemalloc.stop()
    after = (sys.getrefcount(value), sys.getrefcount(env), sys.getrefcount(template), sys.getrefcount(filler))
    assert after == before
    # Under the address sanitizer (every allocation through malloc) the
    # traced memory of the failure path does not settle; the normal build's
    # run checks it.
    assert grown < 64 * 1024 or SANITIZED
