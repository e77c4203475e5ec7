"""A letter with logic in it: murvel's block tags.

Usage: python examples/blocks_letter.py OUTDIR [--template]

The template templates/blocks_letter_template.docx uses each kind of block:
  - a paragraph block: the late-payment paragraph only when the customer is
    late ({if days_late > 0} ... {elif} ... {else} ... {/if});
  - row blocks: one table row per invoice line, grouped by order, with a
    subtotal row after each group ({for order, lines in orders} ... {/for});
  - a repeated section with a picture: one heading, description and picture
    per product ({for p in products} ... {/for});
  - inline blocks: "Dear {if vip}valued {/if}customer" and a list of the
    product names inside one sentence.
The filled letter goes to OUTDIR/blocks_letter.docx. With --template the
template itself is written again first (from the code below).
"""

import sys
from io import BytesIO
from pathlib import Path

import pandas as pd
from PIL import Image, ImageDraw

import murvel

HERE = Path(__file__).resolve().parent
TEMPLATE = HERE / "templates" / "blocks_letter_template.docx"


def make_template(path=TEMPLATE):
    import docx
    from docx.shared import Pt, RGBColor

    d = docx.Document()
    d.add_heading("Statement for {customer}", 1)
    p = d.add_paragraph("Dear ")
    p.add_run("{if vip}valued {/if}").bold = True
    p.add_run("customer, this statement covers your orders of "
              "{for p in products}{p.name}{if p.name != products.name.iloc[-1]} and {/if}{/for}.")
    d.add_paragraph("{if days_late > 30}")
    late = d.add_paragraph("Your payment of {format(total, ',.2f')} EUR is {days_late} days late. "
                           "Please pay within seven days to avoid a reminder fee.")
    late.runs[0].font.color.rgb = RGBColor(0xB0, 0x1C, 0x1C)
    d.add_paragraph("{elif days_late > 0}")
    d.add_paragraph("A friendly reminder: your payment of {format(total, ',.2f')} EUR was due {days_late} days ago.")
    d.add_paragraph("{else}")
    d.add_paragraph("Thank you for paying on time.")
    d.add_paragraph("{/if}")
    t = d.add_table(rows=6, cols=3)
    t.style = "Light Grid Accent 1"
    rows = [["Item", "Quantity", "Amount"], ["{for order, lines in orders}", "", ""],
            ["Order {order}", "", ""], ["{for line in lines}", "", ""],
            ["{line.item}", "{line.qty}", "{format(line.amount, ',.2f')}"], ["{/for}", "", ""]]
    for i, texts in enumerate(rows):
        for j, text in enumerate(texts):
            t.cell(i, j).text = text
    sub = t.add_row().cells
    sub[0].text, sub[2].text = "Subtotal", "{format(lines.amount.sum(), ',.2f')}"
    sub[0].paragraphs[0].runs[0].italic = True
    t.add_row().cells[0].text = "{/for}"
    total = t.add_row().cells
    total[0].text, total[2].text = "Total", "{format(total, ',.2f')}"
    total[0].paragraphs[0].runs[0].bold = True
    d.add_paragraph("{for p in products}")
    d.add_heading("{p.name}", 2)
    d.add_paragraph("{p.description}").runs[0].font.size = Pt(10)
    d.add_paragraph("{p.picture}")
    d.add_paragraph("{/for}")
    d.add_paragraph("Kind regards,")
    d.add_paragraph("{sender}")
    path.parent.mkdir(parents=True, exist_ok=True)
    d.save(path)


def picture(color, label):
    image = Image.new("RGB", (160, 60), color)
    ImageDraw.Draw(image).text((10, 22), label, fill="white")
    out = BytesIO()
    image.save(out, "PNG")
    out.seek(0)
    return out


def values():
    lines = pd.DataFrame({"order": ["A-17", "A-17", "A-23"], "item": ["Desk lamp", "Bulbs (pack)", "Floor lamp"],
                          "qty": [2, 5, 1], "amount": [79.0, 22.5, 149.0]})
    products = pd.DataFrame({"name": ["Desk lamp", "Floor lamp"],
                             "description": ["Brass, adjustable arm, warm light.", "Oak stand, linen shade."],
                             "picture": [picture("#2f5d8a", "desk lamp"), picture("#7a4e2d", "floor lamp")]})
    return {"customer": "Harbour Supplies Ltd", "vip": True, "days_late": 41, "total": lines.amount.sum(),
            "orders": {order: group for order, group in lines.groupby("order")}, "products": products,
            "sender": "Mira Holt"}


def main(argv):
    if not argv or argv[0].startswith("-"):
        print(__doc__)
        return 2
    if "--template" in argv or not TEMPLATE.exists():
        make_template()
    out = Path(argv[0])
    out.mkdir(parents=True, exist_ok=True)
    unresolved = murvel.fill(TEMPLATE, out / "blocks_letter.docx", values())
    print("unresolved:", unresolved)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
