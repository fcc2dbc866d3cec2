// The I/O thread's cycle as a user meets it: a wait for input that queued
// work and a stop end, an unpaced replay that leaves the line working, the
// commands queued before a stop, and a frame cut by a stop and a start.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "board_fixture.hpp"
#include "device_client.hpp"
#include "posix_serial.hpp"
#include "pty_fixture.hpp"
#include "wire_board.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::MockClient;
using testing::PtyPair;
using testing::ScriptedBoard;
using testing::seconds_since;
using testing::WireBoard;

constexpr Duration LONG = Duration::from_secs(5);
constexpr std::uint16_t CANCEL = 255;

Bytes device_info_payload() { return {0x01, 0x02, 0, 0, 0, 0, 0, 0, 'v', '1', '.', '2', '.', '3', 0, 0}; }

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// A started client with a board that answers at once, on a pty or on the
// simulated port, for one read time-out.
class AnsweringBoard {
public:
    AnsweringBoard(bool on_pty, Duration read_timeout) {
        if (on_pty) {
            EXPECT_TRUE(pty.ok()) << pty.error;
            wire_ = std::make_unique<WireBoard>(pty.master.get(), WireBoard::Options{});
            auto port = PosixSerial::open(pty.path, 2'000'000, read_timeout);
            EXPECT_TRUE(port) << port.error().text;
            if (port) client = std::make_unique<DeviceClient>(std::move(port).value());
        } else {
            auto pair = MockSerial::create(read_timeout);
            device = pair.device;
            scripted_ = std::make_unique<ScriptedBoard>(device);
            scripted_->answer(1, device_info_payload());
            client = std::make_unique<DeviceClient>(std::move(pair.link));
        }
        if (client) {
            EXPECT_TRUE(client->start());
        }
    }
    ~AnsweringBoard() {
        if (client) client->stop();
    }

    std::unique_ptr<DeviceClient> client;
    std::shared_ptr<MockSerialState> device;
    PtyPair pty;

private:
    std::unique_ptr<WireBoard> wire_;
    std::unique_ptr<ScriptedBoard> scripted_;
};

class Wake : public ::testing::TestWithParam<bool> {};

// The thread waits in its read (10 s time-out, a quiet line) when the
// request is queued: the command goes out at once, and the stop that follows
// does not wait for the read time-out either.
TEST_P(Wake, QueuedCommandAndStopEndTheWaitForInput) {
    AnsweringBoard board(GetParam(), Duration::from_secs(10));
    ASSERT_TRUE(board.client);
    std::this_thread::sleep_for(50ms);
    auto info = board.client->get_device_info(Duration::from_secs(2));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_TRUE(info->has_value()) << "the command waited for the read time-out";

    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    board.client->stop();
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_TRUE(board.client->ensure_ok());
}

// A read time-out of 0 sets no limit on the thread's wait, which input and
// work end: the idle thread does not spin, yet answers and telemetry come.
TEST_P(Wake, IdleThreadWithAZeroTimeoutWaitsInsteadOfSpinning) {
    AnsweringBoard board(GetParam(), Duration{});
    ASSERT_TRUE(board.client);
    std::this_thread::sleep_for(50ms);
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const double share = (process_cpu_seconds() - cpu_start) / seconds_since(start);
    EXPECT_LT(share, 0.25) << "of a core, idle";

    auto info = board.client->get_device_info(Duration::from_secs(2));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_TRUE(info->has_value());
    const Bytes frame = WireBoard::telemetry_frame(42);
    if (board.device) {
        board.device->inject(frame);
    } else {
        ASSERT_EQ(::write(board.pty.master.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }
    auto record = board.client->telemetry_receiver.recv_timeout(LONG);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->timestamp_seconds, 42.0);
}

INSTANTIATE_TEST_SUITE_P(Links, Wake, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pty" : "Simulated"; });

// A stop ends a wait whose time-out (1e9 s) would never run out. A stop that
// has not returned after 5 s is freed by a byte on the line, so the test
// fails instead of hanging.
TEST(WakePty, StopEndsAWaitWithoutPracticalLimit) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok()) << pty.error;
    auto port = PosixSerial::open(pty.path, 2'000'000, Duration::from_secs(1'000'000'000));
    ASSERT_TRUE(port) << port.error().text;
    DeviceClient client(std::move(port).value());
    ASSERT_TRUE(client.start());
    std::this_thread::sleep_for(50ms);

    std::atomic<bool> stopped{false};
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!stopped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        const std::uint8_t byte = 0;
        if (!stopped) (void)!::write(pty.master.get(), &byte, 1);
    });
    const auto start = std::chrono::steady_clock::now();
    client.stop();
    const double took = seconds_since(start);
    stopped = true;
    watchdog.join();
    EXPECT_LT(took, 2.0);
}

// An unpaced replay of 60,000 records to a board that takes the host's bytes
// at the wire's rate (200 kB/s) and streams telemetry at 1 kHz: the line
// keeps being read, a request is answered, and stop() comes back quickly.
TEST(Replay, UnpacedReplayLeavesTheLineWorking) {
    const std::string log = testing::write_recorded_log(60'000, 0.0005);
    ASSERT_FALSE(log.empty());
    PtyPair pty;
    ASSERT_TRUE(pty.ok()) << pty.error;
    WireBoard board(pty.master.get(), {200'000, 1, std::chrono::microseconds(1000)});
    auto port = PosixSerial::open(pty.path, 2'000'000, Duration::from_millis(100));
    ASSERT_TRUE(port) << port.error().text;
    DeviceClient client(std::move(port).value());

    ASSERT_TRUE(client.start_mock_log_stream(log, false, 1.0, 8192, LONG, true));
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first = board.telemetry_produced();
    std::this_thread::sleep_until(start + 500ms);
    auto info = client.get_device_info(Duration::from_secs(2));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_TRUE(info->has_value()) << "the request was not answered during the replay";
    std::this_thread::sleep_until(start + 1500ms);
    const std::uint64_t last = board.telemetry_produced();
    const auto stopping = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_LT(seconds_since(stopping), 0.5);
    ::unlink(log.c_str());

    std::uint64_t read = 0;
    for (const ZELKData& d : client.telemetry_receiver.take_all())
        if (d.timestamp_seconds >= static_cast<double>(first) && d.timestamp_seconds < static_cast<double>(last)) ++read;
    EXPECT_GE(static_cast<double>(read), 0.95 * static_cast<double>(last - first))
        << read << " of " << (last - first) << " telemetry frames read";
    EXPECT_GT(board.mock_frames(), 1000u);
    EXPECT_LT(board.mock_frames(), 60'000u) << "the replay should still have been running";
}

// Mock frames queued while a share waits for room go out once the share has
// gone, though no wake-up of their own is left: the wait for room took it.
// The read time-out (10 s) outlasts the test.
TEST(Replay, FramesQueuedWhileAShareWaitsForRoomFollowIt) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok()) << pty.error;
    auto port = PosixSerial::open(pty.path, 2'000'000, Duration::from_secs(10));
    ASSERT_TRUE(port) << port.error().text;
    const int fd = (*port)->native_handle();
    DeviceClient client(std::move(port).value());
    ASSERT_TRUE(client.start());
    ASSERT_EQ(::tcflow(fd, TCOOFF), 0);  // the board takes nothing for now

    const std::atomic<bool> no_stop{false};
    const auto mock_frame = [] { return OutgoingFrame{FramedPacket::make(MOCK_HEADER, 'M', Bytes(19, 0xAB)), 'M'}; };
    const std::size_t frame_size = mock_frame().packet.to_bytes().size();
    const auto queue = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(client.mock_flow->reserve(no_stop));
            ASSERT_TRUE(client.mock_frame_sender.send(mock_frame()));
        }
    };
    queue(3);
    std::this_thread::sleep_for(100ms);  // taken as one share, which waits for room
    queue(5);
    std::this_thread::sleep_for(100ms);  // their wake-up ends that wait; the share waits again
    ASSERT_EQ(::tcflow(fd, TCOON), 0);

    Bytes received;
    const auto start = std::chrono::steady_clock::now();
    while (received.size() < 8 * frame_size && seconds_since(start) < 5.0) {
        pollfd entry{pty.master.get(), POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) continue;
        std::uint8_t chunk[512];
        const ssize_t got = ::read(pty.master.get(), chunk, sizeof chunk);
        if (got <= 0) break;
        received.insert(received.end(), chunk, chunk + got);
    }
    EXPECT_EQ(received.size(), 8 * frame_size);
    client.stop();
}

// The Cancel queued before a stop reaches the board: queued by the caller, by
// the stream's own finish, or by both (stop_mock_log_stream with a cancel).
// The read time-out (1 s) outlasts each case, so only the stop's own write
// can have sent it.
TEST(Stop, WritesTheCommandsQueuedBeforeIt) {
    struct Case {
        const char* name;
        bool replay;              // a paced replay with cancel_on_finish runs
        bool stop_stream_cancel;  // stop_mock_log_stream(cancel_device=true) before stop
        bool send_cancel;         // the caller queues a Cancel itself
        std::size_t cancels;
    };
    const Case cases[] = {
        {"queued Cancel", false, false, true, 1},
        {"stream's final Cancel", true, false, false, 1},
        {"stop_mock_log_stream then stop", true, true, false, 2},
    };
    const std::string log = testing::write_recorded_log(60'000, 0.0005);
    ASSERT_FALSE(log.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MockClient mc(Duration::from_secs(1));
        ScriptedBoard board(mc.device);
        board.answer(static_cast<std::uint16_t>(CommandIdentifier::Mock), {1});
        DeviceClient& client = *mc.client;
        ASSERT_TRUE(client.start());
        std::this_thread::sleep_for(50ms);  // into the thread's first wait for input
        if (c.replay) {
            ASSERT_TRUE(client.start_mock_log_stream(log, true, 1.0, 8192, LONG, true));
            std::this_thread::sleep_for(200ms);
        }
        if (c.stop_stream_cancel) (void)client.stop_mock_log_stream(true, true);
        if (c.send_cancel) {
            ASSERT_TRUE(client.send_command(OutgoingFrame::command(CommandIdentifier::Cancel)));
        }
        std::this_thread::sleep_for(20ms);
        client.stop();

        const auto frames = board.frames();
        const auto cancels = std::count_if(frames.begin(), frames.end(), [](const FramedPacket& f) {
            return f.header == COMMAND_HEADER && f.identifier == CANCEL;
        });
        EXPECT_EQ(static_cast<std::size_t>(cancels), c.cancels);
    }
    ::unlink(log.c_str());
}

// A simulated port whose driver takes at most 15 bytes of a write without
// waiting, as a UART's FIFO does, and `room` bytes in all: after those it has
// no room. Blocking writes go through whole.
class TricklingLink : public MockSerial {
public:
    TricklingLink(std::shared_ptr<MockSerialState> state, std::shared_ptr<std::atomic<std::size_t>> room)
        : MockSerial(std::move(state)), room_(std::move(room)) {}

    Result<std::size_t, IoError> write_now(std::span<const std::uint8_t> bytes) override {
        const std::size_t n = std::min({bytes.size(), std::size_t{15}, room_->load()});
        if (n > 0) (void)write(bytes.first(n));
        room_->fetch_sub(n);
        return n;
    }
    Result<std::size_t, IoError> read_or_wake(std::span<std::uint8_t> buffer, Wait wait) override {
        return MockSerial::read_or_wake(buffer, room_->load() > 0 ? wait : Wait::ForInputOrWake);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> room_;
};

// A stop that comes while a mock frame is half written finishes that frame
// (and drops the frames queued after it), so the board reads the next
// command as a command.
TEST(Stop, FinishesAMockFrameCutByAPartialWrite) {
    auto pair = MockSerial::create(Duration::from_secs(1));
    auto room = std::make_shared<std::atomic<std::size_t>>(15);
    DeviceClient client(std::make_unique<TricklingLink>(pair.device, room));
    testing::WrittenFrames written(pair.device);
    const auto mock_frame = [] { return OutgoingFrame{FramedPacket::make(MOCK_HEADER, 'M', Bytes(19, 0xAB)), 'M'}; };
    ASSERT_TRUE(client.mock_frame_sender.send(mock_frame()));
    ASSERT_TRUE(client.mock_frame_sender.send(mock_frame()));
    ASSERT_TRUE(client.start());
    for (int i = 0; i < 500 && room->load() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(room->load(), 0u) << "the first 15 bytes of the frame never went out";
    client.stop();

    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.reboot());
    client.stop();
    const std::vector<std::uint16_t> want{'M', static_cast<std::uint16_t>(CommandIdentifier::Reboot)};
    EXPECT_EQ(written.identifiers(), want);
    EXPECT_TRUE(pair.device->take_host_bytes().empty()) << "bytes left over after the last whole frame";
}

// The link stays open across a stop and a start, so a frame whose first half
// arrived before the stop completes with the half that comes after it.
TEST(Restart, AFrameSplitByAStopAndAStartCompletes) {
    MockClient mc;
    DeviceClient& client = *mc.client;
    ASSERT_TRUE(client.start());
    const Bytes frame = WireBoard::telemetry_frame(7);
    const std::size_t half = frame.size() / 2;
    // The acknowledgement read back tells that the half frame, injected with
    // it, has been read too.
    Bytes first = testing::response_frame(CANCEL, {1});
    first.insert(first.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half));
    mc.device->inject(first);
    ASSERT_TRUE(client.cancel(LONG).value());
    client.stop();

    ASSERT_TRUE(client.start());
    mc.device->inject(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end()));
    auto record = client.telemetry_receiver.recv_timeout(LONG);
    ASSERT_TRUE(record) << "the frame cut by the stop was lost";
    EXPECT_EQ(record->timestamp_seconds, 7.0);
}

}  // namespace
}  // namespace zelk
