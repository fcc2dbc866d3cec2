#pragma once
// The simulated serial port. Its state is shared between the host side (the
// MockSerial link a mock DeviceClient owns and moves into its I/O thread) and
// the device side (a test script or the Python MockDeviceHandle), which talk
// only through two byte queues.
//
// Device-side API, all on MockSerialState and safe to call from any thread
// while the link is in use:
//   inject(bytes)            append bytes for the host to read, under one hold
//                            of the queue's lock: a frame is seen whole or not
//                            at all
//   take_host_bytes(max)     remove and return up to `max` of the oldest bytes
//                            the host wrote (all of them by default)
//   peek_host_bytes()        a copy of what the host wrote, removing nothing
//   host_bytes_waiting()     how many written bytes are queued
//   device_bytes_waiting()   how many injected bytes the host has not read
//   wake()                   end the host's wait for input (read_or_wake)
//
// Typical use:
//   auto [link, device] = MockSerial::create(Duration::from_millis(100));
//   device->inject(frame);            // the link's next read returns it
//   auto written = device->take_host_bytes();

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "serial_link.hpp"

namespace zelk {

inline constexpr const char* MOCK_LINK_NAME = "mock";
inline constexpr const char* MOCK_TIMEOUT_TEXT = "mock timeout";
inline constexpr std::uint32_t MOCK_BAUD = 2'000'000;

// Three fields, each behind its own lock. No member holds two of the locks at
// once, and none sleeps while holding one. The host's wait for input
// (read_or_wake) waits on a condition variable of the device-to-host queue,
// which an injection and a wake-up signal.
class MockSerialState final : public LinkWaker {
public:
    explicit MockSerialState(Duration read_timeout) : read_timeout_(read_timeout) {}
    MockSerialState(const MockSerialState&) = delete;
    MockSerialState& operator=(const MockSerialState&) = delete;

    // Device side.
    void inject(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> take_host_bytes(std::size_t max = std::numeric_limits<std::size_t>::max());
    std::vector<std::uint8_t> peek_host_bytes() const;
    std::size_t host_bytes_waiting() const;
    std::size_t device_bytes_waiting() const;

    // Host side, used by MockSerial.
    // Moves min(buffer.size(), queued) bytes from the front of the
    // device-to-host queue into `buffer` and returns the count; empty when
    // the queue held nothing (a zero-capacity buffer on a non-empty queue
    // gives 0).
    std::optional<std::size_t> take_device_bytes(std::span<std::uint8_t> buffer);
    // As take_device_bytes, but an empty queue is first waited on until bytes
    // are injected, a wake-up comes, or `limit` passes (none: no limit).
    // After a wake-up with nothing queued 0; empty when the limit passed.
    std::optional<std::size_t> wait_for_device_bytes(std::span<std::uint8_t> buffer, std::optional<Duration> limit);
    void wake() override;
    void append_host_bytes(std::span<const std::uint8_t> bytes);

    Duration read_timeout() const;
    void set_read_timeout(Duration timeout);

private:
    mutable std::mutex device_to_host_mutex_;
    std::deque<std::uint8_t> device_to_host_;
    std::condition_variable input_or_wake_;  // with device_to_host_mutex_
    bool woken_ = false;                     // under device_to_host_mutex_
    mutable std::mutex host_to_device_mutex_;
    std::deque<std::uint8_t> host_to_device_;
    mutable std::mutex read_timeout_mutex_;
    Duration read_timeout_;
};

class MockSerial : public SerialLink {
public:
    struct Pair {
        std::unique_ptr<MockSerial> link;
        std::shared_ptr<MockSerialState> device;
    };

    // A fresh port with both queues empty: the host's link and the device's
    // handle on the same state.
    static Pair create(Duration read_timeout);

    explicit MockSerial(std::shared_ptr<MockSerialState> state) : state_(std::move(state)) {}

    // The shared state, for handing another device-side holder out.
    const std::shared_ptr<MockSerialState>& state() const { return state_; }

    // Returns queued bytes at once; on an empty queue sleeps the whole read
    // time-out (even if bytes arrive meanwhile, they wait for the next read)
    // and fails with a timed-out "mock timeout".
    Result<std::size_t, IoError> read(std::span<std::uint8_t> buffer) override;
    // Always writes everything.
    Result<std::size_t, IoError> write(std::span<const std::uint8_t> bytes) override;
    Result<void, IoError> flush() override { return {}; }
    Result<std::size_t, IoError> write_now(std::span<const std::uint8_t> bytes) override { return write(bytes); }
    // Unlike read, a wait here ends as soon as bytes are injected. A
    // simulated port always has room, so a wait for room ends at once.
    Result<std::size_t, IoError> read_or_wake(std::span<std::uint8_t> buffer, Wait wait) override;
    std::shared_ptr<LinkWaker> waker() const override { return state_; }

    std::optional<std::string> link_name() const override { return std::string(MOCK_LINK_NAME); }
    Result<std::uint32_t, IoError> current_baud() const override { return MOCK_BAUD; }
    Result<DataBits, IoError> current_data_bits() const override { return DataBits::Eight; }
    Result<FlowControl, IoError> current_flow_control() const override { return FlowControl::None; }
    Result<Parity, IoError> current_parity() const override { return Parity::None; }
    Result<StopBits, IoError> current_stop_bits() const override { return StopBits::One; }
    Duration current_read_timeout() const override { return state_->read_timeout(); }

    // The line settings of a simulated port are fixed: changes are accepted
    // and ignored. Only the read time-out is real.
    Result<void, IoError> change_baud(std::uint32_t) override { return {}; }
    Result<void, IoError> change_data_bits(DataBits) override { return {}; }
    Result<void, IoError> change_flow_control(FlowControl) override { return {}; }
    Result<void, IoError> change_parity(Parity) override { return {}; }
    Result<void, IoError> change_stop_bits(StopBits) override { return {}; }
    Result<void, IoError> change_read_timeout(Duration timeout) override;

    Result<void, IoError> drive_rts(bool) override { return {}; }
    Result<void, IoError> drive_dtr(bool) override { return {}; }
    Result<bool, IoError> sense_cts() override { return true; }
    Result<bool, IoError> sense_dsr() override { return true; }
    Result<bool, IoError> sense_ring() override { return false; }
    Result<bool, IoError> sense_carrier() override { return true; }

    Result<std::uint32_t, IoError> input_waiting() const override;
    Result<std::uint32_t, IoError> output_waiting() const override { return std::uint32_t{0}; }
    Result<void, IoError> discard_buffers(ClearBuffer) override { return {}; }

    Result<std::unique_ptr<SerialLink>, IoError> duplicate() const override;

    Result<void, IoError> begin_break() override { return {}; }
    Result<void, IoError> end_break() override { return {}; }

private:
    std::shared_ptr<MockSerialState> state_;
};

}  // namespace zelk
