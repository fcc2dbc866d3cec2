#include "io_thread.hpp"

#include <limits>
#include <utility>

#include "utils.hpp"

namespace zelk {

std::size_t mock_share_bytes(const SerialLink& link) {
    constexpr std::uint64_t BITS_PER_BYTE = 10;  // 8 data bits, a start and a stop bit
    constexpr std::uint32_t DEFAULT_BAUD = 2'000'000;
    const auto baud = link.current_baud();
    const std::uint64_t bytes_per_second = (baud && *baud > 0 ? *baud : DEFAULT_BAUD) / BITS_PER_BYTE;
    const std::uint64_t share_nanos = MOCK_SHARE_DURATION.secs * 1'000'000'000u + MOCK_SHARE_DURATION.nanos;
    return static_cast<std::size_t>(bytes_per_second * share_nanos / 1'000'000'000u);
}

namespace {

// Appends queued frames, oldest first, while `out` holds fewer than `budget`
// bytes (at least one frame), noting where each ends when `ends` is given;
// true when the budget, not an empty or closed channel, ended it.
bool take_frames(Receiver<OutgoingFrame>& frames, std::size_t budget, Bytes& out,
                 std::vector<std::size_t>* ends = nullptr) {
    while (out.size() < budget || out.empty()) {
        auto frame = frames.try_recv();
        if (!frame) return false;
        frame->packet.append_to(out);
        if (ends) ends->push_back(out.size());
    }
    return true;
}

}  // namespace

IoThread::Step IoThread::write_commands() {
    write_buffer.clear();
    (void)take_frames(commands, std::numeric_limits<std::size_t>::max(), write_buffer);
    if (write_buffer.empty()) return Step::Continue;
    // A command must not land inside a mock frame.
    if (mock_stop->load()) {
        if (drop_stopped_mock_frames() == Step::End) return Step::End;
    } else if (mock_sent < mock_share.size()) {
        auto rest = ByteSpan(mock_share).subspan(mock_sent);
        if (auto written = link->write_all(rest); !written) return report_link_error(written.error());
        mock_sent = mock_share.size();
        settle_written_mock_frames();
    }
    if (auto written = link->write_all(write_buffer); !written) return report_link_error(written.error());
    (void)link->flush();  // a failed flush does not stop the link
    return Step::Continue;
}

IoThread::Step IoThread::write_mock_share(std::size_t budget) {
    if (mock_stop->load()) return drop_stopped_mock_frames();
    const bool taking = mock_sent == mock_share.size();
    if (taking) {
        clear_mock_share();
        mock_more = take_frames(mock_frames, budget, mock_share, &mock_ends);
    }
    if (mock_sent == mock_share.size()) return Step::Continue;
    auto written = link->write_now(ByteSpan(mock_share).subspan(mock_sent));
    if (!written) return report_link_error(written.error());
    mock_sent += *written;
    settle_written_mock_frames();
    // A share that took several cycles waited for room in between, and that
    // wait took the wake-ups of the frames queued meanwhile: the channel is
    // looked at again before the thread waits for anything else.
    if (!taking && mock_sent == mock_share.size()) mock_more = true;
    return Step::Continue;
}

void IoThread::settle_written_mock_frames() {
    const std::size_t before = mock_passed;
    while (mock_passed < mock_ends.size() && mock_ends[mock_passed] <= mock_sent) ++mock_passed;
    if (mock_passed > before) mock_flow->settle(mock_passed - before, 0);
}

IoThread::Step IoThread::finish_cut_mock_frame() {
    const std::size_t cut_start = mock_passed == 0 ? 0 : mock_ends[mock_passed - 1];
    if (mock_passed < mock_ends.size() && mock_sent > cut_start) {
        const std::size_t end = mock_ends[mock_passed];
        if (auto written = link->write_all(ByteSpan(mock_share).subspan(mock_sent, end - mock_sent)); !written) {
            return report_link_error(written.error());
        }
        mock_sent = end;
        settle_written_mock_frames();
    }
    const std::uint64_t dropped = mock_ends.size() - mock_passed;
    clear_mock_share();
    if (dropped > 0) mock_flow->settle(0, dropped);
    return Step::Continue;
}

void IoThread::clear_mock_share() {
    mock_share.clear();
    mock_ends.clear();
    mock_sent = 0;
    mock_passed = 0;
    mock_more = false;
}

IoThread::Step IoThread::drop_stopped_mock_frames() {
    if (finish_cut_mock_frame() == Step::End) return Step::End;
    std::uint64_t dropped = 0;
    // The flag is looked at after each frame is taken: a stream is started
    // only once the stopped one has settled all its frames and the flag is
    // clear, so a frame taken while it still reads set is the stopped
    // stream's, and one taken after is the next stream's, which begins the
    // next share (take_frames goes on from it).
    while (auto frame = mock_frames.try_recv()) {
        if (!mock_stop->load()) {
            frame->packet.append_to(mock_share);
            mock_ends.push_back(mock_share.size());
            mock_more = true;
            break;
        }
        ++dropped;
    }
    if (dropped > 0) mock_flow->settle(0, dropped);
    return Step::Continue;
}

IoThread::Step IoThread::read_link_chunk(SerialLink::Wait wait, std::size_t& fed) {
    fed = 0;
    auto read = link->read_or_wake(read_buffer, wait);
    if (!read) {
        if (read.error().is_timeout()) return Step::Continue;
        return report_link_error(read.error());
    }
    std::size_t n = *read < read_buffer.size() ? *read : read_buffer.size();
    if (n == 0) return Step::Continue;
    parser.feed(ByteSpan(read_buffer.data(), n));
    fed = n;
    return Step::Continue;
}

IoThread::Step IoThread::deliver_telemetry() {
    while (!parser.telemetry.empty()) {
        ZELKData data = parser.telemetry.front().data;
        parser.telemetry.pop_front();
        if (!telemetry.send(data)) return Step::End;
        // A poisoned listener lock means no calibration copy; telemetry still
        // flows. A run that stopped receiving does not disturb it either.
        calibration_listener->read([&](const std::optional<Sender<ZELKData>>& listener) {
            if (listener) (void)listener->send(data);
        });
    }
    return Step::Continue;
}

IoThread::Step IoThread::deliver_responses() {
    while (!parser.responses.empty()) {
        DeviceResponse response = std::move(parser.responses.front().response);
        parser.responses.pop_front();
        if (!responses.send(std::move(response))) return Step::End;
    }
    return Step::Continue;
}

IoThread::Step IoThread::report_link_error(const IoError& error) {
    // Close our receiving ends before anyone can learn of the error: a caller
    // who has seen the text or `running` clear must have its next frame
    // refused, not queued on a channel that nobody will read again. The
    // thread writes nothing more, so the frames still queued are dropped here.
    { Receiver<OutgoingFrame> closed = std::move(commands); }
    { Receiver<OutgoingFrame> closed = std::move(mock_frames); }
    (void)errors.send(error.text);
    running->store(false);
    return Step::End;
}

IoThread::Step IoThread::run_cycles() {
    const std::size_t share = mock_share_bytes(*link);
    const std::shared_ptr<LinkWaker> waker = link->waker();
    for (;;) {
        // A stop asked before this cycle's writes is handled by them: they
        // take what was queued with it. The stops are read before `running`,
        // which a stop clears before it is asked, so the stop that ends the
        // loop is never taken for handled: the writes of the thread's end
        // keep its grace.
        const std::uint64_t stops = waker->stops_asked();
        if (!running->load()) break;
        if (write_commands() == Step::End) return Step::End;
        if (write_mock_share(share) == Step::End) return Step::End;
        waker->stops_handled(stops);
        const auto wait = mock_pending() ? SerialLink::Wait::ForInputWakeOrRoom : SerialLink::Wait::ForInputOrWake;
        std::size_t fed = 0;
        if (read_link_chunk(wait, fed) == Step::End) return Step::End;
        if (fed == 0) continue;
        if (deliver_telemetry() == Step::End) return Step::End;
        if (deliver_responses() == Step::End) return Step::End;
    }
    return Step::Continue;
}

namespace {

// Tells the mock flow that the link is gone, on every way out of the thread.
struct LinkEndNotice {
    MockFlow& flow;
    ~LinkEndNotice() { flow.end_of_link(); }
};

}  // namespace

IoThreadEnd io_thread_body(IoThread& t) {
    const LinkEndNotice notice{*t.mock_flow};
    if (t.run_cycles() == IoThread::Step::Continue) {
        // Stopped: a mock frame cut by the last write is finished, or the
        // board would read the next command as its rest; then the commands
        // queued before the stop still go out. Each write is bounded by the
        // link's write time-out and by the stop's grace, and a failure is
        // reported as any write failure is. The other mock frames are dropped.
        if (t.finish_cut_mock_frame() == IoThread::Step::Continue) (void)t.write_commands();
    }
    return IoThreadEnd{std::move(t.link), std::move(t.parser)};
}

}  // namespace zelk
