"""Shared fixtures of the Python tests (helpers in support.py)."""

import gc

import pytest

import support
import zelk_client


@pytest.fixture(autouse=True)
def collect_on_the_main_thread():
    """Release what a test left in a reference cycle (a traceback kept by
    pytest.raises, a closure cell) here, on the main thread that owns its
    clients and handles; left to the collector, it would be released on
    whichever thread happened to set a collection off."""
    yield
    gc.collect()


@pytest.fixture(scope="session")
def internal_failure():
    """The module's exception class for internal failures (it is not exported)."""
    try:
        zelk_client.ZELKClient.new_mock(timeout=-1.0)
    except BaseException as exc:  # noqa: BLE001 - catching it is the point
        cls = type(exc)
    assert issubclass(cls, BaseException) and not issubclass(cls, Exception)
    return cls


@pytest.fixture
def mock():
    """(client, handle) of a stopped mock client; stopped again at the end."""
    client, handle = zelk_client.ZELKClient.new_mock(timeout=support.TEST_TIMEOUT)
    yield client, handle
    client.stop()


@pytest.fixture
def pty_pair():
    """A raw pty pair whose master side the test plays the board on."""
    pair = support.PtyPair()
    yield pair
    pair.close()


@pytest.fixture
def pty_client(pty_pair):
    """(client, pair): a stopped ZELKClient on the slave side of a raw pty pair."""
    client = zelk_client.ZELKClient(pty_pair.path, timeout=support.TEST_TIMEOUT)
    yield client, pty_pair
    client.stop()
