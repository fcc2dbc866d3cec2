#!/usr/bin/env python3
"""What a Python user of the module feels, against the reader they would
write instead, measured in one run on pseudo-terminals fed alike.

    pip install -r benchmarks/requirements.txt   # pyserial, for this script only
    PYTHONPATH=build/py/python python3 benchmarks/python_bench.py [--only flat,line,bursts,requests,backlog]

"ours" is ZELKClient(path). The reader it is compared with is pyserial with
a careful pure-Python decoder: a bytearray buffer, the header words found by
one compiled pattern, struct.unpack_from, one object per record, and
CRC-16/KERMIT either through binascii.crc_hqx with bit reflection ("hqx") or
through a 256-entry table ("table"). Both are read as a user polls: every
10 ms what is waiting (get_data_packets(); pyserial's read(in_waiting)), and
when flat out as soon as anything is there (get_data_packets(block=True);
read(in_waiting or 1)). A request is written and its answer read with
read(in_waiting or 1).

Cases (the far end is always another process, so its work is not counted):
- flat: a child writes 100,000 telemetry frames as fast as the pty takes
  them; CPU of this process per record and records/s (best of --rounds);
- line: the line's rate, 1,587 frames/s, one frame per write; CPU of this
  process as a share of one core;
- bursts: the same rate from examples/simulated_board.py, which writes what
  is due every 5 ms;
- requests: get_device_info() round trips against the simulated board, on a
  quiet line and while it streams telemetry, back to back; median and p99;
- backlog: one get_data_packets() over 100,000 queued records: the
  conversion to Python objects alone (the I/O thread's decoding, which the
  CPU figures above include, is not in it).

Each line prints the figures and "x" ratios of how many times better ours is
(their cost over ours; our rate over theirs): above 1 ours is better. The
machines are shared and noisy: compare ratios from one run.
"""

from __future__ import annotations

import argparse
import array
import binascii
import dataclasses
import fcntl
import gc
import os
import re
import statistics
import struct
import subprocess
import sys
import termios
import time

import serial

import zelk_client

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIMULATED_BOARD = os.path.join(ROOT, "examples", "simulated_board.py")

# --- The wire -------------------------------------------------------------------

COMMAND_HEADER = 0xB66B
RESPONSE_HEADER = 0x5AA5
TELEMETRY_HEADER = 0xA55A
GET_DEVICE_INFO = 1
FRAME_HEAD_SIZE = 8
FRAME_OVERHEAD = 10
MAX_PAYLOAD_SIZE = 1024  # longer length fields are noise, not frames
TELEMETRY = struct.Struct("<d27f")
TELEMETRY_PAYLOAD_SIZE = TELEMETRY.size  # 116
FRAME_SIZE = TELEMETRY_PAYLOAD_SIZE + FRAME_OVERHEAD
DEVICE_INFO = struct.Struct("<Q8s")
HEAD = struct.Struct("<HHI")
U16 = struct.Struct("<H")
U32 = struct.Struct("<I")

BAUD_RATE = 2_000_000
LINE_RATE = BAUD_RATE / 10 / FRAME_SIZE  # 1,587 frames/s: 10 bits a byte
READ_SIZE = 16384
READ_TIMEOUT = 0.1
POLL_INTERVAL = 0.010

FIELD_NAMES = tuple(zelk_client.ZELKDataPacket.__struct_fields__)
assert len(FIELD_NAMES) == 28

# --- CRC-16/KERMIT, two ways ------------------------------------------------------


def _kermit_table() -> list[int]:
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC_TABLE = _kermit_table()


def crc_table(data, start: int, end: int) -> int:
    """CRC-16/KERMIT of data[start:end], a byte at a time through the table."""
    crc = 0
    table = CRC_TABLE
    for byte in data[start:end]:
        crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
    return crc


# crc_hqx is the unreflected CCITT CRC in C; KERMIT is its reflected form, so
# reflect every input byte, run crc_hqx from 0 and reflect the 16-bit result.
REFLECT = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))
_crc_hqx = binascii.crc_hqx


def crc_hqx(data, start: int, end: int) -> int:
    crc = _crc_hqx(data[start:end].translate(REFLECT), 0)
    return REFLECT[crc & 0xFF] << 8 | REFLECT[crc >> 8]


CHECK = b"123456789"
assert crc_table(CHECK, 0, len(CHECK)) == 0x2189
assert crc_hqx(CHECK, 0, len(CHECK)) == 0x2189
CRCS = {"hqx": crc_hqx, "table": crc_table}


def encode_frame(header: int, identifier: int, payload: bytes) -> bytes:
    head = HEAD.pack(header, identifier, len(payload)) + payload
    return head + U16.pack(crc_hqx(head, 0, len(head)))


REQUEST_DEVICE_INFO = encode_frame(COMMAND_HEADER, GET_DEVICE_INFO, b"")


def telemetry_frames(count: int) -> list[bytes]:
    """`count` telemetry frames; record k has the timestamp k / 1000 and
    distinct values in every field, so a decoding slip shows."""
    frames = []
    for k in range(count):
        values = [k / 1000.0] + [float((k * 31 + i * 7) % 1000) / 8.0 for i in range(27)]
        frames.append(encode_frame(TELEMETRY_HEADER, 0, TELEMETRY.pack(*values)))
    return frames


def sequence_number(timestamp: float) -> int:
    return round(timestamp * 1000.0)


# --- The pure-Python reader ------------------------------------------------------------


@dataclasses.dataclass(slots=True)
class PyPacket:
    timestamp_seconds: float
    temperature_celsius: float
    pressure_pascals: float
    raw_acceleration_x_gs: float
    raw_acceleration_y_gs: float
    raw_acceleration_z_gs: float
    raw_angular_rate_x_deg_per_s: float
    raw_angular_rate_y_deg_per_s: float
    raw_angular_rate_z_deg_per_s: float
    magnetic_field_x_microteslas: float
    magnetic_field_y_microteslas: float
    magnetic_field_z_microteslas: float
    est_position_x_meters: float
    est_position_y_meters: float
    est_position_z_meters: float
    est_velocity_x_meters_per_s: float
    est_velocity_y_meters_per_s: float
    est_velocity_z_meters_per_s: float
    est_acceleration_x_gs: float
    est_acceleration_y_gs: float
    est_acceleration_z_gs: float
    est_angular_rate_x_rad_per_s: float
    est_angular_rate_y_rad_per_s: float
    est_angular_rate_z_rad_per_s: float
    est_quaternion_w: float
    est_quaternion_x: float
    est_quaternion_y: float
    est_quaternion_z: float


assert tuple(f.name for f in dataclasses.fields(PyPacket)) == FIELD_NAMES


@dataclasses.dataclass(slots=True)
class PyDeviceInfo:
    id: int
    firmware_version: str


class PyDecoder:
    """Telemetry and response frames cut from a byte stream as a careful user
    would: keep the bytes in a bytearray, find the next header word, bound
    the length, prove the CRC, step one byte past a false candidate and a
    whole frame past a good one, keep an unfinished frame for the next feed.
    """

    def __init__(self, crc):
        self._crc = crc
        self._buffer = bytearray()
        words = (U16.pack(TELEMETRY_HEADER), U16.pack(RESPONSE_HEADER))
        self._search = re.compile(b"|".join(map(re.escape, words))).search
        self.responses: list[tuple[int, bytes]] = []

    def feed(self, data: bytes) -> list[PyPacket]:
        buf = self._buffer
        buf += data
        packets = []
        append = packets.append
        search = self._search
        crc = self._crc
        unpack_head = HEAD.unpack_from
        unpack_u16 = U16.unpack_from
        unpack_record = TELEMETRY.unpack_from
        size = len(buf)
        p = 0
        while True:
            found = search(buf, p)
            if found is None:
                p = max(p, size - 1)  # the last byte may start a header word
                break
            p = found.start()
            if p + FRAME_OVERHEAD > size:
                break
            header, identifier, n = unpack_head(buf, p)
            if n > MAX_PAYLOAD_SIZE:
                p += 1
                continue
            end = p + FRAME_HEAD_SIZE + n
            if end + 2 > size:
                break
            if crc(buf, p, end) != unpack_u16(buf, end)[0]:
                p += 1
                continue
            if header == TELEMETRY_HEADER:
                if n >= TELEMETRY_PAYLOAD_SIZE:
                    append(PyPacket(*unpack_record(buf, p + FRAME_HEAD_SIZE)))
            else:
                self.responses.append((identifier, bytes(buf[p + FRAME_HEAD_SIZE:end])))
            p = end + 2
        del buf[:p]
        return packets


def open_pyserial(path: str, timeout: float = READ_TIMEOUT) -> serial.Serial:
    # The time-out only bounds a wait for a first byte that does not come.
    return serial.Serial(path, BAUD_RATE, timeout=timeout)


def pyserial_get_device_info(port: serial.Serial, decoder: PyDecoder, telemetry: list) -> PyDeviceInfo:
    """Write the request, then read what is there (at least a byte) until
    the answer has come; telemetry read meanwhile is kept."""
    port.write(REQUEST_DEVICE_INFO)
    deadline = time.monotonic() + 5.0
    while time.monotonic() < deadline:
        telemetry += decoder.feed(port.read(port.in_waiting or 1))
        while decoder.responses:
            identifier, payload = decoder.responses.pop(0)
            if identifier == GET_DEVICE_INFO and len(payload) >= DEVICE_INFO.size:
                device_id, firmware = DEVICE_INFO.unpack_from(payload)
                return PyDeviceInfo(device_id, firmware.rstrip(b"\0").decode())
    raise RuntimeError("the board did not answer get_device_info")


# --- Pseudo-terminals and far ends ------------------------------------------------------


def make_raw(fd: int) -> None:
    attrs = termios.tcgetattr(fd)
    attrs[0] = 0  # iflag: no translation, no flow control
    attrs[1] &= ~termios.OPOST
    attrs[2] = (attrs[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8 | termios.CREAD | termios.CLOCAL
    attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    attrs[6][termios.VMIN] = 1
    attrs[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class Pty:
    """A pty pair: the far end writes on the master, the reader opens the
    slave path. The benchmark keeps its own slave descriptor, so the
    terminal lives between readers and it can ask how much is unread."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        make_raw(self.slave)
        self.path = os.ttyname(self.slave)

    def write_all(self, data: bytes, chunk: int = 65536) -> None:
        view = memoryview(data)
        while view:
            n = os.write(self.master, view[:chunk])
            view = view[n:]

    def unread(self) -> int:
        buf = array.array("i", [0])
        fcntl.ioctl(self.slave, termios.FIONREAD, buf)
        return buf[0]

    def wait_read(self, settle: float, timeout: float = 30.0) -> None:
        """Until the reader has taken everything written (three looks in a
        row), then `settle` seconds more for its decoding to finish."""
        deadline = time.monotonic() + timeout
        quiet = 0
        while quiet < 3:
            if time.monotonic() > deadline:
                raise RuntimeError(f"the reader left {self.unread()} bytes unread")
            quiet = quiet + 1 if self.unread() == 0 else 0
            time.sleep(0.0005)
        time.sleep(settle)

    def close(self) -> None:
        os.close(self.master)
        os.close(self.slave)


class ForkedWriter:
    """The far end in a child process, so that its writes share neither the
    interpreter lock nor the CPU accounting of this process. Forked before
    the reader opens the port (no thread of ours exists then); once go() is
    called it writes the chunks, chunk k at `interval` * k seconds after
    the start (interval 0: as fast as the pty takes them)."""

    def __init__(self, pty: Pty, chunks: list[bytes], interval: float = 0.0):
        go_r, go_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child: no interpreter machinery, only the writes
            try:
                os.close(go_w)
                os.read(go_r, 1)
                if interval == 0.0:
                    pty.write_all(b"".join(chunks))
                else:
                    start = time.monotonic()
                    for k, chunk in enumerate(chunks):
                        wait = start + k * interval - time.monotonic()
                        if wait > 0:
                            time.sleep(wait)
                        pty.write_all(chunk)
            finally:
                os._exit(0)
        os.close(go_r)
        self._go = go_w

    def go(self) -> None:
        os.write(self._go, b"x")
        os.close(self._go)

    def join(self) -> None:
        os.waitpid(self.pid, 0)


class Board:
    """examples/simulated_board.py in a subprocess; `path` is its port."""

    def __init__(self, rate: float | None):
        command = [sys.executable, SIMULATED_BOARD] + ([] if rate is None else ["--rate", str(rate)])
        self._process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.path = self._process.stdout.readline().strip()
        if not self.path:
            self.close()
            raise RuntimeError("the simulated board printed no path")

    def close(self) -> None:
        self._process.terminate()
        try:
            self._process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


# --- The readers under test ---------------------------------------------------------------


class Measure:
    """Wall and process CPU time from go() to stop()."""

    def go(self) -> None:
        self.wall, self.cpu = time.perf_counter(), time.process_time()

    def stop(self) -> None:
        self.wall, self.cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu


class OursReader:
    """ZELKClient(path), collected as a user polls it."""

    name = "ours"

    def __init__(self, path: str):
        self.client = zelk_client.ZELKClient(path)
        self.client.start()

    def take(self, block: bool) -> list:
        if not block:
            return self.client.get_data_packets()
        try:
            return self.client.get_data_packets(block=True)
        except OSError as exc:  # nothing came within the client's time-out
            if "timed out" not in str(exc):
                raise
            return []

    def wait(self) -> None:
        time.sleep(POLL_INTERVAL)

    def close(self) -> None:
        self.client.stop()


class PyserialReader:
    """pyserial and the pure-Python decoder, read as ZELKClient is collected:
    what is waiting (at least a byte) when flat out, what is waiting every
    10 ms otherwise."""

    def __init__(self, path: str, crc_name: str):
        self.name = crc_name
        self.port = open_pyserial(path)
        self.decoder = PyDecoder(CRCS[crc_name])

    def take(self, block: bool) -> list:
        port = self.port
        return self.decoder.feed(port.read(port.in_waiting or 1) if block else port.read(port.in_waiting))

    def wait(self) -> None:
        time.sleep(POLL_INTERVAL)

    def close(self) -> None:
        self.port.close()


READERS = ("ours", "hqx", "table")


def open_reader(name: str, path: str):
    return OursReader(path) if name == "ours" else PyserialReader(path, name)


def read_until(reader, count: int, block: bool, timeout: float = 60.0) -> list[float]:
    """Timestamps of the records taken until `count` have come."""
    stamps: list[float] = []
    deadline = time.monotonic() + timeout
    while len(stamps) < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{reader.name}: only {len(stamps)} of {count} records arrived")
        stamps += [p.timestamp_seconds for p in reader.take(block)]
        if not block:
            reader.wait()
    return stamps


def check_in_order(name: str, stamps: list[float], count: int) -> None:
    if [sequence_number(t) for t in stamps] != list(range(count)):
        raise RuntimeError(f"{name}: the records did not arrive whole and in order")


# --- Cases -----------------------------------------------------------------------------


def run_fed(name: str, chunks: list[bytes], count: int, interval: float, block: bool) -> Measure:
    """One reader on a fresh pty fed by a child process; the time from the
    first write to the last record taken."""
    pty = Pty()
    writer = ForkedWriter(pty, chunks, interval)
    reader = open_reader(name, pty.path)
    measure = Measure()
    try:
        measure.go()
        writer.go()
        stamps = read_until(reader, count, block)
        measure.stop()
    finally:
        reader.close()
        writer.join()
        pty.close()
    check_in_order(name, stamps, count)
    return measure


def pty_alone(stream: bytes) -> float:
    """Seconds to read the stream from the slave in 16 KiB reads, nothing decoded."""
    pty = Pty()
    writer = ForkedWriter(pty, [stream])
    try:
        left = len(stream)
        t0 = time.perf_counter()
        writer.go()
        while left > 0:
            left -= len(os.read(pty.slave, READ_SIZE))
        return time.perf_counter() - t0
    finally:
        writer.join()
        pty.close()


def case_flat(frames: list[bytes], rounds: int, table) -> None:
    count = len(frames)
    stream = b"".join(frames)
    polled = "ours, every 10 ms"  # the other way to collect ours
    ways = [(name, name, True) for name in READERS] + [(polled, "ours", False)]
    best_cpu = {key: float("inf") for key, _, _ in ways}
    best_wall = dict(best_cpu)
    for _ in range(rounds):  # interleaved, so a slow spell of the machine hits all
        for key, reader, block in ways:
            m = run_fed(reader, [stream], count, 0.0, block)
            best_cpu[key] = min(best_cpu[key], m.cpu)
            best_wall[key] = min(best_wall[key], m.wall)
    ceiling = min(pty_alone(stream) for _ in range(rounds))
    table.row(f"flat out: CPU ns/record (best of {rounds})",
              {n: best_cpu[n] / count * 1e9 for n in READERS}, "{:,.0f}", lower_is_better=True)
    table.row(f"flat out: records/s (best of {rounds})", {n: count / best_wall[n] for n in READERS}, "{:,.0f}",
              lower_is_better=False)
    table.note(f"flat out, ours collected every 10 ms instead of block=True: {best_cpu[polled] / count * 1e9:,.0f} "
               f"ns/record, {count / best_wall[polled]:,.0f} records/s (a pyserial reader polled so takes only "
               f"what the pty holds, a few KB each time)")
    table.note(f"flat out: the pty alone (16 KiB reads, nothing decoded) carries {count / ceiling:,.0f} records/s")


def case_line(seconds: float, table) -> None:
    count = round(seconds * LINE_RATE)
    frames = telemetry_frames(count)
    share = {}
    for name in READERS:
        m = run_fed(name, frames, count, 1.0 / LINE_RATE, block=False)
        share[name] = m.cpu / m.wall * 100
    table.row(f"line rate {LINE_RATE:,.0f}/s, a frame a write: % core", share, "{:.2f}",
              lower_is_better=True)


def case_bursts(seconds: float, table) -> None:
    share, lost = {}, {}
    for name in READERS:
        with Board(None) as board:
            reader = open_reader(name, board.path)
            try:
                # A second to settle: the board resynchronises its schedule
                # after the time nobody read the port.
                warm = time.monotonic() + 1.0
                while time.monotonic() < warm:
                    reader.take(False)
                    reader.wait()
                stamps: list[float] = []
                measure = Measure()
                measure.go()
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    stamps += [p.timestamp_seconds for p in reader.take(False)]
                    reader.wait()
                measure.stop()
            finally:
                reader.close()
        numbers = [round(t * LINE_RATE) for t in stamps]
        lost[name] = sum(b - a - 1 for a, b in zip(numbers, numbers[1:]) if b != a + 1)
        share[name] = measure.cpu / measure.wall * 100
    table.row("line rate, board's 5 ms bursts: % core", share, "{:.2f}",
              lower_is_better=True)
    if any(lost.values()):
        table.note("bursts: records missing from the sequence: " + ", ".join(f"{n} {lost[n]}" for n in READERS))


def round_trips_ours(path: str, calls: int) -> list[float]:
    client = zelk_client.ZELKClient(path)
    times = []
    try:
        client.start()
        for _ in range(3):
            client.get_device_info()
        for _ in range(calls):
            t0 = time.perf_counter()
            client.get_device_info()
            times.append(time.perf_counter() - t0)
    finally:
        client.stop()
    return times


def round_trips_pyserial(path: str, crc_name: str, calls: int) -> list[float]:
    port = open_pyserial(path, timeout=1.0)
    decoder = PyDecoder(CRCS[crc_name])
    telemetry: list[PyPacket] = []
    times = []
    try:
        for _ in range(3):
            pyserial_get_device_info(port, decoder, telemetry)
        for _ in range(calls):
            t0 = time.perf_counter()
            pyserial_get_device_info(port, decoder, telemetry)
            times.append(time.perf_counter() - t0)
    finally:
        port.close()
    return times


def p99(values: list[float]) -> float:
    return sorted(values)[min(len(values) - 1, round(0.99 * (len(values) - 1)))]


def case_requests(calls: int, table) -> None:
    for label, rate in (("quiet", 0), ("streaming", None)):
        times = {}
        for name in READERS:
            with Board(rate) as board:
                times[name] = (round_trips_ours(board.path, calls) if name == "ours"
                               else round_trips_pyserial(board.path, name, calls))
        table.row(f"get_device_info, {label}: ms median (p99)",
                  {n: statistics.median(times[n]) * 1e3 for n in READERS}, "{:.3g}", lower_is_better=True,
                  extra={n: f" ({p99(t) * 1e3:.3g})" for n, t in times.items()})


def case_backlog(frames: list[bytes], rounds: int, table) -> None:
    count = len(frames)
    stream = b"".join(frames)
    times = []
    for _ in range(rounds):
        pty = Pty()
        client = zelk_client.ZELKClient(pty.path)
        try:
            client.start()
            pty.write_all(stream)
            pty.wait_read(settle=0.3)
            client.stop()  # the I/O thread has queued all it decoded
            gc.collect()
            t0 = time.perf_counter()
            packets = client.get_data_packets()
            times.append(time.perf_counter() - t0)
            if len(packets) != count or sequence_number(packets[-1].timestamp_seconds) != count - 1:
                raise RuntimeError(f"a backlog of {len(packets)} records, not {count}")
            del packets
        finally:
            client.stop()
            pty.close()
    table.note(f"backlog: one get_data_packets() over {count:,} queued records, the conversion to objects "
               f"alone (decoding in the I/O thread not included): {min(times) / count * 1e9:.0f} ns/record "
               f"(best of {rounds})")


LABEL, CELL = 44, 17


class Table:
    """Compact lines: a case, each reader's figure, and ours' advantage."""

    def __init__(self):
        print(f"{'case':<{LABEL}} {'ours':>{CELL}} {'pyserial+hqx':>{CELL}} {'pyserial+table':>{CELL}} "
              f"{'x hqx':>9} {'x table':>9}")

    def row(self, label: str, figures: dict[str, float], fmt: str, lower_is_better: bool,
            extra: dict[str, str] | None = None) -> None:
        extra = extra or {}
        cells = " ".join(f"{fmt.format(figures[n]) + extra.get(n, ''):>{CELL}}" for n in READERS)
        ours = figures["ours"]
        ratios = [(figures[n] / ours if lower_is_better else ours / figures[n]) if ours and figures[n] else
                  float("nan") for n in ("hqx", "table")]
        print(f"{label:<{LABEL}} {cells} " + " ".join(f"{f'{r:.3g}x':>9}" for r in ratios), flush=True)

    def note(self, text: str) -> None:
        print(f"  {text}", flush=True)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=100_000,
                        help="records of the flat-out and backlog cases (default 100,000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the flat-out and backlog cases (default 3)")
    parser.add_argument("--seconds", type=float, default=4.0, help="length of each line-rate case (default 4)")
    parser.add_argument("--calls", type=int, default=100, help="round trips per reader and line (default 100)")
    parser.add_argument("--only", default="flat,line,bursts,requests,backlog",
                        help="comma-separated cases (default all: flat,line,bursts,requests,backlog)")
    args = parser.parse_args(argv)
    only = set(args.only.split(","))

    print(f"zelk_client {zelk_client.__version__} ({zelk_client.__file__}); pyserial {serial.__version__}; "
          f"Python {sys.version.split()[0]}; {os.cpu_count()} CPUs")
    started = time.monotonic()
    table = Table()
    frames = telemetry_frames(args.records)
    if "flat" in only:
        case_flat(frames, args.rounds, table)
    if "line" in only:
        case_line(args.seconds, table)
    if "bursts" in only:
        case_bursts(args.seconds, table)
    if "requests" in only:
        case_requests(args.calls, table)
    if "backlog" in only:
        case_backlog(frames, args.rounds, table)
    table.note(f"x: how many times better ours is (their cost / ours, or our rate / theirs); "
               f"run took {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
