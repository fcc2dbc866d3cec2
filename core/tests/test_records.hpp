/*
 * Turns a decoded ZELKData into raw bit patterns so tests can compare records with ==, where NaN
 * fields would never compare equal and -0.0 would equal 0.0. ZELK_FLOAT_FIELDS lists the float
 * members as member pointers, and bits_of walks that list, bit-casting each float to a uint32_t
 * and the double timestamp to a uint64_t.
 */
#pragma once
// Bit-exact views of decoded records, so NaN payloads compare as equal.

#include <array>
#include <bit>
#include <cstdint>

#include "zelk_packets.hpp"

namespace zelk::test {

// Listed in payload order: the FieldsAtTheirOffsets test finds index k at byte 8 + 4k, e.g.
// magnetic_field_x_microteslas at index 8.
inline constexpr float ZELKData::*ZELK_FLOAT_FIELDS[ZELKData::FLOAT_FIELD_COUNT] = {
    &ZELKData::temperature_celsius,          &ZELKData::pressure_pascals,
    &ZELKData::raw_acceleration_x_gs,        &ZELKData::raw_acceleration_y_gs,
    &ZELKData::raw_acceleration_z_gs,        &ZELKData::raw_angular_rate_x_deg_per_s,
    &ZELKData::raw_angular_rate_y_deg_per_s, &ZELKData::raw_angular_rate_z_deg_per_s,
    &ZELKData::magnetic_field_x_microteslas, &ZELKData::magnetic_field_y_microteslas,
    &ZELKData::magnetic_field_z_microteslas, &ZELKData::est_position_x_meters,
    &ZELKData::est_position_y_meters,        &ZELKData::est_position_z_meters,
    &ZELKData::est_velocity_x_meters_per_s,  &ZELKData::est_velocity_y_meters_per_s,
    &ZELKData::est_velocity_z_meters_per_s,  &ZELKData::est_acceleration_x_gs,
    &ZELKData::est_acceleration_y_gs,        &ZELKData::est_acceleration_z_gs,
    &ZELKData::est_angular_rate_x_rad_per_s, &ZELKData::est_angular_rate_y_rad_per_s,
    &ZELKData::est_angular_rate_z_rad_per_s, &ZELKData::est_quaternion_w,
    &ZELKData::est_quaternion_x,             &ZELKData::est_quaternion_y,
    &ZELKData::est_quaternion_z,
};

struct ZELKDataBits {
    std::uint64_t timestamp = 0;
    std::array<std::uint32_t, ZELKData::FLOAT_FIELD_COUNT> floats{};
    // Compares the timestamp bits and every float's bits.
    friend bool operator==(const ZELKDataBits&, const ZELKDataBits&) = default;
};

inline ZELKDataBits bits_of(const ZELKData& d) {
    ZELKDataBits out;
    out.timestamp = std::bit_cast<std::uint64_t>(d.timestamp_seconds);
    for (std::size_t k = 0; k < ZELKData::FLOAT_FIELD_COUNT; ++k) {
        out.floats[k] = std::bit_cast<std::uint32_t>(d.*ZELK_FLOAT_FIELDS[k]);
    }
    return out;
}

}  // namespace zelk::test
