/*
 * Builds the host-to-board command frames. Each public factory lays its fields out as a
 * little-endian payload and hands it to command_frame, which wraps it under COMMAND_HEADER with a
 * computed CRC and keeps the numeric identifier beside the packet.
 */
#include "client_packets.hpp"

#include <algorithm>

#include "utils.hpp"

namespace zelk {

namespace {

// The same identifier goes both into the packet and into the OutgoingFrame's own field.
OutgoingFrame command_frame(CommandIdentifier id, Bytes payload) {
    const auto identifier = static_cast<std::uint16_t>(id);
    return OutgoingFrame{FramedPacket::make(COMMAND_HEADER, identifier, std::move(payload)), identifier};
}

// Floats go out in array order, so a Mat3f is written row by row.
template <std::size_t N>
void append_f32s(Bytes& out, const std::array<float, N>& values) {
    for (float v : values) {
        append_f32_le(out, v);
    }
}

}  // namespace

OutgoingFrame OutgoingFrame::command(CommandIdentifier id) { return command_frame(id, {}); }

OutgoingFrame OutgoingFrame::set_device_config(std::string_view name, std::uint16_t frequency,
                                               DeviceProtocol protocol) {
    // The name is cut at the field size byte for byte, even inside a
    // multi-byte character: the board stores the field as it is.
    Bytes payload(DEVICE_NAME_SIZE, 0);
    // At most DEVICE_NAME_SIZE bytes are copied and the rest stay zero from the constructor. A
    // name exactly that long gets no zero terminator, and "abc" becomes 'a', 'b', 'c' followed by
    // zeros.
    std::copy_n(name.begin(), std::min(name.size(), DEVICE_NAME_SIZE), payload.begin());
    payload.reserve(SET_DEVICE_CONFIG_PAYLOAD_SIZE);
    // Frequency and protocol follow the fixed-size name field, so their offsets do not depend on
    // the name's length.
    append_u16_le(payload, frequency);
    payload.push_back(static_cast<std::uint8_t>(protocol));
    return command_frame(CommandIdentifier::SetDeviceConfig, std::move(payload));
}

OutgoingFrame OutgoingFrame::set_magnetometer_calibration(const Vec3f& offsets, const Mat3f& scale_matrix) {
    Bytes payload;
    payload.reserve(SET_MAGNETOMETER_CALIBRATION_PAYLOAD_SIZE);
    append_f32s(payload, offsets);
    append_f32s(payload, scale_matrix);
    return command_frame(CommandIdentifier::SetMagnetometerCalibration, std::move(payload));
}

OutgoingFrame OutgoingFrame::set_imu_calibration(const Vec3f& accel_offsets, const Mat3f& accel_scale_matrix,
                                                 const Vec3f& gyro_offsets, const Mat3f& gyro_scale_matrix) {
    Bytes payload;
    payload.reserve(SET_IMU_CALIBRATION_PAYLOAD_SIZE);
    // The accelerometer block comes first, then the gyroscope, each as offsets then matrix: 24
    // floats in all, against 12 for the magnetometer command.
    append_f32s(payload, accel_offsets);
    append_f32s(payload, accel_scale_matrix);
    append_f32s(payload, gyro_offsets);
    append_f32s(payload, gyro_scale_matrix);
    return command_frame(CommandIdentifier::SetImuCalibration, std::move(payload));
}

}  // namespace zelk
