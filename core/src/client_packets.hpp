#pragma once
// Command identifiers, command payloads and the frames queued for the I/O thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framed_packet.hpp"
#include "zelk_packets.hpp"

namespace zelk {

enum class CommandIdentifier : std::uint16_t {
    GetDeviceInfo = 1,
    GetDeviceConfig = 2,
    SetDeviceConfig = 3,
    Reboot = 4,
    Mock = 5,
    SetMagnetometerCalibration = 6,
    SetImuCalibration = 7,
    GetCalibration = 8,
    Cancel = 255,
};

inline constexpr std::size_t SET_MAGNETOMETER_CALIBRATION_PAYLOAD_SIZE = 48;
inline constexpr std::size_t SET_IMU_CALIBRATION_PAYLOAD_SIZE = 96;

using Vec3f = std::array<float, 3>;
using Mat3f = std::array<float, 9>;  // row-major

// A host-to-board frame waiting to be written.
struct OutgoingFrame {
    FramedPacket packet;
    std::uint16_t identifier = 0;

    // An empty-payload command: GetDeviceInfo, GetDeviceConfig, Reboot, Mock, GetCalibration or Cancel.
    static OutgoingFrame command(CommandIdentifier id);
    // The name's UTF-8 bytes cut at 32, zero-padded; frequency u16; protocol byte.
    static OutgoingFrame set_device_config(std::string_view name, std::uint16_t frequency, DeviceProtocol protocol);
    static OutgoingFrame set_magnetometer_calibration(const Vec3f& offsets, const Mat3f& scale_matrix);
    static OutgoingFrame set_imu_calibration(const Vec3f& accel_offsets, const Mat3f& accel_scale_matrix,
                                             const Vec3f& gyro_offsets, const Mat3f& gyro_scale_matrix);
};

}  // namespace zelk
