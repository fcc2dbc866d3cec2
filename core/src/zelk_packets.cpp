/*
 * Decodes board payloads into typed records. Each decoder checks the payload against its fixed
 * size, then reads little-endian fields at fixed offsets and ignores trailing bytes.
 * DeviceResponse::decode picks a record decoder or an acknowledgement by frame identifier, and
 * passes a record's failure through unchanged. Length failures are reported in whole-frame lengths
 * so they match the other length errors.
 */
#include "zelk_packets.hpp"

#include "utils.hpp"

namespace zelk {

namespace {

// A payload too short for its record is reported in whole-frame lengths, the
// unit every other length failure uses.
Failure<FrameError> too_short_payload(std::size_t required, ByteSpan payload) {
    // Both counts add FRAME_OVERHEAD: a 10-byte payload checked against 16 reports 16 +
    // FRAME_OVERHEAD expected and 10 + FRAME_OVERHEAD received.
    return fail(FrameError::length_mismatch(required + FRAME_OVERHEAD, payload.size() + FRAME_OVERHEAD));
}

template <std::size_t N>
void load_f32_array(const std::uint8_t* p, std::array<float, N>& out) {
    // Reads N consecutive floats, 4 bytes each, starting at p; the caller has checked that the
    // payload holds them.
    for (std::size_t k = 0; k < N; ++k) {
        out[k] = load_f32_le(p + 4 * k);
    }
}

template <class T>
Result<DeviceResponse, FrameError> record_response(Result<T, FrameError> record, DeviceResponse (*make)(T)) {
    // A decoder failure passes through as is; a success is wrapped by make into the matching
    // response kind.
    if (!record) return fail(std::move(record).error());
    return make(std::move(record).value());
}

}  // namespace

DeviceProtocol protocol_from_wire(std::uint8_t byte) {
    switch (byte) {
        case 2: return DeviceProtocol::UART;
        case 3: return DeviceProtocol::I2C;
        case 4: return DeviceProtocol::SPI;
        // 1 and every unlisted byte, 0 included, map to USB.
        default: return DeviceProtocol::USB;
    }
}

Result<ZELKData, FrameError> ZELKData::from_payload(ByteSpan payload) {
    if (payload.size() < TELEMETRY_PAYLOAD_SIZE) {
        return too_short_payload(TELEMETRY_PAYLOAD_SIZE, payload);
    }
    const std::uint8_t* p = payload.data();
    ZELKData d;
    // Layout: an f64 timestamp at offset 0, then 27 f32 fields from offset 8. The last sits at 8 +
    // 4·26 = 112 and ends at 116, which is TELEMETRY_PAYLOAD_SIZE.
    d.timestamp_seconds = load_f64_le(p);
    // The table's order is the wire order; reordering it would put values in the wrong fields.
    float* const fields[FLOAT_FIELD_COUNT] = {
        &d.temperature_celsius,          &d.pressure_pascals,
        &d.raw_acceleration_x_gs,        &d.raw_acceleration_y_gs,
        &d.raw_acceleration_z_gs,        &d.raw_angular_rate_x_deg_per_s,
        &d.raw_angular_rate_y_deg_per_s, &d.raw_angular_rate_z_deg_per_s,
        &d.magnetic_field_x_microteslas, &d.magnetic_field_y_microteslas,
        &d.magnetic_field_z_microteslas, &d.est_position_x_meters,
        &d.est_position_y_meters,        &d.est_position_z_meters,
        &d.est_velocity_x_meters_per_s,  &d.est_velocity_y_meters_per_s,
        &d.est_velocity_z_meters_per_s,  &d.est_acceleration_x_gs,
        &d.est_acceleration_y_gs,        &d.est_acceleration_z_gs,
        &d.est_angular_rate_x_rad_per_s, &d.est_angular_rate_y_rad_per_s,
        &d.est_angular_rate_z_rad_per_s, &d.est_quaternion_w,
        &d.est_quaternion_x,             &d.est_quaternion_y,
        &d.est_quaternion_z,
    };
    for (std::size_t k = 0; k < FLOAT_FIELD_COUNT; ++k) {
        *fields[k] = load_f32_le(p + 8 + 4 * k);
    }
    return d;
}

Result<DeviceInfo, FrameError> DeviceInfo::from_payload(ByteSpan payload) {
    if (payload.size() < DEVICE_INFO_PAYLOAD_SIZE) {
        return too_short_payload(DEVICE_INFO_PAYLOAD_SIZE, payload);
    }
    // A u64 id at offset 0, then an 8-byte version text at 8..16, cut at its first zero byte.
    return DeviceInfo{load_u64_le(payload.data()), bytes_to_string(payload.subspan(8, 8))};
}

Result<DeviceConfig, FrameError> DeviceConfig::from_payload(ByteSpan payload) {
    if (payload.size() < SET_DEVICE_CONFIG_PAYLOAD_SIZE) {
        return too_short_payload(SET_DEVICE_CONFIG_PAYLOAD_SIZE, payload);
    }
    // Name in bytes 0..32, frequency as a u16 at 32 and the protocol byte at 34, which makes 35
    // bytes.
    return DeviceConfig{bytes_to_string(payload.first(DEVICE_NAME_SIZE)), load_u16_le(payload.data() + 32),
                        protocol_from_wire(payload[34])};
}

Result<CalibrationValues, FrameError> CalibrationValues::from_payload(ByteSpan payload) {
    if (payload.size() < CALIBRATION_VALUES_PAYLOAD_SIZE) {
        return too_short_payload(CALIBRATION_VALUES_PAYLOAD_SIZE, payload);
    }
    const std::uint8_t* p = payload.data();
    CalibrationValues v;
    // Six blocks back to back, each 3 offsets (12 bytes) then a 9-entry matrix (36 bytes), for the
    // accelerometer, gyroscope and magnetometer in turn. The blocks start at 0, 12, 48, 60, 96 and
    // 108, and the last ends at 144.
    load_f32_array(p, v.imu_accelerometer_offsets);
    load_f32_array(p + 12, v.imu_accelerometer_scale_matrix);
    load_f32_array(p + 48, v.imu_gyroscope_offsets);
    load_f32_array(p + 60, v.imu_gyroscope_scale_matrix);
    load_f32_array(p + 96, v.magnetometer_offsets);
    load_f32_array(p + 108, v.magnetometer_scale_matrix);
    return v;
}

Result<DeviceResponse, FrameError> DeviceResponse::decode(std::uint16_t identifier, ByteSpan payload) {
    switch (identifier) {
        case 1: return record_response(DeviceInfo::from_payload(payload), device_info);
        case 2: return record_response(DeviceConfig::from_payload(payload), device_config);
        // Acknowledgements have no size check: an empty payload gives false rather than a length
        // failure.
        case 3: return acknowledgement(Kind::SetDeviceConfig, acknowledgement_flag(payload));
        // Identifier 4 decodes successfully into an Error response carrying this text, not into a
        // FrameError.
        case 4: return error("No decoded response for Reboot");
        case 5: return acknowledgement(Kind::Mock, acknowledgement_flag(payload));
        case 6: return acknowledgement(Kind::SetMagnetometerCalibration, acknowledgement_flag(payload));
        case 7: return acknowledgement(Kind::SetImuCalibration, acknowledgement_flag(payload));
        case 8: return record_response(CalibrationValues::from_payload(payload), calibration_values);
        case 255: return acknowledgement(Kind::Cancel, acknowledgement_flag(payload));
        default: return fail(FrameError::unknown_identifier(identifier));
    }
}

}  // namespace zelk
