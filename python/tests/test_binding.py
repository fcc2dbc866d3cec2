"""The call frame every method runs in: argument matching, conversions,
owner thread, borrows, error mapping and waits away from the interpreter."""

import gc
import math
import sys
import threading
import time

import numpy
import pytest

from support import queue_stream_error
from zelk_client import ZELKClient

InternalFailure = None


def internal_failure_type():
    """The module's InternalFailure class, which it does not export."""
    global InternalFailure
    if InternalFailure is None:
        try:
            ZELKClient.new_mock(-1.0)
        except BaseException as error:  # noqa: B036 - the class is what we are after
            InternalFailure = type(error)
    return InternalFailure


@pytest.fixture
def mock():
    client, handle = ZELKClient.new_mock(timeout=0.0)
    yield client, handle
    client.stop()


@pytest.fixture
def client(mock):
    return mock[0]


class Float:
    def __init__(self, value, action=None):
        self.value, self.action = value, action

    def __float__(self):
        if self.action:
            self.action()
        return self.value


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---------------------------------------------------------------- matching

@pytest.mark.parametrize(
    "call, text",
    [
        (lambda c: c.get_device_info(1.0, 2.0),
         "ZELKClient.get_device_info() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda c: c.__exit__(None, None, None, None),
         "ZELKClient.__exit__() takes 3 positional arguments but 4 were given"),
        (lambda c: c.__exit__(None, None), "ZELKClient.__exit__() missing 1 required positional argument: '_traceback'"),
        (lambda c: c.__exit__(), "ZELKClient.__exit__() missing 3 required positional arguments: "
                                 "'_exc_type', '_exc_value', and '_traceback'"),
        (lambda c: c.set_magnetometer_calibration(),
         "ZELKClient.set_magnetometer_calibration() missing 2 required positional arguments: "
         "'offsets' and 'scale_matrix'"),
        (lambda c: c.set_imu_calibration(),
         "ZELKClient.set_imu_calibration() missing 4 required positional arguments: 'accel_offsets', "
         "'accel_scale_matrix', 'gyro_offsets', and 'gyro_scale_matrix'"),
        (lambda c: c.set_imu_calibration([0] * 3, accel_scale_matrix=[0] * 9, gyro_scale_matrix=[0] * 9),
         "ZELKClient.set_imu_calibration() missing 1 required positional argument: 'gyro_offsets'"),
        (lambda c: c.cancel(5.0, timeout_seconds=1.0),
         "ZELKClient.cancel() got multiple values for argument 'timeout_seconds'"),
        (lambda c: c.cancel(timeout=1.0), "ZELKClient.cancel() got an unexpected keyword argument 'timeout'"),
        (lambda c: c.get_data_packets(nope=1, block=2),
         "ZELKClient.get_data_packets() got an unexpected keyword argument 'nope'"),
        (lambda c: ZELKClient.new_mock(1.0, 2.0),
         "ZELKClient.new_mock() takes from 0 to 1 positional arguments but 2 were given"),
    ],
)
def test_argument_matching_texts(client, call, text):
    with pytest.raises(TypeError) as raised:
        call(client)
    assert str(raised.value) == text


def test_methods_without_parameters_refuse_arguments(client):
    with pytest.raises(TypeError):
        client.start(1)
    with pytest.raises(TypeError):
        client.is_running(block=True)


# ---------------------------------------------------------------- conversions

class FakeNumpyBool:
    """Looks like numpy's bool type by module and name, but has no __bool__."""


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = FakeNumpyBool.__qualname__ = "bool_"


class FailingNumpyBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


FailingNumpyBool.__module__ = "numpy"
FailingNumpyBool.__name__ = FailingNumpyBool.__qualname__ = "bool"


@pytest.mark.parametrize("value", [False, numpy.bool_(False), numpy.False_])
def test_bool_accepts_bools_and_numpy_bools(client, value):
    assert client.get_data_packets(block=value) == []


@pytest.mark.parametrize(
    "value, error, text",
    [
        (1, TypeError, "argument 'block': 'int' object cannot be cast as 'bool'"),
        (None, TypeError, "argument 'block': 'NoneType' object cannot be cast as 'bool'"),
        (numpy.int64(0), TypeError, "argument 'block': 'int64' object cannot be cast as 'bool'"),
        (FakeNumpyBool(), TypeError, "argument 'block': object of type 'bool_' does not define a '__bool__' conversion"),
        (FailingNumpyBool(), ZeroDivisionError, "no truth here"),
    ],
)
def test_bool_refusals(client, value, error, text):
    with pytest.raises(error) as raised:
        client.get_data_packets(block=value)
    assert type(raised.value) is error
    assert str(raised.value) == text


@pytest.mark.parametrize("value", [0.0, -0.0, 0, True, Index(0), Float(0.0), numpy.float32(0.0)])
def test_float_accepts_numbers(client, value):
    assert client.get_device_info(timeout_seconds=value) is None


@pytest.mark.parametrize(
    "value, error, text",
    [
        ("5", TypeError, "argument 'timeout_seconds': must be real number, not str"),
        (None, TypeError, "argument 'timeout_seconds': must be real number, not NoneType"),
        (10**400, OverflowError, "int too large to convert to float"),
    ],
)
def test_float_refusals(client, value, error, text):
    with pytest.raises(error) as raised:
        client.get_device_info(timeout_seconds=value)
    assert str(raised.value) == text


def test_a_prefixed_type_error_keeps_the_cause_of_the_first(client):
    root = KeyError("root")

    class Broken:
        def __float__(self):
            raise TypeError("inner") from root

    with pytest.raises(TypeError) as raised:
        client.get_device_info(Broken())
    assert str(raised.value) == "argument 'timeout_seconds': inner"
    assert raised.value.__cause__ is root


@pytest.mark.parametrize(
    "value, error, text",
    [
        (65536, OverflowError, "out of range integral type conversion attempted"),
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (2**31, OverflowError, "out of range integral type conversion attempted"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (1.5, TypeError, "argument 'identifier': 'float' object cannot be interpreted as an integer"),
        (None, TypeError, "argument 'identifier': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_u16_refusals(mock, value, error, text):
    with pytest.raises(error) as raised:
        mock[1].inject_response(value, b"")
    assert type(raised.value) is error
    assert str(raised.value) == text


@pytest.mark.parametrize(
    "offsets, matrix, error, text",
    [
        ([0.0, 0.0], [1.0] * 9, ValueError, "expected a sequence of length 3 (got 2)"),
        ([0.0] * 3, [[1, 0, 0], [0, 1, 0], [0, 0, 1]], ValueError, "expected a sequence of length 9 (got 3)"),
        (5, [1.0] * 9, TypeError, "argument 'offsets': 'int' object cannot be cast as 'Sequence'"),
        ({0: 1, 1: 2, 2: 3}, [1.0] * 9, TypeError, "argument 'offsets': 'dict' object cannot be cast as 'Sequence'"),
        ("abc", [1.0] * 9, TypeError, "argument 'offsets': must be real number, not str"),
        ([0.0] * 3, [1.0] * 8 + [None], TypeError, "argument 'scale_matrix': must be real number, not NoneType"),
    ],
)
def test_float_sequence_refusals(client, offsets, matrix, error, text):
    with pytest.raises(error) as raised:
        client.set_magnetometer_calibration(offsets, matrix, timeout_seconds=0)
    assert str(raised.value) == text


@pytest.mark.parametrize("offsets", [[0, 0, 0], (0.1, 2, 3), numpy.zeros(3), range(3), numpy.zeros(3, numpy.float32)])
def test_float_sequences_of_any_kind(client, offsets):
    assert client.set_magnetometer_calibration(offsets, [1.0] * 9, timeout_seconds=0) is False


def test_protocol_must_be_a_device_protocol(client):
    with pytest.raises(TypeError) as raised:
        client.set_device_config("x", 1, 1, timeout_seconds=0)
    assert str(raised.value) == "argument 'protocol': 'int' object cannot be cast as 'DeviceProtocol'"


# ---------------------------------------------------------------- durations and error mapping

@pytest.mark.parametrize(
    "seconds, text",
    [
        (-1.0, "cannot convert float seconds to Duration: value is negative"),
        (-1e-300, "cannot convert float seconds to Duration: value is negative"),
        (math.nan, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (1e20, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
def test_bad_durations_are_internal_failures(client, seconds, text):
    with pytest.raises(BaseException) as raised:
        client.get_device_info(timeout_seconds=seconds)
    assert type(raised.value) is internal_failure_type()
    assert str(raised.value) == text


def test_internal_failure_is_not_an_exception():
    cls = internal_failure_type()
    assert cls.__bases__ == (BaseException,)
    caught_by_exception = False
    try:
        try:
            ZELKClient.new_mock(-1.0)
        except Exception:
            caught_by_exception = True
    except cls:
        pass
    assert not caught_by_exception


def test_argument_errors_win_over_a_queued_error_and_the_error_wins_over_a_bad_duration(mock, tmp_path):
    client, handle = mock
    text = queue_stream_error(client, handle, tmp_path)
    with pytest.raises(TypeError):
        client.get_device_info("soon")
    with pytest.raises(OSError) as raised:
        client.get_device_info(-1.0)
    assert str(raised.value) == text
    assert raised.value.errno is None and len(raised.value.args) == 1


# ---------------------------------------------------------------- owner thread and borrows

def in_thread(function):
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: B036 - InternalFailure is a BaseException
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(30)
    return outcome


@pytest.mark.parametrize("index, name", [(0, "ZELKClient"), (1, "MockDeviceHandle")])
def test_another_thread_is_refused_and_the_owner_goes_on(mock, index, name):
    obj = mock[index]
    call = obj.is_running if index == 0 else (lambda: obj.wait_for_command_identifier(0))
    outcome = in_thread(call)
    assert type(outcome["error"]) is internal_failure_type()
    lines = str(outcome["error"]).splitlines()
    assert f"zelk_client::{name} is unsendable, but sent to another thread" in lines[0]
    assert len(lines) == 3
    call()


def test_release_on_a_foreign_thread_is_reported_and_leaves_the_native_value_alone(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    made = in_thread(lambda: ZELKClient.new_mock(timeout=0.01))
    client, handle = made.pop("value")
    del client, handle
    gc.collect()
    texts = sorted(str(report.exc_value) for report in reports)
    assert texts == [
        "zelk_client::MockDeviceHandle is unsendable, but is being dropped on another thread",
        "zelk_client::ZELKClient is unsendable, but is being dropped on another thread",
    ]
    assert all(type(report.exc_value) is RuntimeError for report in reports)


# A method that only reads the client meets an exclusive borrow as a reader;
# one that changes it (ensure_ok may join a failed stream) as a writer.
REENTRANT = {"is_running": (RuntimeError, "Already mutably borrowed"),
             "ensure_ok": (RuntimeError, "Already borrowed"),
             "stop": (RuntimeError, "Already borrowed"),
             "__enter__": (None, "Already borrowed: ")}


@pytest.mark.parametrize("name", REENTRANT)
def test_a_reentrant_call_meets_the_borrow(client, name):
    inner = []

    def call():
        try:
            getattr(client, name)()
        except BaseException as error:  # noqa: B036
            inner.append(error)

    client.get_device_info(Float(0.0, call))
    kind, text = REENTRANT[name]
    assert len(inner) == 1
    assert type(inner[0]) is (kind or internal_failure_type())
    assert str(inner[0]) == text if kind else str(inner[0]).startswith(text)
    assert client.is_running() is False  # every borrow was given back


# ---------------------------------------------------------------- waits

@pytest.mark.parametrize(
    "wait",
    [
        lambda c, h: c.get_device_info(timeout_seconds=0.3),
        lambda c, h: h.wait_for_command_identifier(0.3),
        lambda c, h: c.get_data_packets(block=True),
        lambda c, h: c.run_and_apply_magnetometer_calibration(0.3),
    ],
    ids=["request", "handle", "telemetry", "calibration"],
)
def test_other_python_threads_run_while_the_owner_waits(wait):
    client, handle = ZELKClient.new_mock(timeout=0.3)
    progress = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            progress[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.05)
    before = progress[0]
    try:
        wait(client, handle)
    except OSError:
        pass  # the telemetry wait ends with a time-out
    during = progress[0] - before
    stop.set()
    spinner.join()
    assert during > 1000
