"""murvel: fill text, workbook and document templates with your program's
values, and answer SQL over your data frames.

Modules: ``murvel.plainfill`` (text), ``murvel.gridfill`` (.xlsx),
``murvel.pagefill`` (.docx), ``murvel.framesql`` (SQL over data frames) and
``murvel.utils``; ``murvel.batch`` fills one template many times over, on
every core or on a cluster, and ``murvel.fill`` fills one template from a
path or an in-memory file; ``murvel.placeholders`` lists what a template
asks for without filling it. The ``murvel`` command (``murvel.cli``) does the
same from the shell.
"""

import logging as _logging
from typing import TYPE_CHECKING as _TYPE_CHECKING

if _TYPE_CHECKING:
    from ._placeholders import Placeholder

__version__ = "0.1.0"

# Failed placeholders and the progress of long fills go to the loggers
# "murvel.plainfill", "murvel.gridfill" and "murvel.pagefill": silent unless
# the application configures logging.
_logging.getLogger(__name__).addHandler(_logging.NullHandler())


def fill(template, output, values=None, *, kind=None, pattern="{}"):
    """Fill a text, .xlsx or .docx template with `values` and write `output`
    whole or not at all; return the unresolved list.

    `template` is a path (str or os.PathLike), bytes or a binary file object;
    `output` a path or a writable binary file object (a BytesIO). The kind
    comes from the template's suffix or content unless `kind` ("text",
    "workbook", "document") says it. `values` is the environment, a mapping (a
    dict is used in place, another mapping copied); the caller's variables are
    not read. `pattern` is "{}" or "{{}}".
    """
    from .batch import fill as fill_one

    return fill_one(template, output, values, kind=kind, pattern=pattern)


def placeholders(template, pattern: str = "{}", *, kind: "str | None" = None) -> "list[Placeholder]":
    """Every placeholder of a text, .xlsx or .docx template, in the order the
    fill meets them, filling nothing: a list of `murvel.Placeholder` (its
    expression, text, place as the log names it, whether it fills a whole
    cell, and the names it reads from the values).

    `template` is a path, bytes or a binary file object; the kind comes from
    the suffix or the content unless `kind` says it. `pattern` is "{}" or
    "{{}}".
    """
    from ._placeholders import placeholders as find

    return find(template, pattern, kind=kind)


def __getattr__(name):
    if name == "Placeholder":
        from ._placeholders import Placeholder

        return Placeholder
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _serve_python_m():
    # `python -m murvel.<native module>`: runpy asks the import system for the
    # module's code, which an extension module does not have. While runpy is
    # locating the module named on the command line (sys.argv[0] is "-m" then),
    # answer for that one name with a code object that loads the same shared
    # object under the name "__main__", so that its demonstration runs.
    import sys

    argv = getattr(sys, "orig_argv", [])
    if sys.argv[:1] != ["-m"] or "-m" not in argv:
        return
    target = argv[argv.index("-m") + 1] if argv.index("-m") + 1 < len(argv) else ""
    if target.rpartition(".")[0] != __name__:
        return
    from ._runmain import install

    install(target)


_serve_python_m()
del _serve_python_m
