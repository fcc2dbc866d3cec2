#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "calibration.hpp"

namespace zelk {
namespace {

using Mat3 = std::array<std::array<float, 3>, 3>;

constexpr double kPi = 3.14159265358979323846;

// Points spread evenly over the unit sphere.
std::vector<std::array<double, 3>> unit_sphere(std::size_t n) {
    std::vector<std::array<double, 3>> out;
    const double golden = kPi * (3.0 - std::sqrt(5.0));
    for (std::size_t k = 0; k < n; ++k) {
        const double z = 1.0 - 2.0 * (static_cast<double>(k) + 0.5) / static_cast<double>(n);
        const double rho = std::sqrt(1.0 - z * z);
        const double phi = golden * static_cast<double>(k);
        out.push_back({rho * std::cos(phi), rho * std::sin(phi), z});
    }
    return out;
}

const Mat3 kIdentity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Samples c + R·diag(axes)·u for u on the unit sphere.
std::vector<Sample> ellipsoid(std::size_t n, std::array<double, 3> centre, std::array<double, 3> axes,
                              const Mat3& rotation = kIdentity) {
    std::vector<Sample> out;
    for (const auto& u : unit_sphere(n)) {
        const double s[3] = {axes[0] * u[0], axes[1] * u[1], axes[2] * u[2]};
        float p[3];
        for (int i = 0; i < 3; ++i) {
            double v = centre[static_cast<std::size_t>(i)];
            for (int j = 0; j < 3; ++j) v += rotation[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] * s[j];
            p[i] = static_cast<float>(v);
        }
        out.push_back({p[0], p[1], p[2]});
    }
    return out;
}

// |M·(x − c)| for every sample.
std::vector<double> corrected_norms(const CalibrationResult& r, const std::vector<Sample>& samples) {
    std::vector<double> out;
    for (const auto& s : samples) {
        const double d[3] = {s.x - r.offsets[0], s.y - r.offsets[1], s.z - r.offsets[2]};
        double sum = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            double v = 0;
            for (std::size_t j = 0; j < 3; ++j) v += r.scale_matrix[i][j] * d[j];
            sum += v * v;
        }
        out.push_back(std::sqrt(sum));
    }
    return out;
}

void expect_matrix_near(const Mat3& got, const Mat3& want, double tolerance) {
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_NEAR(got[i][j], want[i][j], tolerance) << "(" << i << ", " << j << ")";
}

TEST(FitEllipsoid, NeedsAtLeastTenSamples) {
    const auto samples = ellipsoid(10, {10, -5, 20}, {50, 50, 50});
    EXPECT_FALSE(fit_ellipsoid({}).has_value());
    EXPECT_FALSE(fit_ellipsoid(std::span(samples).first(9)).has_value());
    EXPECT_TRUE(fit_ellipsoid(samples).has_value());
}

TEST(FitEllipsoid, SphereGivesCentreAndUniformScale) {
    const auto samples = ellipsoid(200, {10, -5, 20}, {50, 50, 50});
    const auto r = fit_ellipsoid(samples);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->offsets[0], 10.0, 1e-2);
    EXPECT_NEAR(r->offsets[1], -5.0, 1e-2);
    EXPECT_NEAR(r->offsets[2], 20.0, 1e-2);
    expect_matrix_near(r->scale_matrix, {{{0.02f, 0, 0}, {0, 0.02f, 0}, {0, 0, 0.02f}}}, 1e-5);
    EXPECT_NEAR(r->fit_scale, 50.0 / std::sqrt(2500.0 - 525.0), 1e-3);
}

TEST(FitEllipsoid, AxisAlignedEllipsoidGivesDiagonalScale) {
    const auto samples = ellipsoid(300, {10, -5, 20}, {60, 50, 40});
    const auto r = fit_ellipsoid(samples);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->offsets[0], 10.0, 1e-2);
    EXPECT_NEAR(r->offsets[1], -5.0, 1e-2);
    EXPECT_NEAR(r->offsets[2], 20.0, 1e-2);
    expect_matrix_near(r->scale_matrix, {{{1.0f / 60, 0, 0}, {0, 1.0f / 50, 0}, {0, 0, 1.0f / 40}}}, 1e-5);
}

TEST(FitEllipsoid, RotatedEllipsoidGivesFullMatrixOntoUnitSphere) {
    // Rotation by 30° about z, then 45° about x.
    const double a = kPi / 6, b = kPi / 4;
    const double rz[3][3] = {{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}};
    Mat3 rot{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            double v = 0;
            for (std::size_t k = 0; k < 3; ++k) v += rx[i][k] * rz[k][j];
            rot[i][j] = static_cast<float>(v);
        }
    const std::array<double, 3> axes{60, 45, 30};
    const auto samples = ellipsoid(400, {-12, 8, 25}, axes, rot);
    const auto r = fit_ellipsoid(samples);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->offsets[0], -12.0, 2e-2);
    EXPECT_NEAR(r->offsets[1], 8.0, 2e-2);
    EXPECT_NEAR(r->offsets[2], 25.0, 2e-2);

    // M = R·diag(1/axes)·Rᵀ, which is far from diagonal.
    Mat3 want{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t k = 0; k < 3; ++k) want[i][j] += static_cast<float>(rot[i][k] * rot[j][k] / axes[k]);
    expect_matrix_near(r->scale_matrix, want, 2e-5);
    EXPECT_GT(std::abs(r->scale_matrix[0][1]), 1e-3);
    EXPECT_GT(std::abs(r->scale_matrix[1][2]), 1e-3);
    for (double norm : corrected_norms(*r, samples)) EXPECT_NEAR(norm, 1.0, 1e-3);

    // Row-major flattening.
    const auto flat = r->scale_matrix_row_major();
    EXPECT_EQ(flat[1], r->scale_matrix[0][1]);
    EXPECT_EQ(flat[5], r->scale_matrix[1][2]);
    EXPECT_EQ(flat[7], r->scale_matrix[2][1]);
}

TEST(FitEllipsoid, NoisySamplesLandNearUnitSphere) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    auto samples = ellipsoid(1000, {30, -20, 5}, {55, 48, 42});
    for (auto& s : samples) {
        s.x += noise(rng);
        s.y += noise(rng);
        s.z += noise(rng);
    }
    const auto r = fit_ellipsoid(samples);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->offsets[0], 30.0, 0.2);
    EXPECT_NEAR(r->offsets[1], -20.0, 0.2);
    EXPECT_NEAR(r->offsets[2], 5.0, 0.2);
    for (double norm : corrected_norms(*r, samples)) EXPECT_NEAR(norm, 1.0, 0.03);
}

TEST(FitEllipsoid, SphereNotEnclosingOriginGivesNoResult) {
    EXPECT_FALSE(fit_ellipsoid(ellipsoid(200, {100, -5, 20}, {50, 50, 50})).has_value());
}

TEST(FitEllipsoid, NonFiniteSamplesGiveNoResult) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Sample bad[] = {
        {nan, 0, 0},
        {0, inf, 0},
        {0, 0, -inf},
        {2e19f, 0, 0},  // finite, but its square is not
    };
    for (const Sample& s : bad) {
        auto samples = ellipsoid(200, {10, -5, 20}, {50, 50, 50});
        samples[57] = s;
        EXPECT_FALSE(fit_ellipsoid(samples).has_value()) << s.x << " " << s.y << " " << s.z;
    }
    // Every sample bad, too.
    EXPECT_FALSE(fit_ellipsoid(std::vector<Sample>(20, {nan, nan, nan})).has_value());
}

TEST(FitEllipsoid, DegenerateSamplesEndTheFit) {
    // Rank-deficient design matrices: the fit must end. All zeros leave
    // every singular value at zero, so A is zero and has no inverse.
    EXPECT_FALSE(fit_ellipsoid(std::vector<Sample>(50, {0, 0, 0})).has_value());
    const auto identical = fit_ellipsoid(std::vector<Sample>(50, {1, 2, 3}));
    if (identical) {
        for (float v : identical->scale_matrix_row_major()) EXPECT_FALSE(std::isnan(v));
    }
}

TEST(TruncatedInverseScale, CutsOffSingularValuesNotAboveThreshold) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float just_above = std::nextafter(SINGULAR_VALUE_THRESHOLD, 1.0f);
    const std::array<float, 9> w{2, 2, 2, 2, 2, 2, 2, 2, 2};
    const std::array<float, 9> sigma{4, SINGULAR_VALUE_THRESHOLD, just_above, 0, nan, 1e-7f, 0.5f, 1e-6f, 1};
    const auto out = detail::truncated_inverse_scale(w, sigma);
    const std::array<float, 9> want{0.5f, 0, 2 / just_above, 0, 0, 0, 4, 0, 2};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], want[i]) << i;
    EXPECT_EQ(SINGULAR_VALUE_THRESHOLD, 0.000001f);
}

ZELKData record_with_field(const Sample& s) {
    ZELKData d;
    d.magnetic_field_x_microteslas = s.x;
    d.magnetic_field_y_microteslas = s.y;
    d.magnetic_field_z_microteslas = s.z;
    d.raw_acceleration_x_gs = 123;  // other fields play no part
    return d;
}

TEST(CalibrateMagnetometer, ClosedChannelWithoutRecordsGivesNoResult) {
    auto [tx, rx] = make_channel<ZELKData>();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(calibrate_magnetometer(std::move(rx)).has_value());
}

TEST(CalibrateMagnetometer, FitsEveryRecordQueuedBeforeClose) {
    const auto samples = ellipsoid(200, {10, -5, 20}, {60, 50, 40});
    auto [tx, rx] = make_channel<ZELKData>();
    for (const auto& s : samples) ASSERT_TRUE(tx.send(record_with_field(s)).ok());
    { auto gone = std::move(tx); }
    const auto r = calibrate_magnetometer(std::move(rx));
    const auto direct = fit_ellipsoid(samples);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(r->offsets, direct->offsets);
    EXPECT_EQ(r->scale_matrix, direct->scale_matrix);
    EXPECT_EQ(r->fit_scale, direct->fit_scale);
}

TEST(CalibrateMagnetometer, CollectsFromAnotherThreadUntilLastSenderGoes) {
    const auto samples = ellipsoid(200, {10, -5, 20}, {50, 50, 50});
    auto [tx, rx] = make_channel<ZELKData>();
    std::optional<CalibrationResult> result;
    std::thread calibration([&result, rx = std::move(rx)]() mutable { result = calibrate_magnetometer(std::move(rx)); });
    {
        // Two sending ends; only the departure of both ends the collection.
        Sender<ZELKData> second = tx;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            ASSERT_TRUE((k % 2 || k > 100 ? second : tx).send(record_with_field(samples[k])).ok());
            if (k == 100) {
                auto gone = std::move(tx);
            }
            if (k % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    calibration.join();
    const auto direct = fit_ellipsoid(samples);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->offsets, direct->offsets);
    EXPECT_EQ(result->scale_matrix, direct->scale_matrix);
}

}  // namespace
}  // namespace zelk
