"""The module against the simulated board over a pty: every request, telemetry
at the board's rate, a calibration run, a mock stream, and the board going
away. The board speaks the protocol from its own encoder."""

import struct
import time

import pytest

import zelk_client
from support import exact, sim, wait_for
from zelk_client import DeviceProtocol

IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
TELEMETRY_SECONDS = 5.0


@pytest.fixture
def board():
    with sim.SimulatedBoard() as b:
        yield b


@pytest.fixture
def client(board):
    with zelk_client.ZELKClient(board.path) as c:
        yield c


def sample_number(packet, rate):
    return round(packet.timestamp_seconds * rate)


def assert_in_a_row(packets, rate):
    """The packets are consecutive samples of the board: none lost, none out of order."""
    assert packets, "no telemetry"
    first = sample_number(packets[0], rate)
    numbers = [sample_number(p, rate) for p in packets]
    if numbers != list(range(first, first + len(packets))):
        gap = next(i for i, n in enumerate(numbers) if n != first + i)
        pytest.fail(f"packet {gap} is sample {numbers[gap]}, expected {first + gap}")


def f32(values):
    return list(struct.unpack(f"<{len(values)}f", struct.pack(f"<{len(values)}f", *values)))


def test_every_request_against_the_board(board, client):
    info = client.get_device_info()
    assert (info.id, info.firmware_version) == (board.device_id, board.firmware_version)

    config = client.get_device_config()
    assert (config.name, config.frequency, config.protocol) == (sim.DEFAULT_NAME, round(board.rate),
                                                                DeviceProtocol.USB)
    assert client.set_device_config("bench-board", 250, DeviceProtocol.SPI) is True
    assert board.config == sim.BoardConfig("bench-board", 250, sim.PROTOCOL_SPI)
    config = client.get_device_config()
    assert (config.name, config.frequency, config.protocol) == ("bench-board", 250, DeviceProtocol.SPI)

    values = client.get_calibration()
    assert list(values.magnetometer_scale_matrix) == IDENTITY
    assert list(values.imu_accelerometer_offsets) == [0.0] * 3

    mag_offsets, mag_matrix = [1.5, -2.25, 0.1], [0.5 * v for v in IDENTITY]
    assert client.set_magnetometer_calibration(mag_offsets, mag_matrix) is True
    accel, accel_m, gyro, gyro_m = [0.01, 0.02, 0.03], [2.0 * v for v in IDENTITY], [-1.0, 0.0, 1.0], IDENTITY[::-1]
    assert client.set_imu_calibration(accel, accel_m, gyro, gyro_m) is True
    values = client.get_calibration()
    assert list(values.magnetometer_offsets) == f32(mag_offsets)
    assert list(values.magnetometer_scale_matrix) == mag_matrix
    assert list(values.imu_accelerometer_offsets) == f32(accel)
    assert list(values.imu_accelerometer_scale_matrix) == accel_m
    assert list(values.imu_gyroscope_offsets) == gyro
    assert list(values.imu_gyroscope_scale_matrix) == gyro_m
    assert board.calibration == tuple(f32(accel) + accel_m + gyro + gyro_m + f32(mag_offsets) + mag_matrix)

    assert client.cancel() is True
    assert client.reboot() is None
    assert board.wait_until(lambda b: b.reboots == 1, timeout=5.0)
    assert client.get_device_info() is not None  # still talking after the reboot
    assert board.unknown_commands == 0 and board.rejected_bytes == 0
    assert board.commands == [sim.GET_DEVICE_INFO, sim.GET_DEVICE_CONFIG, sim.SET_DEVICE_CONFIG,
                              sim.GET_DEVICE_CONFIG, sim.GET_CALIBRATION, sim.SET_MAGNETOMETER_CALIBRATION,
                              sim.SET_IMU_CALIBRATION, sim.GET_CALIBRATION, sim.CANCEL, sim.REBOOT,
                              sim.GET_DEVICE_INFO]
    client.ensure_ok()


def test_telemetry_at_the_board_rate_loses_nothing(board, client):
    packets = client.get_data_packets()
    start = time.monotonic()
    while time.monotonic() - start < TELEMETRY_SECONDS:
        time.sleep(0.01)
        packets += client.get_data_packets()
    sent = board.telemetry_sent
    # Everything the board had counted as sent by now arrives, in a row.
    assert wait_for(lambda: packets.extend(client.get_data_packets())
                    or sample_number(packets[-1], board.rate) >= sent - 1, timeout=5.0)
    assert_in_a_row(packets, board.rate)
    # A loose floor: a board slowed by a busy machine slips its pace, and
    # loses no sample for it.
    assert len(packets) >= 0.5 * board.rate * TELEMETRY_SECONDS
    last = packets[-1]
    assert last.magnetic_field_x_microteslas == f32([board.ellipsoid.point(sample_number(last, board.rate))[0]])[0]
    client.ensure_ok()


def test_a_calibration_run_recovers_the_board_ellipsoid(board, client, capfd):
    assert client.run_and_apply_magnetometer_calibration(2.0) is True
    assert capfd.readouterr().out.startswith("Calibration result: Offsets: [")
    values = client.get_calibration()
    offsets, matrix = values.magnetometer_offsets, values.magnetometer_scale_matrix
    want_offsets, want_matrix = board.ellipsoid.expected_calibration()
    # The fit runs in single precision on exact readings: room for its
    # rounding and nothing more.
    assert max(abs(a - b) for a, b in zip(offsets, want_offsets)) <= 0.5
    assert max(abs(a - b) for a, b in zip(matrix, want_matrix)) <= 0.02 * max(map(abs, want_matrix))
    assert board.commands == [sim.SET_MAGNETOMETER_CALIBRATION, sim.GET_CALIBRATION]


@pytest.mark.parametrize("realtime", [False, True], ids=["unpaced", "paced"])
def test_a_mock_stream_arrives_whole_and_in_order(board, client, tmp_path, realtime):
    path = tmp_path / "flight.log"
    records = sim.write_recorded_log(path, 3000)
    header, frames = sim.read_recorded_log(path)
    assert len(frames) == records
    client.start_mock_log_stream(str(path), realtime=realtime)
    assert wait_for(lambda: not client.is_mock_log_streaming(), timeout=30.0)
    assert client.stop_mock_log_stream(cancel_device=False) == records
    assert board.wait_until(lambda b: b.mock_record_count >= records, timeout=10.0)
    assert board.mock_record_count == records
    assert board.mock_digest == sim.frames_digest([(ord("H"), header)] + frames)
    assert board.mock_frames == [(ord("H"), header)] + frames
    # The stream's closing Cancel took the board out of mock mode.
    assert board.wait_until(lambda b: not b.mock_mode, timeout=5.0)
    assert board.commands == [sim.MOCK, sim.CANCEL]
    client.ensure_ok()


@pytest.mark.parametrize("ending", ["stop", "release", "with-exit"])
def test_ending_the_client_during_a_paced_replay_cancels_mock_mode(tmp_path, ending):
    """However the client goes during a paced replay with cancel_on_finish,
    the stream's final Cancel reaches the board, which leaves mock mode. The
    line is quiet and the read time-out (1 s) outlasts the ending, so only
    the writes made at the stop can have sent it."""
    path = tmp_path / "flight.log"
    sim.write_recorded_log(path, 4000, interval_seconds=0.001)  # 4 s of replay
    with sim.SimulatedBoard(rate=0) as board:
        client = zelk_client.ZELKClient(board.path, timeout=1.0)

        def start_replay():
            client.start_mock_log_stream(str(path), realtime=True, cancel_on_finish=True)
            assert board.wait_until(lambda b: b.mock_record_count > 100, timeout=5.0)
            assert board.mock_mode

        if ending == "with-exit":
            with client:
                start_replay()
        else:
            start_replay()
            if ending == "stop":
                client.stop()
            else:
                del client
        assert board.wait_until(lambda b: sim.CANCEL in b.commands, timeout=5.0), board.commands
        assert not board.mock_mode


def test_the_board_going_away_mid_stream(board):
    client = zelk_client.ZELKClient(board.path)
    client.start()
    before = []
    assert wait_for(lambda: before.extend(client.get_data_packets()) or len(before) > 100)
    time.sleep(0.1)  # more arrives, and waits behind the failure
    board.unplug()

    assert wait_for(lambda: not client.is_running())
    with pytest.raises(OSError) as info:
        client.get_data_packets()
    assert "os error" in str(info.value)
    after = client.get_data_packets()  # what came before the failure is still there
    assert after
    assert_in_a_row(before + after, board.rate)
    client.ensure_ok()  # the failure was raised once
    with pytest.raises(OSError, match=exact("Command channel closed")):
        client.get_device_info()
    t0 = time.monotonic()
    client.stop()
    assert time.monotonic() - t0 < 5.0
    assert client.get_data_packets() == []
