/*
 * Checks the frame codec: the CRC-16/KERMIT routine, FramedPacket::make with to_bytes and
 * append_to against hand-written wire bytes, from_bytes round trips over every header, and which
 * single error from_bytes reports when several checks would fail. Each wire string is two header
 * bytes, two identifier bytes, a four-byte payload length, the payload and two CRC bytes, all
 * little-endian, so a frame is always ten bytes longer than its payload.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "framed_packet.hpp"
#include "test_bytes.hpp"

namespace zelk {
namespace {

using test::hex;
using test::to_hex;

TEST(Crc16Kermit, CheckValueAndContinuation) {
    const std::string_view digits = "123456789";
    const ByteSpan all(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size());
    // 0x2189 is the usual check value for CRC-16/KERMIT over these nine digits.
    EXPECT_EQ(crc16_kermit(all), 0x2189);
    // The second argument carries the running CRC, so hashing four bytes and then the other five
    // from that value must equal the one-shot result.
    EXPECT_EQ(crc16_kermit(all.subspan(4), crc16_kermit(all.first(4))), 0x2189);
    EXPECT_EQ(crc16_kermit({}), 0);
}

TEST(FramedPacket, BuildsKnownFramesByteForByte) {
    struct Case {
        std::uint16_t header;
        std::uint16_t identifier;
        const char* payload;
        std::uint16_t crc;
        const char* wire;
    };
    const Case cases[] = {
        {COMMAND_HEADER, 1, "", 0x78DC, "6B B6 01 00 00 00 00 00 DC 78"},
        {COMMAND_HEADER, 255, "", 0x81DD, "6B B6 FF 00 00 00 00 00 DD 81"},
        {RESPONSE_HEADER, 1, "", 0x75C0, "A5 5A 01 00 00 00 00 00 C0 75"},
        {RESPONSE_HEADER, 255, "01", 0xCDC4, "A5 5A FF 00 01 00 00 00 01 C4 CD"},
    };
    for (const auto& c : cases) {
        const auto frame = FramedPacket::make(c.header, c.identifier, hex(c.payload));
        EXPECT_EQ(frame.crc, c.crc) << c.wire;
        // The stored crc must match compute_crc over header, identifier, payload length and
        // payload, so make and compute_crc cannot drift apart.
        EXPECT_EQ(frame.crc, FramedPacket::compute_crc(c.header, c.identifier,
                                                       static_cast<std::uint32_t>(frame.payload.size()),
                                                       frame.payload));
        EXPECT_EQ(to_hex(frame.to_bytes()), c.wire);

        // Pre-filled with EE EE to show append_to adds after existing bytes instead of replacing
        // them.
        Bytes reused = hex("EE EE");
        frame.append_to(reused);
        EXPECT_EQ(to_hex(reused), std::string("EE EE ") + c.wire);
    }
}

TEST(FramedPacket, ToBytesWritesTheStoredCrc) {
    auto frame = FramedPacket::make(COMMAND_HEADER, 1, {});
    // to_bytes writes whatever crc holds without recomputing it.
    frame.crc = 0x1234;
    EXPECT_EQ(to_hex(frame.to_bytes()), "6B B6 01 00 00 00 00 00 34 12");
}

TEST(FramedPacketFromBytes, ParsesEveryHeaderAndRoundTrips) {
    for (std::uint16_t header : {COMMAND_HEADER, RESPONSE_HEADER, TELEMETRY_HEADER, MOCK_HEADER}) {
        for (const char* payload : {"", "01", "00 11 22 33 44 55 66 77 88 99 AA BB"}) {
            const auto built = FramedPacket::make(header, 0x4842, hex(payload));
            const Bytes wire = built.to_bytes();
            auto parsed = FramedPacket::from_bytes(wire);
            ASSERT_TRUE(parsed.ok()) << to_hex(wire) << " " << parsed.error().debug_string();
            // Equality covers every field including crc, and re-serializing the parsed frame must
            // give identical bytes.
            EXPECT_EQ(*parsed, built);
            EXPECT_EQ(parsed->to_bytes(), wire);
        }
    }
}

TEST(FramedPacketFromBytes, FirstFailingTestDecides) {
    const Bytes valid = hex("A5 5A FF 00 01 00 00 00 01 C4 CD");  // n = 1
    auto with = [&](auto edit) {
        Bytes b = valid;
        edit(b);
        return b;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        FrameError error;
    };
    // Fewer than ten bytes is too_short before the header is read; an unknown header beats length
    // and CRC; length_mismatch is (10 + declared length, actual size) and beats CRC; bad_crc is
    // (computed, stored). Example: four FF length bytes give 4294967295 + 10 = 4294967305, which
    // must not wrap to 9.
    const Case cases[] = {
        {"empty", {}, FrameError::too_short()},
        {"nine bytes, unknown header", hex("00 00 00 00 00 00 00 00 00"), FrameError::too_short()},
        {"nine bytes, known header", hex("A5 5A 01 00 00 00 00 00 C0"), FrameError::too_short()},
        {"unknown header beats length and crc", hex("34 12 01 00 09 00 00 00 00 00"),
         FrameError::unknown_identifier(0x1234)},
        {"one header byte wrong", with([](Bytes& b) { b[1] = 0x5B; }), FrameError::unknown_identifier(0x5BA5)},
        {"byte appended", with([](Bytes& b) { b.push_back(0); }), FrameError::length_mismatch(11, 12)},
        {"last byte removed", with([](Bytes& b) { b.pop_back(); }), FrameError::length_mismatch(11, 10)},
        {"length beats crc", with([](Bytes& b) { b[4] = 2; b[9] ^= 0xFF; }), FrameError::length_mismatch(12, 11)},
        {"largest length does not overflow", with([](Bytes& b) { b[4] = b[5] = b[6] = b[7] = 0xFF; }),
         FrameError::length_mismatch(4294967305ull, 11)},
        {"crc bytes exchanged", with([](Bytes& b) { std::swap(b[9], b[10]); }), FrameError::bad_crc(0xCDC4, 0xC4CD)},
        {"payload changed", with([](Bytes& b) { b[8] = 0; }),
         FrameError::bad_crc(FramedPacket::compute_crc(RESPONSE_HEADER, 255, 1, hex("00")), 0xCDC4)},
    };
    for (const auto& c : cases) {
        auto r = FramedPacket::from_bytes(c.bytes);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().debug_string();
    }
}

// Numbers print in decimal, so 0x1234 appears as 4660.
TEST(FrameError, DebugStrings) {
    EXPECT_EQ(FrameError::too_short().debug_string(), "TooShort");
    EXPECT_EQ(FrameError::length_mismatch(12, 11).debug_string(), "LengthMismatch { expected: 12, got: 11 }");
    EXPECT_EQ(FrameError::bad_crc(0x1234, 0x5678).debug_string(), "BadCrc { expected: 4660, got: 22136 }");
    EXPECT_EQ(FrameError::unknown_identifier(0x1234).debug_string(), "UnknownIdentifier(4660)");
    EXPECT_EQ(FrameError::length_mismatch(4294967305ull, 0).debug_string(),
              "LengthMismatch { expected: 4294967305, got: 0 }");
}

}  // namespace
}  // namespace zelk
