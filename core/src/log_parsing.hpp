#pragma once
// Splits the body of a recorded log into mock-mode frames, paced by the
// records' timestamps. The body may be fed in chunks of any size; the frames
// and delays it yields do not depend on where the chunks are cut.
//
// Body layout, read byte by byte:
//   0x00                 padding; more than MOCK_LOG_END_ZERO_RUN in a row end the body
//   'B' | u32 ts | 6 B   record (11 bytes)
//   'M' | u32 ts | 7 B   record (12 bytes)
//   'I' | u32 ts | 15 B  record (20 bytes)
//   anything else        skipped
// Timestamps are little-endian ticks of a 168 MHz clock that wraps at 2^32.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "client_packets.hpp"
#include "framed_packet.hpp"

namespace zelk {

inline constexpr std::size_t MOCK_LOG_HEADER_SIZE = 234;
inline constexpr std::uint16_t MOCK_LOG_HEADER_IDENTIFIER = 'H';
inline constexpr double MOCK_LOG_TICKS_PER_SECOND = 168'000'000.0;
inline constexpr std::size_t MOCK_LOG_END_ZERO_RUN = 20;

struct MockLogFrame {
    OutgoingFrame frame;
    double delay_seconds = 0.0;  // since the previous record
};

class LogParser {
public:
    // Bytes fed but not yet consumed: at most the start of one unfinished
    // record, or a byte that cannot be decided yet.
    Bytes buffer;
    // Oldest first; the caller takes frames from the front.
    std::deque<MockLogFrame> frames;
    std::optional<std::uint32_t> last_timestamp;
    // Zeros just consumed in a row, kept across feeds.
    std::size_t zero_run = 0;
    // Set once the end-of-body zero run is found; later feeds are ignored.
    bool finished = false;

    LogParser() = default;

    void feed(ByteSpan chunk);

private:
    struct Scan {
        std::size_t consumed = 0;  // bytes consumed from the start of the data
        bool waiting = false;      // stopped before `limit` for want of bytes
    };
    // Consumes items that start before `limit` (capped at data.size()).
    Scan scan(ByteSpan data, std::size_t limit);
    void emit(std::uint8_t letter, ByteSpan payload);
};

}  // namespace zelk
