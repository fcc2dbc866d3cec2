#pragma once
// Magnetometer calibration: a least-squares fit of a quadric surface
//   xᵀ·A·x + 2·bᵀ·x = 1
// to the readings, giving the ellipsoid's centre (offsets) and the matrix that
// maps an offset-corrected reading onto the unit sphere. Single precision
// throughout.

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>

#include "channel.hpp"
#include "zelk_packets.hpp"

namespace zelk {

inline constexpr std::size_t MIN_CALIBRATION_SAMPLES = 10;
// A singular value counts as zero unless strictly greater; absolute, not
// relative to the largest.
inline constexpr float SINGULAR_VALUE_THRESHOLD = 1e-6f;

// One magnetometer reading in microteslas.
struct Sample {
    float x = 0;
    float y = 0;
    float z = 0;

    friend bool operator==(const Sample&, const Sample&) = default;
};

struct CalibrationResult {
    std::array<float, 3> offsets{};                   // centre of the fitted ellipsoid, x y z
    std::array<std::array<float, 3>, 3> scale_matrix{};  // [row][column]
    float fit_scale = 0;                              // √r of the fitted surface

    // The matrix flattened row by row, as the device command takes it.
    std::array<float, 9> scale_matrix_row_major() const;
};

// Singular values of the design matrix at or below this fraction of the
// largest are rounding noise (nine columns in single precision, about 1e-6).
// A turned board keeps its smallest one above about 1e-5 of the largest even
// with offsets several times the field; sets that determine no quadric leave
// theirs below 1e-7.
inline constexpr float RANK_RELATIVE_TOLERANCE = 9 * std::numeric_limits<float>::epsilon();

// No result for fewer than MIN_CALIBRATION_SAMPLES samples, for samples that
// are not finite (or whose squares overflow), for samples that determine no
// quadric (numerical rank of the design matrix below 9: one point, a line, a
// plane, a board held still), or when the fitted quadric is not an ellipsoid
// around a real centre. An ellipsoid that does not enclose the origin is
// fitted like any other.
std::optional<CalibrationResult> fit_ellipsoid(std::span<const Sample> samples);

// Collects the magnetic field of every record until the channel is
// disconnected and drained, then fits. The body of the calibration thread.
std::optional<CalibrationResult> calibrate_magnetometer(Receiver<ZELKData> receiver);

namespace detail {
// The solve step of the fit: w_i / σ_i where σ_i > SINGULAR_VALUE_THRESHOLD,
// otherwise 0 (a NaN σ_i counts as zero).
std::array<float, 9> truncated_inverse_scale(const std::array<float, 9>& w, const std::array<float, 9>& sigma);
// How many singular values exceed RANK_RELATIVE_TOLERANCE times the largest.
int numerical_rank(std::span<const float> sigma);
}  // namespace detail

}  // namespace zelk
