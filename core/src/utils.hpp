#pragma once
// Little-endian readers for received payloads and the text decoding of
// fixed-size text fields.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace zelk {

// Bytes up to the first zero byte, decoded as UTF-8 with one U+FFFD for each
// maximal ill-formed subpart.
std::string bytes_to_string(std::span<const std::uint8_t> bytes);

// The f32 at `cursor`, bit for bit; advances the cursor by 4. Fails with
// "Need at least 4 bytes to convert to f32" (cursor unchanged) when fewer remain.
Result<float, std::string> read_f32(std::span<const std::uint8_t> bytes, std::size_t& cursor);

// `count` consecutive f32 values from `cursor`; advances it by 4 * count.
Result<std::vector<float>, std::string> read_f32_vec(std::span<const std::uint8_t> bytes, std::size_t count,
                                                     std::size_t& cursor);

// Unchecked little-endian loads; the caller has proved the bounds. Inline:
// the scanner's inner loop uses them.
inline std::uint16_t load_u16_le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64_le(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32_le(p)) | (static_cast<std::uint64_t>(load_u32_le(p + 4)) << 32);
}
inline float load_f32_le(const std::uint8_t* p) { return std::bit_cast<float>(load_u32_le(p)); }
inline double load_f64_le(const std::uint8_t* p) { return std::bit_cast<double>(load_u64_le(p)); }

void append_u16_le(std::vector<std::uint8_t>& out, std::uint16_t v);
void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v);
void append_f32_le(std::vector<std::uint8_t>& out, float v);

}  // namespace zelk
