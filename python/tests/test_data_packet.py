"""ZELKDataPacket: the field table, the constructor, as_dict and the free list."""

import math
import sys

import pytest

from zelk_client import ZELKDataPacket as Packet

FIELDS = Packet.__struct_fields__
F32_OF_0_1 = 0.10000000149011612


def values_of(packet):
    return [getattr(packet, name) for name in FIELDS]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __float__(self):
        return 2.5


def test_field_table_drives_the_class():
    assert len(FIELDS) == 28
    assert (FIELDS[0], FIELDS[-1]) == ("timestamp_seconds", "est_quaternion_z")
    assert all(type(name) is str for name in FIELDS)
    assert Packet.__struct_fields__ is FIELDS  # made once, kept by the class
    assert Packet.__text_signature__ == "(" + ", ".join(FIELDS) + ")"
    assert Packet.__doc__ == "Represents a decoded ZELK telemetry packet with converted physical units."
    assert Packet.default_zero.__text_signature__ == "()"
    assert Packet.as_dict.__text_signature__ == "($self)"
    assert Packet.default_zero.__doc__ is None and Packet.as_dict.__doc__ is None


def test_ints_fill_the_fields_in_order():
    packet = Packet(*range(28))
    assert values_of(packet) == [float(i) for i in range(28)]
    assert all(type(value) is float for value in values_of(packet))


def test_keywords_in_any_order():
    by_keyword = Packet(**{name: i for i, name in reversed(list(enumerate(FIELDS)))})
    assert values_of(by_keyword) == values_of(Packet(*range(28)))


def test_only_the_timestamp_keeps_double_precision():
    packet = Packet(*[0.1] * 28)
    assert values_of(packet) == [0.1] + [F32_OF_0_1] * 27


@pytest.mark.parametrize(
    ("name", "given", "expected"),
    [
        ("pressure_pascals", 1e39, math.inf),
        ("pressure_pascals", -1e39, -math.inf),
        ("timestamp_seconds", 1e39, 1e39),
        ("est_quaternion_z", 3.4028235677973366e38, math.inf),  # rounds past the largest f32
        ("est_quaternion_z", 3.4028234663852886e38, 3.4028234663852886e38),  # the largest f32
        ("temperature_celsius", Index(7), 7.0),
        ("temperature_celsius", Float(), 2.5),
        ("temperature_celsius", True, 1.0),
    ],
)
def test_value_conversion(name, given, expected):
    packet = Packet(**{**dict.fromkeys(FIELDS, 0.0), name: given})
    assert getattr(packet, name) == expected


@pytest.mark.parametrize("name", ["timestamp_seconds", "magnetic_field_y_microteslas"])
def test_nan_stays_nan(name):
    packet = Packet(**{**dict.fromkeys(FIELDS, 0.0), name: math.nan})
    assert math.isnan(getattr(packet, name))


ZEROS = [0.0] * 28


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "text"),
    [
        (ZEROS[:27], {}, TypeError,
         "ZELKDataPacket.__new__() missing 1 required positional argument: 'est_quaternion_z'"),
        (ZEROS + [0.0], {}, TypeError,
         "ZELKDataPacket.__new__() takes 28 positional arguments but 29 were given"),
        (ZEROS, {"timestamp": 0.0}, TypeError,
         "ZELKDataPacket.__new__() got an unexpected keyword argument 'timestamp'"),
        (ZEROS, {"timestamp_seconds": 0.0}, TypeError,
         "ZELKDataPacket.__new__() got multiple values for argument 'timestamp_seconds'"),
        # Matching comes before any conversion.
        (["bad"] * 29, {}, TypeError,
         "ZELKDataPacket.__new__() takes 28 positional arguments but 29 were given"),
        # The first bad value is the one raised.
        ([0.0, "1.5", None] + ZEROS[3:], {}, TypeError,
         "argument 'temperature_celsius': must be real number, not str"),
        (ZEROS[:27] + [None], {}, TypeError, "argument 'est_quaternion_z': must be real number, not NoneType"),
        # Errors other than TypeError pass unprefixed.
        ([10**400] + ZEROS[1:], {}, OverflowError, "int too large to convert to float"),
    ],
)
def test_constructor_errors(args, kwargs, error, text):
    with pytest.raises(error) as caught:
        Packet(*args, **kwargs)
    assert str(caught.value) == text


@pytest.mark.parametrize("owner", [Packet, Packet(*range(28))], ids=["class", "instance"])
def test_default_zero(owner):
    packet = owner.default_zero()
    assert type(packet) is Packet
    assert packet.as_dict() == {**dict.fromkeys(FIELDS, 0.0), "est_quaternion_w": 1.0}


def test_as_dict_follows_the_field_order():
    packet = Packet(*[i + 0.1 for i in range(28)])
    first, second = packet.as_dict(), packet.as_dict()
    assert list(first) == FIELDS
    assert list(first.values()) == values_of(packet)
    assert first is not second


def test_identity_equality_and_hash():
    a, b = Packet(*range(28)), Packet(*range(28))
    assert a != b and a == a
    assert len({a: 1, b: 2}) == 2


@pytest.mark.parametrize(
    "change",
    [
        lambda p: setattr(p, "timestamp_seconds", 1.0),
        lambda p: delattr(p, "timestamp_seconds"),
        lambda p: setattr(p, "est_quaternion_z", 1.0),
        lambda p: setattr(p, "not_a_field", 1.0),
    ],
    ids=["assign", "delete", "assign-last", "new-name"],
)
def test_packets_cannot_change(change):
    packet = Packet(*range(28))
    with pytest.raises(AttributeError):
        change(packet)
    assert values_of(packet) == [float(i) for i in range(28)]


MAKERS = [Packet.default_zero, lambda: Packet(*range(28))]


@pytest.mark.parametrize("make", MAKERS, ids=["default_zero", "constructor"])
def test_free_list_reuses_the_most_recently_released_first(make):
    drained = [make() for _ in range(20)]  # whatever the list held is in use now
    released = [make() for _ in range(30)]
    ids = [id(packet) for packet in released]
    for i in range(30):  # released in order: the first 20 fill the list, the rest are freed
        released[i] = None
    reused = [make() for _ in range(21)]
    assert [id(packet) for packet in reused[:20]] == ids[19::-1]
    assert id(reused[20]) not in ids[:20]
    del drained


@pytest.mark.parametrize("batch", [1, 50], ids=["reuse-only", "reuse-and-free"])
def test_class_reference_count_is_steady(batch):
    warm = [Packet.default_zero() for _ in range(batch + 20)]
    del warm  # the free list is full from here on
    before = sys.getrefcount(Packet)
    for _ in range(100_000 // batch):
        packets = [Packet.default_zero() for _ in range(batch)]
    del packets
    assert sys.getrefcount(Packet) == before
