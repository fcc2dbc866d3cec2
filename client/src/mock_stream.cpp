#include "mock_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <new>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "device_client.hpp"
#include "log_parsing.hpp"
#include "unique_fd.hpp"

namespace zelk {

namespace {

int stop_poll_millis() {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(STOP_POLL_SLICE.to_chrono_saturating()).count());
}

}  // namespace

Result<LogFile, Error> LogFile::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) return fail(Error::msg(MOCK_PATH_HAS_NUL));
    int fd;
    do {
        // Without O_NONBLOCK a FIFO with no writer yet would hold the caller here.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(Error::msg(os_error_text(errno)));
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) return fail(Error::msg(os_error_text(errno)));
    // A directory opens for reading, but its first read would fail.
    if (S_ISDIR(st.st_mode)) return fail(Error::msg(os_error_text(EISDIR)));
    return LogFile(std::move(owned), S_ISREG(st.st_mode));
}

Result<bool, Error> LogFile::wait_readable(const std::atomic<bool>& stop) {
    // A FIFO opened before any writer polls as neither readable nor hung up
    // until a writer has come, so its empty reads then are never taken for the
    // end of the log. Readiness is asked before the flag: bytes already there
    // are read even when the stop came first.
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, stop_poll_millis());
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return fail(Error::msg(os_error_text(errno)));
        if (stop.load()) return false;
    }
}

Result<std::optional<std::size_t>, Error> LogFile::read_some(std::span<std::uint8_t> buffer,
                                                             const std::atomic<bool>& stop) {
    // A regular file is read at once; one that answers EAGAIN all the same
    // (some files under /proc and tracefs) waits for readiness as a FIFO does.
    bool wait = !regular_;
    for (;;) {
        if (wait) {
            auto readable = wait_readable(stop);
            if (!readable) return fail(std::move(readable).error());
            if (!*readable) return std::optional<std::size_t>();
        }
        ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        const int error = errno;
        if (error != EINTR && error != EAGAIN) return fail(Error::msg(os_error_text(error)));
        // Readable by poll but taken by another reader meanwhile, a file whose
        // poll promises more than its read gives, or a signal: every retry
        // looks at the flag, so none of them can hold a stop.
        if (stop.load()) return std::optional<std::size_t>();
        if (error == EAGAIN) {
            // Poll said readable, and the read found nothing: a file that
            // polls readable for ever (a FUSE file whose server has no poll)
            // would have the next poll return at once, so a slice passes
            // before the next read.
            if (wait) sleep_unless_stopped(STOP_POLL_SLICE, stop);
            wait = true;
        }
    }
}

Result<bool, Error> LogFile::read_exact(std::span<std::uint8_t> buffer, const std::atomic<bool>& stop) {
    while (!buffer.empty()) {
        auto n = read_some(buffer, stop);
        if (!n) return fail(std::move(n).error());
        if (!n->has_value()) return false;
        if (**n == 0) return fail(Error::msg(FILL_BUFFER_EOF));
        buffer = buffer.subspan(**n);
        // A FIFO's writer that trickles bytes is never silent for a whole
        // slice, so the flag is looked at after every read the buffer still
        // wants. A regular file is read whole, or to its end and the error:
        // its reads are at most as many as its bytes, and wait only for the
        // file's storage (on a network or FUSE file system, for as long as
        // the server takes to answer).
        if (!buffer.empty() && !regular_ && stop.load()) return false;
    }
    return true;
}

namespace {

// The log body as a queue of timed frames, refilled from the file on demand.
class LogFeed {
public:
    LogFeed(LogFile& file, std::vector<std::uint8_t> buffer, const std::atomic<bool>& stop)
        : file_(file), buffer_(std::move(buffer)), stop_(stop) {}

    // One read of the file into the parser; only while may_refill(). A read
    // ended by the stop gives nothing, and the flag stops further reads.
    Result<void, Error> refill() {
        auto n = file_.read_some(buffer_, stop_);
        if (!n) return fail(std::move(n).error());
        if (!n->has_value()) return {};
        if (**n == 0) {
            eof_ = true;
            return {};
        }
        parser_.feed(ByteSpan(buffer_.data(), **n));
        return {};
    }

    // The end of the file, or of the body once the parser has found it.
    bool ended() const { return eof_ || parser_.finished; }
    // Whether to read on for frames: a log may give bytes without end and
    // never a record (a FIFO written flat out, a long file of other bytes), so
    // the flag is looked at before every read, and a stop costs at most the
    // read under way.
    bool may_refill() const { return !ended() && !stop_.load(); }
    std::deque<MockLogFrame>& frames() { return parser_.frames; }

private:
    LogFile& file_;
    std::vector<std::uint8_t> buffer_;
    const std::atomic<bool>& stop_;
    LogParser parser_;
    bool eof_ = false;
};

// Queues one frame once the link is near enough; false, sending nothing,
// when the stream was stopped first. This is the look at the flag before
// each frame: a record read within the poll slice the stop came in is not
// sent, nor is the rest of a batch.
Result<bool, Error> send_frame(const MockStream& s, OutgoingFrame frame) {
    if (!s.flow->reserve(*s.stop)) return false;
    if (!s.mock_frames.send(std::move(frame))) {
        s.flow->unreserve();
        return fail(Error::msg(MOCK_CHANNEL_CLOSED));
    }
    return true;
}

// False when the stream was stopped before the whole header had come, or
// before it was queued.
Result<bool, Error> send_log_header(MockStream& s) {
    Bytes header(MOCK_LOG_HEADER_SIZE);
    auto read = s.log.read_exact(header, *s.stop);
    if (!read || !*read) return read;
    auto packet = FramedPacket::make(MOCK_HEADER, MOCK_LOG_HEADER_IDENTIFIER, std::move(header));
    return send_frame(s, OutgoingFrame{std::move(packet), MOCK_LOG_HEADER_IDENTIFIER});
}

Result<std::vector<std::uint8_t>, Error> make_read_buffer(std::size_t chunk_size) {
    try {
        return std::vector<std::uint8_t>(std::min(chunk_size, MOCK_STREAM_MAX_READ_BUFFER));
    } catch (const std::bad_alloc&) {
        return fail(Error::msg("failed to allocate the log read buffer"));
    }
}

Result<void, Error> prime_mock_stream(const MockStream& s, LogFeed& feed) {
    for (std::size_t sent_frames = 0; sent_frames < MOCK_STREAM_PRIME_FRAMES; ++sent_frames) {
        if (s.stop->load()) break;
        while (feed.frames().empty() && feed.may_refill()) {
            if (auto r = feed.refill(); !r) return r;
        }
        if (feed.frames().empty()) break;
        OutgoingFrame frame = std::move(feed.frames().front().frame);
        feed.frames().pop_front();
        auto sent = send_frame(s, std::move(frame));
        if (!sent) return fail(std::move(sent).error());
        if (!*sent) break;
    }
    return {};
}

// A pause too long for a duration is as good as waiting until stopped.
Duration pause_for(double seconds) {
    auto d = Duration::from_secs_f64(seconds);
    return d ? *d : Duration{UINT64_MAX, Duration::NANOS_PER_SEC - 1};
}

Result<void, Error> pace_mock_stream(const MockStream& s, LogFeed& feed) {
    const Instant start = Instant::now();
    double log_time = 0.0;
    for (;;) {
        if (s.stop->load()) return {};
        while (feed.frames().size() < MOCK_STREAM_BATCH_FRAMES && feed.may_refill()) {
            if (auto r = feed.refill(); !r) return r;
        }
        if (feed.frames().empty()) return {};

        std::size_t batch = std::min(feed.frames().size(), MOCK_STREAM_BATCH_FRAMES);
        double batch_time = 0.0;
        for (std::size_t i = 0; i < batch; ++i) batch_time += feed.frames()[i].delay_seconds;
        for (std::size_t i = 0; i < batch; ++i) {
            OutgoingFrame frame = std::move(feed.frames().front().frame);
            feed.frames().pop_front();
            auto sent = send_frame(s, std::move(frame));
            if (!sent) return fail(std::move(sent).error());
            if (!*sent) return {};
        }

        if (s.realtime && batch_time > 0.0) {
            double elapsed = Instant::now().saturating_duration_since(start).as_secs_f64();
            log_time += batch_time;
            // Behind schedule: catch up without pausing.
            if (log_time / s.speed >= elapsed) sleep_unless_stopped(pause_for(batch_time / s.speed), *s.stop);
        }
        if (feed.ended() && feed.frames().empty()) return {};
    }
}

// Queues the header and the log's frames until the log ends, a stop or a failure.
Result<void, Error> stream_log(MockStream& s) {
    auto header = send_log_header(s);
    if (!header) return fail(std::move(header).error());
    if (!*header) return {};  // stopped before the header was whole, or before it was sent
    sleep_unless_stopped(MOCK_STREAM_SETTLE_DELAY, *s.stop);

    auto buffer = make_read_buffer(s.chunk_size);
    if (!buffer) return fail(std::move(buffer).error());
    LogFeed feed(s.log, std::move(buffer).value(), *s.stop);
    if (auto r = prime_mock_stream(s, feed); !r) return r;
    return pace_mock_stream(s, feed);
}

}  // namespace

void sleep_unless_stopped(Duration d, const std::atomic<bool>& stop) {
    while (!d.is_zero() && !stop.load()) {
        Duration slice = std::min(d, STOP_POLL_SLICE);
        sleep_for(slice);
        d = d.saturating_sub(slice);
    }
}

Result<std::uint64_t, Error> mock_stream_thread_body(MockStream& s) {
    // Nothing is on its way to the link when a stream starts: the one before
    // settled all its frames before it ended.
    const std::uint64_t written_before = s.flow->written();
    auto streamed = stream_log(s);
    s.flow->drain();
    // Frames reach the link in the order queued, and a stop drops all that
    // follow, so the frames written are the first ones: the header, if
    // any, then the log frames counted.
    const std::uint64_t written = s.flow->written() - written_before;
    if (s.cancel_on_finish) (void)s.commands.send(OutgoingFrame::command(CommandIdentifier::Cancel));
    if (!streamed) return fail(std::move(streamed).error());
    return written > 0 ? written - 1 : 0;
}

Result<void, Error> DeviceClient::start_mock_log_stream(std::string log_path, bool realtime, double speed,
                                                        std::size_t chunk_size, Timeout start_timeout,
                                                        bool cancel_on_finish) {
    auto timeout = start_timeout.resolve();
    if (!timeout) return fail(std::move(timeout).error());
    if (is_mock_log_streaming()) return fail(Error::msg(MOCK_STREAM_ALREADY_RUNNING));
    // What can be known before the board is touched fails the call itself:
    // a board switched into mock mode for a stream that cannot run would
    // wait for frames that never come. The file's contents are still read
    // by the thread, since a FIFO's writer may come later.
    if (!(speed > 0.0)) return fail(Error::msg(MOCK_SPEED_NOT_POSITIVE));
    auto log = LogFile::open(log_path);
    if (!log) return fail(std::move(log).error());

    if (!running->load()) {
        if (auto started = start(); !started) return started;
    }
    if (mock_stream_thread) {
        signal_mock_stream_stop();
        ask_link_stop();
        leave_queued(collect_mock_stream());
    }
    if (auto sent = send_command(OutgoingFrame::command(CommandIdentifier::Mock)); !sent) return sent;
    auto ack = wait_for_response(DeviceResponse::Kind::Mock, *timeout, start_timeout.check());
    if (!ack) return fail(std::move(ack).error());
    if (!ack->has_value()) return fail(Error::msg(MOCK_ACK_TIMED_OUT));
    if (!(*ack)->flag()) return fail(Error::msg(MOCK_MODE_REJECTED));

    mock_stream_stop->store(false);
    auto stream = std::make_shared<MockStream>(MockStream{mock_frame_sender, command_sender, std::move(log).value(),
                                                          mock_stream_stop, mock_flow, speed, chunk_size,
                                                          realtime, cancel_on_finish});
    auto spawned = MockStreamHandle::spawn([stream]() { return mock_stream_thread_body(*stream); });
    if (!spawned) return fail(std::move(spawned).error());
    mock_stream_thread.emplace(std::move(spawned).value());
    return {};
}

void DeviceClient::signal_mock_stream_stop() {
    mock_stream_stop->store(true);
    mock_flow->notify_stop();
}

void DeviceClient::ask_link_stop() {
    if (link_waker) link_waker->ask_stop();
}

std::optional<DeviceClient::MockStreamResult> DeviceClient::stop_mock_log_stream(bool cancel_device, bool block) {
    signal_mock_stream_stop();
    if (cancel_device) (void)command_sender.send(OutgoingFrame::command(CommandIdentifier::Cancel));
    // After the Cancel: the writes that handle the stop include it.
    ask_link_stop();
    if (!mock_stream_thread) return std::nullopt;
    if (!block && !mock_stream_thread->is_finished()) return std::nullopt;
    return collect_mock_stream();
}

bool DeviceClient::is_mock_log_streaming() const {
    return mock_stream_thread.has_value() && !mock_stream_thread->is_finished();
}

DeviceClient::MockStreamResult DeviceClient::join_mock_stream(MockStreamHandle handle) {
    auto result = std::move(handle).join();
    if (!result) return fail(Error::msg(MOCK_STREAM_PANICKED));
    return std::move(*result);
}

Result<void, Error> DeviceClient::take_failed_mock_stream() {
    if (!mock_stream_thread || !mock_stream_thread->is_finished()) return {};
    // A stream that ended well keeps its count for stop_mock_log_stream.
    const auto& outcome = mock_stream_thread->finished_result();
    if (outcome && outcome->ok()) return {};
    return fail(collect_mock_stream().error());
}

DeviceClient::MockStreamResult DeviceClient::collect_mock_stream() {
    MockStreamHandle handle = std::move(*mock_stream_thread);
    mock_stream_thread.reset();
    return join_mock_stream(std::move(handle));
}

void DeviceClient::leave_queued(const MockStreamResult& outcome) {
    if (!outcome.ok()) (void)error_sender.send(outcome.error().message);
}

}  // namespace zelk
