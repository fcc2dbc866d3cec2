/*
 * Builds operating-system error texts and decides which link errors count as time-outs.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace zelk {

std::string os_error_text(int code) {
    char buf[256];
    // The GNU strerror_r returns the message, possibly not in buf.
    const char* message = strerror_r(code, buf, sizeof buf);
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text.append(" (os error ").append(std::to_string(code)).append(")");
    return text;
}

bool IoError::is_timeout() const {
    if (kind == Kind::TimedOut) return true;
    // EAGAIN and EWOULDBLOCK count as time-outs too.
    return kind == Kind::Os && (code == ETIMEDOUT || code == EAGAIN || code == EWOULDBLOCK);
}

}  // namespace zelk
