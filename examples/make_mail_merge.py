"""Write the mail-merge example: templates/mail_template.docx and
recipients.csv (50 customers), next to this script.

Usage: python examples/make_mail_merge.py

The recipients are made up, from a fixed seed: every run writes the same
files. Among them: customer numbers and zip codes with leading zeros, a
customer with no title, one with no balance, and the date each became a
customer (ISO dates), which is what a letter needs read as written.
"""

import csv
import datetime
import random
from pathlib import Path

from docx import Document
from docx.shared import Pt

HERE = Path(__file__).resolve().parent

FIRST = ["Ada", "Ben", "Cleo", "Dev", "Edda", "Finn", "Greta", "Hugo", "Ines", "Jon", "Kira", "Lars", "Mona",
         "Nils", "Olga", "Per", "Quinn", "Rosa", "Sven", "Tara", "Ugo", "Vera", "Wim", "Xena", "Yann"]
LAST = ["Alder", "Birch", "Cedar", "Dunn", "Elm", "Fenwick", "Gale", "Hale", "Ivers", "Juniper", "Keel", "Lind",
        "Moss", "Nash", "Oakes", "Pine", "Quarry", "Reed", "Stone", "Thorn"]
CITIES = [("01067", "Dresden"), ("04109", "Leipzig"), ("10115", "Berlin"), ("20095", "Hamburg"),
          ("80331", "Munich"), ("07743", "Jena"), ("50667", "Cologne"), ("09111", "Chemnitz")]
TITLES = ["Ms", "Mr", "Dr"]


def recipients(n=50):
    rng = random.Random(25)
    rows = []
    for i in range(n):
        zip_code, city = CITIES[i % len(CITIES)]
        since = datetime.date(2015, 1, 1) + datetime.timedelta(days=rng.randrange(3500))
        rows.append({
            "customer_id": f"{417 + 37 * i:05d}",
            "title": rng.choice(TITLES),
            "first_name": FIRST[i % len(FIRST)],
            "last_name": LAST[(i * 7) % len(LAST)],
            "street": f"{rng.randrange(1, 120)} {rng.choice(['Quay', 'Mill', 'Linden', 'Harbour'])} Street",
            "zip": zip_code,
            "city": city,
            "since": since.isoformat(),
            "balance": f"{rng.randrange(0, 500000) / 100:.2f}",
        })
    rows[6]["title"] = ""     # no title: the letter greets by first name
    rows[11]["balance"] = ""  # no balance: the letter says 0.00
    return rows


def template(path):
    doc = Document()
    style = doc.styles["Normal"]
    style.font.name = "DejaVu Sans"
    style.font.size = Pt(11)
    doc.add_paragraph("Larkspur Trading Company · 12 Quay Street · 01067 Dresden")
    doc.add_paragraph("{first_name} {last_name}\n{street}\n{zip} {city}")
    doc.add_paragraph("Customer number {customer_id}")
    doc.add_paragraph("Dear {title or first_name} {last_name},")
    doc.add_paragraph(
        "thank you for being our customer since {since.strftime('%d %B %Y')}. "
        "Your balance with us stands at {format(balance or 0, ',.2f')} EUR."
    )
    doc.add_paragraph("With kind regards,\nMira Holt")
    doc.save(path)


def main():
    rows = recipients()
    with open(HERE / "recipients.csv", "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    template(HERE / "templates" / "mail_template.docx")


if __name__ == "__main__":
    main()
