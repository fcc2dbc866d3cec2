#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "board_fixture.hpp"
#include "log_parsing.hpp"
#include "mock_stream.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::MockClient;
using testing::response_frame;
using testing::ScriptedBoard;

constexpr Duration LONG = Duration::from_secs(5);

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zelk-mock-stream-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    std::string file(const std::string& name, const Bytes& contents) const {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()),
                                                 static_cast<std::streamsize>(contents.size()));
        return p;
    }

private:
    std::string path_;
};

// A log of a 234-byte header and 'B' records with the given tick timestamps.
Bytes log_file(const std::vector<std::uint32_t>& timestamps, Bytes tail = {}) {
    Bytes log(MOCK_LOG_HEADER_SIZE);
    for (std::size_t i = 0; i < log.size(); ++i) log[i] = static_cast<std::uint8_t>(i);
    for (std::uint32_t ts : timestamps) {
        log.push_back('B');
        append_u32_le(log, ts);
        for (int k = 0; k < 6; ++k) log.push_back(static_cast<std::uint8_t>(k + 1));
    }
    log.insert(log.end(), tail.begin(), tail.end());
    return log;
}

std::vector<std::uint32_t> ticks_apart(std::size_t n, double seconds) {
    std::vector<std::uint32_t> ts;
    for (std::size_t i = 0; i < n; ++i) ts.push_back(static_cast<std::uint32_t>(i * seconds * 168e6));
    return ts;
}

struct StreamFixture : ::testing::Test {
    MockClient mc;
    ScriptedBoard board{mc.device};
    TempDir dir;
    DeviceClient& c = *mc.client;

    StreamFixture() { board.answer(static_cast<std::uint16_t>(CommandIdentifier::Mock), {1}); }

    Result<void, Error> start(const std::string& path, double speed = 1.0, bool realtime = true,
                              std::size_t chunk = 8192, bool cancel_on_finish = true) {
        return c.start_mock_log_stream(path, realtime, speed, chunk, LONG, cancel_on_finish);
    }

    // Waits for the stream to end by itself and collects its result.
    DeviceClient::MockStreamResult finish() {
        for (int i = 0; i < 1000 && c.is_mock_log_streaming(); ++i) std::this_thread::sleep_for(10ms);
        auto r = c.stop_mock_log_stream(false, false);
        EXPECT_TRUE(r.has_value());
        return r ? std::move(*r) : DeviceClient::MockStreamResult(fail(Error::msg("not joined")));
    }

    std::vector<std::uint16_t> written_ids(std::size_t at_least) {
        for (int i = 0; i < 500 && board.frames().size() < at_least; ++i) std::this_thread::sleep_for(10ms);
        std::vector<std::uint16_t> ids;
        for (const auto& f : board.frames()) ids.push_back(f.identifier);
        return ids;
    }

    // The identifiers written after the first `before` frames, once `count` of them have come.
    std::vector<std::uint16_t> written_after(std::size_t before, std::size_t count) {
        auto ids = written_ids(before + count);
        ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(before, ids.size())));
        return ids;
    }
};

TEST_F(StreamFixture, HeaderOnlyLogSendsTheHeaderFrameThenCancel) {
    Bytes log = log_file({});
    ASSERT_TRUE(start(dir.file("header.log", log)).ok());
    EXPECT_EQ(finish().value(), 0u);
    EXPECT_EQ(written_ids(3), (std::vector<std::uint16_t>{5, 'H', 255}));
    const FramedPacket header = board.frames()[1];
    EXPECT_EQ(header.header, MOCK_HEADER);
    EXPECT_EQ(header.payload, Bytes(log.begin(), log.end()));
    EXPECT_TRUE(c.ensure_ok().ok());
}

// A failed stream's error is reported once, by whichever call collects it.
TEST_F(StreamFixture, AFailedStreamsErrorIsReportedOnceByWhoeverCollectsIt) {
    const std::string short_log = dir.file("short.log", Bytes(100, 7));
    enum class Collector { StopMockLogStream, Stop, EnsureOk, NextStart };
    for (Collector collector : {Collector::StopMockLogStream, Collector::Stop, Collector::EnsureOk,
                                Collector::NextStart}) {
        SCOPED_TRACE(static_cast<int>(collector));
        ASSERT_TRUE(start(short_log).ok());
        for (int i = 0; i < 500 && c.is_mock_log_streaming(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(c.is_mock_log_streaming());
        switch (collector) {
            case Collector::StopMockLogStream: {
                auto r = c.stop_mock_log_stream(false, true);
                ASSERT_TRUE(r.has_value());
                ASSERT_FALSE(r->ok());
                EXPECT_EQ(r->error().message, FILL_BUFFER_EOF);
                EXPECT_TRUE(c.ensure_ok().ok());
                break;
            }
            case Collector::Stop:
            case Collector::EnsureOk:
            case Collector::NextStart: {
                if (collector == Collector::Stop) c.stop();
                if (collector == Collector::NextStart) {
                    ASSERT_TRUE(start(dir.file("header.log", log_file({})), 1.0, true, 8192, false).ok());
                }
                auto err = c.ensure_ok();
                ASSERT_FALSE(err.ok());
                EXPECT_EQ(err.error().message, FILL_BUFFER_EOF);
                break;
            }
        }
        EXPECT_TRUE(c.ensure_ok().ok());
        c.stop();
        EXPECT_TRUE(c.ensure_ok().ok());
    }
}

// What can be known before the board is touched fails the start itself:
// nothing is sent and the client is not started.
TEST(MockStreamStart, RefusesWhatIsKnownBeforeTheBoardIsTouched) {
    TempDir dir;
    const std::string good = dir.file("good.log", log_file({1, 2, 3}));
    ASSERT_EQ(::mkdir(dir.path("logs.d").c_str(), 0700), 0);
    struct Case {
        std::string path;
        double speed;
        std::string text;
    };
    const Case cases[] = {
        {good, 0.0, "speed must be > 0"},
        {good, -1.0, "speed must be > 0"},
        {good, NAN, "speed must be > 0"},
        {dir.path("missing.log"), 1.0, "No such file or directory (os error 2)"},
        {dir.path("logs.d"), 1.0, "Is a directory (os error 21)"},
        {std::string("bad\0name", 8), 1.0, "log path contains a NUL character"},
    };
    for (const auto& k : cases) {
        MockClient mc;
        mc.device->inject(response_frame(5, {1}));
        auto r = mc.client->start_mock_log_stream(k.path, true, k.speed, 8192, Duration::from_millis(200), true);
        ASSERT_FALSE(r.ok()) << k.text;
        EXPECT_EQ(r.error().message, k.text);
        EXPECT_FALSE(mc.client->is_running()) << k.text;
        EXPECT_FALSE(mc.client->is_mock_log_streaming());
        EXPECT_TRUE(mc.client->ensure_ok().ok()) << k.text;
        mc.client->stop();
        EXPECT_TRUE(mc.device->take_host_bytes().empty()) << k.text;  // not even the Mock command
    }
}

TEST_F(StreamFixture, ZeroChunkSizeEndsTheLogAtOnceAndAHugeOneIsBounded) {
    std::string path = dir.file("records.log", log_file({1, 2, 3}));
    ASSERT_TRUE(start(path, 1.0, true, 0).ok());
    EXPECT_EQ(finish().value(), 0u);
    ASSERT_TRUE(start(path, 1.0, true, SIZE_MAX).ok());
    EXPECT_EQ(finish().value(), 3u);
}

TEST_F(StreamFixture, EqualTimestampsArePrimedThenSentAsOneBatchWithoutPause) {
    std::string path = dir.file("equal.log", log_file(std::vector<std::uint32_t>(80, 1000)));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(path).ok());
    EXPECT_EQ(finish().value(), 80u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto ids = written_ids(83);
    ASSERT_EQ(ids.size(), 83u);  // Mock, header, 80 records, Cancel
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 'B'), 80);
}

TEST_F(StreamFixture, RealtimePacingPausesAboutEachBatchTime) {
    // 75 primed records, then three batches of 10 records 10 ms apart.
    std::string path = dir.file("paced.log", log_file(ticks_apart(105, 0.010)));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(path).ok());
    EXPECT_EQ(finish().value(), 105u);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 380ms);  // settle delay plus three pauses of 100 ms
    EXPECT_LT(took, 5s);

    ASSERT_TRUE(start(path, 2.0, false).ok());  // not realtime: no pauses at all
    EXPECT_EQ(finish().value(), 105u);
}

TEST_F(StreamFixture, BlockingStopDuringAPauseReturnsPromptlyWithTheCountSoFar) {
    std::string path = dir.file("slow.log", log_file(ticks_apart(200, 0.1)));
    ASSERT_TRUE(start(path).ok());
    std::this_thread::sleep_for(400ms);  // primed 75, sent one batch, now pausing about 1 s
    EXPECT_TRUE(c.is_mock_log_streaming());
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.stop_mock_log_stream(false, true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value(), 85u);
    EXPECT_FALSE(c.is_mock_log_streaming());
}

TEST_F(StreamFixture, NonBlockingStopLeavesARunningThreadToBeCollectedLater) {
    std::string path = dir.file("slow.log", log_file(ticks_apart(200, 0.1)));
    ASSERT_TRUE(start(path).ok());
    auto again = start(path);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "Mock stream already running");

    // The thread is in the settle delay by now, where it looks at the flag
    // once a slice, so the first call nearly always finds it running and
    // leaves it. A thread that ends within that call all the same (a busy
    // machine can hold the caller for longer than a slice) is collected by
    // it; either way the result is collected once.
    std::this_thread::sleep_for(30ms);
    auto first = c.stop_mock_log_stream(false, false);
    for (int i = 0; i < 500 && c.is_mock_log_streaming(); ++i) std::this_thread::sleep_for(10ms);
    auto second = c.stop_mock_log_stream(false, false);
    ASSERT_NE(first.has_value(), second.has_value());
    EXPECT_TRUE((first ? *first : *second).ok());
    EXPECT_FALSE(c.stop_mock_log_stream(false, true).has_value());
}

TEST_F(StreamFixture, StartAfterTheStreamEndedReplacesItsResult) {
    std::string path = dir.file("records.log", log_file({1, 2}));
    ASSERT_TRUE(start(path).ok());
    for (int i = 0; i < 500 && c.is_mock_log_streaming(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(start(path).ok());
    EXPECT_EQ(finish().value(), 2u);
}

TEST_F(StreamFixture, CancelFromBothSides) {
    std::string path = dir.file("slow.log", log_file(ticks_apart(200, 0.1)));
    ASSERT_TRUE(start(path).ok());
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.stop_mock_log_stream(true, true).has_value());
    auto ids = written_ids(1);
    for (int i = 0; i < 500 && std::count(ids.begin(), ids.end(), 255) < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        ids = written_ids(1);
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 255), 2);
}

TEST_F(StreamFixture, EndOfBodyZeroRunEndsTheStream) {
    Bytes tail(21, 0);
    tail.push_back('B');
    append_u32_le(tail, 99);
    tail.insert(tail.end(), 6, 1);
    ASSERT_TRUE(start(dir.file("ended.log", log_file({5}, tail))).ok());
    EXPECT_EQ(finish().value(), 1u);
}

TEST_F(StreamFixture, AVanishinglySmallSpeedWaitsUntilStopped) {
    std::string path = dir.file("paced.log", log_file(ticks_apart(100, 0.01)));
    ASSERT_TRUE(start(path, 1e-300).ok());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(c.is_mock_log_streaming());
    auto r = c.stop_mock_log_stream(false, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value(), 85u);
    EXPECT_TRUE(c.ensure_ok().ok());
}

// A FIFO in place of a log file: opening it for reading would block until a
// writer comes.
struct FifoStreamFixture : StreamFixture {
    std::string path = dir.path("log.fifo");
    FifoStreamFixture() { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }

    // Opens the FIFO's writing end, writes `bytes` and closes it. Without a
    // reader it writes nothing and returns false.
    bool write_fifo(const Bytes& bytes) const {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        for (std::size_t at = 0; at < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
        return true;
    }
};

TEST_F(FifoStreamFixture, StopWhileTheLogHasNoWriterReturnsPromptly) {
    ASSERT_TRUE(start(path).ok());
    std::this_thread::sleep_for(100ms);  // the stream thread is at the FIFO by now
    EXPECT_TRUE(c.is_mock_log_streaming());

    // Should the stop hang in the open, a writer that comes and goes at once
    // releases it, so that the test fails on the time instead of hanging.
    std::atomic<bool> stopped{false};
    std::thread rescue([&] {
        for (int i = 0; i < 200 && !stopped.load(); ++i) std::this_thread::sleep_for(10ms);
        if (!stopped.load()) (void)write_fifo({});
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.stop_mock_log_stream(false, true);
    auto took = std::chrono::steady_clock::now() - t0;
    stopped = true;
    rescue.join();

    EXPECT_LT(took, 500ms);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().message;
    EXPECT_EQ(r->value(), 0u);
    EXPECT_EQ(written_ids(2), (std::vector<std::uint16_t>{5, 255}));  // no header; the stream's Cancel
    EXPECT_TRUE(c.ensure_ok().ok());
}

TEST_F(FifoStreamFixture, ALogWhoseWriterComesLaterStreamsWhole) {
    std::vector<std::uint32_t> timestamps;
    for (std::uint32_t k = 0; k < 100; ++k) timestamps.push_back(k * 1000);
    const Bytes log = log_file(timestamps);
    ASSERT_TRUE(start(path, 1.0, false).ok());
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(write_fifo(log));
    });
    auto r = finish();
    writer.join();
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), timestamps.size());

    written_ids(timestamps.size() + 3);  // Mock, header, the records, Cancel
    std::vector<Bytes> records;
    for (const auto& f : board.frames()) {
        if (f.identifier == 'H') {
            EXPECT_EQ(f.payload, Bytes(log.begin(), log.begin() + MOCK_LOG_HEADER_SIZE));
        } else if (f.identifier == 'B') {
            records.push_back(f.payload);
        }
    }
    ASSERT_EQ(records.size(), timestamps.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        Bytes want;
        append_u32_le(want, timestamps[k]);
        for (std::uint8_t b = 1; b <= 6; ++b) want.push_back(b);
        EXPECT_EQ(records[k], want) << "record " << k;
    }
}

// A writer that sends part of the log and then keeps the FIFO open, silent.
// Should a stop wait for the writer, the writer gives up after a few seconds,
// so that the test fails on the time instead of hanging.
class StalledWriter {
public:
    StalledWriter(const std::string& path, const Bytes& bytes) {
        // The stream thread has the reading end open by now, so this does not block.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        rescue_ = std::thread([this, fd] {
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, 4s, [this] { return done_; });
            ::close(fd);
        });
    }
    ~StalledWriter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        released_.notify_all();
        rescue_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    std::thread rescue_;
};

// Wherever the writer stalls, a stop ends the stream at once with what it has
// sent so far, as a stop anywhere else does.
TEST_F(FifoStreamFixture, AStallingWriterDoesNotHoldTheStop) {
    const Bytes log = log_file({1, 2, 3, 4, 5});
    struct Case {
        const char* where;
        std::size_t sent_bytes;
        std::vector<std::uint16_t> ids;  // written, after the Mock command
        std::uint64_t count;
    };
    const Case cases[] = {
        {"silent before the header", 0, {255}, 0},
        {"inside the header", 18, {255}, 0},
        {"between records", MOCK_LOG_HEADER_SIZE + 2 * 11 + 4, {'H', 'B', 'B', 255}, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.where);
        const std::size_t written_before = board.frames().size();
        ASSERT_TRUE(start(path, 1.0, false).ok());
        std::this_thread::sleep_for(50ms);  // the stream thread holds the reading end by now
        StalledWriter writer(path, Bytes(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(k.sent_bytes)));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(c.is_mock_log_streaming());

        auto t0 = std::chrono::steady_clock::now();
        auto r = c.stop_mock_log_stream(false, true);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << r->error().message;
        EXPECT_EQ(r->value(), k.count);
        EXPECT_TRUE(c.ensure_ok().ok());

        std::vector<std::uint16_t> want{5};
        want.insert(want.end(), k.ids.begin(), k.ids.end());
        EXPECT_EQ(written_after(written_before, want.size()), want);
    }
}

// A record that comes within the poll slice the stop came in is neither
// written nor counted.
TEST_F(FifoStreamFixture, ARecordThatComesWithTheStopIsNotSent) {
    const Bytes log = log_file({1});
    const auto header_end = log.begin() + MOCK_LOG_HEADER_SIZE;
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE(trial);
        const std::size_t written_before = board.frames().size();
        ASSERT_TRUE(start(path, 1.0, false).ok());
        std::this_thread::sleep_for(50ms);  // the stream thread holds the reading end by now
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(writer.get(), 0);
        ASSERT_EQ(::write(writer.get(), log.data(), MOCK_LOG_HEADER_SIZE), MOCK_LOG_HEADER_SIZE);
        std::this_thread::sleep_for(200ms);  // past the settle delay: priming waits for a record
        std::thread late([&] {
            // Should the stream have gone already, the write fails with EPIPE.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            while (!c.mock_stream_stop->load()) std::this_thread::yield();
            (void)::write(writer.get(), &*header_end, static_cast<std::size_t>(log.end() - header_end));
        });
        auto r = c.stop_mock_log_stream(false, true);
        late.join();
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << r->error().message;
        EXPECT_EQ(r->value(), 0u);
        EXPECT_EQ(written_after(written_before, 3), (std::vector<std::uint16_t>{5, 'H', 255}));
    }
}

// A writer that keeps the FIFO busy without ever giving a record: flat out,
// or one byte every `pause`, optionally after a whole header at once. It ends
// when the reader goes, or gives up after a few seconds, so that a stop held
// by the stream fails the test on the time instead of hanging it.
class EndlessWriter {
public:
    EndlessWriter(const std::string& path, std::chrono::microseconds pause, bool header_first)
        : thread_([this, path, pause, header_first] { run(path, pause, header_first); }) {}
    ~EndlessWriter() {
        done_ = true;
        thread_.join();
    }

private:
    void run(const std::string& path, std::chrono::microseconds pause, bool header_first) {
        // The reader's going away must end the writes with EPIPE, not the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (fd < 0) return;
        const auto give_up = std::chrono::steady_clock::now() + 4s;
        Bytes bytes(pause.count() == 0 ? 4096 : 1, 'y');
        if (header_first) {
            Bytes header(MOCK_LOG_HEADER_SIZE, 'y');
            EXPECT_EQ(::write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
        }
        while (!done_ && std::chrono::steady_clock::now() < give_up) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EPIPE) break;
            if (n < 0 || pause.count() > 0) std::this_thread::sleep_for(pause.count() > 0 ? pause : 1ms);
        }
        ::close(fd);
    }

    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A log that keeps giving bytes and never a record is read only while the
// stream is not stopped: a stop ends it at once, wherever the reading is.
TEST_F(FifoStreamFixture, ALogThatKeepsGivingBytesWithoutARecordDoesNotHoldTheStop) {
    const std::string long_file = dir.file("no-records.log", Bytes(16 << 20, 'y'));
    struct Case {
        const char* log;
        std::optional<std::chrono::microseconds> pause;  // a FIFO's writer; none: the long file
        bool header_first;
        std::vector<std::uint16_t> ids;  // written, after the Mock command
    };
    const Case cases[] = {
        {"a FIFO written flat out", 0us, false, {'H', 255}},
        {"a FIFO fed a byte every 5 ms, inside the header", 5000us, false, {255}},
        {"a FIFO fed a byte every 5 ms, after the header", 5000us, true, {'H', 255}},
        {"a regular file many read buffers long", std::nullopt, false, {'H', 255}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.log);
        const std::size_t written_before = board.frames().size();
        // One byte a read makes the long file thousands of reads long.
        ASSERT_TRUE(start(k.pause ? path : long_file, 1.0, true, k.pause ? 8192 : 1).ok());
        std::optional<EndlessWriter> writer;
        if (k.pause) writer.emplace(path, *k.pause, k.header_first);
        std::this_thread::sleep_for(300ms);  // past the header and the settle delay, unless trickled
        EXPECT_TRUE(c.is_mock_log_streaming());

        auto t0 = std::chrono::steady_clock::now();
        auto r = c.stop_mock_log_stream(false, true);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
        writer.reset();
        ASSERT_TRUE(r.has_value());
        ASSERT_TRUE(r->ok()) << r->error().message;
        EXPECT_EQ(r->value(), 0u);
        EXPECT_TRUE(c.ensure_ok().ok());

        std::vector<std::uint16_t> want{5};
        want.insert(want.end(), k.ids.begin(), k.ids.end());
        EXPECT_EQ(written_after(written_before, want.size()), want);
    }
}

// A file read without poll that answers EAGAIN waits for readiness in
// slices, as a FIFO does: it neither spins nor holds a stop.
TEST(LogFileTest, AReadWithoutPollThatFindsNothingWaitsAndSeesTheStop) {
    TempDir dir;
    const std::string path = dir.path("log.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    // A FIFO with a silent writer answers EAGAIN, as such a file does.
    LogFile log(UniqueFd(reader), true);

    std::atomic<bool> stop{false};
    std::atomic<bool> returned{false};
    std::optional<std::size_t> got;
    double cpu_seconds = 0.0;
    std::thread reading([&] {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        std::uint8_t buffer[64];
        auto r = log.read_some(buffer, stop);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        cpu_seconds = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
        EXPECT_TRUE(r.ok());
        if (r.ok()) got = *r;
        returned = true;
    });
    std::this_thread::sleep_for(500ms);
    auto t0 = std::chrono::steady_clock::now();
    stop = true;
    // Should the read hold the stop, a byte ends it, so the test fails
    // instead of hanging.
    for (int i = 0; i < 300 && !returned.load(); ++i) std::this_thread::sleep_for(10ms);
    auto took = std::chrono::steady_clock::now() - t0;
    if (!returned.load()) {
        EXPECT_EQ(::write(writer.get(), "y", 1), 1);
    }
    reading.join();

    EXPECT_LT(took, 500ms);
    EXPECT_FALSE(got.has_value());  // stopped, nothing read
    EXPECT_LT(cpu_seconds, 0.25);   // waited, rather than spun, for most of half a second
}

// A stop already set does not cut a regular file's header short: it is read
// whole, or fails at the file's end. A FIFO's read ends at the flag.
TEST(LogFileTest, AStopSetBeforeTheHeaderReadCutsOnlyAFifoShort) {
    TempDir dir;
    const std::atomic<bool> stop{true};
    Bytes header(MOCK_LOG_HEADER_SIZE);
    {
        auto log = LogFile::open(dir.file("short.log", Bytes(100, 7)));
        ASSERT_TRUE(log.ok());
        auto r = log->read_exact(header, stop);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, FILL_BUFFER_EOF);
    }
    {
        auto log = LogFile::open(dir.file("whole.log", Bytes(300, 7)));
        ASSERT_TRUE(log.ok());
        auto r = log->read_exact(header, stop);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_TRUE(*r);
    }
    {
        const std::string path = dir.path("log.fifo");
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        auto log = LogFile::open(path);
        ASSERT_TRUE(log.ok());
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(writer.get(), 0);
        const Bytes part(100, 7);
        ASSERT_EQ(::write(writer.get(), part.data(), part.size()), 100);
        auto r = log->read_exact(header, stop);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_FALSE(*r);
    }
}

TEST(MockStreamStart, AcknowledgementRejectedOrMissing) {
    {
        MockClient mc;
        mc.device->inject(response_frame(5, {0}));
        auto r = mc.client->start_mock_log_stream("/dev/null", true, 1.0, 8192, LONG, true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Device rejected mock mode");
        EXPECT_TRUE(mc.client->is_running());  // the client stays started
    }
    {
        MockClient mc;
        auto r = mc.client->start_mock_log_stream("/dev/null", true, 1.0, 8192, Duration::from_millis(50), true);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, "Timed out waiting for mock acknowledgement");
    }
}

TEST(SleepUnlessStopped, ReturnsAtOnceWhenStoppedOrZero) {
    std::atomic<bool> stop{true};
    auto t0 = std::chrono::steady_clock::now();
    sleep_unless_stopped(Duration::from_secs(10), stop);
    stop = false;
    sleep_unless_stopped(Duration{}, stop);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
}  // namespace zelk
