#pragma once
// A background thread with a result. The body's return value is kept for
// join(); an exception that escapes the body ends the thread abnormally
// instead of reaching std::terminate, and join() reports that.

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "result.hpp"

namespace zelk {

inline constexpr const char* SPAWN_FAILED_PREFIX = "failed to spawn thread: ";

template <class T>
class JoinHandle {
public:
    // Starts an unnamed thread with the default stack size running body().
    // The system's refusal is an internal failure "failed to spawn thread: ...".
    template <class F>
    static Result<JoinHandle, Error> spawn(F&& body) {
        auto state = std::make_shared<State>();
        try {
            std::thread thread([state, body = std::forward<F>(body)]() mutable noexcept {
                try {
                    state->result.emplace(body());
                } catch (...) {
                    // Ended abnormally: the result stays empty and join() says so.
                }
                state->finished.store(true, std::memory_order_release);
            });
            return JoinHandle(std::move(state), std::move(thread));
        } catch (const std::system_error& e) {
            return fail(Error::internal_failure(SPAWN_FAILED_PREFIX + os_error_text(e.code().value())));
        } catch (const std::exception& e) {
            return fail(Error::internal_failure(std::string(SPAWN_FAILED_PREFIX) + e.what()));
        }
    }

    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    // A handle dropped without join lets its thread run on by itself.
    ~JoinHandle() { release(); }

    // True once the body has returned or ended abnormally; never waits.
    bool is_finished() const { return state_->finished.load(std::memory_order_acquire); }

    // The body's result (empty when it ended abnormally), looked at in place;
    // only once is_finished() has said true.
    const std::optional<T>& finished_result() const { return state_->result; }

    // Waits for the thread. The body's result, or empty when it ended abnormally.
    std::optional<T> join() && {
        thread_.join();
        return std::move(state_->result);
    }

private:
    struct State {
        std::atomic<bool> finished{false};
        std::optional<T> result;
    };

    JoinHandle(std::shared_ptr<State> state, std::thread thread)
        : state_(std::move(state)), thread_(std::move(thread)) {}

    void release() noexcept {
        if (thread_.joinable()) thread_.detach();
    }

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace zelk
