"""Render the before/after pictures of the example templates into docs/.

Usage: python docs/make_pictures.py

Runs examples/report.py into a temporary folder, renders each template and
its filled result with LibreOffice (tests/tools/render.sh, or the script
named by the environment variable RENDER_SH) at RENDER_DPI (default 120,
about 830 px across the content), trims the white page around the content
and writes docs/{report,letter}_{before,after}.png.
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


def render(path, outdir):
    env = dict(os.environ, RENDER_DPI=os.environ.get("RENDER_DPI", "120"), RENDER_LAST="1")
    pages = subprocess.run([str(RENDER), str(path), str(outdir)], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    return Path(pages[0])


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


if __name__ == "__main__":
    main()
