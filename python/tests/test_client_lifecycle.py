"""ZELKClient lifecycle and telemetry: start, stop, the with statement,
ensure_ok, is_running and get_data_packets."""

import math
import os
import time

import pytest

import zelk_client
from support import (BAD_DURATION, exact, NEGATIVE_DURATION, PtyPair, queue_stream_error, sample_numbers, sim, sync,
                     telemetry_frames, wait_for)


def native_thread_count():
    return len(os.listdir("/proc/self/task"))


def thread_count_settles_at(count):
    """Whether the process's thread count comes to `count`: a joined thread
    has ended, but the kernel may list it for a moment more while it exits."""
    return wait_for(lambda: native_thread_count() == count, timeout=2.0, interval=0.001)


# --- get_data_packets ---------------------------------------------------------


@pytest.mark.parametrize("kwargs", [{}, {"block": False}])
def test_get_data_packets_without_records_returns_empty_list_at_once(mock, kwargs):
    client, _ = mock
    for started in (False, True):
        if started:
            client.start()
        t0 = time.monotonic()
        assert client.get_data_packets(**kwargs) == []
        assert time.monotonic() - t0 < 1.0


@pytest.mark.parametrize("timeout", [0.0, 0.2])
def test_get_data_packets_block_without_records_times_out_after_the_stored_timeout(timeout):
    client, _ = zelk_client.ZELKClient.new_mock(timeout=timeout)
    client.start()
    t0 = time.monotonic()
    with pytest.raises(OSError, match="^timed out waiting on channel$") as info:
        client.get_data_packets(block=True)
    elapsed = time.monotonic() - t0
    assert info.value.errno is None
    assert timeout * 0.5 <= elapsed < 5.0
    client.stop()


@pytest.mark.parametrize("stored, text", [(-1.0, NEGATIVE_DURATION), (-1e-12, NEGATIVE_DURATION),
                                           (math.nan, BAD_DURATION), (math.inf, BAD_DURATION)])
def test_get_data_packets_block_refuses_a_bad_stored_timeout(pty_pair, internal_failure, stored, text):
    # The stored time-out is only converted when a blocking wait needs it.
    client = zelk_client.ZELKClient(pty_pair.path, timeout=stored)
    assert client.get_data_packets() == []
    with pytest.raises(internal_failure, match=exact(text)):
        client.get_data_packets(block=True)
    assert client.get_data_packets(block=False) == []


def test_get_data_packets_block_takes_every_queued_record(pty_client):
    client, pair = pty_client
    client.start()
    pair.write(telemetry_frames(0, 5))
    sync(client, pair)
    t0 = time.monotonic()
    packets = client.get_data_packets(block=True)
    assert time.monotonic() - t0 < 1.0
    assert sample_numbers(packets) == [0, 1, 2, 3, 4]
    assert [p.timestamp_seconds for p in packets] == [k / 100.0 for k in range(5)]
    assert client.get_data_packets() == []


def test_get_data_packets_block_waits_for_a_record_that_comes_later(pair_client_slow):
    client, pair = pair_client_slow
    client.start()
    pair.write(telemetry_frames(7, 1))
    assert sample_numbers(client.get_data_packets(block=True)) == [7]


@pytest.fixture
def pair_client_slow(pty_pair):
    # A stored time-out long enough that a record written just now comes in time.
    client = zelk_client.ZELKClient(pty_pair.path, timeout=5.0)
    yield client, pty_pair
    client.stop()


def test_get_data_packets_block_with_a_deadline_beyond_the_clock_waits_without_limit(pty_pair):
    # No deadline fits, so the wait has none; a queued record ends it at once.
    # (The port's read time-out is as long, so the far end closes to let the
    # I/O thread end.)
    client = zelk_client.ZELKClient(pty_pair.path, timeout=1e19)
    client.start()
    pty_pair.write(telemetry_frames(3, 2))
    sync(client, pty_pair)
    pty_pair.close_master()
    assert wait_for(lambda: not client.is_running())
    with pytest.raises(OSError):
        client.ensure_ok()
    assert sample_numbers(client.get_data_packets(block=True)) == [3, 4]
    client.stop()


def test_records_queued_before_stop_are_found_after(pty_client):
    client, pair = pty_client
    client.start()
    pair.write(telemetry_frames(0, 3))
    sync(client, pair)
    client.stop()
    assert not client.is_running()
    client.start()
    assert sample_numbers(client.get_data_packets()) == [0, 1, 2]


# --- queued background errors -----------------------------------------------


def test_a_queued_error_is_raised_before_any_record_is_taken(pty_client, tmp_path):
    client, pair = pty_client
    client.start()
    pair.write(telemetry_frames(0, 4))
    text = queue_stream_error(client, pair, tmp_path)  # the acknowledgement follows the telemetry
    with pytest.raises(OSError) as info:
        client.get_data_packets(block=True)
    assert str(info.value) == text
    assert info.value.args == (text,)
    assert sample_numbers(client.get_data_packets()) == [0, 1, 2, 3]


def test_a_queued_error_waits_for_one_check(mock, tmp_path):
    client, handle = mock
    text = queue_stream_error(client, handle, tmp_path)
    client.stop()  # joins the failed stream and keeps its text, once
    for _ in range(2):
        # The methods that do not check leave the text alone.
        client.start()
        client.stop()
        assert client.is_running() is False
    with pytest.raises(OSError, match=exact(text)):
        client.ensure_ok()
    assert client.ensure_ok() is None


def test_an_argument_error_leaves_the_queued_error_queued(mock, tmp_path):
    client, handle = mock
    text = queue_stream_error(client, handle, tmp_path)
    with pytest.raises(TypeError, match="^argument 'block': 'int' object cannot be cast as 'bool'$"):
        client.get_data_packets(block=1)
    with pytest.raises(OSError, match=exact(text)):
        client.get_data_packets()
    assert client.get_data_packets() == []


@pytest.mark.parametrize("stored", [-1.0, math.nan])
def test_a_queued_error_wins_over_a_bad_stored_timeout(pty_pair, internal_failure, tmp_path, stored):
    client = zelk_client.ZELKClient(pty_pair.path, timeout=stored)
    try:
        text = queue_stream_error(client, pty_pair, tmp_path)
        with pytest.raises(OSError, match=exact(text)):
            client.get_data_packets(block=True)
        with pytest.raises(internal_failure):
            client.get_data_packets(block=True)
    finally:
        client.stop()


# --- start, stop, with --------------------------------------------------------


def test_start_twice_runs_one_io_thread_and_stop_twice_is_fine(mock):
    client, _ = mock
    before = native_thread_count()
    assert client.is_running() is False
    assert client.start() is None
    assert client.start() is None
    assert client.is_running() is True
    assert native_thread_count() == before + 1
    assert client.stop() is None
    assert client.stop() is None
    assert client.is_running() is False
    assert thread_count_settles_at(before), native_thread_count()
    client.start()
    assert client.is_running() is True


def test_stop_then_start_runs_a_new_io_thread_on_the_same_port(pty_client):
    client, pair = pty_client
    for first in (0, 10, 20):
        client.start()
        pair.write(telemetry_frames(first, 3))
        sync(client, pair)
        client.stop()
        assert sample_numbers(client.get_data_packets()) == [first, first + 1, first + 2]


def test_with_block_starts_returns_the_client_and_stops_on_exit(mock):
    client, _ = mock
    with client as target:
        assert target is client
        assert client.is_running()
    assert not client.is_running()


def test_an_exception_in_the_with_block_propagates_and_stops(mock):
    client, _ = mock

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with client:
            assert client.is_running()
            raise Boom
    assert not client.is_running()
    with client:  # usable again
        assert client.is_running()


def test_exit_without_a_stream_queues_a_cancel_written_first_on_the_next_start(mock):
    client, handle = mock
    assert client.__exit__(None, None, None) is None
    assert client.get_device_info(0.0) is None  # queued behind the Cancel
    assert handle.wait_for_command_identifier(0.2) is None  # nothing writes while stopped
    client.start()
    assert handle.wait_for_command_identifier(2.0) == sim.CANCEL
    assert handle.wait_for_command_identifier(2.0) == sim.GET_DEVICE_INFO


# --- the link failing under the I/O thread -------------------------------------


def test_far_end_closing_ends_the_io_thread(pty_client):
    client, pair = pty_client
    client.start()
    pair.write(telemetry_frames(0, 6))
    sync(client, pair)
    pair.close_master()

    assert wait_for(lambda: not client.is_running())
    with pytest.raises(OSError) as info:
        client.ensure_ok()
    assert "os error" in str(info.value)
    assert client.ensure_ok() is None  # raised once
    with pytest.raises(OSError, match="^Command channel closed$"):
        client.get_device_info(0.0)
    client.start()  # the ended thread's handle is still there: nothing starts
    assert not client.is_running()

    t0 = time.monotonic()
    client.stop()
    assert time.monotonic() - t0 < 5.0
    assert sample_numbers(client.get_data_packets()) == [0, 1, 2, 3, 4, 5]
    assert client.get_device_info(0.0) is None  # stop made a new command channel


def test_after_a_link_failure_a_blocking_get_raises_it_once_then_times_out():
    # The telemetry channel's sending end belongs to the client, so with the
    # I/O thread gone a blocking get still ends by its time-out.
    pair = PtyPair()
    try:
        client = zelk_client.ZELKClient(pair.path, timeout=0.3)
        client.start()
        pair.close_master()
        assert wait_for(lambda: not client.is_running())
        with pytest.raises(OSError, match="os error"):
            client.get_data_packets(block=True)
        with pytest.raises(OSError, match="^timed out waiting on channel$"):
            client.get_data_packets(block=True)
        client.stop()
    finally:
        pair.close()
