"""murvel's benchmarks: each case against its floor, and peers where there are some.

    python benchmarks/run.py [--repeat N] [--only CASE ...] [--quick] [--check]

Builds the inputs (generated, deterministic) in a temporary folder and gives
each variant of a case an interpreter of its own, which sets the case up
once. The runs then go in rounds, one run of every variant per round (the
order turning from round to round), so that other work on the machine falls
on all variants alike. Prints a table: case, murvel median, floor median,
their ratio (wall clock, and process CPU time), murvel's time over its time
on a tenth of the work where the case measures that, the peer, reference and
DuckDB medians where the case has them, and the peak resident memory of
murvel, its floor and the peer. A peer that is not installed shows as "-".
With --check, each case first runs murvel and its floor once and stops if
their results differ. Not a test: nothing here asserts a speed.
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


def serve(case: str, variant: str, workdir: str, quick: bool) -> None:
    """A variant's interpreter: set the case up, then answer the runner's
    commands, one JSON line each: "ready" (once set up), "run" (time one
    run), "check" (run the case's check), "end" (peak memory, and exit)."""
    answers = sys.stdout
    sys.stdout = sys.stderr  # whatever the libraries print stays out of the answers
    fn = cases.CASES[case](Path(workdir), quick)[variant]
    for command in sys.stdin:
        command = command.strip()
        if command == "run":
            start, start_cpu = time.perf_counter(), time.process_time()
            fn()
            answer = {"wall": time.perf_counter() - start, "cpu": time.process_time() - start_cpu}
        elif command == "check":
            fn()
            answer = {"checked": True}
        elif command == "ready":
            answer = {}
        else:
            answer = {"peak_mib": peak_resident_kib() / 1024}
        answers.write(json.dumps(answer) + "\n")
        answers.flush()
        if command == "end":
            return


class Variant:
    """The runner's end of one variant's interpreter."""

    def __init__(self, case: str, variant: str, workdir: str, quick: bool):
        self.errors = tempfile.TemporaryFile(mode="w+")
        cmd = [sys.executable, str(HERE / "run.py"), "--serve", case, variant, workdir] + (["--quick"] if quick else [])
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors, text=True)

    def ask(self, command: str) -> dict:
        try:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except OSError:
            line = ""
        if not line:
            self.proc.wait()
            self.errors.seek(0)
            raise RuntimeError((self.errors.read().strip().splitlines() or ["failed"])[-1])
        return json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.errors.close()


def measure(case: str, variants: list[str], workdir: str, repeat: int, quick: bool) -> dict:
    """{variant: {"median", "cpu", "times", "peak_mib"} or {"error"}}."""
    result = {v: {"times": [], "cpus": []} for v in variants}
    live = {v: Variant(case, v, workdir, quick) for v in variants}

    def ask(v, command):
        try:
            return live[v].ask(command)
        except RuntimeError as error:
            result[v] = {"error": str(error)}
            live.pop(v).close()
            return None

    try:
        for v in variants:  # every interpreter set up before the first run is timed
            ask(v, "ready")
        rounds = repeat + (1 if repeat < 3 and not quick else 0)  # from three runs on, the median leaves the first out
        for n in range(rounds):
            turn = n % len(variants)
            for v in variants[turn:] + variants[:turn]:
                answer = ask(v, "run") if v in live else None
                if answer and (rounds == repeat or n > 0):
                    result[v]["times"].append(answer["wall"])
                    result[v]["cpus"].append(answer["cpu"])
        for v in list(live):
            r = result[v]
            r.update(median=statistics.median(r["times"]), cpu=statistics.median(r.pop("cpus")))
            r.update(ask(v, "end") or {})
    finally:
        for proc in live.values():
            proc.close()
    return result


def check(case: str, workdir: str, quick: bool) -> str | None:
    """None when murvel and the floor agree, else what went wrong."""
    checker = Variant(case, "check", workdir, quick)
    try:
        checker.ask("check")
        checker.ask("end")
        return None
    except RuntimeError as error:
        return str(error)
    finally:
        checker.close()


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
    parser.add_argument("--serve", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(*args.serve, quick=args.quick)
        return
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")

    names = args.only or list(cases.CASES)
    unknown = [n for n in names if n not in cases.CASES]
    if unknown:
        parser.error("unknown case: " + ", ".join(unknown))
    load = os.getloadavg()
    started = time.perf_counter()
    rows, failures = [], 0
    with tempfile.TemporaryDirectory(prefix="murvel-bench-") as workdir:
        for name in names:
            # The runner keeps only the names: the inputs that setting a case up
            # made here (frames of a million rows) are let go.
            variants = {v: fn is not None for v, fn in cases.CASES[name](Path(workdir), args.quick, build=True).items()}
            if not variants.get("murvel"):  # a database that is not installed or cannot start here
                print(f"  {name}: skipped (not available here)", file=sys.stderr)
                continue
            if args.check and "check" in variants:
                problem = check(name, workdir, args.quick)
                if problem:
                    print(f"  {name}: check failed: {problem}", file=sys.stderr)
                    failures += 1
                    continue
            available = [v for v, ok in variants.items() if ok and v != "check"]
            result = measure(name, available, workdir, args.repeat, args.quick)
            result.update({v: {"error": "not installed"} for v, ok in variants.items() if not ok})
            rows.append((name, result))
            print(f"  {name}: " + ", ".join(f"{v} {fmt(r.get('median'))}" for v, r in result.items()), file=sys.stderr)
            for v, r in result.items():
                if "error" in r:
                    print(f"    {v}: {r['error']}", file=sys.stderr)
                    failures += v in ("murvel", "floor")

    head = (
        f"{'case':<24} {'murvel':>9} {'floor':>9} {'ratio':>6} {'cpu':>5} {'x10':>6} "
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
            f"{ratio(m.get('median'), r.get('tenth', {}).get('median')):>6} "
            + " ".join(f"{fmt(r.get(c, {}).get('median')):>9}" for c in COLUMNS)
            + f"   {mem}"
        )
    print(
        f"\n{os.cpu_count()} cores; Python {sys.version.split()[0]}; load average {load[0]:.2f} at the start, "
        f"{os.getloadavg()[0]:.2f} at the end; medians of {args.repeat} runs in interleaved rounds, each variant "
        f"in its own process; {time.perf_counter() - started:.0f}s in all"
    )
    print(
        "ratio: murvel / floor, wall clock; cpu: the same in process CPU time; x10: murvel / murvel on a "
        "tenth of the work. peer: docxtpl (document), pandasql (SQL); reference: the sequence of "
        "whole-text replacements (text), the floor on plain sqlite3 (SQL), the floor plus the reads and "
        "writes the filling rules ask of python-docx (document); duckdb: the query on DuckDB. The SQL cases "
        "named after a database run FrameSql there: its floor is DuckDB alone, or pandas' writer and reader "
        "on the PostgreSQL server."
    )
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
