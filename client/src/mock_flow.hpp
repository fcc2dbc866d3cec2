#pragma once
// The mock frames on their way from the stream thread to the link.
//
// The stream thread reserves a place for each frame before it queues it; the
// I/O thread settles each one, as written once the link has taken its last
// byte, or as dropped at a stop. The stream thus stays a bounded distance
// ahead of the link, however fast it reads its log, and at its end it waits
// until every frame it queued is settled: its count is then what the board
// received, and its Cancel goes out behind its last frame.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zelk {

// Frames queued and not yet written beyond which the stream waits, and the
// mark down to which the link must have drained them before it goes on.
// A real-time replay queues its 75 priming frames, the header and a first
// batch of 10 without waiting. The half of the bound left when the stream
// resumes, 2048 frames of 20 to 29 bytes, is a fifth of a second of a
// 2 Mbaud line and many mock shares of the I/O thread: the channel never
// runs dry while the stream refills, so the link is written in whole shares
// rather than a frame at a time, and a reader of a pseudo-terminal gets
// large chunks. In memory the bound is a few hundred kilobytes.
inline constexpr std::size_t MOCK_STREAM_MAX_QUEUED_FRAMES = 4096;
inline constexpr std::size_t MOCK_STREAM_RESUME_FRAMES = MOCK_STREAM_MAX_QUEUED_FRAMES / 2;

class MockFlow {
public:
    // --- the stream thread ---
    // A place for one more frame: at once while fewer than the bound are
    // unsettled, else once the link has drained them to the resume mark or
    // its thread has ended. False, and nothing reserved, once `stop` is set.
    bool reserve(const std::atomic<bool>& stop);
    // Gives back a place whose frame could not be queued.
    void unreserve();
    // Returns once every reserved frame is settled, or the I/O thread has
    // ended. A stop does not end it: the I/O thread drops the frames then.
    void drain();
    // Frames written since this flow's I/O thread started.
    std::uint64_t written() const;

    // --- the I/O thread ---
    void settle(std::uint64_t written, std::uint64_t dropped);
    // Nothing more will be written or dropped; every way out of the thread calls it.
    void end_of_link();

    // --- the client ---
    // A new I/O thread: nothing in flight. No stream runs then.
    void restart();
    // The stream's stop flag was set: a waiting stream looks at it now.
    void notify_stop();

private:
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::uint64_t unsettled_ = 0;
    std::uint64_t written_ = 0;
    bool link_ended_ = false;
    // What a waiting stream waits for: unsettled frames at most this many.
    // The I/O thread wakes it only then, not at every share.
    std::uint64_t awaited_ = NOBODY_WAITS;
    static constexpr std::uint64_t NOBODY_WAITS = UINT64_MAX;
};

}  // namespace zelk
