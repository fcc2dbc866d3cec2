#pragma once
// The byte link a DeviceClient drives: the operating system's serial port
// (PosixSerial) or the simulated port (MockSerial). The I/O thread uses only
// read_or_wake, write_all and flush; the rest is the port's full set of
// operations.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "channel.hpp"
#include "error.hpp"
#include "result.hpp"
#include "time.hpp"

namespace zelk {

enum class DataBits { Five, Six, Seven, Eight };
enum class FlowControl { None, Software, Hardware };
enum class Parity { None, Odd, Even };
enum class StopBits { One, Two };
enum class ClearBuffer { Input, Output, All };

inline constexpr const char* WRITE_ZERO_TEXT = "failed to write whole buffer";

// How long a wait of the link for the far end to take bytes may go on once
// a stop has been asked: a board that has stopped reading holds a stop no
// longer than this, whatever the write time-out.
inline constexpr Duration STOP_GRACE = Duration::from_millis(100);

// Ends a link's wait for input from another thread: whoever queues work for
// the thread that reads the link, or asks it to stop, signals it.
//
// It also carries the stops asked of that thread. Until the thread has
// handled a stop (stops_handled), the link's writes and drains end within
// STOP_GRACE of the latest stop, a write failing then as a timed-out one.
class LinkWaker {
public:
    virtual ~LinkWaker() = default;
    // The link's current wait for input, or its next one, ends at once.
    // Signals given while nobody waits merge into one.
    virtual void wake() = 0;

    // A stop, asked once everything that belongs to it (a final command) has
    // been queued, so that whoever handles it finds that queued too. Wakes.
    void ask_stop();
    // The stops asked so far: read before the work that handles them...
    std::uint64_t stops_asked() const { return asked_.load(std::memory_order_acquire); }
    // ... and handed back once it is done. Only the link's thread calls it.
    void stops_handled(std::uint64_t count) { handled_.store(count, std::memory_order_release); }
    // When the grace of the latest stop ends, while one is not handled.
    std::optional<Instant> stop_deadline() const;

private:
    std::atomic<std::uint64_t> asked_{0};
    std::atomic<std::uint64_t> handled_{0};
    // The latest stop's instant, as nanoseconds of the monotonic clock.
    std::atomic<std::int64_t> latest_stop_nanos_{0};
};

// The sending end of a channel whose receiver waits in a link's read: each
// message sent also wakes that wait, so the receiver takes it at once.
template <class T>
class WakingSender {
public:
    WakingSender(Sender<T> sender, std::shared_ptr<LinkWaker> waker)
        : sender_(std::move(sender)), waker_(std::move(waker)) {}

    Result<void, T> send(T message) const {
        auto sent = sender_.send(std::move(message));
        if (sent && waker_) waker_->wake();
        return sent;
    }

private:
    Sender<T> sender_;
    std::shared_ptr<LinkWaker> waker_;
};

class SerialLink {
public:
    virtual ~SerialLink() = default;
    SerialLink() = default;
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Returns as soon as at least one byte is there (at most buffer.size()),
    // or fails with a timed-out error when none comes within the read time-out.
    virtual Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) = 0;
    // One write; may write fewer bytes than given.
    virtual Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) = 0;
    // Repeats write until every byte is written; a zero write fails with
    // "failed to write whole buffer". An empty input writes nothing.
    Result<void, IoError> write_all(std::span<const std::uint8_t> bytes);
    virtual Result<void, IoError> flush() = 0;

    // One write of what the driver takes at once, without waiting: 0 when it
    // has no room.
    virtual Result<std::size_t, IoError> write_now(std::span<const std::uint8_t> bytes) = 0;

    enum class Wait { ForInputOrWake, ForInputWakeOrRoom };
    // The read of a thread that also serves work queued by others. Returns
    // at once with the bytes already there (at most buffer.size()).
    // Otherwise waits for the first byte, for a wake-up through waker()
    // (giving 0), with Wait::ForInputWakeOrRoom also for room to write
    // (giving 0), or for the read time-out (a timed-out error), where a
    // time-out of 0 sets no limit: the wait then ends only on one of the
    // others.
    virtual Result<std::size_t, IoError> read_or_wake(std::span<std::uint8_t> buffer, Wait wait) = 0;
    // What ends this link's read_or_wake early; one object for the link's life.
    virtual std::shared_ptr<LinkWaker> waker() const = 0;

    virtual std::optional<std::string> link_name() const = 0;
    virtual Result<std::uint32_t, IoError> current_baud() const = 0;
    virtual Result<DataBits, IoError> current_data_bits() const = 0;
    virtual Result<FlowControl, IoError> current_flow_control() const = 0;
    virtual Result<Parity, IoError> current_parity() const = 0;
    virtual Result<StopBits, IoError> current_stop_bits() const = 0;
    virtual Duration current_read_timeout() const = 0;

    virtual Result<void, IoError> change_baud(std::uint32_t baud) = 0;
    virtual Result<void, IoError> change_data_bits(DataBits bits) = 0;
    virtual Result<void, IoError> change_flow_control(FlowControl flow) = 0;
    virtual Result<void, IoError> change_parity(Parity parity) = 0;
    virtual Result<void, IoError> change_stop_bits(StopBits bits) = 0;
    virtual Result<void, IoError> change_read_timeout(Duration timeout) = 0;

    virtual Result<void, IoError> drive_rts(bool level) = 0;
    virtual Result<void, IoError> drive_dtr(bool level) = 0;
    virtual Result<bool, IoError> sense_cts() = 0;
    virtual Result<bool, IoError> sense_dsr() = 0;
    virtual Result<bool, IoError> sense_ring() = 0;
    virtual Result<bool, IoError> sense_carrier() = 0;

    virtual Result<std::uint32_t, IoError> input_waiting() const = 0;
    virtual Result<std::uint32_t, IoError> output_waiting() const = 0;
    virtual Result<void, IoError> discard_buffers(ClearBuffer which) = 0;

    virtual Result<std::unique_ptr<SerialLink>, IoError> duplicate() const = 0;

    virtual Result<void, IoError> begin_break() = 0;
    virtual Result<void, IoError> end_break() = 0;
};

}  // namespace zelk
