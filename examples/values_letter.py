"""A letter with values that carry more than text: murvel.values.

Usage: python examples/values_letter.py OUTDIR [--template]

The template templates/values_letter_template.docx holds plain placeholders;
the values say what goes there:
  - {logo}: a picture 35 mm wide (its height follows);
  - {status}: rich text with a bold, coloured word and a hyperlink in it;
  - {tracking}: a hyperlink in the document's hyperlink style;
  - {lines}: a data frame whose cells hold rich text and pictures;
  - {closing}: a plain string whose form feed starts a new page (the
    appendix), written as a page break by murvel.fill, the batch and the
    command line.
The filled letter goes to OUTDIR/values_letter.docx. With --template the
template itself is written again first (from the code below).
"""

import sys
from io import BytesIO
from pathlib import Path

import pandas as pd
from PIL import Image, ImageDraw

import murvel
from murvel.values import Link, Mm, Picture, Piece, Rich

HERE = Path(__file__).resolve().parent
TEMPLATE = HERE / "templates" / "values_letter_template.docx"


def make_template(path=TEMPLATE):
    import docx
    from docx.shared import Pt

    d = docx.Document()
    d.add_paragraph("{logo}")
    d.add_heading("Order {order}", 1)
    d.add_paragraph("Dear {customer},")
    d.add_paragraph("your order {order} is {status}")
    d.add_paragraph("Follow the parcel on {tracking}.")
    t = d.add_table(rows=2, cols=3)
    t.style = "Light Grid Accent 1"
    for j, text in enumerate(["Item", "Note", "Picture"]):
        t.cell(0, j).text = text
    t.cell(1, 0).text = "{lines}"
    d.add_paragraph()
    d.add_paragraph("{closing}").runs[0].font.size = Pt(11)
    path.parent.mkdir(parents=True, exist_ok=True)
    d.save(path)


def picture(color, label, size=(160, 60)):
    image = Image.new("RGB", size, color)
    ImageDraw.Draw(image).text((10, size[1] // 2 - 6), label, fill="white")
    out = BytesIO()
    image.save(out, "PNG")
    return out.getvalue()


def values():
    lines = pd.DataFrame({
        "item": ["Desk lamp", "Floor lamp"],
        "note": [Rich(["in stock, ", Piece("ships today", bold=True, color="1F7A3A")]),
                 Rich([Piece("back-ordered", italic=True, color="B01C1C"), ": ships ", Piece("8 July", bold=True)])],
        "picture": [Picture(picture("#2f5d8a", "desk lamp"), width=Mm(25)),
                    Picture(picture("#7a4e2d", "floor lamp"), width=Mm(25))],
    })
    return {
        "logo": Picture(picture("#1f3b5a", "Harbour Lamps", (300, 80)), width=Mm(35)),
        "order": "A-17",
        "customer": "Alder & Finch <Ltd>",  # plain text stays literal
        "status": Rich(["paid ", Piece("in full", bold=True, color="C00000"), " and on its way (see ",
                        Link("our terms", "https://example.org/terms"), ")."]),
        "tracking": Link("parcel tracking", "https://example.org/track/A-17"),
        "lines": lines,
        "closing": "Kind regards,\nMira Holt\fAppendix: returns\n"
                   "Return any item unused within 30 days; we collect it free of charge.",
    }


def main(argv):
    if not argv or argv[0].startswith("-"):
        print(__doc__)
        return 2
    if "--template" in argv or not TEMPLATE.exists():
        make_template()
    out = Path(argv[0])
    out.mkdir(parents=True, exist_ok=True)
    unresolved = murvel.fill(TEMPLATE, out / "values_letter.docx", values())
    print("unresolved:", unresolved)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
