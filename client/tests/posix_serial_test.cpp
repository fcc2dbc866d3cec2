/*
 * Exercises PosixSerial on a pseudo-terminal whose master side the PtyFixture hands to the test,
 * so the test plays the far end with master_write, master_read and master.reset. Each test opens
 * the fixture's path through open_port or PosixSerial::open, then checks line settings through the
 * port's accessors and through raw termios, and drives reads, writes, flushes, queue counts and
 * the waker's stop handshake. Results are Result values whose IoError carries a kind, an errno
 * code and a text, and the tests compare all three, including the "(os error N)" suffix on
 * operating-system failures.
 */
#include "posix_serial.hpp"
#include "pty_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelk {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testing::seconds_since;

class PtyTest : public testing::PtyFixture {
protected:
    // Opens the fixture's pty path with the given read time-out and baud rate. A failure is
    // recorded as a non-fatal expectation showing the OS text and comes back as nullptr, so
    // callers still need their own ASSERT_TRUE(port).
    std::unique_ptr<PosixSerial> open_port(Duration timeout = Duration::from_millis(100),
                                           std::uint32_t baud = 2'000'000) {
        auto port = PosixSerial::open(path, baud, timeout);
        EXPECT_TRUE(port) << (port ? "" : port.error().text);
        return port ? std::move(port).value() : nullptr;
    }

    // The 256 values 0 through 255 in order, so any byte that a raw-mode setting would translate,
    // strip or swallow shows up as a mismatch.
    static Bytes every_byte_value() {
        Bytes bytes(256);
        for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
        return bytes;
    }
};

// The settings are checked twice, once through the port's accessors and once through tcgetattr on
// its descriptor, so both must agree on raw 8N1 without flow control.
TEST_F(PtyTest, OpensRawEightNoneOneWithoutFlowControl) {
    auto port = open_port();
    ASSERT_TRUE(port);
    EXPECT_EQ(port->link_name(), std::optional<std::string>(path));
    EXPECT_EQ(port->current_read_timeout(), Duration::from_millis(100));
    EXPECT_EQ(*port->current_baud(), 2000000u);
    EXPECT_EQ(*port->current_data_bits(), DataBits::Eight);
    EXPECT_EQ(*port->current_parity(), Parity::None);
    EXPECT_EQ(*port->current_stop_bits(), StopBits::One);
    EXPECT_EQ(*port->current_flow_control(), FlowControl::None);

    termios tio{};
    ASSERT_EQ(::tcgetattr(port->native_handle(), &tio), 0);
    // Each of these input flags would rewrite or drop incoming bytes (CR/NL mapping, stripping to
    // seven bits, parity checking, break signalling, XON/XOFF), so all must be clear.
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | BRKINT), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    // Non-canonical with no echo, signal characters or extended processing, so bytes reach read as
    // they arrive instead of a line at a time.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // CLOCAL ignores modem-control lines and CREAD enables the receiver; both must be set, while
    // CRTSCTS hardware flow control must be off.
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
}

TEST_F(PtyTest, LineSettingsChangeAndReadBack) {
    auto port = open_port();
    ASSERT_TRUE(port);
    // Standard rates, the top of the table, and rates without a B-constant.
    for (std::uint32_t baud : {9600u, 115200u, 921600u, 2000000u, 4000000u, 250000u, 1234567u}) {
        // The loop ends on 1234567, the rate the check at the end of this test expects to have
        // outlived the later stop-bit, flow-control and refused data-bit and parity changes.
        ASSERT_TRUE(port->change_baud(baud)) << baud;
        EXPECT_EQ(*port->current_baud(), baud);
    }
    // A zero rate is refused by the port itself with kind Other, not passed to the driver as an OS
    // error.
    auto zero = port->change_baud(0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, IoError::Kind::Other);

    ASSERT_TRUE(port->change_stop_bits(StopBits::Two));
    ASSERT_TRUE(port->change_flow_control(FlowControl::Software));
    EXPECT_EQ(*port->current_stop_bits(), StopBits::Two);
    EXPECT_EQ(*port->current_flow_control(), FlowControl::Software);
    ASSERT_TRUE(port->change_flow_control(FlowControl::None));
    EXPECT_EQ(*port->current_flow_control(), FlowControl::None);

    // The pty driver forces 8 bits without parity: a refused setting is an
    // error, not a quiet success, and the old one stays.
    auto seven = port->change_data_bits(DataBits::Seven);
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().code, EINVAL);
    auto odd = port->change_parity(Parity::Odd);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().code, EINVAL);
    EXPECT_EQ(*port->current_data_bits(), DataBits::Eight);
    EXPECT_EQ(*port->current_parity(), Parity::None);
    EXPECT_EQ(*port->current_baud(), 1234567u);  // a custom rate survives other changes

    ASSERT_TRUE(port->change_read_timeout(Duration::from_millis(7)));
    EXPECT_EQ(port->current_read_timeout(), Duration::from_millis(7));
}

TEST_F(PtyTest, ReadWithoutTrafficTimesOut) {
    auto port = open_port(Duration::from_millis(100));
    ASSERT_TRUE(port);
    std::uint8_t buffer[16];
    const auto start = std::chrono::steady_clock::now();
    auto got = port->read(buffer);
    // The elapsed time must reach the 100 ms time-out, less 5 ms of slack, and stay well under a
    // second.
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(got.error().text, "Operation timed out");
    EXPECT_GE(elapsed, 0.095);
    EXPECT_LT(elapsed, 1.0);
}

TEST_F(PtyTest, ReadReturnsWhatIsThereWithoutWaitingForMore) {
    // With a 5 s time-out, a read that waited to fill the 64-byte buffer would run the full 5 s;
    // the 2 s bound shows each read returns whatever is there. The loop allows the five bytes to
    // arrive over several reads.
    auto port = open_port(Duration::from_secs(5));
    ASSERT_TRUE(port);
    master_write({1, 2, 3, 4, 5});
    std::uint8_t buffer[64];
    const auto start = std::chrono::steady_clock::now();
    Bytes received;
    while (received.size() < 5) {
        auto got = port->read(buffer);
        ASSERT_TRUE(got) << got.error().text;
        received.insert(received.end(), buffer, buffer + *got);
    }
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(received, (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(PtyTest, EveryByteValuePassesUntranslatedBothWays) {
    auto port = open_port(Duration::from_millis(500));
    ASSERT_TRUE(port);
    const Bytes all = every_byte_value();

    master_write(all);
    Bytes received;
    std::uint8_t buffer[100];
    while (received.size() < all.size()) {
        auto got = port->read(buffer);
        ASSERT_TRUE(got) << got.error().text;
        received.insert(received.end(), buffer, buffer + *got);
    }
    EXPECT_EQ(received, all);

    // The echo runs back the other way: written by the port, drained, then read on the master
    // side.
    ASSERT_TRUE(port->write_all(all));
    ASSERT_TRUE(port->flush());
    EXPECT_EQ(master_read(all.size()), all);
    // A poll of 50 ms that finds nothing more on the master shows exactly 256 bytes came out, with
    // nothing inserted such as a CR before each NL.
    pollfd entry{master.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 50), 0) << "bytes added on the way out";
}

TEST_F(PtyTest, ModemLinesAndQueues) {
    auto port = open_port();
    ASSERT_TRUE(port);
    // A pseudo-terminal has no modem lines; driving them is still accepted.
    EXPECT_TRUE(port->drive_dtr(true));
    EXPECT_TRUE(port->drive_dtr(false));
    EXPECT_TRUE(port->drive_rts(true));

    master_write({9, 8, 7, 6, 5, 4, 3});
    // Waits up to 100 × 5 ms = 500 ms for the seven bytes to reach the port's input queue before
    // checking the count.
    for (int i = 0; i < 100 && *port->input_waiting() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*port->input_waiting(), 7u);
    EXPECT_EQ(*port->output_waiting(), 0u);
    ASSERT_TRUE(port->discard_buffers(ClearBuffer::Input));
    EXPECT_EQ(*port->input_waiting(), 0u);
    std::uint8_t buffer[8];
    // After the input queue is discarded, this 100 ms read times out, so the bytes are gone from
    // the port and not merely left out of the count.
    EXPECT_FALSE(port->read(buffer));
}

TEST_F(PtyTest, WriteThatTheFarEndNeverTakesTimesOut) {
    auto port = open_port(Duration::from_millis(100));
    ASSERT_TRUE(port);
    // The master never reads, so the pty's buffers fill and stay full.
    auto wrote = port->write_all(Bytes(4 << 20, 0x55));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().kind, IoError::Kind::TimedOut);
    EXPECT_EQ(wrote.error().text, "Operation timed out");
}

// A zero time-out makes reads poll, but a write must wait for a far end that
// drains slowly (as a line at its baud rate does) instead of failing as soon
// as the driver's buffer is full.
TEST_F(PtyTest, ZeroTimeoutWritesWaitForASlowFarEndWhileReadsReturnAtOnce) {
    // Duration{} is the zero time-out.
    auto port = open_port(Duration{});
    ASSERT_TRUE(port);
    std::uint8_t buffer[16];
    auto none = port->read(buffer);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, IoError::Kind::TimedOut);

    Bytes sent(256 << 10);
    // A pattern with period 251, which lines up neither with the 2048-byte pieces nor with 256, so
    // a dropped or repeated piece changes the bytes compared; e.g. byte 36 is 252 % 251 = 1.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 % 251);
    Bytes received;
    std::thread far_end([&] {
        // About 1 MB/s: a small piece every couple of milliseconds.
        while (received.size() < sent.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const Bytes piece = master_read(std::min<std::size_t>(2048, sent.size() - received.size()));
            // An empty read stops the far end and leaves received short, so the comparison below
            // fails instead of the thread spinning.
            if (piece.empty()) break;
            received.insert(received.end(), piece.begin(), piece.end());
        }
    });
    auto wrote = port->write_all(sent);
    far_end.join();
    ASSERT_TRUE(wrote) << wrote.error().text;
    EXPECT_EQ(received, sent);
}

// A board that takes no more bytes: the port's output is suspended, so not
// even a short write finds room. Writes without time-out wait for it until a
// stop is asked; then they end, timed out, within the stop's grace, unless
// the stop was handled before they began.
TEST_F(PtyTest, AWriteWithoutTimeOutWaitsForTheBoardUntilAStopsGraceRunsOut) {
    enum class Stop { None, DuringTheWrite, BeforeTheWrite, HandledBeforeTheWrite };
    struct Case {
        const char* name;
        Stop stop;
    };
    const Case cases[] = {
        {"no stop", Stop::None},
        {"a stop during the write", Stop::DuringTheWrite},
        {"a stop not yet handled when the write begins", Stop::BeforeTheWrite},
        {"a stop handled before the write began", Stop::HandledBeforeTheWrite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the fixture's SetUp again so each case starts from it.
        SetUp();
        auto port = open_port(Duration{});
        ASSERT_TRUE(port);
        // TCOOFF suspends the port's output, so the pty takes none of the ten bytes until TCOON.
        ASSERT_EQ(::tcflow(port->native_handle(), TCOOFF), 0);
        auto waker = port->waker();
        if (c.stop == Stop::BeforeTheWrite || c.stop == Stop::HandledBeforeTheWrite) waker->ask_stop();
        // Reports the current asked count as handled, so this case's stop is already dealt with
        // when the write starts.
        if (c.stop == Stop::HandledBeforeTheWrite) waker->stops_handled(waker->stops_asked());

        const auto start = std::chrono::steady_clock::now();
        std::optional<Result<void, IoError>> wrote;
        std::thread writer([&] { wrote = port->write_all(Bytes(10, 0x55)); });
        // Gives the writer 300 ms to begin waiting before the case does anything more.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (c.stop == Stop::DuringTheWrite) {
            waker->ask_stop();
            writer.join();
            const double ended = seconds_since(start);
            // The write cannot end before the stop asked at 300 ms plus STOP_GRACE; 10 ms of slack
            // covers clock granularity, and 2 s bounds the wait from above.
            EXPECT_GE(ended, 0.3 + STOP_GRACE.as_secs_f64() - 0.01);
            EXPECT_LT(ended, 2.0);
        } else if (c.stop == Stop::BeforeTheWrite) {
            // A stop asked before the write but not yet handled ends the write without another
            // ask.
            writer.join();
        } else {
            // Still waiting, whatever wakes the link meanwhile; the board then
            // takes the bytes.
            waker->wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Resuming output lets the waiting write finish, and the master then reads the same
            // ten bytes.
            ASSERT_EQ(::tcflow(port->native_handle(), TCOON), 0);
            writer.join();
            EXPECT_EQ(master_read(10), Bytes(10, 0x55));
        }
        ASSERT_TRUE(wrote.has_value());
        if (c.stop == Stop::DuringTheWrite || c.stop == Stop::BeforeTheWrite) {
            ASSERT_FALSE(*wrote);
            EXPECT_EQ(wrote->error().kind, IoError::Kind::TimedOut);
            EXPECT_EQ(wrote->error().text, "Operation timed out");
        } else {
            EXPECT_TRUE(*wrote) << wrote->error().text;
        }
        // A wake-up the write took is given back: the next wait for input
        // ends at once.
        if (c.stop != Stop::BeforeTheWrite && c.stop != Stop::HandledBeforeTheWrite) {
            std::uint8_t buffer[8];
            const auto before_read = std::chrono::steady_clock::now();
            auto read = port->read_or_wake(buffer, SerialLink::Wait::ForInputOrWake);
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(*read, 0u);
            EXPECT_LT(seconds_since(before_read), 1.0);
        }
    }
}

// A drain on a hung-up line fails, which shows whether flush asked the port
// at all: only bytes written since the last successful drain make it do so.
TEST(PosixSerialFlush, DrainsOnlyWhatWasWrittenSinceTheLastDrain) {
    struct Case {
        const char* name;
        bool write_first;
        bool flush_before_hang_up;
        bool flush_ok_after_hang_up;
    };
    const Case cases[] = {
        {"nothing written", false, false, true},
        {"written, not drained", true, false, false},
        {"written and drained", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its own pty pair, so it has its own master to hang up.
        testing::PtyPair pty;
        ASSERT_TRUE(pty.ok());
        auto port = PosixSerial::open(pty.path, 2'000'000, Duration::from_millis(100));
        ASSERT_TRUE(port) << port.error().text;
        if (c.write_first) {
            ASSERT_TRUE((*port)->write_all(Bytes{1, 2, 3}));
        }
        if (c.flush_before_hang_up) {
            ASSERT_TRUE((*port)->flush());
        }
        // Closing the master hangs up the line, so any drain asked of the port from here on fails
        // with EIO.
        pty.master.reset();
        auto flushed = (*port)->flush();
        // Only "written, not drained" expects a failure: in the other cases no bytes are pending
        // since the last drain, so flush succeeds without asking the port.
        EXPECT_EQ(flushed.ok(), c.flush_ok_after_hang_up);
        if (!flushed) {
            EXPECT_EQ(flushed.error().text, "Input/output error (os error 5)");
        }
    }
}

TEST_F(PtyTest, PortIsHeldExclusivelyUntilItsLastLinkCloses) {
    auto first = open_port();
    ASSERT_TRUE(first);
    // While the first link is open, a second open of the same path is refused with EBUSY.
    auto second = PosixSerial::open(path, 2'000'000, Duration::from_millis(100));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EBUSY);
    EXPECT_EQ(second.error().text, "Device or resource busy (os error 16)");

    // The duplicate keeps the port held after the first link is released, so a fresh open still
    // fails, yet the duplicate reads the master's byte on its own.
    auto duplicate = first->duplicate();
    ASSERT_TRUE(duplicate);
    first.reset();
    EXPECT_FALSE(PosixSerial::open(path, 2'000'000, Duration::from_millis(100)));
    master_write({42});
    std::uint8_t byte = 0;
    ASSERT_TRUE((*duplicate)->read({&byte, 1}));
    EXPECT_EQ(byte, 42);

    // Releasing the last link frees the port, and a new open succeeds.
    duplicate.value().reset();
    EXPECT_TRUE(open_port());
}

// Root passes TIOCEXCL's check, so the flag's own behaviour shows only to
// another user: refused while the port is open, admitted once it is closed.
TEST_F(PtyTest, OtherUsersAreRefusedOnlyWhileThePortIsOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    // World read-write access, so file permissions cannot refuse the other user and only the
    // exclusive hold can.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The child switches to user and group 65534 and tries a plain open; its exit code is 0 on
    // success, the errno on failure, or 100 if the switch failed. The parent returns that code, or
    // -1 if the child did not exit normally.
    auto open_as_nobody = [&]() -> int {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            ::_exit(fd >= 0 ? 0 : errno);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {
        auto port = open_port();
        ASSERT_TRUE(port);
        EXPECT_EQ(open_as_nobody(), EBUSY);
    }
    // The port closed at the end of the block above, so the same open is now admitted.
    EXPECT_EQ(open_as_nobody(), 0);
}

TEST(PosixSerialOpen, FailuresReadAsOperatingSystemErrors) {
    struct Case {
        const char* path;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"/dev/zelk-no-such-port", ENOENT, "No such file or directory (os error 2)"},
        {"/dev/null", ENOTTY, "Inappropriate ioctl for device (os error 25)"},
    };
    for (const auto& c : cases) {
        auto port = PosixSerial::open(c.path, 2'000'000, Duration::from_millis(100));
        ASSERT_FALSE(port) << c.path;
        EXPECT_EQ(port.error().kind, IoError::Kind::Os) << c.path;
        EXPECT_EQ(port.error().code, c.code) << c.path;
        EXPECT_EQ(port.error().text, c.text) << c.path;
    }
}

TEST_F(PtyTest, FarEndClosingEndsAReadWithAnError) {
    auto port = open_port(Duration::from_secs(5));
    ASSERT_TRUE(port);
    // Closing the master after 100 ms must end the 5 s read early with EIO, reported as an OS
    // error and not as a time-out.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        master.reset();
    });
    std::uint8_t buffer[16];
    const auto start = std::chrono::steady_clock::now();
    auto got = port->read(buffer);
    const double elapsed = seconds_since(start);
    closer.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoError::Kind::Os);
    EXPECT_FALSE(got.error().is_timeout());
    EXPECT_EQ(got.error().text, "Input/output error (os error 5)");
    EXPECT_LT(elapsed, 3.0);

    // Later reads and writes fail at once too, instead of waiting.
    EXPECT_FALSE(port->read(buffer));
    EXPECT_FALSE(port->write_all(Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace zelk
