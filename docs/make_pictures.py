"""Render the before/after pictures of the example templates into docs/.

Usage: python docs/make_pictures.py

Runs examples/report.py into a temporary folder, renders each template and
its filled result with LibreOffice (tests/tools/render.sh, or the script
named by the environment variable RENDER_SH) at RENDER_DPI (default 120,
about 830 px across the content), trims the white page around the content
and writes docs/{report,letter}_{before,after}.png; then fills
examples/values_letter.py's letter and writes docs/values_letter.png: its
template, and the filled letter's two pages (a form feed in a value starts
the second).
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image, ImageChops

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
TEMPLATES = ROOT / "examples" / "templates"
RENDER = Path(os.environ.get("RENDER_SH", ROOT / "tests" / "tools" / "render.sh"))


def render(path, outdir, last=1, dpi=None):
    env = dict(os.environ, RENDER_DPI=dpi or os.environ.get("RENDER_DPI", "120"), RENDER_LAST=str(last))
    pages = subprocess.run([str(RENDER), str(path), str(outdir)], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    return Path(pages[0]) if last == 1 else [Path(page) for page in pages]


def content_box(img):
    return ImageChops.difference(img, Image.new("RGB", img.size, "white")).getbbox()


def trim_pair(pages, targets, margin=10):
    """Crop both pages to the box that holds the content of either, so that they compare."""
    imgs = [Image.open(page).convert("RGB") for page in pages]
    boxes = [content_box(img) for img in imgs]
    left, top = min(b[0] for b in boxes) - margin, min(b[1] for b in boxes) - margin
    right, bottom = max(b[2] for b in boxes) + margin, max(b[3] for b in boxes) + margin
    for img, target in zip(imgs, targets):
        img = img.crop((max(left, 0), max(top, 0), min(right, img.width), min(bottom, img.height)))
        img.quantize(colors=256).save(target, optimize=True)
        print(f"{target.relative_to(ROOT)}: {img.width}x{img.height}, {target.stat().st_size} bytes")


def side_by_side(pages, captions, target, margin=10, gap=24):
    """The content of each page, trimmed, side by side under its caption."""
    from PIL import ImageDraw

    imgs = []
    for page in pages:
        img = Image.open(page).convert("RGB")
        left, top, right, bottom = content_box(img)
        imgs.append(img.crop((max(left - margin, 0), max(top - margin, 0), right + margin, bottom + margin)))
    width = sum(img.width for img in imgs) + gap * (len(imgs) - 1)
    sheet = Image.new("RGB", (width, max(img.height for img in imgs) + 20), "white")
    draw = ImageDraw.Draw(sheet)
    x = 0
    for img, caption in zip(imgs, captions):
        draw.text((x + margin, 2), caption, fill="#555555")
        sheet.paste(img, (x, 20))
        draw.rectangle((x, 20, x + img.width - 1, 20 + img.height - 1), outline="#cccccc")
        x += img.width + gap
    sheet.quantize(colors=64).save(target, optimize=True)
    print(f"{target.relative_to(ROOT)}: {sheet.width}x{sheet.height}, {target.stat().st_size} bytes")


def values_letter(tmp):
    subprocess.run([sys.executable, str(ROOT / "examples" / "values_letter.py"), str(tmp / "values")],
                   check=True, stdout=subprocess.DEVNULL)
    before = render(TEMPLATES / "values_letter_template.docx", tmp / "values_before", dpi="80")
    after = render(tmp / "values" / "values_letter.docx", tmp / "values_after", last=2, dpi="80")
    side_by_side([before, *after], ["template", "filled, page 1", "filled, page 2"], DOCS / "values_letter.png")


def main():
    if not RENDER.is_file():
        sys.exit(f"render script not found: {RENDER} (set RENDER_SH)")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        subprocess.run([sys.executable, str(ROOT / "examples" / "report.py"), str(tmp / "out")],
                       check=True, stdout=subprocess.DEVNULL)
        pairs = [("report", TEMPLATES / "report_template.xlsx", tmp / "out" / "report.xlsx"),
                 ("letter", TEMPLATES / "letter_template.docx", tmp / "out" / "letter.docx")]
        for name, before, after in pairs:
            trim_pair([render(before, tmp / "before"), render(after, tmp / "after")],
                      [DOCS / f"{name}_before.png", DOCS / f"{name}_after.png"])
        values_letter(tmp)


if __name__ == "__main__":
    main()
