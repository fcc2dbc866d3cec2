#include "mock_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "client_packets.hpp"

namespace zelk {
namespace {

class MockDeviceTest : public ::testing::Test {
protected:
    MockSerial::Pair port = MockSerial::create(Duration::from_millis(10));
    MockDevice device{port.device};

    void host_writes(const Bytes& bytes) { ASSERT_TRUE(port.link->write_all(bytes)); }
    static Bytes command(std::uint16_t identifier) {
        return FramedPacket::make(COMMAND_HEADER, identifier, {}).to_bytes();
    }
};

TEST_F(MockDeviceTest, InjectedResponsesAreWholeResponseFrames) {
    device.inject_response(5, Bytes{0x01});
    device.inject_response(1, Bytes{});
    std::uint8_t buffer[64];
    auto got = port.link->read(buffer);
    ASSERT_TRUE(got);
    const Bytes expected{0xA5, 0x5A, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xC2, 0xB3,
                         0xA5, 0x5A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x75};
    EXPECT_EQ(Bytes(buffer, buffer + *got), expected);
}

TEST_F(MockDeviceTest, ReportsEachWrittenFrameOnceInOrder) {
    Bytes both = command(4);
    const Bytes mock = FramedPacket::make(MOCK_HEADER, 'H', Bytes(234, 0)).to_bytes();
    both.insert(both.end(), mock.begin(), mock.end());
    host_writes(both);

    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::optional<std::uint16_t>(4));
    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::optional<std::uint16_t>('H'));
    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::nullopt);
}

TEST_F(MockDeviceTest, AFrameSplitAcrossCallsIsCompletedByALaterCall) {
    const Bytes frame = command(255);
    host_writes(Bytes(frame.begin(), frame.begin() + 7));
    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::nullopt);
    host_writes(Bytes(frame.begin() + 7, frame.end()));
    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::optional<std::uint16_t>(255));
}

TEST_F(MockDeviceTest, FramesWrittenInOddPiecesAreEachReportedOnceInOrder) {
    // Pieces of 7 bytes cut every frame at a different place, and the frames
    // already reported sit in front of the unfinished one at every call.
    Bytes written;
    std::vector<std::uint16_t> identifiers;
    for (std::uint16_t n = 0; n < 300; ++n) {
        const Bytes frame = FramedPacket::make(COMMAND_HEADER, n, Bytes(n % 23, std::uint8_t(n))).to_bytes();
        written.insert(written.end(), frame.begin(), frame.end());
        identifiers.push_back(n);
    }
    std::vector<std::uint16_t> reported;
    for (std::size_t at = 0; at < written.size(); at += 7) {
        const auto piece_end = written.begin() + static_cast<std::ptrdiff_t>(std::min(at + 7, written.size()));
        host_writes(Bytes(written.begin() + static_cast<std::ptrdiff_t>(at), piece_end));
        while (auto got = device.wait_for_command_identifier(Duration{}).value()) reported.push_back(*got);
    }
    EXPECT_EQ(reported, identifiers);
}

TEST_F(MockDeviceTest, ABacklogDrainsAtTheSameCostPerFrameWhateverItsSize) {
    // A mock stream that is not paced leaves hundreds of thousands of frames
    // behind; taking each from the front of one flat buffer made the drain
    // quadratic (15 s for these on a quiet machine). The bound is generous on purpose.
    constexpr std::uint32_t FRAMES = 300'000;
    Bytes backlog;
    for (std::uint32_t n = 0; n < FRAMES; ++n) {
        const Bytes frame =
            FramedPacket::make(MOCK_HEADER, static_cast<std::uint16_t>(n), Bytes(n % 5, 0x42)).to_bytes();
        backlog.insert(backlog.end(), frame.begin(), frame.end());
    }
    host_writes(backlog);
    host_writes(Bytes(backlog.begin(), backlog.begin() + 9));  // and the head of one more
    const auto started = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0; n < FRAMES; ++n) {
        auto got = device.wait_for_command_identifier(Duration{});
        ASSERT_TRUE(got && got->has_value()) << "frame " << n;
        ASSERT_EQ(**got, static_cast<std::uint16_t>(n));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::nullopt);
    host_writes(Bytes(backlog.begin() + 9, backlog.begin() + 10));
    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::optional<std::uint16_t>(0));
}

TEST_F(MockDeviceTest, WaitsForAFrameThatArrivesDuringTheWait) {
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host_writes(command(2));
    });
    auto got = device.wait_for_command_identifier(Duration::from_secs(10));
    writer.join();
    EXPECT_EQ(got.value(), std::optional<std::uint16_t>(2));
}

TEST_F(MockDeviceTest, AMalformedFrameStaysAtTheFrontAndFailsEveryCall) {
    Bytes bad = command(1);
    bad.back() ^= 0xFF;
    host_writes(command(7));  // one good frame ahead of the bad one
    host_writes(bad);
    host_writes(command(2));
    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::optional<std::uint16_t>(7));
    for (int call = 0; call < 2; ++call) {
        auto got = device.wait_for_command_identifier(Duration{});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message.rfind("BadCrc { expected: ", 0), 0u) << got.error().message;
    }
    Bytes unknown = command(3);
    unknown[0] = 0x00;
    MockDevice other(MockSerial::create(Duration{}).device);
    other.serial()->append_host_bytes(unknown);
    EXPECT_EQ(other.wait_for_command_identifier(Duration{}).error().message, "UnknownIdentifier(46592)");
}

TEST_F(MockDeviceTest, AHugeAnnouncedLengthWaitsInsteadOfOverflowing) {
    // Length 0xFFFFFFFF: L + 10 must not wrap to a small size.
    host_writes(Bytes{0x6B, 0xB6, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00});
    EXPECT_EQ(device.wait_for_command_identifier(Duration{}).value(), std::nullopt);
}

// A deadline just short of the clock's end is a deadline like any other. The
// wait measures the time left, then adds it to a later reading of the clock;
// deadlines ever closer to the end, in 10 ns steps, put that sum past the end
// in some step.
TEST_F(MockDeviceTest, ADeadlineAtTheClocksEndIsLikeAnyOther) {
    const Instant clock_end{std::numeric_limits<std::int64_t>::max(), Duration::NANOS_PER_SEC - 1};
    int beyond = 0;
    for (std::uint32_t short_by = 20'000; short_by > 0; short_by -= 10) {
        host_writes(command(255));
        const Duration left = clock_end.saturating_duration_since(Instant::now()).saturating_sub(Duration{0, short_by});
        auto got = device.wait_for_command_identifier(left);
        if (!got && got.error().message == DEADLINE_OVERFLOW_TEXT) {
            ++beyond;  // the deadline itself fell past the end: nothing taken
            got = device.wait_for_command_identifier(Duration{});
        }
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(got.value(), std::optional<std::uint16_t>(255));
    }
    EXPECT_LT(beyond, 2000);
}

TEST_F(MockDeviceTest, ADeadlineBeyondTheClockIsAnInternalFailure) {
    auto got = device.wait_for_command_identifier(Duration{~std::uint64_t{0}, 0});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().internal);
    EXPECT_EQ(got.error().message, DEADLINE_OVERFLOW_TEXT);
}

}  // namespace
}  // namespace zelk
