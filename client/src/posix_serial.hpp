#pragma once
// The operating system's serial port on POSIX termios.
//
// open() takes the port for this process alone (TIOCEXCL, which root
// bypasses, plus an flock that it does not) and sets it raw: 8 data bits, no
// parity, one stop bit, no software or hardware flow control, receiver on,
// modem-control lines ignored, DTR and RTS low. What a caller then does to the
// lines (raise DTR, pause) is the caller's business.
//
// The descriptor stays non-blocking; reads and writes wait with poll for at
// most the read time-out:
//   read    returns at once with the bytes already received, otherwise waits
//           up to the time-out for the first byte; none gives a timed-out
//           "Operation timed out". A hang-up of the far end (POLLHUP, EIO, or
//           a read of zero bytes) fails with EIO's operating-system error, so
//           a dead line never reads as an endless series of time-outs.
//   write   one write(2); may be short. If the driver takes nothing for the
//           whole time-out, a timed-out "Operation timed out". A time-out
//           under one millisecond (0 in the port's millisecond setting)
//           means no write time-out: the write waits until the driver takes
//           bytes or the far end hangs up. Reads with such a time-out still
//           return at once. Once a stop is asked through the waker, and
//           until its thread has handled it, a write that has to wait fails
//           the same way when the stop's grace (STOP_GRACE) runs out first.
//   flush   waits until the driver's output queue is empty (TIOCOUTQ), for
//           at most the write time-out (DRAIN_LIMIT without one); gives up
//           at once at a stop, when the waker is signalled or when input is
//           waiting. Giving up is a timed-out error, which the I/O thread
//           ignores.
//   read_or_wake  as read, but the wait also watches the link's waker, an
//           eventfd, and when asked the port's room to write: either ends
//           it with 0 bytes. The eventfd is read (reset) only when the poll
//           reports it, so a read that finds bytes costs no more system
//           calls than read. A read time-out of 0 waits without limit here.
//   write_now  one write(2) without waiting: 0 when the driver is full.
// On a pseudo-terminal, which has no modem lines, drive_dtr and drive_rts
// succeed without effect; the sense_* operations report the driver's error.
//
// Closing. The kernel's last close of a serial device waits until the driver
// has sent its queued output, for up to the port's closing_wait (30 s unless
// root changed it); a USB device whose far end stopped reading never sends
// it. So before the last link on a port closes it, the output still queued
// gets the drain's bound to leave, and what the board has not taken by then
// is discarded. The same happens at the process's exit (std::atexit) for
// every port still open, whose owner may never release it; from then on
// nothing more is written to such a port. A pseudo-terminal's queue always
// reads as empty, so nothing is ever discarded there (a discard would drop
// what its reader has not read yet).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

#include "serial_link.hpp"
#include "unique_fd.hpp"

namespace zelk {

inline constexpr const char* PORT_TIMEOUT_TEXT = "Operation timed out";

// The drain's limit when writes have no time-out, and its pauses between
// looks at the output queue.
inline constexpr Duration DRAIN_LIMIT = Duration::from_millis(100);
inline constexpr Duration DRAIN_FIRST_PAUSE = Duration::from_nanos(100'000);
inline constexpr Duration DRAIN_LONGEST_PAUSE = Duration::from_millis(10);

// The port's waker: an eventfd whose count a wake-up raises.
class EventFdWaker final : public LinkWaker {
public:
    static Result<std::shared_ptr<EventFdWaker>, IoError> create();
    explicit EventFdWaker(UniqueFd fd) : fd_(std::move(fd)) {}
    void wake() override;
    // Resets the count, after a poll has reported it.
    void drain();
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
};

class PosixSerial final : public SerialLink {
public:
    // Opens `path` exactly as given (no prefix, no lookup). Fails with the
    // operating system's error, with EBUSY when another holder has the port,
    // or with an error naming the baud rate when the driver cannot set it.
    static Result<std::unique_ptr<PosixSerial>, IoError> open(const std::string& path, std::uint32_t baud,
                                                              Duration read_timeout);

    ~PosixSerial() override;
    int native_handle() const { return fd_.get(); }

    Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
    // Waits until everything written has left the driver's queue, within
    // the bounds above. Returns at once when nothing was written through
    // this link since its last successful drain; a drain that gave up or
    // failed is tried again by the next flush.
    Result<void, IoError> flush() override;
    Result<std::size_t, IoError> write_now(std::span<const std::uint8_t> bytes) override;
    Result<std::size_t, IoError> read_or_wake(std::span<std::uint8_t> buffer, Wait wait) override;
    std::shared_ptr<LinkWaker> waker() const override { return waker_; }

    std::optional<std::string> link_name() const override { return path_; }
    Result<std::uint32_t, IoError> current_baud() const override;
    Result<DataBits, IoError> current_data_bits() const override;
    Result<FlowControl, IoError> current_flow_control() const override;
    Result<Parity, IoError> current_parity() const override;
    Result<StopBits, IoError> current_stop_bits() const override;
    Duration current_read_timeout() const override { return read_timeout_; }

    Result<void, IoError> change_baud(std::uint32_t baud) override;
    Result<void, IoError> change_data_bits(DataBits bits) override;
    Result<void, IoError> change_flow_control(FlowControl flow) override;
    Result<void, IoError> change_parity(Parity parity) override;
    Result<void, IoError> change_stop_bits(StopBits bits) override;
    Result<void, IoError> change_read_timeout(Duration timeout) override;

    Result<void, IoError> drive_rts(bool level) override;
    Result<void, IoError> drive_dtr(bool level) override;
    Result<bool, IoError> sense_cts() override;
    Result<bool, IoError> sense_dsr() override;
    Result<bool, IoError> sense_ring() override;
    Result<bool, IoError> sense_carrier() override;

    Result<std::uint32_t, IoError> input_waiting() const override;
    Result<std::uint32_t, IoError> output_waiting() const override;
    Result<void, IoError> discard_buffers(ClearBuffer which) override;

    // A second link on the same open port (same settings, same exclusive
    // hold), with its own copy of the read time-out.
    Result<std::unique_ptr<SerialLink>, IoError> duplicate() const override;

    Result<void, IoError> begin_break() override;
    Result<void, IoError> end_break() override;

private:
    // Counts the links on one open port. The kernel keeps a terminal's
    // exclusive flag for as long as its tty lives, which for a
    // pseudo-terminal is as long as the master side is open; so the last link
    // to go clears it, or nobody but root could open the port again.
    struct Holders {
        std::atomic<int> count{1};
        std::atomic<bool> duplicated{false};  // ever held by more than one link
        // Held around each write(2). Once the process's exit has shut it,
        // nothing more is written, so what the exit discarded stays gone.
        std::mutex write_gate;
        bool gate_shut = false;
        // Only the process that opened the port discards its output: a
        // forked child shares the device but not what it is for.
        pid_t opened_by = ::getpid();
    };
    class OpenPorts;
    friend class OpenPorts;

    PosixSerial(UniqueFd fd, std::string path, Duration read_timeout, std::shared_ptr<Holders> holders,
                std::shared_ptr<EventFdWaker> waker)
        : fd_(std::move(fd)),
          path_(std::move(path)),
          read_timeout_(read_timeout),
          holders_(std::move(holders)),
          waker_(std::move(waker)) {
        enlist();
    }
    void enlist();

    // `waker` and `room` (POLLOUT or 0) also end the wait, with 0 bytes.
    Result<std::size_t, IoError> read_within(std::span<std::uint8_t> buffer, std::optional<Duration> timeout,
                                             EventFdWaker* waker, short room);

    // Empty when writes wait without limit.
    std::optional<Duration> write_timeout() const;
    // The write time-out, or DRAIN_LIMIT without one.
    Duration drain_bound() const { return write_timeout().value_or(DRAIN_LIMIT); }
    // One write(2) through the gate: EIO once the gate is shut.
    ssize_t gated_write(std::span<const std::uint8_t> bytes);

    // What ends a drain before the output queue is empty or the deadline.
    enum class DrainEnds {
        AtDeadline,       // nothing else: the port is closing
        AtStopWorkInput,  // also a stop, queued work or waiting input
    };
    Result<void, IoError> drain_until(std::optional<Instant> deadline, DrainEnds ends);
    // Gives the queued output until `since` + the drain's bound to leave,
    // then discards what is still queued.
    void settle_output(Instant since);
    Result<void, IoError> drive_line(int line, bool level);
    Result<bool, IoError> sense_line(int line);

    UniqueFd fd_;
    std::string path_;
    Duration read_timeout_;
    std::shared_ptr<Holders> holders_;
    std::shared_ptr<EventFdWaker> waker_;
    bool undrained_ = false;      // written since the last successful drain
    bool input_drained_ = false;  // the last read left nothing behind (short, or timed out)
};

}  // namespace zelk
