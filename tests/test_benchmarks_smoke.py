"""The benchmark command runs end to end on small inputs, and murvel's
results agree with those of the floors it is measured against."""

import subprocess
import sys
from pathlib import Path

import pytest

RUNNER = Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"


@pytest.mark.slow  # a minute of benchmarks: with the long runs
@pytest.mark.skipif(not RUNNER.exists(), reason="benchmarks/ is not beside tests/")
def test_quick_run_prints_every_case(tmp_path):
    done = subprocess.run(
        [sys.executable, str(RUNNER), "--quick", "--repeat", "1", "--check"],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    lines = {line.split()[0]: line.split() for line in done.stdout.splitlines() if line.strip()}
    for case in ("text", "workbook-restore-false", "workbook-restore-true", "document", "sql-query", "sql-join"):
        murvel, floor, ratio = lines[case][1:4]
        assert murvel.endswith("s") and floor.endswith("s") and float(ratio) > 0, lines[case]
