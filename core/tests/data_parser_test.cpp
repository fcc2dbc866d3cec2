/*
 * Tests DataParser, whose feed appends raw bytes to buffer and scans them for framed packets
 * carrying a telemetry or response header. Decoded records are pushed onto the telemetry and
 * responses queues, and bytes that could still start a frame stay in buffer; callers clear the
 * queues themselves after reading them. Cases cover CRC failures, unknown identifiers, payloads
 * too short for their type, host-direction frames treated as noise, frames split across feeds, and
 * length fields over the scan bound. A seeded random-stream property checks that the decoded
 * records and the leftover tail are the same however the stream is cut into feeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "client_packets.hpp"
#include "data_parser.hpp"
#include "test_bytes.hpp"
#include "test_records.hpp"
#include "utils.hpp"

namespace zelk {
namespace {

using test::concat;
using test::hex;
using Kind = DeviceResponse::Kind;

// Reused frames: CANCEL_ACK decodes as a true Cancel acknowledgement, REBOOT_ANSWER yields an
// Error record, UNKNOWN_ID_9 has a valid CRC but identifier 9, and CANCEL_ECHO is the host-side
// Cancel command.
const Bytes CANCEL_ACK = hex("A5 5A FF 00 01 00 00 00 01 C4 CD");
const Bytes REBOOT_ANSWER = hex("A5 5A 04 00 00 00 00 00 47 61");
const Bytes UNKNOWN_ID_9 = hex("A5 5A 09 00 01 00 00 00 01 58 02");
const Bytes CANCEL_ECHO = hex("6B B6 FF 00 00 00 00 00 DD 81");

// Copies the first n bytes; n must not exceed the size.
Bytes first(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// The first 8 bytes hold the timestamp double's bits, little-endian, so drain can identify each
// telemetry frame by its timestamp; the remaining bytes get a fixed i*31+7 pattern truncated to a
// byte.
Bytes telemetry_payload(double timestamp, std::size_t size = TELEMETRY_PAYLOAD_SIZE) {
    Bytes payload(size, 0);
    const auto bits = std::bit_cast<std::uint64_t>(timestamp);
    for (int i = 0; i < 8; ++i) payload[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t i = 8; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return payload;
}

Bytes telemetry_frame(double timestamp, std::uint16_t identifier = 0) {
    return FramedPacket::make(TELEMETRY_HEADER, identifier, telemetry_payload(timestamp)).to_bytes();
}

Bytes response_frame(std::uint16_t identifier, Bytes payload) {
    return FramedPacket::make(RESPONSE_HEADER, identifier, std::move(payload)).to_bytes();
}

// One line per decoded record, in queue order, telemetry first.
std::vector<std::string> drain(DataParser& parser) {
    std::vector<std::string> out;
    // std::to_string prints six decimals, so a timestamp of 2.5 becomes "T 2.500000".
    for (const auto& t : parser.telemetry) out.push_back("T " + std::to_string(t.data.timestamp_seconds));
    for (const auto& r : parser.responses) {
        // Response lines hold the kind as an integer, then " true" or " false" when the value is a
        // bool, and the error text for the Error kind; Reboot, for example, gives "R 8 No decoded
        // response for Reboot".
        std::string line = "R " + std::to_string(static_cast<int>(r.response.kind));
        if (std::holds_alternative<bool>(r.response.value)) line += r.response.flag() ? " true" : " false";
        if (r.response.kind == Kind::Error) line += " " + r.response.error_text();
        out.push_back(line);
    }
    // Clearing both queues makes the next drain report only records decoded since this call.
    parser.telemetry.clear();
    parser.responses.clear();
    return out;
}

std::string ack(Kind kind, bool flag) {
    return "R " + std::to_string(static_cast<int>(kind)) + (flag ? " true" : " false");
}

TEST(DataParser, SingleFeeds) {
    // Flipping the low bit of the last CRC byte makes the frame fail its CRC check.
    const Bytes bad_cancel = [] {
        Bytes b = CANCEL_ACK;
        b.back() ^= 0x01;
        return b;
    }();
    // A DeviceInfo answer whose payload is a whole Cancel acknowledgement: too
    // short to decode, so only the frame inside it may come out.
    const Bytes short_info_around_cancel = response_frame(1, CANCEL_ACK);
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<std::string> records;
        Bytes remaining;
    };
    // In these expectations, after a rejected frame the scan resumes one byte past its header.
    // Telemetry and responses queue separately, so drain lists every T before any R. Identifiers 3
    // and 5 decode as SetDeviceConfig and Mock acknowledgements, with payload byte 01 read as true
    // and 00 as false.
    const Case cases[] = {
        {"one header byte is kept", hex("5A"), {}, hex("5A")},
        {"cancel acknowledgement", CANCEL_ACK, {ack(Kind::Cancel, true)}, {}},
        {"bad crc rescans from the second byte", concat({bad_cancel, CANCEL_ACK}), {ack(Kind::Cancel, true)}, {}},
        {"bad crc alone leaves one stray byte", bad_cancel, {}, hex("CC")},
        {"reboot answer", REBOOT_ANSWER, {"R 8 No decoded response for Reboot"}, {}},
        {"unknown identifier then a valid frame", concat({UNKNOWN_ID_9, CANCEL_ACK}), {ack(Kind::Cancel, true)}, {}},
        {"host-to-board frames are noise", concat({CANCEL_ECHO, hex("B6 6B 48 00 00 00 00 00"), hex("00 00")}), {},
         hex("00")},
        {"telemetry with any identifier", telemetry_frame(2.5, 0x1234), {"T 2.500000"}, {}},
        {"garbage before a frame", concat({hex("00 5A 11 A5 A5 FF 5A"), telemetry_frame(1.0)}), {"T 1.000000"}, {}},
        {"back to back, interleaved, each queue in order",
         concat({telemetry_frame(1.0), response_frame(3, hex("01")), telemetry_frame(2.0),
                 response_frame(5, hex("00")), telemetry_frame(3.0)}),
         {"T 1.000000", "T 2.000000", "T 3.000000", ack(Kind::SetDeviceConfig, true), ack(Kind::Mock, false)},
         {}},
        {"one byte after a frame stays", concat({CANCEL_ACK, hex("5A")}), {ack(Kind::Cancel, true)}, hex("5A")},
        {"incomplete frame stays from its header on", concat({hex("01 02"), first(CANCEL_ACK, 9)}), {},
         first(CANCEL_ACK, 9)},
        {"short payload drops the frame, moves one byte", short_info_around_cancel, {ack(Kind::Cancel, true)},
         Bytes{short_info_around_cancel.back()}},
    };
    // Each case uses a fresh parser and feeds the whole stream in one call.
    for (const auto& c : cases) {
        DataParser parser;
        parser.feed(c.stream);
        EXPECT_EQ(drain(parser), c.records) << c.what;
        EXPECT_EQ(parser.buffer, c.remaining) << c.what;
    }
}

TEST(DataParser, AllZeroTelemetryFrame) {
    // 126 bytes = 8 header bytes + a 116-byte (0x74) payload + 2 CRC bytes; the all-zero payload
    // must decode to all-zero sample bits, and the stored packet must re-encode to the same bytes.
    const Bytes frame = concat({hex("5A A5 00 00 74 00 00 00"), Bytes(116, 0), hex("76 26")});
    ASSERT_EQ(frame.size(), 126u);
    DataParser parser;
    parser.feed(frame);
    ASSERT_EQ(parser.telemetry.size(), 1u);
    EXPECT_EQ(test::bits_of(parser.telemetry.front().data), test::ZELKDataBits{});
    EXPECT_EQ(parser.telemetry.front().packet.to_bytes(), frame);
    EXPECT_TRUE(parser.buffer.empty());
}

// Each frame has a valid CRC but a payload one byte shorter than its type needs (empty for
// DeviceInfo); it must be dropped while the telemetry and Cancel frames after it still decode and
// nothing is left in buffer.
TEST(DataParser, ShortPayloadsWithGoodCrcAreDroppedAndTheScanGoesOn) {
    const Bytes frames[] = {
        FramedPacket::make(TELEMETRY_HEADER, 0, telemetry_payload(1.0, TELEMETRY_PAYLOAD_SIZE - 1)).to_bytes(),
        response_frame(1, Bytes(DEVICE_INFO_PAYLOAD_SIZE - 1, 0x31)),
        response_frame(2, Bytes(SET_DEVICE_CONFIG_PAYLOAD_SIZE - 1, 0x31)),
        response_frame(8, Bytes(CALIBRATION_VALUES_PAYLOAD_SIZE - 1, 0x31)),
        response_frame(1, {}),
    };
    for (const auto& frame : frames) {
        DataParser parser;
        parser.feed(concat({frame, telemetry_frame(7.0), CANCEL_ACK}));
        EXPECT_EQ(drain(parser), (std::vector<std::string>{"T 7.000000", ack(Kind::Cancel, true)}))
            << test::to_hex(ByteSpan(frame).first(8));
        EXPECT_TRUE(parser.buffer.empty());
    }
}

// At every split point the first part stays whole in buffer with nothing decoded, and the second
// part completes exactly one record.
TEST(DataParser, FrameSplitAtEveryBoundaryIsDecodedOnceWhenComplete) {
    const Bytes frame = telemetry_frame(4.0);
    for (std::size_t cut = 1; cut < frame.size(); ++cut) {
        DataParser parser;
        parser.feed(ByteSpan(frame).first(cut));
        EXPECT_TRUE(parser.telemetry.empty()) << cut;
        EXPECT_EQ(parser.buffer.size(), cut) << cut;
        parser.feed(ByteSpan(frame).subspan(cut));
        EXPECT_EQ(drain(parser), (std::vector<std::string>{"T 4.000000"})) << cut;
        EXPECT_TRUE(parser.buffer.empty());
    }

    DataParser parser;
    // Fed one byte at a time, the record appears only with the final byte.
    for (std::size_t i = 0; i < frame.size(); ++i) {
        parser.feed(ByteSpan(frame).subspan(i, 1));
        EXPECT_EQ(parser.telemetry.size(), i + 1 == frame.size() ? 1u : 0u) << i;
    }
}

// 20 payload bytes are within the bound, so the parser waits for 8 + 20 + 2 = 30 bytes; the false
// header plus the 11-byte Cancel ack give only 19, and all of them stay in buffer.
TEST(DataParser, FalseHeaderWithinTheLengthBoundHoldsTheScanUntilDisproved) {
    const Bytes false_head = hex("5A A5 00 00 14 00 00 00");  // announces 20 payload bytes
    DataParser parser;
    parser.feed(concat({false_head, CANCEL_ACK}));
    EXPECT_TRUE(drain(parser).empty());
    EXPECT_EQ(parser.buffer.size(), 19u);

    parser.feed(Bytes(11, 0xEE));  // completes the candidate, which fails its CRC
    // After the CRC failure the scan goes past the false header and finds the Cancel ack that was
    // already buffered.
    EXPECT_EQ(drain(parser), (std::vector<std::string>{ack(Kind::Cancel, true)}));
}

// A length above MAX_SCANNED_PAYLOAD_SIZE rejects the header at once, so the frames after it
// decode; a length at the bound makes the parser wait and consume nothing.
TEST(DataParser, HugeLengthIsRejectedAtOnce) {
    struct Case {
        const char* head;
        bool waits;
    };
    const Case cases[] = {
        {"5A A5 00 00 FF FF FF FF", false},
        {"A5 5A 01 00 00 00 00 80", false},
        {"5A A5 00 00 01 04 00 00", false},  // 1025: just over the bound
        {"5A A5 00 00 00 04 00 00", true},   // 1024: waited for
    };
    for (const auto& c : cases) {
        DataParser parser;
        parser.feed(concat({hex(c.head), telemetry_frame(9.0), CANCEL_ACK}));
        const auto records = drain(parser);
        if (c.waits) {
            EXPECT_TRUE(records.empty()) << c.head;
            // The buffered bytes are the 8-byte header, the 126-byte telemetry frame and the
            // 11-byte Cancel ack.
            EXPECT_EQ(parser.buffer.size(), 8u + 126u + 11u) << c.head;
        } else {
            EXPECT_EQ(records, (std::vector<std::string>{"T 9.000000", ack(Kind::Cancel, true)})) << c.head;
            EXPECT_TRUE(parser.buffer.empty()) << c.head;
        }
    }
}

// A long stream of noise, good frames and damaged ones must give the same
// records and the same tail however it is cut into feeds.
class ChunkingProperty : public ::testing::TestWithParam<unsigned> {};

// Holds the generated bytes along with, per queue and in order, only the frames expected to
// decode.
struct Stream {
    Bytes bytes;
    std::vector<FramedPacket> telemetry;
    std::vector<FramedPacket> responses;
};

// Each segment picks one of nine kinds through rng() % 9: noise, valid telemetry (two chances in
// nine) with a random identifier and a payload up to two bytes longer than required, a valid
// response, damaged telemetry, a truncated response, a false header with an over-bound length, a
// refused frame, or a host Cancel echo.
Stream make_stream(std::mt19937& rng, std::size_t segments) {
    Stream s;
    auto byte = [&] { return static_cast<std::uint8_t>(rng()); };
    auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = byte();
        return b;
    };
    auto add = [&](const Bytes& b) { s.bytes.insert(s.bytes.end(), b.begin(), b.end()); };
    // Payload sizes expected to decode: 16 to 19 bytes for identifier 1, 35 for 2, 144 for 8, none
    // for 4, 0 or 1 byte for 255, and one flag byte for 3, 5, 6 and 7.
    auto good_response = [&]() {
        switch (rng() % 7) {
            case 0: return FramedPacket::make(RESPONSE_HEADER, 1, random_bytes(16 + rng() % 4));
            case 1: return FramedPacket::make(RESPONSE_HEADER, 2, random_bytes(35));
            case 2: return FramedPacket::make(RESPONSE_HEADER, 8, random_bytes(144));
            case 3: return FramedPacket::make(RESPONSE_HEADER, 4, {});
            case 4: return FramedPacket::make(RESPONSE_HEADER, 255, random_bytes(rng() % 2));
            default: {
                constexpr std::uint16_t acknowledged[] = {3, 5, 6, 7};
                return FramedPacket::make(RESPONSE_HEADER, acknowledged[rng() % 4], random_bytes(1));
            }
        }
    };
    for (std::size_t i = 0; i < segments; ++i) {
        switch (rng() % 9) {
            case 0: add(random_bytes(rng() % 40)); break;
            case 1:
            case 2: {
                auto f = FramedPacket::make(TELEMETRY_HEADER, static_cast<std::uint16_t>(rng()),
                                            random_bytes(TELEMETRY_PAYLOAD_SIZE + rng() % 3));
                add(f.to_bytes());
                s.telemetry.push_back(std::move(f));
                break;
            }
            case 3: {
                auto f = good_response();
                add(f.to_bytes());
                s.responses.push_back(std::move(f));
                break;
            }
            // This frame is not recorded as expected, so any single-bit flip must keep it from
            // decoding.
            case 4: {  // damaged frame: one byte flipped
                Bytes b = FramedPacket::make(TELEMETRY_HEADER, 1, random_bytes(TELEMETRY_PAYLOAD_SIZE)).to_bytes();
                b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                add(b);
                break;
            }
            case 5: {  // truncated frame
                Bytes b = good_response().to_bytes();
                // Keeps at least 2 bytes and always fewer than the whole frame.
                b.resize(2 + rng() % (b.size() - 2));
                add(b);
                break;
            }
            case 6: {  // false header with a huge length
                add(rng() % 2 ? hex("5A A5") : hex("A5 5A"));
                add(random_bytes(2));
                // The length is always above the bound, so the header must be rejected without
                // swallowing the following segments.
                append_u32_le(s.bytes, MAX_SCANNED_PAYLOAD_SIZE + 1 + rng() % 100000);
                break;
            }
            case 7: {  // good CRC, but refused: unknown identifier or short payload
                // 0 to 143 bytes is shorter than the 144 that identifier 8 needs, so the frame is
                // refused despite its good CRC.
                add(rng() % 2 ? UNKNOWN_ID_9 : response_frame(8, random_bytes(rng() % 144)));
                break;
            }
            default: add(CANCEL_ECHO); break;
        }
    }
    return s;
}

struct Outcome {
    std::vector<FramedPacket> telemetry;
    std::vector<test::ZELKDataBits> samples;
    std::vector<FramedPacket> responses;
    std::vector<Kind> kinds;
    Bytes tail;
};

// Feeds the stream in sizes returned by next_size, capped at the bytes left, and moves the records
// out after each feed so the queues start empty every time.
template <class NextSize>
Outcome run_in_chunks(const Bytes& stream, NextSize next_size) {
    DataParser parser;
    Outcome out;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(next_size(), stream.size() - at);
        parser.feed(ByteSpan(stream).subspan(at, n));
        at += n;
        // Consumed bytes never pile up: at most the largest frame the scan waits for.
        EXPECT_LE(parser.buffer.size(), MAX_SCANNED_PAYLOAD_SIZE + FRAME_OVERHEAD - 1 + n);
        for (auto& t : parser.telemetry) {
            out.samples.push_back(test::bits_of(t.data));
            out.telemetry.push_back(std::move(t.packet));
        }
        for (auto& r : parser.responses) {
            out.kinds.push_back(r.response.kind);
            out.responses.push_back(std::move(r.packet));
        }
        parser.telemetry.clear();
        parser.responses.clear();
    }
    out.tail = parser.buffer;
    return out;
}

// The seed drives both the stream and the random chunk sizes; requiring over 50 telemetry frames
// and over 20 responses keeps the comparison meaningful.
TEST_P(ChunkingProperty, SameRecordsWhateverTheChunking) {
    std::mt19937 rng(GetParam());
    const Stream stream = make_stream(rng, 400);
    ASSERT_GT(stream.telemetry.size(), 50u);
    ASSERT_GT(stream.responses.size(), 20u);

    // A single feed of the whole stream must give exactly the expected frames, and each sample
    // must match decoding its payload directly with ZELKData::from_payload.
    const Outcome whole = run_in_chunks(stream.bytes, [&] { return stream.bytes.size(); });
    EXPECT_EQ(whole.telemetry, stream.telemetry);
    EXPECT_EQ(whole.responses, stream.responses);
    ASSERT_EQ(whole.samples.size(), stream.telemetry.size());
    for (std::size_t i = 0; i < whole.samples.size(); ++i) {
        EXPECT_EQ(whole.samples[i], test::bits_of(*ZELKData::from_payload(stream.telemetry[i].payload)));
    }

    auto same_as_whole = [&](const Outcome& o, const char* how) {
        EXPECT_EQ(o.telemetry, whole.telemetry) << how;
        EXPECT_EQ(o.samples, whole.samples) << how;
        EXPECT_EQ(o.responses, whole.responses) << how;
        EXPECT_EQ(o.kinds, whole.kinds) << how;
        EXPECT_EQ(o.tail, whole.tail) << how;
    };
    // Every chunking, including one byte at a time and fixed 1024-byte feeds, must reproduce the
    // single-feed records, kinds and tail exactly.
    same_as_whole(run_in_chunks(stream.bytes, [] { return std::size_t{1}; }), "one byte at a time");
    same_as_whole(run_in_chunks(stream.bytes, [&] { return std::size_t{1} + rng() % 1024; }), "1 to 1024");
    same_as_whole(run_in_chunks(stream.bytes, [&] { return std::size_t{1} + rng() % 16; }), "1 to 16");
    same_as_whole(run_in_chunks(stream.bytes, [] { return std::size_t{1024}; }), "1024");
}

// Four fixed seeds; the name generator labels each instance Seed followed by its seed value.
INSTANTIATE_TEST_SUITE_P(Seeds, ChunkingProperty, ::testing::Values(1u, 2u, 3u, 20240611u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace zelk
