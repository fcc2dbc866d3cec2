// Scanner throughput as the I/O thread drives it: 1024-byte reads, both
// queues drained after every feed.

#include <benchmark/benchmark.h>

#include <bit>
#include <random>

#include "data_parser.hpp"
#include "utils.hpp"

namespace zelk {
namespace {

// Each feed gets at most this many bytes; the last chunk of a stream may be shorter.
constexpr std::size_t READ_SIZE = 1024;

Bytes telemetry_frame(std::mt19937& rng, double timestamp) {
    Bytes payload;
    payload.reserve(TELEMETRY_PAYLOAD_SIZE);
    // The double's bits go out as two 32-bit halves, low half first, followed by one random float
    // in [-100, 100) for each float field.
    const auto bits = std::bit_cast<std::uint64_t>(timestamp);
    append_u32_le(payload, static_cast<std::uint32_t>(bits));
    append_u32_le(payload, static_cast<std::uint32_t>(bits >> 32));
    std::uniform_real_distribution<float> value(-100.0f, 100.0f);
    for (std::size_t k = 0; k < ZELKData::FLOAT_FIELD_COUNT; ++k) append_f32_le(payload, value(rng));
    return FramedPacket::make(TELEMETRY_HEADER, 0, std::move(payload)).to_bytes();
}

void append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

Bytes telemetry_stream() {
    std::mt19937 rng(1);
    Bytes stream;
    // 20,000 frames with timestamps 1 ms apart, and the same floats on every run because the seed
    // is fixed.
    for (int i = 0; i < 20000; ++i) append(stream, telemetry_frame(rng, i * 0.001));
    return stream;
}

// Random bytes with a telemetry frame or a Cancel acknowledgement every few kilobytes.
Bytes noise_stream() {
    std::mt19937 rng(2);
    Bytes stream;
    const Bytes cancel_ack = FramedPacket::make(RESPONSE_HEADER, 255, {1}).to_bytes();
    // The loop ends after the first appended frame that takes the stream to 4,000,000 bytes or
    // more, so the stream always ends on a whole frame.
    while (stream.size() < 4'000'000) {
        // Gaps of 2048 to 6143 random bytes, so most of the stream lies between frames.
        const std::size_t gap = 2048 + rng() % 4096;
        for (std::size_t i = 0; i < gap; ++i) stream.push_back(static_cast<std::uint8_t>(rng()));
        // A coin flip picks either a telemetry frame or the fixed Cancel acknowledgement.
        append(stream, rng() % 2 ? telemetry_frame(rng, 1.0) : cancel_ack);
    }
    return stream;
}

void run(benchmark::State& state, const Bytes& stream) {
    std::size_t records = 0;
    for (auto _ : state) {
        // A fresh parser on each iteration, so no partial frame or queued record carries over into
        // the next pass.
        DataParser parser;
        for (std::size_t at = 0; at < stream.size(); at += READ_SIZE) {
            // The min trims the final read to the bytes left, for example 4,000,100 bytes ends
            // with a 676-byte feed.
            parser.feed(ByteSpan(stream).subspan(at, std::min(READ_SIZE, stream.size() - at)));
            // Both queues are drained after every feed, as the I/O thread does. `records` counts
            // telemetry and responses together across all iterations and is reported as a rate.
            while (!parser.telemetry.empty()) {
                ZELKData sample = parser.telemetry.front().data;
                benchmark::DoNotOptimize(sample);
                parser.telemetry.pop_front();
                ++records;
            }
            while (!parser.responses.empty()) {
                DeviceResponse response = std::move(parser.responses.front().response);
                benchmark::DoNotOptimize(response);
                parser.responses.pop_front();
                ++records;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["records"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}

void BM_FeedTelemetry(benchmark::State& state) {
    // Built on the first call and kept for every later run of this benchmark.
    static const Bytes stream = telemetry_stream();
    run(state, stream);
}
BENCHMARK(BM_FeedTelemetry)->Unit(benchmark::kMillisecond);

void BM_FeedNoise(benchmark::State& state) {
    static const Bytes stream = noise_stream();
    run(state, stream);
}
BENCHMARK(BM_FeedNoise)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk
