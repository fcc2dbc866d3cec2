#pragma once
// The byte link a DeviceClient drives: the operating system's serial port
// (PosixSerial) or the simulated port (MockSerial). The I/O thread uses only
// read, write_all and flush; the rest is the port's full set of operations.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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
