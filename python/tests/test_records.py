"""The device record classes: DeviceProtocol, DeviceInfo, DeviceConfig, CalibrationValues.

Record objects come from a mock client answering the board's replies."""

import gc
import struct
import sys
import threading

import pytest

from zelk_client import CalibrationValues, DeviceConfig, DeviceInfo, DeviceProtocol, ZELKClient

USB, UART, I2C, SPI = DeviceProtocol.USB, DeviceProtocol.UART, DeviceProtocol.I2C, DeviceProtocol.SPI
F32_OF_0_1 = 0.10000000149011612
FREE_THREADED = not getattr(sys, "_is_gil_enabled", lambda: True)()

# Field order and sizes of the calibration set; the reply below carries 0..35.
CALIBRATION_FIELDS = [
    ("imu_accelerometer_offsets", 3),
    ("imu_accelerometer_scale_matrix", 9),
    ("imu_gyroscope_offsets", 3),
    ("imu_gyroscope_scale_matrix", 9),
    ("magnetometer_offsets", 3),
    ("magnetometer_scale_matrix", 9),
]


@pytest.fixture(scope="module")
def board():
    client, handle = ZELKClient.new_mock(0.005)  # a short read time-out answers sooner
    client.start()
    yield client, handle
    client.stop()


def reply(board, identifier, payload, request):
    client, handle = board
    handle.inject_response(identifier, payload)
    record = request(client)
    assert record is not None
    return record


@pytest.fixture
def info(board):
    return reply(board, 1, struct.pack("<Q", 7) + b"fw-1.0\0\0", lambda c: c.get_device_info(1.0))


@pytest.fixture
def config(board):
    payload = b"board".ljust(32, b"\0") + struct.pack("<HB", 100, 2)
    return reply(board, 2, payload, lambda c: c.get_device_config(1.0))


@pytest.fixture
def calibration(board):
    return reply(board, 8, struct.pack("<36f", *range(36)), lambda c: c.get_calibration(1.0))


def test_getters_read_the_decoded_records(info, config, calibration):
    assert (info.id, info.firmware_version) == (7, "fw-1.0")
    assert (config.name, config.frequency, config.protocol) == ("board", 100, UART)
    start = 0
    for name, size in CALIBRATION_FIELDS:
        assert getattr(calibration, name) == [float(v) for v in range(start, start + size)], name
        start += size


# ---------------------------------------------------------------- DeviceProtocol


@pytest.mark.parametrize(("name", "value"), [("USB", 1), ("UART", 2), ("I2C", 3), ("SPI", 4)])
def test_protocol_class_attributes(name, value):
    protocol = getattr(DeviceProtocol, name)
    assert type(protocol) is DeviceProtocol
    assert getattr(DeviceProtocol, name) is protocol
    assert repr(protocol) == str(protocol) == f"DeviceProtocol.{name}"
    assert int(protocol) == value


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenIndex:
    def __index__(self):
        raise ValueError("no index")


@pytest.mark.parametrize(
    ("other", "equal"),
    [
        (1, True),
        (USB, True),
        (True, True),
        (Index(1), True),
        (2, False),
        (UART, False),
        (0, False),
        (256, False),
        (257, False),  # 257 wraps to 1 in a byte: must not compare equal
        (-1, False),
        (-255, False),
        (2**63, False),
        (2**64, False),
        (2**64 + 1, False),
        (1.0, False),
        (1.5, False),
        ("USB", False),
        (None, False),
        (b"\x01", False),
        (BrokenIndex(), False),
        (object(), False),
    ],
)
def test_protocol_equality(other, equal):
    assert (USB == other) is equal
    assert (other == USB) is equal
    assert (USB != other) is not equal
    assert (other != USB) is not equal


@pytest.mark.parametrize("other", [UART, 2, 2.0])
@pytest.mark.parametrize("compare", [
    lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b,
], ids=["lt", "le", "gt", "ge"])
def test_protocol_orderings_are_unsupported(compare, other):
    for left, right in ((USB, other), (other, USB)):
        with pytest.raises(TypeError):
            compare(left, right)


@pytest.mark.parametrize("use", [hash, lambda p: {p}, lambda p: {p: 1}], ids=["hash", "set", "dict"])
def test_protocol_is_unhashable(use):
    with pytest.raises(TypeError):
        use(USB)


def test_protocol_is_no_index():
    with pytest.raises(TypeError):
        [0, 1, 2][USB]


def test_protocol_getter_gives_a_new_object(config):
    first, second = config.protocol, config.protocol
    assert first == second == UART
    assert first is not second and first is not UART


# ---------------------------------------------------------------- setters


@pytest.mark.parametrize(
    ("record", "name", "value", "expected"),
    [
        ("config", "protocol", SPI, SPI),
        ("config", "frequency", 65535, 65535),
        ("config", "frequency", Index(0), 0),
        ("config", "name", "n" * 40, "n" * 40),  # no 32-byte limit on the object
        ("config", "name", "Zürich ✓", "Zürich ✓"),
        ("info", "id", 2**64 - 1, 18446744073709551615),
        ("info", "id", Index(5), 5),
        ("info", "firmware_version", "", ""),
        ("calibration", "magnetometer_offsets", [1, 2, 3], [1.0, 2.0, 3.0]),
        ("calibration", "magnetometer_offsets", (0.1, 0, 0), [F32_OF_0_1, 0.0, 0.0]),
        ("calibration", "imu_gyroscope_offsets", range(3), [0.0, 1.0, 2.0]),
        ("calibration", "magnetometer_scale_matrix", list(range(9)), [float(v) for v in range(9)]),
        ("calibration", "imu_accelerometer_scale_matrix", [1e39] * 9, [float("inf")] * 9),
    ],
)
def test_setter_stores_the_converted_value(request, record, name, value, expected):
    obj = request.getfixturevalue(record)
    setattr(obj, name, value)
    assert getattr(obj, name) == expected


OUT_OF_RANGE = "out of range integral type conversion attempted"


# `text`: the whole message; one ending in ": " is the prefix of the
# interpreter's own text; None is the interpreter's text without a prefix.


@pytest.mark.parametrize(
    ("record", "name", "value", "error", "text"),
    [
        ("config", "protocol", 4, TypeError, "argument 'protocol': 'int' object cannot be cast as 'DeviceProtocol'"),
        ("config", "protocol", None, TypeError,
         "argument 'protocol': 'NoneType' object cannot be cast as 'DeviceProtocol'"),
        ("config", "frequency", 65536, OverflowError, OUT_OF_RANGE),
        ("config", "frequency", -1, OverflowError, OUT_OF_RANGE),
        ("config", "frequency", 2**64, OverflowError, None),  # beyond a C long: the interpreter's text
        ("config", "frequency", 1.5, TypeError, "argument 'frequency': "),
        ("config", "name", 5, TypeError, "argument 'name': 'int' object cannot be cast as 'str'"),
        ("config", "name", "\ud800", UnicodeEncodeError, None),
        ("info", "id", 2**64, OverflowError, None),
        ("info", "id", -1, OverflowError, None),
        ("info", "id", "1", TypeError, "argument 'id': "),
        ("info", "firmware_version", b"fw", TypeError, "argument 'firmware_version': 'bytes' object cannot be cast as 'str'"),
        ("calibration", "magnetometer_offsets", [0.0, 0.0], ValueError, "expected a sequence of length 3 (got 2)"),
        ("calibration", "magnetometer_offsets", "abcd", ValueError, "expected a sequence of length 3 (got 4)"),
        ("calibration", "magnetometer_offsets", "abc", TypeError, "argument 'magnetometer_offsets': "),
        ("calibration", "magnetometer_offsets", 5, TypeError,
         "argument 'magnetometer_offsets': 'int' object cannot be cast as 'Sequence'"),
        ("calibration", "magnetometer_offsets", {1, 2, 3}, TypeError,
         "argument 'magnetometer_offsets': 'set' object cannot be cast as 'Sequence'"),
        ("calibration", "imu_gyroscope_scale_matrix", [1.0] * 8, ValueError, "expected a sequence of length 9 (got 8)"),
        # A bad item late in the sequence leaves every old value in place.
        ("calibration", "magnetometer_scale_matrix", [9, 9, 9, 9, "x", 9, 9, 9, 9], TypeError,
         "argument 'magnetometer_scale_matrix': must be real number, not str"),
        ("calibration", "magnetometer_scale_matrix", [9] * 8 + [BrokenIndex()], ValueError, "no index"),
        ("calibration", "magnetometer_scale_matrix", [9] * 8 + [10**400], OverflowError,
         "int too large to convert to float"),
    ],
)
def test_setter_refuses_and_keeps_the_old_value(request, record, name, value, error, text):
    obj = request.getfixturevalue(record)
    old = getattr(obj, name)
    with pytest.raises(error) as caught:
        setattr(obj, name, value)
    message = str(caught.value)
    if text is None:  # the interpreter's own text, unprefixed
        assert not message.startswith("argument ")
    elif text.endswith(": "):  # the prefix before the interpreter's text
        assert message.startswith(text)
    else:
        assert message == text
    assert getattr(obj, name) == old


def test_protocol_setter_copies_the_value(config):
    before = sys.getrefcount(SPI)
    config.protocol = SPI
    assert sys.getrefcount(SPI) == before
    assert config.protocol == SPI and config.protocol is not SPI


@pytest.mark.parametrize(
    ("record", "name"),
    [("info", "firmware_version"), ("info", "id"), ("config", "name"), ("config", "frequency"),
     ("config", "protocol")] + [("calibration", name) for name, _ in CALIBRATION_FIELDS],
)
def test_attributes_cannot_be_deleted(request, record, name):
    obj = request.getfixturevalue(record)
    old = getattr(obj, name)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, name)
    assert getattr(obj, name) == old


def test_calibration_lists_are_copies(calibration):
    offsets = calibration.magnetometer_offsets
    offsets[0] = 99.0
    assert calibration.magnetometer_offsets[0] == 24.0


@pytest.mark.parametrize("record", ["info", "config", "calibration"])
def test_records_take_no_new_attributes(request, record):
    with pytest.raises(AttributeError):
        request.getfixturevalue(record).extra = 1


# ---------------------------------------------------------------- the classes


@pytest.mark.parametrize(
    ("cls", "doc"),
    [
        (DeviceProtocol, "Represents the communication protocol used by the ZELK device."),
        (DeviceInfo, "Represents the information of the ZELK device."),
        (DeviceConfig, "Represents the configuration settings of the ZELK device."),
        (CalibrationValues,
         "Represents the calibration values for the ZELK device. All matrices\nare stored in row-major order."),
    ],
)
def test_classes_are_made_only_by_the_module(cls, doc):
    assert cls.__doc__ == doc
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


# ---------------------------------------------------------------- borrow conflicts


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="the collector runs only between bytecodes from 3.12 on")
def test_setter_inside_a_getter_finds_the_object_borrowed(calibration):
    # A collection started by the getter's list allocation runs a finalizer
    # that writes the attribute being read: Python code under a held shared
    # borrow, on the same thread.
    outcomes = []

    class Finalizer:
        def __del__(self):
            try:
                calibration.magnetometer_offsets = [9, 9, 9]
                outcomes.append("written")
            except RuntimeError as error:
                outcomes.append(str(error))

    threshold = gc.get_threshold()
    gc.set_threshold(1)  # the next allocation of a tracked object collects
    try:
        for _ in range(100):
            gc.collect()
            garbage = Finalizer()
            garbage.cycle = garbage
            del garbage
            calibration.magnetometer_offsets
            if "Already borrowed" in outcomes:
                break
    finally:
        gc.set_threshold(*threshold)
    assert "Already borrowed" in outcomes
    assert set(outcomes) <= {"written", "Already borrowed"}


def test_two_threads_on_one_record(calibration):
    # A writer and a reader on one object: every read is a whole value of
    # one write, and the only failures are the two borrow conflicts, which
    # a free-threaded interpreter makes happen.
    rounds = 20_000
    failures = {"reader": set(), "writer": set()}
    torn = []
    start = threading.Barrier(2)

    def writer():
        start.wait()
        for i in range(rounds):
            try:
                calibration.magnetometer_scale_matrix = [float(i % 2)] * 9
            except RuntimeError as error:
                failures["writer"].add(str(error))

    def reader():
        start.wait()
        for _ in range(rounds):
            try:
                values = calibration.magnetometer_scale_matrix
            except RuntimeError as error:
                failures["reader"].add(str(error))
                continue
            if len(set(values)) != 1:
                torn.append(values)

    calibration.magnetometer_scale_matrix = [0.0] * 9
    threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not torn
    assert failures["writer"] <= {"Already borrowed"}
    assert failures["reader"] <= {"Already mutably borrowed"}
    if FREE_THREADED:
        assert failures["writer"] | failures["reader"]
