"""Unplugging: the far end of a pseudo-terminal closing while the client is
in a request, streaming telemetry, replaying a log or running a calibration.

Each time the client must report the OS's error text once, let stop() return
promptly, keep every record it had before the failure, and leave the process
able to open the port again and to drive a new board.
"""

import os
import re
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))

import simulated_board as sim  # noqa: E402
from zelk_client import ZELKClient  # noqa: E402

# Generous: a stop waits at most one read time-out (0.1 s here) per thread.
STOP_BOUND_SECONDS = 4.0
OS_ERROR_TEXT = re.compile(r".+ \(os error \d+\)$")


class DeafToInfo(sim.SimulatedBoard):
    """A board that hears the device-info request but never answers it, so
    the host is still waiting when the cable goes."""

    def _answer(self, identifier, payload):
        if identifier == sim.GET_DEVICE_INFO:
            self._commands.append(identifier)
            return b""
        return super()._answer(identifier, payload)


@pytest.fixture
def boards():
    made = []

    def make(kind=sim.SimulatedBoard, **kwargs):
        board = kind(**kwargs).start()
        made.append(board)
        return board

    yield make
    for board in made:
        board.stop()


def unplug_after(board, seconds):
    timer = threading.Timer(seconds, board.unplug)
    timer.start()
    return timer


def queued_errors(client):
    """Every error text the client has queued, in order, until ensure_ok passes."""
    texts = []
    for _ in range(10):
        try:
            client.ensure_ok()
            return texts
        except OSError as error:
            texts.append(str(error))
    raise AssertionError(f"errors keep coming: {texts}")


def wait_until_stopped_by_the_failure(client):
    deadline = time.monotonic() + STOP_BOUND_SECONDS
    while client.is_running() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not client.is_running(), "the I/O thread did not end after the far end closed"


def stop_promptly(client):
    started = time.monotonic()
    client.stop()
    assert time.monotonic() - started < STOP_BOUND_SECONDS


def assert_one_os_error(texts):
    os_texts = [t for t in texts if OS_ERROR_TEXT.match(t)]
    assert len(os_texts) == 1, texts
    assert texts[0] == os_texts[0], f"the OS's own text comes first: {texts}"


def drain_telemetry(client, received):
    """Everything queued, past the one queued error; returns the error texts."""
    texts = []
    for _ in range(10):
        try:
            received += client.get_data_packets()
            return texts
        except OSError as error:
            texts.append(str(error))
    raise AssertionError(f"errors keep coming: {texts}")


def assert_whole_prefix(received, rate, at_least, sent):
    """Telemetry from sample 0 on, none missing in between, none invented."""
    assert len(received) >= at_least
    assert len(received) <= sent
    stamps = [p.timestamp_seconds for p in received]
    assert stamps == [k / rate for k in range(len(stamps))]


def assert_a_new_board_works(boards):
    board = boards()
    client = ZELKClient(board.path)
    client.start()
    try:
        assert client.get_device_info(timeout_seconds=5.0).id == board.device_id
        deadline = time.monotonic() + 5.0
        got = []
        while len(got) < 50 and time.monotonic() < deadline:
            got += client.get_data_packets(block=True)
        assert len(got) >= 50
        client.ensure_ok()
    finally:
        stop_promptly(client)


def assert_the_path_is_gone(path):
    with pytest.raises(OSError, match="not found"):
        ZELKClient(path)


# ---------------------------------------------------------------- the four moments


def test_unplug_during_a_request(boards):
    board = boards(DeafToInfo, rate=0)
    client = ZELKClient(board.path)
    client.start()
    unplug_after(board, 0.3)
    # The request gets no answer; the failure is reported by the next check.
    assert client.get_device_info(timeout_seconds=1.5) is None
    assert board.commands == [sim.GET_DEVICE_INFO]
    wait_until_stopped_by_the_failure(client)
    assert_one_os_error(queued_errors(client))
    with pytest.raises(OSError, match="Command channel closed"):
        client.get_device_info(timeout_seconds=1.0)
    stop_promptly(client)
    assert_the_path_is_gone(board.path)
    assert_a_new_board_works(boards)


def test_unplug_during_telemetry_at_the_board_rate(boards):
    board = boards()
    client = ZELKClient(board.path)
    client.start()
    received = []
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        received += client.get_data_packets()
        time.sleep(0.005)
    board.unplug()
    polled = len(received)
    wait_until_stopped_by_the_failure(client)
    texts = drain_telemetry(client, received)
    assert_one_os_error(texts)
    assert_whole_prefix(received, board.rate, polled, board.telemetry_sent)
    assert client.get_data_packets() == []
    stop_promptly(client)
    assert_the_path_is_gone(board.path)
    assert_a_new_board_works(boards)


def test_unplug_during_a_mock_stream(boards, tmp_path):
    board = boards()
    log = tmp_path / "long.log"
    sim.write_recorded_log(log, 20_000)  # ten seconds at the recorded pace
    header, records = sim.read_recorded_log(log)
    client = ZELKClient(board.path)
    client.start()
    client.start_mock_log_stream(str(log))
    assert board.wait_until(lambda b: b.mock_record_count > 100, 5.0)
    board.unplug()
    wait_until_stopped_by_the_failure(client)

    # Stopped before or after it found the link gone: a count or its failure.
    started = time.monotonic()
    try:
        assert client.stop_mock_log_stream() <= 1 + len(records)
    except OSError as error:
        assert not OS_ERROR_TEXT.match(str(error)), "the OS's text is reported once"
    assert time.monotonic() - started < STOP_BOUND_SECONDS
    assert not client.is_mock_log_streaming()
    assert_one_os_error(queued_errors(client))
    # What reached the board is the log's beginning, frame for frame.
    sent = board.mock_record_count
    assert 100 < sent < len(records)
    expected = [(sim.LOG_HEADER_IDENTIFIER, header)] + records[:sent]
    assert board.mock_digest == sim.frames_digest(expected)
    stop_promptly(client)
    assert_a_new_board_works(boards)


def test_unplug_during_a_calibration_run(boards):
    board = boards()
    client = ZELKClient(board.path)
    client.start()
    unplug_after(board, 0.3)
    started = time.monotonic()
    texts = []
    try:
        assert client.run_and_apply_magnetometer_calibration(1.0) is None
    except OSError as error:
        texts.append(str(error))
    assert time.monotonic() - started < 1.0 + STOP_BOUND_SECONDS
    queued = queued_errors(client)
    assert_one_os_error(queued)
    assert not any(OS_ERROR_TEXT.match(t) for t in texts), "the OS's text is reported once"
    assert board.calibration[-12:] == tuple(sim._identity_calibration()[-12:]), "nothing was applied"
    received = []
    drain_telemetry(client, received)
    assert_whole_prefix(received, board.rate, 1, board.telemetry_sent)
    stop_promptly(client)
    assert_a_new_board_works(boards)


# ---------------------------------------------------------------- reopening


def test_a_released_port_opens_again(boards):
    board = boards()
    for _ in range(3):
        client = ZELKClient(board.path)
        client.start()
        assert client.get_device_info(timeout_seconds=5.0).firmware_version == board.firmware_version
        stop_promptly(client)
        del client
    assert len(board.commands) == 3
