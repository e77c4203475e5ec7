"""murvel: fill text, workbook and document templates with your program's
values, and answer SQL over your data frames.

Modules: ``murvel.plainfill`` (text), ``murvel.gridfill`` (.xlsx),
``murvel.pagefill`` (.docx), ``murvel.framesql`` (SQL over data frames) and
``murvel.utils``.
"""

__version__ = "0.1.0"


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
