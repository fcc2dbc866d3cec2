#pragma once
// A pseudo-terminal pair: the test plays the device on the master side and
// opens the slave path as the port.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "posix_serial.hpp"

namespace zelk::testing {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A raw pseudo-terminal pair: `master` is the device's side, `path` names
// the slave. On failure `error` holds the failing step and errno.
struct PtyPair {
    PtyPair() {
        UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        char name[128];
        termios tio{};
        const char* failed = nullptr;
        if (!fd.valid())
            failed = "posix_openpt";
        else if (::grantpt(fd.get()) != 0)
            failed = "grantpt";
        else if (::unlockpt(fd.get()) != 0)
            failed = "unlockpt";
        else if (::ptsname_r(fd.get(), name, sizeof name) != 0)
            failed = "ptsname_r";
        else if (::tcgetattr(fd.get(), &tio) != 0)
            failed = "tcgetattr";
        if (!failed) {
            ::cfmakeraw(&tio);
            if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) failed = "tcsetattr";
        }
        if (failed) {
            error = std::string(failed) + ": errno " + std::to_string(errno);
            return;
        }
        master = std::move(fd);
        path = name;
    }
    bool ok() const { return master.valid(); }

    UniqueFd master;
    std::string path;
    std::string error;
};

class PtyFixture : public ::testing::Test {
protected:
    using Bytes = std::vector<std::uint8_t>;

    void SetUp() override {
        PtyPair pty;
        ASSERT_TRUE(pty.ok()) << pty.error;
        master = std::move(pty.master);
        path = pty.path;
    }

    void master_write(const Bytes& bytes) {
        ASSERT_EQ(::write(master.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Exactly `count` bytes from the master side, or fewer once `limit_seconds` have passed.
    Bytes master_read(std::size_t count, double limit_seconds = 5.0) {
        Bytes bytes;
        const auto start = std::chrono::steady_clock::now();
        while (bytes.size() < count && seconds_since(start) < limit_seconds) {
            pollfd entry{master.get(), POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) continue;
            std::uint8_t chunk[512];
            const ssize_t got = ::read(master.get(), chunk, std::min(sizeof chunk, count - bytes.size()));
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        return bytes;
    }

    UniqueFd master;
    std::string path;
};

}  // namespace zelk::testing
