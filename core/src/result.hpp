/*
 * Result keeps its value at variant index 0 and its error at index 1. Errors enter only through
 * fail, whose Failure wrapper picks the error side even when T and E are the same type. Every
 * accessor asserts the side it reads, so callers test ok() first. The void form keeps just an
 * optional error, empty meaning success.
 */
#pragma once
// Errors are values: a fallible operation returns Result<T, E>, holding either
// the value or the error. No exception crosses a thread or the C API.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelk {

// With Result<int, int>, return 5 builds a value and return fail(5) builds an error.
template <class E>
struct Failure {
    E error;
};

// `return fail(e);` from any function returning Result<T, E>.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(const T& value) : state_(std::in_place_index<0>, value) {}
    Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
    // Any Failure<U> whose payload can build an E converts, so fail(RecvError::Timeout) fits a
    // Result<T, RecvError> and a char pointer would fit a Result<T, std::string>.
    template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&>>>
    Result(Failure<U>&& failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return *std::get_if<0>(&state_); }
    const T& value() const& { assert(ok()); return *std::get_if<0>(&state_); }
    // Moves the value out; the Result still reports ok() and holds a moved-from T.
    T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&state_)); }
    E& error() & { assert(!ok()); return *std::get_if<1>(&state_); }
    const E& error() const& { assert(!ok()); return *std::get_if<1>(&state_); }
    E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&state_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // A default-constructed Result<void, E> is success; only a Failure makes an error.
    Result() = default;
    template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&>>>
    Result(Failure<U>&& failure) : error_(std::move(failure.error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    E& error() & { assert(!ok()); return *error_; }
    const E& error() const& { assert(!ok()); return *error_; }
    E&& error() && { assert(!ok()); return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace zelk
