/*
 * Simulates the device end of a MockSerial for tests. WrittenFrames cuts the host's written bytes
 * into frames, ScriptedBoard answers them on its own thread from a table of payloads keyed by
 * identifier, and EllipsoidStreamer injects telemetry whose field points lie on a known ellipsoid.
 * MockClient and CalibratingBoard assemble a client on a fresh port. Member order in each decides
 * what is ready before its threads start and what stops first.
 */
#pragma once
// A board played on the device side of a MockSerial: it reads the frames the
// host wrote and answers commands from a script.

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "device_client.hpp"
#include "framed_packet.hpp"
#include "mock_serial.hpp"
#include "utils.hpp"

namespace zelk::testing {

// A response frame under the command's identifier, carrying the given payload.
inline Bytes response_frame(std::uint16_t id, Bytes payload) {
    return FramedPacket::make(RESPONSE_HEADER, id, std::move(payload)).to_bytes();
}

// Every byte is zero except the timestamp at byte 0 and the three field floats at bytes 40 to 51,
// all copied in the host's own byte order.
inline Bytes telemetry_payload(double timestamp, float mag_x = 0, float mag_y = 0, float mag_z = 0) {
    Bytes p(TELEMETRY_PAYLOAD_SIZE, 0);
    std::memcpy(p.data(), &timestamp, 8);
    std::memcpy(p.data() + 40, &mag_x, 4);
    std::memcpy(p.data() + 44, &mag_y, 4);
    std::memcpy(p.data() + 48, &mag_z, 4);
    return p;
}

// Frames built here all carry identifier 7.
inline Bytes telemetry_frame(double timestamp, float mag_x = 0, float mag_y = 0, float mag_z = 0) {
    return FramedPacket::make(TELEMETRY_HEADER, 7, telemetry_payload(timestamp, mag_x, mag_y, mag_z)).to_bytes();
}

// Host-to-board frames, cut from the written byte stream.
class WrittenFrames {
public:
    explicit WrittenFrames(std::shared_ptr<MockSerialState> device) : device_(std::move(device)) {}

    // Every whole frame written so far (kept across calls).
    const std::vector<FramedPacket>& frames() {
        // New bytes from the device side are appended to the leftover, so a frame split across
        // calls is completed on a later call.
        Bytes more = device_->take_host_bytes();
        pending_.insert(pending_.end(), more.begin(), more.end());
        while (pending_.size() >= FRAME_OVERHEAD) {
            // The payload length is the little-endian u32 at byte 4; a frame is whole once
            // pending_ holds n + FRAME_OVERHEAD bytes.
            std::size_t n = load_u32_le(pending_.data() + 4);
            if (pending_.size() < n + FRAME_OVERHEAD) break;
            auto frame = FramedPacket::from_bytes(ByteSpan(pending_.data(), n + FRAME_OVERHEAD));
            // A frame that fails to parse is dropped, but its bytes are still consumed so that
            // parsing goes on with the next frame.
            if (frame) frames_.push_back(std::move(frame).value());
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n + FRAME_OVERHEAD));
        }
        return frames_;
    }

    std::vector<std::uint16_t> identifiers() {
        std::vector<std::uint16_t> ids;
        for (const auto& f : frames()) ids.push_back(f.identifier);
        return ids;
    }

    // Waits (generously) until at least `count` frames have been written.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // Polls every 1 ms and gives false once the limit passes with fewer frames.
        auto until = std::chrono::steady_clock::now() + limit;
        while (frames().size() < count) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::shared_ptr<MockSerialState> device_;
    Bytes pending_;
    std::vector<FramedPacket> frames_;
};

// Answers each command it sees with the scripted payload for its identifier.
class ScriptedBoard {
public:
    // Members initialise in declaration order, so thread_, declared last, starts run only after
    // the mutex, the frame reader and the tables exist. device_ copies the pointer before it is
    // moved into written_.
    explicit ScriptedBoard(std::shared_ptr<MockSerialState> device)
        : device_(device), written_(std::move(device)), thread_([this] { run(); }) {}
    // run checks done_ about every 1 ms, so the join returns soon.
    ~ScriptedBoard() {
        done_ = true;
        thread_.join();
    }

    // Applies only to frames handled after this call, because run looks an answer up once, when it
    // first handles a frame. The payload is kept and sent again for every later frame with that
    // identifier.
    void answer(std::uint16_t id, Bytes payload) {
        std::lock_guard lock(mutex_);
        answers_[id] = std::move(payload);
    }

    std::vector<std::uint16_t> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Takes the lock because run reads the same WrittenFrames, which has no lock of its own.
    std::vector<FramedPacket> frames() {
        std::lock_guard lock(mutex_);
        return written_.frames();
    }

private:
    void run() {
        // Index of the next frame to answer; frames() keeps every frame across calls, so each
        // frame is handled once.
        std::size_t handled = 0;
        while (!done_) {
            {
                std::lock_guard lock(mutex_);
                const auto& frames = written_.frames();
                for (; handled < frames.size(); ++handled) {
                    seen_.push_back(frames[handled].identifier);
                    auto it = answers_.find(frames[handled].identifier);
                    // The response reuses the table's key as its identifier.
                    if (it != answers_.end()) device_->inject(response_frame(it->first, it->second));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::shared_ptr<MockSerialState> device_;
    std::mutex mutex_;
    WrittenFrames written_;
    std::map<std::uint16_t, Bytes> answers_;
    std::vector<std::uint16_t> seen_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Streams telemetry whose magnetic field walks over an ellipsoid with
// semi-axes 60, 50, 40 centred at (10, -5, 20).
class EllipsoidStreamer {
public:
    explicit EllipsoidStreamer(std::shared_ptr<MockSerialState> device)
        : device_(std::move(device)), thread_([this] { run(); }) {}
    ~EllipsoidStreamer() {
        done_ = true;
        thread_.join();
    }

private:
    // Sends a chunk of ten frames about every 2 ms. k serves as both the timestamp and the point
    // index; it advances once per frame and once more between chunks.
    void run() {
        for (int k = 0; !done_; ++k) {
            Bytes chunk;
            for (int j = 0; j < 10; ++j, ++k) {
                // u is an angle in [0, 2π) and v is the acos of a value in (-1, 1], so (sin v cos
                // u, sin v sin u, cos v) is a unit vector. It is then scaled by the semi-axes and
                // shifted by the centre.
                double u = std::fmod(k * 0.61803398875, 1.0) * 2 * M_PI;
                double v = std::acos(1 - 2 * std::fmod(k * 0.7548776662 + 0.5, 1.0));
                Bytes f = telemetry_frame(k, static_cast<float>(10 + 60 * std::sin(v) * std::cos(u)),
                                          static_cast<float>(-5 + 50 * std::sin(v) * std::sin(u)),
                                          static_cast<float>(20 + 40 * std::cos(v)));
                chunk.insert(chunk.end(), f.begin(), f.end());
            }
            device_->inject(chunk);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::shared_ptr<MockSerialState> device_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A client on a fresh simulated port with a short read time-out.
struct MockClient {
    // The short default read time-out keeps each of the I/O thread's reads, and so each stop,
    // quick.
    explicit MockClient(Duration read_timeout = Duration::from_millis(10)) {
        auto pair = MockSerial::create(read_timeout);
        device = pair.device;
        client = std::make_unique<DeviceClient>(std::move(pair.link));
    }
    std::shared_ptr<MockSerialState> device;
    std::unique_ptr<DeviceClient> client;
};

// A started client whose simulated board streams the ellipsoid above and
// answers the magnetometer calibration command (6) with `ack` (none: never).
struct CalibratingBoard {
    // The answer is registered before start so the calibration command finds it. The streamer
    // starts only after start, and started records whether start succeeded.
    explicit CalibratingBoard(std::optional<Bytes> ack = Bytes{1}) : board(mc.device) {
        if (ack) board.answer(6, *ack);
        started = mc.client->start().ok();
        streamer.emplace(mc.device);
    }
    DeviceClient& client() { return *mc.client; }

    MockClient mc;
    ScriptedBoard board;
    bool started = false;
    std::optional<EllipsoidStreamer> streamer;  // declared last: stops first
};

}  // namespace zelk::testing
