"""Rebuild the example templates with LibreOffice.

Usage: python examples/templates/make_templates.py

Writes report_template.xlsx and letter_template.docx next to this script.
A draft of each is put together with openpyxl / python-docx, and LibreOffice
(headless) then opens the draft and writes the template, so the committed
files are what a real office application saves: its own chart and drawing
parts, its own styles, and text runs split wherever the formatting changes.

Needs soffice (Debian: libreoffice-calc libreoffice-writer) on the PATH.
"""

import os
from copy import copy
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

from docx import Document
from docx.enum.style import WD_STYLE_TYPE
from docx.enum.table import WD_TABLE_ALIGNMENT
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.shared import Cm, Pt, RGBColor
from openpyxl import Workbook
from openpyxl.chart import BarChart, Reference
from openpyxl.drawing.image import Image
from openpyxl.styles import Alignment, Border, Font, PatternFill, Side
from PIL import Image as PILImage, ImageDraw, ImageFont

HERE = Path(__file__).resolve().parent
WORKBOOK = HERE / "report_template.xlsx"
LETTER = HERE / "letter_template.docx"
LOGO = HERE / "logo.png"

BRAND = (31, 78, 121)
ACCENT = (242, 169, 0)


def font(size, bold=False):
    """A scalable font when one is around, Pillow's own otherwise."""
    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    for folder in ("/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/dejavu"):
        try:
            return ImageFont.truetype(os.path.join(folder, name), size)
        except OSError:
            pass
    try:
        return ImageFont.load_default(size=size)
    except TypeError:
        return ImageFont.load_default()


def make_logo(path):
    """The company mark: a square with two bars and the company name."""
    img = PILImage.new("RGB", (300, 80), "white")
    draw = ImageDraw.Draw(img)
    draw.rounded_rectangle((4, 4, 76, 76), radius=12, fill=BRAND)
    draw.rectangle((22, 40, 34, 64), fill=ACCENT)
    draw.rectangle((44, 20, 56, 64), fill="white")
    draw.text((90, 12), "Larkspur", font=font(30, bold=True), fill=BRAND)
    draw.text((92, 50), "TRADING COMPANY", font=font(15), fill=(90, 90, 90))
    img.save(path, dpi=(150, 150))


def workbook_draft(path):
    wb = Workbook()
    ws = wb.active
    ws.title = "Report"
    thin = Side(style="thin", color="1F4E79")
    head_fill = PatternFill("solid", fgColor="1F4E79")

    ws["A1"] = "Sales report for {period}"
    ws["A1"].font = Font(size=16, bold=True, color="1F4E79")
    ws["A2"] = "Prepared by {author} on {when.strftime('%d %B %Y')}"
    ws["A2"].font = Font(italic=True, color="595959")

    rows = [
        ("Report date", "{when}", "yyyy-mm-dd"),
        ("Orders", "{n_orders}", "#,##0"),
        ("Total sales", "{total}", '#,##0.00 "EUR"'),
        ("Average order", "{total / n_orders}", '#,##0.00 "EUR"'),
        ("Largest customer", "{top_customers.customer[0]}", None),
    ]
    for offset, (label, placeholder, number_format) in enumerate(rows):
        r = 4 + offset
        ws.cell(r, 1, label).font = Font(bold=True)
        cell = ws.cell(r, 2, placeholder)
        cell.alignment = Alignment(horizontal="right")
        if number_format:
            cell.number_format = number_format

    # The month block: a header row, then the frame {by_month} spreads its
    # six rows of (month, sales) from A11 to B16; the chart reads that block.
    for col, text in ((1, "Month"), (2, "Sales (EUR)")):
        cell = ws.cell(10, col, text)
        cell.font = Font(bold=True, color="FFFFFF")
        cell.fill = head_fill
        cell.alignment = Alignment(horizontal="center")
    ws["A11"] = "{by_month}"
    for r in range(11, 17):
        ws.cell(r, 2).number_format = "#,##0"
        for col in (1, 2):
            ws.cell(r, col).border = Border(bottom=thin)

    chart = BarChart()
    chart.type = "col"
    chart.title = "Sales by month"
    chart.y_axis.title = "EUR"
    chart.legend = None
    chart.add_data(Reference(ws, min_col=2, min_row=10, max_row=16), titles_from_data=True)
    chart.set_categories(Reference(ws, min_col=1, min_row=11, max_row=16))
    chart.width, chart.height = 13.5, 7.0
    ws.add_chart(chart, "D9")

    ws["A23"] = "Sales by region"
    ws["A23"].font = Font(size=13, bold=True, color="1F4E79")
    ws["A24"] = "{plot}"

    logo = Image(str(LOGO))
    logo.width, logo.height = 150, 40
    ws.add_image(logo, "F1")

    # One sans-serif face throughout, so that the sheet looks the same wherever it is rendered.
    for row in ws.iter_rows(min_row=1, max_row=40, max_col=10):
        for cell in row:
            face = copy(cell.font)
            face.name = "DejaVu Sans"
            cell.font = face

    ws.column_dimensions["A"].width = 18
    ws.column_dimensions["B"].width = 24
    ws.column_dimensions["C"].width = 3
    ws.page_setup.orientation = "portrait"
    ws.page_setup.fitToWidth = 1
    ws.page_setup.fitToHeight = 1
    ws.sheet_properties.pageSetUpPr.fitToPage = True
    ws.print_area = "A1:J40"
    wb.save(path)


def add_runs(paragraph, parts):
    """parts: (text, style letters) pairs; "b" bold, "i" italic."""
    for text, style in parts:
        run = paragraph.add_run(text)
        run.bold = "b" in style or None
        run.italic = "i" in style or None


def letter_draft(path):
    doc = Document()
    section = doc.sections[0]
    section.page_height, section.page_width = Cm(29.7), Cm(21.0)
    section.left_margin = section.right_margin = Cm(2.2)
    section.top_margin = section.bottom_margin = Cm(2.0)
    normal = doc.styles["Normal"]
    normal.font.name = "DejaVu Sans"
    normal.font.size = Pt(10)

    head = doc.add_paragraph()
    head.add_run().add_picture(str(LOGO), width=Cm(5.0))
    address = doc.add_paragraph("Larkspur Trading Company · 12 Quay Street · Harbourside")
    address.runs[0].font.size = Pt(8)
    address.runs[0].font.color.rgb = RGBColor(0x59, 0x59, 0x59)

    # The word processor splits a placeholder wherever its formatting changes:
    # these runs are what a writer gets by making part of a placeholder bold
    # or italic.
    date = doc.add_paragraph()
    date.alignment = WD_ALIGN_PARAGRAPH.RIGHT
    add_runs(date, [("Harbourside, {when.strftime(", ""), ("'%d %B %Y'", "i"), (")}", "")])

    to = doc.add_paragraph()
    add_runs(to, [("To: ", "b"), ("{director}", ""), ("\nSales Director", "")])

    subject = doc.add_paragraph()
    add_runs(subject, [("Sales report for {per", "b"), ("iod", "bi"), ("}", "b")])

    doc.add_paragraph("Dear {director.split()[0]},")

    body = doc.add_paragraph()
    add_runs(body, [
        ("In {period} we took {n_", ""), ("orders", "b"), ("} orders worth ", ""),
        ("{total_", "b"), ("text", "bi"), ("}", "b"), (" EUR. Our best month was ", ""),
        ("{best_month}", ""), (". The five customers who bought the most were:", ""),
    ])

    # Table text without space after, so that the rows the fill appends (which
    # take the style of the placeholder's paragraph) are as tight as these.
    table_text = doc.styles.add_style("Table Text", WD_STYLE_TYPE.PARAGRAPH)
    table_text.base_style = normal
    table_text.paragraph_format.space_before = Pt(1)
    table_text.paragraph_format.space_after = Pt(1)

    table = doc.add_table(rows=2, cols=4)
    table.style = "Table Grid"
    table.alignment = WD_TABLE_ALIGNMENT.CENTER
    for cell, text in zip(table.rows[0].cells, ("Customer", "City", "Orders", "Sales (EUR)")):
        cell.paragraphs[0].add_run(text).bold = True
    table.rows[1].cells[0].paragraphs[0].add_run("{top_customers}")
    for row in table.rows:
        for cell in row.cells:
            cell.paragraphs[0].style = table_text
    for width, column in zip((Cm(5.5), Cm(4.0), Cm(2.5), Cm(3.5)), table.columns):
        for cell in column.cells:
            cell.width = width

    caption = doc.add_paragraph("Sales by region over the half-year:")
    caption.paragraph_format.space_before = Pt(12)
    plot = doc.add_paragraph("{plot}")
    plot.alignment = WD_ALIGN_PARAGRAPH.CENTER

    closing = doc.add_paragraph("With kind regards,")
    closing.paragraph_format.space_before = Pt(12)
    sign = doc.add_paragraph()
    add_runs(sign, [("{author}", "b"), ("\nHead of Analytics", "")])
    doc.save(path)


def libreoffice_save(draft, target, filter_name):
    """Have LibreOffice open the draft and write the target format."""
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if not soffice:
        sys.exit("soffice not found: apt-get install libreoffice-calc libreoffice-writer")
    with tempfile.TemporaryDirectory() as profile, tempfile.TemporaryDirectory() as out:
        subprocess.run(
            [soffice, "--headless", "--norestore", "--nologo", "--nodefault",
             f"-env:UserInstallation=file://{profile}",
             "--convert-to", f"{target.suffix[1:]}:{filter_name}", "--outdir", out, str(draft)],
            check=True, stdout=subprocess.DEVNULL, timeout=300)
        shutil.move(os.path.join(out, draft.stem + target.suffix), target)


def main():
    make_logo(LOGO)
    with tempfile.TemporaryDirectory() as tmp:
        draft = Path(tmp) / "report_template.xlsx"
        workbook_draft(draft)
        libreoffice_save(draft, WORKBOOK, "Calc MS Excel 2007 XML")
        draft = Path(tmp) / "letter_template.docx"
        letter_draft(draft)
        libreoffice_save(draft, LETTER, "MS Word 2007 XML")
    for path in (WORKBOOK, LETTER):
        with zipfile.ZipFile(path) as zf:
            app = zf.read("docProps/app.xml").decode("utf-8", "replace")
        writer = app.split("<Application>")[1].split("</Application>")[0] if "<Application>" in app else "?"
        print(f"{path.name}: {path.stat().st_size} bytes, written by {writer}")


if __name__ == "__main__":
    main()
