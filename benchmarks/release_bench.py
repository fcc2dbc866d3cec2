#!/usr/bin/env python3
"""What a client's life on a healthy board costs at its end: a `with` block
(start, then stop with its Cancel) followed by the release of the client
(the port's close), --cycles times, on the simulated board of
examples/simulated_board.py on a pty.

    PYTHONPATH=build/py/python python3 benchmarks/release_bench.py
    python3 benchmarks/release_bench.py --module new=build/py/python --module old=other/folder

Each line gives the median milliseconds of the whole cycle and of the
release alone. With several --module builds, each round runs every build
once, in turn, each in a child process of its own, and the ratios are to
the first build's. The machines are shared and noisy: compare ratios from
one run.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import simulated_board as sim
import zelk_client

cycles = int(sys.argv[2])
whole, release = [], []
with sim.SimulatedBoard() as board:
    for _ in range(cycles):
        start = time.perf_counter()
        with zelk_client.ZELKClient(board.path) as client:
            pass
        left = time.perf_counter()
        del client
        end = time.perf_counter()
        whole.append(end - start)
        release.append(end - left)
print(json.dumps({"whole": whole, "release": release}))
"""


def run_child(module_dir: str, cycles: int) -> dict:
    env = dict(os.environ, PYTHONPATH=module_dir)
    child = subprocess.run([sys.executable, "-c", CHILD, str(EXAMPLES), str(cycles)], env=env,
                           capture_output=True, text=True)
    if child.returncode != 0:
        raise SystemExit(f"{module_dir}: {child.stderr.strip() or child.stdout.strip()}")
    return json.loads(child.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", action="append", metavar="NAME=DIR",
                        help="a build of the module (the folder holding it); default: PYTHONPATH's")
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    modules = [m.split("=", 1) for m in args.module] if args.module else [["ours", os.environ.get("PYTHONPATH", "")]]

    times = {(part, name): [] for part in ("whole", "release") for name, _ in modules}
    for _ in range(args.rounds):
        for name, module_dir in modules:
            result = run_child(module_dir, args.cycles)
            for part in ("whole", "release"):
                times[part, name] += result[part]

    for part, label in (("whole", "with block + release"), ("release", "release alone")):
        first = statistics.median(times[part, modules[0][0]])
        cells = []
        for name, _ in modules:
            median = statistics.median(times[part, name])
            cells.append(f"{name} {median * 1e3:.3f} ms ({median / first:.2f}x)")
        print(f"{label:22s} " + ", ".join(cells))


if __name__ == "__main__":
    main()
