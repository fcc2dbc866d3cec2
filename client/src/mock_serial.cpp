/*
 * The simulated port is two mutex-guarded deques: injected device bytes flow to the host's reads,
 * and the host's writes flow to the device's takes. Only the device-to-host side can block.
 * wait_for_device_bytes sleeps on a condition variable, and inject and wake signal it after
 * releasing the lock. MockSerial forwards each link call to the shared state, so duplicates and
 * the device handle all see the same queues.
 */
#include "mock_serial.hpp"

#include <algorithm>
#include <utility>

namespace zelk {

namespace {

// Moves min(buffer.size(), queued) bytes from the front of `queue`.
std::size_t take_front(std::deque<std::uint8_t>& queue, std::span<std::uint8_t> buffer) {
    // Never more than is queued, so the copy and the erase stay inside the deque.
    const std::size_t count = std::min(buffer.size(), queue.size());
    const auto end = queue.begin() + static_cast<std::ptrdiff_t>(count);
    std::copy(queue.begin(), end, buffer.begin());
    queue.erase(queue.begin(), end);
    return count;
}

}  // namespace

// The whole span is inserted under one lock hold, so a waiting reader wakes to all of it or none.
void MockSerialState::inject(std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(device_to_host_mutex_);
        device_to_host_.insert(device_to_host_.end(), bytes.begin(), bytes.end());
    }
    input_or_wake_.notify_all();
}

// The flag is set under the queue's lock, so a reader between its predicate check and its sleep
// cannot miss it. It stays set until the next wait consumes it, so a wake-up sent before a wait
// ends that wait at once.
void MockSerialState::wake() {
    {
        std::lock_guard lock(device_to_host_mutex_);
        woken_ = true;
    }
    input_or_wake_.notify_all();
}

std::vector<std::uint8_t> MockSerialState::take_host_bytes(std::size_t max) {
    std::lock_guard lock(host_to_device_mutex_);
    const std::size_t count = std::min(max, host_to_device_.size());
    const auto end = host_to_device_.begin() + static_cast<std::ptrdiff_t>(count);
    std::vector<std::uint8_t> taken(host_to_device_.begin(), end);
    host_to_device_.erase(host_to_device_.begin(), end);
    return taken;
}

std::vector<std::uint8_t> MockSerialState::peek_host_bytes() const {
    std::lock_guard lock(host_to_device_mutex_);
    return {host_to_device_.begin(), host_to_device_.end()};
}

std::size_t MockSerialState::host_bytes_waiting() const {
    std::lock_guard lock(host_to_device_mutex_);
    return host_to_device_.size();
}

std::size_t MockSerialState::device_bytes_waiting() const {
    std::lock_guard lock(device_to_host_mutex_);
    return device_to_host_.size();
}

std::optional<std::size_t> MockSerialState::take_device_bytes(std::span<std::uint8_t> buffer) {
    std::lock_guard lock(device_to_host_mutex_);
    if (device_to_host_.empty()) return std::nullopt;
    return take_front(device_to_host_, buffer);
}

std::optional<std::size_t> MockSerialState::wait_for_device_bytes(std::span<std::uint8_t> buffer,
                                                                  std::optional<Duration> limit) {
    // If now plus the limit overflows, there is no deadline, and the wait below has no limit.
    const std::optional<Instant> deadline = limit ? Instant::now().checked_add(*limit) : std::nullopt;
    std::unique_lock lock(device_to_host_mutex_);
    const auto ready = [&] { return !device_to_host_.empty() || woken_; };
    // Whether it ends by signal or by time, the predicate decides what follows: bytes that arrive
    // just at the deadline are still taken.
    if (deadline)
        input_or_wake_.wait_until(lock, deadline->to_steady_saturating(), ready);
    else
        input_or_wake_.wait(lock, ready);
    // A wake-up is used up by any return: the caller goes back to its work.
    const bool woken = std::exchange(woken_, false);
    // A woken wait on an empty queue gives 0 rather than a time-out. If bytes are queued as well,
    // they are taken and the wake-up is still consumed.
    if (device_to_host_.empty()) return woken ? std::optional<std::size_t>(0) : std::nullopt;
    return take_front(device_to_host_, buffer);
}

void MockSerialState::append_host_bytes(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(host_to_device_mutex_);
    host_to_device_.insert(host_to_device_.end(), bytes.begin(), bytes.end());
}

Duration MockSerialState::read_timeout() const {
    std::lock_guard lock(read_timeout_mutex_);
    return read_timeout_;
}

void MockSerialState::set_read_timeout(Duration timeout) {
    std::lock_guard lock(read_timeout_mutex_);
    read_timeout_ = timeout;
}

MockSerial::Pair MockSerial::create(Duration read_timeout) {
    auto state = std::make_shared<MockSerialState>(read_timeout);
    return Pair{std::make_unique<MockSerial>(state), state};
}

Result<std::size_t, IoError> MockSerial::read(std::span<std::uint8_t> buffer) {
    // A non-empty queue is served without sleeping; only an empty one costs the full time-out.
    if (auto taken = state_->take_device_bytes(buffer)) return *taken;
    // The queue's lock is released by now and the time-out is read under its
    // own, so the device side can inject while this thread sleeps; what it
    // injects waits for the next read.
    sleep_for(state_->read_timeout());
    return fail(IoError::timed_out(MOCK_TIMEOUT_TEXT));
}

Result<std::size_t, IoError> MockSerial::read_or_wake(std::span<std::uint8_t> buffer, Wait wait) {
    // The port always has room, so this wait ends at once: queued bytes, or 0 when there are none,
    // and never a time-out.
    if (wait == Wait::ForInputWakeOrRoom) return state_->take_device_bytes(buffer).value_or(0);
    const Duration timeout = state_->read_timeout();
    // A zero read time-out means waiting without limit for input or a wake-up.
    const auto limit = timeout.is_zero() ? std::optional<Duration>() : std::optional<Duration>(timeout);
    if (auto taken = state_->wait_for_device_bytes(buffer, limit)) return *taken;
    return fail(IoError::timed_out(MOCK_TIMEOUT_TEXT));
}

Result<std::size_t, IoError> MockSerial::write(std::span<const std::uint8_t> bytes) {
    state_->append_host_bytes(bytes);
    return bytes.size();
}

Result<void, IoError> MockSerial::change_read_timeout(Duration timeout) {
    state_->set_read_timeout(timeout);
    return {};
}

Result<std::uint32_t, IoError> MockSerial::input_waiting() const {
    // The queue has no size limit; a count beyond u32 reads as the largest.
    const std::size_t queued = state_->device_bytes_waiting();
    // For example, 5,000,000,000 queued bytes report 4,294,967,295.
    return static_cast<std::uint32_t>(std::min<std::size_t>(queued, std::numeric_limits<std::uint32_t>::max()));
}

Result<std::unique_ptr<SerialLink>, IoError> MockSerial::duplicate() const {
    // The copy shares the state, so both links read and write the same two queues.
    return std::unique_ptr<SerialLink>(std::make_unique<MockSerial>(state_));
}

}  // namespace zelk
