// FramedPacket::from_bytes on any bytes, and on the same bytes sealed into
// a frame (length field and CRC made to fit), so that whole frames of every
// size are decoded, not only those whose CRC the fuzzer happens to hit.
// A frame that decodes writes back to exactly the bytes it came from.

#include <algorithm>

#include "fuzz_support.hpp"
#include "utils.hpp"

namespace zelk {
namespace {

void check_decode(ByteSpan bytes) {
    auto frame = FramedPacket::from_bytes(bytes);
    if (!frame) {
        const FrameError& e = frame.error();
        ZELK_FUZZ_CHECK((e.kind == FrameError::Kind::TooShort) == (bytes.size() < FRAME_OVERHEAD));
        if (e.kind == FrameError::Kind::UnknownIdentifier) {
            ZELK_FUZZ_CHECK(!is_known_header(e.identifier) && e.identifier == load_u16_le(bytes.data()));
        }
        if (e.kind == FrameError::Kind::LengthMismatch) {
            ZELK_FUZZ_CHECK(e.got == bytes.size() && e.expected != e.got);
        }
        if (e.kind == FrameError::Kind::BadCrc) ZELK_FUZZ_CHECK(e.expected != e.got);
        return;
    }
    ZELK_FUZZ_CHECK(is_known_header(frame->header));
    ZELK_FUZZ_CHECK(frame->payload.size() + FRAME_OVERHEAD == bytes.size());
    ZELK_FUZZ_CHECK(frame->crc == FramedPacket::compute_crc(frame->header, frame->identifier,
                                                            static_cast<std::uint32_t>(frame->payload.size()),
                                                            frame->payload));
    const Bytes written = frame->to_bytes();
    ZELK_FUZZ_CHECK(written.size() == bytes.size() && std::equal(written.begin(), written.end(), bytes.begin()));
    ZELK_FUZZ_CHECK(FramedPacket::make(frame->header, frame->identifier, frame->payload) == *frame);
}

}  // namespace
}  // namespace zelk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelk;
    const ByteSpan input(data, size);
    check_decode(input);

    if (size < FRAME_OVERHEAD) return 0;
    Bytes sealed(input.begin(), input.end());
    const auto n = static_cast<std::uint32_t>(size - FRAME_OVERHEAD);
    for (int k = 0; k < 4; ++k) sealed[4 + k] = static_cast<std::uint8_t>(n >> (8 * k));
    const std::uint16_t crc = crc16_kermit(ByteSpan(sealed).first(size - 2));
    sealed[size - 2] = static_cast<std::uint8_t>(crc);
    sealed[size - 1] = static_cast<std::uint8_t>(crc >> 8);
    ZELK_FUZZ_CHECK(FramedPacket::from_bytes(sealed).ok() == is_known_header(load_u16_le(sealed.data())));
    check_decode(sealed);
    return 0;
}
