"""A board that stops taking bytes must not hold the client: every way of
ending a client finishes promptly, whether the port's output never drains
(a USB serial device whose far end stopped reading, simulated here by an
interposed C library, whose close then also waits while output is queued)
or a client without write time-out (timeout=0) waits for a
pseudo-terminal that the board no longer reads.

Each case runs the client in a child process (tests/stuck_board/), so that
the interposer can be preloaded and the process's own exit can be timed.
"""

import json
import os
import queue
import select
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import zelk_client

from support import EXAMPLES, PtyPair, sim

HERE = Path(__file__).resolve().parent / "stuck_board"
SANITIZED = bool(os.environ.get("ZELK_SANITIZED"))
# What each way of ending may take; a sanitized interpreter exits slowly.
END_BOUND_SECONDS = 3.0 if SANITIZED else 1.0
EXIT_BOUND_SECONDS = 6.0 if SANITIZED else 3.0  # the whole interpreter's exit
STUCK = 8.0  # a child still running after this much more is held for good

WAYS = ["stop_mock_log_stream", "stop", "exit", "release", "process_exit"]


@pytest.fixture(scope="module")
def never_drained(tmp_path_factory):
    """The interposer as a shared library, built with the system's C compiler."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler to build the interposer")
    library = tmp_path_factory.mktemp("interposer") / "never_drained.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(HERE / "never_drained.c"), "-ldl"],
                   check=True)
    return str(library)


@pytest.fixture(scope="module")
def long_log(tmp_path_factory):
    """50,000 records at one timestamp: an unpaced replay outlasts each case."""
    path = tmp_path_factory.mktemp("stuck") / "long.log"
    path.write_bytes(b"test log".ljust(sim.LOG_HEADER_SIZE, b"\x00") + (b"B" + bytes(10)) * 50_000)
    return str(path)


class StallingBoard:
    """The board's side of a pty pair: acknowledges mock mode, reads flat out
    until `limit` bytes have come, then takes nothing until everything()."""

    def __init__(self, pair, limit):
        self._pair = pair
        self._limit = limit
        self._raw = bytearray()
        self.stalled = threading.Event()
        self._resumed = threading.Event()
        pair.answer(sim.MOCK)  # waits in the pty for the Mock command
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while len(self._raw) < self._limit:
            if select.select([self._pair.master], [], [], 0.05)[0]:
                self._raw += os.read(self._pair.master, self._limit - len(self._raw))
        self._pair.hold_output()
        self.stalled.set()
        self._resumed.wait()

    def received(self):
        return len(self._raw)

    def everything(self, quiet=0.3):
        """Resume reading; every byte the client wrote, once none has come for `quiet` s."""
        self._resumed.set()
        self._thread.join()
        self._pair.hold_output(False)
        while select.select([self._pair.master], [], [], quiet)[0]:
            try:
                data = os.read(self._pair.master, 1 << 16)
            except OSError:  # EIO: no writer left and nothing queued
                break
            if not data:
                break
            self._raw += data
        return bytes(self._raw)


def whole_records(raw):
    """The log records among the whole mock frames the board was given."""
    frames = sim.FrameScanner((sim.COMMAND_HEADER, sim.MOCK_HEADER)).feed(raw)
    return sum(1 for f in frames if f.header == sim.MOCK_HEADER and f.identifier != sim.LOG_HEADER_IDENTIFIER)


class Child:
    """The client's script in a child process, read a JSON line at a time."""

    def __init__(self, script, *args, preload=None):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), str(EXAMPLES)) if p)
        if preload:
            # After a sanitizer's runtime, which must come first.
            env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), preload) if p)
        self.process = subprocess.Popen([sys.executable, str(HERE / script), *map(str, args)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read_lines, daemon=True)
        self._reader.start()

    def _read_lines(self):
        for text in self.process.stdout:
            self._lines.put(text)
        self._lines.put("")

    def line(self, timeout=STUCK):
        try:
            text = self._lines.get(timeout=timeout)
        except queue.Empty:
            pytest.fail(f"the child said nothing for {timeout} s")
        assert text, f"the child ended: {self.process.wait()} {self.process.stderr.read()}"
        return json.loads(text)

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def ending(self):
        """How the child's ending went: its report, and its exit's seconds
        counted from its last line for a process exit."""
        start = time.monotonic()
        report = self.line()
        if report["step"] == "exiting":
            try:
                self.process.wait(timeout=STUCK)
            except subprocess.TimeoutExpired:
                pytest.fail(f"the process did not exit within {STUCK} s")
            report = {"step": "ended", "seconds": time.monotonic() - start, "count": None, "errors": None}
        assert self.process.wait(timeout=STUCK) == 0, self.process.stderr.read()
        return report

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._reader.join()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


@pytest.fixture
def children():
    made = []

    def start(*args, **kwargs):
        made.append(Child(*args, **kwargs))
        return made[-1]

    yield start
    for child in made:
        child.kill()


@pytest.mark.parametrize("how", WAYS)
def test_a_port_whose_output_never_drains_still_answers_and_ends_promptly(children, never_drained, long_log, how):
    with sim.SimulatedBoard(rate=100.0) as board:
        child = children("client_script.py", board.path, 0.1, long_log, how, preload=never_drained)
        streaming = child.line()
        assert streaming == {"step": "streaming", "info": True}
        child.go()
        ended = child.ending()
    assert ended["seconds"] < END_BOUND_SECONDS
    # A drain that gives up is no failure of the link.
    assert ended["errors"] in (None, [])


@pytest.mark.parametrize("request_first", [False, True], ids=["", "after a request"])
@pytest.mark.parametrize("how", WAYS)
def test_a_client_without_write_time_out_ends_promptly_when_the_board_stops_reading(children, long_log, how,
                                                                                    request_first):
    pair = PtyPair()
    try:
        board = StallingBoard(pair, limit=200_000)
        child = children("client_script.py", pair.path, 0.0, long_log, how, *(["request"] if request_first else []))
        assert child.line()["step"] == "streaming"
        assert board.stalled.wait(STUCK), f"the replay stalled at {board.received()} bytes"
        time.sleep(0.3)  # the client's writes wait by now
        child.go()
        if request_first:
            assert child.line() == {"step": "request", "info": False}
        ended = child.ending()
        raw = board.everything()
    finally:
        pair.close()
    assert ended["seconds"] < END_BOUND_SECONDS
    if ended["count"] is not None:
        assert ended["count"] == whole_records(raw)
    if ended["errors"] is not None:
        # The write that waited out its grace failed as a timed-out write does.
        assert ended["errors"] == ["Operation timed out"]


@pytest.mark.parametrize("after_a_stop", [False, True], ids=["", "after a stop"])
def test_a_slow_board_is_waited_for_while_no_stop_is_asked(pty_pair, after_a_stop):
    """Without write time-out a command waits for a board that takes its
    bytes late, also once an earlier stop has been handled."""
    with zelk_client.ZELKClient(pty_pair.path, timeout=0.0) as client:
        if after_a_stop:
            client.stop_mock_log_stream()  # no replay: its Cancel alone
            assert [f.identifier for f in pty_pair.read_frames(1)] == [sim.CANCEL]
        pty_pair.hold_output()
        client.reboot()
        time.sleep(0.5)
        assert client.is_running()
        pty_pair.hold_output(False)
        assert pty_pair.read_frames(len(pty_pair.frames) + 1)[-1].identifier == sim.REBOOT
        client.ensure_ok()


CLOSINGS = ["release_after_stop", "release_running", "exit_global", "exit_cycle", "exit_held_by_thread"]


@pytest.mark.parametrize("how", CLOSINGS)
def test_a_port_that_keeps_its_output_is_closed_promptly(children, never_drained, long_log, how):
    """The port keeps what was written queued, and its close waits 30 s while
    anything is, as the kernel's does for a USB device whose far end stopped
    reading; the process's exit closes what is still open the same way."""
    with sim.SimulatedBoard(rate=100.0) as board:
        child = children("queued_output_script.py", board.path, long_log, how, preload=never_drained)
        assert child.line() == {"step": "ready", "info": True}
        child.go()
        ended = child.ending()
    assert ended["seconds"] < (EXIT_BOUND_SECONDS if how.startswith("exit") else END_BOUND_SECONDS)


def test_the_cancel_of_leaving_with_reaches_a_board_when_the_client_is_released_at_once(pty_pair):
    """What the board has taken is not discarded at the close: a pty's queue
    reads as empty while its reader has not read yet, and a discard would
    drop that. The board here reads only once the client is gone."""
    with zelk_client.ZELKClient(pty_pair.path) as client:
        pass
    del client
    assert [f.identifier for f in pty_pair.read_frames(1)] == [sim.CANCEL]


@pytest.mark.parametrize("rate", [0.0, 100.0], ids=["silent board", "telemetry"])
def test_the_drain_after_a_request_gives_way_to_its_answer(children, never_drained, long_log, rate):
    """While the output never drains, the drain after each request (up to the
    client's 1 s time-out) ends once the board's answer is waiting."""
    with sim.SimulatedBoard(rate=rate) as board:
        child = children("queued_output_script.py", board.path, long_log, "requests", preload=never_drained)
        assert child.line() == {"step": "ready", "info": True}
        child.go()
        ended = child.line()
    assert ended["answered"] == [True] * 6
