// fit_ellipsoid on samples made from the input: it ends, and a result it
// reports holds only finite values. Byte 0 picks how the rest becomes
// samples:
//   0  raw f32 triples, 12 bytes a sample (NaNs, infinities, subnormals);
//   1  i16 triples times 2^e, e from byte 1 in -64..63 (tiny to huge scales);
//   2  points on an ellipsoid: centre, semi-axes, rotation and scale from
//      the next bytes, then two angle bytes a sample, so most sets fit and
//      the arithmetic after the decomposition is reached.

#include <cmath>
#include <numbers>
#include <vector>

#include "calibration.hpp"
#include "fuzz_support.hpp"
#include "utils.hpp"

namespace zelk {
namespace {

constexpr std::size_t MAX_SAMPLES = 4096;

class Reader {
public:
    explicit Reader(ByteSpan bytes) : bytes_(bytes) {}
    bool has(std::size_t n) const { return bytes_.size() - at_ >= n; }
    std::uint8_t u8() { return has(1) ? bytes_[at_++] : 0; }
    std::int16_t i16() { return static_cast<std::int16_t>(u8() | u8() << 8); }
    float f32() {
        const std::uint8_t b[4] = {u8(), u8(), u8(), u8()};
        return load_f32_le(b);
    }

private:
    ByteSpan bytes_;
    std::size_t at_ = 0;
};

std::vector<Sample> raw_floats(Reader& in) {
    std::vector<Sample> out;
    while (in.has(12) && out.size() < MAX_SAMPLES) out.push_back({in.f32(), in.f32(), in.f32()});
    return out;
}

std::vector<Sample> scaled_integers(Reader& in) {
    const int exponent = static_cast<int>(in.u8() & 0x7F) - 64;
    auto value = [&] { return std::ldexp(static_cast<float>(in.i16()), exponent); };
    std::vector<Sample> out;
    while (in.has(6) && out.size() < MAX_SAMPLES) out.push_back({value(), value(), value()});
    return out;
}

std::vector<Sample> on_ellipsoid(Reader& in) {
    const int exponent = static_cast<int>(in.u8() % 64) - 32;
    const double scale = std::ldexp(1.0, exponent);
    double centre[3], axes[3];
    for (double& c : centre) c = in.i16() / 64.0 * scale;
    for (double& a : axes) a = (in.u8() + 1) / 16.0 * scale;  // never zero
    // A rotation from three Euler angles, a byte each.
    double angle[3];
    for (double& t : angle) t = in.u8() * (2.0 * std::numbers::pi / 256.0);
    const double ca = std::cos(angle[0]), sa = std::sin(angle[0]);
    const double cb = std::cos(angle[1]), sb = std::sin(angle[1]);
    const double cc = std::cos(angle[2]), sc = std::sin(angle[2]);
    const double r[3][3] = {
        {ca * cb, ca * sb * sc - sa * cc, ca * sb * cc + sa * sc},
        {sa * cb, sa * sb * sc + ca * cc, sa * sb * cc - ca * sc},
        {-sb, cb * sc, cb * cc},
    };
    std::vector<Sample> out;
    while (in.has(2) && out.size() < MAX_SAMPLES) {
        const double theta = in.u8() * (std::numbers::pi / 255.0);
        const double phi = in.u8() * (2.0 * std::numbers::pi / 256.0);
        const double u[3] = {axes[0] * std::sin(theta) * std::cos(phi), axes[1] * std::sin(theta) * std::sin(phi),
                             axes[2] * std::cos(theta)};
        float p[3];
        for (int i = 0; i < 3; ++i) {
            p[i] = static_cast<float>(centre[i] + r[i][0] * u[0] + r[i][1] * u[1] + r[i][2] * u[2]);
        }
        out.push_back({p[0], p[1], p[2]});
    }
    return out;
}

}  // namespace
}  // namespace zelk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelk;
    if (size < 1) return 0;
    Reader in(ByteSpan(data + 1, size - 1));
    std::vector<Sample> samples;
    switch (data[0] % 3) {
        case 0: samples = raw_floats(in); break;
        case 1: samples = scaled_integers(in); break;
        default: samples = on_ellipsoid(in); break;
    }
    const auto result = fit_ellipsoid(samples);
    if (!result) return 0;
    for (float v : result->offsets) ZELK_FUZZ_CHECK(std::isfinite(v));
    for (const auto& row : result->scale_matrix)
        for (float v : row) ZELK_FUZZ_CHECK(std::isfinite(v));
    ZELK_FUZZ_CHECK(std::isfinite(result->fit_scale) && result->fit_scale > 0.0f);
    return 0;
}
