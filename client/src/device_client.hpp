#pragma once
// DeviceClient: the native client of one ZELK board on one SerialLink.
//
// The client and its background threads (the I/O thread, the mock stream
// thread, the calibration thread) meet only through channels, the two atomic
// flags `running` and `mock_stream_stop`, the reader-writer lock around
// `calibration_listener`, the mock flow (the count of mock frames on their
// way to the link), and the link's waker, which every frame queued for the
// I/O thread and every stop signal. The client's own operations are called by one
// thread at a time (its owner); no lock guards its fields.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "calibration.hpp"
#include "data_parser.hpp"
#include "channel.hpp"
#include "client_packets.hpp"
#include "error.hpp"
#include "join_handle.hpp"
#include "mock_flow.hpp"
#include "result.hpp"
#include "rw_lock.hpp"
#include "serial_link.hpp"
#include "time.hpp"
#include "wait_check.hpp"
#include "zelk_packets.hpp"

namespace zelk {


using CalibrationListener = PoisonableRwLock<std::optional<Sender<ZELKData>>>;

// A time-out as the caller gave it: a duration, or float seconds that are
// converted only after the queued-error check, so that a queued background
// error is reported ahead of an invalid time-out. It also carries the check
// that the wait it bounds asks between its slices, if the caller has one.
class Timeout {
public:
    Timeout(Duration d, WaitCheck* check = nullptr) : value_(d), check_(check) {}
    Timeout(double seconds, WaitCheck* check = nullptr) : value_(seconds), check_(check) {}
    // Negative, NaN or too large float seconds are an internal failure.
    Result<Duration, Error> resolve() const;
    WaitCheck* check() const { return check_; }

private:
    std::variant<Duration, double> value_;
    WaitCheck* check_;
};

// The magnetometer calibration a run writes to the board: offsets, then the
// scale matrix flattened row by row.
struct MagnetometerCalibration {
    Vec3f offsets{};
    Mat3f scale_matrix{};
};

inline constexpr std::size_t IO_READ_CHUNK_SIZE = 1024;

struct IoThreadEnd;

inline constexpr const char* COMMAND_CHANNEL_CLOSED = "Command channel closed";
inline constexpr const char* RESPONSE_CHANNEL_CLOSED = "Response channel closed";
inline constexpr const char* MOCK_CHANNEL_CLOSED = "Mock channel closed";

class DeviceClient {
public:
    // A stopped client on `link`: new channels, flags clear, no thread.
    explicit DeviceClient(std::unique_ptr<SerialLink> link);
    ~DeviceClient();
    DeviceClient(const DeviceClient&) = delete;
    DeviceClient& operator=(const DeviceClient&) = delete;

    // --- lifecycle ---
    // Starts the I/O thread unless one exists (running or ended) or the link
    // is gone. Fails only when the system refuses the thread (internal failure).
    Result<void, Error> start();
    // Ends the mock stream, the calibration run and the I/O thread, waiting
    // for each (the I/O thread writes the command frames queued before the
    // stop first); takes the link and its scanner back and re-creates the
    // command and mock frame channels an I/O thread had taken.
    void stop();
    // Takes one queued background error text, without waiting, and fails with
    // it; with none queued, fails with the error of a mock stream that ended
    // by failing and that nobody has collected (and collects it).
    Result<void, Error> ensure_ok();
    bool is_running() const;

    // --- telemetry ---
    // Every queued record, oldest first, after the queued-error check. With
    // `wait`, first waits that long for one record (without limit when the
    // deadline is beyond the clock) and fails with the channel's text when
    // none comes; a wait its check abandons takes nothing.
    // The records come in the channel's own queue, taken whole: a backlog is
    // never copied before the caller converts it.
    Result<std::deque<ZELKData>, Error> get_data_packets(std::optional<Timeout> wait);

    // --- requests ---
    Result<void, Error> send_command(OutgoingFrame frame);
    // The next response within `timeout`; empty on time-out.
    Result<std::optional<DeviceResponse>, Error> next_response(Duration timeout);
    // The oldest response of `kind` received so far or before the deadline;
    // empty when none came in time. Others stay pending, as does an answer
    // that comes after `check` abandoned the wait.
    Result<std::optional<DeviceResponse>, Error> wait_for_response(DeviceResponse::Kind kind, Duration timeout,
                                                                   WaitCheck* check = nullptr);

    Result<std::optional<DeviceInfo>, Error> get_device_info(Timeout timeout);
    Result<std::optional<DeviceConfig>, Error> get_device_config(Timeout timeout);
    Result<bool, Error> set_device_config(std::string_view name, std::uint16_t frequency, DeviceProtocol protocol,
                                          Timeout timeout);
    Result<void, Error> reboot();
    // No queued-error check of its own: its callers make it.
    Result<std::optional<bool>, Error> set_magnetometer_calibration(const Vec3f& offsets, const Mat3f& scale_matrix,
                                                                    Timeout timeout);
    Result<bool, Error> set_imu_calibration(const Vec3f& accel_offsets, const Mat3f& accel_scale_matrix,
                                            const Vec3f& gyro_offsets, const Mat3f& gyro_scale_matrix,
                                            Timeout timeout);
    Result<std::optional<CalibrationValues>, Error> get_calibration(Timeout timeout);
    Result<bool, Error> cancel(Timeout timeout);

    // --- mock log stream ---
    using MockStreamResult = Result<std::uint64_t, Error>;
    using MockStreamHandle = JoinHandle<MockStreamResult>;
    // Switches the board into mock mode and starts the stream thread. The
    // caller has taken ensure_ok first.
    Result<void, Error> start_mock_log_stream(std::string log_path, bool realtime, double speed,
                                              std::size_t chunk_size, Timeout start_timeout,
                                              bool cancel_on_finish);
    // Nothing (no thread joined), the joined thread's count, or its error.
    // The stream's error is reported by whoever collects it, once: returned
    // here, or queued by stop() and by the next start, or taken by ensure_ok.
    std::optional<MockStreamResult> stop_mock_log_stream(bool cancel_device, bool block);
    bool is_mock_log_streaming() const;
    static MockStreamResult join_mock_stream(MockStreamHandle handle);
    // For a collected stream outcome nobody is told of: its error waits on
    // the error channel for the next check.
    void leave_queued(const MockStreamResult& outcome);

    // --- magnetometer calibration run ---
    // Collects telemetry for `collection`, fits, prints and writes the result.
    // Empty when the fit gave no result or the board did not acknowledge in time.
    // The check of `collection` can abandon the run up to the end of the fit:
    // the listener is then removed and the thread joined, and nothing is
    // printed or sent.
    Result<std::optional<bool>, Error> run_and_apply_magnetometer_calibration(Timeout collection,
                                                                              Timeout apply_timeout);
    // Removes the listener and joins the calibration thread, if any.
    Result<std::optional<MagnetometerCalibration>, Error> stop_calibration_listener();

    // Fields, in the order they are released when the client is destroyed.
    Receiver<ZELKData> telemetry_receiver;
    Receiver<DeviceResponse> response_receiver;
    Receiver<std::string> error_receiver;
    std::shared_ptr<std::atomic<bool>> running;
    std::optional<JoinHandle<IoThreadEnd>> io_thread;
    Sender<ZELKData> telemetry_sender;
    Sender<DeviceResponse> response_sender;
    Sender<std::string> error_sender;
    // Ends the I/O thread's wait for input; the link's own, kept while the
    // thread has the link.
    std::shared_ptr<LinkWaker> link_waker;
    WakingSender<OutgoingFrame> command_sender;
    std::optional<Receiver<OutgoingFrame>> command_receiver;
    WakingSender<OutgoingFrame> mock_frame_sender;
    std::optional<Receiver<OutgoingFrame>> mock_frame_receiver;
    std::unique_ptr<SerialLink> port;
    // The stream scanner of the link's input, with the bytes of a frame not
    // yet complete: it lives as long as the link, across stops and starts.
    DataParser scanner;
    std::deque<DeviceResponse> pending_responses;
    std::shared_ptr<std::atomic<bool>> mock_stream_stop;
    // The mock frames between the stream thread and the link.
    std::shared_ptr<MockFlow> mock_flow;
    std::optional<MockStreamHandle> mock_stream_thread;
    std::shared_ptr<CalibrationListener> calibration_listener;
    std::optional<JoinHandle<std::optional<CalibrationResult>>> calibration_thread;

private:
    DeviceClient(std::unique_ptr<SerialLink> link, std::pair<Sender<ZELKData>, Receiver<ZELKData>> telemetry,
                 std::pair<Sender<DeviceResponse>, Receiver<DeviceResponse>> responses,
                 std::pair<Sender<std::string>, Receiver<std::string>> errors,
                 std::pair<Sender<OutgoingFrame>, Receiver<OutgoingFrame>> commands,
                 std::pair<Sender<OutgoingFrame>, Receiver<OutgoingFrame>> mock_frames);

    template <class T>
    Result<std::optional<T>, Error> request(OutgoingFrame frame, DeviceResponse::Kind kind, Timeout timeout,
                                            T (*extract)(const DeviceResponse&));
    std::optional<DeviceResponse> take_pending(DeviceResponse::Kind kind);
    // Sets `mock_stream_stop` and makes a stream waiting for the link look at
    // it now; ask_link_stop, which follows it, has the I/O thread look too,
    // which drops the stream's frames.
    void signal_mock_stream_stop();
    // Tells the I/O thread's link of a stop, once what belongs to it has been
    // queued: its waits for a board that takes no bytes end within the grace.
    void ask_link_stop();
    // Takes the mock stream's handle out of the client and joins it; only
    // while one is recorded.
    MockStreamResult collect_mock_stream();
    // Collects a mock stream that ended by failing and fails with its error;
    // leaves a running or successful one alone.
    Result<void, Error> take_failed_mock_stream();
};

}  // namespace zelk
