"""Table names on random SQL-like text agree with the regular expressions
applied in Python; text that is not a string fails as the search does."""

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from murvel.framesql import extract_table_names


def reference(query):
    names = []
    for block in re.findall(r"(?:FROM|JOIN)\s+(\w+(?:\s*\w*,\s*\w+)*)", query, re.IGNORECASE):
        for item in re.split(r",\s*", block):
            names.append(re.split(r"\s+", item)[0])
    return set(names)


tokens = st.one_of(
    st.sampled_from(["FROM", "from", "FrOm", "JOIN", "join", "xfrom", "joined", "AS", "as", "select", "where"]),
    st.sampled_from([" ", "  ", "\t", "\n", "\u00a0", "\u3000", ",", ", ", " ,", ";", "(", ")", "'", '"', "*", "."]),
    st.text(alphabet="ab_1é数 ", min_size=1, max_size=5),
    st.from_regex(r"\w{1,6}", fullmatch=True),
)


@settings(max_examples=400, deadline=None)
@given(st.lists(tokens, max_size=16))
def test_agrees_with_the_expressions(parts):
    query = "".join(parts)
    assert extract_table_names(query) == reference(query)


@settings(max_examples=100, deadline=None)
@given(st.text(max_size=40))
def test_agrees_on_any_text(query):
    assert extract_table_names(query) == reference(query)


@pytest.mark.parametrize("query", [b"select * from data", None, 3, ["from data"]])
def test_text_that_is_not_a_string_fails_as_the_search_does(query):
    with pytest.raises(TypeError) as expected:
        reference(query)
    with pytest.raises(TypeError) as got:
        extract_table_names(query)
    assert str(got.value) == str(expected.value)
