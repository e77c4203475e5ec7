"""The package engine's native passes over sheet markup: the scan of a
sheet's data and the writer of a filled sheet. (The engine's results as a
whole are compared with the library's path in test_gridfill_package.py.)"""

import random
from xml.parsers import expat

import pytest

from murvel._gridpackage._sheetxml import render, scan

ROW = b'<row r="1"><c r="A1" t="inlineStr"><is><t>{x}</t></is></c></row>'


@pytest.mark.parametrize("data, reason", [
    (b"<!-- a -->" + ROW, "comments, character data sections or instructions in the sheet data"),
    (ROW + b"<?pi x?>", "comments, character data sections or instructions in the sheet data"),
    (b'<row r="1"><c r="A1" t="inlineStr"><is><t>&#x7B;x&#125;</t></is></c></row>',
     "braces written as character references"),
    (b'<x:row r="1"/>', "sheet data written with prefixes"),
    (b'<row r="1"><c r="A1"><f t="array" ref="A1">{1,2}</f></c></row>', "array formulas beside braces"),
    (b'<row r="1"><c t="s"><v>0</v></c></row>', "cells without their reference"),
    (b'<row r="1"><c r="a1"/></row>', "cells without their reference"),
    (b"<row r='1'/>", "rows without their number, or out of order"),
    (b'<row r="2"/><row r="2"/>', "rows without their number, or out of order"),
    (b'<row r="1"><c r="A1"><f t="shared" si="0">A2&amp;"{x}"</f></c></row>',
     "a shared, array or table formula with braces"),
    # several reasons: the first in this order is given
    (b'<row r="3"/><row r="2"><c><v>1</v></c></row><x:c/>', "sheet data written with prefixes"),
])
def test_scan_gives_the_reason_it_cannot_take(data, reason):
    assert scan(data, b"") == reason


def test_scan_reads_rows_extent_and_placeholder_cells():
    data = (b'<row r="2" spans="1:3"><c r="A2" s="4" t="inlineStr"><is><t xml:space="preserve"> {a} </t></is></c>'
            b'<c r="B2" t="s"><v>1</v></c><c r="C2" t="s"><v>0</v></c></row>'
            b'<row r="5"><c r="AB5"><f>B2&amp;"{b}"</f><v></v></c><c r="D7" t="s"><v>001</v></c>'
            b'<c r="E5" t="inlineStr"><is><t>caf\xc3\xa9 {c}</t></is></c><c r="F5" t="s"><v>2</v></c></row>')
    max_row, max_col, rows, row_at, cells, well_formed = scan(data, bytes([0, 1]))
    assert well_formed
    assert (max_row, max_col, rows) == (7, 28, [2, 5])
    assert row_at == {2: 0, 5: data.index(b'<row r="5"')}
    got = [(row, col, own, style, kind, payload, data[s:e][-4:]) for s, e, row, col, own, style, kind, payload in cells]
    assert got == [
        (2, 1, True, 4, 1, " {a} ", b"</c>"),
        (2, 2, True, 0, 2, 1, b"</c>"),  # a shared string that holds a brace
        (5, 28, True, 0, 0, None, b"</c>"),  # no plain form: the library's reader reads it
        (7, 4, False, 0, 2, 1, b"</c>"),  # written in another row's element; a padded index
        (5, 5, True, 0, 1, "caf\xe9 {c}", b"</c>"),
    ]


@pytest.mark.parametrize("cell, kind", [
    (b'<c r="A1" t="inlineStr"><is><t>{x}</t></is></c>', 1),
    (b'<c r="A1" t="inlineStr"><is><t>{x}_x000D_</t></is></c>', 0),  # escaped characters
    (b'<c r="A1" t="inlineStr"><is><t>{x} &amp;</t></is></c>', 0),
    (b'<c r="A1" t="inlineStr"><is><r><t>{x}</t></r></is></c>', 0),  # rich text
    (b'<c r="A1" t="str"><v>{x}</v></c>', 0),
    (b'<c r="A1" s="99999999999" t="inlineStr"><is><t>{x}</t></is></c>', 0),
    (b'<c r="A1" t="s"><v>0</v></c>', 2),
    (b'<c r="A1" t="s" s="2"><v>0</v></c>', 0),  # attributes in another order
])
def test_plain_forms(cell, kind):
    *_, cells, _ = scan(b'<row r="1">' + cell + b"</row>", b"\x01")
    assert [c[6] for c in cells] == [kind]


@pytest.mark.parametrize("item, xml", [
    ((3, 1, 0, "a & <b>"), b'<c r="A3" t="inlineStr"><is><t>a &amp; &lt;b&gt;</t></is></c>'),
    ((3, 28, 5, " x\u3000"), b'<c r="AB3" s="5" t="inlineStr"><is><t xml:space="preserve"> x\xe3\x80\x80</t></is></c>'),
    ((1, 16384, 0, 0.1), b'<c r="XFD1" t="n"><v>0.1</v></c>'),
    ((1, 1, 0, 2 ** 60), b'<c r="A1" t="n"><v>1.152921504606847e+18</v></c>'),
    ((1, 1, 0, -0.0), b'<c r="A1" t="n"><v>-0</v></c>'),
])
def test_render_writes_cells_as_the_library_does(item, xml):
    assert render([b"<x>", item, memoryview(b"</x>")]) == b"<x>" + xml + b"</x>"
    value = item[3]
    if not isinstance(value, str):
        assert xml == b'<c r="%s%d" t="n"><v>%.16g</v></c>' % (xml[6:xml.index(b"1")], item[0], value)


@pytest.mark.parametrize("items, error", [
    ([(1, 0, 0, "x")], ValueError),
    ([(1, 1, 0)], TypeError),
    ([(1, 1, 0, object())], TypeError),
    ([(1, 1, 0, "\udc80")], UnicodeEncodeError),
    ([(1, 1, 0, 10 ** 400)], OverflowError),
    ([42], TypeError),
    (None, TypeError),
])
def test_render_refuses_what_it_cannot_write(items, error):
    with pytest.raises(error):
        render(items)


def parses(data):
    try:
        expat.ParserCreate().Parse(b"<sheetData>" + data + b"</sheetData>", True)
        return True
    except expat.ExpatError:
        return False


@pytest.mark.parametrize("data, sure", [
    (ROW, True),
    (b'<row r="1" x14ac:dyDescent="0.25"><c r="A1"><v>&#10;&lt;&#x1F600;</v></c></row>', True),
    (b'<row r="1"><c r="A1" t="inlineStr"><is><t>caf\xc3\xa9 \xf0\x9f\x98\x80</t></is></c></row >', True),
    # not well formed: sure of it, so never judged well formed
    (b'<row r="1"><c r="A1"></row></c>', False),
    (b'<row r="1"><c r="A1">', False),
    (b'<row r="1" r="2"/>', False),
    (b'<row r="1"s="2"/>', False),
    (b'<row r="<"/>', False),
    (b'<row r="1">&nbsp;</row>', False),
    (b'<row r="1">&#0;</row>', False),
    (b'<row r="1">]]></row>', False),
    (b'<row r="1">\x01</row>', False),
    (b'<row r="1">\xc0\xaf</row>', False),  # an overlong form
    (b'<row r="1">\xed\xa0\x80</row>', False),  # a surrogate
    (b'<row r="1">\xef\xbf\xbf</row>', False),
    (b'<row r="1"></row x>', False),
    # well formed, but past what the scan judges: the parser decides
    (b'<row r="1"><c\xc3\xa9 r="A1"/></row>', False),
])
def test_scan_judges_well_formed_only_when_sure(data, sure):
    got = scan(data, b"")
    well_formed = got[5] if isinstance(got, tuple) else False
    assert well_formed is sure
    if sure:
        assert parses(data)


def test_scan_takes_any_bytes_without_harm():
    rng = random.Random(3)
    sample = (b'<row r="1" spans="1:2"><c r="A1" s="1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t '
              b'xml:space="preserve">{x} &amp;</t></is></c><c r="C1"><f t="shared" si="0">A1</f></c></row>'
              b"<row r=\"2\"><c r=\"D2\" a='>'/></row>")
    pieces = [b"<", b">", b"/", b'"', b"'", b"=", b" ", b"&#", b";", b"{", b"<c", b"</c>", b"<row", b"r=\"", b"9",
              b"&amp;", b"]]>", b"\xc3", b"\xa9", b"\x00", b"&#x1;"]
    judged = 0
    for _ in range(3000):
        data = bytearray(sample)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(data) + 1)
            if rng.random() < 0.5:
                data[at:at + rng.randint(0, 8)] = rng.choice(pieces)
            else:
                del data[at:at + rng.randint(1, 8)]
        got = scan(bytes(data), bytes(rng.randrange(2) for _ in range(rng.randrange(3))))
        assert isinstance(got, (str, tuple))
        if isinstance(got, tuple):
            for s, e, *_ in got[4]:
                assert 0 <= s < e <= len(data)
            if got[5]:  # judged well formed: an XML parser agrees
                assert parses(bytes(data)), bytes(data)
                judged += 1
    assert judged > 100
