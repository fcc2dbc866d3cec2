"""The simulated board on its own, driven with raw bytes over its pty.

The module's end-to-end tests trust this board to speak the protocol; these
tests hold its encoder to known frames and its behaviour to what a host sees.
"""

import collections
import math
import os
import select
import struct
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import simulated_board as sim  # noqa: E402

CANCEL_REQUEST = bytes.fromhex("6bb6ff0000000000dd81")
GET_INFO_REQUEST = bytes.fromhex("6bb6010000000000dc78")
GET_CONFIG_REQUEST = bytes.fromhex("6bb6020000000000a174")
GET_CALIBRATION_REQUEST = bytes.fromhex("6bb6080000000000af5d")
PROBE_7_CONFIG_PAYLOAD = b"probe-7" + bytes(25) + bytes.fromhex("c80002")
IDENTITY_CALIBRATION = [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1] * 3


class HostPort:
    """The host's end of the board's pty, as raw bytes and as frames."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.scanner = sim.FrameScanner((sim.RESPONSE_HEADER, sim.TELEMETRY_HEADER))
        self.raw = bytearray()
        self.frames = []

    def send(self, data):
        view = memoryview(data)
        while view:
            select.select([], [self.fd], [], 1.0)
            try:
                view = view[os.write(self.fd, view):]
            except BlockingIOError:
                pass

    def read_until(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not predicate(self):
            left = deadline - time.monotonic()
            assert left > 0, f"gave up waiting; read {len(self.raw)} bytes, {len(self.frames)} frames"
            if select.select([self.fd], [], [], min(left, 0.1))[0]:
                data = os.read(self.fd, 65536)
                self.raw += data
                self.frames += self.scanner.feed(data)

    def read_bytes(self, count):
        self.read_until(lambda port: len(port.raw) >= count)
        return bytes(self.raw)

    def responses(self):
        return [f for f in self.frames if f.header == sim.RESPONSE_HEADER]

    def request(self, frame):
        """Send one request frame; return the payload of the next response."""
        seen = len(self.responses())
        self.send(frame)
        self.read_until(lambda port: len(port.responses()) > seen)
        return self.responses()[seen]

    def close(self):
        os.close(self.fd)


def command(identifier, payload=b""):
    return sim.encode_frame(sim.COMMAND_HEADER, identifier, payload)


def response(identifier, payload):
    return sim.encode_frame(sim.RESPONSE_HEADER, identifier, payload)


@pytest.fixture
def quiet_board():
    """A board that streams no telemetry, so its answers are all it sends."""
    with sim.SimulatedBoard(rate=0) as board:
        yield board


@pytest.fixture
def host(quiet_board):
    port = HostPort(quiet_board.path)
    yield port
    port.close()


@pytest.mark.parametrize("data, crc", [
    (b"123456789", 0x2189),
    (b"", 0x0000),
])
def test_crc_is_kermit(data, crc):
    assert sim.crc16_kermit(data) == crc


@pytest.mark.parametrize("header, identifier, payload, wire", [
    (sim.COMMAND_HEADER, 1, b"", "6bb6010000000000dc78"),
    (sim.COMMAND_HEADER, 2, b"", "6bb6020000000000a174"),
    (sim.COMMAND_HEADER, 4, b"", "6bb60400000000005b6c"),
    (sim.COMMAND_HEADER, 5, b"", "6bb60500000000007068"),
    (sim.COMMAND_HEADER, 8, b"", "6bb6080000000000af5d"),
    (sim.COMMAND_HEADER, 255, b"", "6bb6ff0000000000dd81"),
    (sim.RESPONSE_HEADER, 1, b"", "a55a010000000000c075"),
    (sim.RESPONSE_HEADER, 255, b"\x01", "a55aff000100000001c4cd"),
    (sim.COMMAND_HEADER, 3, PROBE_7_CONFIG_PAYLOAD,
     "6bb6030023000000" + PROBE_7_CONFIG_PAYLOAD.hex() + "f006"),
    (sim.COMMAND_HEADER, 6, struct.pack("<12f", 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1),
     "6bb6060030000000" + struct.pack("<12f", 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1).hex() + "3217"),
    (sim.TELEMETRY_HEADER, 0, bytes(116), "5aa5000074000000" + "00" * 116 + "7626"),
])
def test_frames_encode_as_on_the_wire(header, identifier, payload, wire):
    assert sim.encode_frame(header, identifier, payload).hex() == wire


@pytest.mark.parametrize("request_frame, expected", [
    (CANCEL_REQUEST, bytes.fromhex("a55aff000100000001c4cd")),
    (bytes.fromhex("6bb60500000000007068"), response(5, b"\x01")),
    (GET_INFO_REQUEST, response(1, struct.pack("<Q", sim.DEFAULT_DEVICE_ID) + b"3.2.1\0\0\0")),
    (GET_CONFIG_REQUEST, response(2, b"zelk-sim".ljust(32, b"\0") + struct.pack("<HB", 0, 1))),
    (GET_CALIBRATION_REQUEST, response(8, struct.pack("<36f", *IDENTITY_CALIBRATION))),
], ids=["cancel", "mock", "device-info", "device-config", "calibration"])
def test_request_gets_exact_response_bytes(host, request_frame, expected):
    host.send(request_frame)
    assert host.read_bytes(len(expected)) == expected


def test_reboot_and_unknown_commands_get_no_answer(quiet_board, host):
    host.send(command(sim.REBOOT) + command(9) + CANCEL_REQUEST)
    # Answers come in request order, so anything said to the first two would
    # stand before the Cancel acknowledgement.
    assert host.read_bytes(11) == bytes.fromhex("a55aff000100000001c4cd")
    assert quiet_board.commands == [sim.REBOOT, 9, sim.CANCEL]
    assert (quiet_board.reboots, quiet_board.unknown_commands) == (1, 1)


def test_mock_mode_entered_and_left(quiet_board, host):
    host.request(command(sim.MOCK))
    assert quiet_board.mock_mode
    host.request(CANCEL_REQUEST)
    assert not quiet_board.mock_mode


def test_config_set_is_returned_by_later_gets(quiet_board, host):
    ack = host.request(bytes.fromhex("6bb6030023000000") + PROBE_7_CONFIG_PAYLOAD + bytes.fromhex("f006"))
    assert (ack.identifier, ack.payload) == (sim.SET_DEVICE_CONFIG, b"\x01")
    for _ in range(2):
        answer = host.request(GET_CONFIG_REQUEST)
        assert (answer.identifier, answer.payload) == (sim.GET_DEVICE_CONFIG, PROBE_7_CONFIG_PAYLOAD)
    assert quiet_board.config == sim.BoardConfig("probe-7", 200, sim.PROTOCOL_UART)


def test_calibration_parts_are_kept_and_returned_together(quiet_board, host):
    imu = [float(v) for v in range(24)]
    magnetometer = [100.0 + v for v in range(12)]
    assert host.request(command(sim.SET_MAGNETOMETER_CALIBRATION, struct.pack("<12f", *magnetometer))).payload == b"\x01"
    answer = host.request(GET_CALIBRATION_REQUEST)
    assert list(struct.unpack("<36f", answer.payload)) == IDENTITY_CALIBRATION[:24] + magnetometer

    assert host.request(command(sim.SET_IMU_CALIBRATION, struct.pack("<24f", *imu))).payload == b"\x01"
    answer = host.request(GET_CALIBRATION_REQUEST)
    assert list(struct.unpack("<36f", answer.payload)) == imu + magnetometer
    assert list(quiet_board.calibration) == imu + magnetometer


@pytest.mark.parametrize("identifier, size, request_kept", [
    (sim.SET_DEVICE_CONFIG, 35, GET_CONFIG_REQUEST),
    (sim.SET_MAGNETOMETER_CALIBRATION, 48, GET_CALIBRATION_REQUEST),
    (sim.SET_IMU_CALIBRATION, 96, GET_CALIBRATION_REQUEST),
])
def test_short_set_payload_is_refused_and_nothing_changes(host, identifier, size, request_kept):
    before = host.request(request_kept).payload
    ack = host.request(command(identifier, b"\x07" * (size - 1)))
    assert (ack.identifier, ack.payload) == (identifier, b"\x00")
    assert host.request(request_kept).payload == before


def test_request_after_noise_and_in_single_bytes_is_answered_once(quiet_board, host):
    noise = b"\x00\xff\x6b" + bytes.fromhex("6bb60100000000000000")  # last: a bad CRC
    host.send(noise)
    for byte in GET_INFO_REQUEST:
        host.send(bytes([byte]))
    host.send(CANCEL_REQUEST)
    host.read_until(lambda port: len(port.responses()) == 2)
    assert [f.identifier for f in host.responses()] == [sim.GET_DEVICE_INFO, sim.CANCEL]
    assert quiet_board.commands == [sim.GET_DEVICE_INFO, sim.CANCEL]
    assert quiet_board.rejected_bytes == len(noise)


def telemetry(frames):
    return [f for f in frames if f.header == sim.TELEMETRY_HEADER]


@pytest.fixture(scope="module")
def streamed():
    """Telemetry read from a board at its own rate by a host that opens the
    port late and then stalls for longer than the board's catch-up limit."""
    with sim.SimulatedBoard() as board:
        time.sleep(0.2)
        port = HostPort(board.path)
        try:
            port.read_until(lambda p: len(telemetry(p.frames)) >= 300)
            time.sleep(2 * sim.MAX_LAG_SECONDS)
            port.read_until(lambda p: len(telemetry(p.frames)) >= 1200)
            yield board, port
        finally:
            port.close()


def test_telemetry_frames_are_whole_and_none_is_lost(streamed):
    board, port = streamed
    frames = telemetry(port.frames)
    assert port.scanner.skipped == 0  # every byte read belongs to a frame with a good CRC
    assert all(len(f.payload) == sim.TELEMETRY_PAYLOAD_SIZE for f in frames)
    timestamps = [struct.unpack_from("<d", f.payload)[0] for f in frames]
    assert timestamps == [k / board.rate for k in range(len(frames))]
    # The board counts a frame once write() has returned, so the host can
    # read one before it is counted: wait for the count to catch up.
    assert board.wait_until(lambda b: b.telemetry_sent >= len(frames), timeout=5.0)


def test_telemetry_values_are_plausible(streamed):
    board, port = streamed
    for frame in telemetry(port.frames):
        values = struct.unpack("<d27f", frame.payload)
        assert 20 < values[1] < 30 and 100_000 < values[2] < 103_000
        assert math.isclose(math.hypot(*values[24:28]), 1.0, rel_tol=1e-5)
        assert math.isclose(math.hypot(*board.ellipsoid.normalized(values[9:12])), 1.0, rel_tol=1e-5)


def fit_quadric(points):
    """Least squares for x'Ax + 2b'x = 1 in double precision; returns (A, b)."""
    rows = [[x * x, y * y, z * z, 2 * x * y, 2 * x * z, 2 * y * z, 2 * x, 2 * y, 2 * z] for x, y, z in points]
    normal = [[sum(r[i] * r[j] for r in rows) for j in range(9)] + [sum(r[i] for r in rows)] for i in range(9)]
    for col in range(9):  # Gauss-Jordan with partial pivoting
        pivot = max(range(col, 9), key=lambda r: abs(normal[r][col]))
        normal[col], normal[pivot] = normal[pivot], normal[col]
        for r in range(9):
            if r != col:
                factor = normal[r][col] / normal[col][col]
                normal[r] = [a - factor * b for a, b in zip(normal[r], normal[col])]
    t = [normal[i][9] / normal[i][i] for i in range(9)]
    return [[t[0], t[3], t[4]], [t[3], t[1], t[5]], [t[4], t[5], t[2]]], t[6:]


def solve3(m, v):
    det = lambda a: (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
                     + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]))
    d = det(m)
    return [det([[v[r] if c == k else m[r][c] for c in range(3)] for r in range(3)]) / d for k in range(3)]


def test_a_fit_of_streamed_readings_recovers_the_ellipsoid(streamed):
    board, port = streamed
    points = [struct.unpack_from("<3f", f.payload, 40) for f in telemetry(port.frames)[500:1100]]
    a, b = fit_quadric(points)
    center = [-v for v in solve3(a, b)]
    r = 1 + sum(center[i] * a[i][j] * center[j] for i in range(3) for j in range(3))
    offsets, matrix = board.ellipsoid.expected_calibration()
    m = [matrix[3 * i:3 * i + 3] for i in range(3)]
    # The calibration matrix M maps the surface onto the unit sphere, so the
    # fitted quadric, normalised, is M·M.
    squared = [sum(m[i][k] * m[k][j] for k in range(3)) for i in range(3) for j in range(3)]
    assert center == pytest.approx(offsets, abs=1e-3)
    assert [a[i][j] / r for i in range(3) for j in range(3)] == pytest.approx(squared, abs=1e-8)


def test_recorded_log_holds_the_records_reported(tmp_path):
    path = tmp_path / "small.log"
    count = sim.write_recorded_log(path, 300, start_ticks=2**32 - 1000)
    header, records = sim.read_recorded_log(path)
    assert len(header) == sim.LOG_HEADER_SIZE
    assert len(records) == count == 300
    assert set(collections.Counter(r[0] for r in records)) == {ord("B"), ord("M"), ord("I")}
    assert all(len(payload) == 4 + sim.LOG_RECORD_DATA_SIZES[letter] for letter, payload in records)
    content = path.read_bytes()
    # The body ends with a run of more than 20 zeros and one record behind it.
    assert content[-11:-10] == b"B" and content[-11 - 21:-11] == bytes(21)


def test_mock_frames_are_counted_in_order(quiet_board, host, tmp_path):
    path = tmp_path / "replay.log"
    count = sim.write_recorded_log(path, 3000)
    header, records = sim.read_recorded_log(path)
    expected = [(sim.LOG_HEADER_IDENTIFIER, header)] + records
    stream = b"".join(sim.encode_frame(sim.MOCK_HEADER, ident, payload) for ident, payload in expected)

    host.request(command(sim.MOCK))
    for at in range(0, len(stream), 4096):
        host.send(stream[at:at + 4096])
    assert quiet_board.wait_until(lambda b: b.mock_record_count == count, timeout=10.0)

    assert quiet_board.mock_frames == expected
    assert quiet_board.mock_digest == sim.frames_digest(expected)
    assert quiet_board.mock_frame_counts == dict(collections.Counter(ident for ident, _ in expected))
    assert quiet_board.rejected_bytes == 0


def test_mock_frames_past_the_kept_limit_are_still_counted_and_digested():
    frames = [(ord("B"), struct.pack("<I", i) + bytes(6)) for i in range(50)]
    with sim.SimulatedBoard(rate=0, keep_mock_frames=10) as board:
        port = HostPort(board.path)
        try:
            port.send(b"".join(sim.encode_frame(sim.MOCK_HEADER, i, p) for i, p in frames))
            assert board.wait_until(lambda b: b.mock_record_count == 50, timeout=10.0)
        finally:
            port.close()
        assert board.mock_frames == frames[:10]
        assert board.mock_digest == sim.frames_digest(frames)


def test_unplug_hangs_up_the_host_and_stops_the_thread():
    with sim.SimulatedBoard() as board:
        port = HostPort(board.path)
        try:
            port.read_until(lambda p: len(telemetry(p.frames)) >= 10)
            board.unplug()
            assert board.unplugged and not board.running
            # What was in flight may still be read; then the line is gone:
            # an end of file or EIO, depending on the kernel.
            deadline = time.monotonic() + 10.0
            while time.monotonic() < deadline:
                select.select([port.fd], [], [], 0.1)
                try:
                    if os.read(port.fd, 65536) == b"":
                        break
                except BlockingIOError:
                    continue
                except OSError:
                    break
            else:
                pytest.fail("the host never saw the hang-up")
        finally:
            port.close()
        assert not os.path.exists(board.path)


def test_stop_while_nobody_reads_a_full_pty():
    board = sim.SimulatedBoard().start()
    board.wait_until(lambda b: b.telemetry_sent > 0, timeout=5.0)
    time.sleep(0.3)  # long enough for the pty buffer to fill
    board.stop()
    assert not board.running
    board.stop()  # a second stop is harmless
