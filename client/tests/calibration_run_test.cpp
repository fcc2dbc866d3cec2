/*
 * Checks format_f32 and the result line built from it, then runs
 * run_and_apply_magnetometer_calibration end to end. It covers a stopped client, zero collection
 * time, a board streaming a known ellipsoid under each kind of acknowledgement, two runs in a row,
 * a run already recorded, and a calibration thread that throws. The fitted offsets and matrix are
 * read back from the written frame and compared with the ellipsoid's centre and semi-axes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>

#include "board_fixture.hpp"
#include "calibration_run.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::MockClient;
using testing::CalibratingBoard;

// These cases expect plain form from 0.0001 up to 1e15 and exponent form at 1e-5 and at 1e16 and
// beyond, each with the fewest digits that read back to the same float. Whole numbers in plain
// form keep ".0", and the smallest positive float prints as 1e-45.
TEST(FormatF32, ShortestRoundTripInPlainOrExponentForm) {
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1.0"},
        {0.1f, "0.1"},
        {-2.5f, "-2.5"},
        {0.0001f, "0.0001"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.02f, "0.02"},
        {10.0f, "10.0"},
        {123456.79f, "123456.79"},
        {16777216.0f, "16777216.0"},
        {1e15f, "1000000000000000.0"},
        {0.00001f, "1e-5"},
        {0.000012345f, "1.2345e-5"},
        {9.9999e-5f, "9.9999e-5"},
        {1e16f, "1e16"},
        {2.5e20f, "2.5e20"},
        {-3e-7f, "-3e-7"},
        {1.4e-45f, "1e-45"},
        {3.4028235e38f, "3.4028235e38"},
        {NAN, "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_f32(value), text) << text;
}

// The offsets, then the nine matrix entries in row order, each formatted by format_f32, ending
// with a newline.
TEST(FormatF32, ResultLine) {
    Mat3f m = {0.02f, 0, 0, 0, 0.02f, 0, 0, 0, 0.02f};
    EXPECT_EQ(calibration_result_line({10, -5, 20}, m),
              "Calibration result: Offsets: [10.0, -5.0, 20.0], Matrix: [0.02, 0.0, 0.0, 0.0, 0.02, 0.0, 0.0, 0.0, "
              "0.02]\n");
}

// With no I/O thread the run has nothing to collect. It still sleeps the whole 200 ms, then
// returns without an answer, queued command or recorded thread.
TEST(CalibrationRun, OnAStoppedClientSleepsTheFullTimeAndSendsNothing) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    ::testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.run_and_apply_magnetometer_calibration(Duration::from_millis(200), Duration::from_secs(1));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_GE(took, 200ms);
    EXPECT_EQ(c.command_receiver->try_recv().error(), RecvError::Empty);
    EXPECT_FALSE(c.calibration_thread.has_value());
}

// Zero collection time on a running client ends with no answer rather than an error.
TEST(CalibrationRun, ZeroCollectionTimeGivesNoAnswer) {
    MockClient mc;
    ASSERT_TRUE(mc.client->start().ok());
    auto r = mc.client->run_and_apply_magnetometer_calibration(Duration{}, Duration::from_secs(1));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

struct AckCase {
    const char* name;  // names the test case: letters, digits and underscores
    std::optional<Bytes> answer;
    std::optional<bool> expected;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const AckCase& c, std::ostream* out) { *out << c.name; }

class CalibrationAgainstABoard : public ::testing::TestWithParam<AckCase> {};

TEST_P(CalibrationAgainstABoard, FitsWritesAndPrintsTheSameValues) {
    CalibratingBoard rig(GetParam().answer);
    ASSERT_TRUE(rig.started);
    DeviceClient& c = rig.client();

    ::testing::internal::CaptureStdout();
    // The run collects 400 ms of the streamed ellipsoid, then waits up to 300 ms for the board's
    // answer to command 6.
    auto r = c.run_and_apply_magnetometer_calibration(Duration::from_millis(400), Duration::from_millis(300));
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, GetParam().expected);

    FramedPacket written;
    // The last frame with identifier 6 is the calibration the run wrote; it is written even in the
    // case where the board never answers.
    for (const auto& f : rig.board.frames()) {
        if (f.identifier == 6) written = f;
    }
    // Three offsets, then nine matrix entries, each a little-endian float at 4-byte steps; the
    // matrix starts at byte 12.
    ASSERT_EQ(written.payload.size(), SET_MAGNETOMETER_CALIBRATION_PAYLOAD_SIZE);
    Vec3f offsets;
    Mat3f matrix;
    for (std::size_t i = 0; i < 3; ++i) offsets[i] = load_f32_le(written.payload.data() + 4 * i);
    for (std::size_t i = 0; i < 9; ++i) matrix[i] = load_f32_le(written.payload.data() + 12 + 4 * i);
    // The offsets must match the streamed ellipsoid's centre (10, -5, 20) to within 0.05.
    EXPECT_NEAR(offsets[0], 10, 0.05);
    EXPECT_NEAR(offsets[1], -5, 0.05);
    EXPECT_NEAR(offsets[2], 20, 0.05);
    // A diagonal of one over each semi-axis (for example 1/60 ≈ 0.01667) maps the ellipsoid onto
    // the unit sphere. Off-diagonal entries must stay within 1e-4 of 0.
    const float diagonal[3] = {1 / 60.f, 1 / 50.f, 1 / 40.f};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(matrix[3 * i + j], i == j ? diagonal[i] : 0, 1e-4);
    }
    // The printed line must show exactly the floats that were written.
    EXPECT_EQ(printed, calibration_result_line(offsets, matrix));
    EXPECT_FALSE(c.calibration_thread.has_value());
    // Telemetry kept flowing to its own channel meanwhile.
    EXPECT_TRUE(c.telemetry_receiver.try_recv().ok());
}

// Only a first byte of 1 counts as acceptance; a 0 or an empty payload is a refusal; no answer
// within the 300 ms gives none.
INSTANTIATE_TEST_SUITE_P(Acknowledgements, CalibrationAgainstABoard,
                         ::testing::Values(AckCase{"AcceptedWithOne", Bytes{1}, true},
                                           AckCase{"RefusedWithZero", Bytes{0}, false},
                                           AckCase{"EmptyPayloadIsARefusal", Bytes{}, false},
                                           AckCase{"NoAnswerInTime", std::nullopt, std::nullopt}),
                         [](const ::testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

TEST(CalibrationRun, TwoRunsInARowEachUseTheirOwnThread) {
    CalibratingBoard rig;
    ASSERT_TRUE(rig.started);
    DeviceClient& c = rig.client();
    ::testing::internal::CaptureStdout();
    for (int run = 0; run < 2; ++run) {
        // Each run must end and clear its calibration thread before the next starts, otherwise the
        // second would be refused as already in progress.
        auto r = c.run_and_apply_magnetometer_calibration(Duration::from_millis(200), Duration::from_secs(2));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, std::optional<bool>(true));
    }
    std::string printed = ::testing::internal::GetCapturedStdout();
    // One result line per run.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
}

TEST(CalibrationRun, RefusedWhileARunIsRecordedAndStopListenerWithoutThread) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    // With no listener and no thread, stopping is not an error and gives no result.
    auto empty = c.stop_calibration_listener();
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->has_value());

    // Installs a listener and a calibration thread by hand, as a run in progress would record
    // them.
    auto channel = make_channel<ZELKData>();
    Sender<ZELKData>& sender = channel.first;
    Receiver<ZELKData>& receiver = channel.second;
    ASSERT_TRUE(c.calibration_listener->write([&](auto& l) { l.emplace(std::move(sender)); }));
    c.calibration_thread.emplace(
        JoinHandle<std::optional<CalibrationResult>>::spawn(
            [rx = std::move(receiver)]() mutable { return calibrate_magnetometer(std::move(rx)); })
            .value());
    auto refused = c.run_and_apply_magnetometer_calibration(Duration{}, Duration{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Calibration already in progress");
    c.stop();  // removes the listener and joins the recorded thread
    EXPECT_FALSE(c.calibration_thread.has_value());
    bool listening = true;
    c.calibration_listener->read([&](const auto& l) { listening = l.has_value(); });
    EXPECT_FALSE(listening);
}

TEST(CalibrationRun, AbnormalCalibrationThreadIsReported) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    // A thread that throws is reported as an error when stop_calibration_listener joins it.
    c.calibration_thread.emplace(JoinHandle<std::optional<CalibrationResult>>::spawn(
                                     []() -> std::optional<CalibrationResult> { throw std::runtime_error("boom"); })
                                     .value());
    auto r = c.stop_calibration_listener();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Calibration thread panicked");
}

}  // namespace
}  // namespace zelk
