#pragma once
// The magnetometer calibration run's printed result line.

#include <string>

#include "client_packets.hpp"

namespace zelk {

inline constexpr const char* CALIBRATION_IN_PROGRESS = "Calibration already in progress";
inline constexpr const char* LOCK_POISONED = "Lock poisoned";
inline constexpr const char* CALIBRATION_PANICKED = "Calibration thread panicked";

// The shortest text that reads back as the same single-precision value:
// plain decimal with at least one digit after the point for zero and for
// magnitudes in [1e-4, 1e16), otherwise shortest digits with an exponent
// ("1e-5", "1.2345e-5", "2.5e20"); "NaN", "inf", "-inf".
std::string format_f32(float value);

// "Calibration result: Offsets: [..], Matrix: [..]\n"
std::string calibration_result_line(const Vec3f& offsets, const Mat3f& scale_matrix);

}  // namespace zelk
