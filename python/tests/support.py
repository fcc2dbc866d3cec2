"""Helpers shared by the client tests: a raw pty pair to play the board on,
telemetry frames, polling. Importing this puts the examples on the path, so
`import simulated_board` works after it."""

import os
import re
import select
import struct
import sys
import termios
import time
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
if str(EXAMPLES) not in sys.path:
    sys.path.insert(0, str(EXAMPLES))

import simulated_board as sim  # noqa: E402

# The read time-out of test clients: short, so a stopped I/O thread notices
# quickly, and long enough not to spin.
TEST_TIMEOUT = 0.05

# What a mock stream of a log file that does not exist fails with.
MISSING_LOG_TEXT = os.strerror(2) + " (os error 2)"
SHORT_LOG_TEXT = "failed to fill whole buffer"

NEGATIVE_DURATION = "cannot convert float seconds to Duration: value is negative"
BAD_DURATION = "cannot convert float seconds to Duration: value is either too big or NaN"


def exact(text):
    """A pattern for pytest.raises(match=...) that takes `text` whole and literally."""
    return f"^{re.escape(text)}$"


class PtyPair:
    """A raw pty pair: a port-backed client opens `path`; the test plays the
    board on `master`, reading what the client writes as frames."""

    def __init__(self):
        self.master, self._slave = os.openpty()
        sim._make_raw(self._slave)
        self.path = os.ttyname(self._slave)
        self._scanner = sim.FrameScanner((sim.COMMAND_HEADER, sim.MOCK_HEADER))
        self.raw = bytearray()
        self.frames = []

    def read_frames(self, count, timeout=5.0):
        """Read until `count` frames have arrived in all; return the first `count`."""
        deadline = time.monotonic() + timeout
        while len(self.frames) < count:
            left = deadline - time.monotonic()
            assert left > 0, f"only {len(self.frames)} of {count} frames arrived: {bytes(self.raw).hex()}"
            if select.select([self.master], [], [], min(left, 0.1))[0]:
                data = os.read(self.master, 65536)
                self.raw += data
                self.frames += self._scanner.feed(data)
        return self.frames[:count]

    def write(self, data):
        view = memoryview(bytes(data))
        while view:
            select.select([], [self.master], [], 1.0)
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                pass

    def answer(self, identifier, payload=b"\x01"):
        """Write one response frame, as the board would."""
        self.write(sim.encode_frame(sim.RESPONSE_HEADER, identifier, payload))

    def hold_output(self, held=True):
        """Suspend (or resume) the client's output, as a board that takes no
        more bytes would: then not even a short write finds room."""
        termios.tcflow(self._slave, termios.TCOOFF if held else termios.TCOON)

    def close_master(self):
        """The far end goes away, as an unplugged cable would."""
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def close(self):
        self.close_master()
        os.close(self._slave)


_TELEMETRY = struct.Struct("<d27f")


def telemetry_frames(first, count, rate=100.0, field=None):
    """Telemetry frames of samples first .. first + count - 1: sample k has the
    timestamp k / rate, k in its temperature field and, when `field` is
    given, the magnetic field field(k)."""
    frames = []
    for k in range(first, first + count):
        magnetic = field(k) if field is not None else (0.5, 0.5, 0.5)
        values = [float(k)] + [0.5] * 7 + list(magnetic) + [0.5] * 16
        frames.append(sim.encode_frame(sim.TELEMETRY_HEADER, 0, _TELEMETRY.pack(k / rate, *values)))
    return b"".join(frames)


def sample_numbers(packets):
    return [round(p.temperature_celsius) for p in packets]


def sync(client, pair):
    """Return once the client's I/O thread has decoded everything written to
    the pair so far: an acknowledgement written behind it has come back."""
    pair.answer(sim.CANCEL)
    assert client.cancel(5.0) is True


def wait_for(predicate, timeout=5.0, interval=0.01):
    """Poll until predicate() is true; False if `timeout` passes first."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def queue_stream_error(client, handle_or_pair, tmp_path):
    """Let a mock stream of a log too short for its header fail, which leaves
    its error text for the client's next check; return that text. The client
    is left started. The board's acknowledgement of mock mode is written
    first, through a mock handle or a pty pair."""
    if isinstance(handle_or_pair, PtyPair):
        handle_or_pair.answer(sim.MOCK)
    else:
        handle_or_pair.inject_response(sim.MOCK, b"\x01")
    short_log = tmp_path / "short.log"
    short_log.write_bytes(bytes(100))
    client.start_mock_log_stream(str(short_log))
    assert wait_for(lambda: not client.is_mock_log_streaming())
    return SHORT_LOG_TEXT
