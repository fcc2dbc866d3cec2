#pragma once
// The stream scanner: finds CRC-proved telemetry and response frames in the
// bytes read from the link, decodes them, and keeps an unfinished frame's
// bytes for the next feed. Everything else is skipped one byte at a time.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "framed_packet.hpp"
#include "zelk_packets.hpp"

namespace zelk {

// A candidate frame announcing a longer payload than this is rejected at once
// (the scan moves on by one byte) instead of being waited for: the board's
// largest payload is 144 bytes, and waiting for 1024 bytes costs at most about
// 5 ms of line time at 2,000,000 baud.
inline constexpr std::uint32_t MAX_SCANNED_PAYLOAD_SIZE = 1024;

struct TelemetryPacket {
    FramedPacket packet;
    ZELKData data;
};

struct ResponsePacket {
    FramedPacket packet;
    DeviceResponse response;
};

class DataParser {
public:
    void feed(ByteSpan bytes);

    Bytes buffer;
    std::deque<TelemetryPacket> telemetry;
    std::deque<ResponsePacket> responses;
};

}  // namespace zelk
