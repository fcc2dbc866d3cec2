// A DeviceClient on the real POSIX port, with the test playing the board on
// the master side of a pseudo-terminal.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "board_fixture.hpp"
#include "device_client.hpp"
#include "posix_serial.hpp"
#include "pty_fixture.hpp"
#include "wire_board.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::response_frame;
using testing::telemetry_frame;

using testing::seconds_since;

class PtyClientTest : public testing::PtyFixture {
protected:
    void SetUp() override {
        PtyFixture::SetUp();
        if (HasFatalFailure()) return;
        auto port = PosixSerial::open(path, 2'000'000, Duration::from_millis(100));
        ASSERT_TRUE(port) << port.error().text;
        client = std::make_unique<DeviceClient>(std::move(port).value());
        ASSERT_TRUE(client->start());
    }

    void TearDown() override {
        if (client) client->stop();
    }

    // Receives `count` telemetry records, waiting up to 5 s in all.
    std::vector<ZELKData> receive_telemetry(std::size_t count) {
        std::vector<ZELKData> records;
        const auto start = std::chrono::steady_clock::now();
        while (records.size() < count && seconds_since(start) < 5.0) {
            auto record = client->telemetry_receiver.recv_timeout(Duration::from_millis(100));
            if (record) records.push_back(std::move(record).value());
        }
        return records;
    }

    std::unique_ptr<DeviceClient> client;
};

TEST_F(PtyClientTest, RequestGoesOutByteExactAndItsAnswerComesBack) {
    Bytes command;
    std::thread board([&] {
        command = master_read(10);
        // The answer in two writes, so the scanner has to join two reads.
        Bytes answer = response_frame(1, {0x01, 0x02, 0, 0, 0, 0, 0, 0, 'v', '1', '.', '2', '.', '3', 0, 0});
        Bytes head(answer.begin(), answer.begin() + 7);
        Bytes tail(answer.begin() + 7, answer.end());
        master_write(head);
        std::this_thread::sleep_for(30ms);
        master_write(tail);
    });
    auto info = client->get_device_info(Duration::from_secs(5));
    board.join();

    // GetDeviceInfo: command header, identifier 1, no payload, CRC-16/KERMIT.
    EXPECT_EQ(command, (Bytes{0x6B, 0xB6, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDC, 0x78}));
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->id, 513u);
    EXPECT_EQ((*info)->firmware_version, "v1.2.3");
    EXPECT_TRUE(client->ensure_ok());
}

TEST_F(PtyClientTest, TelemetryWrittenByTheBoardArrivesInOrder) {
    constexpr int COUNT = 300;  // more than one read's worth, and more than the pty holds at once
    Bytes stream;
    for (int i = 0; i < COUNT; ++i) {
        Bytes frame = telemetry_frame(i * 0.01, static_cast<float>(i));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    std::thread board([&] { master_write(stream); });
    auto records = receive_telemetry(COUNT);
    board.join();

    ASSERT_EQ(records.size(), static_cast<std::size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(records[i].timestamp_seconds, i * 0.01) << i;
        EXPECT_EQ(records[i].magnetic_field_x_microteslas, static_cast<float>(i)) << i;
    }
    EXPECT_TRUE(client->is_running());
    EXPECT_TRUE(client->ensure_ok());
}

TEST_F(PtyClientTest, FarEndClosingMidStreamEndsTheThreadWithTheOsError) {
    for (int i = 0; i < 20; ++i) master_write(telemetry_frame(i));
    ASSERT_EQ(receive_telemetry(20).size(), 20u);
    Bytes half = telemetry_frame(20.0);
    half.resize(half.size() / 2);
    master_write(half);
    master.reset();

    const auto start = std::chrono::steady_clock::now();
    while (client->is_running() && seconds_since(start) < 5.0) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(client->is_running());
    EXPECT_TRUE(client->io_thread.has_value()) << "ended, not yet stopped";

    auto error = client->ensure_ok();
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message, "Input/output error (os error 5)");
    EXPECT_TRUE(client->ensure_ok()) << "one text only";
    auto sent = client->send_command(OutgoingFrame::command(CommandIdentifier::Cancel));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, COMMAND_CHANNEL_CLOSED);
    EXPECT_FALSE(client->telemetry_receiver.try_recv()) << "half a frame is no record";

    client->stop();
    EXPECT_FALSE(client->io_thread.has_value());
    ASSERT_NE(client->port, nullptr);
    EXPECT_FALSE(client->is_running());
    EXPECT_TRUE(client->send_command(OutgoingFrame::command(CommandIdentifier::Cancel)));
}

// An unpaced replay to a board that takes the line's 200 kB/s, stopped while
// most of the log is still to go: what the board has is the header and the
// count returned, and the two Cancels (the stop's and the stream's own) come
// after all of it.
TEST_F(PtyClientTest, AStoppedUnpacedReplayEndsWithWhatTheBoardTook) {
    const std::string log = testing::write_recorded_log(60'000, 0.0005);
    ASSERT_FALSE(log.empty());
    testing::WireBoard board(master.get(), {200'000, 0, 1000us});
    ASSERT_TRUE(client->start_mock_log_stream(log, false, 1.0, 8192, Duration::from_secs(5), true));
    std::this_thread::sleep_for(300ms);
    auto r = client->stop_mock_log_stream(true, true);
    ::unlink(log.c_str());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().message;
    const std::uint64_t count = r->value();
    EXPECT_GT(count, 0u);
    EXPECT_LT(count, 60'000u);

    const auto start = std::chrono::steady_clock::now();
    while (board.commands().size() < 3 && seconds_since(start) < 10.0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);  // anything that would still follow
    board.stop();
    EXPECT_EQ(board.commands(), (std::vector<std::uint16_t>{5, 255, 255}));
    EXPECT_EQ(board.mock_frames(), count + 1);
    EXPECT_EQ(board.mock_frames_before_commands(), (std::vector<std::uint64_t>{0, count + 1, count + 1}));
}

}  // namespace
}  // namespace zelk
