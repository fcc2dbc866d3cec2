#pragma once
// Shared by the fuzz targets: a check that aborts, so that libFuzzer keeps
// the input, and the cutting of an input into feeds by its own first bytes,
// so that where the chunks fall is fuzzed along with their contents.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "framed_packet.hpp"

namespace zelk::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", what, file, line);
    std::abort();
}

#define ZELK_FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::zelk::fuzz::check_failed(#condition, __FILE__, __LINE__))

// Input layout: byte 0 holds flags in its high nibble and, in its low nibble,
// the count k of chunk-size bytes after it; the rest is the stream. The sizes
// are used in turn, round and round, until the stream is used up. A size byte
// s below 0xF0 is s bytes (0 gives an empty feed); from 0xF0 on it is
// (s - 0xEF) * 256 bytes, up to 4096, so long chunks are reachable too.
// No sizes (k = 0, or all of them 0) means a single feed of the whole stream.
struct ChunkedInput {
    std::uint8_t flags = 0;
    std::vector<std::size_t> sizes;
    ByteSpan stream;
};

inline ChunkedInput split_input(ByteSpan input) {
    ChunkedInput out;
    if (input.empty()) return out;
    out.flags = static_cast<std::uint8_t>(input[0] >> 4);
    const std::size_t k = std::min<std::size_t>(input[0] & 0x0F, input.size() - 1);
    std::size_t total = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint8_t s = input[1 + i];
        const std::size_t size = s < 0xF0 ? s : static_cast<std::size_t>(s - 0xEF) * 256;
        out.sizes.push_back(size);
        total += size;
    }
    if (total == 0) out.sizes.clear();
    out.stream = input.subspan(1 + k);
    return out;
}

// Calls feed(chunk) for every chunk of the stream, in order.
template <class Feed>
void for_each_chunk(const ChunkedInput& input, Feed&& feed) {
    if (input.sizes.empty()) {
        feed(input.stream);
        return;
    }
    std::size_t at = 0;
    for (std::size_t turn = 0; at < input.stream.size(); ++turn) {
        const std::size_t size = std::min(input.sizes[turn % input.sizes.size()], input.stream.size() - at);
        feed(input.stream.subspan(at, size));
        at += size;
    }
}

// Well-formed UTF-8 without a zero byte: the decoded text fields reach
// Python as str, which accepts nothing else.
inline bool is_clean_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t more = 0;
        std::uint32_t code = 0;
        if (lead == 0) return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + more >= text.size()) return false;  // cut short
        for (std::size_t j = 1; j <= more; ++j) {
            const auto c = static_cast<std::uint8_t>(text[i + j]);
            if ((c & 0xC0) != 0x80) return false;
            code = code << 6 | (c & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

}  // namespace zelk::fuzz
