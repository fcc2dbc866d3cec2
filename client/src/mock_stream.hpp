#pragma once
// The mock log stream: plays a recorded log file to a board in mock mode.
// Its thread sends the log's header as one frame, then every record as one
// frame on the mock frame channel, paced by the records' timestamps, and
// finally (when asked) a Cancel command.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "channel.hpp"
#include "client_packets.hpp"
#include "error.hpp"
#include "result.hpp"
#include "serial_link.hpp"
#include "time.hpp"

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

// Everything the stream thread is given; it never touches the client itself.
struct MockStream {
    WakingSender<OutgoingFrame> mock_frames;
    WakingSender<OutgoingFrame> commands;
    Sender<std::string> errors;
    std::string log_path;
    std::shared_ptr<std::atomic<bool>> stop;
    double speed = 1.0;
    std::size_t chunk_size = 8192;
    bool realtime = true;
    bool cancel_on_finish = true;
};

// Sleeps `d` in slices of at most STOP_POLL_SLICE, returning early once `stop` is set.
void sleep_unless_stopped(Duration d, const std::atomic<bool>& stop);

// The thread's whole work: the count of log frames sent, or the error that
// ended it (whose text it has also queued on the error channel).
Result<std::uint64_t, Error> mock_stream_thread_body(MockStream& stream);

}  // namespace zelk
