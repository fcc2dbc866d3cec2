#include "serial_link.hpp"

namespace zelk {

Result<void, IoError> SerialLink::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto written = write(bytes);
        if (!written) return fail(std::move(written).error());
        if (*written == 0) return fail(IoError::other(WRITE_ZERO_TEXT));
        bytes = bytes.subspan(*written < bytes.size() ? *written : bytes.size());
    }
    return {};
}

}  // namespace zelk
