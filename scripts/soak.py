#!/usr/bin/env python3
"""Soak: one client on a simulated board's pty at the board's full telemetry
rate for a given time, polling get_data_packets(), asking for the device
info once a second and replaying a recorded log in a loop.

At the end the board's telemetry is paused and the client drained, and the
run fails (exit status 1) on any lost, repeated or reordered record, any
request left unanswered, any queued error, any replayed log frame missing at
the board, or resident memory grown by more than RSS_GROWTH_LIMIT between
the end of the warm-up and the end.

    SOAK_SECONDS=20 PYTHONPATH=build/py/python python3 scripts/soak.py
"""

import argparse
import hashlib
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import simulated_board as sim  # noqa: E402
from zelk_client import ZELKClient  # noqa: E402

POLL_INTERVAL = 0.005
REQUEST_INTERVAL = 1.0
LOG_RECORDS = 2000  # one second of log at its recorded pace
# Resident memory settles once the client's queues, the interpreter's free
# lists and the allocator's arenas have seen a few replays.
WARM_UP_SECONDS = 5.0
RSS_GROWTH_LIMIT = 8 * 1024 * 1024
DRAIN_SECONDS = 10.0


def rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def thread_cpu_seconds(native_id):
    """User plus system time of one thread of this process."""
    with open(f"/proc/self/task/{native_id}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_cpu_seconds():
    t = os.times()
    return t.user + t.system


class Telemetry:
    """Counts records and checks that each continues the sequence 0, 1, 2, ..."""

    def __init__(self, rate):
        self.rate = rate
        self.received = 0
        self.faults = []

    def take(self, packets):
        if not packets:
            return
        n = self.received
        first, last = packets[0].timestamp_seconds, packets[-1].timestamp_seconds
        if first != n / self.rate or last != (n + len(packets) - 1) / self.rate:
            if len(self.faults) < 10:
                self.faults.append(f"records {n}..{n + len(packets) - 1} carry {first!r}..{last!r}")
        self.received += len(packets)


def soak(seconds, log_path):
    header, records = sim.read_recorded_log(log_path)
    one_replay = [(sim.LOG_HEADER_IDENTIFIER, header)] + records
    replay_digest = b"".join(sim._digest_item(i, p) for i, p in one_replay)
    expected_mock = hashlib.sha256()

    board = sim.SimulatedBoard(keep_mock_frames=0).start()
    board_thread = board._thread.native_id
    failures = []
    try:
        client = ZELKClient(board.path)
        client.start()
        telemetry = Telemetry(board.rate)
        requests = answered = replays = 0
        queued_errors = []

        def check(call, *args, **kwargs):
            try:
                return call(*args, **kwargs)
            except OSError as error:
                queued_errors.append(str(error))
                return None

        started = time.monotonic()
        cpu_started, board_cpu_started = process_cpu_seconds(), thread_cpu_seconds(board_thread)
        rss_start = None
        next_request = started
        end = started + seconds
        while True:
            now = time.monotonic()
            if rss_start is None and now - started >= min(WARM_UP_SECONDS, seconds / 4):
                rss_start = rss_bytes()
            if now >= end:
                break
            telemetry.take(check(client.get_data_packets) or [])
            if not client.is_mock_log_streaming():
                if replays:
                    check(client.stop_mock_log_stream, cancel_device=False)
                check(client.start_mock_log_stream, log_path)
                replays += 1
                expected_mock.update(replay_digest)
            if now >= next_request:
                requests += 1
                info = check(client.get_device_info, timeout_seconds=5.0)
                if info is not None and info.id == board.device_id:
                    answered += 1
                next_request += REQUEST_INTERVAL
            time.sleep(POLL_INTERVAL)
        wall = time.monotonic() - started
        cpu = process_cpu_seconds() - cpu_started
        board_cpu = thread_cpu_seconds(board_thread) - board_cpu_started

        # The last replay runs to its end; then the board pauses its
        # telemetry and the client takes everything that was sent.
        deadline = time.monotonic() + DRAIN_SECONDS
        while client.is_mock_log_streaming() and time.monotonic() < deadline:
            telemetry.take(check(client.get_data_packets) or [])
            time.sleep(POLL_INTERVAL)
        check(client.stop_mock_log_stream, cancel_device=False)
        board.rate = 0.0
        time.sleep(0.1)
        sent = board.telemetry_sent
        while telemetry.received < sent and time.monotonic() < deadline:
            telemetry.take(check(client.get_data_packets) or [])
            time.sleep(POLL_INTERVAL)
        board.wait_until(lambda b: b.mock_record_count >= replays * len(records), max(0.0, deadline - time.monotonic()))
        rss_end = rss_bytes()
        check(client.ensure_ok)
        client.stop()
    finally:
        board.stop()

    mock_received = board.mock_record_count
    print(f"soak: {wall:.1f} s at {board.rate or sim.BOARD_RATE:.1f} telemetry frames/s")
    print(f"  telemetry records: {telemetry.received} received / {sent} sent")
    print(f"  requests answered: {answered} / {requests}")
    print(f"  log replays: {replays}, log records at the board: {mock_received} / {replays * len(records)}")
    print(f"  resident memory: {rss_start / 2**20:.1f} MiB after warm-up, {rss_end / 2**20:.1f} MiB at the end "
          f"({(rss_end - rss_start) / 2**10:+.0f} KiB)")
    print(f"  CPU: process {100 * cpu / wall:.1f} % of one core "
          f"(simulated board thread {100 * board_cpu / wall:.1f} %, client and driver {100 * (cpu - board_cpu) / wall:.1f} %)")

    if telemetry.received != sent:
        failures.append(f"{sent - telemetry.received} telemetry records lost")
    failures += telemetry.faults
    if answered != requests:
        failures.append(f"{requests - answered} requests unanswered")
    if queued_errors:
        failures.append(f"errors reported: {queued_errors[:5]}")
    if mock_received != replays * len(records) or board.mock_digest != expected_mock.hexdigest():
        failures.append("the replayed log frames at the board differ from the log")
    if rss_end - rss_start > RSS_GROWTH_LIMIT:
        failures.append(f"resident memory grew by {(rss_end - rss_start) / 2**20:.1f} MiB")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 600)))
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        log_path = os.path.join(tmp, "soak.log")
        sim.write_recorded_log(log_path, LOG_RECORDS)
        return soak(args.seconds, log_path)


if __name__ == "__main__":
    sys.exit(main())
