"""What a long batch costs the calling process: text jobs from a generator
on a pool of two workers; the caller's CPU time against the workers', and
the caller's memory, sampled as the results come.

    python benchmarks/batch_caller.py [--jobs N] [--workers K] [--interrupt-after S]

Prints a line every tenth of the way (results, caller CPU, workers' CPU so
far, caller RSS) and at the end the caller's CPU as a share of the
workers'. With --interrupt-after S, a Ctrl-C (SIGINT) is sent to the
process S seconds after the start and the time until the iteration ended
is printed. Not a test: nothing here asserts a figure.
"""

from __future__ import annotations

import argparse
import os
import resource
import signal
import tempfile
import threading
import time


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS")) / 1024


def cpu() -> float:
    me = resource.getrusage(resource.RUSAGE_SELF)
    return me.ru_utime + me.ru_stime


def workers_cpu(pids: list[int]) -> float:
    """CPU time of the live workers (children not yet reaped do not show in RUSAGE_CHILDREN)."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / ticks
        except OSError:
            pass
    return total


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=1_000_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--interrupt-after", type=float, default=None)
    args = parser.parse_args()

    import multiprocessing

    from murvel.batch import iter_fill

    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)

        def jobs():
            for i in range(args.jobs):
                yield f"out/{i // 10000}/{i}.txt", {"name": f"customer {i}", "n": i}

        start = time.monotonic()
        if args.interrupt_after is not None:
            threading.Timer(args.interrupt_after, os.kill, (os.getpid(), signal.SIGINT)).start()
        step, done, pids, peak, first_rss = max(1, args.jobs // 10), 0, [], 0.0, None
        failed = 0
        try:
            for result in iter_fill(b"Dear {name}, order {n}\n", jobs(), kind="text", max_workers=args.workers):
                done += 1
                failed += not result.ok
                if done == 1000:
                    pids = [p.pid for p in multiprocessing.active_children()]
                    first_rss = rss_mib()
                if done % step == 0:
                    peak = max(peak, rss_mib())
                    caller = cpu()
                    print(f"{done:9} results  {time.monotonic() - start:7.1f} s  caller CPU {caller:7.2f} s  "
                          f"workers CPU {workers_cpu(pids):8.2f} s  caller RSS {rss_mib():6.1f} MiB", flush=True)
                    last = (caller, workers_cpu(pids))
        except KeyboardInterrupt:
            print(f"Ctrl-C: the iteration ended {time.monotonic() - start - args.interrupt_after:.3f} s after it, "
                  f"{done} results; workers alive: {[p for p in pids if os.path.exists(f'/proc/{p}')]}")
            return
        caller, workers = last
        print(f"{done} jobs ({failed} failed) in {time.monotonic() - start:.1f} s; caller CPU {caller:.2f} s = "
              f"{caller / workers:.3f} of the workers' {workers:.2f} s; caller RSS {first_rss:.1f} MiB after 1000 "
              f"results, {peak:.1f} MiB at most")


if __name__ == "__main__":
    main()
