#!/usr/bin/env python3
"""A simulated ZELK sensor board on a pseudo-terminal.

The board speaks the serial protocol from its own small encoder and decoder,
written apart from the extension module so that the module can be checked
against an independent implementation. It needs nothing beyond the standard
library.

    with SimulatedBoard() as board:
        client = zelk_client.ZELKClient(board.path)
        ...

On the master side of a pty pair one background thread, driven by select(),
answers every command, streams telemetry paced by the monotonic clock, and
records the mock-mode frames the host sends. Run this file to get a board for
interactive use: it prints the device path and runs until Ctrl-C.
"""

from __future__ import annotations

import argparse
import binascii
import collections
import dataclasses
import errno
import hashlib
import math
import os
import select
import signal
import struct
import sys
import termios
import threading
import time

# --- Wire protocol ----------------------------------------------------------

COMMAND_HEADER = 0xB66B    # host to board: commands
RESPONSE_HEADER = 0x5AA5   # board to host: answers to commands
TELEMETRY_HEADER = 0xA55A  # board to host: telemetry samples
MOCK_HEADER = 0x6BB6       # host to board: mock-mode data (a recorded log)

FRAME_HEAD_SIZE = 8        # header word, identifier, payload length
FRAME_OVERHEAD = 10        # head plus the CRC
# No frame of the protocol carries more than 234 payload bytes; a longer
# length field is noise, and waiting for that many bytes would stall the scan.
MAX_PAYLOAD_SIZE = 1024

GET_DEVICE_INFO = 1
GET_DEVICE_CONFIG = 2
SET_DEVICE_CONFIG = 3
REBOOT = 4
MOCK = 5
SET_MAGNETOMETER_CALIBRATION = 6
SET_IMU_CALIBRATION = 7
GET_CALIBRATION = 8
CANCEL = 255

TELEMETRY_PAYLOAD_SIZE = 116
DEVICE_INFO_PAYLOAD_SIZE = 16
DEVICE_NAME_SIZE = 32
DEVICE_CONFIG_PAYLOAD_SIZE = 35
MAGNETOMETER_CALIBRATION_PAYLOAD_SIZE = 48
IMU_CALIBRATION_PAYLOAD_SIZE = 96
CALIBRATION_PAYLOAD_SIZE = 144
MAGNETOMETER_CALIBRATION_OFFSET = 96  # where the magnetometer part starts

PROTOCOL_USB, PROTOCOL_UART, PROTOCOL_I2C, PROTOCOL_SPI = 1, 2, 3, 4

# 8 data bits, no parity and one stop bit put 10 bits on the line per byte, so
# at 2,000,000 baud a 126-byte telemetry frame leaves room for about 1,587
# frames per second: the rate the real board streams at.
BOARD_BAUD_RATE = 2_000_000
TELEMETRY_FRAME_SIZE = TELEMETRY_PAYLOAD_SIZE + FRAME_OVERHEAD
BOARD_RATE = BOARD_BAUD_RATE / 10 / TELEMETRY_FRAME_SIZE

_HEAD = struct.Struct("<HHI")
_CRC = struct.Struct("<H")
_TELEMETRY = struct.Struct("<d27f")
_DEVICE_INFO = struct.Struct("<Q8s")
_CONFIG = struct.Struct("<32sHB")
_CALIBRATION = struct.Struct("<36f")

# CRC-16/KERMIT is the bit-reflected form of the CCITT polynomial 0x1021 with
# a zero start value. binascii.crc_hqx computes the unreflected form in C, so
# reflecting every input byte and then the 16-bit result gives KERMIT at C
# speed; a Python loop per byte would cost a noticeable share of a core at the
# board's frame rate.
_REFLECT_BYTE = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))


def crc16_kermit(data: bytes) -> int:
    """CRC-16/KERMIT of data (check value over b"123456789": 0x2189)."""
    crc = binascii.crc_hqx(bytes(data).translate(_REFLECT_BYTE), 0)
    return _REFLECT_BYTE[crc & 0xFF] << 8 | _REFLECT_BYTE[crc >> 8]


def encode_frame(header: int, identifier: int, payload: bytes = b"") -> bytes:
    """One frame as it stands on the wire: head, payload, CRC over both."""
    body = _HEAD.pack(header, identifier, len(payload)) + bytes(payload)
    return body + _CRC.pack(crc16_kermit(body))


@dataclasses.dataclass(frozen=True)
class Frame:
    header: int
    identifier: int
    payload: bytes


class FrameScanner:
    """Cuts a byte stream into CRC-checked frames with the given header words.

    Bytes that start no acceptable frame (noise, a bad CRC, a header word of
    the other direction) are skipped one at a time, so the scan falls back in
    step after a lost or corrupted byte. An incomplete frame waits for more
    bytes. `skipped` counts the bytes dropped.
    """

    def __init__(self, headers, max_payload: int = MAX_PAYLOAD_SIZE):
        self._headers = frozenset(headers)
        self._first_bytes = sorted({h & 0xFF for h in self._headers})
        self._max_payload = max_payload
        self._buffer = bytearray()
        self.skipped = 0

    def feed(self, data: bytes) -> list[Frame]:
        buf = self._buffer
        buf += data
        frames = []
        p = 0
        end = len(buf)
        while p + 2 <= end:
            header = buf[p] | buf[p + 1] << 8
            if header not in self._headers:
                p = self._next_candidate(buf, p + 1)
                continue
            if p + FRAME_OVERHEAD > end:
                break
            _, identifier, length = _HEAD.unpack_from(buf, p)
            if length > self._max_payload:
                p += 1
                continue
            frame_end = p + length + FRAME_OVERHEAD
            if frame_end > end:
                break
            crc_at = frame_end - 2
            if crc16_kermit(buf[p:crc_at]) != _CRC.unpack_from(buf, crc_at)[0]:
                p += 1
                continue
            frames.append(Frame(header, identifier, bytes(buf[p + FRAME_HEAD_SIZE:crc_at])))
            p = frame_end
        self.skipped += p - sum(len(f.payload) + FRAME_OVERHEAD for f in frames)
        del buf[:p]
        return frames

    def _next_candidate(self, buf: bytearray, start: int) -> int:
        found = [i for i in (buf.find(b, start) for b in self._first_bytes) if i >= 0]
        return min(found) if found else len(buf)


# --- What the board measures ------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Ellipsoid:
    """The surface the board's magnetometer readings lie on.

    A reading is center + R · (semi_axes ⊙ u) for a unit vector u, with R a
    rotation about the z axis. A perfect calibration maps a reading m to
    M · (m − center) on the unit sphere, which makes M = R · diag(1/a, 1/b,
    1/c) · Rᵀ; `expected_calibration` gives that pair.
    """

    center: tuple[float, float, float] = (12.5, -7.25, 21.0)
    semi_axes: tuple[float, float, float] = (58.0, 47.0, 39.0)
    rotation_z_degrees: float = 30.0

    def _rotation(self):
        a = math.radians(self.rotation_z_degrees)
        c, s = math.cos(a), math.sin(a)
        return ((c, -s, 0.0), (s, c, 0.0), (0.0, 0.0, 1.0))

    def point(self, index: int) -> tuple[float, float, float]:
        """Reading number `index`.

        The directions come from a two-dimensional additive recurrence with
        irrational steps, mapped area-preservingly onto the sphere: every run
        of a few hundred consecutive readings covers the whole surface, so a
        fit over any collection window recovers the ellipsoid.
        """
        u = (index * 0.7548776662466927) % 1.0
        v = (index * 0.5698402909980532) % 1.0
        z = 1.0 - 2.0 * u
        r = math.sqrt(max(0.0, 1.0 - z * z))
        phi = 2.0 * math.pi * v
        local = (self.semi_axes[0] * r * math.cos(phi),
                 self.semi_axes[1] * r * math.sin(phi),
                 self.semi_axes[2] * z)
        rot = self._rotation()
        return tuple(self.center[i] + sum(rot[i][k] * local[k] for k in range(3))
                     for i in range(3))

    def expected_calibration(self) -> tuple[list[float], list[float]]:
        """(offsets, scale matrix row-major) that map the surface to the unit sphere."""
        rot = self._rotation()
        matrix = [sum(rot[i][k] * rot[j][k] / self.semi_axes[k] for k in range(3))
                  for i in range(3) for j in range(3)]
        return list(self.center), matrix

    def normalized(self, reading) -> tuple[float, float, float]:
        """The unit-sphere point of a reading (length 1 when it is on the surface)."""
        rot = self._rotation()
        d = [reading[i] - self.center[i] for i in range(3)]
        return tuple(sum(rot[k][i] * d[k] for k in range(3)) / self.semi_axes[i]
                     for i in range(3))


DEFAULT_ELLIPSOID = Ellipsoid()
DEFAULT_DEVICE_ID = 0x5A454C4B_00010203
DEFAULT_FIRMWARE_VERSION = "3.2.1"
DEFAULT_NAME = "zelk-sim"


@dataclasses.dataclass(frozen=True)
class BoardConfig:
    name: str
    frequency: int
    protocol: int


def config_payload(name: str | bytes, frequency: int, protocol: int) -> bytes:
    """The 35-byte configuration payload; the name is cut at 32 bytes."""
    raw = name.encode() if isinstance(name, str) else bytes(name)
    return _CONFIG.pack(raw[:DEVICE_NAME_SIZE], frequency, protocol)


def _identity_calibration() -> list[float]:
    identity = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
    return ([0.0] * 3 + identity) * 3


def _ack(accepted: bool) -> bytes:
    return b"\x01" if accepted else b"\x00"


# --- The board ----------------------------------------------------------------

# Telemetry goes out in bursts: every tick the board queues what its schedule
# says is due, instead of sleeping per frame at 1.6 kHz.
TICK_SECONDS = 0.005
# At most this much telemetry waits in the board's own buffer. A reader that
# falls behind holds the schedule back rather than losing frames, and an
# answer to a command never waits behind more than this.
OUTPUT_HIGH_WATER = 32 * TELEMETRY_FRAME_SIZE
# A board whose reader has been away this long stops trying to catch up and
# resumes the schedule from now; no sample is skipped, only the pace slips.
MAX_LAG_SECONDS = 0.5


class BoardError(RuntimeError):
    """The board's thread ended by a failure, or the board was misused."""


class SimulatedBoard:
    """A ZELK board on the master side of a pty; the host opens `path`.

    rate: telemetry frames per second (0 for a silent board); sample k has
        the timestamp k / rate, so a gap in the timestamps is a lost frame.
    ellipsoid: the surface of the magnetometer readings.
    device_id, firmware_version, name, protocol: the identity and the initial
        configuration the board reports (the frequency reported is the rate).
    keep_mock_frames: the most mock-mode frames kept in `mock_frames`; counts
        and the digest cover every frame.

    Start and stop it with `start()`/`stop()` or as a context manager. The
    observations (`telemetry_sent`, `commands`, `mock_frames`, ...) may be read
    from any thread while it runs.
    """

    def __init__(self, rate: float = BOARD_RATE, *, ellipsoid: Ellipsoid = DEFAULT_ELLIPSOID,
                 device_id: int = DEFAULT_DEVICE_ID,
                 firmware_version: str = DEFAULT_FIRMWARE_VERSION,
                 name: str = DEFAULT_NAME, protocol: int = PROTOCOL_USB,
                 keep_mock_frames: int = 100_000):
        if not rate >= 0:
            raise ValueError(f"rate must be >= 0, got {rate!r}")
        self.rate = float(rate)
        self.ellipsoid = ellipsoid
        self.device_id = device_id
        self.firmware_version = firmware_version
        self._info_payload = _DEVICE_INFO.pack(device_id, firmware_version.encode()[:8])
        self._config = config_payload(name, min(round(self.rate), 0xFFFF), protocol)
        self._calibration = bytearray(_CALIBRATION.pack(*_identity_calibration()))
        self._keep_mock_frames = keep_mock_frames

        self._changed = threading.Condition(threading.RLock())
        self._commands: list[int] = []
        self._mock_frames: list[tuple[int, bytes]] = []
        self._mock_counts: collections.Counter[int] = collections.Counter()
        self._mock_digest = hashlib.sha256()
        self._mock_mode = False
        self._reboots = 0
        self._unknown_commands = 0
        self._telemetry_sent = 0
        self._scanner = FrameScanner((COMMAND_HEADER, MOCK_HEADER))

        self._thread: threading.Thread | None = None
        self._master = -1
        self._slave = -1
        self._wake_r = self._wake_w = -1
        self._path: str | None = None
        self._stop_requested = False
        self._unplug_requested = False
        self._unplugged = threading.Event()
        self._failure: BaseException | None = None

    # -- lifecycle --

    def start(self) -> "SimulatedBoard":
        if self._thread is not None:
            raise BoardError("board already started")
        master, slave = os.openpty()
        try:
            _make_raw(slave)
            os.set_blocking(master, False)
            self._wake_r, self._wake_w = os.pipe()
            os.set_blocking(self._wake_r, False)
        except BaseException:
            os.close(master)
            os.close(slave)
            raise
        # The board keeps its own slave descriptor open: the terminal settings
        # then survive between host sessions, and reads of the master do not
        # fail with EIO while no host has the port open.
        self._master, self._slave = master, slave
        self._path = os.ttyname(slave)
        self._stop_requested = self._unplug_requested = False
        self._unplugged.clear()
        self._thread = threading.Thread(target=self._serve, name="simulated-board", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        """End the thread, close the pty; raise BoardError if the thread failed."""
        thread = self._thread
        if thread is None:
            return
        with self._changed:
            self._stop_requested = True
        self._wake()
        thread.join()
        self._thread = None
        for fd in (self._master, self._slave, self._wake_r, self._wake_w):
            if fd >= 0:
                os.close(fd)
        self._master = self._slave = self._wake_r = self._wake_w = -1
        failure, self._failure = self._failure, None
        if failure is not None:
            raise BoardError(f"simulated board failed: {failure!r}") from failure

    def unplug(self, timeout: float = 5.0) -> None:
        """Close the master side, as pulling the cable would; the thread ends.

        The host sees a hang-up on its next read. Waits up to `timeout` for
        the thread to have closed the master.
        """
        if self._thread is None:
            raise BoardError("board not started")
        with self._changed:
            self._unplug_requested = True
        self._wake()
        if not self._unplugged.wait(timeout):
            raise BoardError("the board thread did not unplug in time")
        # The thread sets the event just before its body returns; wait for
        # that return too, so that `running` is false once this returns.
        self._thread.join(timeout)

    def __enter__(self) -> "SimulatedBoard":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # -- observations --

    @property
    def path(self) -> str:
        """The device path the host opens (the pty's slave side)."""
        if self._path is None:
            raise BoardError("board not started")
        return self._path

    @property
    def running(self) -> bool:
        return self._thread is not None and self._thread.is_alive()

    @property
    def unplugged(self) -> bool:
        return self._unplugged.is_set()

    @property
    def telemetry_sent(self) -> int:
        """Telemetry frames written whole to the pty."""
        with self._changed:
            return self._telemetry_sent

    @property
    def commands(self) -> list[int]:
        """Identifiers of the command frames received, in arrival order."""
        with self._changed:
            return list(self._commands)

    @property
    def mock_frames(self) -> list[tuple[int, bytes]]:
        """(identifier, payload) of the mock-mode frames received, in order."""
        with self._changed:
            return list(self._mock_frames)

    @property
    def mock_frame_counts(self) -> dict[int, int]:
        """Mock-mode frames received, by identifier (ord('H'), ord('B'), ...)."""
        with self._changed:
            return dict(self._mock_counts)

    @property
    def mock_record_count(self) -> int:
        """Mock-mode frames received other than the log header frame."""
        with self._changed:
            return sum(n for ident, n in self._mock_counts.items() if ident != LOG_HEADER_IDENTIFIER)

    @property
    def mock_digest(self) -> str:
        """SHA-256 over every mock-mode frame received, as `frames_digest` forms it."""
        with self._changed:
            return self._mock_digest.hexdigest()

    @property
    def mock_mode(self) -> bool:
        with self._changed:
            return self._mock_mode

    @property
    def reboots(self) -> int:
        with self._changed:
            return self._reboots

    @property
    def unknown_commands(self) -> int:
        with self._changed:
            return self._unknown_commands

    @property
    def rejected_bytes(self) -> int:
        """Host bytes that formed no valid frame (noise, bad CRC)."""
        with self._changed:
            return self._scanner.skipped

    @property
    def config(self) -> BoardConfig:
        with self._changed:
            raw_name, frequency, protocol = _CONFIG.unpack(self._config)
        name = raw_name.split(b"\x00", 1)[0].decode(errors="replace")
        return BoardConfig(name, frequency, protocol)

    @property
    def calibration(self) -> tuple[float, ...]:
        """The 36 values kept: accelerometer, gyroscope, magnetometer (offsets, matrix)."""
        with self._changed:
            return _CALIBRATION.unpack(self._calibration)

    def wait_until(self, predicate, timeout: float) -> bool:
        """Wait until predicate(board) holds, re-checked after every host frame.

        Returns False when `timeout` seconds pass first or the thread ends.
        """
        deadline = time.monotonic() + timeout
        with self._changed:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0 or not self.running:
                    return bool(predicate(self))
                self._changed.wait(min(left, 0.1))
            return True

    # -- the thread --

    def _wake(self) -> None:
        if self._wake_w >= 0:
            try:
                os.write(self._wake_w, b"\x00")
            except BlockingIOError:
                pass  # a wake-up is already pending

    def _serve(self) -> None:
        out = bytearray()
        # Absolute byte positions: queued counts every byte appended to `out`,
        # written every byte the pty took; a telemetry frame counts as sent
        # once its last byte is written.
        queued = written = 0
        frame_ends: collections.deque[int] = collections.deque()
        seq = 0
        t0 = time.monotonic()
        try:
            while True:
                with self._changed:
                    if self._stop_requested:
                        return
                    if self._unplug_requested:
                        os.close(self._master)
                        self._master = -1
                        self._unplugged.set()
                        self._changed.notify_all()
                        return
                if self.rate > 0:
                    now = time.monotonic()
                    due = int((now - t0) * self.rate) + 1
                    if due - seq > self.rate * MAX_LAG_SECONDS:
                        t0 = now - seq / self.rate
                        due = seq + 1
                    while seq < due and len(out) < OUTPUT_HIGH_WATER:
                        out += self._telemetry_frame(seq)
                        queued += TELEMETRY_FRAME_SIZE
                        frame_ends.append(queued)
                        seq += 1
                readable, writable, _ = select.select(
                    [self._master, self._wake_r], [self._master] if out else [], [], TICK_SECONDS)
                if self._wake_r in readable:
                    _drain(self._wake_r)
                if self._master in readable:
                    replies = self._read_host()
                    out += replies
                    queued += len(replies)
                if self._master in writable and out:
                    n = _write_some(self._master, out)
                    del out[:n]
                    written += n
                    sent = 0
                    while frame_ends and frame_ends[0] <= written:
                        frame_ends.popleft()
                        sent += 1
                    if sent:
                        with self._changed:
                            self._telemetry_sent += sent
        except BaseException as exc:  # reported by stop()
            self._failure = exc
        finally:
            with self._changed:
                self._changed.notify_all()

    def _read_host(self) -> bytes:
        try:
            data = os.read(self._master, 65536)
        except BlockingIOError:
            return b""
        except OSError as exc:
            if exc.errno == errno.EIO:  # no slave open; cannot happen while we hold one
                return b""
            raise
        replies = bytearray()
        with self._changed:
            for frame in self._scanner.feed(data):
                if frame.header == MOCK_HEADER:
                    self._record_mock_frame(frame)
                else:
                    replies += self._answer(frame.identifier, frame.payload)
            self._changed.notify_all()
        return bytes(replies)

    def _record_mock_frame(self, frame: Frame) -> None:
        self._mock_counts[frame.identifier] += 1
        self._mock_digest.update(_digest_item(frame.identifier, frame.payload))
        if len(self._mock_frames) < self._keep_mock_frames:
            self._mock_frames.append((frame.identifier, frame.payload))

    def _answer(self, identifier: int, payload: bytes) -> bytes:
        """The response frame to one command (empty for Reboot and unknown ones)."""
        self._commands.append(identifier)
        if identifier == GET_DEVICE_INFO:
            reply = self._info_payload
        elif identifier == GET_DEVICE_CONFIG:
            reply = self._config
        elif identifier == SET_DEVICE_CONFIG:
            accepted = len(payload) >= DEVICE_CONFIG_PAYLOAD_SIZE
            if accepted:
                self._config = payload[:DEVICE_CONFIG_PAYLOAD_SIZE]
            reply = _ack(accepted)
        elif identifier == REBOOT:
            # A real board goes quiet and comes back; the simulation only
            # leaves mock mode and keeps streaming.
            self._reboots += 1
            self._mock_mode = False
            return b""
        elif identifier == MOCK:
            self._mock_mode = True
            reply = _ack(True)
        elif identifier == SET_MAGNETOMETER_CALIBRATION:
            accepted = len(payload) >= MAGNETOMETER_CALIBRATION_PAYLOAD_SIZE
            if accepted:
                at = MAGNETOMETER_CALIBRATION_OFFSET
                self._calibration[at:] = payload[:MAGNETOMETER_CALIBRATION_PAYLOAD_SIZE]
            reply = _ack(accepted)
        elif identifier == SET_IMU_CALIBRATION:
            accepted = len(payload) >= IMU_CALIBRATION_PAYLOAD_SIZE
            if accepted:
                self._calibration[:IMU_CALIBRATION_PAYLOAD_SIZE] = payload[:IMU_CALIBRATION_PAYLOAD_SIZE]
            reply = _ack(accepted)
        elif identifier == GET_CALIBRATION:
            reply = bytes(self._calibration)
        elif identifier == CANCEL:
            self._mock_mode = False
            reply = _ack(True)
        else:
            self._unknown_commands += 1
            return b""
        return encode_frame(RESPONSE_HEADER, identifier, reply)

    def _telemetry_frame(self, seq: int) -> bytes:
        t = seq / self.rate
        mx, my, mz = self.ellipsoid.point(seq)
        yaw = 0.1 * t  # a slow turn about the vertical axis
        payload = _TELEMETRY.pack(
            t,
            24.5 + 0.5 * math.sin(0.05 * t),         # temperature, °C
            101325.0 + 20.0 * math.sin(0.2 * t),     # pressure, Pa
            0.001 * math.sin(3.0 * t), 0.0, 1.0,      # raw acceleration, g
            0.2 * math.sin(t), -0.1, 5.73,            # raw angular rate, °/s
            mx, my, mz,                               # magnetic field, µT
            0.0, 0.0, -0.05 * t,                      # estimated position, m
            0.0, 0.0, -0.05,                          # estimated velocity, m/s
            0.0, 0.0, 0.0,                            # estimated acceleration, g
            0.0, 0.0, 0.1,                            # estimated angular rate, rad/s
            math.cos(yaw / 2), 0.0, 0.0, math.sin(yaw / 2),  # attitude quaternion
        )
        return encode_frame(TELEMETRY_HEADER, 0, payload)


def _make_raw(fd: int) -> None:
    """Raw 8-bit mode: no echo, no line editing, no byte translation."""
    attrs = termios.tcgetattr(fd)
    iflag, oflag, cflag, lflag = attrs[:4]
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP | termios.INLCR
               | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF | termios.INPCK)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag = (cflag & ~(termios.CSIZE | termios.PARENB)) | termios.CS8
    attrs[:4] = [iflag, oflag, cflag, lflag]
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def _drain(fd: int) -> None:
    try:
        while os.read(fd, 4096):
            pass
    except BlockingIOError:
        pass


def _write_some(fd: int, data: bytearray) -> int:
    try:
        return os.write(fd, data)
    except (BlockingIOError, InterruptedError):
        return 0


# --- Recorded logs ------------------------------------------------------------

LOG_HEADER_SIZE = 234
LOG_HEADER_IDENTIFIER = ord("H")
LOG_TICKS_PER_SECOND = 168_000_000
LOG_END_ZERO_RUN = 20  # more zeros than this in a row end the body
LOG_RECORD_DATA_SIZES = {ord("B"): 6, ord("M"): 7, ord("I"): 15}


def write_recorded_log(path, record_count: int = 2000, *, interval_seconds: float = 0.0005,
                       start_ticks: int = 0) -> int:
    """Write a small recorded log to `path`; return the number of records in it.

    The log has a 234-byte header, then `record_count` records ('I', 'M' and
    'B' in a fixed mix, `interval_seconds` apart, timestamps in 168 MHz ticks
    from `start_ticks`, wrapping at 2^32), with the padding a real recorder
    leaves: a stray byte that starts no record, and runs of up to 20 zeros.
    After the records comes the end-of-body zero run and then one more record
    that a player must not send. The returned count is the number of records
    a player sends, the header frame not included.
    """
    letters = b"IIMIB"
    step = round(interval_seconds * LOG_TICKS_PER_SECOND)
    header = (b"ZELK recorded log\n" + f"records={record_count}\n".encode()).ljust(LOG_HEADER_SIZE, b"\x00")
    body = bytearray()
    for i in range(record_count):
        letter = letters[i % len(letters)]
        ticks = (start_ticks + i * step) % 2**32
        size = LOG_RECORD_DATA_SIZES[letter]
        data = struct.pack("<I", i) + bytes((i * 7 + k * 13) & 0xFF for k in range(size - 4))
        body += bytes([letter]) + struct.pack("<I", ticks) + data[:size]
        if i % 97 == 40:
            body += b"\x7f"  # starts no record: skipped
        if i % 50 == 25:
            body += b"\x00" * LOG_END_ZERO_RUN  # the longest run that is padding
    body += b"\x00" * (LOG_END_ZERO_RUN + 11)
    body += b"B" + struct.pack("<I", 0) + bytes(6)  # after the end: never played
    with open(path, "wb") as f:
        f.write(header)
        f.write(body)
    return record_count


def read_recorded_log(path) -> tuple[bytes, list[tuple[int, bytes]]]:
    """The header and the (letter, payload) frames a player sends for a log.

    A payload is a record without its letter: the timestamp and the data.
    """
    with open(path, "rb") as f:
        content = f.read()
    header, body = content[:LOG_HEADER_SIZE], content[LOG_HEADER_SIZE:]
    if len(header) < LOG_HEADER_SIZE:
        raise ValueError(f"{path}: shorter than the {LOG_HEADER_SIZE}-byte log header")
    records = []
    i = zeros = 0
    while i < len(body):
        b = body[i]
        if b == 0:
            zeros += 1
            if zeros > LOG_END_ZERO_RUN:
                break
            i += 1
            continue
        zeros = 0
        size = LOG_RECORD_DATA_SIZES.get(b)
        if size is None:
            i += 1
            continue
        if i + 5 + size > len(body):
            break  # a record cut off by the end of the file is not sent
        records.append((b, bytes(body[i + 1:i + 5 + size])))
        i += 5 + size
    return header, records


def _digest_item(identifier: int, payload: bytes) -> bytes:
    return struct.pack("<HI", identifier, len(payload)) + payload


def frames_digest(frames) -> str:
    """SHA-256 over (identifier, payload) frames, comparable with `mock_digest`."""
    digest = hashlib.sha256()
    for identifier, payload in frames:
        digest.update(_digest_item(identifier, payload))
    return digest.hexdigest()


# --- Command line -------------------------------------------------------------


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Run a simulated ZELK board on a pseudo-terminal.")
    parser.add_argument("--rate", type=float, default=BOARD_RATE,
                        help=f"telemetry frames per second (default {BOARD_RATE:.1f}; 0 for none)")
    parser.add_argument("--link", help="also make this symbolic link to the device path")
    parser.add_argument("--stats", type=float, default=0.0, metavar="SECONDS",
                        help="print counters every SECONDS (default: only at the end)")
    args = parser.parse_args(argv)
    # A terminated board (say, one a benchmark started) ends like Ctrl-C:
    # the link is removed and the counters are printed.
    signal.signal(signal.SIGTERM, _interrupt)

    with SimulatedBoard(args.rate) as board:
        if args.link:
            if os.path.lexists(args.link):
                os.unlink(args.link)
            os.symlink(board.path, args.link)
        print(board.path, flush=True)
        print(f"simulated ZELK board at {board.path}, {args.rate:.1f} telemetry frames/s; "
              "Ctrl-C to stop", file=sys.stderr, flush=True)
        try:
            while board.running:
                time.sleep(args.stats if args.stats > 0 else 0.5)
                if args.stats > 0:
                    _print_stats(board)
        except KeyboardInterrupt:
            pass
        finally:
            if args.link and os.path.islink(args.link):
                os.unlink(args.link)
        _print_stats(board)
    return 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def _print_stats(board: SimulatedBoard) -> None:
    counts = {chr(k) if 32 < k < 127 else k: n for k, n in sorted(board.mock_frame_counts.items())}
    print(f"telemetry sent: {board.telemetry_sent}, commands: {len(board.commands)}, "
          f"mock frames: {counts or 0}, rejected bytes: {board.rejected_bytes}",
          file=sys.stderr, flush=True)


if __name__ == "__main__":
    sys.exit(main())
