#pragma once
// An unbounded multi-producer channel with one receiving end.
//
// - A send fails (handing the message back) only when the receiving end is gone.
// - A receive yields the next message; once every sending end is gone and
//   nothing is left queued it reports disconnection. Messages queued before
//   the last sender went are all delivered first.
// - Dropping the receiving end discards whatever is still queued.
//
// Sender is copyable (each copy is one more sending end); Receiver is move-only.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "result.hpp"
#include "time.hpp"

namespace zelk {

enum class RecvError {
    Empty,         // non-blocking receive found nothing
    Timeout,       // the deadline passed first
    Disconnected,  // nothing queued and every sending end is gone
};

constexpr std::string_view recv_error_text(RecvError e) {
    switch (e) {
        case RecvError::Empty: return "receiving on an empty channel";
        case RecvError::Timeout: return "timed out waiting on channel";
        case RecvError::Disconnected: return "channel is empty and sending half is closed";
    }
    return "";
}

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Fails only when the receiving end is gone; the message comes back.
    Result<void, T> send(T message) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return fail(std::move(message));
            state_->queue.push_back(std::move(message));
        }
        state_->ready.notify_one();
        return {};
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() noexcept {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a message arrives or the channel is disconnected.
    Result<T, RecvError> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return take(lock);
    }

    // Blocks until a message arrives, the channel is disconnected, or the deadline passes.
    Result<T, RecvError> recv_until(Instant deadline) {
        const auto until = deadline.to_steady_saturating();
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, until, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty() && state_->senders != 0) return fail(RecvError::Timeout);
        return take(lock);
    }

    Result<T, RecvError> recv_timeout(Duration timeout) {
        auto deadline = Instant::now().checked_add(timeout);
        if (!deadline) return recv();  // beyond the clock: as good as forever
        return recv_until(*deadline);
    }

    Result<T, RecvError> try_recv() {
        std::unique_lock lock(state_->mutex);
        if (state_->queue.empty()) {
            return fail(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
        }
        return take(lock);
    }

    // Every queued message, oldest first; never waits. The queue is swapped
    // out whole, so the lock is held for a constant time however long the
    // backlog, and no message is copied on the way.
    std::deque<T> take_all() {
        std::deque<T> taken;
        std::lock_guard lock(state_->mutex);
        taken.swap(state_->queue);
        return taken;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    Result<T, RecvError> take(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return fail(RecvError::Disconnected);
        T message = std::move(state_->queue.front());
        state_->queue.pop_front();
        return message;
    }

    void close() noexcept {
        if (!state_) return;
        std::deque<T> discarded;  // destroyed outside the lock
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            discarded.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace zelk
