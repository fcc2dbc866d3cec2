#!/usr/bin/env python3
"""An unpaced log replay: its rate, what reaches the board, and the memory it
holds.

    PYTHONPATH=build/py/python python3 benchmarks/replay_bench.py
    python3 benchmarks/replay_bench.py --module new=build/py/python --module old=other/build/py/python

Cases, each on the same logs of --records records at one timestamp:
- board: records per second that the simulated board of
  examples/simulated_board.py on a pty takes (it reads and decodes every
  frame in Python), from start_mock_log_stream() to the last record;
- mock: the same, for a mock client whose script takes every identifier
  from its MockDeviceHandle;
- lost: on a pty whose far end reads as fast as it can, the count returned
  by stop_mock_log_stream() once is_mock_log_streaming() is False, less the
  records the board has once the `with` block is left at once;
- lost-board: the same with the simulated board;
- after-cancel: the same replay as lost's, left only once the board has everything:
  the records that reach the board after the stream's own Cancel;
- old-in-next: to a board that reads at the wire's rate (200 kB/s), a
  replay stopped 0.3 s in and another log replayed at once, for 1 s: the
  records of the first log that reach the board after the second Mock;
- rss: the growth of the resident set over 3 s of replaying a 9 MiB log to
  a board that reads at the wire's rate (200 kB/s), in bytes.

With several --module builds, each round runs every build once, in turn,
each in a child process of its own, and each line gives the median
records/s of every build and its ratio to the first build's. The machines
are shared and noisy: compare ratios from one run.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

CHILD = r"""
import os, select, sys, threading, time
sys.path.insert(0, sys.argv[3])
import simulated_board as sim
import zelk_client

case, log, records = sys.argv[1], sys.argv[2], int(sys.argv[4])
other_log = log + ".other"


class Pty:
    # The board's side of a pty: reads everything, as fast as it can or at
    # `rate` bytes/s, keeping it unless told not to, and answers each
    # replay's Mock command in advance.
    def __init__(self, rate=None, keep=True):
        self.keep = keep
        self.master, slave = os.openpty()
        sim._make_raw(slave)
        self.path = os.ttyname(slave)
        self.raw = bytearray()
        self.done = threading.Event()
        for _ in range(2):
            os.write(self.master, sim.encode_frame(sim.RESPONSE_HEADER, sim.MOCK, b""))
        threading.Thread(target=self.read, args=(rate,), daemon=True).start()

    def read(self, rate):
        while not self.done.is_set():
            if rate:
                data = os.read(self.master, rate // 100)
                if self.keep:
                    self.raw += data
                time.sleep(0.01)
            elif select.select([self.master], [], [], 0.05)[0]:
                self.raw += os.read(self.master, 1 << 16)

    def replays(self):
        # Once nothing has come for 0.5 s: per Mock command, the mock frames'
        # first data bytes (the log's mark) and where the first Cancel came.
        last = -1
        while len(self.raw) != last:
            last = len(self.raw)
            time.sleep(0.5)
        runs = []
        for f in sim.FrameScanner((sim.COMMAND_HEADER, sim.MOCK_HEADER)).feed(bytes(self.raw)):
            if f.header == sim.COMMAND_HEADER and f.identifier == sim.MOCK:
                runs.append(([], None))
            elif f.header == sim.COMMAND_HEADER and f.identifier == sim.CANCEL and runs[-1][1] is None:
                runs[-1] = (runs[-1][0], len(runs[-1][0]))
            elif f.header == sim.MOCK_HEADER and f.identifier != ord("H"):
                runs[-1][0].append(f.payload[4])
        return runs


def rss():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


if case in ("lost", "after-cancel"):
    pty = Pty()
    with zelk_client.ZELKClient(pty.path, timeout=0.05) as client:
        client.start_mock_log_stream(log, realtime=False)
        while client.is_mock_log_streaming():
            time.sleep(0.001)
        count = client.stop_mock_log_stream(cancel_device=False)
        if case == "after-cancel":
            pty.replays()
    (frames, cancel), = pty.replays()
    print(count - len(frames) if case == "lost" else len(frames) - cancel)
    sys.exit()
if case == "lost-board":
    with sim.SimulatedBoard(rate=0, keep_mock_frames=0) as board:
        with zelk_client.ZELKClient(board.path) as client:
            client.start_mock_log_stream(log, realtime=False)
            while client.is_mock_log_streaming():
                time.sleep(0.001)
            count = client.stop_mock_log_stream(cancel_device=False)
        last = -1
        while board.mock_record_count != last:
            last = board.mock_record_count
            time.sleep(0.5)
    print(count - last)
    sys.exit()
if case == "old-in-next":
    pty = Pty(rate=200_000)
    with zelk_client.ZELKClient(pty.path, timeout=0.05) as client:
        client.start_mock_log_stream(log, realtime=False)
        time.sleep(0.3)
        client.stop_mock_log_stream()
        client.start_mock_log_stream(other_log, realtime=False)
        time.sleep(1.0)
        client.stop_mock_log_stream()
    _, (frames, _) = pty.replays()
    print(sum(1 for mark in frames if mark == 1))
    sys.exit()
if case == "rss":
    pty = Pty(rate=200_000, keep=False)
    with zelk_client.ZELKClient(pty.path, timeout=0.05) as client:
        before = rss()
        client.start_mock_log_stream(log + ".9mib", realtime=False)
        time.sleep(3.0)
        print(rss() - before)
        client.stop_mock_log_stream()
    sys.exit()
if case == "board":
    with sim.SimulatedBoard(rate=0, keep_mock_frames=0) as board, zelk_client.ZELKClient(board.path) as client:
        t0 = time.perf_counter()
        client.start_mock_log_stream(log, realtime=False)
        if not board.wait_until(lambda b: b.mock_record_count >= records, timeout=600.0):
            sys.exit(f"the board took {board.mock_record_count} of {records} records")
        took = time.perf_counter() - t0
        client.stop_mock_log_stream()
else:
    client, handle = zelk_client.ZELKClient.new_mock(timeout=0.1)
    handle.inject_response(sim.MOCK, b"\x01")
    t0 = time.perf_counter()
    client.start_mock_log_stream(log, realtime=False, cancel_on_finish=False)
    seen = 0
    while seen < records + 2:  # the Mock command, the header, the records
        if handle.wait_for_command_identifier(5.0) is None:
            sys.exit(f"the script took {seen - 2} of {records} records")
        seen += 1
    took = time.perf_counter() - t0
    client.stop_mock_log_stream(cancel_device=False)
    client.stop()
print(records / took)
"""


# Case: what its figure is, and whether more is better.
CASES = {"board": ("records/s", True), "mock": ("records/s", True), "lost": ("records lost", False),
         "lost-board": ("records lost", False),
         "after-cancel": ("records after the Cancel", False), "old-in-next": ("old records", False),
         "rss": ("bytes of RSS growth", False)}


def write_log(path: Path, records: int, mark: int = 1) -> None:
    # 'B' records (11 bytes) at one timestamp, whose data starts with `mark`:
    # the log's pace is the link's.
    path.write_bytes(bytes(234) + (b"B" + bytes([0, 0, 0, 0, mark, 2, 3, 4, 5, 6])) * records)


def run_child(module_dir: str, case: str, log: Path, records: int) -> float:
    env = dict(os.environ, PYTHONPATH=module_dir)
    child = subprocess.run([sys.executable, "-c", CHILD, case, str(log), str(EXAMPLES), str(records)], env=env,
                           capture_output=True, text=True, timeout=900)
    if child.returncode != 0:
        raise SystemExit(f"{module_dir} {case}: {child.stderr.strip() or child.stdout.strip()}")
    return float(child.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", metavar="NAME=DIR",
                        help="a build of the module (the folder holding it); default: PYTHONPATH's")
    parser.add_argument("--records", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default=",".join(CASES), help="cases, comma-separated: " + ", ".join(CASES))
    args = parser.parse_args()
    modules = [m.split("=", 1) for m in args.module] if args.module else [["ours", os.environ.get("PYTHONPATH", "")]]
    cases = args.only.split(",")

    with tempfile.TemporaryDirectory() as folder:
        log = Path(folder) / "flat.log"
        write_log(log, args.records)
        write_log(Path(f"{log}.other"), args.records, mark=2)
        write_log(Path(f"{log}.9mib"), (9 << 20) // 11)
        rates = {(case, name): [] for case in cases for name, _ in modules}
        for _ in range(args.rounds):
            for case in cases:
                for name, module_dir in modules:
                    rates[case, name].append(run_child(module_dir, case, log, args.records))
    print(f"unpaced replay of {args.records:,} records, median of {args.rounds} rounds")
    for case in cases:
        unit, more_is_better = CASES[case]
        first = statistics.median(rates[case, modules[0][0]])
        figures = []
        for name, _ in modules:
            median = statistics.median(rates[case, name])
            ratio = f" ({median / first:.2f}x)" if more_is_better and first else ""
            figures.append(f"{name} {median:,.0f}{ratio}")
        print(f"  {case:12} {unit:26} " + "  ".join(figures))


if __name__ == "__main__":
    main()
