#pragma once
// The board's side of a simulated port, as a test script plays it: injects
// response frames for the host and reads back, one whole frame at a time, the
// identifiers of the frames the host wrote.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "error.hpp"
#include "framed_packet.hpp"
#include "mock_serial.hpp"
#include "result.hpp"
#include "time.hpp"
#include "wait_check.hpp"

namespace zelk {

inline constexpr Duration MOCK_POLL_INTERVAL = Duration::from_millis(1);

class MockDevice {
public:
    explicit MockDevice(std::shared_ptr<MockSerialState> serial) : serial_(std::move(serial)) {}
    MockDevice(const MockDevice&) = delete;
    MockDevice& operator=(const MockDevice&) = delete;

    // Frames `payload` as a response with `identifier` and appends the whole
    // frame to what the host reads, under one hold of the queue's lock. The
    // payload must fit the 32-bit length field.
    void inject_response(std::uint16_t identifier, ByteSpan payload);

    // The identifier of the oldest whole frame the host wrote, polling every
    // MOCK_POLL_INTERVAL until `timeout` has passed; empty on time-out (one
    // attempt is always made). A frame that does not decode fails with its
    // FrameError text and stays at the front, so every later call fails the
    // same way. A deadline beyond the clock is an internal failure. With a
    // `check`, the wait runs in slices and asks it between them, without
    // holding the pending bytes' lock; an abandoned wait takes no frame.
    Result<std::optional<std::uint16_t>, Error> wait_for_command_identifier(Duration timeout,
                                                                            WaitCheck* check = nullptr);

    const std::shared_ptr<MockSerialState>& serial() const { return serial_; }

private:
    // One attempt on the bytes gathered so far: a whole frame's identifier,
    // nothing yet, or the decoding failure.
    Result<std::optional<std::uint16_t>, Error> take_frame();
    // Attempts under the lock, every MOCK_POLL_INTERVAL, until one gives a
    // frame or an error, or `slice` or the deadline has passed (one attempt
    // at least).
    Result<std::optional<std::uint16_t>, Error> poll_for_frame(Duration slice, Instant deadline);
    // Appends what the host wrote since the last call to the pending bytes.
    void gather_host_bytes();

    std::shared_ptr<MockSerialState> serial_;
    // Bytes moved out of the host queue; those from pending_start_ on are not
    // yet consumed as a whole frame. Consumed frames are skipped rather than
    // erased one by one, so draining a backlog is linear. The lock is held
    // for a whole wait, or for one slice of a checked wait.
    std::mutex pending_mutex_;
    Bytes pending_host_bytes_;
    std::size_t pending_start_ = 0;
};

}  // namespace zelk
