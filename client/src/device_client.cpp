/*
 * Runs one board link on behalf of its owner. start hands the link, its scanner and the command
 * and mock frame receivers to an I/O thread, and stop takes them back. The client and that thread
 * talk only through channels and shared flags. Each request first checks for a queued background
 * error, sends one command frame, then waits in slices for a response of the matching kind.
 * Responses of other kinds are parked in pending_responses for later requests. The destructor
 * stops everything before releasing the fields in declaration order.
 */
#include "device_client.hpp"

#include <utility>

#include "io_thread.hpp"

namespace zelk {

namespace {

// Destroys a field's value now, leaving a moved-from shell, so that the
// destructor can release the fields in declaration order.
template <class T>
void release(T& field) {
    T gone = std::move(field);
}

}  // namespace

// Only the float form can fail: its conversion error is wrapped as an internal failure, so callers
// can report it apart from device or link errors.
Result<Duration, Error> Timeout::resolve() const {
    if (const auto* d = std::get_if<Duration>(&value_)) return *d;
    auto converted = Duration::from_secs_f64(std::get<double>(value_));
    if (!converted) return fail(Error::internal_failure(std::move(converted).error()));
    return *converted;
}

// All five channels are made fresh here, and the private constructor splits each pair, so both
// ends of a channel always come from the same call.
DeviceClient::DeviceClient(std::unique_ptr<SerialLink> link)
    : DeviceClient(std::move(link), make_channel<ZELKData>(), make_channel<DeviceResponse>(),
                   make_channel<std::string>(), make_channel<OutgoingFrame>(), make_channel<OutgoingFrame>()) {}

// link_waker must be initialised before port: members initialise in declaration order, and port's
// move empties `link`. A null link leaves the waker null, and both waking senders receive it as it
// is.
DeviceClient::DeviceClient(std::unique_ptr<SerialLink> link,
                           std::pair<Sender<ZELKData>, Receiver<ZELKData>> telemetry,
                           std::pair<Sender<DeviceResponse>, Receiver<DeviceResponse>> responses,
                           std::pair<Sender<std::string>, Receiver<std::string>> errors,
                           std::pair<Sender<OutgoingFrame>, Receiver<OutgoingFrame>> commands,
                           std::pair<Sender<OutgoingFrame>, Receiver<OutgoingFrame>> mock_frames)
    : telemetry_receiver(std::move(telemetry.second)),
      response_receiver(std::move(responses.second)),
      error_receiver(std::move(errors.second)),
      running(std::make_shared<std::atomic<bool>>(false)),
      telemetry_sender(std::move(telemetry.first)),
      response_sender(std::move(responses.first)),
      error_sender(std::move(errors.first)),
      link_waker(link ? link->waker() : nullptr),
      command_sender(std::move(commands.first), link_waker),
      command_receiver(std::move(commands.second)),
      mock_frame_sender(std::move(mock_frames.first), link_waker),
      mock_frame_receiver(std::move(mock_frames.second)),
      port(std::move(link)),
      mock_stream_stop(std::make_shared<std::atomic<bool>>(false)),
      mock_flow(std::make_shared<MockFlow>()),
      calibration_listener(std::make_shared<CalibrationListener>()) {}

// stop() comes first so that every thread is joined and the link is taken back before any channel
// end or flag is destroyed. Then each field is destroyed in its declared order, flags before the
// thread handles that read them.
DeviceClient::~DeviceClient() {
    stop();
    release(telemetry_receiver);
    release(response_receiver);
    release(error_receiver);
    release(running);
    release(io_thread);
    release(telemetry_sender);
    release(response_sender);
    release(error_sender);
    release(link_waker);
    release(command_sender);
    release(command_receiver);
    release(mock_frame_sender);
    release(mock_frame_receiver);
    release(port);
    release(scanner);
    release(pending_responses);
    release(mock_stream_stop);
    release(mock_flow);
    release(mock_stream_thread);
    release(calibration_listener);
    release(calibration_thread);
}

Result<void, Error> DeviceClient::start() {
    // An existing handle, even that of a thread that has ended, or a link already handed away
    // makes start succeed without doing anything.
    if (io_thread || !port) return {};

    // The thread's inputs live in one shared record: if the system refuses the
    // thread, the link and the receiving ends come back out of it.
    auto inputs = std::make_shared<IoThread>(IoThread{
        std::move(port), std::move(*command_receiver), std::move(*mock_frame_receiver), telemetry_sender,
        response_sender, error_sender, running, calibration_listener, std::move(scanner), mock_stream_stop,
        mock_flow});
    // Moving out of an optional leaves it engaged with a moved-from receiver, so it is emptied
    // explicitly; stop() re-creates a channel only when its receiver reads empty.
    command_receiver.reset();
    mock_frame_receiver.reset();
    mock_flow->restart();
    // Stops that an earlier thread did not live to handle are not this one's.
    if (link_waker) link_waker->stops_handled(link_waker->stops_asked());
    // running is set before the spawn so that the thread's first loop check reads it true; a
    // refused spawn clears it again.
    running->store(true);

    // The lambda holds only a copy of the shared pointer, so a refused spawn leaves every input in
    // `inputs`, from which the failure path restores it.
    auto spawned = JoinHandle<IoThreadEnd>::spawn([inputs]() { return io_thread_body(*inputs); });
    if (!spawned) {
        running->store(false);
        // The refused thread never ran, so the link, the scanner and both receivers are moved
        // back, and the client is as it was before start.
        port = std::move(inputs->link);
        scanner = std::move(inputs->parser);
        command_receiver.emplace(std::move(inputs->commands));
        mock_frame_receiver.emplace(std::move(inputs->mock_frames));
        return fail(std::move(spawned).error());
    }
    io_thread.emplace(std::move(spawned).value());
    return {};
}

// Order matters. The mock stream is signalled and joined while the I/O thread still runs, so its
// frames get settled. The calibration run ends next. Only then is running cleared and the stop
// asked again: the I/O thread reads the stop count before running, so this second stop is never
// taken for one already handled.
void DeviceClient::stop() {
    signal_mock_stream_stop();
    ask_link_stop();  // the stream ends once the I/O thread has settled its frames
    // An outcome collected here is reported to nobody, so its error is left on the error channel
    // for the next ensure_ok.
    if (mock_stream_thread) leave_queued(collect_mock_stream());
    if (calibration_thread) (void)stop_calibration_listener();
    running->store(false);
    ask_link_stop();
    if (io_thread) {
        // The handle is taken out before the join, so io_thread reads empty even though join
        // consumes the handle.
        auto handle = std::move(*io_thread);
        io_thread.reset();
        auto ended = std::move(handle).join();
        // A failed join, or a thread that kept no link, leaves port empty, so a later start does
        // nothing.
        if (ended && ended->link) {
            port = std::move(ended->link);
            scanner = std::move(ended->parser);
        }
    }
    // The I/O thread took this receiver, and report_link_error may have closed it. A new pair is
    // made and the sender replaced, so frames sent into the old channel are not carried over.
    if (!command_receiver) {
        auto [sender, receiver] = make_channel<OutgoingFrame>();
        command_sender = WakingSender(std::move(sender), link_waker);
        command_receiver.emplace(std::move(receiver));
    }
    if (!mock_frame_receiver) {
        auto [sender, receiver] = make_channel<OutgoingFrame>();
        mock_frame_sender = WakingSender(std::move(sender), link_waker);
        mock_frame_receiver.emplace(std::move(receiver));
    }
}

Result<void, Error> DeviceClient::ensure_ok() {
    auto text = error_receiver.try_recv();
    if (text) return fail(Error::msg(std::move(text).value()));
    return take_failed_mock_stream();
}

bool DeviceClient::is_running() const { return running->load(); }

Result<std::deque<ZELKData>, Error> DeviceClient::get_data_packets(std::optional<Timeout> wait) {
    if (auto ok = ensure_ok(); !ok) return fail(std::move(ok).error());
    // Without a wait, whatever is queued comes back at once, possibly an empty deque.
    if (!wait) return telemetry_receiver.take_all();
    auto duration = wait->resolve();
    if (!duration) return fail(std::move(duration).error());
    // A deadline beyond the clock: as good as none, the wait has no limit.
    WaitSlices slices(Instant::now().checked_add(*duration), wait->check());
    for (;;) {
        const auto slice = slices.next();
        // With no slice, the receive blocks until a record arrives or the channel disconnects.
        auto first = slice ? telemetry_receiver.recv_timeout(*slice) : telemetry_receiver.recv();
        if (first) {
            std::deque<ZELKData> records = telemetry_receiver.take_all();
            records.push_front(std::move(first).value());
            return records;
        }
        // A disconnect, or a time-out at the real deadline, fails with the channel's text. A
        // time-out of an earlier slice falls through to the abandon check and loops.
        if (first.error() != RecvError::Timeout || slices.expired()) {
            return fail(Error::msg(std::string(recv_error_text(first.error()))));
        }
        if (slices.abandoned()) return fail(Error::abandoned_wait());
    }
}

Result<void, Error> DeviceClient::send_command(OutgoingFrame frame) {
    if (!command_sender.send(std::move(frame))) return fail(Error::msg(COMMAND_CHANNEL_CLOSED));
    return {};
}

Result<std::optional<DeviceResponse>, Error> DeviceClient::next_response(Duration timeout) {
    auto response = response_receiver.recv_timeout(timeout);
    if (response) return std::optional<DeviceResponse>(std::move(response).value());
    // Only a disconnect is an error; a time-out gives an empty optional.
    if (response.error() == RecvError::Disconnected) return fail(Error::msg(RESPONSE_CHANNEL_CLOSED));
    return std::optional<DeviceResponse>();
}

std::optional<DeviceResponse> DeviceClient::take_pending(DeviceResponse::Kind kind) {
    // The scan runs oldest first, so of several responses of one kind the earliest is returned and
    // the rest keep their order.
    for (auto it = pending_responses.begin(); it != pending_responses.end(); ++it) {
        if (it->kind == kind) {
            DeviceResponse found = std::move(*it);
            pending_responses.erase(it);
            return found;
        }
    }
    return std::nullopt;
}

Result<std::optional<DeviceResponse>, Error> DeviceClient::wait_for_response(DeviceResponse::Kind kind,
                                                                             Duration timeout, WaitCheck* check) {
    // Everything already queued is moved into pending first. An answer that arrived before this
    // call is then found without waiting, and older non-matching responses stay ahead of newer
    // ones.
    for (;;) {
        auto waiting = response_receiver.try_recv();
        if (!waiting) break;
        pending_responses.push_back(std::move(waiting).value());
    }
    if (auto found = take_pending(kind)) return found;

    auto deadline = Instant::now().checked_add(timeout);
    // Unlike get_data_packets, a deadline beyond the clock here is an internal failure, not a wait
    // without limit.
    if (!deadline) return fail(Error::internal_failure(DEADLINE_OVERFLOW_TEXT));
    WaitSlices slices(*deadline, check);
    for (;;) {
        // Expiry is tested before each receive; a slice that times out only loops, unless the
        // check has abandoned the wait.
        if (slices.expired()) return std::optional<DeviceResponse>();
        auto next = next_response(*slices.next());
        if (!next) return fail(std::move(next).error());
        if (!next->has_value()) {
            if (slices.abandoned()) return fail(Error::abandoned_wait());
            continue;
        }
        // Nothing older matched, so only the response just received can.
        if ((*next)->kind == kind) return next;
        // A response of another kind is parked for a later wait rather than dropped.
        pending_responses.push_back(std::move(**next));
    }
}

template <class T>
Result<std::optional<T>, Error> DeviceClient::request(OutgoingFrame frame, DeviceResponse::Kind kind,
                                                      Timeout timeout, T (*extract)(const DeviceResponse&)) {
    // The time-out is resolved before sending, so an invalid float time-out sends nothing. A
    // request that gets no answer in time returns empty, and its late answer is moved into pending
    // by the next wait.
    auto duration = timeout.resolve();
    if (!duration) return fail(std::move(duration).error());
    if (auto sent = send_command(std::move(frame)); !sent) return fail(std::move(sent).error());
    auto response = wait_for_response(kind, *duration, timeout.check());
    if (!response) return fail(std::move(response).error());
    if (!response->has_value()) return std::optional<T>();
    return std::optional<T>(extract(**response));
}

namespace {
DeviceInfo extract_info(const DeviceResponse& r) { return r.info(); }
DeviceConfig extract_config(const DeviceResponse& r) { return r.config(); }
CalibrationValues extract_calibration(const DeviceResponse& r) { return r.calibration(); }
bool extract_flag(const DeviceResponse& r) { return r.flag(); }

// An acknowledgement that did not come in time reads as false.
Result<bool, Error> flag_or_false(Result<std::optional<bool>, Error> flag) {
    if (!flag) return fail(std::move(flag).error());
    return flag->value_or(false);
}
}  // namespace

using Kind = DeviceResponse::Kind;

Result<std::optional<DeviceInfo>, Error> DeviceClient::get_device_info(Timeout timeout) {
    if (auto ok = ensure_ok(); !ok) return fail(std::move(ok).error());
    return request(OutgoingFrame::command(CommandIdentifier::GetDeviceInfo), Kind::DeviceInfo, timeout,
                   extract_info);
}

Result<std::optional<DeviceConfig>, Error> DeviceClient::get_device_config(Timeout timeout) {
    if (auto ok = ensure_ok(); !ok) return fail(std::move(ok).error());
    return request(OutgoingFrame::command(CommandIdentifier::GetDeviceConfig), Kind::DeviceConfig, timeout,
                   extract_config);
}

Result<bool, Error> DeviceClient::set_device_config(std::string_view name, std::uint16_t frequency,
                                                    DeviceProtocol protocol, Timeout timeout) {
    if (auto ok = ensure_ok(); !ok) return fail(std::move(ok).error());
    return flag_or_false(request(OutgoingFrame::set_device_config(name, frequency, protocol), Kind::SetDeviceConfig,
                                 timeout, extract_flag));
}

// Sends the frame without waiting; no response kind is awaited after a reboot.
Result<void, Error> DeviceClient::reboot() {
    if (auto ok = ensure_ok(); !ok) return fail(std::move(ok).error());
    return send_command(OutgoingFrame::command(CommandIdentifier::Reboot));
}

Result<std::optional<bool>, Error> DeviceClient::set_magnetometer_calibration(const Vec3f& offsets,
                                                                              const Mat3f& scale_matrix,
                                                                              Timeout timeout) {
    // Returns the optional flag itself, so its callers can tell a missing acknowledgement from a
    // refusal.
    return request(OutgoingFrame::set_magnetometer_calibration(offsets, scale_matrix),
                   Kind::SetMagnetometerCalibration, timeout, extract_flag);
}

Result<bool, Error> DeviceClient::set_imu_calibration(const Vec3f& accel_offsets, const Mat3f& accel_scale_matrix,
                                                      const Vec3f& gyro_offsets, const Mat3f& gyro_scale_matrix,
                                                      Timeout timeout) {
    if (auto ok = ensure_ok(); !ok) return fail(std::move(ok).error());
    return flag_or_false(request(
        OutgoingFrame::set_imu_calibration(accel_offsets, accel_scale_matrix, gyro_offsets, gyro_scale_matrix),
        Kind::SetImuCalibration, timeout, extract_flag));
}

Result<std::optional<CalibrationValues>, Error> DeviceClient::get_calibration(Timeout timeout) {
    if (auto ok = ensure_ok(); !ok) return fail(std::move(ok).error());
    return request(OutgoingFrame::command(CommandIdentifier::GetCalibration), Kind::CalibrationValues, timeout,
                   extract_calibration);
}

Result<bool, Error> DeviceClient::cancel(Timeout timeout) {
    if (auto ok = ensure_ok(); !ok) return fail(std::move(ok).error());
    return flag_or_false(
        request(OutgoingFrame::command(CommandIdentifier::Cancel), Kind::Cancel, timeout, extract_flag));
}

}  // namespace zelk
