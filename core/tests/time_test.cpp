/*
 * Tests Duration::from_secs_f64 rounding and its refusals, and Instant::checked_add with
 * saturating_duration_since.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "time.hpp"

namespace zelk {
namespace {

TEST(DurationFromSecs, ConvertsAndRoundsToNearestNanosecond) {
    struct Case {
        double seconds;
        std::uint64_t secs;
        std::uint32_t nanos;
    };
    // Fractions round to the nearest nanosecond and carry: 0.9999999999 s is 999999999.9 ns, which
    // becomes 1 s and 0 ns; 4e-10 rounds down, 6e-10 up, and -0.0 counts as zero.
    const Case cases[] = {
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {0.1, 0, 100'000'000},
        {1.5, 1, 500'000'000},
        {5.0, 5, 0},
        {4e-10, 0, 0},          // below half a nanosecond
        {6e-10, 0, 1},
        {0.9999999999, 1, 0},   // rounds up into the next second
        {1e18, 1'000'000'000'000'000'000ull, 0},
    };
    for (const auto& c : cases) {
        auto d = Duration::from_secs_f64(c.seconds);
        ASSERT_TRUE(d.ok()) << c.seconds;
        EXPECT_EQ(d->secs, c.secs) << c.seconds;
        EXPECT_EQ(d->nanos, c.nanos) << c.seconds;
    }
}

TEST(DurationFromSecs, RefusesNegativeNanAndTooLarge) {
    const std::string negative = "cannot convert float seconds to Duration: value is negative";
    const std::string too_big = "cannot convert float seconds to Duration: value is either too big or NaN";
    // The sign is checked first, so even -infinity reports negative rather than too big.
    EXPECT_EQ(Duration::from_secs_f64(-1.0).error(), negative);
    EXPECT_EQ(Duration::from_secs_f64(-1e-300).error(), negative);
    EXPECT_EQ(Duration::from_secs_f64(-INFINITY).error(), negative);
    EXPECT_EQ(Duration::from_secs_f64(NAN).error(), too_big);
    EXPECT_EQ(Duration::from_secs_f64(INFINITY).error(), too_big);
    // 2^64 seconds no longer fits the 64-bit second count, while 2^64 − 2048 just below still
    // does.
    EXPECT_EQ(Duration::from_secs_f64(18446744073709551616.0).error(), too_big);
    EXPECT_EQ(Duration::from_secs_f64(1e20).error(), too_big);
    EXPECT_TRUE(Duration::from_secs_f64(18446744073709549568.0).ok());  // largest double below 2^64
}

TEST(Instant, CheckedAddOverflowsOnlyBeyondTheClock) {
    Instant now = Instant::now();
    auto soon = now.checked_add(Duration::from_millis(1500));
    ASSERT_TRUE(soon.has_value());
    // The difference comes back exactly; asked the other way it saturates to a zero Duration
    // instead of failing.
    EXPECT_EQ(soon->saturating_duration_since(now), Duration::from_millis(1500));
    EXPECT_EQ(now.saturating_duration_since(*soon), Duration{});
    // A u64-max second count cannot be added to the clock, while 10^12 seconds can.
    EXPECT_FALSE(now.checked_add(Duration{std::numeric_limits<std::uint64_t>::max(), 0}).has_value());
    EXPECT_TRUE(now.checked_add(Duration{1'000'000'000'000ull, 0}).has_value());
}

}  // namespace
}  // namespace zelk
