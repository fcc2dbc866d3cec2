// DeviceResponse::decode on any identifier (the first two input bytes,
// little-endian) and any payload (the rest). It fails exactly for unknown
// identifiers and short record payloads, with the error the caller reports;
// what it decodes reads only the payload's bytes, and its texts are
// well-formed UTF-8, as the Python side needs them.

#include <bit>

#include "fuzz_support.hpp"
#include "utils.hpp"
#include "zelk_packets.hpp"

namespace zelk {
namespace {

using Kind = DeviceResponse::Kind;

// What decode must do for one identifier: whether the identifier is known at all, how many payload
// bytes the result is read from (and so the shortest payload that decodes), and the kind it must
// report.
struct Expectation {
    bool known = true;
    std::size_t required = 0;  // payload bytes read
    Kind kind = Kind::Error;
};

// Only the nine listed identifiers are known; any other, such as 9 or 254, must fail. A required
// size of 0 means that any payload, even an empty one, has to decode.
Expectation expectation(std::uint16_t identifier) {
    switch (identifier) {
        case 1: return {true, DEVICE_INFO_PAYLOAD_SIZE, Kind::DeviceInfo};
        case 2: return {true, SET_DEVICE_CONFIG_PAYLOAD_SIZE, Kind::DeviceConfig};
        case 3: return {true, 0, Kind::SetDeviceConfig};
        case 4: return {true, 0, Kind::Error};
        case 5: return {true, 0, Kind::Mock};
        case 6: return {true, 0, Kind::SetMagnetometerCalibration};
        case 7: return {true, 0, Kind::SetImuCalibration};
        case 8: return {true, CALIBRATION_VALUES_PAYLOAD_SIZE, Kind::CalibrationValues};
        case 255: return {true, 0, Kind::Cancel};
        default: return {false, 0, Kind::Error};
    }
}

// Compares the floats bit for bit against the little-endian words at p, p+4, and so on, so a NaN
// read from the payload still matches, where == on floats would fail; N floats read 4*N bytes.
template <std::size_t N>
bool floats_are(const std::array<float, N>& values, const std::uint8_t* p) {
    for (std::size_t k = 0; k < N; ++k) {
        if (std::bit_cast<std::uint32_t>(values[k]) != load_u32_le(p + 4 * k)) return false;
    }
    return true;
}

}  // namespace
}  // namespace zelk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelk;
    if (size < 2) return 0;
    const std::uint16_t identifier = load_u16_le(data);
    // An exact-size heap copy: a read past the payload trips AddressSanitizer.
    const Bytes payload(data + 2, data + size);
    const Expectation want = expectation(identifier);

    auto r = DeviceResponse::decode(identifier, payload);
    if (!want.known) {
        ZELK_FUZZ_CHECK(!r.ok() && r.error() == FrameError::unknown_identifier(identifier));
        return 0;
    }
    // The error gives both lengths with the frame overhead added: a required size R and a 3-byte
    // payload must give expected R + FRAME_OVERHEAD and got 3 + FRAME_OVERHEAD.
    if (payload.size() < want.required) {
        ZELK_FUZZ_CHECK(!r.ok() &&
                        r.error() == FrameError::length_mismatch(want.required + FRAME_OVERHEAD,
                                                                 payload.size() + FRAME_OVERHEAD));
        return 0;
    }
    ZELK_FUZZ_CHECK(r.ok() && r->kind == want.kind);
    const std::uint8_t* p = payload.data();
    switch (r->kind) {
        case Kind::DeviceInfo:
            ZELK_FUZZ_CHECK(r->info().id == load_u64_le(p));
            ZELK_FUZZ_CHECK(fuzz::is_clean_utf8(r->info().firmware_version));
            break;
        case Kind::DeviceConfig:
            ZELK_FUZZ_CHECK(fuzz::is_clean_utf8(r->config().name));
            // The frequency is the u16 just after the name field, and the protocol is the byte
            // after that.
            ZELK_FUZZ_CHECK(r->config().frequency == load_u16_le(p + DEVICE_NAME_SIZE));
            ZELK_FUZZ_CHECK(r->config().protocol == protocol_from_wire(p[DEVICE_NAME_SIZE + 2]));
            break;
        case Kind::CalibrationValues: {
            const CalibrationValues& v = r->calibration();
            // The six blocks sit at 0, 12, 48, 60, 96 and 108, so each offsets array spans 12
            // bytes and each matrix 36.
            ZELK_FUZZ_CHECK(floats_are(v.imu_accelerometer_offsets, p) &&
                            floats_are(v.imu_accelerometer_scale_matrix, p + 12) &&
                            floats_are(v.imu_gyroscope_offsets, p + 48) &&
                            floats_are(v.imu_gyroscope_scale_matrix, p + 60) &&
                            floats_are(v.magnetometer_offsets, p + 96) &&
                            floats_are(v.magnetometer_scale_matrix, p + 108));
            break;
        }
        case Kind::Error:
            // The error text comes from arbitrary payload bytes, yet it must still reach Python as
            // a valid str.
            ZELK_FUZZ_CHECK(fuzz::is_clean_utf8(r->error_text()));
            break;
        default:
            // The kinds left here have a required size of 0 and carry a flag that is true only
            // when the first byte is exactly 1: an empty payload or a first byte of 2 both give
            // false.
            ZELK_FUZZ_CHECK(r->flag() == (!payload.empty() && payload[0] == 1));
            break;
    }
    return 0;
}
