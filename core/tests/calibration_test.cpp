/*
 * Tests the magnetometer calibration. fit_ellipsoid gets samples placed exactly on known
 * ellipsoids, optionally rotated and noised, and must return the centre as offsets and a scale
 * matrix that maps the samples onto the unit sphere. Degenerate or non-finite sample sets must
 * give no result. truncated_inverse_scale is checked entry by entry against the singular-value
 * threshold. calibrate_magnetometer must read records from a channel until every sender has gone
 * and match a direct fit exactly. Random generators have fixed seeds so each run sees the same
 * samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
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
    // The golden angle, about 2.4 radians; stepping phi by it while z falls evenly keeps the
    // points from clustering in longitude.
    const double golden = kPi * (3.0 - std::sqrt(5.0));
    for (std::size_t k = 0; k < n; ++k) {
        // z runs from 1 − 1/n down to −1 + 1/n in equal steps; for n = 200 the first is 0.995. rho
        // is the radius of the circle at that height, so each point has unit length.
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
        // Scales the unit point by the semi-axes first, then rotates and shifts it; the result is
        // rounded to float like a real reading.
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
        // Computed in double from the float fields, so the check measures the fit rather than
        // rounding in the test.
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
    // Zero and nine samples fail while ten succeed, which pins the minimum at ten.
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
    // A sphere of radius 50 is scaled by 1/50 = 0.02 on each axis.
    expect_matrix_near(r->scale_matrix, {{{0.02f, 0, 0}, {0, 0.02f, 0}, {0, 0, 0.02f}}}, 1e-5);
    // 525 is |centre|² = 10² + 5² + 20², so the expected value is 50 / sqrt(1975), about 1.125.
    EXPECT_NEAR(r->fit_scale, 50.0 / std::sqrt(2500.0 - 525.0), 1e-3);
}

TEST(FitEllipsoid, AxisAlignedEllipsoidGivesDiagonalScale) {
    const auto samples = ellipsoid(300, {10, -5, 20}, {60, 50, 40});
    const auto r = fit_ellipsoid(samples);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->offsets[0], 10.0, 1e-2);
    EXPECT_NEAR(r->offsets[1], -5.0, 1e-2);
    EXPECT_NEAR(r->offsets[2], 20.0, 1e-2);
    // Each axis is divided by its own semi-axis: 1/60, 1/50, 1/40.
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
            // rot = Rx·Rz, so a point is turned about z first and about x second.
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
    // Off-diagonal entries above 1e-3 show the fit produced a full matrix, not only a diagonal.
    EXPECT_GT(std::abs(r->scale_matrix[0][1]), 1e-3);
    EXPECT_GT(std::abs(r->scale_matrix[1][2]), 1e-3);
    for (double norm : corrected_norms(*r, samples)) EXPECT_NEAR(norm, 1.0, 1e-3);

    // Row-major flattening.
    const auto flat = r->scale_matrix_row_major();
    // The row-major index is 3·i + j: (0,1) → 1, (1,2) → 5, (2,1) → 7.
    EXPECT_EQ(flat[1], r->scale_matrix[0][1]);
    EXPECT_EQ(flat[5], r->scale_matrix[1][2]);
    EXPECT_EQ(flat[7], r->scale_matrix[2][1]);
}

TEST(FitEllipsoid, NoisySamplesLandNearUnitSphere) {
    // The fixed seed 7 makes the noise, and so the tolerances, reproducible.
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
    // Noise of up to ±0.5 is about 1% of the smallest semi-axis, 42, against the 0.03 allowed on
    // each norm.
    for (double norm : corrected_norms(*r, samples)) EXPECT_NEAR(norm, 1.0, 0.03);
}

// R = Rz(yaw)·Ry(pitch)·Rx(roll), angles in degrees.
Mat3 rotation(double yaw, double pitch, double roll) {
    // Degrees are converted to radians.
    const double a = yaw * kPi / 180, b = pitch * kPi / 180, g = roll * kPi / 180;
    const double rz[3][3] = {{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}};
    const double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(g), -std::sin(g)}, {0, std::sin(g), std::cos(g)}};
    double ryx[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) ryx[i][j] += ry[i][k] * rx[k][j];
    Mat3 out{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            double v = 0;
            for (std::size_t k = 0; k < 3; ++k) v += rz[i][k] * ryx[k][j];
            out[i][j] = static_cast<float>(v);
        }
    return out;
}

// A full rotation of the board: the fit recovers the offsets and the matrix
// whether the origin lies inside the ellipsoid or outside it, as it does
// whenever the hard-iron offset exceeds the field along some axis.
TEST(FitEllipsoid, RecoversOffsetsWhetherTheOriginIsInsideOrOutside) {
    struct Case {
        const char* name;
        std::array<double, 3> centre;
        std::array<double, 3> axes;
        std::array<double, 3> angles;  // yaw, pitch, roll in degrees
        double tolerance;              // of |M·(x − c)| against 1
    };
    // The origin is outside when the centre lies beyond the ellipsoid's reach: {100, −5, 20} is
    // about 102.6 from the origin against radius 50, and {60, 0, 0} lies past the largest
    // semi-axis, 50, whatever the rotation.
    const Case cases[] = {
        {"inside, sphere", {10, -5, 20}, {50, 50, 50}, {0, 0, 0}, 2e-3},
        {"inside, tilted", {-12, 8, 25}, {50, 40, 30}, {30, 20, 45}, 2e-3},
        {"outside, sphere", {100, -5, 20}, {50, 50, 50}, {0, 0, 0}, 2e-3},
        {"outside along one axis", {60, 0, 0}, {30, 40, 50}, {10, -35, 70}, 2e-3},
        {"outside, every axis negative", {-90, -60, -45}, {35, 45, 30}, {-50, 15, 5}, 2e-3},
        // Four to seven times the semi-axes away: single precision loses
        // about a decimal digit to the large quadratic terms.
        {"far outside", {150, -120, 90}, {30, 40, 50}, {120, 60, -30}, 1e-2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Mat3 rot = rotation(c.angles[0], c.angles[1], c.angles[2]);
        // Reseeding with 11 inside the loop gives each case the same noise sequence.
        std::mt19937 rng(11);
        // Noise with a standard deviation of 0.01 µT is small against every semi-axis.
        std::normal_distribution<float> noise(0.0f, 0.01f);
        auto samples = ellipsoid(300, c.centre, c.axes, rot);
        for (auto& s : samples) {
            s.x += noise(rng);
            s.y += noise(rng);
            s.z += noise(rng);
        }
        const auto r = fit_ellipsoid(samples);
        if (!r) {
            ADD_FAILURE() << "no result";
            continue;
        }
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(r->offsets[i], c.centre[i], 0.05) << i;
        // M = R·diag(1/axes)·Rᵀ.
        Mat3 want{};
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                for (std::size_t k = 0; k < 3; ++k)
                    want[i][j] += static_cast<float>(rot[i][k] * rot[j][k] / c.axes[k]);
        // Entries are of the order of 1 / 30 µT.
        expect_matrix_near(r->scale_matrix, want, c.tolerance / 30);
        // fit_scale is only required to be positive here.
        EXPECT_GT(r->fit_scale, 0.0f);
        for (double norm : corrected_norms(*r, samples)) EXPECT_NEAR(norm, 1.0, c.tolerance);
    }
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
        // Each pass rebuilds clean samples and replaces a single one, so one bad value alone must
        // make the fit fail.
        samples[57] = s;
        EXPECT_FALSE(fit_ellipsoid(samples).has_value()) << s.x << " " << s.y << " " << s.z;
    }
    // Every sample bad, too.
    EXPECT_FALSE(fit_ellipsoid(std::vector<Sample>(20, {nan, nan, nan})).has_value());
}

// Sets that determine no ellipsoid give no result, whatever the rounding
// makes of their design matrix in single precision.
TEST(FitEllipsoid, SamplesThatDetermineNoEllipsoidGiveNoResult) {
    struct Case {
        std::string name;
        std::vector<Sample> samples;
    };
    std::vector<Case> cases;
    // Each entry repeats one point count times; a set with one distinct point determines no
    // ellipsoid.
    const std::pair<Sample, std::size_t> repeated[] = {
        {{0, 0, 0}, 50},          {{1, 2, 3}, 50},        {{1.37f, 4.16f, 6.41f}, 242},
        {{-30.2f, 18.9f, 45.1f}, 10}, {{25, -40, 12.5f}, 1000}, {{1e-3f, 2e-3f, -5e-4f}, 100},
        {{57.3f, -0.1f, 0.0f}, 3000},
    };
    for (const auto& [point, count] : repeated)
        cases.push_back({"point (" + std::to_string(point.x) + ", " + std::to_string(point.y) + ", " +
                             std::to_string(point.z) + ") x" + std::to_string(count),
                         std::vector<Sample>(count, point)});

    // A board nobody turns, read to 0.1 µT with 0.01 µT of noise: a few
    // neighbouring values per axis at most.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> field(-60.0, 60.0);
    std::normal_distribution<double> noise(0.0, 0.01);
    // Rounds to the nearest 0.1, so noise of 0.01 rarely moves a reading off its step, which
    // leaves few distinct values per axis.
    auto quantised = [](double v) { return static_cast<float>(std::round(v * 10.0) / 10.0); };
    for (int board = 0; board < 150; ++board) {
        const double x = field(rng), y = field(rng), z = field(rng);
        std::vector<Sample> samples;
        // 242 readings per board, the same count as one of the repeated-point cases.
        for (int k = 0; k < 242; ++k)
            samples.push_back({quantised(x + noise(rng)), quantised(y + noise(rng)), quantised(z + noise(rng))});
        cases.push_back({"still board " + std::to_string(board), std::move(samples)});
    }

    std::uniform_real_distribution<double> t(-50.0, 50.0);
    std::vector<Sample> line, plane, circle, tilted_circle;
    for (int k = 0; k < 300; ++k) {
        const double u = t(rng), v = t(rng);
        // One parameter u: every point lies on a straight line through (10, −5, 20).
        line.push_back({static_cast<float>(10 + 0.3 * u), static_cast<float>(-5 + 0.5 * u),
                        static_cast<float>(20 - 0.8 * u)});
        // Two parameters u and v: the points span a plane.
        plane.push_back({static_cast<float>(10 + 0.6 * u + 0.1 * v), static_cast<float>(-5 + 0.8 * u - 0.3 * v),
                         static_cast<float>(20 + 0.95 * v)});
        const double phi = 2 * kPi * k / 300;
        circle.push_back({static_cast<float>(10 + 40 * std::cos(phi)), static_cast<float>(-5 + 40 * std::sin(phi)),
                          20.0f});
        // 32 = 0.8·40 and 24 = 0.6·40, so each point is 40 from (10, −5, 20): (32 cos φ)² + (24
        // cos φ)² + (40 sin φ)² = 1600. They form a circle of radius 40 in a plane tilted about y.
        tilted_circle.push_back({static_cast<float>(10 + 32 * std::cos(phi)),
                                 static_cast<float>(-5 + 40 * std::sin(phi)),
                                 static_cast<float>(20 + 24 * std::cos(phi))});
    }
    cases.push_back({"line", line});
    cases.push_back({"plane", plane});
    cases.push_back({"circle in a level plane", circle});
    cases.push_back({"circle in a tilted plane", tilted_circle});

    for (const auto& c : cases) EXPECT_FALSE(fit_ellipsoid(c.samples).has_value()) << c.name;
}

TEST(TruncatedInverseScale, CutsOffSingularValuesNotAboveThreshold) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The next float above the threshold must be inverted, so the comparison is strictly greater
    // than.
    const float just_above = std::nextafter(SINGULAR_VALUE_THRESHOLD, 1.0f);
    const std::array<float, 9> w{2, 2, 2, 2, 2, 2, 2, 2, 2};
    const std::array<float, 9> sigma{4, SINGULAR_VALUE_THRESHOLD, just_above, 0, nan, 1e-7f, 0.5f, 1e-6f, 1};
    const auto out = detail::truncated_inverse_scale(w, sigma);
    // Expected entries are w/sigma where sigma exceeds the threshold and 0 elsewhere: 2/4 = 0.5,
    // 2/0.5 = 4, 2/1 = 2. The threshold, 1e-6f (equal to it), 1e-7, 0 and NaN all give 0.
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
    // Exact equality: collecting through the channel must not change a single bit of the fit.
    EXPECT_EQ(r->offsets, direct->offsets);
    EXPECT_EQ(r->scale_matrix, direct->scale_matrix);
    EXPECT_EQ(r->fit_scale, direct->fit_scale);
}

TEST(CalibrateMagnetometer, CollectsFromAnotherThreadUntilLastSenderGoes) {
    const auto samples = ellipsoid(200, {10, -5, 20}, {50, 50, 50});
    auto [tx, rx] = make_channel<ZELKData>();
    std::optional<CalibrationResult> result;
    // The receiving end is moved into the thread, which waits in calibrate_magnetometer until the
    // channel closes.
    std::thread calibration([&result, rx = std::move(rx)]() mutable { result = calibrate_magnetometer(std::move(rx)); });
    {
        // Two sending ends; only the departure of both ends the collection.
        Sender<ZELKData> second = tx;
        for (std::size_t k = 0; k < samples.size(); ++k) {
            // Even k up to 100 go through the first sender; odd k and all k above 100 go through
            // the copy. k = 100 is sent on the first sender just before it is dropped.
            ASSERT_TRUE((k % 2 || k > 100 ? second : tx).send(record_with_field(samples[k])).ok());
            if (k == 100) {
                auto gone = std::move(tx);
            }
            // Short pauses every 50 records let the calibration thread run while sending
            // continues.
            if (k % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The copy was destroyed at the end of the block above, closing the channel, so the thread can
    // finish and join returns.
    calibration.join();
    const auto direct = fit_ellipsoid(samples);
    ASSERT_TRUE(result.has_value());
    // The threaded result must be bit-identical to fitting the same samples directly.
    EXPECT_EQ(result->offsets, direct->offsets);
    EXPECT_EQ(result->scale_matrix, direct->scale_matrix);
}

}  // namespace
}  // namespace zelk
