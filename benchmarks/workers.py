"""How the batch scales over processes: the example letter for many
customers on a process pool of one worker, then of two, in interleaved
rounds (so that other work on the machine falls on both alike).

    python benchmarks/workers.py [--letters N] [--rounds R] [--workers K]

Prints each round's wall-clock times and the median speed-up of K workers
over one. Not a test: nothing here asserts a speed.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cases import LETTER, letter_envs  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--letters", type=int, default=600)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()

    from murvel.batch import fill_many

    envs = letter_envs(args.letters)
    times: dict[int, list[float]] = {1: [], args.workers: []}
    with tempfile.TemporaryDirectory() as folder:
        jobs = [(Path(folder) / f"letter{i}.docx", env) for i, env in enumerate(envs)]
        for round_ in range(args.rounds):
            order = [1, args.workers] if round_ % 2 == 0 else [args.workers, 1]
            for workers in order:
                start = time.perf_counter()
                results = fill_many(LETTER, jobs, max_workers=workers)
                elapsed = time.perf_counter() - start
                assert all(r.ok for r in results), [r.error or r.unresolved for r in results if not r.ok][:3]
                times[workers].append(elapsed)
                print(f"round {round_ + 1}: {workers} worker(s) {elapsed:.2f} s ({args.letters / elapsed:.0f} letters/s)", flush=True)
    one = statistics.median(times[1])
    many = statistics.median(times[args.workers])
    print(f"{os.cpu_count()} cores; {args.letters} letters; medians of {args.rounds}: 1 worker {one:.2f} s, "
          f"{args.workers} workers {many:.2f} s, speed-up {one / many:.2f}x (best rounds {min(times[1]) / min(times[args.workers]):.2f}x)")


if __name__ == "__main__":
    main()
