#pragma once
// Records the board sends and the decoders of their payloads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "framed_packet.hpp"
#include "result.hpp"

namespace zelk {

inline constexpr std::size_t TELEMETRY_PAYLOAD_SIZE = 116;
inline constexpr std::size_t DEVICE_INFO_PAYLOAD_SIZE = 16;
inline constexpr std::size_t DEVICE_NAME_SIZE = 32;
inline constexpr std::size_t SET_DEVICE_CONFIG_PAYLOAD_SIZE = 35;
inline constexpr std::size_t CALIBRATION_VALUES_PAYLOAD_SIZE = 144;

enum class DeviceProtocol : std::uint8_t { USB = 1, UART = 2, I2C = 3, SPI = 4 };

// 2, 3 and 4 are UART, I2C and SPI; every other byte reads as USB.
DeviceProtocol protocol_from_wire(std::uint8_t byte);

// Decoders below fail with FrameError::length_mismatch(expected, got), both
// counted as whole frame lengths (payload + FRAME_OVERHEAD), when the payload is
// shorter than the bytes they read. Longer payloads are accepted; the rest is ignored.

struct ZELKData {
    double timestamp_seconds = 0;
    float temperature_celsius = 0;
    float pressure_pascals = 0;
    float raw_acceleration_x_gs = 0;
    float raw_acceleration_y_gs = 0;
    float raw_acceleration_z_gs = 0;
    float raw_angular_rate_x_deg_per_s = 0;
    float raw_angular_rate_y_deg_per_s = 0;
    float raw_angular_rate_z_deg_per_s = 0;
    float magnetic_field_x_microteslas = 0;
    float magnetic_field_y_microteslas = 0;
    float magnetic_field_z_microteslas = 0;
    float est_position_x_meters = 0;
    float est_position_y_meters = 0;
    float est_position_z_meters = 0;
    float est_velocity_x_meters_per_s = 0;
    float est_velocity_y_meters_per_s = 0;
    float est_velocity_z_meters_per_s = 0;
    float est_acceleration_x_gs = 0;
    float est_acceleration_y_gs = 0;
    float est_acceleration_z_gs = 0;
    float est_angular_rate_x_rad_per_s = 0;
    float est_angular_rate_y_rad_per_s = 0;
    float est_angular_rate_z_rad_per_s = 0;
    float est_quaternion_w = 0;
    float est_quaternion_x = 0;
    float est_quaternion_y = 0;
    float est_quaternion_z = 0;

    static constexpr std::size_t FLOAT_FIELD_COUNT = 27;

    static Result<ZELKData, FrameError> from_payload(ByteSpan payload);
};

struct DeviceInfo {
    std::uint64_t id = 0;
    std::string firmware_version;

    static Result<DeviceInfo, FrameError> from_payload(ByteSpan payload);
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct DeviceConfig {
    std::string name;
    std::uint16_t frequency = 0;
    DeviceProtocol protocol = DeviceProtocol::USB;

    static Result<DeviceConfig, FrameError> from_payload(ByteSpan payload);
    friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

struct CalibrationValues {
    std::array<float, 3> imu_accelerometer_offsets{};
    std::array<float, 9> imu_accelerometer_scale_matrix{};
    std::array<float, 3> imu_gyroscope_offsets{};
    std::array<float, 9> imu_gyroscope_scale_matrix{};
    std::array<float, 3> magnetometer_offsets{};
    std::array<float, 9> magnetometer_scale_matrix{};

    static Result<CalibrationValues, FrameError> from_payload(ByteSpan payload);
};

struct DeviceResponse {
    enum class Kind : std::uint8_t {
        DeviceInfo,
        DeviceConfig,
        SetDeviceConfig,
        SetMagnetometerCalibration,
        SetImuCalibration,
        CalibrationValues,
        Mock,
        Cancel,
        Error,
    };

    Kind kind = Kind::Error;
    // bool for the five acknowledgements, std::string for Error.
    std::variant<bool, DeviceInfo, DeviceConfig, CalibrationValues, std::string> value;

    static DeviceResponse acknowledgement(Kind kind, bool flag) { return {kind, flag}; }
    static DeviceResponse device_info(DeviceInfo info) { return {Kind::DeviceInfo, std::move(info)}; }
    static DeviceResponse device_config(DeviceConfig config) { return {Kind::DeviceConfig, std::move(config)}; }
    static DeviceResponse calibration_values(CalibrationValues values) {
        return {Kind::CalibrationValues, std::move(values)};
    }
    static DeviceResponse error(std::string text) { return {Kind::Error, std::move(text)}; }

    bool flag() const { return std::get<bool>(value); }
    const DeviceInfo& info() const { return std::get<DeviceInfo>(value); }
    const DeviceConfig& config() const { return std::get<DeviceConfig>(value); }
    const CalibrationValues& calibration() const { return std::get<CalibrationValues>(value); }
    const std::string& error_text() const { return std::get<std::string>(value); }

    // Identifiers 1 to 8 and 255; any other fails with UnknownIdentifier(identifier).
    static Result<DeviceResponse, FrameError> decode(std::uint16_t identifier, ByteSpan payload);
};

// The acknowledgement rule: true only when the payload is not empty and its first byte is 1.
constexpr bool acknowledgement_flag(ByteSpan payload) { return !payload.empty() && payload[0] == 1; }

}  // namespace zelk
