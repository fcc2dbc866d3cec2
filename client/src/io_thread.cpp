#include "io_thread.hpp"

#include <utility>

namespace zelk {

IoThread::Step IoThread::write_queued_frames(Receiver<OutgoingFrame>& frames) {
    for (;;) {
        auto frame = frames.try_recv();
        if (!frame) break;  // empty or closed
        write_buffer.clear();
        frame->packet.append_to(write_buffer);
        auto written = link->write_all(write_buffer);
        if (!written) return report_link_error(written.error());
    }
    (void)link->flush();  // a failed flush does not stop the link
    return Step::Continue;
}

IoThread::Step IoThread::read_link_chunk(bool& fed) {
    fed = false;
    auto read = link->read(read_buffer);
    if (!read) {
        if (read.error().is_timeout()) return Step::Continue;
        return report_link_error(read.error());
    }
    std::size_t n = *read < read_buffer.size() ? *read : read_buffer.size();
    if (n == 0) return Step::Continue;
    parser.feed(ByteSpan(read_buffer.data(), n));
    fed = true;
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

std::unique_ptr<SerialLink> io_thread_body(IoThread& t) {
    using Step = IoThread::Step;
    while (t.running->load()) {
        if (t.write_queued_frames(t.commands) == Step::End) break;
        if (t.write_queued_frames(t.mock_frames) == Step::End) break;
        bool fed = false;
        if (t.read_link_chunk(fed) == Step::End) break;
        if (!fed) continue;
        if (t.deliver_telemetry() == Step::End) break;
        if (t.deliver_responses() == Step::End) break;
    }
    return std::move(t.link);
}

}  // namespace zelk
