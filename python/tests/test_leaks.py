"""Reference and memory leaks: every family of calls, succeeding and failing,
run 100,000 times, must leave the reference counts of the module's classes,
of None/True/False and of the argument objects where they were, and must not
grow the interpreter's traced memory.

A missing Py_DECREF shows here as a count that grew by about the number of
iterations; a missing Py_INCREF as one that shrank (and, under the sanitizer
run, usually as a use after free). The slack allowed is far below one per
iteration, so a leak on any path of a call cannot hide in it.
"""

import gc
import os
import struct
import sys
import select
import threading
import tracemalloc

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))

import simulated_board as sim  # noqa: E402
import zelk_client  # noqa: E402
from zelk_client import (  # noqa: E402
    CalibrationValues,
    DeviceConfig,
    DeviceInfo,
    DeviceProtocol,
    MockDeviceHandle,
    ZELKClient,
    ZELKDataPacket,
)

# The sanitizer run (scripts/sanitize_python.sh) is there to catch a use after
# free, which the first few thousand calls show as well as the last; at its
# tenfold cost per call the full count would take minutes.
ITERATIONS = 10_000 if os.environ.get("ZELK_SANITIZED") else 100_000
WARM_UP = 200
# Counts may move by a few for reasons of the interpreter's own (a cached
# bound method, a type's attribute cache); one leak per iteration is 100,000.
REFCOUNT_SLACK = 16
# None, True and False are referenced from all over the interpreter, which
# releases a few dozen of those references on its own schedule while a loop
# runs (seen on 3.11, more under the sanitizers' slower pace). A leak or a
# missing reference on any path of a call is still at least one per
# iteration, a hundred times this.
SINGLETON_SLACK = ITERATIONS // 100
# Traced memory may grow by what the interpreter keeps for the loop itself
# (an exception's traceback held until the next one, free lists filling).
TRACED_GROWTH_LIMIT = 64 * 1024
# A count above this belongs to an immortal object (3.12 and later): it never
# moves, so there is nothing to compare.
IMMORTAL_FLOOR = 1 << 30

CLASSES = (ZELKClient, MockDeviceHandle, ZELKDataPacket, DeviceProtocol, DeviceInfo, DeviceConfig,
           CalibrationValues)
SINGLETONS = (None, True, False)


def _internal_failure_class():
    try:
        ZELKClient.new_mock(timeout=-1.0)
    except BaseException as raised:  # the class is not exported by name
        return type(raised)
    raise AssertionError("a negative time-out was accepted")


InternalFailure = _internal_failure_class()


def assert_no_leak(call, arguments=(), iterations=ITERATIONS):
    """Runs `call()` until `iterations` are done and checks counts and traced memory.

    A call that returns a number did that many iterations (one otherwise).
    `arguments` are the objects the calls pass in: their counts must come
    back as the classes' do.
    """
    for _ in range(WARM_UP):
        call()
    watched = CLASSES + tuple(arguments)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    singletons_before = [sys.getrefcount(o) for o in SINGLETONS]
    tracemalloc.start()
    try:
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0]
        done = 0
        while done < iterations:
            done += call() or 1
        gc.collect()
        traced_after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    after = [sys.getrefcount(o) for o in watched]
    singletons_after = [sys.getrefcount(o) for o in SINGLETONS]

    moved = {repr(o)[:60]: (b, a) for o, b, a in zip(watched, before, after) if abs(a - b) > REFCOUNT_SLACK}
    for o, b, a in zip(SINGLETONS, singletons_before, singletons_after):
        if b >= IMMORTAL_FLOOR:
            assert a >= IMMORTAL_FLOOR, f"{o!r} stopped being immortal"
        elif abs(a - b) > SINGLETON_SLACK:
            moved[repr(o)] = (b, a)
    assert not moved, f"reference counts moved (before, after): {moved}"
    growth = traced_after - traced_before
    assert growth < TRACED_GROWTH_LIMIT, f"traced memory grew by {growth} bytes over {iterations} iterations"


def raises(kind, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except kind:
        return
    raise AssertionError(f"{call!r} did not raise {kind.__name__}")


def next_command(handle, zero=0.0):
    """The next command the client writes: its I/O thread writes it a moment
    after the call that queued it returns."""
    for _ in range(1_000_000):
        got = handle.wait_for_command_identifier(zero)
        if got is not None:
            return got
    raise AssertionError("the client wrote no command")


@pytest.fixture
def mock():
    # A zero read time-out keeps the I/O thread polling, so a round trip takes
    # microseconds instead of one read time-out.
    client, handle = ZELKClient.new_mock(timeout=0.0)
    client.start()
    yield client, handle
    client.stop()


# ---------------------------------------------------------------- failing calls


def test_argument_errors(mock):
    client, handle = mock
    text, number, too_big, short = "not a number", 2.5, 70_000, [0.0] * 8
    calls = (
        (TypeError, client.get_device_info, (), {"timeout_seconds": text}),
        (TypeError, client.cancel, (number, number), {}),
        (TypeError, client.cancel, (), {"bogus": number}),
        (TypeError, client.get_data_packets, (), {"block": text}),
        (TypeError, client.set_device_config, (number, 1, DeviceProtocol.USB), {}),
        (TypeError, client.set_device_config, (text, 1, number), {}),
        (OverflowError, client.set_device_config, (text, too_big, DeviceProtocol.USB), {}),
        (ValueError, client.set_magnetometer_calibration, ([0.0] * 3, short), {}),
        (OverflowError, handle.inject_response, (too_big, b""), {}),
        (TypeError, handle.inject_response, (5, text), {}),
        (TypeError, ZELKDataPacket, (number,), {}),
        (TypeError, ZELKClient, (number,), {}),
    )

    def call():
        for kind, method, args, kwargs in calls:
            raises(kind, method, *args, **kwargs)

    assert_no_leak(call, (text, number, too_big, short))


def test_borrow_conflicts_from_a_reentrant_argument(mock):
    client, _ = mock
    class Reentrant:
        """A time-out whose conversion calls back into the client it is passed to."""

        def __init__(self, propagate):
            self.propagate = propagate

        def __float__(self):
            if self.propagate:
                client.is_running()  # raises: the request holds the client
            raises(RuntimeError, client.ensure_ok)
            return 0.0

    quiet, loud = Reentrant(False), Reentrant(True)

    def call():
        assert client.get_device_info(timeout_seconds=quiet) is None  # nothing answers in 0 s
        raises(RuntimeError, client.cancel, timeout_seconds=loud)

    assert_no_leak(call, (quiet, loud))


def test_os_errors_of_a_refused_and_a_failed_stream(mock, tmp_path):
    client, handle = mock
    missing, ack = "/nonexistent", b"\x01"
    short = tmp_path / "short.log"
    short.write_bytes(bytes(100))
    short = str(short)

    def call():
        raises(OSError, client.start_mock_log_stream, missing)  # refused before the board
        handle.inject_response(5, ack)
        client.start_mock_log_stream(short, cancel_on_finish=False)
        raises(OSError, client.stop_mock_log_stream, cancel_device=False)  # the failed stream's text
        assert next_command(handle) == sim.MOCK

    assert_no_leak(call, (missing, short, ack))


def test_internal_failures(mock):
    client, handle = mock
    negative, nan = -1.0, float("nan")
    offsets, matrix = [0.0] * 3, [1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0]

    def call():
        raises(InternalFailure, client.cancel, timeout_seconds=negative)
        raises(InternalFailure, client.get_device_info, timeout_seconds=nan)
        raises(InternalFailure, client.set_magnetometer_calibration, offsets, matrix, timeout_seconds=negative)
        raises(InternalFailure, handle.wait_for_command_identifier, negative)
        raises(InternalFailure, ZELKClient.new_mock, timeout=negative)

    assert_no_leak(call, (negative, nan, offsets, matrix))


# ---------------------------------------------------------------- succeeding calls


class TelemetryFeeder:
    """The far end of a pty writing telemetry frames as fast as the host reads."""

    def __init__(self):
        self.master, self._slave = os.openpty()
        sim._make_raw(self._slave)
        os.set_blocking(self.master, False)
        self.path = os.ttyname(self._slave)
        self._blob = b"".join(sim.encode_frame(sim.TELEMETRY_HEADER, 0, struct.pack("<d27f", float(i), *range(27)))
                              for i in range(1000))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._write, daemon=True)

    def _write(self):
        view = memoryview(self._blob)
        while not self._stop.is_set():
            select.select([], [self.master], [], 0.05)
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                continue
            if not view:
                view = memoryview(self._blob)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stop.set()
        self._thread.join()
        os.close(self.master)
        os.close(self._slave)


def test_get_data_packets_with_records():
    with TelemetryFeeder() as feeder:
        client = ZELKClient(feeder.path, timeout=0.5)
        client.start()
        try:
            def call():
                packets = client.get_data_packets()
                while not packets:
                    packets = client.get_data_packets(block=True)
                assert packets[-1].temperature_celsius == 0.0
                return len(packets)

            # One call takes whatever arrived since the last: the iterations
            # are records received, not calls.
            assert_no_leak(call)
            client.ensure_ok()
        finally:
            client.stop()


def test_as_dict_and_packet_construction():
    values = [float(i) for i in range(len(ZELKDataPacket.__struct_fields__))]
    packet = ZELKDataPacket(*values)

    def call():
        d = packet.as_dict()
        assert d["timestamp_seconds"] == 0.0
        assert ZELKDataPacket(*values).est_quaternion_z == values[-1]
        assert ZELKDataPacket.default_zero().est_quaternion_w == 1.0

    assert_no_leak(call, values + [packet])


def _records(client, handle):
    handle.inject_response(sim.GET_DEVICE_INFO, struct.pack("<Q8s", 42, b"1.2.3"))
    handle.inject_response(sim.GET_DEVICE_CONFIG, sim.config_payload("leak", 100, sim.PROTOCOL_UART))
    handle.inject_response(sim.GET_CALIBRATION, struct.pack("<36f", *range(36)))
    info = client.get_device_info(timeout_seconds=5.0)
    config = client.get_device_config(timeout_seconds=5.0)
    calibration = client.get_calibration(timeout_seconds=5.0)
    assert None not in (info, config, calibration)
    return info, config, calibration


def test_record_getters_and_setters(mock):
    info, config, calibration = _records(*mock)
    name, version, ident, frequency, protocol = "board", "9.9", 7, 250, DeviceProtocol.SPI
    offsets, matrix, short, too_big = [1.0, 2.0, 3.0], [float(i) for i in range(9)], [1.0], 70_000
    matrices = [n for n in dir(CalibrationValues) if n.startswith(("imu_", "magnetometer_"))]

    def call():
        info.firmware_version = version
        info.id = ident
        assert (info.firmware_version, info.id) == (version, ident)
        config.name = name
        config.frequency = frequency
        config.protocol = protocol
        assert (config.name, config.frequency, config.protocol) == (name, frequency, protocol)
        for field in matrices:
            setattr(calibration, field, offsets if field.endswith("offsets") else matrix)
            assert len(getattr(calibration, field)) in (3, 9)
        raises(OverflowError, setattr, config, "frequency", too_big)
        raises(TypeError, setattr, config, "name", ident)
        raises(TypeError, setattr, config, "protocol", frequency)
        raises(ValueError, setattr, calibration, "magnetometer_offsets", short)
        raises(AttributeError, delattr, info, "id")

    assert_no_leak(call, (info, config, calibration, name, version, ident, frequency, protocol, offsets, matrix,
                          short, too_big))


def test_inject_response_and_wait_for_command_identifier(mock):
    client, handle = mock
    ack, listed, zero = b"\x01", [1], 0.0

    def call():
        handle.inject_response(sim.CANCEL, ack)
        assert client.cancel(timeout_seconds=5.0) is True
        handle.inject_response(sim.CANCEL, listed)
        assert client.cancel(timeout_seconds=5.0) is True
        assert next_command(handle, zero) == sim.CANCEL
        assert next_command(handle, zero) == sim.CANCEL
        assert handle.wait_for_command_identifier(zero) is None

    assert_no_leak(call, (ack, listed, zero))


def test_the_check_itself_sees_a_leak():
    kept = []
    thing = object()
    with pytest.raises(AssertionError, match="reference counts moved"):
        assert_no_leak(lambda: kept.append(thing), (thing,), iterations=1000)
