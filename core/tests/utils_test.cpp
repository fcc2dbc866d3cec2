/*
 * Tests the byte helpers of utils.hpp: bytes_to_string for zero-terminated UTF-8 fields, read_f32
 * and read_f32_vec sharing one cursor, and the little-endian load and append functions.
 */
#include <gtest/gtest.h>

#include <bit>

#include "test_bytes.hpp"
#include "utils.hpp"

namespace zelk {
namespace {

using test::hex;


TEST(BytesToString, StopsAtFirstZeroAndReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        const char* in;
        std::string out;
    };
    // Expected outputs agree with a reference UTF-8 decoder's "replace" mode.
    const Case cases[] = {
        {"", ""},
        {"61 62 63", "abc"},
        {"61 62 00 63", "ab"},
        {"00 61 62 63", ""},
        {"00 00 00 00", ""},
        {"FF", "\uFFFD"},
        {"63 61 66 C3 A9", "caf\u00e9"},
        {"C3", "\uFFFD"},
        {"61 C3", "a\uFFFD"},                               // character cut at the end
        {"C3 28", "\uFFFD("},
        {"C0 80", "\uFFFD\uFFFD"},                          // C0, C1 never lead
        {"C1 BF", "\uFFFD\uFFFD"},
        {"E0 80 80", "\uFFFD\uFFFD\uFFFD"},                 // overlong three-byte form
        {"E0 A0 80", "\u0800"},
        {"ED A0 80", "\uFFFD\uFFFD\uFFFD"},                 // surrogate
        {"ED 9F BF", "\uD7FF"},
        {"F0 80 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},        // overlong four-byte form
        {"F0 90 80 80", "\U00010000"},
        {"F4 90 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},        // above U+10FFFF
        {"F4 8F BF BF", "\U0010FFFF"},
        {"F5 80 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"E2 82", "\uFFFD"},                                // truncated: one replacement
        {"E2 82 AC", "\u20AC"},
        {"F0 9F 98", "\uFFFD"},
        {"F0 9F 98 80", "\U0001F600"},
        {"E2 82 41", "\uFFFDA"},
        {"80 80", "\uFFFD\uFFFD"},
        {"F8 88 80 80 80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"61 E2 82 00 AC", "a\uFFFD"},                      // the zero ends the text mid-character
        {"61 F1 80 80 E1 80 C2 62 80 63 80 BF 64", "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
    };
    // A sequence that starts like a valid character and then breaks off yields one U+FFFD, while a
    // byte that cannot start or continue the current character yields its own. In the last case F1
    // 80 80, E1 80 and C2 each break off and give one replacement apiece, while the lone 80 and
    // the pair 80 BF give one per byte.
    for (const auto& c : cases) {
        const Bytes in = hex(c.in);
        EXPECT_EQ(bytes_to_string(in), c.out) << c.in;
    }
}

TEST(BytesToString, FullFieldWithoutZero) {
    const std::string name(32, 'x');
    const Bytes field(name.begin(), name.end());
    // A 32-byte field with no zero is converted in full.
    EXPECT_EQ(bytes_to_string(field), name);
}

TEST(ReadF32, ReadsBitForBitAndAdvances) {
    const std::uint32_t nan_bits = 0x7FC01234;
    Bytes bytes = hex("00 00 C8 41");  // 25.0
    // The NaN goes in as integer bits, so no float conversion can alter it.
    append_u32_le(bytes, nan_bits);
    std::size_t cursor = 0;
    auto a = read_f32(bytes, cursor);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, 25.0f);
    EXPECT_EQ(cursor, 4u);
    auto b = read_f32(bytes, cursor);
    ASSERT_TRUE(b.ok());
    // The NaN payload survives bit for bit, which a float comparison could not show.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*b), nan_bits);
    EXPECT_EQ(cursor, 8u);
}

TEST(ReadF32, FailsWithoutReadingPastTheEnd) {
    const Bytes bytes = hex("01 02 03 04 05 06 07");
    // From 4 only three bytes remain, from 7 none, and 8 and 100 lie at or past the end; each
    // fails and leaves the cursor untouched.
    for (std::size_t start : {4u, 7u, 8u, 100u}) {
        std::size_t cursor = start;
        auto r = read_f32(bytes, cursor);
        ASSERT_FALSE(r.ok()) << start;
        EXPECT_EQ(r.error(), "Need at least 4 bytes to convert to f32");
        EXPECT_EQ(cursor, start);
    }
}

TEST(ReadF32Vec, SharesTheCursorAndFailsWhole) {
    Bytes bytes;
    for (int i = 0; i < 5; ++i) append_f32_le(bytes, static_cast<float>(i));
    std::size_t cursor = 0;
    auto first = read_f32_vec(bytes, 3, cursor);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(cursor, 12u);
    // Three floats need 12 bytes but only 8 remain; the call fails as a whole and the cursor stays
    // at 12 although two floats were available.
    auto too_many = read_f32_vec(bytes, 3, cursor);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error(), "Need at least 4 bytes to convert to f32");
    EXPECT_EQ(cursor, 12u);
    auto rest = read_f32_vec(bytes, 2, cursor);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, (std::vector<float>{3, 4}));
    EXPECT_EQ(cursor, 20u);
}

TEST(LittleEndian, LoadsAndAppendsAgree) {
    const Bytes b = hex("01 02 03 04 05 06 07 08");
    // Loads read from a raw pointer, the lowest address as the least significant byte.
    EXPECT_EQ(load_u16_le(b.data()), 0x0201u);
    EXPECT_EQ(load_u32_le(b.data()), 0x04030201u);
    EXPECT_EQ(load_u64_le(b.data()), 0x0807060504030201ull);
    EXPECT_EQ(load_f64_le(hex("00 00 00 00 00 00 F0 3F").data()), 1.0);

    Bytes out;
    append_u16_le(out, 0xB66B);
    append_u32_le(out, 0x23);
    append_f32_le(out, 1.0f);
    // 0xB66B is written as 6B B6 and 1.0f as 00 00 80 3F.
    EXPECT_EQ(out, hex("6B B6 23 00 00 00 00 00 80 3F"));
}

}  // namespace
}  // namespace zelk
