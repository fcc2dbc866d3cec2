#pragma once
// One frame of the serial protocol, little-endian on the wire:
//   u16 header word | u16 identifier | u32 payload length n | n payload bytes | u16 CRC
// The CRC is CRC-16/KERMIT over the 8 head bytes and the payload.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace zelk {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint16_t COMMAND_HEADER = 0xB66B;    // host to board: commands
inline constexpr std::uint16_t RESPONSE_HEADER = 0x5AA5;   // board to host: responses
inline constexpr std::uint16_t TELEMETRY_HEADER = 0xA55A;  // board to host: telemetry
inline constexpr std::uint16_t MOCK_HEADER = 0x6BB6;       // host to board: mock-mode data

inline constexpr std::size_t FRAME_HEAD_SIZE = 8;
inline constexpr std::size_t FRAME_OVERHEAD = 10;

constexpr bool is_known_header(std::uint16_t header) {
    return header == COMMAND_HEADER || header == RESPONSE_HEADER || header == TELEMETRY_HEADER ||
           header == MOCK_HEADER;
}

// CRC-16/KERMIT, table-driven, continuing from `crc`.
std::uint16_t crc16_kermit(ByteSpan bytes, std::uint16_t crc = 0);

struct FrameError {
    enum class Kind : std::uint8_t { TooShort, LengthMismatch, BadCrc, UnknownIdentifier };

    Kind kind = Kind::TooShort;
    std::uint64_t expected = 0;    // LengthMismatch, BadCrc
    std::uint64_t got = 0;         // LengthMismatch, BadCrc
    std::uint16_t identifier = 0;  // UnknownIdentifier

    static FrameError too_short() { return {Kind::TooShort, 0, 0, 0}; }
    static FrameError length_mismatch(std::uint64_t expected, std::uint64_t got) {
        return {Kind::LengthMismatch, expected, got, 0};
    }
    static FrameError bad_crc(std::uint16_t expected, std::uint16_t got) { return {Kind::BadCrc, expected, got, 0}; }
    static FrameError unknown_identifier(std::uint16_t identifier) {
        return {Kind::UnknownIdentifier, 0, 0, identifier};
    }

    // "TooShort", "LengthMismatch { expected: 12, got: 11 }",
    // "BadCrc { expected: 4660, got: 22136 }", "UnknownIdentifier(4660)".
    std::string debug_string() const;

    friend bool operator==(const FrameError&, const FrameError&) = default;
};

struct FramedPacket {
    std::uint16_t header = 0;
    std::uint16_t identifier = 0;
    Bytes payload;
    std::uint16_t crc = 0;

    // The frame with those fields and its CRC computed.
    static FramedPacket make(std::uint16_t header, std::uint16_t identifier, Bytes payload);

    static std::uint16_t compute_crc(std::uint16_t header, std::uint16_t identifier, std::uint32_t payload_length,
                                     ByteSpan payload);

    // Exactly payload.size() + 10 bytes; the stored CRC is written as it is.
    Bytes to_bytes() const;
    // Appends the same bytes to `out` (the I/O thread reuses one buffer).
    void append_to(Bytes& out) const;

    // The bytes must be exactly one whole frame.
    static Result<FramedPacket, FrameError> from_bytes(ByteSpan bytes);

    friend bool operator==(const FramedPacket&, const FramedPacket&) = default;
};

}  // namespace zelk
