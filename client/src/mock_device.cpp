#include "mock_device.hpp"

#include "utils.hpp"

namespace zelk {

void MockDevice::inject_response(std::uint16_t identifier, ByteSpan payload) {
    const FramedPacket frame = FramedPacket::make(RESPONSE_HEADER, identifier, Bytes(payload.begin(), payload.end()));
    serial_->inject(frame.to_bytes());
}

void MockDevice::gather_host_bytes() {
    // The consumed front is dropped once it is at least half of the buffer, so
    // every byte is moved at most about once more whatever the backlog.
    if (pending_start_ * 2 >= pending_host_bytes_.size()) {
        pending_host_bytes_.erase(pending_host_bytes_.begin(),
                                  pending_host_bytes_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
        pending_start_ = 0;
    }
    const Bytes arrived = serial_->take_host_bytes();
    pending_host_bytes_.insert(pending_host_bytes_.end(), arrived.begin(), arrived.end());
}

Result<std::optional<std::uint16_t>, Error> MockDevice::take_frame() {
    gather_host_bytes();
    const ByteSpan pending = ByteSpan(pending_host_bytes_).subspan(pending_start_);
    if (pending.size() < FRAME_OVERHEAD) return std::optional<std::uint16_t>{};
    const std::uint64_t frame_size = std::uint64_t{load_u32_le(pending.data() + 4)} + FRAME_OVERHEAD;
    if (pending.size() < frame_size) return std::optional<std::uint16_t>{};
    auto frame = FramedPacket::from_bytes(pending.first(static_cast<std::size_t>(frame_size)));
    if (!frame) return fail(Error::msg(frame.error().debug_string()));
    pending_start_ += static_cast<std::size_t>(frame_size);
    return std::optional<std::uint16_t>{frame->identifier};
}

Result<std::optional<std::uint16_t>, Error> MockDevice::poll_for_frame(Duration slice, Instant deadline) {
    // The slice ends no later than the wait's deadline; the time left was
    // measured a moment ago, so now plus that can lie past the deadline, and
    // past the clock's end when the deadline is near it.
    const auto slice_end = Instant::now().checked_add(slice);
    const Instant end = slice_end && *slice_end < deadline ? *slice_end : deadline;
    std::lock_guard hold(pending_mutex_);
    for (;;) {
        auto taken = take_frame();
        if (!taken || taken->has_value()) return taken;
        if (Instant::now() >= end) return std::optional<std::uint16_t>{};
        sleep_for(MOCK_POLL_INTERVAL);
    }
}

Result<std::optional<std::uint16_t>, Error> MockDevice::wait_for_command_identifier(Duration timeout,
                                                                                    WaitCheck* check) {
    const auto deadline = Instant::now().checked_add(timeout);
    if (!deadline) return fail(Error::internal_failure(DEADLINE_OVERFLOW_TEXT));
    WaitSlices slices(*deadline, check);
    for (;;) {
        auto taken = poll_for_frame(*slices.next(), *deadline);
        if (!taken || taken->has_value() || slices.expired()) return taken;
        // Asked without the lock: the check may run code that uses this device.
        if (slices.abandoned()) return fail(Error::abandoned_wait());
    }
}

}  // namespace zelk
