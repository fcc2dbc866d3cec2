// A port whose output never drains, as a USB serial device's does when its
// far end stops reading: the driver reports a byte still queued for ever. A
// pseudo-terminal's queue is always empty, so this binary puts its own
// ioctl() in front of the C library's and answers TIOCOUTQ for one
// descriptor; every other call goes to the system as usual.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <thread>

#include "posix_serial.hpp"
#include "../pty_fixture.hpp"

namespace {
std::atomic<int> never_drained_fd{-1};
std::atomic<long> queue_looks{0};
}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && fd >= 0 && fd == never_drained_fd.load()) {
        queue_looks.fetch_add(1);
        *static_cast<int*>(argument) = 1;
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

namespace zelk {
namespace {

using testing::seconds_since;
using Bytes = std::vector<std::uint8_t>;

class NeverDrainedPort : public testing::PtyFixture {
protected:
    std::unique_ptr<PosixSerial> open_port(Duration timeout) {
        auto port = PosixSerial::open(path, 2'000'000, timeout);
        EXPECT_TRUE(port) << (port ? "" : port.error().text);
        if (!port) return nullptr;
        never_drained_fd = (*port)->native_handle();
        return std::move(port).value();
    }
    void TearDown() override { never_drained_fd = -1; }
};

// The drain gives up at the write time-out, or at 100 ms when writes have
// none; giving up is a timed-out error, and the next flush tries again.
TEST_F(NeverDrainedPort, TheDrainGivesUpAtTheWriteTimeOut) {
    struct Case {
        const char* name;
        Duration timeout;
        double limit;
    };
    const Case cases[] = {
        {"time-out 0.3 s", Duration::from_millis(300), 0.3},
        {"no write time-out", Duration{}, DRAIN_LIMIT.as_secs_f64()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto port = open_port(c.timeout);
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->write_all(Bytes{1, 2, 3}));
        for (int attempt = 0; attempt < 2; ++attempt) {
            const long looks = queue_looks.load();
            const auto start = std::chrono::steady_clock::now();
            auto flushed = port->flush();
            const double took = seconds_since(start);
            ASSERT_FALSE(flushed);
            EXPECT_EQ(flushed.error().kind, IoError::Kind::TimedOut);
            EXPECT_GE(took, c.limit - 0.01);
            EXPECT_LT(took, c.limit + 1.0);
            EXPECT_GT(queue_looks.load(), looks);
        }
    }
}

// A drain with nothing written since the last successful one asks the port
// nothing at all.
TEST_F(NeverDrainedPort, NothingWrittenCostsNoLookAtTheQueue) {
    auto port = open_port(Duration::from_millis(100));
    ASSERT_TRUE(port);
    const long looks = queue_looks.load();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(port->flush());
    EXPECT_EQ(queue_looks.load(), looks);
}

// A stop ends the drain at once, and so does work queued for the thread,
// whose signal the drain leaves for the thread's next wait for input.
TEST_F(NeverDrainedPort, AStopOrAWakeUpEndsTheDrainAtOnce) {
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "wake-up");
        auto port = open_port(Duration::from_secs(30));
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->write_all(Bytes{1, 2, 3}));
        auto waker = port->waker();
        std::thread asker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (stop)
                waker->ask_stop();
            else
                waker->wake();
        });
        const auto start = std::chrono::steady_clock::now();
        auto flushed = port->flush();
        const double took = seconds_since(start);
        asker.join();
        EXPECT_FALSE(flushed);
        EXPECT_GE(took, 0.19);
        EXPECT_LT(took, 5.0);
        std::uint8_t buffer[8];
        auto read = port->read_or_wake(buffer, SerialLink::Wait::ForInputOrWake);
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(*read, 0u);
        // While the stop is not handled, a drain ends without waiting.
        if (stop) {
            const auto again = std::chrono::steady_clock::now();
            EXPECT_FALSE(port->flush());
            EXPECT_LT(seconds_since(again), 1.0);
        }
    }
}

}  // namespace
}  // namespace zelk
