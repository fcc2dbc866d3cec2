#include "data_parser.hpp"

#include "utils.hpp"

namespace zelk {

void DataParser::feed(ByteSpan bytes) {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    const std::size_t size = buffer.size();
    if (size < 2) {
        return;
    }
    const std::uint8_t* const data = buffer.data();

    // Every rejected candidate costs one byte of progress, never a whole
    // frame, so a genuine frame whose header lies inside a false candidate is
    // still found.
    std::size_t p = 0;
    while (p + 2 <= size) {
        const std::uint16_t header = load_u16_le(data + p);
        if (header != TELEMETRY_HEADER && header != RESPONSE_HEADER) {
            ++p;
            continue;
        }
        if (p + FRAME_OVERHEAD > size) {
            break;
        }
        const std::uint32_t n = load_u32_le(data + p + 4);
        // Tested before the completeness check: a false header with a huge
        // length would otherwise hold the scan until that many bytes arrived.
        if (n > MAX_SCANNED_PAYLOAD_SIZE) {
            ++p;
            continue;
        }
        const std::size_t frame_size = static_cast<std::size_t>(n) + FRAME_OVERHEAD;
        if (p + frame_size > size) {
            break;
        }
        // Proved in place: nothing of a candidate is copied before its CRC holds.
        const std::uint16_t stored_crc = load_u16_le(data + p + FRAME_HEAD_SIZE + n);
        if (crc16_kermit(ByteSpan(data + p, FRAME_HEAD_SIZE + n)) != stored_crc) {
            ++p;
            continue;
        }

        const std::uint16_t identifier = load_u16_le(data + p + 2);
        const ByteSpan payload(data + p + FRAME_HEAD_SIZE, n);
        auto packet = [&] {
            return FramedPacket{header, identifier, Bytes(payload.begin(), payload.end()), stored_crc};
        };
        // A payload too short for its record, like a refused response
        // identifier, drops the frame and moves on by one byte only.
        if (header == TELEMETRY_HEADER) {
            auto sample = ZELKData::from_payload(payload);
            if (!sample) {
                ++p;
                continue;
            }
            telemetry.push_back(TelemetryPacket{packet(), *sample});
        } else {
            auto response = DeviceResponse::decode(identifier, payload);
            if (!response) {
                ++p;
                continue;
            }
            responses.push_back(ResponsePacket{packet(), std::move(response).value()});
        }
        p += frame_size;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(p));
}

}  // namespace zelk
