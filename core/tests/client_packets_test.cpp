/*
 * Checks the exact bytes of host-to-board command frames built by OutgoingFrame. Each frame is
 * laid out as a header, a 16-bit little-endian identifier, a 32-bit little-endian payload length,
 * the payload, and a 16-bit CRC sent low byte first. Cases cover commands with no payload, the
 * device config payload with its fixed 32-byte name field, and the float layouts of the two
 * calibration payloads, including special float values. One test decodes a built payload with
 * DeviceConfig::from_payload to show how a truncated name reads back.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include "client_packets.hpp"
#include "test_bytes.hpp"
#include "zelk_packets.hpp"

namespace zelk {
namespace {

using test::hex;
using test::to_hex;

// Each payload-less command encodes as header, identifier and zero length followed by its CRC;
// frame.identifier and the packet's own identifier must both equal the enum value.
TEST(OutgoingFrameCommand, EmptyPayloadFramesByteForByte) {
    struct Case {
        CommandIdentifier id;
        const char* wire;
    };
    const Case cases[] = {
        {CommandIdentifier::GetDeviceInfo, "6B B6 01 00 00 00 00 00 DC 78"},
        {CommandIdentifier::GetDeviceConfig, "6B B6 02 00 00 00 00 00 A1 74"},
        {CommandIdentifier::Reboot, "6B B6 04 00 00 00 00 00 5B 6C"},
        {CommandIdentifier::Mock, "6B B6 05 00 00 00 00 00 70 68"},
        {CommandIdentifier::GetCalibration, "6B B6 08 00 00 00 00 00 AF 5D"},
        {CommandIdentifier::Cancel, "6B B6 FF 00 00 00 00 00 DD 81"},
    };
    for (const auto& c : cases) {
        const auto frame = OutgoingFrame::command(c.id);
        EXPECT_EQ(frame.identifier, static_cast<std::uint16_t>(c.id));
        EXPECT_EQ(frame.packet.identifier, frame.identifier);
        EXPECT_EQ(to_hex(frame.packet.to_bytes()), c.wire);
    }
}

// The 35-byte (0x23) payload is the name zero-padded to 32 bytes, then frequency 200 as
// little-endian 16-bit (C8 00), then one protocol byte; the CRC 0x06F0 appears low byte first.
TEST(OutgoingFrameSetDeviceConfig, ProbeSevenFrame) {
    const auto frame = OutgoingFrame::set_device_config("probe-7", 200, DeviceProtocol::UART);
    const Bytes expected = test::concat({hex("6B B6 03 00 23 00 00 00"), hex("70 72 6F 62 65 2D 37"),
                                         Bytes(25, 0), hex("C8 00 02 F0 06")});
    EXPECT_EQ(frame.identifier, 3);
    EXPECT_EQ(frame.packet.crc, 0x06F0);
    EXPECT_EQ(to_hex(frame.packet.to_bytes()), to_hex(expected));
}

// The name field is always exactly 32 bytes: short names are zero-padded, longer ones are cut with
// no terminator, and bytes are copied as they are, including an embedded NUL or a cut through a
// multi-byte UTF-8 character.
TEST(OutgoingFrameSetDeviceConfig, NameFieldIsCutAtThirtyTwoBytes) {
    const std::string letters31(31, 'a');
    struct Case {
        std::string name;
        Bytes field;
    };
    const Case cases[] = {
        {"", Bytes(32, 0)},
        {std::string(32, 'n'), Bytes(32, 'n')},
        {std::string(32, 'n') + "01234567", Bytes(32, 'n')},
        {letters31 + "\u00e9", test::concat({Bytes(31, 'a'), hex("C3")})},  // cut inside é
        {std::string("ab\0cd", 5), test::concat({hex("61 62 00 63 64"), Bytes(27, 0)})},
    };
    for (const auto& c : cases) {
        const auto frame = OutgoingFrame::set_device_config(c.name, 0x1234, DeviceProtocol::SPI);
        const Bytes& payload = frame.packet.payload;
        ASSERT_EQ(payload.size(), SET_DEVICE_CONFIG_PAYLOAD_SIZE);
        EXPECT_EQ(to_hex(ByteSpan(payload).first(32)), to_hex(c.field)) << c.name;
        // Whatever the name, the last three bytes are 0x1234 little-endian (34 12) followed by
        // SPI's protocol byte.
        EXPECT_EQ(to_hex(ByteSpan(payload).subspan(32)), "34 12 04");
    }
}

// The 32-byte cut keeps only the first byte of é; reading the payload back replaces that partial
// sequence with U+FFFD, while frequency and protocol round-trip unchanged.
TEST(OutgoingFrameSetDeviceConfig, CutNameReadsBackWithReplacementCharacter) {
    const std::string letters31(31, 'a');
    const auto frame = OutgoingFrame::set_device_config(letters31 + "\u00e9", 100, DeviceProtocol::USB);
    auto config = DeviceConfig::from_payload(frame.packet.payload);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->name, letters31 + "\uFFFD");
    EXPECT_EQ(config->frequency, 100);
    EXPECT_EQ(config->protocol, DeviceProtocol::USB);
}

// The 48-byte (0x30) payload holds three offset floats, then nine matrix floats in index order, as
// little-endian IEEE 754; the identity matrix therefore puts 1.0f at matrix slots 0, 4 and 8.
TEST(OutgoingFrameSetMagnetometerCalibration, IdentityFrame) {
    const auto frame = OutgoingFrame::set_magnetometer_calibration({0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    const Bytes one = hex("00 00 80 3F");
    const Bytes expected = test::concat({hex("6B B6 06 00 30 00 00 00"), Bytes(12, 0), one, Bytes(12, 0), one,
                                         Bytes(12, 0), one, hex("32 17")});
    EXPECT_EQ(frame.identifier, 6);
    EXPECT_EQ(to_hex(frame.packet.to_bytes()), to_hex(expected));
}

// Filling accel offset, accel matrix, gyro offset and gyro matrix with 0..23 in that order lets
// the k-th payload float be checked against k.
TEST(OutgoingFrameSetImuCalibration, ValuesInOrderBitForBit) {
    Vec3f ao{}, go{};
    Mat3f am{}, gm{};
    for (int i = 0; i < 3; ++i) ao[i] = static_cast<float>(i);
    for (int i = 0; i < 9; ++i) am[i] = static_cast<float>(3 + i);
    for (int i = 0; i < 3; ++i) go[i] = static_cast<float>(12 + i);
    for (int i = 0; i < 9; ++i) gm[i] = static_cast<float>(15 + i);
    // A NaN with payload bits and negative infinity must pass through bit for bit; they sit in
    // slot 23 (gm[8]) and slot 3 (am[0]).
    const std::uint32_t nan_bits = 0xFFC0ABCD;
    gm[8] = std::bit_cast<float>(nan_bits);
    am[0] = -std::numeric_limits<float>::infinity();

    const auto frame = OutgoingFrame::set_imu_calibration(ao, am, go, gm);
    EXPECT_EQ(frame.identifier, 7);
    EXPECT_EQ(frame.packet.header, COMMAND_HEADER);
    const Bytes& p = frame.packet.payload;
    ASSERT_EQ(p.size(), SET_IMU_CALIBRATION_PAYLOAD_SIZE);
    for (std::size_t k = 0; k < 24; ++k) {
        std::uint32_t bits = 0;
        // Rebuilds each little-endian float from its four bytes, highest byte first.
        for (int b = 3; b >= 0; --b) bits = bits << 8 | p[4 * k + b];
        std::uint32_t want = std::bit_cast<std::uint32_t>(static_cast<float>(k));
        if (k == 3) want = std::bit_cast<std::uint32_t>(-std::numeric_limits<float>::infinity());
        if (k == 23) want = nan_bits;
        EXPECT_EQ(bits, want) << k;
    }
}

}  // namespace
}  // namespace zelk
