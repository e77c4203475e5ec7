"""Long runs (the leak and soak runs marked ``slow``) are left out unless
``--slow`` is given; ``.ci/run`` gives it."""

import pytest


def pytest_addoption(parser):
    parser.addoption("--slow", action="store_true", default=False,
                     help="also run the long leak and soak runs (marked slow)")


def pytest_collection_modifyitems(config, items):
    if config.getoption("--slow"):
        return
    kept, left = [], []
    for item in items:
        (left if item.get_closest_marker("slow") else kept).append(item)
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = kept
