/*
 * Implements the duration and instant arithmetic declared in the header. Float seconds become
 * exact whole seconds plus nanoseconds. Sums are checked and come back empty on overflow,
 * differences saturate at zero, and conversions to std::chrono clamp to its range. Each routine
 * that combines nanosecond parts carries or borrows one second, so the nanosecond field stays
 * below 1e9. sleep_for feeds nanosleep in slices and resumes after signals.
 */
#include "time.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <time.h>

namespace zelk {

Result<Duration, std::string> Duration::from_secs_f64(double seconds) {
    if (seconds < 0.0) {
        return fail(std::string("cannot convert float seconds to Duration: value is negative"));
    }
    // 2^64 is exactly representable; everything below it fits u64 seconds.
    constexpr double limit = 18446744073709551616.0;
    // The negated comparison is what rejects NaN, since any comparison with NaN is false.
    if (!(seconds < limit)) {  // NaN, infinity, too big
        return fail(std::string("cannot convert float seconds to Duration: value is either too big or NaN"));
    }
    double whole = std::floor(seconds);
    double frac = seconds - whole;  // exact
    std::uint64_t secs = static_cast<std::uint64_t>(whole);
    std::uint64_t nanos = 0;
    if (frac > 0.0) {
        // frac = m * 2^-shift exactly; nanos = round_half_even(m * 1e9 / 2^shift),
        // done in integers so that ties are decided on the float's exact value.
        int exp = 0;
        // frexp gives mant in [0.5, 1) with frac = mant·2^exp and exp ≤ 0, so scaling by 2^53
        // yields the integer significand m, and shift = 53 − exp is at least 53. Example: 1.5
        // gives frac 0.5, mant 0.5, exp 0, m = 2^52 and shift 53; p >> 53 is exactly 500000000
        // with r = 0.
        double mant = std::frexp(frac, &exp);
        auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
        int shift = 53 - exp;
        // A shift of 100 or more means frac is below 2^-47, which rounds to zero nanoseconds, so
        // nanos stays 0; the bound also keeps every shift inside the 128-bit width.
        if (shift < 100) {
            // m is below 2^53 and 1e9 below 2^30, so the product stays under 2^83 and cannot
            // overflow.
            unsigned __int128 p = static_cast<unsigned __int128>(m) * NANOS_PER_SEC;
            unsigned __int128 q = p >> shift;
            unsigned __int128 r = p - (q << shift);
            unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            // Round half to even: up when the remainder exceeds half, and on an exact tie only
            // when q is odd.
            if (r > half || (r == half && (q & 1) != 0)) ++q;
            nanos = static_cast<std::uint64_t>(q);
        }
    }
    // Rounding can reach exactly 1e9 nanoseconds for a fraction just below one; that carries into
    // a whole second, and the carry fails if secs is already at its maximum.
    if (nanos >= NANOS_PER_SEC) {
        nanos -= NANOS_PER_SEC;
        if (secs == std::numeric_limits<std::uint64_t>::max()) {
            return fail(std::string("cannot convert float seconds to Duration: value is either too big or NaN"));
        }
        ++secs;
    }
    return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::chrono::nanoseconds Duration::to_chrono_saturating() const {
    // One second of margin below int64 max / 1e9 (9223372036) leaves room for the nanosecond part:
    // 9223372035·1e9 + 999999999 still fits in int64.
    constexpr std::uint64_t max_secs =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / NANOS_PER_SEC) - 1;
    if (secs > max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(secs) * NANOS_PER_SEC + nanos);
}

std::optional<Duration> Duration::checked_add(Duration other) const {
    std::uint64_t s = secs + other.secs;
    // Unsigned addition wraps, so a sum smaller than an operand means it overflowed.
    if (s < secs) return std::nullopt;
    // Both parts are below 1e9, so their sum is below 2e9 and fits in uint32.
    std::uint32_t n = nanos + other.nanos;
    if (n >= NANOS_PER_SEC) {
        n -= NANOS_PER_SEC;
        if (s == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        ++s;
    }
    return Duration{s, n};
}

Duration Duration::saturating_sub(Duration other) const {
    // The defaulted comparison orders by secs, then nanos, so a result that would be zero or
    // negative returns zero; past this point the borrow below cannot take s under zero.
    if (*this <= other) return {};
    std::uint64_t s = secs - other.secs;
    std::int64_t n = static_cast<std::int64_t>(nanos) - other.nanos;
    if (n < 0) {
        n += NANOS_PER_SEC;
        --s;
    }
    return Duration{s, static_cast<std::uint32_t>(n)};
}

Instant Instant::now() {
    timespec ts{};
    // CLOCK_MONOTONIC readings do not jump when the wall clock is changed, which deadlines depend
    // on.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::optional<Instant> Instant::checked_add(Duration d) const {
    constexpr auto max_secs = std::numeric_limits<std::int64_t>::max();
    // Seconds above int64 max are rejected before the cast, which could not hold their value.
    if (d.secs > static_cast<std::uint64_t>(max_secs)) return std::nullopt;
    std::int64_t add = static_cast<std::int64_t>(d.secs);
    // Rearranged as secs > max − add so the check itself cannot overflow; add is non-negative
    // here.
    if (secs > max_secs - add) return std::nullopt;
    std::int64_t s = secs + add;
    std::uint32_t n = nanos + d.nanos;
    if (n >= Duration::NANOS_PER_SEC) {
        n -= Duration::NANOS_PER_SEC;
        if (s == max_secs) return std::nullopt;
        ++s;
    }
    return Instant{s, n};
}

Duration Instant::saturating_duration_since(Instant earlier) const {
    // Anything not later than earlier gives zero; otherwise borrowing one second when the
    // nanoseconds go negative keeps them in range.
    if (*this <= earlier) return {};
    std::int64_t s = secs - earlier.secs;
    std::int64_t n = static_cast<std::int64_t>(nanos) - earlier.nanos;
    if (n < 0) {
        n += Duration::NANOS_PER_SEC;
        --s;
    }
    return Duration{static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(n)};
}

std::chrono::steady_clock::time_point Instant::to_steady_saturating() const {
    using tp = std::chrono::steady_clock::time_point;
    // The same one-second margin as Duration::to_chrono_saturating, applied to both signs, so
    // secs·1e9 + nanos stays inside int64.
    constexpr std::int64_t max_secs = std::numeric_limits<std::int64_t>::max() / Duration::NANOS_PER_SEC - 1;
    if (secs > max_secs) return tp::max();
    if (secs < -max_secs) return tp::min();
    return tp(std::chrono::nanoseconds(secs * Duration::NANOS_PER_SEC + nanos));
}

void sleep_for(Duration d) {
    // nanosleep takes time_t seconds; sleep in slices that fit and resume
    // after EINTR with the remainder it reports.
    constexpr std::uint64_t slice_max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    while (!d.is_zero()) {
        // Slices are capped at int32 max seconds so the value fits time_t even where it is 32
        // bits. The nanoseconds go only with the final slice, whose s equals d.secs. Example: 5e9
        // seconds and 3 ns sleeps 2147483647 s, 2147483647 s, then 705032706 s plus 3 ns.
        std::uint64_t s = d.secs < slice_max ? d.secs : slice_max;
        timespec req{static_cast<time_t>(s), static_cast<long>(s == d.secs ? d.nanos : 0)};
        // d is reduced before sleeping, so the outer loop ends once the final slice has been
        // requested.
        d = d.saturating_sub(Duration{s, static_cast<std::uint32_t>(req.tv_nsec)});
        // rem receives the unslept time when a signal interrupts; any error other than EINTR ends
        // the wait for this slice without a retry.
        timespec rem{};
        while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
    }
}

}  // namespace zelk
