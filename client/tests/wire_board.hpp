#pragma once
// A board on the master side of a pseudo-terminal that behaves as one at the
// end of a real wire: it takes the host's bytes no faster than the line
// carries them, streams telemetry in bursts on a fixed schedule and answers
// commands at once. A pty's far end otherwise reads as fast as the host
// writes, which hides what a slow line does to the host.
//
// Telemetry frame k carries k as its timestamp, so the host can tell which
// frames it read. When the host stops reading, the board's output backs up;
// past OUTPUT_LIMIT bytes it drops whole new frames, as a receiver's buffer
// overruns on a real line. Used by the client tests and the benchmarks (no
// test framework here).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client_packets.hpp"
#include "framed_packet.hpp"
#include "log_parsing.hpp"
#include "utils.hpp"

namespace zelk::testing {

class WireBoard {
public:
    struct Options {
        double read_bytes_per_second = 0;  // 0: the host's bytes are taken as they come
        std::size_t burst_frames = 0;      // telemetry frames per burst; 0 for a quiet line
        std::chrono::microseconds burst_period{1000};
    };

    static constexpr std::size_t OUTPUT_LIMIT = 4096;

    WireBoard(int master, Options options)
        : master_(nonblocking(master)), options_(options), thread_([this] { run(); }) {}
    ~WireBoard() { stop(); }
    WireBoard(const WireBoard&) = delete;
    WireBoard& operator=(const WireBoard&) = delete;

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Telemetry frames the schedule has produced so far (sent or dropped):
    // the timestamp the next one will carry.
    std::uint64_t telemetry_produced() const { return produced_.load(); }
    std::uint64_t telemetry_dropped() const { return dropped_.load(); }
    std::uint64_t mock_frames() const { return mock_frames_.load(); }
    std::uint64_t host_bytes() const { return host_bytes_.load(); }
    std::vector<std::uint16_t> commands() const {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    // For each command, the mock frames that came before it.
    std::vector<std::uint64_t> mock_frames_before_commands() const {
        std::lock_guard lock(mutex_);
        return mock_frames_before_;
    }

    static Bytes telemetry_frame(std::uint64_t k) {
        Bytes payload(TELEMETRY_PAYLOAD_SIZE, 0);
        const double timestamp = static_cast<double>(k);
        std::memcpy(payload.data(), &timestamp, sizeof timestamp);
        return FramedPacket::make(TELEMETRY_HEADER, 7, std::move(payload)).to_bytes();
    }

private:
    using Clock = std::chrono::steady_clock;

    static int nonblocking(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    // A burst is late by more than this only when the thread was descheduled;
    // the schedule then restarts instead of writing a backlog at once.
    static constexpr auto MAX_LAG = std::chrono::milliseconds(50);
    // How far ahead an unused read allowance may build up: a UART drains
    // continuously, so an idle line saves nothing for later.
    static constexpr double READ_CREDIT_SECONDS = 0.002;

    void run() {
        const bool paced_reads = options_.read_bytes_per_second > 0;
        auto next_burst = Clock::now() + options_.burst_period;
        auto last = Clock::now();
        double credit = 0;
        while (!done_.load(std::memory_order_relaxed)) {
            wait(paced_reads, next_burst);
            const auto now = Clock::now();
            std::size_t allowance = 1 << 16;
            if (paced_reads) {
                credit += std::chrono::duration<double>(now - last).count() * options_.read_bytes_per_second;
                credit = std::min(credit, options_.read_bytes_per_second * READ_CREDIT_SECONDS);
                allowance = static_cast<std::size_t>(credit);
            }
            last = now;
            const std::size_t taken = take_host_bytes(allowance);
            if (paced_reads) credit -= static_cast<double>(taken);
            if (options_.burst_frames > 0 && now >= next_burst) {
                if (now - next_burst > MAX_LAG) next_burst = now;
                while (now >= next_burst) {
                    for (std::size_t i = 0; i < options_.burst_frames; ++i) produce_frame();
                    next_burst += options_.burst_period;
                }
            }
            flush_output();
        }
    }

    // Until host bytes arrive or the next burst is due; paced reads look
    // every millisecond, as a receiver working at the line's rate would.
    void wait(bool paced_reads, Clock::time_point next_burst) {
        auto until = Clock::now() + std::chrono::milliseconds(paced_reads ? 1 : 20);
        if (options_.burst_frames > 0) until = std::min(until, next_burst);
        if (paced_reads) {
            std::this_thread::sleep_until(until);
            return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
        const timespec ts{0, static_cast<long>(std::max<std::int64_t>(0, left.count()))};
        pollfd entry{master_, POLLIN, 0};
        ::ppoll(&entry, 1, &ts, nullptr);
    }

    std::size_t take_host_bytes(std::size_t allowance) {
        std::size_t taken = 0;
        std::uint8_t chunk[4096];
        while (taken < allowance) {
            const ssize_t got = ::read(master_, chunk, std::min(sizeof chunk, allowance - taken));
            if (got <= 0) break;
            taken += static_cast<std::size_t>(got);
            input_.insert(input_.end(), chunk, chunk + got);
        }
        host_bytes_ += taken;
        scan_input();
        return taken;
    }

    // The host's stream is clean (whole frames back to back), so frames are
    // cut by their length fields; a header word that is neither of the
    // host's skips one byte.
    void scan_input() {
        std::size_t at = 0;
        while (input_.size() - at >= FRAME_OVERHEAD) {
            const std::uint16_t header = load_u16_le(input_.data() + at);
            const std::size_t length = load_u32_le(input_.data() + at + 4);
            if ((header != COMMAND_HEADER && header != MOCK_HEADER) || length > 1024) {
                ++at;
                continue;
            }
            if (input_.size() - at < length + FRAME_OVERHEAD) break;
            if (header == MOCK_HEADER) {
                ++mock_frames_;
            } else {
                answer(load_u16_le(input_.data() + at + 2));
            }
            at += length + FRAME_OVERHEAD;
        }
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void answer(std::uint16_t identifier) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(identifier);
            mock_frames_before_.push_back(mock_frames_.load());
        }
        Bytes payload;
        switch (static_cast<CommandIdentifier>(identifier)) {
            case CommandIdentifier::GetDeviceInfo:
                payload = {0x01, 0x02, 0, 0, 0, 0, 0, 0, 'v', '1', '.', '2', '.', '3', 0, 0};
                break;
            case CommandIdentifier::Reboot: return;
            default: payload = {1}; break;
        }
        Bytes frame = FramedPacket::make(RESPONSE_HEADER, identifier, std::move(payload)).to_bytes();
        output_.insert(output_.end(), frame.begin(), frame.end());
    }

    void produce_frame() {
        const std::uint64_t k = produced_++;
        if (output_.size() >= OUTPUT_LIMIT) {
            ++dropped_;
            return;
        }
        Bytes frame = telemetry_frame(k);
        output_.insert(output_.end(), frame.begin(), frame.end());
    }

    // Writes what the pty takes; the rest of a cut frame stays at the front.
    void flush_output() {
        while (!output_.empty()) {
            const ssize_t put = ::write(master_, output_.data(), output_.size());
            if (put <= 0) break;
            output_.erase(output_.begin(), output_.begin() + put);
        }
    }

    int master_;
    Options options_;
    Bytes input_;
    Bytes output_;
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> commands_;
    std::vector<std::uint64_t> mock_frames_before_;
    std::atomic<std::uint64_t> produced_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> mock_frames_{0};
    std::atomic<std::uint64_t> host_bytes_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A recorded log of `records` records in the recorder's mix of kinds,
// `interval` seconds apart, in a new file under /tmp; its path, or empty
// when it could not be written. The caller removes it.
inline std::string write_recorded_log(std::size_t records, double interval) {
    char path[] = "/tmp/zelk_log_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {};
    Bytes log(MOCK_LOG_HEADER_SIZE, 0);
    const char letters[] = "IIMIB";
    const auto step = static_cast<std::uint64_t>(interval * MOCK_LOG_TICKS_PER_SECOND);
    for (std::size_t i = 0; i < records; ++i) {
        const char letter = letters[i % 5];
        const std::size_t data = letter == 'I' ? 15 : letter == 'M' ? 7 : 6;
        log.push_back(static_cast<std::uint8_t>(letter));
        append_u32_le(log, static_cast<std::uint32_t>(i * step));
        for (std::size_t k = 0; k < data; ++k) log.push_back(static_cast<std::uint8_t>(i + k + 1));
    }
    const bool ok = ::write(fd, log.data(), log.size()) == static_cast<ssize_t>(log.size());
    ::close(fd);
    if (!ok) ::unlink(path);
    return ok ? std::string(path) : std::string();
}

}  // namespace zelk::testing
