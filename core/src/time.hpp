#pragma once
// Durations and instants of the monotonic clock. A Duration spans whole
// seconds as u64 plus nanoseconds, so any time-out that float seconds below
// 2^64 can express is representable; an Instant is a CLOCK_MONOTONIC reading.
// Every deadline in the system is built with Instant::checked_add.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace zelk {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // always below 1e9

    static constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;

    static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
    static constexpr Duration from_millis(std::uint64_t ms) {
        return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
    }
    static constexpr Duration from_nanos(std::uint64_t ns) {
        return {ns / NANOS_PER_SEC, static_cast<std::uint32_t>(ns % NANOS_PER_SEC)};
    }
    // Float seconds to a duration, rounded to the nearest nanosecond.
    // Fails for negative values, NaN, infinities and 2^64 seconds or more,
    // with the texts the Python layer raises.
    static Result<Duration, std::string> from_secs_f64(double seconds);

    constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
    double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }
    // Clamped to the range of std::chrono::nanoseconds (about 292 years).
    std::chrono::nanoseconds to_chrono_saturating() const;
    std::optional<Duration> checked_add(Duration other) const;
    Duration saturating_sub(Duration other) const;

    friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

struct Instant {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;

    static Instant now();
    // Empty when the sum leaves the clock's range.
    std::optional<Instant> checked_add(Duration d) const;
    // Zero when `earlier` is not earlier.
    Duration saturating_duration_since(Instant earlier) const;
    // For condition-variable waits; clamped to the steady clock's range,
    // which on Linux is the same CLOCK_MONOTONIC.
    std::chrono::steady_clock::time_point to_steady_saturating() const;

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

inline constexpr const char* DEADLINE_OVERFLOW_TEXT = "overflow when adding duration to instant";

// Sleeps the whole duration, however long, resuming after signals.
void sleep_for(Duration d);

}  // namespace zelk
