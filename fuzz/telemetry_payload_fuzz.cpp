// ZELKData::from_payload on any payload: it fails exactly when the payload
// is shorter than a record, and otherwise takes every field bit for bit
// from its place, NaNs included, reading nothing past the payload.

#include <bit>

#include "fuzz_support.hpp"
#include "test_records.hpp"
#include "utils.hpp"
#include "zelk_packets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelk;
    // An exact-size heap copy: a read past the payload trips AddressSanitizer.
    const Bytes payload(data, data + size);
    auto d = ZELKData::from_payload(payload);
    if (size < TELEMETRY_PAYLOAD_SIZE) {
        ZELK_FUZZ_CHECK(!d.ok() && d.error() == FrameError::length_mismatch(TELEMETRY_PAYLOAD_SIZE + FRAME_OVERHEAD,
                                                                           size + FRAME_OVERHEAD));
        return 0;
    }
    ZELK_FUZZ_CHECK(d.ok());
    const test::ZELKDataBits bits = test::bits_of(*d);
    ZELK_FUZZ_CHECK(bits.timestamp == load_u64_le(payload.data()));
    for (std::size_t k = 0; k < ZELKData::FLOAT_FIELD_COUNT; ++k) {
        ZELK_FUZZ_CHECK(bits.floats[k] == load_u32_le(payload.data() + 8 + 4 * k));
    }
    return 0;
}
