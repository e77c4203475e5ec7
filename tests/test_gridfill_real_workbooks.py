"""Every workbook of the fixtures, filled with GridFill: no validator problem
the template did not have, and nothing of the template's content lost (the
table of benchmarks/restore_table.py, as a test). Long: marked slow."""

import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "benchmarks"))

WORKBOOKS = sorted((HERE / "fixtures").glob("*.xlsx")) + sorted((HERE / "fixtures" / "real").glob("*.xlsx"))


@pytest.mark.slow
@pytest.mark.parametrize("template", WORKBOOKS, ids=[p.name for p in WORKBOOKS])
def test_real_workbook_is_as_sound_as_its_template(template, tmp_path):
    from restore_table import run_one

    result = run_one(template, tmp_path)
    assert result["new_problems"] == []
    assert result["lost"] == {}
    assert result["auto_rows"][0] == result["auto_rows"][1]
