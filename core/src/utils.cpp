/*
 * Decodes zero-terminated byte fields as UTF-8, writing one U+FFFD for each maximal ill-formed
 * subpart. Reads little-endian f32 values with bounds checks at a cursor the caller holds, and
 * appends little-endian integers and floats to a byte vector. The readers move the cursor only on
 * success.
 */
#include "utils.hpp"

#include <bit>

namespace zelk {

namespace {

constexpr std::uint8_t CONTINUATION_LO = 0x80;
constexpr std::uint8_t CONTINUATION_HI = 0xBF;

// Appends the UTF-8 form of U+FFFD.
void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

}  // namespace

std::string bytes_to_string(std::span<const std::uint8_t> bytes) {
    std::size_t end = 0;
    // Only bytes before the first zero byte are decoded; with no zero byte the whole span is used.
    while (end < bytes.size() && bytes[end] != 0) {
        ++end;
    }
    std::string out;
    out.reserve(end);

    std::size_t i = 0;
    while (i < end) {
        const std::uint8_t lead = bytes[i];
        // ASCII bytes are copied as they are.
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The first continuation byte's range excludes overlongs (E0, F0),
        // surrogates (ED) and code points above U+10FFFF (F4); the ranges of
        // the later continuation bytes are always 80..BF.
        std::size_t continuations = 0;
        std::uint8_t first_lo = CONTINUATION_LO;
        std::uint8_t first_hi = CONTINUATION_HI;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
        } else if (lead == 0xE0) {
            continuations = 2;
            first_lo = 0xA0;
        } else if (lead == 0xED) {
            continuations = 2;
            first_hi = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            continuations = 2;
        } else if (lead == 0xF0) {
            continuations = 3;
            first_lo = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            continuations = 3;
        } else if (lead == 0xF4) {
            continuations = 3;
            first_hi = 0x8F;
        } else {
            // 80..C1 and F5..FF never start a well-formed sequence.
            append_replacement(out);
            ++i;
            continue;
        }

        std::size_t j = i + 1;
        bool well_formed = true;
        // k counts accepted continuation bytes and j moves with it; on a bad or missing byte the
        // break leaves j on that byte. Example: E0 A0 41 accepts A0, stops at 41 with j = i + 2,
        // so one U+FFFD is written and 41 decodes as 'A'. E0 80 fails on the first continuation
        // (below A0), giving one U+FFFD for E0 and another for 80.
        for (std::size_t k = 0; k < continuations; ++k, ++j) {
            const std::uint8_t lo = k == 0 ? first_lo : CONTINUATION_LO;
            const std::uint8_t hi = k == 0 ? first_hi : CONTINUATION_HI;
            // Reaching end, whether at the zero byte or the span's end, counts as a truncated
            // sequence.
            if (j >= end || bytes[j] < lo || bytes[j] > hi) {
                well_formed = false;
                break;
            }
        }
        if (well_formed) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            // The maximal ill-formed subpart is the lead and the continuation
            // bytes accepted so far; the offending byte starts the next scan.
            append_replacement(out);
        }
        i = j;
    }
    return out;
}

Result<float, std::string> read_f32(std::span<const std::uint8_t> bytes, std::size_t& cursor) {
    // Testing cursor > size first keeps size − cursor from wrapping when the cursor is already
    // past the end.
    if (cursor > bytes.size() || bytes.size() - cursor < 4) {
        return fail(std::string("Need at least 4 bytes to convert to f32"));
    }
    const float value = load_f32_le(bytes.data() + cursor);
    cursor += 4;
    return value;
}

Result<std::vector<float>, std::string> read_f32_vec(std::span<const std::uint8_t> bytes, std::size_t count,
                                                     std::size_t& cursor) {
    std::vector<float> values;
    values.reserve(count);
    // Reads advance a local copy, so a failure partway leaves the caller's cursor unchanged; it is
    // updated only after all count values are read.
    std::size_t at = cursor;
    for (std::size_t k = 0; k < count; ++k) {
        auto value = read_f32(bytes, at);
        if (!value) {
            return fail(std::move(value).error());
        }
        values.push_back(*value);
    }
    cursor = at;
    return values;
}

void append_u16_le(std::vector<std::uint8_t>& out, std::uint16_t v) {
    // Low byte first, matching load_u16_le.
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// The float's bit pattern is written unchanged, so read_f32 of these bytes returns the same bits,
// NaN payloads included.
void append_f32_le(std::vector<std::uint8_t>& out, float v) { append_u32_le(out, std::bit_cast<std::uint32_t>(v)); }

}  // namespace zelk
