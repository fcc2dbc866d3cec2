#include "posix_serial.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace zelk {

namespace {

// Linux sets rates without a B-constant through the termios2 ioctls. The
// glibc <termios.h> and the kernel's termbits header cannot both be included,
// so the kernel's layout is spelled out here for the architectures that use
// the generic one.
#if defined(__linux__) &&                                                                              \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) ||          \
     defined(__riscv) || defined(__loongarch__) || defined(__s390__))
#define ZELK_HAVE_TERMIOS2 1
struct KernelTermios2 {
    unsigned int c_iflag;
    unsigned int c_oflag;
    unsigned int c_cflag;
    unsigned int c_lflag;
    unsigned char c_line;
    unsigned char c_cc[19];
    unsigned int c_ispeed;
    unsigned int c_ospeed;
};
static_assert(sizeof(KernelTermios2) == 44);
constexpr unsigned long IOCTL_TCGETS2 = _IOR('T', 0x2A, KernelTermios2);
constexpr unsigned long IOCTL_TCSETS2 = _IOW('T', 0x2B, KernelTermios2);
constexpr unsigned int KERNEL_CBAUD = 0010017;
constexpr unsigned int KERNEL_BOTHER = 0010000;
constexpr unsigned int KERNEL_IBSHIFT = 16;
#endif

struct BaudConstant {
    std::uint32_t rate;
    speed_t constant;
};

constexpr BaudConstant BAUD_CONSTANTS[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

std::optional<speed_t> baud_constant(std::uint32_t rate) {
    for (const auto& entry : BAUD_CONSTANTS)
        if (entry.rate == rate) return entry.constant;
    return std::nullopt;
}

std::optional<std::uint32_t> baud_rate_of(speed_t constant) {
    for (const auto& entry : BAUD_CONSTANTS)
        if (entry.constant == constant) return entry.rate;
    return std::nullopt;
}

IoError last_os_error() { return IoError::os(errno); }

IoError unsupported_baud(std::uint32_t baud) {
    return IoError::other("baud rate " + std::to_string(baud) + " is not supported by the port");
}

Result<termios, IoError> get_attr(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail(last_os_error());
    return tio;
}

// The line-setting bits a driver may quietly refuse (a pseudo-terminal
// forces 8 bits without parity, for one).
constexpr tcflag_t CHECKED_CFLAGS = CSIZE | PARENB | PARODD | CSTOPB
#ifdef CRTSCTS
                                    | CRTSCTS
#endif
    ;
constexpr tcflag_t CHECKED_IFLAGS = IXON | IXOFF | IXANY | INPCK;

// tcsetattr succeeds when any part of the change took, so the settings are
// read back; one the driver did not take fails the call as invalid.
Result<void, IoError> set_attr(int fd, const termios& tio) {
    while (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        if (errno != EINTR) return fail(last_os_error());
    }
    auto applied = get_attr(fd);
    if (!applied) return fail(std::move(applied).error());
    if ((applied->c_cflag & CHECKED_CFLAGS) != (tio.c_cflag & CHECKED_CFLAGS) ||
        (applied->c_iflag & CHECKED_IFLAGS) != (tio.c_iflag & CHECKED_IFLAGS))
        return fail(IoError::os(EINVAL));
    return {};
}

// Raw bytes both ways: no line editing, echo, signals, CR/LF translation,
// parity marking or XON/XOFF; 8N1 with the receiver on and modem status
// ignored.
void make_raw(termios& tio) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY | INPCK | IMAXBEL
#ifdef IUCLC
                                          | IUCLC
#endif
#ifdef IUTF8
                                          | IUTF8
#endif
    );
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB
#ifdef CMSPAR
                                          | CMSPAR
#endif
#ifdef CRTSCTS
                                          | CRTSCTS
#endif
    );
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // One byte makes the descriptor readable; the time-out is poll's.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
}

Result<std::uint32_t, IoError> read_baud(int fd) {
#ifdef ZELK_HAVE_TERMIOS2
    // The kernel keeps the numeric rate beside the flags, for B-constants and
    // custom rates alike.
    KernelTermios2 tio2{};
    if (::ioctl(fd, IOCTL_TCGETS2, &tio2) == 0) return static_cast<std::uint32_t>(tio2.c_ospeed);
    if (errno != ENOTTY && errno != EINVAL) return fail(last_os_error());
#endif
    auto tio = get_attr(fd);
    if (!tio) return fail(std::move(tio).error());
    if (auto rate = baud_rate_of(::cfgetospeed(&*tio))) return *rate;
    return fail(IoError::other("the port's baud rate is not a standard rate"));
}

Result<void, IoError> write_baud(int fd, std::uint32_t baud) {
    if (baud == 0) return fail(unsupported_baud(baud));  // B0 would hang the line up
    if (auto constant = baud_constant(baud)) {
        auto tio = get_attr(fd);
        if (!tio) return fail(std::move(tio).error());
        if (::cfsetispeed(&*tio, *constant) != 0 || ::cfsetospeed(&*tio, *constant) != 0)
            return fail(last_os_error());
        if (auto set = set_attr(fd, *tio); !set) return set;
    } else {
#ifdef ZELK_HAVE_TERMIOS2
        KernelTermios2 tio2{};
        if (::ioctl(fd, IOCTL_TCGETS2, &tio2) != 0) return fail(last_os_error());
        tio2.c_cflag &= ~(KERNEL_CBAUD | (KERNEL_CBAUD << KERNEL_IBSHIFT));
        tio2.c_cflag |= KERNEL_BOTHER | (KERNEL_BOTHER << KERNEL_IBSHIFT);
        tio2.c_ispeed = baud;
        tio2.c_ospeed = baud;
        while (::ioctl(fd, IOCTL_TCSETS2, &tio2) != 0) {
            if (errno != EINTR) return fail(last_os_error());
        }
#else
        return fail(unsupported_baud(baud));
#endif
    }
    // A driver that cannot make the rate keeps another one without failing
    // the call. The kernel itself treats rates within 2% as the same one, so
    // a UART whose divisor lands that close counts as having the rate.
    auto actual = read_baud(fd);
    if (!actual) return fail(std::move(actual).error());
    const std::uint64_t difference = *actual > baud ? *actual - baud : baud - *actual;
    if (difference * 50 > baud) return fail(unsupported_baud(baud));
    return {};
}

// A pseudo-terminal has no modem lines: its driver answers the line ioctls
// with ENOTTY (some drivers with EINVAL).
bool no_modem_lines(int error) { return error == ENOTTY || error == EINVAL; }

timespec to_timespec(Duration d) {
    constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
    if (d.secs >= max_secs) return timespec{std::numeric_limits<time_t>::max(), 0};
    return timespec{static_cast<time_t>(d.secs), static_cast<long>(d.nanos)};
}

struct Readiness {
    short events = 0;     // of the port; 0 with `woken` alone or on time-out
    bool woken = false;   // the waker's eventfd was readable
};

// Waits until the descriptor reports one of `events` (or a hang-up or error),
// the waker (when given) is signalled, or the deadline passes; nothing on
// time-out. No deadline waits without end.
Result<Readiness, IoError> wait_ready(int fd, short events, EventFdWaker* waker,
                                      const std::optional<Instant>& deadline) {
    for (;;) {
        pollfd entries[2] = {{fd, events, 0}, {waker ? waker->fd() : -1, POLLIN, 0}};
        timespec remaining{};
        const timespec* timeout = nullptr;
        if (deadline) {
            remaining = to_timespec(deadline->saturating_duration_since(Instant::now()));
            timeout = &remaining;
        }
        const int ready = ::ppoll(entries, waker ? 2 : 1, timeout, nullptr);
        if (ready >= 0) return Readiness{entries[0].revents, (entries[1].revents & POLLIN) != 0};
        if (errno != EINTR) return fail(last_os_error());
    }
}

constexpr short HANGUP_EVENTS = POLLHUP | POLLERR;

}  // namespace

Result<std::unique_ptr<PosixSerial>, IoError> PosixSerial::open(const std::string& path, std::uint32_t baud,
                                                                Duration read_timeout) {
    // Non-blocking so that the open does not wait for carrier detect, and so
    // that a read after poll can never block (a duplicate may have taken the
    // bytes).
    int raw_fd;
    do {
        raw_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (raw_fd < 0 && errno == EINTR);
    if (raw_fd < 0) return fail(last_os_error());
    UniqueFd fd(raw_fd);

    // The lock binds every process that opens the port through this class,
    // root included; TIOCEXCL also keeps out other programs, except root's.
    // Both refusals read as the port being busy.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return fail(IoError::os(errno == EWOULDBLOCK ? EBUSY : errno));
    }
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return fail(last_os_error());
    // From here on a failure must give the flag back before the close.
    struct ClearExclusive {
        int fd;
        bool armed = true;
        ~ClearExclusive() {
            if (armed) ::ioctl(fd, TIOCNXCL);
        }
    } clear_exclusive{fd.get()};

    auto tio = get_attr(fd.get());
    if (!tio) return fail(std::move(tio).error());
    make_raw(*tio);
    if (auto set = set_attr(fd.get(), *tio); !set) return fail(std::move(set).error());
    if (auto set = write_baud(fd.get(), baud); !set) return fail(std::move(set).error());

    // DTR and RTS start low; the caller raises DTR when it is ready.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd.get(), TIOCMBIC, &lines) != 0 && !no_modem_lines(errno)) return fail(last_os_error());

    auto waker = EventFdWaker::create();
    if (!waker) return fail(std::move(waker).error());

    clear_exclusive.armed = false;
    return std::unique_ptr<PosixSerial>(new PosixSerial(std::move(fd), path, read_timeout,
                                                        std::make_shared<Holders>(), std::move(waker).value()));
}

// Every port open in this process, for its exit. Never destroyed: a thread
// may still release a port while the exit destroys static objects.
class PosixSerial::OpenPorts {
public:
    static OpenPorts& instance() {
        static OpenPorts* const ports = new OpenPorts;
        return *ports;
    }

    void add(PosixSerial* port) {
        std::call_once(exit_handler_, [this] {
            process_.store(::getpid());
            (void)std::atexit(settle_at_exit);
        });
        std::lock_guard lock(mutex_);
        ports_.push_back(port);
    }

    // Once this returns, the exit no longer uses the port.
    void remove(PosixSerial* port) {
        std::lock_guard lock(mutex_);
        std::erase(ports_, port);
    }

private:
    // The kernel closes what is still open once exit() is done, and each
    // such close of a port waits for its queued output. The port's owner
    // may never release it (its I/O thread runs until the end), so the
    // writes stop first; then every port's output gets the drain's bound,
    // all counted from one instant, and the rest is discarded.
    static void settle_at_exit() noexcept {
        OpenPorts& self = instance();
        // A forked child inherits the list, and with it locks that threads
        // which it does not have may hold; the ports are its parent's.
        if (::getpid() != self.process_.load()) return;
        try {
            std::lock_guard lock(self.mutex_);
            for (PosixSerial* port : self.ports_) {
                std::lock_guard gate(port->holders_->write_gate);
                port->holders_->gate_shut = true;
            }
            const Instant now = Instant::now();
            for (PosixSerial* port : self.ports_) port->settle_output(now);
        } catch (...) {
            // Nothing can be reported any more; the close may then wait.
        }
    }

    std::mutex mutex_;
    std::vector<PosixSerial*> ports_;
    std::once_flag exit_handler_;
    std::atomic<pid_t> process_{0};  // the one whose exit the handler serves
};

void PosixSerial::enlist() { OpenPorts::instance().add(this); }

PosixSerial::~PosixSerial() {
    if (holders_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Output is queued only if something was written after the last
        // drain that found the queue empty; another link may have written.
        if (undrained_ || holders_->duplicated.load(std::memory_order_relaxed)) settle_output(Instant::now());
        ::ioctl(fd_.get(), TIOCNXCL);
    }
    OpenPorts::instance().remove(this);
}

namespace {

// What a transfer's wait makes of the link's waker.
enum class OnWake {
    Ignore,  // not watched
    End,     // ends the wait with 0 bytes: the reader also serves queued work
    Stops,   // the grace of a stop not yet handled may end the wait; the
             // signal itself is given back for the thread's next wait
};

std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// One read(2) or write(2) on the non-blocking descriptor, waiting with poll
// for at most `timeout` while the driver has nothing to give or take. A
// hang-up report with nothing left to transfer ends the call with EIO rather
// than polling again at once; a read of zero bytes means the same.
// No time-out (empty) waits without end, as does one beyond the clock's range.
// `wait_first` polls before the first transfer, which saves the transfer
// that would only report EAGAIN when the caller knows the driver was empty.
// With OnWake::End a `waker` signalled during the wait, or one of the port's
// `ending` events without `events`, ends it with 0 bytes transferred; the
// waker's eventfd is reset only when the poll reported it. With
// OnWake::Stops the wait ends, timed out, when the grace of a stop asked
// through `waker` runs out first; a transfer that needs no wait still goes.
template <class Transfer>
Result<std::size_t, IoError> transfer_within(int fd, short events, std::optional<Duration> timeout,
                                             bool wait_first, EventFdWaker* waker, OnWake on_wake, short ending,
                                             Transfer transfer) {
    const std::optional<Instant> own_deadline =
        timeout ? Instant::now().checked_add(*timeout) : std::optional<Instant>();
    std::optional<Instant> deadline = own_deadline;
    const auto heed_stops = [&] {
        if (on_wake == OnWake::Stops) deadline = earliest(own_deadline, waker->stop_deadline());
    };
    heed_stops();
    // A wake-up taken while watching for stops may have been meant for the
    // thread's wait for input (work queued meanwhile): it is signalled again.
    struct PassOn {
        EventFdWaker* waker;
        bool taken = false;
        ~PassOn() {
            if (taken) waker->wake();
        }
    } pass_on{waker};

    bool hung_up = false;
    bool woken = false;
    for (bool attempt = !wait_first;; attempt = true) {
        if (attempt) {
            const ssize_t done = transfer();
            if (done > 0) return static_cast<std::size_t>(done);
            if (done == 0) {
                // Zero bytes from a terminal in raw non-blocking mode means the
                // line was hung up; a zero write is left to write_all to judge.
                if (events == POLLIN) return fail(IoError::os(EIO));
                return std::size_t{0};
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(last_os_error());
            if (hung_up) return fail(IoError::os(EIO));
            if (woken) return std::size_t{0};
        }

        auto ready = wait_ready(fd, static_cast<short>(events | ending),
                                on_wake == OnWake::Ignore ? nullptr : waker, deadline);
        if (!ready) return fail(std::move(ready).error());
        if (ready->woken) {
            waker->drain();
            if (on_wake == OnWake::End) {
                woken = true;
            } else {
                pass_on.taken = true;
                heed_stops();
            }
        } else if (ready->events == 0) {
            return fail(IoError::timed_out(PORT_TIMEOUT_TEXT));
        }
        const short seen = ready->events;
        if ((seen & (events | HANGUP_EVENTS | POLLNVAL)) == 0 && (woken || (seen & ending))) return std::size_t{0};
        if (seen & POLLNVAL) return fail(IoError::os(EBADF));
        hung_up = (seen & HANGUP_EVENTS) != 0;
    }
}

}  // namespace

Result<std::shared_ptr<EventFdWaker>, IoError> EventFdWaker::create() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return fail(last_os_error());
    return std::make_shared<EventFdWaker>(UniqueFd(fd));
}

void EventFdWaker::wake() {
    // A count at its limit refuses the write, and is signalled already.
    const std::uint64_t one = 1;
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EventFdWaker::drain() {
    std::uint64_t count = 0;
    while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

Result<std::size_t, IoError> PosixSerial::read_within(std::span<std::uint8_t> buffer,
                                                      std::optional<Duration> timeout, EventFdWaker* waker,
                                                      short room) {
    if (buffer.empty()) return std::size_t{0};
    // At the line rate the I/O thread reads each frame as it lands, so the
    // read after a short one would nearly always find nothing: wait first
    // then. After a full buffer more is likely queued, and a read comes first.
    auto got = transfer_within(fd_.get(), POLLIN, timeout, input_drained_, waker,
                               waker ? OnWake::End : OnWake::Ignore, room,
                               [&] { return ::read(fd_.get(), buffer.data(), buffer.size()); });
    input_drained_ = !got || *got < buffer.size();
    return got;
}

Result<std::size_t, IoError> PosixSerial::read(std::span<std::uint8_t> buffer) {
    return read_within(buffer, read_timeout_, nullptr, 0);
}

Result<std::size_t, IoError> PosixSerial::read_or_wake(std::span<std::uint8_t> buffer, Wait wait) {
    // A zero time-out sets no limit here: input or a wake-up ends the wait.
    const std::optional<Duration> limit = read_timeout_.is_zero() ? std::nullopt : std::optional(read_timeout_);
    return read_within(buffer, limit, waker_.get(), wait == Wait::ForInputWakeOrRoom ? POLLOUT : 0);
}

ssize_t PosixSerial::gated_write(std::span<const std::uint8_t> bytes) {
    std::lock_guard gate(holders_->write_gate);
    if (holders_->gate_shut) {
        errno = EIO;
        return -1;
    }
    return ::write(fd_.get(), bytes.data(), bytes.size());
}

Result<std::size_t, IoError> PosixSerial::write_now(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::size_t{0};
    for (;;) {
        const ssize_t put = gated_write(bytes);
        if (put > 0) {
            undrained_ = true;
            return static_cast<std::size_t>(put);
        }
        if (put == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
        if (errno != EINTR) return fail(last_os_error());
    }
}

// The port keeps its time-out in whole milliseconds, and a write time-out of
// 0 ms means that writes have none: a client opened with a zero time-out
// polls its reads, but its writes must still wait for a far end that drains
// at the line rate instead of failing whenever the driver's buffer is full.
std::optional<Duration> PosixSerial::write_timeout() const {
    if (read_timeout_ < Duration::from_millis(1)) return std::nullopt;
    return read_timeout_;
}

Result<std::size_t, IoError> PosixSerial::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::size_t{0};
    auto written = transfer_within(fd_.get(), POLLOUT, write_timeout(), false, waker_.get(), OnWake::Stops, 0,
                                   [&] { return gated_write(bytes); });
    if (written && *written > 0) undrained_ = true;
    return written;
}

// tcdrain would wait for as long as the driver holds bytes, and a USB device
// whose far end stopped reading holds them for ever; only a signal ends it.
// So the output queue is watched instead, in pauses that grow from a tenth
// of a millisecond, up to the deadline.
Result<void, IoError> PosixSerial::drain_until(std::optional<Instant> deadline, DrainEnds ends) {
    const bool ends_early = ends == DrainEnds::AtStopWorkInput;
    Duration pause = DRAIN_FIRST_PAUSE;
    for (;;) {
        auto queued = output_waiting();
        if (!queued) return fail(std::move(queued).error());
        if (*queued == 0) return {};
        const Instant now = Instant::now();
        if ((ends_early && waker_->stop_deadline()) || (deadline && now >= *deadline)) {
            return fail(IoError::timed_out(PORT_TIMEOUT_TEXT));
        }
        const std::optional<Instant> until = earliest(now.checked_add(pause), deadline);
        if (ends_early) {
            // Input (or a hang-up) to read, or work queued: the thread has
            // better to do than wait. The waker's signal stays for its next
            // wait for input.
            auto ready = wait_ready(fd_.get(), POLLIN, waker_.get(), until);
            if (!ready) return fail(std::move(ready).error());
            if (ready->events != 0 || ready->woken) return fail(IoError::timed_out(PORT_TIMEOUT_TEXT));
        } else if (until) {
            const timespec rest = to_timespec(until->saturating_duration_since(now));
            (void)::nanosleep(&rest, nullptr);  // a signal only makes the next look come sooner
        }
        pause = std::min(pause.checked_add(pause).value_or(DRAIN_LONGEST_PAUSE), DRAIN_LONGEST_PAUSE);
    }
}

Result<void, IoError> PosixSerial::flush() {
    // The I/O thread flushes after every write of commands; a drain is a
    // system call each time, so it is made only when this link has written
    // since its last successful one. One that gave up is made again by the
    // next flush.
    if (!undrained_) return {};
    auto drained = drain_until(Instant::now().checked_add(drain_bound()), DrainEnds::AtStopWorkInput);
    if (drained) undrained_ = false;
    return drained;
}

void PosixSerial::settle_output(Instant since) {
    if (holders_->opened_by != ::getpid()) return;
    if (drain_until(since.checked_add(drain_bound()), DrainEnds::AtDeadline)) return;
    // Still queued, or the port failed: either way what is queued could
    // only hold up the close.
    (void)discard_buffers(ClearBuffer::Output);
}

Result<std::uint32_t, IoError> PosixSerial::current_baud() const { return read_baud(fd_.get()); }

Result<DataBits, IoError> PosixSerial::current_data_bits() const {
    auto tio = get_attr(fd_.get());
    if (!tio) return fail(std::move(tio).error());
    switch (tio->c_cflag & CSIZE) {
        case CS5: return DataBits::Five;
        case CS6: return DataBits::Six;
        case CS7: return DataBits::Seven;
        default: return DataBits::Eight;
    }
}

Result<FlowControl, IoError> PosixSerial::current_flow_control() const {
    auto tio = get_attr(fd_.get());
    if (!tio) return fail(std::move(tio).error());
#ifdef CRTSCTS
    if (tio->c_cflag & CRTSCTS) return FlowControl::Hardware;
#endif
    if (tio->c_iflag & (IXON | IXOFF)) return FlowControl::Software;
    return FlowControl::None;
}

Result<Parity, IoError> PosixSerial::current_parity() const {
    auto tio = get_attr(fd_.get());
    if (!tio) return fail(std::move(tio).error());
    if ((tio->c_cflag & PARENB) == 0) return Parity::None;
    return (tio->c_cflag & PARODD) ? Parity::Odd : Parity::Even;
}

Result<StopBits, IoError> PosixSerial::current_stop_bits() const {
    auto tio = get_attr(fd_.get());
    if (!tio) return fail(std::move(tio).error());
    return (tio->c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
}

Result<void, IoError> PosixSerial::change_baud(std::uint32_t baud) { return write_baud(fd_.get(), baud); }

Result<void, IoError> PosixSerial::change_data_bits(DataBits bits) {
    auto tio = get_attr(fd_.get());
    if (!tio) return fail(std::move(tio).error());
    tio->c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (bits) {
        case DataBits::Five: tio->c_cflag |= CS5; break;
        case DataBits::Six: tio->c_cflag |= CS6; break;
        case DataBits::Seven: tio->c_cflag |= CS7; break;
        case DataBits::Eight: tio->c_cflag |= CS8; break;
    }
    return set_attr(fd_.get(), *tio);
}

Result<void, IoError> PosixSerial::change_flow_control(FlowControl flow) {
    auto tio = get_attr(fd_.get());
    if (!tio) return fail(std::move(tio).error());
    tio->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
#ifdef CRTSCTS
    tio->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    switch (flow) {
        case FlowControl::None: break;
        case FlowControl::Software: tio->c_iflag |= IXON | IXOFF; break;
        case FlowControl::Hardware:
#ifdef CRTSCTS
            tio->c_cflag |= CRTSCTS;
            break;
#else
            return fail(IoError::other("hardware flow control is not supported"));
#endif
    }
    return set_attr(fd_.get(), *tio);
}

Result<void, IoError> PosixSerial::change_parity(Parity parity) {
    auto tio = get_attr(fd_.get());
    if (!tio) return fail(std::move(tio).error());
    tio->c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
    tio->c_iflag &= ~static_cast<tcflag_t>(INPCK);
    switch (parity) {
        case Parity::None: break;
        case Parity::Odd:
            tio->c_cflag |= PARENB | PARODD;
            tio->c_iflag |= INPCK;
            break;
        case Parity::Even:
            tio->c_cflag |= PARENB;
            tio->c_iflag |= INPCK;
            break;
    }
    return set_attr(fd_.get(), *tio);
}

Result<void, IoError> PosixSerial::change_stop_bits(StopBits bits) {
    auto tio = get_attr(fd_.get());
    if (!tio) return fail(std::move(tio).error());
    if (bits == StopBits::Two)
        tio->c_cflag |= CSTOPB;
    else
        tio->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    return set_attr(fd_.get(), *tio);
}

Result<void, IoError> PosixSerial::change_read_timeout(Duration timeout) {
    // Reads and writes wait with poll, so the stored value is the whole
    // setting.
    read_timeout_ = timeout;
    return {};
}

Result<void, IoError> PosixSerial::drive_line(int line, bool level) {
    int bits = line;
    if (::ioctl(fd_.get(), level ? TIOCMBIS : TIOCMBIC, &bits) != 0 && !no_modem_lines(errno))
        return fail(last_os_error());
    return {};
}

Result<bool, IoError> PosixSerial::sense_line(int line) {
    int bits = 0;
    if (::ioctl(fd_.get(), TIOCMGET, &bits) != 0) return fail(last_os_error());
    return (bits & line) != 0;
}

Result<void, IoError> PosixSerial::drive_rts(bool level) { return drive_line(TIOCM_RTS, level); }
Result<void, IoError> PosixSerial::drive_dtr(bool level) { return drive_line(TIOCM_DTR, level); }
Result<bool, IoError> PosixSerial::sense_cts() { return sense_line(TIOCM_CTS); }
Result<bool, IoError> PosixSerial::sense_dsr() { return sense_line(TIOCM_DSR); }
Result<bool, IoError> PosixSerial::sense_ring() { return sense_line(TIOCM_RI); }
Result<bool, IoError> PosixSerial::sense_carrier() { return sense_line(TIOCM_CD); }

Result<std::uint32_t, IoError> PosixSerial::input_waiting() const {
    int count = 0;
    if (::ioctl(fd_.get(), FIONREAD, &count) != 0) return fail(last_os_error());
    return static_cast<std::uint32_t>(count < 0 ? 0 : count);
}

Result<std::uint32_t, IoError> PosixSerial::output_waiting() const {
    int count = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &count) != 0) return fail(last_os_error());
    return static_cast<std::uint32_t>(count < 0 ? 0 : count);
}

Result<void, IoError> PosixSerial::discard_buffers(ClearBuffer which) {
    int queue = TCIOFLUSH;
    switch (which) {
        case ClearBuffer::Input: queue = TCIFLUSH; break;
        case ClearBuffer::Output: queue = TCOFLUSH; break;
        case ClearBuffer::All: queue = TCIOFLUSH; break;
    }
    if (::tcflush(fd_.get(), queue) != 0) return fail(last_os_error());
    return {};
}

Result<std::unique_ptr<SerialLink>, IoError> PosixSerial::duplicate() const {
    // The copy shares the open file description, and with it the flock.
    auto waker = EventFdWaker::create();
    if (!waker) return fail(std::move(waker).error());
    const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(last_os_error());
    holders_->count.fetch_add(1, std::memory_order_relaxed);
    holders_->duplicated.store(true, std::memory_order_relaxed);
    return std::unique_ptr<SerialLink>(
        new PosixSerial(UniqueFd(copy), path_, read_timeout_, holders_, std::move(waker).value()));
}

Result<void, IoError> PosixSerial::begin_break() {
    if (::ioctl(fd_.get(), TIOCSBRK) != 0) return fail(last_os_error());
    return {};
}

Result<void, IoError> PosixSerial::end_break() {
    if (::ioctl(fd_.get(), TIOCCBRK) != 0) return fail(last_os_error());
    return {};
}

}  // namespace zelk
