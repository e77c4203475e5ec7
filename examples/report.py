"""Build a small report from a sales data set with murvel.

Usage: python examples/report.py OUTDIR
"""

import sys
from pathlib import Path

from murvel.plainfill import PlainFill


def main(outdir):
    out = Path(outdir)
    out.mkdir(parents=True, exist_ok=True)
    region = "North"
    total = 1234.5
    text, unresolved = PlainFill()("Sales report for {region}: {round(total, 2)} EUR in total. {missing}")
    (out / "summary.txt").write_text(text + "\n", encoding="utf-8")
    print(f"summary.txt written; unresolved placeholders: {unresolved}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "out")
