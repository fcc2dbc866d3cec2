/*
 * Every count lives under one mutex. reserve and drain wait on `settled_`, and `awaited_` tells
 * settle whether the waiter's target is now met, so it signals only then. end_of_link and
 * notify_stop signal every waiter unconditionally, and restart resets the counts for a new I/O
 * thread.
 */
#include "mock_flow.hpp"

namespace zelk {

bool MockFlow::reserve(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    // The stream blocks only on reaching the bound, then waits down to the resume mark: at 4096
    // unsettled it sleeps until settling brings them to 2048.
    if (unsettled_ >= MOCK_STREAM_MAX_QUEUED_FRAMES && !link_ended_) {
        awaited_ = MOCK_STREAM_RESUME_FRAMES;
        settled_.wait(lock, [&] { return unsettled_ <= awaited_ || link_ended_ || stop.load(); });
        awaited_ = NOBODY_WAITS;
    }
    // Checked again after the wait, so a stop that woke the stream reserves nothing.
    if (stop.load()) return false;
    ++unsettled_;
    return true;
}

void MockFlow::unreserve() {
    std::lock_guard lock(mutex_);
    --unsettled_;
}

void MockFlow::drain() {
    std::unique_lock lock(mutex_);
    // A target of 0 makes settle signal only when the last frame is settled.
    awaited_ = 0;
    settled_.wait(lock, [&] { return unsettled_ == 0 || link_ended_; });
    awaited_ = NOBODY_WAITS;
}

std::uint64_t MockFlow::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void MockFlow::settle(std::uint64_t written, std::uint64_t dropped) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        written_ += written;
        unsettled_ -= written + dropped;
        wake = awaited_ != NOBODY_WAITS && unsettled_ <= awaited_;
    }
    if (wake) settled_.notify_all();
}

void MockFlow::end_of_link() {
    {
        std::lock_guard lock(mutex_);
        link_ended_ = true;
    }
    settled_.notify_all();
}

void MockFlow::restart() {
    std::lock_guard lock(mutex_);
    unsettled_ = 0;
    written_ = 0;
    link_ended_ = false;
}

void MockFlow::notify_stop() {
    // Taking the lock orders the flag before a waiter's next look at it: a
    // stream that found it clear is waiting by now and is woken.
    { std::lock_guard lock(mutex_); }
    settled_.notify_all();
}

}  // namespace zelk
