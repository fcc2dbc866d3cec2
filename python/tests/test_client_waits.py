"""How the waiting methods of ZELKClient wait: other Python threads run
meanwhile, and a signal whose handler returns neither cuts the wait short nor
is lost (one whose handler raises ends the wait: test_interrupts.py)."""

import signal
import threading
import time

import pytest

import zelk_client
from support import sim

WAIT = 0.5
IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]

# name, the call on a started mock client that nobody answers, what it ends with.
WAITS = [
    ("get_data_packets", lambda c, log: c.get_data_packets(block=True), OSError),
    ("get_device_info", lambda c, log: c.get_device_info(WAIT), None),
    ("set_imu_calibration", lambda c, log: c.set_imu_calibration([0] * 3, IDENTITY, [0] * 3, IDENTITY, WAIT), False),
    ("start_mock_log_stream", lambda c, log: c.start_mock_log_stream(log, start_timeout_seconds=WAIT), OSError),
    ("run_and_apply_magnetometer_calibration", lambda c, log: c.run_and_apply_magnetometer_calibration(WAIT), None),
]


@pytest.fixture
def waiting_client(tmp_path):
    # The stored time-out is the longest wait of get_data_packets(block=True).
    client, _ = zelk_client.ZELKClient.new_mock(timeout=WAIT)
    client.start()
    log = tmp_path / "w.log"
    sim.write_recorded_log(log, 10)
    yield client, str(log)
    client.stop()


def run(call, client, log, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            call(client, log)
    else:
        assert call(client, log) is outcome


@pytest.mark.parametrize("name, call, outcome", WAITS, ids=[w[0] for w in WAITS])
def test_other_threads_run_while_a_method_waits(waiting_client, name, call, outcome):
    client, log = waiting_client
    ticks = 0
    done = threading.Event()

    def ticker():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.002)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        time.sleep(0.02)
        before = ticks
        run(call, client, log, outcome)
        during = ticks - before
    finally:
        done.set()
        thread.join()
    assert during >= 10, f"the ticker ran {during} times during a {WAIT} s wait"


@pytest.mark.parametrize("name, call, outcome", WAITS, ids=[w[0] for w in WAITS])
def test_a_signal_neither_cuts_a_wait_short_nor_is_lost(waiting_client, name, call, outcome):
    client, log = waiting_client
    seen = []
    previous = signal.signal(signal.SIGALRM, lambda *_: seen.append(time.monotonic()))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        t0 = time.monotonic()
        run(call, client, log, outcome)
        elapsed = time.monotonic() - t0
        time.sleep(0.01)  # a bytecode boundary for the handler
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(seen) == 1
    assert WAIT - 0.1 <= elapsed < 5.0
