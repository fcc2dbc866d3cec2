#pragma once
// The I/O thread: the only code that touches the link while a client runs.
// Each cycle writes the queued command frames, then the queued mock frames,
// reads one chunk, and delivers what the scanner decoded: telemetry first
// (with a copy for a listening calibration run), then responses.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "channel.hpp"
#include "client_packets.hpp"
#include "data_parser.hpp"
#include "device_client.hpp"
#include "serial_link.hpp"

namespace zelk {

struct IoThread {
    std::unique_ptr<SerialLink> link;
    Receiver<OutgoingFrame> commands;
    Receiver<OutgoingFrame> mock_frames;
    Sender<ZELKData> telemetry;
    Sender<DeviceResponse> responses;
    Sender<std::string> errors;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<CalibrationListener> calibration_listener;

    DataParser parser;
    std::array<std::uint8_t, IO_READ_CHUNK_SIZE> read_buffer{};
    Bytes write_buffer;

    enum class Step { Continue, End };

    Step write_queued_frames(Receiver<OutgoingFrame>& frames);
    // Continue with bytes fed to the scanner, Continue after a time-out or an
    // empty read (`fed` false), or End after a link error.
    Step read_link_chunk(bool& fed);
    Step deliver_telemetry();
    Step deliver_responses();
    // Drops `commands` and `mock_frames`, then sends the text and clears
    // `running`; the loop must not touch the receiving ends afterwards.
    Step report_link_error(const IoError& error);
};

// Runs cycles until `running` is found clear, a link error, or a receiving
// side is gone; hands the link back on every way out.
std::unique_ptr<SerialLink> io_thread_body(IoThread& thread);

}  // namespace zelk
