#pragma once
// The I/O thread: the only code that touches the link while a client runs.
// Each cycle writes the queued command frames, then of a bounded share of the
// queued mock frames what the link takes without waiting, reads one chunk,
// and delivers what the scanner decoded: telemetry first (with a copy for a
// listening calibration run), then responses. Its wait for input also ends
// when work is queued or a stop is asked for (the link's waker), and while
// mock frames wait, when the link has room for them. Each mock frame is
// settled with the mock flow once written whole, or once dropped because
// the stream was stopped. A cycle's writes handle the stops asked through
// the waker before them: until then the link's writes and drains for a board
// that takes no bytes end within the stops' grace.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel.hpp"
#include "client_packets.hpp"
#include "data_parser.hpp"
#include "device_client.hpp"
#include "mock_flow.hpp"
#include "serial_link.hpp"

namespace zelk {

// The mock frames a cycle takes off the channel: what the wire carries in
// MOCK_SHARE_DURATION at the link's rate (10 bits a byte), at least one
// frame; at 2 Mbaud 800 bytes. A command queued meanwhile waits for at most
// the rest of one share, which a line draining at its rate sends within a
// few milliseconds; a bulk replay therefore leaves requests answered, while
// the input is read whenever it comes, as the share is written without
// waiting.
inline constexpr Duration MOCK_SHARE_DURATION = Duration::from_millis(4);
std::size_t mock_share_bytes(const SerialLink& link);

struct IoThread {
    std::unique_ptr<SerialLink> link;
    Receiver<OutgoingFrame> commands;
    Receiver<OutgoingFrame> mock_frames;
    Sender<ZELKData> telemetry;
    Sender<DeviceResponse> responses;
    Sender<std::string> errors;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<CalibrationListener> calibration_listener;
    // The client's scanner: bytes of a frame cut by a stop wait here for the
    // rest, which comes after the next start.
    DataParser parser;
    // The mock stream's stop flag: while it is set, the stream's frames not
    // yet written are dropped, but for the rest of one partly written.
    std::shared_ptr<const std::atomic<bool>> mock_stop;
    std::shared_ptr<MockFlow> mock_flow;

    std::array<std::uint8_t, IO_READ_CHUNK_SIZE> read_buffer{};
    Bytes write_buffer{};
    // The mock share being written: its first `mock_sent` bytes have gone
    // out. `mock_ends` holds where each of its frames ends, the first
    // `mock_passed` of which have been settled as written. `mock_more`
    // tells that the channel may hold more: the share ended at its budget,
    // not at an empty channel, or it took waits whose wake-ups it consumed.
    Bytes mock_share{};
    std::vector<std::size_t> mock_ends{};
    std::size_t mock_sent = 0;
    std::size_t mock_passed = 0;
    bool mock_more = false;

    enum class Step { Continue, End };

    // Writes every queued command frame, oldest first, with one write_all
    // and a flush. A mock share cut short goes out whole before them, or
    // after a stop only the frame it was cut in.
    Step write_commands();
    // Writes of the mock share what the link takes without waiting, taking
    // the next share off the channel once the last has gone out; after a
    // stop, drops the stream's frames instead.
    Step write_mock_share(std::size_t budget);
    // Writes the rest of the mock frame the share was cut in, if any, and
    // drops the rest of the share.
    Step finish_cut_mock_frame();
    // The stream was stopped: finish_cut_mock_frame, then drop the frames
    // it had queued.
    Step drop_stopped_mock_frames();
    // Settles the frames of the share that have now gone out whole.
    void settle_written_mock_frames();
    // Empties the share, with nothing sent and nothing more to take.
    void clear_mock_share();
    bool mock_pending() const { return mock_sent < mock_share.size() || mock_more; }
    // Continue with `fed` bytes fed to the scanner, Continue after a
    // time-out, a wake-up, room to write or an empty read (`fed` 0), or End
    // after a link error.
    Step read_link_chunk(SerialLink::Wait wait, std::size_t& fed);
    Step deliver_telemetry();
    Step deliver_responses();
    // Drops `commands` and `mock_frames`, then sends the text and clears
    // `running`; the loop must not touch the receiving ends afterwards.
    Step report_link_error(const IoError& error);
    // Cycles until `running` is found clear (Continue), or a link error or a
    // gone receiving side ends them (End).
    Step run_cycles();
};

// What the thread hands back on every way out.
struct IoThreadEnd {
    std::unique_ptr<SerialLink> link;
    DataParser parser;
};

// Runs the cycles; on a stop it finishes a mock frame cut by a partial
// write, then writes the command frames queued before it (a final Cancel,
// say); the other mock frames still queued are dropped. On every way out it
// tells the mock flow that the link is gone.
IoThreadEnd io_thread_body(IoThread& thread);

}  // namespace zelk
