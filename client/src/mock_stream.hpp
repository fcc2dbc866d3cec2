#pragma once
// The mock log stream: plays a recorded log file to a board in mock mode.
// Its thread sends the log's header as one frame, then every record as one
// frame on the mock frame channel, paced by the records' timestamps and
// never more than a bounded number ahead of the link, and finally (when
// asked) a Cancel command.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "channel.hpp"
#include "client_packets.hpp"
#include "error.hpp"
#include "mock_flow.hpp"
#include "result.hpp"
#include "serial_link.hpp"
#include "time.hpp"
#include "unique_fd.hpp"

namespace zelk {

inline constexpr Duration MOCK_STREAM_SETTLE_DELAY = Duration::from_millis(100);
inline constexpr std::size_t MOCK_STREAM_PRIME_FRAMES = 75;
inline constexpr std::size_t MOCK_STREAM_BATCH_FRAMES = 10;
inline constexpr Duration STOP_POLL_SLICE = Duration::from_millis(10);
// The read buffer never grows past this, whatever chunk size is asked for:
// the frames a log yields do not depend on how its body is chunked.
inline constexpr std::size_t MOCK_STREAM_MAX_READ_BUFFER = 1 << 20;

inline constexpr const char* MOCK_STREAM_ALREADY_RUNNING = "Mock stream already running";
inline constexpr const char* MOCK_ACK_TIMED_OUT = "Timed out waiting for mock acknowledgement";
inline constexpr const char* MOCK_MODE_REJECTED = "Device rejected mock mode";
inline constexpr const char* MOCK_STREAM_PANICKED = "Mock stream thread panicked";
inline constexpr const char* MOCK_SPEED_NOT_POSITIVE = "speed must be > 0";
inline constexpr const char* MOCK_PATH_HAS_NUL = "log path contains a NUL character";
inline constexpr const char* FILL_BUFFER_EOF = "failed to fill whole buffer";

// A recorded log opened for reading. It is never read as a blocking file:
// a FIFO's writer may come late or stall, so every wait for its bytes is cut
// into slices that watch a stop flag. A regular file is read at once, unless
// it answers that it has nothing yet; then it waits as a FIFO does. One read
// of a regular file on a network or FUSE file system can still block for as
// long as its server takes to answer, and a stop then waits for that read.
class LogFile {
public:
    // Fails for a path with a NUL, one that cannot be opened for reading, and
    // a directory, with the system's text. A FIFO opens at once, writer or not.
    static Result<LogFile, Error> open(const std::string& path);
    // A descriptor opened non-blocking elsewhere; `regular` says whether it
    // is read without asking poll first.
    LogFile(UniqueFd fd, bool regular) : fd_(std::move(fd)), regular_(regular) {}

    // Up to buffer.size() bytes, 0 at the end of the file; nothing when
    // `stop` was set while no byte had come.
    Result<std::optional<std::size_t>, Error> read_some(std::span<std::uint8_t> buffer,
                                                        const std::atomic<bool>& stop);
    // All of `buffer`, or "failed to fill whole buffer" at the end of the
    // file; false when stopped before a FIFO had given it all.
    Result<bool, Error> read_exact(std::span<std::uint8_t> buffer, const std::atomic<bool>& stop);

private:
    // True once a read would not block; false when `stop` came first.
    Result<bool, Error> wait_readable(const std::atomic<bool>& stop);

    UniqueFd fd_;
    bool regular_;
};

// Everything the stream thread is given; it never touches the client itself.
struct MockStream {
    WakingSender<OutgoingFrame> mock_frames;
    WakingSender<OutgoingFrame> commands;
    LogFile log;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<MockFlow> flow;
    double speed = 1.0;
    std::size_t chunk_size = 8192;
    bool realtime = true;
    bool cancel_on_finish = true;
};

// Sleeps `d` in slices of at most STOP_POLL_SLICE, returning early once `stop` is set.
void sleep_unless_stopped(Duration d, const std::atomic<bool>& stop);

// The thread's whole work: the count of log frames written to the link, or
// the error that ended it. It ends once every frame it queued has been
// written, or dropped after a stop, and only then sends its Cancel. It
// queues no error text itself: whoever collects the result reports it, once.
Result<std::uint64_t, Error> mock_stream_thread_body(MockStream& stream);

}  // namespace zelk
