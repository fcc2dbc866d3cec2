#!/usr/bin/env python3
"""A tour of zelk_client against the simulated board.

It reads the board's identity and settings, changes the settings, collects
telemetry, runs a magnetometer calibration and checks that it recovers the
board's ellipsoid, and replays a small recorded log in mock mode. Every step
checks what it got; the first failed check ends the demo with exit status 1
and says what went wrong.

    python3 examples/demo.py              # the log as fast as it can go
    python3 examples/demo.py --speed 20   # the log paced, at 20 times real time
"""

from __future__ import annotations

import argparse
import collections
import sys
import tempfile
import time
from pathlib import Path

from simulated_board import SimulatedBoard, BoardConfig, PROTOCOL_UART, read_recorded_log, write_recorded_log

TELEMETRY_SECONDS = 2.0
CALIBRATION_SECONDS = 3.0
LOG_RECORDS = 3000
# The fit runs in single precision on exact readings; these bounds leave room
# for its rounding and nothing more.
OFFSET_TOLERANCE_MICROTESLAS = 0.5
MATRIX_TOLERANCE = 0.02  # relative to the largest element of the matrix
STREAM_DEADLINE_SECONDS = 30.0


class DemoFailure(Exception):
    """A check of the demo failed."""


def check(condition: bool, message: str) -> None:
    if not condition:
        raise DemoFailure(message)


def say(text: str = "") -> None:
    # Flushed at once: the calibration run writes its own line straight to
    # file descriptor 1, and it must come out in order with ours.
    print(text, flush=True)


def fmt(values) -> str:
    return "[" + ", ".join(f"{v:.5g}" for v in values) + "]"


def show_device(client, board: SimulatedBoard, zelk_client) -> None:
    info = client.get_device_info()
    check(info is not None, "the board did not answer get_device_info")
    say(f"device info: id 0x{info.id:016X}, firmware {info.firmware_version!r}")
    check(info.id == board.device_id and info.firmware_version == board.firmware_version,
          f"device info {info.id:#x}/{info.firmware_version!r} is not the board's "
          f"{board.device_id:#x}/{board.firmware_version!r}")

    config = client.get_device_config()
    check(config is not None, "the board did not answer get_device_config")
    say(f"device config: name {config.name!r}, frequency {config.frequency} Hz, protocol {config.protocol!r}")

    wanted = ("zelk-demo", 400, zelk_client.DeviceProtocol.UART)
    check(client.set_device_config(*wanted) is True, "the board did not acknowledge set_device_config")
    config = client.get_device_config()
    check(config is not None, "the board did not answer get_device_config after the change")
    say(f"changed to:    name {config.name!r}, frequency {config.frequency} Hz, protocol {config.protocol!r}")
    check((config.name, config.frequency, config.protocol) == wanted,
          f"the config read back is {config.name!r}/{config.frequency}/{config.protocol!r}, "
          f"not the one set, {wanted}")
    check(board.config == BoardConfig("zelk-demo", 400, PROTOCOL_UART),
          f"the board keeps {board.config}, not the config set")


def collect_telemetry(client, board: SimulatedBoard) -> None:
    backlog = client.get_data_packets()
    start = time.monotonic()
    window = []
    while time.monotonic() - start < TELEMETRY_SECONDS:
        time.sleep(0.01)
        window += client.get_data_packets()
    elapsed = time.monotonic() - start
    packets = backlog + window
    check(len(window) > 0, f"no telemetry in {TELEMETRY_SECONDS:.0f} s")

    # Sample k of the board carries the timestamp k / rate: a gap in the
    # sample numbers is a lost packet, a step back one out of order.
    first = round(packets[0].timestamp_seconds * board.rate)
    for i, packet in enumerate(packets):
        seq = round(packet.timestamp_seconds * board.rate)
        check(seq == first + i, f"telemetry packet {i} is sample {seq}, expected {first + i}: "
                                f"a packet was lost or came out of order")
    say(f"telemetry: {len(window)} packets in {elapsed:.2f} s, {len(window) / elapsed:.0f}/s "
        f"(the board sends {board.rate:.0f}/s); {len(packets)} in a row with none lost")
    last = packets[-1]
    say(f"  last: t {last.timestamp_seconds:.4f} s, {last.temperature_celsius:.2f} °C, "
        f"{last.pressure_pascals:.1f} Pa, field ({last.magnetic_field_x_microteslas:.2f}, "
        f"{last.magnetic_field_y_microteslas:.2f}, {last.magnetic_field_z_microteslas:.2f}) µT, "
        f"attitude ({last.est_quaternion_w:.4f}, {last.est_quaternion_x:.4f}, "
        f"{last.est_quaternion_y:.4f}, {last.est_quaternion_z:.4f})")


def calibrate(client, board: SimulatedBoard) -> None:
    say(f"magnetometer calibration: collecting for {CALIBRATION_SECONDS:.0f} s ...")
    applied = client.run_and_apply_magnetometer_calibration(CALIBRATION_SECONDS)
    check(applied is True, f"the calibration run returned {applied!r}, not True "
                           "(None: no fit or no acknowledgement)")
    client.get_data_packets()  # the telemetry that piled up meanwhile

    calibration = client.get_calibration()
    check(calibration is not None, "the board did not answer get_calibration")
    offsets, matrix = calibration.magnetometer_offsets, calibration.magnetometer_scale_matrix
    want_offsets, want_matrix = board.ellipsoid.expected_calibration()
    say(f"  offsets  on the board {fmt(offsets)}")
    say(f"           of the ellipsoid {fmt(want_offsets)}")
    say(f"  matrix   on the board {fmt(matrix)}")
    say(f"           of the ellipsoid {fmt(want_matrix)}")
    offset_error = max(abs(a - b) for a, b in zip(offsets, want_offsets))
    scale = max(abs(v) for v in want_matrix)
    matrix_error = max(abs(a - b) for a, b in zip(matrix, want_matrix)) / scale
    check(offset_error <= OFFSET_TOLERANCE_MICROTESLAS,
          f"the offsets are {offset_error:.3g} µT off (at most {OFFSET_TOLERANCE_MICROTESLAS} allowed)")
    check(matrix_error <= MATRIX_TOLERANCE,
          f"the matrix is {matrix_error:.2%} off (at most {MATRIX_TOLERANCE:.0%} allowed)")
    say(f"  recovered: offsets within {offset_error:.2g} µT, matrix within {matrix_error:.2%}")


def replay_log(client, board: SimulatedBoard, speed: float | None) -> None:
    with tempfile.TemporaryDirectory(prefix="zelk-demo-") as tmp:
        path = Path(tmp) / "flight.log"
        records = write_recorded_log(path, LOG_RECORDS)
        header, frames = read_recorded_log(path)
        pace = "as fast as it goes" if speed is None else f"at {speed:g} times real time"
        say(f"mock stream: replaying {records} records {pace} ...")
        if speed is None:
            client.start_mock_log_stream(str(path), realtime=False)
        else:
            client.start_mock_log_stream(str(path), realtime=True, speed=speed)
        deadline = time.monotonic() + STREAM_DEADLINE_SECONDS
        while client.is_mock_log_streaming():
            check(time.monotonic() < deadline, f"the mock stream still runs after {STREAM_DEADLINE_SECONDS:.0f} s")
            time.sleep(0.05)
        # The stream sent its own Cancel at the end; no second one is needed.
        sent = client.stop_mock_log_stream(cancel_device=False)

    board.wait_until(lambda b: b.mock_record_count >= records, timeout=10.0)
    counts = {chr(k): n for k, n in sorted(board.mock_frame_counts.items())}
    by_letter = dict(sorted(collections.Counter(chr(letter) for letter, _ in frames).items()))
    say(f"  the log holds {records} records {by_letter}; the client sent {sent}; "
        f"the board received {board.mock_record_count} {counts}")
    check(sent == records, f"the client reports {sent} frames sent for a log of {records} records")
    check(board.mock_frames == [(ord("H"), header)] + frames,
          "the frames the board received are not the log's header and records, whole and in order")
    say("  every frame arrived whole and in order")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speed", type=float, help="replay the log paced, at this speed (default: unpaced)")
    args = parser.parse_args(argv)
    try:
        import zelk_client
    except ImportError as exc:
        print(f"demo: cannot import zelk_client ({exc}); build and install it first: "
              "bash scripts/demo.sh", file=sys.stderr)
        return 2

    started = time.monotonic()
    try:
        with SimulatedBoard() as board:
            say(f"simulated board at {board.path}")
            with zelk_client.ZELKClient(board.path) as client:
                show_device(client, board, zelk_client)
                collect_telemetry(client, board)
                calibrate(client, board)
                replay_log(client, board, args.speed)
    except DemoFailure as failure:
        print(f"demo failed: {failure}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"demo failed: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    say(f"demo finished in {time.monotonic() - started:.1f} s: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
