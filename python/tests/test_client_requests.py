"""ZELKClient device requests: what each writes, how each answer comes back,
and the order in which their checks run."""

import math
import struct
import time

import pytest

import zelk_client
from support import BAD_DURATION, NEGATIVE_DURATION, exact, queue_stream_error, sim

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]


def uart():
    return zelk_client.DeviceProtocol.UART


# One row per method that waits for an answer: how to call it, the command
# identifier it writes, and its result when no answer comes.
ACK_REQUESTS = {
    "set_device_config": (lambda c, **kw: c.set_device_config("probe", 50, uart(), **kw), sim.SET_DEVICE_CONFIG),
    "set_magnetometer_calibration": (lambda c, **kw: c.set_magnetometer_calibration([0.0] * 3, IDENTITY, **kw),
                                     sim.SET_MAGNETOMETER_CALIBRATION),
    "set_imu_calibration": (lambda c, **kw: c.set_imu_calibration([0.0] * 3, IDENTITY, [0.0] * 3, IDENTITY, **kw),
                            sim.SET_IMU_CALIBRATION),
    "cancel": (lambda c, **kw: c.cancel(**kw), sim.CANCEL),
}
QUERY_REQUESTS = {
    "get_device_info": (lambda c, **kw: c.get_device_info(**kw), sim.GET_DEVICE_INFO),
    "get_device_config": (lambda c, **kw: c.get_device_config(**kw), sim.GET_DEVICE_CONFIG),
    "get_calibration": (lambda c, **kw: c.get_calibration(**kw), sim.GET_CALIBRATION),
}
TIMED_REQUESTS = {**ACK_REQUESTS, **QUERY_REQUESTS}
NO_ANSWER = {**{name: False for name in ACK_REQUESTS}, **{name: None for name in QUERY_REQUESTS}}


def drain(handle):
    """Forget what the client has written so far."""
    while handle.wait_for_command_identifier(0.2) is not None:
        pass


@pytest.fixture
def started(mock):
    client, handle = mock
    client.start()
    return client, handle


# --- answers ------------------------------------------------------------------


def check_info(info):
    assert isinstance(info, zelk_client.DeviceInfo)
    assert (info.id, info.firmware_version) == (513, "1.2.3")


def check_config(config):
    assert isinstance(config, zelk_client.DeviceConfig)
    assert (config.name, config.frequency, config.protocol) == ("probe-7", 200, zelk_client.DeviceProtocol.UART)


def check_calibration(values):
    assert isinstance(values, zelk_client.CalibrationValues)
    assert list(values.imu_accelerometer_offsets) == [0.0, 1.0, 2.0]
    assert list(values.imu_accelerometer_scale_matrix) == [float(k) for k in range(3, 12)]
    assert list(values.imu_gyroscope_offsets) == [12.0, 13.0, 14.0]
    assert list(values.imu_gyroscope_scale_matrix) == [float(k) for k in range(15, 24)]
    assert list(values.magnetometer_offsets) == [24.0, 25.0, 26.0]
    assert list(values.magnetometer_scale_matrix) == [float(k) for k in range(27, 36)]


QUERY_ANSWERS = [
    ("get_device_info", struct.pack("<Q8s", 513, b"1.2.3"), check_info),
    ("get_device_config", sim.config_payload("probe-7", 200, sim.PROTOCOL_UART), check_config),
    ("get_calibration", struct.pack("<36f", *range(36)), check_calibration),
]


@pytest.mark.parametrize("name, payload, check", QUERY_ANSWERS, ids=[row[0] for row in QUERY_ANSWERS])
def test_a_query_returns_the_record_answered(started, name, payload, check):
    client, handle = started
    call, identifier = QUERY_REQUESTS[name]
    handle.inject_response(identifier, payload)
    check(call(client, timeout_seconds=5.0))
    assert handle.wait_for_command_identifier(1.0) == identifier


@pytest.mark.parametrize("payload, expected", [(b"\x01", True), (b"\x01\x00\x00", True), (b"\x00", False),
                                               (b"\x02", False), (b"", False)])
@pytest.mark.parametrize("name", ACK_REQUESTS)
def test_an_acknowledgement_is_true_only_for_a_first_byte_of_one(started, name, payload, expected):
    client, handle = started
    call, identifier = ACK_REQUESTS[name]
    handle.inject_response(identifier, payload)
    t0 = time.monotonic()
    assert call(client, timeout_seconds=5.0) is expected
    assert time.monotonic() - t0 < 4.0  # the answer, not the time-out
    assert handle.wait_for_command_identifier(1.0) == identifier


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __float__(self):
        return 0.0


@pytest.mark.parametrize("name", TIMED_REQUESTS)
@pytest.mark.parametrize("timeout", [0.0, -0.0, 0, False, Index(0), Float()],
                         ids=["0.0", "-0.0", "int", "bool", "index", "float"])
def test_no_answer_with_a_zero_timeout_returns_at_once(started, name, timeout):
    client, handle = started
    call, identifier = TIMED_REQUESTS[name]
    t0 = time.monotonic()
    assert call(client, timeout_seconds=timeout) is NO_ANSWER[name]
    assert time.monotonic() - t0 < 1.0
    assert handle.wait_for_command_identifier(1.0) == identifier


def test_a_stopped_client_waits_out_the_timeout_and_writes_on_start(mock):
    client, handle = mock
    t0 = time.monotonic()
    assert client.get_device_config(timeout_seconds=0.2) is None
    assert 0.1 <= time.monotonic() - t0 < 5.0
    assert handle.wait_for_command_identifier(0.1) is None
    client.start()
    assert handle.wait_for_command_identifier(2.0) == sim.GET_DEVICE_CONFIG


def test_reboot_returns_at_once_and_writes_identifier_4(started):
    client, handle = started
    t0 = time.monotonic()
    assert client.reboot() is None
    assert time.monotonic() - t0 < 1.0
    assert handle.wait_for_command_identifier(1.0) == sim.REBOOT
    # The board's answer to a reboot is claimed by nobody.
    handle.inject_response(sim.REBOOT, b"\x01")
    assert client.cancel(timeout_seconds=0.3) is False


def test_two_answers_give_two_distinct_objects(started):
    client, handle = started
    payload = struct.pack("<Q8s", 513, b"1.2.3")
    handle.inject_response(sim.GET_DEVICE_INFO, payload)
    handle.inject_response(sim.GET_DEVICE_INFO, payload)
    first, second = client.get_device_info(), client.get_device_info()
    assert first is not second
    check_info(first)
    check_info(second)


# --- late answers -------------------------------------------------------------


def test_a_late_answer_is_claimed_by_the_next_request_of_its_kind(started):
    client, handle = started
    assert client.get_device_info(timeout_seconds=0.0) is None
    handle.inject_response(sim.GET_DEVICE_INFO, struct.pack("<Q8s", 1, b"late"))
    assert client.get_device_info(timeout_seconds=5.0).firmware_version == "late"
    # The answer to that second call's own command stays for the third.
    handle.inject_response(sim.GET_DEVICE_INFO, struct.pack("<Q8s", 2, b"own"))
    info = client.get_device_info(timeout_seconds=5.0)
    assert (info.id, info.firmware_version) == (2, "own")


def test_answers_waiting_unclaimed_are_taken_oldest_first(started):
    client, handle = started
    # A stream's Cancel, or stop_mock_log_stream's, is acknowledged to nobody.
    client.stop_mock_log_stream()
    assert handle.wait_for_command_identifier(1.0) == sim.CANCEL
    handle.inject_response(sim.CANCEL, b"\x00")
    handle.inject_response(sim.CANCEL, b"\x01")
    t0 = time.monotonic()
    assert client.cancel(timeout_seconds=5.0) is False
    assert client.cancel(timeout_seconds=5.0) is True
    assert time.monotonic() - t0 < 4.0  # both were answers, not time-outs


def test_an_answer_of_another_kind_waits_for_its_own_request(started):
    client, handle = started
    handle.inject_response(sim.CANCEL, b"\x01")
    # Another kind's wait moves the acknowledgement into the pending answers
    # and leaves it there; a zero time-out then finds it.
    assert client.set_imu_calibration([0.0] * 3, IDENTITY, [0.0] * 3, IDENTITY, timeout_seconds=0.3) is False
    assert client.cancel(timeout_seconds=0.0) is True
    assert client.cancel(timeout_seconds=0.0) is False


# --- time-outs and the order of checks --------------------------------------


BAD_TIMEOUTS = [(-1.0, NEGATIVE_DURATION), (-5e-324, NEGATIVE_DURATION), (math.nan, BAD_DURATION),
                (math.inf, BAD_DURATION), (1e20, BAD_DURATION)]


@pytest.mark.parametrize("timeout, text", BAD_TIMEOUTS)
@pytest.mark.parametrize("name", TIMED_REQUESTS)
def test_a_bad_timeout_is_an_internal_failure_and_sends_nothing(started, internal_failure, name, timeout, text):
    client, handle = started
    call, identifier = TIMED_REQUESTS[name]
    with pytest.raises(internal_failure, match=exact(text)):
        call(client, timeout_seconds=timeout)
    client.reboot()  # a marker: the first frame written after the failure
    assert handle.wait_for_command_identifier(1.0) == sim.REBOOT
    assert call(client, timeout_seconds=0.0) is NO_ANSWER[name]  # usable at once
    assert handle.wait_for_command_identifier(1.0) == identifier


OVERFLOW = "overflow when adding duration to instant"


@pytest.mark.parametrize("name", TIMED_REQUESTS)
def test_a_deadline_beyond_the_clock_fails_after_the_frame_is_sent(started, internal_failure, name):
    # 1e19 s is a duration, but no instant of the clock lies that far ahead.
    client, handle = started
    call, identifier = TIMED_REQUESTS[name]
    with pytest.raises(internal_failure, match=exact(OVERFLOW)):
        call(client, timeout_seconds=1e19)
    assert handle.wait_for_command_identifier(1.0) == identifier


def test_the_answer_to_an_overflowed_request_stays_pending(started, internal_failure):
    client, handle = started
    with pytest.raises(internal_failure, match=exact(OVERFLOW)):
        client.cancel(timeout_seconds=1e19)
    handle.inject_response(sim.CANCEL, b"\x01")
    assert client.cancel(timeout_seconds=5.0) is True


BAD_ARGUMENTS = [
    ("get_device_info", lambda c: c.get_device_info(timeout_seconds=None), TypeError, "argument 'timeout_seconds': "),
    ("cancel", lambda c: c.cancel("5"), TypeError, "argument 'timeout_seconds': "),
    ("set_device_config", lambda c: c.set_device_config(5, 1, None), TypeError,
     "argument 'name': 'int' object cannot be cast as 'str'"),
    ("set_device_config", lambda c: c.set_device_config("n", 65536, None), OverflowError,
     "out of range integral type conversion attempted"),
    ("set_device_config", lambda c: c.set_device_config("n", -1, None), OverflowError,
     "out of range integral type conversion attempted"),
    ("set_device_config", lambda c: c.set_device_config("n", 100.0, None), TypeError, "argument 'frequency': "),
    ("set_device_config", lambda c: c.set_device_config("n", 1, 1), TypeError,
     "argument 'protocol': 'int' object cannot be cast as 'DeviceProtocol'"),
    ("set_magnetometer_calibration", lambda c: c.set_magnetometer_calibration([0.0, 0.0], IDENTITY), ValueError,
     "expected a sequence of length 3 (got 2)"),
    ("set_magnetometer_calibration", lambda c: c.set_magnetometer_calibration([0.0] * 3, [IDENTITY[:3]] * 3),
     ValueError, "expected a sequence of length 9 (got 3)"),
    ("set_magnetometer_calibration", lambda c: c.set_magnetometer_calibration(5, IDENTITY), TypeError,
     "argument 'offsets': 'int' object cannot be cast as 'Sequence'"),
    ("set_imu_calibration", lambda c: c.set_imu_calibration({}, IDENTITY, [0.0] * 3, IDENTITY), TypeError,
     "argument 'accel_offsets': 'dict' object cannot be cast as 'Sequence'"),
    ("set_imu_calibration", lambda c: c.set_imu_calibration([0.0] * 3, IDENTITY, [0.0] * 3, IDENTITY[:8]),
     ValueError, "expected a sequence of length 9 (got 8)"),
    ("get_device_config", lambda c: c.get_device_config(10**400), OverflowError, ""),
    ("set_device_config", lambda c: c.set_device_config("\ud800", 1, uart()), UnicodeEncodeError, ""),
    ("get_calibration", lambda c: c.get_calibration(1.0, 2.0), TypeError,
     "ZELKClient.get_calibration() takes from 0 to 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("name, call, error, text", BAD_ARGUMENTS, ids=[f"{r[0]}-{i}" for i, r in
                                                                        enumerate(BAD_ARGUMENTS)])
def test_an_argument_error_wins_over_a_queued_error_which_stays_queued(mock, tmp_path, name, call, error, text):
    client, handle = mock
    queued = queue_stream_error(client, handle, tmp_path)
    drain(handle)
    with pytest.raises(error) as info:
        call(client)
    assert type(info.value) is error
    assert str(info.value).startswith(text)
    assert handle.wait_for_command_identifier(0.1) is None
    with pytest.raises(OSError, match=exact(queued)):
        client.ensure_ok()


def test_the_frequency_range_is_that_of_sixteen_bits(started):
    client, handle = started
    for frequency in (0, 65535, Index(400)):
        assert client.set_device_config("n", frequency, uart(), timeout_seconds=0.0) is False
        assert handle.wait_for_command_identifier(1.0) == sim.SET_DEVICE_CONFIG


@pytest.mark.parametrize("name", [*TIMED_REQUESTS, "reboot"])
def test_a_queued_error_wins_over_a_bad_timeout_and_then_the_next_call_sends(mock, internal_failure, tmp_path, name):
    client, handle = mock
    if name == "reboot":
        call, identifier = (lambda c, **kw: c.reboot()), sim.REBOOT
    else:
        call, identifier = TIMED_REQUESTS[name]
    queued = queue_stream_error(client, handle, tmp_path)
    drain(handle)
    bad = {} if name == "reboot" else {"timeout_seconds": -1.0}
    with pytest.raises(OSError, match=exact(queued)):
        call(client, **bad)
    assert handle.wait_for_command_identifier(0.1) is None
    if name != "reboot":
        with pytest.raises(internal_failure, match=exact(NEGATIVE_DURATION)):
            call(client, **bad)
        call(client, timeout_seconds=0.0)
    else:
        call(client)
    assert handle.wait_for_command_identifier(1.0) == identifier


# --- the bytes on the wire ----------------------------------------------------


def f32_bits(values):
    """Little-endian single-precision forms of values, rounded to nearest, a
    finite value too large becoming an infinity of its sign."""
    out = b""
    for v in values:
        try:
            out += struct.pack("<f", v)
        except OverflowError:
            out += struct.pack("<f", math.copysign(math.inf, v))
    return out


ODD_OFFSETS = [0.1, -0.0, 1e39]
ODD_MATRIX = [1.0, 2.5, -3.25, math.nan, math.inf, -math.inf, 1e-46, -1e39, 7.0]
GYRO_OFFSETS = (4.0, 5.0, 6.0)  # a tuple works as well as a list
GYRO_MATRIX = [float(k) / 3 for k in range(9)]

WIRE_CASES = [
    ("get_device_info", lambda c: c.get_device_info(0.0), bytes.fromhex("6bb6010000000000dc78")),
    ("get_device_config", lambda c: c.get_device_config(0.0), bytes.fromhex("6bb6020000000000a174")),
    ("get_calibration", lambda c: c.get_calibration(0.0), bytes.fromhex("6bb6080000000000af5d")),
    ("cancel", lambda c: c.cancel(0.0), bytes.fromhex("6bb6ff0000000000dd81")),
    ("reboot", lambda c: c.reboot(), bytes.fromhex("6bb60400000000005b6c")),
    ("set_device_config", lambda c: c.set_device_config("probe-7", 200, uart(), 0.0),
     bytes.fromhex("6bb6030023000000") + b"probe-7" + bytes(25) + bytes.fromhex("c80002f006")),
    ("set_device_config_usb", lambda c: c.set_device_config("", 0, zelk_client.DeviceProtocol.USB, 0.0),
     sim.encode_frame(sim.COMMAND_HEADER, sim.SET_DEVICE_CONFIG, bytes(34) + b"\x01")),
    ("set_magnetometer_calibration_identity", lambda c: c.set_magnetometer_calibration([0, 0, 0], IDENTITY, 0.0),
     bytes.fromhex("6bb6060030000000") + f32_bits([0.0] * 3 + IDENTITY) + bytes.fromhex("3217")),
    ("set_magnetometer_calibration", lambda c: c.set_magnetometer_calibration(ODD_OFFSETS, ODD_MATRIX, 0.0),
     sim.encode_frame(sim.COMMAND_HEADER, sim.SET_MAGNETOMETER_CALIBRATION, f32_bits(ODD_OFFSETS + ODD_MATRIX))),
    ("set_imu_calibration",
     lambda c: c.set_imu_calibration(ODD_OFFSETS, ODD_MATRIX, GYRO_OFFSETS, GYRO_MATRIX, 0.0),
     sim.encode_frame(sim.COMMAND_HEADER, sim.SET_IMU_CALIBRATION,
                      f32_bits(ODD_OFFSETS + ODD_MATRIX + list(GYRO_OFFSETS) + GYRO_MATRIX))),
]


@pytest.mark.parametrize("name, call, expected", WIRE_CASES, ids=[row[0] for row in WIRE_CASES])
def test_the_bytes_a_request_writes(pty_client, name, call, expected):
    client, pair = pty_client
    client.start()
    call(client)
    pair.read_frames(1)
    assert bytes(pair.raw) == expected


NAMES = [
    "a" * 32,               # fills the field, no zero byte
    "b" * 40,               # its first 32 bytes
    "\u00e9" * 20,          # 40 bytes: the first 16 characters
    "\u20ac" * 11,          # 33 bytes: 10 characters and 2 bytes of the 11th
    "c" * 31 + "\u00e9",    # the 31 letters and the byte C3
    "nul\x00inside",        # the zero goes out as it is
]


@pytest.mark.parametrize("name", NAMES, ids=["32", "40", "2-byte", "3-byte", "split", "nul"])
def test_a_name_goes_out_as_its_first_32_bytes(pty_client, name):
    client, pair = pty_client
    client.start()
    assert client.set_device_config(name, 10, uart(), timeout_seconds=0.0) is False
    (frame,) = pair.read_frames(1)
    assert frame.payload[:32] == name.encode()[:32].ljust(32, b"\x00")
    assert frame.payload == sim.config_payload(name, 10, sim.PROTOCOL_UART)
