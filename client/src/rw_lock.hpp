#pragma once
// A reader-writer lock around a value that records when a writer ended
// abnormally (an exception left the write section): the lock is then
// poisoned, and later readers and writers are refused.

#include <atomic>
#include <shared_mutex>
#include <utility>

namespace zelk {

template <class T>
class PoisonableRwLock {
public:
    PoisonableRwLock() = default;
    explicit PoisonableRwLock(T value) : value_(std::move(value)) {}

    // Runs f(const T&) under the read lock. False, without running f, when poisoned.
    template <class F>
    bool read(F&& f) const {
        std::shared_lock lock(mutex_);
        if (poisoned_.load(std::memory_order_relaxed)) return false;
        std::forward<F>(f)(std::as_const(value_));
        return true;
    }

    // Runs f(T&) under the write lock. False, without running f, when poisoned.
    // An exception from f poisons the lock and propagates.
    template <class F>
    bool write(F&& f) {
        std::unique_lock lock(mutex_);
        if (poisoned_.load(std::memory_order_relaxed)) return false;
        try {
            std::forward<F>(f)(value_);
        } catch (...) {
            poisoned_.store(true, std::memory_order_relaxed);
            throw;
        }
        return true;
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace zelk
