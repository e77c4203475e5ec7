"""Every document of the fixtures, filled with its values: afterwards the
placeholders that any part of the package still shows to a reader are exactly
the ones the call listed, and the validator finds nothing new.

Slow (about a minute): run with --slow. As a script it prints one line per
document: python tests/test_pagefill_every_story.py
"""

import collections
import datetime
import io
import json
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pandas as pd
import pytest
from lxml import etree
from PIL import Image

from murvel.pagefill import PageFill

HERE = Path(__file__).resolve().parent
FIXTURES = HERE / "fixtures"
VALIDATOR = HERE / "tools" / "validate_ooxml.py"
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
MC = "http://schemas.openxmlformats.org/markup-compatibility/2006"
SEARCH = {"{}": r"\{([^{}]+?)\}", "{{}}": r"\{\{([^{}]+?)\}\}"}


def png():
    stream = io.BytesIO()
    Image.new("RGB", (40, 20), "green").save(stream, "PNG")
    stream.seek(0)
    return stream


def real_values():
    return dict(title="Filled title 2024", client="Harbour Supplies Ltd", note="checked by the filler",
                total=12345.5, amount=1234.5, when=datetime.date(2024, 5, 17), größe="XL", logo=png(),
                df=pd.DataFrame([["x", 1, 2.5]] * 4), rows=pd.DataFrame({"a": ["r1", "r2", "r3"], "b": [1, 2, 3]}))


def cases():
    """(path, pattern, make_env) for every document of the fixtures."""
    sys.path.insert(0, str(HERE))
    import test_pagefill_fixtures as known  # the values of the office-made templates

    found = [(FIXTURES / f"{name}.docx", pattern, make_env) for name, pattern, make_env, *_ in known.CASES]
    found += [(path, "{}", real_values) for path in sorted((FIXTURES / "real").glob("*.docx"))]
    return found


def shown_placeholders(path, pattern):
    """The placeholders a reader sees in any XML part: paragraph by
    paragraph, the text of its own runs (not deleted text, not the fallback
    copy of compatibility markup, not the paragraphs of its text boxes)."""
    found = []
    with zipfile.ZipFile(path) as package:
        for name in package.namelist():
            if not (name.startswith("word/") and name.endswith(".xml")):
                continue
            root = etree.fromstring(package.read(name))
            for p in root.iter(f"{{{W}}}p"):
                text = []
                for r in p.iter(f"{{{W}}}r"):
                    owner = next(r.iterancestors(f"{{{W}}}p"))
                    if owner is not p or any(a.tag in (f"{{{W}}}del", f"{{{W}}}moveFrom", f"{{{MC}}}Fallback")
                                             for a in r.iterancestors()):
                        continue
                    for child in r:
                        if child.tag == f"{{{W}}}t":
                            text.append(child.text or "")
                        elif child.tag in (f"{{{W}}}tab", f"{{{W}}}ptab"):
                            text.append("\t")
                        elif child.tag in (f"{{{W}}}br", f"{{{W}}}cr"):
                            text.append("\n")
                found += [(name, m) for m in re.findall(SEARCH[pattern], "".join(text))]
    return found


def problems(path):
    run = subprocess.run([sys.executable, str(VALIDATOR), str(path), "--json", "--strict"],
                         capture_output=True, text=True)
    # a part that python-docx writes again moves its problems to other lines
    return {json.dumps({k: v for k, v in p.items() if k != "line"}, sort_keys=True)
            for p in json.loads(run.stdout)["problems"]}


def check(path, pattern, make_env, out):
    listed = PageFill(pattern)(str(path), str(out), make_env())
    shown = shown_placeholders(out, pattern)
    left = collections.Counter(m for _, m in shown)
    verdict = []
    if left != collections.Counter(listed):
        verdict.append(f"shown {sorted(shown)} but listed {listed}")
    new = problems(out) - problems(path)
    if new:
        verdict.append(f"{len(new)} new validator problem(s): {sorted(new)[:2]}")
    return listed, verdict


@pytest.mark.slow
@pytest.mark.parametrize("path, pattern, make_env", cases(), ids=lambda v: getattr(v, "name", None))
def test_what_shows_is_what_is_listed(tmp_path, path, pattern, make_env):
    listed, verdict = check(path, pattern, make_env, tmp_path / "out.docx")
    assert verdict == []


if __name__ == "__main__":
    import tempfile

    with tempfile.TemporaryDirectory() as work:
        for path, pattern, make_env in cases():
            listed, verdict = check(path, pattern, make_env, Path(work) / "out.docx")
            print(f"{path.name}\t{'sound' if not verdict else 'NOT sound'}\tlisted {listed}\t{'; '.join(verdict)}")
