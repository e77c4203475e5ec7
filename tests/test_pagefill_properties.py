"""Run joining on random paragraphs: the text never changes, every placeholder
that was split over runs ends up inside one run, and the runs that stay are
the original ones with their own formatting."""

import re

from docx import Document
from hypothesis import given, settings
from hypothesis import strategies as st

from murvel.pagefill import PageFill

SEARCH = {"{}": r"\{([^{}]+?)\}", "{{}}": r"\{\{([^{}]+?)\}\}"}

# Pieces of text: plain words, stray delimiters, whole placeholders of both
# styles; the paragraph is their concatenation cut at random places.
words = st.text(alphabet="ab x\t\n", min_size=1, max_size=4)
delimiters = st.sampled_from(["{", "}", "{{", "}}", "{}", "{{}}"])
placeholders = st.builds(
    lambda name, double: ("{{%s}}" if double else "{%s}") % name,
    st.text(alphabet="ab .+1", min_size=1, max_size=4),
    st.booleans(),
)
formats = st.tuples(st.sampled_from([None, True, False]), st.sampled_from([None, True]), st.sampled_from([None, 9, 14]))


@st.composite
def paragraphs(draw):
    text = "".join(draw(st.lists(st.one_of(words, delimiters, placeholders), min_size=1, max_size=10)))
    cuts = sorted(draw(st.sets(st.integers(1, max(1, len(text) - 1)), max_size=len(text))))
    bounds = [0, *[c for c in cuts if 0 < c < len(text)], len(text)]
    pieces = [text[a:b] for a, b in zip(bounds, bounds[1:])]
    return [(piece, draw(formats)) for piece in pieces]


DOCUMENT = Document()


def build(runs):
    body = DOCUMENT.element.body
    for old in body.findall("{http://schemas.openxmlformats.org/wordprocessingml/2006/main}p"):
        body.remove(old)
    paragraph = DOCUMENT.add_paragraph()
    for piece, (bold, italic, size) in runs:
        run = paragraph.add_run(piece)
        run.bold, run.italic = bold, italic
        if size is not None:
            run.font.size = size * 12700
    return paragraph


def layout(paragraph):
    """(start offset, text, formatting) of each run."""
    out, at = [], 0
    for run in paragraph.runs:
        out.append((at, run.text, (run.bold, run.italic, run.font.size)))
        at += len(run.text)
    return out


@settings(max_examples=250, deadline=None)
@given(style=st.sampled_from(["{}", "{{}}"]), runs=paragraphs())
def test_joining_keeps_the_text_and_makes_split_placeholders_whole(style, runs):
    paragraph = build(runs)
    before = layout(paragraph)
    text = paragraph.text
    spans = [m.span() for m in re.finditer(SEARCH[style], text)]
    elements = [run._element for run in paragraph.runs]

    assert PageFill(style).concat_run(paragraph) is paragraph

    after = layout(paragraph)
    assert paragraph.text == text
    starts = [at for at, _, _ in after] + [len(text)]
    for begin, end in spans:
        # the run holding the placeholder's first character holds all of it
        k = max(i for i, at in enumerate(starts[:-1]) if at <= begin)
        assert end <= starts[k + 1], (text, [t for _, t, _ in after])
    # the runs that stay are original runs, where they began, as formatted
    kept = {at: fmt for at, _, fmt in before}
    for at, _, fmt in after:
        assert kept[at] == fmt
    assert all(run._element in elements for run in paragraph.runs)
    # a paragraph with no placeholder across a run boundary is left alone
    bounds = {at for at, _, _ in before}
    if not any(any(b < cut < e for cut in bounds) for b, e in spans):
        assert after == before


# The same search written another way: the joining then counts placeholders
# prefix by prefix with the regular expression engine, as a reference for the
# single scan that serves the built-in search expressions.
SPELLED_OTHERWISE = {"{}": r"\{([^}{]+?)\}", "{{}}": r"\{\{([^}{]+?)\}\}"}


@settings(max_examples=250, deadline=None)
@given(style=st.sampled_from(["{}", "{{}}"]), runs=paragraphs())
def test_one_scan_joins_as_counting_prefix_by_prefix(style, runs):
    fast = build(runs)
    PageFill(style).concat_run(fast)
    joined = layout(fast)
    reference = build(runs)
    filler = PageFill(style)
    filler.pattern = SPELLED_OTHERWISE[style]
    filler.concat_run(reference)
    assert layout(reference) == joined


# Run content as office applications write it, for the run-by-run fill:
# text (with the spaces it keeps), tabs, breaks of each kind, carriage
# returns, no-break hyphens, positional tabs, a comment, and content that is
# no text (a field character).
W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
CHILDREN = {
    "t": '<w:t xml:space="preserve">{text}</w:t>',
    "tab": "<w:tab/>",
    "br": "<w:br/>",
    "page": '<w:br w:type="page"/>',
    "wrap": '<w:br w:type="textWrapping"/>',
    "cr": "<w:cr/>",
    "hyphen": "<w:noBreakHyphen/>",
    "ptab": '<w:ptab w:relativeTo="margin" w:alignment="right" w:leader="none"/>',
    "comment": "<!--note-->",
    "field": '<w:fldChar w:fldCharType="separate"/>',
}
blank_texts = st.text(alphabet=" a\u3000\u00a0\t\n\r\x85x", max_size=5)
# two documents, each example's paragraph made anew in both (a document is
# slow to make): the model's own edits go to one, the fill's to the other
EXPECTED, FILLED = Document(), Document()


def fresh_paragraph(document):
    body = document.element.body
    for old in body.findall(f"{{{W_NS}}}p"):
        body.remove(old)
    return document.add_paragraph()


@given(
    children=st.lists(st.tuples(st.sampled_from(sorted(CHILDREN)), blank_texts), max_size=6),
    value=blank_texts,
)
@settings(max_examples=300, deadline=None)
def test_run_text_is_what_the_document_model_reads_and_writes(children, value):
    """Filling a run gives the same run, byte for byte, as the document model's
    own run text read, replaced and assigned back."""
    from lxml import etree

    from docx.oxml import parse_xml

    inner = "".join(CHILDREN[kind].format(text=text.replace("\n", " ").replace("\r", " ").replace("\t", " "))
                     for kind, text in children)
    xml = f'<w:r xmlns:w="{W_NS}"><w:rPr><w:b/></w:rPr>{inner}<w:t>{{v}}</w:t></w:r>'

    def paragraph_with_run(document):
        paragraph = fresh_paragraph(document)
        paragraph._p.append(parse_xml(xml))
        return paragraph

    expected = paragraph_with_run(EXPECTED)
    run = expected.runs[0]
    run.text = run.text.replace("{v}", value)

    filled = paragraph_with_run(FILLED)
    assert PageFill().replace_paragraph(filled, {"v": value}) == []
    assert etree.tostring(filled._p) == etree.tostring(expected._p)


# Many placeholders in one run: the fill must give the run that the
# sequence of read, replace and assign gives, whatever the values hold.
NAMES = ["a", "b", "c", "gone"]
run_pieces = st.sampled_from(["{a}", "{b}", "{c}", "{gone}", "{a}", "{c}", " x", "\t", "{", "}"])
run_values = st.one_of(
    # a value may spell another placeholder, which the sequence then fills
    st.sampled_from([0, None, "LOGO", "{b}", "{c}", "{", "}", " a "]),
    st.text(alphabet="ab{} \t", max_size=3),
)


@given(
    pieces=st.lists(run_pieces, min_size=2, max_size=10),
    values=st.fixed_dictionaries({n: run_values for n in NAMES[:3]}),
)
@settings(max_examples=300, deadline=None)
def test_a_run_with_many_placeholders_is_filled_as_the_sequence_fills_it(pieces, values):
    import io

    from lxml import etree
    from PIL import Image

    picture = io.BytesIO()
    Image.new("RGB", (4, 4), "red").save(picture, "PNG")

    def env():
        return {n: (io.BytesIO(picture.getvalue()) if v == "LOGO" else v) for n, v in values.items()}

    text = "".join(pieces)

    def paragraph_with_run(document):
        paragraph = fresh_paragraph(document)
        paragraph.add_run(text).bold = True
        return paragraph

    expected = paragraph_with_run(EXPECTED)
    run, names, failed = expected.runs[0], env(), []
    for expr in re.findall(SEARCH["{}"], run.text):
        try:
            value = eval(expr, names)
            if isinstance(value, io.BytesIO):
                run.text = run.text.replace("{%s}" % expr, "")
                run.add_picture(eval(expr, names))
            else:
                run.text = run.text.replace("{%s}" % expr, str(eval(expr, names)))
        except Exception:
            failed.append(expr)

    filled = paragraph_with_run(FILLED)
    assert PageFill().replace_paragraph(filled, env()) == failed
    assert etree.tostring(filled._p) == etree.tostring(expected._p)
