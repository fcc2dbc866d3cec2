#include "log_parsing.hpp"

#include <algorithm>

namespace zelk {
namespace {

// Length of a record after its letter and timestamp; 0 for a byte that starts none.
constexpr std::size_t record_data_size(std::uint8_t b) {
    switch (b) {
        case 'B': return 6;
        case 'M': return 7;
        case 'I': return 15;
        default: return 0;
    }
}

constexpr std::size_t RECORD_HEAD_SIZE = 5;   // letter + u32 timestamp
constexpr std::size_t MAX_RECORD_SIZE = 20;   // an 'I' record

}  // namespace

void LogParser::feed(ByteSpan chunk) {
    if (finished) return;

    if (buffer.empty()) {
        const Scan s = scan(chunk, chunk.size());
        if (finished) return;
        buffer.assign(chunk.begin() + static_cast<std::ptrdiff_t>(s.consumed), chunk.end());
        return;
    }

    // The kept tail is short (under MAX_RECORD_SIZE bytes). Join it with just
    // enough of the chunk to finish whatever starts inside it, so the chunk
    // itself is never copied whole.
    const std::size_t tail = buffer.size();
    const std::size_t joined = std::min(chunk.size(), MAX_RECORD_SIZE);
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(joined));
    const Scan s = scan(buffer, tail);
    if (finished) return;
    if (s.waiting) {
        // Only possible when the whole chunk was joined: an item starting in
        // the tail fits in tail + MAX_RECORD_SIZE bytes.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(s.consumed));
        return;
    }
    // Everything that started in the tail has been consumed; go on in the chunk.
    const ByteSpan rest = chunk.subspan(s.consumed - tail);
    buffer.clear();
    const Scan r = scan(rest, rest.size());
    if (finished) return;
    buffer.assign(rest.begin() + static_cast<std::ptrdiff_t>(r.consumed), rest.end());
}

LogParser::Scan LogParser::scan(ByteSpan data, std::size_t limit) {
    const std::size_t len = data.size();
    limit = std::min(limit, len);
    std::size_t i = 0;
    while (i < limit) {
        const std::uint8_t b = data[i];
        if (b == 0) {
            if (++zero_run > MOCK_LOG_END_ZERO_RUN) {
                buffer.clear();
                finished = true;
                return {i + 1, false};
            }
            ++i;
            continue;
        }
        zero_run = 0;
        if (i + RECORD_HEAD_SIZE > len) return {i, true};
        const std::size_t n = record_data_size(b);
        if (n == 0) {
            ++i;
            continue;
        }
        if (i + RECORD_HEAD_SIZE + n > len) return {i, true};
        emit(b, data.subspan(i + 1, 4 + n));
        i += RECORD_HEAD_SIZE + n;
    }
    return {i, false};
}

void LogParser::emit(std::uint8_t letter, ByteSpan payload) {
    const std::uint32_t ts = static_cast<std::uint32_t>(payload[0]) | static_cast<std::uint32_t>(payload[1]) << 8 |
                             static_cast<std::uint32_t>(payload[2]) << 16 |
                             static_cast<std::uint32_t>(payload[3]) << 24;
    // Unsigned 32-bit difference, so a wrapped clock still gives the short delay.
    const double delay =
        last_timestamp ? static_cast<double>(static_cast<std::uint32_t>(ts - *last_timestamp)) / MOCK_LOG_TICKS_PER_SECOND
                       : 0.0;
    last_timestamp = ts;
    frames.push_back(MockLogFrame{
        OutgoingFrame{FramedPacket::make(MOCK_HEADER, letter, Bytes(payload.begin(), payload.end())), letter},
        delay});
}

}  // namespace zelk
