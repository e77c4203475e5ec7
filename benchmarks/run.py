"""murvel's benchmarks: each case against its floor (and a peer where there is one).

    python benchmarks/run.py [--repeat N] [--only CASE ...] [--quick]

Builds the inputs (generated, deterministic) in a temporary folder, runs each
variant of each case several times in a fresh interpreter of its own, and
prints a table: case, murvel median, floor median, ratio, peer median, and the
peak resident memory of each variant. Not a test: nothing here asserts.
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


def run_variant(case: str, variant: str, workdir: str, repeat: int, quick: bool) -> dict:
    """Run one variant in its own interpreter: timings and peak memory."""
    cmd = [sys.executable, str(HERE / "run.py"), "--child", case, variant, workdir, str(repeat)]
    if quick:
        cmd.append("--quick")
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


def child(case: str, variant: str, workdir: str, repeat: int, quick: bool) -> None:
    spec = cases.CASES[case](Path(workdir), quick)
    fn = spec[variant]
    fn()  # warm-up: imports, caches
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"median": statistics.median(times), "times": times, "peak_mib": peak_kib / 1024}))


def fmt(seconds):
    return "-" if seconds is None else f"{seconds:.3f}s"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", nargs="*", default=None, help="case names to run")
    parser.add_argument("--quick", action="store_true", help="smaller inputs, for a smoke run")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        case, variant, workdir, repeat = args.child
        child(case, variant, workdir, int(repeat), args.quick)
        return

    names = args.only or list(cases.CASES)
    rows = []
    with tempfile.TemporaryDirectory(prefix="murvel-bench-") as workdir:
        for name in names:
            variants = cases.CASES[name](Path(workdir), args.quick, build=True)
            result = {v: run_variant(name, v, workdir, args.repeat, args.quick) for v in variants}
            rows.append((name, result))
            m, f = result.get("murvel", {}), result.get("floor", {})
            print(f"  {name}: " + ", ".join(f"{v} {fmt(r.get('median'))}" for v, r in result.items()), file=sys.stderr)
            for v, r in result.items():
                if "error" in r:
                    print(f"    {v} failed: {r['error']}", file=sys.stderr)
            del m, f

    head = f"{'case':<28} {'murvel':>9} {'floor':>9} {'ratio':>6} {'peer':>9} {'reference':>10}   peak MiB (murvel/floor/peer)"
    print(head)
    print("-" * len(head))
    for name, r in rows:
        m = r.get("murvel", {}).get("median")
        f = r.get("floor", {}).get("median")
        p = r.get("peer", {}).get("median")
        ref = r.get("reference", {}).get("median")
        ratio = f"{m / f:.2f}" if m and f else "-"
        mem = "/".join(f"{r[v]['peak_mib']:.0f}" if "peak_mib" in r.get(v, {}) else "-" for v in ("murvel", "floor", "peer"))
        print(f"{name:<28} {fmt(m):>9} {fmt(f):>9} {ratio:>6} {fmt(p):>9} {fmt(ref):>10}   {mem}")
    print(f"\n{os.cpu_count()} cores; Python {sys.version.split()[0]}; medians of {args.repeat} runs, each variant in its own process")


if __name__ == "__main__":
    main()
