/*
 * Formats floats and the calibration result line, and runs a magnetometer calibration on a device
 * client. A run installs a channel sender as the calibration listener, fits on a spawned thread
 * that reads the matching receiver, and sleeps for the collection time. It then clears the
 * listener and joins the thread through stop_calibration_listener, which turns the fit into
 * offsets and a row-major matrix. A fit is printed to standard output before it is sent to the
 * device under the apply timeout. Abandoning either wait ends the run without printing or sending
 * anything.
 */
#include "calibration_run.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "calibration.hpp"
#include "device_client.hpp"

namespace zelk {

std::string format_f32(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits and decimal exponent, laid out by hand so the
    // two forms do not depend on the library's choice between them.
    char sci[32];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    (void)ec;  // 32 bytes always hold a float in scientific form
    // For -125.0f, to_chars gives "-1.25e+02": the sign is stripped, the digits become "125" and
    // the exponent is 2.
    std::string_view text(sci, static_cast<std::size_t>(end - sci));
    bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    std::size_t e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out = negative ? "-" : "";
    const float magnitude = std::fabs(value);
    // Zero prints as "0.0"; negative zero keeps the sign and prints as "-0.0".
    if (magnitude == 0.0f) return out.append("0.0");
    // Magnitudes in [1e-4, 1e16) use plain notation, and all others use scientific.
    if (magnitude >= 1e-4f && magnitude < 1e16f) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // For 125, int_len 3 equals the digit count, giving "125.0"; for 1000, with digits "1"
            // and exponent 3, the padding gives "1000.0".
            if (digits.size() <= int_len) {
                out.append(digits).append(int_len - digits.size(), '0').append(".0");
            } else {
                // For 1.25, with digits "125" and exponent 0, int_len is 1, giving "1.25".
                out.append(digits, 0, int_len).append(".").append(digits, int_len);
            }
        } else {
            // For 0.0125, with digits "125" and exponent -2, one zero follows "0.", giving
            // "0.0125".
            out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
        }
        return out;
    }
    // For 1e-5 this gives "1e-5", and for 2.5e20 it gives "2.5e20"; std::to_string prints no plus
    // sign or leading zeros in the exponent.
    out.append(digits, 0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    return out.append("e").append(std::to_string(exponent));
}

namespace {
template <std::size_t N>
std::string format_list(const std::array<float, N>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += format_f32(values[i]);
    }
    return out + "]";
}

// One write(2) loop on the process's standard output, so the line goes out
// whole and unbuffered, beside whatever else the process prints.
Result<void, Error> write_stdout_line(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::internal_failure("failed printing to stdout: " + os_error_text(errno)));
        }
        // A short write leaves the remainder for the next pass, and EINTR retries the same bytes.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}
}  // namespace

std::string calibration_result_line(const Vec3f& offsets, const Mat3f& scale_matrix) {
    // The offsets come first, then the matrix entries, each through format_f32, and the line ends
    // with a newline.
    return "Calibration result: Offsets: " + format_list(offsets) + ", Matrix: " + format_list(scale_matrix) + "\n";
}

Result<std::optional<bool>, Error> DeviceClient::run_and_apply_magnetometer_calibration(Timeout collection,
                                                                                        Timeout apply_timeout) {
    // Both timeouts are resolved before anything is installed, so a bad one fails with no listener
    // or thread left behind.
    auto collect = collection.resolve();
    if (!collect) return fail(std::move(collect).error());
    auto apply = apply_timeout.resolve();
    if (!apply) return fail(std::move(apply).error());

    // Only one run at a time: a stored handle means a thread that has not yet been joined.
    if (calibration_thread) return fail(Error::msg(CALIBRATION_IN_PROGRESS));
    auto channel = make_channel<ZELKData>();
    Sender<ZELKData>& sender = channel.first;
    // The sender moves into the listener slot; if the lock is poisoned, nothing is installed and
    // no thread is spawned.
    bool installed = calibration_listener->write([&](std::optional<Sender<ZELKData>>& listener) {
        listener.emplace(std::move(sender));
    });
    if (!installed) return fail(Error::msg(LOCK_POISONED));

    // The receiver moves into the thread, and the thread's result is the fit.
    auto spawned = JoinHandle<std::optional<CalibrationResult>>::spawn(
        [receiver = std::move(channel.second)]() mutable { return calibrate_magnetometer(std::move(receiver)); });
    if (!spawned) return fail(std::move(spawned).error());
    calibration_thread.emplace(std::move(spawned).value());

    // An abandoned run ends like one whose fit gave nothing: the listener is
    // removed and the thread joined, and nothing is printed or sent.
    WaitCheck* check = collection.check();
    if (!sleep_unless_abandoned(*collect, check)) {
        (void)stop_calibration_listener();
        return fail(Error::abandoned_wait());
    }

    auto calibration = stop_calibration_listener();
    if (!calibration) return fail(std::move(calibration).error());
    // The fit may have taken a while: asked once more before anything goes out.
    if (check != nullptr && !check->keep_waiting()) return fail(Error::abandoned_wait());
    // If the fit found nothing, the result is an empty optional, with nothing printed or sent.
    if (!calibration->has_value()) return std::optional<bool>();
    const MagnetometerCalibration& result = **calibration;

    if (auto printed = write_stdout_line(calibration_result_line(result.offsets, result.scale_matrix)); !printed) {
        return fail(std::move(printed).error());
    }
    // The apply timeout keeps the caller's check, so the set request can still be abandoned.
    return set_magnetometer_calibration(result.offsets, result.scale_matrix, Timeout(*apply, apply_timeout.check()));
}

Result<std::optional<MagnetometerCalibration>, Error> DeviceClient::stop_calibration_listener() {
    // The listener is cleared before the thread is looked at, so a call with no run in progress
    // still clears it and returns an empty result.
    bool removed = calibration_listener->write([](std::optional<Sender<ZELKData>>& listener) { listener.reset(); });
    if (!removed) return fail(Error::msg(LOCK_POISONED));
    if (!calibration_thread) return std::optional<MagnetometerCalibration>();

    // The slot is emptied before the join, so a new run can start afterwards even if this thread
    // failed.
    auto handle = std::move(*calibration_thread);
    calibration_thread.reset();
    auto outcome = std::move(handle).join();
    // A failed join becomes an error; a fit that gave nothing becomes an empty result.
    if (!outcome) return fail(Error::msg(CALIBRATION_PANICKED));
    if (!outcome->has_value()) return std::optional<MagnetometerCalibration>();

    const CalibrationResult& fit = **outcome;
    // The offsets pass through unchanged, and the matrix is laid out row by row.
    MagnetometerCalibration calibration{fit.offsets, fit.scale_matrix_row_major()};
    return std::optional<MagnetometerCalibration>(calibration);
}

}  // namespace zelk
