#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the byte vectors the
unit tests use. Run it again after changing a seed; the fuzz script copies the
corpora into the build directory and never writes here."""

import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def hexb(text):
    return bytes.fromhex(text)


def crc16_kermit(data, crc=0):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def frame(header, identifier, payload):
    head = struct.pack("<HHI", header, identifier, len(payload))
    return head + payload + struct.pack("<H", crc16_kermit(head + payload))


COMMAND, RESPONSE, TELEMETRY, MOCK = 0xB66B, 0x5AA5, 0xA55A, 0x6BB6

CANCEL_ACK = hexb("A5 5A FF 00 01 00 00 00 01 C4 CD")
REBOOT_ANSWER = hexb("A5 5A 04 00 00 00 00 00 47 61")
UNKNOWN_ID_9 = hexb("A5 5A 09 00 01 00 00 00 01 58 02")
CANCEL_ECHO = hexb("6B B6 FF 00 00 00 00 00 DD 81")
INFO_PAYLOAD = hexb("01 02 00 00 00 00 00 00 31 2E 32 2E 33 00 FF FF")
CONFIG_PAYLOAD = hexb("61 FF 62") + bytes(29) + hexb("C8 00 03")
CALIBRATION_PAYLOAD = b"".join(struct.pack("<f", float(i)) for i in range(36))


def telemetry_payload(timestamp):
    return struct.pack("<d", timestamp) + bytes((i * 31 + 7) & 0xFF for i in range(8, 116))


def chunked(sizes, stream, flags=0):
    """The chunked-input layout of fuzz_support.hpp: flags and size count, sizes, stream."""
    return bytes([flags << 4 | len(sizes)]) + bytes(sizes) + stream


def record(letter, ts, data):
    return letter.encode() + struct.pack("<I", ts) + data


def sphere_as_angles(count):
    # Mode 2 of the fit target, scale 1: centre (1, -0.5, 2) in 1/64, semi-axes 12.5, 10 and 7.5 in
    # 1/16 (minus one), a rotation; the origin lies inside, so the set fits.
    head = bytes([2, 32]) + struct.pack("<hhh", 64, -32, 128) + bytes([199, 159, 119, 20, 40, 60])
    return head + b"".join(bytes([(k * 37) & 0xFF, (k * 91) & 0xFF]) for k in range(count))


SEEDS = {
    "framed_packet": {
        "get_device_info": hexb("6B B6 01 00 00 00 00 00 DC 78"),
        "cancel_command": CANCEL_ECHO,
        "response_empty": hexb("A5 5A 01 00 00 00 00 00 C0 75"),
        "cancel_ack": CANCEL_ACK,
        "telemetry_zeros": hexb("5A A5 00 00 74 00 00 00") + bytes(116) + hexb("76 26"),
        "mock_record": frame(MOCK, ord("B"), hexb("E8 03 00 00 01 02 03 04 05 06")),
        "bad_crc": hexb("A5 5A FF 00 01 00 00 00 01 CD C4"),
    },
    "data_parser": {
        "one_feed": chunked([], CANCEL_ACK + frame(TELEMETRY, 0x1234, telemetry_payload(2.5))),
        "bytewise": chunked([1], frame(TELEMETRY, 0, telemetry_payload(4.0)) + CANCEL_ACK),
        "mixed_sizes": chunked(
            [3, 17, 0, 250],
            hexb("00 5A 11 A5 A5 FF 5A") + frame(RESPONSE, 3, b"\x01") + REBOOT_ANSWER + UNKNOWN_ID_9
            + CANCEL_ECHO + frame(RESPONSE, 8, CALIBRATION_PAYLOAD) + frame(RESPONSE, 1, INFO_PAYLOAD)),
        "false_heads": chunked(
            [9, 40],
            hexb("5A A5 00 00 14 00 00 00") + CANCEL_ACK + bytes([0xEE] * 11)
            + hexb("5A A5 00 00 FF FF FF FF") + frame(RESPONSE, 2, CONFIG_PAYLOAD)),
        "sealed": chunked([5, 64], hexb("5A A5 07 00 74 00 00 00") + bytes(118) + hexb("A5 5A 01 00 10 00 00 00")
                          + INFO_PAYLOAD + bytes(2), flags=1),
    },
    "device_response": {
        "device_info": struct.pack("<H", 1) + INFO_PAYLOAD,
        "device_config": struct.pack("<H", 2) + CONFIG_PAYLOAD,
        "calibration_values": struct.pack("<H", 8) + CALIBRATION_PAYLOAD,
        "cancel_ack": struct.pack("<H", 255) + b"\x01",
        "reboot": struct.pack("<H", 4),
        "unknown": struct.pack("<H", 9) + b"\x01",
    },
    "telemetry_payload": {
        "fields": hexb("00 00 00 00 00 00 F0 3F 00 00 C8 41")
        + b"".join(struct.pack("<f", 100.0 + k) for k in range(1, 27)),
        "nan_and_longer": bytes((i * 7) & 0xFF for i in range(60)) + hexb("45 23 A1 7F")
        + bytes((i * 7) & 0xFF for i in range(64, 116)) + hexb("01 02 03 04"),
        "short": bytes(115),
    },
    "log_parser": {
        "one_record": chunked([], record("B", 1000, hexb("01 02 03 04 05 06"))),
        "kinds_bytewise": chunked(
            [1], record("M", 5, hexb("09 08 07 06 05 04 03")) + record("I", 6, bytes(range(1, 16)))
            + record("B", 7, bytes([0xAB] * 6))),
        "wrapped_clock": chunked([7, 3], record("M", 4294967040, bytes(7)) + b"\x7f" + record("M", 256, bytes(7))),
        "padding_then_end": chunked(
            [16, 7], record("B", 1, bytes(6)) + bytes(20) + record("B", 2, bytes(6)) + bytes(21)
            + record("B", 3, bytes(6))),
        "truncated": chunked([4], record("I", 1234, bytes([0xAB] * 15))[:13]),
    },
    "ellipsoid_fit": {
        "sphere_raw": bytes([0]) + b"".join(
            struct.pack("<fff", 10 + 50 * x, -5 + 50 * y, 20 + 50 * z)
            for x, y, z in [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1),
                            (0.6, 0.8, 0), (0, 0.6, 0.8), (0.8, 0, 0.6), (-0.6, -0.8, 0), (0, -0.6, 0.8),
                            (0.48, 0.6, 0.64)]),
        "integers": bytes([1, 64]) + b"".join(struct.pack("<hhh", 3 * k - 20, (k * k) % 17, 50 - k) for k in range(16)),
        "sphere_angles": sphere_as_angles(40),
        "too_few": bytes([0]) + bytes(12 * 9),
        # Found by the fuzzer: samples on one line (x = 1, y about 0, z = +-1/16),
        # a degenerate set, came out as a result with NaN offsets and scale.
        "collinear": bytes([0]) + struct.pack("<fff", 1, 0, 0.0625) * 18
        + struct.pack("<fff", 1, -1.87839611e-19, -0.0625) * 3 + struct.pack("<fff", 1, 0, -0.0625)
        + struct.pack("<fff", 1, 0, 0.0625) * 18,
    },
}


def main():
    for target, seeds in SEEDS.items():
        directory = ROOT / target
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir(parents=True)
        for name, data in seeds.items():
            (directory / name).write_bytes(data)


if __name__ == "__main__":
    main()
