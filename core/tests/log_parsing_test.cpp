/*
 * Tests LogParser, which turns a byte stream of log records, fed in arbitrary chunks, into
 * MockLogFrame entries. A record is a letter byte ('B', 'M' or 'I'), a four-byte little-endian
 * timestamp and 6, 7 or 15 data bytes; it becomes a FramedPacket with MOCK_HEADER, the letter's
 * code as identifier and timestamp plus data as payload, with a delay taken from the previous
 * timestamp. Other nonzero bytes are skipped, zero bytes outside records count toward a run whose
 * 21st zero ends the body for good, and an incomplete tail waits in buffer for the next feed.
 * reference_parse restates these rules over a whole body, and a randomized test checks that every
 * chunking matches it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "log_parsing.hpp"

namespace zelk {
namespace {

// Writes the letter, the timestamp least significant byte first in bytes 1 to 4, then the data
// from byte 5; the data length is not checked against the letter.
Bytes record(char letter, std::uint32_t ts, const Bytes& data) {
    Bytes out(5 + data.size());
    out[0] = static_cast<std::uint8_t>(letter);
    for (std::size_t k = 0; k < 4; ++k) out[1 + k] = static_cast<std::uint8_t>(ts >> (8 * k));
    std::copy(data.begin(), data.end(), out.begin() + 5);
    return out;
}

// Any letter other than B or M gets 15, so callers pass only B, M or I.
std::size_t data_size(char letter) { return letter == 'B' ? 6 : letter == 'M' ? 7 : 15; }

// 0xAB is nonzero, so default records never add to a zero run.
Bytes record(char letter, std::uint32_t ts) { return record(letter, ts, Bytes(data_size(letter), 0xAB)); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Feeds the body cut at the given chunk sizes (the rest in one last chunk).
LogParser parse(const Bytes& body, const std::vector<std::size_t>& chunk_sizes = {}) {
    LogParser parser;
    std::size_t at = 0;
    for (std::size_t size : chunk_sizes) {
        // Clamping lets chunk lists that sum past the body end with empty feeds instead of reading
        // beyond it.
        size = std::min(size, body.size() - at);
        parser.feed(ByteSpan(body.data() + at, size));
        at += size;
    }
    // The remainder is always fed, even when empty, so each call ends with one last feed.
    parser.feed(ByteSpan(body.data() + at, body.size() - at));
    return parser;
}

LogParser parse_bytewise(const Bytes& body) { return parse(body, std::vector<std::size_t>(body.size(), 1)); }

TEST(LogParser, StartsEmpty) {
    LogParser p;
    EXPECT_TRUE(p.buffer.empty());
    EXPECT_TRUE(p.frames.empty());
    EXPECT_FALSE(p.last_timestamp.has_value());
    EXPECT_EQ(p.zero_run, 0u);
    EXPECT_FALSE(p.finished);
}

TEST(LogParser, RecordBecomesMockFrameWithTimestampAndData) {
    const LogParser p = parse(record('B', 1000, {1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(p.frames.size(), 1u);
    const MockLogFrame& f = p.frames.front();
    // E8 03 00 00 is 1000 little-endian: the payload is the four timestamp bytes then the six data
    // bytes, the letter dropped.
    const Bytes payload{0xE8, 0x03, 0x00, 0x00, 1, 2, 3, 4, 5, 6};
    // 'B' is 66: the identifier is the letter's character code.
    EXPECT_EQ(f.frame.identifier, 66);
    EXPECT_EQ(f.frame.packet.header, MOCK_HEADER);
    EXPECT_EQ(f.frame.packet.identifier, 66);
    EXPECT_EQ(f.frame.packet.payload, payload);
    EXPECT_EQ(f.frame.packet.crc, FramedPacket::compute_crc(MOCK_HEADER, 66, 10, payload));
    // The first frame has no earlier timestamp, so its delay is zero.
    EXPECT_EQ(f.delay_seconds, 0.0);
    EXPECT_EQ(p.last_timestamp, 1000u);
    EXPECT_TRUE(p.buffer.empty());
}

TEST(LogParser, EachRecordKindHasItsLength) {
    Bytes i_data(15);
    for (std::size_t k = 0; k < i_data.size(); ++k) i_data[k] = static_cast<std::uint8_t>(k + 1);
    const Bytes body = concat({record('M', 5, {9, 8, 7, 6, 5, 4, 3}), record('I', 6, i_data), record('B', 7)});
    const LogParser p = parse(body);
    ASSERT_EQ(p.frames.size(), 3u);
    EXPECT_EQ(p.frames[0].frame.identifier, 77);
    EXPECT_EQ(p.frames[0].frame.packet.payload, Bytes(body.begin() + 1, body.begin() + 12));
    EXPECT_EQ(p.frames[1].frame.identifier, 73);
    EXPECT_EQ(p.frames[1].frame.packet.payload, Bytes(body.begin() + 13, body.begin() + 32));
    EXPECT_EQ(p.frames[2].frame.identifier, 66);
    EXPECT_EQ(p.frames[2].frame.packet.payload.size(), 10u);
}

TEST(LogParser, DelaysAreTimestampDifferencesOnThirtyTwoBits) {
    struct Case {
        std::uint32_t first, second;
        double delay;
    };
    // The delay is (second − first) modulo 2^32, divided by 168e6. Example: 4294967040 to 256 is
    // 256 ticks up to the wrap plus 256 after, 512 in all; 1000 to 500 wraps backwards to
    // 4294966796.
    const Case cases[] = {
        {0, 168'000, 0.001},
        {4'294'967'040u, 256, 512 / 168e6},               // the clock wrapped
        {1000, 500, 4'294'966'796.0 / 168e6},             // went back without a wrap: almost a full cycle
        {7, 7, 0.0},
    };
    for (const auto& c : cases) {
        const LogParser p = parse(concat({record('M', c.first), record('M', c.second)}));
        ASSERT_EQ(p.frames.size(), 2u);
        EXPECT_EQ(p.frames[0].delay_seconds, 0.0);
        EXPECT_DOUBLE_EQ(p.frames[1].delay_seconds, c.delay) << c.first << " -> " << c.second;
        EXPECT_EQ(p.last_timestamp, c.second);
    }
}

TEST(LogParser, BytesThatStartNoRecordAreSkipped) {
    // The records are 168000 ticks apart, so a 0.001 s delay on the second shows the junk between
    // them made no frame of its own.
    const Bytes first = record('B', 100), second = record('B', 100 + 168'000);
    // None of these bytes is B, M or I, and none is zero; each is dropped one byte at a time.
    for (const Bytes& junk : {Bytes{0x7F}, Bytes{0x7F, 0xFF, 'A', 'b'}, Bytes{'H'}}) {
        const LogParser p = parse(concat({first, junk, second}));
        ASSERT_EQ(p.frames.size(), 2u);
        EXPECT_DOUBLE_EQ(p.frames[1].delay_seconds, 0.001);
        EXPECT_TRUE(p.buffer.empty());
    }
}

TEST(LogParser, MoreThanTwentyZerosInARowEndTheBody) {
    const Bytes before = record('B', 1), after = record('B', 2);
    struct Case {
        std::size_t zeros;
        std::vector<std::size_t> chunks;  // cut points as chunk sizes
        std::size_t frames;
        bool finished;
    };
    // r is 11, the size of a B record, so r + 10 cuts the zero run after its tenth zero and r + 20
    // after its twentieth.
    const std::size_t r = before.size();
    // Twenty zeros are tolerated and the later record still parses; a 21st finishes the parser,
    // the later record is never framed and buffer ends empty, wherever the chunk cuts fall.
    const Case cases[] = {
        {20, {}, 2, false},
        {20, {r + 10}, 2, false},
        {21, {}, 1, true},
        {21, {r + 10}, 1, true},            // run split over two chunks
        {21, {r, 7, 7, 7}, 1, true},        // over four
        {25, {r + 20}, 1, true},
    };
    for (const auto& c : cases) {
        const LogParser p = parse(concat({before, zeros(c.zeros), after}), c.chunks);
        EXPECT_EQ(p.frames.size(), c.frames) << c.zeros;
        EXPECT_EQ(p.finished, c.finished) << c.zeros;
        if (c.finished) {
            EXPECT_TRUE(p.buffer.empty());
        }
    }
    // Byte by byte too.
    EXPECT_EQ(parse_bytewise(concat({before, zeros(20), after})).frames.size(), 2u);
    EXPECT_TRUE(parse_bytewise(concat({before, zeros(21), after})).finished);
}

TEST(LogParser, FinishedParserIgnoresLaterFeeds) {
    LogParser p;
    // An 11-byte record then 21 zeros, so finished is set within this one feed.
    const Bytes body = concat({record('B', 1), zeros(21)});
    p.feed(body);
    ASSERT_TRUE(p.finished);
    const Bytes more = record('B', 2);
    // Feeds after finishing add no frames, leave buffer empty and do not move last_timestamp.
    p.feed(more);
    p.feed(more);
    EXPECT_EQ(p.frames.size(), 1u);
    EXPECT_TRUE(p.buffer.empty());
    EXPECT_EQ(p.last_timestamp, 1u);
}

TEST(LogParser, ZerosInsideRecordsOrBrokenRunsDoNotEndTheBody) {
    // 15 + the record's own zero timestamp and data + 15: no run of 21 outside records.
    const Bytes zero_record = record('I', 0, Bytes(15, 0));
    const LogParser a = parse_bytewise(concat({zeros(15), zero_record, zeros(15), record('B', 3)}));
    EXPECT_FALSE(a.finished);
    EXPECT_EQ(a.frames.size(), 2u);

    // 0x7F is skipped but, being nonzero, resets the run, so 15 + 15 never reaches 21.
    const LogParser b = parse(concat({zeros(15), Bytes{0x7F}, zeros(15), record('B', 3)}));
    EXPECT_FALSE(b.finished);
    EXPECT_EQ(b.frames.size(), 1u);
}

TEST(LogParser, TruncatedRecordWaitsAndYieldsNothing) {
    const Bytes full = record('I', 1234);
    for (std::size_t cut = 1; cut < full.size(); ++cut) {
        LogParser p;
        p.feed(ByteSpan(full.data(), cut));
        EXPECT_TRUE(p.frames.empty()) << cut;
        // The partial record stays in buffer byte for byte and no timestamp is taken from it.
        EXPECT_EQ(p.buffer, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut))) << cut;
        EXPECT_FALSE(p.last_timestamp.has_value());
        // The rest completes it.
        p.feed(ByteSpan(full.data() + cut, full.size() - cut));
        ASSERT_EQ(p.frames.size(), 1u) << cut;
        EXPECT_EQ(p.frames[0].frame.packet.payload, Bytes(full.begin() + 1, full.end()));
        EXPECT_TRUE(p.buffer.empty());
    }
}

TEST(LogParser, EmptyChunkChangesNothing) {
    LogParser p;
    p.feed({});
    EXPECT_TRUE(p.buffer.empty());
    EXPECT_TRUE(p.frames.empty());

    // The body is 11 + 3 + 12 = 26 bytes; holding back the last 4 leaves the M record's first 8
    // bytes in buffer.
    const Bytes body = concat({record('B', 9), zeros(3), record('M', 10)});
    p.feed(ByteSpan(body.data(), body.size() - 4));
    const Bytes buffer = p.buffer;
    const std::size_t run = p.zero_run;
    p.feed({});
    EXPECT_EQ(p.buffer, buffer);
    EXPECT_EQ(p.zero_run, run);
    EXPECT_EQ(p.frames.size(), 1u);
    p.feed(ByteSpan(body.data() + body.size() - 4, 4));
    EXPECT_EQ(p.frames.size(), 2u);
}

// The parser as the algorithm states it, copying the whole buffer: the
// reference for the chunked one.
struct ReferenceFrame {
    std::uint16_t id;
    Bytes payload;
    double delay;
};
struct Reference {
    std::vector<ReferenceFrame> frames;
    Bytes buffer;
    bool finished = false;
    std::size_t zero_run = 0;
};
Reference reference_parse(const Bytes& body) {
    Reference ref;
    std::optional<std::uint32_t> last;
    std::size_t i = 0;
    const std::size_t len = body.size();
    // Walks the body once with index i; each nonzero byte resets zero_run and then leads to
    // skipping it, emitting a record or stopping.
    while (i < len) {
        const std::uint8_t b = body[i];
        if (b == 0) {
            // The 21st zero in a row returns at once, leaving buffer empty.
            if (++ref.zero_run > 20) {
                ref.finished = true;
                return ref;
            }
            ++i;
            continue;
        }
        ref.zero_run = 0;
        // Fewer than five bytes left stops the scan even on a byte that is no record letter, so
        // such a byte waits in buffer with the rest.
        if (i + 5 > len) break;
        std::size_t n = b == 'B' ? 6 : b == 'M' ? 7 : b == 'I' ? 15 : 0;
        if (n == 0) {
            ++i;
            continue;
        }
        // A record short of data also stops; the longest record is 20 bytes, so the kept tail is
        // at most 19 bytes, the bound asserted after every feed below.
        if (i + 5 + n > len) break;
        std::uint32_t ts = 0;
        // Reads byte i+4 down to i+1, giving little-endian order.
        for (int k = 3; k >= 0; --k) ts = ts << 8 | body[i + 1 + static_cast<std::size_t>(k)];
        // The cast wraps the difference modulo 2^32 before dividing by 168e6.
        const double delay = last ? static_cast<std::uint32_t>(ts - *last) / 168e6 : 0.0;
        last = ts;
        ref.frames.push_back({b, Bytes(body.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                       body.begin() + static_cast<std::ptrdiff_t>(i + 5 + n)),
                              delay});
        i += 5 + n;
    }
    ref.buffer.assign(body.begin() + static_cast<std::ptrdiff_t>(i), body.end());
    return ref;
}

Bytes random_body(std::mt19937& rng) {
    Bytes body;
    const int items = std::uniform_int_distribution<int>(0, 40)(rng);
    std::uint32_t ts = rng();
    for (int k = 0; k < items; ++k) {
        switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
            case 0:
            case 1:
            case 2: {
                const char letter = "BMI"[std::uniform_int_distribution<int>(0, 2)(rng)];
                // Steps up to 2^31, from a random start, so consecutive timestamps can wrap past
                // 2^32.
                ts += std::uniform_int_distribution<std::uint32_t>(0, 1u << 31)(rng);
                Bytes data(data_size(letter));
                // Data often zero or record letters: neither may be looked at.
                for (auto& d : data) d = "\0\0BMI\x7F\x01"[std::uniform_int_distribution<int>(0, 6)(rng)];
                const Bytes r = record(letter, ts, data);
                body.insert(body.end(), r.begin(), r.end());
                break;
            }
            case 3:
            case 4: {
                // Mostly padding; now and then a run long enough to end the body.
                const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 22)(rng);
                body.insert(body.end(), n, 0);
                break;
            }
            default:
                // Any byte value, zero and letters included, so records can also start at
                // unplanned places.
                body.push_back(static_cast<std::uint8_t>(rng()));
                break;
        }
    }
    // Often end inside a record.
    if (rng() % 2) body.resize(body.size() - std::min<std::size_t>(body.size(), rng() % 12));
    return body;
}

TEST(LogParser, AnyChunkingMatchesTheWholeBodyParse) {
    // Fixed seed, so every run sees the same 2000 bodies and a failing round number can be
    // reproduced.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 2000; ++round) {
        const Bytes body = random_body(rng);
        const Reference ref = reference_parse(body);

        std::vector<std::size_t> chunks;
        // Rounds cycle through one chunk, single bytes, chunks of 0 to 6 bytes and chunks of 0 to
        // 45 bytes.
        switch (round % 4) {
            case 0: break;                                       // one chunk
            case 1: chunks.assign(body.size(), 1); break;        // byte by byte
            default:
                // Drawing stops once the sizes reach the body length; the last may overshoot and
                // is clamped in the feed loop.
                for (std::size_t at = 0; at < body.size();) {
                    // Empty chunks, short ones, and some longer than any record.
                    const std::size_t size = std::uniform_int_distribution<std::size_t>(0, round % 4 == 2 ? 6 : 45)(rng);
                    chunks.push_back(size);
                    at += size;
                }
        }
        LogParser p;
        std::size_t at = 0;
        for (std::size_t size : chunks) {
            size = std::min(size, body.size() - at);
            p.feed(ByteSpan(body.data() + at, size));
            at += size;
            ASSERT_LE(p.buffer.size(), 19u);
        }
        p.feed(ByteSpan(body.data() + at, body.size() - at));

        ASSERT_EQ(p.frames.size(), ref.frames.size()) << "round " << round;
        for (std::size_t k = 0; k < ref.frames.size(); ++k) {
            const auto& f = p.frames[k];
            EXPECT_EQ(f.frame.identifier, ref.frames[k].id);
            EXPECT_EQ(f.frame.packet.header, MOCK_HEADER);
            EXPECT_EQ(f.frame.packet.identifier, ref.frames[k].id);
            EXPECT_EQ(f.frame.packet.payload, ref.frames[k].payload);
            EXPECT_EQ(f.frame.packet.crc,
                      FramedPacket::compute_crc(MOCK_HEADER, ref.frames[k].id,
                                                static_cast<std::uint32_t>(ref.frames[k].payload.size()),
                                                ref.frames[k].payload));
            // Exact equality: the parser's delay must be bit-identical to the reference formula.
            EXPECT_EQ(f.delay_seconds, ref.frames[k].delay);
        }
        EXPECT_EQ(p.finished, ref.finished) << "round " << round;
        // Once finished, the reference's zero_run stays at 21, so only the parser's empty buffer
        // is required then.
        if (!ref.finished) {
            EXPECT_EQ(p.buffer, ref.buffer) << "round " << round;
            EXPECT_EQ(p.zero_run, ref.zero_run) << "round " << round;
        } else {
            EXPECT_TRUE(p.buffer.empty());
        }
    }
}

}  // namespace
}  // namespace zelk
