"""A throwaway PostgreSQL server for the tests: made with the installed
server binaries (/usr/lib/postgresql/<version>/bin, Debian's postgresql
package) in a temporary folder, listening on a Unix socket in that folder
only, stopped and removed at the end. As root the server runs as the user
"postgres", which the package makes."""

from __future__ import annotations

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
from contextlib import contextmanager


class Unavailable(Exception):
    """No server can start here; the message says why."""


def server_bin() -> str:
    def version(path):
        number = path.split("/")[4]
        return int(number) if number.isdigit() else 0

    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"), key=version)  # the newest
    if not found:
        path = shutil.which("pg_ctl")
        if path is None:
            raise Unavailable("no PostgreSQL server binaries (apt-get install postgresql)")
        return os.path.dirname(path)
    return os.path.dirname(found[-1])


@contextmanager
def postgres_server():
    """Yields the SQLAlchemy URL of a new, empty server (database "postgres",
    user "postgres", no password)."""
    try:
        import psycopg  # noqa: F401
    except ImportError:
        raise Unavailable("psycopg (version 3) is not installed") from None
    bindir = server_bin()
    as_user: list[str] = []
    if os.geteuid() == 0:
        try:
            user = pwd.getpwnam("postgres")
        except KeyError:
            raise Unavailable("running as root and there is no user 'postgres' to run the server") from None
        as_user = ["runuser", "-u", "postgres", "--"]
    folder = tempfile.mkdtemp(prefix="murvel-pg-")
    data = os.path.join(folder, "data")
    log = os.path.join(folder, "log")
    try:
        if as_user:
            os.chown(folder, user.pw_uid, user.pw_gid)
        os.chmod(folder, 0o700)

        # the server's programs get no preloaded libraries (the sanitizer
        # stage preloads its runtimes for the interpreter)
        clean_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}

        def run(*cmd):
            done = subprocess.run(as_user + list(cmd), capture_output=True, text=True, timeout=120, cwd=folder,
                                  env=clean_env)
            if done.returncode != 0:
                raise Unavailable(f"{os.path.basename(cmd[0])} failed: {(done.stderr or done.stdout).strip()[-500:]}")

        run(os.path.join(bindir, "initdb"), "-D", data, "-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8",
            "--locale=C")
        options = f"-k {folder} -c listen_addresses='' -p 5432 -c fsync=off -c full_page_writes=off"
        run(os.path.join(bindir, "pg_ctl"), "start", "-w", "-t", "60", "-D", data, "-l", log, "-o", options)
        try:
            yield f"postgresql+psycopg://postgres@/postgres?host={folder}&port=5432"
        finally:
            subprocess.run(as_user + [os.path.join(bindir, "pg_ctl"), "stop", "-m", "immediate", "-D", data],
                           capture_output=True, timeout=120, cwd=folder, env=clean_env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
