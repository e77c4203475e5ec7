"""murvel's benchmarks: each case against its floor, and peers where there are some.

    python benchmarks/run.py [--repeat N] [--only CASE ...] [--quick] [--check]

Builds the inputs (generated, deterministic) in a temporary folder, runs each
variant of each case several times in a fresh interpreter of its own, and
prints a table: case, murvel median, floor median, their ratio (wall clock,
and process CPU time for a machine that is busy with other work), the peer,
reference and DuckDB medians where the case has them, and the peak resident
memory of murvel, its floor and the peer. A peer that is not installed shows
as "-". With --check, each case first runs murvel and its floor once and
stops if their results differ. Not a test: nothing here asserts a speed.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import cases  # noqa: E402

COLUMNS = ("peer", "reference", "duckdb")


def run_child(*args: str, quick: bool) -> dict:
    """Run one job in its own interpreter; its last line of output is JSON."""
    cmd = [sys.executable, str(HERE / "run.py"), "--child", *args]
    if quick:
        cmd.append("--quick")
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def peak_resident_kib() -> int:
    """This process's peak resident memory. Linux keeps the high-water mark
    of getrusage across fork and exec, so a child would report the runner's
    own size when that is larger; the memory map's VmHWM is its own."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(case: str, variant: str, workdir: str, repeat: int, quick: bool) -> None:
    spec = cases.CASES[case](Path(workdir), quick)
    fn = spec[variant]
    if variant == "check":
        fn()
        print(json.dumps({"checked": True}))
        return
    if repeat < 3 and not quick:
        fn()  # warm-up (lazy imports, caches); from three runs on, the median leaves the first one out
    times, cpu = [], []
    for _ in range(repeat):
        start, start_cpu = time.perf_counter(), time.process_time()
        fn()
        times.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    peak_kib = peak_resident_kib()
    print(
        json.dumps(
            {"median": statistics.median(times), "cpu": statistics.median(cpu), "times": times, "peak_mib": peak_kib / 1024}
        )
    )


def fmt(seconds):
    return "-" if seconds is None else f"{seconds:.3f}s"


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", nargs="*", default=None, help="case names to run: " + ", ".join(cases.CASES))
    parser.add_argument("--quick", action="store_true", help="smaller inputs, for a smoke run")
    parser.add_argument("--check", action="store_true", help="first check that murvel and the floor agree")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        case, variant, workdir, repeat = args.child
        child(case, variant, workdir, int(repeat), args.quick)
        return

    names = args.only or list(cases.CASES)
    unknown = [n for n in names if n not in cases.CASES]
    if unknown:
        parser.error("unknown case: " + ", ".join(unknown))
    load = os.getloadavg()
    started = time.perf_counter()
    rows, failures = [], 0
    with tempfile.TemporaryDirectory(prefix="murvel-bench-") as workdir:
        for name in names:
            variants = cases.CASES[name](Path(workdir), args.quick, build=True)
            # The runner keeps only the names: the inputs that setting a case up
            # made here (frames of a million rows) are let go.
            variants = {v: fn is not None for v, fn in variants.items()}
            if args.check and variants.get("check"):
                r = run_child(name, "check", workdir, "1", quick=args.quick)
                if "error" in r:
                    print(f"  {name}: check failed: {r['error']}", file=sys.stderr)
                    failures += 1
                    continue
            result = {}
            for v, available in variants.items():
                if v == "check":
                    continue
                if not available:
                    result[v] = {"error": "not installed"}
                else:
                    result[v] = run_child(name, v, workdir, str(args.repeat), quick=args.quick)
            rows.append((name, result))
            print(f"  {name}: " + ", ".join(f"{v} {fmt(r.get('median'))}" for v, r in result.items()), file=sys.stderr)
            for v, r in result.items():
                if "error" in r:
                    print(f"    {v}: {r['error']}", file=sys.stderr)
                    failures += v in ("murvel", "floor")

    head = (
        f"{'case':<24} {'murvel':>9} {'floor':>9} {'ratio':>6} {'cpu':>5} "
        + " ".join(f"{c:>9}" for c in COLUMNS)
        + "   peak MiB murvel/floor/peer"
    )
    print(head)
    print("-" * len(head))
    for name, r in rows:
        m, f = r.get("murvel", {}), r.get("floor", {})
        mem = "/".join(f"{r[v]['peak_mib']:.0f}" if "peak_mib" in r.get(v, {}) else "-" for v in ("murvel", "floor", "peer"))
        print(
            f"{name:<24} {fmt(m.get('median')):>9} {fmt(f.get('median')):>9} "
            f"{ratio(m.get('median'), f.get('median')):>6} {ratio(m.get('cpu'), f.get('cpu')):>5} "
            + " ".join(f"{fmt(r.get(c, {}).get('median')):>9}" for c in COLUMNS)
            + f"   {mem}"
        )
    print(
        f"\n{os.cpu_count()} cores; Python {sys.version.split()[0]}; load average {load[0]:.2f} at the start, "
        f"{os.getloadavg()[0]:.2f} at the end; medians of {args.repeat} runs, each variant in its own process; "
        f"{time.perf_counter() - started:.0f}s in all"
    )
    print(
        "ratio: murvel / floor, wall clock; cpu: the same in process CPU time. peer: docxtpl (document), "
        "pandasql (SQL); reference: the floor on plain sqlite3 (SQL), the floor plus the reads and writes "
        "the filling rules ask of python-docx (document); duckdb: the query on DuckDB."
    )
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
