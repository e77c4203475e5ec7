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


@pytest.fixture(autouse=True)
def _murvel_logs_only_for_caplog(request):
    """pytest keeps every log record of a test to show it on failure, and a
    record holds the failed placeholder's exception: the reference and memory
    counts of the leak tests would see those. Only tests that ask for
    ``caplog`` get murvel's records."""
    if "caplog" in request.fixturenames:
        yield
        return
    import logging

    logger = logging.getLogger("murvel")
    level = logger.level
    logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        logger.setLevel(level)


@pytest.fixture(scope="session")
def postgres_url():
    """The URL of a throwaway PostgreSQL server, started for this session
    (see postgres_server.py); the tests that use it are skipped, with the
    reason, where none can start."""
    from postgres_server import Unavailable, postgres_server

    try:
        server = postgres_server()
        url = server.__enter__()
    except Unavailable as why:
        pytest.skip(f"no PostgreSQL server: {why}")
    try:
        yield url
    finally:
        server.__exit__(None, None, None)
