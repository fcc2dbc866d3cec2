"""ZELKClient(port_name, ...) on a real pseudo-terminal, and ZELKClient.new_mock."""

import math
import os
import time
import tty

import pytest

from zelk_client import MockDeviceHandle, ZELKClient


@pytest.fixture
def pty_path():
    master, slave = os.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    os.close(slave)
    yield path
    os.close(master)


def test_opens_a_pseudo_terminal_stopped_after_the_settle_pause(pty_path):
    start = time.monotonic()
    client = ZELKClient(pty_path)
    assert time.monotonic() - start >= 0.049
    assert client.is_running() is False
    assert client.get_data_packets() == []


@pytest.mark.parametrize("args", [(None, None), (2000000, 0.1), (115200,), (9600, 0.0015), (2000000, 0.0004)])
def test_accepts_rates_and_time_outs(pty_path, args):
    ZELKClient(pty_path, *args)


@pytest.mark.parametrize("timeout", [-1.0, math.nan])
def test_a_negative_or_nan_time_out_is_refused_only_by_a_blocking_telemetry_wait(pty_path, timeout):
    client = ZELKClient(pty_path, timeout=timeout)
    assert client.get_data_packets() == []
    with pytest.raises(BaseException) as raised:
        client.get_data_packets(block=True)
    assert type(raised.value).__name__ == "InternalFailure"


def test_a_busy_port_is_refused_while_its_holder_lives(pty_path):
    first = ZELKClient(pty_path)
    with pytest.raises(OSError) as raised:
        ZELKClient(pty_path)
    assert str(raised.value) == f"Failed to open serial port '{pty_path}': Device or resource busy (os error 16)"
    del first
    ZELKClient(pty_path)  # the port is free again


@pytest.mark.parametrize(
    "port_name, text",
    [
        ("/dev/zelk-missing", "Serial port '/dev/zelk-missing' not found. Check the port name (e.g. COM8, /dev/ttyACM0)."),
        ("/", "Failed to open serial port '/': Is a directory (os error 21)"),
        ("/dev/null\0/dev/tty", "Failed to open serial port '/dev/null\0/dev/tty': Invalid argument (os error 22)"),
        ("", "Serial port '' not found. Check the port name (e.g. COM8, /dev/ttyACM0)."),
    ],
)
def test_open_failures(port_name, text):
    with pytest.raises(OSError) as raised:
        ZELKClient(port_name)
    assert str(raised.value) == text
    assert raised.value.errno is None


def test_a_file_that_is_no_terminal_is_refused(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    with pytest.raises(OSError) as raised:
        ZELKClient(str(plain))
    assert str(raised.value).startswith(f"Failed to open serial port '{plain}': ")


@pytest.mark.skipif(os.geteuid() == 0, reason="root opens any device")
def test_a_refused_port_gets_the_permission_text(tmp_path):
    locked = tmp_path / "locked"
    locked.write_bytes(b"")
    locked.chmod(0)
    with pytest.raises(OSError) as raised:
        ZELKClient(str(locked))
    assert str(raised.value) == (f"Permission denied opening serial port '{locked}'. "
                                 "Try running as admin or fixing udev permissions.")


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((), {}, TypeError, "ZELKClient.__new__() missing 1 required positional argument: 'port_name'"),
        (("p", 2000000, 0.1, 1), {}, TypeError,
         "ZELKClient.__new__() takes from 1 to 3 positional arguments but 4 were given"),
        ((3,), {}, TypeError, "argument 'port_name': 'int' object cannot be cast as 'str'"),
        (("p",), {"baud": 1}, TypeError, "ZELKClient.__new__() got an unexpected keyword argument 'baud'"),
        (("p", 4294967296), {}, OverflowError, "out of range integral type conversion attempted"),
        (("p", -1), {}, OverflowError, "can't convert negative int to unsigned"),
        (("p", 2**64), {}, OverflowError, "int too big to convert"),
        (("p", 2000000.0), {}, TypeError, "argument 'baud_rate': 'float' object cannot be interpreted as an integer"),
        (("p",), {"timeout": "0.1"}, TypeError, "argument 'timeout': must be real number, not str"),
        (("\udc80",), {}, UnicodeEncodeError, None),
    ],
)
def test_argument_errors_open_nothing(args, kwargs, error, text):
    with pytest.raises(error) as raised:
        ZELKClient(*args, **kwargs)
    assert type(raised.value) is error
    if text is not None:
        assert str(raised.value) == text


def test_new_mock_gives_a_stopped_client_and_its_handle():
    pair = ZELKClient.new_mock()
    assert type(pair) is tuple and len(pair) == 2
    client, handle = pair
    assert type(client) is ZELKClient and type(handle) is MockDeviceHandle
    assert client.is_running() is False
    assert type(client.new_mock()[0]) is ZELKClient  # also callable on an instance


def test_new_mock_time_out_governs_the_blocking_telemetry_wait():
    client, _ = ZELKClient.new_mock(timeout=0.3)
    start = time.monotonic()
    with pytest.raises(OSError, match="^timed out waiting on channel$"):
        client.get_data_packets(block=True)
    assert 0.29 <= time.monotonic() - start < 5


@pytest.mark.parametrize(
    "timeout, error, text",
    [
        (None, TypeError, "argument 'timeout': must be real number, not NoneType"),
        (-1.0, BaseException, "cannot convert float seconds to Duration: value is negative"),
        (math.nan, BaseException, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
def test_new_mock_refusals(timeout, error, text):
    with pytest.raises(error) as raised:
        ZELKClient.new_mock(timeout)
    assert str(raised.value) == text
