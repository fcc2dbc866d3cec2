#!/usr/bin/env python3
"""Telemetry figures of the Python module, measured in one run.

    PYTHONPATH=build/py/python python3 benchmarks/python_bench.py [--soak-seconds 30]

Prints, as medians or best-of-N and as ratios taken in this one run:

1. backlog: one get_data_packets() call over 100,000 decoded records, in
   nanoseconds per record (the list and the objects included);
2. end to end against pure Python: telemetry written as fast as possible to
   the far end of a pseudo-terminal, read by ZELKClient(path) and collected
   with get_data_packets(), against the same bytes decoded by a careful
   pure-Python decoder (table CRC, and again with the CRC in C);
3. steady polling: 1,000 calls of 20 records each, served by the packet free
   list (shown by object ids and by the interpreter's block count);
4. soak: the simulated board streaming at its own rate for --soak-seconds,
   polled every 10 ms; the CPU time of this whole process per second of
   telemetry, and whether any record was lost.

Timing lives here and nowhere in the tests: the machines are shared, so
figures are only indications and the ratios are what to compare.
"""

from __future__ import annotations

import argparse
import array
import binascii
import dataclasses
import fcntl
import gc
import os
import resource
import statistics
import struct
import subprocess
import sys
import termios
import time

import zelk_client

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIMULATED_BOARD = os.path.join(ROOT, "examples", "simulated_board.py")

# --- The telemetry frame ------------------------------------------------------

TELEMETRY_HEADER = 0xA55A
TELEMETRY_IDENTIFIER = 0  # the host does not look at it
HEADER_BYTES = struct.pack("<H", TELEMETRY_HEADER)
FRAME_HEAD_SIZE = 8
FRAME_OVERHEAD = 10
MAX_PAYLOAD_SIZE = 1024  # longer length fields are noise, not frames
TELEMETRY = struct.Struct("<d27f")
TELEMETRY_PAYLOAD_SIZE = TELEMETRY.size  # 116
FRAME_SIZE = TELEMETRY_PAYLOAD_SIZE + FRAME_OVERHEAD
HEAD = struct.Struct("<HHI")
U16 = struct.Struct("<H")
U32 = struct.Struct("<I")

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


def encode_frame(payload: bytes) -> bytes:
    head = HEAD.pack(TELEMETRY_HEADER, TELEMETRY_IDENTIFIER, len(payload)) + payload
    return head + U16.pack(crc_hqx(head, 0, len(head)))


def telemetry_stream(count: int, first: int = 0) -> bytes:
    """`count` telemetry frames; record k has the timestamp k / 1000 and
    distinct values in every field, so a decoding slip shows."""
    frames = []
    for k in range(first, first + count):
        values = [k / 1000.0] + [float((k * 31 + i * 7) % 1000) / 8.0 for i in range(27)]
        frames.append(encode_frame(TELEMETRY.pack(*values)))
    return b"".join(frames)


# --- The pure-Python decoder ------------------------------------------------------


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


def py_decode(data: bytes, crc) -> list[PyPacket]:
    """Every telemetry record of `data`, scanned as the module scans: find the
    header, bound the length, prove the CRC, step one byte past a false
    candidate and a whole frame past a good one."""
    packets = []
    append = packets.append
    find = data.find
    unpack_u32 = U32.unpack_from
    unpack_u16 = U16.unpack_from
    unpack_record = TELEMETRY.unpack_from
    size = len(data)
    p = 0
    while True:
        p = find(HEADER_BYTES, p)
        if p < 0 or p + FRAME_OVERHEAD > size:
            break
        (n,) = unpack_u32(data, p + 4)
        if n > MAX_PAYLOAD_SIZE:
            p += 1
            continue
        end = p + FRAME_HEAD_SIZE + n
        if end + 2 > size:
            break
        if crc(data, p, end) != unpack_u16(data, end)[0] or n < TELEMETRY_PAYLOAD_SIZE:
            p += 1
            continue
        append(PyPacket(*unpack_record(data, p + FRAME_HEAD_SIZE)))
        p = end + 2
    return packets


# --- Pseudo-terminal helpers ---------------------------------------------------------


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
    """A pty pair: the benchmark writes on the master, the client opens the
    slave path. The benchmark keeps its own slave descriptor, to ask how many
    bytes the client has not read yet."""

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

    def wait_read(self, settle: float = 0.0, timeout: float = 30.0) -> None:
        """Until the client has read everything written (three looks in a
        row), then `settle` seconds more for its decoding to finish."""
        deadline = time.monotonic() + timeout
        quiet = 0
        while quiet < 3:
            if time.monotonic() > deadline:
                raise RuntimeError(f"the client left {self.unread()} bytes unread")
            quiet = quiet + 1 if self.unread() == 0 else 0
            time.sleep(0.0005)
        if settle:
            time.sleep(settle)

    def close(self) -> None:
        os.close(self.master)
        os.close(self.slave)


def collect(client, count: int, timeout: float = 60.0) -> int:
    """Records taken with get_data_packets(block=True) until `count` arrived."""
    got = 0
    deadline = time.monotonic() + timeout
    while got < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {got} of {count} records arrived")
        try:
            got += len(client.get_data_packets(block=True))
        except Exception as exc:  # a block that timed out: keep waiting
            if "timed out" not in str(exc).lower() and "timeout" not in str(exc).lower():
                raise
    return got


def ns(seconds: float) -> float:
    return seconds * 1e9


# --- 1. The backlog ---------------------------------------------------------------------


def bench_backlog(stream: bytes, records: int, rounds: int) -> float:
    print(f"\n1. get_data_packets() on a backlog of {records:,} records (best of {rounds})")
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
            elapsed = time.perf_counter() - t0
            if len(packets) != records:
                raise RuntimeError(f"backlog of {len(packets)} records, not {records}")
            if packets[-1].timestamp_seconds != (records - 1) / 1000.0:
                raise RuntimeError("the last record decoded wrong")
            times.append(elapsed)
            del packets
        finally:
            client.stop()
            pty.close()
    per_record = ns(min(times)) / records
    print(f"   best {per_record:.1f} ns/record, median {ns(statistics.median(times)) / records:.1f} ns/record "
          f"(one call: best {min(times) * 1e3:.2f} ms)")
    print(f"   goal under 100 ns/record: {'met' if per_record < 100 else 'NOT met'}")
    return per_record


# --- 2. End to end against pure Python ------------------------------------------------


class ForkedWriter:
    """The far end in a child process, so that its writes share neither the
    interpreter lock nor the CPU accounting of this process: forked before
    the client starts, it writes the whole stream as fast as the pty takes it
    once go() is called."""

    def __init__(self, pty: Pty, data: bytes):
        go_r, go_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child: no interpreter machinery, only the writes
            try:
                os.close(go_w)
                os.read(go_r, 1)
                pty.write_all(data)
            finally:
                os._exit(0)
        os.close(go_r)
        self._go = go_w

    def go(self) -> None:
        os.write(self._go, b"x")
        os.close(self._go)

    def join(self) -> None:
        os.waitpid(self.pid, 0)


def time_pty_alone(stream: bytes, chunk: int = 1024) -> float:
    """The transport by itself: the stream read from the slave in the I/O
    thread's read size, nothing decoded."""
    pty = Pty()
    try:
        writer = ForkedWriter(pty, stream)
        fd = pty.slave
        left = len(stream)
        t0 = time.perf_counter()
        writer.go()
        while left > 0:
            left -= len(os.read(fd, chunk))
        elapsed = time.perf_counter() - t0
        writer.join()
        return elapsed
    finally:
        pty.close()


def time_end_to_end(stream: bytes, records: int, block: bool) -> tuple[float, float]:
    """Written by the child as fast as the pty takes it, read by
    ZELKClient(path), collected until all arrived: with block=True calls, or
    with non-blocking calls 1 ms apart. The wall time, and the CPU time of
    this process (the I/O thread's reads and decoding included, the child's
    writes not)."""
    pty = Pty()
    client = zelk_client.ZELKClient(pty.path)
    try:
        writer = ForkedWriter(pty, stream)
        client.start()
        t0, cpu0 = time.perf_counter(), time.process_time()
        writer.go()
        if block:
            got = collect(client, records)
        else:
            got = 0
            while got < records:
                got += len(client.get_data_packets())
                if got < records:
                    time.sleep(0.001)
        elapsed, cpu = time.perf_counter() - t0, time.process_time() - cpu0
        writer.join()
        if got != records:
            raise RuntimeError(f"{got} records arrived, not {records}")
        return elapsed, cpu
    finally:
        client.stop()
        pty.close()


def bench_end_to_end(stream: bytes, records: int, rounds: int) -> None:
    print(f"\n2. {records:,} records ({len(stream):,} bytes): end to end over a pty against pure Python "
          f"(best of {rounds}, rounds interleaved)")
    figures: dict[str, list[float]] = {k: [] for k in ("block", "poll", "pty", "table", "hqx", "cpu")}
    for _ in range(rounds):
        figures["block"].append(time_end_to_end(stream, records, block=True)[0])
        wall, cpu = time_end_to_end(stream, records, block=False)
        figures["poll"].append(wall)
        figures["cpu"].append(cpu)
        figures["pty"].append(time_pty_alone(stream))
        for crc, key in ((crc_table, "table"), (crc_hqx, "hqx")):
            t0 = time.perf_counter()
            packets = py_decode(stream, crc)
            figures[key].append(time.perf_counter() - t0)
            if len(packets) != records or packets[-1].timestamp_seconds != (records - 1) / 1000.0:
                raise RuntimeError("the pure-Python decoder went wrong")
            del packets

    best = {k: min(v) for k, v in figures.items()}

    def line(label: str, key: str) -> None:
        seconds = best[key]
        print(f"   {label:<44} {records / seconds / 1e6:6.3f} M records/s {len(stream) / seconds / 1e6:7.1f} MB/s "
              f"{ns(seconds) / records:7.0f} ns/record (median {ns(statistics.median(figures[key])) / records:.0f})")

    line("ZELKClient, collected with block=True", "block")
    line("ZELKClient, collected every 1 ms", "poll")
    line("the pty alone (1024-byte reads, no decoding)", "pty")
    line("pure Python, CRC through the table", "table")
    line("pure Python, CRC by crc_hqx", "hqx")
    ours = min(best["block"], best["poll"])
    ratio_table = best["table"] / ours
    print(f"   ratio, ours (best collector) against the table decoder:   {ratio_table:5.1f}x "
          f"(goal at least 50x: {'met' if ratio_table >= 50 else 'NOT met'}); "
          f"block=True {best['table'] / best['block']:.1f}x, every 1 ms {best['table'] / best['poll']:.1f}x")
    print(f"   ratio, ours (best collector) against the crc_hqx decoder: {best['hqx'] / ours:5.1f}x")
    print(f"   the most the pty lets any reader reach: {best['table'] / best['pty']:.1f}x the table decoder, "
          f"{best['hqx'] / best['pty']:.1f}x the crc_hqx decoder; ours takes "
          f"{ours / best['pty']:.2f}x the time of the pty alone")
    cpu = min(figures["cpu"])
    print(f"   CPU of this process while collecting every 1 ms (I/O thread, kernel reads, list and objects): "
          f"{ns(cpu) / records:.0f} ns/record; the pure-Python decoders take "
          f"{best['table'] / cpu:.1f}x (table) and {best['hqx'] / cpu:.1f}x (crc_hqx) that")


# --- 3. Steady polling ----------------------------------------------------------------------


def bench_steady(calls: int = 1000, per_call: int = 20) -> None:
    print(f"\n3. steady polling: {calls:,} calls of get_data_packets() with {per_call} records each")
    chunk = telemetry_stream(per_call)
    pty = Pty()
    client = zelk_client.ZELKClient(pty.path)
    times, counts = [], []
    ids: set[int] = set()
    block_deltas = []
    try:
        client.start()
        # Warm up: fill the free list with released packets.
        pty.write_all(chunk)
        pty.wait_read(settle=0.005)
        del client.get_data_packets()[:]
        gc.disable()  # no collection inside a timed call
        for _ in range(calls):
            pty.write_all(chunk)
            pty.wait_read(settle=0.002)
            blocks = sys.getallocatedblocks()
            t0 = time.perf_counter()
            packets = client.get_data_packets()
            times.append(time.perf_counter() - t0)
            block_deltas.append(sys.getallocatedblocks() - blocks)
            counts.append(len(packets))
            ids.update(map(id, packets))
            del packets  # back to the free list before the next call
    finally:
        gc.enable()
        client.stop()
        pty.close()
    total = sum(counts)
    if total != calls * per_call:
        raise RuntimeError(f"{total} records arrived, not {calls * per_call}")
    full = [t for t, c in zip(times, counts) if c == per_call]
    median_call = statistics.median(full)
    print(f"   {len(full)} of {calls} calls took exactly {per_call} records (the others split a batch)")
    print(f"   per call: median {ns(median_call):.0f} ns, best {ns(min(full)):.0f} ns; "
          f"per record: median {ns(median_call) / per_call:.1f} ns, best {ns(min(full)) / per_call:.1f} ns")
    print(f"   over all calls: {ns(sum(times)) / total:.1f} ns/record")
    print(f"   distinct packet objects over {total:,} records: {len(ids)} "
          f"({'reused from the free list' if len(ids) <= per_call + 1 else 'NOT reused'})")
    full_deltas = [d for d, c in zip(block_deltas, counts) if c == per_call]
    print(f"   interpreter blocks allocated by a {per_call}-record call (list included): "
          f"median {statistics.median(full_deltas):.0f}, max {max(full_deltas)} "
          f"(without reuse it would be at least {per_call})")


# --- 4. Soak at the board's rate ------------------------------------------------------------


def bench_soak(seconds: float, rate: float | None, poll_interval: float = 0.010) -> None:
    command = [sys.executable, SIMULATED_BOARD]
    if rate is not None:
        command += ["--rate", str(rate)]
    print(f"\n4. soak: the simulated board (a subprocess) for {seconds:g} s, polled every "
          f"{poll_interval * 1e3:g} ms")
    board = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        path = board.stdout.readline().strip()
        if not path:
            raise RuntimeError("the simulated board printed no path: " + board.stderr.read())
        timestamps = array.array("d")
        calls = 0
        with zelk_client.ZELKClient(path) as client:
            # A second to settle: the board may have resynchronised its clock
            # while nobody read the port.
            warm_end = time.monotonic() + 1.0
            while time.monotonic() < warm_end:
                client.get_data_packets()
                time.sleep(poll_interval)
            cpu0, wall0 = time.process_time(), time.monotonic()
            usage0 = resource.getrusage(resource.RUSAGE_SELF)
            next_poll = wall0
            end = wall0 + seconds
            while True:
                for packet in client.get_data_packets():
                    timestamps.append(packet.timestamp_seconds)
                calls += 1
                now = time.monotonic()
                if now >= end:
                    break
                next_poll += poll_interval
                if next_poll > now:
                    time.sleep(next_poll - now)
            cpu1, wall1 = time.process_time(), time.monotonic()
            usage1 = resource.getrusage(resource.RUSAGE_SELF)
    finally:
        board.terminate()
        try:
            _, board_stats = board.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            board.kill()
            _, board_stats = board.communicate()
    wall = wall1 - wall0
    cpu = cpu1 - cpu0
    user = usage1.ru_utime - usage0.ru_utime
    system = usage1.ru_stime - usage0.ru_stime
    board_rate = float(rate) if rate is not None else 2_000_000 / 10 / FRAME_SIZE
    seqs = [round(t * board_rate) for t in timestamps]
    gaps = sum(1 for a, b in zip(seqs, seqs[1:]) if b != a + 1)
    lost = sum(b - a - 1 for a, b in zip(seqs, seqs[1:]) if b > a + 1)
    received = len(timestamps)
    share = cpu / wall
    print(f"   {received:,} records in {wall:.2f} s ({received / wall:.1f}/s), {calls:,} polls, "
          f"{received / max(calls, 1):.1f} records/poll")
    print(f"   CPU of this process: {cpu:.3f} s (user {user:.3f}, sys {system:.3f}) = "
          f"{share * 100:.2f}% of one core per second of telemetry "
          f"(goal under 5%: {'met' if share < 0.05 else 'NOT met'})")
    print(f"   records lost: {lost} (gaps {gaps}, out of order {sum(1 for a, b in zip(seqs, seqs[1:]) if b <= a)})"
          f" -> {'none lost' if lost == 0 and gaps == 0 else 'LOST RECORDS'}")
    last = [line for line in board_stats.splitlines() if line.startswith("telemetry sent")]
    if last:
        print(f"   board: {last[-1]}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--records", type=int, default=100_000, help="backlog and stream size (default 100,000)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the backlog and stream figures (default 5)")
    parser.add_argument("--calls", type=int, default=1000, help="calls of the steady polling figure (default 1,000)")
    parser.add_argument("--soak-seconds", type=float, default=30.0,
                        help="length of the soak at the board's rate (default 30; 0 skips it)")
    parser.add_argument("--rate", type=float, default=None,
                        help="telemetry frames per second of the soak (default the board's own rate)")
    parser.add_argument("--only", default="backlog,stream,steady,soak",
                        help="comma-separated figures to run (default all: backlog,stream,steady,soak)")
    args = parser.parse_args(argv)
    only = set(args.only.split(","))

    print(f"zelk_client {zelk_client.__version__} from {zelk_client.__file__}")
    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; best-of-N and medians; "
          "machines are shared, compare the ratios")
    stream = telemetry_stream(args.records)
    if "backlog" in only:
        bench_backlog(stream, args.records, args.rounds)
    if "stream" in only:
        bench_end_to_end(stream, args.records, args.rounds)
    if "steady" in only:
        bench_steady(args.calls)
    if "soak" in only and args.soak_seconds > 0:
        bench_soak(args.soak_seconds, args.rate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
