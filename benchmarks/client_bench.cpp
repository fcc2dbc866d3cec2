// The device client end to end: the round trip of a request against a board
// that answers at once on the simulated port and on a pseudo-terminal (quiet
// and streaming), how long stop() takes, what an idle client costs, telemetry
// through the I/O thread over a pseudo-terminal, flat out and at the wire
// rate, and an unpaced log replay to a board that reads at the wire's rate.

#include <benchmark/benchmark.h>

#include <algorithm>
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
#include <vector>

#include "device_client.hpp"
#include "framed_packet.hpp"
#include "mock_serial.hpp"
#include "posix_serial.hpp"
#include "utils.hpp"
#include "wire_board.hpp"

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

// The I/O thread of a client just started: the one thread that start() added.
long started_io_thread(DeviceClient& client, bool& started) {
    const std::set<long> before = thread_ids();
    started = client.start().ok();
    for (long id : thread_ids())
        if (!before.count(id)) return id;
    return -1;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

using testing::WireBoard;

// Back-to-back get_device_info calls on a pty, default read time-out (0.1 s),
// against a board that answers at once. Arg 0: a quiet line; 1: the board
// streams telemetry in 5 ms bursts of 8 frames (about the line rate).
void BM_RequestRoundTripPty(benchmark::State& state) {
    constexpr int CALLS = 200;
    Pty pty;
    if (!pty.error.empty()) {
        state.SkipWithError(pty.error.c_str());
        return;
    }
    WireBoard board(pty.master, {0, state.range(0) ? 8u : 0u, std::chrono::microseconds(5000)});
    auto port = PosixSerial::open(pty.slave, 2'000'000, Duration::from_millis(100));
    if (!port) {
        state.SkipWithError(port.error().text.c_str());
        return;
    }
    DeviceClient client(std::move(port).value());
    if (!client.start()) {
        state.SkipWithError("start failed");
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < CALLS; ++i) {
            const auto start = Clock::now();
            auto info = client.get_device_info(Duration::from_secs(5));
            ms.push_back(seconds(Clock::now() - start) * 1e3);
            if (!info || !info->has_value()) {
                state.SkipWithError("no answer within 5 s");
                break;
            }
            benchmark::DoNotOptimize(client.telemetry_receiver.take_all());
        }
    }
    client.stop();
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
}
BENCHMARK(BM_RequestRoundTripPty)->ArgName("streaming")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

// stop() on a quiet pty, 30 ms after start, for a read time-out in ms (1e12:
// 1e9 s). A stop that has not returned after 3 s is ended by a watchdog that
// writes one byte to the line; `watchdog` counts the rounds that needed it.
void BM_StopLatencyPty(benchmark::State& state) {
    constexpr int ROUNDS = 5;
    const auto timeout = Duration::from_millis(static_cast<std::uint64_t>(state.range(0)));
    std::vector<double> ms;
    int watchdog = 0;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            Pty pty;
            auto port = PosixSerial::open(pty.slave, 2'000'000, timeout);
            if (!pty.error.empty() || !port) {
                state.SkipWithError("no port");
                return;
            }
            DeviceClient client(std::move(port).value());
            if (!client.start()) {
                state.SkipWithError("start failed");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::atomic<bool> stopped{false};
            std::thread dog([&] {
                const auto until = Clock::now() + std::chrono::seconds(3);
                while (!stopped && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (stopped) return;
                ++watchdog;
                const std::uint8_t byte = 0;
                (void)!::write(pty.master, &byte, 1);
            });
            const auto start = Clock::now();
            client.stop();
            ms.push_back(seconds(Clock::now() - start) * 1e3);
            stopped = true;
            dog.join();
        }
    }
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["max_ms"] = percentile(ms, 1.0);
    state.counters["watchdog"] = watchdog;
}
BENCHMARK(BM_StopLatencyPty)->ArgName("timeout_ms")->Arg(100)->Arg(1000)->Arg(1'000'000'000'000)->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kSecond);

// The I/O thread's CPU share over one second of an idle client with a read
// time-out of 0. Arg 0: on a quiet pty; 1: on the simulated port.
void BM_IdleCpuZeroTimeout(benchmark::State& state) {
    Pty pty;
    std::unique_ptr<SerialLink> link;
    if (state.range(0) == 0) {
        auto port = PosixSerial::open(pty.slave, 2'000'000, Duration{});
        if (!pty.error.empty() || !port) {
            state.SkipWithError("no port");
            return;
        }
        link = std::move(port).value();
    } else {
        link = MockSerial::create(Duration{}).link;
    }
    DeviceClient client(std::move(link));
    bool started = false;
    const long io_tid = started_io_thread(client, started);
    if (!started || io_tid < 0) {
        state.SkipWithError("start failed");
        return;
    }
    double fraction = -1;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds_of(io_tid);
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpu = thread_cpu_seconds_of(io_tid) - cpu_start;
        fraction = cpu / seconds(Clock::now() - start);
    }
    client.stop();
    state.counters["io_thread_cpu_frac"] = fraction;
}
BENCHMARK(BM_IdleCpuZeroTimeout)->ArgName("mock")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

// An unpaced replay of `records` records to a board that reads the host's
// bytes at the wire's rate (200 kB/s) and streams telemetry at 1 kHz. After
// 0.5 s a request (2 s time-out); at 1.5 s stop(). Reports stop()'s time, the
// share of the telemetry sent meanwhile that was read, whether the request
// was answered, and whether the board got the stream's Cancel.
void BM_UnpacedReplayPty(benchmark::State& state) {
    const std::string log = testing::write_recorded_log(static_cast<std::size_t>(state.range(0)), 0.0005);
    Pty pty;
    if (log.empty() || !pty.error.empty()) {
        state.SkipWithError("no log or no pty");
        return;
    }
    WireBoard board(pty.master, {200'000, 1, std::chrono::microseconds(1000)});
    auto port = PosixSerial::open(pty.slave, 2'000'000, Duration::from_millis(100));
    if (!port) {
        state.SkipWithError(port.error().text.c_str());
        return;
    }
    DeviceClient client(std::move(port).value());
    double stop_s = 0, read_fraction = 0, request_ms = -1;
    std::uint64_t dropped = 0;
    bool answered = false;
    for (auto _ : state) {
        if (!client.start_mock_log_stream(log, false, 1.0, 8192, Duration::from_secs(5), true)) {
            state.SkipWithError("the board did not take mock mode");
            break;
        }
        const auto start = Clock::now();
        const std::uint64_t first = board.telemetry_produced();
        const std::uint64_t dropped_before = board.telemetry_dropped();
        std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
        const auto asked = Clock::now();
        auto info = client.get_device_info(Duration::from_secs(2));
        answered = info && info->has_value();
        if (answered) request_ms = seconds(Clock::now() - asked) * 1e3;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(1500));
        const std::uint64_t last = board.telemetry_produced();
        dropped = board.telemetry_dropped() - dropped_before;
        const auto stopping = Clock::now();
        client.stop();
        stop_s = seconds(Clock::now() - stopping);
        std::uint64_t read = 0;
        for (const ZELKData& d : client.telemetry_receiver.take_all())
            if (d.timestamp_seconds >= static_cast<double>(first) && d.timestamp_seconds < static_cast<double>(last))
                ++read;
        read_fraction = last > first ? static_cast<double>(read) / static_cast<double>(last - first) : 0;
    }
    // The Cancel written at the stop waits behind the mock frames the pty
    // still holds, which the board takes at the wire's rate.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto commands = board.commands();
    board.stop();
    ::unlink(log.c_str());
    state.counters["stop_s"] = stop_s;
    state.counters["telemetry_read_frac"] = read_fraction;
    state.counters["request_answered"] = answered;
    state.counters["request_ms"] = request_ms;
    state.counters["cancel_sent"] = std::count(commands.begin(), commands.end(), 255);
    state.counters["mock_frames_taken"] = static_cast<double>(board.mock_frames());
    state.counters["telemetry_dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_UnpacedReplayPty)->ArgName("records")->Arg(60'000)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

}  // namespace
}  // namespace zelk
