"""Ctrl-C during a wait: a SIGINT from outside ends every wait that a call
can abandon with KeyboardInterrupt, promptly, and leaves the client as the
call's own rules say. Each case runs in a child process, which checks what
it left behind after the interrupt."""

import os
import re
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import support
from support import sim

SIGNAL_AFTER = 1.5  # seconds into the wait
PROMPT = 0.5  # the longest the call may take to end after the signal (generous)

# A process started with SIGINT ignored (a background job of a shell without
# job control) passes that on, and Python then installs no handler of its
# own: the child puts the usual one back.
CHILD = """
import os, signal, struct, sys, tempfile, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import zelk_client
import simulated_board as sim
{setup}
print("ready", flush=True)
try:
    {wait}
except KeyboardInterrupt:
    print("interrupted", flush=True)
else:
    print("not interrupted", flush=True)
{after}
"""

MOCK_CLIENT = "c, h = zelk_client.ZELKClient.new_mock(); c.start()"

# name: (setup, the wait, checks after the interrupt)
CASES = {
    # The command has gone out; the answer that comes later stays pending.
    "request": (MOCK_CLIENT, "c.get_device_info(timeout_seconds=20)", """
assert h.wait_for_command_identifier(1.0) == sim.GET_DEVICE_INFO
h.inject_response(sim.GET_DEVICE_INFO, struct.pack("<Q8s", 42, b"late"))
assert c.get_device_info(2.0).id == 42
"""),
    "set_magnetometer_calibration": (
        MOCK_CLIENT, "c.set_magnetometer_calibration([0.0] * 3, [1.0] * 9, timeout_seconds=20)", """
assert h.wait_for_command_identifier(1.0) == sim.SET_MAGNETOMETER_CALIBRATION
h.inject_response(sim.SET_MAGNETOMETER_CALIBRATION, b"\\x01")
assert c.set_magnetometer_calibration([0.0] * 3, [1.0] * 9, timeout_seconds=2) is True
"""),
    # Nothing is taken, and the client goes on as before.
    # (the client's stored time-out is the longest wait of block=True)
    "get_data_packets": ("c, h = zelk_client.ZELKClient.new_mock(timeout=20.0); c.start()",
                         "c.get_data_packets(block=True)", """
assert c.get_data_packets() == [] and c.is_running()
"""),
    # Nothing is taken: the next frame the client writes is the next reported.
    "wait_for_command_identifier": (MOCK_CLIENT, "h.wait_for_command_identifier(20)", """
c.reboot()
assert h.wait_for_command_identifier(2.0) == sim.REBOOT
"""),
    # As on a time-out: started, the Mock command sent, no stream; the late
    # acknowledgement stays pending and lets the next start succeed.
    "start_mock_log_stream": ("""
c, h = zelk_client.ZELKClient.new_mock()
log = os.path.join(tempfile.mkdtemp(), "w.log")
sim.write_recorded_log(log, 10)
""", "c.start_mock_log_stream(log, start_timeout_seconds=20)", """
assert c.is_running() and not c.is_mock_log_streaming()
assert h.wait_for_command_identifier(1.0) == sim.MOCK
h.inject_response(sim.MOCK, b"\\x01")
c.start_mock_log_stream(log, start_timeout_seconds=2)
c.stop()
"""),
    # The run is abandoned: nothing printed (the parent looks), nothing sent,
    # and no run left in progress.
    "run_and_apply_magnetometer_calibration": ("""
board = sim.SimulatedBoard().start()
c = zelk_client.ZELKClient(board.path)
c.start()
""", "c.run_and_apply_magnetometer_calibration(20)", """
time.sleep(0.3)
assert sim.SET_MAGNETOMETER_CALIBRATION not in board.commands, board.commands
assert c.run_and_apply_magnetometer_calibration(0.0) is None
c.stop()
board.stop()
"""),
}


def a_while_into_the_wait():
    time.sleep(SIGNAL_AFTER)


def interrupt_during(setup, wait, after, cue=a_while_into_the_wait):
    """Runs the child, sends SIGINT once cue() returns; returns how long the
    call took to end after it, and what the child printed besides its own
    markers."""
    code = CHILD.format(setup=textwrap.dedent(setup), wait=wait, after=textwrap.dedent(after))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(support.EXAMPLES),
                                                                     os.environ.get("PYTHONPATH")])))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        cue()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        printed = []
        while (ended := child.stdout.readline()) not in ("interrupted\n", "not interrupted\n", ""):
            printed.append(ended)
        took = time.monotonic() - sent
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (ended, child.returncode, err) == ("interrupted\n", 0, "")
    return took, "".join(printed) + out


@pytest.mark.parametrize("setup, wait, after", CASES.values(), ids=CASES.keys())
def test_ctrl_c_ends_the_wait(setup, wait, after):
    took, out = interrupt_during(setup, wait, after)
    assert took < PROMPT
    assert "Calibration result" not in out


class AppliesWithoutAnswering(sim.SimulatedBoard):
    """A board that applies a magnetometer calibration and never acknowledges
    it, so the host is still waiting for the answer when the signal comes."""

    def _answer(self, identifier, payload):
        reply = super()._answer(identifier, payload)
        return b"" if identifier == sim.SET_MAGNETOMETER_CALIBRATION else reply


RESULT_LINE = re.compile(r"Calibration result: Offsets: \[([^\]]*)\], Matrix: \[([^\]]*)\]\n")


def test_ctrl_c_in_the_acknowledgement_wait_leaves_the_result_printed_and_sent():
    # The board plays in this process, so the signal goes once it holds the
    # command; the child's stdout is its fd 1, which the line is written to.
    with AppliesWithoutAnswering() as board:
        def once_the_board_has_the_command():
            assert board.wait_until(lambda b: sim.SET_MAGNETOMETER_CALIBRATION in b.commands, timeout=30.0)

        took, out = interrupt_during(
            f"c = zelk_client.ZELKClient({board.path!r}); c.start()",
            "c.run_and_apply_magnetometer_calibration(1.0, apply_timeout_seconds=60)", """
assert c.run_and_apply_magnetometer_calibration(0.0) is None  # no run left in progress
c.stop()
""", cue=once_the_board_has_the_command)
        commands, applied = board.commands, board.calibration[24:]
    assert took < PROMPT
    match = RESULT_LINE.fullmatch(out)  # the one line, printed once
    assert match, out
    printed = [float(v) for part in match.groups() for v in part.split(", ")]
    assert commands.count(sim.SET_MAGNETOMETER_CALIBRATION) == 1
    assert applied == struct.unpack("<12f", struct.pack("<12f", *printed))
