"""Run a native murvel module as the main module (``python -m``)."""

import importlib.abc
import importlib.machinery
import importlib.util
import sys

_LOAD_AS_MAIN = """\
import _imp, sys
from importlib.machinery import ExtensionFileLoader, ModuleSpec
_spec = ModuleSpec("__main__", ExtensionFileLoader("__main__", {origin!r}), origin={origin!r})
_module = _imp.create_dynamic(_spec)
_module.__package__ = {package!r}
_module.__file__ = {origin!r}
sys.modules["__main__"] = _module
_imp.exec_dynamic(_module)
"""


class _MainLoader(importlib.abc.InspectLoader):
    def __init__(self, fullname, origin):
        self._fullname = fullname
        self._origin = origin

    def get_source(self, fullname):
        return _LOAD_AS_MAIN.format(origin=self._origin, package=self._fullname.rpartition(".")[0])

    def get_code(self, fullname):
        return compile(self.get_source(fullname), self._origin, "exec")

    def is_package(self, fullname):
        return False


class _MainFinder(importlib.abc.MetaPathFinder):
    def __init__(self, fullname):
        self._fullname = fullname

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self._fullname:
            return None
        sys.meta_path.remove(self)  # serve the one lookup runpy makes
        spec = importlib.machinery.PathFinder.find_spec(fullname, path)
        if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            return spec
        return importlib.util.spec_from_loader(fullname, _MainLoader(fullname, spec.origin), origin=spec.origin)


def install(fullname):
    sys.meta_path.insert(0, _MainFinder(fullname))
