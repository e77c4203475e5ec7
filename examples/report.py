"""Build a half-year sales report with murvel.

Usage: python examples/report.py OUTDIR

From a small sales data set made here (the same every run), the script
  1. answers two questions with SQL over the data frames (FrameSql):
     the sales of each month (a grouped total) and the sales of each
     customer, with the customer's name, city and region (a join);
  2. fills the workbook template templates/report_template.xlsx (GridFill):
     text and typed values, the monthly totals spread over the cells that the
     template's chart reads, and a plot drawn here as a picture;
  3. fills the letter template templates/letter_template.docx (PageFill):
     placeholders split over differently formatted runs, a table that grows
     to hold the top customers, and the same plot as a picture;
  4. writes a one-line summary with PlainFill;
and prints the unresolved placeholders of each step. The results go to OUTDIR
(report.xlsx, letter.docx, summary.txt).
"""

import random
import sys
from datetime import date, timedelta
from io import BytesIO
from pathlib import Path

import pandas as pd
from PIL import Image, ImageDraw, ImageFont

from murvel.framesql import FrameSql
from murvel.gridfill import GridFill
from murvel.pagefill import PageFill
from murvel.plainfill import PlainFill

TEMPLATES = Path(__file__).resolve().parent / "templates"

CUSTOMERS = [
    (1, "Alder & Finch", "Northport", "North"),
    (2, "Birchwood Foods", "Kelmere", "North"),
    (3, "Copperline Tools", "Eastbay", "East"),
    (4, "Dunmore Bakery", "Westford", "West"),
    (5, "Elm Street Books", "Southgate", "South"),
    (6, "Fairhaven Florists", "Eastbay", "East"),
    (7, "Greystone Hardware", "Northport", "North"),
    (8, "Harbour Coffee", "Southgate", "South"),
    (9, "Ivybridge Studio", "Westford", "West"),
    (10, "Juniper Outfitters", "Marlow", "South"),
]
PRODUCTS = {"Notebook": 4.5, "Desk lamp": 32.0, "Office chair": 149.0, "Printer paper": 6.8, "Monitor": 219.0}


def sales_data():
    """Customers and six months of orders, from a fixed seed."""
    rng = random.Random(2004)
    customers = pd.DataFrame(CUSTOMERS, columns=["id", "name", "city", "region"])
    rows = []
    start = date(2024, 1, 1)
    for order_id in range(1, 181):
        day = start + timedelta(days=rng.randrange(182))
        customer_id = rng.choice([1, 1, 2, 3, 3, 3, 4, 5, 6, 7, 7, 8, 9, 10])
        product = rng.choice(list(PRODUCTS))
        quantity = rng.randint(1, 12)
        growth = 1 + 0.12 * (day.month - 1)
        amount = round(PRODUCTS[product] * quantity * growth, 2)
        rows.append((order_id, customer_id, pd.Timestamp(day), product, quantity, amount))
    orders = pd.DataFrame(rows, columns=["id", "customer_id", "order_date", "product", "quantity", "amount"])
    return orders.sort_values("order_date", ignore_index=True), customers


def answer_questions(orders, customers):
    """The two questions, in SQL over the two frames (found among this function's variables)."""
    sql = FrameSql()
    by_month = sql(
        "select strftime('%Y-%m', order_date) as month, round(sum(amount), 2) as sales "
        "from orders group by month order by month"
    )
    customer_sales = sql(
        "select c.name as customer, c.city, c.region, count(*) as orders, round(sum(o.amount), 2) as sales "
        "from orders o join customers c on c.id = o.customer_id "
        "group by c.id order by sales desc"
    )
    return by_month, customer_sales


def _font(size):
    try:
        return ImageFont.load_default(size=size)
    except TypeError:  # Pillow before 10.1: the small bitmap font only
        return ImageFont.load_default()


def _centred(draw, x, y, text, font, above):
    """Text centred on x, ending at y (above) or starting at y (below)."""
    width = draw.textlength(text, font=font)
    height = getattr(font, "size", 11)
    draw.text((x - width / 2, y - height - 2 if above else y), text, font=font, fill=(40, 40, 40))


def bar_plot(labels, values, title):
    """A small bar chart as PNG bytes, drawn with Pillow."""
    width, height, left, bottom, top = 520, 260, 20, 40, 44
    img = Image.new("RGB", (width, height), "white")
    draw = ImageDraw.Draw(img)
    draw.text((left, 10), title, font=_font(18), fill=(31, 78, 121))
    span = (width - 2 * left) / len(values)
    biggest = max(values)
    base = height - bottom
    draw.line((left, base, width - left, base), fill=(120, 120, 120), width=1)
    for k, (label, value) in enumerate(zip(labels, values)):
        x0 = left + k * span + span * 0.2
        x1 = left + (k + 1) * span - span * 0.2
        y0 = base - (base - top - 18) * value / biggest
        draw.rectangle((x0, y0, x1, base), fill=(242, 169, 0) if value == biggest else (31, 78, 121))
        _centred(draw, (x0 + x1) / 2, y0 - 4, f"{value:,.0f}", _font(13), above=True)
        _centred(draw, (x0 + x1) / 2, base + 8, label, _font(14), above=False)
    out = BytesIO()
    img.save(out, format="PNG", dpi=(130, 130))
    return out.getvalue()


def main(outdir):
    out = Path(outdir)
    out.mkdir(parents=True, exist_ok=True)

    orders, customers = sales_data()
    by_month, customer_sales = answer_questions(orders, customers)
    print("Sales by month:")
    print(by_month.to_string(index=False))
    print("Top customers:")
    print(customer_sales.head(5).to_string(index=False))

    # Values the templates name.
    period = "January to June 2024"
    author = "Mira Holt"
    director = "Ana Rivera"
    when = date(2024, 7, 1)
    n_orders = len(orders)
    total = round(float(orders["amount"].sum()), 2)
    best = by_month["sales"].idxmax()
    best_month = pd.Timestamp(by_month["month"][best] + "-01").strftime("%B")
    by_month["month"] = pd.to_datetime(by_month["month"] + "-01").dt.strftime("%b")
    top_customers = customer_sales.head(5)[["customer", "city", "orders", "sales"]]
    regions = customer_sales.groupby("region")["sales"].sum()
    png = bar_plot(list(regions.index), [float(v) for v in regions], "Sales by region (EUR)")

    # The workbook: no env given, so the placeholders name this function's variables.
    plot = BytesIO(png)  # named by the {plot} cell of the template
    unresolved = GridFill()(str(TEMPLATES / "report_template.xlsx"), str(out / "report.xlsx"))
    print(f"report.xlsx written; unresolved placeholders: {unresolved}")

    # The letter: an explicit environment, with the amounts written as text.
    letter_table = top_customers.assign(sales=top_customers["sales"].map("{:,.2f}".format))
    env = {
        "when": when, "director": director, "period": period, "author": author,
        "n_orders": n_orders, "total_text": f"{total:,.2f}", "best_month": best_month,
        "top_customers": letter_table, "plot": BytesIO(png),
    }
    unresolved = PageFill()(str(TEMPLATES / "letter_template.docx"), str(out / "letter.docx"), env)
    print(f"letter.docx written; unresolved placeholders: {unresolved}")

    text, unresolved = PlainFill()("{period}: {n_orders} orders, {format(total, ',.2f')} EUR, best month {best_month}.")
    (out / "summary.txt").write_text(text + "\n", encoding="utf-8")
    print(f"summary.txt written; unresolved placeholders: {unresolved}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.split("\n\n")[1])
    main(sys.argv[1])
