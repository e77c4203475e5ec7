"""Ten letters and contracts written twice: with murvel's block tags and with
the tags of the most popular Jinja-based docx template tool (a peer, used
only to compare). Both fills must give the same text and structure
(paragraphs, tables, rows, cell texts, pictures per paragraph).

Usage: python tests/tools/blocks_peer.py [--write] [OUTDIR]

--write writes the templates again into tests/fixtures/blocks_peer/
(NAME.docx for murvel, NAME.peer.docx for the peer). Then each document is
filled by both and compared; the filled files go to OUTDIR (default: a
temporary folder). Needs the peer (pip install docxtpl); the test
tests/test_blocks_peer.py runs the same comparison.
"""

from __future__ import annotations

import io
import sys
import tempfile
from pathlib import Path

import docx
import pandas as pd

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures" / "blocks_peer"
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
DRAWING = W + "drawing"


class Tags:
    """The tags of one tool. Heads are written in murvel's form ("if x",
    "for r in rows", "/if", "else"); `peer` gives the peer's head where
    its expression differs."""

    def __init__(self, peer: bool):
        self.peer = peer

    def _head(self, head, peer):
        if not self.peer:
            return head
        head = peer or head
        return {"/if": "endif", "/for": "endfor"}.get(head, head)

    def v(self, expr, peer=None):
        """A placeholder."""
        return "{{ %s }}" % (peer or expr) if self.peer else "{%s}" % expr

    def p(self, head, peer=None):
        """A tag alone in its paragraph (a block of paragraphs and tables)."""
        return "{%%p %s %%}" % self._head(head, peer) if self.peer else "{%s}" % head

    def tr(self, head, peer=None):
        """A tag alone in a row (a block of rows)."""
        return "{%%tr %s %%}" % self._head(head, peer) if self.peer else "{%s}" % head

    def i(self, head, peer=None):
        """An inline tag."""
        return "{%% %s %%}" % self._head(head, peer) if self.peer else "{%s}" % head


def _paragraphs(d, *texts):
    for text in texts:
        d.add_paragraph(text)


def _table(container, rows, style="Table Grid"):
    table = container.add_table(rows=len(rows), cols=len(rows[0]))
    table.style = style
    for r, cells in enumerate(rows):
        for c, text in enumerate(cells):
            table.cell(r, c).text = text
    return table


def picture(color):
    from PIL import Image

    out = io.BytesIO()
    Image.new("RGB", (120, 40), color).save(out, "PNG")
    out.seek(0)
    return out


# ------------------------------------------------------------ the documents
# Each: build(d, t) writes the template with tags t; data(peer, tpl) gives the
# values (a data frame for murvel where a user has one; the peer's records).

LINES = pd.DataFrame({"order": ["A-17", "A-17", "A-23"], "item": ["Desk lamp", "Bulbs", "Floor lamp"],
                      "qty": [2, 5, 1], "price": [39.5, 4.5, 149.0]})
LINES["amount"] = LINES.qty * LINES.price


def _records(frame):
    return frame.to_dict("records")


def late_letter(d, t):
    _paragraphs(d, f"Dear {t.v('name')},",
                t.p("if days_late > 30"),
                "Your payment of " + t.v("format(total, ',.2f')", "'{:,.2f}'.format(total)") + f" EUR is {t.v('days_late')} days late.",
                t.p("elif days_late > 0"),
                f"A friendly reminder: your payment was due {t.v('days_late')} days ago.",
                t.p("else"), "Thank you for paying on time.", t.p("/if"),
                "Kind regards,")


def late_letter_data(peer, tpl):
    return {"name": "Ms Holt", "days_late": 41, "total": 1234.5}


def invoice_rows(d, t):
    d.add_paragraph(f"Invoice {t.v('number')}")
    _table(d, [["Item", "Qty", "Price"], [t.tr("for r in lines"), "", ""],
               [t.v("r.item"), t.v("r.qty"), t.v("format(r.price, '.2f')", "'{:.2f}'.format(r.price)")], [t.tr("/for"), "", ""],
               ["Total", "", t.v("format(total, '.2f')", "'{:.2f}'.format(total)")]])


def invoice_rows_data(peer, tpl):
    return {"number": "2024-117", "lines": _records(LINES) if peer else LINES,
            "total": float((LINES.qty * LINES.price).sum())}


def grouped_invoice(d, t):
    d.add_paragraph("Your orders")
    _table(d, [["Item", "Qty", "Amount"],
               [t.tr("for order, group in orders", "for order, group in orders.items()"), "", ""],
               [f"Order {t.v('order')}", "", ""],
               [t.tr("for line in group"), "", ""],
               [t.v("line.item"), t.v("line.qty"), t.v("format(line.amount, '.2f')", "'{:.2f}'.format(line.amount)")],
               [t.tr("/for"), "", ""],
               ["Subtotal", "", t.v("format(group.amount.sum(), '.2f')",
                                    "'{:.2f}'.format(group|sum(attribute='amount'))")],
               [t.tr("/for"), "", ""]])


def grouped_invoice_data(peer, tpl):
    groups = {order: group for order, group in LINES.groupby("order")}
    return {"orders": {k: _records(g) for k, g in groups.items()} if peer else groups}


def inline_greeting(d, t):
    d.add_paragraph(f"Dear {t.i('if vip')}valued {t.i('/if')}customer, you ordered "
                    f"{t.i('for p in products')}{t.v('p')}{t.i('if p != products[-1]', 'if not loop.last')}, "
                    f"{t.i('/if')}{t.i('/for')}.")
    d.add_paragraph(f"{t.i('if points')}You have {t.v('points')} points.{t.i('else')}No points yet.{t.i('/if')}")


def inline_greeting_data(peer, tpl):
    return {"vip": True, "products": ["Desk lamp", "Bulbs", "Floor lamp"], "points": 0}


def product_sections(d, t):
    d.add_heading("Our products", 1)
    d.add_paragraph(t.p("for p in products"))
    d.add_heading(t.v("p.name"), 2)
    d.add_paragraph(t.v("p.description"))
    d.add_paragraph(t.v("p.picture"))
    d.add_paragraph(t.p("/for"))
    d.add_paragraph("All prices include VAT.")


def product_sections_data(peer, tpl):
    rows = [("Desk lamp", "Brass, adjustable arm.", "#2f5d8a"), ("Floor lamp", "Oak stand, linen shade.", "#7a4e2d")]
    if peer:
        from docx.shared import Mm
        from docxtpl import InlineImage

        return {"products": [{"name": n, "description": s, "picture": InlineImage(tpl, picture(c), width=Mm(30))}
                             for n, s, c in rows]}
    return {"products": pd.DataFrame({"name": [r[0] for r in rows], "description": [r[1] for r in rows],
                                      "picture": [picture(r[2]) for r in rows]})}


def contract_clauses(d, t):
    d.add_heading(f"Contract between {t.v('party_a')} and {t.v('party_b')}", 1)
    _paragraphs(d, t.p("for n, c in enumerate(clauses, 1)", "for c in clauses"),
                f"Clause {t.v('n', 'loop.index')}: " + t.v("c['title']"),
                t.v("c['text']"),
                t.p("if c['condition']"), "This clause applies only " + t.v("c['condition']") + ".", t.p("/if"),
                t.p("/for"),
                t.p("if law"), f"This contract is governed by the law of {t.v('law')}.",
                t.p("else"), "No governing law was chosen.", t.p("/if"),
                f"Signed: {t.v('party_a')}")


def contract_clauses_data(peer, tpl):
    return {"party_a": "Harbour Supplies Ltd", "party_b": "North Lights GmbH", "law": "",
            "clauses": [{"title": "Delivery", "text": "Goods are delivered within 14 days.", "condition": ""},
                        {"title": "Returns", "text": "Goods may be returned within 30 days.",
                         "condition": "to unused goods"},
                        {"title": "Payment", "text": "Invoices are due in 30 days.", "condition": ""}]}


def terms_mapping(d, t):
    d.add_paragraph("Terms:")
    _paragraphs(d, t.p("for k, v in terms", "for k, v in terms.items()"), f"{t.v('k')}: {t.v('v')}", t.p("/for"))
    _table(d, [["Term", "Value"], [t.tr("for k, v in terms", "for k, v in terms.items()"), ""],
               [t.v("k"), t.v("v")], [t.tr("/for"), ""]])


def terms_mapping_data(peer, tpl):
    return {"terms": {"Payment": "30 days net", "Delivery": "Ex works", "Warranty": "2 years"}}


def nested_tables(d, t):
    d.add_paragraph("Open orders")
    d.add_paragraph(t.p("for o in orders"))
    d.add_paragraph("Order " + t.v("o['number']") + " for " + t.v("o['customer']"))
    _table(d, [["Item", "Qty"], [t.tr("for l in o['lines']"), ""], [t.v("l['item']"), t.v("l['qty']")],
               [t.tr("/for"), ""]])
    d.add_paragraph(t.p("if not o['lines']"))
    d.add_paragraph("(no lines)")
    d.add_paragraph(t.p("/if"))
    d.add_paragraph(t.p("/for"))
    d.add_paragraph("End of list.")


def nested_tables_data(peer, tpl):
    return {"orders": [{"number": 1, "customer": "Holt", "lines": [{"item": "Lamp", "qty": 2},
                                                                   {"item": "Bulb", "qty": 6}]},
                       {"number": 2, "customer": "Berg", "lines": []},
                       {"number": 3, "customer": "Nagy", "lines": [{"item": "Shade", "qty": 1}]}]}


def cell_blocks(d, t):
    table = _table(d, [["", ""], ["", ""]])
    a, b = table.cell(0, 0), table.cell(0, 1)
    a.text = t.p("if vip")
    for text in ["VIP customer", t.p("/if"), f"Account {t.v('account')}"]:
        a.add_paragraph(text)
    b.text = "Notes:"
    for text in [t.p("for n in notes"), f"- {t.v('n')}", t.p("/for")]:
        b.add_paragraph(text)
    table.cell(1, 0).text = (f"{t.i('if balance > 0')}Owes {t.v('balance')} EUR{t.i('else')}Settled{t.i('/if')}")
    table.cell(1, 1).text = f"Since {t.v('since')}"


def cell_blocks_data(peer, tpl):
    return {"vip": False, "account": "C-0042", "notes": ["prefers mail", "closed on Mondays"], "balance": 80,
            "since": 2019}


def reminders(d, t):
    d.add_paragraph("Reminders")
    _paragraphs(d, t.p("for c in customers"),
                t.v("c['name']") + ": " + t.i("for i in c['invoices']") + "#" + t.v("i")
                + t.i("if i != c['invoices'][-1]", "if not loop.last") + " " + t.i("/if") + t.i("/for")
                + t.i("if not c['invoices']") + "nothing due" + t.i("/if"),
                t.p("/for"),
                t.p("for x in nobody"), f"never {t.v('x')}", t.p("/for"),
                "End.")


def reminders_data(peer, tpl):
    return {"customers": [{"name": "Holt", "invoices": [117, 121]}, {"name": "Berg", "invoices": []},
                          {"name": "Nagy", "invoices": [98]}], "nobody": []}


DOCUMENTS = [late_letter, invoice_rows, grouped_invoice, inline_greeting, product_sections, contract_clauses,
             terms_mapping, nested_tables, cell_blocks, reminders]


def data_of(build, peer, tpl=None):
    return globals()[build.__name__ + "_data"](peer, tpl)


def write_templates(folder: Path = FIXTURES) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for build in DOCUMENTS:
        for peer, suffix in ((False, ".docx"), (True, ".peer.docx")):
            d = docx.Document()
            build(d, Tags(peer))
            d.save(folder / f"{build.__name__}{suffix}")


# ----------------------------------------------------------- the comparison


def structure(path) -> list:
    """What a reader sees of the body: each paragraph's text and number of
    pictures, each table's rows of cells, each cell's own structure."""
    return _story(docx.Document(path).element.body)


def _story(container) -> list:
    out = []
    for child in container.iterchildren(W + "p", W + "tbl"):
        if child.tag == W + "p":
            out.append(("".join(t.text or "" for t in child.iter(W + "t")), sum(1 for _ in child.iter(DRAWING))))
        else:
            out.append([[_story(tc) for tc in tr.iterchildren(W + "tc")] for tr in child.iterchildren(W + "tr")])
    return out


def fill_both(build, outdir: Path, folder: Path = FIXTURES):
    """Fill one document with murvel and with the peer; their structures and
    murvel's unresolved list."""
    from docxtpl import DocxTemplate

    from murvel.blocks import PageFill

    name = build.__name__
    ours, theirs = outdir / f"{name}.murvel.docx", outdir / f"{name}.peer.docx"
    unresolved = PageFill()(str(folder / f"{name}.docx"), str(ours), data_of(build, False))
    tpl = DocxTemplate(str(folder / f"{name}.peer.docx"))
    tpl.render(data_of(build, True, tpl))
    tpl.save(str(theirs))
    return structure(ours), structure(theirs), unresolved


def main(argv) -> int:
    if "--write" in argv:
        write_templates()
        argv = [a for a in argv if a != "--write"]
    with tempfile.TemporaryDirectory() as tmp:
        outdir = Path(argv[0]) if argv else Path(tmp)
        outdir.mkdir(parents=True, exist_ok=True)
        same = 0
        for build in DOCUMENTS:
            ours, theirs, unresolved = fill_both(build, outdir)
            ok = ours == theirs and not unresolved
            same += ok
            print(f"{build.__name__:18} {'same' if ok else 'DIFFERENT'}"
                  f"{'' if not unresolved else f' (unresolved: {unresolved})'}")
            if not ok:
                print("  murvel:", ours)
                print("  peer:  ", theirs)
        print(f"{same} of {len(DOCUMENTS)} documents fill the same")
    return 0 if same == len(DOCUMENTS) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
