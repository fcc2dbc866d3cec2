#include "mock_device.hpp"

#include <gtest/gtest.h>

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
    host_writes(bad);
    host_writes(command(2));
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

TEST_F(MockDeviceTest, ADeadlineBeyondTheClockIsAnInternalFailure) {
    auto got = device.wait_for_command_identifier(Duration{~std::uint64_t{0}, 0});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().internal);
    EXPECT_EQ(got.error().message, DEADLINE_OVERFLOW_TEXT);
}

}  // namespace
}  // namespace zelk
