/*
 * Tests decoding of device payloads into ZELKData, DeviceInfo, DeviceConfig and CalibrationValues,
 * the protocol byte mapping, and DeviceResponse::decode, which picks a result kind from the frame
 * identifier. Payloads are built with hex, floats_0_to and append_f32_le, and NaN values are
 * checked bit for bit through bit_cast or test::bits_of. The last test checks that every decoder
 * refuses a short payload with a length_mismatch given in whole-frame sizes.
 */
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <optional>

#include "test_bytes.hpp"
#include "test_records.hpp"
#include "utils.hpp"
#include "zelk_packets.hpp"

namespace zelk {
namespace {

using test::hex;

using Kind = DeviceResponse::Kind;

// Appends the floats 0 to count − 1, four little-endian bytes each, so a field's value names its
// index.
Bytes floats_0_to(std::size_t count) {
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) append_f32_le(out, static_cast<float>(i));
    return out;
}

TEST(ZELKData, FieldsAtTheirOffsets) {
    Bytes payload = hex("00 00 00 00 00 00 F0 3F 00 00 C8 41");  // 1.0 s, 25.0 °C
    // The double timestamp takes bytes 0 to 7 and float k sits at 8 + 4k; filling k from 1 with
    // 100 + k makes each value name its index, e.g. magnetic_field_x_microteslas at index 8 reads
    // 108.
    for (std::size_t k = 1; k < ZELKData::FLOAT_FIELD_COUNT; ++k) append_f32_le(payload, 100.0f + k);
    auto d = ZELKData::from_payload(payload);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->timestamp_seconds, 1.0);
    EXPECT_EQ(d->temperature_celsius, 25.0f);
    EXPECT_EQ(d->pressure_pascals, 101.0f);
    EXPECT_EQ(d->magnetic_field_x_microteslas, 108.0f);
    EXPECT_EQ(d->est_quaternion_z, 126.0f);
}

TEST(ZELKData, LongerPayloadIgnoredAndNaNKeptBitForBit) {
    Bytes payload;
    for (std::size_t i = 0; i < TELEMETRY_PAYLOAD_SIZE; ++i) payload.push_back(static_cast<std::uint8_t>(i * 7));
    const std::uint32_t nan_bits = 0x7FA12345;  // signalling NaN
    // Bytes 60 to 63 are float index 13, est_position_z_meters, set to the NaN in little-endian
    // order.
    payload[60] = 0x45; payload[61] = 0x23; payload[62] = 0xA1; payload[63] = 0x7F;
    auto base = ZELKData::from_payload(payload);
    ASSERT_TRUE(base.ok());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(base->est_position_z_meters), nan_bits);

    Bytes longer = payload;
    longer.insert(longer.end(), {1, 2, 3, 4});
    auto extended = ZELKData::from_payload(longer);
    ASSERT_TRUE(extended.ok());
    // Four bytes past TELEMETRY_PAYLOAD_SIZE change no field; compared bitwise so the NaN counts
    // as equal.
    EXPECT_EQ(test::bits_of(*extended), test::bits_of(*base));
}

TEST(DeviceInfo, IdAndFirmwareVersion) {
    // The id is read little-endian from the start (01 02 gives 513); the firmware text starts at
    // byte 8 and stops at its first zero, so the FF FF after it is ignored.
    auto info = DeviceInfo::from_payload(hex("01 02 00 00 00 00 00 00 31 2E 32 2E 33 00 FF FF"));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->id, 513u);
    EXPECT_EQ(info->firmware_version, "1.2.3");

    // FF inside the text becomes U+FFFD while the bytes around it stay.
    auto odd = DeviceInfo::from_payload(hex("00 00 00 00 00 00 00 00 76 FF 31 00 00 00 00 00"));
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(odd->firmware_version, "v\uFFFD1");
}

TEST(DeviceConfig, NameFrequencyProtocol) {
    const Bytes all_letters(32, 'q');
    struct Case {
        Bytes name_field;
        std::string name;
    };
    const Case cases[] = {
        {all_letters, std::string(32, 'q')},
        {test::concat({hex("61 62 00 63"), Bytes(28, 'z')}), "ab"},
        {Bytes(32, 0), ""},
        {test::concat({hex("61 FF 62"), Bytes(29, 0)}), "a\uFFFDb"},
    };
    for (const auto& c : cases) {
        // The 32-byte name field, then C8 00 as a little-endian frequency of 200, then protocol
        // byte 03.
        auto config = DeviceConfig::from_payload(test::concat({c.name_field, hex("C8 00 03")}));
        ASSERT_TRUE(config.ok());
        EXPECT_EQ(config->name, c.name);
        EXPECT_EQ(config->frequency, 200);
        EXPECT_EQ(config->protocol, DeviceProtocol::I2C);
    }
}

TEST(DeviceProtocol, FromWire) {
    const std::pair<std::uint8_t, DeviceProtocol> cases[] = {
        {0, DeviceProtocol::USB},  {1, DeviceProtocol::USB}, {2, DeviceProtocol::UART}, {3, DeviceProtocol::I2C},
        {4, DeviceProtocol::SPI},  {5, DeviceProtocol::USB}, {255, DeviceProtocol::USB},
    };
    // Only 2, 3 and 4 name UART, I2C and SPI; every other byte, 0 and 1 included, maps to USB.
    for (auto [byte, protocol] : cases) EXPECT_EQ(protocol_from_wire(byte), protocol) << int(byte);
}

TEST(CalibrationValues, SixArraysFromOneCursor) {
    // 36 floats read in order from one cursor: offsets then scale matrix, for accelerometer,
    // gyroscope and magnetometer, 3 + 9 each.
    auto v = CalibrationValues::from_payload(floats_0_to(36));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->imu_accelerometer_offsets, (std::array<float, 3>{0, 1, 2}));
    EXPECT_EQ(v->imu_accelerometer_scale_matrix, (std::array<float, 9>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(v->imu_gyroscope_offsets, (std::array<float, 3>{12, 13, 14}));
    EXPECT_EQ(v->imu_gyroscope_scale_matrix, (std::array<float, 9>{15, 16, 17, 18, 19, 20, 21, 22, 23}));
    EXPECT_EQ(v->magnetometer_offsets, (std::array<float, 3>{24, 25, 26}));
    EXPECT_EQ(v->magnetometer_scale_matrix, (std::array<float, 9>{27, 28, 29, 30, 31, 32, 33, 34, 35}));

    Bytes with_nan = floats_0_to(36);
    // Bytes 140 to 143 hold float 35, the last magnetometer matrix entry; 0xFF800001 is a NaN with
    // the sign bit set.
    with_nan[140] = 0x01; with_nan[141] = 0x00; with_nan[142] = 0x80; with_nan[143] = 0xFF;
    auto n = CalibrationValues::from_payload(with_nan);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(n->magnetometer_scale_matrix[8]), 0xFF800001u);
}

TEST(DeviceResponseDecode, Acknowledgements) {
    const std::pair<std::uint16_t, Kind> identifiers[] = {
        {3, Kind::SetDeviceConfig},  {5, Kind::Mock},   {6, Kind::SetMagnetometerCalibration},
        {7, Kind::SetImuCalibration}, {255, Kind::Cancel},
    };
    // The flag is true only when the first byte is 1; an empty payload gives false and bytes after
    // the first are ignored.
    const std::pair<const char*, bool> payloads[] = {
        {"", false}, {"01", true}, {"02", false}, {"00", false}, {"FF", false}, {"01 00 00", true}, {"00 01", false},
    };
    for (auto [identifier, kind] : identifiers) {
        for (auto [payload, flag] : payloads) {
            auto r = DeviceResponse::decode(identifier, hex(payload));
            ASSERT_TRUE(r.ok()) << identifier << " " << payload;
            EXPECT_EQ(r->kind, kind);
            EXPECT_EQ(r->flag(), flag) << identifier << " [" << payload << "]";
        }
    }
}

TEST(DeviceResponseDecode, RebootIsAnErrorWhateverThePayload) {
    for (const char* payload : {"", "01", "00 11 22"}) {
        // Identifier 4 decodes successfully but as Kind::Error with fixed text, whatever the
        // payload.
        auto r = DeviceResponse::decode(4, hex(payload));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->kind, Kind::Error);
        EXPECT_EQ(r->error_text(), "No decoded response for Reboot");
    }
}

TEST(DeviceResponseDecode, RecordResponses) {
    auto info = DeviceResponse::decode(1, hex("2A 00 00 00 00 00 00 00 76 31 00 00 00 00 00 00"));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->kind, Kind::DeviceInfo);
    EXPECT_EQ(info->info(), (DeviceInfo{42, "v1"}));

    // 6B is 'k' and the zeros end the name; E8 03 is 1000 and 04 maps to SPI.
    auto config = DeviceResponse::decode(2, test::concat({hex("6B"), Bytes(31, 0), hex("E8 03 04")}));
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->kind, Kind::DeviceConfig);
    EXPECT_EQ(config->config(), (DeviceConfig{"k", 1000, DeviceProtocol::SPI}));

    // 37 floats, one more than needed; the extra is ignored.
    auto values = DeviceResponse::decode(8, floats_0_to(37));
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(values->kind, Kind::CalibrationValues);
    EXPECT_EQ(values->calibration().magnetometer_scale_matrix[8], 35.0f);
}

TEST(DeviceResponseDecode, UnknownIdentifiersFail) {
    // Gaps in the range and values above 255 alike fail, reported with the identifier as given.
    for (std::uint16_t identifier : {0, 9, 10, 128, 254, 256, 0x1234, 0xFFFF}) {
        auto r = DeviceResponse::decode(identifier, hex("01"));
        ASSERT_FALSE(r.ok()) << identifier;
        EXPECT_EQ(r.error(), FrameError::unknown_identifier(identifier));
    }
}

// A frame with a good CRC but too short a payload must be refused without
// reading past its payload.
TEST(ShortPayloads, RefusedAsLengthMismatchInFrameLengths) {
    using Decode = std::function<std::optional<FrameError>(ByteSpan)>;
    // Turns a decode result into its error or nullopt so every decoder fits the one Decode
    // signature.
    auto error_of = [](const auto& result) -> std::optional<FrameError> {
        if (result.ok()) return std::nullopt;
        return result.error();
    };
    struct Case {
        const char* what;
        std::size_t required;
        Decode decode;
    };
    const Case cases[] = {
        {"telemetry", TELEMETRY_PAYLOAD_SIZE, [&](ByteSpan p) { return error_of(ZELKData::from_payload(p)); }},
        {"device info", DEVICE_INFO_PAYLOAD_SIZE, [&](ByteSpan p) { return error_of(DeviceInfo::from_payload(p)); }},
        {"device config", SET_DEVICE_CONFIG_PAYLOAD_SIZE,
         [&](ByteSpan p) { return error_of(DeviceConfig::from_payload(p)); }},
        {"calibration", CALIBRATION_VALUES_PAYLOAD_SIZE,
         [&](ByteSpan p) { return error_of(CalibrationValues::from_payload(p)); }},
        {"response 1", DEVICE_INFO_PAYLOAD_SIZE, [&](ByteSpan p) { return error_of(DeviceResponse::decode(1, p)); }},
        {"response 2", SET_DEVICE_CONFIG_PAYLOAD_SIZE,
         [&](ByteSpan p) { return error_of(DeviceResponse::decode(2, p)); }},
        {"response 8", CALIBRATION_VALUES_PAYLOAD_SIZE,
         [&](ByteSpan p) { return error_of(DeviceResponse::decode(8, p)); }},
    };
    for (const auto& c : cases) {
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, c.required - 1}) {
            const Bytes payload(size, 0x11);  // exactly `size` heap bytes: a read past them trips ASan
            // Sizes are reported as frame lengths by adding the ten framing bytes, e.g. an empty
            // telemetry payload reads as expected TELEMETRY_PAYLOAD_SIZE + 10, got 10.
            EXPECT_EQ(c.decode(payload), FrameError::length_mismatch(c.required + 10, size + 10))
                << c.what << " size " << size;
        }
        // Exactly the required number of bytes decodes, even when all are zero.
        EXPECT_EQ(c.decode(Bytes(c.required, 0)), std::nullopt) << c.what;
    }
}

}  // namespace
}  // namespace zelk
