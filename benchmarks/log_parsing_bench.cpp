/*
 * Measures how fast the log parser handles a 16 MiB synthetic body fed in 8192-byte chunks. Every
 * frame is popped as soon as it appears, and the benchmark reports bytes and frames per second.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "log_parsing.hpp"

namespace {

// A body of mixed records with short padding runs, about 16 MiB.
zelk::Bytes synthetic_body() {
    std::mt19937 rng(1);
    zelk::Bytes body;
    body.reserve(16u << 20);
    std::uint32_t ts = 0;
    while (body.size() < (16u << 20)) {
        // Kinds 0–4 give 'I' with 15 data bytes, 5–6 give 'M' with 7, and 7 gives 'B' with 6, so
        // about five records in eight are 'I'.
        const int kind = static_cast<int>(rng() % 8);
        const char letter = kind < 5 ? 'I' : kind < 7 ? 'M' : 'B';
        const std::size_t data = letter == 'I' ? 15 : letter == 'M' ? 7 : 6;
        // The timestamp rises by 168,000 to 168,999 per record and follows the letter as four
        // little-endian bytes.
        ts += 168'000 + rng() % 1000;
        body.push_back(static_cast<std::uint8_t>(letter));
        for (int b = 0; b < 4; ++b) body.push_back(static_cast<std::uint8_t>(ts >> (8 * b)));
        for (std::size_t b = 0; b < data; ++b) body.push_back(static_cast<std::uint8_t>(rng()));
        // About one record in 16 is followed by 0 to 7 zero bytes.
        if (rng() % 16 == 0) body.insert(body.end(), rng() % 8, 0);
    }
    return body;
}

void BM_LogParserFeed(benchmark::State& state) {
    // Built per benchmark run, before the timed loop.
    const zelk::Bytes body = synthetic_body();
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    std::size_t frames = 0;
    for (auto _ : state) {
        zelk::LogParser parser;
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            parser.feed(zelk::ByteSpan(body.data() + at, std::min(chunk, body.size() - at)));
            while (!parser.frames.empty()) {
                benchmark::DoNotOptimize(parser.frames.front());
                parser.frames.pop_front();
                ++frames;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogParserFeed)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace
