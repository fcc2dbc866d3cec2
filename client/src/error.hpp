#pragma once
// The client's error values: Error (a message with an optional chain of
// causes) and IoError (what a link operation reports).

#include <memory>
#include <string>

namespace zelk {

struct Error {
    std::string message;                 // the outermost message: what Python shows
    std::shared_ptr<const Error> cause;  // optional chain of causes
    // A broken expectation rather than a device or link failure: a thread the
    // system refused to create, a deadline beyond the clock, a failed write of
    // the calibration line. Python raises these as InternalFailure.
    bool internal = false;
    // A wait that its caller broke into (a WaitCheck said to stop): the
    // caller knows why and reports its own reason.
    bool abandoned = false;

    static Error msg(std::string text) { return Error{std::move(text), nullptr, false, false}; }
    static Error internal_failure(std::string text) { return Error{std::move(text), nullptr, true, false}; }
    static Error abandoned_wait() { return Error{"wait abandoned", nullptr, false, true}; }

    // This error, wrapped as the cause of a new outer message.
    Error context(std::string outer) const {
        return Error{std::move(outer), std::make_shared<const Error>(*this), internal, abandoned};
    }

    // "outer: cause: cause..." for logs and tests; Python shows only `message`.
    std::string chain_text() const {
        std::string text = message;
        for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
            text += ": ";
            text += e->message;
        }
        return text;
    }
};

// The text of an operating-system error: strerror's message followed by
// " (os error N)".
std::string os_error_text(int code);

struct IoError {
    enum class Kind { TimedOut, InvalidData, Other, Os };

    Kind kind = Kind::Other;
    int code = 0;  // errno value for Kind::Os
    std::string text;

    static IoError timed_out(std::string text) { return {Kind::TimedOut, 0, std::move(text)}; }
    static IoError invalid_data(std::string text) { return {Kind::InvalidData, 0, std::move(text)}; }
    static IoError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
    static IoError os(int code) { return {Kind::Os, code, os_error_text(code)}; }

    // The link's own no-data time-out, or an OS code that means one.
    bool is_timeout() const;
};

}  // namespace zelk
