/*
 * Tests a mock serial port made of a host-side handle and a shared device-side state that pass
 * bytes through two queues. Bytes injected on the device side are read by the host handle in
 * order, up to the buffer's size. A read of an empty queue sleeps the read timeout and fails with
 * a timeout. Host writes queue up for the device side to peek at or take. Duplicate handles share
 * the queues and the timeout, and line settings are accepted but always report fixed values.
 */
#include "mock_serial.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes counting up by one from `first`, e.g. iota_bytes(5) is {1, 2, 3, 4, 5} and iota_bytes(11,
// 0xA0) is 0xA0 through 0xAA; values wrap past 255 as uint8_t.
Bytes iota_bytes(std::size_t count, std::uint8_t first = 1) {
    Bytes bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Steady-clock time since `start` as fractional seconds, so that timing bounds can be written as
// 0.095 or 0.2.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each test gets a fresh pair with a 100 ms read timeout; `link` and `device` are references into
// `port`.
class MockSerialTest : public ::testing::Test {
protected:
    MockSerial::Pair port = MockSerial::create(Duration::from_millis(100));
    MockSerial& link = *port.link;
    MockSerialState& device = *port.device;
};

TEST_F(MockSerialTest, EmptyReadSleepsTheTimeoutAndTakesNothing) {
    std::uint8_t buffer[8];
    const auto start = std::chrono::steady_clock::now();
    auto got = link.read(buffer);
    const double elapsed = seconds_since(start);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(got.error().text, "mock timeout");
    EXPECT_TRUE(got.error().is_timeout());
    // The lower bound leaves 5 ms of slack under the 100 ms timeout for clock granularity.
    EXPECT_GE(elapsed, 0.095);
    EXPECT_LT(elapsed, 1.0);
    EXPECT_EQ(device.device_bytes_waiting(), 0u);
}

TEST_F(MockSerialTest, ReadsTakeQueuedBytesInOrderUpToCapacity) {
    device.inject(iota_bytes(5));
    std::uint8_t buffer[3];

    auto first = link.read(buffer);
    ASSERT_TRUE(first);
    EXPECT_EQ(Bytes(buffer, buffer + *first), (Bytes{1, 2, 3}));

    auto second = link.read(buffer);
    ASSERT_TRUE(second);
    EXPECT_EQ(Bytes(buffer, buffer + *second), (Bytes{4, 5}));
    EXPECT_EQ(device.device_bytes_waiting(), 0u);

    // A zero-capacity read of a non-empty queue answers at once with 0.
    device.inject(iota_bytes(2));
    auto none = link.read(std::span<std::uint8_t>{});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(device.device_bytes_waiting(), 2u);
}

// The frame is injected 30 ms into a read that already found the queue empty. That read still
// times out, so it is not woken by the injection, and the next read returns all 11 bytes at once.
TEST_F(MockSerialTest, FrameInjectedDuringTheSleepComesWholeWithTheNextRead) {
    const Bytes frame = iota_bytes(11, 0xA0);
    std::thread injector([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        device.inject(frame);
    });
    std::uint8_t buffer[64];
    auto during = link.read(buffer);
    injector.join();
    ASSERT_FALSE(during);
    EXPECT_EQ(during.error().text, "mock timeout");

    auto after = link.read(buffer);
    ASSERT_TRUE(after);
    EXPECT_EQ(Bytes(buffer, buffer + *after), frame);
}

TEST_F(MockSerialTest, ConcurrentInjectionsAreNeverSplit) {
    // Two injectors race a reader whose capacity is a whole number of frames:
    // if a frame could be seen in part, or two could interleave, some read
    // would end mid-frame or hold a mixed frame.
    constexpr int frames_per_injector = 300;
    constexpr std::size_t frame_size = 37;
    // With a zero timeout an empty read fails at once, and the loop below simply retries it.
    ASSERT_TRUE(link.change_read_timeout(Duration{}));
    auto inject_frames = [&](std::uint8_t first_value) {
        for (int i = 0; i < frames_per_injector; ++i)
            device.inject(Bytes(frame_size, static_cast<std::uint8_t>(first_value + i % 100)));
    };
    std::thread low(inject_frames, std::uint8_t{0});
    std::thread high(inject_frames, std::uint8_t{100});

    std::size_t received = 0;
    std::uint8_t buffer[4 * frame_size];
    // The loop ends once all 2 × 300 frames of 37 bytes, 22200 bytes, have arrived.
    while (received < 2 * frames_per_injector * frame_size) {
        auto got = link.read(buffer);
        if (!got) continue;
        ASSERT_EQ(*got % frame_size, 0u);
        // i - i % frame_size is the start of the frame that holds byte i, e.g. i = 40 is compared
        // with buffer[37]. The two injectors use the values 0..99 and 100..199, so a mixed or
        // split frame shows up as a mismatch.
        for (std::size_t i = 0; i < *got; ++i) ASSERT_EQ(buffer[i], buffer[i - i % frame_size]) << "at " << i;
        received += *got;
    }
    low.join();
    high.join();
}

TEST_F(MockSerialTest, WritesAppendEverythingForTheDevice) {
    // These 12 bytes travel toward the host; the checks below show that writes and discards leave
    // them alone.
    device.inject(iota_bytes(12));  // the other direction is not touched
    const Bytes earlier{0xEE};
    ASSERT_TRUE(link.write_all(earlier));
    const Bytes ten = iota_bytes(10, 0x30);
    auto wrote = link.write(ten);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, 10u);
    auto empty = link.write({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
    EXPECT_TRUE(link.flush());

    Bytes expected = earlier;
    expected.insert(expected.end(), ten.begin(), ten.end());
    EXPECT_EQ(device.host_bytes_waiting(), 11u);
    EXPECT_EQ(device.peek_host_bytes(), expected);

    EXPECT_EQ(*link.input_waiting(), 12u);
    EXPECT_EQ(*link.output_waiting(), 0u);
    // Each kind of discard reports success, yet both queues keep their bytes, 12 and 11.
    for (auto which : {ClearBuffer::Input, ClearBuffer::Output, ClearBuffer::All})
        EXPECT_TRUE(link.discard_buffers(which));
    EXPECT_EQ(device.device_bytes_waiting(), 12u);
    EXPECT_EQ(device.host_bytes_waiting(), 11u);

    // A count takes only that many from the front; without one, take_host_bytes takes the rest.
    EXPECT_EQ(device.take_host_bytes(4), Bytes(expected.begin(), expected.begin() + 4));
    EXPECT_EQ(device.take_host_bytes(), Bytes(expected.begin() + 4, expected.end()));
    EXPECT_EQ(device.host_bytes_waiting(), 0u);
    EXPECT_TRUE(device.take_host_bytes().empty());
}

// A timeout changed through either handle is seen by the other handle and by the device state.
TEST_F(MockSerialTest, DuplicateSharesQueuesAndTimeout) {
    auto duplicate = link.duplicate();
    ASSERT_TRUE(duplicate);
    SerialLink& other = **duplicate;

    ASSERT_TRUE(other.change_read_timeout(Duration::from_millis(250)));
    EXPECT_EQ(link.current_read_timeout(), Duration::from_millis(250));
    EXPECT_EQ(device.read_timeout(), Duration::from_millis(250));
    ASSERT_TRUE(link.change_read_timeout(Duration::from_millis(20)));
    EXPECT_EQ(other.current_read_timeout(), Duration::from_millis(20));

    std::uint8_t buffer[4];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(other.read(buffer));
    // 0.2 s is well under the 250 ms that an unshared timeout would have slept.
    EXPECT_LT(seconds_since(start), 0.2);  // the 20 ms set through the other handle

    ASSERT_TRUE(other.write(iota_bytes(3)));
    EXPECT_EQ(device.host_bytes_waiting(), 3u);
    device.inject(iota_bytes(2));
    EXPECT_EQ(*link.input_waiting(), 2u);
    EXPECT_EQ(*other.read(buffer), 2u);

    // The state outlives whichever holder goes first.
    port.link.reset();
    device.inject(iota_bytes(1));
    EXPECT_EQ(*other.read(buffer), 1u);
}

// The setters all succeed, but the getters report 2000000 baud, eight data bits, no flow control
// or parity, one stop bit, CTS, DSR and carrier high, and ring low.
TEST_F(MockSerialTest, LineSettingsAreFixed) {
    EXPECT_TRUE(link.change_baud(9600));
    EXPECT_TRUE(link.change_data_bits(DataBits::Seven));
    EXPECT_TRUE(link.change_flow_control(FlowControl::Hardware));
    EXPECT_TRUE(link.change_parity(Parity::Even));
    EXPECT_TRUE(link.change_stop_bits(StopBits::Two));
    EXPECT_TRUE(link.drive_dtr(true));
    EXPECT_TRUE(link.drive_rts(false));
    EXPECT_TRUE(link.begin_break());
    EXPECT_TRUE(link.end_break());

    EXPECT_EQ(link.link_name(), std::optional<std::string>("mock"));
    EXPECT_EQ(*link.current_baud(), 2000000u);
    EXPECT_EQ(*link.current_data_bits(), DataBits::Eight);
    EXPECT_EQ(*link.current_flow_control(), FlowControl::None);
    EXPECT_EQ(*link.current_parity(), Parity::None);
    EXPECT_EQ(*link.current_stop_bits(), StopBits::One);
    EXPECT_TRUE(*link.sense_cts());
    EXPECT_TRUE(*link.sense_dsr());
    EXPECT_FALSE(*link.sense_ring());
    EXPECT_TRUE(*link.sense_carrier());
}

}  // namespace
}  // namespace zelk
