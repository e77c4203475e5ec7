"""The typed stubs, the runtime signatures and the docstrings agree."""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

import murvel

PACKAGE = Path(murvel.__file__).resolve().parent
MODULES = ["plainfill", "gridfill", "pagefill", "framesql", "utils", "sql"]


def stub_signature(node, method):
    """(name, kind, default source) of each parameter of a stub function."""
    a = node.args
    params = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for arg, default in zip(positional, defaults):
        kind = "POSITIONAL_ONLY" if arg in a.posonlyargs else "POSITIONAL_OR_KEYWORD"
        params.append((arg.arg, kind, None if default is None else ast.unparse(default)))
    if method:
        params = params[1:]  # self
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        params.append((arg.arg, "KEYWORD_ONLY", None if default is None else ast.unparse(default)))
    return params


def runtime_signature(obj):
    params = []
    for p in inspect.signature(obj).parameters.values():
        default = None if p.default is inspect.Parameter.empty else repr(p.default)
        params.append((p.name, p.kind.name, default))
    return params


def comparable(stub, runtime):
    # a stub may write `...` for a default it does not spell out
    return [(n, k, rd if sd == "..." else sd) for (n, k, sd), (_, _, rd) in zip(stub, runtime)]


def stub_items(module_name):
    tree = ast.parse((PACKAGE / f"{module_name}.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield None, node.name, node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not any(
                    isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list
                ):
                    yield node.name, item.name, item


CASES = [(m, cls, name, node) for m in MODULES for cls, name, node in stub_items(m)]


@pytest.mark.parametrize(
    "module_name, cls, name, node", CASES, ids=[f"{m}.{c + '.' if c else ''}{n}" for m, c, n, _ in CASES]
)
def test_stub_matches_runtime(module_name, cls, name, node):
    module = importlib.import_module(f"murvel.{module_name}")
    if cls is None:
        obj = getattr(module, name)
        expected = stub_signature(node, method=False)
    else:
        klass = getattr(module, cls)
        assert name in vars(klass), f"{cls}.{name} is in the stub but not defined by the class"
        # the signature a caller sees: the class for __init__, an instance for __call__, else the method
        obj = klass if name == "__init__" else getattr(klass, name)
        expected = stub_signature(node, method=True)
        if name not in ("__init__",):
            expected = [("self", "POSITIONAL_ONLY", None)] + expected
    runtime = runtime_signature(obj)
    if cls is not None and name != "__init__" and runtime and runtime[0][0] == "self":
        runtime[0] = ("self", "POSITIONAL_ONLY", None)
    assert comparable(expected, runtime) == runtime


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_is_in_the_stub(module_name):
    module = importlib.import_module(f"murvel.{module_name}")
    stubbed = {(c, n) for c, n, _ in stub_items(module_name)}
    tree = ast.parse((PACKAGE / f"{module_name}.pyi").read_text())
    stub_classes = {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(obj):
            assert name in stub_classes, name
            for attr, value in vars(obj).items():
                if callable(value) and (not attr.startswith("_") or attr in ("__init__", "__call__")):
                    assert (name, attr) in stubbed, f"{name}.{attr}"
        elif callable(obj):
            assert (None, name) in stubbed, name


@pytest.mark.parametrize("module_name", MODULES)
def test_help_shows_the_signatures(module_name):
    import pydoc

    module = importlib.import_module(f"murvel.{module_name}")
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    for _cls, name, node in stub_items(module_name):
        if name not in (None, "__init__"):
            params = [p for p, _, _ in stub_signature(node, method=True)]
            assert all(p in text for p in params), (name, params)
