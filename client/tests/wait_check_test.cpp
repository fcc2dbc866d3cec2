#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "board_fixture.hpp"
#include "wait_check.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::CalibratingBoard;
using testing::MockClient;
using testing::WrittenFrames;
using testing::response_frame;
using testing::telemetry_frame;

// Says to go on while `go_on()` holds, and counts how often it was asked.
class Check final : public WaitCheck {
public:
    explicit Check(std::function<bool()> go_on) : go_on_(std::move(go_on)) {}
    // Goes on for the first `slices` questions.
    static Check stop_after(int slices) {
        auto asked = std::make_shared<int>(0);
        return Check([asked, slices] { return (*asked)++ < slices; });
    }
    bool keep_waiting() override {
        ++asked;
        return go_on_();
    }
    int asked = 0;

private:
    std::function<bool()> go_on_;
};

constexpr Duration LONG = Duration::from_secs(20);
// What a wait that is abandoned after a few slices takes at most, generously.
constexpr auto PROMPT = 2s;

template <class F>
auto timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    auto result = f();
    return std::pair(std::move(result), std::chrono::steady_clock::now() - t0);
}

TEST(WaitSlices, CutToTheSliceOnlyWhenACheckListens) {
    Check check([] { return true; });
    const auto deadline = Instant::now().checked_add(LONG);
    EXPECT_EQ(WaitSlices(std::nullopt, nullptr).next(), std::nullopt);
    EXPECT_EQ(WaitSlices(std::nullopt, &check).next(), WAIT_SLICE);
    EXPECT_GT(*WaitSlices(deadline, nullptr).next(), Duration::from_secs(19));
    EXPECT_EQ(WaitSlices(deadline, &check).next(), WAIT_SLICE);
    EXPECT_EQ(WaitSlices(Instant::now(), &check).next(), Duration{});
    EXPECT_TRUE(WaitSlices(Instant::now(), &check).expired());
    EXPECT_FALSE(WaitSlices(std::nullopt, &check).expired());
    // Past the deadline the check is not asked: the wait has simply ended.
    EXPECT_FALSE(WaitSlices(Instant::now(), &check).abandoned());
    EXPECT_EQ(check.asked, 0);
}

TEST(WaitSlices, SleepEndsWhenTheCheckSaysSoAndOtherwiseRunsItsTime) {
    Check stop = Check::stop_after(2);
    auto [slept, took] = timed([&] { return sleep_unless_abandoned(LONG, &stop); });
    EXPECT_FALSE(slept);
    EXPECT_EQ(stop.asked, 3);
    EXPECT_LT(took, PROMPT);

    Check go_on([] { return true; });
    auto [whole, took_whole] = timed([&] { return sleep_unless_abandoned(Duration::from_millis(120), &go_on); });
    EXPECT_TRUE(whole);
    EXPECT_GE(took_whole, 120ms);
    EXPECT_GE(go_on.asked, 1);
}

TEST(AbandonedWait, ARequestHasSentItsCommandAndItsLateAnswerStaysPending) {
    MockClient mc;
    WrittenFrames written(mc.device);
    DeviceClient& c = *mc.client;
    ASSERT_TRUE(c.start().ok());
    Check stop = Check::stop_after(3);
    auto [info, took] = timed([&] { return c.get_device_info(Timeout(LONG.as_secs_f64(), &stop)); });
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().abandoned);
    EXPECT_LT(took, PROMPT);
    ASSERT_TRUE(written.wait_for(1));
    EXPECT_EQ(written.identifiers(), std::vector<std::uint16_t>{1});

    Bytes late(16, 0);
    late[0] = 42;
    mc.device->inject(response_frame(1, late));
    auto next = c.get_device_info(Timeout(5.0));
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->id, 42u);
}

TEST(AbandonedWait, BlockingTelemetryTakesNothingAlsoWithoutADeadline) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    ASSERT_TRUE(c.start().ok());
    // A deadline beyond the clock is a wait without limit, still sliced.
    for (Duration wait : {LONG, Duration{UINT64_MAX, 0}}) {
        Check stop = Check::stop_after(2);
        auto [records, took] = timed([&] { return c.get_data_packets(Timeout(wait, &stop)); });
        ASSERT_FALSE(records.ok());
        EXPECT_TRUE(records.error().abandoned);
        EXPECT_EQ(stop.asked, 3);
        EXPECT_LT(took, PROMPT);
    }
    mc.device->inject(telemetry_frame(7.0));
    auto records = c.get_data_packets(Timeout(5.0));
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().timestamp_seconds, 7.0);
}

TEST(AbandonedWait, TheMockAcknowledgementEndsAsOnATimeOut) {
    MockClient mc;
    WrittenFrames written(mc.device);
    DeviceClient& c = *mc.client;
    Check stop = Check::stop_after(1);
    auto started = c.start_mock_log_stream("/dev/null", true, 1.0, 8192, Timeout(LONG, &stop), true);
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.error().abandoned);
    EXPECT_TRUE(c.is_running());
    EXPECT_FALSE(c.mock_stream_thread.has_value());
    ASSERT_TRUE(written.wait_for(1));
    EXPECT_EQ(written.identifiers(), std::vector<std::uint16_t>{5});
}

bool listener_installed(const DeviceClient& c) {
    bool installed = false;
    c.calibration_listener->read([&](const std::optional<Sender<ZELKData>>& s) { installed = s.has_value(); });
    return installed;
}

struct CalibrationCase {
    const char* name;  // names the test case: letters, digits and underscores
    // Whether to go on, asked with the client in the state of the moment.
    bool (*go_on)(const DeviceClient&);
};

void PrintTo(const CalibrationCase& c, std::ostream* out) { *out << c.name; }

class AbandonedCalibration : public ::testing::TestWithParam<CalibrationCase> {};

TEST_P(AbandonedCalibration, PrintsAndSendsNothingAndLeavesNoRunBehind) {
    CalibratingBoard rig;
    ASSERT_TRUE(rig.started);
    DeviceClient& c = rig.client();

    Check check([&] { return GetParam().go_on(c); });
    ::testing::internal::CaptureStdout();
    auto r = c.run_and_apply_magnetometer_calibration(Timeout(Duration::from_millis(300), &check),
                                                      Timeout(Duration::from_secs(2), &check));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().abandoned);
    EXPECT_EQ(printed, "");
    std::this_thread::sleep_for(100ms);  // anything sent would have been written by now
    const auto seen = rig.board.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 6), 0);
    EXPECT_FALSE(c.calibration_thread.has_value());
    EXPECT_FALSE(listener_installed(c));

    // Nothing of the abandoned run stands in the way of the next one.
    ::testing::internal::CaptureStdout();
    auto again = c.run_and_apply_magnetometer_calibration(Duration::from_millis(300), Duration::from_secs(2));
    EXPECT_NE(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(*again, std::optional<bool>(true));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, AbandonedCalibration,
    ::testing::Values(
        CalibrationCase{"DuringTheCollection", [](const DeviceClient&) { return false; }},
        // The calibration thread is recorded until the fit is over: a stop
        // that comes during the fit is seen before anything goes out.
        CalibrationCase{"DuringTheFit", [](const DeviceClient& c) { return c.calibration_thread.has_value(); }}),
    [](const ::testing::TestParamInfo<CalibrationCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk
