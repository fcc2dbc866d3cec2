// A port whose output never drains, as a USB serial device's does when its
// far end stops reading: the driver reports a byte still queued for ever. A
// pseudo-terminal's queue is always empty, so this binary puts its own
// ioctl() in front of the C library's and answers TIOCOUTQ for one
// descriptor, until that descriptor's output is discarded; its tcflush()
// records each discard. Every other call goes to the system as usual.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <thread>

#include "posix_serial.hpp"
#include "../pty_fixture.hpp"

namespace {
std::atomic<int> never_drained_fd{-1};
std::atomic<long> queue_looks{0};
std::atomic<int> output_discards{0};  // of never_drained_fd
}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && fd >= 0 && fd == never_drained_fd.load()) {
        queue_looks.fetch_add(1);
        *static_cast<int*>(argument) = output_discards.load() == 0 ? 1 : 0;
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

extern "C" int tcflush(int fd, int queue) noexcept {
    if (fd >= 0 && fd == never_drained_fd.load() && (queue == TCOFLUSH || queue == TCIOFLUSH))
        output_discards.fetch_add(1);
    return static_cast<int>(syscall(SYS_ioctl, fd, TCFLSH, queue));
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
        output_discards = 0;
        never_drained_fd = (*port)->native_handle();
        return std::move(port).value();
    }
    // The port as a pseudo-terminal again, so that closing it costs nothing.
    static void let_drain() { never_drained_fd = -1; }
    void TearDown() override { let_drain(); }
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
// nothing at all, and neither does the close.
TEST_F(NeverDrainedPort, NothingWrittenCostsNoLookAtTheQueue) {
    auto port = open_port(Duration::from_millis(100));
    ASSERT_TRUE(port);
    const long looks = queue_looks.load();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(port->flush());
    port.reset();
    EXPECT_EQ(queue_looks.load(), looks);
    EXPECT_EQ(output_discards.load(), 0);
}

// A stop ends the drain at once, and so do work queued for the thread, whose
// signal the drain leaves for the thread's next wait for input, and input
// waiting to be read, which that wait then finds.
TEST_F(NeverDrainedPort, AStopAWakeUpOrInputEndsTheDrainAtOnce) {
    enum class Ender { Stop, WakeUp, Input };
    for (const Ender ender : {Ender::Stop, Ender::WakeUp, Ender::Input}) {
        SCOPED_TRACE(ender == Ender::Stop ? "stop" : ender == Ender::WakeUp ? "wake-up" : "input");
        auto port = open_port(Duration::from_secs(30));
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->write_all(Bytes{1, 2, 3}));
        auto waker = port->waker();
        std::thread asker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            switch (ender) {
                case Ender::Stop: waker->ask_stop(); break;
                case Ender::WakeUp: waker->wake(); break;
                case Ender::Input: master_write(Bytes{7, 8}); break;
            }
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
        EXPECT_EQ(*read, ender == Ender::Input ? 2u : 0u);
        // While the stop is not handled, a drain ends without waiting.
        if (ender == Ender::Stop) {
            const auto again = std::chrono::steady_clock::now();
            EXPECT_FALSE(port->flush());
            EXPECT_LT(seconds_since(again), 1.0);
        }
        let_drain();
    }
}

// Closing the port gives the output still queued the drain's bound to leave,
// and then discards it, so that the kernel's close does not wait for it; a
// queue that empties in time, and a stop, discard nothing early.
TEST_F(NeverDrainedPort, ClosingDiscardsWhatIsStillQueuedAfterTheDrainsBound) {
    struct Case {
        const char* name;
        Duration timeout;
        bool drains;  // the queue empties 50 ms into the close
        bool stop;    // a stop is asked and not handled before the close
        double at_least, below;
        int discards;
    };
    const Case cases[] = {
        {"time-out 0.3 s", Duration::from_millis(300), false, false, 0.29, 1.3, 1},
        {"no write time-out", Duration{}, false, false, 0.09, 1.1, 1},
        {"after a stop", Duration::from_millis(300), false, true, 0.29, 1.3, 1},
        {"the queue empties in time", Duration::from_millis(300), true, false, 0.04, 0.25, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto port = open_port(c.timeout);
        ASSERT_TRUE(port);
        ASSERT_TRUE(port->write_all(Bytes{1, 2, 3}));
        if (c.stop) port->waker()->ask_stop();
        std::thread drainer;
        if (c.drains) {
            drainer = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                let_drain();
            });
        }
        const auto start = std::chrono::steady_clock::now();
        port.reset();
        const double took = seconds_since(start);
        if (drainer.joinable()) drainer.join();
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(output_discards.load(), c.discards);
        let_drain();
    }
}

// A link duplicated from the port leaves the queue alone while the other
// still holds the port.
TEST_F(NeverDrainedPort, OnlyTheLastLinkOnThePortSettlesItsOutput) {
    auto port = open_port(Duration::from_millis(100));
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->write_all(Bytes{1, 2, 3}));
    auto copy = port->duplicate();
    ASSERT_TRUE(copy) << copy.error().text;
    const auto start = std::chrono::steady_clock::now();
    copy->reset();
    EXPECT_LT(seconds_since(start), 0.05);
    EXPECT_EQ(output_discards.load(), 0);
    port.reset();
    EXPECT_EQ(output_discards.load(), 1);
}

// The process's exit settles every port still open, one that its owner
// never released included, and from then on nothing more is written to it:
// a thread that keeps writing finds the port shut. The child reports through
// its exit status, set by a handler that runs after the port's.
namespace exit_check {
std::atomic<bool> written_after_discard{false};
std::atomic<bool> written_before_exit{false};

void report() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the writer's chance to write again
    if (output_discards.load() != 1) ::_exit(2);
    if (written_after_discard.load()) ::_exit(3);
    if (!written_before_exit.load()) ::_exit(4);
    ::_exit(0);
}
}  // namespace exit_check

TEST_F(NeverDrainedPort, TheExitSettlesAPortNeverReleasedAndStopsItsWrites) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [&] {
        (void)std::atexit(exit_check::report);  // before the port's own: runs after it
        auto port = open_port(Duration{});
        if (!port) ::_exit(5);
        SerialLink* link = port.release();  // never released
        std::thread([link] {
            const Bytes frame{1, 2, 3};
            for (;;) {
                const bool discarded = output_discards.load() != 0;
                auto written = link->write_now(frame);
                if (written && *written > 0) {
                    exit_check::written_before_exit = true;
                    if (discarded) exit_check::written_after_discard = true;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }).detach();
        while (!exit_check::written_before_exit.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A child forked while the port is open exits without touching it: a
// discard there would drop its parent's output (on a pseudo-terminal, what
// the far end has not read yet).
TEST_F(NeverDrainedPort, AForkedChildsExitLeavesItsParentsPortAlone) {
    auto port = open_port(Duration::from_millis(100));
    ASSERT_TRUE(port);
    ASSERT_TRUE(port->write_all(Bytes{1, 2, 3}));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(master_read(3), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace zelk
