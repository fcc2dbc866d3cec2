// LogParser::feed on any log body cut into any chunks: the frames, their
// delays, the end of the body and the kept tail are those of one feed of the
// whole body, and the tail never grows past the start of one record.

#include <bit>
#include <cmath>
#include <vector>

#include "fuzz_support.hpp"
#include "log_parsing.hpp"

namespace zelk {
namespace {

constexpr std::size_t LONGEST_RECORD = 20;  // 'I': letter, timestamp, 15 data bytes

std::size_t record_payload_size(std::uint16_t letter) {
    switch (letter) {
        case 'B': return 10;
        case 'M': return 11;
        case 'I': return 19;
        default: return 0;
    }
}

struct Frame {
    FramedPacket packet;
    std::uint16_t identifier;
    std::uint64_t delay_bits;
    friend bool operator==(const Frame&, const Frame&) = default;
};

void drain(LogParser& parser, std::vector<Frame>& out) {
    for (auto& f : parser.frames) {
        const FramedPacket& packet = f.frame.packet;
        ZELK_FUZZ_CHECK(packet.header == MOCK_HEADER && packet.identifier == f.frame.identifier);
        ZELK_FUZZ_CHECK(record_payload_size(packet.identifier) == packet.payload.size());
        ZELK_FUZZ_CHECK(packet == FramedPacket::make(MOCK_HEADER, packet.identifier, packet.payload));
        ZELK_FUZZ_CHECK(std::isfinite(f.delay_seconds) && f.delay_seconds >= 0.0 &&
                        f.delay_seconds < 4294967296.0 / MOCK_LOG_TICKS_PER_SECOND);
        out.push_back({packet, f.frame.identifier, std::bit_cast<std::uint64_t>(f.delay_seconds)});
    }
    parser.frames.clear();
}

}  // namespace
}  // namespace zelk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelk;
    const fuzz::ChunkedInput input = fuzz::split_input(ByteSpan(data, size));

    LogParser whole;
    std::vector<Frame> expected;
    whole.feed(input.stream);
    drain(whole, expected);

    LogParser chunked;
    std::vector<Frame> got;
    fuzz::for_each_chunk(input, [&](ByteSpan chunk) {
        chunked.feed(chunk);
        ZELK_FUZZ_CHECK(chunked.buffer.size() < LONGEST_RECORD);
        ZELK_FUZZ_CHECK(!chunked.finished || chunked.buffer.empty());
        drain(chunked, got);
    });
    ZELK_FUZZ_CHECK(got == expected);
    ZELK_FUZZ_CHECK(chunked.finished == whole.finished);
    ZELK_FUZZ_CHECK(chunked.last_timestamp == whole.last_timestamp);
    ZELK_FUZZ_CHECK(chunked.buffer == whole.buffer);
    if (!whole.finished) ZELK_FUZZ_CHECK(chunked.zero_run == whole.zero_run);
    return 0;
}
