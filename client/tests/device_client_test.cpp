/*
 * Drives DeviceClient over a MockSerial against scripted and silent boards. Each request gets its
 * answer or its timeout result, and unclaimed answers stay pending by kind. A restart keeps queued
 * telemetry, responses and errors, and the calibration listener gets copies of the records. Link
 * failures end the I/O thread with one reported text and a closed command channel; FailingLink
 * supplies writes and reads that fail on demand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board_fixture.hpp"
#include "device_client.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::MockClient;
using testing::response_frame;
using testing::ScriptedBoard;
using testing::telemetry_frame;
using testing::WrittenFrames;
using Kind = DeviceResponse::Kind;

// SHORT bounds waits that are meant to end empty; LONG is a generous limit for answers that are
// expected to come.
constexpr Duration SHORT = Duration::from_millis(50);
constexpr Duration LONG = Duration::from_secs(5);

// From this payload the test expects id 513 and firmware_version "v1.2.3", taken from the eight
// characters after the six zeros with the trailing NULs dropped.
Bytes device_info_payload() {
    Bytes p = {0x01, 0x02, 0, 0, 0, 0, 0, 0};
    for (char c : std::string("v1.2.3\0\0", 8)) p.push_back(static_cast<std::uint8_t>(c));
    return p;
}

// The floats 0 through 35 in order; the last, 35, is what the test reads back as
// magnetometer_scale_matrix[8].
Bytes calibration_payload() {
    Bytes p;
    for (int i = 0; i < 36; ++i) append_f32_le(p, static_cast<float>(i));
    return p;
}

// A zero-padded name with bytes 32 and 34 set, which the tests expect back as frequency 200 and
// DeviceProtocol::UART. Another test changes byte 32 to tell two answers apart.
Bytes config_payload() {
    Bytes p(SET_DEVICE_CONFIG_PAYLOAD_SIZE, 0);
    std::memcpy(p.data(), "probe-7", 7);
    p[32] = 200;
    p[34] = 2;
    return p;
}

// Each request against a board that answers it, and against one that does not.
TEST(Requests, EachRequestGetsItsAnswerOrItsTimeoutResult) {
    MockClient answered;
    ScriptedBoard board(answered.device);
    board.answer(1, device_info_payload());
    board.answer(2, config_payload());
    board.answer(3, {1});
    board.answer(6, {1});
    board.answer(7, {1, 0, 0});
    board.answer(8, calibration_payload());
    // 255 is the identifier of Cancel's answer, as the acknowledgement test below injects it under
    // 255.
    board.answer(255, {1});
    DeviceClient& c = *answered.client;
    ASSERT_TRUE(c.start().ok());

    auto info = c.get_device_info(LONG);
    ASSERT_TRUE(info.ok() && info->has_value());
    EXPECT_EQ((*info)->id, 513u);
    EXPECT_EQ((*info)->firmware_version, "v1.2.3");
    auto config = c.get_device_config(LONG);
    ASSERT_TRUE(config.ok() && config->has_value());
    EXPECT_EQ(**config, (DeviceConfig{"probe-7", 200, DeviceProtocol::UART}));
    EXPECT_TRUE(c.set_device_config("probe-7", 200, DeviceProtocol::UART, LONG).value());
    EXPECT_EQ(c.set_magnetometer_calibration({}, {}, LONG).value(), std::optional<bool>(true));
    EXPECT_TRUE(c.set_imu_calibration({}, {}, {}, {}, LONG).value());
    auto calibration = c.get_calibration(LONG);
    ASSERT_TRUE(calibration.ok() && calibration->has_value());
    EXPECT_EQ((*calibration)->magnetometer_scale_matrix[8], 35.0f);
    EXPECT_TRUE(c.cancel(LONG).value());
    EXPECT_TRUE(c.reboot().ok());
    // reboot waits for no answer, so the test polls for up to 5 s until the board has seen all
    // eight frames before stopping.
    for (int i = 0; i < 500 && board.seen().size() < 8; ++i) std::this_thread::sleep_for(10ms);
    c.stop();
    // The requests appear in the order they were sent. The reboot frame carries 4, and the board
    // has no answer for it.
    EXPECT_EQ(board.seen(), (std::vector<std::uint16_t>{1, 2, 3, 6, 7, 8, 255, 4}));

    // Against a board that never answers, each request ends after SHORT with its empty result
    // (false or none), not with an error.
    MockClient silent;
    DeviceClient& s = *silent.client;
    ASSERT_TRUE(s.start().ok());
    EXPECT_FALSE(s.get_device_info(SHORT).value().has_value());
    EXPECT_FALSE(s.get_device_config(SHORT).value().has_value());
    EXPECT_FALSE(s.set_device_config("x", 1, DeviceProtocol::USB, SHORT).value());
    EXPECT_FALSE(s.set_magnetometer_calibration({}, {}, SHORT).value().has_value());
    EXPECT_FALSE(s.set_imu_calibration({}, {}, {}, {}, SHORT).value());
    EXPECT_FALSE(s.get_calibration(SHORT).value().has_value());
    EXPECT_FALSE(s.cancel(SHORT).value());
}

// Each case runs on a fresh client with its answer injected before start. Only a first payload
// byte of exactly 1 gives true; extra bytes do not matter, and an empty payload gives false.
TEST(Requests, AcknowledgementFlagFollowsTheFirstPayloadByte) {
    const std::pair<Bytes, bool> cases[] = {{{}, false}, {{1}, true}, {{0}, false}, {{2}, false}, {{1, 0, 0}, true}};
    for (const auto& [payload, flag] : cases) {
        MockClient mc;
        mc.device->inject(response_frame(255, payload));
        ASSERT_TRUE(mc.client->start().ok());
        EXPECT_EQ(mc.client->cancel(LONG).value(), flag);
    }
}

TEST(Requests, OtherKindsStayPendingAndTheOldestOfTheWantedKindIsTaken) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    // A Cancel acknowledgement, the board's Reboot answer, then two config answers.
    mc.device->inject(response_frame(255, {1}));
    mc.device->inject(response_frame(4, {}));
    Bytes first = config_payload();
    Bytes second = config_payload();
    second[32] = 50;
    mc.device->inject(response_frame(2, first));
    mc.device->inject(response_frame(2, second));
    // All four answers sit in the port before the thread starts, so they arrive together and the
    // kinds not asked for must be set aside.
    ASSERT_TRUE(c.start().ok());

    auto config = c.get_device_config(LONG);
    ASSERT_TRUE(config.ok() && config->has_value());
    // The oldest config answer, with frequency 200, is taken first.
    EXPECT_EQ((*config)->frequency, 200);
    // The newer config answer, the Cancel ack and the Reboot error wait.
    auto again = c.get_device_config(LONG);
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ((*again)->frequency, 50);
    EXPECT_TRUE(c.cancel(Duration{}).value());  // already pending: no wait needed
    // Nothing asked for the Reboot answer, so it alone is left, held as an error entry.
    ASSERT_EQ(c.pending_responses.size(), 1u);
    EXPECT_EQ(c.pending_responses.front().kind, Kind::Error);
    EXPECT_EQ(c.pending_responses.front().error_text(), "No decoded response for Reboot");
}

TEST(Requests, LateAnswerIsClaimedByTheNextRequestOfItsKind) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    ASSERT_TRUE(c.start().ok());
    // This request gives up before any answer exists.
    EXPECT_FALSE(c.get_device_info(SHORT).value().has_value());
    // Its answer arrives late. 100 ms later a second one follows, with byte 0 set to 7, which the
    // test expects as id 519.
    mc.device->inject(response_frame(1, device_info_payload()));
    Bytes newer = device_info_payload();
    newer[0] = 7;
    std::this_thread::sleep_for(100ms);
    mc.device->inject(response_frame(1, newer));

    // The late answer to the abandoned request is claimed first, so this request gets the older
    // answer and the next one gets the newer.
    auto late = c.get_device_info(LONG);
    ASSERT_TRUE(late.ok() && late->has_value());
    EXPECT_EQ((*late)->id, 513u);
    auto own = c.get_device_info(LONG);
    ASSERT_TRUE(own.ok() && own->has_value());
    EXPECT_EQ((*own)->id, 519u);
}

TEST(Requests, ZeroTimeoutReturnsAtOnce) {
    MockClient mc(Duration::from_millis(200));
    DeviceClient& c = *mc.client;
    ASSERT_TRUE(c.start().ok());
    auto t0 = std::chrono::steady_clock::now();
    // With a 200 ms read time-out, staying under 150 ms shows that a zero-timeout request does not
    // wait even for one read.
    EXPECT_FALSE(c.get_device_info(Duration{}).value().has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST(Requests, FrameQueuedOnANeverStartedClientIsWrittenAfterALaterStart) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    WrittenFrames written(mc.device);
    // On a never-started client the request queues its frame and returns empty at once. The frame
    // stays queued until a later start's I/O thread writes it.
    EXPECT_FALSE(c.get_device_info(Duration{}).value().has_value());
    c.stop();  // the channel was never taken, so the frame survives
    EXPECT_TRUE(written.frames().empty());
    ASSERT_TRUE(c.start().ok());
    ASSERT_TRUE(written.wait_for(1));
    // The exact bytes written for the queued device-info request.
    EXPECT_EQ(written.frames()[0].to_bytes(),
              (Bytes{0x6B, 0xB6, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDC, 0x78}));
}

TEST(Requests, QueuedErrorWinsOverAnInvalidTimeout) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    ASSERT_TRUE(c.error_sender.send("queued failure").ok());
    // A queued error text is returned before the timeout is converted, and taking it empties the
    // queue.
    auto r = c.get_device_info(Timeout(-1.0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "queued failure");
    EXPECT_FALSE(r.error().internal);

    // With the queue now empty, the same negative timeout fails on its own, flagged internal.
    auto bad = c.get_device_info(Timeout(-1.0));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "cannot convert float seconds to Duration: value is negative");
    EXPECT_TRUE(bad.error().internal);
}

TEST(Requests, DeadlineBeyondTheClockIsAnInternalFailureAfterTheFrameIsSent) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    // 1.8e19 seconds converts to a Duration but cannot be added to now. The frame was queued
    // before that addition, and with no thread started it is still in command_receiver.
    auto r = c.get_device_info(Timeout(1.8e19));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "overflow when adding duration to instant");
    EXPECT_TRUE(r.error().internal);
    ASSERT_TRUE(c.command_receiver.has_value());
    EXPECT_TRUE(c.command_receiver->try_recv().ok());
}

TEST(Lifecycle, NewClientIsStoppedAndStopIsIdempotent) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    EXPECT_FALSE(c.is_running());
    c.stop();
    c.stop();
    EXPECT_FALSE(c.is_running());
    ASSERT_TRUE(c.start().ok());
    ASSERT_TRUE(c.start().ok());  // second start does nothing
    EXPECT_TRUE(c.is_running());
    c.stop();
    EXPECT_FALSE(c.is_running());
    // Stopping keeps the port, so the client can start again.
    EXPECT_NE(c.port, nullptr);
}

TEST(Lifecycle, RestartKeepsTelemetryResponsesAndErrors) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    ASSERT_TRUE(c.start().ok());
    Bytes chunk = telemetry_frame(1.5);
    Bytes answer = response_frame(255, {1});
    chunk.insert(chunk.end(), answer.begin(), answer.end());
    // One chunk holding a telemetry record followed by a Cancel acknowledgement.
    mc.device->inject(chunk);
    auto first = c.telemetry_receiver.recv_timeout(LONG);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->timestamp_seconds, 1.5);
    // The thread reads this second record during the 100 ms pause before stop, and it must still
    // be in the telemetry channel after the restart.
    mc.device->inject(telemetry_frame(2.5));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.error_sender.send("kept error").ok());
    c.stop();
    ASSERT_TRUE(c.start().ok());

    auto second = c.telemetry_receiver.recv_timeout(LONG);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->timestamp_seconds, 2.5);
    // The kept error is reported once; the second ensure_ok finds the queue empty.
    auto err = c.ensure_ok();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message, "kept error");
    EXPECT_TRUE(c.ensure_ok().ok());
    // The acknowledgement read before the restart is still pending, so a zero timeout suffices.
    EXPECT_TRUE(c.cancel(Duration{}).value());
}

TEST(Lifecycle, StopJoinsWithinAboutOneReadTimeout) {
    MockClient mc(Duration::from_millis(200));
    DeviceClient& c = *mc.client;
    ASSERT_TRUE(c.start().ok());
    std::this_thread::sleep_for(50ms);
    auto t0 = std::chrono::steady_clock::now();
    c.stop();
    // With a 200 ms read time-out the thread sees the stop within about one read; 2 s is a
    // generous bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_NE(c.port, nullptr);
}

TEST(IoThread, CalibrationListenerGetsACopyOfEachRecordInOrder) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    auto channel = make_channel<ZELKData>();
    Sender<ZELKData>& sender = channel.first;
    Receiver<ZELKData>& receiver = channel.second;
    // The listener is set before start, so the thread copies every record from the first one on.
    ASSERT_TRUE(c.calibration_listener->write([&](auto& l) { l.emplace(std::move(sender)); }));
    ASSERT_TRUE(c.start().ok());
    Bytes stream;
    for (int i = 0; i < 5; ++i) {
        Bytes f = telemetry_frame(i);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    mc.device->inject(stream);
    // Both channels must get the five records in stream order.
    for (int i = 0; i < 5; ++i) {
        auto t = c.telemetry_receiver.recv_timeout(LONG);
        auto copy = receiver.recv_timeout(LONG);
        ASSERT_TRUE(t.ok() && copy.ok());
        EXPECT_EQ(t->timestamp_seconds, i);
        EXPECT_EQ(copy->timestamp_seconds, i);
    }
    // A listener whose receiver is gone does not disturb telemetry.
    { auto gone = std::move(receiver); }
    mc.device->inject(telemetry_frame(9));
    EXPECT_EQ(c.telemetry_receiver.recv_timeout(LONG).value().timestamp_seconds, 9);
}

TEST(IoThread, PoisonedListenerLockStillLetsTelemetryThrough) {
    MockClient mc;
    DeviceClient& c = *mc.client;
    auto channel = make_channel<ZELKData>();
    Sender<ZELKData>& sender = channel.first;
    Receiver<ZELKData>& receiver = channel.second;
    // The writer emplaces the sender and then throws, leaving the lock poisoned with a listener
    // inside it.
    EXPECT_THROW(c.calibration_listener->write([&](auto& l) {
        l.emplace(std::move(sender));
        throw std::runtime_error("writer failed");
    }),
                 std::runtime_error);
    ASSERT_TRUE(c.calibration_listener->is_poisoned());
    ASSERT_TRUE(c.start().ok());
    mc.device->inject(telemetry_frame(3));
    EXPECT_EQ(c.telemetry_receiver.recv_timeout(LONG).value().timestamp_seconds, 3);
    // A poisoned lock refuses reads, so the listener inside it gets nothing while telemetry still
    // arrives.
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Empty);
}

// A simulated port whose writes or reads fail on demand; it counts the
// writes it accepted.
class FailingLink final : public MockSerial {
public:
    // Shared with the test, so it can switch failures on while the client owns the link; writes
    // counts only accepted writes.
    struct Control {
        std::atomic<bool> fail_writes{false};
        std::atomic<bool> fail_reads{false};
        std::atomic<int> writes{0};
    };
    // A 5 ms read time-out keeps each read short, so a switched-on read failure is seen soon.
    explicit FailingLink(std::shared_ptr<Control> control)
        : MockSerial(std::make_shared<MockSerialState>(Duration::from_millis(5))), control_(std::move(control)) {}

    Result<std::size_t, IoError> read_or_wake(std::span<std::uint8_t> buffer, Wait wait) override {
        if (control_->fail_reads) return fail(IoError::os(EIO));
        return MockSerial::read_or_wake(buffer, wait);
    }
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override {
        // Writing nothing makes SerialLink::write_all fail with "failed to write whole buffer",
        // the text the write-failure test expects.
        if (control_->fail_writes) return std::size_t{0};
        ++control_->writes;
        // Accepts the whole input in one write without passing it to the mock state, so these
        // bytes never reach the device side.
        return bytes.size();
    }
    Result<void, IoError> flush() override { return fail(IoError::other("flush is ignored")); }

private:
    std::shared_ptr<Control> control_;
};

bool wait_until_stopped_running(const DeviceClient& c) {
    // Polls for up to 5 s; true once the I/O thread has ended on its own.
    for (int i = 0; i < 500 && c.is_running(); ++i) std::this_thread::sleep_for(10ms);
    return !c.is_running();
}

TEST(LinkErrors, WriteFailureEndsTheThreadWithOneTextAndLaterFramesUnwritten) {
    auto control = std::make_shared<FailingLink::Control>();
    control->fail_writes = true;
    DeviceClient c(std::make_unique<FailingLink>(control));
    // Three reboot frames wait in the command channel before the thread starts.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.reboot().ok());
    ASSERT_TRUE(c.start().ok());
    // The first write fails, so the thread ends before any write is accepted.
    ASSERT_TRUE(wait_until_stopped_running(c));
    EXPECT_TRUE(c.io_thread.has_value());  // ended, not yet joined
    EXPECT_EQ(control->writes, 0);

    auto err = c.ensure_ok();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message, "failed to write whole buffer");
    EXPECT_TRUE(c.ensure_ok().ok());  // only one text
    // Once the thread has ended, the command channel refuses new frames.
    auto closed = c.reboot();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message, "Command channel closed");
    ASSERT_TRUE(c.start().ok());  // does nothing while ended
    EXPECT_FALSE(c.is_running());

    control->fail_writes = false;
    // stop joins the ended thread; the next start runs a fresh one. The test then expects one
    // accepted write, for the reboot sent after the restart.
    c.stop();
    ASSERT_TRUE(c.start().ok());
    EXPECT_TRUE(c.is_running());
    ASSERT_TRUE(c.reboot().ok());
    for (int i = 0; i < 500 && control->writes == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(control->writes, 1);
}

TEST(LinkErrors, ReadFailureReportsTheOsTextButTimeoutsDoNot) {
    auto control = std::make_shared<FailingLink::Control>();
    DeviceClient c(std::make_unique<FailingLink>(control));
    ASSERT_TRUE(c.start().ok());
    // Reads that only time out every 5 ms leave the thread running and report no error.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(c.is_running());
    EXPECT_TRUE(c.ensure_ok().ok());
    control->fail_reads = true;
    // The next read fails with EIO, which ends the thread and leaves the OS error text.
    ASSERT_TRUE(wait_until_stopped_running(c));
    auto err = c.ensure_ok();
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message, os_error_text(EIO));
    EXPECT_EQ(err.error().message, "Input/output error (os error 5)");
}

// Whoever has seen the link error (running clear, the text taken) must find
// the command channel closed: a frame accepted then would never be written.
// Each round races the caller's checks against the ending I/O thread.
TEST(LinkErrors, CommandSentRightAfterTheErrorIsRefusedAtOnce) {
    constexpr int ROUNDS = 1000;
    int accepted = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        auto control = std::make_shared<FailingLink::Control>();
        control->fail_reads = true;
        DeviceClient c(std::make_unique<FailingLink>(control));
        ASSERT_TRUE(c.start().ok());
        // Spins with no sleep, so send_command follows the thread's end as closely as possible.
        while (c.is_running()) {
        }
        auto err = c.ensure_ok();
        ASSERT_FALSE(err.ok()) << "round " << round;
        ASSERT_EQ(err.error().message, os_error_text(EIO));
        auto sent = c.send_command(OutgoingFrame::command(CommandIdentifier::Cancel));
        if (sent.ok()) {
            ++accepted;
        } else {
            EXPECT_EQ(sent.error().message, COMMAND_CHANNEL_CLOSED);
        }
    }
    // A single frame accepted in any round fails the test.
    EXPECT_EQ(accepted, 0) << "of " << ROUNDS << " rounds";
}

}  // namespace
}  // namespace zelk
