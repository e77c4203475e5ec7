"""The batch stopped from outside, or broken from inside, each run in a
child process bounded in time: Ctrl-C ends the iteration at once, SIGTERM
ends the command, the workers end with their caller, and a job that kills
its worker or cannot reach it fails alone; nothing half written, no private
folder or worker left behind."""

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

SCRIPT = Path(sys.executable).with_name("murvel")

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="watches processes through /proc")


def run_child(code, cwd, timeout=120):
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, capture_output=True, text=True, timeout=timeout)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pids, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(alive(p) for p in pids):
        time.sleep(0.05)
    return [p for p in pids if alive(p)]


def leftovers(folder):
    """Hidden entries (private folders, files in the making) under `folder`."""
    return [str(path) for path in Path(folder).rglob("*") if path.name.startswith(".")]


CTRL_C = r'''
import os, signal, sys, threading, time
from murvel.batch import iter_fill
sys.unraisablehook = lambda u: print("DISCARDED", u.exc_type.__name__, flush=True)
with open("t.txt", "w") as f:
    f.write("{x}")
jobs = ((f"out/{i}.txt", {"x": i}) for i in range(10**7))
if __name__ == "__main__":
    done = 0
    it = iter_fill("t.txt", jobs, max_workers=2)
    try:
        for result in it:
            done += 1
            if done == 500:
                import multiprocessing
                print("WORKERS", *[p.pid for p in multiprocessing.active_children()], flush=True)
                sent = time.monotonic()
                threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
        print("RAN TO THE END", flush=True)
    except KeyboardInterrupt:
        print("INTERRUPTED", round(time.monotonic() - sent, 3), flush=True)
'''


def test_first_ctrl_c_ends_the_batch_and_its_workers(tmp_path):
    """A generator of ten million jobs: the first Ctrl-C reaches the caller
    at once, is not discarded, the workers are gone and no private folder
    or partial output stays."""
    done = run_child(CTRL_C, tmp_path, timeout=60)
    lines = done.stdout.splitlines()
    assert "DISCARDED" not in done.stdout and "RAN TO THE END" not in done.stdout, done.stdout + done.stderr
    interrupted = [line for line in lines if line.startswith("INTERRUPTED")]
    assert interrupted and float(interrupted[0].split()[1]) < 2.0, done.stdout + done.stderr
    workers = [int(p) for line in lines if line.startswith("WORKERS") for p in line.split()[1:]]
    assert workers and wait_gone(workers, 5) == []
    assert leftovers(tmp_path / "out") == []
    for path in (tmp_path / "out").iterdir():
        assert path.read_text() == path.stem  # every output whole


BREAKS = r'''
import os, signal, sys
from murvel.batch import fill_many
class KillsWorker:
    def __str__(self):
        os.kill(os.getpid(), signal.SIGKILL)
class NoUnpickle:
    def __reduce__(self):
        return (int, ("not a number",))
bad = {"kill": KillsWorker, "unpickle": NoUnpickle}[sys.argv[1]]
with open("t.txt", "w") as f:
    f.write("Hello {name}\n")
jobs = [(f"out/{i}.txt", {"name": bad() if i == 20 else f"n{i}"}) for i in range(300)]
if __name__ == "__main__":
    results = fill_many("t.txt", jobs, max_workers=2, chunksize=8)
    print([(r.index, type(r.error).__name__) for r in results if not r.ok])
'''


@pytest.mark.parametrize("how", ["kill", "unpickle"])
def test_a_job_that_breaks_its_worker_fails_alone(tmp_path, how):
    """A job whose value kills its worker, or cannot be unpickled there,
    fails alone: the tasks in flight are run again, each job alone on a
    fresh pool; every other output is written and reported so, and nothing
    of the dead worker's stays in the output folder."""
    done = subprocess.run([sys.executable, "-c", BREAKS, how], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[(20, 'BrokenProcessPool')]"
    names = sorted(os.listdir(tmp_path / "out"))
    assert names == sorted(f"{i}.txt" for i in range(300) if i != 20)


BATCH_FOREVER = r'''
import os, sys
from murvel.batch import iter_fill
with open("t.txt", "w") as f:
    f.write("{x}")
jobs = ((f"out/{i}.txt", {"x": i}) for i in range(10**7))
if __name__ == "__main__":
    for n, result in enumerate(iter_fill("t.txt", jobs, max_workers=2)):
        if n == 200:
            import multiprocessing
            print(*[p.pid for p in multiprocessing.active_children()], flush=True)
'''


def test_workers_end_with_their_caller(tmp_path):
    """The caller killed outright (no cleanup of its own runs): its workers
    end, and write nothing once it has ended."""
    p = subprocess.Popen([sys.executable, "-c", BATCH_FOREVER], cwd=tmp_path, stdout=subprocess.PIPE, text=True)
    guard = threading.Timer(60, p.kill)  # the child never runs unbounded
    guard.start()
    try:
        workers = [int(x) for x in p.stdout.readline().split()]
        assert len(workers) == 2
        p.kill()
        p.wait(10)
        assert wait_gone(workers, 5) == []
        written = sorted(os.listdir(tmp_path / "out"))
        time.sleep(0.5)
        assert sorted(os.listdir(tmp_path / "out")) == written
        assert leftovers(tmp_path / "out") == []
    finally:
        guard.cancel()
        p.kill()
        for pid in [w for w in locals().get("workers", []) if alive(w)]:
            os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("signum,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)], ids=["SIGTERM", "Ctrl-C"])
def test_a_signal_ends_the_batch_command_and_its_pool(tmp_path, signum, status):
    """`murvel batch` stopped with SIGTERM (a timeout, a service manager) or
    Ctrl-C: exit status 143 or 130, the workers gone at once, nothing
    written afterwards."""
    (tmp_path / "t.txt").write_text("Dear {name}\n")
    (tmp_path / "rows.csv").write_text("name\n" + "".join(f"n{i}\n" for i in range(50_000)))
    command = [str(SCRIPT)] if SCRIPT.exists() else [sys.executable, "-m", "murvel.cli"]
    p = subprocess.Popen(command + ["batch", "t.txt", "-r", "rows.csv", "-o", "out/{index}.txt", "-j", "2", "-q",
                                    "--on-unresolved", "write"],  # each output in place as it is filled
                         cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(os.listdir(tmp_path / "out") if (tmp_path / "out").exists() else []) < 50:
            time.sleep(0.05)
        workers = [int(x) for x in subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True).stdout.split()]
        assert workers
        p.send_signal(signum)
        assert p.wait(10) == status
        assert wait_gone(workers, 2) == []
        written = sorted(os.listdir(tmp_path / "out"))
        time.sleep(0.5)
        later = sorted(os.listdir(tmp_path / "out"))
        assert set(later) ^ set(written) == set() and leftovers(tmp_path / "out") == [], (set(later) ^ set(written), leftovers(tmp_path / "out"))
    finally:
        p.kill()
