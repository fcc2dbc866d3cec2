// The device client end to end: the round trip of a request against a board
// that answers at once on the simulated port, and telemetry through the I/O
// thread over a pseudo-terminal, flat out and at the wire rate.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <set>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "device_client.hpp"
#include "framed_packet.hpp"
#include "mock_serial.hpp"
#include "posix_serial.hpp"
#include "utils.hpp"

namespace zelk {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// The kernel thread ids of this process.
std::set<long> thread_ids() {
    std::set<long> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
        ids.insert(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    return ids;
}

// CPU seconds of another thread of this process, by its kernel id: Linux
// encodes a per-thread CPU clock as (~tid << 3) | CPUCLOCK_SCHED(2) |
// CPUCLOCK_PERTHREAD(4), which is what pthread_getcpuclockid hands out. A
// negative value when the clock cannot be read.
double thread_cpu_seconds_of(long tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned long>(tid) << 3) | 6u);
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return -1.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Bytes device_info_response() {
    Bytes payload = {0x01, 0x02, 0, 0, 0, 0, 0, 0};
    for (char c : std::string("v1.2.3\0\0", 8)) payload.push_back(static_cast<std::uint8_t>(c));
    return FramedPacket::make(RESPONSE_HEADER, 1, std::move(payload)).to_bytes();
}

Bytes telemetry_frame(double timestamp) {
    Bytes payload(TELEMETRY_PAYLOAD_SIZE, 0);
    std::memcpy(payload.data(), &timestamp, sizeof timestamp);
    for (std::size_t k = 0; k < ZELKData::FLOAT_FIELD_COUNT; ++k) {
        const float v = static_cast<float>(k) * 0.5f;
        std::memcpy(payload.data() + 8 + 4 * k, &v, sizeof v);
    }
    return FramedPacket::make(TELEMETRY_HEADER, 7, std::move(payload)).to_bytes();
}

// Plays a board on the device side of a simulated port: every GetDeviceInfo
// frame the host writes is answered as soon as it is seen.
class InstantBoard {
public:
    InstantBoard(std::shared_ptr<MockSerialState> device, bool yield)
        : device_(std::move(device)), yield_(yield), thread_([this] { run(); }) {}
    ~InstantBoard() {
        done_ = true;
        thread_.join();
    }

private:
    void run() {
        const Bytes answer = device_info_response();
        Bytes pending;
        while (!done_.load(std::memory_order_relaxed)) {
            Bytes more = device_->take_host_bytes();
            if (more.empty()) {
                if (yield_) std::this_thread::yield();
                continue;
            }
            pending.insert(pending.end(), more.begin(), more.end());
            std::size_t at = 0;
            while (pending.size() - at >= FRAME_OVERHEAD) {
                const std::size_t n = load_u32_le(pending.data() + at + 4) + FRAME_OVERHEAD;
                if (pending.size() - at < n) break;
                if (load_u16_le(pending.data() + at + 2) == static_cast<std::uint16_t>(CommandIdentifier::GetDeviceInfo))
                    device_->inject(answer);
                at += n;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }

    std::shared_ptr<MockSerialState> device_;
    bool yield_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Arg 0: the board polls in a tight loop; 1: it yields between polls.
void BM_RequestRoundTripMock(benchmark::State& state) {
    auto pair = MockSerial::create(Duration::from_secs(0));
    InstantBoard board(pair.device, state.range(0) != 0);
    DeviceClient client(std::move(pair.link));
    if (!client.start()) {
        state.SkipWithError("start failed");
        return;
    }
    for (auto _ : state) {
        auto info = client.get_device_info(Duration::from_secs(5));
        if (!info || !info->has_value()) {
            state.SkipWithError("no answer within 5 s");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
    client.stop();
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestRoundTripMock)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

// A pseudo-terminal pair; the benchmark writes the board's bytes on the
// master side.
struct Pty {
    int master = -1;
    std::string slave;
    std::string error;

    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0) {
            error = std::string("pseudo-terminal: ") + std::strerror(errno);
            return;
        }
        slave = name;
        termios tio{};
        ::tcgetattr(master, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(master, TCSANOW, &tio);
        // Non-blocking, so the writer can always notice that it should stop.
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
};

// Writes a repeating run of whole telemetry frames to the master, either as
// fast as the pty takes them or paced to `frames_per_second`.
class TelemetryWriter {
public:
    TelemetryWriter(int master, double frames_per_second)
        : master_(master), rate_(frames_per_second), thread_([this] { run(); }) {}
    ~TelemetryWriter() { finish(); }

    // Stops the writer; returns its own CPU seconds.
    double finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return cpu_seconds_;
    }
    std::uint64_t frames_written() const { return written_bytes_ / FRAME_SIZE; }

    static constexpr std::size_t FRAME_SIZE = TELEMETRY_PAYLOAD_SIZE + FRAME_OVERHEAD;

private:
    void run() {
        const double cpu_start = thread_cpu_seconds();
        constexpr std::size_t FRAMES = 64;
        Bytes stream;
        for (std::size_t i = 0; i < FRAMES; ++i) {
            Bytes f = telemetry_frame(static_cast<double>(i));
            stream.insert(stream.end(), f.begin(), f.end());
        }
        const auto start = Clock::now();
        std::size_t offset = 0;  // into `stream`, where the next byte comes from
        while (!done_.load(std::memory_order_relaxed)) {
            std::size_t len = stream.size() - offset;
            if (rate_ > 0) {
                // One frame per slot of the wire's schedule.
                const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                             static_cast<double>(written_bytes_ / FRAME_SIZE) / rate_));
                std::this_thread::sleep_until(due);
                len = FRAME_SIZE - offset % FRAME_SIZE;
            }
            const ssize_t put = ::write(master_, stream.data() + offset, len);
            if (put > 0) {
                written_bytes_ += static_cast<std::uint64_t>(put);
                offset = (offset + static_cast<std::size_t>(put)) % stream.size();
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            } else if (put < 0 && errno == EAGAIN) {
                pollfd entry{master_, POLLOUT, 0};
                ::poll(&entry, 1, 50);
            }
        }
        cpu_seconds_ = thread_cpu_seconds() - cpu_start;
    }

    int master_;
    double rate_;
    std::atomic<bool> done_{false};
    std::uint64_t written_bytes_ = 0;
    double cpu_seconds_ = 0;
    std::thread thread_;
};

// Arg: frames per second for the writer, 0 for as fast as it can. Runs one
// fixed window and reports what arrived on the telemetry channel, with the
// process's CPU time, an estimate of the I/O thread's share of it (the
// process less the writer and the draining thread, which measure their own),
// and the I/O thread's own CPU clock read from outside. After the window the
// records still in flight are drained; `lost` counts the whole frames written
// that never arrived.
void BM_TelemetryOverPty(benchmark::State& state) {
    constexpr double WINDOW_SECONDS = 2.0;
    const double rate = static_cast<double>(state.range(0));
    Pty pty;
    if (!pty.error.empty()) {
        state.SkipWithError(pty.error.c_str());
        return;
    }
    auto port = PosixSerial::open(pty.slave, 2'000'000, Duration::from_millis(100));
    if (!port) {
        state.SkipWithError(port.error().text.c_str());
        return;
    }
    DeviceClient client(std::move(port).value());
    const std::set<long> before = thread_ids();
    if (!client.start()) {
        state.SkipWithError("start failed");
        return;
    }
    long io_tid = -1;
    for (long id : thread_ids())
        if (!before.count(id)) io_tid = id;

    std::uint64_t received = 0, in_window = 0, lost = 0;
    double wall = 0, process_cpu = 0, writer_cpu = 0, drain_cpu = 0, io_thread_cpu = -1;
    std::uint64_t written = 0;
    for (auto _ : state) {
        const double process_start = process_cpu_seconds();
        const double drain_start = thread_cpu_seconds();
        const double io_start = thread_cpu_seconds_of(io_tid);
        const auto start = Clock::now();
        TelemetryWriter writer(pty.master, rate);
        const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(WINDOW_SECONDS));
        while (Clock::now() < until) {
            auto record = client.telemetry_receiver.recv_timeout(Duration::from_millis(20));
            if (!record) continue;
            ++received;
            benchmark::DoNotOptimize(record);
            while (client.telemetry_receiver.try_recv()) ++received;
        }
        writer_cpu = writer.finish();
        written = writer.frames_written();
        wall = seconds(Clock::now() - start);
        drain_cpu = thread_cpu_seconds() - drain_start;
        process_cpu = process_cpu_seconds() - process_start;
        const double io_end = thread_cpu_seconds_of(io_tid);
        if (io_start >= 0 && io_end >= 0) io_thread_cpu = io_end - io_start;

        in_window = received;
        // Outside the measured window: what was written but not yet delivered.
        const auto drain_until = Clock::now() + std::chrono::seconds(2);
        while (received < written && Clock::now() < drain_until) {
            if (client.telemetry_receiver.recv_timeout(Duration::from_millis(20))) ++received;
        }
        lost = written - std::min(received, written);
    }
    client.stop();
    if (!client.ensure_ok()) state.SkipWithError("the I/O thread reported a link error");

    const double per_record = in_window ? 1.0 / static_cast<double>(in_window) : 0.0;
    const double io_cpu = process_cpu - writer_cpu - drain_cpu;
    state.counters["records/s"] = static_cast<double>(in_window) / wall;
    state.counters["written/s"] = static_cast<double>(written) / wall;
    state.counters["proc_cpu_us/rec"] = process_cpu * per_record * 1e6;
    state.counters["io_cpu_us/rec"] = io_cpu * per_record * 1e6;
    state.counters["proc_cpu_frac"] = process_cpu / wall;
    state.counters["io_cpu_frac"] = io_cpu / wall;
    if (io_thread_cpu >= 0) state.counters["io_thread_cpu_frac"] = io_thread_cpu / wall;
    state.counters["lost"] = static_cast<double>(lost);
}
// 1,587 frames/s is what a 2 Mbaud line carries (200,000 bytes/s / 126 bytes).
BENCHMARK(BM_TelemetryOverPty)->ArgName("frames_per_s")->Arg(0)->Arg(1587)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

}  // namespace
}  // namespace zelk
