#pragma once
// The binding layer every callable of the module goes through. One mechanism
// for each concern of a call:
//
//   PyError / PyResult    a failure as a value: an exception type and a text
//                         until it is raised (a dropped error makes no Python
//                         object), or "the interpreter already holds it"
//   FunctionDesc,         argument matching against the parameter names, with
//   match_arguments       the interpreter-style texts
//   Arguments             the matched slots and the conversions by native
//                         type, each TypeError prefixed with the parameter
//   BorrowFlag, Borrow    the atomic shared/exclusive borrow, released by RAII
//   ThreadBound           the owner-thread check of objects bound to a thread
//   entry                 the guard around a whole call: C++ exceptions and
//                         internal failures become InternalFailure, errors
//                         are raised, nothing throws into the interpreter
//   Detached              leaves the interpreter around a native wait; in
//                         the waits a call can abandon, looks for pending
//                         signals between the wait's slices
//
// A method body then reads as its algorithm: convert, check, call the client,
// build the result.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "result.hpp"
#include "time.hpp"
#include "wait_check.hpp"
#include "zelk_packets.hpp"

namespace zelk::py {

// ---------------------------------------------------------------- errors

inline constexpr const char* OUT_OF_RANGE_TEXT = "out of range integral type conversion attempted";
inline constexpr const char* NO_EXCEPTION_SET_TEXT = "attempted to fetch exception but none was set";
inline constexpr const char* GENERIC_INTERNAL_FAILURE_TEXT = "internal failure";

class [[nodiscard]] PyError {
public:
    // The interpreter already holds the exception (a C API call failed).
    static PyError pending() { return PyError(Kind::Pending, nullptr, {}); }
    // `type` is one of the interpreter's static exception types.
    static PyError lazy(PyObject* type, std::string text) { return PyError(Kind::Lazy, type, std::move(text)); }
    static PyError internal(std::string text) { return PyError(Kind::Internal, nullptr, std::move(text)); }
    static PyError type_error(std::string text) { return lazy(PyExc_TypeError, std::move(text)); }
    static PyError overflow() { return lazy(PyExc_OverflowError, OUT_OF_RANGE_TEXT); }
    static PyError os_error_from_message(std::string text) { return lazy(PyExc_OSError, std::move(text)); }
    // A client error: its outermost message as OSError, or InternalFailure
    // for a broken expectation.
    static PyError os_error_from_error(const Error& error) {
        return error.internal ? internal(error.message) : os_error_from_message(error.message);
    }

    // "'<type>' object cannot be cast as '<target>'".
    static PyError cast_failure(PyObject* object, const char* target);

    // The TypeError rule of named arguments: a TypeError (of exactly that
    // class) becomes "argument '<name>': <text>", keeping the first one's
    // cause; every other exception passes unchanged.
    PyError for_argument(const char* name) &&;

    // Sets the exception in the interpreter.
    void raise() &&;

private:
    enum class Kind { Pending, Lazy, Internal };
    PyError(Kind kind, PyObject* type, std::string text) : kind_(kind), type_(type), text_(std::move(text)) {}

    Kind kind_;
    PyObject* type_;
    std::string text_;
};

template <class T>
using PyResult = Result<T, PyError>;

// A new reference, or the interpreter's pending error when `object` is null.
inline PyResult<PyObject*> owned(PyObject* object) {
    if (object == nullptr) return fail(PyError::pending());
    return object;
}
inline PyObject* new_none() { Py_RETURN_NONE; }
inline PyObject* new_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

// The client's errors, raised as OSError (or InternalFailure). A wait that a
// signal handler abandoned raises the handler's exception, which the
// interpreter holds (Detached).
inline PyError client_error(const Error& error) {
    return error.abandoned ? PyError::pending() : PyError::os_error_from_error(error);
}
template <class T>
PyResult<T> from_client(Result<T, Error>&& result) {
    if (!result) return fail(client_error(result.error()));
    return std::move(result).value();
}
inline PyResult<void> from_client(Result<void, Error>&& result) {
    if (!result) return fail(client_error(result.error()));
    return {};
}

// `ZTRY(name, expr)`: evaluates a Result; returns its error from the
// enclosing function, or binds its value to `name`.
#define ZELK_CONCAT_INNER(a, b) a##b
#define ZELK_CONCAT(a, b) ZELK_CONCAT_INNER(a, b)
#define ZTRY(name, expr)                                                   \
    auto ZELK_CONCAT(name, _result) = (expr);                              \
    if (!ZELK_CONCAT(name, _result))                                       \
        return ::zelk::fail(std::move(ZELK_CONCAT(name, _result)).error()); \
    auto name = std::move(ZELK_CONCAT(name, _result)).value()
// `ZCHECK(expr)`: the same for a Result<void, ...>.
#define ZCHECK(expr)                                                               \
    do {                                                                           \
        auto zelk_check_result_ = (expr);                                          \
        if (!zelk_check_result_) return ::zelk::fail(std::move(zelk_check_result_).error()); \
    } while (false)

// The exception class of internal failures: derived from BaseException, so
// `except Exception` does not catch it; made on first use.
PyObject* internal_failure_type();

// ---------------------------------------------------------------- entry guard

// Runs one call of the module: `body` returns PyResult<PyObject*> (a new
// reference) or PyResult<int> for slots that report with -1. Nothing thrown
// leaves the guard.
template <class Body>
auto entry(Body&& body) noexcept {
    using R = decltype(body());
    using T = std::remove_cvref_t<decltype(std::declval<R&>().value())>;
    constexpr T failed = [] {
        if constexpr (std::is_pointer_v<T>) return T{nullptr};
        else return T{-1};
    }();
    try {
        R result = body();
        if (result) return result.value();
        std::move(result).error().raise();
    } catch (const std::exception& e) {
        PyError::internal(*e.what() != '\0' ? e.what() : GENERIC_INTERNAL_FAILURE_TEXT).raise();
    } catch (...) {
        PyError::internal(GENERIC_INTERNAL_FAILURE_TEXT).raise();
    }
    return failed;
}

// ---------------------------------------------------------------- detaching

// Leaves the interpreter for a native wait and comes back on every way out.
// Nothing inside may touch a Python object.
//
// Signals: a wait that a call can abandon is handed `check()`, and asks it
// between its slices (WaitCheck): the thread comes back, runs the pending
// signal handlers and leaves again. When a handler raises, the wait is
// abandoned and the exception stays set for the call to raise. Only the main
// thread of the main interpreter runs signal handlers. Which thread this is
// is asked at the first slice's end, so a wait that ends within one slice
// (nearly every call) pays nothing for it; on any other thread the later
// slices go on without coming back. In joins and other waits that no call
// abandons, `check()` is null and the wait runs in one piece.
//
// Interpreter exit: before 3.14 the interpreter ends a thread that comes back
// while it is finalizing with pthread_exit, whose forced unwind would run
// into our frames that must not unwind (this destructor, the noexcept entry
// guard) and abort the process. Such a thread parks for good instead, as the
// interpreter itself does from 3.14 on; the process exit takes it down. The
// finalizing thread never leaves: a wait it runs (releasing a client during
// the exit, say) stays attached, so that it alone never parks.
class Detached final : public WaitCheck {
public:
    enum class Signals { Ignored, Checked };

    explicit Detached(Signals signals = Signals::Ignored);
    ~Detached();
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

    WaitCheck* check() { return checks_signals_ ? this : nullptr; }
    bool keep_waiting() override;

private:
    bool checks_signals_;
    PyThreadState* state_;  // null: stayed attached
    bool asked_thread_ = false;
    bool abandoned_ = false;
};

// Runs `work` detached from the interpreter and returns what it returns.
template <class Work>
decltype(auto) detached(Work&& work) {
    Detached guard;
    return work();
}

// The same for a wait that a call can abandon: `work(check)` hands `check`
// (possibly null) to the native wait.
template <class Work>
decltype(auto) detached_wait(Work&& work) {
    Detached guard(Detached::Signals::Checked);
    return work(guard.check());
}

// ---------------------------------------------------------------- borrows

class BorrowFlag {
public:
    BorrowFlag() = default;
    // Only values not yet visible to Python are moved (into their object).
    BorrowFlag(BorrowFlag&& other) noexcept : state(other.state.load(std::memory_order_relaxed)) {}
    BorrowFlag& operator=(BorrowFlag&&) = delete;

    // 0: free; n > 0: n shared borrows; -1: one exclusive borrow.
    std::atomic<std::int64_t> state{0};
};

class [[nodiscard]] Borrow {
public:
    enum class Kind { Shared, Exclusive };

    // RuntimeError "Already mutably borrowed" / "Already borrowed" on a conflict.
    static PyResult<Borrow> shared(BorrowFlag& flag);
    static PyResult<Borrow> exclusive(BorrowFlag& flag);
    // The exclusive borrow whose conflict is an InternalFailure.
    static PyResult<Borrow> exclusive_or_internal(BorrowFlag& flag);
    static PyResult<Borrow> take(Kind kind, BorrowFlag& flag) {
        return kind == Kind::Shared ? shared(flag) : exclusive(flag);
    }

    Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)), kind_(other.kind_) {}
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow();

private:
    Borrow(BorrowFlag* flag, Kind kind) : flag_(flag), kind_(kind) {}
    BorrowFlag* flag_;
    Kind kind_;
};

// ---------------------------------------------------------------- threads

// A number drawn once per thread from a process-wide counter: unlike a
// pthread id it is never reused after its thread ends.
std::uint64_t current_thread_number();

// The owner of an object of a thread-bound class, and its borrow flag.
struct ThreadBound {
    BorrowFlag borrow;
    std::uint64_t owner = current_thread_number();

    // InternalFailure "<class_path> is unsendable, but sent to another thread"
    // with the calling and the owning thread, when the caller is not the owner.
    PyResult<void> check_owner(const char* class_path) const;
    bool owned_by_caller() const { return owner == current_thread_number(); }
};

// The release rule of a thread-bound object on a foreign thread: reports
// "<class_path> is unsendable, but is being dropped on another thread" as an
// unraisable RuntimeError; the native value is left alone.
void report_foreign_release(PyObject* self, const char* class_path);

// ---------------------------------------------------------------- arguments

struct FunctionDesc {
    const char* class_name;
    const char* name;
    std::span<const char* const> params;
    std::size_t required;

    std::string full_name() const;
};

// Fills one slot per parameter with a borrowed reference, null where the
// argument is absent. TypeError with the interpreter-style texts for too many
// positional arguments, unknown or repeated keywords and missing arguments.
PyResult<void> match_arguments(const FunctionDesc& desc, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, std::span<PyObject*> slots);
// The same for a call that arrives as a tuple and a keyword dict.
PyResult<void> match_arguments(const FunctionDesc& desc, PyObject* args, PyObject* kwargs,
                               std::span<PyObject*> slots);

// Conversions by native type, without the argument-name prefix.
namespace convert {
PyResult<std::string_view> text(PyObject* object);  // borrows the str's UTF-8 form
PyResult<bool> boolean(PyObject* object);
PyResult<double> f64(PyObject* object);
float narrow_f32(double value);
PyResult<std::uint8_t> u8(PyObject* object);
PyResult<std::uint16_t> u16(PyObject* object);
PyResult<std::uint32_t> u32(PyObject* object);
PyResult<std::uint64_t> u64(PyObject* object);
// A sequence of exactly `out.size()` numbers, each rounded to f32.
PyResult<void> floats(PyObject* object, std::span<float> out);
PyResult<Bytes> payload_bytes(PyObject* object);  // bytes, bytearray or a sequence of u8
}  // namespace convert

// Float seconds to a duration, with the two InternalFailure texts.
PyResult<Duration> to_duration(double seconds);

// The matched arguments of one call, converted one at a time in parameter
// order. An absent optional argument takes the default given; a TypeError of
// a conversion is prefixed with the parameter's name.
template <std::size_t N>
class Arguments {
public:
    explicit Arguments(const FunctionDesc& desc) : desc_(desc) {}

    PyResult<void> match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return match_arguments(desc_, args, nargs, kwnames, slots_);
    }
    PyResult<void> match(PyObject* args, PyObject* kwargs) { return match_arguments(desc_, args, kwargs, slots_); }

    PyObject* object(std::size_t i) const { return slots_[i]; }
    bool given(std::size_t i) const { return slots_[i] != nullptr; }
    // Treats an explicit None as absent.
    void none_is_absent(std::size_t i) {
        if (slots_[i] == Py_None) slots_[i] = nullptr;
    }

    PyResult<std::string_view> text(std::size_t i) const { return named(i, convert::text(slots_[i])); }
    PyResult<bool> boolean(std::size_t i, bool fallback) const { return or_default(i, fallback, convert::boolean); }
    PyResult<double> f64(std::size_t i, double fallback) const { return or_default(i, fallback, convert::f64); }
    PyResult<double> f64(std::size_t i) const { return named(i, convert::f64(slots_[i])); }
    PyResult<std::uint16_t> u16(std::size_t i) const { return named(i, convert::u16(slots_[i])); }
    PyResult<std::uint32_t> u32(std::size_t i, std::uint32_t fallback) const {
        return or_default(i, fallback, convert::u32);
    }
    PyResult<std::uint64_t> u64(std::size_t i, std::uint64_t fallback) const {
        return or_default(i, fallback, convert::u64);
    }
    template <std::size_t M>
    PyResult<std::array<float, M>> floats(std::size_t i) const {
        std::array<float, M> out{};
        if (auto ok = convert::floats(slots_[i], out); !ok) return fail(std::move(ok).error().for_argument(name(i)));
        return out;
    }
    PyResult<Bytes> payload_bytes(std::size_t i) const { return named(i, convert::payload_bytes(slots_[i])); }
    // Any conversion of the module's own (record classes), prefixed the same way.
    template <class T>
    PyResult<T> with(std::size_t i, PyResult<T> (*conversion)(PyObject*)) const {
        return named(i, conversion(slots_[i]));
    }

private:
    const char* name(std::size_t i) const { return desc_.params[i]; }

    template <class T>
    PyResult<T> named(std::size_t i, PyResult<T>&& result) const {
        if (!result) return fail(std::move(result).error().for_argument(name(i)));
        return std::move(result).value();
    }
    template <class T>
    PyResult<T> or_default(std::size_t i, T fallback, PyResult<T> (*conversion)(PyObject*)) const {
        if (slots_[i] == nullptr) return fallback;
        return named(i, conversion(slots_[i]));
    }

    const FunctionDesc& desc_;
    std::array<PyObject*, N> slots_{};
};

// The "($self, ...)\n--\n\n" text-signature doc form.
#define ZELK_DOC(signature, body) signature "\n--\n\n" body

}  // namespace zelk::py
