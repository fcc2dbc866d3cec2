"""ZELKClient's two longer jobs: the mock log stream and the magnetometer
calibration run."""

import math
import os
import re
import select
import struct
import subprocess
import sys
import threading
import time

import pytest

import zelk_client
from support import (BAD_DURATION, EXAMPLES, MISSING_LOG_TEXT, NEGATIVE_DURATION, exact, queue_stream_error, sim,
                     telemetry_frames, wait_for)

MOCK_ACK = (sim.MOCK, b"\x01")
LOG_HEADER = ord("H")


def identifiers(handle, wait=0.3):
    """Every identifier the client has written, until none comes for `wait` s."""
    seen = []
    while (identifier := handle.wait_for_command_identifier(wait)) is not None:
        seen.append(identifier)
    return seen


@pytest.fixture
def small_log(tmp_path):
    """(path, record letters) of a recorded log of 60 records."""
    path = tmp_path / "small.log"
    sim.write_recorded_log(path, 60)
    _, frames = sim.read_recorded_log(path)
    assert len(frames) == 60
    return str(path), [letter for letter, _ in frames]


@pytest.fixture
def long_log(tmp_path):
    """A log that takes 10 s to play in real time."""
    path = tmp_path / "long.log"
    sim.write_recorded_log(path, 1000, interval_seconds=0.01)
    return str(path)


# --- start_mock_log_stream ---------------------------------------------------


def test_a_queued_error_stops_the_start_before_anything_happens(mock, small_log, tmp_path):
    client, handle = mock
    text = queue_stream_error(client, handle, tmp_path)
    identifiers(handle)
    client.stop()  # joins the failed stream, whose text waits for the next check
    assert not client.is_running()
    with pytest.raises(OSError, match=exact(text)):
        client.start_mock_log_stream(small_log[0])
    assert not client.is_running()
    assert client.ensure_ok() is None  # reported once
    client.start()
    client.reboot()
    assert identifiers(handle) == [sim.REBOOT]  # no Mock command went out


def test_a_start_without_acknowledgement_leaves_the_client_started(mock, small_log):
    client, handle = mock
    t0 = time.monotonic()
    with pytest.raises(OSError, match=exact("Timed out waiting for mock acknowledgement")):
        client.start_mock_log_stream(small_log[0], start_timeout_seconds=0.2)
    assert 0.1 <= time.monotonic() - t0 < 5.0
    assert client.is_running()
    assert not client.is_mock_log_streaming()
    assert identifiers(handle) == [sim.MOCK]


@pytest.mark.parametrize("payload", [b"\x00", b"", b"\x02"])
def test_a_negative_acknowledgement_is_a_rejection(mock, small_log, payload):
    client, handle = mock
    handle.inject_response(sim.MOCK, payload)
    with pytest.raises(OSError, match=exact("Device rejected mock mode")):
        client.start_mock_log_stream(small_log[0])
    assert not client.is_mock_log_streaming()
    assert client.stop_mock_log_stream(cancel_device=False) is None


@pytest.mark.parametrize("timeout, text", [(-1.0, NEGATIVE_DURATION), (math.nan, BAD_DURATION)])
def test_a_bad_start_timeout_is_an_internal_failure(mock, internal_failure, small_log, timeout, text):
    client, handle = mock
    with pytest.raises(internal_failure, match=exact(text)):
        client.start_mock_log_stream(small_log[0], start_timeout_seconds=timeout)
    assert not client.is_running()


def test_a_start_timeout_beyond_the_clock_fails_after_the_mock_command(mock, internal_failure, small_log):
    client, handle = mock
    with pytest.raises(internal_failure, match=exact("overflow when adding duration to instant")):
        client.start_mock_log_stream(small_log[0], start_timeout_seconds=1e19)
    assert client.is_running()
    assert not client.is_mock_log_streaming()
    assert identifiers(handle) == [sim.MOCK]


def test_a_whole_stream_goes_out_in_order_and_a_new_one_may_follow(mock, small_log):
    client, handle = mock
    path, letters = small_log
    handle.inject_response(*MOCK_ACK)
    assert client.start_mock_log_stream(path, realtime=False) is None
    assert wait_for(lambda: not client.is_mock_log_streaming())
    assert identifiers(handle) == [sim.MOCK, LOG_HEADER] + letters + [sim.CANCEL]

    # The finished stream's result is dropped by the next start.
    handle.inject_response(*MOCK_ACK)
    assert client.start_mock_log_stream(path, realtime=False, cancel_on_finish=False) is None
    assert wait_for(lambda: not client.is_mock_log_streaming())
    assert client.stop_mock_log_stream(cancel_device=False) == 60
    assert client.stop_mock_log_stream(cancel_device=False) is None
    assert sim.CANCEL not in identifiers(handle)


def test_a_second_start_while_streaming_is_refused(mock, long_log):
    client, handle = mock
    handle.inject_response(*MOCK_ACK)
    client.start_mock_log_stream(long_log, realtime=True)
    assert client.is_mock_log_streaming()
    with pytest.raises(OSError, match=exact("Mock stream already running")):
        client.start_mock_log_stream(long_log)
    assert client.is_mock_log_streaming()  # the first goes on
    t0 = time.monotonic()
    sent = client.stop_mock_log_stream()
    assert time.monotonic() - t0 < 5.0
    assert isinstance(sent, int) and 0 <= sent < 1000
    assert not client.is_mock_log_streaming()


@pytest.mark.parametrize("log, speed, text", [
    ("absent.log", 1.0, MISSING_LOG_TEXT),
    (".", 1.0, os.strerror(21) + " (os error 21)"),
    ("bad\0name.log", 1.0, "log path contains a NUL character"),
    ("small.log", 0.0, "speed must be > 0"),
    ("small.log", -1.0, "speed must be > 0"),
    ("small.log", math.nan, "speed must be > 0"),
])
def test_a_stream_that_cannot_run_fails_the_start_before_the_board_is_touched(mock, small_log, tmp_path,
                                                                             log, speed, text):
    client, handle = mock
    handle.inject_response(*MOCK_ACK)
    with pytest.raises(OSError) as info:
        client.start_mock_log_stream(str(tmp_path / log), speed=speed)
    assert str(info.value) == text
    assert info.value.errno is None
    assert not client.is_running()
    assert not client.is_mock_log_streaming()
    assert client.ensure_ok() is None
    client.start()
    assert identifiers(handle) == []  # not even the Mock command


def test_a_failed_streams_error_is_reported_once(mock, small_log, tmp_path):
    client, handle = mock
    text = queue_stream_error(client, handle, tmp_path)
    with pytest.raises(OSError, match=exact(text)):
        client.stop_mock_log_stream()
    assert client.ensure_ok() is None
    handle.inject_response(*MOCK_ACK)
    assert client.start_mock_log_stream(small_log[0], realtime=False) is None  # not failed by the old error
    assert wait_for(lambda: not client.is_mock_log_streaming())
    assert client.stop_mock_log_stream() == 60

    # Left to the telemetry loop, the error is raised by its next call, once.
    text = queue_stream_error(client, handle, tmp_path)
    with pytest.raises(OSError, match=exact(text)):
        client.get_data_packets()
    assert client.get_data_packets() == []
    assert client.stop_mock_log_stream() is None
    client.stop()
    assert client.ensure_ok() is None


def test_a_chunk_size_of_zero_sends_the_header_and_nothing_more(mock, small_log):
    client, handle = mock
    handle.inject_response(*MOCK_ACK)
    client.start_mock_log_stream(small_log[0], chunk_size=0)
    assert wait_for(lambda: not client.is_mock_log_streaming())
    assert client.stop_mock_log_stream(cancel_device=False) == 0
    assert identifiers(handle) == [sim.MOCK, LOG_HEADER, sim.CANCEL]
    assert client.ensure_ok() is None


@pytest.mark.parametrize("kwargs, error, text", [
    ({"realtime": 1}, TypeError, "argument 'realtime': 'int' object cannot be cast as 'bool'"),
    ({"speed": "fast"}, TypeError, "argument 'speed': "),
    ({"chunk_size": -1}, OverflowError, ""),
    ({"chunk_size": None}, TypeError, "argument 'chunk_size': "),
    ({"cancel_on_finish": None}, TypeError, "argument 'cancel_on_finish': 'NoneType' object cannot be cast as 'bool'"),
])
def test_argument_errors_of_a_start_leave_a_queued_error_queued(mock, small_log, tmp_path, kwargs, error, text):
    client, handle = mock
    queued = queue_stream_error(client, handle, tmp_path)
    with pytest.raises(error) as info:
        client.start_mock_log_stream(small_log[0], **kwargs)
    assert str(info.value).startswith(text)
    with pytest.raises(OSError, match=exact(queued)):
        client.ensure_ok()


# --- stop_mock_log_stream and is_mock_log_streaming ----------------------------


def test_stop_on_a_client_that_never_streamed_queues_a_cancel(mock):
    client, handle = mock
    assert client.is_mock_log_streaming() is False
    assert client.stop_mock_log_stream() is None
    assert client.stop_mock_log_stream(cancel_device=False) is None
    client.start()
    assert identifiers(handle) == [sim.CANCEL]


def test_stop_without_block_leaves_a_running_stream_to_a_later_stop(mock, long_log):
    client, handle = mock
    handle.inject_response(*MOCK_ACK)
    client.start_mock_log_stream(long_log)
    # In the settle delay the stream looks at the flag once a slice, so the
    # first call nearly always finds it running and leaves it; one that ends
    # within the call all the same is collected by it. Either way the count
    # is collected once.
    time.sleep(0.03)
    t0 = time.monotonic()
    first = client.stop_mock_log_stream(cancel_device=False, block=False)
    assert time.monotonic() - t0 < 1.0
    assert wait_for(lambda: not client.is_mock_log_streaming())
    second = client.stop_mock_log_stream(cancel_device=False, block=False)
    assert (first is None) != (second is None)
    sent = first if second is None else second
    assert isinstance(sent, int) and 0 <= sent < 1000
    assert client.stop_mock_log_stream(cancel_device=False) is None


def test_stop_of_the_client_ends_a_running_stream(mock, long_log):
    client, handle = mock
    handle.inject_response(*MOCK_ACK)
    client.start_mock_log_stream(long_log)
    t0 = time.monotonic()
    client.stop()
    assert time.monotonic() - t0 < 5.0
    assert not client.is_mock_log_streaming()
    assert client.stop_mock_log_stream(cancel_device=False) is None  # the count went to nobody
    assert client.ensure_ok() is None


def test_exit_stops_a_running_stream_and_cancels(mock, long_log):
    client, handle = mock
    handle.inject_response(*MOCK_ACK)
    with client:
        client.start_mock_log_stream(long_log)
        assert client.is_mock_log_streaming()
        t0 = time.monotonic()
    assert time.monotonic() - t0 < 5.0
    assert not client.is_mock_log_streaming()
    assert not client.is_running()
    assert client.stop_mock_log_stream(cancel_device=False) is None
    assert client.ensure_ok() is None


def test_exit_ends_a_failed_stream_and_leaves_its_error_for_the_next_check(mock, tmp_path):
    client, handle = mock
    with client:
        text = queue_stream_error(client, handle, tmp_path)
    # __exit__ raised nothing; the stream's text waits, once.
    with pytest.raises(OSError, match=exact(text)):
        client.ensure_ok()
    assert client.ensure_ok() is None


# --- a log path that is a FIFO -------------------------------------------------


@pytest.fixture
def log_fifo(tmp_path):
    """A FIFO in place of a log file: opening it for reading would block until
    a writer comes."""
    path = tmp_path / "log.fifo"
    os.mkfifo(path)
    return str(path)


def write_fifo(path, data):
    """Open the FIFO's writing end, write `data`, close it; without a reader
    nothing is written and False returned."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return False
    os.set_blocking(fd, True)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
    return True


def started_replay(path, **kwargs):
    """([client], handle): a mock client whose board acknowledged mock mode,
    replaying `path`; the list holds the only reference to the client."""
    client, handle = zelk_client.ZELKClient.new_mock(timeout=0.1)
    handle.inject_response(*MOCK_ACK)
    client.start_mock_log_stream(path, **kwargs)
    return [client], handle


def release(holder):
    """Drop the only reference to the client."""
    holder.pop()


STOPS = {
    "stop": lambda holder: holder[0].stop(),
    "stop_mock_log_stream": lambda holder: holder[0].stop_mock_log_stream(cancel_device=False),
    "exit": lambda holder: holder[0].__exit__(None, None, None),
    "del": release,
}

# How much of the log the FIFO's writer sends before it stalls, keeping the
# FIFO open; None: no writer comes at all.
STALLS = {"no writer": None, "silent writer": 0, "inside the header": 18, "between records": 234 + 30}


@pytest.mark.parametrize("stall", STALLS)
@pytest.mark.parametrize("how", STOPS)
def test_a_stream_whose_fifo_writer_stalls_stops_promptly(log_fifo, small_log, how, stall):
    holder, handle = started_replay(log_fifo, realtime=False)
    time.sleep(0.1)  # the stream thread holds the FIFO's reading end by now
    sent = STALLS[stall]
    writer = None
    if sent is not None:
        writer = os.open(log_fifo, os.O_WRONLY | os.O_NONBLOCK)
        with open(small_log[0], "rb") as log:
            assert os.write(writer, log.read(sent)) == sent
    time.sleep(0.2)
    assert holder[0].is_mock_log_streaming()

    # Should the stop wait for the writer, the writer gives up after 2 s
    # (a writer that never came comes and goes), so that the test fails on
    # the time instead of hanging.
    stopped = threading.Event()
    rescued = []

    def rescue():
        if not stopped.wait(2.0):
            rescued.append(True)
            os.close(writer) if writer is not None else write_fifo(log_fifo, b"")

    rescuer = threading.Thread(target=rescue)
    rescuer.start()
    t0 = time.monotonic()
    STOPS[how](holder)
    took = time.monotonic() - t0
    stopped.set()
    rescuer.join()
    if writer is not None and not rescued:
        os.close(writer)
    assert took < 0.5
    seen = identifiers(handle)
    assert seen[0] == sim.MOCK
    assert (LOG_HEADER in seen) == (sent is not None and sent >= 234)
    if holder:
        assert not holder[0].is_mock_log_streaming()
        assert holder[0].ensure_ok() is None
        holder[0].stop()


# A writer that keeps the FIFO busy without ever giving a record: a whole
# header of it, then flat out (pause 0) or one byte every `pause` s. It ends
# when the reader goes, or gives up after `give_up` s, so that a stop held by
# the stream fails the test on the time instead of hanging it.
ENDLESS_WRITER = """
import os, sys, time
path, pause, give_up = sys.argv[1], float(sys.argv[2]), time.monotonic() + float(sys.argv[3])
fd = os.open(path, os.O_WRONLY)
chunk = b"y" * (1 if pause else 4096)
try:
    os.write(fd, b"y" * 234)
    while time.monotonic() < give_up:
        os.write(fd, chunk)
        if pause:
            time.sleep(pause)
except BrokenPipeError:
    pass
"""


def endless_writer(path, pause, give_up=4.0):
    return subprocess.Popen([sys.executable, "-c", ENDLESS_WRITER, path, str(pause), str(give_up)])


@pytest.fixture(scope="module")
def no_record_file(tmp_path_factory):
    """16 MiB of bytes that start no record: read one byte at a time, as
    chunk_size=1 asks, it is millions of reads long."""
    path = tmp_path_factory.mktemp("logs") / "no-records.log"
    path.write_bytes(b"y" * (16 << 20))
    return str(path)


# The FIFO writer's pause; None: the long regular file, read a byte at a time.
ENDLESS = {"a FIFO written flat out": 0.0, "a FIFO fed a byte every 5 ms": 0.005,
           "a regular file many read buffers long": None}


@pytest.mark.parametrize("log", ENDLESS)
@pytest.mark.parametrize("how", STOPS)
def test_a_log_that_keeps_giving_bytes_without_a_record_stops_promptly(log_fifo, no_record_file, how, log):
    pause = ENDLESS[log]
    path, chunk = (no_record_file, 1) if pause is None else (log_fifo, 8192)
    holder, handle = started_replay(path, chunk_size=chunk)
    writer = endless_writer(log_fifo, pause) if pause is not None else None
    try:
        assert handle.wait_for_command_identifier(5.0) == sim.MOCK
        assert handle.wait_for_command_identifier(5.0) == LOG_HEADER
        time.sleep(0.2)  # past the settle delay: the stream reads for records
        assert holder[0].is_mock_log_streaming()
        t0 = time.monotonic()
        STOPS[how](holder)
        took = time.monotonic() - t0
    finally:
        if writer is not None:
            writer.kill()
            writer.wait()
    assert took < 0.5
    assert set(identifiers(handle)) == {sim.CANCEL}  # the stream's own, and __exit__'s
    if holder:
        assert not holder[0].is_mock_log_streaming()
        assert holder[0].ensure_ok() is None
        holder[0].stop()


# A script that replays such a FIFO and ends without stop(): the client's
# release at exit stops the stream.
REPLAY_AND_EXIT = """
import sys, time, zelk_client
client, handle = zelk_client.ZELKClient.new_mock(timeout=0.1)
handle.inject_response(5, b"\\x01")
client.start_mock_log_stream(sys.argv[1], chunk_size=int(sys.argv[2]))
assert handle.wait_for_command_identifier(5.0) == 5
assert handle.wait_for_command_identifier(5.0) == ord("H")
time.sleep(0.2)
print("streaming", flush=True)
"""


@pytest.mark.parametrize("log", ["a FIFO written flat out", "a regular file many read buffers long"])
def test_a_script_replaying_a_log_without_records_exits_without_stop(log_fifo, no_record_file, log):
    # The FIFO's writer may leave it empty for a whole poll slice, where a
    # stream that looks at its flag only then would see the stop; the file,
    # read a byte at a time, never gives it such a pause.
    fifo = log == "a FIFO written flat out"
    child = subprocess.Popen([sys.executable, "-c", REPLAY_AND_EXIT, log_fifo if fifo else no_record_file,
                              "8192" if fifo else "1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    writer = endless_writer(log_fifo, 0.0, give_up=20.0) if fifo else None
    try:
        assert child.stdout.readline() == "streaming\n"
        t0 = time.monotonic()
        try:
            child.wait(timeout=10.0)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - t0
    finally:
        if writer is not None:
            writer.kill()
            writer.wait()
        child.kill()
        _, err = child.communicate()
    assert took < 3.0
    assert child.returncode == 0, err


def test_a_fifo_whose_writer_comes_later_streams_its_whole_log(log_fifo, tmp_path):
    log = tmp_path / "flight.log"
    records = sim.write_recorded_log(log, 500)
    header, frames = sim.read_recorded_log(log)
    assert len(frames) == records
    with sim.SimulatedBoard(rate=0) as board, zelk_client.ZELKClient(board.path) as client:
        client.start_mock_log_stream(log_fifo, realtime=False)
        writer = threading.Timer(0.3, write_fifo, (log_fifo, log.read_bytes()))
        writer.start()
        assert wait_for(lambda: not client.is_mock_log_streaming(), timeout=10.0)
        writer.join()
        assert client.stop_mock_log_stream(cancel_device=False) == records
        assert board.wait_until(lambda b: b.mock_record_count >= records, timeout=10.0)
        assert board.mock_frames == [(ord("H"), header)] + frames
        client.ensure_ok()


# --- a replay and the link's pace ----------------------------------------------


def write_b_log(path, ticks, mark=0):
    """A log of 'B' records at the given tick timestamps, whose data bytes all
    read `mark`; return its (letter, payload) frames."""
    header = b"test log".ljust(sim.LOG_HEADER_SIZE, b"\x00")
    records = [struct.pack("<I", t) + bytes([mark]) * 6 for t in ticks]
    with open(path, "wb") as f:
        f.write(header + b"".join(b"B" + r for r in records))
    return [(ord("B"), r) for r in records]


# A paced log whose last batch (5 records) has no delay, so nothing is waited
# for between it and the stream's end.
PACED_TICKS = [i * 168_000 for i in range(295)] + [295 * 168_000] * 5


@pytest.mark.parametrize("realtime, ticks", [(False, [0] * 300), (True, PACED_TICKS)], ids=["unpaced", "paced"])
def test_the_streams_cancel_follows_its_last_record(mock, tmp_path, realtime, ticks):
    client, handle = mock
    path = tmp_path / "log"
    frames = write_b_log(path, ticks)
    for _ in range(3):
        handle.inject_response(*MOCK_ACK)
        client.start_mock_log_stream(str(path), realtime=realtime)
        assert wait_for(lambda: not client.is_mock_log_streaming(), timeout=10.0)
        assert client.stop_mock_log_stream(cancel_device=False) == len(frames)
        assert identifiers(handle) == [sim.MOCK, LOG_HEADER] + [ord("B")] * len(frames) + [sim.CANCEL]


class DrainingBoard:
    """The board's side of a pty pair that reads everything as fast as it
    can, keeping the bytes to be cut into frames at the end."""

    def __init__(self, pair):
        self._master = pair.master
        self._raw = bytearray()
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._done.is_set():
            if select.select([self._master], [], [], 0.05)[0]:
                data = os.read(self._master, 1 << 16)
                with self._lock:
                    self._raw += data

    def received(self):
        with self._lock:
            return len(self._raw)

    def frames(self, quiet=0.3):
        """Every frame written, once nothing has come for `quiet` s."""
        last = -1
        while (now := self.received()) != last:
            last = now
            time.sleep(quiet)
        self._done.set()
        self._thread.join()
        return sim.FrameScanner((sim.COMMAND_HEADER, sim.MOCK_HEADER)).feed(bytes(self._raw))


def replays(frames):
    """The frames cut at each Mock command: per replay, the mock frames as
    (identifier, payload) and the index of each Cancel among them."""
    runs = []
    for f in frames:
        if f.header == sim.COMMAND_HEADER and f.identifier == sim.MOCK:
            runs.append(([], []))
        elif f.header == sim.COMMAND_HEADER and f.identifier == sim.CANCEL:
            runs[-1][1].append(len(runs[-1][0]))
        elif f.header == sim.MOCK_HEADER:
            runs[-1][0].append((f.identifier, f.payload))
    return runs


@pytest.fixture(scope="module")
def big_logs(tmp_path_factory):
    """Two logs of 50,000 records, which the stream reads several times
    faster than a pty drains them, whose records tell them apart."""
    folder = tmp_path_factory.mktemp("replay")
    logs = []
    for mark in (1, 2):
        path = folder / f"log{mark}"
        logs.append((str(path), write_b_log(path, range(50_000), mark)))
    return logs


def finished_then_exit(client, board, logs):
    client.start_mock_log_stream(logs[0][0], realtime=False)
    assert wait_for(lambda: not client.is_mock_log_streaming(), timeout=30.0)
    return [client.stop_mock_log_stream(cancel_device=False)]


def stopped_midway(client, board, logs):
    client.start_mock_log_stream(logs[0][0], realtime=False)
    assert wait_for(lambda: board.received() > 50_000)
    return [client.stop_mock_log_stream()]


def stopped_then_another(client, board, logs):
    counts = stopped_midway(client, board, logs)
    client.start_mock_log_stream(logs[1][0], realtime=False)
    assert wait_for(lambda: not client.is_mock_log_streaming(), timeout=30.0)
    return counts + [client.stop_mock_log_stream(cancel_device=False)]


@pytest.mark.parametrize("end", [finished_then_exit, stopped_midway, stopped_then_another],
                         ids=lambda end: end.__name__)
def test_an_unpaced_replay_ends_with_what_the_board_received(pty_pair, big_logs, end):
    board = DrainingBoard(pty_pair)
    for _ in range(2):
        pty_pair.answer(sim.MOCK)  # each replay's acknowledgement, waiting for its Mock command
    with zelk_client.ZELKClient(pty_pair.path, timeout=0.05) as client:
        counts = end(client, board, big_logs)
    runs = replays(board.frames())
    assert len(runs) == len(counts)
    for (path, records), count, (frames, cancels) in zip(big_logs, counts, runs):
        # The header and the first `count` records, nothing of another log,
        # and every Cancel behind the last record.
        assert frames[0][0] == LOG_HEADER
        assert frames[1:] == records[:count]
        assert cancels and min(cancels) == len(frames)
    if end is stopped_midway:
        assert 0 < counts[0] < len(big_logs[0][1])


# A child that replays `log` unpaced to a board reading at the wire's rate
# (200 kB/s) and prints how much its resident set grew in 2 s.
REPLAY_AT_WIRE_RATE = """
import os, sys, threading, time, zelk_client
sys.path.insert(0, sys.argv[2])
import simulated_board as sim

def rss():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))

master, slave = os.openpty()
sim._make_raw(slave)
done = threading.Event()

def board():
    while not done.is_set():
        os.read(master, 2000)
        time.sleep(0.01)

os.write(master, sim.encode_frame(sim.RESPONSE_HEADER, sim.MOCK, b"\\x01"))
threading.Thread(target=board, daemon=True).start()
with zelk_client.ZELKClient(os.ttyname(slave), timeout=0.05) as client:
    before = rss()
    client.start_mock_log_stream(sys.argv[1], realtime=False)
    time.sleep(2.0)
    print(rss() - before, flush=True)
    client.stop_mock_log_stream()
done.set()
"""


@pytest.fixture(scope="module")
def flat_log(tmp_path_factory):
    """9 MiB of records at one timestamp: an unpaced replay of it takes as
    long as the line does."""
    path = tmp_path_factory.mktemp("flat") / "flat.log"
    path.write_bytes(bytes(sim.LOG_HEADER_SIZE) + (b"B" + bytes(10)) * ((9 << 20) // 11))
    return str(path)


@pytest.mark.parametrize("source", ["file", "/dev/urandom"])
def test_an_unpaced_replay_to_a_slow_board_holds_a_bounded_backlog(flat_log, source):
    log = flat_log if source == "file" else source
    env = dict(os.environ)
    limit = 8 << 20
    if os.environ.get("ZELK_SANITIZED"):
        # Unless told not to, the sanitizer's runtime gives the new stream
        # thread megabytes of stack for frames that outlive their function,
        # and holds freed memory back to catch a use after free; its
        # allocator still keeps more than the system's.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_stack_use_after_return=0:quarantine_size_mb=0"
        limit = 16 << 20
    child = subprocess.run([sys.executable, "-c", REPLAY_AT_WIRE_RATE, log, str(EXAMPLES)], capture_output=True,
                           text=True, timeout=60, env=env)
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) < limit


# --- run_and_apply_magnetometer_calibration ------------------------------------


def test_a_run_on_a_stopped_client_collects_nothing_and_returns_none(mock, capfd):
    client, handle = mock
    t0 = time.monotonic()
    assert client.run_and_apply_magnetometer_calibration(0.5) is None
    assert 0.4 <= time.monotonic() - t0 < 5.0
    assert not client.is_running()
    client.start()
    assert identifiers(handle) == []  # nothing was sent
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args, text", [((-1.0,), NEGATIVE_DURATION), ((math.nan,), BAD_DURATION),
                                        ((1.0, -1.0), NEGATIVE_DURATION), ((1.0, 1e20), BAD_DURATION)])
def test_a_bad_duration_fails_after_the_queued_error_check(mock, internal_failure, tmp_path, args, text):
    client, handle = mock
    queued = queue_stream_error(client, handle, tmp_path)
    with pytest.raises(OSError, match=exact(queued)):
        client.run_and_apply_magnetometer_calibration(*args)
    t0 = time.monotonic()
    with pytest.raises(internal_failure, match=exact(text)):
        client.run_and_apply_magnetometer_calibration(*args)
    assert time.monotonic() - t0 < 0.5  # refused before any collection


def test_a_run_with_too_few_samples_returns_none(mock, capfd):
    client, handle = mock
    client.start()  # a mock link carries no telemetry
    assert client.run_and_apply_magnetometer_calibration(0.2) is None
    assert capfd.readouterr().out == ""
    assert identifiers(handle) == []


RESULT_LINE = re.compile(r"Calibration result: Offsets: \[([^\]]*)\], Matrix: \[([^\]]*)\]\n")


def parse_result_line(out):
    """(offsets, matrix) of a calibration line, checking each number's text."""
    match = RESULT_LINE.fullmatch(out)
    assert match, f"not a calibration line: {out!r}"
    texts = [part.split(", ") for part in match.groups()]
    assert [len(t) for t in texts] == [3, 9]
    offsets, matrix = ([float(v) for v in t] for t in texts)
    for text, value in zip(texts[0] + texts[1], offsets + matrix):
        assert text == f32_text(f32_round(value)), f"{value!r} printed as {text!r}"
    return offsets, matrix


def f32_round(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32_text(value):
    """The shortest decimal that reads back as the single-precision `value`:
    plain from 0.0001 up to 1e16, with an exponent outside that range."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    magnitude = abs(value)
    if magnitude == 0:
        return sign + "0.0"
    for precision in range(1, 10):
        mantissa, exponent = f"{magnitude:.{precision - 1}e}".split("e")
        if f32_round(float(f"{mantissa}e{exponent}")) == magnitude:
            break
    digits, exponent = mantissa.replace(".", ""), int(exponent)
    if f32_round(1e-4) <= magnitude < f32_round(1e16):
        if exponent >= 0:
            whole, fraction = digits[:exponent + 1].ljust(exponent + 1, "0"), digits[exponent + 1:]
        else:
            whole, fraction = "0", "0" * (-exponent - 1) + digits
        return f"{sign}{whole}.{fraction or '0'}"
    point = "." + digits[1:] if len(digits) > 1 else ""
    return f"{sign}{digits[0]}{point}e{exponent}"


@pytest.mark.parametrize("value, text", [(1.0, "1.0"), (0.1, "0.1"), (-2.5, "-2.5"), (0.0001, "0.0001"),
                                         (-0.0, "-0.0"), (0.00001, "1e-5"), (0.000012345, "1.2345e-5"),
                                         (1e16, "1e16"), (2.5e20, "2.5e20"), (10.0, "10.0"), (0.02, "0.02")])
def test_the_checker_of_number_texts(value, text):
    assert f32_text(f32_round(value)) == text


def test_a_fitted_run_prints_its_result_and_sends_exactly_that(pty_client, capfd):
    client, pair = pty_client
    client.start()
    ellipsoid = sim.DEFAULT_ELLIPSOID

    # The run holds the calling thread; the samples come from another one.
    def board():
        time.sleep(0.2)
        pair.write(telemetry_frames(0, 600, field=ellipsoid.point))

    writer = threading.Thread(target=board)
    writer.start()
    # Nobody acknowledges: the run ends without an answer, after the line.
    assert client.run_and_apply_magnetometer_calibration(1.5, apply_timeout_seconds=0.2) is None
    writer.join()

    offsets, matrix = parse_result_line(capfd.readouterr().out)
    (frame,) = pair.read_frames(1)
    assert (frame.header, frame.identifier) == (sim.COMMAND_HEADER, sim.SET_MAGNETOMETER_CALIBRATION)
    # Every printed value reads back as the very single-precision value sent.
    assert frame.payload == struct.pack("<12f", *offsets, *matrix)
    want_offsets, want_matrix = ellipsoid.expected_calibration()
    assert max(abs(a - b) for a, b in zip(offsets, want_offsets)) < 0.5
    assert max(abs(a - b) for a, b in zip(matrix, want_matrix)) < 0.02 * max(map(abs, want_matrix))
    assert len(client.get_data_packets()) == 600  # telemetry went on meanwhile


def test_a_fitted_run_on_the_simulated_board_is_applied(capfd):
    with sim.SimulatedBoard(rate=500.0) as board:
        with zelk_client.ZELKClient(board.path) as client:
            assert client.run_and_apply_magnetometer_calibration(1.0) is True
    offsets, matrix = parse_result_line(capfd.readouterr().out)
    assert board.calibration[24:] == struct.unpack("<12f", struct.pack("<12f", *offsets, *matrix))
