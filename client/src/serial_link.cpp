/*
 * Implements LinkWaker's stop bookkeeping and the write loop shared by every SerialLink. A stop
 * stamps the monotonic time, bumps the asked count and wakes the link. Until the handled count
 * catches up, stop_deadline gives that stamp plus STOP_GRACE.
 */
#include "serial_link.hpp"

namespace zelk {

void LinkWaker::ask_stop() {
    const Instant now = Instant::now();
    latest_stop_nanos_.store(now.secs * Duration::NANOS_PER_SEC + now.nanos, std::memory_order_relaxed);
    asked_.fetch_add(1, std::memory_order_release);
    wake();
}

std::optional<Instant> LinkWaker::stop_deadline() const {
    if (asked_.load(std::memory_order_acquire) == handled_.load(std::memory_order_acquire)) return std::nullopt;
    const std::int64_t nanos = latest_stop_nanos_.load(std::memory_order_relaxed);
    // Example: a stamp of 3,250,000,000 ns splits into 3 s and 250,000,000 ns, so the deadline is
    // 3.35 s.
    const Instant stop{nanos / Duration::NANOS_PER_SEC, static_cast<std::uint32_t>(nanos % Duration::NANOS_PER_SEC)};
    return stop.checked_add(STOP_GRACE);
}

Result<void, IoError> SerialLink::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto written = write(bytes);
        if (!written) return fail(std::move(written).error());
        if (*written == 0) return fail(IoError::other(WRITE_ZERO_TEXT));
        bytes = bytes.subspan(*written < bytes.size() ? *written : bytes.size());
    }
    return {};
}

}  // namespace zelk
