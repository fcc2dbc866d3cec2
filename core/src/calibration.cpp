#include "calibration.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SVD>

namespace zelk {

std::array<float, 9> CalibrationResult::scale_matrix_row_major() const {
    std::array<float, 9> out{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) out[i * 3 + j] = scale_matrix[i][j];
    return out;
}

namespace detail {
std::array<float, 9> truncated_inverse_scale(const std::array<float, 9>& w, const std::array<float, 9>& sigma) {
    std::array<float, 9> out{};
    for (std::size_t i = 0; i < 9; ++i) out[i] = sigma[i] > SINGULAR_VALUE_THRESHOLD ? w[i] / sigma[i] : 0.0f;
    return out;
}

int numerical_rank(std::span<const float> sigma) {
    float largest = 0.0f;
    for (float s : sigma) largest = std::max(largest, s);
    const float cut = largest * RANK_RELATIVE_TOLERANCE;
    int rank = 0;
    for (float s : sigma) rank += s > cut ? 1 : 0;
    return rank;
}
}  // namespace detail

namespace {

// Thin U and V need a dynamic column count.
using DesignMatrix = Eigen::MatrixXf;
// Householder QR as the preconditioner: the design matrix is tall (n ≫ 9),
// and the SVD then works on a 9×9 triangle, so the cost stays linear in n.
using Svd = Eigen::JacobiSVD<DesignMatrix, Eigen::HouseholderQRPreconditioner>;

}  // namespace

std::optional<CalibrationResult> fit_ellipsoid(std::span<const Sample> samples) {
    const std::size_t n = samples.size();
    if (n < MIN_CALIBRATION_SAMPLES) return std::nullopt;

    DesignMatrix d(static_cast<Eigen::Index>(n), 9);
    for (std::size_t k = 0; k < n; ++k) {
        const float x = samples[k].x, y = samples[k].y, z = samples[k].z;
        const auto row = static_cast<Eigen::Index>(k);
        d(row, 0) = x * x;
        d(row, 1) = y * y;
        d(row, 2) = z * z;
        d(row, 3) = (x + x) * y;
        d(row, 4) = (x + x) * z;
        d(row, 5) = (y + y) * z;
        d(row, 6) = x + x;
        d(row, 7) = y + y;
        d(row, 8) = z + z;
    }
    // An infinity or NaN would spread through every singular vector and give
    // a result of NaNs at best; such a set has no fit.
    if (!d.allFinite()) return std::nullopt;

    const Svd svd(d, Eigen::ComputeThinU | Eigen::ComputeThinV);
    if (!svd.computeU() || !svd.computeV()) return std::nullopt;
    std::array<float, 9> sigma{};
    for (Eigen::Index i = 0; i < 9; ++i) sigma[static_cast<std::size_t>(i)] = svd.singularValues()(i);
    // Samples that determine no quadric (one point, a line, a plane, a board
    // nobody turned) leave singular values made of rounding noise, which the
    // absolute threshold below would take as data and turn into an arbitrary
    // surface. Such sets have no fit.
    if (detail::numerical_rank(sigma) < 9) return std::nullopt;

    // w = Uᵀ·1, the sum of each column of U.
    const Eigen::Matrix<float, 9, 1> w_sum = svd.matrixU().colwise().sum().transpose();
    std::array<float, 9> w{};
    for (Eigen::Index i = 0; i < 9; ++i) w[static_cast<std::size_t>(i)] = w_sum(i);
    const std::array<float, 9> scaled = detail::truncated_inverse_scale(w, sigma);
    const Eigen::Matrix<float, 9, 1> theta_v = svd.matrixV() * Eigen::Map<const Eigen::Matrix<float, 9, 1>>(scaled.data());
    std::array<float, 9> t{};
    for (Eigen::Index i = 0; i < 9; ++i) t[static_cast<std::size_t>(i)] = theta_v(i);

    Eigen::Matrix3f a;
    a << t[0], t[3], t[4],  //
        t[3], t[1], t[5],   //
        t[4], t[5], t[2];
    const float b[3] = {t[6], t[7], t[8]};

    const float det = t[0] * (t[1] * t[2] - t[5] * t[5]) - t[3] * (t[3] * t[2] - t[4] * t[5]) +
                      t[4] * (t[3] * t[5] - t[4] * t[1]);
    if (det == 0.0f) return std::nullopt;

    float inv[3][3];
    inv[0][0] = (t[1] * t[2] - t[5] * t[5]) / det;
    inv[0][1] = inv[1][0] = (t[4] * t[5] - t[2] * t[3]) / det;
    inv[0][2] = inv[2][0] = (t[3] * t[5] - t[1] * t[4]) / det;
    inv[1][1] = (t[0] * t[2] - t[4] * t[4]) / det;
    inv[1][2] = inv[2][1] = (t[3] * t[4] - t[0] * t[5]) / det;
    inv[2][2] = (t[0] * t[1] - t[3] * t[3]) / det;

    float c[3];
    for (int i = 0; i < 3; ++i) c[i] = -(inv[i][0] * b[0] + inv[i][1] * b[1] + inv[i][2] * b[2]);

    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eig(a, Eigen::ComputeEigenvectors);
    // The 3×3 solver converges in a handful of sweeps; should it ever give
    // up, its eigenvectors are not to be trusted.
    if (eig.info() != Eigen::Success) return std::nullopt;

    float r = 1.0f;
    for (int i = 0; i < 3; ++i) {
        const float ac_i = a(i, 0) * c[0] + a(i, 1) * c[1] + a(i, 2) * c[2];
        r += c[i] * ac_i;
    }
    Eigen::Vector3f lambda = eig.eigenvalues();
    // The right-hand side is fixed at 1, so an ellipsoid that does not
    // enclose the origin (an offset larger than the field along some axis)
    // comes out with A negative definite and r below zero. It is the same
    // surface as (x − c)ᵀ·(−A)·(x − c) = −r; with A negated, its eigenvalues
    // and r are negated too, and the eigenvectors stay. Nothing below reads A
    // itself, only Q, λ and r.
    if (r < 0.0f && lambda(0) < 0.0f && lambda(1) < 0.0f && lambda(2) < 0.0f) {
        r = -r;
        lambda = -lambda;
    }
    // A near-singular A (a determinant that is tiny but not zero) can give a
    // centre and r that are not finite; !(r > 0) also refuses a NaN.
    if (!(r > 0.0f) || !std::isfinite(r)) return std::nullopt;
    if (lambda(0) < 0.0f || lambda(1) < 0.0f || lambda(2) < 0.0f) return std::nullopt;

    const float s = std::sqrt(r);
    const Eigen::Matrix3f& q = eig.eigenvectors();
    const Eigen::Matrix3f qs = q * lambda.cwiseSqrt().asDiagonal();
    const Eigen::Matrix3f p = qs * q.transpose();
    const float inv_s = 1.0f / s;

    CalibrationResult result;
    result.offsets = {c[0], c[1], c[2]};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            result.scale_matrix[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = p(i, j) * inv_s;
    result.fit_scale = s;
    // Whatever rounding did, a result with a value that is not finite is no calibration.
    bool finite = std::isfinite(s) && std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
    for (const auto& row : result.scale_matrix)
        for (float v : row) finite = finite && std::isfinite(v);
    if (!finite) return std::nullopt;
    return result;
}

std::optional<CalibrationResult> calibrate_magnetometer(Receiver<ZELKData> receiver) {
    std::vector<Sample> samples;
    for (;;) {
        auto record = receiver.recv();
        if (!record) break;  // disconnected: every sender gone and nothing queued
        samples.push_back(
            {record->magnetic_field_x_microteslas, record->magnetic_field_y_microteslas, record->magnetic_field_z_microteslas});
    }
    return fit_ellipsoid(samples);
}

}  // namespace zelk
