/*
 * Implements the frame CRC and the frame's encoding and strict decoding. The CRC table is built at
 * compile time and checked against the standard check value. crc_of runs it byte by byte from any
 * starting value, so a CRC can be carried across separate buffers. make and compute_crc feed it
 * the encoded head and then the payload, append_to writes head, payload and CRC, and from_bytes
 * checks size, header word, length and CRC in that order before copying the payload out.
 */
#include "framed_packet.hpp"

#include <array>

#include "utils.hpp"

namespace zelk {

namespace {

// Each entry is byte i pushed through eight LSB-first shifts with the reflected polynomial 0x8408
// (0x1021 bit-reversed), the form CRC-16/KERMIT uses.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : static_cast<std::uint16_t>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> CRC_TABLE = make_crc_table();

// There is no final XOR, so crc_of(b, crc_of(a, 0)) equals one pass over a then b.
constexpr std::uint16_t crc_of(const std::uint8_t* data, std::size_t size, std::uint16_t crc) {
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>((crc >> 8) ^ CRC_TABLE[(crc ^ data[i]) & 0xFF]);
    }
    return crc;
}

constexpr std::uint16_t check_value() {
    constexpr std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    return crc_of(digits, sizeof digits, 0);
}
// A wrong table or update step fails the build here rather than at run time.
static_assert(check_value() == 0x2189, "CRC-16/KERMIT check value");

// Every field is written low byte first: header 0xA55A becomes 5A A5, and a length of 300 becomes
// 2C 01 00 00.
std::array<std::uint8_t, FRAME_HEAD_SIZE> encode_head(std::uint16_t header, std::uint16_t identifier,
                                                      std::uint32_t payload_length) {
    return {static_cast<std::uint8_t>(header),
            static_cast<std::uint8_t>(header >> 8),
            static_cast<std::uint8_t>(identifier),
            static_cast<std::uint8_t>(identifier >> 8),
            static_cast<std::uint8_t>(payload_length),
            static_cast<std::uint8_t>(payload_length >> 8),
            static_cast<std::uint8_t>(payload_length >> 16),
            static_cast<std::uint8_t>(payload_length >> 24)};
}

const char* kind_name(FrameError::Kind kind) {
    switch (kind) {
        case FrameError::Kind::TooShort: return "TooShort";
        case FrameError::Kind::LengthMismatch: return "LengthMismatch";
        case FrameError::Kind::BadCrc: return "BadCrc";
        case FrameError::Kind::UnknownIdentifier: return "UnknownIdentifier";
    }
    return "UnknownIdentifier";
}

}  // namespace

std::uint16_t crc16_kermit(ByteSpan bytes, std::uint16_t crc) { return crc_of(bytes.data(), bytes.size(), crc); }

std::string FrameError::debug_string() const {
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on chains
    // of std::string operator+.
    std::string text = kind_name(kind);
    switch (kind) {
        case Kind::TooShort:
            break;
        case Kind::LengthMismatch:
        case Kind::BadCrc:
            text.append(" { expected: ").append(std::to_string(expected));
            text.append(", got: ").append(std::to_string(got)).append(" }");
            break;
        case Kind::UnknownIdentifier:
            text.append("(").append(std::to_string(identifier)).append(")");
            break;
    }
    return text;
}

FramedPacket FramedPacket::make(std::uint16_t header, std::uint16_t identifier, Bytes payload) {
    const auto crc = compute_crc(header, identifier, static_cast<std::uint32_t>(payload.size()), payload);
    return FramedPacket{header, identifier, std::move(payload), crc};
}

std::uint16_t FramedPacket::compute_crc(std::uint16_t header, std::uint16_t identifier,
                                        std::uint32_t payload_length, ByteSpan payload) {
    // Chaining head into payload gives the same value as one pass over the 8 + n contiguous wire
    // bytes, which is what from_bytes checks.
    const auto head = encode_head(header, identifier, payload_length);
    return crc_of(payload.data(), payload.size(), crc_of(head.data(), head.size(), 0));
}

Bytes FramedPacket::to_bytes() const {
    Bytes out;
    append_to(out);
    return out;
}

void FramedPacket::append_to(Bytes& out) const {
    // Bytes already in out are kept, and the reserve makes room for the whole frame at once.
    out.reserve(out.size() + payload.size() + FRAME_OVERHEAD);
    const auto head = encode_head(header, identifier, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    append_u16_le(out, crc);
}

Result<FramedPacket, FrameError> FramedPacket::from_bytes(ByteSpan bytes) {
    // Too short is tested first so the fixed-offset loads below stay in bounds.
    if (bytes.size() < FRAME_OVERHEAD) {
        return fail(FrameError::too_short());
    }
    const std::uint16_t header = load_u16_le(bytes.data());
    if (!is_known_header(header)) {
        // An unrecognised header word is reported through the identifier field of
        // UnknownIdentifier.
        return fail(FrameError::unknown_identifier(header));
    }
    const std::uint32_t n = load_u32_le(bytes.data() + 4);
    // Widened to 64 bits so the largest n cannot wrap: n = 0xFFFFFFFF gives 4294967305 rather than
    // 9.
    const std::uint64_t expected_size = static_cast<std::uint64_t>(n) + FRAME_OVERHEAD;
    if (bytes.size() != expected_size) {
        return fail(FrameError::length_mismatch(expected_size, bytes.size()));
    }
    const std::uint16_t computed = crc_of(bytes.data(), FRAME_HEAD_SIZE + n, 0);
    const std::uint16_t stored = load_u16_le(bytes.data() + FRAME_HEAD_SIZE + n);
    if (computed != stored) {
        // The computed value is reported as expected and the stored one as got.
        return fail(FrameError::bad_crc(computed, stored));
    }
    const auto payload = bytes.subspan(FRAME_HEAD_SIZE, n);
    // The identifier is copied as found; only the header word is checked against known values.
    return FramedPacket{header, load_u16_le(bytes.data() + 2), Bytes(payload.begin(), payload.end()), stored};
}

}  // namespace zelk
