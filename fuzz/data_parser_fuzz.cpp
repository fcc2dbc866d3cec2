// DataParser::feed on any stream cut into any chunks. After every feed the
// kept tail is shorter than the largest frame the scan waits for, and the
// records and the tail are the same as from one feed of the whole stream.
// Flag bit 0 seals the stream first: every candidate frame head gets its
// CRC written, so the decoders behind the CRC are reached at once.

#include <bit>
#include <vector>

#include "data_parser.hpp"
#include "fuzz_support.hpp"
#include "test_records.hpp"
#include "utils.hpp"

namespace zelk {
namespace {

constexpr std::size_t LONGEST_KEPT_TAIL = MAX_SCANNED_PAYLOAD_SIZE + FRAME_OVERHEAD - 1;

void seal_frames(Bytes& stream) {
    std::size_t p = 0;
    while (p + FRAME_OVERHEAD <= stream.size()) {
        const std::uint16_t header = load_u16_le(stream.data() + p);
        const std::uint32_t n = load_u32_le(stream.data() + p + 4);
        if ((header != TELEMETRY_HEADER && header != RESPONSE_HEADER) || n > MAX_SCANNED_PAYLOAD_SIZE ||
            p + n + FRAME_OVERHEAD > stream.size()) {
            ++p;
            continue;
        }
        const std::uint16_t crc = crc16_kermit(ByteSpan(stream.data() + p, FRAME_HEAD_SIZE + n));
        stream[p + FRAME_HEAD_SIZE + n] = static_cast<std::uint8_t>(crc);
        stream[p + FRAME_HEAD_SIZE + n + 1] = static_cast<std::uint8_t>(crc >> 8);
        p += n + FRAME_OVERHEAD;
    }
}

struct Outcome {
    std::vector<FramedPacket> telemetry;
    std::vector<FramedPacket> responses;
    std::vector<DeviceResponse::Kind> kinds;
};

// Moves the queued records out, checking each against its own frame.
void drain(DataParser& parser, Outcome& out) {
    for (auto& t : parser.telemetry) {
        ZELK_FUZZ_CHECK(t.packet.header == TELEMETRY_HEADER);
        auto again = FramedPacket::from_bytes(t.packet.to_bytes());
        ZELK_FUZZ_CHECK(again.ok() && *again == t.packet);
        auto decoded = ZELKData::from_payload(t.packet.payload);
        ZELK_FUZZ_CHECK(decoded.ok() && test::bits_of(*decoded) == test::bits_of(t.data));
        out.telemetry.push_back(std::move(t.packet));
    }
    for (auto& r : parser.responses) {
        ZELK_FUZZ_CHECK(r.packet.header == RESPONSE_HEADER);
        auto again = FramedPacket::from_bytes(r.packet.to_bytes());
        ZELK_FUZZ_CHECK(again.ok() && *again == r.packet);
        auto decoded = DeviceResponse::decode(r.packet.identifier, r.packet.payload);
        ZELK_FUZZ_CHECK(decoded.ok() && decoded->kind == r.response.kind);
        out.kinds.push_back(r.response.kind);
        out.responses.push_back(std::move(r.packet));
    }
    parser.telemetry.clear();
    parser.responses.clear();
}

}  // namespace
}  // namespace zelk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelk;
    fuzz::ChunkedInput input = fuzz::split_input(ByteSpan(data, size));
    Bytes stream(input.stream.begin(), input.stream.end());
    if (input.flags & 1) seal_frames(stream);
    input.stream = stream;

    DataParser whole;
    Outcome expected;
    whole.feed(stream);
    ZELK_FUZZ_CHECK(whole.buffer.size() <= LONGEST_KEPT_TAIL);
    drain(whole, expected);

    DataParser chunked;
    Outcome got;
    fuzz::for_each_chunk(input, [&](ByteSpan chunk) {
        chunked.feed(chunk);
        ZELK_FUZZ_CHECK(chunked.buffer.size() <= LONGEST_KEPT_TAIL);
        drain(chunked, got);
    });
    ZELK_FUZZ_CHECK(got.telemetry == expected.telemetry);
    ZELK_FUZZ_CHECK(got.responses == expected.responses);
    ZELK_FUZZ_CHECK(got.kinds == expected.kinds);
    ZELK_FUZZ_CHECK(chunked.buffer == whole.buffer);
    return 0;
}
